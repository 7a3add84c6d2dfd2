// The per-connection context pool.
//
// Ownership: a context is released exactly once, by whoever claims it first
// (its own thread's close, or the pool's exit once that thread has ended);
// its memory goes when the last reference (the live one, and the exit's
// while it looks at the context) is dropped. The thread handle is taken
// (atomically) by exactly one of the context's close and the pool's exit.
// Every context holds a reference to the pool, so a late thread closes into
// a pool that is still there.
#define LOG_TAG "net"

#include "libnet/sock_ctx.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <new>
#include <vector>

#include "libnet/net_sock.h"
#include "libpal/basic/pl_alloc.h"
#include "liblog/liblog.h"

namespace {

constexpr int kExitWaitMs = 1000;

// Book-keeping in front of every context.
struct alignas(16) ctx_hdr_t {
    std::atomic<int> refs;
    std::atomic<int> claimed;
    std::atomic<int> ready;  // 0 no thread, 1 starting, 2 its handle is stored
};

sock_ctx_t* ctx_of(ctx_hdr_t* h) { return reinterpret_cast<sock_ctx_t*>(h + 1); }
ctx_hdr_t* hdr_of(sock_ctx_t* c) { return reinterpret_cast<ctx_hdr_t*>(c) - 1; }

}  // namespace

struct sock_ctx_pool_t {
    char name[256];
    size_t item_size;
    void (*close_proc)(sock_ctx_t* ctx);
    os_thread_func_t thread_proc;
    std::atomic<int> refs{1};  // the owner's and one per context
    std::mutex mu;
    std::vector<sock_ctx_t*> live;
};

namespace {

void pool_put(sock_ctx_pool_t* pool) {
    if (--pool->refs == 0) delete pool;
}

void ctx_put(sock_ctx_t* ctx) {
    ctx_hdr_t* h = hdr_of(ctx);
    if (--h->refs != 0) return;
    sock_ctx_pool_t* pool = ctx->pool;
    h->~ctx_hdr_t();
    os_free(h);
    pool_put(pool);
}

os_thread_t* take_thread(sock_ctx_t* ctx) { return __atomic_exchange_n(&ctx->thread, nullptr, __ATOMIC_ACQ_REL); }

// Releases the context once: the close procedure (when asked), the
// connection, the thread handle, the live reference.
void ctx_release(sock_ctx_t* ctx, bool with_close_proc) {
    int expected = 0;
    if (!hdr_of(ctx)->claimed.compare_exchange_strong(expected, 1)) return;
    sock_ctx_pool_t* pool = ctx->pool;
    if (with_close_proc && pool->close_proc) pool->close_proc(ctx);
    if (ctx->nc.sock) net_close(&ctx->nc);
    if (os_thread_t* t = take_thread(ctx)) os_thread_release(t);
    {
        std::lock_guard<std::mutex> g(pool->mu);
        pool->live.erase(std::remove(pool->live.begin(), pool->live.end(), ctx), pool->live.end());
    }
    ctx_put(ctx);
}

int ctx_main(void* arg) {
    auto* ctx = static_cast<sock_ctx_t*>(arg);
    while (hdr_of(ctx)->ready.load() != 2) sched_yield();
    return ctx->pool->thread_proc(ctx);
}

}  // namespace

sock_ctx_pool_t* sock_tcp_ctx_init(const sock_ctx_conf_t* conf) {
    if (!conf || !conf->name || !conf->thread_proc || conf->item_size < sizeof(sock_ctx_t)) {
        log_error("invalid context pool settings\n");
        return nullptr;
    }
    auto* pool = new (std::nothrow) sock_ctx_pool_t;
    if (!pool) {
        log2_at(LOG_CRIT, "os_list_init error\n");
        return nullptr;
    }
    snprintf(pool->name, sizeof pool->name, "%s", conf->name);
    pool->item_size = conf->item_size;
    pool->close_proc = conf->close_proc;
    pool->thread_proc = conf->thread_proc;
    return pool;
}

sock_ctx_t* sock_tcp_ctx_alloc(sock_ctx_pool_t* pool, os_socket_t sock) {
    if (!pool) return nullptr;
    auto* h = static_cast<ctx_hdr_t*>(os_malloc0(sizeof(ctx_hdr_t) + pool->item_size));
    if (!h) return nullptr;
    new (h) ctx_hdr_t{{1}, {0}, {0}};
    sock_ctx_t* ctx = ctx_of(h);
    ctx->nc.sock = sock;
    ctx->pool = pool;
    pool->refs++;
    // The list takes memory, on the listener's thread: when it finds none,
    // what was taken goes back (the owner's reference keeps the pool) and
    // the answer is NULL, as for a context that could not be allocated.
    try {
        std::lock_guard<std::mutex> g(pool->mu);
        pool->live.push_back(ctx);
    } catch (const std::bad_alloc&) {
        pool->refs--;
        h->~ctx_hdr_t();
        os_free(h);
        return nullptr;
    }
    return ctx;
}

int sock_tcp_ctx_thread(sock_ctx_pool_t* pool, sock_ctx_t* ctx) {
    hdr_of(ctx)->ready = 1;
    os_thread_t* t = os_thread_init(pool->name, ctx_main, ctx, 0);
    if (!t) {
        log2_at(LOG_ERR | LOG_ERRNO, "os_thread_init error: ");
        hdr_of(ctx)->ready = 0;
        return -1;
    }
    __atomic_store_n(&ctx->thread, t, __ATOMIC_RELEASE);
    hdr_of(ctx)->ready = 2;
    return 0;
}

sock_ctx_t* sock_tcp_ctx_open(sock_ctx_pool_t* pool, os_socket_t sock) {
    sock_ctx_t* ctx = sock_tcp_ctx_alloc(pool, sock);
    if (!ctx) return nullptr;
    if (sock_tcp_ctx_thread(pool, ctx) == 0) return ctx;
    ctx->nc.sock = 0;  // the caller closes the connection
    ctx_release(ctx, false);
    return nullptr;
}

void sock_tcp_ctx_close(sock_ctx_pool_t*, sock_ctx_t* ctx) {
    if (ctx) ctx_release(ctx, net_req_stop_get(&ctx->nc) != NET_REQ_STOP_POOL_EXIT);
}

uint64_t sock_tcp_ctx_count(sock_ctx_pool_t* pool) {
    if (!pool) return 0;
    std::lock_guard<std::mutex> g(pool->mu);
    return pool->live.size();
}

void sock_tcp_ctx_exit(sock_ctx_pool_t* pool) {
    if (!pool) return;
    std::vector<sock_ctx_t*> all;
    {
        std::lock_guard<std::mutex> g(pool->mu);
        all = pool->live;
        for (sock_ctx_t* ctx : all) {
            hdr_of(ctx)->refs++;
            net_req_stop_set(&ctx->nc, NET_REQ_STOP_POOL_EXIT);
        }
    }
    for (sock_ctx_t* ctx : all) {
        bool ended = true;
        while (hdr_of(ctx)->ready.load() == 1) sched_yield();
        if (os_thread_t* t = take_thread(ctx)) {
            const int r = os_thread_wait_kill_exit(t, kExitWaitMs, nullptr);
            if (r != 0) log_debug("os_thread_wait_kill_exit ret=%d\n", r);
            ended = r == 0;
        }
        // A thread still running releases its context itself when it closes it.
        if (ended) ctx_release(ctx, false);
        ctx_put(ctx);
    }
    pool_put(pool);
}
