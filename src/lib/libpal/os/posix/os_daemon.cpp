#define LOG_TAG "pal"
#include "libpal/os/posix/os_daemon.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "liblog/liblog.h"
#include "libpal/env/os_env_sys.h"

int daemon_close_all_fd = 0;

namespace {

// fork with the buffered streams flushed first, so that nothing buffered is
// written twice. The parent side ends here.
int fork_and_leave() {
    os_std_flush();
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        log2_at(LOG_ERR | LOG_ERRNO, "can't fork\n");
        return -1;
    }
    if (pid > 0) _exit(0);
    return 0;
}

}  // namespace

int os_daemonize() {
    struct rlimit rl = {};
    const bool have_limit = getrlimit(RLIMIT_NOFILE, &rl) == 0;
    if (!have_limit) log2_at(LOG_ERR | LOG_ERRNO, "can't get file limit\n");

    if (fork_and_leave() != 0) return -1;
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
    if (null_fd < 0) {
        log_debug("open /dev/null fail\n");
        return 0;
    }
    // Each standard descriptor becomes "/dev/null" without close-on-exec.
    for (int fd = 0; fd < 3; ++fd) {
        const bool ok = fd == null_fd ? fcntl(fd, F_SETFD, 0) == 0 : dup2(null_fd, fd) == fd;
        if (!ok) log_debug(fd == 0 ? "open /dev/null fail\n" : "dup(0)fail\n");
    }
    if (null_fd > 2) close(null_fd);
    return 0;
}
