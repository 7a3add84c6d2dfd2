/*
 * Tests a balanced tree in two forms, a map and a set that counts additions, mostly by running the
 * same random operations on the tree and on a std::map and comparing results. After the steps a
 * recursive check that shares no code with the tree confirms key order, balances and node count.
 * Further tests pin down rotations, walks in both directions, who releases keys and values, and
 * what is left when an allocation fails. Seeds are fixed, so a failing step number can be reached
 * again.
 */
#include "libpal/basic/avl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "libpal/basic/pl_alloc.h"
#include "support/alloc_hooks.h"
#include "support/log_capture.h"

namespace {

using alloc_hooks::FailAlloc;

// Word keys and values travel inside the pointer itself and are not addresses to read. This suits
// trees made without options, which compare the words.
void* W(uintptr_t v) { return reinterpret_cast<void*>(v); }
uintptr_t U(const void* p) { return reinterpret_cast<uintptr_t>(p); }
const char* S(const void* p) { return static_cast<const char*>(p); }

// Independent check of a tree: every key lies strictly between the bounds
// its ancestors set, every balance is the height difference of the node's
// subtrees and lies in -1..+1. Returns the height; *bad receives the first
// fault found.
int check_subtree(const avl_node_t* n, pl_cmp_fn cmp, const void* lo, bool has_lo, const void* hi, bool has_hi,
                  uint64_t* nodes, std::string* bad) {
    // Once a fault is noted the recursion returns 0 at once, so the height means something only
    // while *bad is empty.
    if (!n || !bad->empty()) return 0;
    (*nodes)++;
    if (has_lo && cmp(lo, n->key) >= 0) *bad = "key not above its left ancestor";
    if (has_hi && cmp(n->key, hi) >= 0) *bad = "key not below its right ancestor";
    // Each child inherits one bound and gets this node's key as the other. Under root 2 with right
    // child 3, the left child of 3 must lie between 2 and 3; a key 1 there would satisfy its
    // parent but is caught by the bound from the root.
    int l = check_subtree(n->child[0], cmp, lo, has_lo, n->key, true, nodes, bad);
    int r = check_subtree(n->child[1], cmp, n->key, true, hi, has_hi, nodes, bad);
    // The sign is right minus left: a node with only a right leaf has 1 - 0 = +1.
    if (n->balance != r - l) *bad = "balance differs from the height difference";
    if (n->balance < -1 || n->balance > 1) *bad = "balance out of range";
    return std::max(l, r) + 1;
}

// A template because the map and the set are separate types; it needs only their root, cmp and
// count fields.
template <class T>
::testing::AssertionResult tree_sound(const T* t) {
    uint64_t nodes = 0;
    std::string bad;
    check_subtree(t->root, t->cmp, nullptr, false, nullptr, false, &nodes, &bad);
    if (!bad.empty()) return ::testing::AssertionFailure() << bad;
    if (nodes != t->count) return ::testing::AssertionFailure() << nodes << " nodes, count " << t->count;
    return ::testing::AssertionSuccess();
}

// Direction 0 walks upwards and 1 downwards. The iterator carries its own key and value, which
// must agree with the node during the walk and be null once it is over.
std::vector<std::pair<uintptr_t, uintptr_t>> walk_words(avl_t* t, int dir) {
    std::vector<std::pair<uintptr_t, uintptr_t>> out;
    avl_iter_t it;
    for (avl_iter_first(&it, t, dir); it.node; avl_iter_next(&it)) {
        EXPECT_EQ(it.key, it.node->key);
        out.emplace_back(U(it.key), U(it.value));
    }
    EXPECT_EQ(it.key, nullptr);
    EXPECT_EQ(it.value, nullptr);
    return out;
}

// Random inserts, replacements, deletions and lookups of word keys against
// std::map, with the tree checked after every step.
TEST(Avl, MatchesStdMapWithWordKeys) {
    avl_t* t = avl_new(nullptr);
    ASSERT_NE(t, nullptr);
    std::map<uintptr_t, uintptr_t> ref;
    std::mt19937_64 rng(4242);
    for (int step = 0; step < 6000; step++) {
        // Only 400 keys for 6000 steps, so replacements and successful deletions come up often.
        // Keys start at 1, which keeps the null pointer out.
        uintptr_t k = 1 + rng() % 400;
        switch (rng() % 5) {
        case 0:
        case 1: {
            uintptr_t v = rng();
            // Has to be worked out before ref[k] is assigned, since that creates the entry. The
            // insert returns 1 for a new key and 0 for a replaced value.
            bool is_new = ref.find(k) == ref.end();
            ASSERT_EQ(avl_insert(t, W(k), W(v)), is_new ? 1 : 0);
            ref[k] = v;
            break;
        }
        case 2:
        case 3:
            ASSERT_EQ(avl_del(t, W(k)), ref.erase(k) ? 1 : 0);
            break;
        default: {
            auto it = ref.find(k);
            ASSERT_EQ(avl_get(t, W(k)), it == ref.end() ? nullptr : W(it->second));
            avl_node_t* n = avl_find(t, W(k));
            ASSERT_EQ(n != nullptr, it != ref.end());
        }
        }
        ASSERT_EQ(avl_count(t), ref.size());
        ASSERT_TRUE(tree_sound(t)) << "step " << step;
        ASSERT_EQ(avl_check(t), 1);
        // A full walk visits each node, so the two directions are compared only once in 200 steps.
        if (step % 200 == 0) {
            std::vector<std::pair<uintptr_t, uintptr_t>> want(ref.begin(), ref.end());
            ASSERT_EQ(walk_words(t, 0), want);
            std::vector<std::pair<uintptr_t, uintptr_t>> rev(ref.rbegin(), ref.rend());
            ASSERT_EQ(walk_words(t, 1), rev);
        }
    }
    avl_exit(t);
}

// Ascending inserts build the tallest trees the rotations allow; the height
// stays within the AVL bound and far below the walk stack.
TEST(Avl, SortedInsertsStayBalanced) {
    avl_t* t = avl_new(nullptr);
    ASSERT_NE(t, nullptr);
    for (uintptr_t k = 1; k <= 100000; k++) ASSERT_EQ(avl_insert(t, W(k), nullptr), 1);
    ASSERT_TRUE(tree_sound(t));
    for (uintptr_t k = 1; k <= 100000; k += 2) ASSERT_EQ(avl_del(t, W(k)), 1);
    ASSERT_TRUE(tree_sound(t));
    EXPECT_EQ(avl_count(t), 50000u);
    avl_iter_t it;
    // The odd keys are gone, so the walk should give 2, 4, up to 100000. Ending at 100002 proves
    // that it reached the last key and did not stop early.
    uintptr_t want = 2;
    for (avl_iter_first(&it, t, 0); it.node; avl_iter_next(&it), want += 2) ASSERT_EQ(U(it.key), want);
    EXPECT_EQ(want, 100002u);
    avl_exit(t);
}

// String keys and values copied into the pool, against std::map.
TEST(Avl, MatchesStdMapWithCopiedStrings) {
    pl_map_opt_t o = {};
    o.mode = PL_MODE_COPY_KEY | PL_MODE_COPY_VAL;
    avl_t* t = avl_new(&o);
    ASSERT_NE(t, nullptr);
    std::map<std::string, std::string> ref;
    std::mt19937 rng(5);
    char key[32], val[32];
    for (int step = 0; step < 4000; step++) {
        snprintf(key, sizeof key, "key-%u", unsigned(rng() % 250));
        if (rng() % 3) {
            snprintf(val, sizeof val, "v%u", unsigned(rng()));
            // The arguments are evaluated before ref[key] is assigned below, so count still tells
            // whether the key was there earlier.
            ASSERT_EQ(avl_insert(t, key, val), ref.count(key) ? 0 : 1);
            ref[key] = val;
        } else {
            ASSERT_EQ(avl_del(t, key), ref.erase(key) ? 1 : 0);
        }
        // Spoils the caller's buffers after each operation. A tree that had kept these pointers
        // instead of copies would now hold wrong keys and fail the order check or the final
        // comparison.
        memset(key, 'x', sizeof key - 1);
        memset(val, 'y', sizeof val - 1);
        ASSERT_TRUE(tree_sound(t)) << "step " << step;
    }
    std::vector<std::pair<std::string, std::string>> got;
    avl_iter_t it;
    for (avl_iter_first(&it, t, 1); it.node; avl_iter_next(&it)) got.emplace_back(S(it.key), S(it.value));
    std::vector<std::pair<std::string, std::string>> want(ref.rbegin(), ref.rend());
    EXPECT_EQ(got, want);
    avl_exit(t);
}

TEST(Avl, RotationsAndRootDeletion) {
    // Each order puts three keys in a line or a zigzag and must end with 2 above 1 and 3. With 3,
    // 1, 2 the key 2 lands to the right of 1 under 3; a single rotation would lift 1 and stay
    // lopsided, so 2 has to be lifted twice.
    struct Case {
        const char* name;
        std::vector<uintptr_t> order;
    } cases[] = {
        {"single rotation", {1, 2, 3}},
        {"single rotation, left", {3, 2, 1}},
        {"double rotation", {3, 1, 2}},
        {"double rotation, right", {1, 3, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        avl_t* t = avl_new(nullptr);
        for (uintptr_t k : c.order) ASSERT_EQ(avl_insert(t, W(k), W(k * 10)), 1);
        ASSERT_NE(t->root, nullptr);
        EXPECT_EQ(U(t->root->key), 2u);
        EXPECT_EQ(t->root->balance, 0);
        ASSERT_TRUE(t->root->child[0] && t->root->child[1]);
        EXPECT_EQ(U(t->root->child[0]->key), 1u);
        EXPECT_EQ(U(t->root->child[1]->key), 3u);
        // The balanced root gives way to the largest key on its left.
        ASSERT_EQ(avl_del(t, W(2)), 1);
        EXPECT_EQ(U(t->root->key), 1u);
        EXPECT_EQ(t->root->child[0], nullptr);
        EXPECT_EQ(U(t->root->child[1]->key), 3u);
        // Key 1 now has only 3 on its right, so its balance is 1 - 0 = 1.
        EXPECT_EQ(t->root->balance, 1);
        EXPECT_EQ(avl_get(t, W(3)), W(30));
        EXPECT_TRUE(tree_sound(t));
        EXPECT_EQ(avl_del(t, W(2)), 0);
        avl_exit(t);
    }
}

TEST(Avl, EmptyTreeWalksEndAtOnce) {
    avl_t* t = avl_new(nullptr);
    for (int dir : {0, 1}) {
        avl_iter_t it;
        avl_iter_first(&it, t, dir);
        EXPECT_EQ(it.node, nullptr);
        EXPECT_EQ(it.key, nullptr);
        // Advancing an iterator that is already over must be harmless, even when it never had a
        // node.
        avl_iter_next(&it);  // stays over
        EXPECT_EQ(it.node, nullptr);
    }
    EXPECT_EQ(avl_count(t), 0u);
    EXPECT_EQ(avl_check(t), 1);
    EXPECT_EQ(avl_del(t, W(1)), 0);
    EXPECT_EQ(avl_get(t, W(1)), nullptr);
    avl_exit(t);
}

// ---- Set tree ----

TEST(AvlSet, MatchesStdMapOfCounts) {
    pl_map_opt_t o = {};
    o.mode = PL_MODE_COPY_KEY;
    avl_set_t* s = avl_set_new(&o);
    ASSERT_NE(s, nullptr);
    std::map<std::string, uint32_t> ref;
    std::mt19937 rng(17);
    char key[32];
    for (int step = 0; step < 5000; step++) {
        snprintf(key, sizeof key, "s%03u", unsigned(rng() % 150));
        // Looked up before the operation, so the cases below compare the tree's answer with the
        // state it started from.
        auto it = ref.find(key);
        switch (rng() % 5) {
        case 0:
            // Returns 1 for a key already present as well, unlike avl_insert, because each
            // addition counts.
            ASSERT_EQ(avl_set_add(s, key), 1);
            ref[key]++;
            break;
        case 1: {
            void* stored = avl_set_add_get(s, key);
            ASSERT_NE(stored, nullptr);
            // The pointer must be the tree's own copy, not the buffer that the next step
            // overwrites.
            ASSERT_NE(stored, static_cast<void*>(key));
            ASSERT_STREQ(S(stored), key);
            ref[key]++;
            break;
        }
        case 2:
            ASSERT_EQ(avl_set_dec(s, key), it == ref.end() ? 0 : 1);
            // Dropping one addition removes the key only when its count reaches 0, while
            // avl_set_del in the next case removes it whatever the count.
            if (it != ref.end() && --it->second == 0) ref.erase(it);
            break;
        case 3:
            ASSERT_EQ(avl_set_del(s, key), it == ref.end() ? 0 : 1);
            if (it != ref.end()) ref.erase(it);
            break;
        default: {
            void* stored = avl_set_get(s, key);
            ASSERT_EQ(stored != nullptr, it != ref.end());
            avl_node_t* n = avl_set_find(s, key);
            // n is null for an absent key, and its count must then read as 0.
            ASSERT_EQ(avl_set_node_count(n), it == ref.end() ? 0u : it->second);
        }
        }
        ASSERT_EQ(avl_set_count(s), ref.size());
        ASSERT_TRUE(tree_sound(s)) << "step " << step;
        ASSERT_EQ(avl_set_check(s), 1);
    }
    std::map<std::string, uint32_t> seen;
    avl_iter_t it;
    std::string prev;
    for (avl_set_iter_first(&it, s, 0); it.node; avl_set_iter_next(&it)) {
        // The empty string sorts before any key made here, so the first comparison holds; after
        // that the keys must rise strictly.
        EXPECT_LT(prev, S(it.key));
        prev = S(it.key);
        EXPECT_EQ(it.value, nullptr);
        seen[S(it.key)] = avl_set_node_count(it.node);
    }
    EXPECT_EQ(seen, ref);
    avl_set_exit(s);
}

TEST(AvlSet, CountsAdditionsAndRefusesNullKeys) {
    avl_set_t* s = avl_set_new(nullptr);
    ASSERT_NE(s, nullptr);
    for (int i = 0; i < 3; i++) ASSERT_EQ(avl_set_add(s, W(7)), 1);
    // Counts distinct keys, not additions: three additions of 7 make one node with count 3. Two
    // decrements leave it present with count 1, and the third removes it.
    EXPECT_EQ(avl_set_count(s), 1u);
    EXPECT_EQ(avl_set_node_count(avl_set_find(s, W(7))), 3u);
    EXPECT_EQ(avl_set_dec(s, W(7)), 1);
    EXPECT_EQ(avl_set_dec(s, W(7)), 1);
    EXPECT_EQ(avl_set_get(s, W(7)), W(7));
    EXPECT_EQ(avl_set_dec(s, W(7)), 1);
    EXPECT_EQ(avl_set_get(s, W(7)), nullptr);
    EXPECT_EQ(avl_set_dec(s, W(7)), 0);
    EXPECT_EQ(avl_set_count(s), 0u);

    // avl_set_get returns the stored key, with null for an absent one, so a null key could not be
    // told from a missing one. Each call refuses it and the set stays empty.
    EXPECT_EQ(avl_set_add(s, nullptr), 0);
    EXPECT_EQ(avl_set_add_get(s, nullptr), nullptr);
    EXPECT_EQ(avl_set_get(s, nullptr), nullptr);
    EXPECT_EQ(avl_set_del(s, nullptr), 0);
    EXPECT_EQ(avl_set_dec(s, nullptr), 0);
    EXPECT_EQ(avl_set_count(s), 0u);
    avl_set_exit(s);
}

// ---- Ownership ----

struct Released {
    // Pointers in the order they were released. The memory is freed by then, so they serve only
    // for comparing addresses.
    std::vector<void*> values;
    void* ctx_seen = nullptr;
};
void count_value_free(void* ctx, void* p) {
    static_cast<Released*>(ctx)->values.push_back(p);
    std::free(p);
}

TEST(Avl, ReleasesValuesThroughTheCallback) {
    Released rel;
    pl_map_opt_t o = {};
    // Keys are compared as strings but not copied, which works here because the literals outlive
    // the tree.
    o.mode = PL_MODE_FREE_VAL_FN | PL_MODE_STR_KEY;
    o.value_free_fn = count_value_free;
    o.value_free_ctx = &rel;
    avl_t* t = avl_new(&o);
    ASSERT_NE(t, nullptr);
    void* v1 = strdup("1");
    void* v2 = strdup("2");
    ASSERT_EQ(avl_insert(t, "a", v1), 1);
    // Replacing hands the old value v1 to the callback; v2 stays with the tree until its key is
    // deleted.
    ASSERT_EQ(avl_insert(t, "a", v2), 0);
    ASSERT_EQ(rel.values, std::vector<void*>{v1});
    ASSERT_EQ(avl_insert(t, "a", v2), 0);  // the same value: kept
    ASSERT_EQ(rel.values.size(), 1u);
    ASSERT_EQ(avl_insert(t, "b", nullptr), 1);
    ASSERT_EQ(avl_insert(t, "b", nullptr), 0);  // NULL is never handed over
    ASSERT_EQ(rel.values.size(), 1u);
    ASSERT_EQ(avl_del(t, "a"), 1);
    ASSERT_EQ(rel.values, (std::vector<void*>{v1, v2}));
    void* v3 = strdup("3");
    void* v4 = strdup("4");
    ASSERT_EQ(avl_insert(t, "c", v3), 1);
    ASSERT_EQ(avl_insert(t, "d", v4), 1);
    avl_exit(t);
    EXPECT_EQ(rel.values, (std::vector<void*>{v1, v2, v3, v4}));  // exit goes in key order
}

// Pool copies of keys (0x1) and values released with os_free (0x20000);
// LeakSanitizer checks that nothing stays behind.
TEST(Avl, OwnsKeyCopiesAndFreesValues) {
    pl_map_opt_t o = {};
    o.mode = PL_MODE_COPY_KEY | PL_MODE_FREE_VAL;
    avl_t* t = avl_new(&o);
    ASSERT_NE(t, nullptr);
    std::string key = "same";
    ASSERT_EQ(avl_insert(t, key.c_str(), os_strdup("one")), 1);
    void* first_copy = avl_find(t, "same")->key;
    EXPECT_NE(first_copy, static_cast<const void*>(key.c_str()));
    ASSERT_EQ(avl_insert(t, key.c_str(), os_strdup("two")), 0);
    // Looked up again because replacing a value also takes a new copy of the key, so a key pointer
    // from before the insert may be out of date.
    avl_node_t* n = avl_find(t, "same");
    EXPECT_STREQ(S(n->key), "same");
    EXPECT_STREQ(S(n->value), "two");
    // The stored key itself handed back as the new key.
    ASSERT_EQ(avl_insert(t, n->key, n->value), 0);
    EXPECT_STREQ(S(avl_find(t, "same")->key), "same");
    // One key is deleted and the next is left for avl_exit, so both ways of releasing a key copy
    // and its value are covered.
    ASSERT_EQ(avl_insert(t, "other", os_strdup("three")), 1);
    ASSERT_EQ(avl_del(t, "other"), 1);
    ASSERT_EQ(avl_insert(t, "kept", os_strdup("four")), 1);
    avl_exit(t);
}

// ---- Allocation failures ----

TEST(Avl, FailedAllocationsLeaveTheTreeUnchanged) {
    struct Case {
        const char* name;
        bool existing;
        int fail_nth;     // node, key copy, value copy for a new key; key, value copy for a present one
        const char* log;  // expected log text, or NULL
    } cases[] = {
        {"node", false, 1, "expr[node != NULL]: chk_assert failed"},
        {"key copy", false, 2, nullptr},
        {"value copy", false, 3, nullptr},
        {"key copy of a present key", true, 1, nullptr},
        {"value copy of a present key", true, 2, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pl_map_opt_t o = {};
        o.mode = PL_MODE_COPY_KEY | PL_MODE_COPY_VAL;
        avl_t* t = avl_new(&o);
        ASSERT_NE(t, nullptr);
        ASSERT_EQ(avl_insert(t, "m", "0"), 1);
        if (c.existing) {
            ASSERT_EQ(avl_insert(t, "k", "old"), 1);
        }
        LogCapture cap;
        {
            FailAlloc f(c.fail_nth);
            // 0 also means an ordinary replacement, so for a present key the result alone does not
            // show the failure. The count and the stored value below do: "old" must survive.
            EXPECT_EQ(avl_insert(t, "k", "new"), 0);
        }
        if (c.log) {
            EXPECT_TRUE(cap.contains(c.log)) << cap.text();
        }
        EXPECT_EQ(avl_count(t), c.existing ? 2u : 1u);
        const char* v = S(avl_get(t, "k"));
        if (c.existing) {
            EXPECT_STREQ(v, "old");
        } else {
            EXPECT_EQ(v, nullptr);
        }
        EXPECT_TRUE(tree_sound(t));
        avl_exit(t);
    }
}

// Every allocation of creation can fail; each failure is reported with the
// check that failed and leaves nothing behind.
TEST(Avl, FailedCreationReportsTheMissingPart) {
    std::vector<std::string> seen;
    // Fails the first allocation, then the second, and so on until creation succeeds because it
    // makes fewer than nth of them. The limit of 50 only keeps the loop finite.
    for (int nth = 1; nth < 50; nth++) {
        LogCapture cap;
        avl_t* t;
        {
            FailAlloc f(nth);
            t = avl_new(nullptr);
        }
        if (t) {
            avl_exit(t);
            break;
        }
        for (const char* m : {"expr[avl != NULL]", "expr[avl->hslab != NULL]", "expr[avl->hpool != NULL]"}) {
            // Several allocations in a row may belong to the same part and give the same message,
            // so a repeat of the last one is not recorded.
            if (cap.contains(m) && (seen.empty() || seen.back() != m)) seen.push_back(m);
        }
        {
            FailAlloc f(nth);
            // Creating the set must fail at the same allocation numbers as the map, and it must
            // return null each time.
            EXPECT_EQ(avl_set_new(nullptr), nullptr);
        }
    }
    // The order matters as well: the tree object comes first, then hslab, then hpool.
    EXPECT_EQ(seen, (std::vector<std::string>{"expr[avl != NULL]", "expr[avl->hslab != NULL]",
                                              "expr[avl->hpool != NULL]"}));
}

}  // namespace
