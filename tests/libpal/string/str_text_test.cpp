#include "libpal/string/str_text.h"

#include <gtest/gtest.h>

#include "support/death_test.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "libpal/basic/pl_alloc.h"
#include "support/log_capture.h"

namespace {

// Heap copy of exactly size bytes holding text: ASan reports any access
// past the size the function was given.
struct ExactBuf {
    std::unique_ptr<char[]> p;
    size_t size;
    ExactBuf(const std::string& text, size_t size_) : p(new char[size_]), size(size_) {
        memset(p.get(), '#', size);
        memcpy(p.get(), text.c_str(), std::min(text.size() + 1, size));
    }
    char* get() { return p.get(); }
};

std::string take(char* s) {
    std::string r = s ? s : "<null>";
    os_free(s);
    return r;
}

// ---- substrings, fields and tokens ------------------------------------------

TEST(StrText, SubstrBufMatchesStdSubstrCutToTheBuffer) {
    const std::string text = "hello world";
    struct Case { size_t off, len, size; } cases[] = {
        {0, 5, 32}, {6, 100, 32}, {3, 4, 3}, {10, 1, 32}, {11, 2, 32}, {50, 2, 32}, {0, 11, 12}, {0, 11, 11},
    };
    for (const auto& c : cases) {
        ExactBuf out("junk", c.size);
        str_substr_buf(text.c_str(), c.off, c.len, out.get(), c.size);
        std::string want = c.off < text.size() ? text.substr(c.off, c.len).substr(0, c.size - 1) : "";
        EXPECT_EQ(out.get(), want) << c.off << "/" << c.len << "/" << c.size;

        char* dup = str_substr(text.c_str(), c.off, c.len);
        if (c.off < text.size())
            EXPECT_EQ(take(dup), text.substr(c.off, c.len));
        else
            EXPECT_EQ(dup, nullptr);
    }
}

TEST(StrText, SepMaxSubstrCutsAtTheLastSeparatorOfTheCopy) {
    struct Case { const char* text; size_t size; const char* want; } cases[] = {
        {"a/b/c", 32, "a/b"}, {"a/b/c", 4, "a"}, {"abc", 32, "abc"}, {"/abc", 32, ""}, {"ab/cd", 2, "a"},
    };
    for (const auto& c : cases) {
        ExactBuf out("", c.size);
        EXPECT_STREQ(str_get_sep_max_substr_buf(c.text, '/', out.get(), c.size), c.want) << c.text << " " << c.size;
    }
}

TEST(StrText, GetFieldBuf) {
    struct Case { const char* text; int n; size_t size; const char* want; } cases[] = {
        {"a,b;;c", 0, 8, "a"},  {"a,b;;c", 1, 8, "b"}, {"a,b;;c", 2, 8, ""},   {"a,b;;c", 3, 8, "c"},
        {"a,b;;c", 4, 8, nullptr}, {"", 0, 8, ""},      {"abc,d", 0, 4, "abc"}, {"abc,d", 0, 3, nullptr},
        {"a,", 1, 8, ""},      {"a", -1, 8, nullptr},
    };
    for (const auto& c : cases) {
        ExactBuf out("", c.size);
        char* r = str_get_field_buf(c.text, ",;", c.n, out.get(), c.size);
        if (c.want)
            EXPECT_STREQ(r, c.want) << c.text << " " << c.n;
        else
            EXPECT_EQ(r, nullptr) << c.text << " " << c.n;
    }
}

TEST(StrText, GetKeyAndVal) {
    char key[8], val[8];
    EXPECT_EQ(str_get_key_and_val("k=x=y", "=", key, sizeof(key), val, sizeof(val)), 0);
    EXPECT_STREQ(key, "k");
    EXPECT_STREQ(val, "x");
    EXPECT_EQ(str_get_key_and_val("k", "=", key, sizeof(key), val, sizeof(val)), -1);
    EXPECT_EQ(str_get_key_and_val("k=12345678", "=", key, sizeof(key), val, sizeof(val)), -1);
}

TEST(StrText, CtokWalksTokensAndRefusesOneThatDoesNotFit) {
    const char* text = "ab,,c;def";
    std::vector<std::string> toks;
    char buf[4];
    for (const char* p = text;;) {
        const char* end = str_ctok(p, ",;", buf, sizeof(buf));
        ASSERT_NE(end, nullptr);
        toks.push_back(buf);
        if (*end == '\0') break;
        p = end + 1;
    }
    EXPECT_EQ(toks, (std::vector<std::string>{"ab", "", "c", "def"}));

    char empty[4] = "x";
    EXPECT_STREQ(str_ctok("", ",", empty, sizeof(empty)), "");
    EXPECT_STREQ(empty, "");

    LogCapture cap;
    EXPECT_EQ(str_ctok("abcd,e", ",", buf, sizeof(buf)), nullptr);
    EXPECT_TRUE(cap.contains("need_len=5 req_len=4 head=[abcd,e]")) << cap.text();
}

TEST(StrText, SepStrSplitsAtAWholeSeparator) {
    char text[] = "a::b:c::";
    char* cur = text;
    std::vector<std::string> toks;
    while (char* t = str_sep_str(&cur, "::")) toks.push_back(t);
    EXPECT_EQ(toks, (std::vector<std::string>{"a", "b:c", ""}));
    EXPECT_EQ(cur, nullptr);
    char other[] = "x";
    cur = other;
    EXPECT_EQ(str_sep_str(&cur, ""), nullptr);
    EXPECT_EQ(str_sep_str(nullptr, ":"), nullptr);
}

TEST(StrText, TokNthSkipsRunsOfDelimiters) {
    const char* text = "  a \t b  c ";
    const char* want[] = {"a", "b", "c", nullptr};
    for (int n = 0; n < 4; ++n) {
        std::string copy = text;
        char* tok = str_tok_nth(copy.data(), " \t", n);
        if (want[n])
            EXPECT_STREQ(tok, want[n]);
        else
            EXPECT_EQ(tok, nullptr);
        EXPECT_EQ(take(str_tok_nth_dup(text, " \t", n)), want[n] ? want[n] : "<null>");
    }
}

TEST(StrText, TokNthIsReentrant) {
    // A walk in progress in the C library's strtok is not disturbed.
    char outer[] = "x y z";
    char* first = strtok(outer, " ");
    std::string inner = "p q";
    EXPECT_STREQ(str_tok_nth(inner.data(), " ", 1), "q");
    EXPECT_STREQ(first, "x");
    EXPECT_STREQ(strtok(nullptr, " "), "y");
}

TEST(StrText, CopyFromMem) {
    const char bytes[] = {'a', 'b', 'c', 'd'};
    ExactBuf exact("", 5);
    EXPECT_STREQ(str_copy_from_mem(exact.get(), 5, bytes, 4), "abcd");

    LogCapture cap;
    ExactBuf small("", 4);
    EXPECT_STREQ(str_copy_from_mem(small.get(), 4, bytes, 4), "abc");
    EXPECT_TRUE(cap.contains("len >= bsize len=4 bsize=4")) << cap.text();
}

TEST(StrText, LinesGetColAndFindCol) {
    const char* text = "a 1\nb   2 \nc\n\nb 3";
    EXPECT_EQ(take(str_lines_get_col(text, " ", "b", 0, 1)), "2");
    EXPECT_EQ(take(str_lines_get_col(text, " ", "c", 0, 1)), "<null>");
    // A line without a token at the key column never matches.
    EXPECT_EQ(take(str_lines_get_col(text, " ", "c", 1, 0)), "<null>");
    EXPECT_EQ(take(str_lines_get_col(text, " ", "2", 1, 0)), "b");
    EXPECT_EQ(take(str_lines_get_col(text, " ", "x", 0, 1)), "<null>");

    const char* table = "eth0: rx 10 tx 20\nlo: rx 1 tx 2";
    EXPECT_EQ(take(str_lines_find_col(table, "lo:", " ", 2)), "1");
    EXPECT_EQ(take(str_lines_find_col(table, "rx", " ", 4)), "20");
    EXPECT_EQ(take(str_lines_find_col(table, "rx", " ", 9)), "<null>");
    EXPECT_EQ(take(str_lines_find_col(table, "wlan", " ", 0)), "<null>");
}

// ---- comparisons, predicates and word lists ---------------------------------

TEST(StrText, PrefixAndSuffixAgreeWithStdString) {
    const char* words[] = {"", "a", "ab", "abc", "b", "bc", "c", "ABC", "Bc", "aBc d"};
    for (const char* t : words) {
        for (const char* x : words) {
            std::string ts = t;
            EXPECT_EQ(str_starts_with(t, x), ts.starts_with(x)) << t << "|" << x;
            EXPECT_EQ(str_ends_with(t, x), ts.ends_with(x)) << t << "|" << x;
            std::string tl = ts, xl = x;
            for (auto& ch : tl) ch = static_cast<char>(tolower(ch));
            for (auto& ch : xl) ch = static_cast<char>(tolower(ch));
            EXPECT_EQ(str_istarts_with(t, x), tl.starts_with(xl)) << t << "|" << x;
            EXPECT_EQ(str_iends_with(t, x), tl.ends_with(xl)) << t << "|" << x;
            EXPECT_EQ(str_iequal(t, x), tl == xl) << t << "|" << x;
        }
    }
    EXPECT_EQ(str_istarts_with("Content Length: 5", "content length"), 1);
    EXPECT_EQ(str_iends_with("my Disk", " DISK"), 1);
    // ASCII folding only: bytes above 0x7F compare exactly.
    EXPECT_EQ(str_istarts_with("\xC4x", "\xE4x"), 0);
}

TEST(StrText, Predicates) {
    EXPECT_EQ(str_is_enclosed("\"a\"", '"', '"'), 1);
    EXPECT_EQ(str_is_enclosed("\"", '"', '"'), 0);
    EXPECT_EQ(str_is_enclosed("[]", '[', ']'), 1);
    EXPECT_EQ(str_is_enclosed("", '[', ']'), 0);
    EXPECT_EQ(str_is_all_chr("---", '-'), 1);
    EXPECT_EQ(str_is_all_chr("--+", '-'), 0);
    EXPECT_EQ(str_is_all_chr("", '-'), 0);
    for (int c = 0; c < 256; ++c) {
        EXPECT_EQ(chr_is_space(c), c == ' ' || (c >= 9 && c <= 13)) << c;
        EXPECT_EQ(chr_is_quote(c), c == '"' || c == '\'') << c;
    }
}

TEST(StrText, WordLists) {
    struct Case { const char* word; const char* list; int exact, nocase; } cases[] = {
        {"b", "a,b,c", 1, 1},   {"B", "a,b,c", 0, 1},  {"a", "ab,c", 0, 0}, {"ab", "a", 0, 0},
        {"", "a,,c", 1, 1},     {"", "", 0, 0},        {"c", "a,b,c", 1, 1}, {"", "a,", 1, 1},
        {"x", "", 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(str_in_list(c.word, c.list, ','), c.exact) << c.word << " in " << c.list;
        EXPECT_EQ(str_in_list_nocase(c.word, c.list, ','), c.nocase) << c.word << " in " << c.list;
    }
    const char zz[] = "one\0two\0three\0";
    EXPECT_EQ(str_zz_index(zz, "one"), 0);
    EXPECT_EQ(str_zz_index(zz, "three"), 2);
    EXPECT_EQ(str_zz_index(zz, "tw"), -1);
    EXPECT_EQ(str_zz_index("", "one"), -1);
}

TEST(StrText, FindToken) {
    EXPECT_EQ(str_find_token(" a , b ,,c", ",", "b"), 0);
    EXPECT_EQ(str_find_token(" a , b ,,c", ",", "c"), 0);
    EXPECT_EQ(str_find_token(" a , b ,,c", ",", ""), -1);
    EXPECT_EQ(str_find_token("a,b", ",", "ab"), -1);
    LogCapture cap;
    std::string huge(9000, 'x');
    EXPECT_EQ(str_find_token((huge + ",b").c_str(), ",", "b"), -1);
    EXPECT_TRUE(cap.contains("need_len=9001 req_len=8192")) << cap.text();
}

TEST(StrText, ParseBool) {
    struct Case { const char* text; int want; } cases[] = {
        {"YES", 1}, {"Enabled", 1}, {"1", 1}, {"t", 1},   {"available", 1}, {"off", 0},
        {"Unavailable", 0}, {"0", 0}, {"down", 0}, {" yes", -1}, {"2", -1}, {"", -1}, {"yess", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(str_parse_bool(c.text), c.want) << c.text;

    LogCapture cap;
    EXPECT_EQ(str_parse_bool("unavailableunava"), -1);  // 16 characters
    EXPECT_TRUE(cap.contains("buf_size=16 need_size=17")) << cap.text();
}

// ---- searching --------------------------------------------------------------

TEST(StrText, IstrAndRstr) {
    const char* abc = "ABC";
    EXPECT_EQ(str_istr(abc, "bc"), abc + 1);
    EXPECT_EQ(str_istr(abc, ""), abc);
    EXPECT_EQ(str_istr(abc, "abcd"), nullptr);
    EXPECT_EQ(str_istr(abc, "x"), nullptr);

    const char* texts[] = {"abcabc", "", "aaaa", "xbc"};
    const char* subs[] = {"bc", "a", "aa", "abcabcx", "c"};
    for (const char* t : texts) {
        for (const char* s : subs) {
            size_t pos = std::string(t).rfind(s);
            char* r = str_rstr(t, s);
            if (pos == std::string::npos)
                EXPECT_EQ(r, nullptr) << t << " " << s;
            else
                EXPECT_EQ(r, t + pos) << t << " " << s;
        }
    }
}

TEST(StrText, WholeWordSearch) {
    struct Case { const char* text; const char* word; int nocase; long want; } cases[] = {
        {"ab ab", "b", 0, -1},     {"xa a", "a", 0, 3},         {"aa", "a", 0, 1},
        {"foo bar", "bar", 0, 4},  {"foo_bar bar", "bar", 0, 8}, {"x Bar", "bar", 1, 2},
        {"x Bar", "bar", 0, -1},   {"bar", "", 0, -1},          {"abc", "abc", 0, 0},
        {"a-b", "b", 0, 2},
    };
    for (const auto& c : cases) {
        char* r = c.nocase ? str_ifind_word(c.text, c.word) : str_find_word(c.text, c.word);
        EXPECT_EQ(r ? r - c.text : -1, c.want) << c.text << " / " << c.word;
    }
    const char* next = "junk";
    EXPECT_EQ(str_find_word_next("ab", "b", &next, 0), nullptr);
    EXPECT_STREQ(next, "");
    EXPECT_EQ(str_find_word_next("ab", "x", &next, 0), nullptr);
    EXPECT_EQ(next, nullptr);
    EXPECT_EQ(str_find_word_next(nullptr, "x", &next, 0), nullptr);
}

TEST(StrText, CharacterSearches) {
    const char* t = "a,b;c,d";
    EXPECT_EQ(str_find_any_chr(t, ";,"), t + 3);  // set order, not leftmost
    EXPECT_EQ(str_find_any_chr(t, "xy"), nullptr);
    const char* sets[] = {",;", "a", "xyz", "d,"};
    for (const char* s : sets) {
        size_t pos = std::string(t).find_last_of(s);
        EXPECT_EQ(str_rpbrk(t, s), pos == std::string::npos ? nullptr : t + pos) << s;
    }
    EXPECT_EQ(str_chr_nth(t, ',', 2), t + 5);
    EXPECT_EQ(str_chr_nth(t, ',', 3), nullptr);
    EXPECT_EQ(str_chr_nth(t, ',', 0), nullptr);
    EXPECT_EQ(str_count_chr(t, ','), 2);
    EXPECT_EQ(str_count_chrs(t, ",;"), 3);
    const char* bom = "\xEF\xBB\xBFx";
    EXPECT_EQ(str_skip_bom(bom), bom + 3);
    EXPECT_EQ(str_skip_bom("\xEF\xBB"), std::string("\xEF\xBB"));
    const char* sp = "ab\tc d";
    EXPECT_EQ(str_find_space(sp), sp + 2);
    EXPECT_EQ(*str_find_space("abc"), '\0');
}

TEST(StrText, CmpShowDbgStopsAtTheShorterText) {
    LogCapture cap;
    ExactBuf b("ab", 3);  // shorter than a: nothing past its end is read
    EXPECT_EQ(str_cmp_show_dbg("axcd", b.get()), 0);
    EXPECT_TRUE(cap.contains("off=1 x=b")) << cap.text();
    EXPECT_EQ(cap.text().find("off=3"), std::string::npos);
}

// ---- editing in place -------------------------------------------------------

using EditFn = std::function<char*(char*)>;

struct EditCase {
    const char* name;
    EditFn fn;
    std::string in;
    std::string want;
};

TEST(StrText, EditInPlace) {
    const EditCase cases[] = {
        {"trim", str_trim, " \t\r\n a b \v\f", "a b"},
        {"trim all", str_trim, " \t ", ""},
        {"trim empty", str_trim, "", ""},
        {"trim stops at high byte", str_trim, " \xE9 x \xA0 ", "\xE9 x \xA0"},
        {"trim quotes", str_trim_quote_chars, "'\"a'b\"", "a'b"},
        {"trim chr", [](char* s) { return str_trim_chr(s, '/'); }, "//a/b//", "a/b"},
        {"trim_ex pred and chr", [](char* s) { return str_trim_ex(s, chr_is_space, '#'); }, "# #x# ", "x"},
        {"rtrim chars", [](char* s) { return str_rtrim_chars(s, "xy"); }, "axyyx", "a"},
        {"rtrim chars high byte", [](char* s) { return str_rtrim_chars(s, "\xE9 "); }, "a\xE9 ", "a\xE9"},
        {"rtrim blank keeps CRLF", str_rtrim_blank, "a \t\r\n \t\v\f", "a \t\r\n"},
        {"rtrim chr", [](char* s) { return str_rtrim_chr(s, '0'); }, "1.500", "1.5"},
        {"del chars", [](char* s) { return str_del_chars(s, "-:"); }, "a-b:c--d", "abcd"},
        {"del each chr", [](char* s) { return str_del_each_chr(s, "-:"); }, "a-b:c--d", "abcd"},
        {"del chr", [](char* s) { return str_del_chr(s, 'a'); }, "banana", "bnn"},
        {"rdelchar", [](char* s) { return str_rdelchar(s, 'a'); }, "banana", "banan"},
        {"rdelchar absent", [](char* s) { return str_rdelchar(s, 'x'); }, "banana", "banana"},
        {"squeeze", [](char* s) { return str_squeeze_chr(s, '/'); }, "//a///b/", "/a/b/"},
        {"del first last", str_del_first_last, "[abc]", "abc"},
        {"del first last two", str_del_first_last, "ab", ""},
        {"del first last one", str_del_first_last, "a", ""},
        {"del enclosing", [](char* s) { return str_del_enclosing(s, '"', '"'); }, "\"\"a\"\"", "\"a\""},
        {"del enclosing lone", [](char* s) { return str_del_enclosing(s, '"', '"'); }, "\"", "\""},
        {"del enclosing mismatch", [](char* s) { return str_del_enclosing(s, '"', '"'); }, "\"a'", "\"a'"},
        {"del suffix", [](char* s) { return str_del_suffix(s, ".gz"); }, "a.tar.gz", "a.tar"},
        {"del suffix absent", [](char* s) { return str_del_suffix(s, ".gz"); }, "a.gzip", "a.gzip"},
        {"del at", [](char* s) { return str_del_at(s, 1, 2); }, "abcde", "ade"},
        {"del at past end", [](char* s) { return str_del_at(s, 3, 99); }, "abcde", "abc"},
        {"del at offset out", [](char* s) { return str_del_at(s, 5, 1); }, "abcde", "abcde"},
        {"lower", str_tolower, "AbC1\xC4", "abc1\xC4"},
        {"upper", str_toupper, "aBc1", "ABC1"},
        {"reverse", str_reverse, "abcd", "dcba"},
        {"reverse empty", str_reverse, "", ""},
        {"replace chr", [](char* s) { return str_replace_chr(s, '\\', '/'); }, "a\\b\\c", "a/b/c"},
        {"replace chr n", [](char* s) { return str_replace_chr_n(s, 2, 'a', 'o'); }, "banana", "bonona"},
        {"replace quoted", [](char* s) { return str_replace_chr_quoted(s, '"', ' ', '_'); }, "a \"b c\" d \"e",
         "a \"b_c\" d \"e"},
        {"set last", [](char* s) { return str_set_last_chr(s, '!'); }, "ab.", "ab!"},
        {"set last empty", [](char* s) { return str_set_last_chr(s, '!'); }, "", ""},
        {"wipe", str_wipe, "secret", ""},
    };
    for (const auto& c : cases) {
        std::vector<char> buf(c.in.begin(), c.in.end());
        buf.push_back('\0');
        EXPECT_EQ(c.fn(buf.data()), buf.data()) << c.name;
        EXPECT_EQ(std::string(buf.data()), c.want) << c.name;
    }
    EXPECT_EQ(str_trim(nullptr), nullptr);
    EXPECT_EQ(str_wipe(nullptr), nullptr);
}

TEST(StrText, WipeZeroesEveryCharacter) {
    char pw[] = "hunter2";
    str_wipe(pw);
    for (char c : pw) EXPECT_EQ(c, '\0');
}

TEST(StrText, CopyDelAtAndDelStr) {
    char out[16];
    EXPECT_STREQ(str_copy_del_at(out, "abcdef", 2, 3), "abf");
    EXPECT_STREQ(str_copy_del_at(out, "abc", 7, 1), "abc");
    char self[] = "abcdef";
    EXPECT_STREQ(str_copy_del_at(self, self, 0, 2), "cdef");

    char t[] = "a--b--c";
    EXPECT_EQ(str_del_str(t, "--"), 1);
    EXPECT_STREQ(t, "ab--c");
    EXPECT_EQ(str_del_str(t, "xx"), 0);
    EXPECT_EQ(str_del_str(t, ""), 1);
    EXPECT_STREQ(t, "ab--c");
}

TEST(StrText, AddChrNotExistTail) {
    struct Case { std::string in; size_t size; int ret; std::string want; } cases[] = {
        {"", 2, 0, "/"},         {"a", 4, 0, "a/"},     {"a/", 4, 0, "a/"},
        {"abc", 4, 0, "ab/"},    // full: the last character gives way
        {"ab", 4, 0, "ab/"},     // exactly fills the buffer
        {"", 1, -1, ""},         {"abcd", 4, -1, "abcd"},  // unterminated within its size
    };
    for (const auto& c : cases) {
        ExactBuf buf(c.in, c.size);
        LogCapture cap;
        EXPECT_EQ(str_add_chr_not_exist_tail(buf.get(), c.size, '/'), c.ret) << c.in << " " << c.size;
        EXPECT_EQ(std::string(buf.get(), strnlen(buf.get(), c.size)), c.want) << c.in << " " << c.size;
        EXPECT_EQ(cap.contains("expr[len+1 <= slen || slen >= 2]: chk_assert failed"), c.ret != 0);
    }
}

TEST(StrText, Prepend) {
    ExactBuf fits("world", 11);
    EXPECT_EQ(str_prepend(fits.get(), 11, "hello"), 0);
    EXPECT_STREQ(fits.get(), "helloworld");

    LogCapture cap;
    ExactBuf over("world", 10);
    EXPECT_EQ(str_prepend(over.get(), 10, "hello"), -1);
    EXPECT_TRUE(cap.contains("buf_size=10 need_size=11")) << cap.text();
}

TEST(StrText, IntListReplace) {
    int list[] = {1, 2, 1, 3, 0};
    EXPECT_EQ(pl_int_list_replace(list, 1, 9), list);
    EXPECT_EQ(std::vector<int>(list, list + 5), (std::vector<int>{9, 2, 9, 3, 0}));
}

TEST(StrText, Rejoin) {
    struct Case { std::string in; const char* sep; std::string want; } cases[] = {
        {"a,b,,c", ",", "a,b,,c"},
        {"a;b,c", ",;", "a,;b"},  // the joined text never passes the old length
        {"", ",", ""},
        {",", ",", ","},
        {"a b\tc", " \t", "a \tb"},
    };
    for (const auto& c : cases) {
        std::string buf = c.in;
        EXPECT_EQ(str_rejoin(buf.data(), c.sep), 0) << c.in;
        EXPECT_EQ(std::string(buf.c_str()), c.want) << c.in;
    }
}

// ---- new strings ------------------------------------------------------------

TEST(StrText, NewStrings) {
    EXPECT_EQ(take(str_concat_dup("ab", nullptr)), "ab");
    EXPECT_EQ(take(str_concat_dup("ab", "cd")), "abcd");
    EXPECT_EQ(str_concat_dup(nullptr, "cd"), nullptr);
    EXPECT_EQ(take(str_dup_add_chr("name", '=')), "name=");
    EXPECT_EQ(str_dup_add_chr("name", '\0'), nullptr);
    EXPECT_EQ(str_dup_add_chr(nullptr, '='), nullptr);

    struct Case { const char* in; const char* want; } crlf[] = {
        {"a\nb\r\nc\r", "a\r\nb\r\nc\r\n"}, {"\n\n", "\r\n\r\n"}, {"\r\r\n", "\r\n\r\n"}, {"", ""}, {"x", "x"},
    };
    for (const auto& c : crlf) EXPECT_EQ(take(str_lf_to_crlf(c.in)), c.want) << c.in;
}

// Oracle: replace the first n (all when n <= 0) non-overlapping occurrences.
std::string std_replace(std::string s, const std::string& from, const std::string& to, int n) {
    size_t pos = 0;
    for (int done = 0; (n <= 0 || done < n) && (pos = s.find(from, pos)) != std::string::npos; ++done) {
        s.replace(pos, from.size(), to);
        pos += to.size();
    }
    return s;
}

TEST(StrText, ReplaceAgreesWithStdString) {
    const char* texts[] = {"aaa", "", "abcabc", "xyz", "a.b.c."};
    const char* olds[] = {"a", "aa", "bc", ".", "xyzw"};
    const char* news[] = {"", "bb", "X", "..."};
    for (const char* t : texts)
        for (const char* o : olds)
            for (const char* nw : news)
                for (int n : {0, 1, 2, -1}) {
                    EXPECT_EQ(take(str_replace_n(t, o, nw, n, nullptr, 0)), std_replace(t, o, nw, n))
                        << t << " " << o << " " << nw << " " << n;
                }
    EXPECT_EQ(take(str_replace_n("aaa", "a", "bb", 2, nullptr, 0)), "bbbba");
    EXPECT_EQ(take(str_relace("a\nb\n", "\n", "\r\n")), "a\r\nb\r\n");
}

TEST(StrText, ReplaceBufNeedsRoomForTheTerminator) {
    const std::string want = "x-y-z";
    ExactBuf exact("", want.size());
    EXPECT_EQ(str_replace_buf("x.y.z", ".", "-", exact.get(), want.size()), nullptr);
    ExactBuf room("", want.size() + 1);
    EXPECT_STREQ(str_replace_buf("x.y.z", ".", "-", room.get(), want.size() + 1), want.c_str());
}

TEST(StrText, ReplaceRefusesAnEmptyPattern) {
    char out[16];
    EXPECT_EQ(str_relace("abc", "", "x"), nullptr);
    EXPECT_EQ(str_replace_buf("abc", "", "x", out, sizeof(out)), nullptr);
    EXPECT_EQ(str_replace_n("abc", "", "x", 1, nullptr, 0), nullptr);
}

// ---- hard assertions --------------------------------------------------------

using StrTextDeathTest = ThreadsafeDeathTest;

TEST_F(StrTextDeathTest, BadCutArgumentsStopTheProcess) {
    char buf[8];
    EXPECT_FATAL(str_substr_buf("abc", 0, 0, buf, sizeof(buf)), "expr\\[length > 0\\]: assert failed");
    EXPECT_FATAL(str_substr(nullptr, 0, 1), "expr\\[srcstr != NULL\\]: assert failed");
    EXPECT_FATAL(str_get_sep_max_substr_buf("a", '/', buf, 1), "expr\\[blen>=2\\]: assert failed");
}

TEST_F(StrTextDeathTest, NullTextsStopTheProcess) {
    EXPECT_FATAL(str_istr("a", nullptr), "expr\\[psubstr!=NULL\\]: assert failed");
    EXPECT_FATAL(str_rstr(nullptr, "a"), "expr\\[dst\\]: assert failed");
    EXPECT_FATAL(str_rdelchar(nullptr, 'a'), "expr\\[str!=NULL\\]: assert failed");
}

}  // namespace

// Lists split at any separator, blanks around items dropped, empty items
// kept for the caller to judge.
TEST(StrText, ItemsSplitAtAnySeparatorAndDropTheBlanksAround) {
    struct Case {
        const char* list;
        const char* seps;
        std::vector<std::string> items;
    };
    const Case cases[] = {
        {"127.0.0.1, ::1", ",", {"127.0.0.1", "::1"}},
        {" a ;\tb,c ", ",;", {"a", "b", "c"}},
        {"a,,b,", ",", {"a", "", "b", ""}},
        {"", ",", {""}},
        {nullptr, ",", {""}},
        {"a;b", ",", {"a;b"}},
    };
    for (const Case& c : cases) EXPECT_EQ(str_items(c.list, c.seps), c.items) << (c.list ? c.list : "(null)");
}
