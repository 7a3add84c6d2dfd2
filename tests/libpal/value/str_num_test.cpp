/*
 * Checks the number parsers, the version comparison and the speed and count formatters. The
 * validating parsers accept a whole trimmed number or return 0 and log a reason, which kind_of
 * extracts; the general scanner instead returns a typed value and tolerates trailing text. Tables
 * fix the boundary cases, and random texts are then compared with std::from_chars, strtoull,
 * strtoll and strtod. Fixed seeds start the random generators, and LogCapture both checks messages
 * and holds back expected noise.
 */
#include "libpal/value/str_num.h"

#include <gtest/gtest.h>

#include "support/death_test.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <system_error>

#include "support/log_capture.h"

namespace {

// What a parser call logged: the message kind, or "" for nothing.
std::string kind_of(const LogCapture& cap) {
    // The first kind found in this order wins, so a capture should cover a single parser call, or
    // calls that fail alike, for the answer to be clear.
    for (const char* k : {"null str", "illegal char", "overlimit", "overflow"})
        if (cap.contains(k)) return k;
    return "";
}

// ---- signed decimal ----------------------------------------------------------

TEST(StrNum, AtoiTable) {
    // A lone sign gives 0 without a message, while blank text gives 0 with "null str". The return
    // value alone therefore cannot tell a refusal from a real zero, and the log kind has to be
    // checked as well.
    struct Case {
        const char* in;
        int want;
        const char* kind;
        const char* line;  // expected log text, when given
    } cases[] = {
        {" 42 ", 42, "", nullptr},
        {"+7", 7, "", nullptr},
        {"-", 0, "", nullptr},
        {"+", 0, "", nullptr},
        {"", 0, "null str", "null str []"},
        {" \t ", 0, "null str", "null str [ \\t ]"},  // the log escapes the tab
        {"4x", 0, "illegal char", "illegal char [4x]"},
        {" 4 2 ", 0, "illegal char", "illegal char [4 2]"},
        {"+-1", 0, "illegal char", nullptr},
        {"0x10", 0, "illegal char", nullptr},
        {"-2147483648", INT_MIN, "", nullptr},
        {"2147483647", INT_MAX, "", nullptr},
        {"2147483648", 0, "overflow", "overflow [2147483648]"},
        {"-2147483649", 0, "overflow", nullptr},
        {"5000000000", 0, "overflow", nullptr},
        {"-0", 0, "", nullptr},
        {"000000000000000000000000000017", 17, "", nullptr},
    };
    for (const auto& c : cases) {
        // Declared inside the loop so that a message from one row cannot satisfy the next.
        LogCapture cap;
        EXPECT_EQ(str_atoi(c.in), c.want) << "[" << c.in << "]";
        EXPECT_EQ(kind_of(cap), c.kind) << "[" << c.in << "]";
        if (c.line) {
            EXPECT_TRUE(cap.contains(c.line)) << cap.text();
        }
    }
    // A null pointer is treated like blank text here. The unsigned parsers differ: they stop the
    // program, as UnsignedParsersRefuseNull shows.
    LogCapture cap;
    EXPECT_EQ(str_atoi(nullptr), 0);
    EXPECT_EQ(kind_of(cap), "null str");
}

TEST(StrNum, AtollBoundaries) {
    // Out-of-range input must give 0, not the nearest limit: one past INT64_MAX and one below
    // INT64_MIN are both "overflow".
    struct Case {
        const char* in;
        int64_t want;
        const char* kind;
    } cases[] = {
        {"9223372036854775807", INT64_MAX, ""},
        {"-9223372036854775808", INT64_MIN, ""},
        {"9223372036854775808", 0, "overflow"},
        {"-9223372036854775809", 0, "overflow"},
        {"99999999999999999999999", 0, "overflow"},
        {"-12", -12, ""},
        {"1.5", 0, "illegal char"},
    };
    for (const auto& c : cases) {
        LogCapture cap;
        EXPECT_EQ(str_atoll(c.in), c.want) << c.in;
        EXPECT_EQ(kind_of(cap), c.kind) << c.in;
    }
}

// A text longer than the parser's 4096-byte copy is refused by the copy and
// then counts as empty.
TEST(StrNum, OverlongTextCountsAsEmpty) {
    // Read as a number, 5000 digits would be out of range. Getting "null str" instead proves that
    // the text never reached the digit check.
    const std::string digits(5000, '1');
    LogCapture cap;
    EXPECT_EQ(str_atoi(digits.c_str()), 0);
    EXPECT_EQ(str_ato64u(digits.c_str()), 0u);
    EXPECT_TRUE(cap.contains("null str"));
    EXPECT_TRUE(cap.contains("buf_size=4096"));
}

// ---- unsigned decimal and hexadecimal ------------------------------------------

TEST(StrNum, UnsignedTable) {
    struct Case {
        // Lambdas without captures convert to this plain pointer type. They widen the results to
        // uint64_t so that parsers of different widths can share one table.
        uint64_t (*fn)(const char*);
        const char* in;
        uint64_t want;
        // "overlimit" means more digits than the type's largest value has, leading zeros not
        // counted; "overflow" means the digit count fits but the value does not. For 8 bits, 1000
        // has four digits and is overlimit, 256 has three and overflows, and 00255 is valid. In
        // hexadecimal the permitted digits fill the type exactly, so too large a value shows up as
        // overlimit.
        const char* kind;
    } cases[] = {
        {[](const char* s) -> uint64_t { return str_ato8u(s); }, "255", 255, ""},
        {[](const char* s) -> uint64_t { return str_ato8u(s); }, "256", 0, "overflow"},
        {[](const char* s) -> uint64_t { return str_ato8u(s); }, "999", 0, "overflow"},
        {[](const char* s) -> uint64_t { return str_ato8u(s); }, "1000", 0, "overlimit"},
        {[](const char* s) -> uint64_t { return str_ato8u(s); }, "2560", 0, "overlimit"},
        {[](const char* s) -> uint64_t { return str_ato8u(s); }, "00255", 255, ""},
        {[](const char* s) -> uint64_t { return str_ato8u(s); }, "", 0, "null str"},
        {[](const char* s) -> uint64_t { return str_ato8u(s); }, "+1", 0, "illegal char"},
        {[](const char* s) -> uint64_t { return str_ato16u(s); }, "65535", 65535, ""},
        {[](const char* s) -> uint64_t { return str_ato16u(s); }, "65536", 0, "overflow"},
        {[](const char* s) -> uint64_t { return str_ato16u(s); }, "100000", 0, "overlimit"},
        {[](const char* s) -> uint64_t { return str_ato32u(s); }, "4294967295", UINT32_MAX, ""},
        {[](const char* s) -> uint64_t { return str_ato32u(s); }, "4294967296", 0, "overflow"},
        {[](const char* s) -> uint64_t { return str_ato32u(s); }, "-1", 0, "illegal char"},
        {[](const char* s) -> uint64_t { return str_ato32u(s); }, " 7\n", 7, ""},
        {[](const char* s) -> uint64_t { return str_ato64u(s); }, "18446744073709551615", UINT64_MAX, ""},
        {[](const char* s) -> uint64_t { return str_ato64u(s); }, "18446744073709551616", 0, "overflow"},
        {[](const char* s) -> uint64_t { return str_ato64u(s); }, "99999999999999999999", 0, "overflow"},
        {[](const char* s) -> uint64_t { return str_ato64u(s); }, "100000000000000000000", 0, "overlimit"},
        {[](const char* s) -> uint64_t { return str_ato64u(s); }, "000000000000000000000000001", 1, ""},
        {[](const char* s) -> uint64_t { return str_ato16x(s); }, "ffff", 65535, ""},
        {[](const char* s) -> uint64_t { return str_ato16x(s); }, "FFFF", 65535, ""},
        {[](const char* s) -> uint64_t { return str_ato16x(s); }, "1ffff", 0, "overlimit"},
        {[](const char* s) -> uint64_t { return str_ato16x(s); }, "0x10", 0, "illegal char"},
        {[](const char* s) -> uint64_t { return str_ato16x(s); }, "0ffff", 65535, ""},
        {[](const char* s) -> uint64_t { return str_ato8x(s); }, "Ab", 0xab, ""},
        {[](const char* s) -> uint64_t { return str_ato8x(s); }, "100", 0, "overlimit"},
        {[](const char* s) -> uint64_t { return str_ato32x(s); }, "DeadBeef", 0xdeadbeef, ""},
        {[](const char* s) -> uint64_t { return str_ato32x(s); }, "g", 0, "illegal char"},
        {[](const char* s) -> uint64_t { return str_ato64x(s); }, "ffffffffffffffff", UINT64_MAX, ""},
        {[](const char* s) -> uint64_t { return str_ato64x(s); }, "10000000000000000", 0, "overlimit"},
        {[](const char* s) -> uint64_t { return str_ato64x(s); }, "  ", 0, "null str"},
    };
    for (const auto& c : cases) {
        LogCapture cap;
        EXPECT_EQ(c.fn(c.in), c.want) << "[" << c.in << "]";
        EXPECT_EQ(kind_of(cap), c.kind) << "[" << c.in << "]";
    }
    // This capture spans two calls. The messages quote different texts, so the checks cannot be
    // mixed up.
    LogCapture cap;
    str_ato8u("2560");
    EXPECT_TRUE(cap.contains("overlimit [2560]"));
    // Five hex digits exceed the four that 16 bits hold. The message shows the text without its
    // surrounding blanks.
    str_ato16x(" FFFFF ");
    EXPECT_TRUE(cap.contains("overlimit [fffff]"));  // the x forms report the lowercased text
}

// The expected message is a regular expression, so its square brackets are escaped to match
// literally.
TEST(StrNumDeathTest, UnsignedParsersRefuseNull) {
    EXPECT_FATAL((void)str_ato32u(nullptr), "expr\\[s!=NULL\\]: assert failed");
    EXPECT_FATAL((void)str_ato64x(nullptr), "expr\\[s!=NULL\\]: assert failed");
}

// Random texts near the type boundaries, with signs, blanks, leading zeros
// and stray characters; std::from_chars on the validated digits is the
// reference.
std::string random_number_text(std::mt19937_64& rng, bool hex) {
    // Mostly the largest values of common integer widths and their successors. They consist of
    // decimal digits, so they also serve as valid hexadecimal texts, though with other values.
    static const char* const bases[] = {"0", "1", "127", "128", "255", "256", "32767", "65535", "65536",
                                        "2147483647", "2147483648", "4294967295", "4294967296",
                                        "9223372036854775807", "9223372036854775808",
                                        "18446744073709551615", "18446744073709551616"};
    std::string s;
    // A quarter of the texts are exact boundaries, a quarter have a changed last digit, and the
    // remaining half are random values.
    switch (rng() % 4) {
    case 0: s = bases[rng() % std::size(bases)]; break;
    case 1: {  // a boundary with its last digit changed
        s = bases[rng() % std::size(bases)];
        // Turns 65535 into something from 65530 to 65539, which falls on either side of the 16-bit
        // limit.
        s.back() = static_cast<char>('0' + rng() % 10);
        break;
    }
    default: {
        char buf[32];
        // The random shift spreads the values over all bit lengths. Without it nearly all would be
        // close to 64 bits long and the narrow parsers would see little but refusals. The shift
        // stays at or below 63, as a shift by the full width would be undefined.
        const uint64_t v = rng() >> (rng() % 64);
        snprintf(buf, sizeof buf, hex ? "%llx" : "%llu", static_cast<unsigned long long>(v));
        s = buf;
    }
    }
    // Mixes upper and lower case within one text. The cast to unsigned char is needed because
    // toupper is undefined for negative values.
    if (hex && rng() % 2)
        for (char& c : s)
            if (rng() % 2) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    // Zeros go in before the sign, so the result reads like -007 and not 00-7. The count may also
    // be 0, which changes nothing.
    if (rng() % 5 == 0) s.insert(0, std::string(rng() % 4, '0'));
    if (rng() % 4 == 0) s.insert(0, rng() % 2 ? "-" : "+");
    // The position may equal the size, so the stray character can also land at the end. A g is no
    // hex digit, and a second minus tests signs in wrong places.
    if (rng() % 5 == 0) s.insert(rng() % (s.size() + 1), 1, "x g.-"[rng() % 5]);
    // Blanks are added last so that they enclose the whole text, where trimming must remove them.
    // A stray blank between digits stays and makes the text invalid.
    if (rng() % 4 == 0) s = " \t" + s + " ";
    return s;
}

// Gives the references their own trimming, independent of the parsers under test.
std::string trimmed(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t\r\n\v\f");
    // Empty and all-blank texts both end here. Going on would pass npos to substr, which throws.
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(" \t\r\n\v\f") - b + 1);
}

// Expected result of the signed parsers: the number, or 0 for blank text, a lone sign, a stray
// character or a value outside T.
template <typename T>
T reference_signed(const std::string& text) {
    std::string t = trimmed(text);
    if (t.empty()) return 0;
    const bool neg = t[0] == '-';
    // std::from_chars accepts a minus but no plus, so the sign is taken off and a minus put back
    // later. Just one is removed: "+-1" leaves "-1", whose minus then fails the digit check.
    if (t[0] == '-' || t[0] == '+') t.erase(0, 1);
    if (t.empty() || t.find_first_not_of("0123456789") != std::string::npos) return 0;
    const std::string digits = (neg ? "-" : "") + t;
    T v{};
    const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // Out of range, from_chars reports an error and the result is 0. Instantiated for int,
    // 2147483648 gives 0, while int64_t keeps it.
    return r.ec == std::errc() ? v : 0;
}

// Unsigned counterpart, in which a sign is refused like any other character that is no digit.
template <typename T>
T reference_unsigned(const std::string& text, int base) {
    const std::string t = trimmed(text);
    const char* set = base == 16 ? "0123456789abcdefABCDEF" : "0123456789";
    // This check must come first, because from_chars stops at the first foreign character and
    // reports success; it would read "4x" as 4.
    if (t.empty() || t.find_first_not_of(set) != std::string::npos) return 0;
    T v{};
    const auto r = std::from_chars(t.data(), t.data() + t.size(), v, base);
    return r.ec == std::errc() ? v : 0;
}

TEST(StrNum, ValidatingParsersMatchFromChars) {
    // The fixed seed repeats the same sequence of random numbers in each run, so a failing text
    // can be met again.
    std::mt19937_64 rng(11);
    LogCapture quiet;  // the refusals are logged; keep them off the console
    // One text goes to several widths, so 65536 must be read by the 32-bit parser and refused by
    // the 16-bit one in the same round. Values alone are compared here; the log kinds are left to
    // the tables.
    for (int i = 0; i < 3000; ++i) {
        const std::string d = random_number_text(rng, false);
        const std::string x = random_number_text(rng, true);
        ASSERT_EQ(str_atoi(d.c_str()), reference_signed<int>(d)) << d;
        ASSERT_EQ(str_atoll(d.c_str()), reference_signed<int64_t>(d)) << d;
        ASSERT_EQ(str_ato64u(d.c_str()), reference_unsigned<uint64_t>(d, 10)) << d;
        ASSERT_EQ(str_ato32u(d.c_str()), reference_unsigned<uint32_t>(d, 10)) << d;
        ASSERT_EQ(str_ato16u(d.c_str()), reference_unsigned<uint16_t>(d, 10)) << d;
        ASSERT_EQ(str_ato8u(d.c_str()), reference_unsigned<uint8_t>(d, 10)) << d;
        ASSERT_EQ(str_ato64x(x.c_str()), reference_unsigned<uint64_t>(x, 16)) << x;
        ASSERT_EQ(str_ato32x(x.c_str()), reference_unsigned<uint32_t>(x, 16)) << x;
        ASSERT_EQ(str_ato16x(x.c_str()), reference_unsigned<uint16_t>(x, 16)) << x;
        ASSERT_EQ(str_ato8x(x.c_str()), reference_unsigned<uint8_t>(x, 16)) << x;
        // Keeps the captured text from growing through 3000 rounds.
        quiet.clear();
    }
}

// ---- general scanner ----------------------------------------------------------

TEST(StrNum, ScannerTable) {
    struct Case {
        const char* in;
        // Base 0 takes the base from the prefix. Base 10 still honours prefixes, so 0x10 is 16 and
        // 010 is 8, but it rejects 09, where base 0 stops before the 9 and returns 0. Base 16
        // reads 0bad as hex digits, not as a binary prefix.
        int base;
        // Without a suffix the first fitting type of I32, U32, I64 and U64 is chosen: 2147483648
        // becomes U32 and 4294967296 becomes I64. Suffixes can raise it, so 10ll is I64. An error
        // result is U64 with value 0.
        int32_t type;
        uint64_t bits;  // integer results
        // A p exponent scales by powers of two: 0x1.8p1 is 1.5 * 2 = 3, and 0b1.1p1 gives the
        // same.
        double d;       // double results
    } cases[] = {
        {"0x1f", 0, VALUE_TYPE_I32, 31, 0},
        {"010", 0, VALUE_TYPE_I32, 8, 0},
        {"0b101", 0, VALUE_TYPE_I32, 5, 0},
        {"4294967295", 0, VALUE_TYPE_U32, 4294967295u, 0},
        {"2147483648", 0, VALUE_TYPE_U32, 2147483648u, 0},
        {"4294967296", 0, VALUE_TYPE_I64, 4294967296u, 0},
        {"9223372036854775808", 0, VALUE_TYPE_U64, 9223372036854775808u, 0},
        {"10u", 0, VALUE_TYPE_U32, 10, 0},
        {"10ll", 0, VALUE_TYPE_I64, 10, 0},
        {"10LLu", 0, VALUE_TYPE_U64, 10, 0},
        {"10l", 0, VALUE_TYPE_I32, 10, 0},
        {"4294967296u", 0, VALUE_TYPE_U64, 4294967296u, 0},
        {"10uu", 0, VALUE_TYPE_U64, 0, 0},   // error result
        {"10lll", 0, VALUE_TYPE_U64, 0, 0},  // error result
        {"1.5e3", 0, VALUE_TYPE_DOUBLE, 0, 1500.0},
        {"0x1.8p1", 0, VALUE_TYPE_DOUBLE, 0, 3.0},
        {"0x1p-2", 0, VALUE_TYPE_DOUBLE, 0, 0.25},
        {"0b1.1p1", 0, VALUE_TYPE_DOUBLE, 0, 3.0},
        {"0x1.8", 0, VALUE_TYPE_U64, 0, 0},   // no exponent
        {"0x1.8p", 0, VALUE_TYPE_U64, 0, 0},  // no exponent digits
        {"0x1.g8p1", 0, VALUE_TYPE_U64, 0, 0},
        {"-5", 0, VALUE_TYPE_I32, static_cast<uint64_t>(-5), 0},
        {"12abc", 0, VALUE_TYPE_I32, 12, 0},
        {"  077  ", 0, VALUE_TYPE_I32, 63, 0},
        {"09", 10, VALUE_TYPE_U64, 0, 0},
        {"010", 10, VALUE_TYPE_I32, 8, 0},
        {"09", 0, VALUE_TYPE_I32, 0, 0},
        {"0x10", 10, VALUE_TYPE_I32, 16, 0},
        {"ff", 16, VALUE_TYPE_I32, 255, 0},
        {"0bad", 16, VALUE_TYPE_I32, 0xbad, 0},
        {"0b11", 10, VALUE_TYPE_I32, 3, 0},
        {".5", 0, VALUE_TYPE_DOUBLE, 0, 0.5},
        {"-.5e1", 10, VALUE_TYPE_DOUBLE, 0, -5.0},
        {"1e", 10, VALUE_TYPE_U64, 0, 0},
        {"1e+", 10, VALUE_TYPE_U64, 0, 0},
        {"2.", 10, VALUE_TYPE_DOUBLE, 0, 2.0},
        {"09.5", 10, VALUE_TYPE_DOUBLE, 0, 9.5},
        {"", 0, VALUE_TYPE_U64, 0, 0},
        {"-", 0, VALUE_TYPE_U64, 0, 0},
        {"abc", 10, VALUE_TYPE_U64, 0, 0},
        {".", 10, VALUE_TYPE_U64, 0, 0},
        {"0x", 0, VALUE_TYPE_U64, 0, 0},
        {"18446744073709551616", 10, VALUE_TYPE_I32, 0, 0},  // overflow keeps the low 64 bits
        {"-3000000000", 10, VALUE_TYPE_I64, static_cast<uint64_t>(-3000000000LL), 0},
        {"-3000000000u", 10, VALUE_TYPE_U32, static_cast<uint32_t>(-3000000000LL), 0},
    };
    for (const auto& c : cases) {
        const std::string in = c.in;
        const value2_t v = str_parse_all_number_s(in.c_str(), c.base, 0);
        EXPECT_EQ(v.type, c.type) << "[" << in << "] base " << c.base;
        // The type decides which member to read. For the 32-bit types the expected bits are cut to
        // their low half, so -5 is compared as 0xfffffffb. With a u suffix, -3000000000 wraps to
        // 4294967296 - 3000000000 = 1294967296.
        if (v.type == VALUE_TYPE_DOUBLE)
            EXPECT_EQ(v.d, c.d) << in;
        else if (v.type == VALUE_TYPE_I32 || v.type == VALUE_TYPE_U32)
            EXPECT_EQ(v.u32, static_cast<uint32_t>(c.bits)) << in;
        else
            EXPECT_EQ(v.u64, c.bits) << in;
    }
}

TEST(StrNum, ScannerLogsOnlyWhenAsked) {
    struct Case {
        const char* in;
        int base;
        const char* msg;
    } cases[] = {
        {"09", 10, "[09] invalid digit"},
        {"0x1.8", 0, "[0x1.8] exponent"},
        {"0x1.8p+", 0, "[0x1.8p+] exponent digits"},
        {"1e-", 10, "[1e-] exponent digits"},
        {"0x1.8zp1", 0, "[0x1.8zp1] invalid digit"},
        {"99999999999999999999", 10, "[99999999999999999999] integer constant overflow"},
    };
    for (const auto& c : cases) {
        // Both calls share one capture, so the silent call must come first; after the logging call
        // the text could no longer be empty.
        LogCapture cap;
        str_parse_all_number_s(c.in, c.base, 0);
        EXPECT_EQ(cap.text(), "") << c.in;
        str_parse_all_number_s(c.in, c.base, 1);
        EXPECT_TRUE(cap.contains(c.msg)) << c.in << ": " << cap.text();
        // The message carries the name of the internal function, so renaming that function breaks
        // this check.
        EXPECT_TRUE(cap.contains("str_parse_all_number_imp")) << cap.text();
    }
    LogCapture cap;
    // 1100 digits are refused outright with the error result, unlike a shorter overflowing number,
    // which keeps its low 64 bits.
    const std::string longer(1100, '1');
    const value2_t v = str_parse_all_number_s(longer.c_str(), 10, 1);
    EXPECT_EQ(v.type, VALUE_TYPE_U64);
    EXPECT_EQ(v.u64, 0u);
    EXPECT_TRUE(cap.contains("number too long"));
}

TEST(StrNum, ConversionWrappers) {
    EXPECT_EQ(str_to_u64("18446744073709551615"), UINT64_MAX);
    EXPECT_EQ(str_to_u64("010"), 8u);
    EXPECT_EQ(str_to_u64("09"), 0u);
    // The scanner types small negative numbers as I32, so widening has to extend the sign; filling
    // with zeros would give 4294967295.
    EXPECT_EQ(str_to_u64("-1"), UINT64_MAX);
    EXPECT_EQ(str_to_u64("3.9"), 3u);
    EXPECT_EQ(str_to_u64("x"), 0u);
    EXPECT_EQ(str_to_u64(nullptr), 0u);
    EXPECT_EQ(str_to_i64("-9223372036854775808"), INT64_MIN);
    // 2147483648 without its sign is U32 to the scanner, so this checks that the minus survives
    // the step to 64 bits.
    EXPECT_EQ(str_to_i64("-2147483648"), -2147483648LL);
    // Doubles are cut toward zero, not rounded down, which would give -4.
    EXPECT_EQ(str_to_i64("-3.9"), -3);
    EXPECT_EQ(str_to_double("1.5e3"), 1500.0);
    EXPECT_EQ(str_to_double("7"), 7.0);
    EXPECT_EQ(str_hex_to_u64("ff"), 255u);
    EXPECT_EQ(str_hex_to_u64("0xFFFFFFFFFFFFFFFF"), UINT64_MAX);
    // The leading 0b must be taken as two hex digits, since this wrapper reads hexadecimal.
    EXPECT_EQ(str_hex_to_u64("0bad"), 0xbadu);
}

// Integers in decimal, octal and hexadecimal form, with a sign and trailing
// text: the C library's strtoull/strtoll with base 0 read them the same.
TEST(StrNum, ScannerIntegersMatchStrtoull) {
    std::mt19937_64 rng(3);
    for (int i = 0; i < 5000; ++i) {
        const uint64_t v = rng() >> (rng() % 64);
        char buf[64];
        // The prefix matches the conversion, so with base 0 both sides work out the base from the
        // text itself.
        const char* fmt[] = {"%llu", "0%llo", "0x%llx", "0X%llX"};
        snprintf(buf, sizeof buf, fmt[rng() % 4], static_cast<unsigned long long>(v));
        std::string s = buf;
        // strtoull negates modulo 2^64 and reports no error, so "-1" is expected as UINT64_MAX
        // from both.
        if (rng() % 3 == 0) s.insert(0, "-");
        // These characters end a number in either reader. Letters such as u or l would not do, as
        // the scanner takes them for type suffixes.
        if (rng() % 3 == 0) s += " ;,zq"[rng() % 5];
        // The C library sets errno on failure but does not reset it on success, so it is cleared
        // before each call whose result is judged by it.
        errno = 0;
        const unsigned long long want = strtoull(s.c_str(), nullptr, 0);
        ASSERT_EQ(errno, 0) << s;
        ASSERT_EQ(str_to_u64(s.c_str()), want) << s;
        errno = 0;
        const long long want_signed = strtoll(s.c_str(), nullptr, 0);
        // Values that do not fit the signed type make strtoll clamp and set ERANGE. Those are
        // skipped here, having already been compared as unsigned.
        if (errno == 0) {
            ASSERT_EQ(str_to_i64(s.c_str()), want_signed) << s;
        }
    }
}

// Decimal and hexadecimal floating-point literals against strtod (whose
// rounding is exact; the hex mantissas here fit in 64 bits).
TEST(StrNum, ScannerFloatsMatchStrtod) {
    std::mt19937_64 rng(9);
    for (int i = 0; i < 3000; ++i) {
        char buf[96];
        if (rng() % 2) {
            // The decimal exponent runs from -30 to 29, well inside the range of a double.
            snprintf(buf, sizeof buf, "%llu.%llue%d", static_cast<unsigned long long>(rng() % 100000),
                     static_cast<unsigned long long>(rng() % 1000000), static_cast<int>(rng() % 60) - 30);
        } else {
            // The shifts leave at most 28 bits before the point and 32 after it. That is 15 hex
            // digits or 60 bits, which keeps the mantissa within 64.
            snprintf(buf, sizeof buf, "0x%llx.%llxp%d", static_cast<unsigned long long>(rng() >> 36),
                     static_cast<unsigned long long>(rng() >> 32), static_cast<int>(rng() % 200) - 100);
        }
        std::string s = buf;
        if (rng() % 3 == 0) s.insert(0, "-");
        const double want = strtod(s.c_str(), nullptr);
        const value2_t v = str_parse_all_number_s(s.c_str(), 0, 0);
        ASSERT_EQ(v.type, VALUE_TYPE_DOUBLE) << s;
        // The comparison is exact, so an error in the last bit fails the test.
        ASSERT_EQ(v.d, want) << s;
    }
    // A mantissa longer than 64 bits keeps its magnitude.
    const value2_t big = str_parse_all_number_s("0x123456789abcdef0123p0", 0, 0);
    // These 19 hex digits need 73 bits, so low bits may be lost; the comparison therefore allows a
    // few units in the last place.
    EXPECT_DOUBLE_EQ(big.d, strtod("0x123456789abcdef0123p0", nullptr));
}

// ---- versions and formatters ----------------------------------------------------

TEST(StrNum, Versions) {
    // Four decimal parts take 16 bits each, the first one highest: 16 becomes 0x0010. Missing
    // parts count as 0, so 3.1 equals 3.1.0.0.
    EXPECT_EQ(str_version_to_u64("1.8.16.2"), 0x0001000800100002u);
    EXPECT_EQ(str_version_to_u64("2"), 0x0002000000000000u);
    EXPECT_EQ(str_version_to_u64("3.1"), 0x0003000100000000u);
    struct Case {
        const char* a;
        const char* b;
        int want;
    } cases[] = {
        {"1.8.16.2", "1.8.16.10", -1},
        {"2", "1.99.99.99", 1},
        {"0.1", "abc", 0},
        {"1.0", "1", 0},
        {"1.2.3.4.5", "1", -1},  // five parts: invalid
        {"", "0", 0},
        {"1.70000", "1.1", -1},  // a part beyond 16 bits: invalid
        {"1.-1", "1", -1},
        {"65535.65535.65535.65535", "65535.65535.65535.65534", 1},
        {"1..2", "1.0.2", 0},
    };
    LogCapture quiet;
    for (const auto& c : cases) {
        EXPECT_EQ(str_version_cmp(c.a, c.b), c.want) << c.a << " vs " << c.b;
        // Swapping the arguments must flip the sign, which also covers the opposite outcome of
        // each row.
        EXPECT_EQ(str_version_cmp(c.b, c.a), -c.want) << c.b << " vs " << c.a;
    }
}

TEST(StrNum, Formatters) {
    // The unit changes above 1024, not at it: 1024 stays in B/S and 1048576 prints as 1024.0KB/S.
    // The decimals grow from none for B/S to three for GB/S.
    struct Speed {
        double x;
        const char* want;
    } speeds[] = {
        {1536, "1.5KB/S"},     {1024, "1024B/S"},          {0, "0B/S"},
        {1048576, "1024.0KB/S"}, {1572864, "1.50MB/S"},    {1073741824, "1024.00MB/S"},
        {1610612736, "1.500GB/S"},
    };
    char buf[32];
    for (const auto& s : speeds) EXPECT_STREQ(str_speed_buf(s.x, buf, sizeof buf), s.want);
    // The divisors are 1000 for Q, 10000 for W and 100000000 for Y, so 12345 gives 1.23 W. The
    // unit is chosen before rounding, which is why 9999 prints as 10.00 Q and does not move on to
    // W.
    struct Count {
        uint64_t n;
        const char* want;
    } counts[] = {
        {999, "999 B"},       {0, "0 B"},          {1000, "1.00 Q"},         {9999, "10.00 Q"},
        {12345, "1.23 W"},    {99999999, "10000.00 W"}, {100000000, "1.00 Y"},
        {UINT64_MAX, "184467440737.10 Y"},
    };
    for (const auto& c : counts) EXPECT_STREQ(str_count_buf(c.n, buf, sizeof buf), c.want) << c.n;
}

}  // namespace
