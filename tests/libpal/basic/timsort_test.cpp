#include "libpal/basic/timsort.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <random>
#include <vector>

#include "libpal/basic/pl_alloc.h"
#include "sort_test_records.h"

namespace {

using namespace sort_test;

TEST(TimSort, MinRunLength) {
    struct {
        size_t n;
        size_t want;
    } cases[] = {{31, 31}, {32, 16}, {33, 17}, {63, 32}, {64, 16}, {65, 17},
                 {100, 25}, {1000, 32}, {4096, 16}};
    for (const auto& c : cases) EXPECT_EQ(min_run_length(c.n), c.want) << c.n;
}

// One run: n - 1 comparisons and no merge.
TEST(TimSort, SingleRunsNeedNoMerge) {
    std::vector<Rec<8>> desc, equal;
    for (size_t i = 0; i < 100; ++i) {
        desc.push_back(make_rec<8>(100 - static_cast<int64_t>(i), i));
        equal.push_back(make_rec<8>(5, i));
    }
    size_t calls = 0;
    auto got = desc;
    ASSERT_EQ(pl_timsort_r(got.data(), got.size(), 8, cmp_key_r<8>, &calls), 0);
    EXPECT_EQ(calls, 99u);
    EXPECT_TRUE(got == std::vector<Rec<8>>(desc.rbegin(), desc.rend()));

    calls = 0;
    got = equal;
    ASSERT_EQ(pl_timsort_r(got.data(), got.size(), 8, cmp_key_r<8>, &calls), 0);
    EXPECT_EQ(calls, 99u);
    EXPECT_TRUE(got == equal);
}

// Allocation hooks that count, and fail from a given call on.
struct AllocSpy {
    static inline int allocs = 0;
    static inline int frees = 0;
    static inline int fail_from = -1;  // allocation number that starts failing; -1 never
    static void* m(size_t size) {
        if (fail_from >= 0 && allocs >= fail_from) return nullptr;
        ++allocs;
        return malloc(size);
    }
    static void* r(void* p, size_t size) { return realloc(p, size); }
    static void f(void* p) {
        if (p) ++frees;
        free(p);
    }
    AllocSpy(int fail = -1) {
        allocs = frees = 0;
        fail_from = fail;
        pl_malloc_init(m, r, f);
    }
    ~AllocSpy() { fail_from = -1; }
};

TEST(TimSort, BufferOnlyFromThirtyTwoElements) {
    std::mt19937_64 rng(1);
    for (size_t n : {31u, 32u, 600u}) {
        auto input = make_recs<4>(RANDOM_DUPS, n, rng);
        auto got = input;
        size_t calls = 0;
        AllocSpy spy;
        ASSERT_EQ(pl_timsort_r(got.data(), n, 4, cmp_key_r<4>, &calls), 0);
        EXPECT_EQ(AllocSpy::allocs > 0, n >= 32) << n;
        EXPECT_EQ(AllocSpy::frees, AllocSpy::allocs) << n;
        EXPECT_TRUE(got == stable_reference<4>(input)) << n;
    }
}

TEST(TimSort, AllocationFailureFailsTheSortAndKeepsTheElements) {
    std::mt19937_64 rng(2);
    auto input = make_recs<8>(RANDOM_WIDE, 100, rng);
    auto got = input;
    size_t calls = 0;
    {
        AllocSpy spy(0);  // the first buffer already fails
        EXPECT_EQ(pl_timsort_r(got.data(), got.size(), 8, cmp_key_r<8>, &calls), -1);
    }
    EXPECT_TRUE(got == input);

    // Large random input: the first buffer (256 elements) is too small for
    // the final merges, and growing it fails part-way through the sort.
    input = make_recs<8>(RANDOM_WIDE, 20000, rng);
    got = input;
    {
        AllocSpy spy(1);
        EXPECT_EQ(pl_timsort_r(got.data(), got.size(), 8, cmp_key_r<8>, &calls), -1);
        EXPECT_EQ(AllocSpy::frees, AllocSpy::allocs);
    }
    EXPECT_TRUE(same_multiset<8>(got, input));
}

// Large inputs whose merges gallop, in every size form: the result equals
// std::stable_sort exactly.
template <size_t S>
void check_large(size_t n) {
    std::mt19937_64 rng(S);
    for (Shape shape : {RUNS, RANDOM_DUPS, ORGAN_PIPE, REVERSED_DUPS, SAWTOOTH}) {
        auto input = make_recs<S>(shape, n, rng);
        auto got = input;
        size_t calls = 0;
        ASSERT_EQ(pl_timsort_r(got.data(), n, S, cmp_key_r<S>, &calls), 0);
        ASSERT_TRUE(got == stable_reference<S>(input)) << "size " << S << " shape " << shape_name(shape);
    }
}

TEST(TimSort, LargeInputsAreStableInEverySizeForm) {
    check_large<4>(40000);
    check_large<8>(40000);
    check_large<16>(40000);
    check_large<12>(40000);
    check_large<20>(20000);
    check_large<300>(3000);
}

// Two interleaved ascending sequences merged into one: long gallops on both
// sides, stable ties between the two runs.
TEST(TimSort, GallopingMergeOfTwoRuns) {
    std::vector<Rec<16>> input;
    for (size_t i = 0; i < 5000; ++i) input.push_back(make_rec<16>(static_cast<int64_t>(i / 100) * 2, i));
    for (size_t i = 0; i < 5000; ++i) input.push_back(make_rec<16>(static_cast<int64_t>(i / 50), 5000 + i));
    auto got = input;
    size_t calls = 0;
    ASSERT_EQ(pl_timsort_r(got.data(), got.size(), 16, cmp_key_r<16>, &calls), 0);
    EXPECT_TRUE(got == stable_reference<16>(input));
    EXPECT_LT(calls, input.size() * 2);  // galloping skips most comparisons
}

}  // namespace
