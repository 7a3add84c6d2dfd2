// Outgoing TCP connections bounded by a time-out and the caller's stop
// control.
#define LOG_TAG "net"

#include "libnet/sock_cli.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "libnet/sock_proxy.h"
#include "libpal/basic/os_time.h"
#include "libpal/basic/pl_err.h"
#include "libpal/basic/verr.h"
#include "libpal/os/os_host.h"
#include "libpal/os/posix/addrinfo.h"
#include "libpal/os/posix/os_sock_owner.h"
#include "libpal/os/posix/os_verr.h"
#include "liblog/liblog.h"

namespace {

// Upper limit in ms of one wait, and so of the delay before a fired stop control is noticed while
// connecting.
constexpr int kConnectSlice = 200;

// func is passed in so that the record names the function that failed and not this helper.
void set_sys_error(pl_err_t* errp, const char* func, int eno) {
    pl_err_set(errp, __FILE__, __LINE__, func, os_verr_get(eno), "%s", strerror(eno));
}

// The resolved address of host:port, or false with -2 recorded.
bool resolve(const char* host, int port, os_ipaddr_t* addr, pl_err_t* errp) {
    os_ipaddr_clear(addr);
    // The range test makes the cast to 16 bits below lossless. Port 0 passes.
    if (!host || port < 0 || port > 65535 || !os_addrinfo_addr(host, addr)) {
        PL_ERR_SET(errp, VERR_INVALID_PARAMETER, "addrinfo_addr %s failed", host ? host : "(null)");
        return false;
    }
    // Set after the lookup, which fills in addr.
    os_ipaddr_port_set(addr, static_cast<uint16_t>(port));
    return true;
}

// A non-blocking TCP socket of the address's family with the options set.
os_socket_t sock_tcp_init(const os_ipaddr_t* addr, const sock_connect_opt_t* opt, pl_err_t* errp) {
    const os_socket_t s = os_socket_init(OS_SOCKET_TCP, os_ipaddr_family(addr));
    if (!s) {
        // Kept before the log call, which may change errno.
        const int eno = errno;
        log2_at(LOG_ERR | LOG_ERRNO, "os_socket_init failed: ");
        set_sys_error(errp, __func__, eno);
        return 0;
    }
    // Set before the connect, because TCP agrees on its window scale in the handshake and a larger
    // receive buffer set later cannot raise it. A size the system refuses is only logged; the
    // connection goes on without it.
    if (opt->buf_size) {
        if (!os_socket_ctrl(s, OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE, opt->buf_size))
            log_warn("OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE %d error\n", opt->buf_size);
        if (!os_socket_ctrl(s, OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE, opt->buf_size))
            log_warn("OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE %d error\n", opt->buf_size);
    }
    if (!os_socket_ctrl(s, OS_SOCKET_CTRL_SET_TCP_NODELAY, 1)) log_warn("OS_SOCKET_CTRL_SET_TCP_NODELAY error\n");
    // A connection made on another's behalf is known as such from its
    // first packet on: a listener of this process may accept it at once.
    if (opt->own_token && os_sock_own_mark(os_socket_get_fd(s), opt->own_token) != 0) {
        // Unlike the options above, a failed mark gives up the socket: unmarked, the connection
        // would not be known as made on another's behalf.
        PL_ERR_SET(errp, VERR_NO_MEMORY, "the socket's owner cannot be recorded");
        os_socket_exit(s);
        return 0;
    }
    return s;
}

// Connects s to addr within the time-out: true, or false with the reason
// recorded.
bool sock_connect_imp(os_socket_t s, const os_ipaddr_t* addr, const sock_connect_opt_t* opt, pl_err_t* errp) {
    // Taken once, so the time-out covers all attempts and waits together.
    const uint64_t t0 = os_time_ms();
    // The text of a network address or of a local socket's path.
    char text[std::max(OS_IPADDR_CSTR_MAXN, OS_UNIXADDR_CSTR_MAXN)];
    os_ipaddr_cstr(addr, text, sizeof text);
    for (;;) {
        // Gives 1 when connected, 0 while under way and a negative value on failure. After a wait
        // that reports the socket writable it is called again, because writable alone does not
        // prove that the connection succeeded.
        const int r = os_socket_connect(s, addr);
        if (r == 1) return true;
        if (r < 0) {
            const int eno = errno;
            // A local socket that is not there (yet) is an answer, not a fault.
            const bool local = os_ipaddr_family(addr) == OS_IPADDR_FAMILY_UNIX;
            log2_at((local ? LOG_DBG : LOG_ERR) | LOG_ERRNO, "os_socket_connect %s error: ", text);
            set_sys_error(errp, __func__, eno);
            return false;
        }
        // Repeats the wait while a slice ends with nothing to report, testing the time-out and the
        // stop control before each one. With a time-out of 0 a connection that is not made at once
        // fails without waiting.
        for (int w = 0; w == 0;) {
            const uint64_t spent = os_time_ms() - t0;
            if (opt->connect_timeout >= 0 && spent >= static_cast<uint64_t>(opt->connect_timeout)) {
                PL_ERR_SET(errp, VERR_TIMEOUT, "connection timeout");
                return false;
            }
            if (stop_ctl_fired(opt->stop, opt->connect_timeout)) {
                PL_ERR_SET(errp, VERR_CANCELLED, "connection aborted");
                return false;
            }
            // With a time-out of 500 and 450 ms spent, the slice is 50 instead of 200. The test
            // above ensures that spent is below the time-out, so the difference is at least 1.
            const int slice = opt->connect_timeout < 0
                                  ? kConnectSlice
                                  : static_cast<int>(std::min<uint64_t>(kConnectSlice, opt->connect_timeout - spent));
            w = os_socket_wait(s, OS_SOCKET_WAIT_WRITE, slice);
            if (w < 0) {
                const int eno = errno;
                // A refusal is an ordinary answer of the other side: it is recorded for the caller
                // but not logged as an error.
                if (os_verr_get(eno) == VERR_CONN_REFUSED) {
                    PL_ERR_SET(errp, VERR_CONN_REFUSED, "connection refused");
                } else {
                    log2_at(LOG_ERR | LOG_ERRNO, "os_socket_wait %s error: ", text);
                    set_sys_error(errp, __func__, eno);
                }
                return false;
            }
        }
    }
}

}  // namespace

os_socket_t sock_tcp_connect(const char* host, int port, sock_connect_opt_t* opt, pl_err_t* errp) {
    sock_connect_opt_t direct{};
    // Stands in for a missing opt, so the code below can read its fields without testing for NULL.
    if (!opt) opt = &direct;
    // Comes before resolve, so with a proxy the target host is not looked up here but handed over
    // as it was given.
    if (opt->proxy.id) return proxy_tcp_connect(host, port, opt, errp);
    os_ipaddr_t addr;
    if (!resolve(host, port, &addr, errp)) return 0;
    const os_socket_t s = sock_tcp_init(&addr, opt, errp);
    if (!s) return 0;
    // The socket may still be connecting when it is returned: both 0 and 1 count as success.
    // Neither the time-out nor the stop control is used on this path; the caller has to wait for
    // the connection itself.
    if (opt->no_wait) {
        if (os_socket_connect(s, &addr) >= 0) return s;
        // Recorded before os_socket_exit, which may change errno.
        pl_err_set(errp, __FILE__, __LINE__, "sock_tcp_connect", os_verr_get(errno), "%s", strerror(errno));
        os_socket_exit(s);
        return 0;
    }
    if (sock_connect_imp(s, &addr, opt, errp)) return s;
    os_socket_exit(s);
    return 0;
}

os_socket_t sock_unix_connect(const char* path, sock_connect_opt_t* opt, pl_err_t* errp) {
    sock_connect_opt_t direct{};
    // Without options the connect has no time limit.
    direct.connect_timeout = -1;
    if (!opt) opt = &direct;
    os_ipaddr_t addr;
    os_ipaddr_clear(&addr);
    if (!path || !os_ipaddr_unix_set_cstr(&addr, path, 0)) {
        PL_ERR_SET(errp, VERR_INVALID_PARAMETER, "local socket name [%s] too long", path ? path : "(null)");
        return 0;
    }
    // Made directly and not through sock_tcp_init, so the buffer size, the owner token, the proxy
    // and no_wait of opt have no effect on a local socket; the time-out and the stop control do.
    const os_socket_t s = os_socket_init(OS_SOCKET_TCP, OS_SOCKET_AF_UNIX);
    if (!s) {
        set_sys_error(errp, __func__, errno);
        return 0;
    }
    if (sock_connect_imp(s, &addr, opt, errp)) return s;
    os_socket_exit(s);
    return 0;
}

os_socket_t sock_udp_open(const char* host, int port, pl_err_t* errp) {
    os_ipaddr_t addr;
    if (!resolve(host, port, &addr, errp)) return 0;
    const os_socket_t s = os_socket_init(OS_SOCKET_UDP, os_ipaddr_family(&addr));
    // Connecting a UDP socket exchanges no packets; it only fixes the peer, so it is done at once
    // and anything but 1 is a failure. Afterwards sock_send needs no address, and datagrams from
    // other senders are not delivered.
    if (s && os_socket_connect(s, &addr) == 1) return s;
    // Serves both a socket that was not made and a failed connect, and reads errno before the
    // socket is released.
    set_sys_error(errp, __func__, errno);
    if (s) os_socket_exit(s);
    return 0;
}

int sock_tcp_close(os_socket_t sock) {
    if (!sock) return 0;
    // The connection is shut down before the handle is released. The result is ignored, so a peer
    // that is already gone does not keep the socket from being released.
    os_socket_kill(sock, 2);
    os_socket_exit(sock);
    return 0;
}

int sock_shutdown(os_socket_t sock, unsigned how) { return os_socket_kill(sock, how) ? 0 : -1; }
// Passes on a single transfer: fewer than len bytes may be taken, and 0 can mean that the socket
// takes nothing now, so the caller has to loop and wait.
int sock_send(os_socket_t sock, const void* data, size_t len) { return os_socket_send(sock, data, len); }
int sock_recv(os_socket_t sock, void* data, size_t len) { return os_socket_recv(sock, data, len); }
int sock_urecv(os_socket_t sock, os_ipaddr_t* from, void* data, size_t len) {
    return os_socket_urecv(sock, from, data, len);
}
int sock_usend(os_socket_t sock, const os_ipaddr_t* to, const void* data, size_t len) {
    return os_socket_usend(sock, to, data, len);
}
