#include "libconf/ini/iniparser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "libpal/basic/pl_alloc.h"
#include "libpal/vfile/kxfile_imp.h"
#include "support/text_oracle.h"

namespace {

struct DictDeleter {
    void operator()(dictionary* d) const { dictionary_del(d); }
};
using DictPtr = std::unique_ptr<dictionary, DictDeleter>;

DictPtr parse(const std::string& text) { return DictPtr(ini_parse_text(text.c_str())); }

std::string dump(const dictionary* d) {
    char* t = iniparser_dump_str(d);
    std::string s = t ? t : "";
    os_free(t);
    return s;
}

const char* get(const dictionary* d, const char* key) { return dictionary_get(d, key, "<absent>"); }

// What a strict read told: one "line section key: fault" text per refused
// line, and every entry read as written ("line section key").
struct Told {
    std::vector<std::string> faults;
    std::vector<std::string> entries;
    static void note(void* arg, int line, const char* section, const char* key, const char* fault) {
        auto* t = static_cast<Told*>(arg);
        std::string text = std::to_string(line) + " " + section + " " + (key ? key : "-");
        if (fault)
            t->faults.push_back(text + ": " + fault);
        else
            t->entries.push_back(text);
    }
};

DictPtr parse_strict(const std::string& text, Told* told) {
    return DictPtr(ini_parse_text_strict(text.c_str(), Told::note, told));
}

std::string g_errors;
int capture_errors(const char* fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    g_errors += buf;
    return n;
}

}  // namespace

TEST(IniParserTest, KeyLines) {
    struct Case {
        const char* line;
        const char* key;    // entry key in section "s"
        const char* value;  // nullptr: the line gives no entry
    } const cases[] = {
        {"k = \"  a ; b # c \"", "s\tk", "  a ; b # c "},
        {"k = '  a ; b '", "s\tk", "  a ; b "},
        {"k =   a b   ; comment", "s\tk", "a b"},
        {"k = a # comment", "s\tk", "a"},
        {"k =", "s\tk", ""},
        {"k = ; only a comment", "s\tk", ""},
        {"k = ''", "s\tk", ""},
        {"k = \"\"", "s\tk", ""},
        {"  Key Name  =  v=w:x  ", "s\tKey Name", "v=w:x"},
        {"k=\"unterminated", "s\tk", "unterminated"},
        {"no equals sign", "s\tno equals sign", nullptr},
        {"= value without key", "s\t", nullptr},
    };
    for (const auto& c : cases) {
        auto d = parse(std::string("[s]\n") + c.line + "\n");
        ASSERT_TRUE(d) << c.line;
        if (c.value) {
            EXPECT_STREQ(get(d.get(), c.key), c.value) << c.line;
            EXPECT_EQ(d->n, 2) << c.line;
        } else {
            EXPECT_EQ(d->n, 1) << c.line;
        }
    }
}

TEST(IniParserTest, SectionHeaders) {
    auto d = parse(
        "top = 1\n"
        "[  spaced name  ]\n"
        "a = 1\n"
        "[Case]\n"
        "b = 2\n"
        "[case]\n"
        "b = 3\n"
        "[ignored] ; a header followed by a comment\n"
        "c = 4\n"
        "[tab\t[]\n"  // would read as key "[" of section "tab"
        "e = 5\n");
    ASSERT_TRUE(d);
    EXPECT_STREQ(get(d.get(), "\ttop"), "1");  // before the first header: the empty section
    EXPECT_STREQ(get(d.get(), "spaced name\ta"), "1");
    EXPECT_STREQ(get(d.get(), "Case\tb"), "2");
    EXPECT_STREQ(get(d.get(), "case\tb"), "3");
    EXPECT_STREQ(get(d.get(), "ignored"), "<absent>");
    EXPECT_STREQ(get(d.get(), "case\tc"), "4");  // the header line was dropped
    EXPECT_STREQ(get(d.get(), "tab\t["), "<absent>");
    EXPECT_STREQ(get(d.get(), "case\te"), "5");
}

TEST(IniParserTest, CommentsStayWithTheNextEntryAndTheTail) {
    auto d = parse(
        "; head\n"
        "\n"
        "[s]\n"
        "   # indented comment   \n"
        "dropped line\n"
        "k = v\n"
        "k = w\n"
        "; tail 1\n"
        "\n");
    ASSERT_TRUE(d);
    const int32_t sec = dictionary_find(d.get(), "s");
    const int32_t key = dictionary_find(d.get(), "s\tk");
    ASSERT_GE(sec, 0);
    ASSERT_GE(key, 0);
    EXPECT_STREQ(d->comment[sec], "; head\n\n");
    // Kept as read without its trailing blanks; the dropped line's comment
    // waits for the next entry.
    EXPECT_STREQ(d->comment[key], "   # indented comment\n");
    EXPECT_STREQ(d->val[key], "w");  // the second value wins, the first line's slot and comment stay
    EXPECT_STREQ(d->tail, "; tail 1\n\n");
}

TEST(IniParserTest, ContinuationJoinsAtTheBackslash) {
    auto d = parse("[s]\nk = 1\\\n2\nnext = 3\\   \n   4\n");
    ASSERT_TRUE(d);
    EXPECT_STREQ(get(d.get(), "s\tk"), "12");
    EXPECT_STREQ(get(d.get(), "s\tnext"), "3   4");
}

// A file that protects is read line by line as written: a line that a
// plain read would join, drop or merge is told with its number, section
// and key, and the read goes on.
TEST(IniParserTest, StrictReadTellsEveryLineThatDoesNotMeanWhatItSays) {
    struct Case {
        const char* text;
        const char* fault;  // the one refused line as told, with the start of its reason
        const char* key;    // an entry key and the value the strict read gives it
        const char* value;
    } const cases[] = {
        // A folder rule written with backslashes: the plain read takes the
        // next line (a rule, a header, a blank line) into its value.
        {"[u]\ndeny=\\srv\\private\\\nallow=/srv/\n", "2 u deny: ends in \"\\\"", "u\tallow", "/srv/"},
        {"[u]\ndeny=\\srv\\private\\\n[u2]\nallow=/\n", "2 u deny: ends in", "u2\tallow", "/"},
        {"[u]\ndeny=\\srv\\private\\   \n\nallow=/srv/\n", "2 u deny: ends in", "u\tdeny", "\\srv\\private\\"},
        {"[u]\n; a comment \\\nallow=/srv/\n", "2 u -: ends in", "u\tallow", "/srv/"},
        // Lines without "=" are dropped by the plain read.
        {"[kxsd]\nreadonly: 1\n", "2 kxsd readonly: holds no \"=\"", "kxsd\treadonly", "<absent>"},
        {"[u]\npasswd secret\n", "2 u passwd: holds no \"=\"", "u\tpasswd", "<absent>"},
        {"[u]\n= value\n", "2 u -: has nothing before its \"=\"", "u", nullptr},
        {"[u]\nx", "2 u x: holds no \"=\"", "u", nullptr},  // one character, no line feed
        // Written twice: the plain read keeps the last value, or merges.
        {"[u]\ndeny=*.key\ndeny=/srv/private/\n", "3 u deny: is written a second time, first at line 2",
         "u\tdeny", "/srv/private/"},
        {"[u]\nallow=/srv/\n[v]\n[u]\nallow2=/\n", "4 u -: is a section written a second time, first at line 1",
         "u\tallow2", "/"},
        // Headers the plain read drops or cuts.
        {"[u]\n[v] ; comment\nallow=/\n", "2 v -: is a section header followed by other text", "v\tallow", "/"},
        {"[u]\n[v]w]\nallow=/\n", "2 v -: is a section header holding", "v\tallow", "/"},
        {"[u]\n[]\nallow=/\n", "2  -: is a section header without a name", "\tallow", "/"},
        {"[u]\n[a\tb]\nallow=/\n", "2 u -: is a section header holding a TAB", "u\tallow", "/"},
        // Values that a reader cuts: at a ";" or "#" without a blank before
        // it, after a closing quote, at a quote that is not closed.
        {"[kxsd]\npasswd=Pw#Admin-1x\n", "2 kxsd passwd: holds \"#\" in its value, where a reader ends the value: "
         "quote the value", "kxsd\tpasswd", "Pw"},
        {"[u]\nallow=/srv/#pub/\n", "2 u allow: holds \"#\"", "u\tallow", "/srv/"},
        {"[u]\ndeny=*.pem;*.key\n", "2 u deny: holds \";\"", "u\tdeny", "*.pem"},
        {"[kxsd]\naddr=127.0.0.1;::1 ; two\n", "2 kxsd addr: holds \";\"", "kxsd\taddr", "127.0.0.1"},
        {"[u]\npasswd=#secret\n", "2 u passwd: holds \"#\"", "u\tpasswd", ""},
        {"[u]\nk =;x\n", "2 u k: holds \";\"", "u\tk", ""},
        {"[kxsd]\npasswd=\"ab\"cdefgh\n", "2 kxsd passwd: has text after its closing quote, which a reader drops",
         "kxsd\tpasswd", "ab"},
        {"[u]\ndeny=\"*.key\", /srv/alice/private/\n", "2 u deny: has text after its closing quote", "u\tdeny",
         "*.key"},
        {"[u]\ndeny='*.key';x\n", "2 u deny: has text after its closing quote", "u\tdeny", "*.key"},
        {"[u]\npasswd=\"open\n", "2 u passwd: opens a quote (\") that it does not close", "u\tpasswd", "open"},
        // Characters that other readers take otherwise: a CR inside a line
        // (editors and Python's RawConfigParser begin a new line there: a
        // deny rule, then a key), in a comment too, and other control
        // characters but TAB, C1 ones and the Unicode line separators.
        {"[u]\ndeny=/srv/private/\rwrite_enable=0\nallow=/srv/\n", "2 u deny: holds a carriage return (CR) inside "
         "its line, where other readers (editors, Python's RawConfigParser) begin a new line", "u\tdeny",
         "/srv/private/\rwrite_enable=0"},
        {"[u]\nallow=/dev/loop*\r, /dev/sd*\n", "2 u allow: holds a carriage return", "u\tallow",
         "/dev/loop*\r, /dev/sd*"},
        {"[u]\n; old\rreadonly=1\n", "2 u -: holds a carriage return", "u\treadonly", "<absent>"},
        {"[u]\nallow=/srv/\x1b[2K/\n", "2 u allow: holds the control character 0x1B, which other readers take "
         "otherwise", "u\tallow", "/srv/\x1b[2K/"},
        {"[u]\n\x0c\nallow=/\n", "2 u -: holds the control character 0x0C", "u\tallow", "/"},
        {"[u]\nallow=/srv/\x7f/\n", "2 u allow: holds the control character 0x7F", "u\tallow", "/srv/\x7f/"},
        {"[u]\nallow=/srv/a\xc2\x85write=1\n", "2 u allow: holds the control character U+0085", "u\tallow",
         "/srv/a\xc2\x85write=1"},
        {"[u]\nallow=/srv/a\xe2\x80\xa8write=1\n", "2 u allow: holds the line separator U+2028", "u\tallow",
         "/srv/a\xe2\x80\xa8write=1"},
        // A section header or key line indented more than the key line
        // before it: configparser reads it as more of that value.
        {"[u]\ndeny=/srv/a/\n  allow=/\n", "3 u allow: is indented more than the key line before it (deny, line 2), "
         "where Python's RawConfigParser reads it as more of that key's value: indent it no more than that line",
         "u\tallow", "/"},
        {"[u]\ndeny=/srv/a/\n\n\t[v]\nallow=/\n", "4 v -: is indented more than the key line before it (deny, line 2)",
         "v\tallow", "/"},
        {"[u]\ndeny=/srv/a/\n  /srv/b/\n", "3 u /srv/b/: is indented more than the key line before it", "u\tdeny",
         "/srv/a/"},
        // Names and values that configparser keeps otherwise.
        {"[ alice ]\npasswd=x\n", "1 alice -: is a section header with a blank inside its brackets, which other "
         "readers (Python's RawConfigParser) keep in the name: write [alice]", "alice\tpasswd", "x"},
        {"[u]\ndeny=/srv/a/\xc2\xa0\n", "2 u deny: has a Unicode blank (such as U+00A0) at an end of its value, "
         "which Python's RawConfigParser drops", "u\tdeny", "/srv/a/\xc2\xa0"},
        {"[u]\ndeny\xe3\x80\x80=/srv/a/\n", "2 u deny\xe3\x80\x80: has a Unicode blank (such as U+00A0) at an "
         "end of its key", "u\tdeny\xe3\x80\x80", "/srv/a/"},
        {"[u]\ndeny='/srv/a/'\n", "2 u deny: is written in single quotes", "u\tdeny", "/srv/a/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Told told;
        auto d = parse_strict(c.text, &told);
        ASSERT_TRUE(d);
        ASSERT_EQ(told.faults.size(), 1u) << ::testing::PrintToString(told.faults);
        EXPECT_EQ(told.faults[0].rfind(c.fault, 0), 0u) << told.faults[0];
        if (c.value) {
            EXPECT_STREQ(get(d.get(), c.key), c.value);
        } else {
            EXPECT_GE(dictionary_find(d.get(), c.key), 0);
        }
    }
}

// The caller's rule per key for ";" and "#": a key read whole (a path, a
// rule, a password, a list) refuses a comment after its value on its line,
// where some readers end the value and others read on ("/srv/Project #1/"
// cut to "/srv/Project" leaves a deny rule that meets nothing); after a
// number a comment stays one; a key without a rule keeps the plain rule.
// Each refusal says how the value is written for that key.
TEST(IniParserTest, StrictReadTakesTheCallersRuleForCommentMarks) {
    static std::vector<std::string> asked;
    static std::string written;
    const conf_mark_proc_t rule = [](void*, const char* section, const char* key, const char* value,
                                     int quote) -> conf_mark_rule_t {
        asked.push_back(std::string(section) + ":" + key);
        written = quote ? std::string(1, static_cast<char>(quote)) + value : std::string(value);
        if (strcmp(key, "rule") == 0) return {1, nullptr};
        if (strcmp(key, "list") == 0) return {1, nullptr, "separate rules with ','"};
        if (strcmp(key, "pw") == 0) return {1, "a password holds none"};
        if (strcmp(key, "num") == 0) return {0, "a number holds none"};
        return {0, nullptr};
    };
    const std::string after_blank = " after a blank in its value, where a reader ends the value (a comment) and others "
                                    "read on";
    const std::string own_line = "put the comment on a line of its own";
    const std::string quotes = " is written in quotes, which Python's RawConfigParser keeps as part of the value; quotes "
                               "serve to keep a \";\" or \"#\", and ";
    const struct {
        const char* text;     // after "[u]\n"
        std::string fault;    // "" for none
        const char* value;    // of u:<key>
        const char* written;  // the value the rule is asked with, after its quote
    } cases[] = {
        {"rule=/srv/share/Project #1/\n",
         "2 u rule: holds \"#\"" + after_blank + ": quote the value (\"...\") to keep the \"#\", or " + own_line,
         "/srv/share/Project", "/srv/share/Project #1/"},
        {"rule=*.key ; *.pem\n", "2 u rule: holds \";\"" + after_blank + ": quote the value", "*.key", "*.key ; *.pem"},
        {"rule=C# code/\n", "2 u rule: holds \"#\" in its value, where a reader ends the value: quote the value "
         "(\"...\") to keep it, or " + own_line, "C", "C# code/"},
        {"rule=#pub/\n", "2 u rule: holds \"#\" in its value, where a reader ends the value: quote the value", "",
         "#pub/"},
        {"rule= ; none yet\n",
         "2 u rule: holds only a comment after \"=\", which other readers take as the value: " + own_line, "",
         "; none yet"},
        {"list=*.key;*.pem\n", "2 u list: holds \";\" in its value, where a reader ends the value: separate rules "
         "with ','", "*.key", "*.key;*.pem"},
        {"list=*.key ; *.pem\n", "2 u list: holds \";\"" + after_blank + ": separate rules with ','", "*.key",
         "*.key ; *.pem"},
        {"pw=Pw1 #2\n", "2 u pw: holds \"#\"" + after_blank + ", and a password holds none: " + own_line, "Pw1",
         "Pw1 #2"},
        {"pw=Pw#Admin\n",
         "2 u pw: holds \"#\" in its value, where a reader ends the value, and a password holds none: " + own_line,
         "Pw", "Pw#Admin"},
        {"num=1#2\n", "2 u num: holds \"#\" in its value, where a reader ends the value, and a number holds none: "
         "write a blank before a comment", "1", "1#2"},
        // Quotes where the key's value never holds a mark, and single
        // quotes anywhere: kept in the value by other readers.
        {"pw=\"Pw1\"\n", "2 u pw:" + quotes + "a password holds none: write it without quotes", "Pw1", "\"Pw1"},
        {"num=\"6688\" ; the port\n", "2 u num:" + quotes + "a number holds none", "6688", "\"6688"},
        {"rule='*.key ; *.pem'\n", "2 u rule: is written in single quotes, which other readers (git config, Python's "
         "RawConfigParser) keep as part of the value: write it in double quotes (\"...\")", "*.key ; *.pem",
         "'*.key ; *.pem"},
        // Read as written.
        {"num=6688 ; the plain port\n", "", "6688", "6688 ; the plain port"},
        {"num= ; the default\n", "", "", "; the default"},
        {"rule=\"/srv/share/Project #1/\" ; the project\n", "", "/srv/share/Project #1/", "\"/srv/share/Project #1/"},
        {"list=\"*.key;*.pem\"\n", "", "*.key;*.pem", "\"*.key;*.pem"},
        {"pw=Pw1\n# the main password\n", "", "Pw1", "Pw1"},
        {"other=a b # a comment\n", "", "a b", "a b # a comment"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string text = std::string("[u]\n") + c.text;
        const std::string key = std::string(c.text).substr(0, std::string(c.text).find('='));
        asked.clear();
        Told told;
        DictPtr d(ini_parse_text_strict(text.c_str(), Told::note, &told, rule));
        ASSERT_TRUE(d);
        EXPECT_EQ(asked, std::vector<std::string>{"u:" + key});
        EXPECT_EQ(written, c.written);
        if (c.fault.empty()) {
            EXPECT_EQ(told.faults, std::vector<std::string>{});
        } else {
            ASSERT_EQ(told.faults.size(), 1u) << ::testing::PrintToString(told.faults);
            EXPECT_EQ(told.faults[0].rfind(c.fault, 0), 0u) << told.faults[0];
        }
        EXPECT_STREQ(get(d.get(), ("u\t" + key).c_str()), c.value);
        // Without a rule, a comment after a blank stays one everywhere.
        Told plain_rule;
        DictPtr p(ini_parse_text_strict(text.c_str(), Told::note, &plain_rule));
        ASSERT_TRUE(p);
        const bool cut_inside = strstr(c.text, "C#") || strstr(c.text, "Pw#") || strstr(c.text, "1#") ||
                                strstr(c.text, "=#") || strstr(c.text, "=*.key;") || strstr(c.text, "='");
        EXPECT_EQ(plain_rule.faults.size(), cut_inside ? 1u : 0u) << ::testing::PrintToString(plain_rule.faults);
    }
}

// A text without faults reads the same strictly and plainly (comments,
// quotes, blank lines and keys before the first header included), and the
// strict read tells where each section and key stands.
TEST(IniParserTest, StrictReadOfAWellWrittenText) {
    const std::string text =
        "; head\n"
        "top = 1\n"
        "\n"
        "[kxsd]\n"
        "  # indented\n"
        "user = admin ; inline comment\n"
        "addr = \"127.0.0.1; ::1\"\n"
        "rule = \"\\srv\\share\\\"\n"
        "empty =\n"
        "[users]\n"
        "alice=pw\n"
        "note = a b # a comment after a blank\n"
        "quoted = \"x;y#z\"\t; a comment after the quotes\n"
        "none = ;nothing but a comment\n"
        "inner = say \"hi\"\n";
    Told told;
    auto strict = parse_strict(text, &told);
    auto plain = parse(text);
    ASSERT_TRUE(strict);
    ASSERT_TRUE(plain);
    EXPECT_EQ(told.faults, std::vector<std::string>{});
    const std::vector<std::string> entries = {"2  top", "4 kxsd -", "6 kxsd user", "7 kxsd addr", "8 kxsd rule",
                                              "9 kxsd empty", "10 users -", "11 users alice",
                                              "12 users note", "13 users quoted", "14 users none",
                                              "15 users inner"};
    EXPECT_EQ(told.entries, entries);
    EXPECT_EQ(dump(strict.get()), dump(plain.get()));
    EXPECT_STREQ(get(strict.get(), "kxsd\trule"), "\\srv\\share\\");
    EXPECT_STREQ(get(strict.get(), "users\tnote"), "a b");
    EXPECT_STREQ(get(strict.get(), "users\tquoted"), "x;y#z");
    EXPECT_STREQ(get(strict.get(), "users\tnone"), "");
    EXPECT_STREQ(get(strict.get(), "users\tinner"), "say \"hi\"");
    EXPECT_EQ(strict->n, plain->n);
    for (int32_t i = 0; i < plain->size; ++i) {
        if (!plain->key[i]) continue;
        EXPECT_STREQ(get(strict.get(), plain->key[i]), get(plain.get(), plain->key[i])) << plain->key[i];
    }
    EXPECT_EQ(ini_parse_text_strict(text.c_str(), nullptr, nullptr), nullptr) << "a strict read tells someone";
}

// A line longer than a reader takes is named in a strict read with its
// length, the limit and the key (or section) as far as it was read; the
// read goes on after it. The plain read fails as a whole.
TEST(IniParserTest, StrictReadNamesALineTooLong) {
    const std::string limit = ", where a line of this file holds at most 1022: shorten it";
    struct Case {
        std::string text;
        std::string fault;
        const char* key;  // an entry read after the long line, and its value
        const char* value;
    } const cases[] = {
        {"[u]\nallow=" + std::string(1100, 'a') + "\ndeny=/srv/\n", "2 u allow: is 1106 characters long" + limit,
         "u\tdeny", "/srv/"},
        {"[u]\r\nallow=" + std::string(1016, 'a') + "\r\ndeny=/srv/\r\n", "2 u allow: is 1023 characters long (its CR before the line feed counted)" + limit,
         "u\tdeny", "/srv/"},
        {"[u]\n; " + std::string(1030, 'c') + "\ndeny=/srv/\n", "2 u -: is 1032 characters long" + limit, "u\tdeny",
         "/srv/"},
        {"[u]\n" + std::string(1030, 'k') + "=1\ndeny=/srv/\n", "2 u -: is 1032 characters long" + limit, "u\tdeny",
         "/srv/"},
        // The lines after a long header stand under what was read of its
        // name, which is told with the fault.
        {"[u]\ndeny=/srv/\n[v" + std::string(1030, 'v') + "]\nwrite=1\n",
         "3 v" + std::string(1021, 'v') + " -: is 1033 characters long" + limit, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault.substr(0, 40));
        EXPECT_EQ(parse(c.text), nullptr);
        Told told;
        auto d = parse_strict(c.text, &told);
        ASSERT_TRUE(d);
        ASSERT_EQ(told.faults.size(), 1u) << ::testing::PrintToString(told.faults);
        EXPECT_EQ(told.faults[0], c.fault);
        if (c.key) {
            EXPECT_STREQ(get(d.get(), c.key), c.value);
        }
    }
    Told told;
    auto d = parse_strict("[u]\ndeny=/srv/\n[v" + std::string(1030, 'v') + "]\nwrite=1\n", &told);
    ASSERT_TRUE(d);
    EXPECT_STREQ(get(d.get(), ("v" + std::string(1021, 'v') + "\twrite").c_str()), "1");
    EXPECT_STREQ(get(d.get(), "u\twrite"), "<absent>");
}

// Indentation as Python's RawConfigParser reads it: a line is more of the
// value before it only when it is indented more than the key line before
// it (the first key of a section sets the level). The strict read refuses
// exactly those lines, and reads every other as RawConfigParser does: a
// file indented throughout (as smb.conf and testparm write it), indented
// headers, comments and blank lines. So with a ":" in a key, where
// RawConfigParser ends the key.
TEST(IniParserTest, StrictReadRefusesTheIndentationConfigparserReadsAsMoreOfAValue) {
    if (!text_oracle::tool_available("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
    struct Case {
        const char* text;
        const char* fault;  // the start of the one fault told, "" for none
    } const cases[] = {
        {"  [u]\n  deny = /srv/a/\n  allow = /srv/b/\n\n  [v]\n  deny = /srv/c/\n", ""},
        {"[global]\n\tworkgroup = WORKGROUP\n\tlog level = 1\n\n[share]\n\tpath = /srv/share\n\tread only = no\n", ""},
        {"\t[u]\n\tdeny=/srv/a/\n\n\t# a comment\n\tallow=/srv/b/\n", ""},
        {"[u]\n    deny=/srv/a/\n  allow=/srv/b/\nwrite=1\n", ""},
        {"[u]\ndeny=/srv/a/\n    # an indented comment\n\n        ; another\nallow=/srv/b/\n", ""},
        {"[u]\n deny=/srv/a/\n\tallow=/srv/b/\n", ""},
        {"[u]\n  [v]\nallow=/srv/b/\n", ""},
        {"  [u]\ndeny=/srv/a/\n[v]\n      allow=/srv/b/\n", ""},
        {"[u]\ndeny=/srv/a/\n  allow=/srv/b/\n", "3 u allow: is indented more than the key line before it (deny, line 2)"},
        {"[u]\n  deny=/srv/a/\n    allow=/srv/b/\n", "3 u allow: is indented more than the key line before it"},
        {"[u]\ndeny=/srv/a/\n\n\t[v]\nallow=/srv/b/\n", "4 v -: is indented more than the key line before it"},
        {"  [u]\ndeny=/srv/a/\n  [v]\nallow=/srv/b/\n", "3 v -: is indented more than the key line before it"},
        {"[u]\n deny=/srv/a/\n\tallow=/srv/b/\n  write=1\n", "4 u write: is indented more than the key line before "
         "it (allow, line 3)"},
        {"[u]\ndeny=/srv/a/\n  # a comment\n  allow=/srv/b/\n", "4 u allow: is indented more than the key line"},
        {"[u]\ndeny=/srv/a/\n  /srv/b/\n", "3 u /srv/b/: is indented more than the key line before it"},
        // A ":" ends a key for RawConfigParser as "=" does.
        {"[u]\nallow=/srv/a:b/\n", ""},
        {"[u]\nallow:x=/srv/a/\n", "2 u allow:x: holds \":\" in its key, where Python's RawConfigParser ends the key"},
    };
    text_oracle::TempDir dir;
    std::string args;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto path = dir.path() / ("c" + std::to_string(i) + ".ini");
        text_oracle::write_file(path, cases[i].text);
        args += " '" + path.string() + "'";
    }
    // One "F" line per file, then "E" and the section, key and value in
    // hexadecimal, or "X" and the error.
    const std::string oracle =
        "import configparser, sys\n"
        "for path in sys.argv[1:]:\n"
        "    print('F')\n"
        "    p = configparser.RawConfigParser()\n"
        "    p.optionxform = str\n"
        "    try:\n"
        "        p.read(path, encoding='utf-8')\n"
        "    except Exception as e:\n"
        "        print('X', type(e).__name__)\n"
        "        continue\n"
        "    h = lambda t: t.encode().hex() or '-'\n"
        "    for s in p.sections():\n"
        "        print('E', h(s), '-', '-')\n"
        "        for k, v in p.items(s):\n"
        "            print('E', h(s), h(k), h(v))\n";
    std::string out;
    ASSERT_EQ(text_oracle::run_python_status(oracle, "", &out, args), 0) << out;
    std::vector<std::vector<std::string>> theirs;
    for (const std::string& line : text_oracle::split_lines(out)) {
        if (line == "F") {
            theirs.emplace_back();
        } else if (!theirs.empty()) {
            std::istringstream words(line.substr(2));
            std::string section, key, value;
            words >> section >> key >> value;
            auto text = [](const std::string& h) { return h == "-" ? std::string() : text_oracle::from_hex(h); };
            theirs.back().push_back(line[0] == 'X' ? line
                                                   : text(section) + (key == "-" ? "" : "\t" + text(key) + "=" + text(value)));
        }
    }
    ASSERT_EQ(theirs.size(), std::size(cases)) << out;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.text);
        Told told;
        DictPtr d(ini_parse_file_strict((dir.path() / ("c" + std::to_string(i) + ".ini")).c_str(), Told::note, &told));
        ASSERT_TRUE(d);
        std::vector<std::string> ours;
        for (int32_t j = 0; j < d->size; ++j) {
            if (!d->key[j]) continue;
            ours.push_back(d->val[j] ? std::string(d->key[j]) + "=" + d->val[j] : std::string(d->key[j]));
        }
        std::sort(ours.begin(), ours.end());
        std::sort(theirs[i].begin(), theirs[i].end());
        if (!*c.fault) {
            EXPECT_EQ(told.faults, std::vector<std::string>{});
            EXPECT_EQ(ours, theirs[i]);
            continue;
        }
        ASSERT_EQ(told.faults.size(), 1u) << ::testing::PrintToString(told.faults);
        EXPECT_EQ(told.faults[0].rfind(c.fault, 0), 0u) << told.faults[0];
        EXPECT_NE(ours, theirs[i]) << "refused, though RawConfigParser reads it as this reader does";
    }
}

// The strict read of a file sees its bytes as they stand: a NUL inside a
// line, and a CR wherever it lies (the stream's text mode would drop one
// that begins a buffer fill); a CR LF or a last lone CR ends a line.
TEST(IniParserTest, StrictReadOfAFileSeesEveryByte) {
    text_oracle::TempDir dir;
    const auto path = dir.path() / "users.ini";
    const std::string head = "[u]\n";
    const std::string rule = "deny=/srv/private/";
    std::string pad;
    while (head.size() + pad.size() + rule.size() + 40 < kxfile_bsize()) pad += "; padding of the first buffer\n";
    pad += std::string(kxfile_bsize() - head.size() - pad.size() - rule.size() - 1, '#') + "\n";
    ASSERT_EQ(head.size() + pad.size() + rule.size(), kxfile_bsize());
    const int rule_line = 2 + static_cast<int>(std::count(pad.begin(), pad.end(), '\n'));
    struct Case {
        std::string text;
        std::string fault;  // "" for none
    } const cases[] = {
        {head + pad + rule + "\rwrite_enable=0\nallow=/srv/\n",
         std::to_string(rule_line) + " u deny: holds a carriage return"},
        {head + "deny=/srv/a/" + std::string(1, '\0') + "/srv/b/\nallow=/srv/\n",
         "2 u deny: holds the control character 0x00"},
        {head + "allow=/srv/\r\ndeny=/srv/a/\r\n", ""},
        {head + "allow=/srv/\ndeny=/srv/a/\r", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        text_oracle::write_file(path, c.text);
        Told told;
        DictPtr d(ini_parse_file_strict(path.c_str(), Told::note, &told));
        ASSERT_TRUE(d);
        if (c.fault.empty()) {
            EXPECT_EQ(told.faults, std::vector<std::string>{});
            EXPECT_STREQ(get(d.get(), "u\tdeny"), "/srv/a/");
        } else {
            ASSERT_EQ(told.faults.size(), 1u) << ::testing::PrintToString(told.faults);
            EXPECT_EQ(told.faults[0].rfind(c.fault, 0), 0u) << told.faults[0];
        }
        EXPECT_STREQ(get(d.get(), "u\tallow"), "/srv/");
    }
}

TEST(IniParserTest, PhysicalLineLimit) {
    const std::string k = "[s]\nk=";
    struct Case {
        std::string text;
        size_t value_len;  // 0: the whole load fails
    } const cases[] = {
        {k + std::string(1020, 'v') + "\n", 1020},  // 1022 characters before the line feed
        {k + std::string(1021, 'v') + "\n", 0},
        {k + std::string(1020, 'v'), 1020},  // last line without its line feed
        {k + std::string(600, 'v') + "\\\n" + std::string(420, 'w') + "\n", 1020},
        {k + std::string(600, 'v') + "\\\n" + std::string(421, 'w') + "\n", 0},
    };
    for (const auto& c : cases) {
        auto d = parse(c.text);
        ASSERT_EQ(d != nullptr, c.value_len != 0) << c.text.size();
        if (d) {
            EXPECT_EQ(strlen(get(d.get(), "s\tk")), c.value_len);
        }
    }
}

TEST(IniParserTest, FileWithByteOrderMarkAndCrLf) {
    text_oracle::TempDir dir;
    const auto path = dir.path() / "crlf.ini";
    text_oracle::write_file(path, "\xEF\xBB\xBF[s]\r\nk = v\r\n; c\r\nj = w\r\n");
    DictPtr d(ini_parse_file(path.c_str()));
    ASSERT_TRUE(d);
    EXPECT_STREQ(get(d.get(), "s\tk"), "v");
    EXPECT_STREQ(get(d.get(), "s\tj"), "w");
    EXPECT_STREQ(d->comment[dictionary_find(d.get(), "s\tj")], "; c\n");
    // The strict read too: the mark and CR LF line ends are no faults.
    Told told;
    DictPtr strict(ini_parse_file_strict(path.c_str(), Told::note, &told));
    ASSERT_TRUE(strict);
    EXPECT_EQ(told.faults, std::vector<std::string>{});
    EXPECT_EQ(dump(strict.get()), dump(d.get()));
}

// A text of the byte order mark and little else: the strict read finds
// the lines, entries and tail the plain read finds.
TEST(IniParserTest, ByteOrderMarkWithLittleAfterIt) {
    for (const std::string after : {"", "\r", "\n", "\r\n", "\r\n[s]\nk=v\n", "\n\n"}) {
        const std::string text = "\xEF\xBB\xBF" + after;
        DictPtr plain(ini_parse_text(text.c_str()));
        Told told;
        DictPtr strict = parse_strict(text, &told);
        ASSERT_TRUE(plain && strict) << testing::PrintToString(after);
        EXPECT_EQ(told.faults, std::vector<std::string>{}) << testing::PrintToString(after);
        EXPECT_EQ(dump(strict.get()), dump(plain.get())) << testing::PrintToString(after);
        EXPECT_EQ(std::string(strict->tail ? strict->tail : "-"), std::string(plain->tail ? plain->tail : "-"))
            << testing::PrintToString(after);
    }
}

TEST(IniParserTest, UnopenableFiles) {
    text_oracle::TempDir dir;
    const auto dat = dir.path() / "conf.DAT";
    text_oracle::write_file(dat, "[s]\nk = v\n");
    g_errors.clear();
    iniparser_set_error_callback(capture_errors);
    EXPECT_EQ(ini_parse_file(dat.c_str()), nullptr);  // no content hook
    const auto missing = dir.path() / "missing.ini";
    EXPECT_EQ(ini_parse_file(missing.c_str()), nullptr);
    iniparser_set_error_callback(nullptr);
    EXPECT_EQ(g_errors, "iniparser: cannot open " + missing.string() + "\n");
}

TEST(IniParserTest, DumpFormat) {
    const std::string text =
        "top = hidden\n"
        "; head comment\n"
        "[Main]\n"
        "a = 1\n"
        "# about b\n"
        "b = \"x ; y\"\n"
        "\n"
        "[other]\n"
        "c=\n"
        "[third]\n"
        "; tail\n";
    auto d = parse(text);
    ASSERT_TRUE(d);
    const std::string expected =
        "; head comment\n"
        "[Main]\n"
        "a=1\n"
        "# about b\n"
        "b=\"x ; y\"\n"
        "\n"
        "[other]\n"
        "c=\n"
        "\n"
        "[third]\n"
        "; tail\n";
    EXPECT_EQ(dump(d.get()), expected);
    // The written form reads back to itself.
    auto again = parse(expected);
    ASSERT_TRUE(again);
    EXPECT_EQ(dump(again.get()), expected);
}

TEST(IniParserTest, DumpWithoutSectionsAndEmpty) {
    auto d = parse("a = 1\nb = 2\n");
    ASSERT_TRUE(d);
    EXPECT_EQ(dump(d.get()), "\ta = 1\n\tb = 2\n");
    auto empty = parse("; only a comment\n");
    ASSERT_TRUE(empty);
    EXPECT_EQ(iniparser_dump_str(empty.get()), nullptr);
    // Without a tail the written text ends with one empty line.
    auto notail = parse("[s]\nk=v");
    EXPECT_EQ(dump(notail.get()), "[s]\nk=v\n\n");
}

TEST(IniParserTest, ValueQuoting) {
    struct Case {
        const char* value;
        int quote;
    } const cases[] = {
        {"", 0},
        {"plain value", 0},
        {"a=b:c", 0},
        {"say \"hi\" now", 0},
        {" lead", '"'},
        {"trail\t", '"'},
        {"a;b", '"'},
        {"a#b", '"'},
        {"C:\\dir\\", '"'},
        {"\"quoted\"", '\''},
        {"'single'", '"'},
        {"\"", '\''},
        {" it's \"both\" ", -1},
        {"line\nfeed", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(iniparser_value_quote(c.value), c.quote) << c.value;
}

// An entry read from a line with a comment after it can look like a section
// header once written, or end in a backslash that would join the next line:
// its value is quoted, or, when no quote fits, the entry is left out rather
// than turned into a section or merged with the next entry.
TEST(IniParserTest, EntriesThatWouldChangeOtherLines) {
    auto d = parse("[s]\n[k = v] ; c\n[j = x\"'y] ; c\nb = x\"y'z \\ ; c\nafter = 1\n");
    ASSERT_TRUE(d);
    EXPECT_STREQ(get(d.get(), "s\t[k"), "v]");
    EXPECT_STREQ(get(d.get(), "s\t[j"), "x\"'y]");
    EXPECT_STREQ(get(d.get(), "s\tb"), "x\"y'z \\");
    const std::string text = dump(d.get());
    EXPECT_EQ(text, "[s]\n[k=\"v]\"\nafter=1\n\n");
    auto again = parse(text);
    ASSERT_TRUE(again);
    EXPECT_STREQ(get(again.get(), "s\t[k"), "v]");
    EXPECT_STREQ(get(again.get(), "s\tafter"), "1");
}

// Values that the plain text form would change or break read back unchanged.
TEST(IniParserTest, HostileValuesRoundTrip) {
    std::vector<std::string> values = {
        "  both ends  ", "; starts a comment", "# also", "mid;dle#", "ends with backslash\\", "\\",
        "\"dq\"", "'sq'", "\"", "'", "''", "\"\"", "x = y", "[not a section]", "\ttab\t", "caf\xc3\xa9 \xe2\x82\xac",
        "a\rb",
    };
    std::mt19937 rng(7);
    const auto tokens = text_oracle::byte_tokens(' ', '~');
    for (auto& s : text_oracle::random_strings(rng, tokens, 300, 20)) values.push_back(s);

    DictPtr d(dictionary_new(0));
    ASSERT_EQ(dictionary_set(d.get(), "s", nullptr, nullptr), 0);
    std::vector<std::string> kept;
    for (size_t i = 0; i < values.size(); ++i) {
        if (iniparser_value_quote(values[i].c_str()) < 0) continue;
        const std::string key = "s\tk" + std::to_string(i);
        ASSERT_EQ(dictionary_set(d.get(), key.c_str(), values[i].c_str(), nullptr), 0);
        kept.push_back(key);
    }
    ASSERT_GT(kept.size(), 250u);
    const std::string text = dump(d.get());
    auto back = parse(text);
    ASSERT_TRUE(back);
    for (const auto& key : kept) EXPECT_STREQ(get(back.get(), key.c_str()), get(d.get(), key.c_str())) << key;
    // What the driver saves reads strictly as written, but for the lines
    // that a file that protects does not hold: a value in single quotes
    // (one that needs quotes and holds a double one) or with a CR.
    Told told;
    auto strict = parse_strict(text, &told);
    ASSERT_TRUE(strict);
    std::vector<std::string> refused;
    for (const auto& key : kept) {
        const char* v = get(d.get(), key.c_str());
        if (iniparser_value_quote(v) == '\'' || strchr(v, '\r')) refused.push_back(key.substr(2));
    }
    ASSERT_EQ(told.faults.size(), refused.size()) << ::testing::PrintToString(told.faults);
    for (size_t i = 0; i < refused.size(); ++i) {
        EXPECT_NE(told.faults[i].find(" s " + refused[i] + ": "), std::string::npos) << told.faults[i];
        EXPECT_TRUE(told.faults[i].find("single quotes") != std::string::npos ||
                    told.faults[i].find("carriage return") != std::string::npos) << told.faults[i];
    }
    for (const auto& key : kept) {
        if (std::find(refused.begin(), refused.end(), key.substr(2)) != refused.end()) continue;
        EXPECT_STREQ(get(strict.get(), key.c_str()), get(d.get(), key.c_str())) << key;
    }
}
