/*
 * Tests comparators, the selectors that pick them, sorts, duplicate checks, binary and first-match
 * searches, and NULL-terminated string lists. Where the C or C++ library has an equivalent, its
 * answer on the same input is the reference; elsewhere small tables give the expected results.
 * Sort comparators take two values or two element addresses, while the cmp2 forms take a key by
 * value and an element address, as the searches call them. Random input comes from fixed seeds, so
 * a failure can be repeated. Results of unstable sorts are compared by key and as a multiset,
 * since equal keys may change places.
 */
#include "libpal/basic/pl_sort.h"

#include <gtest/gtest.h>

#include <cmath>

#include "support/sort_adversary.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "libpal/basic/pl_alloc.h"
#include "support/log_capture.h"
#include "sort_test_records.h"

namespace {

using namespace sort_test;

// Packs an integer into the pointer argument of a by-value comparator. The cast through uintptr_t
// widens a signed value with its sign, so V(-8) carries -8 at full pointer width.
template <class T>
const void* V(T v) {
    return reinterpret_cast<const void*>(static_cast<uintptr_t>(v));
}

// ---- Comparators ----

TEST(PlSortCmp, IntegerComparatorsReturnExactlyMinusOneZeroOne) {
    // Storage for the comparators that take element addresses; the by-value ones get their numbers
    // through V.
    static const int32_t i32[] = {INT32_MIN, INT32_MAX, 5};
    static const int8_t i8[] = {static_cast<int8_t>(0x80), 0x7f};
    static const uint64_t u64[] = {1ull << 32, 0xffffffffull, UINT64_MAX, 0};
    static const int64_t i64[] = {INT64_MIN, INT64_MAX, -1, 0};
    static const uintptr_t up[] = {UINTPTR_MAX, 1};
    // The rows sit where shortcuts go wrong. INT32_MIN minus INT32_MAX overflows, so subtraction
    // cannot serve as a comparison. Looking only at the low 32 bits would place 1ull << 32, whose
    // low half is 0, below 0xffffffff. A signed comparison would place UINTPTR_MAX, seen as -1,
    // below 1.
    struct {
        const char* name;
        pl_cmp_fn asc;
        pl_cmp_fn desc;
        const void* a;
        const void* b;
        int want;
    } cases[] = {
        {"int min/max", cmp_int, cmp_int_desc, V(INT32_MIN), V(INT32_MAX), -1},
        {"int equal", cmp_int, cmp_int_desc, V(5), V(5), 0},
        {"int negative widened", cmp_int, cmp_int_desc, V(intptr_t{-1}), V(1), -1},
        {"char widened byte", cmp_char, cmp_char_desc, V(intptr_t{-128}), V(127), -1},
        {"pint min/max", cmp_pint, cmp_pint_desc, &i32[1], &i32[0], 1},
        {"pint equal", cmp_pint, cmp_pint_desc, &i32[2], &i32[2], 0},
        {"pchar signed", cmp_pchar, cmp_pchar_desc, &i8[0], &i8[1], -1},
        {"u64 high word", cmp_u64, cmp_u64_desc, V(1ull << 32), V(0xffffffffull), 1},
        {"u64 max", cmp_u64, cmp_u64_desc, V(0), V(UINT64_MAX), -1},
        {"pu64 high word", cmp_pu64, cmp_pu64_desc, &u64[0], &u64[1], 1},
        {"pu64 max", cmp_pu64, cmp_pu64_desc, &u64[2], &u64[3], 1},
        {"i64 -1 before 0", cmp_i64, cmp_i64_desc, V(int64_t{-1}), V(0), -1},
        {"i64 min/max", cmp_i64, cmp_i64_desc, V(INT64_MIN), V(INT64_MAX), -1},
        {"pi64 min/max", cmp_pi64, cmp_pi64_desc, &i64[0], &i64[1], -1},
        {"pi64 -1 before 0", cmp_pi64, cmp_pi64_desc, &i64[2], &i64[3], -1},
        {"uptr top bit", cmp_uptr, cmp_uptr_desc, V(UINTPTR_MAX), V(1), 1},
        {"puptr top bit", cmp_puptr, cmp_puptr_desc, &up[0], &up[1], 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.asc(c.a, c.b), c.want) << c.name;
        // Swapping the arguments must flip the sign, and so must the descending form; a row
        // wanting 0 expects 0 in all three.
        EXPECT_EQ(c.asc(c.b, c.a), -c.want) << c.name;
        EXPECT_EQ(c.desc(c.a, c.b), -c.want) << c.name;
    }
}

TEST(PlSortCmp, DoubleAndSign) {
    // NaN gives -1 on either side, so each argument claims to come before the other. That is no
    // consistent order, and data holding NaN cannot be sorted reliably with it.
    EXPECT_EQ(cmp_double(NAN, 1.0), -1);
    EXPECT_EQ(cmp_double(1.0, NAN), -1);
    EXPECT_EQ(cmp_double(1.5, 1.5), 0);
    EXPECT_EQ(cmp_double(2.0, -1.0), 1);
    EXPECT_EQ(cmp_double(-1.0, 2.0), -1);
    EXPECT_EQ(cmp_sign(INT_MIN), -1);
    EXPECT_EQ(cmp_sign(0), 0);
    EXPECT_EQ(cmp_sign(42), 1);
}

TEST(PlSortCmp, StringComparators) {
    const char* a = "alpha";
    const char* c = "cHarlie";
    const char* C = "CHARLIE";
    // The string pointer has to be the first member, because the record comparators get no offset
    // and read it at the start of the record.
    struct Rec {
        const char* key;
        int other;
    } ra{a, 1}, rc{c, 2}, rC{C, 3};
    // Three levels of indirection are tested: cmp_str takes the string, cmp_pstr the address of a
    // string pointer, and cmp_ppstr the address of a pointer to a record that begins with one.
    const Rec* pa = &ra;
    const Rec* pc = &rc;
    const Rec* pC = &rC;

    // Ascending forms return the C library's value, of which only the sign
    // is promised (a compiler may fold strcmp of literals to another value).
    EXPECT_EQ(cmp_sign(cmp_str(a, c)), cmp_sign(strcmp(a, c)));
    EXPECT_EQ(cmp_sign(cmp_str(c, C)), cmp_sign(strcmp(c, C)));
    EXPECT_EQ(cmp_sign(cmp_pstr(&a, &c)), cmp_sign(strcmp(a, c)));
    EXPECT_EQ(cmp_stri(c, C), 0);
    EXPECT_EQ(cmp_sign(cmp_stri(a, c)), cmp_sign(strcasecmp(a, c)));
    EXPECT_EQ(cmp_pstri(&c, &C), 0);
    EXPECT_EQ(cmp_sign(cmp_ppstr(&pa, &pc)), cmp_sign(strcmp(a, c)));
    EXPECT_EQ(cmp_ppstri(&pc, &pC), 0);

    // Descending forms give the reversed sign as -1, 0 or 1.
    EXPECT_EQ(cmp_str_desc(a, c), 1);
    EXPECT_EQ(cmp_str_desc(c, a), -1);
    EXPECT_EQ(cmp_str_desc(a, a), 0);
    EXPECT_EQ(cmp_pstr_desc(&a, &c), 1);
    EXPECT_EQ(cmp_stri_desc(c, C), 0);
    EXPECT_EQ(cmp_pstri_desc(&a, &C), 1);
    EXPECT_EQ(cmp_ppstr_desc(&pc, &pa), -1);
    EXPECT_EQ(cmp_ppstri_desc(&pa, &pC), 1);
}

TEST(PlSortCmp, FindComparatorsTakeTheKeyByValue) {
    const char* words[] = {"apple", "pear"};
    struct Rec {
        const char* key;
    } recs[] = {{"apple"}, {"pear"}};
    // Stands for one element of an array of record pointers, so its own address is what a search
    // would pass.
    const Rec* rp = &recs[1];
    int8_t byte = -2;
    int32_t i = -7;
    uint64_t u = 1ull << 40;
    int64_t s = -(1ll << 40);
    uintptr_t w = UINTPTR_MAX;

    EXPECT_EQ(cmp2_str("apple", &words[0]), 0);
    EXPECT_LT(cmp2_str("apple", &words[1]), 0);
    EXPECT_EQ(cmp2_pstr("pear", &rp), 0);
    EXPECT_GT(cmp2_pstr("plum", &rp), 0);
    EXPECT_EQ(cmp2_char(V(0x1fe), &byte), 0);  // low byte 0xfe is -2
    EXPECT_EQ(cmp2_char(V(0x7f), &byte), 1);
    EXPECT_EQ(cmp2_int(V(intptr_t{-7}), &i), 0);
    // The result is the order of key against element, not the reverse: key -8 lies below element
    // -7, which gives -1.
    EXPECT_EQ(cmp2_int(V(-8), &i), -1);
    EXPECT_EQ(cmp2_u64(V(1ull << 40), &u), 0);
    // The unsigned form sees all bits set as the largest value, while the signed form below sees
    // -1, which is still above the element -(1ll << 40).
    EXPECT_EQ(cmp2_u64(V(UINT64_MAX), &u), 1);
    EXPECT_EQ(cmp2_i64(V(-(1ll << 40)), &s), 0);
    EXPECT_EQ(cmp2_i64(V(int64_t{-1}), &s), 1);
    EXPECT_EQ(cmp2_uptr(V(1), &w), -1);
}

// ---- Selectors ----

TEST(PlSortSelect, ValueTypeTables) {
    // In these rows an even type number selects the by-value comparator and the odd number after
    // it the one working through element addresses. The second argument of the selector is the
    // direction, 1 for descending.
    struct {
        int32_t type;
        pl_cmp_fn asc;
        pl_cmp_fn desc;
    } rows[] = {
        {28, cmp_str, cmp_str_desc},   {29, cmp_pstr, cmp_pstr_desc},   {16, cmp_char, cmp_char_desc},
        {17, cmp_pchar, cmp_pchar_desc}, {22, cmp_int, cmp_int_desc},   {23, cmp_pint, cmp_pint_desc},
        {14, cmp_u64, cmp_u64_desc},   {15, cmp_pu64, cmp_pu64_desc},   {24, cmp_uptr, cmp_uptr_desc},
        {25, cmp_puptr, cmp_puptr_desc},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(cmp_val_get_proc(r.type, 0), r.asc) << r.type;
        EXPECT_EQ(cmp_val_get_proc(r.type, 1), r.desc) << r.type;
    }
    // The types listed are the odd ones, whose elements are reached by address, which is how a
    // search sees them.
    struct {
        int32_t type;
        pl_cmp_fn fn;
    } finds[] = {{29, cmp2_str}, {17, cmp2_char}, {23, cmp2_int}, {15, cmp2_u64}, {25, cmp2_uptr}};
    for (const auto& f : finds) EXPECT_EQ(cmp2_val_get_find_proc(f.type), f.fn) << f.type;
}

// A type without a row yields null instead of a default comparator, so callers must check the
// result before using it.
TEST(PlSortSelect, TypeWithoutRowLogsAndGivesNull) {
    LogCapture cap;
    EXPECT_EQ(cmp_val_get_proc(7, 0), nullptr);
    EXPECT_TRUE(cap.contains("val_type=7 not support"));
    EXPECT_EQ(cmp_val_get_proc(11, 1), nullptr);
    EXPECT_TRUE(cap.contains("val_type=11 not support"));
    // Type 28 has sort comparators in the table above but no find comparator; the two lookups do
    // not cover the same types.
    EXPECT_EQ(cmp2_val_get_find_proc(28), nullptr);
    EXPECT_TRUE(cap.contains("val_type=28 not support"));
}

TEST(PlSortSelect, ModeSelectors) {
    // PL_MODE_KEY_PTR adds a level of indirection and PL_MODE_NOCASE picks the caseless form.
    // PL_MODE_CMP_PTR overrides PL_MODE_KEY_PTR and compares pointer values. A comparator given by
    // the caller wins over the mode and is returned as it is: the last row asks for descending
    // order and still gets cmp_int.
    struct {
        pl_mode_t mode;
        pl_cmp_fn fn;
        int desc;
        pl_cmp_fn want;
    } cases[] = {
        {0, nullptr, 0, cmp_pstr},
        {0, nullptr, 1, cmp_pstr_desc},
        {PL_MODE_NOCASE, nullptr, 0, cmp_pstri},
        {PL_MODE_NOCASE, nullptr, 1, cmp_pstri_desc},
        {PL_MODE_KEY_PTR, nullptr, 0, cmp_ppstr},
        {PL_MODE_KEY_PTR, nullptr, 1, cmp_ppstr_desc},
        {PL_MODE_KEY_PTR | PL_MODE_NOCASE, nullptr, 0, cmp_ppstri},
        {PL_MODE_KEY_PTR | PL_MODE_NOCASE, nullptr, 1, cmp_ppstri_desc},
        {PL_MODE_CMP_PTR | PL_MODE_KEY_PTR, nullptr, 0, cmp_puptr},
        {PL_MODE_CMP_PTR, nullptr, 1, cmp_puptr_desc},
        {PL_MODE_CMP_PTR, cmp_int, 1, cmp_int},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cmp_mode_get_proc(c.mode, c.fn, c.desc), c.want) << std::hex << c.mode << " desc=" << c.desc;

    // Copied or string keys are compared as text, other keys by pointer value, and again a
    // comparator from the caller comes first.
    EXPECT_EQ(cmp_key_get_proc(PL_MODE_COPY_KEY, nullptr), cmp_str);
    EXPECT_EQ(cmp_key_get_proc(PL_MODE_STR_KEY, nullptr), cmp_str);
    EXPECT_EQ(cmp_key_get_proc(PL_MODE_FREE_VAL, nullptr), cmp_uptr);
    EXPECT_EQ(cmp_key_get_proc(PL_MODE_COPY_KEY, cmp_int), cmp_int);
    EXPECT_EQ(cmp_str_get_proc(0), cmp_str);
    EXPECT_EQ(cmp_str_get_proc(PL_MODE_NOCASE), cmp_stri);
}

// ---- Sorting against the standard library ----

// Sort entries under test: pl_qsort with a two-argument comparator, or
// pl_qsort_r with an algorithm type.
constexpr int kPlQsort = -1;

// Sorts generated records of S bytes with one algorithm and compares them with a stable reference
// sort of the same input. The size is a template argument because the record type depends on it,
// although the sorts themselves take it at run time.
template <size_t S>
void check_against_std(int algo) {
    // Besides the empty and tiny arrays, the lengths cluster around 10 and 32, so an off-by-one at
    // a small-array cutoff near those sizes would show.
    static const size_t lengths[] = {0, 1, 2, 3, 9, 10, 11, 31, 32, 33, 65, 100, 257, 600, 2000, 5000};
    // Adding 1 maps the pl_qsort marker -1 to 0 before the unsigned cast. The seed depends only on
    // size and algorithm, so every run sees the same data.
    std::mt19937_64 rng(1234 + S * 10 + static_cast<unsigned>(algo + 1));
    for (size_t n : lengths) {
        if (S > 64 && n > 600) break;  // large records: the generic moves are covered by then
        for (Shape shape : kShapes) {
            auto input = make_recs<S>(shape, n, rng);
            auto want = stable_reference<S>(input);
            // Sorts a copy, because the untouched input is needed again for the multiset check.
            auto got = input;
            size_t calls = 0;
            int rc = algo == kPlQsort
                         ? pl_qsort(got.data(), n, S, cmp_key<S>)
                         : pl_qsort_r(algo, got.data(), n, S, cmp_key_r<S>, &calls);
            ASSERT_EQ(rc, 0);
            SCOPED_TRACE(testing::Message() << "algo=" << algo << " size=" << S << " n=" << n
                                            << " shape=" << shape_name(shape));
            if (algo == PL_SORT_TIM) {
                ASSERT_TRUE(got == want);  // stable: equal keys keep their input order
            } else {
                // Without stability only the key sequence is fixed. The multiset check then
                // catches what keys alone would miss, such as a record overwritten by another with
                // an equal key.
                ASSERT_EQ(keys_of<S>(got), keys_of<S>(want));
                ASSERT_TRUE(same_multiset<S>(got, input));
            }
            // Two or more records cannot be sorted without a comparison, so a zero counter would
            // mean the context never reached the comparator. pl_qsort takes no context and is left
            // out.
            if (algo != kPlQsort && n > 1) {
                EXPECT_GT(calls, 0u);  // context passed through
            }
        }
    }
}

class PlSortAgainstStd : public testing::TestWithParam<std::tuple<int, size_t>> {};

TEST_P(PlSortAgainstStd, SortsLikeStdSort) {
    auto [algo, size] = GetParam();
    // Turns the run-time size into the template argument. A size added to the instantiation below
    // needs a case here too, or its test fails.
    switch (size) {
    case 1: check_against_std<1>(algo); break;
    case 4: check_against_std<4>(algo); break;
    case 8: check_against_std<8>(algo); break;
    case 12: check_against_std<12>(algo); break;
    case 16: check_against_std<16>(algo); break;
    case 20: check_against_std<20>(algo); break;
    case 300: check_against_std<300>(algo); break;
    default: FAIL() << size;
    }
}

// Four algorithms times seven record sizes make 28 tests.
INSTANTIATE_TEST_SUITE_P(AlgosAndSizes, PlSortAgainstStd,
                         testing::Combine(testing::Values(kPlQsort, PL_SORT_QUICK, PL_SORT_QUICK_STACK,
                                                          PL_SORT_TIM),
                                          testing::Values(size_t{1}, size_t{4}, size_t{8}, size_t{12},
                                                          size_t{16}, size_t{20}, size_t{300})),
                         [](const auto& info) {
                             // Test names may not contain a minus sign, so the marker -1 is
                             // spelled "qsort"; the others become names such as type3_size12.
                             int algo = std::get<0>(info.param);
                             return std::string(algo == kPlQsort ? "qsort" : "type" + std::to_string(algo)) +
                                    "_size" + std::to_string(std::get<1>(info.param));
                         });

TEST(PlSort, StringsLikeStdSort) {
    std::mt19937_64 rng(99);
    std::vector<std::string> store;
    for (int i = 0; i < 3000; ++i) {
        std::string s;
        // At most five letters out of five give plenty of empty strings, duplicates and pairs that
        // differ only in case.
        size_t len = rng() % 6;
        for (size_t k = 0; k < len; ++k) s += "aAbBc"[rng() % 5];
        store.push_back(s);
    }
    std::vector<const char*> input;
    // The pointers are taken only after store is complete, since growing the vector could move
    // short strings and leave earlier pointers dangling.
    for (const auto& s : store) input.push_back(s.c_str());

    auto by_strcmp = input;
    std::sort(by_strcmp.begin(), by_strcmp.end(), [](const char* a, const char* b) { return strcmp(a, b) < 0; });
    for (int32_t type : {1, 2, 3}) {
        auto got = input;
        ASSERT_EQ(pl_qsort_r(type, got.data(), got.size(), sizeof(char*),
                             [](const void* a, const void* b, void*) { return cmp_pstr(a, b); }, nullptr),
                  0);
        // Compares text rather than pointers, because the unstable algorithms may swap equal
        // strings.
        for (size_t i = 0; i < got.size(); ++i) ASSERT_STREQ(got[i], by_strcmp[i]) << "type " << type;
    }
    auto got = input;
    pl_qsort(got.data(), got.size(), sizeof(char*), cmp_pstr_desc);
    // The descending result must read as the ascending one backwards; for n strings, place 0
    // matches place n - 1. Equal strings do no harm, as only the text is compared.
    for (size_t i = 0; i < got.size(); ++i) ASSERT_STREQ(got[i], by_strcmp[got.size() - 1 - i]);

    // Ignoring case, TimSort keeps strings that differ only in case in input order.
    auto nocase = input;
    std::stable_sort(nocase.begin(), nocase.end(),
                     [](const char* a, const char* b) { return strcasecmp(a, b) < 0; });
    got = input;
    ASSERT_EQ(pl_qsort_r(PL_SORT_TIM, got.data(), got.size(), sizeof(char*),
                         [](const void* a, const void* b, void*) { return cmp_pstri(a, b); }, nullptr),
              0);
    // Compares the pointers themselves, so two equal strings in the wrong order would be noticed.
    EXPECT_TRUE(got == nocase);
}

TEST(PlSort, TypeZeroLeavesTheArrayAndOnlyTimSortIsStable) {
    // Algorithm 2 turns [2a, 2b, 1] into [1, 2b, 2a].
    auto input = std::vector<Rec<8>>{make_rec<8>(2, 0), make_rec<8>(2, 1), make_rec<8>(1, 2)};
    size_t calls = 0;
    auto got = input;
    // Type 0 reports success without a single comparison, so a return of 0 does not by itself mean
    // that the array is sorted.
    ASSERT_EQ(pl_qsort_r(PL_SORT_NONE, got.data(), got.size(), 8, cmp_key_r<8>, &calls), 0);
    EXPECT_TRUE(got == input);
    EXPECT_EQ(calls, 0u);

    // got still holds the input order at this point, because type 0 moved nothing.
    ASSERT_EQ(pl_qsort_r(PL_SORT_QUICK_STACK, got.data(), got.size(), 8, cmp_key_r<8>, &calls), 0);
    EXPECT_TRUE(got == (std::vector<Rec<8>>{input[2], input[1], input[0]}));

    got = input;
    ASSERT_EQ(pl_qsort_r(PL_SORT_TIM, got.data(), got.size(), 8, cmp_key_r<8>, &calls), 0);
    // TimSort gives [1, 2a, 2b]: the two records with key 2 stay in input order.
    EXPECT_TRUE(got == (std::vector<Rec<8>>{input[2], input[0], input[1]}));
}

TEST(PlSortDeathTest, UnknownTypeEndsTheProcess) {
    int v[2] = {2, 1};
    // EXPECT_EXIT runs the call in a child process. An unknown type ends the process with code 1
    // instead of returning an error, so callers must check a type that comes from outside.
    EXPECT_EXIT(pl_qsort_r(4, v, 2, sizeof(int), [](const void*, const void*, void*) { return 0; }, nullptr),
                testing::ExitedWithCode(1), "");
}

// A comparator that is not an order (random answers) must not take any sort
// outside the array, and the array keeps its elements.
TEST(PlSort, InconsistentComparatorStaysInsideTheArray) {
    struct Ctx {
        std::mt19937 rng;
    };
    // Answers -1, 0 or 1 at random, regardless of the elements. The generator sits in the context,
    // so every run of a given seed gets the same answers.
    auto random_cmp = [](const void*, const void*, void* ctx) {
        return static_cast<int>(static_cast<Ctx*>(ctx)->rng() % 3) - 1;
    };
    int tim_failures = 0;
    for (int32_t type : {1, 2, 3}) {
        for (size_t n : {5u, 12u, 40u, 100u, 700u, 3000u}) {
            for (unsigned seed = 0; seed < 8; ++seed) {
                std::mt19937_64 rng(seed);
                auto input = make_recs<12>(RANDOM_WIDE, n, rng);
                auto got = input;
                Ctx ctx{std::mt19937(seed)};
                // Cleared so that an EINVAL seen below was set after this point and is not left
                // over from before.
                errno = 0;
                int rc = pl_qsort_r(type, got.data(), n, 12, random_cmp, &ctx);
                // Only TimSort may report the broken order, as -1 with EINVAL; both quicksorts
                // must return 0 whatever the comparator says.
                if (rc != 0) {
                    EXPECT_EQ(type, PL_SORT_TIM);
                    EXPECT_EQ(rc, -1);
                    EXPECT_EQ(errno, EINVAL);
                    ++tim_failures;
                }
                // Checked after a failed sort as well: giving up in the middle of a merge must not
                // lose or double records held in temporary storage.
                ASSERT_TRUE(same_multiset<12>(got, input)) << "type " << type << " n " << n;
            }
        }
    }
    EXPECT_GT(tim_failures, 0);  // TimSort noticed the broken order in some merges
}

// ---- Order and duplicate tests ----

TEST(PlSort, IsSorted) {
    // The result tells the direction: 1 when no two elements differ, including empty and single
    // arrays, 2 for ascending, 3 for descending, 0 for unsorted. Ties are allowed, so {1, 2, 2, 3}
    // gives 2 and {3, 3, 1} gives 3. A caller must not read any nonzero result as ascending.
    struct {
        std::vector<int> v;
        int want;
    } cases[] = {
        {{}, 1}, {{4}, 1}, {{5, 5, 5}, 1}, {{1, 2, 2, 3}, 2}, {{3, 3, 1}, 3}, {{1, 3, 2}, 0}, {{2, 1, 3}, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(pl_is_sorted(c.v.data(), c.v.size(), sizeof(int), cmp_pint), c.want);
}

TEST(PlSort, Unique) {
    std::vector<int> v{1, 1, 2, 2, 2, 3};
    // Returns how many elements were kept at the front, here 3 out of 6.
    ASSERT_EQ(pl_unique(v.data(), v.size(), sizeof(int), cmp_pint), 3u);
    EXPECT_EQ(std::vector<int>(v.begin(), v.begin() + 3), (std::vector<int>{1, 2, 3}));
    // The surplus elements are moved behind the kept ones and not lost: one 1 and two 2s, whose
    // order is left open by sorting them first.
    std::vector<int> rest(v.begin() + 3, v.end());
    std::sort(rest.begin(), rest.end());
    EXPECT_EQ(rest, (std::vector<int>{1, 2, 2}));

    // Only neighbours are compared, so the two 1s around the 2 both stay. The array has to be
    // sorted first if all duplicates are to go.
    std::vector<int> apart{1, 2, 1};
    EXPECT_EQ(pl_unique(apart.data(), 3, sizeof(int), cmp_pint), 3u);
    int one = 9;
    EXPECT_EQ(pl_unique(&one, 1, sizeof(int), cmp_pint), 1u);
    // A null array is accepted when the count is 0.
    EXPECT_EQ(pl_unique(nullptr, 0, sizeof(int), cmp_pint), 0u);

    // Against std::unique on sorted input, with 12-byte records.
    std::mt19937_64 rng(5);
    // stable_reference sorts the records, which brings equal keys together as pl_unique needs.
    auto recs = stable_reference<12>(make_recs<12>(RANDOM_DUPS, 2000, rng));
    auto want = keys_of<12>(recs);
    want.erase(std::unique(want.begin(), want.end()), want.end());
    auto got = recs;
    size_t kept = pl_unique(got.data(), got.size(), 12, cmp_key<12>);
    ASSERT_EQ(kept, want.size());
    EXPECT_EQ(keys_of<12>(std::vector<Rec<12>>(got.begin(), got.begin() + kept)), want);
    EXPECT_TRUE(same_multiset<12>(got, recs));
}

TEST(PlSort, IsUniqueLeavesTheArray) {
    // Unlike pl_unique, this finds duplicates that are not neighbours: {3, 1, 3} gives 0 although
    // no two adjacent elements are equal.
    struct {
        std::vector<int> v;
        int want;
    } cases[] = {{{}, 1}, {{7}, 1}, {{3, 1, 2}, 1}, {{3, 1, 3}, 0}, {{5, 5}, 0}};
    for (const auto& c : cases) {
        auto v = c.v;
        EXPECT_EQ(pl_is_unique(v.data(), v.size(), sizeof(int), cmp_pint), c.want);
        // The answer must not come from sorting the caller's array in place.
        EXPECT_EQ(v, c.v);
    }
}

// ---- Searches against the standard library ----

TEST(PlSortSearch, EdgeCases) {
    std::vector<int> v{10, 20, 30};
    // With a count of 0 the search must report -1, although the key is present in the memory
    // passed.
    EXPECT_EQ(pl_bsearch(V(20), v.data(), 0, sizeof(int), cmp2_int), -1);
    EXPECT_EQ(pl_bsearch(V(20), v.data(), 3, sizeof(int), cmp2_int), 1);
    EXPECT_EQ(pl_bsearch(V(25), v.data(), 3, sizeof(int), cmp2_int), -1);
    EXPECT_EQ(pl_find(V(30), v.data(), 3, sizeof(int), cmp2_int), 2);
    EXPECT_EQ(pl_find(V(31), v.data(), 3, sizeof(int), cmp2_int), -1);
}

TEST(PlSortSearch, IntsLikeLowerBound) {
    std::mt19937_64 rng(77);
    // Adapts cmp2_int to the form with a context and counts its calls, which uses the context
    // pointer on every comparison.
    auto cmp2_int_r = [](const void* k, const void* e, void* ctx) {
        ++*static_cast<size_t*>(ctx);
        return cmp2_int(k, e);
    };
    for (size_t n : {0u, 1u, 2u, 3u, 10u, 101u, 1000u}) {
        for (bool dups : {false, true}) {
            std::vector<int32_t> v(n);
            // With dups, n values are drawn from n / 3 + 2 numbers, 35 for n = 101, so some must
            // repeat. Without, they climb from -50 in steps of 3, which leaves gaps for keys that
            // are absent.
            for (size_t i = 0; i < n; ++i)
                v[i] = dups ? static_cast<int32_t>(rng() % (n / 3 + 2)) - 5 : static_cast<int32_t>(i * 3) - 50;
            std::sort(v.begin(), v.end());
            // Without dups the values run from -50 to 3n - 53 and the keys from -60 to 3n - 41, so
            // misses below, between and above the elements are all tried. For n = 0 the loop still
            // tries 20 keys on an empty array.
            for (int32_t key = -60; key < static_cast<int32_t>(3 * n) - 40; ++key) {
                auto lo = std::lower_bound(v.begin(), v.end(), key);
                auto hi = std::upper_bound(v.begin(), v.end(), key);
                ssize_t r = pl_bsearch(V(static_cast<intptr_t>(key)), v.data(), n, sizeof(int32_t), cmp2_int);
                size_t calls = 0;
                ssize_t rr = pl_bsearch_r(V(static_cast<intptr_t>(key)), v.data(), n, sizeof(int32_t),
                                          cmp2_int_r, &calls);
                EXPECT_EQ(rr, r);
                // Equal bounds mean an empty range, so the key is absent.
                if (lo == hi) {
                    ASSERT_EQ(r, -1) << "n=" << n << " key=" << key;
                } else {
                    // Among equal elements the binary search may return any index, so only the
                    // range from lo up to hi is required; with distinct values that leaves a
                    // single index.
                    ASSERT_GE(r, lo - v.begin()) << "n=" << n << " key=" << key;
                    ASSERT_LT(r, hi - v.begin()) << "n=" << n << " key=" << key;
                    if (!dups) {
                        EXPECT_EQ(r, lo - v.begin());
                    }
                }
                // pl_find, in contrast, must return the first match.
                ssize_t first = pl_find(V(static_cast<intptr_t>(key)), v.data(), n, sizeof(int32_t), cmp2_int);
                EXPECT_EQ(first, lo == hi ? -1 : lo - v.begin());
                EXPECT_EQ(pl_find_r(V(static_cast<intptr_t>(key)), v.data(), n, sizeof(int32_t), cmp2_int_r,
                                    &calls),
                          first);
                // The distance between the bounds is the number of equal elements, and 0 for an
                // absent key.
                size_t want_count = static_cast<size_t>(hi - lo);
                EXPECT_EQ(pl_count(V(static_cast<intptr_t>(key)), v.data(), n, sizeof(int32_t), cmp2_int),
                          want_count);
                EXPECT_EQ(pl_count_r(V(static_cast<intptr_t>(key)), v.data(), n, sizeof(int32_t), cmp2_int_r,
                                     &calls),
                          want_count);
            }
        }
    }
}

TEST(PlSortSearch, OtherKeyTypes) {
    std::mt19937_64 rng(3);
    std::vector<uint64_t> u(500);
    for (auto& x : u) x = rng();
    // The sort uses the comparator for two element addresses and the searches below the matching
    // cmp2 form; both must agree on the order, or the binary search would look in the wrong half.
    pl_qsort(u.data(), u.size(), 8, cmp_pu64);
    ASSERT_TRUE(std::is_sorted(u.begin(), u.end()));
    for (size_t i = 0; i < u.size(); i += 7) {
        // Asking for the exact index relies on the values being distinct, which 500 draws from the
        // 64-bit range with this fixed seed provide.
        EXPECT_EQ(pl_bsearch(V(u[i]), u.data(), u.size(), 8, cmp2_u64), static_cast<ssize_t>(i));
        EXPECT_EQ(pl_bsearch(V(u[i]), u.data(), u.size(), 8, cmp2_uptr), static_cast<ssize_t>(i));
    }

    std::vector<int64_t> s(500);
    for (auto& x : s) x = static_cast<int64_t>(rng());
    pl_qsort(s.data(), s.size(), 8, cmp_pi64);
    ASSERT_TRUE(std::is_sorted(s.begin(), s.end()));
    for (size_t i = 0; i < s.size(); i += 7)
        EXPECT_EQ(pl_bsearch(V(s[i]), s.data(), s.size(), 8, cmp2_i64), static_cast<ssize_t>(i));

    std::vector<int8_t> c;
    // Steps from -128 to 127 in ascending order, so no sort is needed. Negative elements come
    // first, which an unsigned byte comparison would get wrong.
    for (int x = -128; x < 128; x += 3) c.push_back(static_cast<int8_t>(x));
    for (size_t i = 0; i < c.size(); ++i)
        EXPECT_EQ(pl_bsearch(V(static_cast<intptr_t>(c[i])), c.data(), c.size(), 1, cmp2_char),
                  static_cast<ssize_t>(i));

    std::vector<std::string> words{"delta", "alpha", "echo", "charlie", "bravo"};
    std::vector<const char*> w;
    // w only points into words, which must stay unchanged while w is in use.
    for (auto& x : words) w.push_back(x.c_str());
    pl_qsort(w.data(), w.size(), sizeof(char*), cmp_pstr);
    EXPECT_EQ(pl_bsearch("charlie", w.data(), w.size(), sizeof(char*), cmp2_str), 2);
    // "cherry" would belong between "charlie" and "delta", so this is a miss inside the array and
    // not at its end.
    EXPECT_EQ(pl_bsearch("cherry", w.data(), w.size(), sizeof(char*), cmp2_str), -1);

    struct Entry {
        const char* key;
        int value;
    } entries[] = {{"alpha", 1}, {"bravo", 2}, {"charlie", 3}};
    // The elements are pointers to records, and cmp2_pstr reads the string from the start of each
    // record.
    const Entry* ep[] = {&entries[0], &entries[1], &entries[2]};
    EXPECT_EQ(pl_bsearch("bravo", ep, 3, sizeof(ep[0]), cmp2_pstr), 1);
    EXPECT_EQ(pl_bsearch("zulu", ep, 3, sizeof(ep[0]), cmp2_pstr), -1);
}

// ---- String lists ----

TEST(PlStrList, NewDupMakeFree) {
    // A null list counts as -1, which sets it apart from an empty list with count 0; freeing null
    // does nothing.
    EXPECT_EQ(str_list_count(nullptr), -1);
    str_list_free(nullptr);

    // With item size 0 the slots stay null. Counting stops at the first null, so three reserved
    // slots still count as 0 until they are filled.
    char** blank = str_list_new(3, 0);
    ASSERT_NE(blank, nullptr);
    EXPECT_EQ(blank[0], nullptr);
    EXPECT_EQ(str_list_count(blank), 0);
    str_list_free(blank);

    // With a size, each of the three items gets its own 16 zeroed bytes, and a null slot after
    // them ends the list.
    char** items = str_list_new(3, 16);
    ASSERT_NE(items, nullptr);
    EXPECT_EQ(str_list_count(items), 3);
    EXPECT_EQ(items[3], nullptr);
    EXPECT_EQ(std::string(items[2], 16), std::string(16, '\0'));
    str_list_free(items);

    char** one = str_list_make("only", nullptr);
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(str_list_count(one), 1);
    EXPECT_STREQ(one[0], "only");
    str_list_free(one);
    // The argument list ends at the first null, so this one has no items, and the result is null
    // rather than an empty list.
    EXPECT_EQ(str_list_make(nullptr, nullptr), nullptr);

    // An empty string is an ordinary item and does not end the list.
    char** list = str_list_make("a", "bb", "", "a", nullptr);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(str_list_count(list), 4);
    char** copy = str_list_dup(list);
    ASSERT_NE(copy, nullptr);
    ASSERT_EQ(str_list_count(copy), 4);
    for (int i = 0; i < 4; ++i) {
        EXPECT_STREQ(copy[i], list[i]);
        // The copy has its own strings, so each list is freed separately and neither depends on
        // the other.
        EXPECT_NE(copy[i], list[i]);
    }
    EXPECT_EQ(str_list_find(list, "a"), 0);
    EXPECT_EQ(str_list_find(list, ""), 2);
    EXPECT_EQ(str_list_find(list, "c"), -1);
    // Only the first n items are looked at: the empty string at index 2 is missed with n = 2 and
    // found with n = 3.
    EXPECT_EQ(str_list_find_n(list, 2, ""), -1);
    EXPECT_EQ(str_list_find_n(list, 3, ""), 2);
    EXPECT_EQ(str_list_find_n(list, 100, "a"), 0);  // the NULL end stops a long n
    str_list_free(copy);
    str_list_free(list);
}

TEST(PlStrList, MatchPath) {
    // The entries are deliberately not sorted by length, so the best match must come from
    // comparing all candidates and not from taking the first hit.
    char** list = str_list_make("/data", "/data/logs", "/", "/dat", "/data/logs/x/y/z", nullptr);
    ASSERT_NE(list, nullptr);
    // An entry matches only on whole path pieces, so "/data" does not match "/database". The
    // scores fit a count of equal pieces after splitting at slashes: "/data/logs" gives 3 with the
    // empty piece in front, "/data" gives 2, and 1 means that only the empty piece agreed. The
    // field n limits the search to the first entries, so n = 1 finds just "/data".
    struct {
        int n;
        const char* path;
        const char* want;
        int score;
    } cases[] = {
        {5, "/data/logs/x", "/data/logs", 3},
        {1, "/data/logs/x", "/data", 2},
        {5, "/data", "/data", 2},
        {5, "/database", nullptr, 1},
        {5, "/", "/", 2},
        {3, "/other", nullptr, 1},
        {5, "/data/lo", "/data", 2},
    };
    for (const auto& c : cases) {
        // Preset to a value outside the table, so the check also proves that the score is written
        // when nothing matches.
        int score = -5;
        const char* got = str_list_match_path(list, c.n, c.path, &score);
        if (c.want) {
            EXPECT_STREQ(got, c.want) << c.path;
        } else {
            EXPECT_EQ(got, nullptr) << c.path;
        }
        EXPECT_EQ(score, c.score) << c.path;
    }
    // The score output is optional and may be null.
    EXPECT_STREQ(str_list_match_path(list, 5, "/data/x", nullptr), "/data");
    str_list_free(list);
}

// An input built against the median-of-3 pivot still sorts in n log n
// comparisons: the quicksort falls back to heapsort on deep partitions.
TEST(PlSortQuick, AdversaryCannotDriveItQuadratic) {
    const size_t n = 20000;
    SortAdversary adv(n);
    // For n = 20000 this allows about 1.14 million comparisons, whereas quadratic behaviour,
    // around n * n / 2, would need some 200 million.
    const double bound = 4.0 * n * std::log2(static_cast<double>(n));
    EXPECT_LT(static_cast<double>(adv.comparisons), bound);
    // Sorts a copy of the built input as plain integers, since staying under the bound says
    // nothing about whether the result is in order.
    std::vector<int32_t> v = adv.val;
    pl_qsort(v.data(), v.size(), sizeof(int32_t), cmp_pint);
    EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
}

}  // namespace
