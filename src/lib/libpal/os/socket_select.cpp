// Readiness wait on one socket. poll serves any descriptor number (a select
// set ends at 1024) with the same results.
#define LOG_TAG "pal"

#include "libpal/os/socket_select.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "libpal/basic/pl_err.h"
#include "liblog/liblog.h"

namespace {

// Reads and clears the socket's pending error; false when it cannot be read.
bool pending_error(int fd, int* err) {
    socklen_t len = sizeof *err;
    *err = 0;
    return getsockopt(fd, SOL_SOCKET, SO_ERROR, err, &len) == 0;
}

}  // namespace

int os_socket_wait_impl(os_socket_t sock, unsigned flags, int ms) {
    PL_CHK_ASSERT(sock, -1);
    const int fd = static_cast<int>(sock - 1);
    PL_CHK_ASSERT(fd >= 0, -1);

    pollfd p{};
    p.fd = fd;
    if (flags & OS_SOCKET_WAIT_READ) p.events |= POLLIN;
    if (flags & OS_SOCKET_WAIT_WRITE) p.events |= POLLOUT;
    int r = poll(&p, 1, ms < 0 ? -1 : ms);
    if (r > 0 && (p.revents & POLLNVAL)) {  // not an open descriptor: as select's EBADF
        r = -1;
        errno = EBADF;
    }
    int err = 0;
    if (r == 0) {
        if (pending_error(fd, &err) && err == ECONNREFUSED) {
            errno = ECONNREFUSED;
            return -1;
        }
        return 0;
    }
    if (r < 0) {
        if (errno == EINTR) return 0;
        PL_CHK_ASSERT(r >= 0, -1);
    }
    if (!pending_error(fd, &err)) return -1;
    if (err != 0) {
        // The pending error is cleared by reading it: hand it on as the cause.
        errno = err;
        return -1;
    }
    // A hang-up or error condition counts as ready for what was asked, as a
    // select set reports it: the following call then sees the end or the error.
    int ready = 0;
    if ((flags & OS_SOCKET_WAIT_READ) && (p.revents & (POLLIN | POLLHUP | POLLERR))) ready |= OS_SOCKET_WAIT_READ;
    if ((flags & OS_SOCKET_WAIT_WRITE) && (p.revents & (POLLOUT | POLLHUP | POLLERR))) ready |= OS_SOCKET_WAIT_WRITE;
    return ready;
}
