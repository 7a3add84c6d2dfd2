// String vectors and arrays, splitting at separator characters (plain, with
// an item limit, honouring quotes) and zz lists.
#define LOG_TAG "pal"
#include "liblog/liblog.h"

#include "libpal/string/str_vector.h"

#include <cstring>
#include <utility>
#include <vector>

#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_array.h"
#include "libpal/basic/pl_err.h"
#include "libpal/basic/pl_sort.h"

namespace {

// Number of bytes str_zz_len looks at when its caller passes a limit of 0.
constexpr size_t kZzDefaultLimit = 65536;

// Push and truncate both read this bit: push duplicates the string when it is set, truncate frees
// it. Changing the mode while items are stored would leak copies or free strings that belong to
// someone else.
inline bool owns(pl_mode_t mode) { return (mode & PL_MODE_COPY_KEY) != 0; }

// The vector and the array share their first four fields; the array code
// below works on those fields, so it runs on both.
struct items_ref {
    // References, so that a new count or array pointer lands in the struct itself; the mode is
    // only read and is therefore a plain copy.
    char**& items;
    uint32_t& count;
    uint32_t& alloc;
    pl_mode_t mode;
};

items_ref ref_of(str_vector_t* v) { return {v->items, v->count, v->alloc, v->mode}; }
items_ref ref_of(str_array_t* a) { return {a->items, a->count, a->alloc, a->mode}; }

// Shortens the list to start items and keeps the array for reuse. With 5 items and start 2, slots
// 2 to 4 are released (in copy mode) and set to NULL; a start at or past the count changes
// nothing.
void items_truncate(items_ref r, uint32_t start) {
    if (start >= r.count) return;
    for (uint32_t i = start; i < r.count; ++i) {
        if (owns(r.mode)) os_free(r.items[i]);
        r.items[i] = nullptr;
    }
    r.count = start;
}

void items_sort(items_ref r) {
    if (r.count < 2) return;
    pl_qsort(r.items, r.count, sizeof(char*), cmp_mode_get_proc(r.mode, nullptr, 0));
}

void items_unique(items_ref r) {
    if (r.count < 2) return;
    // pl_unique returns how many items remain at the front. In copy mode the truncation below
    // frees whatever pointers stand behind them, so the tail must hold exactly the dropped ones.
    size_t kept = pl_unique(r.items, r.count, sizeof(char*), cmp_mode_get_proc(r.mode, nullptr, 0));
    items_truncate(r, static_cast<uint32_t>(kept));
}

void items_dump(const char* const* items, uint32_t count, uint32_t alloc, pl_mode_t mode) {
    log_info("str_array: count=%d alloc=%d mode=0x%x", static_cast<int>(count), static_cast<int>(alloc), mode);
    for (uint32_t i = 0; i < count; ++i)
        log_info("  [%d] %s", static_cast<int>(i), items[i] ? items[i] : "(null)");
}

// Find, remove and the duplicate check in push all compare through here, so they agree on what the
// mode treats as equal.
int str_eq(pl_mode_t mode, const char* a, const char* b) { return cmp_str_get_proc(mode)(a, b) == 0; }

// Frees owned items and empties the vector; the item array is kept.
void vector_drop_items(str_vector_t* v) { items_truncate(ref_of(v), 0); }

// Owned items of an earlier split handed to the caller for release after
// the new split: the text being split may be one of them.
bool vector_take_owned(str_vector_t* v, std::vector<char*>& old) {
    // Borrowed items need no release, so for them resetting the count below is enough.
    if (owns(v->mode) && v->count > 0) {
        try {
            // The assignment may throw when memory runs out; the vector is then still unchanged
            // and keeps its items.
            old.assign(v->items, v->items + v->count);
        } catch (...) {
            return false;
        }
        // From here on old is the sole owner, and the caller has to pass it to free_all on success
        // and on failure alike.
        for (uint32_t i = 0; i < v->count; ++i) v->items[i] = nullptr;
    }
    v->count = 0;
    return true;
}

void free_all(std::vector<char*>& old) {
    for (char* s : old) os_free(s);
    old.clear();
}

// Makes v->split_copy a copy of text: the old buffer is reused when large
// enough (text may lie inside it), else replaced by one of exactly
// strlen + 1 bytes. fresh: always a new buffer.
int vector_copy_text(str_vector_t* v, const char* text, bool fresh) {
    size_t need = strlen(text) + 1;
    // copy_size has 32 bits, so a text whose size it could not record is refused.
    if (need > UINT32_MAX) return -1;
    if (!fresh && v->split_copy && v->copy_size >= need) {
        // memmove, because text may overlap the buffer, as when an item of the previous split is
        // split again.
        memmove(v->split_copy, text, need);
        return 0;
    }
    char* copy = static_cast<char*>(os_malloc(need));
    if (!copy) return -1;
    memcpy(copy, text, need);
    // Freed only after the copy, since text may point into this buffer. Borrowed items of an
    // earlier split dangle from here on, so callers empty the vector before using it.
    os_free(v->split_copy);
    v->split_copy = copy;
    v->copy_size = static_cast<uint32_t>(need);
    return 0;
}

// Cuts text in place and pushes the items; the vector is already empty.
int split_items(char* text, const char* seps, int n, str_vector_t* v) {
    char* rest = text;
    // With n = 2, "a,b,c" gives "a" in the first round and the rest "b,c" in the second; n of 0 or
    // less means no limit. Adjacent separators give empty items ("a,,b" gives three) unless the
    // mode skips them, and a skipped piece still counts towards n.
    for (int i = 1; rest; ++i) {
        if (n > 0 && i == n) {
            // The last allowed item is the unsplit rest.
            if (str_vector_push_back(v, rest) != 0) return -1;
            break;
        }
        char* item = strsep(&rest, seps);
        if (str_vector_push_back(v, item) != 0) return -1;
    }
    return str_vector_null_end(v);
}

// strchr also finds the terminator of quotes, so a NUL has to be ruled out first.
bool is_quote(const char* quotes, char c) { return c != '\0' && strchr(quotes, c) != nullptr; }

// An item enclosed in one pair of the same quote character loses the pair.
char* strip_quotes(char* item, const char* quotes) {
    // Needs two characters, so a lone quote stays as it is. The closing quote is overwritten and
    // the result starts one byte into the item, so it must not be passed to os_free.
    size_t len = strlen(item);
    if (len >= 2 && is_quote(quotes, item[0]) && item[len - 1] == item[0]) {
        item[len - 1] = '\0';
        return item + 1;
    }
    return item;
}

// strip: an item enclosed in one pair of the same quote character loses it.
int split_quoted(char* text, const char* seps, const char* quotes, bool strip, str_vector_t* v) {
    bool inside = false;
    char prev = '\0';
    char* item = text;
    // Cuts at separators outside quotes: a,"b,c" gives a and "b,c", because the second comma is
    // met while inside is set. The quotes stay in the text during the scan and go only when strip
    // is set.
    for (char* p = text; *p; ++p) {
        char c = *p;
        if (is_quote(quotes, c)) {
            if (inside && prev == c) {
                prev = '\0';
                continue;
            }
            inside = !inside;
        } else if (!inside && strchr(seps, c)) {
            *p = '\0';
            if (str_vector_push_back(v, strip ? strip_quotes(item, quotes) : item) != 0) return -1;
            item = p + 1;
        }
        prev = c;
    }
    char* last = strip ? strip_quotes(item, quotes) : item;
    // An empty last item is not stored here, whereas split_items stores it: a text ending in a
    // separator gives one item fewer on this path.
    if (*last && str_vector_push_back(v, last) != 0) return -1;
    return str_vector_null_end(v);
}

}  // namespace

// ---- string vector ----------------------------------------------------------

void str_vector_init(str_vector_t* v, pl_mode_t mode) {
    *v = str_vector_t{};
    // The assignment above zeroed the other fields without releasing anything, so init is for
    // storage that holds no live vector. heap stays 0, which tells str_vector_free to leave the
    // struct itself alone.
    v->mode = mode;
}

str_vector_t* str_vector_new(pl_mode_t mode) {
    auto* v = static_cast<str_vector_t*>(os_malloc0(sizeof(str_vector_t)));
    if (!v) return nullptr;
    str_vector_init(v, mode);
    // Set after init, which would reset it to 0.
    v->heap = 1;
    return v;
}

// Without copy mode the items may point into split_copy, so items and buffer go together. The item
// array and the mode stay for the next use.
void str_vector_clear(str_vector_t* v) {
    vector_drop_items(v);
    os_free(v->split_copy);
    v->split_copy = nullptr;
    v->copy_size = 0;
}

// Leaves an empty vector with its mode intact, which can be filled again.
void str_vector_destroy(str_vector_t* v) {
    str_vector_clear(v);
    os_free(v->items);
    v->items = nullptr;
    v->alloc = 0;
}

void str_vector_free(str_vector_t* v) {
    if (!v) return;
    str_vector_destroy(v);
    if (v->heap) os_free(v);
}

// Returns 0 also when the mode drops the string as empty or duplicate, so success does not prove
// that the count grew. Without copy mode only the pointer is stored, and the string must outlive
// the item.
int str_vector_push_back(str_vector_t* v, const char* str) {
    PL_CHK_ASSERT(str!=NULL, -1);
    if ((v->mode & PL_MODE_SKIP_EMPTY) && *str == '\0') return 0;
    // Room is made before the string is duplicated, so a failed growth leaves no copy behind.
    if (v->count >= v->alloc && pl_array_grow(&v->items, &v->alloc, sizeof(char*)) != 0) return -1;
    // A linear search on each push, so filling a large vector in this mode takes quadratic time.
    if ((v->mode & PL_MODE_NO_DUP) && str_vector_find(v, str) >= 0) return 0;
    char* item = const_cast<char*>(str);
    if (owns(v->mode) && !(item = os_strdup(str))) return -1;
    v->items[v->count++] = item;
    return 0;
}

int str_vector_find(const str_vector_t* v, const char* s) {
    if (!s) return -1;
    for (uint32_t i = 0; i < v->count; ++i)
        if (v->items[i] && str_eq(v->mode, v->items[i], s)) return static_cast<int>(i);
    return -1;
}

int str_vector_find_nocase(const str_vector_t* v, const char* s) {
    if (!s) return -1;
    for (uint32_t i = 0; i < v->count; ++i)
        if (v->items[i] && strcasecmp(v->items[i], s) == 0) return static_cast<int>(i);
    return -1;
}

int str_vector_remove(str_vector_t* v, const char* s) {
    if (!s) return -1;
    // Kept items move forward in order, removed ones gather behind them and
    // are released only after the pass (s may be one of them).
    uint32_t w = 0;
    for (uint32_t r = 0; r < v->count; ++r) {
        // NULL items match nothing and are kept. Removing a from a, b, a, c leaves b, c in front
        // and both a behind them, with w = 2.
        if (v->items[r] && str_eq(v->mode, v->items[r], s)) continue;
        std::swap(v->items[w++], v->items[r]);
    }
    // Nothing matched, which is reported as -1.
    if (w == v->count) return -1;
    items_truncate(ref_of(v), w);
    return 0;
}

void str_vector_sort(str_vector_t* v) { items_sort(ref_of(v)); }

void str_vector_unique(str_vector_t* v) { items_unique(ref_of(v)); }

void str_vector_dump(const str_vector_t* v) {
    if (v) items_dump(v->items, v->count, v->alloc, v->mode);
}

char** str_vector_dup_list(const str_vector_t* v) {
    // The extra zeroed slot ends the list. It also keeps a partly filled list terminated when a
    // copy fails and str_list_free has to release it.
    auto** list = static_cast<char**>(os_malloc0((v->count + 1) * sizeof(char*)));
    if (!list) return nullptr;
    for (uint32_t i = 0; i < v->count; ++i) {
        // A NULL item becomes an empty string, as a NULL in the list would end it early.
        if (!(list[i] = os_strdup(v->items[i] ? v->items[i] : ""))) {
            str_list_free(list);
            return nullptr;
        }
    }
    return list;
}

// Puts a NULL behind the last item without counting it, so that items can be walked as a
// NULL-terminated list. The next push overwrites that slot, so call this again after pushing.
int str_vector_null_end(str_vector_t* v) {
    if (v->count >= v->alloc) {
        uint32_t alloc = v->alloc ? 2 * v->alloc : 16;
        // Held in a local first, so a failed realloc leaves the old array in place.
        auto** items = static_cast<char**>(os_realloc(v->items, alloc * sizeof(char*)));
        if (!items) return -1;
        v->items = items;
        v->alloc = alloc;
    }
    v->items[v->count] = nullptr;
    return 0;
}

// ---- splitting --------------------------------------------------------------

int str_split_inplace_n(char* text, const char* seps, int n, str_vector_t* v) {
    if (!text || !seps) return -1;
    std::vector<char*> old;
    if (!vector_take_owned(v, old)) return -1;
    int ret = split_items(text, seps, n, v);
    free_all(old);
    return ret;
}

int str_split_inplace(char* text, const char* seps, str_vector_t* v) {
    return str_split_inplace_n(text, seps, 0, v);
}

int str_split_n(const char* text, const char* seps, int n, str_vector_t* v) {
    if (!text || !seps) return -1;
    // Copied before the old items are released, because text may be one of them. Without copy mode
    // the new items live in split_copy, and the next split or clear ends their life.
    if (vector_copy_text(v, text, false) != 0) return -1;
    return str_split_inplace_n(v->split_copy, seps, n, v);
}

int str_split(const char* text, const char* seps, str_vector_t* v) { return str_split_n(text, seps, 0, v); }

namespace {

int split_escape(const char* text, const char* seps, const char* quotes, bool strip, str_vector_t* v) {
    if (!text || !seps) return -1;
    if (vector_copy_text(v, text, true) != 0) return -1;
    char* copy = v->split_copy;
    // Without quotes in the text the plain split does the work, including its empty last item.
    if (!quotes || strpbrk(copy, quotes) == nullptr) return str_split_inplace(copy, seps, v);
    std::vector<char*> old;
    if (!vector_take_owned(v, old)) return -1;
    // Can be freed before splitting, even if text was one of these items, since copy already holds
    // its characters.
    free_all(old);
    size_t nquotes = 0;
    for (const char* p = copy; *p; ++p) nquotes += is_quote(quotes, *p);
    // All quote characters are counted together, so "it's" has three when both kinds are given and
    // is refused. The vector is already empty at that point.
    if (nquotes % 2 != 0) {
        log_error("syntax error\n");
        return -1;
    }
    return split_quoted(copy, seps, quotes, strip, v);
}

}  // namespace

int str_split_escape(const char* text, const char* seps, const char* quotes, str_vector_t* v) {
    return split_escape(text, seps, quotes, true, v);
}

int str_split_quoted(const char* text, const char* seps, const char* quotes, str_vector_t* v) {
    return split_escape(text, seps, quotes, false, v);
}

// Reads strings stored one after another up to an empty one; a negative len means that only the
// empty string ends the list. For a, NUL, bc, NUL, NUL the offsets are 0, 2 and 5, where it stops.
// Without copy mode the items point into list.
int str_split_zz_vector(const char* list, long len, str_vector_t* v) {
    if (!list) return -1;
    std::vector<char*> old;
    if (!vector_take_owned(v, old)) return -1;
    size_t limit = len < 0 ? SIZE_MAX : static_cast<size_t>(len);
    int ret = 0;
    for (size_t off = 0; off < limit;) {
        const char* item = list + off;
        size_t il = strnlen(item, limit - off);
        if (il == 0 || il == limit - off) break;  // end of list, or no NUL within len
        if (str_vector_push_back(v, item) != 0) {
            ret = -1;
            break;
        }
        off += il + 1;
    }
    free_all(old);
    if (ret == 0) ret = str_vector_null_end(v);
    return ret;
}

char** str_list_split(const char* text, const char* seps) {
    str_vector_t v;
    str_vector_init(&v, 0);
    // The temporary vector borrows from its own split_copy, so the strings are duplicated before
    // destroy frees that buffer.
    char** list = str_split(text, seps, &v) == 0 ? str_vector_dup_list(&v) : nullptr;
    str_vector_destroy(&v);
    return list;
}

// ---- string array -----------------------------------------------------------

str_array_t* str_array_new(uint32_t capacity, pl_mode_t mode) {
    auto* a = static_cast<str_array_t*>(os_malloc0(sizeof(str_array_t)));
    if (!a) return nullptr;
    // One slot more than alloc records, so a capacity of 0 still asks for memory; the cast comes
    // first to keep the addition from wrapping at 32 bits.
    a->items = static_cast<char**>(os_calloc(static_cast<size_t>(capacity) + 1, sizeof(char*)));
    if (!a->items) {
        os_free(a);
        return nullptr;
    }
    a->alloc = capacity;
    a->mode = mode;
    return a;
}

// Unlike the vector's push, this one stores NULL as an item and ignores the skip-empty and
// no-duplicate modes.
int str_array_push_back(str_array_t* a, const char* s) {
    if (a->count == a->alloc && pl_array_grow(&a->items, &a->alloc, sizeof(char*)) != 0) return -1;
    char* item = const_cast<char*>(s);
    if (s && owns(a->mode) && !(item = os_strdup(s))) return -1;
    a->items[a->count++] = item;
    return 0;
}

void str_array_truncate(str_array_t* a, uint32_t start) { items_truncate(ref_of(a), start); }

void str_array_free(str_array_t* a) {
    if (!a) return;
    str_array_truncate(a, 0);
    os_free(a->items);
    os_free(a);
}

void str_array_sort(str_array_t* a) { items_sort(ref_of(a)); }

void str_array_unique(str_array_t* a) { items_unique(ref_of(a)); }

str_array_t* str_array_split(const char* text, const char* seps) {
    if (!text || !seps) return nullptr;
    str_array_t* a = str_array_new(16, PL_MODE_COPY_KEY);
    if (!a) return nullptr;
    for (const char* p = text;;) {
        size_t len = strcspn(p, seps);
        // A terminated temporary copy, as text is not modified; the push duplicates it again, so
        // it is freed on both paths.
        char* field = os_strndup(p, len);
        if (!field || str_array_push_back(a, field) != 0) {
            os_free(field);
            str_array_free(a);
            return nullptr;
        }
        os_free(field);
        // Checked before stepping over the separator, so p does not pass the end. A trailing
        // separator therefore gives an empty last item.
        if (p[len] == '\0') break;
        p += len + 1;
    }
    return a;
}

void str_array_dump(const str_array_t* a) {
    if (a) items_dump(a->items, a->count, a->alloc, a->mode);
}

// ---- zz lists ---------------------------------------------------------------

int str_split_zz(const char* str, const char** array, int max, size_t* size) {
    PL_ASSERT(str!=NULL);
    int count = 0;
    const char* p = str;
    for (; *p; p += strlen(p) + 1) {
        if (array) {
            if (count >= max) {
                log_error("[%s] error: more '0' sep, max_sep=%d\n", str, max);
                pl_dump_stack();
                return -1;
            }
            array[count] = p;
        }
        ++count;
    }
    // Includes the NUL that ends the list: a, NUL, bc, NUL, NUL gives 5 + 1 = 6.
    if (size) *size = static_cast<size_t>(p - str) + 1;
    return array ? count : 0;
}

// Returns the offset of the first of two adjacent NULs, so neither is included: a, NUL, bc, NUL,
// NUL gives 4. The loop bound keeps the look at the next byte within limit; -1 means no such pair
// was found.
long str_zz_len(const char* list, size_t limit) {
    if (limit == 0) limit = kZzDefaultLimit;
    for (size_t i = 0; i + 1 < limit; ++i) {
        if (list[i] != '\0') continue;
        if (list[i + 1] == '\0') return static_cast<long>(i);
    }
    return -1;
}

char* str_zz_dup(const char* list, int max) {
    if (max < 0) return nullptr;
    size_t size = 0;
    try {
        // The extra slot makes data() non-NULL for a max of 0, so the item limit is still checked.
        // The pointers are discarded; only size is used.
        std::vector<const char*> items(static_cast<size_t>(max) + 1);
        if (str_split_zz(list, items.data(), max, &size) < 0) return nullptr;
    } catch (...) {
        return nullptr;
    }
    return static_cast<char*>(os_memdup(list, size));
}

// ---- plain lists ------------------------------------------------------------

void pl_sort_chars(char* base, size_t count) { pl_qsort(base, count, 1, cmp_pchar); }

// Only the pointers are reordered; the strings stay where they are.
void pl_sort_strs(char** base, size_t count) { pl_qsort(base, count, sizeof(char*), cmp_pstr); }

void pl_sort_strs_by_ref(void** base, size_t count) { pl_qsort(base, count, sizeof(void*), cmp_ppstr); }

void pl_sort_ptrs(void** base, size_t count) { pl_qsort(base, count, sizeof(void*), cmp_puptr); }
