#define LOG_TAG "pal"
#include "libpal/os/posix/os_daemon.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "liblog/liblog.h"
#include "libpal/env/os_env_sys.h"

int daemon_close_all_fd = 0;

namespace {

// The daemon's side of the report to the process that started it
// (os_daemonize_wait), -1 when there is none (any more).
int g_report_fd = -1;

// fork with the buffered streams flushed first, so that nothing buffered is
// written twice; a failure is logged.
pid_t flushed_fork() {
    os_std_flush();
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) log2_at(LOG_ERR | LOG_ERRNO, "can't fork\n");
    return pid;
}

// flushed_fork whose parent side ends here.
int fork_and_leave() {
    const pid_t pid = flushed_fork();
    if (pid < 0) return -1;
    if (pid > 0) _exit(0);
    return 0;
}

void write_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        p += w;
        n -= static_cast<size_t>(w);
    }
}

// The starting process, once it forked: what the daemon writes on its
// standard error goes on to this process's, until the daemon's report (a
// NUL byte, then the status byte) ends it with that status; the end of
// the pipe without a report ends it with 1.
[[noreturn]] void wait_for_report(int fd, const char* name) {
    char buf[4096];
    bool nul = false;  // the report began: the next byte is the status
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        const size_t len = static_cast<size_t>(n);
        if (nul) _exit(static_cast<unsigned char>(buf[0]));
        const char* at = static_cast<const char*>(memchr(buf, '\0', len));
        write_all(2, buf, at ? static_cast<size_t>(at - buf) : len);
        if (!at) continue;
        if (at + 1 < buf + len) _exit(static_cast<unsigned char>(at[1]));
        nul = true;
    }
    char line[256];
    const int n = snprintf(line, sizeof line, "%s: the daemon ended during its start; its log says why\n",
                           name && *name ? name : "daemon");
    write_all(2, line, n > 0 ? std::min(static_cast<size_t>(n), sizeof line - 1) : 0);
    _exit(1);
}

// The first fork of a detachment: the calling process ends at once (report
// -1) or waits for the daemon's report on the pipe report (its write side
// goes on in the daemon, where the read side is closed and set to -1).
int fork_first(int report[2], const char* name) {
    if (report[0] < 0) return fork_and_leave();
    const pid_t pid = flushed_fork();
    if (pid < 0) return -1;
    if (pid > 0) {
        close(report[1]);
        // A wait that is interrupted (Ctrl-C) ends this process only: the
        // daemon, in a session of its own, goes on.
        struct sigaction dfl = {};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        for (const int sig : {SIGINT, SIGTERM, SIGQUIT, SIGHUP}) sigaction(sig, &dfl, nullptr);
        wait_for_report(report[0], name);
    }
    close(report[0]);
    report[0] = -1;
    return 0;
}

// The detachment of os_daemonize and os_daemonize_wait (report: the
// start's pipe, or -1 twice).
int detach(int report[2], const char* name) {
    struct rlimit rl = {};
    const bool have_limit = getrlimit(RLIMIT_NOFILE, &rl) == 0;
    if (!have_limit) log2_at(LOG_ERR | LOG_ERRNO, "can't get file limit\n");

    if (fork_first(report, name) != 0) return -1;
    setsid();
    struct sigaction sa = {};
    struct sigaction hup = {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGHUP, &sa, &hup) < 0) log2_at(LOG_ERR | LOG_ERRNO, "can't ignore SIGHUP\n");
    if (fork_and_leave() != 0) return -1;
    // Past the session leader's end: a handler of the program's own takes
    // SIGHUP again (a default action stays ignored).
    if (hup.sa_handler != SIG_DFL && hup.sa_handler != SIG_IGN) sigaction(SIGHUP, &hup, nullptr);

    umask(022);

    if (daemon_close_all_fd) {
        int top = 1024;
        if (have_limit && rl.rlim_max != RLIM_INFINITY)
            top = static_cast<int>(rl.rlim_max < (1u << 20) ? rl.rlim_max : (1u << 20));
        // The open descriptors from /proc (a huge limit makes a blind walk
        // slow); every number up to the limit when it cannot be listed.
        std::vector<int> open_fds;
        if (DIR* d = opendir("/proc/self/fd")) {
            while (dirent* e = readdir(d)) {
                const int fd = atoi(e->d_name);
                if (fd >= 3 && fd < top) open_fds.push_back(fd);
            }
            closedir(d);
        } else {
            for (int fd = 3; fd < top; ++fd) open_fds.push_back(fd);
        }
        for (int fd : open_fds) {
            const int flags = fcntl(fd, F_GETFD);
            if (flags >= 0 && !(flags & FD_CLOEXEC)) close(fd);
        }
    }

    const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) log_debug("open /dev/null fail\n");
    // Each standard descriptor becomes "/dev/null" without close-on-exec;
    // standard error the report's pipe, while the start is reported.
    for (int fd = 0; null_fd >= 0 && fd < 3; ++fd) {
        const int to = fd == 2 && report[1] >= 0 ? report[1] : null_fd;
        const bool ok = fd == to ? fcntl(fd, F_SETFD, 0) == 0 : dup2(to, fd) == fd;
        if (!ok) log_debug(fd == 0 ? "open /dev/null fail\n" : "dup(0)fail\n");
    }
    if (null_fd > 2) close(null_fd);
    g_report_fd = report[1];
    return 0;
}

// A descriptor above the standard ones, close-on-exec, in place of fd.
int above_std(int fd) {
    if (fd < 0 || fd > 2) return fd;
    const int high = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    return high;
}

}  // namespace

int os_daemonize() {
    int none[2] = {-1, -1};
    return detach(none, nullptr);
}

int os_daemonize_wait(const char* name) {
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        log2_at(LOG_ERR | LOG_ERRNO, "can't make the start's pipe\n");
        return -1;
    }
    report[0] = above_std(report[0]);
    report[1] = above_std(report[1]);
    if (report[0] < 0 || report[1] < 0 || detach(report, name) != 0) {
        // Nothing forked, or the fork failed in this process.
        for (const int fd : report)
            if (fd >= 0) close(fd);
        return -1;
    }
    return 0;
}

void os_daemon_ready(int status) {
    const int fd = g_report_fd;
    if (fd < 0) return;
    g_report_fd = -1;
    const char report[2] = {'\0', static_cast<char>(status & 0xff)};
    write_all(fd, report, sizeof report);
    // Standard error leaves the pipe: the starting process has ended.
    const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd >= 0) {
        if (null_fd != 2) {
            dup2(null_fd, 2);
            close(null_fd);
        } else {
            fcntl(2, F_SETFD, 0);
        }
    }
    close(fd);
}
