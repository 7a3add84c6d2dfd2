// Named-pipe channels as net handles: type 3 is the server side of the
// channel (os_name_pipe_srv_t in sock), type 4 the client side
// (os_name_pipe_cli_t). A read waits for the handle's read time-out (0:
// the descriptor's own blocking) and honours stop requests; a write to a
// descriptor that does not block waits for room the same way. When the
// writer closed its end a read gives 0 once with peer_closed set, then -1
// with -452, as a socket does. Another handle type is a programming error that stops the
// process.
#pragma once

#include <cstddef>

#include "libnet/libnet.h"
#include "libpal/network/os_ipaddr.h"

int npipe_read(net_ctx_t* nc, void* buf, int n);
int npipe_write(net_ctx_t* nc, const void* buf, int n);

// Address texts: with the port ("1.2.3.4:80", "[::1]:80") and without it;
// each returns buf.
char* net_addr_cstr(const os_ipaddr_t* addr, char* buf, size_t size);
char* net_addr_ip_cstr(const os_ipaddr_t* addr, char* buf, size_t size);
void net_addr_copy(os_ipaddr_t* dst, const os_ipaddr_t* src);
