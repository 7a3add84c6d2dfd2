#define LOG_TAG "pal"
#include "libpal/string/str_map.h"

#include <strings.h>

#include <cstring>

#include "liblog/liblog.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_array.h"
#include "libpal/basic/pl_err.h"
#include "libpal/basic/pl_sort.h"

namespace {

bool copy_key(const str_map_t* m) { return (m->mode & PL_MODE_COPY_KEY) != 0; }
bool copy_val(const str_map_t* m) { return (m->mode & PL_MODE_COPY_VAL) != 0; }
// A text value lives in the block and is never released on its own.
bool owns_ptr_val(const str_map_t* m) { return (m->mode & PL_MODE_FREE_VAL) && !copy_val(m); }

// Pointers inside entry blocks may stand at any alignment (behind a copied
// key), so they are always read and written as bytes.
void* load_ptr(const char* at) {
    void* p;
    memcpy(&p, at, sizeof p);
    return p;
}
void store_ptr(char* at, const void* p) { memcpy(at, &p, sizeof p); }

const char* entry_key(const str_map_t* m, const void* e) {
    const char* b = static_cast<const char*>(e);
    return copy_key(m) ? b : static_cast<const char*>(load_ptr(b));
}

// Offset of the value part: behind the key text and its NUL, or behind the
// key pointer.
size_t val_off(const str_map_t* m, const void* e) {
    return copy_key(m) ? strlen(static_cast<const char*>(e)) + 1 : sizeof(void*);
}

void* entry_val(const str_map_t* m, const void* e) {
    char* at = const_cast<char*>(static_cast<const char*>(e)) + val_off(m, e);
    return copy_val(m) ? at : load_ptr(at);
}

void* make_block(const str_map_t* m, const char* key, const void* value) {
    size_t klen = copy_key(m) ? strlen(key) + 1 : sizeof(void*);
    size_t vlen = copy_val(m) ? strlen(static_cast<const char*>(value)) + 1 : sizeof(void*);
    char* b = static_cast<char*>(os_malloc(klen + vlen));
    if (!b) return nullptr;
    if (copy_key(m))
        memcpy(b, key, klen);
    else
        store_ptr(b, key);
    if (copy_val(m))
        memcpy(b + klen, value, vlen);
    else
        store_ptr(b + klen, value);
    return b;
}

void free_entry(const str_map_t* m, void* e) {
    if (!e) return;
    if (owns_ptr_val(m)) os_free(entry_val(m, e));
    os_free(e);
}

// Order of the sorted map: strcmp, or strcasecmp with PL_MODE_NOCASE.
int order_cmp(const str_map_t* m, const char* a, const char* b) {
    return (m->mode & PL_MODE_NOCASE) ? strcasecmp(a, b) : strcmp(a, b);
}

// First position whose key orders after key (where a new key goes).
uint32_t upper_bound(const str_map_t* m, const char* key) {
    uint32_t lo = 0, hi = m->count;
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        if (order_cmp(m, key, entry_key(m, m->items[mid])) < 0)
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo;
}

// Exact lookup in a map sorted ignoring case: the keys that equal key
// ignoring case form one run; the exact match is searched inside it.
int find_nocase_sorted(const str_map_t* m, const char* key) {
    uint32_t lo = 0, hi = m->count;
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        if (strcasecmp(entry_key(m, m->items[mid]), key) < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    for (uint32_t i = lo; i < m->count; i++) {
        const char* k = entry_key(m, m->items[i]);
        if (strcasecmp(k, key) != 0) break;
        if (strcmp(k, key) == 0) return static_cast<int>(i);
    }
    return -1;
}

}  // namespace

int str_map_init(str_map_t* m, pl_mode_t mode) {
    memset(m, 0, sizeof *m);
    if (!(mode & PL_MODE_KEY_MASK)) mode |= PL_MODE_KEY_PTR;
    m->mode = mode;
    return 0;
}

str_map_t* str_map_new(pl_mode_t mode) {
    str_map_t* m = static_cast<str_map_t*>(os_malloc0(sizeof(str_map_t)));
    if (m) str_map_init(m, mode);
    return m;
}

void str_map_clear(str_map_t* m) {
    for (uint32_t i = 0; i < m->count; i++) str_map_item_free(m, i);
    m->count = 0;
}

void str_map_destroy(str_map_t* m) {
    str_map_clear(m);
    os_free(m->items);
    m->items = nullptr;
    m->alloc = 0;
}

void str_map_free(str_map_t* m) {
    if (!m) return;
    str_map_destroy(m);
    os_free(m);
}

void str_map_sort(str_map_t* m) {
    m->mode |= PL_MODE_SORTED;
    // The comparator follows the entry layout: a block beginning with the
    // key text, or with a key pointer.
    pl_mode_t cmp_mode = (m->mode & PL_MODE_NOCASE) | (copy_key(m) ? 0 : PL_MODE_KEY_PTR);
    if (m->count > 1) pl_qsort(m->items, m->count, sizeof(void*), cmp_mode_get_proc(cmp_mode, nullptr, 0));
}

int _str_map_add_impl(str_map_t* m, const char* key, const void* value) {
    if (m->count >= m->alloc && pl_array_grow(&m->items, &m->alloc, sizeof(void*)) != 0) return -1;
    void* p = make_block(m, key, value);
    PL_CHK_ASSERT(p, -1);
    // Inserting at the key's place keeps the entries in the order a sort
    // after the append would give.
    uint32_t at = (m->mode & PL_MODE_SORTED) ? upper_bound(m, key) : m->count;
    memmove(m->items + at + 1, m->items + at, size_t{m->count - at} * sizeof(void*));
    m->items[at] = p;
    m->count++;
    return 0;
}

int str_map_add(str_map_t* m, const char* key, const void* value) {
    if ((m->mode & PL_MODE_NO_DUP) && str_map_find(m, key) >= 0) return 0;
    return _str_map_add_impl(m, key, value);
}

int str_map_set(str_map_t* m, const char* key, const void* value) {
    int i = str_map_find(m, key);
    if (i < 0) return _str_map_add_impl(m, key, value);
    char* e = static_cast<char*>(m->items[i]);
    size_t off = val_off(m, e);
    if (!copy_val(m)) {
        void* old = load_ptr(e + off);
        // Setting the value it already holds must not release it.
        if (owns_ptr_val(m) && old != value) os_free(old);
        store_ptr(e + off, value);
        return 0;
    }
    const char* text = static_cast<const char*>(value);
    size_t nlen = strlen(text) + 1;
    if (nlen <= strlen(e + off) + 1) {
        memmove(e + off, text, nlen);
        return 0;
    }
    char* nval = static_cast<char*>(os_malloc(off + nlen));
    PL_CHK_ASSERT(nval, -1);
    memcpy(nval, e, off);
    memcpy(nval + off, text, nlen);
    m->items[i] = nval;
    os_free(e);
    return 0;
}

int str_map_find(const str_map_t* m, const char* key) {
    if (m->mode & PL_MODE_SORTED) {
        if (m->mode & PL_MODE_NOCASE) return find_nocase_sorted(m, key);
        return copy_key(m) ? str_bsearch_key(m->items, m->count, key)
                           : str_bsearch_key_ptr(m->items, m->count, key);
    }
    for (uint32_t i = 0; i < m->count; i++)
        if (m->items[i] && strcmp(entry_key(m, m->items[i]), key) == 0) return static_cast<int>(i);
    return -1;
}

void* str_map_get(const str_map_t* m, const char* key) {
    int i = str_map_find(m, key);
    return i < 0 ? nullptr : entry_val(m, m->items[i]);
}

int str_map_del(str_map_t* m, const char* key) {
    int i = str_map_find(m, key);
    if (i < 0) return -1;
    free_entry(m, m->items[i]);
    uint32_t u = static_cast<uint32_t>(i);
    memmove(m->items + u, m->items + u + 1, size_t{m->count - u - 1} * sizeof(void*));
    m->items[--m->count] = nullptr;
    return 0;
}

const char* str_map_get_key(const str_map_t* m, uint32_t i) {
    if (i >= m->count || !m->items[i]) return nullptr;
    return entry_key(m, m->items[i]);
}

void* str_map_get_val(const str_map_t* m, uint32_t i) {
    if (i >= m->count || !m->items[i]) return nullptr;
    return entry_val(m, m->items[i]);
}

void str_map_item_free(str_map_t* m, uint32_t i) {
    if (i >= m->count) return;
    free_entry(m, m->items[i]);
    m->items[i] = nullptr;
}

void str_map_dump(const str_map_t* m) {
    if (!m) return;
    log_info("str_map: count=%d mode=0x%x", static_cast<int>(m->count), m->mode);
    for (uint32_t i = 0; i < m->count; i++) {
        const char* k = str_map_get_key(m, i);
        const char* v = static_cast<const char*>(str_map_get_val(m, i));
        log_info("  [%d] %s=[%s]", static_cast<int>(i), k ? k : "(null)", v ? v : "(null)");
    }
}

int str_bsearch_key(void* const* items, uint32_t count, const char* key) {
    ssize_t i = pl_bsearch(key, items, count, sizeof(void*), cmp2_str);
    return i < 0 ? -1 : static_cast<int>(i);
}

int str_bsearch_key_ptr(void* const* items, uint32_t count, const char* key) {
    ssize_t i = pl_bsearch(key, items, count, sizeof(void*), cmp2_pstr);
    return i < 0 ? -1 : static_cast<int>(i);
}
