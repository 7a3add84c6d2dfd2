/*
 * Checks byte searches that return a pointer to the first match or null: exact, masked, by hex
 * text and ignoring ASCII case. Short fixed cases pin down edges such as empty patterns, null
 * input and matches at the very end. A random run then compares the searches with std::search,
 * memmem and a plain loop. Pointers are turned into offsets, with -1 for null, so that results
 * from different searches can be compared as numbers.
 */
#include "libpal/memory/mem_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Offset of a search result in hay, -1 for NULL.
long off_of(const void* hit, const std::vector<uint8_t>& hay) {
    return hit ? static_cast<const uint8_t*>(hit) - hay.data() : -1;
}

// The copy has no NUL after its last byte, so nothing beyond the counted length stops a search
// that runs too far.
std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Each case goes through three searches that must agree. In "aaab" the pattern "aab" fails on the
// third byte at offset 0 and matches at 1, so a search that skips too far after a partial match
// would miss it.
TEST(MemSearchTest, QuickSearchEdges) {
    struct Case {
        const char* hay;
        const char* pat;
        long off;
    } cases[] = {
        {"xxabcxx", "abc", 2},     {"xxxxabc", "abc", 4},  // at the very end
        {"ab", "abc", -1},         {"abc", "abc", 0},
        {"aaab", "aab", 1},        {"abcabd", "abd", 3},
        {"xyz", "q", -1},          {"zzzzq", "q", 4},
    };
    for (const auto& c : cases) {
        // Exact-size buffers: a read past the end shows under ASan.
        const auto hay = bytes(c.hay);
        const auto pat = bytes(c.pat);
        EXPECT_EQ(off_of(mem_search_quick(hay.data(), hay.size(), pat.data(), pat.size()), hay), c.off)
            << c.hay << " / " << c.pat;
        EXPECT_EQ(off_of(mem_search_str(hay.data(), hay.size(), c.pat), hay), c.off);
        EXPECT_EQ(off_of(mem_search_naive(hay.data(), hay.size(), pat.data(), pat.size()), hay), c.off);
    }
    const auto hay = bytes("abc");
    // An empty pattern is no match for these searches, whereas mem_mem further down returns the
    // start of the hay. The null mask is passed along with a length of 0.
    EXPECT_EQ(mem_search_quick(hay.data(), hay.size(), "a", 0), nullptr);
    EXPECT_EQ(mem_search_mask(hay.data(), hay.size(), "a", 0, nullptr), nullptr);
    EXPECT_EQ(mem_search_str(hay.data(), hay.size(), ""), nullptr);
}

// Two hex digits give one byte and '?' stands for one whole byte of any value. "41?43" is
// therefore 'A', anything, 'C': it is found at 1 in "xABCx" but not in "xACx", which lacks the
// middle byte. Malformed text such as "41G2" gives null.
TEST(MemSearchTest, HexPatterns) {
    struct Case {
        const char* hay;
        const char* text;
        long off;
    } cases[] = {
        {"xABCx", "41?43", 1}, {"xAXCx", "41?43", 1}, {"xA Cx", "41?43", 1}, {"xACx", "41?43", -1},
        {"zzAB", "4142", 2},   {"AB", "41G2", -1},    {"AB", "414", -1},     {"AB", "", -1},
        {"AB", "4?G", -1},     {"AB", "?", 0},        {"", "?", -1},         {"xab", "6162", 1},
        {"ab", "4162", -1},    {"xAb", "41?", 1},     {"Ab", "?62", 0},
    };
    for (const auto& c : cases) {
        const auto hay = bytes(c.hay);
        // A zero-length hay still needs a valid pointer.
        const uint8_t* data = hay.empty() ? reinterpret_cast<const uint8_t*>("") : hay.data();
        const void* hit = mem_search_pattern(data, hay.size(), c.text);
        // Measured from data and not from the vector, because an empty hay was given a substitute
        // pointer.
        EXPECT_EQ(hit ? static_cast<const uint8_t*>(hit) - data : -1, c.off) << c.hay << " / " << c.text;
    }
}

TEST(MemSearchTest, MaskNocaseAndMemMem) {
    const auto hay = bytes("aaab");
    EXPECT_EQ(off_of(mem_search_mask(hay.data(), hay.size(), "aab", 3, "___"), hay), 1);
    EXPECT_EQ(off_of(mem_search_mask(hay.data(), hay.size(), "xxb", 3, "??_"), hay), 1);
    EXPECT_EQ(off_of(mem_search_mask(hay.data(), hay.size(), "xx", 2, "??"), hay), 0);

    const auto text = bytes("an error here");
    EXPECT_EQ(off_of(mem_search_nocase(text.data(), text.size(), "ERROR"), text), 3);
    EXPECT_EQ(off_of(mem_search_nocase(text.data(), text.size(), "eRrOr HeRe"), text), 3);
    EXPECT_EQ(mem_search_nocase(text.data(), text.size(), ""), nullptr);
    // Only the first 4 bytes, "an e", may be searched, so the 5-byte word can't fit although it
    // stands in the buffer.
    EXPECT_EQ(mem_search_nocase(text.data(), 4, "error"), nullptr);
    EXPECT_EQ(mem_search_nocase(nullptr, 4, "e"), nullptr);
    EXPECT_EQ(mem_search_nocase(text.data(), text.size(), nullptr), nullptr);
    // Only ASCII letters fold: '[' (0x5B) is not '{' (0x7B).
    const auto br = bytes("{");
    // The two characters differ just in bit 0x20, so folding by setting that bit for every byte
    // would wrongly make them equal.
    EXPECT_EQ(mem_search_nocase(br.data(), br.size(), "["), nullptr);

    EXPECT_EQ(mem_mem(hay.data(), hay.size(), "zz", 0), hay.data());
    // The length of 1 is what counts: "aa" does stand at the start of the buffer, but beyond the
    // range given.
    EXPECT_EQ(mem_mem(hay.data(), 1, "aa", 2), nullptr);
    EXPECT_EQ(off_of(mem_mem(hay.data(), hay.size(), "ab", 2), hay), 2);
}

// Every search against std::search / memmem on random data over small
// alphabets, so that partial and overlapping matches are frequent.
TEST(MemSearchTest, RandomAgainstStdSearch) {
    std::mt19937 rng(20240611);
    for (int round = 0; round < 3000; round++) {
        const int alphabet = 2 + round % 3;
        const std::string letters = round % 2 ? "aAbB" : "abc";
        auto pick = [&](size_t n, bool mixed_case) {
            std::vector<uint8_t> v(n);
            // The extra byte of capacity forces an allocation even for n = 0.
            v.reserve(n + 1);  // never a NULL data pointer, even when empty
            for (auto& b : v) {
                const auto k = static_cast<size_t>(rng() % static_cast<unsigned>(alphabet));
                b = static_cast<uint8_t>(mixed_case ? letters[k % letters.size()] : 'a' + k);
            }
            return v;
        };
        // The hay has 0 to 39 bytes and may be shorter than the pattern. The pattern has at least
        // one byte, because std::search matches an empty one at the start while the quick search
        // returns null.
        const auto hay = pick(rng() % 40, round % 4 == 0);
        const auto pat = pick(1 + rng() % 5, round % 4 == 0);
        // About a quarter of the places become wildcards; the mask is used by the masked search
        // alone.
        std::string mask(pat.size(), '_');
        for (auto& m : mask)
            if (rng() % 4 == 0) m = '?';

        const auto exact_end = std::search(hay.begin(), hay.end(), pat.begin(), pat.end());
        const long exact = exact_end == hay.end() ? -1 : exact_end - hay.begin();
        const void* mm = memmem(hay.data(), hay.size(), pat.data(), pat.size());
        // The two references are checked against each other first, so a later failure points to
        // the search under test.
        ASSERT_EQ(exact, off_of(mm, hay));
        ASSERT_EQ(off_of(mem_search_quick(hay.data(), hay.size(), pat.data(), pat.size()), hay), exact);
        ASSERT_EQ(off_of(mem_search_naive(hay.data(), hay.size(), pat.data(), pat.size()), hay), exact);
        ASSERT_EQ(off_of(mem_mem(hay.data(), hay.size(), pat.data(), pat.size()), hay), exact);

        // Reference of the masked search: a plain loop over the windows.
        long masked = -1;
        // The bound is written as a sum because hay.size() - pat.size() would wrap for a short
        // hay. Here such a hay simply has no window, and the first full match ends the loop.
        for (size_t pos = 0; masked < 0 && pos + pat.size() <= hay.size(); pos++) {
            size_t k = 0;
            for (; k < pat.size() && (mask[k] == '?' || hay[pos + k] == pat[k]); k++) {
            }
            if (k == pat.size()) masked = static_cast<long>(pos);
        }
        ASSERT_EQ(off_of(mem_search_mask(hay.data(), hay.size(), pat.data(), pat.size(), mask.c_str()), hay),
                  masked);

        // The search takes a C string; the pattern holds only letters, so no embedded NUL cuts it
        // short.
        const std::string s(pat.begin(), pat.end());
        const auto nc_end = std::search(hay.begin(), hay.end(), s.begin(), s.end(), [](uint8_t h, char p) {
            return std::tolower(h) == std::tolower(static_cast<unsigned char>(p));
        });
        const long nocase = nc_end == hay.end() ? -1 : nc_end - hay.begin();
        ASSERT_EQ(off_of(mem_search_nocase(hay.data(), hay.size(), s.c_str()), hay), nocase);
    }
}

}  // namespace
