// The line editor's pieces without a terminal: key decoding, search
// patterns, the history ring and its listing, completion records, the
// shell's completion callback and the colour sequences. The editor on a
// terminal is tested through the driver (test_line_pty.py, test_line_tmux.py).
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "libsh/libsh.h"
#include "libsh/libsh_line.h"
#include "libsh/line_imp.h"

namespace {

// An in-memory input for the decoder: `at` is the index of the next unread byte, so after a decode
// it also tells how much was consumed.
struct bytes_t {
    std::string data;
    size_t at = 0;
};

// The cast keeps bytes from 0x80 up positive where char is signed. At the end `at` stays put, so
// further calls give LINE_READ_EOF again.
int next_byte(void* arg) {
    auto* b = static_cast<bytes_t*>(arg);
    return b->at < b->data.size() ? static_cast<unsigned char>(b->data[b->at++]) : LINE_READ_EOF;
}

TEST(LineKeys, SequencesDecode) {
    struct row_t {
        const char* bytes;
        int key;
        size_t left;  // bytes after the key
    };
    // Input that ends inside a sequence must give LINE_READ_EOF, not a partial key. A second ESC
    // in front adds LK_ALT to a plain sequence, but one that already carries a modifier decodes to
    // LK_UNKNOWN. Literals such as "\x1b" "b" are split because a hex escape takes every hex digit
    // that follows it.
    const row_t rows[] = {
        {"a", 'a', 0},
        {"\x7f", 127, 0},
        {"\x1b[A", LK_UP, 0},
        {"\x1b[D", LK_LEFT, 0},
        {"\x1b[H", LK_HOME, 0},
        {"\x1b[F", LK_END, 0},
        {"\x1b[1~", LK_HOME, 0},
        {"\x1b[2~", LK_INSERT, 0},
        {"\x1b[3~", LK_DELETE, 0},
        {"\x1b[4~", LK_END, 0},
        {"\x1b[5~", LK_PGUP, 0},
        {"\x1b[6~", LK_PGDN, 0},
        {"\x1b[7~", LK_UNKNOWN, 0},
        {"\x1b[1;5A", LK_CTRL | LK_UP, 0},
        {"\x1b[1;3C", LK_ALT | LK_RIGHT, 0},
        {"\x1b[1;5H", LK_CTRL | LK_HOME, 0},
        {"\x1b[1;3F", LK_ALT | LK_END, 0},
        {"\x1b[3;5~", LK_CTRL | LK_DELETE, 0},
        {"\x1b[3;3~", LK_ALT | LK_DELETE, 0},
        {"\x1b[1;2A", LK_UNKNOWN, 0},  // Shift: only 3 and 5 count
        {"\x1b[20~x", LK_UNKNOWN, 1},   // read to its final byte
        {"\x1b[?1;2cx", LK_UNKNOWN, 1},
        {"\x1bOP", LK_F1, 0},
        {"\x1bOS", LK_F4, 0},
        {"\x1b[[B", LK_F2, 0},
        {"\x1bOA", LK_CTRL | LK_UP, 0},
        {"\x1bOD", LK_CTRL | LK_LEFT, 0},
        {"\x1bOx", LK_UNKNOWN, 0},
        {"\x1b" "b", LK_ALT | 'b', 0},
        {"\x1b" "B", LK_ALT | 'b', 0},
        {"\x1b=", LK_ALT | '=', 0},
        {"\x1b\x7f", LK_ALT | 127, 0},
        {"\x1b\b", LK_ALT | 127, 0},
        {"\x1b\x1b\x7f", LK_ALT | 127, 0},
        {"\x1b\x1b[D", LK_ALT | LK_LEFT, 0},
        {"\x1b\x1b[3~", LK_ALT | LK_DELETE, 0},
        {"\x1b\x1b[1;5D", LK_UNKNOWN, 0},
        {"\x1b\x1bx", LK_UNKNOWN, 0},
        {"\x1b", LINE_READ_EOF, 0},
        {"\x1b[1;", LINE_READ_EOF, 0},
        {"", LINE_READ_EOF, 0},
    };
    for (const row_t& r : rows) {
        SCOPED_TRACE(testing::PrintToString(std::string(r.bytes)));
        bytes_t b{r.bytes};
        EXPECT_EQ(line_key_decode(next_byte, &b), r.key);
        // Checks that the decoder neither stops early nor eats the next key: "\x1b[20~x" has 6
        // bytes, 5 belong to the sequence, so 1 is left.
        EXPECT_EQ(b.data.size() - b.at, r.left);
    }
}

TEST(LineHistory, Patterns) {
    struct row_t {
        const char* pattern;
        const char* line;
        bool match;
    };
    // Every term must occur in the line, in any order and regardless of case; a leading '-' means
    // it must not occur. Quotes make blanks part of the term, so "from t" misses a line with two
    // blanks there. Empty terms exclude nothing, and a quote left open is accepted.
    const row_t rows[] = {
        {"select", "SELECT a FROM t", true},
        {"select -order", "select a from t order by a", false},
        {"select -order", "select a from t", true},
        {"\"from t\"", "select a from t", true},
        {"\"from t\"", "select a from  t", false},
        {"-\"order by\" select", "select a order  by", true},
        {"-\"order by\" select", "select a order by", false},
        {"a b c", "c b a", true},
        {"a b c", "c a", false},
        {"", "anything", true},
        {"- \"\"", "anything", true},
        {"\"unclosed word", "an unclosed word", true},
    };
    for (const row_t& r : rows) {
        SCOPED_TRACE(std::string(r.pattern) + " / " + r.line);
        EXPECT_EQ(line_pattern_match(r.pattern, r.line), r.match);
    }
}

// Returns the text the listing writes to a temporary file and stores the call's result in *count.
// Text past 4096 bytes would be cut off.
std::string listing(int numbered, const char* pattern, int* count) {
    FILE* f = tmpfile();
    *count = libsh_history_show(f, numbered, pattern, 0, 0);
    std::string out(4096, '\0');
    // A stream must be repositioned between writing and reading; this also goes back to the start
    // of the listing.
    rewind(f);
    out.resize(fread(out.data(), 1, out.size(), f));
    fclose(f);
    return out;
}

TEST(LineHistory, RingAndListing) {
    // The history is shared by the whole process, so the test empties it before relying on counts
    // and slots.
    libsh_history_clear();
    // Only three of these are kept: the repeated "one", the "history" command and the empty line
    // are not stored. Nor is the next line, whose length leaves no room for a terminator.
    for (const char* line : {"one", "one", "history", "", "two words", "three"}) line_history_add(line);
    line_history_add(std::string(LIBSH_HISTORY_LINE_SIZE, 'x').c_str());
    EXPECT_EQ(line_history_count(), 3u);
    int count = 0;
    EXPECT_EQ(listing(1, nullptr, &count), "   1  one\n   2  two words\n   3  three\n");
    EXPECT_EQ(count, 3);
    // "one" has no t, and "two words" has one but is excluded by -words, which leaves "three".
    EXPECT_EQ(listing(0, "t -words", &count), "three\n");
    EXPECT_EQ(count, 1);
    // The index-th match's slot + 1, or 0 past the matches.
    EXPECT_EQ(libsh_history_show(nullptr, 0, "o", 2, 0), 2);
    // Only "one" and "two words" contain an o, so there is no third match.
    EXPECT_EQ(libsh_history_show(nullptr, 0, "o", 3, 0), 0);

    libsh_history_clear();
    // Entries are numbered from 0 since the clear, so "line45" is number 44. After 300 additions
    // the ring holds the last 256, numbers 44 to 299; 43 has been overwritten and 300 is not yet
    // in use.
    for (int i = 1; i <= 300; ++i) line_history_add(("line" + std::to_string(i)).c_str());
    std::string line;
    EXPECT_EQ(line_history_oldest(), 44u);
    ASSERT_TRUE(line_history_get(44, &line));
    EXPECT_EQ(line, "line45");
    EXPECT_FALSE(line_history_get(43, &line));
    EXPECT_FALSE(line_history_get(300, &line));
    // "line300" is number 299, in slot 299 % 256 = 43, and the result is that slot + 1 = 44, the
    // same as 300 % 256.
    EXPECT_EQ(libsh_history_show(nullptr, 0, "line300", 1, 0), 300 % LIBSH_HISTORY_LINES);
    libsh_history_clear();
    EXPECT_EQ(line_history_count(), 0u);
}

TEST(LineComplete, RecordLimits) {
    auto rec = std::make_unique<libsh_complete_t>();
    const std::string long_word(100, 'w');
    const std::string long_help(300, 'h');
    // Overlong word and help are cut to their field size less one, which keeps room for the
    // terminator.
    libsh_complete_add(rec.get(), long_word.c_str(), 1, long_help.c_str(), 2);
    EXPECT_EQ(strlen(rec->items[0].word), LIBSH_COMPLETE_WORD_SIZE - 1);
    EXPECT_EQ(strlen(rec->items[0].help), LIBSH_COMPLETE_HELP_SIZE - 1);
    // Additions to a full record are dropped and the count stays at the limit. A null help is
    // stored as an empty string.
    for (int i = 0; i < 2000; ++i) libsh_complete_add(rec.get(), "x", 0, nullptr, 0);
    EXPECT_EQ(rec->count, LIBSH_COMPLETE_MAX);
    EXPECT_STREQ(rec->items[1].help, "");
}

class ShellComplete : public testing::Test {
protected:
    static void SetUpTestSuite() {
        const libsh_init_args args = {"kxsd>"};
        libsh_init(&args);
    }

    std::vector<std::string> words(const char* line) {
        // A new record for each call keeps candidates from piling up; pointers into the previous
        // record's items end here.
        rec_ = std::make_unique<libsh_complete_t>();
        libsh_complete(line, rec_.get());
        std::vector<std::string> out;
        for (int i = 0; i < rec_->count; ++i) out.push_back(rec_->items[i].word);
        return out;
    }

    // Kept after words() returns so that a test can check the colours and help of the latest
    // completion.
    std::unique_ptr<libsh_complete_t> rec_;
};

TEST_F(ShellComplete, CommandsAndItems) {
    using v = std::vector<std::string>;
    struct row_t {
        const char* line;
        v words;
    };
    // The order of the candidates is compared too. A trailing blank starts the next word: "show m"
    // would complete to memory, while "show m " asks for a second argument and gets nothing. Words
    // match by prefix regardless of case, so "S" finds show, set and source.
    const row_t rows[] = {
        {"sh", {"show"}},
        {"S", {"show", "set", "source"}},
        {"p", {"pwd", "pipe_run"}},
        {"show ", {"info", "memory", "llog", "dvar"}},
        {"show M", {"memory"}},
        {"show m ", {}},
        {"call t", {"thread_except", "tlog"}},
        {"set ", {"log.level"}},
        {"set log", {"log.level"}},
        {"set log.level ", {"verb", "dbg", "info", "noti", "warn", "err", "crit"}},
        {"set log.level e", {"err"}},
        {"set nothing ", {}},
        {"set log.level err x", {}},
        {"pwd ", {}},
        {"nocmd x", {}},
    };
    for (const row_t& r : rows) {
        SCOPED_TRACE(r.line);
        EXPECT_EQ(words(r.line), r.words);
    }
}

TEST_F(ShellComplete, CommandColoursAndHelp) {
    const std::vector<std::string> all = words("");
    int builtins = 0;
    libsh_builtin_cmds(&builtins);
    // An empty line offers every builtin. This is an assertion because the checks below index into
    // the items.
    ASSERT_EQ(static_cast<int>(all.size()), builtins);
    EXPECT_EQ(rec_->items[0].word_color, 132u);
    EXPECT_EQ(rec_->items[0].help_color, 7u);
    EXPECT_EQ(rec_->items[1].help_color, 8u);
    EXPECT_EQ(rec_->items[8].word_color, 135u);
    EXPECT_STREQ(rec_->items[0].help, "Show the status of the program");
    // This replaces rec_, so items[0] is now the first argument of show, which has its own colour
    // and no help.
    words("show ");
    EXPECT_EQ(rec_->items[0].word_color, 134u);
    EXPECT_STREQ(rec_->items[0].help, "");
}

// Colour 0 gives no sequence at all; the others begin with a reset so that earlier attributes do
// not carry over. In 0x8204 the low byte 0x04 gives foreground 33 and the next byte 0x82 gives
// background 101, with underline last.
TEST(LineColor, Sequences) {
    EXPECT_EQ(line_color_seq(0), "");
    EXPECT_EQ(line_color_seq(131), "\033[m\033[92m");
    EXPECT_EQ(line_color_seq(7), "\033[m\033[36m");
    EXPECT_EQ(line_color_seq(0x8204 | LIBSH_COLOR_UNDERLINE), "\033[m\033[33m\033[101m\033[4m");
}

}  // namespace
