// Proxy handshakes that turn a connection to a proxy into a tunnel to the
// target: HTTP CONNECT with Basic authentication, SOCKS4 (and the SOCKS4a
// form) and SOCKS5 with username and password.
#pragma once

#include "libnet/sock_cli.h"

// The socket of a tunnel to host:port through opt's proxy, or 0 with errp
// filled (opt is unchanged afterwards).
os_socket_t proxy_tcp_connect(const char* host, int port, sock_connect_opt_t* opt, pl_err_t* errp);
