#include "libpal/os/posix/os_own_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "libpal/basic/pl_err.h"
#include "libpal/basic/verr.h"
#include "libpal/os/file_test_util.h"

using file_test::read_file;
using file_test::TempDir;
using file_test::write_file;

namespace {

constexpr uid_t kOther = 65534;  // nobody

// What each planted entry at the name does to an open for writing: taken
// (and emptied with O_TRUNC) or refused, leaving whatever lies behind it
// untouched.
struct plant_case {
    const char* name;
    std::function<void(const std::string& dir, const std::string& at)> plant;
    bool taken;
    const char* said;  // part of the message when refused
};

TEST(OsOwnFile, PlantedEntriesAreRefusedOwnFilesTaken) {
    const plant_case cases[] = {
        {"missing", [](const std::string&, const std::string&) {}, true, nullptr},
        {"own file", [](const std::string&, const std::string& at) { write_file(at, "old"); chmod(at.c_str(), 0600); },
         true, nullptr},
        {"link to a victim",
         [](const std::string& dir, const std::string& at) { symlink((dir + "/victim").c_str(), at.c_str()); }, false,
         "symbolic link"},
        {"dangling link",
         [](const std::string& dir, const std::string& at) { symlink((dir + "/nowhere").c_str(), at.c_str()); },
         false, "symbolic link"},
        {"another account's file",
         [](const std::string&, const std::string& at) {
             write_file(at, "theirs");
             chmod(at.c_str(), 0600);
             ASSERT_EQ(chown(at.c_str(), kOther, kOther), 0);
         },
         false, "owned by uid 65534"},
        {"writable by others",
         [](const std::string&, const std::string& at) { write_file(at, "x"); chmod(at.c_str(), 0666); }, false,
         "writable by every account"},
        {"writable by its group",
         [](const std::string&, const std::string& at) { write_file(at, "x"); chmod(at.c_str(), 0620); }, false,
         "writable by its group"},
        {"hard link to a victim",
         [](const std::string& dir, const std::string& at) { link((dir + "/victim").c_str(), at.c_str()); }, false,
         "hard link"},
        {"FIFO", [](const std::string&, const std::string& at) { mkfifo(at.c_str(), 0600); }, false,
         "not a regular file"},
        {"folder", [](const std::string&, const std::string& at) { mkdir(at.c_str(), 0700); }, false, nullptr},
    };
    if (geteuid() != 0) GTEST_SKIP() << "needs root to plant another account's file";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string victim = dir.path() + "/victim", at = dir.path() + "/kxsd.log";
        ASSERT_TRUE(write_file(victim, "precious"));
        chmod(victim.c_str(), 0600);
        c.plant(dir.path(), at);
        pl_err_t err{};
        const int fd = os_own_file_open(at.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_APPEND, 0600, &err);
        if (c.taken) {
            ASSERT_GE(fd, 0) << err.emsg;
            ASSERT_EQ(write(fd, "new", 3), 3);
            close(fd);
            EXPECT_EQ(read_file(at), "new");
            struct stat st{};
            ASSERT_EQ(lstat(at.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0600u);
        } else {
            EXPECT_EQ(fd, -1);
            EXPECT_NE(std::string(err.emsg).find(at), std::string::npos) << err.emsg;
            if (c.said) {
                EXPECT_EQ(err.eno, VERR_ACCESS_DENIED);
                EXPECT_NE(std::string(err.emsg).find(c.said), std::string::npos) << err.emsg;
            }
        }
        EXPECT_EQ(read_file(victim), "precious");
        struct stat vs{};
        ASSERT_EQ(stat(victim.c_str(), &vs), 0);
        EXPECT_EQ(vs.st_mode & 07777, 0600u);
    }
}

TEST(OsOwnFile, FoldersAreMadeOrTakenOnlyWhenOwn) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to plant another account's folder";
    TempDir dir;
    pl_err_t err{};
    const std::string made = dir.path() + "/cache";
    int fd = os_own_dir_open(made.c_str(), 0700, &err);
    ASSERT_GE(fd, 0) << err.emsg;
    close(fd);
    fd = os_own_dir_open(made.c_str(), 0700, &err);  // again: its own
    ASSERT_GE(fd, 0) << err.emsg;
    close(fd);

    const std::string theirs = dir.path() + "/theirs", open_to_all = dir.path() + "/open", link = dir.path() + "/link";
    ASSERT_EQ(mkdir(theirs.c_str(), 0700), 0);
    ASSERT_EQ(chown(theirs.c_str(), kOther, kOther), 0);
    ASSERT_EQ(mkdir(open_to_all.c_str(), 0700), 0);
    ASSERT_EQ(chmod(open_to_all.c_str(), 01777), 0);
    ASSERT_EQ(symlink(made.c_str(), link.c_str()), 0);
    for (const std::string& p : {theirs, open_to_all, link}) {
        SCOPED_TRACE(p);
        err = {};
        EXPECT_EQ(os_own_dir_open(p.c_str(), 0700, &err), -1);
        EXPECT_EQ(err.eno, VERR_ACCESS_DENIED);
        EXPECT_NE(std::string(err.emsg).find(p), std::string::npos) << err.emsg;
    }
}

// A folder is made with its missing parents, each private; a part of the
// path that is there is taken as it is (a link included), one that is a
// file stops it; a folder that is all there is judged as os_own_dir_open
// judges it.
TEST(OsOwnFile, FoldersAreMadeWithTheirParents) {
    TempDir dir;
    ASSERT_EQ(mkdir((dir.path() + "/real").c_str(), 0755), 0);
    ASSERT_EQ(symlink("real", (dir.path() + "/link").c_str()), 0);
    write_file(dir.path() + "/file", "x");
    struct Case {
        std::string path;
        std::vector<std::string> made;  // the folders it must make, each 0700
        bool ok;
        bool any;  // *made
    } cases[] = {
        {dir.path() + "/a/b/c", {"/a", "/a/b", "/a/b/c"}, true, true},
        {dir.path() + "/a/b/c", {}, true, false},  // again: all there, its own
        {dir.path() + "/link/x//y/", {"/real/x", "/real/x/y"}, true, true},
        {dir.path() + "/a/./d", {"/a/d"}, true, true},
        {dir.path() + "/file/x", {}, false, false},
        {dir.path() + "/file", {}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        pl_err_t err{};
        bool made = !c.any;
        const int fd = os_own_dir_make(c.path.c_str(), 0700, &made, &err);
        EXPECT_EQ(fd >= 0, c.ok) << err.emsg;
        EXPECT_EQ(made, c.any);
        if (fd >= 0) {
            struct stat st{};
            ASSERT_EQ(fstat(fd, &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            close(fd);
        } else {
            EXPECT_NE(err.eno, 0);
            EXPECT_NE(std::string(err.emsg).find(dir.path() + "/file"), std::string::npos) << err.emsg;
        }
        for (const std::string& m : c.made) {
            struct stat st{};
            ASSERT_EQ(lstat((dir.path() + m).c_str(), &st), 0) << m;
            EXPECT_TRUE(S_ISDIR(st.st_mode)) << m;
            EXPECT_EQ(st.st_mode & 07777, 0700u) << m;
        }
    }
}

TEST(OsOwnFile, LockWaitIsBounded) {
    TempDir dir;
    const std::string path = dir.path() + "/lock";
    pl_err_t err{};
    const int holder = os_own_file_open(path.c_str(), O_RDWR | O_CREAT, 0600, &err);
    ASSERT_GE(holder, 0) << err.emsg;
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    const int fd = os_own_file_open(path.c_str(), O_RDWR, 0600, &err);
    ASSERT_GE(fd, 0) << err.emsg;
    EXPECT_EQ(os_own_lock(fd, LOCK_EX, 50, path.c_str(), &err), -2);
    EXPECT_EQ(err.eno, VERR_TIMEOUT);
    EXPECT_NE(std::string(err.emsg).find(path), std::string::npos);
    ASSERT_EQ(flock(holder, LOCK_UN), 0);
    EXPECT_EQ(os_own_lock(fd, LOCK_EX, 50, path.c_str(), &err), 0);
    close(fd);
    close(holder);
}

}  // namespace
