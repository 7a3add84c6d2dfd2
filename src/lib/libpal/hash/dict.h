// Open-addressing hash tables: dict_t maps keys to values, dict2_t counts how
// many times each key was added. Both probe i = 5i + perturb + 1 (perturb
// starting at the key's 32-bit MurmurHash2 and shifted right by 5 after each
// step), mark deleted slots with a sentinel and grow by doubling at a fill of
// two thirds. Neither table locks: the map facade (pl_map.h) does.
//
// Keys are content keys (mode PL_MODE_COPY_KEY or PL_MODE_STR_KEY, or a key
// function of the caller's: hashed through the key function and compared
// with the compare function) or plain pointer-sized words (hashed over the
// word's bytes, compared by identity). NULL and the all-ones word
// (DICT_KEY_DELETED) mark empty and deleted slots and are refused as keys.
//
// Mode bits read:
//   PL_MODE_COPY_KEY (0x1)     the table keeps its own copy of every string key
//   PL_MODE_FREE_KEY (0x2)     keys are released through key_free_fn, not copied
//   PL_MODE_STR_KEY  (0x10)    string keys
//   PL_MODE_COPY_VAL (0x10000) the table keeps its own copy of every value (a string)
//   PL_MODE_FREE_VAL (0x20000) values are released through value_free_fn
// Removed keys and values are released through key_free_fn / value_free_fn
// (os_free by default) under 0x1 / 0x2 and 0x10000 / 0x20000; a replaced
// value under 0x20000 is handed to value_free_fn unless it is the new value
// itself. NULL values are never handed to a release function.
//
// Deleted slots are purged by a rebuild at the same size once the slots
// filled since the last rebuild (live and deleted) reach two thirds of the
// table, so that insert/delete churn does not lengthen the probes.
#pragma once

#include <cstdint>

#include "libpal/basic/pl_map_opt.h"

#define DICT_KEY_DELETED (reinterpret_cast<void*>(~uintptr_t(0)))
#define DICT_MIN_SIZE 8

struct dict_entry_t {
    void* key;      // NULL: empty; DICT_KEY_DELETED: deleted
    void* value;
    uint32_t hash;
};

struct dict_t {
    pl_mode_t flags;
    uint32_t used;   // slots filled since the last rebuild (deletions do not lower it)
    uint32_t count;  // live keys
    uint32_t size;   // slots, a power of two, at least 8
    dict_entry_t* entries;
    pl_map_key_fn key_fn;
    pl_cmp_fn cmp_fn;
    pl_map_free_fn key_free_fn;
    void* key_free_ctx;
    pl_map_free_fn value_free_fn;
    void* value_free_ctx;
};

struct dict2_entry_t {
    void* key;
    uint64_t count;
    uint32_t hash;
};

struct dict2_t {
    pl_mode_t flags;
    uint32_t used;
    uint32_t count;  // distinct live keys
    uint32_t size;
    dict2_entry_t* entries;
    pl_map_key_fn key_fn;
    pl_cmp_fn cmp_fn;
    pl_map_free_fn key_free_fn;
    void* key_free_ctx;
};

// Node of dict_get_key_list: a copy of one key text (os_malloc).
struct dict_key_node_t {
    char* key;
    dict_key_node_t* next;
};

// ---- Map table ----
// A table of 8 slots with the mode, functions and contexts of opts (NULL
// counts as all zero; NULL functions take the defaults of pl_map_opt.h).
// NULL when an allocation fails.
dict_t* dict_new(const pl_map_opt_t* opts);
dict_t* dict_new_flags(pl_mode_t flags);
// Inserts the key or replaces the value of a present key (which keeps its
// stored key). 0, or -1 for a NULL key or a failure.
int dict_set(dict_t* d, const void* key, const void* value);
// The key's value, or def when d or key is NULL or the key is absent.
void* dict_get(dict_t* d, const void* key, void* def);
// Removes the key; 0, or -1 when it is absent.
int dict_del(dict_t* d, const void* key);
uint32_t dict_count(const dict_t* d);
// From slot pos on, the first live slot: stores its key and value and returns
// the position after it; -1 when none is left (both outputs NULL), and -1
// without storing when d or an output is NULL or pos is negative. A walk
// starts at 0. Deleting the reported key keeps the walk valid; an insertion
// may rebuild the table.
int dict_iter(const dict_t* d, int pos, void** key_out, void** value_out);
// A new list with a copy of every key text, in slot order (NULL for an empty
// table); returns the number of keys, or -1 (list NULL) when a copy fails or
// the table holds word keys. Released by dict_key_list_free.
int dict_get_key_list(const dict_t* d, dict_key_node_t** list_out);
void dict_key_list_free(dict_key_node_t* list);
// Releases the live keys and values as the mode says, then the table.
void dict_exit(dict_t* d);

// ---- Set table ----
dict2_t* dict2_new(const pl_map_opt_t* opts);
dict2_t* dict2_new_flags(pl_mode_t flags);
void dict2_exit(dict2_t* d);
// A new key gets count 1, a present one's count grows by 1. 0, or -1 for a
// NULL key or a failure.
int dict2_add(dict2_t* d, const void* key);
// As dict2_add; returns the stored key (the table's copy under 0x1), NULL on
// failure.
void* dict2_add_get(dict2_t* d, const void* key);
int dict2_exist(dict2_t* d, const void* key);
// The stored key, or NULL.
void* dict2_get(dict2_t* d, const void* key);
// Removes the key whatever its count; 0, or -1 when absent.
int dict2_del(dict2_t* d, const void* key);
// Lowers the count by 1, removing the key at count 1; 0, or -1 when absent.
int dict2_dec(dict2_t* d, const void* key);
uint32_t dict2_count(const dict2_t* d);
// As dict_iter; count_out (optional) receives the key's count.
int dict2_iter(const dict2_t* d, int pos, void** key_out, uint64_t* count_out);

// ---- Internals ----
// The key's slot, the slot where it would go, or NULL when neither was met
// within size probes. *hash_out receives the key's hash.
dict_entry_t* dict_lookup(dict_t* d, const void* key, uint32_t* hash_out);
dict2_entry_t* dict2_lookup(dict2_t* d, const void* key, uint32_t* hash_out);
// Rebuilds the slot array: larger when the live keys need it, else at the
// same size when deleted slots are to be purged. 0 or -1.
int dict_resize(dict_t* d);
int dict2_resize(dict2_t* d);
// os_malloc copy of a text; NULL for NULL or a failed allocation.
char* dict_key_dup(const char* s);
