// The system queries of the platform: host name, boot time, the uname line,
// streams opened close-on-exec and the volume figures of a path.
#include <fcntl.h>
#include <sys/statvfs.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "libpal/basic/os_time.h"
#include "libpal/os/posix/os_dev_info.h"
#include "libpal/os/posix/os_info.h"
#include "libpal/os/posix/os_system.h"
#include "libpal/os/file_test_util.h"

namespace {

using file_test::tool;

TEST(SystemInfo, HostNameMatchesHostname) {
    char buf[256];
    std::string expected = tool("hostname");
    if (expected.empty() || expected == "(none)") expected = "none";
    EXPECT_EQ(os_get_host_name(buf, sizeof buf), buf);
    EXPECT_EQ(buf, expected);
    char small[3];
    EXPECT_EQ(std::string(os_get_host_name(small, sizeof small)), expected.substr(0, 2));
}

TEST(SystemInfo, BootTimeMatchesProcStat) {
    const int64_t btime = std::stoll(tool("awk '/^btime/ {print $2}' /proc/stat"));
    const int64_t boot = os_get_boot_time();
    // Both are whole seconds taken at slightly different moments.
    EXPECT_LE(std::llabs(boot - btime), 2) << boot << " " << btime;
}

TEST(SystemInfo, InfoLineIsUnameFields) {
    char buf[1024];
    ASSERT_EQ(os_get_info(buf, sizeof buf), 0);
    // The sixth field is empty.
    EXPECT_EQ(buf, tool("uname -s -n -r -v -m") + " ");
}

TEST(SystemInfo, StreamsAreCloseOnExec) {
    file_test::TempDir dir;
    const std::string path = dir.file("f");
    for (const char* mode : {"w", "rb", "r+", "a"}) {
        FILE* f = os_fopen(path.c_str(), mode);
        ASSERT_NE(f, nullptr) << mode;
        EXPECT_TRUE(fcntl(fileno(f), F_GETFD) & FD_CLOEXEC) << mode;
        fclose(f);
    }
    FILE* f = os_fsopen(path.c_str(), "re", 0);
    ASSERT_NE(f, nullptr);
    fclose(f);
    EXPECT_EQ(os_fopen(dir.file("missing").c_str(), "r"), nullptr);
    EXPECT_EQ(os_fopen(path.c_str(), "rrrrrrrrrrrrrrrrrrrr"), nullptr);
    EXPECT_EQ(os_access(path.c_str(), R_OK), 0);
    EXPECT_EQ(os_access(dir.file("missing").c_str(), F_OK), -1);
    char cwd[4096];
    ASSERT_NE(os_getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(os_chdir(dir.path().c_str()), 0);
    char now[4096];
    EXPECT_EQ(std::string(os_getcwd(now, sizeof now)), dir.path());
    EXPECT_EQ(os_chdir(cwd), 0);
}

TEST(SystemInfo, VolumeFiguresMatchStatF) {
    file_test::TempDir dir;
    const std::string out = tool("stat -f -c '%S %b %l' '" + dir.path() + "'");
    unsigned long long bsize, blocks, namelen;
    ASSERT_EQ(sscanf(out.c_str(), "%llu %llu %llu", &bsize, &blocks, &namelen), 3);
    // A path that does not exist yet is measured at its deepest existing
    // ancestor.
    for (const std::string& p : {dir.path(), dir.file("not/yet/there"), dir.path() + "/"}) {
        os_volume_info_t vi;
        ASSERT_EQ(get_popen_val(p.c_str(), &vi), 0) << p;
        EXPECT_EQ(vi.flags, 0u);
        EXPECT_EQ(vi.name_len, namelen);
        EXPECT_EQ(vi.total_bytes, blocks * bsize);
        // The free figures move with every other writer of the volume: they
        // lie between what statvfs says just before and just after the call,
        // give or take a megabyte; a busy moment is measured again.
        bool inside = false;
        for (int tries = 0; tries < 20 && !inside; tries++) {
            struct statvfs before, after;
            ASSERT_EQ(statvfs(dir.path().c_str(), &before), 0);
            ASSERT_EQ(get_popen_val(p.c_str(), &vi), 0) << p;
            ASSERT_EQ(statvfs(dir.path().c_str(), &after), 0);
            const auto between = [](unsigned long long v, unsigned long long a, unsigned long long b) {
                return std::min(a, b) <= v + (1ull << 20) && v <= std::max(a, b) + (1ull << 20);
            };
            inside = between(vi.avail_bytes, before.f_bavail * before.f_frsize, after.f_bavail * after.f_frsize) &&
                     between(vi.free_bytes, before.f_bfree * before.f_frsize, after.f_bfree * after.f_frsize);
        }
        EXPECT_TRUE(inside) << p << ": free " << vi.free_bytes << ", available " << vi.avail_bytes;
    }
    os_volume_info_t vi;
    EXPECT_EQ(get_popen_val("relative/not/there", &vi), 0);
    EXPECT_EQ(get_popen_val(nullptr, &vi), -1);
}

}  // namespace
