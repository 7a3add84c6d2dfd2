// Implements the map and the set table with one group of templates, so probing, growth and key
// ownership are the same in both. An insertion finds a slot, makes the copies the mode asks for,
// fills the slot, then lets after_new_key count it and perhaps rebuild. Reads and removals go
// through find_live, which turns the free slot a lookup may return into NULL. A rebuild replaces
// the slot array, so slot pointers and walk positions do not outlive the insertion of a new key,
// while stored key pointers do.
#define LOG_TAG "pal"
#include "libpal/hash/dict.h"

#include <cstring>
#include <type_traits>

#include "liblog/liblog.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_err.h"
#include "libpal/hash/hash_func.h"

// ---- Default functions of the back ends ----

const void* pl_map_key_str(const void* key, size_t* len) {
    if (!key) {
        if (len) *len = 0;
        return nullptr;
    }
    if (len) *len = strlen(static_cast<const char*>(key));
    return key;
}

int pl_map_key_cmp(const void* a, const void* b) {
    return strcmp(static_cast<const char*>(a), static_cast<const char*>(b));
}

void pl_map_free_cb(void* /*ctx*/, void* p) { os_free(p); }

// The terminator is copied too, so "abc" takes 4 bytes. Since the length comes from strlen, copied
// keys and values must be terminated texts.
char* dict_key_dup(const char* s) {
    if (!s) return nullptr;
    size_t n = strlen(s) + 1;
    auto* p = static_cast<char*>(os_malloc(n));
    if (p) memcpy(p, s, n);
    return p;
}

namespace {

// Code shared by the map table (dict_t / dict_entry_t) and the set table
// (dict2_t / dict2_entry_t): both have the same key fields and slot layout
// but for the value or count word.

bool is_live(const void* key) { return key != nullptr && key != DICT_KEY_DELETED; }
bool bad_key(const void* key) { return !is_live(key); }

// Chooses between comparing contents and comparing pointers. Setting only a compare function
// leaves the table on word keys, and lookup then never calls that function.
template <class T>
bool content_keys(const T* d) {
    return (d->flags & (PL_MODE_COPY_KEY | PL_MODE_STR_KEY)) != 0 || d->key_fn != pl_map_key_str;
}

template <class T>
uint32_t key_hash(const T* d, const void* key) {
    // Hashes the pointer's own bytes, not what it points to: equal texts at two addresses are two
    // keys here.
    if (!content_keys(d)) return hash_murmur2(&key, sizeof key);
    size_t len = 0;
    const void* bytes = d->key_fn(key, &len);
    return hash_murmur2(bytes, len);
}

// Defaults are filled in once, so the rest of the code calls these functions without testing for
// NULL.
template <class T>
void fill_common(T* d, const pl_map_opt_t* o) {
    d->flags = o->mode;
    d->key_fn = o->key_fn ? o->key_fn : pl_map_key_str;
    d->cmp_fn = o->cmp_fn ? o->cmp_fn : pl_map_key_cmp;
    d->key_free_fn = o->key_free_fn ? o->key_free_fn : pl_map_free_cb;
    d->key_free_ctx = o->key_free_ctx;
}

template <class T>
T* table_new(const pl_map_opt_t* opts) {
    static const pl_map_opt_t zero = {};
    const pl_map_opt_t* o = opts ? opts : &zero;
    auto* d = static_cast<T*>(os_malloc0(sizeof(T)));
    if (!d) return nullptr;
    using E = std::remove_pointer_t<decltype(d->entries)>;
    // The slots must start zeroed, because a NULL key is what marks a slot as empty.
    d->entries = static_cast<E*>(os_calloc(DICT_MIN_SIZE, sizeof(E)));
    if (!d->entries) {
        os_free(d);
        return nullptr;
    }
    d->size = DICT_MIN_SIZE;
    fill_common(d, o);
    // dict2_t has no value fields, so this block has to vanish at compile time for the set table.
    if constexpr (std::is_same_v<T, dict_t>) {
        d->value_free_fn = o->value_free_fn ? o->value_free_fn : pl_map_free_cb;
        d->value_free_ctx = o->value_free_ctx;
    }
    return d;
}

// Returns a slot that may be live, empty or deleted, so callers must test its key. With 8 slots
// and hash 100 the first slot is 100 & 7 = 4, the next (20 + 100 + 1) & 7 = 1, then with perturb 3
// (5 + 3 + 1) & 7 = 1 again, then with perturb 0 slot 6. The stored hash is compared first to
// spare calls of cmp_fn, which receives its arguments in either order and so must report equality
// symmetrically.
template <class T, class E>
E* lookup(T* d, const void* key, uint32_t* hash_out) {
    const uint32_t h = key_hash(d, key);
    if (hash_out) *hash_out = h;
    const bool content = content_keys(d);
    const uint32_t mask = d->size - 1;
    uint32_t i = h & mask;
    E* e = &d->entries[i];
    E* first_deleted = nullptr;
    if (e->key == nullptr) return e;
    // A deleted slot is only remembered, not returned at once: the key may still sit further
    // along, and taking this slot early would store it twice.
    if (e->key == DICT_KEY_DELETED) {
        first_deleted = e;
    } else if (e->key == key || (content && e->hash == h && d->cmp_fn(key, e->key) == 0)) {
        return e;
    }
    uint32_t perturb = h;
    for (uint32_t n = 0; n < d->size; n++) {
        i = (5 * i + perturb + 1) & mask;
        e = &d->entries[i];
        perturb >>= 5;
        if (e->key == nullptr) return first_deleted ? first_deleted : e;
        if (e->key == DICT_KEY_DELETED) {
            if (!first_deleted) first_deleted = e;
            continue;
        }
        if (e->key == key || (content && e->hash == h && d->cmp_fn(e->key, key) == 0)) return e;
    }
    // No empty slot was met within the limit. A deleted one can still take the key; NULL makes
    // slot_for_insert try a rebuild.
    return first_deleted;
}

template <class T>
int resize(T* d) {
    using E = std::remove_pointer_t<decltype(d->entries)>;
    // The new size must exceed four times the live keys, or twice for tables above 64000 slots.
    // With 8 slots and 6 live keys the bound is 24, so the size goes 16, then 32. With 1 live key
    // the bound is 4 and the size stays 8. The table never shrinks.
    const uint64_t bound = d->size > 64000 ? 2ull * d->count : 4ull * d->count;
    uint64_t newsize = d->size > DICT_MIN_SIZE ? d->size : DICT_MIN_SIZE;
    while (newsize <= bound) {
        newsize <<= 1;
        // Staying below 2^31 slots keeps the positions returned by the iterators within int.
        if (newsize >= (1ull << 31)) {
            log_error("newsize %d is too big\n", static_cast<int32_t>(static_cast<uint32_t>(newsize)));
            pl_dump_stack();
            return -1;
        }
    }
    // Same size: rebuild only to purge the deleted slots left since the last
    // rebuild (used counts every filling, count only the live keys).
    if (newsize == d->size && d->used == d->count) return 0;

    // The new array is allocated before the old one is touched, so a failure leaves the table as
    // it was.
    auto* fresh = static_cast<E*>(os_calloc(newsize, sizeof(E)));
    if (!fresh) return -1;
    const uint32_t mask = static_cast<uint32_t>(newsize) - 1;
    uint32_t live = 0;
    for (uint32_t k = 0; k < d->size; k++) {
        const E& old = d->entries[k];
        if (!is_live(old.key)) continue;
        // The new array holds distinct live keys only: the first empty slot
        // of the key's probe sequence is where a lookup will find it.
        uint32_t i = old.hash & mask;
        uint32_t perturb = old.hash;
        // This ends because the new size exceeds twice the live keys, and once perturb reaches 0
        // the step 5i + 1 visits every slot of a power-of-two table.
        while (fresh[i].key != nullptr) {
            i = (5 * i + perturb + 1) & mask;
            perturb >>= 5;
        }
        fresh[i] = old;
        live++;
    }
    os_free(d->entries);
    d->entries = fresh;
    d->size = static_cast<uint32_t>(newsize);
    d->count = live;
    d->used = live;
    return 0;
}

// Copied keys are released through key_free_fn as well, so a caller's function used with
// PL_MODE_COPY_KEY must accept memory from os_malloc.
template <class T>
bool release_keys(const T* d) {
    return (d->flags & (PL_MODE_COPY_KEY | PL_MODE_FREE_KEY)) != 0;
}

bool release_values(const dict_t* d) { return (d->flags & (PL_MODE_COPY_VAL | PL_MODE_FREE_VAL)) != 0; }

// Finds a slot for the key, rebuilding once when the probes met no free
// slot.
template <class T, class E>
E* slot_for_insert(T* d, const void* key, uint32_t* h) {
    E* e = lookup<T, E>(d, key, h);
    if (e) return e;
    if (resize(d) != 0) return nullptr;
    return lookup<T, E>(d, key, h);
}

// The key a new slot stores: the table's copy under 0x1, else the caller's.
// false when the copy cannot be made.
template <class T>
bool make_stored_key(const T* d, const void* key, void** out) {
    if (d->flags & PL_MODE_COPY_KEY) {
        *out = dict_key_dup(static_cast<const char*>(key));
        return *out != nullptr;
    }
    *out = const_cast<void*>(key);
    return true;
}

// Counts a newly filled slot and grows the table at two thirds.
template <class T>
int after_new_key(T* d) {
    d->count++;
    d->used++;
    // In 8 slots the sixth filling triggers the rebuild: 6 * 3 = 18 reaches 8 * 2 = 16, while 5 *
    // 3 = 15 does not. The 64-bit products cannot overflow.
    if (uint64_t(d->used) * 3 >= uint64_t(d->size) * 2) return resize(d);
    return 0;
}

template <class T, class E>
E* find_live(T* d, const void* key) {
    if (!d || bad_key(key)) return nullptr;
    E* e = lookup<T, E>(d, key, nullptr);
    return (e && is_live(e->key)) ? e : nullptr;
}

}  // namespace

// ---- Map table ----

dict_t* dict_new(const pl_map_opt_t* opts) { return table_new<dict_t>(opts); }

dict_t* dict_new_flags(pl_mode_t flags) {
    pl_map_opt_t o = {};
    o.mode = flags;
    return dict_new(&o);
}

dict_entry_t* dict_lookup(dict_t* d, const void* key, uint32_t* hash_out) {
    return lookup<dict_t, dict_entry_t>(d, key, hash_out);
}

int dict_resize(dict_t* d) { return resize(d); }

// A present key keeps its stored pointer, so the key passed in is not taken over, even under
// PL_MODE_FREE_KEY.
int dict_set(dict_t* d, const void* key, const void* value) {
    if (!d || bad_key(key)) return -1;
    uint32_t h = 0;
    dict_entry_t* e = slot_for_insert<dict_t, dict_entry_t>(d, key, &h);
    if (!e) return -1;
    const bool is_new = !is_live(e->key);
    void* stored_key = e->key;
    if (is_new && !make_stored_key(d, key, &stored_key)) return -1;

    void* old = e->value;  // NULL for an empty or deleted slot
    void* new_value = const_cast<void*>(value);
    if (d->flags & PL_MODE_COPY_VAL) {
        if (value) {
            // The copy is made before the old value is freed, so value may point into the old
            // text, and a failed copy leaves the old value in place.
            new_value = dict_key_dup(static_cast<const char*>(value));
            if (!new_value) {
                // The key copy is not in the table yet, so nothing else would free it.
                if (is_new && (d->flags & PL_MODE_COPY_KEY)) os_free(stored_key);
                return -1;
            }
        }
        os_free(old);
    } else if ((d->flags & PL_MODE_FREE_VAL) && old && old != value) {
        // A value set again under its own pointer stays: releasing it would
        // leave the slot dangling.
        d->value_free_fn(d->value_free_ctx, old);
    }
    e->key = stored_key;
    e->hash = h;
    e->value = new_value;
    if (!is_new) return 0;
    return after_new_key(d);
}

void* dict_get(dict_t* d, const void* key, void* def) {
    dict_entry_t* e = find_live<dict_t, dict_entry_t>(d, key);
    return e ? e->value : def;
}

int dict_del(dict_t* d, const void* key) {
    dict_entry_t* e = find_live<dict_t, dict_entry_t>(d, key);
    if (!e) return -1;
    void* k = e->key;
    void* v = e->value;
    // The slot gets the sentinel rather than NULL because lookup stops at an empty slot, and keys
    // placed further along the same probes would no longer be found. used stays as it is, which
    // lets the slot count towards the next rebuild.
    e->key = DICT_KEY_DELETED;
    // dict_set treats the value it finds in a slot as an old one to release; a pointer left here
    // would be released a second time when the slot is reused.
    e->value = nullptr;
    d->count--;
    if (release_keys(d)) d->key_free_fn(d->key_free_ctx, k);
    if (release_values(d) && v) d->value_free_fn(d->value_free_ctx, v);
    return 0;
}

uint32_t dict_count(const dict_t* d) { return d ? d->count : 0; }

// With live keys in slots 2 and 5, calls at positions 0, 3 and 6 return 3, 6 and -1.
int dict_iter(const dict_t* d, int pos, void** key_out, void** value_out) {
    if (!d || !key_out || !value_out || pos < 0) return -1;
    for (uint32_t i = static_cast<uint32_t>(pos); i < d->size; i++) {
        const dict_entry_t& e = d->entries[i];
        if (!is_live(e.key)) continue;
        *key_out = e.key;
        *value_out = e.value;
        return static_cast<int>(i + 1);
    }
    *key_out = nullptr;
    *value_out = nullptr;
    return -1;
}

int dict_get_key_list(const dict_t* d, dict_key_node_t** list_out) {
    if (!list_out) return -1;
    *list_out = nullptr;
    if (!d || !content_keys(d)) return -1;
    dict_key_node_t* head = nullptr;
    // tail points at the link to fill next, so nodes are appended in slot order without a special
    // case for the first.
    dict_key_node_t** tail = &head;
    int n = 0;
    for (uint32_t i = 0; i < d->size; i++) {
        const dict_entry_t& e = d->entries[i];
        if (!is_live(e.key)) continue;
        auto* node = static_cast<dict_key_node_t*>(os_malloc0(sizeof(dict_key_node_t)));
        if (node) node->key = dict_key_dup(static_cast<const char*>(e.key));
        if (!node || !node->key) {
            // This node is not linked yet, so freeing the list from head would miss it.
            os_free(node);
            dict_key_list_free(head);
            return -1;
        }
        *tail = node;
        tail = &node->next;
        n++;
    }
    *list_out = head;
    return n;
}

void dict_key_list_free(dict_key_node_t* list) {
    // next is read before the node that holds it is freed.
    while (list) {
        dict_key_node_t* next = list->next;
        os_free(list->key);
        os_free(list);
        list = next;
    }
}

void dict_exit(dict_t* d) {
    if (!d) return;
    for (uint32_t i = 0; i < d->size; i++) {
        dict_entry_t& e = d->entries[i];
        if (!is_live(e.key)) continue;
        if (release_keys(d)) d->key_free_fn(d->key_free_ctx, e.key);
        if (release_values(d) && e.value) d->value_free_fn(d->value_free_ctx, e.value);
    }
    os_free(d->entries);
    os_free(d);
}

// ---- Set table ----

dict2_t* dict2_new(const pl_map_opt_t* opts) { return table_new<dict2_t>(opts); }

dict2_t* dict2_new_flags(pl_mode_t flags) {
    pl_map_opt_t o = {};
    o.mode = flags;
    return dict2_new(&o);
}

dict2_entry_t* dict2_lookup(dict2_t* d, const void* key, uint32_t* hash_out) {
    return lookup<dict2_t, dict2_entry_t>(d, key, hash_out);
}

int dict2_resize(dict2_t* d) { return resize(d); }

void dict2_exit(dict2_t* d) {
    if (!d) return;
    if (release_keys(d)) {
        for (uint32_t i = 0; i < d->size; i++)
            if (is_live(d->entries[i].key)) d->key_free_fn(d->key_free_ctx, d->entries[i].key);
    }
    os_free(d->entries);
    os_free(d);
}

void* dict2_add_get(dict2_t* d, const void* key) {
    if (!d || bad_key(key)) return nullptr;
    uint32_t h = 0;
    dict2_entry_t* e = slot_for_insert<dict2_t, dict2_entry_t>(d, key, &h);
    if (!e) return nullptr;
    if (is_live(e->key)) {
        // A repeated addition changes only the slot's own count, not the table's count or used, so
        // it brings no rebuild nearer.
        e->count++;
        return e->key;
    }
    void* stored_key = nullptr;
    if (!make_stored_key(d, key, &stored_key)) return nullptr;
    e->key = stored_key;
    e->hash = h;
    e->count = 1;
    // A rebuild moves the slot but not the stored key pointer.
    if (after_new_key(d) != 0) return nullptr;
    return stored_key;
}

int dict2_add(dict2_t* d, const void* key) { return dict2_add_get(d, key) ? 0 : -1; }

void* dict2_get(dict2_t* d, const void* key) {
    dict2_entry_t* e = find_live<dict2_t, dict2_entry_t>(d, key);
    return e ? e->key : nullptr;
}

int dict2_exist(dict2_t* d, const void* key) { return find_live<dict2_t, dict2_entry_t>(d, key) ? 1 : 0; }

namespace {
// e must be a live slot of d. The key pointer is saved and the slot marked before the release
// function runs, so the table no longer refers to the key by then.
void dict2_remove(dict2_t* d, dict2_entry_t* e) {
    void* k = e->key;
    e->key = DICT_KEY_DELETED;
    e->count = 0;
    d->count--;
    if (release_keys(d)) d->key_free_fn(d->key_free_ctx, k);
}
}  // namespace

int dict2_del(dict2_t* d, const void* key) {
    dict2_entry_t* e = find_live<dict2_t, dict2_entry_t>(d, key);
    if (!e) return -1;
    dict2_remove(d, e);
    return 0;
}

// After two additions, the first call lowers the count to 1 and the second removes the key, so a
// live slot never holds count 0.
int dict2_dec(dict2_t* d, const void* key) {
    dict2_entry_t* e = find_live<dict2_t, dict2_entry_t>(d, key);
    if (!e) return -1;
    if (e->count == 1)
        dict2_remove(d, e);
    else
        e->count--;
    return 0;
}

uint32_t dict2_count(const dict2_t* d) { return d ? d->count : 0; }

// Unlike value_out in dict_iter, count_out may be NULL, so it is tested before each store.
int dict2_iter(const dict2_t* d, int pos, void** key_out, uint64_t* count_out) {
    if (!d || !key_out || pos < 0) return -1;
    for (uint32_t i = static_cast<uint32_t>(pos); i < d->size; i++) {
        const dict2_entry_t& e = d->entries[i];
        if (!is_live(e.key)) continue;
        *key_out = e.key;
        if (count_out) *count_out = e.count;
        return static_cast<int>(i + 1);
    }
    *key_out = nullptr;
    if (count_out) *count_out = 0;
    return -1;
}
