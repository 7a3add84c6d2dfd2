// Pointer slots with stable indexes.
#include "libpal/memory/slot_table.h"

#include <cstdarg>

#include "libpal/basic/pl_alloc.h"

namespace {

// Keeps pointers in one array where NULL means empty, so an entry stays at its index while others
// come and go. An add scans from slot 0 and doubles the array when nothing is free. Lookups and
// removals look only below the used mark. Init and exit take no guard, so neither may overlap
// another call on the same table.
constexpr uint32_t kFirstCapacity = 16;

struct table_guard : os_mutex_guard {
    explicit table_guard(slot_table_t* t) : os_mutex_guard(t->locked ? t->mutex : nullptr) {}
};

// Caller holds the guard.
int grow_to(slot_table_t* t, uint32_t n) {
    // The counts are widened to size_t before the multiplication, so the byte sizes are not
    // computed in 32 bits.
    auto* s = static_cast<void**>(
        os_realloc_clear(t->slots, size_t{t->capacity} * sizeof(void*), size_t{n} * sizeof(void*)));
    if (!s) return -1;
    t->slots = s;
    t->capacity = n;
    return 0;
}

}  // namespace

int slot_table_init(slot_table_t* t) {
    t->used = 0;
    t->capacity = 0;
    t->mutex = nullptr;
    t->slots = static_cast<void**>(os_calloc(kFirstCapacity, sizeof(void*)));
    if (!t->slots) return -1;
    if (t->locked) {
        t->mutex = mutex_malloc();
        if (!t->mutex) {
            os_free(t->slots);
            t->slots = nullptr;
            return -1;
        }
    }
    // Set last, so a failed init leaves capacity 0, which makes later adds return -1.
    t->capacity = kFirstCapacity;
    return 0;
}

void slot_table_exit(slot_table_t* t) {
    os_free(t->slots);
    t->slots = nullptr;
    mutex_free(t->mutex);
    t->mutex = nullptr;
    t->used = 0;
    t->capacity = 0;
}

int slot_table_add2(slot_table_t* t, void* p, uint32_t* index) {
    table_guard g(t);
    uint32_t i = 0;
    while (i < t->capacity && t->slots[i]) i++;
    if (i == t->capacity) {
        // Doubling 0 would add no slot, and doubling more than half of UINT32_MAX would wrap.
        if (t->capacity == 0 || t->capacity > UINT32_MAX / 2) return -1;
        if (grow_to(t, t->capacity * 2) != 0) return -1;
    }
    // After a growth i is the old capacity: with 16 full slots, index 16 of 32.
    t->slots[i] = p;
    if (index) *index = i;
    if (i + 1 > t->used) t->used = i + 1;
    return 0;
}

int slot_table_add(slot_table_t* t, void* p) { return slot_table_add2(t, p, nullptr); }

int slot_table_add_list(slot_table_t* t, ...) {
    va_list ap;
    va_start(ap, t);
    int r = 0;
    // The guard is taken for each add, so other threads may get in between; pointers added before
    // a failure stay.
    for (void* p = va_arg(ap, void*); p; p = va_arg(ap, void*)) {
        r = slot_table_add2(t, p, nullptr);
        if (r != 0) break;
    }
    va_end(ap);
    return r;
}

int slot_table_take(slot_table_t* t, uint32_t i, void** out) {
    table_guard g(t);
    // Taking an already empty slot below used succeeds and yields NULL.
    if (i >= t->used) return -1;
    if (out) *out = t->slots[i];
    t->slots[i] = nullptr;
    return 0;
}

int slot_table_remove_at(slot_table_t* t, uint32_t i) { return slot_table_take(t, i, nullptr); }

int slot_table_remove(slot_table_t* t, const void* p) {
    table_guard g(t);
    for (uint32_t i = 0; i < t->used; i++) {
        if (t->slots[i] == p) {
            t->slots[i] = nullptr;
            return 0;
        }
    }
    return -1;
}

void* slot_table_get(slot_table_t* t, uint32_t i) {
    table_guard g(t);
    return i < t->used ? t->slots[i] : nullptr;
}

int slot_table_set(slot_table_t* t, uint32_t i, void* p) {
    table_guard g(t);
    if (i >= t->used) return -1;
    t->slots[i] = p;
    return 0;
}

int64_t slot_table_find(slot_table_t* t, const void* p) {
    table_guard g(t);
    for (uint32_t i = 0; i < t->used; i++) {
        if (t->slots[i] == p) return i;
    }
    return -1;
}

int slot_table_reserve(slot_table_t* t, uint32_t n) {
    table_guard g(t);
    if (t->capacity >= n) return -1;
    return grow_to(t, n);
}
