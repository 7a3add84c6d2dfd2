/*
 * Checks hex text written from bytes and read back strictly, with blanks, with swapped digits or
 * as a pattern with wildcards. Some functions fill a buffer of the caller and report a size or
 * count when given a null output; others return memory that the test gives back with os_free.
 * Failure shows as -1 or a null pointer. The last test takes Python as the reference for both
 * directions.
 */
#include "libpal/string/str_hex.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "libpal/basic/pl_alloc.h"
#include "support/text_oracle.h"

namespace {

// The explicit length keeps zero bytes inside the data, where a C string comparison would stop.
std::string bytes_of(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

TEST(StrHex, HexValue) {
    for (int c = 0; c < 256; ++c) {
        // 255 stands for no digit; letters start at 10, so 'b' gives 98 - 97 + 10 = 11.
        int want = 255;
        if (c >= '0' && c <= '9') want = c - '0';
        if (c >= 'a' && c <= 'f') want = c - 'a' + 10;
        if (c >= 'A' && c <= 'F') want = c - 'A' + 10;
        EXPECT_EQ(str_hex_value(c), want) << c;
    }
    EXPECT_EQ(str_hex_value(-1), 255);
}

TEST(StrHex, EncodeSizes) {
    const uint8_t data[] = {0x0a, 0xff};
    // With a null output the call returns the size to allocate, 2 * 2 + 1 = 5, while a finished
    // encoding returns 4, the length without the NUL.
    EXPECT_EQ(str_bin_encode_hex(data, 2, nullptr, 0), 5);
    char out4[4] = "###";
    EXPECT_EQ(str_bin_encode_hex(data, 2, out4, sizeof(out4)), -1);
    char out5[5];
    EXPECT_EQ(str_bin_encode_hex(data, 2, out5, sizeof(out5)), 4);
    EXPECT_STREQ(out5, "0aff");
    char out1[1];
    EXPECT_EQ(str_bin_encode_hex(data, 0, out1, sizeof(out1)), 0);
    EXPECT_STREQ(out1, "");
    char s[8];
    // A length of -1 takes the text up to its NUL; the other negative value tried, -2, is refused.
    EXPECT_EQ(str_bin_encode_hex("AZ", -1, s, sizeof(s)), 4);
    EXPECT_STREQ(s, "415a");
    EXPECT_EQ(str_bin_encode_hex(data, -2, s, sizeof(s)), -1);

    char* a = str_hex_encode_str("\x01\x7f");
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a, "017f");
    os_free(a);
}

TEST(StrHex, DecodeTable) {
    struct Case {
        const char* text;
        int terminate;
        size_t size;
        ssize_t want;
        const char* bytes;  // expected output when want >= 0
    } cases[] = {
        {"0aFF", 0, 2, 2, "\x0a\xff"},
        {"0aFF", 1, 2, -1, nullptr},  // the NUL does not fit
        {"0aFF", 1, 3, 2, "\x0a\xff"},
        {"abc", 0, 8, -1, nullptr},
        {"0g", 0, 8, -1, nullptr},
        {"g0", 0, 8, -1, nullptr},
        {"00 1", 0, 8, -1, nullptr},
        {"", 0, 0, 0, ""},
        {"", 1, 1, 0, ""},
        {"DeadBeef", 0, 4, 4, "\xde\xad\xbe\xef"},
    };
    for (const auto& c : cases) {
        // The extra byte lies beyond the size given to the call. It catches a write past the end
        // and keeps data() non-null when the size is 0, so that case is not taken for a size
        // query.
        std::vector<uint8_t> out(c.size + 1, 0x5a);
        EXPECT_EQ(str_hex_decode_bin(c.text, c.terminate, out.data(), c.size), c.want) << c.text;
        if (c.want >= 0) {
            EXPECT_EQ(bytes_of(out.data(), c.want), std::string(c.bytes, c.want)) << c.text;
            // Without termination the byte behind the result must keep its 0x5a: "0aFF" with size
            // 2 leaves out[2] alone. With termination and size 3 it becomes 0.
            EXPECT_EQ(out[c.want], c.terminate ? 0 : 0x5a) << c.text;
        }
    }
    // Size queries count the NUL only when it is asked for, and they still refuse an odd number of
    // digits.
    EXPECT_EQ(str_hex_decode_bin("0aFF", 0, nullptr, 0), 2);
    EXPECT_EQ(str_hex_decode_bin("0aFF", 1, nullptr, 0), 3);
    EXPECT_EQ(str_hex_decode_bin("0aF", 1, nullptr, 0), -1);
    // A 64-byte key buffer takes at most 128 digits.
    uint8_t key[64];
    EXPECT_EQ(str_hex_decode_bin(std::string(128, 'f').c_str(), 0, key, sizeof(key)), 64);
    EXPECT_EQ(str_hex_decode_bin(std::string(130, 'f').c_str(), 0, key, sizeof(key)), -1);
}

TEST(StrHex, DecodeAllocForms) {
    size_t len = 99;
    uint8_t* b = str_hex_decode_alloc("00ff10", &len);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(bytes_of(b, len), std::string("\x00\xff\x10", 3));
    os_free(b);
    EXPECT_EQ(str_hex_decode_alloc("0", &len), nullptr);
    EXPECT_EQ(str_hex_decode_alloc("0x", &len), nullptr);
    b = str_hex_decode_alloc("", &len);
    // Empty text yields a real block of length 0, which keeps null free to mean failure.
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(len, 0u);
    os_free(b);

    // A writable array is needed because the call removes the blanks from the text itself.
    char spaced[] = " 41 42\t43\r\n44 ";
    b = str_hex_decode_alloc_blank(spaced, &len);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(bytes_of(b, len), "ABCD");
    EXPECT_STREQ(spaced, "41424344");
    os_free(b);

    char* s = str_hex_decode_cstr("414243");
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "ABC");
    os_free(s);
    EXPECT_EQ(str_hex_decode_cstr("41x2"), nullptr);
}

TEST(StrHex, SwapDigits) {
    struct Case {
        // The first row decodes to "2143", and exchanging the digits of each pair gives "1234".
        // With keep set the decoded text comes back as it is, so the letter in "2A43" is refused
        // only when swapping.
        const char* text;  // hex of the decoded text
        int keep;
        const char* want;  // nullptr: refused
    } cases[] = {
        {"32313433", 0, "1234"},  // "2143"
        {"32313433", 1, "2143"},
        {"323134", 0, nullptr},   // odd decoded length
        {"", 0, nullptr},
        {"32413433", 0, nullptr}, // "2A43"
        {"32413433", 1, "2A43"},
        {"3231343", 0, nullptr},  // odd hex
    };
    for (const auto& c : cases) {
        char* got = str_hex_decode_swap_digits(c.text, c.keep);
        if (c.want) {
            ASSERT_NE(got, nullptr) << c.text;
            EXPECT_STREQ(got, c.want);
        } else {
            EXPECT_EQ(got, nullptr) << c.text;
        }
        // Refused rows pass null here, so os_free has to accept it.
        os_free(got);
    }
}

TEST(StrHex, PatternParse) {
    struct Case {
        const char* text;
        ssize_t count;
        const char* bytes;
        const char* mask;
    } cases[] = {
        {"41??42", 3, "\x41\x00\x42", "_?_"},
        {"4", -1, nullptr, nullptr},
        {"41?4", -1, nullptr, nullptr},
        {"4?1", -1, nullptr, nullptr},  // no character between the digits of a pair
        {"41 42", -1, nullptr, nullptr},
        {"", 0, "", ""},
        {"??", 1, "\x00", "?"},
        {"41?42", 3, "\x41\x00\x42", "_?_"},
        {"?????", 3, "\x00\x00\x00", "???"},
        {"aBcD", 2, "\xab\xcd", "__"},
    };
    // A wildcard is two question marks or a single one left over, so five give three bytes, 2 + 2
    // + 1. Its byte is stored as 0, and the mask tells it from a real zero.
    for (const auto& c : cases) {
        EXPECT_EQ(str_hex_pattern_parse(c.text, nullptr, nullptr), c.count) << c.text;
        uint8_t* bytes = nullptr;
        char* mask = nullptr;
        // 77 and the null bytes pointer show that an empty or refused pattern leaves both
        // untouched.
        size_t count = 77;
        const ssize_t n = str_hex_pattern_alloc(c.text, &bytes, &count, &mask);
        EXPECT_EQ(n, c.count) << c.text;
        if (n >= 1) {
            ASSERT_EQ(count, static_cast<size_t>(n));
            EXPECT_EQ(bytes_of(bytes, count), std::string(c.bytes, count));
            EXPECT_EQ(std::string(mask, count), c.mask);
        } else {
            EXPECT_EQ(bytes, nullptr);
            EXPECT_EQ(count, 77u);
        }
        os_free(bytes);
        os_free(mask);
    }
}

// Python's bytes.hex / bytes.fromhex are the reference: random blocks are
// encoded by both and Python's mixed-case text is decoded back.
TEST(StrHex, MatchesPythonHex) {
    const char* script =
        "import random\n"
        "r = random.Random(5)\n"
        "for n in [0, 1, 2, 15, 16, 255, 1000]:\n"
        "    b = bytes(r.randrange(256) for _ in range(n))\n"
        "    h = b.hex()\n"
        "    m = ''.join(c.upper() if r.random() < 0.5 else c for c in h)\n"
        "    assert bytes.fromhex(m) == b\n"
        "    print(n, h or '-', m or '-')\n";
    std::string out;
    ASSERT_TRUE(text_oracle::run_python(script, "", &out)) << out;
    std::istringstream lines(out);
    int rows = 0;
    size_t n;
    std::string lower, mixed;
    while (lines >> n >> lower >> mixed) {
        // Python prints a dash for empty text, because stream extraction would skip an empty field
        // and shift the columns.
        if (lower == "-") lower.clear();
        if (mixed == "-") mixed.clear();
        size_t len = 0;
        uint8_t* bin = str_hex_decode_alloc(mixed.c_str(), &len);
        ASSERT_NE(bin, nullptr);
        EXPECT_EQ(len, n);
        char* hex = str_bin_encode_hex_alloc(bin, static_cast<ssize_t>(len));
        ASSERT_NE(hex, nullptr);
        EXPECT_EQ(hex, lower);
        os_free(hex);
        os_free(bin);
        ++rows;
    }
    // One row for each size in the script; without this count, output cut short would pass
    // unnoticed.
    EXPECT_EQ(rows, 7);
}

}  // namespace
