// Daemon detachment, always in a forked child: the detached grandchild
// reports what it sees through a close-on-exec pipe (a descriptor the
// process opened itself, which must survive the detachment like the
// logger's own files and sockets); with os_daemonize_wait the forked child
// waits for the daemon's report and ends with its status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "libpal/os/posix/os_daemon.h"

namespace {

std::string link_of(const char* path) {
    char buf[PATH_MAX];
    const ssize_t n = readlink(path, buf, sizeof buf - 1);
    return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

// Detaches a forked child with the given setting; the daemon's report.
std::string detach_report(int close_all, int* child_status) {
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return "pipe failed";
    // Well above descriptor 5, which the child sets up.
    for (int& fd : report) {
        const int high = fcntl(fd, F_DUPFD_CLOEXEC, 20);
        close(fd);
        fd = high;
    }
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(report[0]);
        // Descriptor 5 as a starting program would leave it: inherited, no
        // close-on-exec.
        const int fd = open("/dev/null", O_RDONLY);
        if (fd != 5 && (dup2(fd, 5) != 5 || close(fd) != 0)) _exit(20);
        umask(077);
        const pid_t sid_before = getsid(0);
        daemon_close_all_fd = close_all;
        if (os_daemonize() != 0) _exit(21);
        char line[512];
        const mode_t mask = umask(0);
        snprintf(line, sizeof line, "fd5=%d std=%s,%s,%s umask=%03o new_session=%d leader=%d\n",
                 fcntl(5, F_GETFD) >= 0 ? 1 : 0, link_of("/proc/self/fd/0").c_str(),
                 link_of("/proc/self/fd/1").c_str(), link_of("/proc/self/fd/2").c_str(), static_cast<unsigned>(mask),
                 getsid(0) != sid_before ? 1 : 0, getsid(0) == getpid() ? 1 : 0);
        const ssize_t n = write(report[1], line, strlen(line));
        _exit(n > 0 ? 0 : 22);
    }
    close(report[1]);
    waitpid(pid, child_status, 0);
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = read(report[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(report[0]);
    return text;
}

TEST(OsDaemon, DetachesKeepingOwnDescriptors) {
    struct Case {
        int close_all;
        const char* expected;
    } cases[] = {
        {0, "fd5=1 std=/dev/null,/dev/null,/dev/null umask=022 new_session=1 leader=0\n"},
        {1, "fd5=0 std=/dev/null,/dev/null,/dev/null umask=022 new_session=1 leader=0\n"},
    };
    for (const auto& c : cases) {
        int status = -1;
        EXPECT_EQ(detach_report(c.close_all, &status), c.expected) << "daemon_close_all_fd=" << c.close_all;
        // The caller's process ends with 0 inside the call.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

// A starter (a forked child whose standard error is a pipe read here)
// detaches with os_daemonize_wait; the daemon writes why on its standard
// error and reports status (or ends without a report when status is -1),
// then tells through report where its standard error leads. The starter's
// exit status, what it wrote on its standard error, and the daemon's
// report.
struct Started {
    int status = -1;
    std::string err;
    std::string daemon;
};

Started start_waiting(const char* why, int status) {
    Started got;
    int err[2], report[2];
    if (pipe2(err, O_CLOEXEC) != 0 || pipe2(report, O_CLOEXEC) != 0) return got;
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (dup2(err[1], 2) != 2) _exit(20);
        close(report[0]);
        if (os_daemonize_wait("prog") != 0) _exit(21);
        // The daemon.
        (void)!write(2, why, strlen(why));
        if (status < 0) _exit(0);
        os_daemon_ready(status);
        const std::string line = "std2=" + link_of("/proc/self/fd/2") + "\n";
        (void)!write(report[1], line.data(), line.size());
        _exit(0);
    }
    close(err[1]);
    close(report[1]);
    int st = 0;
    waitpid(pid, &st, 0);
    got.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    char buf[512];
    ssize_t n;
    while ((n = read(err[0], buf, sizeof buf)) > 0) got.err.append(buf, static_cast<size_t>(n));
    while ((n = read(report[0], buf, sizeof buf)) > 0) got.daemon.append(buf, static_cast<size_t>(n));
    close(err[0]);
    close(report[0]);
    return got;
}

// The starter ends only with the daemon's report: with its status and,
// before it, what the daemon wrote on its standard error meanwhile; the
// daemon's standard error is "/dev/null" from then on. A daemon that ends
// without a report ends the starter with 1 and a line that says so.
TEST(OsDaemon, WaitingStarterEndsWithTheDaemonsReport) {
    struct Case {
        const char* why;
        int status;
        Started want;
    } cases[] = {
        {"", 0, {0, "", "std2=/dev/null\n"}},
        {"cannot bind port 1: Address already in use\n", 1,
         {1, "cannot bind port 1: Address already in use\n", "std2=/dev/null\n"}},
        {"seven\n", 7, {7, "seven\n", "std2=/dev/null\n"}},
        {"crashed\n", -1, {1, "crashed\nprog: the daemon ended during its start; its log says why\n", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        const Started got = start_waiting(c.why, c.status);
        EXPECT_EQ(got.status, c.want.status);
        EXPECT_EQ(got.err, c.want.err);
        EXPECT_EQ(got.daemon, c.want.daemon);
    }
}

}  // namespace
