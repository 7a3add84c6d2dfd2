/*
 * Implements growable arrays on top of raw byte moves: one for items of any size, one template
 * instantiated for several element types, and a vector of pointers that can carry its own mutex.
 * Adding an item first makes room through grow_full and then, for an insertion, shifts the items
 * behind it; erasing closes the gap and zeroes the slots set free, so unused slots stay zero.
 * Sorting and binary search are handed to shared routines, and a search needs the array sorted to
 * match its comparator. The generic and typed arrays take no lock. A vector's locked field must be
 * set before its initialisation, which reads it to decide on a mutex.
 */
#include "libpal/basic/pl_array.h"

#include <algorithm>
#include <cstring>

#include "libpal/basic/pl_alloc.h"

namespace {

constexpr uint32_t kTypedDefault = 8;    // typed arrays (and pl_array_t) created with capacity 0
constexpr uint32_t kVectorDefault = 16;  // pointer vectors

// Grows a full buffer by doubling its capacity: the buffer is reallocated to
// new capacity + 1 slots and every slot from count on is zeroed. A capacity
// of 0 becomes def_cap. Nothing changes on failure.
template <typename P>
int grow_full(P& data, uint32_t count, uint32_t& alloc, size_t isz, uint32_t def_cap) {
    if (count < alloc) return 0;
    // The doubling is done in 64 bits so that it cannot wrap: 8 becomes 16, while 0x80000000
    // becomes 0x100000000 and is refused by the next test.
    uint64_t na = alloc ? uint64_t{alloc} * 2 : def_cap;
    if (na >= UINT32_MAX) return -1;
    size_t bytes;
    if (__builtin_mul_overflow(static_cast<size_t>(na + 1), isz, &bytes)) return -1;
    void* p = os_realloc(data, bytes);
    if (!p) return -1;
    size_t used = size_t{count} * isz;
    // realloc leaves the added bytes undefined. Zeroing them, the extra slot included, keeps a
    // zero item behind the last one even when the array is full.
    memset(static_cast<char*>(p) + used, 0, bytes - used);
    // The caller's fields change only now, after the last step that can fail; until then they
    // still describe the old buffer.
    data = static_cast<P>(p);
    alloc = static_cast<uint32_t>(na);
    return 0;
}

// Opens a slot at index (index <= count, room for one more item) by moving
// the items behind it up one slot.
void open_slot(char* base, uint32_t count, uint32_t index, size_t isz) {
    // Source and destination overlap, hence memmove. With count 5 and index 2, items 2 to 4 move
    // to 3 to 5, and slot 2 keeps its old bytes until the caller overwrites it. With index equal
    // to count nothing moves.
    memmove(base + (size_t{index} + 1) * isz, base + size_t{index} * isz, size_t{count - index} * isz);
}

// The erase rules shared by every array: (uint32_t)-1 = last; empty: 0,
// nothing happens; index >= count: -1. The vacated slots at the end are
// zeroed.
int erase_range_bytes(char* base, uint32_t& count, uint32_t index, uint32_t n, size_t isz) {
    // This test comes first, so an empty array answers 0 for any index, even one that would
    // otherwise be out of range.
    if (count == 0) return 0;
    if (index >= count) return -1;
    // An n reaching past the end is cut, so a huge n means "to the end". With count 10, index 2
    // and n 3, the tail is 5: items 5 to 9 move to 2 to 6, slots 7 to 9 are zeroed and count
    // becomes 7.
    n = std::min(n, count - index);
    uint32_t tail = count - index - n;
    memmove(base + size_t{index} * isz, base + (size_t{index} + n) * isz, size_t{tail} * isz);
    memset(base + (size_t{count} - n) * isz, 0, size_t{n} * isz);
    count -= n;
    return 0;
}

int erase_one_bytes(char* base, uint32_t& count, uint32_t index, size_t isz) {
    if (count == 0) return 0;
    // Only the single-item erase knows this "last" value; erase_range_bytes given the same index
    // on a non-empty array returns -1.
    if (index == UINT32_MAX) index = count - 1;
    return erase_range_bytes(base, count, index, 1, isz);
}

void reverse_bytes(char* base, uint32_t count, size_t isz) {
    // Also guards the count - 1 below, which would wrap for an empty array. With an odd count the
    // middle item stays where it is.
    if (count < 2) return;
    for (uint32_t i = 0, j = count - 1; i < j; i++, j--)
        std::swap_ranges(base + size_t{i} * isz, base + size_t{i + 1} * isz, base + size_t{j} * isz);
}

// Whatever negative value the search returns, callers see -1 for "not found".
int to_index(ssize_t i) { return i < 0 ? -1 : static_cast<int>(i); }

// Comparators of the unsigned 16- and 32-bit families, which the shared
// comparator tables do not cover.
template <typename T>
int cmp_p(const void* a, const void* b) {
    T x = *static_cast<const T*>(a), y = *static_cast<const T*>(b);
    // Compares instead of subtracting, since a 32-bit difference can lose its sign: 1 -
    // 3,000,000,000 wraps to 1,294,967,297 and would rank 1 as the larger.
    return x < y ? -1 : (x > y ? 1 : 0);
}
template <typename T>
int cmp_p_desc(const void* a, const void* b) {
    // Negating cannot overflow, because cmp_p returns only -1, 0 or 1.
    return -cmp_p<T>(a, b);
}
template <typename T>
int cmp2_val(const void* key, const void* elem) {
    // The two arguments differ in kind: key is the value itself packed into a pointer by
    // family::key, while elem is the address of an item. Passing the address of a key would
    // compare the address.
    T x = static_cast<T>(reinterpret_cast<uintptr_t>(key)), y = *static_cast<const T*>(elem);
    return x < y ? -1 : (x > y ? 1 : 0);
}

// Comparators and key passing of each typed family.
template <typename T>
struct family;

// The general template has no definition, so using typed with an element type not listed below
// fails to compile. Signed keys pass through intptr_t, which keeps their sign when widened to a
// pointer.
template <>
struct family<int8_t> {
    static constexpr pl_cmp_fn asc = cmp_pchar, desc = cmp_pchar_desc, find = cmp2_char;
    static const void* key(int8_t v) { return reinterpret_cast<const void*>(static_cast<intptr_t>(v)); }
};
template <>
struct family<int32_t> {
    static constexpr pl_cmp_fn asc = cmp_pint, desc = cmp_pint_desc, find = cmp2_int;
    static const void* key(int32_t v) { return reinterpret_cast<const void*>(static_cast<intptr_t>(v)); }
};
template <>
struct family<uint16_t> {
    static constexpr pl_cmp_fn asc = cmp_p<uint16_t>, desc = cmp_p_desc<uint16_t>, find = cmp2_val<uint16_t>;
    static const void* key(uint16_t v) { return reinterpret_cast<const void*>(static_cast<uintptr_t>(v)); }
};
template <>
struct family<uint32_t> {
    static constexpr pl_cmp_fn asc = cmp_p<uint32_t>, desc = cmp_p_desc<uint32_t>, find = cmp2_val<uint32_t>;
    static const void* key(uint32_t v) { return reinterpret_cast<const void*>(static_cast<uintptr_t>(v)); }
};
template <>
struct family<uint64_t> {
    static_assert(sizeof(uint64_t) <= sizeof(void*), "64-bit keys travel in a pointer");
    static constexpr pl_cmp_fn asc = cmp_pu64, desc = cmp_pu64_desc, find = cmp2_u64;
    static const void* key(uint64_t v) { return reinterpret_cast<const void*>(static_cast<uintptr_t>(v)); }
};
template <>
struct family<void*> {
    static constexpr pl_cmp_fn asc = cmp_puptr, desc = cmp_puptr_desc, find = cmp2_uptr;
    static const void* key(void* v) { return v; }
};

// The sixteen operations of a typed array A whose elements are T.
template <typename A, typename T>
struct typed {
    using F = family<T>;
    static constexpr size_t isz = sizeof(T);

    static char* bytes(const A* a) { return reinterpret_cast<char*>(a->data); }

    static A* make(uint32_t capacity) {
        if (capacity == 0) capacity = kTypedDefault;
        // The largest value is refused here as in grow_full, which keeps every valid index of
        // these arrays below the UINT32_MAX that erase reads as "last".
        if (capacity == UINT32_MAX) return nullptr;
        A* a = static_cast<A*>(os_malloc0(sizeof(A)));
        if (!a) return nullptr;
        // One slot more than the capacity is allocated and zeroed, the same layout grow_full
        // produces. Count starts at 0 because the header block was zeroed too.
        a->data = static_cast<T*>(os_calloc(size_t{capacity} + 1, isz));
        if (!a->data) {
            os_free(a);
            return nullptr;
        }
        a->alloc = capacity;
        return a;
    }
    static int insert(A* a, uint32_t index, T v) {
        // index may equal count, which appends. Testing it before the growth means a bad index
        // changes nothing.
        if (index > a->count) return -1;
        if (grow_full(a->data, a->count, a->alloc, isz, kTypedDefault) != 0) return -1;
        // bytes(a) must be evaluated after grow_full, which may have moved the buffer.
        open_slot(bytes(a), a->count, index, isz);
        a->data[index] = v;
        a->count++;
        return 0;
    }
    static int push(A* a, T v) { return insert(a, a->count, v); }
    static int erase(A* a, uint32_t index) { return erase_one_bytes(bytes(a), a->count, index, isz); }
    static int erase_range(A* a, uint32_t index, uint32_t n) {
        return erase_range_bytes(bytes(a), a->count, index, n, isz);
    }
    static int find(const A* a, T v) {
        for (uint32_t i = 0; i < a->count; i++)
            if (a->data[i] == v) return static_cast<int>(i);
        return -1;
    }
    // Removes the first match only and returns the index it had, or -1 when the value is absent.
    static int remove(A* a, T v) {
        int i = find(a, v);
        if (i >= 0) erase(a, static_cast<uint32_t>(i));
        return i;
    }
    static int count(const A* a, T v) {
        return static_cast<int>(std::count(a->data, a->data + a->count, v));
    }
    static void free(A* a) {
        if (!a) return;
        os_free(a->data);
        os_free(a);
    }
    static void clear(A* a) {
        // Only the used slots need zeroing, as those behind them are already zero. Buffer and
        // capacity stay for reuse.
        if (a->count) memset(a->data, 0, size_t{a->count} * isz);
        a->count = 0;
    }
    static void sort(A* a, int descending) { pl_qsort(a->data, a->count, isz, descending ? F::desc : F::asc); }
    // Tests against the ascending comparator, whichever direction sort was last given.
    static int is_sorted(const A* a) { return pl_is_sorted(a->data, a->count, isz, F::asc); }
    static void reverse(A* a) { std::reverse(a->data, a->data + a->count); }
    // Drops only repeats that stand next to each other, so sort first to get distinct values:
    // 3,3,5,5,3 becomes 3,5,3.
    static void unique(A* a) {
        if (a->count < 2) return;
        uint32_t w = 0;
        // w is the last item kept and r the one under test. For 3,3,5,5,3 w ends at 2, so three
        // items are kept and the two slots behind them are zeroed.
        for (uint32_t r = 1; r < a->count; r++)
            if (!(a->data[r] == a->data[w])) a->data[++w] = a->data[r];
        uint32_t kept = w + 1;
        memset(bytes(a) + size_t{kept} * isz, 0, size_t{a->count - kept} * isz);
        a->count = kept;
    }
    // The key is packed by F::key because F::find expects a value, not an address. The array must
    // be in ascending order; after a descending sort the result means nothing.
    static int bsearch(const A* a, T key) { return to_index(pl_bsearch(F::key(key), a->data, a->count, isz, F::find)); }
    static int get(const A* a, uint32_t index, T* out) {
        // On a bad index *out is not written, so the caller must look at the return value.
        if (index >= a->count) return -1;
        *out = a->data[index];
        return 0;
    }
};

// Holds a pointer vector's mutex for one operation when the vector is locked.
struct vector_guard : os_mutex_guard {
    // An unlocked vector passes NULL, for which the base class does nothing. The field is read at
    // the start of each operation, so it must not change while the vector is in use.
    explicit vector_guard(const ptr_vector_t* v) : os_mutex_guard(v->locked ? v->mutex : nullptr) {}
};

// Takes no lock itself: callers already hold the guard. The mutex has default attributes and is
// not recursive, so code under a guard must use such helpers and not the public functions, which
// would lock it again.
int vector_find(const ptr_vector_t* v, const void* p) {
    for (uint32_t i = 0; i < v->count; i++)
        if (v->items[i] == p) return static_cast<int>(i);
    return -1;
}

char* vbytes(ptr_vector_t* v) { return reinterpret_cast<char*>(v->items); }

}  // namespace

// ---- generic array ---------------------------------------------------------

pl_array_t* pl_array_new(uint32_t capacity, uint32_t item_size) {
    // A zero item size is refused; it would make all items share one address.
    if (item_size == 0) return nullptr;
    if (capacity == 0) capacity = kTypedDefault;
    if (capacity == UINT32_MAX) return nullptr;
    pl_array_t* a = static_cast<pl_array_t*>(os_malloc0(sizeof(pl_array_t)));
    if (!a) return nullptr;
    a->data = os_calloc(size_t{capacity} + 1, item_size);
    if (!a->data) {
        os_free(a);
        return nullptr;
    }
    a->alloc = capacity;
    a->item_size = item_size;
    return a;
}

void pl_array_free(pl_array_t* a) {
    if (!a) return;
    os_free(a->data);
    os_free(a);
}

// Adds an item and returns its slot for the caller to fill. The item already counts, and its bytes
// are zero because unused slots are kept so. The pointer is good only until the next growth, which
// may move the buffer.
void* pl_array_push_slot(pl_array_t* a) {
    if (grow_full(a->data, a->count, a->alloc, a->item_size, kTypedDefault) != 0) return nullptr;
    return static_cast<char*>(a->data) + size_t{a->count++} * a->item_size;
}

// item must not point into this array: growing may release the old buffer before the copy is made.
void* pl_array_push(pl_array_t* a, const void* item) {
    void* slot = pl_array_push_slot(a);
    if (slot) memcpy(slot, item, a->item_size);
    return slot;
}

int pl_array_push_back(pl_array_t* a, const void* item) { return pl_array_push(a, item) ? 0 : -1; }

int pl_array_insert(pl_array_t* a, uint32_t index, const void* item) {
    if (index > a->count) return -1;
    if (grow_full(a->data, a->count, a->alloc, a->item_size, kTypedDefault) != 0) return -1;
    char* base = static_cast<char*>(a->data);
    open_slot(base, a->count, index, a->item_size);
    // The copy follows the shift, so item must lie outside the array here too; otherwise its bytes
    // may have moved or been freed.
    memcpy(base + size_t{index} * a->item_size, item, a->item_size);
    a->count++;
    return 0;
}

int pl_array_erase(pl_array_t* a, uint32_t index) {
    return erase_one_bytes(static_cast<char*>(a->data), a->count, index, a->item_size);
}

int pl_array_erase_range(pl_array_t* a, uint32_t index, uint32_t n) {
    return erase_range_bytes(static_cast<char*>(a->data), a->count, index, n, a->item_size);
}

// Equality is byte for byte, so padding inside a record counts as well. Records should be zeroed
// before they are filled if they are to be found again.
int pl_array_find(const pl_array_t* a, const void* item) {
    const char* base = static_cast<const char*>(a->data);
    for (uint32_t i = 0; i < a->count; i++)
        if (memcmp(base + size_t{i} * a->item_size, item, a->item_size) == 0) return static_cast<int>(i);
    return -1;
}

int pl_array_remove(pl_array_t* a, const void* item) {
    int i = pl_array_find(a, item);
    if (i >= 0) pl_array_erase(a, static_cast<uint32_t>(i));
    return i;
}

// Returns an address inside the buffer, not a copy. A growth may invalidate it, and an insertion
// or erasure before it puts another item there.
void* pl_array_get(const pl_array_t* a, uint32_t index) {
    if (index >= a->count) return nullptr;
    return static_cast<char*>(a->data) + size_t{index} * a->item_size;
}

int pl_array_count(const pl_array_t* a, const void* item) {
    const char* base = static_cast<const char*>(a->data);
    int n = 0;
    for (uint32_t i = 0; i < a->count; i++)
        if (memcmp(base + size_t{i} * a->item_size, item, a->item_size) == 0) n++;
    return n;
}

void pl_array_clear(pl_array_t* a) {
    if (a->count) memset(a->data, 0, size_t{a->count} * a->item_size);
    a->count = 0;
}

void pl_array_sort(pl_array_t* a, pl_cmp_fn cmp) { pl_qsort(a->data, a->count, a->item_size, cmp); }

void pl_array_reverse(pl_array_t* a) { reverse_bytes(static_cast<char*>(a->data), a->count, a->item_size); }

// key is passed on as it is, so its form is whatever cmp expects, and the items must already be
// sorted in the order cmp implies.
int pl_array_bsearch(const pl_array_t* a, const void* key, pl_cmp_fn cmp) {
    return to_index(pl_bsearch(key, a->data, a->count, a->item_size, cmp));
}

// ---- typed arrays ----------------------------------------------------------

#define PL_TYPED_ARRAY_DEF(prefix, type_t, elem_t)                                                         \
    type_t* prefix##new(uint32_t capacity) { return typed<type_t, elem_t>::make(capacity); }              \
    int prefix##push(type_t* a, elem_t v) { return typed<type_t, elem_t>::push(a, v); }                  \
    int prefix##insert(type_t* a, uint32_t index, elem_t v) { return typed<type_t, elem_t>::insert(a, index, v); } \
    int prefix##erase(type_t* a, uint32_t index) { return typed<type_t, elem_t>::erase(a, index); }       \
    int prefix##erase_range(type_t* a, uint32_t index, uint32_t n) {                                      \
        return typed<type_t, elem_t>::erase_range(a, index, n);                                           \
    }                                                                                                      \
    int prefix##remove(type_t* a, elem_t v) { return typed<type_t, elem_t>::remove(a, v); }              \
    int prefix##find(const type_t* a, elem_t v) { return typed<type_t, elem_t>::find(a, v); }            \
    int prefix##count(const type_t* a, elem_t v) { return typed<type_t, elem_t>::count(a, v); }          \
    void prefix##free(type_t* a) { typed<type_t, elem_t>::free(a); }                                      \
    void prefix##clear(type_t* a) { typed<type_t, elem_t>::clear(a); }                                    \
    void prefix##sort(type_t* a, int descending) { typed<type_t, elem_t>::sort(a, descending); }         \
    int prefix##is_sorted(const type_t* a) { return typed<type_t, elem_t>::is_sorted(a); }               \
    void prefix##reverse(type_t* a) { typed<type_t, elem_t>::reverse(a); }                                \
    void prefix##unique(type_t* a) { typed<type_t, elem_t>::unique(a); }                                  \
    int prefix##bsearch(const type_t* a, elem_t key) { return typed<type_t, elem_t>::bsearch(a, key); }  \
    int prefix##get(const type_t* a, uint32_t index, elem_t* out) { return typed<type_t, elem_t>::get(a, index, out); }

// Each use defines a full set of ordinary functions for one element type, all forwarding to typed.
// A new element type needs a family specialisation as well as a line here.
PL_TYPED_ARRAY_DEF(pl_char_array_, pl_char_array_t, int8_t)
PL_TYPED_ARRAY_DEF(pl_int_array_, pl_int_array_t, int32_t)
PL_TYPED_ARRAY_DEF(pl_u16_array_, pl_u16_array_t, uint16_t)
PL_TYPED_ARRAY_DEF(pl_u32_array_, pl_u32_array_t, uint32_t)
PL_TYPED_ARRAY_DEF(pl_u64_array_, pl_u64_array_t, uint64_t)
PL_TYPED_ARRAY_DEF(pl_ptr_array_, pl_ptr_array_t, void*)

#undef PL_TYPED_ARRAY_DEF

void pl_ptr_array_sort_by(pl_ptr_array_t* a, pl_cmp_fn cmp) { pl_qsort(a->data, a->count, sizeof(void*), cmp); }

int pl_int_find(const int32_t* values, uint32_t count, int32_t key) {
    for (uint32_t i = 0; i < count; i++)
        if (values[i] == key) return static_cast<int>(i);
    return -1;
}

// Enlarges an array that a caller keeps in its own record. It does not look at a count, so call it
// only when the array is full. Unlike grow_full it neither zeroes the new slots nor adds a spare
// one.
int pl_array_grow(void* items_field, uint32_t* alloc, size_t item_size) {
    uint64_t cur = *alloc;
    // Small arrays grow fourfold and larger ones double: 0, 64, 256, 1024, 4096, 16384, 65536,
    // then 131072.
    uint64_t na = cur == 0 ? 64 : (cur < 65536 ? cur * 4 : cur * 2);
    if (na > UINT32_MAX) return -1;
    size_t bytes;
    if (__builtin_mul_overflow(static_cast<size_t>(na), item_size, &bytes)) return -1;
    // The field is read and written as bytes, so any pointer type of the
    // caller's record can be passed.
    void* items;
    memcpy(&items, items_field, sizeof items);
    void* p = os_realloc(items, bytes);
    // Neither the caller's pointer nor *alloc has been touched at this point, so they keep their
    // old values on failure.
    if (!p) return -1;
    memcpy(items_field, &p, sizeof p);
    *alloc = static_cast<uint32_t>(na);
    return 0;
}

// ---- pointer vector --------------------------------------------------------

int ptr_vector_init(ptr_vector_t* v, uint32_t capacity) {
    if (capacity == 0) capacity = kVectorDefault;
    // Old contents are overwritten without being released, so a vector in use must go through
    // ptr_vector_exit first. The flags and locked fields are left as the caller set them.
    v->count = 0;
    v->alloc = 0;
    v->mutex = nullptr;
    // Exactly capacity slots are allocated, without the extra one the arrays have, so items[count]
    // must not be read when the vector is full.
    v->items = static_cast<void**>(os_calloc(capacity, sizeof(void*)));
    if (!v->items) return -1;
    if (v->locked) {
        v->mutex = mutex_malloc();
        if (!v->mutex) {
            os_free(v->items);
            v->items = nullptr;
            return -1;
        }
    }
    // The capacity is published last, so a failed initialisation leaves count and alloc at 0.
    v->alloc = capacity;
    return 0;
}

int ptr_vector_init_default(ptr_vector_t* v) { return ptr_vector_init(v, kVectorDefault); }

// Runs without the lock, since it destroys the mutex itself; no other thread may be using the
// vector. The objects the items point to are not released.
int ptr_vector_exit(ptr_vector_t* v) {
    os_free(v->items);
    v->items = nullptr;
    mutex_free(v->mutex);
    v->mutex = nullptr;
    v->count = 0;
    v->alloc = 0;
    return 0;
}

int ptr_vector_reset(ptr_vector_t* v) {
    // The buffer and mutex are replaced and the capacity returns to the default, whatever it was
    // before, while flags and locked carry over.
    ptr_vector_exit(v);
    return ptr_vector_init(v, kVectorDefault);
}

int ptr_vector_add2(ptr_vector_t* v, void* p, uint32_t* index) {
    vector_guard g(v);
    // A pointer already present counts as success, but *index is not written then. Search and
    // insertion run under one guard, so in a locked vector two threads cannot both add the same
    // pointer.
    if ((v->flags & PL_MODE_NO_DUP) && vector_find(v, p) >= 0) return 0;
    if (grow_full(v->items, v->count, v->alloc, sizeof(void*), kVectorDefault) != 0) return -1;
    v->items[v->count++] = p;
    if (index) *index = v->count - 1;
    return 0;
}

int ptr_vector_add(ptr_vector_t* v, void* p) { return ptr_vector_add2(v, p, nullptr); }

int ptr_vector_take(ptr_vector_t* v, uint32_t index, void** out) {
    vector_guard g(v);
    if (index >= v->count) return -1;
    // The item must be read before the erase, which moves the next one into its slot. The order of
    // the remaining items is kept.
    if (out) *out = v->items[index];
    return erase_range_bytes(vbytes(v), v->count, index, 1, sizeof(void*));
}

int ptr_vector_remove_at(ptr_vector_t* v, uint32_t index) { return ptr_vector_take(v, index, nullptr); }

int ptr_vector_remove(ptr_vector_t* v, const void* p) {
    vector_guard g(v);
    int i = vector_find(v, p);
    if (i >= 0) erase_range_bytes(vbytes(v), v->count, static_cast<uint32_t>(i), 1, sizeof(void*));
    return i;
}

int ptr_vector_erase_head(ptr_vector_t* v, uint32_t n) {
    vector_guard g(v);
    // An n above the count empties the vector, and an empty vector is left alone; the result is 0
    // in either case.
    erase_range_bytes(vbytes(v), v->count, 0, n, sizeof(void*));
    return 0;
}

void* ptr_vector_get(ptr_vector_t* v, uint32_t index) {
    vector_guard g(v);
    // NULL can mean a bad index or a stored NULL. The guard covers only the read, so it does not
    // keep the object alive after the return.
    return index < v->count ? v->items[index] : nullptr;
}

int ptr_vector_set(ptr_vector_t* v, uint32_t index, void* p) {
    vector_guard g(v);
    if (index >= v->count) return -1;
    v->items[index] = p;
    return 0;
}

int ptr_vector_find(ptr_vector_t* v, const void* p) {
    vector_guard g(v);
    return vector_find(v, p);
}

int ptr_vector_reserve(ptr_vector_t* v, uint32_t n) {
    vector_guard g(v);
    // -1 also answers a request that is not above the present capacity, so it does not by itself
    // mean a shortage of memory.
    if (n <= v->alloc) return -1;
    void* p = os_realloc(v->items, size_t{n} * sizeof(void*));
    if (!p) return -1;
    v->items = static_cast<void**>(p);
    // Zeroing the added slots keeps the vector's tail like the arrays' one.
    memset(v->items + v->alloc, 0, size_t{n - v->alloc} * sizeof(void*));
    // alloc is updated after the memset, which needs the old capacity to know where the added
    // slots begin.
    v->alloc = n;
    return 0;
}

int ptr_vector_clear(ptr_vector_t* v) {
    vector_guard g(v);
    // Unlike ptr_vector_reset this keeps the buffer, its capacity and the mutex, so it can run
    // while other threads use a locked vector.
    if (v->count) memset(v->items, 0, size_t{v->count} * sizeof(void*));
    v->count = 0;
    return 0;
}
