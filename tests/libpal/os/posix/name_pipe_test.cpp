// Named-pipe channels: the FIFO pair in a private directory, a client and
// a server talking through it, and the refusals of entries that are not
// this user's FIFOs.
#include "libpal/os/posix/name_pipe_srv.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "libpal/os/file_test_util.h"
#include "libpal/os/posix/name_pipe_cli.h"
#include "support/log_capture.h"
#include "support/watchdog.h"

namespace {

using file_test::TempDir;

mode_t perm(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class NamePipe : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(base_.path().empty());
        os_name_pipe_set_base(base_.path().c_str());
        os_name_pipe_set_safe_base(base_.file("safe").c_str());
        dir_ = base_.path() + "/kx_pipe_" + std::to_string(geteuid());
        safe_dir_ = base_.file("safe") + "/kx_pipe_" + std::to_string(geteuid());
    }
    void TearDown() override {
        os_name_pipe_set_base(nullptr);
        os_name_pipe_set_safe_base(nullptr);
        os_name_pipe_set_own_base(nullptr);
    }
    std::string pipe(const std::string& name, int d) const { return dir_ + "/" + name + "_" + std::to_string(d); }
    // The channel name opens in dir instead of the usual directory, which is
    // refused for why (logged), and a client reaches it there.
    void expect_served_in(const char* name, const std::string& dir, const std::string& why) {
        LogCapture cap;
        os_name_pipe_srv_t* srv = os_name_pipe_srv_open(name);
        ASSERT_NE(srv, nullptr);
        EXPECT_EQ(std::string(srv->path_in), dir + "/" + name + "_0");
        EXPECT_EQ(perm(dir), 0700u);
        EXPECT_TRUE(cap.contains("[" + dir_ + "] is not a private directory of this user (" + why +
                                 "), refused: the pipes go to [" + dir + "]\n"))
            << cap.text();
        ASSERT_EQ(os_name_pipe_srv_listen(srv), 0);
        os_name_pipe_cli_t* c = os_name_pipe_cli_connect(name);
        EXPECT_NE(c, nullptr);
        os_name_pipe_cli_close(c);
        os_name_pipe_srv_close(srv);
    }

    TempDir base_;
    std::string dir_;
    std::string safe_dir_;
};

bool is_fifo(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

TEST_F(NamePipe, OpenMakesPrivateFifosAndReusesThem) {
    os_name_pipe_srv_t* a = os_name_pipe_srv_open("dbg");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(std::string(a->path_in), pipe("dbg", 0));
    EXPECT_EQ(std::string(a->path_out), pipe("dbg", 1));
    EXPECT_EQ(a->fd_in, 0);
    EXPECT_EQ(a->fd_out, 0);
    EXPECT_EQ(perm(dir_), 0700u);
    for (int d = 0; d < 2; d++) {
        EXPECT_TRUE(is_fifo(pipe("dbg", d)));
        EXPECT_EQ(perm(pipe("dbg", d)), 0600u);
    }
    EXPECT_EQ(file_test::read_file(dir_ + "/dbg.pid"), std::to_string(getpid()) + "\n");
    EXPECT_EQ(perm(dir_ + "/dbg.pid"), 0600u);
    EXPECT_EQ(os_name_pipe_srv_eof(a), 0);
    EXPECT_EQ(os_name_pipe_flush(a), -1);
    // Never connected: no descriptor is closed, standard input included.
    os_name_pipe_srv_close(a);
    EXPECT_NE(fcntl(0, F_GETFD), -1);
    // A FIFO left open to others by a start that did not close (killed) is
    // taken again and narrowed.
    ASSERT_EQ(mkfifo(pipe("dbg", 1).c_str(), 0600), 0);
    ASSERT_EQ(chmod(pipe("dbg", 1).c_str(), 0666), 0);
    ASSERT_TRUE(file_test::write_file(dir_ + "/dbg.pid", "99999\n"));
    os_name_pipe_srv_t* b = os_name_pipe_srv_open("dbg");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(perm(pipe("dbg", 1)), 0600u);
    os_name_pipe_srv_close(b);
}

// One server per channel: a second open is refused while the first holds
// it, without touching its FIFOs; closing removes the channel's files (the
// directory stays), and the channel can be opened again.
TEST_F(NamePipe, OneServerPerChannelAndClosingRemovesIt) {
    Watchdog dog(20);
    os_name_pipe_srv_t* a = os_name_pipe_srv_open("one");
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(os_name_pipe_srv_listen(a), 0);
    {
        LogCapture cap;
        errno = 0;
        EXPECT_EQ(os_name_pipe_srv_open("one"), nullptr);
        EXPECT_EQ(errno, EBUSY);
        EXPECT_TRUE(cap.contains("debug pipe [" + dir_ + "/one] is served by another running process (pid " +
                                 std::to_string(getpid()) + "): not opened\n"))
            << cap.text();
    }
    EXPECT_TRUE(is_fifo(pipe("one", 0)) && is_fifo(pipe("one", 1)));
    // The first still serves: a client reaches it.
    os_name_pipe_cli_t* c = os_name_pipe_cli_connect("one");
    ASSERT_NE(c, nullptr);
    os_name_pipe_cli_close(c);
    EXPECT_EQ(os_name_pipe_srv_client_locked(a), 0);
    os_name_pipe_srv_close(a);
    for (const std::string& gone : {pipe("one", 0), pipe("one", 1), dir_ + "/one.lock", dir_ + "/one.pid"}) {
        struct stat st;
        EXPECT_NE(lstat(gone.c_str(), &st), 0) << gone;
    }
    EXPECT_EQ(perm(dir_), 0700u);
    errno = 0;
    EXPECT_EQ(os_name_pipe_cli_connect("one"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    os_name_pipe_srv_t* again = os_name_pipe_srv_open("one");
    ASSERT_NE(again, nullptr);
    os_name_pipe_srv_close(again);
}

TEST_F(NamePipe, ClientAndServerTalk) {
    Watchdog dog(20);
    os_name_pipe_srv_t* srv = os_name_pipe_srv_open("talk");
    ASSERT_NE(srv, nullptr);
    std::string answer;
    int client_end = -2;
    std::thread client([&] {
        os_name_pipe_cli_t* c = os_name_pipe_cli_open("talk");
        if (!c) return;
        os_name_pipe_cli_write(c, "help\n", 5);
        char buf[64];
        const int n = os_name_pipe_cli_read(c, buf, sizeof buf);
        if (n > 0) answer.assign(buf, static_cast<size_t>(n));
        os_name_pipe_cli_close(c);
        client_end = 0;
    });
    EXPECT_EQ(os_name_pipe_srv_accept(srv), 1);
    char buf[64];
    ASSERT_EQ(os_name_pipe_srv_read(srv, buf, sizeof buf), 5);
    EXPECT_EQ(std::string(buf, 5), "help\n");
    EXPECT_EQ(os_name_pipe_srv_write(srv, "ok\n", 3), 3);
    client.join();
    EXPECT_EQ(client_end, 0);
    EXPECT_EQ(answer, "ok\n");
    // The client has gone: end of file, and accept does not reopen.
    EXPECT_EQ(os_name_pipe_srv_read(srv, buf, sizeof buf), 0);
    EXPECT_EQ(os_name_pipe_srv_accept(srv), 1);
    EXPECT_EQ(os_name_pipe_srv_eof(srv), 0);
    os_name_pipe_srv_close(srv);
}

TEST_F(NamePipe, MissingChannelAndBadNames) {
    LogCapture cap;
    errno = 0;
    EXPECT_EQ(os_name_pipe_cli_open("nobody"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    ASSERT_NE(mkdir(dir_.c_str(), 0700), -1);
    errno = 0;
    EXPECT_EQ(os_name_pipe_cli_open("nobody"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(cap.contains("open [" + pipe("nobody", 0) + "] error: "));
    for (const char* bad : {"", ".", "..", "../x", "a/b"}) {
        errno = 0;
        EXPECT_EQ(os_name_pipe_srv_open(bad), nullptr) << bad;
        EXPECT_EQ(errno, EINVAL) << bad;
        EXPECT_EQ(os_name_pipe_cli_open(bad), nullptr) << bad;
    }
}

// An entry planted where a FIFO of the channel belongs.
struct Plant {
    const char* what;
    int which;  // 0 or 1
    bool needs_root;
    int err;
};

TEST_F(NamePipe, PlantedEntriesAreRefusedByBothSides) {
    Watchdog dog(20);
    const Plant plants[] = {
        {"symlink", 0, false, ELOOP},
        {"symlink", 1, false, ELOOP},
        {"regular file", 0, false, EPERM},
        {"regular file", 1, false, EPERM},
        {"fifo of another user", 0, true, EPERM},
        {"fifo of another user", 1, true, EPERM},
    };
    ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
    const std::string target = base_.file("target");
    ASSERT_TRUE(file_test::write_file(target, "keep"));
    int n = 0;
    for (const auto& p : plants) {
        if (p.needs_root && geteuid() != 0) {
            printf("skipped: a %s needs the super-user to plant\n", p.what);
            continue;
        }
        const std::string name = "p" + std::to_string(n++);
        // The other FIFO is a good one, so the refusal comes from the plant.
        ASSERT_EQ(mkfifo(pipe(name, 1 - p.which).c_str(), 0600), 0);
        const std::string at = pipe(name, p.which);
        if (std::string(p.what) == "symlink") {
            ASSERT_EQ(symlink(target.c_str(), at.c_str()), 0);
        } else if (std::string(p.what) == "regular file") {
            ASSERT_TRUE(file_test::write_file(at, ""));
        } else {
            ASSERT_EQ(mkfifo(at.c_str(), 0600), 0);
            ASSERT_EQ(chown(at.c_str(), 65534, 65534), 0);
        }
        LogCapture cap;
        errno = 0;
        EXPECT_EQ(os_name_pipe_srv_open(name.c_str()), nullptr) << p.what << " " << p.which;
        EXPECT_EQ(errno, p.err) << p.what << " " << p.which;
        EXPECT_TRUE(cap.contains("refused")) << p.what;
        // The client refuses it before any blocking open.
        errno = 0;
        EXPECT_EQ(os_name_pipe_cli_open(name.c_str()), nullptr) << p.what << " " << p.which;
        EXPECT_EQ(errno, p.err) << p.what;
    }
    EXPECT_EQ(file_test::read_file(target), "keep");
}

// Anyone can make the usual directory first. When it is no private
// directory of this user the server says so and makes the channel under the
// safe base, where the client finds it; without a safe base it refuses.
TEST_F(NamePipe, DirectoryNotPrivateGoesToTheSafeBase) {
    Watchdog dog(30);
    ASSERT_EQ(mkdir(base_.file("safe").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(base_.file("elsewhere").c_str(), 0700), 0);
    const struct {
        const char* what;
        bool needs_root;
        const char* why;
    } squats[] = {
        {"open to others", false, "open to others (mode 777)"},
        {"of another user", true, "owned by uid 65534"},
        {"a link", false, "a symbolic link"},
        {"a file", false, "not a directory"},
    };
    for (const auto& q : squats) {
        SCOPED_TRACE(q.what);
        if (q.needs_root && geteuid() != 0) {
            printf("skipped: a directory of another user needs the super-user to plant\n");
            continue;
        }
        const std::string what = q.what;
        if (what == "a link") {
            ASSERT_EQ(symlink(base_.file("elsewhere").c_str(), dir_.c_str()), 0);
        } else if (what == "a file") {
            ASSERT_TRUE(file_test::write_file(dir_, ""));
        } else {
            ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
            if (what == "open to others") ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
            else ASSERT_EQ(chown(dir_.c_str(), 65534, 65534), 0);
        }
        expect_served_in("d", safe_dir_, q.why);
        ASSERT_EQ(what == "a link" || what == "a file" ? unlink(dir_.c_str()) : rmdir(dir_.c_str()), 0);
    }
    // Nothing in the way: the usual directory again.
    os_name_pipe_srv_t* srv = os_name_pipe_srv_open("d");
    ASSERT_NE(srv, nullptr);
    EXPECT_EQ(std::string(srv->path_in), pipe("d", 0));
    os_name_pipe_srv_close(srv);
    // A safe base that others may write to is no refuge: refused.
    ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
    ASSERT_EQ(chmod(base_.file("safe").c_str(), 0777), 0);
    LogCapture cap;
    errno = 0;
    EXPECT_EQ(os_name_pipe_srv_open("d"), nullptr);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(os_name_pipe_cli_open("d"), nullptr);
    EXPECT_TRUE(cap.contains("is not a private directory of this user"));
}

// A system account has no runtime directory: when the usual directory is
// taken, its channels go to a private directory beside its configuration
// (the program's own directory), where its client finds them; an own
// directory that others may write to is no refuge either.
TEST_F(NamePipe, WithoutARuntimeDirectoryThePipesGoToTheOwnDirectory) {
    Watchdog dog(30);
    const std::string own = base_.file("conf");
    const std::string own_dir = own + "/kx_pipe_" + std::to_string(geteuid());
    ASSERT_EQ(mkdir(own.c_str(), 0700), 0);
    os_name_pipe_set_safe_base(base_.file("no-runtime-dir").c_str());
    os_name_pipe_set_own_base(own.c_str());
    ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
    ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
    expect_served_in("sys", own_dir, "open to others (mode 777)");
    // A runtime directory, when there is one, comes first.
    ASSERT_EQ(mkdir(base_.file("runtime").c_str(), 0700), 0);
    os_name_pipe_set_safe_base(base_.file("runtime").c_str());
    os_name_pipe_srv_t* srv = os_name_pipe_srv_open("sys");
    ASSERT_NE(srv, nullptr);
    EXPECT_EQ(std::string(srv->path_in), base_.file("runtime") + "/kx_pipe_" + std::to_string(geteuid()) + "/sys_0");
    os_name_pipe_srv_close(srv);
    // Refused where others may make entries, and without an own directory.
    os_name_pipe_set_safe_base(base_.file("no-runtime-dir").c_str());
    ASSERT_EQ(chmod(own.c_str(), 0777), 0);
    for (const char* own_base : {own.c_str(), static_cast<const char*>(nullptr)}) {
        os_name_pipe_set_own_base(own_base);
        LogCapture cap;
        errno = 0;
        EXPECT_EQ(os_name_pipe_srv_open("sys"), nullptr);
        EXPECT_EQ(errno, EPERM);
        EXPECT_EQ(os_name_pipe_cli_open("sys"), nullptr);
        EXPECT_TRUE(cap.contains("[" + dir_ + "] is not a private directory of this user")) << cap.text();
        EXPECT_TRUE(!own_base || cap.contains("nor can [" + own_dir + "] serve")) << cap.text();
    }
}

}  // namespace
