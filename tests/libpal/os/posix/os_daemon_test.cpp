// Daemon detachment, always in a forked child: the detached grandchild
// reports what it sees through a close-on-exec pipe (a descriptor the
// process opened itself, which must survive the detachment like the
// logger's own files and sockets).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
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

}  // namespace
