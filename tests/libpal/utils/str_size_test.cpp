/*
 * Checks both directions of size texts: parsing "1.5M" into a byte count and printing a count as a
 * short text. The plain parser returns 0 for refused text, the strict one adds a return code, and
 * the table form takes its own suffixes. The printing tests cover automatic units, a fixed unit,
 * and the combined calls that parse a text and print it again. LogCapture shows which refusals
 * leave a message.
 */
#include "libpal/utils/str_size.h"

#include <gtest/gtest.h>

#include <string>

#include "support/log_capture.h"

namespace {

struct parse_case {
    const char* text;
    uint64_t want;
};

TEST(StrParseSize, SuffixTableAndRefusals) {
    // The table below stores this string's c_str() pointer, so the string must stay alive and
    // unchanged until the loop ends.
    const std::string long_text(257, '1');
    const parse_case cases[] = {
        {"7", 7},
        {"0", 0},
        {"1c", 1},
        {"3w", 6},
        {"2b", 1024},
        {"1k", 1024},
        {"1K", 1024},
        {"1kB", 1000},
        {"1KB", 1000},
        {"1kb", 1000},
        {"1Kb", 1000},
        {"1kD", 1000},
        {"1m", 1048576},
        {"1MB", 1000000},
        {"1.5M", 1572864},
        {"1g", 1073741824},
        {"2GD", 2000000000},
        {"1T", 1099511627776ULL},
        {"1tb", 1000000000000ULL},
        {"1P", 1125899906842624ULL},
        {"1PB", 1000000000000000ULL},
        {"1kk", 1048576},    // suffixes multiply
        {"1bk", 524288},
        {"10 M", 10485760},  // blank before the letter
        {".5k", 512},
        {"1.9", 1},          // fraction dropped
        {"1e3", 1000},
        {"16383P", 18445618173802708992ULL},  // largest multiple of P below 2^64
        {"-1", 0},
        {"+1", 0},
        {" 1", 0},
        {"\t1", 0},
        {"1abc", 0},
        {"k", 0},
        {"kB", 0},
        {"1x", 0},
        {"1e", 0},
        {"", 0},
        {"abc1", 0},
        {long_text.c_str(), 0},
    };
    // A bare letter is a power of 1024, and a following b or d in either case makes it a power of
    // 1000: 1k is 1024, 1kB is 1000. Alone, b stands for 512, so 1bk is 512 * 1024 = 524288.
    for (const parse_case& c : cases) EXPECT_EQ(str_parse_size(c.text), c.want) << "[" << c.text << "]";
    EXPECT_EQ(str_parse_size(nullptr), 0u);
    // This value lies above the signed 64-bit maximum but below 2^64, so it must still be
    // accepted.
    EXPECT_EQ(str_parse_size("10000000000000000000"), 10000000000000000000ULL);
}

TEST(StrParseSize, ValuesBeyond64BitsAreRefusedAndLogged) {
    // 16384P is 2^14 * 2^50 = 2^64, the first multiple of P that no longer fits.
    const char* cases[] = {"16384P", "20000000000000000000", "1e300", "1e999", "nan1", "inf1", "1e300P"};
    for (const char* text : cases) {
        // A new capture for each text ties the message to that text and not to an earlier one.
        LogCapture cap;
        EXPECT_EQ(str_parse_size(text), 0u) << text;
        EXPECT_TRUE(cap.contains("out of range")) << text;
    }
}

TEST(StrParseSize, StrictTellsRefusalsFromZero) {
    struct strict_case {
        const char* text;
        int ret;
        uint64_t want;
    };
    const strict_case cases[] = {
        {"0", 0, 0},          {"0k", 0, 0},       {"0.0", 0, 0},       {"2m", 0, 2097152},
        {"10 M", 0, 10485760}, {"1e3", 0, 1000},   {".5k", 0, 512},      {"16383P", 0, 18445618173802708992ULL},
        // Refused by str_parse_size too.
        {"", -1, 0},          {"-1", -1, 0},      {"k", -1, 0},         {"1x", -1, 0},
        {"16384P", -1, 0},
        // Numbers that the C library reads in part or as something else.
        {"abc", -1, 0},       {"x5", -1, 0},      {"1.2.3", -1, 0},     {"0x10", -1, 0},
        {"1 2k", -1, 0},      {"inf1", -1, 0},    {"12,5", -1, 0},
    };
    for (const strict_case& c : cases) {
        LogCapture cap;
        // The 99 shows that a refusal also writes 0 to the output instead of leaving it alone.
        uint64_t v = 99;
        EXPECT_EQ(str_parse_size_strict(c.text, &v), c.ret) << "[" << c.text << "]";
        EXPECT_EQ(v, c.want) << "[" << c.text << "]";
    }
    // The output pointer may be null; the return code still tells valid text from refused text.
    EXPECT_EQ(str_parse_size_strict(nullptr, nullptr), -1);
    EXPECT_EQ(str_parse_size_strict("4k", nullptr), 0);
}

TEST(StrParseSize, CustomTable) {
    // Suffixes multiply here too: 2hs is 2 * 3600 * 1 = 7200. The k of the standard suffixes is
    // refused because this table does not list it.
    const size_suffix_t tab[] = {{"s", 1}, {"min", 60}, {"h", 3600}, {"", 0}};
    EXPECT_EQ(str_parse_size_tab("90s", tab), 90u);
    EXPECT_EQ(str_parse_size_tab("2h", tab), 7200u);
    EXPECT_EQ(str_parse_size_tab("2hs", tab), 7200u);
    EXPECT_EQ(str_parse_size_tab("2k", tab), 0u);
    EXPECT_EQ(str_parse_size_tab("2", tab), 2u);
}

struct human_case {
    uint64_t value;
    uint32_t unit;
    const char* want;
};

TEST(StrHumanSize, Table) {
    const human_case cases[] = {
        {0, 0, "0"},
        {0, 1000, "0"},
        {1, 0, "1"},
        {1023, 0, "1023"},
        {1024, 0, "1K"},
        {1536, 0, "1.5K"},
        {1126, 0, "1.1K"},
        {2047, 0, "2K"},
        {2048, 0, "2K"},
        {1048575, 0, "1024K"},
        {1048576, 0, "1M"},
        {1048576 + 512, 0, "1M"},  // only the last step's remainder counts
        {1572864, 0, "1.5M"},
        {1073741824ULL * 3, 0, "3G"},
        {1099511627776ULL, 0, "1T"},
        {1125899906842624ULL, 0, "1P"},
        {1152921504606846976ULL, 0, "1E"},
        {~0ULL, 0, "16E"},
        {1499, 1000, "1"},
        {1500, 1000, "2"},
        {5, 10, "1"},
        {4, 10, "0"},
        {~0ULL, 1, "18446744073709551615"},
        {~0ULL, 2, "9223372036854775808"},  // no wrap-around of the rounding sum
    };
    // Unit 0 picks the unit in steps of 1024 with at most one decimal. The unit is chosen before
    // rounding, so 1048575 gives 1024K and not 1M. Any other unit divides and rounds half up: 1499
    // by 1000 gives 1, 1500 gives 2.
    for (const human_case& c : cases) {
        char out[32];
        EXPECT_STREQ(str_human_size_buf(c.value, c.unit, out, sizeof(out)), c.want)
            << c.value << " unit " << c.unit;
        EXPECT_STREQ(str_human_size(c.value, c.unit), c.want);
    }
}

TEST(StrHumanSize, SmallBufferIsEmptiedAndLogged) {
    LogCapture cap;
    char out[4] = "xyz";
    // Seven digits and a terminator need eight bytes. The result is emptied, not cut to a number
    // that would look valid.
    str_human_size_buf(1023456, 1, out, sizeof(out));
    EXPECT_STREQ(out, "");
    EXPECT_TRUE(cap.contains("need_size="));
}

TEST(StrHumanSize, ParseAndPrintBack) {
    char text[32] = "1536k";
    // The text is replaced in its own array: 1536 * 1024 = 1572864, which prints as 1.5M.
    EXPECT_STREQ(str_human_size_parse(text, sizeof(text)), "1.5M");
    char out[32];
    EXPECT_STREQ(str_human_size_parse_buf("1kB", out, sizeof(out)), "1000");
    EXPECT_STREQ(str_human_size_parse_buf("bogus", out, sizeof(out)), "0");
    // The input fills these four bytes exactly, while the longer result needs five.
    char tiny[4] = "1kB";
    LogCapture cap;
    EXPECT_STREQ(str_human_size_parse(tiny, sizeof(tiny)), "");  // "1000" does not fit
    EXPECT_TRUE(cap.contains("need_size="));
}

}  // namespace
