#include "libpal/string/str_cmdline.h"

#include <fnmatch.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "libpal/basic/pl_alloc.h"
#include "support/alloc_hooks.h"
#include "support/log_capture.h"

namespace {

std::vector<std::string> split(const char* line, int* slots) {
    char** argv = str_cmdline_to_argv(line, slots);
    std::vector<std::string> out;
    if (!argv) return out;
    for (char** a = argv; *a; ++a) out.emplace_back(*a);
    os_free(argv);  // one block holds the pointers and the texts
    return out;
}

TEST(StrCmdline, SplitsQuotesAndBackslashes) {
    struct Case {
        const char* line;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"prog 'a b' c", {"prog", "a b", "c"}},
        {"prog a\\'b", {"prog", "a'b"}},
        {"prog 'a''b'", {"prog", "a'b"}},
        {"prog \"a\"\"b\"", {"prog", "a\"b"}},
        {"prog a\\\\b", {"prog", "a\\\\b"}},
        {"'my prog' x", {"my prog", "x"}},
        {"\"c:\\dir\\p q\" x", {"c:\\dir\\p q", "x"}},  // backslashes are ordinary in the program
        {"", {""}},
        {"prog", {"prog"}},
        {"prog   \t a\tb  ", {"prog", "a", "b"}},
        {" prog a", {"", "prog", "a"}},  // the program ends at the first blank
        {"p a\\\\\\\"b", {"p", "a\\\"b"}},          // three backslashes: one, then the quote
        {"p \"a\\\\\"b c\"", {"p", "a\\b", "c"}},     // even run inside quotes closes
        {"p a\\\\\"b c\"", {"p", "a\\b c"}},          // even run outside quotes opens
        {"p \"a b\"c\"d e\"", {"p", "a bcd e"}},
        {"p \"unterminated arg", {"p", "unterminated arg"}},
        {"p a\\", {"p", "a\\"}},
        {"p 'mixed\"", {"p", "mixed"}},  // either kind closes
    };
    for (const Case& c : cases) {
        int slots = -1;
        const auto got = split(c.line, &slots);
        EXPECT_EQ(got, c.args) << "[" << c.line << "]";
        EXPECT_EQ(slots, static_cast<int>(c.args.size()) + 1) << "[" << c.line << "]";
    }
    EXPECT_EQ(split("a b", nullptr), (std::vector<std::string>{"a", "b"}));
}

TEST(StrCmdline, JoinsArgumentsQuotingBlanks) {
    char* argv[] = {const_cast<char*>("prog"), const_cast<char*>("a b"), const_cast<char*>("c"), nullptr};
    char out[64];
    EXPECT_EQ(str_argv_to_cmdline(3, argv, out, sizeof out), 0);
    EXPECT_STREQ(out, "prog \"a b\" c ");

    // The join splits back into the same arguments.
    const auto back = split(out, nullptr);
    EXPECT_EQ(back, (std::vector<std::string>{"prog", "a b", "c"}));

    LogCapture cap;
    char small[8];
    EXPECT_EQ(str_argv_to_cmdline(3, argv, small, sizeof small), -1);
    EXPECT_STREQ(small, "");  // not " c ": no argument goes missing unnoticed
    std::string huge(5000, 'x');
    char* one[] = {huge.data()};
    EXPECT_EQ(str_argv_to_cmdline(1, one, out, sizeof out), -1);
    EXPECT_STREQ(out, "");
    EXPECT_TRUE(cap.contains("need_size="));
}

TEST(StrCmdline, FirstWordHelpers) {
    struct Cut {
        const char* line;
        const char* word;  // the line after cutting
        bool cut;
    };
    const Cut cuts[] = {
        {"prog a b", "prog", true},
        {"\"my prog\" a", "\"my prog\"", true},
        {"\"my prog a", "\"my prog a", false},
        {"prog", "prog", false},
        {"\"x\"", "\"x\"", true},
    };
    for (const Cut& c : cuts) {
        std::string buf = c.line;
        char* end = str_cut_first_arg(buf.data());
        EXPECT_EQ(end != nullptr, c.cut) << c.line;
        EXPECT_STREQ(buf.c_str(), c.word) << c.line;
        if (end) {
            EXPECT_EQ(*end, '\0');
            EXPECT_EQ(end, buf.data() + strlen(c.word));
        }
    }

    char out[8];
    EXPECT_STREQ(str_get_first_arg_buf("prog -x", out, sizeof out), "prog");
    EXPECT_STREQ(str_get_first_arg_buf("verylongprogram -x", out, sizeof out), "verylon");  // cut to size - 1
    EXPECT_STREQ(str_get_first_arg_buf("short", out, sizeof out), "short");
    {
        LogCapture cap;
        EXPECT_STREQ(str_get_first_arg_buf("nolankwordatall", out, sizeof out), "");  // strict copy
    }

    char rep[32];
    EXPECT_STREQ(str_replace_first_arg("old -a -b", "/bin/new", rep, sizeof rep), "/bin/new -a -b");
    EXPECT_STREQ(str_replace_first_arg("old", "new", rep, sizeof rep), "new");
    {
        LogCapture cap;
        EXPECT_STREQ(str_replace_first_arg("old a-very-long-argument-list", "newprog", rep, sizeof rep), "");
    }
}

// ---- wildcards ------------------------------------------------------------------

struct GlobCase {
    const char* pattern;
    const char* text;
    int icase;
    int want;
};

TEST(PlGlobMatch, Table) {
    const GlobCase cases[] = {
        {"*.txt", "a.txt", 0, 1},
        {"*.txt", "a.txt.bak", 0, 0},
        {"a?c", "ac", 0, 0},
        {"a?c", "abc", 0, 1},
        {"[!0-9]*", "x1", 0, 1},
        {"[!0-9]*", "1x", 0, 0},
        {"[]a]", "]", 0, 1},
        {"[]a]", "a", 0, 1},
        {"[]a]", "b", 0, 0},
        {"\\*", "*", 0, 1},
        {"\\*", "a", 0, 0},
        {"a[bc", "a[bc", 0, 1},  // unclosed class: "[" is ordinary
        {"a[bc", "ab", 0, 0},
        {"a[b-", "a[b-", 0, 1},  // a range running into the end
        {"*a*b", "xayb", 0, 1},
        {"*a*b", "xaybz", 0, 0},
        {"*.TXT", "a.txt", 0, 0},
        {"*.TXT", "a.txt", 1, 1},
        {"[A-C]x", "bX", 1, 1},
        {"[a-]", "-", 0, 1},
        {"[a-]", "b", 0, 0},
        {"*", "", 0, 1},
        {"*", "dir/sub/file", 0, 1},  // "*" crosses "/" (unlike fnmatch with FNM_PATHNAME)
        {"/dev/*", "/dev/fd/3", 0, 1},
        {"", "", 0, 1},
        {"", "a", 0, 0},
        {"?", "", 0, 0},
        {"[a]", "", 0, 0},
        {"a*", "a", 0, 1},
        {"**b", "ab", 0, 1},
        {"a\\", "a\\", 0, 1},  // a trailing backslash stands for itself
    };
    for (const GlobCase& c : cases)
        EXPECT_EQ(pl_glob_match(c.pattern, c.text, c.icase, 0), c.want)
            << "pattern [" << c.pattern << "] text [" << c.text << "] icase " << c.icase;
    EXPECT_EQ(pl_glob_match(nullptr, "a", 0, 0), 0);
    EXPECT_EQ(pl_glob_match("a", nullptr, 0, 0), 0);
}

// glibc's fnmatch (no flags: "*" and "?" match "/" too, a leading dot is
// ordinary) agrees on every pattern built from the shared syntax. Left out:
// backslashes inside classes and "^" (fnmatch gives them meaning, this
// matcher does not) and "[:", "[.", "[=" (POSIX classes).
TEST(PlGlobMatch, AgreesWithFnmatch) {
    std::mt19937 rng(1234);
    const std::string pat_chars = "ab*?[]!-/.";
    const std::string text_chars = "ab]!-/.[";
    std::uniform_int_distribution<int> plen(0, 7), tlen(0, 6);
    int compared = 0;
    for (int i = 0; i < 20000; ++i) {
        std::string pat, text;
        for (int n = plen(rng); n > 0; --n) pat += pat_chars[rng() % pat_chars.size()];
        for (int n = tlen(rng); n > 0; --n) text += text_chars[rng() % text_chars.size()];
        if (rng() % 4 == 0) pat.insert(rng() % (pat.size() + 1), "\\");
        if (!pat.empty() && pat.back() == '\\') continue;
        // A backslash inside a (possibly unclosed) class escapes in fnmatch only.
        const size_t lb = pat.find('[');
        if (lb != std::string::npos && pat.find('\\', lb) != std::string::npos) continue;
        // fnmatch treats "[" inside a class as the start of "[:", "[." or "[=".
        if (lb != std::string::npos && pat.find('[', lb + 1) != std::string::npos) continue;
        const int want = fnmatch(pat.c_str(), text.c_str(), 0) == 0 ? 1 : 0;
        ASSERT_EQ(pl_glob_match(pat.c_str(), text.c_str(), 0, 0), want)
            << "pattern [" << pat << "] text [" << text << "]";
        ++compared;
    }
    EXPECT_GT(compared, 5000);
}

TEST(PlGlobMatch, CaseFoldingAgreesWithFnmatch) {
    const char* pats[] = {"*.TXT", "[a-c]*", "[!X-Z]?", "A?c", "[B-D]"};
    const char* texts[] = {"a.txt", "B.Txt", "xq", "ABC", "c", "Z1", "abc"};
    for (const char* p : pats)
        for (const char* t : texts)
            EXPECT_EQ(pl_glob_match(p, t, 1, 0), fnmatch(p, t, FNM_CASEFOLD) == 0 ? 1 : 0) << p << " " << t;
}

TEST(PlGlobMatch, DebugLogsWhy) {
    struct Case {
        const char* pattern;
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {"a?", "a", "Wildcard: anything but nul"},
        {"a[bc]", "a", "Character class: No possible match"},
        {"ab", "ac", "d=[b] c=[c] back_pat=0 return false"},
        {"*b", "ac", "d=[b] c=[] back_pat=1 return false"},
    };
    for (const Case& c : cases) {
        LogCapture cap;
        EXPECT_EQ(pl_glob_match(c.pattern, c.text, 0, 1), 0);
        EXPECT_TRUE(cap.contains(c.message)) << c.pattern << ": " << cap.text();
    }
    LogCapture quiet;
    EXPECT_EQ(pl_glob_match("ab", "ac", 0, 0), 0);
    EXPECT_EQ(quiet.text(), "");
}

TEST(PlGlobMatch, PatternLists) {
    EXPECT_EQ(pl_glob_match_list("x.cfg", "*.ini|*.cfg"), 1);
    EXPECT_EQ(pl_glob_match_list("x.txt", "*.ini|*.cfg"), 0);
    EXPECT_EQ(pl_glob_match_list("", "*.ini||*.cfg"), 1);  // an empty item matches the empty text
    EXPECT_EQ(pl_glob_match_list("", "*.ini|*.cfg"), 0);
    EXPECT_EQ(pl_glob_match_list("X.CFG", "*.ini|*.cfg"), 0);
    EXPECT_EQ(pl_glob_match_list_nocase("X.CFG", "*.ini|*.cfg"), 1);
    EXPECT_EQ(pl_glob_match_list("/dev/audit3", "/dev/bpsm0|/dev/audit*|/dev/fd/*"), 1);
    EXPECT_EQ(pl_glob_match_list("a", nullptr), 0);
    {
        LogCapture cap;
        EXPECT_EQ(pl_glob_match_list_dbg("ab", "ac|ad"), 0);
        EXPECT_TRUE(cap.contains("return false"));
        EXPECT_EQ(pl_glob_match_list_nocase_dbg("AD", "ac|ad"), 1);
    }
}

// An item ends at its "|" whatever it holds: a class or an escape is not
// carried over into the next item.
TEST(PlGlobMatch, ItemsEndAtTheirBar) {
    const struct {
        const char* text;
        const char* list;
        int want;
    } cases[] = {
        {"[a", "[a|b]", 1},    // "[a" unclosed: literal
        {"b]", "[a|b]", 1},
        {"a", "[a|b]", 0},
        {"ab\\", "ab\\|c", 1},  // a backslash at an item's end is itself
        {"c", "ab\\|c", 1},
        {"anything", "x|*", 1},
        {"x", "*y|x*", 1},
        {"xy", "x|", 0},
        {"", "x|", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(pl_glob_match_list(c.text, c.list), c.want) << c.text << " in " << c.list;
}

// A match needs no memory: a list that cannot allocate still finds its
// pattern (a rule or a back end's claim is never passed over for want of
// memory).
TEST(PlGlobMatch, ListsMatchWithNoMemoryLeft) {
    alloc_hooks::AllocLimit none(0);
    EXPECT_EQ(pl_glob_match_list_nocase("/d/set.KXI", "*.kxi"), 1);
    EXPECT_EQ(pl_glob_match_list("/d/private/id.key", "*.pem|*/private/*"), 1);
    EXPECT_EQ(pl_glob_match_list("/d/open/a", "*.pem|*/private/*"), 0);
}

}  // namespace
