// Opens, uses and closes the client's ends of a pair of FIFOs. os_name_pipe_cli_open blocks until
// the server takes part and uses no lock, while os_name_pipe_cli_connect first takes the channel's
// lock and then opens without waiting for the server. Both check the paths before opening, open
// the writing end first and return a record that the caller gives up through close or hangup. In
// the record 0 means "not open".
#define LOG_TAG "pal"
#include "libpal/os/posix/name_pipe_cli.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

#include "liblog/liblog.h"
#include "libpal/basic/os_time.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/os/posix/name_pipe_srv.h"

namespace {

constexpr size_t kPathSize = 4096;

// The result goes back as an int, so one transfer is capped at INT_MAX and a longer one ends
// short.
int io_len(size_t len) { return static_cast<int>(len > INT_MAX ? INT_MAX : len); }

// The paths of both FIFOs, each checked before anything is opened: opening
// a FIFO that is not the server's could block for good. 0, or -1 (logged).
int paths_checked(const char* name, char (&out)[kPathSize], char (&in)[kPathSize]) {
    char* paths[2] = {out, in};
    for (int d = 0; d < 2; d++) {
        if (os_name_pipe_path(name, d, 0, paths[d], kPathSize) != 0) {
            // os_name_pipe_path logs a bad name or a refused directory itself but is silent about
            // a missing one.
            if (errno == ENOENT) log2_at(LOG_DBG | LOG_ERRNO, "open [%s] error: ", name);
            return -1;
        }
        if (os_name_pipe_check(paths[d]) != 0) {
            log2_at(LOG_DBG | LOG_ERRNO, "open [%s] error: ", paths[d]);
            return -1;
        }
    }
    return 0;
}

int open_one(const char* path, int flags) {
    const int fd = os_name_pipe_open_checked(path, flags);
    if (fd < 0) log2_at(LOG_DBG | LOG_ERRNO, "open [%s] error: ", path);
    return fd;
}

}  // namespace

os_name_pipe_cli_t* os_name_pipe_cli_connect(const char* name) {
    char out_path[kPathSize];
    char in_path[kPathSize];
    if (paths_checked(name, out_path, in_path) != 0) return nullptr;
    const int lock = os_name_pipe_lock_open(out_path);
    if (lock < 0) return nullptr;
    // Closing the lock descriptor also frees the lock; errno is kept across the closes, which may
    // change it.
    auto fail = [&](int a, int b) -> os_name_pipe_cli_t* {
        const int e = errno;
        for (int fd : {a, b, lock})
            if (fd > 0) close(fd);
        errno = e;
        return nullptr;
    };
    if (flock(lock, LOCK_EX | LOCK_NB) != 0) {
        // Another client talks: its end (or its server's) frees the lock.
        log_debug("pipe [%s] in use, waiting\n", name);
        if (flock(lock, LOCK_EX) != 0) return fail(-1, -1);
    }
    // The server that held the channel stopped meanwhile and removed it.
    if (!os_name_pipe_lock_current(lock, out_path)) {
        errno = ENXIO;
        return fail(-1, -1);
    }
    const int out = open_one(out_path, O_WRONLY | O_NONBLOCK);
    if (out < 0) return fail(-1, -1);
    // Writes wait for room; the server reads what it is sent.
    fcntl(out, F_SETFL, fcntl(out, F_GETFL) & ~O_NONBLOCK);
    // This open lets a server waiting in os_name_pipe_srv_wait_client go on; non-blocking, it
    // succeeds even before the server opens its end.
    const int in = open_one(in_path, O_RDONLY | O_NONBLOCK);
    if (in < 0) return fail(out, -1);
    auto* ch = static_cast<os_name_pipe_cli_t*>(os_malloc0(sizeof(os_name_pipe_cli_t)));
    if (!ch) {
        errno = ENOMEM;
        return fail(out, in);
    }
    ch->fd_out = out;
    ch->fd_in = in;
    ch->lock_fd = lock;
    return ch;
}

void os_name_pipe_cli_hangup(os_name_pipe_cli_t* ch, int ms) {
    if (!ch) return;
    // The server sees end of file on N_0 once its last writer is gone.
    if (ch->fd_out != 0) close(ch->fd_out);
    ch->fd_out = 0;
    const uint64_t t0 = os_time_ms();
    char sink[4096];
    while (ch->fd_in != 0) {
        int wait = -1;
        if (ms >= 0) {
            // The rest is worked out anew each pass, so signals and data do not extend the limit:
            // with ms 500 and 120 spent, poll gets 380. With ms 0 nothing is drained.
            const uint64_t spent = os_time_ms() - t0;
            if (spent >= static_cast<uint64_t>(ms)) break;
            wait = static_cast<int>(static_cast<uint64_t>(ms) - spent);
        }
        pollfd p{ch->fd_in, POLLIN, 0};
        const int r = poll(&p, 1, wait);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        const ssize_t n = read(ch->fd_in, sink, sizeof sink);
        // 0 bytes means that the server has closed N_1.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
    }
    // The lock is freed only here, after the draining, so the next client cannot get in earlier.
    os_name_pipe_cli_close(ch);
}

os_name_pipe_cli_t* os_name_pipe_cli_open(const char* name) {
    char out_path[kPathSize];
    char in_path[kPathSize];
    if (paths_checked(name, out_path, in_path) != 0) return nullptr;
    // The order matches os_name_pipe_srv_wait_connect, which opens N_0 first too; with opposite
    // orders both sides would block for good.
    const int out = open_one(out_path, O_WRONLY);
    if (out < 0) return nullptr;
    const int in = open_one(in_path, O_RDONLY);
    if (in < 0) {
        const int e = errno;
        close(out);
        errno = e;
        return nullptr;
    }
    auto* ch = static_cast<os_name_pipe_cli_t*>(os_malloc0(sizeof(os_name_pipe_cli_t)));
    if (!ch) {
        close(out);
        close(in);
        errno = ENOMEM;
        return nullptr;
    }
    ch->fd_out = out;
    ch->fd_in = in;
    return ch;
}

// After os_name_pipe_cli_connect the descriptor is non-blocking: -1 with EAGAIN means no data yet,
// 0 that no writer has N_1 open.
int os_name_pipe_cli_read(os_name_pipe_cli_t* ch, void* buf, size_t len, int /*unused*/) {
    if (!ch) {
        errno = EBADF;
        return -1;
    }
    return static_cast<int>(read(ch->fd_in, buf, static_cast<size_t>(io_len(len))));
}

// Blocks while the FIFO is full. Once the server's reading end is gone, the write raises SIGPIPE,
// or fails with EPIPE where that signal is ignored.
int os_name_pipe_cli_write(os_name_pipe_cli_t* ch, const void* data, size_t len, int /*unused*/) {
    if (!ch) {
        errno = EBADF;
        return -1;
    }
    return static_cast<int>(write(ch->fd_out, data, static_cast<size_t>(io_len(len))));
}

// The lock goes last, so a waiting client starts only when both FIFO ends are closed.
void os_name_pipe_cli_close(os_name_pipe_cli_t* ch) {
    if (!ch) return;
    if (ch->fd_out != 0) close(ch->fd_out);
    if (ch->fd_in != 0) close(ch->fd_in);
    if (ch->lock_fd != 0) close(ch->lock_fd);  // releases the lock
    os_free(ch);
}
