// Ordered map from string keys to text or pointer values, one allocation per
// entry, in insertion order or sorted by key (binary search).
//
// Mode bits (pl_mode_t) honoured:
//   PL_MODE_COPY_KEY  (0x1)     keys are copied into the entry block; without
//                               it the entry holds the caller's key pointer
//                               and init adds PL_MODE_KEY_PTR (0x40) when none
//                               of the bits 0x1 to 0x8 is set
//   PL_MODE_COPY_VAL  (0x10000) values are texts copied into the entry block;
//                               without it the entry holds a value pointer
//   PL_MODE_FREE_VAL  (0x20000) pointer values are owned: released with
//                               os_free when their entry is removed or the
//                               value replaced (ignored with 0x10000)
//   PL_MODE_NO_DUP    (0x200)   str_map_add does not add a present key
//   PL_MODE_SORTED    (0x400)   entries stay in key order, lookups bisect
//   PL_MODE_NOCASE    (0x80)    the order ignores case (lookups still match
//                               keys exactly)
//
// Entry blocks: copied key and value: "key\0value\0"; copied key only:
// "key\0" followed by the value pointer's bytes at whatever alignment that
// gives; copied value only: key pointer, "value\0"; neither: key pointer,
// value pointer.
#pragma once

#include <cstdint>

#include "libpal/basic/pl_mode.h"

struct str_map_t {
    void** items;    // entry blocks; same first four fields as str_array_t
    uint32_t count;
    uint32_t alloc;
    pl_mode_t mode;
};

int str_map_init(str_map_t* m, pl_mode_t mode);
str_map_t* str_map_new(pl_mode_t mode);
void str_map_clear(str_map_t* m);
void str_map_destroy(str_map_t* m);
void str_map_free(str_map_t* m);
// Sets PL_MODE_SORTED and sorts the entries by key.
void str_map_sort(str_map_t* m);
// Adds an entry without looking for the key; 0 or -1.
int _str_map_add_impl(str_map_t* m, const char* key, const void* value);
// With PL_MODE_NO_DUP and the key present: 0, nothing added.
int str_map_add(str_map_t* m, const char* key, const void* value);
// Adds the key, or replaces its value; 0 or -1.
int str_map_set(str_map_t* m, const char* key, const void* value);
// Position of the key, or -1.
int str_map_find(const str_map_t* m, const char* key);
// The key's value (text or pointer), NULL when absent.
void* str_map_get(const str_map_t* m, const char* key);
// Releases the key's entry and closes the gap; 0, or -1 when absent.
int str_map_del(str_map_t* m, const char* key);
// Key / value at position i, NULL when i >= count.
const char* str_map_get_key(const str_map_t* m, uint32_t i);
void* str_map_get_val(const str_map_t* m, uint32_t i);
// Releases the entry at i (and its owned value) and leaves a NULL slot: the
// caller refills the slot or clears the map before using it again.
void str_map_item_free(str_map_t* m, uint32_t i);
// Logs every entry at info; meant for maps whose values are texts.
void str_map_dump(const str_map_t* m);

// Binary search over sorted entry blocks (exact comparison): position of the
// key, or -1. str_bsearch_key: blocks that begin with the key text;
// str_bsearch_key_ptr: blocks that begin with a key pointer.
int str_bsearch_key(void* const* items, uint32_t count, const char* key);
int str_bsearch_key_ptr(void* const* items, uint32_t count, const char* key);
