/*
 * Tests a map with text keys whose mode bits decide whether keys and values are copied, borrowed
 * or owned, whether entries stay sorted and whether duplicates are refused. Most tests drive one
 * layout through add, set, find and del, and some look straight at the entry blocks in m->items.
 * Others force allocations to fail or compare long random sequences with a simple model. Maps from
 * str_map_new end with str_map_free, while those set up by str_map_init in the test's own storage
 * end with str_map_destroy.
 */
#include "libpal/string/str_map.h"

#include <gtest/gtest.h>

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "libpal/basic/pl_alloc.h"
#include "support/alloc_hooks.h"
#include "support/log_capture.h"

namespace {

using alloc_hooks::FailAlloc;

// For maps whose values are text: the stored pointer is read as a C string.
const char* val_text(const str_map_t* m, uint32_t i) { return static_cast<const char*>(str_map_get_val(m, i)); }

std::vector<std::string> keys_of(const str_map_t* m) {
    std::vector<std::string> ks;
    for (uint32_t i = 0; i < m->count; i++) ks.emplace_back(str_map_get_key(m, i));
    return ks;
}

TEST(StrMap, InitAddsKeyPointerBit) {
    struct {
        pl_mode_t given, want;
    } cases[] = {
        {0, 0x40}, {0x10000, 0x10040}, {0x400, 0x440}, {0x1, 0x1}, {0x10301, 0x10301}, {0x8, 0x8},
    };
    // 0x40 is added where neither 0x1 nor 0x8 is given, so 0x400 becomes 0x440, while 0x10301,
    // which contains 0x1, stays as it is.
    for (const auto& c : cases) {
        str_map_t* m = str_map_new(c.given);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->mode, c.want) << std::hex << c.given;
        EXPECT_EQ(m->count, 0u);
        str_map_free(m);
    }
}

TEST(StrMap, BorrowedKeysAndValuesAreTheCallers) {
    str_map_t* m = str_map_new(0);
    // The map keeps both pointers, so what they point to must outlive it. Comparing addresses
    // below shows that nothing was copied.
    static const char key[] = "name";
    static int value = 5;
    ASSERT_EQ(str_map_add(m, key, &value), 0);
    EXPECT_EQ(str_map_get_key(m, 0), key);
    EXPECT_EQ(str_map_get(m, "name"), &value);
    // Index 1 is one past the last entry and gives null.
    EXPECT_EQ(str_map_get_key(m, 1), nullptr);
    EXPECT_EQ(str_map_get_val(m, 1), nullptr);
    str_map_free(m);
}

TEST(StrMap, CopiedTextValueReplacedInPlaceOrMoved) {
    str_map_t* m = str_map_new(0x10001);
    str_map_add(m, "a", "first");
    str_map_add(m, "b", "value");
    str_map_add(m, "c", "last");
    struct {
        const char* value;
        bool same_block;
    } steps[] = {{"short", true}, {"val", true}, {"a longer value", false}, {"", true}};
    for (const auto& s : steps) {
        // The text "value" has five letters, so "short" and "val" fit its block, while "a longer
        // value" needs a new one. The middle entry is used so that damage to a neighbour on either
        // side would show.
        void* before = m->items[1];
        ASSERT_EQ(str_map_set(m, "b", s.value), 0);
        EXPECT_EQ(m->items[1] == before, s.same_block) << s.value;
        EXPECT_EQ(keys_of(m), (std::vector<std::string>{"a", "b", "c"}));
        EXPECT_STREQ(static_cast<const char*>(str_map_get(m, "b")), s.value);
        EXPECT_STREQ(val_text(m, 0), "first");
        EXPECT_STREQ(val_text(m, 2), "last");
    }
    // A value taken from the entry itself.
    ASSERT_EQ(str_map_set(m, "a", static_cast<const char*>(str_map_get(m, "a")) + 2), 0);
    // The source lay in the block being written: "first" from its third letter is "rst", so the
    // copy has to allow for overlap.
    EXPECT_STREQ(val_text(m, 0), "rst");
    str_map_free(m);
}

// With copied keys and pointer values the pointer stands right behind the
// key's NUL, at any alignment.
TEST(StrMap, PointerBehindCopiedKeyAtAnyAlignment) {
    str_map_t* m = str_map_new(0x1);
    std::vector<std::string> keys;
    // Lengths 1 to 9 put the pointer at offsets 2 to 10 in the block, which covers each remainder
    // of a division by 8.
    for (int len = 1; len <= 9; len++) keys.push_back(std::string(static_cast<size_t>(len), 'k'));
    // Sized once before addresses are taken, since growing the vector would move the values.
    std::vector<int> values(keys.size());
    for (size_t i = 0; i < keys.size(); i++) ASSERT_EQ(str_map_add(m, keys[i].c_str(), &values[i]), 0);
    for (size_t i = 0; i < keys.size(); i++) {
        const char* block = static_cast<const char*>(m->items[i]);
        EXPECT_STREQ(block, keys[i].c_str());
        // The bytes are compared because reading a pointer through a misaligned address is
        // undefined.
        void* stored = &values[i];
        EXPECT_EQ(memcmp(block + keys[i].size() + 1, &stored, sizeof stored), 0) << keys[i];
        EXPECT_EQ(str_map_get(m, keys[i].c_str()), &values[i]);
        EXPECT_EQ(str_map_set(m, keys[i].c_str(), &values[0]), 0);
        EXPECT_EQ(str_map_get_val(m, static_cast<uint32_t>(i)), &values[0]);
    }
    str_map_free(m);
}

TEST(StrMap, SortedModeKeepsOrder) {
    str_map_t* m = str_map_new(0x401);
    for (const char* k : {"c", "a", "b"}) ASSERT_EQ(str_map_add(m, k, nullptr), 0);
    EXPECT_EQ(keys_of(m), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(str_map_find(m, "b"), 1);
    EXPECT_EQ(str_map_find(m, "bb"), -1);
    // Setting an absent key inserts it, and in its sorted place rather than at the end.
    ASSERT_EQ(str_map_set(m, "aa", nullptr), 0);
    EXPECT_EQ(keys_of(m), (std::vector<std::string>{"a", "aa", "b", "c"}));
    ASSERT_EQ(str_map_del(m, "a"), 0);
    // After the removal aa, b and c remain, so c moves from index 3 to 2.
    EXPECT_EQ(str_map_find(m, "c"), 2);
    str_map_free(m);
}

TEST(StrMap, NoDuplicatesAndAbsentKeys) {
    str_map_t* m = str_map_new(0x10301);
    ASSERT_EQ(str_map_add(m, "k", "1"), 0);
    // A refused duplicate also returns 0, so the result does not tell whether the value was taken;
    // the count and the old value show that it was not.
    EXPECT_EQ(str_map_add(m, "k", "2"), 0);
    EXPECT_EQ(m->count, 1u);
    EXPECT_STREQ(static_cast<const char*>(str_map_get(m, "k")), "1");
    EXPECT_EQ(str_map_del(m, "x"), -1);
    EXPECT_EQ(str_map_get(m, "x"), nullptr);
    str_map_free(m);

    // Without the flag add does not look for the key; lookups see the first.
    m = str_map_new(0x10001);
    str_map_add(m, "k", "1");
    str_map_add(m, "k", "2");
    EXPECT_EQ(m->count, 2u);
    EXPECT_STREQ(static_cast<const char*>(str_map_get(m, "k")), "1");
    str_map_free(m);
}

// Owned pointer values are released on replacement, removal and clear (the
// leak checker of the test build sees any that are not), but not when the
// value set is the one already held.
TEST(StrMap, OwnedPointerValuesAreReleased) {
    // Unsorted and sorted maps with copied keys, and one that borrows its keys, for which the key
    // array must outlive the map.
    for (pl_mode_t mode : {0x20001u, 0x20401u, 0x20000u}) {
        str_map_t* m = str_map_new(mode);
        static const char* const keys[] = {"x", "y", "z"};
        for (const char* k : keys) ASSERT_EQ(str_map_add(m, k, os_strdup(k)), 0);
        ASSERT_EQ(str_map_set(m, "y", os_strdup("new")), 0);
        char* held = static_cast<char*>(str_map_get(m, "y"));
        // held is the value already in the entry. Releasing it before storing it again would leave
        // a dangling pointer for the next read.
        ASSERT_EQ(str_map_set(m, "y", held), 0);
        EXPECT_STREQ(static_cast<char*>(str_map_get(m, "y")), "new");
        ASSERT_EQ(str_map_del(m, "x"), 0);
        // Freeing the item at index 0 empties its slot, which then reads as null, and
        // str_map_clear has to cope with that slot afterwards.
        str_map_item_free(m, 0);
        EXPECT_EQ(str_map_get_key(m, 0), nullptr);
        EXPECT_EQ(str_map_get_val(m, 0), nullptr);
        str_map_clear(m);
        EXPECT_EQ(m->count, 0u);
        str_map_free(m);
    }
}

TEST(StrMap, SortBorrowedMap) {
    static const char* const keys[] = {"delta", "Bravo", "alpha", "Charlie"};
    struct {
        pl_mode_t mode;
        std::vector<std::string> order;
    } cases[] = {
        {0, {"Bravo", "Charlie", "alpha", "delta"}},
        {0x80, {"alpha", "Bravo", "Charlie", "delta"}},
        {0x1, {"Bravo", "Charlie", "alpha", "delta"}},
        {0x81, {"alpha", "Bravo", "Charlie", "delta"}},
    };
    // In byte order capital letters come before small ones, so Bravo precedes alpha; with 0x80
    // case is ignored and alpha comes first.
    for (const auto& c : cases) {
        str_map_t* m = str_map_new(c.mode);
        for (const char* k : keys) str_map_add(m, k, k);
        str_map_sort(m);
        // Sorting also sets the flag, so the map counts as sorted from here on, and the lookups
        // below must find each key in the new order.
        EXPECT_TRUE(m->mode & PL_MODE_SORTED);
        EXPECT_EQ(keys_of(m), c.order) << std::hex << c.mode;
        for (const char* k : keys) {
            int i = str_map_find(m, k);
            ASSERT_GE(i, 0) << k;
            EXPECT_STREQ(str_map_get_key(m, static_cast<uint32_t>(i)), k);
        }
        // Lookups compare exactly.
        EXPECT_EQ(str_map_find(m, "ALPHA"), -1);
        str_map_free(m);
    }
}

// A map sorted ignoring case still finds every key by its exact text.
TEST(StrMap, CaseInsensitiveOrderExactLookups) {
    str_map_t* m = str_map_new(0x10481);
    const char* keys[] = {"b", "A", "a", "B", "c", "Ab", "aB"};
    for (const char* k : keys) ASSERT_EQ(str_map_add(m, k, k), 0);
    // Equality is allowed between neighbours, because b and B tie when case is ignored and their
    // order is left open.
    for (uint32_t i = 1; i < m->count; i++)
        EXPECT_LE(strcasecmp(str_map_get_key(m, i - 1), str_map_get_key(m, i)), 0);
    // With ties such as a and A, a search that lands on one of them still has to look at the
    // others for the exact text.
    for (const char* k : keys) EXPECT_STREQ(static_cast<const char*>(str_map_get(m, k)), k) << k;
    EXPECT_EQ(str_map_find(m, "C"), -1);
    EXPECT_EQ(str_map_find(m, "AB"), -1);
    str_map_free(m);
}

TEST(StrMap, BinarySearchOverEntryBlocks) {
    // Blocks beginning with the key text.
    const char* inline_keys[] = {"ant", "bee", "cat", "dog"};
    void* items[4];
    for (int i = 0; i < 4; i++) items[i] = const_cast<char*>(inline_keys[i]);
    // Blocks beginning with a key pointer.
    struct rec_t {
        // str_bsearch_key_ptr takes the key pointer from the start of the block, so key has to
        // stay the first member.
        const char* key;
        int v;
    } recs[4] = {{"ant", 0}, {"bee", 1}, {"cat", 2}, {"dog", 3}};
    void* ritems[4];
    for (int i = 0; i < 4; i++) ritems[i] = &recs[i];
    // Both arrays are in ascending key order, as a binary search needs. cow falls between cat and
    // dog, zebra behind the last key, and a count of 0 finds nothing even though the array has
    // entries.
    struct {
        const char* key;
        uint32_t count;
        int want;
    } cases[] = {{"ant", 4, 0}, {"cat", 4, 2}, {"dog", 4, 3}, {"cow", 4, -1}, {"zebra", 4, -1}, {"ant", 0, -1}};
    for (const auto& c : cases) {
        EXPECT_EQ(str_bsearch_key(items, c.count, c.key), c.want) << c.key;
        EXPECT_EQ(str_bsearch_key_ptr(ritems, c.count, c.key), c.want) << c.key;
    }
}

TEST(StrMap, GrowsTheItemArray) {
    str_map_t* m = str_map_new(0x10001);
    std::vector<uint32_t> allocs;
    for (int i = 0; i < 300; i++) {
        // k is gone after each round, which is allowed because this mode copies keys and values.
        std::string k = "k" + std::to_string(i);
        ASSERT_EQ(str_map_add(m, k.c_str(), k.c_str()), 0);
        // A size is noted when it changes: 300 entries outgrow 64 and then 256, and the array
        // grows fourfold each time.
        if (allocs.empty() || allocs.back() != m->alloc) allocs.push_back(m->alloc);
    }
    EXPECT_EQ(allocs, (std::vector<uint32_t>{64, 256, 1024}));
    EXPECT_STREQ(static_cast<const char*>(str_map_get(m, "k299")), "k299");
    // Destroying empties the structure without freeing it, so str_map_free is still due.
    str_map_destroy(m);
    EXPECT_EQ(m->items, nullptr);
    EXPECT_EQ(m->alloc, 0u);
    str_map_free(m);
}

TEST(StrMap, AllocationFailures) {
    str_map_t* m = str_map_new(0x10001);
    ASSERT_EQ(str_map_add(m, "key", "v"), 0);
    {
        // The failing allocator lives just around the one call; the log and the map are checked
        // after it is gone.
        LogCapture cap;
        {
            FailAlloc fail(1);  // the entry block
            EXPECT_EQ(str_map_add(m, "other", "w"), -1);
        }
        EXPECT_TRUE(cap.contains("expr[p]: chk_assert failed"));
        EXPECT_EQ(m->count, 1u);
    }
    {
        LogCapture cap;
        {
            FailAlloc fail(1);  // the bigger block of the new value
            EXPECT_EQ(str_map_set(m, "key", "a much longer value"), -1);
        }
        EXPECT_TRUE(cap.contains("expr[nval]: chk_assert failed"));
        // The old value survives, so the entry may not be given up before the new block is there.
        EXPECT_STREQ(static_cast<const char*>(str_map_get(m, "key")), "v");
    }
    str_map_free(m);

    // This map lies on the stack, and str_map_destroy has to work on it even though its array
    // could not be allocated.
    str_map_t empty{};
    str_map_init(&empty, 0x10001);
    {
        FailAlloc fail(1);  // the item array
        EXPECT_EQ(str_map_add(&empty, "k", "v"), -1);
    }
    EXPECT_EQ(empty.count, 0u);
    EXPECT_EQ(empty.alloc, 0u);
    str_map_destroy(&empty);
}

TEST(StrMap, Dump) {
    str_map_t* m = str_map_new(0x10001);
    str_map_add(m, "host", "example");
    str_map_add(m, "port", "80");
    LogCapture cap;
    str_map_dump(m);
    // A null map must be accepted; nothing is demanded of its output.
    str_map_dump(nullptr);
    EXPECT_TRUE(cap.contains("str_map: count=2 mode=0x10001"));
    EXPECT_TRUE(cap.contains("  [0] host=[example]"));
    EXPECT_TRUE(cap.contains("  [1] port=[80]"));
    str_map_free(m);

    m = str_map_new(0x1);
    // With pointer values null is a legal value, and the dump has to print a placeholder for it.
    str_map_add(m, "k", nullptr);
    cap.clear();
    str_map_dump(m);
    EXPECT_TRUE(cap.contains("  [0] k=[(null)]"));
    str_map_free(m);
}

// Random add/set/del sequences in every layout, against a model list of
// (key, value) pairs in the map's order.
TEST(StrMap, RandomOperationsMatchModel) {
    const pl_mode_t modes[] = {0x10001, 0x10301, 0x10401, 0x10601, 0x1,     0x401,
                               0x20001, 0x20401, 0,       0x10000, 0x10400, 0x20000};
    // A deque does not move its elements when it grows at the end, so pointers handed to borrowing
    // maps stay valid; a vector would move them.
    std::deque<std::string> pool;  // texts that borrowed keys and values point to
    const std::vector<std::string> key_pool = {"a", "b", "ab", "ba", "abc", "x", "yy", "zzz", "k1", "k10", "", "Z"};
    for (pl_mode_t mode : modes) {
        const bool sorted = mode & PL_MODE_SORTED, nodup = mode & PL_MODE_NO_DUP;
        const bool owned = (mode & PL_MODE_FREE_VAL) != 0;
        for (unsigned seed = 1; seed <= 6; seed++) {
            // Fixed seeds that also depend on the mode make a failure repeatable from the mode and
            // seed it prints.
            std::mt19937 rng(seed * 97 + mode);
            str_map_t m;
            str_map_init(&m, mode);
            std::vector<std::pair<std::string, std::string>> model;
            auto find_model = [&](const std::string& k) {
                return std::find_if(model.begin(), model.end(), [&](const auto& p) { return p.first == k; });
            };
            // upper_bound gives the position where a sorted map has to insert; an unsorted one
            // appends.
            auto place = [&](const std::string& k) {
                if (!sorted) return model.end();
                return std::upper_bound(model.begin(), model.end(), k,
                                        [](const std::string& x, const auto& p) { return x < p.first; });
            };
            // An owning map needs a fresh os_strdup block for each value, since it will free it;
            // the others get text from the pool.
            auto value_arg = [&](const std::string& text) -> const void* {
                if (owned) return os_strdup(text.c_str());
                pool.push_back(text);
                return pool.back().c_str();
            };
            for (int step = 0; step < 200; step++) {
                pool.push_back(key_pool[rng() % key_pool.size()]);
                // value_arg may add to the pool while this reference is in use, which a deque
                // allows.
                const std::string& key = pool.back();
                // Lengths of 0 to 23 make replacements both shrink and grow.
                std::string val(rng() % 24, static_cast<char>('a' + rng() % 26));
                // Looked up before the map changes, so it says whether the key was there. It is
                // not used after the insert or erase that invalidates it.
                auto it = find_model(key);
                switch (rng() % 4) {
                    case 0: {  // add: duplicates only where the map refuses them
                        // Adding a present key without the flag would store it twice, and the
                        // model holds a key once.
                        if (it != model.end() && !nodup) break;
                        const void* v = value_arg(val);
                        ASSERT_EQ(str_map_add(&m, key.c_str(), v), 0);
                        if (it != model.end()) {
                            if (owned) os_free(const_cast<void*>(v));  // refused: still the caller's
                            break;
                        }
                        model.insert(sorted ? place(key) : model.end(), {key, val});
                        break;
                    }
                    case 1:
                        // An owning map takes over the value here whether the key is new or not,
                        // so nothing is freed as it is after a refused add.
                        ASSERT_EQ(str_map_set(&m, key.c_str(), value_arg(val)), 0);
                        if (it != model.end())
                            it->second = val;
                        else
                            model.insert(sorted ? place(key) : model.end(), {key, val});
                        break;
                    case 2:
                        ASSERT_EQ(str_map_del(&m, key.c_str()), it == model.end() ? -1 : 0);
                        if (it != model.end()) model.erase(it);
                        break;
                    default: {
                        int want = it == model.end() ? -1 : static_cast<int>(it - model.begin());
                        ASSERT_EQ(str_map_find(&m, key.c_str()), want);
                        const char* got = static_cast<const char*>(str_map_get(&m, key.c_str()));
                        if (want < 0)
                            ASSERT_EQ(got, nullptr);
                        else
                            ASSERT_STREQ(got, it->second.c_str());
                        break;
                    }
                }
                // The whole map is compared after each step, so order and neighbours are covered
                // and a difference shows at the step that caused it.
                ASSERT_EQ(m.count, model.size()) << std::hex << mode << std::dec << " seed " << seed;
                for (uint32_t i = 0; i < m.count; i++) {
                    ASSERT_STREQ(str_map_get_key(&m, i), model[i].first.c_str()) << std::hex << mode;
                    ASSERT_STREQ(val_text(&m, i), model[i].second.c_str()) << std::hex << mode;
                }
            }
            str_map_destroy(&m);
        }
    }
}

}  // namespace
