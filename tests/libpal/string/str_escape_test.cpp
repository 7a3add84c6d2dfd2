/*
 * Checks the escape and unescape functions in two ways: tables of fixed inputs with their exact
 * outputs, and random inputs whose results a Python script judges. The random tests seed their own
 * generator, send one line per input to the script in a single run, and match the answers to the
 * inputs by position. Most of those lines carry the bytes as hex, so that newlines, NULs and
 * broken UTF-8 survive the trip. Where a call is expected to fail or to log, a LogCapture is put
 * in scope before the call and searched afterwards. Each test owns its buffers, and heap results
 * are released with os_free, often through take().
 */
#include "libpal/string/str_escape.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "libpal/basic/pl_alloc.h"
#include "libpal/string/str_vector.h"
#include "support/text_oracle.h"
#include "support/log_capture.h"

using namespace text_oracle;

namespace {

// A null pointer becomes the visible text "(null)", because building a std::string from null is
// undefined. It also lets a comparison with "" tell an allocated empty text from a null result.
std::string str(const char* s) { return s ? std::string(s) : std::string("(null)"); }

// Takes ownership of an os_malloc'd text.
std::string take(char* s) {
    // The copy has to come before the free, since s points into released memory afterwards.
    std::string r = str(s);
    os_free(s);
    return r;
}

// Tokens of the tricky inputs: control characters, quotes, backslashes,
// separators, blanks, DEL, non-ASCII UTF-8.
std::vector<std::string> tricky_tokens() {
    // The printable range already holds the quote, backslash, comma and percent sign; the list
    // below adds each of them a second time.
    std::vector<std::string> t = byte_tokens(0x20, 0x7E);
    // A multi-byte character is one token, so these strings contain whole UTF-8 sequences. Broken
    // sequences come from the raw byte strings that oracle_inputs adds.
    for (const char* s : {"\x01", "\x08", "\t", "\n", "\x0b", "\x0c", "\r", "\x1b", "\x1f", "\x7f", "\"", "\\",
                          ",", "%", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xce\xa9"})
        t.emplace_back(s);
    return t;
}

// Inputs of a Python oracle: strings of the tricky tokens, then strings of
// raw bytes from first_byte to 255.
std::vector<std::string> oracle_inputs(unsigned seed, int first_byte, size_t raw_count, size_t raw_tokens) {
    // The fixed seed gives the same inputs on each run, so a failing string can be reproduced.
    std::mt19937 rng(seed);
    auto inputs = random_strings(rng, tricky_tokens(), 300, 20);
    // A caller that hands its inputs on as C strings has to start at byte 1, because a NUL would
    // cut the text short. A caller that passes a length can start at 0.
    auto raw = random_strings(rng, byte_tokens(first_byte, 255), raw_count, raw_tokens);
    inputs.insert(inputs.end(), raw.begin(), raw.end());
    return inputs;
}

// Runs an oracle that answers "ok" (or why not) for each of count input lines.
void expect_python_ok(const char* script, const std::string& lines, size_t count) {
    std::string out;
    // A failed ASSERT leaves only this helper and not the test that called it, so both callers
    // make it their last statement.
    ASSERT_TRUE(run_python(script, lines, &out));
    const auto rows = split_lines(out);
    // Comparing the counts first catches a script that stopped halfway; otherwise the missing rows
    // would pass unnoticed.
    ASSERT_EQ(count, rows.size());
    // A row other than "ok" holds the script's own account of the failure, which the mismatch then
    // prints.
    for (const auto& r : rows) EXPECT_EQ("ok", r);
}

// ---- percent escapes --------------------------------------------------------

TEST(UrlArgsEscape, Table) {
    // Hex digits are written in upper case ("=" gives %3D), and bytes above 0x7F are escaped one
    // by one, so the two bytes C3 A9 give %C3%A9. A blank becomes %20, not a plus sign.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"a b", "a%20b"},
        {"&", "%26"},
        {"=", "%3D"},
        {"+", "%2B"},
        {"\xc3\xa9", "%C3%A9"},
        {"/:@,~", "/:@,~"},
        {"#%;?", "%23%25%3B%3F"},
        {"\x7f\x01\x1f", "%7F%01%1F"},
        {"", ""},
    };
    for (const auto& c : cases) {
        char out[64];
        ASSERT_EQ(0, str_escape_url_args(c.in, out, sizeof out)) << c.in;
        EXPECT_STREQ(c.out, out) << c.in;
        EXPECT_EQ(c.out, take(str_escape_url_args_alloc(c.in)));
        // With a null output the function only measures, and its result counts the terminator: "a
        // b" gives "a%20b", five characters, so 6.
        EXPECT_EQ(strlen(c.out) + 1, str_escape_uri_imp(nullptr, c.in, strlen(c.in), str_url_args_escape_set));
    }
}

TEST(UrlArgsEscape, OutputMustHoldTheTerminator) {
    LogCapture cap;
    char out[8] = "junk";
    EXPECT_EQ(0, str_escape_url_args("a b", out, 6));  // "a%20b" and its NUL
    EXPECT_STREQ("a%20b", out);
    // The buffer still holds "a%20b" from the call above, so reading "" next shows that a failing
    // call clears the output and leaves neither stale nor cut text.
    EXPECT_EQ(-1, str_escape_url_args("a b", out, 5));
    EXPECT_STREQ("", out);
    EXPECT_TRUE(cap.contains("expr[rlen<=bsize]: chk_assert failed"));
}

// Python's quote with every printable character but # % & + ; = ? declared
// safe escapes exactly our set; its unquote reads our output back.
TEST(UrlArgsEscape, MatchesPythonQuoteAndUnquote) {
    if (!tool_available("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
    std::mt19937 rng(11);
    // Tokens start at byte 1 because the inputs are passed on through c_str().
    auto inputs = random_strings(rng, byte_tokens(1, 255), 300, 24);
    inputs.push_back("");
    inputs.push_back("a+b=c&d;e?f#g%h i/j:k@l,m~n");
    std::string lines;
    // The leading x keeps the line of an empty input from being blank; the script drops it with
    // line[1:].
    for (const auto& s : inputs) lines += "x" + to_hex(s) + "\n";
    // Each answer has two columns parted by a tab: the text quoted with our safe set, then the
    // text quoted with an empty safe set.
    const char* script = R"PY(
import sys, urllib.parse
safe = ''.join(chr(c) for c in range(0x21, 0x7f) if chr(c) not in '#%&+;=?')
for line in sys.stdin.read().splitlines():
    b = bytes.fromhex(line[1:])
    print(urllib.parse.quote(b, safe=safe) + '\t' + urllib.parse.quote(b, safe=''))
)PY";
    std::string out;
    ASSERT_TRUE(run_python(script, lines, &out));
    const auto rows = split_lines(out);
    ASSERT_EQ(inputs.size(), rows.size());
    for (size_t i = 0; i < inputs.size(); ++i) {
        const std::string& in = inputs[i];
        // A tab in the input is quoted as %09, so the first tab in a row can only be the separator
        // between the columns.
        const std::string expect = rows[i].substr(0, rows[i].find('\t'));
        const std::string all_quoted = rows[i].substr(rows[i].find('\t') + 1);
        // The worst case is three characters for each input byte, plus the terminator.
        std::vector<char> buf(in.size() * 3 + 1);
        ASSERT_EQ(0, str_escape_url_args(in.c_str(), buf.data(), buf.size()));
        EXPECT_EQ(expect, buf.data()) << to_hex(in);

        // Decoding our output and Python's fully quoted text gives the input.
        std::vector<char> dec(buf.size());
        // The decoder wants room for the length of its input plus one. The escaped text in buf
        // meets that bound, so a second buffer of the same size is enough.
        ASSERT_EQ(0, str_unescape_url_args(buf.data(), dec.data(), dec.size()));
        EXPECT_EQ(in, dec.data()) << to_hex(in);
        // This column also escapes characters that our own encoder leaves alone, such as "/" and
        // ":", so the decoder is tested on sequences it would not get from our output.
        std::vector<char> dec2(all_quoted.size() + 1);
        ASSERT_EQ(0, str_unescape_url_args(all_quoted.c_str(), dec2.data(), dec2.size()));
        EXPECT_EQ(in, dec2.data()) << to_hex(in);
    }
}

TEST(PercentDecode, Table) {
    // A percent sign whose next character is no hex digit is dropped and that character is copied
    // as it stands, so "%%41" gives "%41" and not "%A". If only the second digit is bad, all three
    // characters go: "x%4zy" gives "xy". A plus sign is not turned into a blank. The two decoders
    // differ at a question mark: the uri form stops right after the first one, even when it was
    // written as %3F, so "/p%3Fq=%20" gives "/p?" there and "/p?q= " in the other.
    struct Case {
        const char* in;
        const char* url_args;
        const char* uri;
    } cases[] = {
        {"%2B", "+", "+"},
        {"%2b", "+", "+"},
        {"a+b", "a+b", "a+b"},
        {"%zz", "zz", "zz"},
        {"x%4zy", "xy", "xy"},
        {"a%", "a", "a"},
        {"a%4", "a", "a"},
        {"%%41", "%41", "%41"},
        {"%41%42", "AB", "AB"},
        {"%C3%A9", "\xc3\xa9", "\xc3\xa9"},
        {"/a%20b?x=%20y", "/a b?x= y", "/a b?"},
        {"/p%3Fq=%20", "/p?q= ", "/p?"},
        {"/p%3fq", "/p?q", "/p?"},
        {"/a%?b", "/a?b", "/a?"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        // The buffer has exactly the size the decoders ask for and is filled with '#', so a
        // missing terminator would show up in the comparison.
        std::vector<char> out(strlen(c.in) + 1, '#');
        ASSERT_EQ(0, str_unescape_url_args(c.in, out.data(), out.size())) << c.in;
        EXPECT_STREQ(c.url_args, out.data()) << c.in;
        // Filling it again keeps the second decoder from passing on what the first one left
        // behind.
        std::fill(out.begin(), out.end(), '#');
        ASSERT_EQ(0, str_unescape_uri(c.in, out.data(), out.size())) << c.in;
        EXPECT_STREQ(c.uri, out.data()) << c.in;
    }
}

TEST(PercentDecode, RefusesNullTextAndShortOutput) {
    LogCapture cap;
    char out[4] = "zzz";
    EXPECT_EQ(-1, str_unescape_url_args(nullptr, out, sizeof out));
    EXPECT_STREQ("", out);
    // The call above has just cleared the buffer, so it needs new contents before the next
    // clearing can be seen.
    strcpy(out, "zzz");
    // The check goes by the input and not by the result: "%41%" needs 4 + 1 = 5 bytes and is
    // refused with 4, although the decoded "A" would fit.
    EXPECT_EQ(-1, str_unescape_uri("%41%", out, sizeof out));  // needs strlen + 1 bytes
    EXPECT_STREQ("", out);
    EXPECT_TRUE(cap.contains("expr[len<=bsize]: chk_assert failed"));
    // A null output is refused with -1 even though the given size would be large enough.
    EXPECT_EQ(-1, str_unescape_uri("a", nullptr, 8));
}

// ---- backslash escapes ------------------------------------------------------

TEST(BackslashUnescape, Table) {
    struct Case {
        const char* in;
        // A std::string, because several decoded texts contain a NUL byte, which a C string
        // comparison would stop at.
        std::string out;
        const char* message;  // expected log text, or NULL for none
    } cases[] = {
        {"\\101", "A", nullptr},
        {"\\x41", "A", nullptr},
        {"\\x", std::string(1, '\0'), nullptr},
        {"\\q", "q", "unknown escape sequence: '\\q'"},
        {"\\\x01", "\x01", "unknown escape sequence: '\\x1'"},
        {"\\a\\b\\t\\n\\v\\f\\r\\e", "\a\b\t\n\v\f\r\x1b", nullptr},
        {"\\\\\\\"\\'\\?", "\\\"'?", nullptr},
        {"\\0", std::string(1, '\0'), nullptr},
        {"\\0012", "\x01" "2", nullptr},
        {"\\777", "\xff", nullptr},
        {"\\x4142", "B", nullptr},
        {"\\u00e9\\U41", "\xe9" "A", nullptr},
        {"plain \"text\"", "plain \"text\"", nullptr},
        {"ab\\", "ab", "unknown escape sequence: '\\x0'"},
        {"runs \\t between \\n escapes", "runs \t between \n escapes", nullptr},
    };
    for (const auto& c : cases) {
        // A new capture for each case, so that a message from an earlier row can't satisfy or
        // spoil the log check of this one.
        LogCapture cap;
        char out[32];
        size_t len = 0;
        str_unescape_cstr_buf(c.in, out, sizeof out, &len);
        // The reported length counts the terminator, hence len - 1. Going by the length instead of
        // strlen keeps NUL bytes inside the text in the comparison.
        EXPECT_EQ(c.out, std::string(out, len - 1)) << c.in;
        if (c.message) {
            EXPECT_TRUE(cap.contains(c.message)) << c.in << " log: " << cap.text();
        } else {
            EXPECT_FALSE(cap.contains("unknown escape")) << c.in;
        }

        size_t alen = 0;
        char* a = str_unescape_cstr_alloc(c.in, &alen);
        if (c.out.empty()) {
            EXPECT_EQ(nullptr, a);
        } else {
            ASSERT_NE(nullptr, a);
            EXPECT_EQ(c.out, std::string(a, alen - 1)) << c.in;
        }
        os_free(a);

        std::string inplace = c.in;
        size_t ilen = 0;
        // Decoding over the source works because the decoded texts here are no longer than their
        // escaped form, so writing does not overtake reading.
        str_unescape_cstr(inplace.data(), &ilen);
        EXPECT_EQ(c.out, std::string(inplace.data(), ilen - 1)) << c.in;

        // Into the same buffer, starting before the text.
        std::string moved = std::string("..") + c.in;
        size_t mlen = 0;
        // The source starts two bytes behind the destination in the same buffer. The call returns
        // the destination, and the length again includes the terminator.
        EXPECT_EQ(moved.data(), str_unescape_cstr_move(moved.data() + 2, moved.data(), &mlen));
        EXPECT_EQ(c.out, std::string(moved.data(), mlen - 1)) << c.in;
    }
}

TEST(BackslashUnescape, GetChrKeepsWideValuesAndEnds) {
    const char* text = "\\777x";
    // Octal 777 is 7*64 + 7*8 + 7 = 511, returned whole, whereas the buffer forms store only its
    // low byte. The result has to stay an int, as -1 marks the end.
    EXPECT_EQ(511, str_unescape_get_chr(&text));
    EXPECT_EQ('x', str_unescape_get_chr(&text));
    EXPECT_EQ(-1, str_unescape_get_chr(&text));
    // Asking again at the end gives -1 again, so the text pointer was not moved past the
    // terminator.
    EXPECT_EQ(-1, str_unescape_get_chr(&text));
}

TEST(BackslashUnescape, BufferTooSmall) {
    LogCapture cap;
    char out[8] = "zzzzzzz";
    size_t len = 0;
    str_unescape_cstr_buf("a\\tcd", out, 4, &len);  // 4 bytes decoded + NUL
    EXPECT_STREQ("", out);
    // After a failure the length is 1, which counts just the terminator. A caller that computes
    // len - 1 then gets 0, the same as for the null text below.
    EXPECT_EQ(1u, len);
    EXPECT_TRUE(cap.contains("blen=4 error: too small"));

    str_unescape_cstr_buf("a\\tcd", out, 5, &len);
    EXPECT_STREQ("a\tcd", out);
    EXPECT_EQ(5u, len);

    str_unescape_cstr_buf(nullptr, out, sizeof out, &len);
    EXPECT_STREQ("", out);
    EXPECT_EQ(1u, len);
}

TEST(BackslashUnescape, UnquoteRemovesOnePairOfQuotes) {
    EXPECT_EQ("a\tb", take(str_unquote_cstr("\"a\\tb\"")));
    // Only the outermost pair goes: the text inside keeps its own quotes.
    EXPECT_EQ("\"x\"", take(str_unquote_cstr("\"\"x\"\"")));
    // There is no opening quote here, so nothing is stripped; the escaped quote at the end is
    // simply decoded.
    EXPECT_EQ("a\"", take(str_unquote_cstr("a\\\"")));
    // An empty text gives a null pointer, so a caller has to check the result before using it.
    EXPECT_EQ(nullptr, str_unquote_cstr(""));
}

TEST(BackslashEscape, Table) {
    // Only NUL, backslash and the five controls \b \t \n \f \r are escaped here; quotes, other
    // control bytes and UTF-8 go through raw. A NUL is normally \0, but before an octal digit it
    // is written in full as \000. The digit 8 is not octal, so "\08" needs no padding.
    struct Case {
        std::string in;
        const char* out;
    } cases[] = {
        {"\t", "\\t"},
        {"\\", "\\\\"},
        {"\"\x01\x1b\x7f", "\"\x01\x1b\x7f"},
        {"\b\n\f\r", "\\b\\n\\f\\r"},
        {std::string("a\0b", 3), "a\\0b"},
        {std::string("\0" "1", 2), "\\0001"},  // \01 would read back as one byte
        {std::string("\0" "8", 2), "\\08"},
        {std::string("x\0", 2), "x\\0"},
        {"\xc3\xa9", "\xc3\xa9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.out, take(str_escape_tab_alloc_n(c.in.data(), c.in.size()))) << to_hex(c.in);
        // Measuring, with a null output and size 0, returns the size including the terminator. A
        // call that writes returns the number of characters without it, so the two results differ
        // by one.
        EXPECT_EQ(strlen(c.out) + 1, str_escape_tab_imp(c.in.data(), c.in.size(), nullptr, 0));
    }
    // A null text gives an allocated empty string; a null result would have come out of take() as
    // "(null)".
    EXPECT_EQ("", take(str_escape_tab_alloc(nullptr)));
    EXPECT_EQ("", take(str_escape_tab_alloc("")));
    char out[8] = "zz";
    EXPECT_STREQ("", str_escape_tab_buf(nullptr, out, sizeof out));
}

TEST(BackslashEscape, BoundedOutputFailsEmpty) {
    LogCapture cap;
    char out[16];
    // "a\tb" escapes to 4 characters.
    EXPECT_EQ(4u, str_escape_tab_imp("a\tb", 3, out, 5));
    EXPECT_STREQ("a\\tb", out);
    EXPECT_STREQ("a\\tb", str_escape_tab_buf("a\tb", out, 5));
    EXPECT_FALSE(cap.contains("buf_size="));
    // A result of 0 is the failure here, since the text is not empty. The output is cleared, and
    // the log names both the given and the needed size.
    EXPECT_EQ(0u, str_escape_tab_imp("a\tb", 3, out, 4));
    EXPECT_STREQ("", out);
    EXPECT_TRUE(cap.contains("buf_size=4 need_size=5"));
    strcpy(out, "zz");
    EXPECT_STREQ("zz", str_escape_tab_buf("a", out, 0));  // no room: nothing written
}

// The measure equals the written size, our reader gives the bytes back, and
// so does Python's reading of C-style escapes.
TEST(BackslashEscape, RoundTripsThroughOurReaderAndPython) {
    if (!tool_available("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
    std::mt19937 rng(12);
    std::vector<std::string> tokens = byte_tokens(0, 255);
    // The backslash, x and digits get extra entries beside the full byte range, as they are what
    // can make a neighbouring escape read differently. A NUL before 0, 1 or 7 needs the long form;
    // before 8 it does not.
    for (const char* t : {"\\", "0", "1", "7", "8", "x"}) tokens.emplace_back(t);
    // Added as a one-byte std::string, since in the list above a NUL literal would count as an
    // empty text.
    tokens.emplace_back(std::string(1, '\0'));
    auto inputs = random_strings(rng, tokens, 300, 20);
    std::string lines;
    std::vector<std::string> escaped;
    for (const auto& in : inputs) {
        const size_t need = str_escape_tab_imp(in.data(), in.size(), nullptr, 0);
        std::vector<char> exact(need);
        // The output has exactly the measured size, so a measure that came out too small would
        // fail here.
        ASSERT_EQ(need - 1, str_escape_tab_imp(in.data(), in.size(), exact.data(), exact.size()));
        std::vector<char> unbounded(need);
        // Size 0 with a real buffer means no bound at all, so the caller must have measured first.
        // str_escape_tab_buf treats size 0 differently and writes nothing.
        ASSERT_EQ(need - 1, str_escape_tab_imp(in.data(), in.size(), unbounded.data(), 0));
        EXPECT_EQ(std::string(exact.data()), std::string(unbounded.data()));
        // Reading the result as a C string loses nothing, since each NUL of the input has become
        // an escape.
        escaped.emplace_back(exact.data());

        size_t len = 0;
        char* back = str_unescape_cstr_alloc(escaped.back().c_str(), &len);
        // A null result stands for an empty text here; otherwise len - 1 bytes are compared, NULs
        // included.
        EXPECT_EQ(in, back ? std::string(back, len - 1) : std::string()) << to_hex(in);
        os_free(back);
        lines += "x" + to_hex(escaped.back()) + "\n";
    }
    const char* script = R"PY(
import sys, codecs
for line in sys.stdin.read().splitlines():
    print('x' + codecs.escape_decode(bytes.fromhex(line[1:]))[0].hex())
)PY";
    std::string out;
    ASSERT_TRUE(run_python(script, lines, &out));
    const auto rows = split_lines(out);
    ASSERT_EQ(inputs.size(), rows.size());
    for (size_t i = 0; i < inputs.size(); ++i) EXPECT_EQ(inputs[i], from_hex(rows[i].substr(1))) << escaped[i];
}

TEST(BackslashEscape, ZzList) {
    LogCapture cap;
    char out[64];
    const char list[] = "a\0b\0";  // plus the array's own NUL: a, b, end
    // The array has five bytes, a NUL b NUL NUL, and all of them are escaped, including both
    // closing NULs.
    EXPECT_STREQ("a\\0b\\0\\0", str_escape_tab_zz_buf(list, sizeof list, out, sizeof out));

    // An item that begins with a digit stays apart from the separator.
    const char digits[] = "a\0" "17\0";
    // The six bytes a NUL 1 7 NUL NUL give \000 before the 17. Written as \0 the separator would
    // run into the digits, and \017 would read back as one byte.
    EXPECT_STREQ("a\\00017\\0\\0", str_escape_tab_zz_buf(digits, sizeof digits, out, sizeof out));
    size_t len = 0;
    char back[16];
    str_unescape_cstr_buf(out, back, sizeof back, &len);
    // Decoding gives back the six bytes of the array plus a terminator of its own, so len is 7.
    ASSERT_EQ(sizeof digits, len - 1);
    EXPECT_EQ(0, memcmp(back, digits, sizeof digits));
    // The list length leaves out the two closing NULs: 6 - 2 = 4, for a, NUL, 1 and 7.
    EXPECT_EQ(static_cast<long>(sizeof digits) - 2, str_zz_len(back, sizeof back));

    EXPECT_STREQ("\\0\\0", str_escape_tab_zz_buf("\0", 2, out, sizeof out));
    // A null list is written just like an empty one, and neither of them logs a message.
    EXPECT_STREQ("\\0\\0", str_escape_tab_zz_buf(nullptr, 0, out, sizeof out));
    EXPECT_FALSE(cap.contains("not zz end"));

    const char open_list[] = {'a', 'b', '\0', 'c', 'd'};  // no double NUL
    // A list without its double NUL is not escaped at all but replaced by the empty list. The
    // message quotes the text up to the first NUL, "ab".
    EXPECT_STREQ("\\0\\0", str_escape_tab_zz_buf(open_list, sizeof open_list, out, sizeof out));
    EXPECT_TRUE(cap.contains("[ab] error: not zz end"));
}

// ---- JSON and CSV -------------------------------------------------------------

TEST(JsonEscape, Table) {
    struct Case {
        std::string in;
        const char* out;
    } cases[] = {
        {"\x01", "\\u0001"},
        {"\x1f", "\\u001F"},
        {std::string(1, '\0'), "\\u0000"},
        {"/", "/"},
        {"\x7f\xc3\xa9", "\x7f\xc3\xa9"},
        {"\"\\", "\\\"\\\\"},
        {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
        {"\x0b\x1b", "\\u000B\\u001B"},
    };
    for (const auto& c : cases) {
        // The same convention as in the tab form: the measure counts the terminator, the writing
        // call does not. The byte 1 measures 7 and then returns 6.
        const size_t need = str_escape_json_imp(c.in.data(), c.in.size(), nullptr, 0);
        EXPECT_EQ(strlen(c.out) + 1, need);
        std::vector<char> out(need);
        EXPECT_EQ(need - 1, str_escape_json_imp(c.in.data(), c.in.size(), out.data(), out.size()));
        EXPECT_STREQ(c.out, out.data()) << to_hex(c.in);
    }
    char out[8] = "zz";
    EXPECT_STREQ("", str_escape_json(nullptr, out, sizeof out));
    EXPECT_STREQ("\\\"", str_escape_json("\"", out, sizeof out));
    EXPECT_EQ("", take(str_escape_json_alloc("")));
    EXPECT_EQ("a\\nb", take(str_escape_json_alloc("a\nb")));
}

TEST(JsonEscape, BoundedOutputFailsEmpty) {
    LogCapture cap;
    char out[8];
    EXPECT_STREQ("", str_escape_json("a\x01", out, 7));  // needs 8
    EXPECT_TRUE(cap.contains("buf_size=7 need_size=8"));
    EXPECT_STREQ("a\\u0001", str_escape_json("a\x01", out, 8));
}

// json.loads reads our output back, and json.dumps writes the same text
// (its \u00xx digits in lowercase). Invalid UTF-8 travels as Python's
// surrogate escapes.
TEST(JsonEscape, MatchesPythonJson) {
    if (!tool_available("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
    // Byte 0 is left out because str_escape_json_alloc takes a C string without a length.
    const auto inputs = oracle_inputs(13, 1, 100, 20);
    std::string lines;
    for (const auto& in : inputs) {
        char* e = str_escape_json_alloc(in.c_str());
        ASSERT_NE(nullptr, e);
        lines += "x" + to_hex(in) + " x" + to_hex(e) + "\n";
        os_free(e);
    }
    // Reading the text back shows that the meaning is kept, and comparing it with json.dumps shows
    // that the spelling is the same. The slice [1:-1] removes the quotes dumps puts around its
    // text, and ensure_ascii=False keeps non-ASCII characters raw, as our form does.
    const char* script = R"PY(
import sys, json, re
for line in sys.stdin.read().splitlines():
    a, b = line.split(' ')
    src = bytes.fromhex(a[1:]).decode('utf-8', 'surrogateescape')
    ours = bytes.fromhex(b[1:]).decode('utf-8', 'surrogateescape')
    theirs = re.sub(r'\\u00([0-9a-f]{2})', lambda m: '\\u00' + m.group(1).upper(),
                    json.dumps(src, ensure_ascii=False)[1:-1])
    ok = json.loads('"' + ours + '"') == src and theirs == ours
    print('ok' if ok else 'FAIL ' + repr(src) + ' ours=' + repr(ours) + ' python=' + repr(theirs))
)PY";
    expect_python_ok(script, lines, inputs.size());
}

TEST(CsvEscape, Table) {
    // Only a comma causes wrapping in quotes. An inner quote gets a backslash instead of being
    // doubled, and a newline becomes the two characters \n, so a field stays on one line.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"a,b", "\"a,b\""},
        {"ab", "ab"},
        {"a\"b", "a\\\"b"},
        // The escaped text of a field that begins with a quote begins with a
        // backslash, so a comma still wraps it.
        {"\"a,b\"", "\"\\\"a,b\\\"\""},
        {"x\n,y", "\"x\\n,y\""},
    };
    for (const auto& c : cases) {
        char out[64];
        EXPECT_STREQ(c.out, str_escape_csv(c.in, out, sizeof out)) << c.in;
        EXPECT_EQ(c.out, take(str_escape_csv_alloc(c.in)));
    }
    char out[8] = "zz";
    EXPECT_STREQ("", str_escape_csv(nullptr, out, sizeof out));
    EXPECT_EQ("", take(str_escape_csv_alloc("")));

    // The bare imp with the measured length: exactly L + 3 bytes for a,b.
    char imp[6];
    EXPECT_STREQ("\"a,b\"", str_escape_csv_imp("a,b", 3, imp, 3));
}

TEST(CsvEscape, OutputMustHoldQuotesEvenWithoutWrapping) {
    LogCapture cap;
    char out[8] = "zz";
    // Room for the two wrapping quotes is demanded before it is known to be needed. Unlike the
    // JSON and tab forms, this failure leaves the output as it was, so "zz" is still there.
    EXPECT_STREQ("zz", str_escape_csv("ab", out, 4));  // 2 + 3 needed
    EXPECT_TRUE(cap.contains("expr[dsize >= (nsize + 2)]: chk_assert failed"));
    EXPECT_STREQ("ab", str_escape_csv("ab", out, 5));
}

// Python's csv reader, told that a backslash escapes the next character,
// splits a line of our fields back into the original fields.
TEST(CsvEscape, RoundTripsThroughPythonCsv) {
    if (!tool_available("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
    std::mt19937 rng(14);
    // Control characters are left out: a newline is written as \n, which Python's reader with a
    // backslash as escape character would read back as a plain n.
    std::vector<std::string> tokens = byte_tokens(0x20, 0x7E);
    for (const char* s : {",", ",", "\"", "\\", " ", "\xc3\xa9", "\xe2\x82\xac"}) tokens.emplace_back(s);
    std::string lines;
    std::vector<std::vector<std::string>> rows_in;
    for (int r = 0; r < 100; ++r) {
        // Rows have one to five fields, as r % 5 runs from 0 to 4.
        auto fields = random_strings(rng, tokens, 1 + r % 5, 12);
        std::string line;
        for (size_t i = 0; i < fields.size(); ++i) {
            char* f = str_escape_csv_alloc(fields[i].c_str());
            ASSERT_NE(nullptr, f);
            line += (i ? "," : "") + std::string(f);
            os_free(f);
        }
        lines += line + "\n";
        rows_in.push_back(fields);
    }
    // A row whose only field is empty is a blank line, for which csv.reader yields an empty list;
    // "fields or ['']" turns that back into one empty field.
    const char* script = R"PY(
import sys, csv
for line in sys.stdin.read().splitlines():
    fields = next(csv.reader([line], escapechar='\\', doublequote=False, strict=True))
    fields = fields or ['']
    print(' '.join('x' + f.encode('utf-8').hex() for f in fields))
)PY";
    std::string out;
    ASSERT_TRUE(run_python(script, lines, &out));
    const auto rows = split_lines(out);
    ASSERT_EQ(rows_in.size(), rows.size());
    for (size_t r = 0; r < rows.size(); ++r) {
        std::vector<std::string> got;
        std::istringstream s(rows[r]);
        // The x in front of each field matters here, as >> skips blanks and would lose an empty
        // field.
        for (std::string f; s >> f;) got.push_back(from_hex(f.substr(1)));
        EXPECT_EQ(rows_in[r], got) << split_lines(lines)[r];
    }
}

// ---- echo escapes -------------------------------------------------------------

// ---- inert text ----------------------------------------------------------------

std::string ctl(const std::string& in) {
    // This measure leaves out the terminator, unlike the measures of the other escapers, so one
    // byte is added for it.
    std::string out(str_escape_ctl_len(in.data(), in.size()) + 1, '#');
    // The writer is given no output size, so the buffer must have been sized by str_escape_ctl_len
    // for the same bytes.
    const size_t n = str_escape_ctl(in.data(), in.size(), out.data());
    // EXPECT and not ASSERT, because ASSERT needs a function that returns void.
    EXPECT_EQ(out.size() - 1, n) << in;
    EXPECT_EQ('\0', out[n]);
    out.resize(n);
    return out;
}

TEST(CtlEscape, Table) {
    // Newline, return and tab get their letter, other controls \x and two lower-case hex digits.
    // Bytes that are not well-formed UTF-8 are escaped one by one, and so are both bytes of a C1
    // control: C2 9F is escaped, while C2 A0, just past the range, passes. Backslashes are not
    // escaped, so a written \n may stand for a newline or for the same two characters in the
    // source.
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain text, a path\\with\\backslashes", "plain text, a path\\with\\backslashes"},
        {"", ""},
        {"a\nb\rc\td", "a\\nb\\rc\\td"},
        {std::string("nul\0in", 6), "nul\\x00in"},
        {"\x1b]0;title\x07\x1b[2J", "\\x1b]0;title\\x07\\x1b[2J"},
        {"del\x7f", "del\\x7f"},
        // Well-formed UTF-8 passes: two, three and four bytes.
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        // C1 controls in UTF-8 (CSI U+009B, U+0085) and at the edges of the range.
        {"\xc2\x9b" "31m", "\\xc2\\x9b" "31m"},
        {"\xc2\x80\xc2\x9f\xc2\xa0", "\\xc2\\x80\\xc2\\x9f\xc2\xa0"},
        // Bytes outside well-formed UTF-8: a lone C1 byte, a lead without
        // its tail, overlong forms, a surrogate, above U+10FFFF, a cut
        // sequence at the end.
        {"\x9b" "2J", "\\x9b" "2J"},
        {"\xc3(", "\\xc3("},
        {"\xc0\xaf\xe0\x80\xaf", "\\xc0\\xaf\\xe0\\x80\\xaf"},
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"end\xe2\x82", "end\\xe2\\x82"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.out, ctl(c.in)) << to_hex(c.in);
        EXPECT_EQ(c.out.size(), str_escape_ctl_len(c.in.data(), c.in.size())) << to_hex(c.in);
    }
}

// Python's UTF-8 codec is the judge of well-formed text: for any bytes the
// form holds no control character (C0, DEL, C1), decodes as UTF-8, and
// reads back to the same bytes; text without such bytes is unchanged.
TEST(CtlEscape, InertForAnyBytesAsPythonSeesThem) {
    if (!tool_available("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
    // The range starts at byte 0, as ctl() passes a length and NUL bytes get through.
    const auto inputs = oracle_inputs(29, 0, 300, 24);
    std::string lines;
    for (const auto& in : inputs) lines += "x" + to_hex(in) + " x" + to_hex(ctl(in)) + "\n";
    // The test for clean text decodes twice: 'replace' puts U+FFFD where a byte is malformed and
    // 'ignore' drops it, so the two results agree only for well-formed input. Category Cc covers
    // C0, DEL and C1 in one check.
    const char* script = R"PY(
import sys, re, unicodedata
def back(t):
    out = bytearray()
    for m in re.finditer(rb'\\(x[0-9a-f]{2}|[nrt])|(.)', t, re.S):
        if m.group(2) is not None: out += m.group(2)
        elif m.group(1)[:1] == b'x': out.append(int(m.group(1)[1:], 16))
        else: out += {b'n': b'\n', b'r': b'\r', b't': b'\t'}[m.group(1)]
    return bytes(out)
for line in sys.stdin.read().splitlines():
    a, b = line.split(' ')
    src, ours = bytes.fromhex(a[1:]), bytes.fromhex(b[1:])
    try:
        text = ours.decode('utf-8')
    except UnicodeDecodeError:
        print('FAIL not utf-8 ' + repr(ours)); continue
    if any(unicodedata.category(ch) == 'Cc' for ch in text):
        print('FAIL control ' + repr(ours)); continue
    clean = not any(unicodedata.category(ch) == 'Cc' for ch in src.decode('utf-8', 'replace')) and \
        src.decode('utf-8', 'replace') == src.decode('utf-8', 'ignore')
    if clean and ours != src:
        print('FAIL changed ' + repr(src)); continue
    # Only a backslash that was in the source makes the reading ambiguous.
    if b'\\' not in src and back(ours) != src:
        print('FAIL round trip ' + repr(src) + ' ' + repr(ours)); continue
    print('ok')
)PY";
    expect_python_ok(script, lines, inputs.size());
}

TEST(EchoUnescape, Table) {
    // An octal escape takes up to three digits but stops before the value leaves a byte. For
    // "400", 40 octal is 32 and another digit would make 256, so two characters are consumed;
    // "377" is 255 and takes all three. An unknown letter or the end of the text gives the
    // backslash itself and consumes nothing, so the caller reads the q next as an ordinary
    // character.
    struct Case {
        const char* after_backslash;
        int value;
        int consumed;
    } cases[] = {
        {"400", 32, 2}, {"377", 255, 3}, {"101x", 65, 3}, {"7", 7, 1},     {"08", 0, 1},
        {"n", 10, 1},   {"a", 7, 1},     {"b", 8, 1},     {"f", 12, 1},    {"r", 13, 1},
        {"t", 9, 1},    {"v", 11, 1},    {"\\", 92, 1},   {"q", '\\', 0},  {"", '\\', 0},
    };
    for (const auto& c : cases) {
        const char* cur = c.after_backslash;
        EXPECT_EQ(c.value, str_echo_unescape_chr(&cur)) << c.after_backslash;
        // The function moves the pointer it is given, so the distance from the start is the number
        // of characters consumed.
        EXPECT_EQ(c.consumed, cur - c.after_backslash) << c.after_backslash;
    }
}

}  // namespace
