// Named-pipe transfers of net handles and address texts.
#define LOG_TAG "net"

#include "libnet/net_inter.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "libnet/net_sock.h"
#include "libpal/basic/os_time.h"
#include "libpal/basic/verr.h"
#include "libpal/os/posix/name_pipe_cli.h"
#include "libpal/os/posix/name_pipe_srv.h"
#include "liblog/liblog.h"

namespace {

void check_pipe_type(const net_ctx_t* nc) {
    if (nc->type != NET_PIPE_SRV_TYPE && nc->type != NET_PIPE_CLI_TYPE) {
        pl_assert_log(__FILE__, __LINE__, __func__, "nc->type == NET_PIPE_CLI_TYPE");
        os_assert_fatal();
    }
}

// Waits in short slices until the pipe has bytes or its writer closed, for
// at most the handle's read time-out (a negative one has no end). False on
// the time-out, and on a stop request (-70 recorded), so a loop reading a
// channel notices its stop like one reading a socket. A handle without a
// time-out (0) reads the pipe as it blocks.
bool pipe_wait_readable(net_ctx_t* nc, int fd) {
    constexpr int kSlice = 300;
    const uint64_t t0 = os_time_ms();
    for (;;) {
        if (net_req_stop_get(nc)) {
            PL_ERR_SET(&nc->err, VERR_STOPPED, "%s", verr2str(VERR_STOPPED));
            return false;
        }
        int ms = kSlice;
        if (nc->read_timeout >= 0) {
            const uint64_t spent = os_time_ms() - t0;
            if (spent > static_cast<uint64_t>(nc->read_timeout)) return false;
            ms = static_cast<int>(std::min<uint64_t>(kSlice, nc->read_timeout - spent));
        }
        pollfd p{fd, POLLIN, 0};
        const int r = poll(&p, 1, ms);
        if (r > 0 || (r < 0 && errno != EINTR)) return true;  // the read reports what is there
    }
}

// The read of a server's FIFO that does not block, in the same slices: each
// slice ends with a read, so that the writer's close is seen as the end of
// the input even where poll reports no hang-up (a FIFO reader opened after a
// writer is not told of that writer's close). The bytes read, 0 on the
// time-out, on a failure or at the end (peer_closed set), -1 on a stop.
int pipe_srv_read_slices(net_ctx_t* nc, int fd, void* buf, int n) {
    constexpr int kSlice = 300;
    const uint64_t t0 = os_time_ms();
    for (;;) {
        const ssize_t r = read(fd, buf, static_cast<size_t>(n));
        if (r > 0) return static_cast<int>(r);
        if (r == 0) {
            nc->peer_closed = 1;  // the writer closed its end
            return 0;
        }
        if (errno != EAGAIN && errno != EINTR) {
            log2_at(LOG_VERB | LOG_ERRNO, "pipe read error: ");
            return 0;
        }
        if (net_req_stop_get(nc)) {
            PL_ERR_SET(&nc->err, VERR_STOPPED, "%s", verr2str(VERR_STOPPED));
            return -1;
        }
        int ms = kSlice;
        if (nc->read_timeout >= 0) {
            const uint64_t spent = os_time_ms() - t0;
            if (spent > static_cast<uint64_t>(nc->read_timeout)) return 0;
            ms = static_cast<int>(std::min<uint64_t>(kSlice, nc->read_timeout - spent));
        }
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, ms);
    }
}

}  // namespace

namespace {

// The descriptor a pipe handle reads, 0 when none.
int pipe_read_fd(const net_ctx_t* nc) {
    if (!nc->sock) return 0;
    if (nc->type == NET_PIPE_CLI_TYPE) return reinterpret_cast<const os_name_pipe_cli_t*>(nc->sock)->fd_in;
    return reinterpret_cast<const os_name_pipe_srv_t*>(nc->sock)->fd_in;
}

int pipe_write_fd(const net_ctx_t* nc) {
    if (!nc->sock) return 0;
    if (nc->type == NET_PIPE_CLI_TYPE) return reinterpret_cast<const os_name_pipe_cli_t*>(nc->sock)->fd_out;
    return reinterpret_cast<const os_name_pipe_srv_t*>(nc->sock)->fd_out;
}

// One write; on a descriptor that does not block, the rest is waited for in
// slices like a socket's (stop requests honoured, at most the handle's
// time-out, none when it is negative). The bytes moved, or -1 when nothing
// could be.
int pipe_write_rest(net_ctx_t* nc, int fd, const char* p, int n, int first) {
    constexpr int kSlice = 500;
    const uint64_t t0 = os_time_ms();
    int done = first;
    while (done < n) {
        if (net_req_stop_get(nc)) {
            PL_ERR_SET(&nc->err, VERR_STOPPED, "%s", verr2str(VERR_STOPPED));
            break;
        }
        int ms = kSlice;
        if (nc->read_timeout >= 0) {
            const uint64_t spent = os_time_ms() - t0;
            if (spent > static_cast<uint64_t>(nc->read_timeout)) {
                PL_ERR_SET(&nc->err, VERR_TIMEOUT, "%s", verr2str(VERR_TIMEOUT));
                break;
            }
            ms = static_cast<int>(std::min<uint64_t>(kSlice, nc->read_timeout - spent));
        }
        pollfd pw{fd, POLLOUT, 0};
        if (poll(&pw, 1, ms) <= 0) continue;
        const ssize_t r = write(fd, p + done, static_cast<size_t>(n - done));
        if (r > 0) done += static_cast<int>(r);
        else if (r < 0 && errno != EAGAIN && errno != EINTR) break;
    }
    return done > 0 ? done : -1;
}

}  // namespace

int npipe_read(net_ctx_t* nc, void* buf, int n) {
    check_pipe_type(nc);
    if (nc->peer_closed) return net_read_closed(nc);
    if (n <= 0) return 0;
    const int fd = pipe_read_fd(nc);
    if (fd != 0 && nc->read_timeout != 0 && nc->type == NET_PIPE_SRV_TYPE && (fcntl(fd, F_GETFL) & O_NONBLOCK))
        return pipe_srv_read_slices(nc, fd, buf, n);
    if (fd != 0 && nc->read_timeout != 0 && !pipe_wait_readable(nc, fd)) return net_req_stop_get(nc) ? -1 : 0;
    int r;
    if (nc->type == NET_PIPE_CLI_TYPE) {
        r = os_name_pipe_cli_read(reinterpret_cast<os_name_pipe_cli_t*>(nc->sock), buf, static_cast<size_t>(n));
    } else {
        r = os_name_pipe_srv_read(reinterpret_cast<os_name_pipe_srv_t*>(nc->sock), buf, static_cast<size_t>(n));
    }
    if (r < 0) {
        // Nothing yet on a descriptor that does not block, or a failure
        // (which the client side reports).
        if (errno == EAGAIN) return 0;
        log2_at(LOG_VERB | LOG_ERRNO, "pipe read error: ");
        return nc->type == NET_PIPE_CLI_TYPE ? -1 : 0;
    }
    if (r == 0) nc->peer_closed = 1;  // the writer closed its end
    return r;
}

int npipe_write(net_ctx_t* nc, const void* buf, int n) {
    check_pipe_type(nc);
    if (n <= 0) return 0;
    int r;
    if (nc->type == NET_PIPE_CLI_TYPE)
        r = os_name_pipe_cli_write(reinterpret_cast<os_name_pipe_cli_t*>(nc->sock), buf, static_cast<size_t>(n));
    else
        r = os_name_pipe_srv_write(reinterpret_cast<os_name_pipe_srv_t*>(nc->sock), buf, static_cast<size_t>(n));
    if (r == n || (r < 0 && errno != EAGAIN)) return r;
    return pipe_write_rest(nc, pipe_write_fd(nc), static_cast<const char*>(buf), n, r > 0 ? r : 0);
}

char* net_addr_cstr(const os_ipaddr_t* addr, char* buf, size_t size) { return os_ipaddr_cstr(addr, buf, size); }

char* net_addr_ip_cstr(const os_ipaddr_t* addr, char* buf, size_t size) { return os_ipaddr_host_cstr(addr, buf, size); }

void net_addr_copy(os_ipaddr_t* dst, const os_ipaddr_t* src) { os_ipaddr_copy(dst, src); }
