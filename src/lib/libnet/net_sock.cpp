// Socket transfers of net handles: receive and send as much as the socket
// takes, then wait for readiness in short slices until the time-out, a stop
// request, the stop control or a peer close ends the transfer.
#define LOG_TAG "net"

#include "libnet/net_sock.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "libnet/net_mcat.h"
#include "libpal/basic/os_time.h"
#include "libpal/basic/verr.h"
#include "libpal/os/os_host.h"
#include "libpal/os/posix/os_verr.h"
#include "liblog/liblog.h"

namespace {

// Stop requests are looked at only between two waits, so the slice bounds how late one is noticed:
// up to 300 ms in a read, up to 500 ms in a write.
constexpr int kReadSlice = 300;
constexpr int kWriteSlice = 500;

// Plain pointers, read without a lock or atomics: net_set_ssl_proc has to run before other threads
// start TLS transfers.
net_read_proc_t g_ssl_read_proc = nullptr;
net_write_proc_t g_ssl_write_proc = nullptr;

void set_code(net_ctx_t* nc, int code) { PL_ERR_SET(&nc->err, code, "%s", verr2str(code)); }

void set_sys_error(net_ctx_t* nc, int eno) { PL_ERR_SET(&nc->err, os_verr_get(eno), "%s", strerror(eno)); }

// Records and logs a failed readiness wait (errno).
void wait_failed(net_ctx_t* nc) {
    // errno is copied first, because the calls below may change it before the log line uses it.
    const int eno = errno;
    set_sys_error(nc, eno);
    log_verb("socket_wait error [%d] [%s]\n", eno, strerror(eno));
}

// The next wait: at most the slice, and no longer than the time left of
// the time-out (negative: no end).
int wait_ms(int timeout, uint64_t t0, int slice) {
    if (timeout < 0) return slice;
    // With a time-out of 1000 and a slice of 300, 850 ms spent gives a wait of 150. From 1000 ms
    // on the result is 0, a poll that does not block; testing that first keeps the unsigned
    // subtraction from wrapping.
    const uint64_t spent = os_time_ms() - t0;
    if (spent >= static_cast<uint64_t>(timeout)) return 0;
    return static_cast<int>(std::min<uint64_t>(slice, timeout - spent));
}

bool timed_out(int timeout, uint64_t t0) {
    return timeout >= 0 && os_time_ms() - t0 >= static_cast<uint64_t>(timeout);
}

// -70 when another thread or the owner's stop control asks to stop.
bool stopped(net_ctx_t* nc, bool with_control, int timeout) {
    // The request flag is tested first. Only reads pass with_control, so a write does not ask the
    // owner's stop control. The query gets the whole time-out of the transfer, not the time left.
    if (net_req_stop_get(nc) || (with_control && stop_ctl_fired(nc->stop, timeout))) {
        set_code(nc, VERR_STOPPED);
        return true;
    }
    return false;
}

}  // namespace

// Acquire here pairs with release in net_req_stop_set: a thread that sees the request also sees
// what the requester wrote before it.
int net_req_stop_get(const net_ctx_t* nc) { return __atomic_load_n(&nc->req_stop, __ATOMIC_ACQUIRE); }
void net_req_stop_set(net_ctx_t* nc, int value) { __atomic_store_n(&nc->req_stop, value, __ATOMIC_RELEASE); }

int stop_ctl_fired(stop_ctl_t* stop, int ms) {
    if (!stop) return 0;
    if (__atomic_load_n(&stop->stop, __ATOMIC_ACQUIRE)) return 1;
    return stop->query && stop->query(stop->arg, ms) ? 1 : 0;
}

int net_read_closed(net_ctx_t* nc) {
    set_code(nc, VERR_NET_RESET);
    return -1;
}

int net_sock_read(net_ctx_t* nc, void* buf, int n) {
    return net_sock_read_within(nc, buf, n, nc->read_timeout);
}

int net_sock_write(net_ctx_t* nc, const void* buf, int n) {
    return net_sock_write_within(nc, buf, n, nc->read_timeout);
}

namespace {

// The socket read: all n bytes, or (some) whatever the first bytes to come
// are; fewer at the time-out or the peer's close.
int sock_read(net_ctx_t* nc, void* buf, int n, int timeout, bool some) {
    // Taken once, so the time-out covers the whole transfer and does not start again with each
    // piece received.
    const uint64_t t0 = os_time_ms();
    if (nc->type == NET_STD_TYPE) return net_std_read(nc, buf, n);
    // The read that met the close still returned its bytes; the failure is reported from the next
    // read on.
    if (nc->peer_closed) return net_read_closed(nc);
    auto* p = static_cast<char*>(buf);
    int got = 0;
    bool readable = false;
    for (;;) {
        int eno = 0;
        while (got < n) {
            // A result of 0 means either nothing now or a closed peer, and errno tells them apart
            // below. A value left by an earlier call would hide a close.
            errno = 0;
            const int r = os_socket_recv(nc->sock, p + got, static_cast<size_t>(n - got));
            eno = errno;
            if (r > 0) {
                got += r;
                if (some) break;
                continue;
            }
            if (r < 0) {
                set_sys_error(nc, eno);
                log_verb("socket_recv error [%d] [%s]\n", eno, strerror(eno));
                return -1;
            }
            break;  // nothing now, or the peer closed
        }
        if (got == n || (some && got > 0)) return got;
        // The wait said readable, yet recv gave 0 without an error: that is the end of the stream.
        // Before any wait a 0 does not count as a close.
        if (readable && eno == 0) {
            nc->peer_closed = 1;
            return got;
        }
        // A stop gives -1 even when bytes were already stored in buf; their count is not reported.
        if (stopped(nc, true, timeout)) return -1;
        const int w = os_socket_wait(nc->sock, OS_SOCKET_WAIT_READ, wait_ms(timeout, t0, kReadSlice));
        if (w < 0) {
            wait_failed(nc);
            // Unlike a failed recv, a failed wait returns the count so far, possibly 0, with the
            // error recorded.
            return got;
        }
        // Checked whatever the wait reported. With a time-out of 0 the read therefore takes what
        // recv had at the first try, polls once and returns.
        if (timed_out(timeout, t0)) {
            set_code(nc, VERR_TIMEOUT);
            return got;
        }
        readable = (w & OS_SOCKET_WAIT_READ) != 0;
    }
}

}  // namespace

int net_sock_read_within(net_ctx_t* nc, void* buf, int n, int timeout) { return sock_read(nc, buf, n, timeout, false); }

int net_sock_read_some_within(net_ctx_t* nc, void* buf, int n, int timeout) {
    return sock_read(nc, buf, n, timeout, true);
}

int net_sock_write_within(net_ctx_t* nc, const void* buf, int n, int timeout) {
    const uint64_t t0 = os_time_ms();
    if (nc->type == NET_STD_TYPE) return net_std_write(nc, buf, n);
    // The flag is set by the reading side, so once a read met the peer's close, writes on the
    // handle are refused too.
    if (nc->peer_closed) {
        set_code(nc, VERR_NET_RESET);
        return -1;
    }
    const auto* p = static_cast<const char*>(buf);
    int sent = 0;
    while (sent < n) {
        errno = 0;
        const int r = os_socket_send(nc->sock, p + sent, static_cast<size_t>(n - sent));
        const int eno = errno;
        if (r < 0) {
            set_sys_error(nc, eno);
            log_verb("socket_send error [%d] [%s]\n", eno, strerror(eno));
            return -1;
        }
        // A partial send is followed by another at once; only a 0, when the socket takes nothing
        // more, leads to the wait.
        if (r > 0) {
            sent += r;
            continue;
        }
        for (bool writable = false; !writable;) {
            if (stopped(nc, false, timeout)) return -1;
            const int w = os_socket_wait(nc->sock, OS_SOCKET_WAIT_WRITE, wait_ms(timeout, t0, kWriteSlice));
            if (w < 0) {
                wait_failed(nc);
                return -1;
            }
            // A time-out returns the bytes sent so far, so a result below n means an incomplete
            // write; a stop or an error gives -1 without a count.
            if (timed_out(timeout, t0)) {
                set_code(nc, VERR_TIMEOUT);
                return sent;
            }
            writable = (w & OS_SOCKET_WAIT_WRITE) != 0;
        }
    }
    return sent;
}

int net_ssl_read_proc(net_ctx_t* nc, void* buf, int n) {
    net_read_proc_t proc = nc->ssl_read_proc ? nc->ssl_read_proc : g_ssl_read_proc;
    if (!proc) {
        pl_assert_log(__FILE__, __LINE__, __func__, "g_ssl_read_proc!=NULL");
        os_assert_fatal();
    }
    return proc(nc, buf, n);
}

int net_ssl_write_proc(net_ctx_t* nc, const void* buf, int n) {
    net_write_proc_t proc = nc->ssl_write_proc ? nc->ssl_write_proc : g_ssl_write_proc;
    if (!proc) {
        pl_assert_log(__FILE__, __LINE__, __func__, "g_ssl_write_proc!=NULL");
        os_assert_fatal();
    }
    return proc(nc, buf, n);
}

void net_set_ssl_proc(net_read_proc_t read, net_write_proc_t write) {
    g_ssl_read_proc = read;
    g_ssl_write_proc = write;
}

void net_sock_set_ssl_proc(net_ctx_t* nc, net_read_proc_t read, net_write_proc_t write) {
    // Each direction is looked up on its own: a NULL here makes that direction fall back to the
    // process-wide procedure.
    nc->ssl_read_proc = read;
    nc->ssl_write_proc = write;
}
