// Outgoing TCP connections: resolution, socket options, a non-blocking
// connect bounded by a time-out and by the caller's stop control, and the
// hand-over to a proxy (sock_proxy.h) when one is configured; outgoing
// stream connections to a local (Unix) socket bounded the same way.
#pragma once

#include "libnet/proxy_conf.h"
#include "libpal/os/posix/os_socket.h"

struct pl_err_t;

// A stop control owned by the caller of a long operation; it outlives every
// handle that points at it. stop is written by other threads.
struct stop_ctl_t {
    int stop;                          // non-zero: stop now
    int (*query)(void* arg, int ms);   // may be NULL; non-zero: stop
    void* arg;
};

// 1 when the control says stop (its flag, else its query), else 0.
int stop_ctl_fired(stop_ctl_t* stop, int ms);

struct sock_connect_opt_t {
    int connect_timeout;  // ms for the connect and each proxy read; negative: no limit
    int buf_size;         // non-zero: receive and send buffer size
    int no_wait;          // non-zero: return once the connect has started
    proxy_conf_t proxy;   // id 0: direct
    stop_ctl_t* stop;     // may be NULL
    uint64_t own_token;   // non-zero: the socket is marked with it before it connects (os_sock_own_mark)
};

// A connected socket, or 0 with errp filled (-2 resolution, -40 time-out,
// -14 stopped, -461 refused, system errors). Through opt's proxy when its
// id is set.
os_socket_t sock_tcp_connect(const char* host, int port, sock_connect_opt_t* opt, pl_err_t* errp);
// A stream socket connected to the local socket named path (at most 107
// bytes), within opt's time-out and stop control (opt NULL: no limit); no
// proxy. 0 with errp filled: -2 for a name too long, the system's error
// otherwise (a name that is not there, -461 when nobody listens).
os_socket_t sock_unix_connect(const char* path, sock_connect_opt_t* opt, pl_err_t* errp);
// A UDP socket connected to host:port, or 0.
os_socket_t sock_udp_open(const char* host, int port, pl_err_t* errp);
// Shuts the socket down both ways and closes it; 0.
int sock_tcp_close(os_socket_t sock);
// how 0 receive, 1 send, other both; 0, or -1.
int sock_shutdown(os_socket_t sock, unsigned how);
int sock_send(os_socket_t sock, const void* data, size_t len);
int sock_recv(os_socket_t sock, void* data, size_t len);
int sock_urecv(os_socket_t sock, os_ipaddr_t* from, void* data, size_t len);
int sock_usend(os_socket_t sock, const os_ipaddr_t* to, const void* data, size_t len);
