// Slab and pool allocators over an lbuf.
#include "libpal/memory/mem_alloc_mgr.h"

#include <cstring>

#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_err.h"

namespace {

// Gives the slab call the mem_alloc_fn signature. The size can be dropped because mgr_init fixed
// the item size in the lbuf's descriptor.
void* slab_alloc(lbuf_t* lb, size_t /*size*/) { return lbuf_slab_malloc(lb); }

// Common constructor of both managers: a slab and a pool differ only in the item size and the
// alloc function, while free, reset and destroy are the same lbuf calls.
mem_alloc_mgr_t* mgr_init(int kind, size_t item_size, mem_alloc_fn alloc) {
    if (kind != 0) {
        pl_assert_log(__FILE__, __LINE__, __func__, "0");
        os_assert_fatal();
    }
    auto* m = static_cast<mem_alloc_mgr_t*>(os_malloc0(sizeof(mem_alloc_mgr_t)));
    if (!m) return nullptr;
    m->kind = kind;
    lbuf_desc_t desc = {};
    desc.item_size = item_size;
    m->lbuf = lbuf_init(&desc);
    if (!m->lbuf) {
        // Nothing but the manager itself exists yet, so it is released directly; mgr_exit would
        // call destroy, which is not set.
        os_free(m);
        return nullptr;
    }
    m->item_size = item_size;
    m->alloc = alloc;
    m->free = lbuf_free;
    m->reset = lbuf_clear;
    m->destroy = lbuf_exit;
    return m;
}

void mgr_exit(mem_alloc_mgr_t* m) {
    if (!m) return;
    // The lbuf goes first, while m still holds the pointers to it, and takes every block handed
    // out with it.
    m->destroy(m->lbuf);
    os_free(m);
}

}  // namespace

mem_alloc_mgr_t* mem_slab_mgr_init(int kind, void* /*allocator*/, size_t item_size) {
    return mgr_init(kind, item_size, slab_alloc);
}

mem_alloc_mgr_t* mem_pool_mgr_init(int kind, void* /*allocator*/) { return mgr_init(kind, 0, lbuf_malloc); }

void* mem_slab_mgr_alloc(mem_alloc_mgr_t* m) { return m->alloc(m->lbuf, m->item_size); }

void* mem_slab_mgr_alloc0(mem_alloc_mgr_t* m) {
    void* p = m->alloc(m->lbuf, m->item_size);
    // The alloc hook is not asked for zeroed memory, so the item is cleared here over its full
    // item_size.
    if (p) memset(p, 0, m->item_size);
    return p;
}

void mem_slab_mgr_free(mem_alloc_mgr_t* m, void* p) { m->free(m->lbuf, p); }

void mem_slab_mgr_reset(mem_alloc_mgr_t* m) { m->reset(m->lbuf); }

void mem_slab_mgr_exit(mem_alloc_mgr_t* m) { mgr_exit(m); }

void* mem_pool_mgr_alloc(mem_alloc_mgr_t* m, size_t size) { return m->alloc(m->lbuf, size); }

char* mem_pool_mgr_strdup(mem_alloc_mgr_t* m, const char* s) {
    // The NUL is counted, so "abc" takes 4 bytes. s must not be NULL.
    size_t n = strlen(s) + 1;
    auto* p = static_cast<char*>(m->alloc(m->lbuf, n));
    if (p) memcpy(p, s, n);
    return p;
}

void mem_pool_mgr_free(mem_alloc_mgr_t* m, void* p) {
    if (m->free) m->free(m->lbuf, p);
}

void mem_pool_mgr_reset(mem_alloc_mgr_t* m) { m->reset(m->lbuf); }

void mem_pool_mgr_exit(mem_alloc_mgr_t* m) { mgr_exit(m); }
