#include "libpal/os/posix/os_own_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "libpal/basic/pl_err.h"
#include "libpal/basic/verr.h"
#include "libpal/os/file_test_util.h"
#include "support/alloc_hooks.h"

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
    // Sticky and open to all, as /tmp: nobody there renames what is not
    // theirs, and what lies below is judged in turn.
    const std::string sticky = dir.path() + "/sticky";
    ASSERT_EQ(mkdir(sticky.c_str(), 0700), 0);
    ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
    fd = os_own_dir_open(sticky.c_str(), 0, &err);
    ASSERT_GE(fd, 0) << err.emsg;
    close(fd);

    const std::string theirs = dir.path() + "/theirs", open_to_all = dir.path() + "/open", link = dir.path() + "/link";
    ASSERT_EQ(mkdir(theirs.c_str(), 0700), 0);
    ASSERT_EQ(chown(theirs.c_str(), kOther, kOther), 0);
    ASSERT_EQ(mkdir(open_to_all.c_str(), 0700), 0);
    ASSERT_EQ(chmod(open_to_all.c_str(), 0777), 0);
    ASSERT_EQ(symlink(made.c_str(), link.c_str()), 0);
    for (const std::string& p : {theirs, open_to_all, link}) {
        SCOPED_TRACE(p);
        err = {};
        EXPECT_EQ(os_own_dir_open(p.c_str(), 0700, &err), -1);
        EXPECT_EQ(err.eno, VERR_ACCESS_DENIED);
        EXPECT_NE(std::string(err.emsg).find("[" + p + "] is refused: it is "), std::string::npos) << err.emsg;
    }
}

// A folder is made with its missing parents, each private; a folder that
// is all there is taken; a file or a link on the way stops it, named.
TEST(OsOwnFile, FoldersAreMadeWithTheirParents) {
    TempDir dir;
    ASSERT_EQ(mkdir((dir.path() + "/real").c_str(), 0755), 0);
    ASSERT_EQ(symlink("real", (dir.path() + "/link").c_str()), 0);
    write_file(dir.path() + "/file", "x");
    struct Case {
        std::string path;
        std::vector<std::string> made;  // the folders it must make, each 0700
        std::string refused;            // empty: opened; else the part named
    } cases[] = {
        {dir.path() + "/a/b/c", {"/a", "/a/b", "/a/b/c"}, ""},
        {dir.path() + "/a/b/c", {}, ""},  // again: all there, its own
        {dir.path() + "/a/./d", {"/a/d"}, ""},
        {dir.path() + "/link/x//y/", {}, dir.path() + "/link"},
        {dir.path() + "/file/x", {}, dir.path() + "/file"},
        {dir.path() + "/file", {}, dir.path() + "/file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        pl_err_t err{};
        const int fd = os_own_dir_open(c.path.c_str(), 0700, &err);
        EXPECT_EQ(fd >= 0, c.refused.empty()) << err.emsg;
        if (fd >= 0) {
            struct stat st{};
            ASSERT_EQ(fstat(fd, &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            close(fd);
        } else {
            EXPECT_NE(err.eno, 0);
            EXPECT_NE(std::string(err.emsg).find(c.refused), std::string::npos) << err.emsg;
        }
        for (const std::string& m : c.made) {
            struct stat st{};
            ASSERT_EQ(lstat((dir.path() + m).c_str(), &st), 0) << m;
            EXPECT_TRUE(S_ISDIR(st.st_mode)) << m;
            EXPECT_EQ(st.st_mode & 07777, 0700u) << m;
        }
    }
    struct stat st{};
    EXPECT_NE(lstat((dir.path() + "/real/x").c_str(), &st), 0);  // nothing made beyond the link
}

// The walk from "/" judges every folder on the way to a file's folder: one
// that another account owns, or that its group or others can write (unless
// it is sticky), and a link on the way refuse the path, naming the folder
// and its owner; nothing is made in or below it.
TEST(OsOwnFile, EveryFolderOnTheWayIsJudged) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to plant another account's folder";
    struct way_case {
        const char* name;
        std::function<void(const std::string& at)> make;  // makes the folder at
        const char* said;                                 // nullptr: taken
    };
    const way_case cases[] = {
        {"own", [](const std::string& at) { ASSERT_EQ(mkdir(at.c_str(), 0700), 0); }, nullptr},
        {"root's, others read it", [](const std::string& at) { ASSERT_EQ(mkdir(at.c_str(), 0755), 0); }, nullptr},
        {"sticky, open to all",
         [](const std::string& at) {
             ASSERT_EQ(mkdir(at.c_str(), 0700), 0);
             ASSERT_EQ(chmod(at.c_str(), 01777), 0);
         },
         nullptr},
        {"another account's",
         [](const std::string& at) {
             ASSERT_EQ(mkdir(at.c_str(), 0755), 0);
             ASSERT_EQ(chown(at.c_str(), kOther, kOther), 0);
         },
         "] is owned by uid 65534 (nobody), not by root"},
        {"open to all",
         [](const std::string& at) {
             ASSERT_EQ(mkdir(at.c_str(), 0700), 0);
             ASSERT_EQ(chmod(at.c_str(), 0777), 0);
         },
         "] is writable by every account (mode 0777), owned by uid 0 (root)"},
        {"open to its group",
         [](const std::string& at) {
             ASSERT_EQ(mkdir(at.c_str(), 0700), 0);
             ASSERT_EQ(chmod(at.c_str(), 0770), 0);
         },
         "] is writable by its group (mode 0770), owned by uid 0 (root)"},
        {"a link to an own folder",
         [](const std::string& at) {
             ASSERT_EQ(mkdir((at + ".real").c_str(), 0700), 0);
             ASSERT_EQ(symlink((at + ".real").c_str(), at.c_str()), 0);
         },
         "] on its way is a symbolic link, owned by uid 0 (root)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string way = dir.path() + "/way", below = way + "/below", file = below + "/state";
        c.make(way);
        if (c.said) {
            // Made as root, below the folder judged (a link leads elsewhere).
            ASSERT_EQ(mkdir((way + (access((way + ".real").c_str(), F_OK) == 0 ? ".real" : "") + "/below").c_str(),
                            0700),
                      0);
        }
        pl_err_t err{};
        const int fd = os_own_file_open(file.c_str(), O_RDWR | O_CREAT, 0600, &err);
        if (!c.said) {
            // The folders below are made by the walk that judges them.
            const int made = os_own_dir_open(below.c_str(), 0700, &err);
            ASSERT_GE(made, 0) << err.emsg;
            close(made);
            const int again = os_own_file_open(file.c_str(), O_RDWR | O_CREAT, 0600, &err);
            ASSERT_GE(again, 0) << err.emsg;
            close(again);
            if (fd >= 0) close(fd);
            continue;
        }
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(err.eno, VERR_ACCESS_DENIED);
        const std::string shown = std::string(c.said).find("symbolic") != std::string::npos
                                      ? "[" + file + "] is refused: [" + way + c.said
                                      : "[" + file + "] is refused: its folder [" + way + c.said;
        EXPECT_NE(std::string(err.emsg).find(shown), std::string::npos) << err.emsg;
        // The folder itself, named as a folder, and one to be made below it.
        err = {};
        EXPECT_EQ(os_own_dir_open((below + "/new").c_str(), 0700, &err), -1);
        EXPECT_EQ(err.eno, VERR_ACCESS_DENIED);
        EXPECT_FALSE(std::filesystem::exists(below + "/new"));
        EXPECT_FALSE(std::filesystem::exists(file));
    }
}

// A settings file is reached through the links on its way that root owns
// in folders judged so, as sshd reaches its files (the release layout
// /opt/kxsd/current -> releases/1.0); a link another account owns, or a
// target where another account could change the file, still refuses it,
// naming the link, its folder and its owner. The files the daemon writes
// for itself follow no link on their way.
TEST(OsOwnFile, SettingsFilesAreReachedThroughRootsLinksOnTheirWay) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to plant another account's link";
    TempDir dir;
    const std::string opt = dir.path() + "/opt";
    const std::string release = opt + "/releases/1.0";
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    for (const std::string& d : {opt, opt + "/releases", release, opt + "/shared", opt + "/theirs", opt + "/open",
                                 opt + "/sticky"})
        ASSERT_EQ(mkdir(d.c_str(), 0755), 0) << d;
    ASSERT_EQ(chown((opt + "/theirs").c_str(), kOther, kOther), 0);
    ASSERT_EQ(chmod((opt + "/open").c_str(), 0777), 0);
    ASSERT_EQ(chmod((opt + "/sticky").c_str(), 01777), 0);
    for (const std::string& d : {release, opt + "/shared", opt + "/theirs", opt + "/open", opt + "/sticky"}) {
        write_file(d + "/kxsd.ini", "[kxsd]\n");
        ASSERT_EQ(chmod((d + "/kxsd.ini").c_str(), 0600), 0);
    }
    auto link = [&](const std::string& target, const std::string& at, uid_t owner = 0) {
        ASSERT_EQ(symlink(target.c_str(), at.c_str()), 0) << at;
        ASSERT_EQ(lchown(at.c_str(), owner, owner), 0) << at;
    };
    link("releases/1.0", opt + "/current");
    link(release, opt + "/absolute");
    link("current", opt + "/chained");
    link("../../shared", release + "/conf");
    link("releases/1.0", opt + "/sticky/current");
    link("releases/1.0", opt + "/sticky/theirs-link", kOther);
    link("theirs", opt + "/to-theirs");
    link("open", opt + "/to-open");
    link("loop-b", opt + "/loop-a");
    link("loop-a", opt + "/loop-b");
    link("../releases/1.0", opt + "/sticky/up");
    const struct {
        std::string path;
        std::string said;  // "" taken; else the refusal
    } cases[] = {
        {opt + "/current/kxsd.ini", ""},
        {opt + "/absolute/kxsd.ini", ""},
        {opt + "/chained/kxsd.ini", ""},
        {opt + "/current/conf/kxsd.ini", ""},
        {opt + "/sticky/up/kxsd.ini", ""},
        {opt + "/sticky/theirs-link/kxsd.ini",
         "[" + opt + "/sticky/theirs-link/kxsd.ini] is refused: [" + opt + "/sticky/theirs-link] on its way is a "
         "symbolic link in the folder [" + opt + "/sticky], owned by uid 65534 (nobody), not by root"},
        {opt + "/to-theirs/kxsd.ini", "its folder [" + opt + "/theirs] is owned by uid 65534 (nobody), not by root"},
        {opt + "/to-open/kxsd.ini", "its folder [" + opt + "/open] is writable by every account (mode 0777)"},
        {opt + "/loop-a/kxsd.ini", "Too many levels of symbolic links"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        pl_err_t err{};
        const int r = os_own_conf_judge(c.path.c_str(), &err);
        if (c.said.empty()) {
            EXPECT_EQ(r, 0) << err.emsg;
            continue;
        }
        EXPECT_EQ(r, -1);
        EXPECT_NE(std::string(err.emsg).find(c.said), std::string::npos) << err.emsg;
    }
    // A file the daemon writes for itself is reached through no link.
    pl_err_t err{};
    EXPECT_EQ(os_own_dir_of((opt + "/current/kxsd.log").c_str(), 0, &err), -1);
    EXPECT_NE(std::string(err.emsg).find("[" + opt + "/current] on its way is a symbolic link, owned by uid 0 (root)"),
              std::string::npos)
        << err.emsg;
}

// A path through a descriptor the process holds (as a caller's rules hand
// it on) is judged by the real path of the folder the descriptor has open;
// messages name that path.
TEST(OsOwnFile, HeldDescriptorPathsAreJudgedByTheirRealPath) {
    TempDir dir;
    const std::string logs = dir.path() + "/logs";
    ASSERT_EQ(mkdir(logs.c_str(), 0700), 0);
    const int held = open(logs.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    const std::string via = "/proc/self/fd/" + std::to_string(held) + "/a.state";
    pl_err_t err{};
    int fd = os_own_file_open(via.c_str(), O_RDWR | O_CREAT, 0600, &err);
    ASSERT_GE(fd, 0) << err.emsg;
    close(fd);
    EXPECT_TRUE(std::filesystem::exists(logs + "/a.state"));
    if (geteuid() == 0) {
        ASSERT_EQ(symlink("/etc/passwd", (logs + "/b.state").c_str()), 0);
        fd = os_own_file_open((via.substr(0, via.size() - 7) + "b.state").c_str(), O_RDWR, 0, &err);
        EXPECT_EQ(fd, -1);
        EXPECT_NE(std::string(err.emsg).find("[" + logs + "/b.state] is refused: it is a symbolic link"),
                  std::string::npos)
            << err.emsg;
        ASSERT_EQ(chown(logs.c_str(), kOther, kOther), 0);
        fd = os_own_file_open(via.c_str(), O_RDWR, 0, &err);
        EXPECT_EQ(fd, -1);
        EXPECT_NE(std::string(err.emsg).find("[" + logs + "/a.state] is refused: its folder [" + logs +
                                             "] is owned by uid 65534"),
                  std::string::npos)
            << err.emsg;
    }
    close(held);
}

// A folder's descriptor serves every later make and replacement in it,
// whatever its name leads to meanwhile; only a folder that was removed is
// walked (and judged) afresh.
TEST(OsOwnFile, TheFolderDescriptorServesUntilTheFolderIsGone) {
    TempDir dir;
    const std::string logs = dir.path() + "/logs", file = logs + "/x.log", elsewhere = dir.path() + "/elsewhere";
    ASSERT_EQ(mkdir(logs.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
    pl_err_t err{};
    int folder = os_own_dir_of(file.c_str(), 0, &err);
    ASSERT_GE(folder, 0) << err.emsg;
    ASSERT_EQ(rename(logs.c_str(), (dir.path() + "/judged").c_str()), 0);
    ASSERT_EQ(symlink(elsewhere.c_str(), logs.c_str()), 0);
    EXPECT_EQ(os_own_dir_renew(folder, file.c_str(), &err), folder);  // still there
    char tmp[256];
    const int t = os_own_temp_openat(folder, file.c_str(), 0600, tmp, sizeof tmp);
    ASSERT_GE(t, 0);
    EXPECT_EQ(std::string(tmp).rfind("x.log.", 0), 0u) << tmp;
    ASSERT_EQ(write(t, "new\n", 4), 4);
    close(t);
    EXPECT_EQ(os_own_temp_end(folder, tmp, file.c_str(), true), 0);
    EXPECT_EQ(read_file(dir.path() + "/judged/x.log"), "new\n");
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
    const int u = os_own_temp_openat(folder, file.c_str(), 0600, tmp, sizeof tmp);
    ASSERT_GE(u, 0);
    close(u);
    EXPECT_EQ(os_own_temp_end(folder, tmp, file.c_str(), false), 0);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path() + "/judged"), {}), 1);

    // Gone: walked again, and the path now holds a link on the way.
    std::filesystem::remove_all(dir.path() + "/judged");
    folder = os_own_dir_renew(folder, file.c_str(), &err);
    EXPECT_EQ(folder, -1);
    EXPECT_EQ(err.eno, VERR_ACCESS_DENIED) << err.emsg;
    ASSERT_EQ(unlink(logs.c_str()), 0);
    ASSERT_EQ(mkdir(logs.c_str(), 0700), 0);
    folder = os_own_dir_renew(-1, file.c_str(), &err);
    ASSERT_GE(folder, 0) << err.emsg;
    close(folder);
}

// The descriptors this process holds.
size_t open_fds() {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
}

// Memory that runs out while an entry is judged (each allocation refused
// in turn, C++ ones by std::bad_alloc) leaves no descriptor open, whether
// the open fails or throws; with memory enough the refusal names the
// entry's owner.
TEST(OsOwnFile, MemoryShortWhileJudgingLeavesNoDescriptor) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to plant another account's file";
    TempDir dir;
    const std::string at = dir.path() + "/kxsd.log";
    ASSERT_TRUE(write_file(at, "theirs"));
    ASSERT_EQ(chown(at.c_str(), kOther, kOther), 0);
    bool reached_all = false;
    for (long n = 1; n <= 200 && !reached_all; ++n) {
        const size_t before = open_fds();
        pl_err_t err{};
        int fd = -2;
        {
            alloc_hooks::FailAlloc fail(n, alloc_hooks::Reallocs::counted, alloc_hooks::News::counted);
            try {
                fd = os_own_file_open(at.c_str(), O_RDWR | O_APPEND, 0600, &err);
            } catch (const std::bad_alloc&) {
            }
            reached_all = !fail.refused();
        }
        if (fd >= 0) close(fd);
        EXPECT_LT(fd, 0) << "another account's file was taken; the allocation refused: " << n;
        EXPECT_EQ(open_fds(), before) << "a descriptor was left open; the allocation refused: " << n;
        if (reached_all) {
            EXPECT_NE(std::string(err.emsg).find("owned by uid 65534"), std::string::npos) << err.emsg;
        }
    }
    EXPECT_TRUE(reached_all) << "the open needs more allocations than the sweep refused";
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
