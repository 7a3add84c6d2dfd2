// BSD sockets behind handles: close-on-exec, non-blocking, three-way results.
#define LOG_TAG "pal"

#include "libpal/os/posix/os_socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstring>

#include "libpal/basic/os_time.h"
#include "libpal/basic/pl_err.h"
#include "libpal/os/posix/os_sock_owner.h"
#include "libpal/os/sockaddr.h"
#include "liblog/liblog.h"

namespace {

// A handle is the descriptor plus one, so that 0 can stand for "no socket" while descriptor 0
// stays usable: fd 0 is handle 1, fd 7 is handle 8. Handle 0 turns into -1 here, which is why the
// calls below check sock first.
int fd_of(os_socket_t sock) { return static_cast<int>(sock - 1); }
os_socket_t handle_of(int fd) { return static_cast<os_socket_t>(fd) + 1; }

// Socket type of a kind code's high part, or -1.
int type_of(int kind) {
    // The low byte of a kind carries the protocol and is masked off here; os_socket_init reads it
    // on its own.
    switch (kind & ~0xff) {
    case OS_SOCKET_TYPE_STREAM: return SOCK_STREAM;
    case OS_SOCKET_TYPE_DGRAM: return SOCK_DGRAM;
    case OS_SOCKET_TYPE_RAW: return SOCK_RAW;
    default: return -1;
    }
}

// A transfer's result: the count, 0 when nothing can move now, -1 on failure.
int transfer_result(ssize_t r) {
    if (r >= 0) return static_cast<int>(r);
    // An interrupted call counts as "nothing moved" and not as a failure, so the caller simply
    // tries again later. errno must still be that of the transfer when this runs.
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;
}

// Results are int, so one call asks for at most INT_MAX bytes: a 3 GiB buffer is offered as
// 2147483647 bytes, and the caller sees a short count and goes on from there.
size_t clamp_len(size_t len) { return len > INT_MAX ? INT_MAX : len; }

// Stores a received system address. A sender without an address (an
// unnamed local socket, a socket pair) leaves an empty record of its family.
void save_addr(os_ipaddr_t* ipaddr, const sockaddr_storage* ss, socklen_t len) {
    // A length too short for the family field means that the kernel stored no address, so the
    // family in ss says nothing and len is tested first.
    if (len < sizeof(sa_family_t) || ss->ss_family == AF_UNSPEC) {
        os_ipaddr_clear(ipaddr);
        return;
    }
    // An unnamed local socket reports just its family, a length that ends where sun_path begins.
    // It is caught here so that os_sockaddr_save isn't given a path that was not received.
    if (ss->ss_family == AF_UNIX && len <= offsetof(sockaddr_un, sun_path)) {
        os_ipaddr_clear(ipaddr);
        os_ipaddr_family_set(ipaddr, OS_IPADDR_FAMILY_UNIX);
        return;
    }
    os_sockaddr_save(ipaddr, reinterpret_cast<const sockaddr*>(ss));
}

// Maps setsockopt's 0 or -1 to this file's 1 or 0. errno stays as the call left it, for callers
// that log with LOG_ERRNO.
int set_int_opt(int fd, int level, int name, int value) {
    return setsockopt(fd, level, name, &value, sizeof value) == 0 ? 1 : 0;
}

}  // namespace

int os_socket_get_fd(os_socket_t sock) { return fd_of(sock); }

int os_socket_init_env() {
    // This holds for the whole process, so a plain write() to a closed socket or pipe gives EPIPE
    // too, where MSG_NOSIGNAL can't be passed.
    signal(SIGPIPE, SIG_IGN);
    return 1;
}

// Opens a socket from a kind, which is a type code combined with a protocol code in its low byte.
// A local socket ignores the protocol, and a family that is neither local nor IPv6 opens as
// AF_INET. Returns 0 on failure.
os_socket_t os_socket_init(int kind, int family) {
    const int type = kind;
    PL_CHK_ASSERT(type, 0);
    const int t = type_of(kind);
    // Stays -1 for a protocol code the switch doesn't know, which the check after it reports.
    int p = -1;
    int domain = AF_INET;
    if (family == OS_SOCKET_AF_UNIX) {
        domain = AF_UNIX;
        p = 0;
    } else {
        domain = family == OS_SOCKET_AF_INET6 ? AF_INET6 : AF_INET;
        switch (kind & 0xff) {
        case OS_SOCKET_PROTO_TCP: p = IPPROTO_TCP; break;
        case OS_SOCKET_PROTO_UDP: p = IPPROTO_UDP; break;
        case OS_SOCKET_PROTO_ICMP:
            if (family == OS_SOCKET_AF_INET)
                p = IPPROTO_ICMP;
            else if (family == OS_SOCKET_AF_INET6)
                p = IPPROTO_ICMPV6;
            else
                PL_ASSERT(0);
            break;
        default: break;
        }
    }
    // This logs and goes on: socket() refuses a type or protocol of -1, and the check on fd then
    // returns 0.
    if (!(t >= 0 && p >= 0)) pl_chk_assert_log(__FILE__, __LINE__, __func__, "t >= 0 && p >= 0");
    // Passing the flags with the type makes the descriptor close-on-exec from the start. With a
    // later fcntl, another thread could fork and exec in between and leak it to the child.
    const int fd = socket(domain, t < 0 ? t : (t | SOCK_NONBLOCK | SOCK_CLOEXEC), p);
    PL_CHK_ASSERT(fd >= 0, 0);
    return handle_of(fd);
}

// Makes two connected local sockets. Just the type part of kind counts, as the protocol given to
// socketpair is 0.
int os_socket_pair(int kind, os_socket_t pair[2]) {
    const int type = kind;
    PL_CHK_ASSERT(type && pair, 0);
    // Cleared before anything can fail, so that a caller who gets 0 from the steps below holds two
    // empty handles and not stale ones.
    pair[0] = pair[1] = 0;
    const int t = type_of(kind);
    PL_CHK_ASSERT(t >= 0, 0);
    int fds[2];
    if (socketpair(AF_UNIX, t | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    pair[0] = handle_of(fds[0]);
    pair[1] = handle_of(fds[1]);
    return 1;
}

// The code decides the type of the one extra argument, and the compiler can't check it: the
// setters take an int, the buffer size getters an int*, the block and no-delay getters a uint8_t*,
// and the membership a text. Returns 1 or 0.
int os_socket_ctrl(os_socket_t sock, unsigned long code, ...) {
    PL_CHK_ASSERT(sock, 0);
    const int fd = fd_of(sock);
    va_list ap;
    va_start(ap, code);
    int ret = 0;
    switch (code) {
    case OS_SOCKET_CTRL_SET_BLOCK: {
        // Just the low byte of the int counts: 1 means blocking, but 0x100 reads as 0 and means
        // non-blocking.
        const int block = va_arg(ap, int) & 0xff;
        const int fl = fcntl(fd, F_GETFL);
        // The current flags are read first and written back with one bit changed, since F_SETFL
        // replaces the whole set.
        if (fl >= 0) fcntl(fd, F_SETFL, block ? (fl & ~O_NONBLOCK) : (fl | O_NONBLOCK));
        ret = 1;
        break;
    }
    case OS_SOCKET_CTRL_GET_BLOCK: {
        auto* out = va_arg(ap, uint8_t*);
        if (!out) {
            pl_chk_assert_log(__FILE__, __LINE__, __func__, "out");
            break;
        }
        const int fl = fcntl(fd, F_GETFL);
        *out = fl >= 0 && !(fl & O_NONBLOCK) ? 1 : 0;
        ret = 1;
        break;
    }
    // Linux doubles the size it is given to allow for its own overhead, so after setting 65536 the
    // getter can report 131072.
    case OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE: ret = set_int_opt(fd, SOL_SOCKET, SO_RCVBUF, va_arg(ap, int)); break;
    case OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE: ret = set_int_opt(fd, SOL_SOCKET, SO_SNDBUF, va_arg(ap, int)); break;
    case OS_SOCKET_CTRL_GET_RECV_BUFF_SIZE:
    case OS_SOCKET_CTRL_GET_SEND_BUFF_SIZE: {
        auto* out = va_arg(ap, int*);
        if (!out) {
            pl_chk_assert_log(__FILE__, __LINE__, __func__, "out");
            break;
        }
        int v = 0;
        socklen_t len = sizeof v;
        const int name = code == OS_SOCKET_CTRL_GET_RECV_BUFF_SIZE ? SO_RCVBUF : SO_SNDBUF;
        ret = getsockopt(fd, SOL_SOCKET, name, &v, &len) == 0 ? 1 : 0;
        *out = ret ? v : 0;
        break;
    }
    case OS_SOCKET_CTRL_SET_TCP_NODELAY: ret = set_int_opt(fd, IPPROTO_TCP, TCP_NODELAY, va_arg(ap, int)); break;
    case OS_SOCKET_CTRL_GET_TCP_NODELAY: {
        auto* out = va_arg(ap, uint8_t*);
        if (!out) {
            pl_chk_assert_log(__FILE__, __LINE__, __func__, "out");
            break;
        }
        int v = 0;
        socklen_t len = sizeof v;
        ret = getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, &len) == 0 ? 1 : 0;
        *out = ret ? static_cast<uint8_t>(v) : 0;
        break;
    }
    case OS_SOCKET_CTRL_SET_KEEPINTVL: ret = set_int_opt(fd, IPPROTO_TCP, TCP_KEEPINTVL, va_arg(ap, int)); break;
    // The switch for keepalive itself. The interval, idle time and count set by the neighbouring
    // codes have no effect on a connection until this is on.
    case OS_SOCKET_CTRL_SET_KEEPALIVE: ret = set_int_opt(fd, SOL_SOCKET, SO_KEEPALIVE, va_arg(ap, int)); break;
    case OS_SOCKET_CTRL_SET_OPTION_4000: ret = set_int_opt(fd, SOL_SOCKET, 0x4000, va_arg(ap, int)); break;
    case OS_SOCKET_CTRL_SET_KEEPIDLE: ret = set_int_opt(fd, IPPROTO_TCP, TCP_KEEPIDLE, va_arg(ap, int)); break;
    case OS_SOCKET_CTRL_SET_KEEPCNT: ret = set_int_opt(fd, IPPROTO_TCP, TCP_KEEPCNT, va_arg(ap, int)); break;
    case OS_SOCKET_CTRL_ADD_MEMBERSHIP: {
        const char* group = va_arg(ap, const char*);
        os_ipv4_t v4;
        // A missing or unreadable group address leaves ret at 0, with no system call made.
        if (!group || !os_ipv4_cstr_set(&v4, group)) break;
        ip_mreq mreq{};
        // Copied byte for byte with no htonl, so v4.addr has to be in network order.
        memcpy(&mreq.imr_multiaddr, v4.addr, 4);
        // No interface is named, so the kernel picks one by its routes.
        mreq.imr_interface.s_addr = htonl(INADDR_ANY);
        ret = setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) == 0 ? 1 : 0;
        break;
    }
    default: log_error("unknown socket ctrl: %lu\n", code); break;
    }
    // The cases leave by break and not by return so that va_end is reached.
    va_end(ap);
    return ret;
}

// Starts or continues a connect: 1 when connected, 0 while it is under way, -1 on failure. It may
// be called again after a 0.
int os_socket_connect(os_socket_t sock, const os_ipaddr_t* addr) {
    PL_CHK_ASSERT(sock && addr, -1);
    PL_CHK_ASSERT(!os_ipaddr_is_empty(addr), -1);
    sockaddr_storage ss;
    const int len = os_sockaddr_load(reinterpret_cast<sockaddr*>(&ss), addr);
    if (len <= 0) return -1;
    if (connect(fd_of(sock), reinterpret_cast<const sockaddr*>(&ss), static_cast<socklen_t>(len)) == 0) return 1;
    // With a non-blocking socket the first call usually gives EINPROGRESS, and a repeated one
    // EALREADY while the handshake runs, both 0. Once connected, a further call gives EISCONN,
    // which is success. After EINTR the kernel carries on with the connect by itself.
    switch (errno) {
    case EISCONN: return 1;
    case EINPROGRESS:
    case EALREADY:
    case EINTR:
    case EAGAIN: return 0;
    default: return -1;
    }
}

// Call this before os_socket_bind, where the options take effect. A failure is just logged at
// debug level, as the bind then tells whether the address can be had.
void os_socket_reuse_addr_port(os_socket_t sock) {
    PL_CHK_ASSERT(sock, );
    const int fd = fd_of(sock);
    if (!set_int_opt(fd, SOL_SOCKET, SO_REUSEADDR, 1)) log2_at(LOG_DBG | LOG_ERRNO, "reuseaddr: error: ");
    if (!set_int_opt(fd, SOL_SOCKET, SO_REUSEPORT, 1)) log2_at(LOG_DBG | LOG_ERRNO, "reuseport: error: ");
}

// Unlike os_socket_reuse_addr_port, this doesn't let a second listener share a port that is being
// listened on.
void os_socket_reuse_addr(os_socket_t sock) {
    PL_CHK_ASSERT(sock, );
    if (!set_int_opt(fd_of(sock), SOL_SOCKET, SO_REUSEADDR, 1)) log2_at(LOG_DBG | LOG_ERRNO, "reuseaddr: error: ");
}

int os_socket_bind(os_socket_t sock, const os_ipaddr_t* addr) {
    PL_CHK_ASSERT(sock && addr, 0);
    const int fd = fd_of(sock);
    // Keeps an IPv6 socket off IPv4 traffic, so that a separate IPv4 socket can bind the same
    // port. It must come before bind; if it fails, the bind is tried all the same.
    if (os_ipaddr_family(addr) == OS_IPADDR_FAMILY_IPV6 && !set_int_opt(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1))
        log2_at(LOG_DBG | LOG_ERRNO, "set only ipv6 error: ");
    sockaddr_storage ss;
    const int len = os_sockaddr_load(reinterpret_cast<sockaddr*>(&ss), addr);
    if (len <= 0) return 0;
    return bind(fd, reinterpret_cast<const sockaddr*>(&ss), static_cast<socklen_t>(len)) == 0 ? 1 : 0;
}

int os_socket_listen(os_socket_t sock, int backlog) {
    PL_CHK_ASSERT(sock, 0);
    return listen(fd_of(sock), backlog) == 0 ? 1 : 0;
}

os_socket_t os_socket_accept(os_socket_t sock, os_ipaddr_t* peer) {
    PL_CHK_ASSERT(sock, 0);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // On Linux an accepted socket doesn't inherit the listener's non-blocking mode, so both flags
    // are asked for again. The 0 returned on failure also covers "no connection waiting"; errno
    // tells them apart.
    const int fd = accept4(fd_of(sock), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return 0;
    set_int_opt(fd, IPPROTO_TCP, TCP_NODELAY, 1);  // not every socket has it
    if (peer) save_addr(peer, &ss, len);
    return handle_of(fd);
}

// On a failed getsockname errno is left for the caller: the peer owner lookup turns it into its
// error code.
int os_socket_local(os_socket_t sock, os_ipaddr_t* addr) {
    PL_CHK_ASSERT(sock, 0);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(fd_of(sock), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
    if (addr) save_addr(addr, &ss, len);
    return 1;
}

// Fails on a socket that isn't connected. The peer owner lookup relies on this and searches with
// this address as the local one, since it wants the socket at the other end.
int os_socket_peer(os_socket_t sock, os_ipaddr_t* addr) {
    PL_CHK_ASSERT(sock, 0);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getpeername(fd_of(sock), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
    if (addr) save_addr(addr, &ss, len);
    return 1;
}

int os_socket_kill(os_socket_t sock, unsigned how) {
    PL_CHK_ASSERT(sock, 0);
    // 0 ends receiving, 1 ends sending, and any other value ends both.
    const int h = how == 0 ? SHUT_RD : how == 1 ? SHUT_WR : SHUT_RDWR;
    if (shutdown(fd_of(sock), h) == 0) return 1;
    const int eno = errno;
    // A connection the peer has already ended needs no shutdown.
    if (eno != ENOTCONN)
        log2_at(LOG_VERB | LOG_ERRNO, "kill: %p failed, eno: %d error: ", reinterpret_cast<void*>(sock), eno);
    // Logging may have changed errno, so the value of the failed shutdown is put back for the
    // caller.
    errno = eno;
    return 0;
}

// Waits up to ms milliseconds for the other end to go away: 1 when it did, 0 when the time ran
// out, -1 on an error.
int os_socket_wait_hangup(os_socket_t sock, int ms) {
    PL_CHK_ASSERT(sock, -1);
    // POLLIN is not asked for: data that comes meanwhile does not end the wait.
    pollfd p = {fd_of(sock), POLLRDHUP, 0};
    // The end is fixed once so that signals don't stretch the wait: with ms 500 and a signal after
    // 200, the next poll gets 300. An ms of 0 or less makes a single check without waiting.
    const uint64_t end = os_time_ms() + static_cast<uint64_t>(ms > 0 ? ms : 0);
    for (;;) {
        const uint64_t now = os_time_ms();
        // Compared before subtracting because the times are unsigned: past the end, the difference
        // would wrap to a huge number.
        const int left = now < end ? static_cast<int>(end - now) : 0;
        const int r = poll(&p, 1, left);
        // poll reports POLLERR and POLLHUP without being asked, so a reset connection counts as a
        // hangup too. POLLNVAL means the descriptor isn't open, which is an error.
        if (r > 0) return p.revents & POLLNVAL ? -1 : 1;
        if (r == 0) return 0;
        if (errno != EINTR) return -1;
    }
}

int os_socket_exit(os_socket_t sock) {
    PL_CHK_ASSERT(sock, 0);
    // Must come before close: the mark is found by the inode, which fstat can read just while the
    // descriptor is open. A mark left behind could pass to a later socket that gets the same inode
    // number.
    os_sock_own_forget(fd_of(sock));
    // Don't call this again after a 0: Linux frees the descriptor even when close reports an
    // error, and the number may already belong to another thread's file.
    if (close(fd_of(sock)) == 0) return 1;
    const int eno = errno;
    log_error("close: %p failed, errno: %d\n", reinterpret_cast<void*>(sock), eno);
    return 0;
}

int os_socket_recv(os_socket_t sock, void* data, size_t len) {
    PL_CHK_ASSERT(sock && data, -1);
    if (len == 0) return 0;
    return transfer_result(recv(fd_of(sock), data, clamp_len(len), 0));
}

// MSG_NOSIGNAL: a closed connection gives EPIPE even where SIGPIPE is not
// ignored yet.
int os_socket_send(os_socket_t sock, const void* data, size_t len) {
    PL_CHK_ASSERT(sock && data, -1);
    if (len == 0) return 0;
    return transfer_result(send(fd_of(sock), data, clamp_len(len), MSG_NOSIGNAL));
}

int os_socket_urecv(os_socket_t sock, os_ipaddr_t* from, void* data, size_t len) {
    PL_CHK_ASSERT(sock && data, -1);
    // Returns before the system call, since receiving into an empty buffer would take a datagram
    // off the queue and lose it.
    if (len == 0) return 0;
    sockaddr_storage ss{};
    socklen_t slen = sizeof ss;
    const ssize_t r = recvfrom(fd_of(sock), data, clamp_len(len), 0, reinterpret_cast<sockaddr*>(&ss), &slen);
    // The sender is stored just on success, so from keeps its old value otherwise, and nothing
    // runs between a failed call and transfer_result that could change errno.
    if (r >= 0 && from) save_addr(from, &ss, slen);
    return transfer_result(r);
}

int os_socket_usend(os_socket_t sock, const os_ipaddr_t* to, const void* data, size_t len) {
    const os_ipaddr_t* addr = to;
    PL_CHK_ASSERT(sock && addr && data, -1);
    PL_CHK_ASSERT(!os_ipaddr_is_empty(addr), -1);
    // An empty datagram is therefore not sent: the call returns 0 without reaching the kernel.
    if (len == 0) return 0;
    sockaddr_storage ss;
    const int slen = os_sockaddr_load(reinterpret_cast<sockaddr*>(&ss), addr);
    if (slen <= 0) return -1;
    return transfer_result(sendto(fd_of(sock), data, clamp_len(len), MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&ss), static_cast<socklen_t>(slen)));
}

int os_socket_recvv(os_socket_t sock, const struct iovec* list, int count) {
    const int size = count;
    PL_CHK_ASSERT(sock && list && size, -1);
    msghdr msg{};
    // msghdr has no const field for the list. The cast is sound because recvmsg writes to the
    // buffers the entries point at, not to the entries.
    msg.msg_iov = const_cast<iovec*>(list);
    msg.msg_iovlen = static_cast<size_t>(count);
    return transfer_result(recvmsg(fd_of(sock), &msg, 0));
}

int os_socket_sendv(os_socket_t sock, const struct iovec* list, int count) {
    const int size = count;
    PL_CHK_ASSERT(sock && list && size, -1);
    msghdr msg{};
    msg.msg_iov = const_cast<iovec*>(list);
    msg.msg_iovlen = static_cast<size_t>(count);
    return transfer_result(sendmsg(fd_of(sock), &msg, MSG_NOSIGNAL));
}

int os_socket_urecvv(os_socket_t sock, os_ipaddr_t* from, const struct iovec* list, int count) {
    const int size = count;
    PL_CHK_ASSERT(sock && list && size, -1);
    sockaddr_storage ss{};
    msghdr msg{};
    msg.msg_name = &ss;
    msg.msg_namelen = sizeof ss;
    msg.msg_iov = const_cast<iovec*>(list);
    msg.msg_iovlen = static_cast<size_t>(count);
    const ssize_t r = recvmsg(fd_of(sock), &msg, 0);
    // recvmsg has replaced msg_namelen with the length of the address it stored. save_addr needs
    // that length, not the size of ss, to recognise a sender without an address.
    if (r >= 0 && from) save_addr(from, &ss, msg.msg_namelen);
    return transfer_result(r);
}

int os_socket_usendv(os_socket_t sock, const os_ipaddr_t* to, const struct iovec* list, int count) {
    const os_ipaddr_t* addr = to;
    const int size = count;
    PL_CHK_ASSERT(sock && addr && list && size, -1);
    PL_CHK_ASSERT(!os_ipaddr_is_empty(addr), -1);
    sockaddr_storage ss;
    const int slen = os_sockaddr_load(reinterpret_cast<sockaddr*>(&ss), addr);
    if (slen <= 0) return -1;
    msghdr msg{};
    msg.msg_name = &ss;
    // The length comes from os_sockaddr_load and not from sizeof ss, because it depends on the
    // family of the address.
    msg.msg_namelen = static_cast<socklen_t>(slen);
    msg.msg_iov = const_cast<iovec*>(list);
    msg.msg_iovlen = static_cast<size_t>(count);
    return transfer_result(sendmsg(fd_of(sock), &msg, MSG_NOSIGNAL));
}
