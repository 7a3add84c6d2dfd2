// Socket transfers of net handles, also the transport under a TLS session,
// and the TLS procedure hooks.
#pragma once

#include "libnet/libnet.h"

int net_sock_read(net_ctx_t* nc, void* buf, int n);
int net_sock_write(net_ctx_t* nc, const void* buf, int n);
// The same within timeout_ms instead of the handle's read_timeout (same
// meaning), which another thread may be reading: the handle is not written.
int net_sock_read_within(net_ctx_t* nc, void* buf, int n, int timeout_ms);
int net_sock_write_within(net_ctx_t* nc, const void* buf, int n, int timeout_ms);
// net_sock_read_within that returns as soon as some bytes came (at most n):
// the read of a buffer filled ahead of what its reader asks.
int net_sock_read_some_within(net_ctx_t* nc, void* buf, int n, int timeout_ms);

// The handle's TLS procedure, else the process-wide one; with neither the
// process stops (a programming error).
int net_ssl_read_proc(net_ctx_t* nc, void* buf, int n);
int net_ssl_write_proc(net_ctx_t* nc, const void* buf, int n);
void net_set_ssl_proc(net_read_proc_t read, net_write_proc_t write);
void net_sock_set_ssl_proc(net_ctx_t* nc, net_read_proc_t read, net_write_proc_t write);

// A read of a handle whose peer had closed: records -452; -1.
int net_read_closed(net_ctx_t* nc);

// req_stop read and written across threads.
int net_req_stop_get(const net_ctx_t* nc);
void net_req_stop_set(net_ctx_t* nc, int value);
