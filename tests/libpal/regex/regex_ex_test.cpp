// Regular-expression matching against grep -E and global replacing against
// sed -E 's/.../.../g'.
#include <gtest/gtest.h>

#include <string>

#include "libpal/basic/pl_alloc.h"
#include "libpal/os/file_test_util.h"
#include "libpal/regex/regex_ex.h"
#include "support/log_capture.h"

namespace {

// grep -E over the text's lines: 1 when a line matches.
int grep_oracle(const file_test::TempDir& dir, const std::string& pattern, const std::string& text, bool icase) {
    // The pattern reaches grep through a file, so the shell never sees its quotes, backslashes or
    // "$". The newline matters for an empty pattern: an empty -f file holds no pattern at all.
    EXPECT_TRUE(file_test::write_file(dir.file("pat"), pattern + "\n"));
    EXPECT_TRUE(file_test::write_file(dir.file("text"), text));
    const int rc = file_test::run(std::string("grep -E -q ") + (icase ? "-i " : "") + "-f '" + dir.file("pat") +
                                  "' '" + dir.file("text") + "'");
    // Any nonzero status counts as no match, so a pattern that grep refuses looks the same as one
    // that doesn't match.
    return rc == 0 ? 1 : 0;
}

TEST(Regmatch, AgreesWithGrep) {
    file_test::TempDir dir;
    struct Case {
        const char* pattern;
        const char* text;
    } cases[] = {
        {"^h", "Hello"},          {"l+o$", "Hello"},        {"[0-9]{3}", "ab123"},   {"[0-9]{3}", "ab12"},
        {"a|b", "xyz"},           {"^abc$", "abc"},         {"o$", "foo\nbar"},      {"^bar", "foo\nbar"},
        {"a.b", "a\nb"},          {"a[^x]b", "a\nb"},       {"(ab)+c", "xababc"},    {"colou?r", "COLOR"},
        {"\\.txt$", "name.txt"}, {"[[:digit:]]+", "v12"},  {"^$", "a\n\nb"},      {"x*", "abc"},
    };
    // The cases with "\n" pin line-by-line matching: "o$" matches "foo\nbar" at the end of its
    // first line, while "a[^x]b" must not match "a\nb" across the break.
    for (const auto& c : cases) {
        EXPECT_EQ(regmatch(c.text, c.pattern), grep_oracle(dir, c.pattern, c.text, false))
            << c.pattern << " on " << c.text;
        EXPECT_EQ(regmatch_icase(c.text, c.pattern), grep_oracle(dir, c.pattern, c.text, true))
            << c.pattern << " on " << c.text << " (icase)";
    }
    // Fixed answers that don't depend on grep having run.
    EXPECT_EQ(regmatch("Hello", "^h"), 0);
    EXPECT_EQ(regmatch_icase("Hello", "^h"), 1);
}

// A bad pattern returns 0 just as a plain mismatch does, so only the log line tells them apart.
TEST(Regmatch, BadPatternIsLoggedAndDoesNotMatch) {
    LogCapture cap;
    EXPECT_EQ(regmatch("a(", "a("), 0);
    EXPECT_TRUE(cap.contains("regcomp")) << cap.text();
    EXPECT_EQ(regmatch(nullptr, "a"), 0);
}

std::string sed_oracle(const file_test::TempDir& dir, const std::string& text, const std::string& pattern,
                       const std::string& replacement) {
    // Pattern and replacement are pasted in unescaped, so a case must not hold "/" in either, nor
    // "&" in the replacement unless sed's meaning of it is wanted.
    EXPECT_TRUE(file_test::write_file(dir.file("script"), "s/" + pattern + "/" + replacement + "/g\n"));
    // No newline is added at the end: GNU sed then prints none, and its output compares directly
    // with the returned string.
    EXPECT_TRUE(file_test::write_file(dir.file("text"), text));
    std::string out;
    EXPECT_EQ(file_test::run("sed -E -f '" + dir.file("script") + "' '" + dir.file("text") + "'", &out), 0);
    return out;
}

TEST(CnsReg, ReplacesEveryMatchAsSedDoes) {
    file_test::TempDir dir;
    struct Case {
        const char* text;
        const char* pattern;
        const char* replacement;
    } cases[] = {
        {"a1b22c", "[0-9]+", "#"},  {"hello", "z", "y"},     {"abc", "x*", "-"},     {"abc", "b*", "-"},
        {"aaa", "^a", "b"},         {"abc", "$", "!"},       {"a.b.c", "\\.", "::"}, {"ab", "()", "-"},
        {"aXbXc", "x", "y"},        {"one two", "[a-z]+", "w"}, {"baaac", "a*", "-"},
    };
    // Empty matches are the hard part. For "baaac" with "a*" and "-", sed gives "-b-c-": one
    // before "b", one for "aaa", none right after that match, one at the end.
    for (const auto& c : cases) {
        char* r = cns_reg(c.text, c.pattern, c.replacement);
        ASSERT_NE(r, nullptr) << c.pattern;
        EXPECT_EQ(std::string(r), sed_oracle(dir, c.text, c.pattern, c.replacement))
            << c.text << " s/" << c.pattern << "/" << c.replacement << "/g";
        // The caller owns the result and releases it with os_free.
        os_free(r);
    }
}

TEST(CnsReg, EqualPatternAndReplacementAndErrors) {
    // Equal texts: a copy, even of a pattern that would not compile.
    char* r = cns_reg("a(b", "a(", "a(");
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r, "a(b");
    os_free(r);
    LogCapture cap;
    // With a different replacement the pattern has to compile, and its failure gives a null result
    // instead of a copy.
    EXPECT_EQ(cns_reg("a(b", "a(", "x"), nullptr);
    EXPECT_TRUE(cap.contains(": regex 'a('")) << cap.text();
}

}  // namespace
