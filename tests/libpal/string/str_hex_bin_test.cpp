/*
 * Pins down how bytes become hex text and how several decoders read it back, from plain digits to
 * colon-separated fingerprints. Literal tables fix the result conventions, which differ: the plain
 * and colon decoders give 1 for success, the separator decoder gives 0, and the skipping decoder
 * gives a byte count or -1. Digits are also checked against od, openssl and strtol, and the two
 * tests that run a tool are skipped when it is absent.
 */
#include "libpal/string/str_hex_bin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/text_oracle.h"

using namespace text_oracle;

namespace {

// The digits of 32 bytes, colon-separated or plain.
std::string text_of(const unsigned char (&d)[32], bool colons) {
    std::string out;
    char pair[3];
    for (unsigned char b : d) {
        snprintf(pair, sizeof pair, "%02x", b);
        // The string is empty only before the first byte, so no colon leads the text: 32 bytes
        // give 95 characters with colons and 64 without.
        if (colons && !out.empty()) out += ':';
        out += pair;
    }
    return out;
}

TEST(BinToHex, WritesLowercaseOrEmptiesOnShortOutput) {
    const unsigned char bytes[] = {0x0a, 0xff};
    char out[8] = "zz";
    // Two bytes need four digits and a NUL, so a size of 4 is refused and 5 is accepted. The "zz"
    // placed in out beforehand shows that the refusal really wrote an empty string.
    EXPECT_EQ(0, str_bin_to_hex(bytes, 2, out, 4));
    EXPECT_STREQ("", out);
    EXPECT_EQ(1, str_bin_to_hex(bytes, 2, out, 5));
    EXPECT_STREQ("0aff", out);
    EXPECT_EQ(1, str_bin_to_hex(bytes, 0, out, 1));
    EXPECT_STREQ("", out);
}

// od prints the same digits.
TEST(BinToHex, MatchesOd) {
    if (!tool_available("/usr/bin/od")) GTEST_SKIP() << "no od";
    std::mt19937 rng(31);
    std::string data(300, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    std::string od;
    // -An drops the offsets and -v keeps od from replacing repeated lines with a star, which would
    // lose digits.
    ASSERT_TRUE(run_tool("/usr/bin/od -An -v -tx1", data, &od));
    od.erase(std::remove_if(od.begin(), od.end(), [](char c) { return isspace(static_cast<unsigned char>(c)); }),
             od.end());
    std::vector<char> out(2 * data.size() + 1);
    ASSERT_EQ(1, str_bin_to_hex(data.data(), data.size(), out.data(), out.size()));
    EXPECT_EQ(od, out.data());
}

TEST(HexToBin, Table) {
    struct Case {
        const char* text;
        size_t out_size;
        int result;
        std::string bytes;  // expected when the count is stored
    } cases[] = {
        {"0aFF", 8, 1, "\x0a\xff"},
        {"0aF", 8, 0, "\x0a"},  // odd: the last digit is ignored
        {"", 8, 1, ""},
        {"0aff", 2, 1, "\x0a\xff"},
        {"0aff", 1, 0, ""},   // full output
        {"0g", 8, 0, ""},     // not a digit
        {"g", 8, 0, ""},      // odd, nothing read
    };
    for (const auto& c : cases) {
        unsigned char out[8];
        // No case can store 99, since out holds 8 bytes, so an unchanged count means the call left
        // it alone. Where a count is stored the bytes are compared even after a failure, as for
        // "0aF".
        size_t count = 99;
        EXPECT_EQ(c.result, str_hex_to_bin(c.text, strlen(c.text), out, c.out_size, &count)) << c.text;
        const bool stored = count != 99;
        if (stored) {
            EXPECT_EQ(c.bytes, std::string(reinterpret_cast<char*>(out), count)) << c.text;
        }
    }
}

TEST(HexToBinSkip, Table) {
    struct Case {
        const char* text;
        size_t out_size;
        long result;
        std::string bytes;
    } cases[] = {
        {"0a:FF-1b.2c_3d 4e", 8, 6, "\x0a\xff\x1b\x2c\x3d\x4e"},
        {"-0a--ff-", 8, 2, "\x0a\xff"},
        {"0a:f", 8, 1, "\x0a"},  // a single character left is ignored
        {"0", 8, -1, ""},        // shorter than 2
        {"0a0b0c", 2, -1, ""},   // length / 3 >= out size
        {"0a0b0c", 3, 3, "\x0a\x0b\x0c"},
        {"0a0x", 8, -1, ""},
        {"a:b", 8, -1, ""},      // a separator inside a pair
        {"0a:0b:0c:0d", 4, 4, "\x0a\x0b\x0c\x0d"},
        {"0a0b0c0d0e", 4, -1, ""},  // full output
    };
    // The check on the output size divides the text length by 3: six characters give 2, refused
    // for 2 bytes of room but accepted for 3. Ten plain digits give 3 and pass for 4 bytes of
    // room, then fail when the fifth byte finds the output full.
    for (const auto& c : cases) {
        unsigned char out[8];
        const long n = str_hex_to_bin_skip(c.text, strlen(c.text), out, c.out_size);
        EXPECT_EQ(c.result, n) << c.text;
        if (n > 0) {
            EXPECT_EQ(c.bytes, std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n))) << c.text;
        }
    }
    unsigned char out[4];
    EXPECT_EQ(-1, str_hex_to_bin_skip(nullptr, 4, out, sizeof out));
    EXPECT_EQ(-1, str_hex_to_bin_skip("0a0b", 4, nullptr, 4));
}

TEST(HexToBinSep, Table) {
    struct Case {
        const char* text;
        // Zero means that the pairs follow one another directly.
        char sep;
        int result;
        std::string bytes;
    } cases[] = {
        {"0a:FF:10", ':', 0, "\x0a\xff\x10"},
        {"0aFF10", 0, 0, "\x0a\xff\x10"},
        {"0a", ':', 0, "\x0a"},
        {"", ':', 0, ""},
        {"0a-ff", ':', 1, ""},  // wrong separator
        {"0aff", ':', 1, ""},   // missing separator
        {"0a:", ':', 1, ""},    // a separator must be followed by a pair
        {"0a:f", ':', 1, ""},   // lone digit
        {"0", 0, 1, ""},
        {"0g", 0, 1, ""},
    };
    for (const auto& c : cases) {
        // The call is given no output size, so this buffer has to hold the longest decoded case,
        // three bytes.
        unsigned char out[8];
        memset(out, 0xEE, sizeof out);
        EXPECT_EQ(c.result, str_hex_to_bin_sep(c.text, c.sep, out)) << c.text;
        if (c.result == 0) {
            EXPECT_EQ(c.bytes, std::string(reinterpret_cast<char*>(out), c.bytes.size())) << c.text;
        }
    }
    unsigned char out[4];
    // Null on either side counts as success here, unlike in the skipping decoder.
    EXPECT_EQ(0, str_hex_to_bin_sep(nullptr, ':', out));
    EXPECT_EQ(0, str_hex_to_bin_sep("0a", ':', nullptr));
}

// The fingerprint form: openssl's own text of a digest, and back from it,
// from sha256sum's form and from a mixture.
TEST(HexColons, BothWaysAgainstOpenssl) {
    if (!tool_available("/usr/bin/openssl")) GTEST_SKIP() << "no openssl";
    std::string openssl;
    ASSERT_TRUE(run_tool("/usr/bin/openssl dgst -sha256 -c", "abc", &openssl));  // "SHA2-256(stdin)= ba:78:..."
    // Keep what follows the label, then strip the line end, so that digits and colons remain to
    // compare.
    openssl = openssl.substr(openssl.find("= ") + 2);
    while (!openssl.empty() && isspace(static_cast<unsigned char>(openssl.back()))) openssl.pop_back();
    const unsigned char abc[32] = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
                                   0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17,
                                   0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
    // 64 digits, 31 colons and the NUL fill these 96 characters exactly, so one less is refused
    // below.
    char text[96];
    ASSERT_EQ(1, str_bin_to_hex_colons(abc, sizeof abc, text, sizeof text));
    // The library writes fingerprints in upper case, while openssl prints lower case.
    for (char& c : openssl) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(openssl, text);
    EXPECT_EQ(0, str_bin_to_hex_colons(abc, sizeof abc, text, sizeof text - 1));
    EXPECT_STREQ("", text);
    EXPECT_EQ(1, str_bin_to_hex_colons(abc, 1, text, 3));
    EXPECT_STREQ("BA", text);

    struct Case {
        std::string text;
        int result;
    } cases[] = {
        {text_of(abc, true), 1},
        {text_of(abc, false), 1},                      // sha256sum's form
        {"ba78:16BF" + text_of(abc, false).substr(8), 1},  // colons anywhere, either case
        {text_of(abc, false).substr(2), 0},            // a byte short
        {text_of(abc, false) + "00", 0},               // a byte over
        {text_of(abc, false).substr(1), 0},            // an odd digit count
        {"g" + text_of(abc, false).substr(1), 0},      // not a digit
        {"", 0},
    };
    // The digits must fill out exactly: 31 or 33 bytes are refused, not padded or cut.
    for (const auto& c : cases) {
        unsigned char out[32] = {};
        EXPECT_EQ(c.result, str_hex_to_bin_colons(c.text.c_str(), out, sizeof out)) << c.text;
        if (c.result) {
            EXPECT_EQ(0, memcmp(out, abc, sizeof abc)) << c.text;
        }
    }
}

// Every byte value agrees with the C library's hex digit reading, also when
// many threads make their first call at once.
TEST(HexDigit, AllBytesAgreeWithStrtol) {
    std::vector<std::thread> threads;
    // One counter for each thread, sized before they start, lets them count without a lock.
    std::vector<int> bad(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &bad] {
            // The range takes in both readings of a byte as int, signed from -128 and unsigned up
            // to 255.
            for (int c = -128; c < 256; ++c) {
                const char s[2] = {static_cast<char>(c), '\0'};
                char* end = nullptr;
                const long v = strtol(s, &end, 16);
                // isxdigit is needed besides strtol: for a NUL character the string is empty,
                // strtol gives 0 and end points at a NUL, which would pass for the digit 0.
                const int want = isxdigit(static_cast<unsigned char>(c)) && *end == '\0' ? static_cast<int>(v) : -1;
                uint8_t value = 0xEE;
                const int ok = str_hex_digit_value(&value, c);
                if (str_hex_digit_table(c) != want || ok != (want >= 0) || (ok && value != want)) ++bad[t];
            }
        });
    }
    // The counters are read after the joins, when no thread can still change them.
    for (auto& th : threads) th.join();
    for (int b : bad) EXPECT_EQ(0, b);
}

}  // namespace
