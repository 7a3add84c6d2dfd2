// Listener sets: binding, closing, the dispatch of their ready sockets and
// the one-connection listener.
#define LOG_TAG "net"

#include "libnet/sock_srv.h"

#include <net/if.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "libnet/sock_cli.h"
#include "libnet/sock_event.h"
#include "libpal/basic/os_lock.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_err.h"
#include "libpal/basic/verr.h"
#include "libpal/os/posix/os_verr.h"
#include "liblog/liblog.h"

namespace {

constexpr int kDefaultBacklog = 16;
// Longer fields of an address list are cut to this many characters before they are parsed.
constexpr size_t kAddrMax = 511;

pl_err_t* errp_of(sock_server_conf_t* conf) { return conf ? conf->errp : nullptr; }

// Logs the failed step with the system error appended (at debug level for
// a set that reports its own line), records it and closes the socket.
os_socket_t fail_sys(os_socket_t s, sock_server_conf_t* conf, const char* fmt, const char* addr, unsigned port) {
    // errno is saved first because logging and closing the socket may change it, and both the
    // record and the error text need the value of the failed step.
    const int eno = errno;
    log2_at((conf && conf->all_or_none ? LOG_DBG : LOG_ERR) | LOG_ERRNO, fmt, addr, port);
    // bind_into reads this to tell a family the host lacks from a real failure.
    if (conf) conf->bind_errno = eno;
    PL_ERR_SET(errp_of(conf), os_verr_get(eno), "%s", strerror(eno));
    // s is 0 when creating the socket was itself the failed step, so there is nothing to close.
    if (s) os_socket_exit(s);
    return 0;
}

// Runs between creating and binding the socket, since the reuse options only matter to a bind that
// comes after them. Accepted connections inherit the buffer sizes from the listening socket. When
// both reuse flags are set, reuse wins. An option that fails does not stop the bind.
void set_tcp_options(os_socket_t s, const sock_server_conf_t* conf) {
    if (conf->reuse)
        os_socket_reuse_addr_port(s);
    else if (conf->reuse_addr)
        os_socket_reuse_addr(s);
    if (!os_socket_ctrl(s, OS_SOCKET_CTRL_SET_TCP_NODELAY, 1)) log_warn("OS_SOCKET_CTRL_SET_TCP_NODELAY error\n");
    if (conf->recv_buf && !os_socket_ctrl(s, OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE, conf->recv_buf))
        log_warn("OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE %d error\n", conf->recv_buf);
    if (conf->send_buf && !os_socket_ctrl(s, OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE, conf->send_buf))
        log_warn("OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE %d error\n", conf->send_buf);
}

const char* proto_word(int type, int family) {
    if (family != OS_IPADDR_FAMILY_IPV4 && family != OS_IPADDR_FAMILY_IPV6) return "unkown";
    const bool v6 = family == OS_IPADDR_FAMILY_IPV6;
    return type == SOCKET_TYPE_TCP_LISTEN ? (v6 ? "tcp6" : "tcp") : (v6 ? "udp6" : "udp");
}

// Whether a failed bind only met an address family the host lacks: no
// socket of the family, or no IPv6 address for the IPv6 wildcard.
bool family_missing(int eno, const char* addr, bool wildcard) {
    // EADDRNOTAVAIL counts only for the IPv6 wildcard. For a specific address such as 2001:db8::1
    // it means that this host does not have that address, which is a real failure even under
    // all_or_none.
    return eno == EAFNOSUPPORT || eno == EPFNOSUPPORT || (wildcard && eno == EADDRNOTAVAIL && strchr(addr, ':'));
}

// Binds one address of the set with the current port (which becomes the
// chosen one when it was 0) and hands the socket to the engine. 1 bound;
// 0 skipped (all_or_none: a family the host lacks); -1 failed.
int bind_into(sock_server_t* set, const char* addr, bool wildcard, unsigned* port, sock_server_conf_t* conf) {
    int family = 0;
    // Cleared for each address, because sock_bind leaves it alone when the address text does not
    // parse. A 0 after a failure therefore means "invalid address" below, not the errno of an
    // earlier address.
    conf->bind_errno = 0;
    const os_socket_t s = sock_bind(addr, *port, set->type, &family, conf);
    if (!s) {
        if (conf->all_or_none && family_missing(conf->bind_errno, addr, wildcard)) {
            log_notice("%s listener: %s skipped: %s\n", set->name, addr, strerror(conf->bind_errno));
            return 0;
        }
        if (conf->all_or_none)
            log_error("%s listener: cannot bind %s port %u: %s\n", set->name, addr, *port,
                      conf->bind_errno ? strerror(conf->bind_errno) : "invalid address");
        return -1;
    }
    // Until the socket is in set->socks, sock_server_close does not know of it, so a failed insert
    // has to close it here.
    if (!sock_engine_insert(set->engine, s, set)) {
        log_error("os_poller_insert_sock failed\n");
        PL_ERR_SET(errp_of(conf), VERR_GENERAL, "os_poller_insert_sock failed");
        os_socket_exit(s);
        return -1;
    }
    // The callers keep count within SOCK_SERVER_MAX; nothing is checked here. Writing the port
    // back makes the whole set share it: with port 0, if the system picks 40001 for the first
    // address, the next one is bound to 40001 as well.
    set->socks[set->count++] = s;
    *port = conf->port;
    if (!conf->log_bind) return 1;
    const char* name = set->name;
    const char* proto = proto_word(set->type, family);
    if (!wildcard)
        log_info("name=[%s] bind=%s://%s:%d", name, proto, addr, *port);
    else if (family == OS_IPADDR_FAMILY_IPV6)
        log_info("name=[%s] bind=%s://:::%d", name, proto, *port);
    else
        log_info("name=[%s] bind=%s://0.0.0.0:%d", name, proto, *port);
    return 1;
}

// Field i of the list (separated by ";" or ","); false when there is none.
bool list_field(const char* list, int i, const char** begin, size_t* len) {
    const char* p = list;
    for (int k = 0; k < i; k++) {
        p += strcspn(p, ";,");
        if (!*p) return false;
        p++;
    }
    *begin = p;
    *len = strcspn(p, ";,");
    return true;
}

// The next waiting connection, or 0 when none is waiting. While the
// process is out of descriptors, waiting connections are closed at once
// (through the engine's spare), so that their clients see a refusal rather
// than wait for an answer that never comes.
os_socket_t accept_next(sock_server_t* set, os_socket_t sock, os_ipaddr_t* peer) {
    for (;;) {
        const os_socket_t c = os_socket_accept(sock, peer);
        if (c) return c;
        const int eno = errno;
        // An interrupted call, or a client that gave up while queued, says nothing about the
        // connections behind it, so the loop tries again.
        if (eno == EINTR || eno == ECONNABORTED) continue;
        // Other errors end the round, among them EAGAIN for an empty queue.
        if (eno != EMFILE && eno != ENFILE) return 0;
        // Without this return the loop would spin on the same error for as long as no descriptor
        // can be had.
        if (!sock_engine_refuse(set->engine, sock)) return 0;
        if (set->refused_proc)
            set->refused_proc(set->arg);
        else
            log_warn("name=[%s] out of descriptors: connection refused\n", set->name);
    }
}

void accept_all(sock_server_t* set, os_socket_t sock) {
    for (;;) {
        os_ipaddr_t peer;
        const os_socket_t c = accept_next(set, sock, &peer);
        if (!c) return;
        // The result is not needed: by the contract of the procedure, a non-zero return means it
        // has already closed the connection.
        set->accept_proc(c, &peer, set->arg);
        // The procedure may have closed its own set. The memory is still valid here because the
        // free waits until the dispatch is over, but no further connection may be accepted for the
        // set.
        if (set->close_pending) return;
    }
}

void work_all(sock_server_t* tctx, os_socket_t sock) {
    // A TCP set needs accept_proc or work_proc. This is checked when a connection is ready, not
    // when the set is bound.
    PL_ASSERT(tctx->work_proc!=NULL);
    char name[128];
    // The set name is cut to 120 characters so that "_work" and the terminator fit: 120 + 5 + 1 =
    // 126 of 128 bytes.
    snprintf(name, sizeof name, "%.120s_work", tctx->name);
    for (;;) {
        const os_socket_t c = accept_next(tctx, sock, nullptr);
        if (!c) return;
        // The handle itself travels as the thread's argument, and the new thread owns the
        // connection from here on.
        os_thread_t* t = os_thread_init(name, tctx->work_proc, reinterpret_cast<void*>(c), 0);
        if (!t) {
            log2_at(LOG_ERR | LOG_ERRNO, "os_thread_init error: ");
            // No thread took ownership, so the connection is closed here. Others still waiting
            // stay in the queue.
            sock_tcp_close(c);
            return;
        }
        os_thread_release(t);
    }
}

// Accept procedure of the one-connection listener. The exchange succeeds only while rec->sock is
// 0, so one connection wins and later ones are closed, even after the first was handed out, as the
// field is not reset. The handle is stored before the signal, so a woken waiter finds it.
int accept_first(os_socket_t sock, const os_ipaddr_t*, void* arg) {
    auto* rec = static_cast<sock_accept_t*>(arg);
    os_socket_t none = 0;
    if (__atomic_compare_exchange_n(&rec->sock, &none, sock, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        pcond_signal(rec->ev);
        return 0;
    }
    sock_tcp_close(sock);
    return -1;
}

}  // namespace

os_socket_t sock_bind(const char* addr, unsigned port, int type, int* family_out, sock_server_conf_t* conf) {
    const bool tcp = type == SOCKET_TYPE_TCP_LISTEN;
    // conf is required, unlike in the error helpers, because the bound port is returned through
    // it.
    if (port > 65535 || !addr || !conf) {
        PL_ERR_SET(errp_of(conf), VERR_INVALID_PARAMETER, "port %u out of range", port);
        return 0;
    }
    os_ipaddr_t a;
    os_ipaddr_clear(&a);
    if (!os_ipaddr_ip_cstr_set(&a, addr, 0)) {
        if (tcp)
            log_error("addr [%s]:%d error\n", addr, port);
        else
            log_error("addr[%s]:%d error\n", addr, port);
        PL_ERR_SET(conf->errp, VERR_INVALID_PARAMETER, "addr [%s]:%d error", addr, port);
        return 0;
    }
    // A link-local address names the interface it is on after "%": a
    // number, or a name (fe80::1%eth0) looked up here.
    if (const char* zone = strchr(addr, '%'); zone && os_ipaddr_family(&a) == OS_IPADDR_FAMILY_IPV6) {
        os_ipv6_t* v6 = os_ipaddr_ipv6(&a);
        // A scope_id that is already set is kept. if_nametoindex returns 0 for an unknown
        // interface, which leaves the scope unset and the decision to the bind.
        if (v6->scope_id == 0 && os_ipv6_is_linklocal(v6)) v6->scope_id = if_nametoindex(zone + 1);
    }
    os_ipaddr_port_set(&a, static_cast<uint16_t>(port));
    const os_socket_t s = os_socket_init(tcp ? OS_SOCKET_TCP : OS_SOCKET_UDP, os_ipaddr_family(&a));
    if (!s) return fail_sys(0, conf, "socket_init [%s]:%d error: ", addr, port);
    if (tcp) set_tcp_options(s, conf);
    if (!os_socket_bind(s, &a))
        return fail_sys(s, conf, tcp ? "socket_bind %s:%d error: " : "socket_bind port [%s]:%d error: ", addr, port);
    if (tcp && !os_socket_listen(s, conf->backlog ? conf->backlog : kDefaultBacklog))
        return fail_sys(s, conf, "socket_listen %s:%d error: ", addr, port);
    os_ipaddr_t local;
    // The requested port is reported as it is; only for port 0 is the system's choice read back
    // from the socket.
    conf->port = port;
    if (port == 0 && os_socket_local(s, &local)) conf->port = os_ipaddr_port(&local);
    if (family_out) *family_out = os_ipaddr_family(&a);
    return s;
}

sock_server_t* sock_server_bind(const char* addrs, unsigned port, int type, sock_server_conf_t* conf) {
    if (!conf || port > 65535 || (type != SOCKET_TYPE_UDP && type != SOCKET_TYPE_TCP_LISTEN)) {
        PL_ERR_SET(errp_of(conf), VERR_INVALID_PARAMETER, "invalid listener port %u or type %d", port, type);
        return nullptr;
    }
    // Takes an engine reference. The early exit below gives it back; after that it belongs to the
    // set, and sock_server_free drops it.
    sock_engine_t* e = sock_engine_get();
    if (!e) return nullptr;
    if (port == 1) port = 0;
    auto* set = static_cast<sock_server_t*>(os_malloc0(sizeof(sock_server_t)));
    if (!set) {
        sock_engine_put(e);
        return nullptr;
    }
    set->type = type;
    snprintf(set->name, sizeof set->name, "%s", conf->name ? conf->name : "");
    set->accept_proc = conf->accept_proc;
    set->work_proc = conf->work_proc;
    set->recv_proc = conf->recv_proc;
    set->refused_proc = conf->refused_proc;
    set->arg = conf->arg;
    set->engine = e;
    // The set is registered while still empty. From here on a failure has to go through
    // sock_server_close, which undoes this step together with any sockets already inserted.
    sock_engine_add_set(e, set);
    bool failed = false;
    if (!addrs || !*addrs) {
        failed = bind_into(set, "0.0.0.0", true, &port, conf) < 0;
        // Under all_or_none a failed IPv4 bind makes the second attempt pointless. Otherwise
        // bind_into stands left of the || so that it runs even when the first bind failed.
        if (!(failed && conf->all_or_none)) failed = bind_into(set, "::", true, &port, conf) < 0 || failed;
    } else {
        const char* begin;
        size_t len;
        // i counts empty fields too, so "a;;b" uses three of the 32 places. This limit also keeps
        // bind_into within set->socks.
        for (int i = 0; i < SOCK_SERVER_MAX && list_field(addrs, i, &begin, &len); i++) {
            if (len == 0) continue;
            char addr[kAddrMax + 1];
            snprintf(addr, sizeof addr, "%.*s", static_cast<int>(len), begin);
            // Without all_or_none a bad address is passed over and the rest are still bound.
            if (bind_into(set, addr, false, &port, conf) < 0 && conf->all_or_none) {
                failed = true;
                break;
            }
        }
    }
    conf->port = port;
    // A set can end up without sockets although nothing failed, for instance when the list holds
    // only separators or each family was skipped. That also yields NULL.
    if (set->count == 0 || (failed && conf->all_or_none)) {
        sock_server_close(set);
        return nullptr;
    }
    // The engine is woken once, after all sockets of the set have been inserted.
    sock_engine_wake(e);
    return set;
}

sock_server_t* sock_tcp_server_bind(const char* addrs, unsigned port, sock_server_conf_t* conf) {
    return sock_server_bind(addrs, port, SOCKET_TYPE_TCP_LISTEN, conf);
}

sock_server_t* sock_udp_server_bind(const char* addrs, unsigned port, sock_server_conf_t* conf) {
    return sock_server_bind(addrs, port, SOCKET_TYPE_UDP, conf);
}

// For TCP, accept_proc takes precedence when work_proc is set as well. A UDP set calls recv_proc
// once per dispatch and leaves the reading to it.
void sock_server_dispatch(sock_server_t* set, os_socket_t sock) {
    if (set->type == SOCKET_TYPE_UDP) {
        if (set->recv_proc) set->recv_proc(sock, nullptr, set->arg, set);
    } else if (set->accept_proc) {
        accept_all(set, sock);
    } else {
        work_all(set, sock);
    }
}

// The sockets must already be out of the engine, as sock_server_close sees to. The engine
// reference is dropped before the memory that holds it is freed.
void sock_server_free(sock_server_t* set) {
    for (int i = 0; i < set->count; i++) os_socket_exit(set->socks[i]);
    sock_engine_put(set->engine);
    os_free(set);
}

// Sockets leave the engine before the set does, so that no new dispatch starts for it.
// sock_engine_del_set then tells whether the set may be freed now; if not, as when its own accept
// procedure closes it, the free follows after the dispatch. Either way the caller must not use the
// set again.
int sock_server_close(sock_server_t* set) {
    if (!set) return 0;
    for (int i = 0; i < set->count; i++) sock_engine_remove(set->engine, set->socks[i]);
    if (sock_engine_del_set(set->engine, set)) sock_server_free(set);
    return 0;
}

int sock_server_exit(sock_server_t* set) { return sock_server_close(set); }

os_socket_t sock_server2(const char* addr, unsigned port, unsigned* port_out, int reuse, int buf_size, int backlog) {
    sock_server_conf_t conf;
    conf.reuse = reuse;
    conf.recv_buf = buf_size;
    conf.send_buf = buf_size;
    conf.backlog = backlog;
    // sock_bind would also take IPv6 addresses, so the restriction to IPv4 is made here. conf has
    // no errp, so the reason of a failure only reaches the log.
    if (!addr || !os_ipv4_cstr_is_valid(addr)) {
        log_error("os_socket_init error: invalid address\n");
        return 0;
    }
    const os_socket_t s = sock_bind(addr, port, SOCKET_TYPE_TCP_LISTEN, nullptr, &conf);
    if (s && port == 0 && port_out) *port_out = conf.port;
    return s;
}

sock_accept_t* sock_server_accept_open(const char* addrs, unsigned port, sock_server_conf_t* conf) {
    auto* rec = static_cast<sock_accept_t*>(os_malloc0(sizeof(sock_accept_t)));
    // pcond_new is tried last, so on any failure here there is no event to release, only the
    // record.
    if (!rec || !conf || !(rec->ev = pcond_new())) {
        os_free(rec);
        return nullptr;
    }
    // Works on a copy, so the caller's accept_proc and arg stay as they were. The event already
    // exists at this point because a connection may reach accept_first before the bind returns.
    sock_server_conf_t own = *conf;
    own.accept_proc = accept_first;
    own.arg = rec;
    rec->set = sock_tcp_server_bind(addrs, port, &own);
    conf->port = own.port;
    if (!rec->set) {
        pcond_free(rec->ev);
        os_free(rec);
        return nullptr;
    }
    return rec;
}

sock_accept_t* sock_server_accept_open_range(const char* addrs, unsigned first, unsigned last,
                                             sock_server_conf_t* conf) {
    // last itself is not tried: 5000 to 5003 tries 5000, 5001 and 5002, and equal bounds try
    // nothing and give NULL.
    if (first == 0 || last < first) return sock_server_accept_open(addrs, 0, conf);
    for (unsigned port = first; port < last; port++)
        if (sock_accept_t* rec = sock_server_accept_open(addrs, port, conf)) return rec;
    return nullptr;
}

os_socket_t sock_server_accept_wait(sock_accept_t* rec, int n) {
    // A connection that came earlier is returned without waiting. The result is read from
    // rec->sock afterwards, so a timeout shows as 0. Repeated calls return the same handle.
    if (!__atomic_load_n(&rec->sock, __ATOMIC_ACQUIRE)) pcond_wait(rec->ev, n);
    const os_socket_t s = __atomic_load_n(&rec->sock, __ATOMIC_ACQUIRE);
    if (s) rec->handed = 1;
    return s;
}

os_socket_t sock_server_first_sock(sock_server_t* set) { return set && set->count ? set->socks[0] : 0; }

int sock_server_accept_close(sock_accept_t* rec) {
    if (!rec) return 0;
    // Closing the set first waits out a running dispatch, so accept_first can no longer touch the
    // record when it is read and freed below.
    sock_server_close(rec->set);
    if (rec->sock && !rec->handed) sock_tcp_close(rec->sock);
    pcond_free(rec->ev);
    os_free(rec);
    return 0;
}
