// Generic array of fixed-size items, the six typed arrays, the pointer
// vector and the growth rule of the string containers.
//
// pl_array_t and the typed arrays keep one slot more than their capacity,
// and every slot from count to the end of the buffer is zero: a slot handed
// out by a push is zeroed, and removals zero what they vacate. Indexes are
// unsigned 32-bit; where an operation says so, (uint32_t)-1 means the last
// item (erase) or "to the end" (erase_range). None of these locks, except a
// ptr_vector_t with locked set.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/basic/os_lock.h"
#include "libpal/basic/pl_mode.h"
#include "libpal/basic/pl_sort.h"

// ---- generic array ---------------------------------------------------------

struct pl_array_t {
    void* data;          // alloc + 1 slots of item_size bytes
    uint32_t count;      // items in use
    uint32_t alloc;      // capacity in items
    uint32_t item_size;  // bytes per item
};

// capacity 0 gives 8. NULL when an allocation fails.
pl_array_t* pl_array_new(uint32_t capacity, uint32_t item_size);
void pl_array_free(pl_array_t* a);
// New zeroed slot at the end, NULL when growth fails.
void* pl_array_push_slot(pl_array_t* a);
// Copies item_size bytes into a new end slot: the slot, or NULL.
void* pl_array_push(pl_array_t* a, const void* item);
int pl_array_push_back(pl_array_t* a, const void* item);
// index > count: -1; index == count appends.
int pl_array_insert(pl_array_t* a, uint32_t index, const void* item);
// Empty array: 0, nothing happens; index >= count: -1; (uint32_t)-1 = last.
int pl_array_erase(pl_array_t* a, uint32_t index);
// n is cut to count - index; (uint32_t)-1 = to the end.
int pl_array_erase_range(pl_array_t* a, uint32_t index, uint32_t n);
// Erases the first byte-equal item: its former index, or -1.
int pl_array_remove(pl_array_t* a, const void* item);
void* pl_array_get(const pl_array_t* a, uint32_t index);
int pl_array_find(const pl_array_t* a, const void* item);
int pl_array_count(const pl_array_t* a, const void* item);
void pl_array_clear(pl_array_t* a);
// cmp(item a, item b): negative, 0 or positive.
void pl_array_sort(pl_array_t* a, pl_cmp_fn cmp);
void pl_array_reverse(pl_array_t* a);
// Sorted array: index of an item for which cmp(key, item) is 0, or -1.
int pl_array_bsearch(const pl_array_t* a, const void* key, pl_cmp_fn cmp);

// ---- typed arrays ----------------------------------------------------------
//
// Sixteen operations per family; capacity 0 at _new means 8. Results: 0 or
// -1 (bad index, failed growth), an index or -1 for remove/find/bsearch.

#define PL_TYPED_ARRAY_DECL(prefix, type_t, elem_t)                                  \
    struct type_t {                                                                 \
        elem_t* data;                                                               \
        uint32_t count;                                                             \
        uint32_t alloc;                                                             \
    };                                                                              \
    type_t* prefix##new(uint32_t capacity);                                         \
    int prefix##push(type_t* a, elem_t v);                                          \
    int prefix##insert(type_t* a, uint32_t index, elem_t v);                        \
    int prefix##erase(type_t* a, uint32_t index);                                   \
    int prefix##erase_range(type_t* a, uint32_t index, uint32_t n);                 \
    int prefix##remove(type_t* a, elem_t v);                                        \
    int prefix##find(const type_t* a, elem_t v);                                    \
    int prefix##count(const type_t* a, elem_t v);                                   \
    void prefix##free(type_t* a);                                                   \
    void prefix##clear(type_t* a);                                                  \
    void prefix##sort(type_t* a, int descending);                                   \
    int prefix##is_sorted(const type_t* a);                                         \
    void prefix##reverse(type_t* a);                                                \
    void prefix##unique(type_t* a);                                                 \
    int prefix##bsearch(const type_t* a, elem_t key);                               \
    int prefix##get(const type_t* a, uint32_t index, elem_t* out);

PL_TYPED_ARRAY_DECL(pl_char_array_, pl_char_array_t, int8_t)
PL_TYPED_ARRAY_DECL(pl_int_array_, pl_int_array_t, int32_t)
PL_TYPED_ARRAY_DECL(pl_u16_array_, pl_u16_array_t, uint16_t)
PL_TYPED_ARRAY_DECL(pl_u32_array_, pl_u32_array_t, uint32_t)
PL_TYPED_ARRAY_DECL(pl_u64_array_, pl_u64_array_t, uint64_t)
// The pointer array never owns its pointees.
PL_TYPED_ARRAY_DECL(pl_ptr_array_, pl_ptr_array_t, void*)

#undef PL_TYPED_ARRAY_DECL

// Sorts the pointer elements with a caller comparator (two element pointers).
void pl_ptr_array_sort_by(pl_ptr_array_t* a, pl_cmp_fn cmp);

// Index of key in a plain int buffer, or -1.
int pl_int_find(const int32_t* values, uint32_t count, int32_t key);

// Growth rule of the string containers: items_field is the address of the
// caller's item pointer (e.g. &v->items), alloc its capacity word. New
// capacity: 64 from 0, x4 below 65536, else x2; the buffer is reallocated to
// capacity * item_size bytes, the added space not zeroed. 0, or -1 when the
// reallocation fails (buffer and capacity unchanged).
int pl_array_grow(void* items_field, uint32_t* alloc, size_t item_size);

// ---- pointer vector --------------------------------------------------------

// The creator sets flags and locked before init (a zeroed vector has
// neither). Only PL_MODE_NO_DUP (0x200) of flags is honoured. With locked
// set every operation but init, exit and reset holds the vector's mutex, so
// a duplicate check and the append that follows it are one step.
struct ptr_vector_t {
    void** items;       // same layout as pl_ptr_array_t for the first three fields
    uint32_t count;
    uint32_t alloc;
    pl_mode_t flags;
    uint32_t locked;
    os_mutex_t* mutex;  // created by init when locked is set
};

// capacity 0 means 16; -1 when an allocation fails.
int ptr_vector_init(ptr_vector_t* v, uint32_t capacity);
int ptr_vector_init_default(ptr_vector_t* v);
int ptr_vector_exit(ptr_vector_t* v);
int ptr_vector_reset(ptr_vector_t* v);
// With PL_MODE_NO_DUP and p present: 0, nothing added, index not written.
int ptr_vector_add2(ptr_vector_t* v, void* p, uint32_t* index);
int ptr_vector_add(ptr_vector_t* v, void* p);
// index >= count: -1; else *out = the pointer (out may be NULL), erased, 0.
int ptr_vector_take(ptr_vector_t* v, uint32_t index, void** out);
int ptr_vector_remove_at(ptr_vector_t* v, uint32_t index);
// Erases the first occurrence: its index, or -1.
int ptr_vector_remove(ptr_vector_t* v, const void* p);
// Erases the first n pointers ((uint32_t)-1 or more than count: all); 0.
int ptr_vector_erase_head(ptr_vector_t* v, uint32_t n);
void* ptr_vector_get(ptr_vector_t* v, uint32_t index);
int ptr_vector_set(ptr_vector_t* v, uint32_t index, void* p);
int ptr_vector_find(ptr_vector_t* v, const void* p);
// n > capacity: buffer of exactly n pointers, 0; otherwise (or when the
// reallocation fails) -1 and nothing changes.
int ptr_vector_reserve(ptr_vector_t* v, uint32_t n);
int ptr_vector_clear(ptr_vector_t* v);
