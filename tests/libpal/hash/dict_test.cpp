/*
 * Runs a hash map (dict) and a counted set (dict2) through random operations next to standard
 * containers and compares return codes, contents and counts. Other tests read the slot array
 * directly to check growth, probing and deletion marks, record which keys and values a table
 * releases, or make an allocation fail at a chosen moment. Keys are either texts, pointer-sized
 * words or records with their own key function. The tests create their own tables and end them
 * with dict_exit or dict2_exit, which also releases what the table owns.
 */
#include "libpal/hash/dict.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "libpal/basic/pl_alloc.h"
#include "libpal/hash/hash_func.h"
#include "support/alloc_hooks.h"

namespace {

using alloc_hooks::FailAlloc;

// The result is a plain word in pointer form and is not dereferenced. As the default for dict_get,
// W(1) also tells a missing key from one stored with a null value.
void* W(uintptr_t v) { return reinterpret_cast<void*>(v); }
const char* S(const void* p) { return static_cast<const char*>(p); }

bool live(const void* k) { return k != nullptr && k != DICT_KEY_DELETED; }

// Slots that are not empty (live keys and deletion marks).
template <class T>
uint32_t occupied(const T* d) {
    uint32_t n = 0;
    for (uint32_t i = 0; i < d->size; i++) n += d->entries[i].key != nullptr;
    return n;
}

// Structural facts every operation keeps: size a power of two of at least
// 8, count equal to the live slots, fill below two thirds.
template <class T>
void expect_sound(const T* d) {
    // A fatal assertion here leaves this helper but not the calling test, which records the
    // failure and goes on.
    ASSERT_GE(d->size, 8u);
    // With a single bit set, size - 1 is a mask: 8 & 7 is 0, while 12 & 11 is 8. Slots are found
    // as hash & mask, so probing depends on this.
    ASSERT_EQ(d->size & (d->size - 1), 0u);
    uint32_t n = 0;
    for (uint32_t i = 0; i < d->size; i++) n += live(d->entries[i].key);
    ASSERT_EQ(n, d->count);
    // This is a bound and not an equality: used may be higher than the number of filled slots, but
    // a lower value would let the table fill past its limit.
    ASSERT_LE(occupied(d), d->used);
    // Widened to 64 bits so that the products cannot overflow. With 8 slots, used 5 passes (15 <
    // 16) and used 6 does not (18), so a table whose growth has just failed does not pass this
    // check.
    ASSERT_LT(uint64_t(d->used) * 3, uint64_t(d->size) * 2);
}

std::map<std::string, std::string> dump_str(const dict_t* d) {
    std::map<std::string, std::string> out;
    void *k, *v;
    // The walk starts at 0 and feeds each returned position back in until a negative one ends it.
    // That final call sets both outputs to null; for an empty table it is the first call.
    for (int pos = dict_iter(d, 0, &k, &v); pos >= 0; pos = dict_iter(d, pos, &k, &v)) {
        EXPECT_TRUE(out.emplace(S(k), v ? S(v) : "<null>").second) << "key reported twice: " << S(k);
    }
    EXPECT_EQ(k, nullptr);
    EXPECT_EQ(v, nullptr);
    return out;
}

// Random operations on a map of string keys owning copies of keys and
// values, checked against std::map after every step.
TEST(Dict, MatchesStdMapWithCopiedStrings) {
    dict_t* d = dict_new_flags(PL_MODE_COPY_KEY | PL_MODE_COPY_VAL);
    ASSERT_NE(d, nullptr);
    std::map<std::string, std::string> ref;
    std::mt19937 rng(1234);
    char key[32], val[32];
    for (int step = 0; step < 20000; step++) {
        snprintf(key, sizeof key, "key-%u", unsigned(rng() % 300));
        int op = int(rng() % 10);
        if (op < 5) {
            snprintf(val, sizeof val, "v%u", unsigned(rng()));
            ASSERT_EQ(dict_set(d, key, val), 0);
            ref[key] = val;
        } else if (op < 8) {
            int want = ref.erase(key) ? 0 : -1;
            ASSERT_EQ(dict_del(d, key), want) << key;
        } else {
            void* got = dict_get(d, key, W(1));
            auto it = ref.find(key);
            if (it == ref.end()) {
                ASSERT_EQ(got, W(1)) << key;
            } else {
                ASSERT_STREQ(S(got), it->second.c_str());
            }
        }
        // The copies do not depend on the caller's buffers.
        memset(key, 'x', sizeof key - 1);
        // The terminators are overwritten too; the next snprintf writes a new one before either
        // buffer is read as text again.
        memset(val, 'y', sizeof val - 1);
        ASSERT_EQ(dict_count(d), ref.size());
        if (step % 97 == 0) {
            expect_sound(d);
            ASSERT_EQ(dump_str(d), ref);
        }
    }
    ASSERT_EQ(dump_str(d), ref);
    dict_exit(d);
}

// Word keys: hashed and compared by the pointer-sized word itself.
TEST(Dict, MatchesUnorderedMapWithWordKeys) {
    dict_t* d = dict_new_flags(0);
    ASSERT_NE(d, nullptr);
    std::unordered_map<uintptr_t, uintptr_t> ref;
    std::mt19937_64 rng(99);
    for (int step = 0; step < 20000; step++) {
        // Starts at 1 because the word 0 is the null key, which the table refuses.
        uintptr_t k = 1 + rng() % 500;
        // 500 << 40 stays below 2^49, so a 64-bit word loses no bits. A hash or comparison that
        // used just the low 32 bits would take all these shifted keys for 0.
        if (rng() % 7 == 0) k <<= 40;  // words that differ in their high bytes only
        switch (rng() % 4) {
        case 0:
        case 1: {
            uintptr_t v = rng();
            ASSERT_EQ(dict_set(d, W(k), W(v)), 0);
            ref[k] = v;
            break;
        }
        case 2:
            ASSERT_EQ(dict_del(d, W(k)), ref.erase(k) ? 0 : -1);
            break;
        default: {
            auto it = ref.find(k);
            // A stored value of 0 and a missing key both read as nullptr here; the count check and
            // the final comparison of contents tell them apart.
            ASSERT_EQ(dict_get(d, W(k), nullptr), it == ref.end() ? nullptr : W(it->second));
        }
        }
        ASSERT_EQ(dict_count(d), ref.size());
    }
    expect_sound(d);
    std::unordered_map<uintptr_t, uintptr_t> seen;
    void *k, *v;
    for (int pos = dict_iter(d, 0, &k, &v); pos >= 0; pos = dict_iter(d, pos, &k, &v))
        seen[reinterpret_cast<uintptr_t>(k)] = reinterpret_cast<uintptr_t>(v);
    EXPECT_EQ(seen, ref);
    dict_exit(d);
}

// Keys through the caller's key function: two records with the same id are
// the same key, whatever their addresses.
struct Rec {
    uint32_t id;
    char pad[12];
};
// Hands the table the bytes to hash: the four bytes of id, without pad. Hashing pad as well would
// give a[i] and b[i], whose pads differ, different hashes.
const void* rec_key(const void* key, size_t* len) {
    *len = sizeof(uint32_t);
    return &static_cast<const Rec*>(key)->id;
}
// Zero means equal, as with strcmp, and no order is expressed. It has to agree with rec_key:
// records that compare equal must give the same bytes to hash.
int rec_cmp(const void* a, const void* b) {
    return static_cast<const Rec*>(a)->id == static_cast<const Rec*>(b)->id ? 0 : 1;
}

TEST(Dict, CallerKeyFunctionMakesContentKeys) {
    // The mode stays 0, so the table stores bare pointers to the records. The vectors keep their
    // size until dict_exit, which keeps those addresses valid.
    pl_map_opt_t o = {};
    o.key_fn = rec_key;
    o.cmp_fn = rec_cmp;
    dict_t* d = dict_new(&o);
    ASSERT_NE(d, nullptr);
    std::vector<Rec> a(100), b(100);
    for (uint32_t i = 0; i < 100; i++) {
        a[i].id = b[i].id = i * 7919;
        memset(a[i].pad, 'a', sizeof a[i].pad);
        memset(b[i].pad, 'b', sizeof b[i].pad);
        ASSERT_EQ(dict_set(d, &a[i], W(i + 1)), 0);
    }
    for (uint32_t i = 0; i < 100; i++) {
        EXPECT_EQ(dict_get(d, &b[i], nullptr), W(i + 1));
        ASSERT_EQ(dict_set(d, &b[i], W(i + 1000)), 0);  // replaces, keeps the stored key
    }
    EXPECT_EQ(dict_count(d), 100u);
    void *k, *v;
    for (int pos = dict_iter(d, 0, &k, &v); pos >= 0; pos = dict_iter(d, pos, &k, &v)) {
        const Rec* r = static_cast<const Rec*>(k);
        EXPECT_EQ(r->pad[0], 'a');
        EXPECT_EQ(v, W(r->id / 7919 + 1000));
    }
    EXPECT_EQ(dict_del(d, &b[5]), 0);
    EXPECT_EQ(dict_get(d, &a[5], W(2)), W(2));
    dict_exit(d);
}

// The set table against std::map of counts.
TEST(Dict2, MatchesStdMapOfCounts) {
    // The set keeps a count with each key: adding raises it, dict2_dec lowers it and removes the
    // key at zero, and dict2_del removes the key whatever its count.
    dict2_t* d = dict2_new_flags(PL_MODE_COPY_KEY);
    ASSERT_NE(d, nullptr);
    std::map<std::string, uint64_t> ref;
    std::mt19937 rng(77);
    char key[32];
    for (int step = 0; step < 20000; step++) {
        snprintf(key, sizeof key, "s%u", unsigned(rng() % 200));
        // Looked up before the operation, so it tells whether the key was present beforehand; the
        // expected return codes are built on that.
        auto it = ref.find(key);
        switch (rng() % 6) {
        case 0:
            ASSERT_EQ(dict2_add(d, key), 0);
            ref[key]++;
            break;
        case 1: {
            void* stored = dict2_add_get(d, key);
            ASSERT_NE(stored, nullptr);
            ASSERT_NE(stored, static_cast<void*>(key));  // the table's own copy
            ASSERT_STREQ(S(stored), key);
            ref[key]++;
            break;
        }
        case 2:
            ASSERT_EQ(dict2_dec(d, key), it == ref.end() ? -1 : 0);
            if (it != ref.end() && --it->second == 0) ref.erase(it);
            break;
        case 3:
            ASSERT_EQ(dict2_del(d, key), it == ref.end() ? -1 : 0);
            if (it != ref.end()) ref.erase(it);
            break;
        case 4:
            ASSERT_EQ(dict2_exist(d, key), it == ref.end() ? 0 : 1);
            break;
        default: {
            void* stored = dict2_get(d, key);
            if (it == ref.end()) {
                ASSERT_EQ(stored, nullptr);
            } else {
                ASSERT_STREQ(S(stored), key);
            }
        }
        }
        ASSERT_EQ(dict2_count(d), ref.size());
        if (step % 101 == 0) expect_sound(d);
    }
    std::map<std::string, uint64_t> seen;
    void* k;
    uint64_t c;
    for (int pos = dict2_iter(d, 0, &k, &c); pos >= 0; pos = dict2_iter(d, pos, &k, &c)) seen[S(k)] = c;
    EXPECT_EQ(k, nullptr);
    EXPECT_EQ(seen, ref);
    dict2_exit(d);
}

// Insert/delete churn with few live keys: the deletion marks are purged by
// rebuilds, so the table keeps empty slots and does not grow.
TEST(Dict, ChurnKeepsSlotUsageBounded) {
    struct Case {
        const char* name;
        bool set_table;
    } cases[] = {{"map", false}, {"set", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dict_t* d = dict_new_flags(PL_MODE_COPY_KEY);
        dict2_t* d2 = dict2_new_flags(PL_MODE_COPY_KEY);
        ASSERT_TRUE(d && d2);
        char key[32];
        uint32_t max_size = 0;
        for (uint32_t i = 0; i < 50000; i++) {
            snprintf(key, sizeof key, "churn-%u", i);
            ASSERT_EQ(c.set_table ? dict2_add(d2, key) : dict_set(d, key, nullptr), 0);
            // From i = 8 on, each step removes the key added eight steps before. At i = 8 the keys
            // 0 to 8 make nine live ones until key 0 goes, and eight remain after each step.
            if (i >= 8) {
                snprintf(key, sizeof key, "churn-%u", i - 8);
                ASSERT_EQ(c.set_table ? dict2_del(d2, key) : dict_del(d, key), 0);
            }
            uint32_t size = c.set_table ? d2->size : d->size;
            uint32_t occ = c.set_table ? occupied(d2) : occupied(d);
            // A rebuild picks the first power of two above four times the count, as
            // GrowsByDoublingAtTwoThirds shows; 4 * 9 = 36 leads to 64.
            max_size = std::max(max_size, size);
            // At least a third of the slots stay empty, so every probe ends.
            ASSERT_LT(uint64_t(occ) * 3, uint64_t(size) * 2) << "step " << i;
        }
        // Nine live keys at most need no more than 64 slots.
        EXPECT_LE(max_size, 64u);
        EXPECT_EQ(c.set_table ? dict2_count(d2) : dict_count(d), 8u);
        dict_exit(d);
        dict2_exit(d2);
    }
}

TEST(Dict, GrowsByDoublingAtTwoThirds) {
    dict_t* d = dict_new_flags(0);
    ASSERT_NE(d, nullptr);
    for (uintptr_t k = 1; k <= 5; k++) ASSERT_EQ(dict_set(d, W(k), nullptr), 0);
    EXPECT_EQ(d->size, 8u);  // 5 * 3 < 8 * 2
    // 6 * 3 = 18 reaches 8 * 2 = 16, so the sixth key itself triggers the rebuild, which goes from
    // 8 to 32 slots at once.
    ASSERT_EQ(dict_set(d, W(6), nullptr), 0);
    EXPECT_EQ(d->size, 32u);  // first power of two above 4 * 6
    for (uintptr_t k = 7; k <= 5000; k++) ASSERT_EQ(dict_set(d, W(k), nullptr), 0);
    expect_sound(d);
    // Deletions never shrink the table.
    uint32_t size = d->size;
    for (uintptr_t k = 1; k <= 5000; k++) ASSERT_EQ(dict_del(d, W(k)), 0);
    EXPECT_EQ(d->size, size);
    EXPECT_EQ(dict_count(d), 0u);
    dict_exit(d);
}

// A key's slot follows the probe sequence from its MurmurHash2 (seed
// 0x0badcafe): home slot hash & mask, then i = 5i + perturb + 1.
TEST(Dict, SlotsFollowTheProbeSequence) {
    // Without copying, the table stores the caller's pointers, so the slots below can be compared
    // with c_str(). Neither string may change while the table holds it.
    dict_t* d = dict_new_flags(PL_MODE_STR_KEY);
    ASSERT_NE(d, nullptr);
    // Two texts with the same home slot in 8 slots, the second one's first
    // probe elsewhere.
    auto h = [](const std::string& k) { return hash_murmur2(k.data(), k.size()); };
    // (From home slot 3 the first probe of 8 slots comes back to 3.)
    std::string first, second;
    // A hash whose low three bits are 3 gives the next slot (5 * 3 + 3 + 1) & 7 = 19 & 7 = 3
    // again. With such a first key the loop below would find no second key and would not end.
    for (int i = 0; first.empty(); i++)
        if ((h("p" + std::to_string(i)) & 7) != 3) first = "p" + std::to_string(i);
    for (int i = 0; second.empty(); i++) {
        std::string k = "p" + std::to_string(i);
        uint32_t home = h(first) & 7;
        if (k != first && (h(k) & 7) == home && ((5 * home + h(k) + 1) & 7) != home) second = k;
    }
    ASSERT_EQ(dict_set(d, first.c_str(), W(1)), 0);
    ASSERT_EQ(dict_set(d, second.c_str(), W(2)), 0);
    uint32_t h1 = hash_murmur2(first.data(), first.size());
    uint32_t h2 = hash_murmur2(second.data(), second.size());
    uint32_t home = h1 & 7;
    // The first step adds the unshifted hash as perturb. For home slot 5 it gives (25 + 5 + 1) & 7
    // = 7, since h2 & 7 is 5 as well.
    uint32_t next = (5 * (h2 & 7) + h2 + 1) & 7;
    EXPECT_EQ(d->entries[home].key, first.c_str());
    EXPECT_EQ(d->entries[home].hash, h1);
    EXPECT_EQ(d->entries[next].key, second.c_str());
    dict_exit(d);

    // Word keys hash the bytes of the word.
    d = dict_new_flags(0);
    uintptr_t w = 0x1234567890abcdefu;
    ASSERT_EQ(dict_set(d, W(w), W(3)), 0);
    EXPECT_EQ(d->entries[hash_murmur2(&w, sizeof w) & 7].key, W(w));
    dict_exit(d);
}

TEST(Dict, RefusesNullAndDeletionMarkKeys) {
    dict_t* d = dict_new_flags(0);
    dict2_t* s = dict2_new_flags(0);
    ASSERT_TRUE(d && s);
    for (void* k : {static_cast<void*>(nullptr), DICT_KEY_DELETED}) {
        EXPECT_EQ(dict_set(d, k, W(1)), -1);
        EXPECT_EQ(dict_get(d, k, W(9)), W(9));
        EXPECT_EQ(dict_del(d, k), -1);
        EXPECT_EQ(dict2_add(s, k), -1);
        EXPECT_EQ(dict2_add_get(s, k), nullptr);
        EXPECT_EQ(dict2_exist(s, k), 0);
        EXPECT_EQ(dict2_dec(s, k), -1);
    }
    // A deleted slot is not mistaken for the mark as a key.
    ASSERT_EQ(dict_set(d, W(5), W(1)), 0);
    ASSERT_EQ(dict_del(d, W(5)), 0);
    // The slot of key 5 now holds DICT_KEY_DELETED. A lookup that merely compared words would find
    // it there and lower the count a second time.
    EXPECT_EQ(dict_del(d, DICT_KEY_DELETED), -1);
    EXPECT_EQ(dict_count(d), 0u);
    EXPECT_EQ(dict_get(nullptr, W(5), W(7)), W(7));
    dict_exit(d);
    dict2_exit(s);
}

TEST(Dict, IterationArgumentsAndDeletionDuringWalk) {
    dict_t* d = dict_new_flags(0);
    ASSERT_NE(d, nullptr);
    for (uintptr_t k = 1; k <= 100; k++) ASSERT_EQ(dict_set(d, W(k), W(k * 2)), 0);
    void* k = W(7);
    void* v = W(8);
    EXPECT_EQ(dict_iter(nullptr, 0, &k, &v), -1);
    EXPECT_EQ(dict_iter(d, -1, &k, &v), -1);
    EXPECT_EQ(dict_iter(d, 0, nullptr, &v), -1);
    EXPECT_EQ(dict_iter(d, 0, &k, nullptr), -1);
    EXPECT_EQ(k, W(7));  // untouched
    EXPECT_EQ(v, W(8));
    // A position at the end returns -1 like a refused argument, but it clears the outputs, so the
    // return value alone does not tell the two apart.
    EXPECT_EQ(dict_iter(d, int(d->size), &k, &v), -1);
    EXPECT_EQ(k, nullptr);

    std::set<uintptr_t> seen;
    for (int pos = dict_iter(d, 0, &k, &v); pos >= 0; pos = dict_iter(d, pos, &k, &v)) {
        EXPECT_EQ(v, W(reinterpret_cast<uintptr_t>(k) * 2));
        EXPECT_TRUE(seen.insert(reinterpret_cast<uintptr_t>(k)).second);
        // Removing the key just reported is allowed during a walk: deletion leaves a mark and does
        // not resize the table, so pos still fits. An insertion may rebuild the table and move its
        // entries.
        ASSERT_EQ(dict_del(d, k), 0);
    }
    EXPECT_EQ(seen.size(), 100u);
    EXPECT_EQ(dict_count(d), 0u);
    dict_exit(d);
}

TEST(Dict, KeyListCopiesKeysInSlotOrder) {
    dict_t* d = dict_new_flags(PL_MODE_STR_KEY);
    ASSERT_NE(d, nullptr);
    dict_key_node_t* list = reinterpret_cast<dict_key_node_t*>(1);
    EXPECT_EQ(dict_get_key_list(d, &list), 0);
    EXPECT_EQ(list, nullptr);
    const char* keys[] = {"alpha", "beta", "gamma", "delta", "epsilon"};
    for (const char* key : keys) ASSERT_EQ(dict_set(d, key, nullptr), 0);
    ASSERT_EQ(dict_get_key_list(d, &list), 5);
    void *k, *v;
    dict_key_node_t* n = list;
    for (int pos = dict_iter(d, 0, &k, &v); pos >= 0; pos = dict_iter(d, pos, &k, &v), n = n->next) {
        ASSERT_NE(n, nullptr);
        EXPECT_STREQ(n->key, S(k));
        EXPECT_NE(static_cast<void*>(n->key), k);
    }
    EXPECT_EQ(n, nullptr);
    dict_key_list_free(list);
    dict_exit(d);

    d = dict_new_flags(0);  // word keys are not texts
    ASSERT_EQ(dict_set(d, W(3), nullptr), 0);
    // list still holds the address freed above; the failing call has to replace it with null.
    EXPECT_EQ(dict_get_key_list(d, &list), -1);
    EXPECT_EQ(list, nullptr);
    dict_exit(d);
}

// ---- Ownership ----

struct Released {
    // Each record pairs the released address, kept for comparison, with the text it held. The text
    // is copied because the memory is gone once the callback returns.
    std::vector<std::pair<void*, std::string>> keys, values;
};
// Records the text before freeing it. std::free fits because the keys that get stored come from
// strdup; a literal must not end up as a stored key in such a table.
void count_key_free(void* ctx, void* p) {
    static_cast<Released*>(ctx)->keys.emplace_back(p, S(p));
    std::free(p);
}
void count_value_free(void* ctx, void* p) {
    static_cast<Released*>(ctx)->values.emplace_back(p, S(p));
    std::free(p);
}

// Keys released through the key function without copies (0x2), values
// through the value function (0x20000).
TEST(Dict, ReleasesKeysAndValuesThroughCallbacks) {
    Released rel;
    pl_map_opt_t o = {};
    o.mode = PL_MODE_FREE_KEY | PL_MODE_STR_KEY | PL_MODE_FREE_VAL;
    o.key_free_fn = count_key_free;
    o.key_free_ctx = &rel;
    o.value_free_fn = count_value_free;
    o.value_free_ctx = &rel;
    dict_t* d = dict_new(&o);
    ASSERT_NE(d, nullptr);

    char* k1 = strdup("one");
    char* v1 = strdup("v1");
    ASSERT_EQ(dict_set(d, k1, v1), 0);
    EXPECT_TRUE(rel.keys.empty() && rel.values.empty());

    // Replacing: the old value goes, the stored key stays; the caller keeps
    // its second key.
    char* k1b = strdup("one");
    char* v2 = strdup("v2");
    ASSERT_EQ(dict_set(d, k1b, v2), 0);
    ASSERT_EQ(rel.values.size(), 1u);
    EXPECT_EQ(rel.values[0].first, v1);
    EXPECT_TRUE(rel.keys.empty());
    void* k;
    void* v;
    dict_iter(d, 0, &k, &v);
    EXPECT_EQ(k, k1);
    free(k1b);

    // Setting the same value again releases nothing.
    ASSERT_EQ(dict_set(d, "one", v2), 0);
    // The literal can be passed because the key is present and is not stored again. Releasing the
    // old value here would free v2 while it is also the new value.
    EXPECT_EQ(rel.values.size(), 1u);

    // NULL values are never handed to the release function.
    ASSERT_EQ(dict_set(d, strdup("two"), nullptr), 0);
    ASSERT_EQ(dict_set(d, "two", strdup("v3")), 0);
    EXPECT_EQ(rel.values.size(), 1u);

    ASSERT_EQ(dict_del(d, "one"), 0);
    ASSERT_EQ(rel.keys.size(), 1u);
    EXPECT_EQ(rel.keys[0].first, k1);
    ASSERT_EQ(rel.values.size(), 2u);
    EXPECT_EQ(rel.values[1].first, v2);

    ASSERT_EQ(dict_set(d, strdup("three"), nullptr), 0);
    dict_exit(d);
    std::multiset<std::string> keys, values;
    for (auto& e : rel.keys) keys.insert(e.second);
    for (auto& e : rel.values) values.insert(e.second);
    EXPECT_EQ(keys, (std::multiset<std::string>{"one", "two", "three"}));
    EXPECT_EQ(values, (std::multiset<std::string>{"v1", "v2", "v3"}));
}

// Copies (0x1, 0x10000) are the table's own and freed by it (LeakSanitizer
// checks the rest); the set table releases its keys the same way.
TEST(Dict, OwnCopiesAreReleased) {
    dict_t* d = dict_new_flags(PL_MODE_COPY_KEY | PL_MODE_COPY_VAL);
    ASSERT_NE(d, nullptr);
    std::string key = "k", val = "first";
    ASSERT_EQ(dict_set(d, key.c_str(), val.c_str()), 0);
    void* stored = dict_get(d, "k", nullptr);
    ASSERT_NE(stored, static_cast<const void*>(val.c_str()));
    // The argument is the very text the table is about to replace, so it has to be copied or
    // recognized before the old value is released.
    ASSERT_EQ(dict_set(d, "k", stored), 0);  // its own value handed back
    EXPECT_STREQ(S(dict_get(d, "k", nullptr)), "first");
    ASSERT_EQ(dict_set(d, "k", nullptr), 0);
    EXPECT_EQ(dict_get(d, "k", W(1)), nullptr);
    ASSERT_EQ(dict_set(d, "k2", "x"), 0);
    ASSERT_EQ(dict_del(d, "k2"), 0);
    ASSERT_EQ(dict_set(d, "k3", "y"), 0);
    dict_exit(d);

    Released rel;
    pl_map_opt_t o = {};
    o.mode = PL_MODE_FREE_KEY | PL_MODE_STR_KEY;
    o.key_free_fn = count_key_free;
    o.key_free_ctx = &rel;
    dict2_t* s = dict2_new(&o);
    char* a = strdup("a");
    ASSERT_EQ(dict2_add(s, a), 0);
    ASSERT_EQ(dict2_add(s, "a"), 0);  // counted; the caller's text is not kept
    ASSERT_EQ(dict2_dec(s, "a"), 0);
    // The count went from 2 to 1, so the key is still in use. The next dict2_dec brings it to 0
    // and releases it.
    EXPECT_TRUE(rel.keys.empty());
    ASSERT_EQ(dict2_dec(s, "a"), 0);
    ASSERT_EQ(rel.keys.size(), 1u);
    EXPECT_EQ(rel.keys[0].first, a);
    ASSERT_EQ(dict2_add(s, strdup("b")), 0);
    dict2_exit(s);
    EXPECT_EQ(rel.keys.size(), 2u);
}

// ---- Allocation failures ----

TEST(Dict, FailedCopiesLeaveTheTableAsItWas) {
    struct Case {
        const char* name;
        pl_mode_t mode;
        bool existing;   // the key is already there
        // Counted from the moment FailAlloc is created. A new key needs its key copy first and its
        // value copy second; a present key needs just the value copy, so its number is 1.
        int fail_nth;    // allocation to refuse
    } cases[] = {
        {"key copy", PL_MODE_COPY_KEY, false, 1},
        {"value copy of a new key", PL_MODE_COPY_KEY | PL_MODE_COPY_VAL, false, 2},
        {"value copy of a present key", PL_MODE_COPY_KEY | PL_MODE_COPY_VAL, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dict_t* d = dict_new_flags(c.mode);
        ASSERT_NE(d, nullptr);
        ASSERT_EQ(dict_set(d, "other", "o"), 0);
        if (c.existing) {
            ASSERT_EQ(dict_set(d, "k", "old"), 0);
        }
        {
            FailAlloc f(c.fail_nth);
            EXPECT_EQ(dict_set(d, "k", "new"), -1);
        }
        EXPECT_EQ(dict_count(d), c.existing ? 2u : 1u);
        void* got = dict_get(d, "k", W(1));
        if (c.existing) {
            EXPECT_STREQ(S(got), "old");
        } else {
            EXPECT_EQ(got, W(1));
        }
        expect_sound(d);
        dict_exit(d);
    }
}

// Here -1 does not mean that nothing was stored, unlike with a failed copy: the sixth key stays in
// its slot when the rebuild fails. Two of the eight slots are still empty, so probes end, and the
// next insertion tries to grow again.
TEST(Dict, FailedGrowthKeepsTheKey) {
    dict_t* d = dict_new_flags(0);
    ASSERT_NE(d, nullptr);
    for (uintptr_t k = 1; k <= 5; k++) ASSERT_EQ(dict_set(d, W(k), W(k)), 0);
    {
        FailAlloc f(1);
        EXPECT_EQ(dict_set(d, W(6), W(6)), -1);
    }
    EXPECT_EQ(d->size, 8u);
    EXPECT_EQ(dict_get(d, W(6), nullptr), W(6));
    ASSERT_EQ(dict_set(d, W(7), W(7)), 0);  // grows now
    EXPECT_EQ(d->size, 32u);
    for (uintptr_t k = 1; k <= 7; k++) EXPECT_EQ(dict_get(d, W(k), nullptr), W(k));
    dict_exit(d);

    // The first and the second allocation of a new table are refused in turn. FailAlloc is armed
    // again before dict2_new_flags because the first creation has used up its refusal.
    for (int nth : {1, 2}) {
        FailAlloc f(nth);
        EXPECT_EQ(dict_new_flags(0), nullptr);
        f.fail_nth(nth);
        EXPECT_EQ(dict2_new_flags(0), nullptr);
    }
}

}  // namespace
