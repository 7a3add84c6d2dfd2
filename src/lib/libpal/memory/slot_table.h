// Table of pointer slots that reuses emptied slots, so that the index of an
// entry stays the entry's for its lifetime (descriptor numbers, handles).
#pragma once

#include <cstdint>

#include "libpal/basic/os_lock.h"

struct slot_table_t {
    void** slots;       // NULL marks an empty slot
    uint32_t used;      // one past the highest slot ever filled; never lowered
    uint32_t capacity;  // slots in the array
    int locked;         // set by the owner before init: every operation holds the mutex
    os_mutex_t* mutex;  // made by init when locked is set
};

// Results are 0 or -1 unless said otherwise.
int slot_table_init(slot_table_t* t);
void slot_table_exit(slot_table_t* t);
// p goes into the lowest empty slot, growing the array (twice the capacity)
// when none is empty; its index goes to index when asked.
int slot_table_add2(slot_table_t* t, void* p, uint32_t* index);
int slot_table_add(slot_table_t* t, void* p);
// Adds the pointers up to the NULL that ends the list, stopping at the first
// failure; the last result.
int slot_table_add_list(slot_table_t* t, ...);
// i < used: the pointer goes to out (when given) and the slot is emptied.
int slot_table_take(slot_table_t* t, uint32_t i, void** out);
int slot_table_remove_at(slot_table_t* t, uint32_t i);
// Empties the lowest slot that holds p.
int slot_table_remove(slot_table_t* t, const void* p);
// The pointer in slot i when i < used, else NULL.
void* slot_table_get(slot_table_t* t, uint32_t i);
int slot_table_set(slot_table_t* t, uint32_t i, void* p);
// The lowest index whose slot holds p, or -1.
int64_t slot_table_find(slot_table_t* t, const void* p);
// Grows the array to exactly n slots when the capacity is below n; -1 when
// that fails and also when the capacity is already n or more.
int slot_table_reserve(slot_table_t* t, uint32_t n);
