// Keeps an ordered table of texts in four parallel arrays, where one index names an entry's key,
// value, comment and hash. The slot does not depend on the hash: a lookup walks the slots and uses
// the hash only to skip most text comparisons. A removal leaves a hole and moves nothing, so loops
// run to the slot count, not the entry count. The entry count also tells an insertion where to
// begin looking for a free slot and when to double the arrays.
#define LOG_TAG "conf"

#include "libconf/ini/dictionary.h"

#include <cstring>
#include <string>
#include <vector>

#include "libpal/basic/pl_alloc.h"
#include "liblog/liblog.h"

namespace {

constexpr int32_t kMinSlots = 128;
constexpr size_t kNameMax = 1024;

// Copy of text, or NULL for NULL; *ok becomes false when memory runs out.
char* dup_or_null(const char* text, bool* ok) {
    // A NULL text is no failure. The flag is only ever lowered, so one flag can cover several
    // copies and be tested once after the last.
    if (!text) return nullptr;
    char* c = os_strdup(text);
    if (!c) *ok = false;
    return c;
}

// Doubles the four slot arrays; false when memory runs out (nothing changed).
bool grow(dictionary* d) {
    const int32_t nsize = d->size * 2;
    const size_t n = static_cast<size_t>(nsize);
    auto* val = static_cast<char**>(os_calloc(n, sizeof(char*)));
    auto* key = static_cast<char**>(os_calloc(n, sizeof(char*)));
    auto* com = static_cast<char**>(os_calloc(n, sizeof(char*)));
    auto* hash = static_cast<uint32_t*>(os_calloc(n, sizeof(uint32_t)));
    // The old arrays are still untouched here, so a partial failure only has to give back the new
    // ones.
    if (!val || !key || !com || !hash) {
        os_free(val);
        os_free(key);
        os_free(com);
        os_free(hash);
        return false;
    }
    const size_t old = static_cast<size_t>(d->size);
    // Only the pointers move, each to the same index, so the texts change owner without being
    // copied. The upper half stays zeroed, which marks those slots free.
    memcpy(val, d->val, old * sizeof(char*));
    memcpy(key, d->key, old * sizeof(char*));
    memcpy(com, d->comment, old * sizeof(char*));
    memcpy(hash, d->hash, old * sizeof(uint32_t));
    os_free(d->val);
    os_free(d->key);
    os_free(d->comment);
    os_free(d->hash);
    d->val = val;
    d->key = key;
    d->comment = com;
    d->hash = hash;
    d->size = nsize;
    return true;
}

// The entry count is left to the caller.
void clear_slot(dictionary* d, int32_t i) {
    os_free(d->key[i]);
    os_free(d->val[i]);
    os_free(d->comment[i]);
    d->key[i] = nullptr;
    d->val[i] = nullptr;
    d->comment[i] = nullptr;
    d->hash[i] = 0;
}

}  // namespace

uint32_t dictionary_hash(const char* key) {
    uint32_t h = 0;
    if (!key) return 0;
    for (const char* p = key; *p; ++p) {
        // The explicit sign extension gives the same hash whether plain char is signed or not:
        // byte 0xE9 adds 0xFFFFFFE9.
        h += static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*p)));
        h += h << 10;
        h ^= h >> 6;
    }
    h += h << 3;
    h ^= h >> 11;
    h += h << 15;
    return h;
}

dictionary* dictionary_new(int32_t size) {
    if (size < kMinSlots) size = kMinSlots;
    auto* d = static_cast<dictionary*>(os_calloc(1, sizeof(dictionary)));
    if (!d) return nullptr;
    const size_t n = static_cast<size_t>(size);
    d->size = size;
    d->val = static_cast<char**>(os_calloc(n, sizeof(char*)));
    d->key = static_cast<char**>(os_calloc(n, sizeof(char*)));
    d->comment = static_cast<char**>(os_calloc(n, sizeof(char*)));
    d->hash = static_cast<uint32_t*>(os_calloc(n, sizeof(uint32_t)));
    if (!d->val || !d->key || !d->comment || !d->hash) {
        // The release copes with arrays that are still NULL.
        dictionary_del(d);
        return nullptr;
    }
    return d;
}

void dictionary_del(dictionary* d) {
    if (!d) return;
    if (d->key) {
        for (int32_t i = 0; i < d->size; ++i) {
            os_free(d->key[i]);
            if (d->val) os_free(d->val[i]);
            if (d->comment) os_free(d->comment[i]);
        }
    }
    os_free(d->val);
    os_free(d->key);
    os_free(d->comment);
    os_free(d->hash);
    os_free(d->tail);
    os_free(d);
}

int32_t dictionary_find(const dictionary* d, const char* key) {
    if (!d || !key) return -1;
    const uint32_t h = dictionary_hash(key);
    for (int32_t i = 0; i < d->size; ++i) {
        // Equal hashes do not prove equal keys, so the text comparison decides.
        if (d->key[i] && d->hash[i] == h && strcmp(d->key[i], key) == 0) return i;
    }
    return -1;
}

const char* dictionary_get(const dictionary* d, const char* key, const char* def) {
    const int32_t i = dictionary_find(d, key);
    return i < 0 ? def : d->val[i];
}

int dictionary_set(dictionary* d, const char* key, const char* val, const char* comment) {
    if (!d || !key) return -1;
    bool ok = true;
    const int32_t found = dictionary_find(d, key);
    if (found >= 0) {
        // Copied before the old value is freed: a failure keeps the old value, and val may point
        // into it.
        char* v = dup_or_null(val, &ok);
        if (!ok) return -1;
        os_free(d->val[found]);
        d->val[found] = v;
        return 0;
    }
    // Growing a full table first guarantees a free slot, without which the search below would
    // never end.
    if (d->n == d->size && !grow(d)) return -1;
    char* k = dup_or_null(key, &ok);
    char* v = dup_or_null(val, &ok);
    char* c = dup_or_null(comment, &ok);
    if (!ok) {
        os_free(k);
        os_free(v);
        os_free(c);
        return -1;
    }
    // With slots 0 to 4 filled and slot 1 then removed, n is 4; slot 4 is taken, so the new entry
    // goes to slot 5 and the hole at 1 remains.
    int32_t slot = d->n;
    while (d->key[slot]) slot = (slot + 1) % d->size;
    d->key[slot] = k;
    d->val[slot] = v;
    d->comment[slot] = c;
    d->hash[slot] = dictionary_hash(key);
    d->n++;
    return 0;
}

int dictionary_unset(dictionary* d, const char* key) {
    const int32_t i = dictionary_find(d, key);
    if (i < 0) return -1;
    // No other entry moves, so a caller may remove entries while walking the slots by index.
    clear_slot(d, i);
    d->n--;
    return 0;
}

int dictionary_set_tail(dictionary* d, const char* tail) {
    if (!d) return -1;
    char* t = nullptr;
    if (tail && *tail) {
        t = os_strdup(tail);
        if (!t) return -1;
    }
    os_free(d->tail);
    d->tail = t;
    return 0;
}

int dictionary_secrename(dictionary* d, const char* old, const char* nsec) {
    if (!d || !old || !nsec) return -1;
    const std::string o(old, strnlen(old, kNameMax));
    const std::string nw(nsec, strnlen(nsec, kNameMax));
    // Renaming an existing section to its own name ends here too.
    if (dictionary_find(d, nw.c_str()) >= 0) {
        log_error("nsec=%s exist error\n", nw.c_str());
        return -1;
    }
    // Every new key is made before any is replaced, so running out of memory
    // leaves the dictionary as it was.
    std::vector<std::pair<int32_t, char*>> renamed;
    for (int32_t i = 0; i < d->size; ++i) {
        const char* k = d->key[i];
        if (!k || strncmp(k, o.c_str(), o.size()) != 0) continue;
        const char* rest = k + o.size();
        // The prefix must end at a name boundary: old "net" matches "net" and "net", TAB, "port",
        // but not "network".
        if (*rest != '\0' && *rest != '\t') continue;
        char* nk = nullptr;
        if (os_asprintf(&nk, "%s%s", nw.c_str(), rest) < 0 || !nk) {
            for (auto& r : renamed) os_free(r.second);
            return -1;
        }
        renamed.emplace_back(i, nk);
    }
    if (renamed.empty()) return -2;
    for (auto& [i, nk] : renamed) {
        os_free(d->key[i]);
        d->key[i] = nk;
        // Lookups compare the stored hash first, so a stale one would hide the renamed entry.
        d->hash[i] = dictionary_hash(nk);
    }
    return 0;
}
