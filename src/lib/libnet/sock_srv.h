// Listener sets: the sockets bound for one listener (a list of addresses,
// or the IPv4 and IPv6 wildcard addresses when none is given) on one port,
// all served by the event engine's one "listen" thread (sock_event.h),
// which hands every new connection to the set's accept procedure (or to a
// new thread running its work procedure).
#pragma once

#include <cstdint>

#include "libpal/os/posix/os_socket.h"
#include "libpal/os/posix/os_thread.h"

struct pl_err_t;
struct sock_server_t;
struct sock_engine_t;

// Set types.
enum : int {
    SOCKET_TYPE_UDP = 1,
    SOCKET_TYPE_TCP_LISTEN = 2,
    SOCKET_TYPE_EVENT = 3,  // an event context of the engine
};

// The largest number of sockets in a set.
inline constexpr int SOCK_SERVER_MAX = 32;

// Called on the listen thread for every accepted connection (non-blocking,
// TCP_NODELAY): 0 when it took the connection, otherwise it has closed it.
typedef int (*sock_accept_proc_t)(os_socket_t sock, const os_ipaddr_t* peer, void* arg);
// Called on the listen thread when a datagram can be read.
typedef int (*sock_recv_proc_t)(os_socket_t sock, void* unused, void* arg, sock_server_t* set);
// Called on the listen thread for every connection that was accepted and
// closed at once because the process was out of descriptors.
typedef void (*sock_refused_proc_t)(void* arg);

// The caller's settings for one set, kept by the caller while the bind runs.
struct sock_server_conf_t {
    const char* name = nullptr;  // for log lines and the names of work threads
    int log_bind = 0;            // non-zero: every bound socket is logged at info level
    int reuse = 0;               // non-zero: SO_REUSEADDR and SO_REUSEPORT (TCP)
    // Non-zero: SO_REUSEADDR alone (TCP), so that a restart binds past the
    // last run's connections in TIME-WAIT while a port that another socket
    // listens on stays taken (no SO_REUSEPORT).
    int reuse_addr = 0;
    // Non-zero: every address or none. An address that cannot be bound
    // fails the whole set, with one line at error level naming the set,
    // the address, the port and the reason; an address family the host
    // lacks (and the IPv6 wildcard on a host without IPv6) is logged at
    // notice level and skipped.
    int all_or_none = 0;
    int recv_buf = 0;            // bytes; 0 keeps the system's (TCP)
    int send_buf = 0;
    int backlog = 0;             // 0 means 16
    sock_accept_proc_t accept_proc = nullptr;  // TCP; may be NULL
    // TCP without accept_proc: runs on a new thread "<name>_work" per
    // connection, with the connection handle as its argument; it owns it.
    os_thread_func_t work_proc = nullptr;
    sock_recv_proc_t recv_proc = nullptr;  // UDP
    // TCP: told of each connection refused for want of descriptors; when
    // NULL, each is logged as "name=[%s] out of descriptors: connection
    // refused\n" instead.
    sock_refused_proc_t refused_proc = nullptr;
    uint32_t port = 0;                     // out: the port the sockets were bound to
    int bind_errno = 0;                    // out: errno of the last step that failed, 0 for none
    pl_err_t* errp = nullptr;              // may be NULL: the reason of a failed bind
    void* arg = nullptr;                   // handed to the procedures
};

// A listener set, owned by whoever bound it.
struct sock_server_t {
    int type;  // SOCKET_TYPE_UDP or SOCKET_TYPE_TCP_LISTEN
    char name[128];
    sock_accept_proc_t accept_proc;
    sock_recv_proc_t recv_proc;
    os_thread_func_t work_proc;
    sock_refused_proc_t refused_proc;
    void* arg;
    int count;
    os_socket_t socks[SOCK_SERVER_MAX];
    sock_engine_t* engine;  // the engine serving the set (a reference)
    int close_pending;      // closed by its own accept procedure: freed after the dispatch
};

// Binds addrs (fields separated by ";" or ",", at most 32, empty fields
// skipped; NULL or "" for "0.0.0.0" and "::") on port (0 or 1: one port
// the system chooses for all). The set, or NULL when no socket could be
// bound (also for a port above 65535: -2), or with conf->all_or_none when
// any address could not.
sock_server_t* sock_server_bind(const char* addrs, unsigned port, int type, sock_server_conf_t* conf);
sock_server_t* sock_tcp_server_bind(const char* addrs, unsigned port, sock_server_conf_t* conf);
sock_server_t* sock_udp_server_bind(const char* addrs, unsigned port, sock_server_conf_t* conf);
// Removes the sockets from the engine, waits out a dispatch of the set that
// is under way on the listen thread, closes them and frees the set; 0.
int sock_server_close(sock_server_t* set);
int sock_server_exit(sock_server_t* set);

// Binds one socket of the type (and listens, for TCP) on a numeric address
// (a link-local IPv6 one with its interface after "%", by number or by
// name: fe80::1%eth0): its handle, or 0 with conf->errp filled. conf->port
// receives the bound port; family_out (may be NULL) the family (1 IPv4, 2
// IPv6).
os_socket_t sock_bind(const char* addr, unsigned port, int type, int* family_out, sock_server_conf_t* conf);

// One IPv4 TCP listening socket without the engine; the bound port into
// port_out when port is 0 and port_out is given. The handle, or 0.
os_socket_t sock_server2(const char* addr, unsigned port, unsigned* port_out, int reuse, int buf_size, int backlog);

// One-connection listener: keeps the first accepted connection (later ones
// are closed).
struct sock_accept_t {
    sock_server_t* set;
    os_socket_t sock;   // the first connection, 0 until then
    struct pcond_t* ev; // signalled when it came
    int handed;         // handed to the caller by sock_server_accept_wait
};
sock_accept_t* sock_server_accept_open(const char* addrs, unsigned port, sock_server_conf_t* conf);
// Tries the ports first .. last - 1 (first 0 or last below first: port 0
// once); NULL when none binds.
sock_accept_t* sock_server_accept_open_range(const char* addrs, unsigned first, unsigned last,
                                             sock_server_conf_t* conf);
// Waits up to n ms for the connection: it (the caller's from then on), or 0.
os_socket_t sock_server_accept_wait(sock_accept_t* rec, int n);
os_socket_t sock_server_first_sock(sock_server_t* set);
// Closes the set (and a connection not handed out) and frees the record.
int sock_server_accept_close(sock_accept_t* rec);

// The dispatch of a ready socket of a set, on the listen thread.
void sock_server_dispatch(sock_server_t* set, os_socket_t sock);
// Closes the sockets, frees the set and drops its engine reference.
void sock_server_free(sock_server_t* set);
