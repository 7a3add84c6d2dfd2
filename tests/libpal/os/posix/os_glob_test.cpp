// Pattern expansion against the C library's glob(3) without flags (memory
// served), over a tree of its own; under refused allocations it ends with
// -8 and keeps nothing, whichever allocation was refused.
#include "libpal/os/posix/os_glob.h"

#include <glob.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "libpal/basic/verr.h"
#include "support/alloc_hooks.h"
#include "support/text_oracle.h"

namespace {

using alloc_hooks::AllocHooks;

std::vector<std::string> ours(const std::string& pattern, int* rc) {
    os_glob_t g;
    *rc = os_glob(pattern.c_str(), &g);
    return std::vector<std::string>(g.paths, g.paths + g.count);
}

std::vector<std::string> libc(const std::string& pattern) {
    glob_t g = {};
    std::vector<std::string> out;
    if (glob(pattern.c_str(), 0, nullptr, &g) == 0) out.assign(g.gl_pathv, g.gl_pathv + g.gl_pathc);
    globfree(&g);
    return out;
}

class OsGlob : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(tmp_.path().empty());
        const std::string d = dir();
        for (const char* name : {"sda", "sdb", "sdz", "sdaa", "sdab", "sd1", "Sdc", ".sdh", "md0", "md127", "loop0",
                                 "loop12", "loopx", "nvme0n1", "nvme1n1", "nvme0n1p1", "sr0", "a[b", "we*ird",
                                 "mapper/control", "mapper/vg-root", "mapper/.hidden", "block/8:0", "block/sub/x",
                                 "noread/inside"}) {
            const std::filesystem::path file = d + "/" + name;
            std::filesystem::create_directories(file.parent_path());
            text_oracle::write_file(file, "x");
        }
        std::filesystem::create_directories(d + "/emptydir");
        ASSERT_EQ(symlink("mapper", (d + "/maplink").c_str()), 0);
        ASSERT_EQ(symlink("missing", (d + "/dangling").c_str()), 0);
        ASSERT_EQ(chmod((d + "/noread").c_str(), 0), 0);
    }
    void TearDown() override { chmod((dir() + "/noread").c_str(), 0700); }
    std::string dir() const { return tmp_.path().string(); }

private:
    text_oracle::TempDir tmp_;
};

// The patterns of the device list and the forms around them: classes,
// ranges, "?", "*", leading dots, escapes, a bracket that never closes,
// wildcards in a folder's part, links, a folder that cannot be read, a
// trailing "/", and names that are not there.
const char* const kPatterns[] = {
    "/sd[a-z]",      "/sd[a-z][a-z]",   "/mapper/*",       "/md*",        "/sr?",          "/dm-*",
    "/vd[a-z]",      "/xvd?",           "/loop[0-9]*",     "/nvme[0-9]n[0-9]", "/*",         "/.*",
    "/sd[!a-y]",     "/[Ss]d?",         "/we\\*ird",       "/we*",        "/a[b",          "/*/*",
    "/ma*/v*",       "/maplink/*",      "/block/*",        "/noread/*",   "/noread/inside", "/dangling",
    "/missing",      "/missing/*",      "/*/",             "/mapper/",    "/emptydir/*",   "/sd\\[a]",
    "/md[0-9][0-9]*", "/*[0-9]",        "/?d?",            "",
};

TEST_F(OsGlob, SameNamesInTheSameOrderAsGlob) {
    for (const char* p : kPatterns) {
        const std::string pattern = *p ? dir() + p : std::string();
        SCOPED_TRACE(pattern);
        int rc = -1;
        EXPECT_EQ(ours(pattern, &rc), libc(pattern));
        EXPECT_EQ(rc, 0);
    }
}

// A pattern without a folder part is matched in the current folder and
// gives bare names, as glob gives them.
TEST_F(OsGlob, RelativePatternsInTheCurrentFolder) {
    char was[4096];
    ASSERT_NE(getcwd(was, sizeof was), nullptr);
    ASSERT_EQ(chdir(dir().c_str()), 0);
    for (const char* p : {"sd?", "*", "mapper/*", "*/vg-*", "md0", "nothing*"}) {
        SCOPED_TRACE(p);
        int rc = -1;
        EXPECT_EQ(ours(p, &rc), libc(p));
        EXPECT_EQ(rc, 0);
    }
    ASSERT_EQ(chdir(was), 0);
}

// Each allocation of an expansion refused in turn (the nth for n = 1, 2,
// ... until one succeeds): -8 and nothing kept, or the whole answer.
TEST_F(OsGlob, RefusedAllocationsGiveNoMemoryAndKeepNothing) {
    for (const char* p : {"/sd[a-z]", "/*/*", "/ma*/v*"}) {
        const std::string pattern = dir() + p;
        SCOPED_TRACE(pattern);
        const std::vector<std::string> want = libc(pattern);
        ASSERT_FALSE(want.empty());
        bool done = false;
        for (long n = 1; !done && n < 1000; ++n) {
            os_glob_t g;
            int rc;
            {
                AllocHooks hooks;
                hooks.fail_nth(n);
                rc = os_glob(pattern.c_str(), &g);
                done = !hooks.refused();
            }
            if (done) {
                EXPECT_EQ(rc, 0);
                EXPECT_EQ(std::vector<std::string>(g.paths, g.paths + g.count), want);
            } else {
                EXPECT_EQ(rc, VERR_NO_MEMORY) << "n=" << n;
                EXPECT_EQ(g.count, 0u);
                EXPECT_EQ(g.paths, nullptr);
            }
        }
        EXPECT_TRUE(done);
    }
}

}  // namespace
