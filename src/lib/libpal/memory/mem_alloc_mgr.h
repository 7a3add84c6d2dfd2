// Allocator objects over an lbuf: a slab of fixed-size items and a pool of
// variable-size blocks. Everything a manager hands out belongs to its lbuf,
// so that reset or exit releases all of it in one call. A manager adds no
// lock of its own; its lbuf's mutex serialises concurrent use.
#pragma once

#include <cstddef>

#include "libpal/memory/lbuf.h"

// The operations a manager calls with its lbuf. A slab's alloc ignores size.
typedef void* (*mem_alloc_fn)(lbuf_t* lb, size_t size);
typedef void (*mem_free_fn)(lbuf_t* lb, void* p);
typedef void (*mem_reset_fn)(lbuf_t* lb);
typedef void (*mem_destroy_fn)(lbuf_t* lb);

struct mem_alloc_mgr_t {
    int kind;           // only 0 exists
    lbuf_t* lbuf;       // owns every block
    size_t item_size;   // slab item size; 0 for a pool
    mem_alloc_fn alloc;
    mem_free_fn free;
    mem_reset_fn reset;
    mem_destroy_fn destroy;
};

// kind must be 0 (anything else stops the process); allocator is accepted
// and not used. NULL when memory runs out.
mem_alloc_mgr_t* mem_slab_mgr_init(int kind, void* allocator, size_t item_size);
mem_alloc_mgr_t* mem_pool_mgr_init(int kind, void* allocator);

void* mem_slab_mgr_alloc(mem_alloc_mgr_t* m);
void* mem_slab_mgr_alloc0(mem_alloc_mgr_t* m);
void mem_slab_mgr_free(mem_alloc_mgr_t* m, void* p);
void mem_slab_mgr_reset(mem_alloc_mgr_t* m);
void mem_slab_mgr_exit(mem_alloc_mgr_t* m);

void* mem_pool_mgr_alloc(mem_alloc_mgr_t* m, size_t size);
char* mem_pool_mgr_strdup(mem_alloc_mgr_t* m, const char* s);
void mem_pool_mgr_free(mem_alloc_mgr_t* m, void* p);
void mem_pool_mgr_reset(mem_alloc_mgr_t* m);
void mem_pool_mgr_exit(mem_alloc_mgr_t* m);
