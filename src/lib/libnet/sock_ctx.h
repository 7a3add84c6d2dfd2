// A pool of per-connection contexts, each a net handle with a thread of its
// own. The context's thread runs the pool's thread procedure and calls
// sock_tcp_ctx_close last. sock_tcp_ctx_exit asks every thread to stop
// (req_stop 2, so its reads fail with -70) and waits 1000 ms for each; a
// thread that is later than that is left running and frees its own context
// when it closes it (without the close procedure, whose owner may be gone).
// The pool itself lives until its last context is gone.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libnet/libnet.h"
#include "libpal/os/posix/os_thread.h"

struct sock_ctx_pool_t;

// The head of every context; the owner's fields follow it.
struct sock_ctx_t {
    net_ctx_t nc;           // sock is the connection
    os_thread_t* thread;    // the context's thread
    sock_ctx_pool_t* pool;
};

struct sock_ctx_conf_t {
    const char* name = nullptr;  // thread name (at most 255 characters)
    size_t item_size = 0;        // bytes of a context, at least sizeof(sock_ctx_t)
    void (*close_proc)(sock_ctx_t* ctx) = nullptr;  // may be NULL
    os_thread_func_t thread_proc = nullptr;         // runs with the context
};

// A pool, or NULL for settings without a name, thread procedure or room for
// the context head.
sock_ctx_pool_t* sock_tcp_ctx_init(const sock_ctx_conf_t* conf);
// A zeroed context over the connection with its thread started, or NULL
// (the caller then closes the connection).
sock_ctx_t* sock_tcp_ctx_open(sock_ctx_pool_t* pool, os_socket_t sock);
// A context without a thread, or NULL (no memory for it or its place in
// the pool; the caller keeps sock); sock_tcp_ctx_thread starts it later
// (0, or -1).
sock_ctx_t* sock_tcp_ctx_alloc(sock_ctx_pool_t* pool, os_socket_t sock);
int sock_tcp_ctx_thread(sock_ctx_pool_t* pool, sock_ctx_t* ctx);
// Releases a context: the close procedure (not while the pool shuts down,
// req_stop 2), its connection, its thread handle, its memory.
void sock_tcp_ctx_close(sock_ctx_pool_t* pool, sock_ctx_t* ctx);
uint64_t sock_tcp_ctx_count(sock_ctx_pool_t* pool);
void sock_tcp_ctx_exit(sock_ctx_pool_t* pool);
