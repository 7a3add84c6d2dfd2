// The store of large buffers shared by the server's sessions and the
// client's connections (sd_buf.h).
#define LOG_TAG "sdsrv"

#include "libkxsd/sd_buf.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <vector>

#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_init.h"
#include "liblog/liblog.h"

namespace {

struct stored_buf {
    void* p;
    size_t size;
    bool used;  // lent since the last trim
};

struct buf_store {
    std::mutex mu;
    std::vector<stored_buf> bufs;  // at most kStoreCount
    size_t bytes = 0;
    // What the store holds at the process's end goes with it.
    ~buf_store() {
        for (const stored_buf& b : bufs) os_free_align(b.p);
    }
};

constexpr size_t kStoreCount = 64;

buf_store g_store;

size_t page_size() { return g_mem_page_size ? g_mem_page_size : 4096; }

// want rounded up to the grain; 0 when it would overflow.
size_t grain_of(size_t want) {
    if (want > SIZE_MAX - SD_BUF_GRAIN) return 0;
    return (want + SD_BUF_GRAIN - 1) / SD_BUF_GRAIN * SD_BUF_GRAIN;
}

}  // namespace

void* srv_buf_lend(size_t want, size_t* size) {
    *size = 0;
    {
        std::lock_guard<std::mutex> g(g_store.mu);
        auto best = g_store.bufs.end();
        for (auto it = g_store.bufs.begin(); it != g_store.bufs.end(); ++it)
            if (it->size >= want && (best == g_store.bufs.end() || it->size < best->size)) best = it;
        if (best != g_store.bufs.end()) {
            void* p = best->p;
            *size = best->size;
            g_store.bytes -= best->size;
            *best = g_store.bufs.back();
            g_store.bufs.pop_back();
            // The buffers of the same size stay as they are: only the one
            // lent was used.
            return p;
        }
    }
    const size_t n = grain_of(want);
    void* p = n ? os_malloc_align(n, page_size()) : nullptr;
    if (!p) {
        log_error("malloc %zu failed\n", n);
        return nullptr;
    }
    *size = n;
    return p;
}

void srv_buf_give(void* buf, size_t size) {
    if (!buf) return;
    {
        std::lock_guard<std::mutex> g(g_store.mu);
        if (size >= SD_BUF_GRAIN && g_store.bufs.size() < kStoreCount && g_store.bytes + size <= SD_BUF_STORE_MAX) {
            g_store.bufs.push_back({buf, size, true});
            g_store.bytes += size;
            return;
        }
    }
    os_free_align(buf);
}

void srv_buf_trim(int all) {
    std::vector<void*> gone;
    {
        std::lock_guard<std::mutex> g(g_store.mu);
        auto keep = std::partition(g_store.bufs.begin(), g_store.bufs.end(), [&](stored_buf& b) {
            const bool stays = !all && b.used;
            b.used = false;
            return stays;
        });
        for (auto it = keep; it != g_store.bufs.end(); ++it) {
            g_store.bytes -= it->size;
            gone.push_back(it->p);
        }
        g_store.bufs.erase(keep, g_store.bufs.end());
    }
    for (void* p : gone) os_free_align(p);
}

size_t srv_buf_stored() {
    std::lock_guard<std::mutex> g(g_store.mu);
    return g_store.bytes;
}
