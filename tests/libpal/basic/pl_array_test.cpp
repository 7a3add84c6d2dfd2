/*
 * Tests the typed arrays, the generic pl_array_t, the growth function and the pointer vector. The
 * main method is a model check: seeded random operations go to an array and to a std::vector, and
 * return codes and contents are compared along the way. Table and single-case tests then pin down
 * edge indexes, refused growth and comparator use. A rule checked throughout is that slots behind
 * count are zero, including one extra slot beyond alloc in the arrays. The last test runs several
 * threads on a locked vector and compares the sorted result, since the order of insertion is not
 * fixed.
 */
#include "libpal/basic/pl_array.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "libpal/basic/pl_alloc.h"
#include "support/alloc_hooks.h"

namespace {

using alloc_hooks::AllocLimit;

// True for n = 0 as well, since there is then no byte to object to.
bool all_zero(const void* p, size_t n) {
    const unsigned char* b = static_cast<const unsigned char*>(p);
    return std::all_of(b, b + n, [](unsigned char c) { return c == 0; });
}

// ---- typed arrays ------------------------------------------------------------

// The sixteen operations of one family, for the typed tests.
#define FAMILY(name, prefix, type_t, elem_t)                                           \
    struct name {                                                                      \
        using A = type_t;                                                              \
        using T = elem_t;                                                              \
        static A* make(uint32_t c) { return prefix##new(c); }                          \
        static int push(A* a, T v) { return prefix##push(a, v); }                      \
        static int insert(A* a, uint32_t i, T v) { return prefix##insert(a, i, v); }   \
        static int erase(A* a, uint32_t i) { return prefix##erase(a, i); }             \
        static int erase_range(A* a, uint32_t i, uint32_t n) { return prefix##erase_range(a, i, n); } \
        static int remove(A* a, T v) { return prefix##remove(a, v); }                  \
        static int find(const A* a, T v) { return prefix##find(a, v); }                \
        static int count(const A* a, T v) { return prefix##count(a, v); }              \
        static void free(A* a) { prefix##free(a); }                                    \
        static void clear(A* a) { prefix##clear(a); }                                  \
        static void sort(A* a, int d) { prefix##sort(a, d); }                          \
        static int is_sorted(const A* a) { return prefix##is_sorted(a); }              \
        static void reverse(A* a) { prefix##reverse(a); }                              \
        static void unique(A* a) { prefix##unique(a); }                                \
        static int bsearch(const A* a, T k) { return prefix##bsearch(a, k); }          \
        static int get(const A* a, uint32_t i, T* o) { return prefix##get(a, i, o); }  \
    };

// The prefix is pasted straight onto the operation name, so it must end in an underscore:
// pl_char_array_ and push become pl_char_array_push. The resulting structs give the typed tests
// one set of names for six families.
FAMILY(CharF, pl_char_array_, pl_char_array_t, int8_t)
FAMILY(IntF, pl_int_array_, pl_int_array_t, int32_t)
FAMILY(U16F, pl_u16_array_, pl_u16_array_t, uint16_t)
FAMILY(U32F, pl_u32_array_, pl_u32_array_t, uint32_t)
FAMILY(U64F, pl_u64_array_, pl_u64_array_t, uint64_t)
FAMILY(PtrF, pl_ptr_array_, pl_ptr_array_t, void*)
#undef FAMILY

// Values spread over each type's whole range, so signedness and wide words
// matter: a few distinct values, drawn with repeats.
template <typename T>
T value_of(unsigned k) {
    // The cast to a narrower type keeps the low bits, so different entries can collapse: 0x80
    // becomes -128 as int8_t, and 0x100000001 becomes 1 as uint32_t. That yields extra duplicates
    // for find, count and unique.
    static const uint64_t pool[] = {0,          1,          0x7f,       0x80,      0xff,
                                    0x8000,     0xffff,     0x7fffffff, 0x80000000, 0xffffffffu,
                                    0x100000001, 0x8000000000000000ull, ~0ull, 42, 0x1234567800000000ull};
    // The modulo accepts a raw random number as k and wraps it onto the 15 entries.
    uint64_t v = pool[k % (sizeof pool / sizeof pool[0])];
    if constexpr (std::is_pointer_v<T>)
        return reinterpret_cast<T>(static_cast<uintptr_t>(v));
    else
        return static_cast<T>(v);
}

// Ordering the family's comparators must agree with.
template <typename T>
bool less(T a, T b) {
    // Pointers are compared as integers because < on pointers to unrelated objects has no
    // specified order.
    if constexpr (std::is_pointer_v<T>)
        return reinterpret_cast<uintptr_t>(a) < reinterpret_cast<uintptr_t>(b);
    else
        return a < b;
}

// Empty fixture that only carries the family; the suite instantiates each typed test once for each
// type in the list.
template <typename F>
class TypedArray : public ::testing::Test {};
using Families = ::testing::Types<CharF, IntF, U16F, U32F, U64F, PtrF>;
TYPED_TEST_SUITE(TypedArray, Families);

// Compares a whole array with its model. A failed ASSERT leaves only this helper, so a caller that
// must stop on a mismatch wraps the call in ASSERT_NO_FATAL_FAILURE.
template <typename F>
void expect_same(const typename F::A* a, const std::vector<typename F::T>& model, const char* what) {
    using T = typename F::T;
    // The count has to be checked first, because the comparison after it reads model.size()
    // elements from data.
    ASSERT_EQ(a->count, model.size()) << what;
    ASSERT_TRUE(std::equal(model.begin(), model.end(), a->data)) << what;
    // Everything from count to the end of the buffer (alloc + 1 slots) is zero.
    ASSERT_TRUE(all_zero(a->data + a->count, (size_t{a->alloc} + 1 - a->count) * sizeof(T))) << what;
    for (uint32_t i = 0; i < a->count; i++) {
        T out{};
        ASSERT_EQ(F::get(a, i, &out), 0);
        ASSERT_EQ(out, model[i]);
    }
    T out{};
    // An index equal to count is already outside, even though a zeroed slot exists there.
    ASSERT_EQ(F::get(a, a->count, &out), -1);
}

TYPED_TEST(TypedArray, DefaultCapacityAndGrowth) {
    using F = TypeParam;
    auto* a = F::make(0);
    ASSERT_NE(a, nullptr);
    // A requested capacity of 0 selects the default of 8.
    EXPECT_EQ(a->alloc, 8u);
    std::vector<typename F::T> model;
    // Eight pushes fill the default buffer and the ninth has to double it to 16.
    for (unsigned i = 0; i < 9; i++) {
        ASSERT_EQ(F::push(a, value_of<typename F::T>(i + 1)), 0);
        model.push_back(value_of<typename F::T>(i + 1));
    }
    EXPECT_EQ(a->alloc, 16u);
    expect_same<F>(a, model, "after the ninth push");
    F::free(a);
}

TYPED_TEST(TypedArray, RandomOperationsMatchVector) {
    using F = TypeParam;
    using T = typename F::T;
    for (unsigned seed = 1; seed <= 12; seed++) {
        std::mt19937 rng(seed);
        // The small capacities force a growth within the first few pushes, where an error in
        // moving the elements shows early.
        auto* a = F::make(rng() % 3);  // 0 (default), 1 and 2 grow early
        ASSERT_NE(a, nullptr);
        std::vector<T> model;
        for (int step = 0; step < 400; step++) {
            T v = value_of<T>(rng());
            // Size before the operation; the expected return codes below are derived from it, so
            // it must be taken before the model changes.
            uint32_t cnt = static_cast<uint32_t>(model.size());
            uint32_t idx = static_cast<uint32_t>(rng() % (cnt + 2));  // one past the end too
            // Pushes and inserts outweigh removals, so the arrays grow
            // through several doublings.
            static constexpr int kOps[] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 4, 5, 6, 7, 8, 9, 9};
            // Half of the 16 entries add an element. The repeated values act as weights: 0 and 1
            // both push, and 9 falls through to the default case.
            switch (kOps[rng() % 16]) {
                case 0:
                case 1:
                    ASSERT_EQ(F::push(a, v), 0);
                    model.push_back(v);
                    break;
                case 2:
                    // An index equal to cnt is a valid insert that appends; only cnt + 1, the
                    // largest value idx can take, is refused.
                    if (idx > cnt) {
                        ASSERT_EQ(F::insert(a, idx, v), -1);
                    } else {
                        ASSERT_EQ(F::insert(a, idx, v), 0);
                        model.insert(model.begin() + idx, v);
                    }
                    break;
                case 3: {
                    bool last = rng() % 4 == 0;
                    // UINT32_MAX stands for the last element, whatever the count is.
                    int r = F::erase(a, last ? UINT32_MAX : idx);
                    // Emptiness is tested before the index: erasing from an empty array succeeds
                    // with 0 and does nothing, even for an index that would otherwise be out of
                    // range.
                    if (cnt == 0) {
                        ASSERT_EQ(r, 0);
                    } else if (last) {
                        ASSERT_EQ(r, 0);
                        model.pop_back();
                    } else if (idx >= cnt) {
                        ASSERT_EQ(r, -1);
                    } else {
                        ASSERT_EQ(r, 0);
                        model.erase(model.begin() + idx);
                    }
                    break;
                }
                case 4: {
                    // n may be 0, which succeeds and removes nothing, or UINT32_MAX, which removes
                    // everything from idx on.
                    uint32_t n = rng() % 4 == 0 ? UINT32_MAX : static_cast<uint32_t>(rng() % 5);
                    int r = F::erase_range(a, idx, n);
                    if (cnt == 0) {
                        ASSERT_EQ(r, 0);
                    } else if (idx >= cnt) {
                        ASSERT_EQ(r, -1);
                    } else {
                        ASSERT_EQ(r, 0);
                        // The limit is taken from cnt - idx because idx + n could wrap: 2 +
                        // UINT32_MAX is 1 in 32 bits. With cnt 5, idx 2 and n 4 this gives k = 3.
                        uint32_t k = std::min(n, cnt - idx);
                        model.erase(model.begin() + idx, model.begin() + idx + k);
                    }
                    break;
                }
                case 5: {
                    // find and remove both report the index of the first match or -1. The two
                    // lookups come before the removal because it changes what they would return.
                    auto it = std::find(model.begin(), model.end(), v);
                    int want = it == model.end() ? -1 : static_cast<int>(it - model.begin());
                    ASSERT_EQ(F::find(a, v), want);
                    ASSERT_EQ(F::count(a, v), std::count(model.begin(), model.end(), v));
                    ASSERT_EQ(F::remove(a, v), want);
                    if (want >= 0) model.erase(it);
                    break;
                }
                case 6: {
                    // Equal elements cannot be told apart here, so it does not matter whether
                    // either sort keeps their order.
                    bool desc = rng() % 2;
                    F::sort(a, desc);
                    if (desc)
                        std::sort(model.begin(), model.end(), [](T x, T y) { return less(y, x); });
                    else
                        std::sort(model.begin(), model.end(), [](T x, T y) { return less(x, y); });
                    break;
                }
                case 7:
                    // Runs in one of four draws only. After a sort, unique would shrink the array
                    // to at most the 15 distinct values and hold back its growth.
                    if (rng() % 4) break;
                    F::unique(a);
                    // Both sides drop only neighbouring repeats: without a sort before it, 1 2 1
                    // stays as it is.
                    model.erase(std::unique(model.begin(), model.end()), model.end());
                    break;
                case 8:
                    F::reverse(a);
                    std::reverse(model.begin(), model.end());
                    break;
                default:
                    // Clearing is made rare, 1 draw in 40 of this case, so that the arrays live
                    // long enough to grow.
                    if (rng() % 40 == 0) {
                        F::clear(a);
                        model.clear();
                    }
                    break;
            }
            // Checking after each step ties a mismatch to the operation that caused it, and the
            // seed and step in the message are enough to replay it.
            ASSERT_NO_FATAL_FAILURE(expect_same<F>(a, model, "step")) << "seed " << seed << " step " << step;
        }
        F::free(a);
    }
}

TYPED_TEST(TypedArray, SortedSearchAndOrderCheck) {
    using F = TypeParam;
    using T = typename F::T;
    auto* a = F::make(0);
    for (unsigned k = 0; k < 15; k++) ASSERT_EQ(F::push(a, value_of<T>(k)), 0);
    // The model is copied from the array before sorting, so from here on both start from the same
    // elements and are ordered independently.
    std::vector<T> model(a->data, a->data + a->count);

    F::sort(a, 0);
    std::sort(model.begin(), model.end(), [](T x, T y) { return less(x, y); });
    model.erase(std::unique(model.begin(), model.end()), model.end());
    // Unique must follow the sort, which brings equal values together. With one copy of each left,
    // the index that bsearch returns below is unambiguous.
    F::unique(a);
    expect_same<F>(a, model, "sorted, unique");
    // The result tells the direction too: 2 for this ascending array and 3 for the descending one
    // below.
    EXPECT_EQ(F::is_sorted(a), 2);
    for (uint32_t i = 0; i < model.size(); i++) EXPECT_EQ(F::bsearch(a, model[i]), static_cast<int>(i));

    F::sort(a, 1);
    EXPECT_EQ(F::is_sorted(a), 3);
    // Back to ascending order, which the binary search after the erase relies on.
    F::sort(a, 0);
    // Absent keys next to present ones.
    T probe = value_of<T>(13);  // ~0: wraps to the type's all-ones value
    int at = F::find(a, probe);
    ASSERT_GE(at, 0);
    // unique left a single copy, so this erase makes the key absent while the keys around it
    // remain.
    ASSERT_EQ(F::erase(a, static_cast<uint32_t>(at)), 0);
    EXPECT_EQ(F::bsearch(a, probe), -1);
    EXPECT_EQ(F::find(a, probe), -1);
    F::free(a);
}

// Table of single cases named in the array's rules.
TEST(IntArray, EraseRules) {
    // range picks erase_range over erase, and n is used only by the former. left is the content
    // expected afterwards, which equals start in the refused cases. With five elements, index 1
    // and n = 100, n is cut to 4 and only the 1 remains.
    struct {
        std::vector<int32_t> start;
        bool range;
        uint32_t index, n;
        int want;
        std::vector<int32_t> left;
    } cases[] = {
        {{1, 2, 3}, false, UINT32_MAX, 0, 0, {1, 2}},         // -1: the last one
        {{}, false, UINT32_MAX, 0, 0, {}},                     // empty: 0, nothing
        {{}, false, 0, 0, 0, {}},
        {{1, 2, 3}, false, 3, 0, -1, {1, 2, 3}},               // index == count
        {{1, 2, 3, 4, 5}, true, 2, UINT32_MAX, 0, {1, 2}},     // to the end
        {{1, 2, 3, 4, 5}, true, 1, 100, 0, {1}},               // n cut to count - index
        {{1, 2, 3, 4, 5}, true, 1, 2, 0, {1, 4, 5}},
        {{1, 2, 3, 4, 5}, true, 5, 1, -1, {1, 2, 3, 4, 5}},
        {{}, true, 0, 1, 0, {}},
        {{1, 1, 2, 2, 2, 3}, false, 99, 0, -1, {1, 1, 2, 2, 2, 3}},
    };
    for (const auto& c : cases) {
        pl_int_array_t* a = pl_int_array_new(0);
        for (int32_t v : c.start) pl_int_array_push(a, v);
        int r = c.range ? pl_int_array_erase_range(a, c.index, c.n) : pl_int_array_erase(a, c.index);
        EXPECT_EQ(r, c.want);
        EXPECT_NO_FATAL_FAILURE(expect_same<IntF>(a, c.left, "erase"));
        pl_int_array_free(a);
    }
}

TEST(IntArray, UniqueLeavesZeroTail) {
    // A capacity of 6 is exactly filled by the six values, so the slots checked at the end held 2,
    // 2 and 3 before and must have been cleared.
    pl_int_array_t* a = pl_int_array_new(6);
    for (int32_t v : {1, 1, 2, 2, 2, 3}) pl_int_array_push(a, v);
    pl_int_array_unique(a);
    EXPECT_NO_FATAL_FAILURE(expect_same<IntF>(a, {1, 2, 3}, "unique"));
    EXPECT_EQ(a->data[3], 0);
    EXPECT_EQ(a->data[4], 0);
    EXPECT_EQ(a->data[5], 0);
    pl_int_array_free(a);
}

TEST(CharArray, MinusOneFindsByteFF) {
    pl_char_array_t* a = pl_char_array_new(0);
    pl_char_array_push(a, 5);
    // As int8_t the byte 0xff is -1, so searching for -1 has to find it at index 1.
    pl_char_array_push(a, static_cast<int8_t>(0xff));
    EXPECT_EQ(pl_char_array_find(a, -1), 1);
    EXPECT_EQ(pl_char_array_count(a, -1), 1);
    pl_char_array_sort(a, 0);  // signed: -1 before 5
    EXPECT_EQ(a->data[0], -1);
    // The search must use the same signed order as the sort; an unsigned one would look for 0xff
    // behind 5.
    EXPECT_EQ(pl_char_array_bsearch(a, -1), 0);
    pl_char_array_free(a);
}

TEST(U64Array, UpperHalfCounts) {
    pl_u64_array_t* a = pl_u64_array_new(0);
    // hi is 4294967303 and shares its low 32 bits with lo, so a comparison cut to 32 bits would
    // take the two for equal.
    const uint64_t lo = 7, hi = (uint64_t{1} << 32) | 7;
    pl_u64_array_push(a, hi);
    EXPECT_EQ(pl_u64_array_find(a, lo), -1);
    EXPECT_EQ(pl_u64_array_find(a, hi), 0);
    EXPECT_EQ(pl_u64_array_bsearch(a, lo), -1);
    pl_u64_array_push(a, lo);
    pl_u64_array_sort(a, 0);
    EXPECT_EQ(pl_u64_array_bsearch(a, lo), 0);
    EXPECT_EQ(pl_u64_array_bsearch(a, hi), 1);
    // remove reports where the element was, index 1 after the sort, and not a plain success code.
    EXPECT_EQ(pl_u64_array_remove(a, hi), 1);
    EXPECT_EQ(pl_u64_array_count(a, hi), 0);
    pl_u64_array_free(a);
}

TEST(TypedArrays, FailedGrowthLeavesArrayUnchanged) {
    // Room for exactly two elements, so the third one cannot be added without growing.
    pl_int_array_t* a = pl_int_array_new(2);
    pl_int_array_push(a, 1);
    pl_int_array_push(a, 2);
    {
        // Both calls need a larger buffer and must give up before they move an element or change
        // the count. For the insert at 0 that means the shift may not start until the memory is
        // there.
        AllocLimit limit(0);
        EXPECT_EQ(pl_int_array_push(a, 3), -1);
        EXPECT_EQ(pl_int_array_insert(a, 0, 3), -1);
    }
    EXPECT_NO_FATAL_FAILURE(expect_same<IntF>(a, {1, 2}, "after failed growth"));
    EXPECT_EQ(a->alloc, 2u);
    pl_int_array_free(a);
}

TEST(PtrArray, SortByAndIntFind) {
    const char* names[] = {"pear", "apple", "fig"};
    pl_ptr_array_t* a = pl_ptr_array_new(0);
    for (const char* n : names) pl_ptr_array_push(a, const_cast<char*>(n));
    // Sorts by the text pointed to, not by address: apple, fig, pear.
    pl_ptr_array_sort_by(a, cmp_pstr);
    EXPECT_STREQ(static_cast<char*>(a->data[0]), "apple");
    EXPECT_STREQ(static_cast<char*>(a->data[2]), "pear");
    pl_ptr_array_free(a);  // the pointees are not the array's

    const int32_t vals[] = {4, -1, 9, -1};
    // -1 stands at 1 and 3, and the first position is returned.
    EXPECT_EQ(pl_int_find(vals, 4, -1), 1);
    EXPECT_EQ(pl_int_find(vals, 4, 5), -1);
    // A length of 0 finds nothing, although 4 is the first element.
    EXPECT_EQ(pl_int_find(vals, 0, 4), -1);
}

// ---- generic array -------------------------------------------------------------

TEST(PlArray, InsertAtCountAppends) {
    // The generic array knows its items only by size, so callers pass the address of an item and
    // cast what they get back.
    pl_array_t* a = pl_array_new(4, sizeof(int32_t));
    int32_t v = 1;
    EXPECT_EQ(pl_array_insert(a, 0, &v), 0);
    v = 2;
    EXPECT_EQ(pl_array_insert(a, 1, &v), 0);  // = count: appends
    v = 3;
    EXPECT_EQ(pl_array_insert(a, 3, &v), -1);  // count + 1
    ASSERT_EQ(a->count, 2u);
    EXPECT_EQ(*static_cast<int32_t*>(pl_array_get(a, 1)), 2);
    // Index 2 equals count, which yields null rather than the zeroed slot behind the items.
    EXPECT_EQ(pl_array_get(a, 2), nullptr);
    pl_array_free(a);
}

TEST(PlArray, ZeroCapacityStaysInsideItsBuffer) {
    pl_array_t* a = pl_array_new(0, 3);
    ASSERT_NE(a, nullptr);
    for (int i = 0; i < 40; i++) {
        // The push adds the item at once and returns its place, zeroed, for the caller to fill in.
        // The pointer is used only until the next push, which may move the buffer.
        char* slot = static_cast<char*>(pl_array_push_slot(a));
        ASSERT_NE(slot, nullptr);
        EXPECT_TRUE(all_zero(slot, 3));
        // The fill value i + 1 runs from 1 to 40 and is not 0, so a slot that overlapped an
        // earlier one would fail the zero check.
        memset(slot, i + 1, 3);
    }
    EXPECT_EQ(a->count, 40u);
    EXPECT_GE(a->alloc, 40u);
    pl_array_free(a);
}

// Items of 4, 8 and 12 bytes under random operations, against a vector of
// byte strings.
TEST(PlArray, RandomOperationsMatchVector) {
    for (uint32_t isz : {4u, 8u, 12u}) {
        for (unsigned seed = 1; seed <= 8; seed++) {
            // Mixing in the item size gives each size its own sequence of operations.
            std::mt19937 rng(seed * 31 + isz);
            pl_array_t* a = pl_array_new(1 + rng() % 4, isz);
            ASSERT_NE(a, nullptr);
            std::vector<std::vector<unsigned char>> model;
            // The bytes of an item are all the same, from 1 to 6. Being non-zero, items stand out
            // from the cleared tail, and with six different ones the searches hit often.
            auto item = [&](unsigned k) { return std::vector<unsigned char>(isz, static_cast<unsigned char>(1 + k % 6)); };
            for (int step = 0; step < 300; step++) {
                auto it = item(rng());
                uint32_t cnt = static_cast<uint32_t>(model.size());
                uint32_t idx = static_cast<uint32_t>(rng() % (cnt + 2));
                static constexpr int kOps[] = {0, 0, 0, 1, 1, 2, 2, 3, 4, 5, 6, 7, 8};
                switch (kOps[rng() % 13]) {
                    case 0:
                        ASSERT_NE(pl_array_push(a, it.data()), nullptr);
                        model.push_back(it);
                        break;
                    case 1:
                        ASSERT_EQ(pl_array_push_back(a, it.data()), 0);
                        model.push_back(it);
                        break;
                    case 2:
                        // As in the typed arrays, idx equal to cnt appends and only cnt + 1 fails.
                        ASSERT_EQ(pl_array_insert(a, idx, it.data()), idx > cnt ? -1 : 0);
                        if (idx <= cnt) model.insert(model.begin() + idx, it);
                        break;
                    case 3: {
                        int r = pl_array_erase(a, idx);
                        // An empty array returns 0 before the index is looked at; otherwise an
                        // index at or past the count gives -1.
                        ASSERT_EQ(r, cnt == 0 ? 0 : (idx >= cnt ? -1 : 0));
                        if (cnt && idx < cnt) model.erase(model.begin() + idx);
                        break;
                    }
                    case 4: {
                        uint32_t n = rng() % 4 == 0 ? UINT32_MAX : static_cast<uint32_t>(rng() % 4);
                        int r = pl_array_erase_range(a, idx, n);
                        ASSERT_EQ(r, cnt == 0 ? 0 : (idx >= cnt ? -1 : 0));
                        if (cnt && idx < cnt)
                            model.erase(model.begin() + idx, model.begin() + idx + std::min(n, cnt - idx));
                        break;
                    }
                    case 5: {
                        // f is taken before the removal and stays valid until the model's own
                        // erase, because nothing in between touches the model.
                        auto f = std::find(model.begin(), model.end(), it);
                        int want = f == model.end() ? -1 : static_cast<int>(f - model.begin());
                        ASSERT_EQ(pl_array_find(a, it.data()), want);
                        ASSERT_EQ(pl_array_count(a, it.data()), std::count(model.begin(), model.end(), it));
                        ASSERT_EQ(pl_array_remove(a, it.data()), want);
                        if (want >= 0) model.erase(f);
                        break;
                    }
                    case 6:
                        pl_array_reverse(a);
                        std::reverse(model.begin(), model.end());
                        break;
                    case 7:
                        // Comparing the first byte is enough, since items with the same first byte
                        // are identical. The order among equals therefore cannot show, and the
                        // stable sort of the model agrees with whatever the array does.
                        pl_array_sort(a, [](const void* x, const void* y) { return memcmp(x, y, 1); });
                        std::stable_sort(model.begin(), model.end(),
                                         [](const auto& x, const auto& y) { return x[0] < y[0]; });
                        break;
                    default:
                        // 1 draw in 30 of this case, so that most runs of operations are long
                        // enough to grow the array.
                        if (rng() % 30 == 0) {
                            pl_array_clear(a);
                            model.clear();
                        }
                        break;
                }
                ASSERT_EQ(a->count, model.size()) << "size " << isz << " seed " << seed << " step " << step;
                const char* base = static_cast<const char*>(a->data);
                // Compares raw bytes at i times the item size, which also shows that the items lie
                // without gaps.
                for (uint32_t i = 0; i < a->count; i++)
                    ASSERT_EQ(memcmp(base + i * isz, model[i].data(), isz), 0) << "item " << i;
                // The range ends at slot alloc + 1, so with count 3 and alloc 4 two slots must be
                // zero. The widening to size_t keeps the product out of 32-bit arithmetic.
                ASSERT_TRUE(all_zero(base + size_t{a->count} * isz, (size_t{a->alloc} + 1 - a->count) * isz))
                    << "size " << isz << " seed " << seed << " step " << step;
            }
            pl_array_free(a);
        }
    }
}

TEST(PlArray, SortAndSearchWithCallerComparators) {
    struct pair_t {
        int32_t key;
        int32_t payload;
    };
    pl_array_t* a = pl_array_new(0, sizeof(pair_t));
    for (int32_t k : {30, 10, 20, 40}) {
        // The payload only makes the item larger than its key, so the comparators must pick out
        // the key themselves.
        pair_t p{k, k * 2};
        pl_array_push_back(a, &p);
    }
    pl_array_sort(a, [](const void* x, const void* y) {
        // Subtracting works for these small keys; keys near both ends of the int range would
        // overflow and need a real comparison.
        return static_cast<const pair_t*>(x)->key - static_cast<const pair_t*>(y)->key;
    });
    // The search comparator is not symmetric: the first argument is the bare key, the second an
    // item of the array. It must order keys the same way as the sort did.
    auto by_key = [](const void* key, const void* item) {
        return *static_cast<const int32_t*>(key) - static_cast<const pair_t*>(item)->key;
    };
    int32_t k = 30;
    // Sorted keys are 10, 20, 30, 40, so 30 is at index 2, while 25 falls between two items and
    // gives -1.
    EXPECT_EQ(pl_array_bsearch(a, &k, by_key), 2);
    k = 25;
    EXPECT_EQ(pl_array_bsearch(a, &k, by_key), -1);
    pl_array_free(a);
}

TEST(PlArray, FailedGrowthLeavesArrayUnchanged) {
    // Capacity 1, filled by the one push below, so each call under the limit has to grow first.
    pl_array_t* a = pl_array_new(1, 8);
    uint64_t v = 1;
    pl_array_push_back(a, &v);
    {
        AllocLimit limit(0);
        // Failure has two forms: the calls that return a place in the array give null, the others
        // -1.
        EXPECT_EQ(pl_array_push_slot(a), nullptr);
        EXPECT_EQ(pl_array_push(a, &v), nullptr);
        EXPECT_EQ(pl_array_push_back(a, &v), -1);
        EXPECT_EQ(pl_array_insert(a, 0, &v), -1);
    }
    EXPECT_EQ(a->count, 1u);
    EXPECT_EQ(a->alloc, 1u);
    pl_array_free(a);
}

// ---- growth rule ---------------------------------------------------------------

TEST(PlArrayGrow, Steps) {
    // In these steps the capacity is multiplied by 4, with 64 as the smallest result, until it
    // reaches 65536, from where it doubles. 65535 still becomes 262140, while 65536 becomes
    // 131072.
    struct {
        uint32_t from, to;
    } cases[] = {{0, 64}, {16, 64}, {64, 256}, {16384, 65536}, {65535, 262140}, {65536, 131072}};
    for (const auto& c : cases) {
        // One byte is allocated even for capacity 0, so that the call gets a real block while
        // alloc still says 0.
        char* items = static_cast<char*>(os_malloc(c.from ? c.from : 1));
        uint32_t alloc = c.from;
        // The item size is 1, so alloc is also the size in bytes. Buffer and capacity are passed
        // by address because both are replaced on success.
        ASSERT_EQ(pl_array_grow(&items, &alloc, 1), 0);
        EXPECT_EQ(alloc, c.to) << c.from;
        items[alloc - 1] = 0;  // the whole new size is usable
        os_free(items);
    }
}

TEST(PlArrayGrow, FailureKeepsBufferAndCapacity) {
    char** items = static_cast<char**>(os_malloc(64 * sizeof(char*)));
    uint32_t alloc = 64;
    {
        AllocLimit limit(0);
        EXPECT_EQ(pl_array_grow(&items, &alloc, sizeof(char*)), -1);
    }
    EXPECT_EQ(alloc, 64u);
    // The old buffer must still be there in full, so its last slot can be written.
    items[63] = nullptr;
    // A capacity that cannot grow further is refused too.
    uint32_t huge = 0x80000000u;
    // Doubling 0x80000000 would wrap to 0 in 32 bits. The allocation limit is no longer in force,
    // so the refusal has to come from the capacity itself.
    EXPECT_EQ(pl_array_grow(&items, &huge, sizeof(char*)), -1);
    EXPECT_EQ(huge, 0x80000000u);
    os_free(items);
}

// ---- pointer vector ------------------------------------------------------------

void* ptr(uintptr_t v) { return reinterpret_cast<void*>(v); }

TEST(PtrVector, Operations) {
    ptr_vector_t v{};
    // As with the arrays a capacity of 0 selects a default, which is 16 here.
    ASSERT_EQ(ptr_vector_init(&v, 0), 0);
    EXPECT_EQ(v.alloc, 16u);
    uint32_t idx = 99;
    for (uintptr_t p = 1; p <= 5; p++) ASSERT_EQ(ptr_vector_add2(&v, ptr(p), &idx), 0);
    // The index is written on each successful add, so after five adds it holds the position of the
    // last one.
    EXPECT_EQ(idx, 4u);
    EXPECT_EQ(ptr_vector_find(&v, ptr(3)), 2);
    // set replaces existing elements only; an index equal to count is refused and does not append.
    EXPECT_EQ(ptr_vector_set(&v, 5, ptr(9)), -1);
    EXPECT_EQ(ptr_vector_set(&v, 0, ptr(9)), 0);
    EXPECT_EQ(ptr_vector_get(&v, 0), ptr(9));
    EXPECT_EQ(ptr_vector_get(&v, 5), nullptr);

    void* out = nullptr;
    EXPECT_EQ(ptr_vector_take(&v, 5, &out), -1);
    EXPECT_EQ(ptr_vector_take(&v, 1, &out), 0);  // [9, 3, 4, 5]
    EXPECT_EQ(out, ptr(2));
    EXPECT_EQ(ptr_vector_remove_at(&v, 0), 0);   // [3, 4, 5]
    // Removal by value returns the index where the pointer was, while take and remove_at return 0
    // for success.
    EXPECT_EQ(ptr_vector_remove(&v, ptr(4)), 1);  // [3, 5]
    EXPECT_EQ(ptr_vector_remove(&v, ptr(4)), -1);
    EXPECT_EQ(v.count, 2u);
    EXPECT_EQ(v.items[0], ptr(3));
    EXPECT_EQ(v.items[1], ptr(5));
    EXPECT_EQ(v.items[2], nullptr);  // vacated slots are zeroed

    EXPECT_EQ(ptr_vector_reserve(&v, 16), -1);  // not above the capacity
    // The argument is the new total capacity, not an increase, and it is taken exactly, without
    // rounding.
    EXPECT_EQ(ptr_vector_reserve(&v, 40), 0);
    EXPECT_EQ(v.alloc, 40u);
    // Drops elements from the front and moves the rest down, so [3, 5] becomes [5].
    EXPECT_EQ(ptr_vector_erase_head(&v, 1), 0);
    EXPECT_EQ(v.count, 1u);
    EXPECT_EQ(v.items[0], ptr(5));
    // A number larger than the count empties the vector instead of failing.
    EXPECT_EQ(ptr_vector_erase_head(&v, UINT32_MAX), 0);
    EXPECT_EQ(v.count, 0u);
    EXPECT_EQ(ptr_vector_take(&v, 0, &out), -1);

    for (uintptr_t p = 1; p <= 3; p++) ptr_vector_add(&v, ptr(p));
    // clear empties the vector but keeps its buffer, so items[0] can still be read. reset brings
    // the capacity to the default 16, and exit gives up the buffer.
    EXPECT_EQ(ptr_vector_clear(&v), 0);
    EXPECT_EQ(v.count, 0u);
    EXPECT_EQ(v.items[0], nullptr);
    EXPECT_EQ(ptr_vector_reset(&v), 0);
    EXPECT_EQ(v.alloc, 16u);
    EXPECT_EQ(ptr_vector_exit(&v), 0);
    EXPECT_EQ(v.items, nullptr);
}

TEST(PtrVector, NoDuplicatesFlag) {
    ptr_vector_t v{};
    // The flag is set before the init call, which must therefore leave it in place.
    v.flags = PL_MODE_NO_DUP;
    ASSERT_EQ(ptr_vector_init_default(&v), 0);
    uint32_t idx = 77;
    EXPECT_EQ(ptr_vector_add2(&v, ptr(1), &idx), 0);
    EXPECT_EQ(idx, 0u);
    idx = 77;
    // Adding a duplicate also returns 0. A caller can tell it from a real add only by the index,
    // which keeps its old value, here 77.
    EXPECT_EQ(ptr_vector_add2(&v, ptr(1), &idx), 0);
    EXPECT_EQ(idx, 77u);  // not written
    EXPECT_EQ(v.count, 1u);
    ptr_vector_exit(&v);
}

TEST(PtrVector, GrowsPastItsCapacity) {
    // Also from a vector whose capacity is 0 (zeroed, never initialised).
    for (uint32_t cap : {0u, 1u, 16u}) {
        ptr_vector_t v{};
        // For capacity 0 the init call is skipped, so the first add has to create the buffer by
        // itself.
        if (cap) {
            ASSERT_EQ(ptr_vector_init(&v, cap), 0);
        }
        std::vector<void*> model;
        for (uintptr_t p = 1; p <= 100; p++) {
            ASSERT_EQ(ptr_vector_add(&v, ptr(p)), 0);
            model.push_back(ptr(p));
        }
        ASSERT_EQ(v.count, 100u);
        EXPECT_TRUE(std::equal(model.begin(), model.end(), v.items));
        {
            // The loop below first uses up the free slots, which needs no memory, so that the next
            // add is certain to need a larger buffer.
            AllocLimit limit(0);
            while (v.count < v.alloc) ptr_vector_add(&v, ptr(1));
            uint32_t before = v.count;
            EXPECT_EQ(ptr_vector_add(&v, ptr(7)), -1);
            EXPECT_EQ(v.count, before);
            // One more than the present capacity is a valid request, so -1 comes from the refused
            // allocation and not from the argument check.
            EXPECT_EQ(ptr_vector_reserve(&v, v.alloc + 1), -1);
        }
        ptr_vector_exit(&v);
    }
}

// Several threads add, look up and remove their own pointers and race to add
// shared ones on a locked vector with no duplicates: every shared pointer ends
// up once, every own pointer as its thread left it.
TEST(PtrVector, LockedUnderThreads) {
    ptr_vector_t v{};
    v.flags = PL_MODE_NO_DUP;
    // Set before init, because that call creates the mutex only for a vector that asks for
    // locking; the check below relies on it.
    v.locked = 1;
    ASSERT_EQ(ptr_vector_init(&v, 0), 0);
    ASSERT_NE(v.mutex, nullptr);
    constexpr int kThreads = 4, kOwn = 300, kShared = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&v, t] {
            for (int i = 0; i < kOwn; i++) {
                // Gives each thread its own range: thread 0 uses 0x10000 to 0x1012b and thread 1
                // starts at 0x20000. The shared values 1 to 50 lie below them, so no pointer
                // belongs to two groups.
                uintptr_t mine = 0x10000u * (t + 1) + static_cast<uintptr_t>(i);
                ptr_vector_add(&v, ptr(mine));
                // Each thread offers each shared value 6 times, 24 times over the four threads,
                // and the check for duplicates must hold under the same lock as the add for one
                // copy to remain.
                ptr_vector_add(&v, ptr(1 + static_cast<uintptr_t>(i % kShared)));
                if (i % 3 == 0) {
                    // Only the sign is checked: the position depends on what other threads have
                    // added or removed, but a thread's own pointer must still be there.
                    int at = ptr_vector_remove(&v, ptr(mine));
                    if (at < 0) std::abort();
                }
                (void)ptr_vector_get(&v, static_cast<uint32_t>(i));
            }
        });
    }
    // After the joins no other thread uses v, so items and count can be read below without the
    // lock.
    for (auto& th : threads) th.join();

    std::vector<void*> got(v.items, v.items + v.count);
    // The order depends on how the threads interleaved, so both lists are sorted before they are
    // compared.
    std::sort(got.begin(), got.end());
    std::vector<void*> want;
    // 50 shared values and, for each of 4 threads, the 200 of 300 own ones whose i is not a
    // multiple of 3, make 850 pointers. A lost, extra or doubled entry makes the lists differ.
    for (uintptr_t s = 1; s <= kShared; s++) want.push_back(ptr(s));
    for (int t = 0; t < kThreads; t++)
        for (int i = 0; i < kOwn; i++)
            if (i % 3 != 0) want.push_back(ptr(0x10000u * (t + 1) + static_cast<uintptr_t>(i)));
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    ptr_vector_exit(&v);
    // exit also releases the mutex and clears the pointer to it.
    EXPECT_EQ(v.mutex, nullptr);
}

}  // namespace
