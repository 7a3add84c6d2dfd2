/*
 * Checks the quoting, trimming and text-checking functions of str_quote, mostly through tables
 * whose rows pair an input with the expected result. Quoting is tested on its output, on in-place
 * use and on buffers that are too small; the shell form is also run through a real /bin/sh to see
 * that the original words come back. Trimming works on writable copies of the row text, while the
 * check functions return 0 or 1 and in one case fill a message. No test depends on state left by
 * another.
 */
#include "libpal/string/str_quote.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/text_oracle.h"

namespace {

using quote_fn = char* (*)(const char*, char*, size_t);

// The rows show which characters force quotes: space, tab and ';' for the blank forms, '$' and '%'
// for the shell forms, '#' but not tab for the comment form. Only a leading quote of the same kind
// stops the wrapping, so "'a b" stays as it is in the single-quote form but is wrapped by the
// double-quote form.
TEST(StrQuote, QuoteIfNeedTable) {
    struct Case {
        quote_fn fn;
        const char* in;
        const char* out;
    } cases[] = {
        {str_quote_sq_if_blank, "a b", "'a b'"},
        {str_quote_sq_if_blank, "ab", "ab"},
        {str_quote_sq_if_blank, "", "''"},
        {str_quote_sq_if_blank, nullptr, "''"},
        {str_quote_sq_if_blank, "'a b", "'a b"},  // already begins with the quote
        {str_quote_sq_if_blank, "a\tb", "'a\tb'"},
        {str_quote_sq_if_blank, "a;b", "'a;b'"},
        {str_quote_sq_if_blank, "a$b", "a$b"},
        {str_quote_dq_if_blank, "a b", "\"a b\""},
        {str_quote_dq_if_blank, "\"a b", "\"a b"},
        {str_quote_dq_if_blank, "'a b", "\"'a b\""},
        {str_quote_sq_if_shell, "a$b", "'a$b'"},
        {str_quote_sq_if_shell, "50%", "'50%'"},
        {str_quote_dq_if_shell, "a$b", "\"a$b\""},
        {str_quote_dq_if_shell, "a#b", "a#b"},
        {str_quote_dq_if_comment, "a#b", "\"a#b\""},
        {str_quote_dq_if_comment, "a\tb", "a\tb"},
        {str_quote_dq_if_comment, "", "\"\""},
    };
    for (const auto& c : cases) {
        // The old content must be replaced even for empty or null input, otherwise "junk" would
        // show up in the comparison.
        char out[32] = "junk";
        EXPECT_EQ(c.fn(c.in, out, sizeof(out)), out);
        EXPECT_STREQ(out, c.out) << (c.in ? c.in : "<null>");
    }
}

TEST(StrQuote, QuoteInPlaceAndOverflow) {
    char buf[16] = "a b";
    // Source and destination are the same buffer, so the text has to shift right by one before the
    // opening quote lands on its first letter.
    EXPECT_STREQ(str_quote_sq_if_blank(buf, buf, sizeof(buf)), "'a b'");
    strcpy(buf, "x");
    EXPECT_STREQ(str_quote_buf(buf, '"', buf, sizeof(buf)), "\"x\"");

    LogCapture cap;
    char small[5];
    EXPECT_STREQ(str_quote_sq_if_blank("a bc", small, sizeof(small)), "");  // needs 7 bytes
    EXPECT_TRUE(cap.contains("buf_size=5 need_size=7"));
    char exact[7];
    EXPECT_STREQ(str_quote_sq_if_blank("a bc", exact, sizeof(exact)), "'a bc'");
    // Nothing here needs quoting, but the plain copy takes 7 bytes and only 5 are there, so the
    // result is empty rather than cut.
    EXPECT_STREQ(str_quote_if_need("abcdef", " ", '\'', small, sizeof(small)), "");
}

// Text is split into runs: ordinary characters go in single quotes, one lone quote becomes \', and
// two adjacent quotes go inside double quotes. So a''b' gives 'a', then "''", then 'b', then \'.
// Empty input gives empty output, not a pair of quotes.
TEST(StrQuote, ShellQuoteShapesAndSpace) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"it's ok", "'it'\\''s ok'"},
        {"", ""},
        {"'", "\\'"},
        {"''", "\"''\""},
        {"a''b'", "'a'\"''\"'b'\\'"},
        {"plain", "'plain'"},
    };
    for (const auto& c : cases) {
        char out[64];
        ASSERT_EQ(str_shell_quote(c.in, out, sizeof(out)), out) << c.in;
        EXPECT_STREQ(out, c.out);
        // Exactly the needed size works, one byte less does not.
        const size_t need = strlen(c.out) + 1;
        std::vector<char> exact(need);
        EXPECT_NE(str_shell_quote(c.in, exact.data(), need), nullptr) << c.in;
        // The empty row needs just the terminator, so one byte less would be a buffer of size
        // zero; that row skips the check.
        if (need > 1) {
            std::vector<char> short_buf(need - 1);
            EXPECT_EQ(str_shell_quote(c.in, short_buf.data(), need - 1), nullptr) << c.in;
        }
    }
}

// The quoted words, read back by the system shell, give the original texts.
TEST(StrQuote, ShellQuoteRoundTripsThroughSh) {
    // The fixed seed gives the same texts on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    const std::string alphabet = "ab '\"\\$`;|&*?!#~%(){}<>\t=";
    std::vector<std::string> texts = {"it's ok", "''''", "$HOME", "`id`", "a\\b", "*", "x'y\"z"};
    for (int i = 0; i < 40; ++i) {
        std::string s;
        const int len = 1 + static_cast<int>(rng() % 12);
        for (int j = 0; j < len; ++j) s += alphabet[rng() % alphabet.size()];
        texts.push_back(s);
    }
    std::string script;
    for (const auto& t : texts) {
        char q[256];
        ASSERT_NE(str_shell_quote(t.c_str(), q, sizeof(q)), nullptr);
        // Each word is printed with a NUL after it, a byte that the texts cannot hold, so blanks
        // and tabs inside them stay distinct from the separators.
        script += "printf '%s\\0' " + std::string(q) + "\n";
    }
    std::string out;
    EXPECT_TRUE(text_oracle::run_tool("/bin/sh", script, &out));
    std::vector<std::string> got;
    for (size_t start = 0, end; (end = out.find('\0', start)) != std::string::npos; start = end + 1)
        got.push_back(out.substr(start, end - start));
    EXPECT_EQ(got, texts);
}

// Quotes come off in matching pairs, layer by layer, with blanks trimmed between layers; a lone or
// mismatched quote stays. The brackets form then removes a single [ ] pair, so [[x]] becomes [x].
TEST(StrQuote, TrimQuotes) {
    struct Case {
        const char* in;
        const char* out;
        const char* brackets;  // str_trim_quotes_brackets
    } cases[] = {
        {" \"'x'\" ", "x", "x"},
        {"'\" x \"'", "x", "x"},
        {"\"\"", "", ""},
        {"\"", "\"", "\""},
        {"'a\"", "'a\"", "'a\""},
        {"[::1]", "[::1]", "::1"},
        {" '[::1]' ", "[::1]", "::1"},
        {"[[x]]", "[[x]]", "[x]"},
        {"[x", "[x", "[x"},
        {"[", "[", "["},
        {"\t\n\"a b\"\r", "a b", "a b"},
    };
    for (const auto& c : cases) {
        char a[32], b[32];
        // Both functions take writable text, so each gets its own copy of the row.
        strcpy(a, c.in);
        strcpy(b, c.in);
        EXPECT_STREQ(str_trim_quotes(a), c.out) << c.in;
        EXPECT_STREQ(str_trim_quotes_brackets(b), c.brackets) << c.in;
    }
}

// An empty string passes every check except the IPv6 one. Names accept '=' and '&', keys reject
// both, and values reject only '&' among these rows.
TEST(StrQuote, ChecksTable) {
    struct Case {
        const char* s;
        int digits, ipv6, name, key, val;
    } cases[] = {
        {"", 1, 0, 1, 1, 1},
        {"0123", 1, 0, 1, 1, 1},
        {"12a", 0, 0, 1, 1, 1},
        {"::1", 0, 1, 0, 0, 1},
        {"a:b", 0, 0, 0, 0, 1},
        {"a=b", 0, 0, 1, 0, 1},
        {"a&b", 0, 0, 1, 0, 0},
        {"a b", 0, 0, 0, 0, 1},
        {"a#b", 0, 0, 0, 0, 1},
        {"a-b_c.d", 0, 0, 1, 1, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(str_is_digits(c.s), c.digits) << c.s;
        EXPECT_EQ(str_is_ipv6_like(c.s), c.ipv6) << c.s;
        EXPECT_EQ(str_is_valid_name(c.s), c.name) << c.s;
        EXPECT_EQ(str_is_valid_key(c.s), c.key) << c.s;
        EXPECT_EQ(str_is_valid_val(c.s), c.val) << c.s;
    }
    EXPECT_EQ(str_is_valid_name(nullptr), 1);
    // One bad character between two good ones must be enough to reject the name.
    for (const char* ch = STR_NAME_BAD_CHARS; *ch; ++ch) {
        const char s[] = {'x', *ch, 'y', '\0'};
        EXPECT_EQ(str_is_valid_name(s), 0) << s;
    }
}

// The flags add up: 1 allows letters, 2 digits, 4 hex digits in either case. "1g" passes with 5
// because '1' counts as hex and 'g' as a letter. Empty text passes even with no flags.
TEST(StrQuote, CheckCharset) {
    struct Case {
        const char* s;
        int flags;
        int want;
    } cases[] = {
        {"1f", 2, 0},   {"1f", 6, 1},    {"1f", 4, 1},    {"1F", 4, 1},  {"1g", 4, 0},
        {"1g", 5, 1},   {"", 0, 1},      {"", 2, 1},      {"a", 0, 0},   {"Zz", 1, 1},
        {"a1", 1, 0},   {"a1", 3, 1},    {"a 1", 3, 0},   {"-1", 2, 0},  {"\xe9", 7, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(str_check_charset(c.s, c.flags), c.want) << c.s << " " << c.flags;
}

// Each bit turns on one rule: 1 rejects empty text, 2 the name characters, 4 both '&' and '=', 8
// only '&', 0x10 the square brackets.
TEST(StrQuote, CheckValidChars) {
    struct Case {
        const char* s;
        int flags;
        int want;
        const char* msg;
    } cases[] = {
        {"a:b", 3, 0, "Can't Contain [;/\\\"'?:@# ]"},
        {"", 1, 0, "Can't be empty"},
        {nullptr, 1, 0, "Can't be empty"},
        {"", 2, 1, "untouched"},
        {"a=b", 4, 0, "Can't Contain [&=]"},
        {"a=b", 8, 1, "untouched"},
        {"a&b", 8, 0, "Can't Contain [&]"},
        {"a&b", 0xc, 0, "Can't Contain [&=]"},  // the first failing rule wins
        {"a[0]", 0x10, 0, "Can't Contain [[]]"},
        {"a[0]", 0xf, 1, "untouched"},
        {"name", 0x1f, 1, "untouched"},
    };
    for (const auto& c : cases) {
        // The call is given no buffer size, so the array must be roomy; the preset text shows that
        // success writes no message.
        char msg[4096] = "untouched";
        EXPECT_EQ(str_check_valid_chars(c.s, c.flags, msg), c.want) << (c.s ? c.s : "<null>");
        EXPECT_STREQ(msg, c.msg);
    }
}

}  // namespace
