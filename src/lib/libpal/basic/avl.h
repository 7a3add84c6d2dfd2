// Height-balanced binary search trees: avl_t maps keys to values, avl_set_t
// counts how often each key was added. Nodes come from a slab and key and
// value copies from a pool (libpal/memory/mem_alloc_mgr.h), so that releasing
// the tree gives everything back at once. Walks go in ascending or
// descending key order with an explicit stack held in the caller's
// avl_iter_t. No locking: the map facade (pl_map.h) does that.
//
// Mode bits read:
//   PL_MODE_COPY_KEY    (0x1)     the tree keeps a pool copy of every key (a string)
//   PL_MODE_STR_KEY     (0x10)    string keys for the default comparator
//   PL_MODE_COPY_VAL    (0x10000) the tree keeps a pool copy of every value (a string)
//   PL_MODE_FREE_VAL    (0x20000) values are released with os_free
//   PL_MODE_FREE_VAL_FN (0x40000) values are released through value_free_fn
// A value replaced by itself (the same pointer) is not released.
//
// Under a string comparator the map functions must not be given a NULL key;
// the set functions treat a NULL key as absent and refuse to add it.
#pragma once

#include <cstdint>

#include "libpal/basic/pl_map_opt.h"
#include "libpal/memory/mem_alloc_mgr.h"

#define AVL_ITER_STACK_MAX 100

struct avl_node_t {
    void* key;
    void* value;            // set trees: the key's count (unsigned 32-bit) in this word
    avl_node_t* child[2];   // 0 left (smaller keys), 1 right
    int32_t balance;        // height(right) - height(left): -1, 0 or +1
};

struct avl_t {
    pl_mode_t mode;
    pl_cmp_fn cmp;
    pl_map_free_fn value_free_fn;
    void* value_free_ctx;
    mem_alloc_mgr_t* hslab;  // nodes
    mem_alloc_mgr_t* hpool;  // key and value copies
    avl_node_t* root;
    uint64_t count;          // nodes
};

struct avl_set_t {
    pl_mode_t mode;
    pl_cmp_fn cmp;
    mem_alloc_mgr_t* hslab;
    mem_alloc_mgr_t* hpool;
    avl_node_t* root;
    uint64_t count;          // distinct keys
};

// Walk state; node NULL means the walk is over.
struct avl_iter_t {
    void* key;
    void* value;             // map trees only
    avl_node_t* node;
    avl_node_t* stack[AVL_ITER_STACK_MAX];
    int32_t depth;
    int32_t dir;             // 0 ascending, 1 descending
};

// ---- Map tree ----
// NULL opts counts as all zero. The comparator is opts->cmp_fn, or
// cmp_key_get_proc(mode, NULL). NULL (with a failed-check log line) when the
// tree, its slab or its pool cannot be made.
avl_t* avl_new(const pl_map_opt_t* opts);
// Adds a node, or replaces the key and value of the equal key's node: 1 when
// a node was added, 0 when one was updated or nothing could be made (a
// failed copy leaves the tree unchanged).
int avl_insert(avl_t* t, const void* key, const void* value);
void* avl_get(avl_t* t, const void* key);
avl_node_t* avl_find(avl_t* t, const void* key);
// 1 when a node was removed, 0 when none had the key.
int avl_del(avl_t* t, const void* key);
uint64_t avl_count(const avl_t* t);
void avl_iter_first(avl_iter_t* it, avl_t* t, int dir);
void avl_iter_next(avl_iter_t* it);
void avl_exit(avl_t* t);
// 1 when every balance equals its height difference and lies in -1..+1, the
// keys ascend strictly and the nodes number count; else 0.
int avl_check(avl_t* t);

// ---- Set tree ----
avl_set_t* avl_set_new(const pl_map_opt_t* opts);
// 1 when the key was counted, 0 for a NULL key or no node.
int avl_set_add(avl_set_t* s, const void* key);
// The stored key, or NULL.
void* avl_set_add_get(avl_set_t* s, const void* key);
void* avl_set_get(avl_set_t* s, const void* key);
avl_node_t* avl_set_find(avl_set_t* s, const void* key);
// Removes the key whatever its count: 1 when it was there, else 0.
int avl_set_del(avl_set_t* s, const void* key);
// Lowers the key's count, removing it at 1: 1 when it was there, else 0.
int avl_set_dec(avl_set_t* s, const void* key);
uint64_t avl_set_count(const avl_set_t* s);
void avl_set_iter_first(avl_iter_t* it, avl_set_t* s, int dir);
void avl_set_iter_next(avl_iter_t* it);
void avl_set_exit(avl_set_t* s);
int avl_set_check(avl_set_t* s);
// The count a set node holds.
uint32_t avl_set_node_count(const avl_node_t* n);

// ---- Internals ----
// Rebalances after the side a (+1 right, -1 left) of the node at *link grew
// one level; returns the balance of the node that ends up at *link.
int avl_rebalance(avl_node_t** link, int a);
