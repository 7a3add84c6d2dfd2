// The store of large buffers shared by the server's sessions and the
// client's connections (sd_buf.h).
#define LOG_TAG "sdsrv"

#include "libkxsd/sd_buf.h"

#include <algorithm>
#include <cstdint>
#include <mutex>

#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_init.h"
#include "libpal/memory/mem_acct.h"
#include "liblog/liblog.h"

namespace {

struct stored_buf {
    void* p;
    size_t size;
    bool used;  // lent since the last trim
};

constexpr size_t kStoreCount = 64;

// A fixed table: giving a buffer back (at a request's or a session's end,
// also when memory is short) allocates nothing and cannot fail.
struct buf_store {
    std::mutex mu;
    stored_buf bufs[kStoreCount] = {};
    size_t count = 0;
    size_t bytes = 0;
    stored_buf* begin() { return bufs; }
    stored_buf* end() { return bufs + count; }
};

// Never destroyed: a timer or session thread may still give or trim
// buffers while the process ends (what it holds stays reachable from here).
buf_store& g_store = *new buf_store;

size_t page_size() { return g_mem_page_size ? g_mem_page_size : 4096; }

// want rounded up to the grain; 0 when it would overflow.
size_t grain_of(size_t want) {
    if (want > SIZE_MAX - SD_BUF_GRAIN) return 0;
    return (want + SD_BUF_GRAIN - 1) / SD_BUF_GRAIN * SD_BUF_GRAIN;
}

}  // namespace

void* srv_buf_lend(size_t want, size_t* size) {
    *size = 0;
    mem_acct_t* holder = mem_acct_current();
    size_t declined = 0;
    {
        std::lock_guard<std::mutex> g(g_store.mu);
        stored_buf* best = nullptr;
        for (stored_buf& b : g_store)
            if (b.size >= want && (!best || b.size < best->size)) best = &b;
        // A stored buffer passes to its borrower, unless that takes her
        // past her bound: then it stays stored, and the request that asked
        // for it is refused (the thread's count of refusals says so), as a
        // new buffer would be.
        if (best && !mem_acct_adopt(os_align_block(best->p), holder)) {
            declined = best->size;
        } else if (best) {
            void* p = best->p;
            *size = best->size;
            g_store.bytes -= best->size;
            *best = g_store.bufs[--g_store.count];
            // The buffers of the same size stay as they are: only the one
            // lent was used.
            return p;
        }
    }
    if (declined) {
        log_verb("a stored buffer of %zu bytes is refused to user [%s]\n", declined, mem_acct_name(holder));
        return nullptr;
    }
    const size_t n = grain_of(want);
    const uint64_t refused = mem_acct_refused();
    void* p = n ? os_malloc_align(n, page_size()) : nullptr;
    if (!p) {
        // A refusal by a bound is the request's answer; the system's own
        // shortage is the daemon's.
        log2_at(mem_acct_refused() != refused ? LOG_VERB : LOG_ERR, "malloc %zu failed\n", n);
        return nullptr;
    }
    *size = n;
    return p;
}

void srv_buf_give(void* buf, size_t size) {
    if (!buf) return;
    {
        std::lock_guard<std::mutex> g(g_store.mu);
        if (size >= SD_BUF_GRAIN && g_store.count < kStoreCount && g_store.bytes + size <= SD_BUF_STORE_MAX) {
            // Stored, it is the daemon's until it is lent again.
            mem_acct_adopt(os_align_block(buf), nullptr);
            g_store.bufs[g_store.count++] = {buf, size, true};
            g_store.bytes += size;
            return;
        }
    }
    os_free_align(buf);
}

void srv_buf_trim(int all) {
    void* gone[kStoreCount];
    size_t n = 0;
    {
        std::lock_guard<std::mutex> g(g_store.mu);
        stored_buf* keep = std::partition(g_store.begin(), g_store.end(), [&](stored_buf& b) {
            const bool stays = !all && b.used;
            b.used = false;
            return stays;
        });
        for (stored_buf* it = keep; it != g_store.end(); ++it) {
            g_store.bytes -= it->size;
            gone[n++] = it->p;
        }
        g_store.count = static_cast<size_t>(keep - g_store.bufs);
    }
    for (size_t i = 0; i < n; ++i) os_free_align(gone[i]);
}

size_t srv_buf_stored() {
    std::lock_guard<std::mutex> g(g_store.mu);
    return g_store.bytes;
}
