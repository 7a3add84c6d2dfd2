// The root under which system files are read.
#include "libpal/os/posix/os_sys_root.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "libpal/os/posix/sys_root_fixture.h"

namespace {

// Checks that absolute system paths are prefixed with a settable root, then reads files through
// such a root. The root persists between calls, so the order matters: the first check needs it
// still unset, and the null set near the end takes it away again. The second test fills a fixture
// and reads by the unprefixed names.
TEST(OsSysRoot, PathsUnderTheRoot) {
    char out[64];
    ASSERT_EQ(os_sys_path(out, sizeof out, "/proc/mtd"), 0);
    EXPECT_STREQ(out, "/proc/mtd");
    struct Case {
        const char* root;
        const char* path;
    } cases[] = {{"/r", "/r/proc/mtd"}, {"/r/", "/r/proc/mtd"}, {"/r//", "/r/proc/mtd"}, {"/", "/proc/mtd"},
                 {"", "/proc/mtd"}};
    for (const Case& c : cases) {
        // Trailing slashes are dropped from the root, so "/r//" still gives "/r/proc/mtd", and "/"
        // counts as no root.
        ASSERT_EQ(os_sys_root_set(c.root), 0);
        ASSERT_EQ(os_sys_path(out, sizeof out, "/proc/mtd"), 0) << c.root;
        EXPECT_STREQ(out, c.path) << c.root;
    }
    ASSERT_EQ(os_sys_root_set("/a/fairly/long/root"), 0);
    char small[16] = "x";
    errno = 0;
    // The root has 19 characters and the path 9, so 29 bytes are needed with the terminator; the
    // old "x" must be cleared too.
    EXPECT_EQ(os_sys_path(small, sizeof small, "/proc/mtd"), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_STREQ(small, "");
    EXPECT_EQ(os_sys_path_fmt(out, sizeof out, "/sys/block/%s/device/%s", "sda", "model"), 0);
    EXPECT_STREQ(out, "/a/fairly/long/root/sys/block/sda/device/model");
    EXPECT_EQ(os_sys_root_set(std::string(5000, 'r').c_str()), -1);
    EXPECT_EQ(os_sys_root_set(nullptr), 0);
    ASSERT_EQ(os_sys_path(out, sizeof out, "/etc/mtab"), 0);
    EXPECT_STREQ(out, "/etc/mtab");
}

TEST(OsSysRoot, ReadsLinesAndTexts) {
    SysRootFixture root;
    root.put("/sys/x", "  first line  \nsecond\n");
    root.put("/sys/empty", "");
    // The explicit length keeps the zero byte in the file; the reader below reports 2, the length
    // up to that byte.
    root.put("/sys/nul", std::string("ab\0cd", 5));
    char line[8];
    EXPECT_EQ(os_sys_read_line("/sys/x", line, sizeof line), 0);
    EXPECT_STREQ(line, "first");  // 7 characters read, then trimmed
    EXPECT_EQ(os_sys_read_line("/sys/empty", line, sizeof line), -1);
    EXPECT_EQ(os_sys_read_line("/sys/missing", line, sizeof line), -1);
    EXPECT_STREQ(line, "");
    char text[64];
    EXPECT_EQ(os_sys_read_text("/sys/x", text, sizeof text), 22);
    EXPECT_STREQ(text, "  first line  \nsecond\n");
    // A size of 5 leaves room for 4 characters and the terminator, and the count is what was
    // stored, not the file's 22.
    EXPECT_EQ(os_sys_read_text("/sys/x", text, 5), 4);
    EXPECT_STREQ(text, "  fi");
    EXPECT_EQ(os_sys_read_text("/sys/nul", text, sizeof text), 2);
    EXPECT_EQ(os_sys_read_text("/sys/missing", text, sizeof text), -1);
    FILE* f = os_sys_fopen("/sys/x");
    ASSERT_NE(f, nullptr);
    fclose(f);
}

}  // namespace
