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

class NamePipe : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(base_.path().empty());
        os_name_pipe_set_base(base_.path().c_str());
        dir_ = base_.path() + "/kx_pipe_" + std::to_string(geteuid());
    }
    void TearDown() override { os_name_pipe_set_base(nullptr); }
    std::string pipe(const std::string& name, int d) const { return dir_ + "/" + name + "_" + std::to_string(d); }

    TempDir base_;
    std::string dir_;
};

mode_t perm(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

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
    // A FIFO left open to others by an older start is narrowed.
    chmod(pipe("dbg", 1).c_str(), 0666);
    os_name_pipe_srv_t* b = os_name_pipe_srv_open("dbg");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(perm(pipe("dbg", 1)), 0600u);
    EXPECT_EQ(os_name_pipe_srv_eof(a), 0);
    EXPECT_EQ(os_name_pipe_flush(a), -1);
    // Never connected: no descriptor is closed, standard input included.
    os_name_pipe_srv_close(a);
    os_name_pipe_srv_close(b);
    EXPECT_NE(fcntl(0, F_GETFD), -1);
    // The FIFOs stay for the next start.
    EXPECT_TRUE(is_fifo(pipe("dbg", 0)));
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

TEST_F(NamePipe, DirectoryOthersCanEnterIsRefused) {
    ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
    ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
    LogCapture cap;
    errno = 0;
    EXPECT_EQ(os_name_pipe_srv_open("d"), nullptr);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(os_name_pipe_cli_open("d"), nullptr);
    EXPECT_TRUE(cap.contains("is not a private directory of this user"));
    ASSERT_EQ(chmod(dir_.c_str(), 0700), 0);

    if (geteuid() != 0) {
        printf("skipped: a directory of another user needs the super-user to plant\n");
    } else {
        ASSERT_EQ(chown(dir_.c_str(), 65534, 65534), 0);
        errno = 0;
        EXPECT_EQ(os_name_pipe_srv_open("d"), nullptr);
        EXPECT_EQ(errno, EPERM);
        ASSERT_EQ(chown(dir_.c_str(), 0, 0), 0);
    }
    // A link in place of the directory.
    ASSERT_EQ(rmdir(dir_.c_str()), 0);
    ASSERT_EQ(mkdir(base_.file("elsewhere").c_str(), 0700), 0);
    ASSERT_EQ(symlink(base_.file("elsewhere").c_str(), dir_.c_str()), 0);
    errno = 0;
    EXPECT_EQ(os_name_pipe_srv_open("d"), nullptr);
    EXPECT_EQ(errno, ELOOP);
}

}  // namespace
