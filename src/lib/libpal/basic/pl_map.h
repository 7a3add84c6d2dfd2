// Maps and sets: one interface in front of the hash tables (dict_t,
// dict2_t) and the AVL trees (avl_t, avl_set_t), chosen by the options
// record, with an optional non-recursive mutex.
//
// With a mutex, pl_map_set, pl_map_del, pl_map_get, pl_map_get_def,
// pl_map_foreach, pl_set_add, pl_set_add_get, pl_set_del, pl_set_dec,
// pl_set_get and pl_set_exist hold it for their whole call. The counts, the
// walks, pl_map_get_nolock and pl_map_get_at take no lock: callers hold
// pl_map_lock / pl_set_lock around them while other threads may change the
// container. pl_map_foreach's function must not call a locking operation of
// the same map.
#pragma once

#include <cstdint>

#include "libpal/basic/avl.h"
#include "libpal/basic/os_lock.h"
#include "libpal/basic/pl_map_opt.h"
#include "libpal/hash/dict.h"

struct pl_map_t {
    int32_t type;        // PL_MAP_TYPE_HASH or PL_MAP_TYPE_AVL
    void* backend;       // dict_t / dict2_t, or avl_t / avl_set_t
    os_mutex_t* mutex;   // NULL without the lock option
};
typedef pl_map_t pl_set_t;

// Walk record, owned by the caller and zeroed by the first step. The walk is
// over when key is NULL.
struct pl_map_iter_t {
    union {
        int64_t pos;      // hash table: next slot position, negative at the end
        avl_iter_t avl;   // AVL tree walk state
    } cursor;
    void* key;
    void* value;          // maps
    uint64_t count;       // sets
};

typedef void (*pl_map_foreach_fn)(void* user, void* key, void* value);

// ---- Maps ----
// NULL opts counts as all zero. NULL for an unknown type or when the back
// end, the handle or the mutex cannot be made.
pl_map_t* pl_map_new(const pl_map_opt_t* opts);
// A hash table with the mode, no mutex.
pl_map_t* pl_map_new_flags(pl_mode_t mode);
void pl_map_free(pl_map_t* m);
void pl_map_lock(pl_map_t* m);
void pl_map_unlock(pl_map_t* m);
// Inserts or replaces. Hash table: 0 or -1. AVL tree: 0 when a node was
// added, -1 when the key was already there (its value replaced all the same)
// or no node could be made.
int pl_map_set(pl_map_t* m, const void* key, const void* value);
// 0, or -1 when absent.
int pl_map_del(pl_map_t* m, const void* key);
void* pl_map_get_nolock(pl_map_t* m, const void* key);
void* pl_map_get(pl_map_t* m, const void* key);
// pl_map_get, or def when that gives NULL.
void* pl_map_get_def(pl_map_t* m, const void* key, void* def);
uint64_t pl_map_count(pl_map_t* m);
// Walks: slot order for the hash table (dir unused), ascending (dir 0) or
// descending (dir 1) for the tree. 0 while the record holds an entry, -1 at
// the end.
int pl_map_iter_first(pl_map_t* m, pl_map_iter_t* it, int dir);
int pl_map_iter_next(pl_map_t* m, pl_map_iter_t* it);
// Calls fn(user, key, value) for every entry in walk order under the lock;
// returns 0.
int pl_map_foreach(pl_map_t* m, pl_map_foreach_fn fn, void* user);
// The n-th entry (from 0) of a walk with dir 0: 0, or -1 when there are not
// that many.
int pl_map_get_at(pl_map_t* m, uint64_t n, void** key_out, void** value_out);

// ---- Sets ----
pl_set_t* pl_set_new(const pl_map_opt_t* opts);
pl_set_t* pl_set_new_flags(pl_mode_t mode);
void pl_set_free(pl_set_t* s);
void pl_set_lock(pl_set_t* s);
void pl_set_unlock(pl_set_t* s);
// Counts one more addition of the key; 0, or -1 for a NULL key or a failure.
int pl_set_add(pl_set_t* s, const void* key);
// As pl_set_add; the stored key, or NULL.
void* pl_set_add_get(pl_set_t* s, const void* key);
// Removes the key whatever its count; 0, or -1 when absent.
int pl_set_del(pl_set_t* s, const void* key);
// Lowers the key's count, removing it at 1; 0, or -1 when absent.
int pl_set_dec(pl_set_t* s, const void* key);
// The stored key, or NULL.
void* pl_set_get(pl_set_t* s, const void* key);
int pl_set_exist(pl_set_t* s, const void* key);
// Distinct keys.
uint64_t pl_set_count(pl_set_t* s);
// Walks as for maps; key and count into the record.
int pl_set_iter_first(pl_set_t* s, pl_map_iter_t* it, int dir);
int pl_set_iter_next(pl_set_t* s, pl_map_iter_t* it);
