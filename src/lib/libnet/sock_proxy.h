// Proxy handshakes that turn a connection to a proxy into a tunnel to the
// target: HTTP CONNECT with Basic authentication, SOCKS4 (and the SOCKS4a
// form) and SOCKS5 with username and password.
#pragma once

#include "libnet/sock_cli.h"

struct net_ctx_t;

// The socket of a tunnel to host:port through opt's proxy, or 0 with errp
// filled (opt is unchanged afterwards).
os_socket_t proxy_tcp_connect(const char* host, int port, sock_connect_opt_t* opt, pl_err_t* errp);

// The handshake of p's protocol (id 1 to 3) over nc, a handle on a
// connection to the proxy: 0 when the connection is then a tunnel to
// host:port, else -1 with errp filled ("Unsupported proxy type=%d" for
// another id). proxy_tcp_connect runs it on the connection it made.
int proxy_handshake(net_ctx_t* nc, const char* host, int port, const proxy_conf_t* p, pl_err_t* errp);
