// Options record of the maps and sets and the function shapes their back
// ends call: the hash tables (libpal/hash/dict.h) and the AVL trees
// (libpal/basic/avl.h) are both made from it, and pl_map.h puts them behind
// one interface.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/basic/pl_mode.h"
#include "libpal/basic/pl_sort.h"

// Turns a key into the bytes to hash: returns the bytes and stores their
// length in *len.
typedef const void* (*pl_map_key_fn)(const void* key, size_t* len);
// Releases a key or a value: fn(ctx, p).
typedef void (*pl_map_free_fn)(void* ctx, void* p);

// Back ends chosen by pl_map_opt_t.type.
enum : int32_t {
    PL_MAP_TYPE_DEFAULT = 0,  // the hash table
    PL_MAP_TYPE_HASH = 1,
    PL_MAP_TYPE_AVL = 2,
};

// Creation options, thirteen words in this order. An all-zero record is a
// hash table of word keys without a mutex.
struct pl_map_opt_t {
    int32_t type;                  // 0 or 1 hash table, 2 AVL tree; anything else fails
    pl_mode_t mode;                // mode word handed to the back end
    int32_t lock;                  // non-zero: the handle gets a mutex
    int32_t slab_kind;             // AVL node slab allocator kind (only 0)
    int32_t pool_kind;             // AVL copy pool allocator kind (only 0)
    intptr_t reserved;             // not read
    void* allocator;               // handed to both AVL allocators
    pl_map_key_fn key_fn;          // hash table; NULL: pl_map_key_str
    pl_cmp_fn cmp_fn;              // NULL: strcmp (hash), cmp_key_get_proc of the mode (AVL)
    pl_map_free_fn key_free_fn;    // hash table; NULL: pl_map_free_cb
    void* key_free_ctx;
    pl_map_free_fn value_free_fn;  // NULL: pl_map_free_cb (hash); the AVL tree calls it under 0x40000 only
    void* value_free_ctx;
};

// Default functions of the back ends.
// The key as a text and its strlen; a NULL key gives NULL and length 0.
const void* pl_map_key_str(const void* key, size_t* len);
// strcmp of two texts.
int pl_map_key_cmp(const void* a, const void* b);
// Ignores ctx and releases p with os_free.
void pl_map_free_cb(void* ctx, void* p);
