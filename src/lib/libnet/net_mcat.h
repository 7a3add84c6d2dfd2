// The stream kinds of net handles that are not sockets: the in-memory
// stream (URL net://mem) and the standard streams.
#pragma once

#include <cstdint>

#include "libnet/libnet.h"
#include "libpal/memory/mem_buf.h"

// The in-memory stream of a type-6 handle, owned by the handle. No lock:
// writer and reader are one thread or take turns.
struct net_mem_t {
    mem_buf_t buf;
    uint32_t pos;  // read position
};

// A new, empty stream, or NULL when memory runs out.
net_mem_t* net_mem_new();
// min(n, unread) bytes from the position; 0 when nothing is unread (never
// waits).
int net_mem_read(net_ctx_t* nc, void* buf, int n);
// Empties the stream first when something was read since the last write,
// then appends: n, or -1 when memory runs out.
int net_mem_write(net_ctx_t* nc, const void* buf, int n);
// Frees the stream of the handle; 0.
int net_mem_free(net_ctx_t* nc);

// Standard input (buffered read of up to n bytes; 0 at its end) and
// standard output (buffered write, then flush; n).
int net_std_read(net_ctx_t* nc, void* buf, int n);
int net_std_write(net_ctx_t* nc, const void* buf, int n);
