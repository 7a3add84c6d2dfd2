/*
 * Holds the two back ends of the map and set facade, hash table and tree, to one contract. Random
 * operations run on the container and on a std::map side by side, with results and counts compared
 * at every step and the final walk compared as a whole. The PlMapBackEnd tests run once per back
 * end, and avl() picks the few expectations that differ, such as sorted walks. Other tests cover
 * type selection, locking between threads, and who frees keys and values. Containers are created
 * and freed inside the test that uses them, so no state passes between tests.
 */
#include "libpal/basic/pl_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "libpal/basic/pl_alloc.h"
#include "support/watchdog.h"

namespace {

// Integers travel as bare pointer values, so a map that does not treat its keys or values as
// strings can be tested without any storage behind them. Such a pointer must not be dereferenced.
void* W(uintptr_t v) { return reinterpret_cast<void*>(v); }
uintptr_t U(const void* p) { return reinterpret_cast<uintptr_t>(p); }
const char* S(const void* p) { return static_cast<const char*>(p); }

// Starts from an all-zero struct, so the release function and its context stay null unless a test
// fills them in afterwards.
pl_map_opt_t opts(int32_t type, pl_mode_t mode, int lock = 0) {
    pl_map_opt_t o = {};
    o.type = type;
    o.mode = mode;
    o.lock = lock;
    return o;
}

// Type 0 falls back to the hash table, 1 and 2 pick a back end, and 3 and -1 are refused by both
// constructors with a null result.
TEST(PlMap, TypeChoosesTheBackEnd) {
    struct Case {
        int32_t type;
        int32_t want;  // recorded type, 0 for a refused one
    } cases[] = {{0, PL_MAP_TYPE_HASH}, {1, PL_MAP_TYPE_HASH}, {2, PL_MAP_TYPE_AVL}, {3, 0}, {-1, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        pl_map_opt_t o = opts(c.type, 0);
        pl_map_t* m = pl_map_new(&o);
        pl_set_t* s = pl_set_new(&o);
        if (!c.want) {
            EXPECT_EQ(m, nullptr);
            EXPECT_EQ(s, nullptr);
            continue;
        }
        ASSERT_TRUE(m && s);
        EXPECT_EQ(m->type, c.want);
        EXPECT_EQ(s->type, c.want);
        // opts was called without a lock argument, so no mutex is created; the locked tests below
        // pass 1 instead.
        EXPECT_EQ(m->mutex, nullptr);
        pl_map_free(m);
        pl_set_free(s);
    }
    pl_map_t* m = pl_map_new_flags(PL_MODE_COPY_KEY);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->type, PL_MAP_TYPE_HASH);
    EXPECT_EQ(m->mutex, nullptr);
    pl_map_lock(m);  // no mutex: nothing happens
    pl_map_unlock(m);
    pl_map_free(m);
}

// The parameter is the back-end type that the tests hand to opts.
class PlMapBackEnd : public ::testing::TestWithParam<int32_t> {
protected:
    bool avl() const { return GetParam() == PL_MAP_TYPE_AVL; }
};

// Gathers the entries in iterator order; on the tree, dir 0 gives ascending and dir 1 descending
// keys. Keys and non-null values are read as C strings, so it must not be used on maps filled
// through W. It also checks that the end is sticky: the key is null and a further next call still
// returns -1.
std::vector<std::pair<std::string, std::string>> walk(pl_map_t* m, int dir) {
    std::vector<std::pair<std::string, std::string>> out;
    pl_map_iter_t it;
    for (int r = pl_map_iter_first(m, &it, dir); r == 0; r = pl_map_iter_next(m, &it))
        out.emplace_back(S(it.key), it.value ? S(it.value) : "<null>");
    EXPECT_EQ(it.key, nullptr);
    EXPECT_EQ(pl_map_iter_next(m, &it), -1);  // stays over
    return out;
}

// Random operations through the facade against std::map, for both back
// ends, with copied string keys and values.
TEST_P(PlMapBackEnd, MapMatchesStdMap) {
    pl_map_opt_t o = opts(GetParam(), PL_MODE_COPY_KEY | PL_MODE_COPY_VAL, 1);
    pl_map_t* m = pl_map_new(&o);
    ASSERT_NE(m, nullptr);
    ASSERT_NE(m->mutex, nullptr);
    std::map<std::string, std::string> ref;
    std::mt19937 rng(GetParam() * 31 + 7);
    char key[32], val[32];
    for (int step = 0; step < 5000; step++) {
        // Only 200 different keys over 5000 steps, so sets, deletes and lookups meet both present
        // and absent keys many times.
        snprintf(key, sizeof key, "k%03u", unsigned(rng() % 200));
        auto it = ref.find(key);
        switch (rng() % 5) {
        case 0:
        case 1: {
            snprintf(val, sizeof val, "v%u", unsigned(rng()));
            // The tree reports a present key with -1, its value replaced.
            int want = (avl() && it != ref.end()) ? -1 : 0;
            ASSERT_EQ(pl_map_set(m, key, val), want);
            ref[key] = val;
            break;
        }
        case 2:
            ASSERT_EQ(pl_map_del(m, key), it == ref.end() ? -1 : 0);
            if (it != ref.end()) ref.erase(it);
            break;
        case 3: {
            void* v = pl_map_get(m, key);
            if (it == ref.end()) {
                ASSERT_EQ(v, nullptr);
            } else {
                ASSERT_STREQ(S(v), it->second.c_str());
            }
            // Compares pointers, not text: both lookups must hand out the same stored copy.
            ASSERT_EQ(pl_map_get_nolock(m, key), v);
            break;
        }
        default:
            // Stored values are never null in this test, so W(1) can come back only for an absent
            // key.
            ASSERT_EQ(pl_map_get_def(m, key, W(1)), it == ref.end() ? W(1) : pl_map_get(m, key));
        }
        ASSERT_EQ(pl_map_count(m), ref.size());
    }
    std::vector<std::pair<std::string, std::string>> want(ref.begin(), ref.end());
    auto got = walk(m, 0);
    if (avl()) {
        EXPECT_EQ(got, want);
        std::vector<std::pair<std::string, std::string>> rev(ref.rbegin(), ref.rend());
        EXPECT_EQ(walk(m, 1), rev);
    } else {
        // The hash walk has no order to rely on, so it is sorted before the comparison.
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, want);
    }
    // pl_map_get_at follows the dir-0 walk.
    auto order = walk(m, 0);
    // First, middle and last index. The last one needs a non-empty map, or size() - 1 would wrap;
    // sets are drawn twice as often as deletes, which keeps the map filled.
    for (uint64_t n : {uint64_t(0), uint64_t(order.size() / 2), uint64_t(order.size() - 1)}) {
        void *k = nullptr, *v = nullptr;
        ASSERT_EQ(pl_map_get_at(m, n, &k, &v), 0);
        EXPECT_EQ(std::string(S(k)), order[n].first);
        EXPECT_EQ(std::string(S(v)), order[n].second);
    }
    // An index one past the end must fail and leave the caller's output alone, which the marker
    // W(5) shows.
    void* k = W(5);
    EXPECT_EQ(pl_map_get_at(m, order.size(), &k, nullptr), -1);
    EXPECT_EQ(k, W(5));
    pl_map_free(m);
}

TEST_P(PlMapBackEnd, SetMatchesStdMapOfCounts) {
    pl_map_opt_t o = opts(GetParam(), PL_MODE_COPY_KEY, 1);
    pl_set_t* s = pl_set_new(&o);
    ASSERT_NE(s, nullptr);
    std::map<std::string, uint64_t> ref;
    std::mt19937 rng(GetParam() * 13 + 1);
    char key[32];
    for (int step = 0; step < 5000; step++) {
        snprintf(key, sizeof key, "s%03u", unsigned(rng() % 150));
        auto it = ref.find(key);
        switch (rng() % 6) {
        case 0:
            ASSERT_EQ(pl_set_add(s, key), 0);
            ref[key]++;
            break;
        case 1: {
            void* stored = pl_set_add_get(s, key);
            ASSERT_NE(stored, nullptr);
            // The set returns its own copy. The local buffer is overwritten on the next step, so a
            // set that kept that pointer would see its keys change.
            ASSERT_NE(stored, static_cast<void*>(key));
            ASSERT_STREQ(S(stored), key);
            ref[key]++;
            break;
        }
        case 2:
            ASSERT_EQ(pl_set_dec(s, key), it == ref.end() ? -1 : 0);
            // A dec takes back one addition, and the key goes away only when its count reaches
            // zero; pl_set_del below drops it whatever the count.
            if (it != ref.end() && --it->second == 0) ref.erase(it);
            break;
        case 3:
            ASSERT_EQ(pl_set_del(s, key), it == ref.end() ? -1 : 0);
            if (it != ref.end()) ref.erase(it);
            break;
        case 4:
            ASSERT_EQ(pl_set_exist(s, key), it == ref.end() ? 0 : 1);
            break;
        default: {
            void* stored = pl_set_get(s, key);
            ASSERT_EQ(stored != nullptr, it != ref.end());
        }
        }
        // The count is of distinct keys, not of additions: adding one key three times still counts
        // as one.
        ASSERT_EQ(pl_set_count(s), ref.size());
    }
    std::map<std::string, uint64_t> seen;
    std::vector<std::string> order;
    pl_map_iter_t it;
    for (int r = pl_set_iter_first(s, &it, 0); r == 0; r = pl_set_iter_next(s, &it)) {
        seen[S(it.key)] = it.count;
        order.emplace_back(S(it.key));
    }
    EXPECT_EQ(seen, ref);
    if (avl()) {
        EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    }
    pl_set_free(s);
}

// Two adds leave one key with count 2. The first dec brings it to 1 and the key stays, the second
// removes it, and the third finds nothing and returns -1.
TEST_P(PlMapBackEnd, SetCountsAdditions) {
    pl_map_opt_t o = opts(GetParam(), PL_MODE_STR_KEY);
    pl_set_t* s = pl_set_new(&o);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(pl_set_add(s, "x"), 0);
    ASSERT_EQ(pl_set_add(s, "x"), 0);
    EXPECT_EQ(pl_set_count(s), 1u);
    pl_map_iter_t it;
    ASSERT_EQ(pl_set_iter_first(s, &it, 0), 0);
    EXPECT_EQ(it.count, 2u);
    ASSERT_EQ(pl_set_dec(s, "x"), 0);
    EXPECT_EQ(pl_set_exist(s, "x"), 1);
    ASSERT_EQ(pl_set_dec(s, "x"), 0);
    EXPECT_EQ(pl_set_exist(s, "x"), 0);
    EXPECT_EQ(pl_set_dec(s, "x"), -1);
    // A null key is refused in string-key mode, and the walk below confirms that the set is still
    // empty.
    EXPECT_EQ(pl_set_add(s, nullptr), -1);
    EXPECT_EQ(pl_set_iter_first(s, &it, 0), -1);
    EXPECT_EQ(it.key, nullptr);
    pl_set_free(s);
}

TEST_P(PlMapBackEnd, EmptyMapAndDefaults) {
    pl_map_opt_t o = opts(GetParam(), PL_MODE_STR_KEY);
    pl_map_t* m = pl_map_new(&o);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(pl_map_count(m), 0u);
    pl_map_iter_t it;
    // Filled with junk first, so the null key seen after the failed call must have been written by
    // pl_map_iter_first.
    memset(&it, 0xa5, sizeof it);
    EXPECT_EQ(pl_map_iter_first(m, &it, 0), -1);
    EXPECT_EQ(it.key, nullptr);
    EXPECT_EQ(pl_map_get_at(m, 0, nullptr, nullptr), -1);
    EXPECT_EQ(pl_map_del(m, "absent"), -1);
    // The default stands for an absent key and for a NULL value.
    EXPECT_EQ(pl_map_get_def(m, "absent", W(3)), W(3));
    // A null value still makes an entry, as the count of 1 shows, so pl_map_get_def alone cannot
    // tell it from an absent key.
    pl_map_set(m, "null", nullptr);
    EXPECT_EQ(pl_map_count(m), 1u);
    EXPECT_EQ(pl_map_get_def(m, "null", W(4)), W(4));
    pl_map_free(m);
}

// Foreach callback: user is the vector to append to, and key and value are turned back into the
// integers that W packed.
void collect(void* user, void* key, void* value) {
    static_cast<std::vector<std::pair<uintptr_t, uintptr_t>>*>(user)->emplace_back(U(key), U(value));
}

TEST_P(PlMapBackEnd, ForeachVisitsEveryEntryInWalkOrder) {
    pl_map_opt_t o = opts(GetParam(), 0, 1);
    pl_map_t* m = pl_map_new(&o);
    ASSERT_NE(m, nullptr);
    // Keys go in from 100 down to 1, so the ascending walk expected of the tree cannot be a mere
    // echo of insertion order. Stopping at 1 keeps the null pointer out of the keys.
    for (uintptr_t k = 100; k > 0; k--) pl_map_set(m, W(k), W(k * 3));
    std::vector<std::pair<uintptr_t, uintptr_t>> got, walked;
    EXPECT_EQ(pl_map_foreach(m, collect, &got), 0);
    pl_map_iter_t it;
    for (int r = pl_map_iter_first(m, &it, 0); r == 0; r = pl_map_iter_next(m, &it))
        walked.emplace_back(U(it.key), U(it.value));
    EXPECT_EQ(got, walked);
    ASSERT_EQ(got.size(), 100u);
    if (avl()) {
        EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
    }
    for (auto& [k, v] : got) EXPECT_EQ(v, k * 3);
    pl_map_free(m);
}

// A locked map shared by a few threads: each thread owns a key range and
// checks its own entries while the others change theirs; a walker holds
// the lock around whole walks.
TEST_P(PlMapBackEnd, MutexSerialisesThreads) {
    Watchdog dog(30);
    pl_map_opt_t o = opts(GetParam(), 0, 1);
    pl_map_t* m = pl_map_new(&o);
    ASSERT_NE(m, nullptr);
    constexpr int kThreads = 4;
    constexpr uintptr_t kKeys = 200;
    std::atomic<int> errors{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; t++) {
        // t is captured by value because the loop variable changes while the threads start.
        workers.emplace_back([&, t] {
            // The bases are 1, 1001, 2001 and 3001 with 200 keys each, so the ranges do not
            // overlap and no key is null.
            uintptr_t base = 1 + uintptr_t(t) * 1000;
            for (int round = 0; round < 5; round++) {
                // The result is ignored on purpose: from the second round on the odd offsets are
                // still present, and the tree answers -1 when it replaces a value.
                for (uintptr_t k = 0; k < kKeys; k++) pl_map_set(m, W(base + k), W(k + round));
                for (uintptr_t k = 0; k < kKeys; k++)
                    if (pl_map_get(m, W(base + k)) != W(k + round)) errors++;
                for (uintptr_t k = 0; k < kKeys; k += 2)
                    if (pl_map_del(m, W(base + k)) != 0) errors++;
                for (uintptr_t k = 0; k < kKeys; k += 2)
                    if (pl_map_get_def(m, W(base + k), W(1)) != W(1)) errors++;
            }
        });
    }
    std::thread walker([&] {
        while (!done) {
            // Walk and count must happen under one hold of the lock, or a worker could change the
            // map between them. It follows that the iterator calls and pl_map_count must not block
            // on a mutex their own thread holds.
            pl_map_lock(m);
            uint64_t n = 0;
            pl_map_iter_t it;
            for (int r = pl_map_iter_first(m, &it, 0); r == 0; r = pl_map_iter_next(m, &it)) n++;
            if (n != pl_map_count(m)) errors++;
            pl_map_unlock(m);
            std::this_thread::yield();
        }
    });
    // The workers are joined before done is set, so the walker keeps running beside them to the
    // end; setting it earlier would cut the overlap short.
    for (auto& w : workers) w.join();
    done = true;
    walker.join();
    EXPECT_EQ(errors.load(), 0);
    // Each thread ends with its even offsets deleted and 100 odd ones left, so four threads leave
    // 400 entries.
    EXPECT_EQ(pl_map_count(m), uint64_t(kThreads) * kKeys / 2);
    pl_map_free(m);
}

INSTANTIATE_TEST_SUITE_P(BackEnds, PlMapBackEnd, ::testing::Values(PL_MAP_TYPE_HASH, PL_MAP_TYPE_AVL),
                         [](const ::testing::TestParamInfo<int32_t>& i) {
                             return i.param == PL_MAP_TYPE_AVL ? std::string("Avl") : std::string("Hash");
                         });

// ---- Ownership through the facade ----

struct Entry {
    int id;
};
struct Releases {
    std::vector<int> ids;
};
// Release callback that owns the entry it gets: the id is noted before the delete, since the entry
// is gone afterwards.
void entry_free(void* ctx, void* p) {
    static_cast<Releases*>(ctx)->ids.push_back(static_cast<Entry*>(p)->id);
    delete static_cast<Entry*>(p);
}

// A locked table of own name copies whose entries go through a release
// callback when removed, replaced or at the end: the hash table with 0x1 |
// 0x20000, the tree with 0x1 | 0x40000.
TEST(PlMap, EntriesReleasedThroughTheCallback) {
    struct Case {
        int32_t type;
        pl_mode_t mode;
    } cases[] = {
        {PL_MAP_TYPE_HASH, PL_MODE_COPY_KEY | PL_MODE_FREE_VAL},
        {PL_MAP_TYPE_AVL, PL_MODE_COPY_KEY | PL_MODE_FREE_VAL_FN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        // Must outlive the map, because the callback writes into it as late as pl_map_free.
        Releases rel;
        pl_map_opt_t o = opts(c.type, c.mode, 1);
        o.value_free_fn = entry_free;
        o.value_free_ctx = &rel;
        pl_map_t* m = pl_map_new(&o);
        ASSERT_NE(m, nullptr);
        std::string name = "alice";
        pl_map_set(m, name.c_str(), new Entry{1});
        name = "bob";
        pl_map_set(m, name.c_str(), new Entry{2});
        name = "zed";  // the map keeps its own copies
        EXPECT_EQ(static_cast<Entry*>(pl_map_get(m, "alice"))->id, 1);
        pl_map_set(m, "alice", new Entry{3});  // replaced: entry 1 released
        EXPECT_EQ(rel.ids, std::vector<int>{1});
        Entry* same = static_cast<Entry*>(pl_map_get(m, "alice"));
        // Storing the pointer already held must not release it, or the map would be left pointing
        // at a deleted entry.
        pl_map_set(m, "alice", same);  // set again: kept
        EXPECT_EQ(rel.ids, std::vector<int>{1});
        EXPECT_EQ(pl_map_del(m, "bob"), 0);
        EXPECT_EQ(rel.ids, (std::vector<int>{1, 2}));
        pl_map_set(m, "carol", new Entry{4});
        pl_map_free(m);
        // Entries 3 and 4 are released by pl_map_free in an order that depends on the back end,
        // hence the sort.
        std::sort(rel.ids.begin(), rel.ids.end());
        EXPECT_EQ(rel.ids, (std::vector<int>{1, 2, 3, 4}));
    }
}

// Own key copies with values released by os_free (the default release
// function); LeakSanitizer checks that everything goes.
TEST(PlMap, OwnKeysAndFreedValuesLeaveNothing) {
    for (int32_t type : {PL_MAP_TYPE_HASH, PL_MAP_TYPE_AVL}) {
        pl_map_opt_t o = opts(type, PL_MODE_COPY_KEY | PL_MODE_FREE_VAL);
        pl_map_t* m = pl_map_new(&o);
        ASSERT_NE(m, nullptr);
        char key[16];
        for (int i = 0; i < 300; i++) {
            // Since 120 is a multiple of 3, keys whose number divides by 3 are deleted right after
            // every set. The other 80 are replaced when i comes round, key 1 at i = 1, 121 and
            // 241, and remain for pl_map_free. Delete, replace and final free are thus all
            // exercised.
            snprintf(key, sizeof key, "10.0.0.%d", i % 120);
            // The copy from os_strdup passes to the map, which has to release it; the test keeps
            // no pointer to it.
            pl_map_set(m, key, os_strdup(key));
            if (i % 3 == 0) pl_map_del(m, key);
        }
        pl_map_free(m);
    }
}

}  // namespace
