/*
 * Checks conversion between UTF-8, UTF-16 in both byte orders, UTF-32 and ASCII, along with the
 * wrappers for terminated strings, the single-character encoders and the lookup of code pages by
 * name. Known byte sequences come first, then the exact stopping point of each failure, then
 * random inputs compared with Python's answers. The converter moves the caller's pointers and
 * remaining counts as it works, so the tests look at those as well as at the result. The convert
 * helper hides that bookkeeping and reduces a failed or partial conversion to "ERR".
 */
#include "libpal/string/str_charset.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "support/text_oracle.h"

namespace {

// Converts a whole input; "ERR" unless every byte was converted.
std::string convert(int from, int to, const std::string& in) {
    const char* ip = in.data();
    size_t il = in.size();
    // Four output bytes per input byte cover the widest growth, one ASCII byte becoming one UTF-32
    // unit, so lack of room cannot be mistaken for bad input.
    std::string out(in.size() * 4 + 8, '\0');
    char* op = out.data();
    size_t ol = out.size();
    const int64_t n = str_charset_conv(from, to, &ip, &il, &op, &ol);
    // Both tests are needed: a cut-off character at the end gives a non-negative count and shows
    // up only as input left over.
    if (n < 0 || il != 0) return "ERR";
    EXPECT_EQ(static_cast<size_t>(n), out.size() - ol);
    out.resize(static_cast<size_t>(n));
    return out;
}

// Takes int because values such as 0xF0 would be a narrowing error in a list of signed char; zero
// bytes are kept too, which a C string would stop at.
std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int c : b) s += static_cast<char>(c);
    return s;
}

TEST(StrCharset, Utf8ToUtf16AndBack) {
    // 0x1F600 - 0x10000 = 0xF600; its top ten bits give 0xD800 + 0x3D = 0xD83D and its low ten
    // give 0xDC00 + 0x200 = 0xDE00.
    const std::string smile = bytes({0xF0, 0x9F, 0x98, 0x80});  // U+1F600
    EXPECT_EQ(convert(PL_CS_UTF8, PL_CS_UTF16LE, smile), bytes({0x3D, 0xD8, 0x00, 0xDE}));
    EXPECT_EQ(convert(PL_CS_UTF8, PL_CS_UTF16BE, smile), bytes({0xD8, 0x3D, 0xDE, 0x00}));
    // The pair reads back as the one character it stands for.
    EXPECT_EQ(convert(PL_CS_UTF16LE, PL_CS_UTF8, bytes({0x3D, 0xD8, 0x00, 0xDE})), smile);
    EXPECT_EQ(convert(PL_CS_UTF16BE, PL_CS_UTF8, bytes({0xD8, 0x3D, 0xDE, 0x00})), smile);
    const uint32_t cp = 0x1F600;
    EXPECT_EQ(convert(PL_CS_UTF8, PL_CS_UTF32, smile), std::string(reinterpret_cast<const char*>(&cp), 4));
    EXPECT_EQ(convert(PL_CS_ASCII, PL_CS_UTF16LE, "Ab"), bytes({'A', 0, 'b', 0}));
    // ASCII input stops at 7 bits, so a byte that would start a UTF-8 sequence is refused.
    EXPECT_EQ(convert(PL_CS_ASCII, PL_CS_UTF8, "\xC3"), "ERR");
}

TEST(StrCharset, ErrorsAndWhereTheyStop) {
    struct Case {
        int from;
        std::string in;
        int eno;
        int64_t result;   // -1, or the bytes produced before EINVAL
        size_t consumed;  // input bytes read before the failing character
    };
    // EILSEQ marks input that no further bytes could repair, EINVAL a character cut off by the
    // end. In UTF-16LE, 41 00 3D D8 converts the "A" to 2 bytes and stops at the unpaired high
    // surrogate with EINVAL; with 41 00 after it the pair is broken, so the result is EILSEQ and
    // -1. Either way 2 bytes count as consumed.
    const Case cases[] = {
        {PL_CS_UTF8, bytes({'a', 0xC0, 0x80}), EILSEQ, -1, 1},
        {PL_CS_UTF8, bytes({0xE0, 0x80, 0x80}), EILSEQ, -1, 0},
        {PL_CS_UTF8, bytes({0xED, 0xA0, 0x80}), EILSEQ, -1, 0},  // an encoded surrogate
        {PL_CS_UTF8, bytes({0xEF, 0xBF, 0xBF}), EILSEQ, -1, 0},  // U+FFFF
        {PL_CS_UTF8, bytes({0xEF, 0xBF, 0xBE}), EILSEQ, -1, 0},  // U+FFFE
        {PL_CS_UTF8, bytes({0xF0, 0x80, 0x80, 0x80}), EILSEQ, -1, 0},
        {PL_CS_UTF8, bytes({0xF4, 0x90, 0x80, 0x80}), EILSEQ, -1, 0},  // above U+10FFFF
        {PL_CS_UTF8, bytes({0xF8, 0x88, 0x80, 0x80, 0x80}), EILSEQ, -1, 0},
        {PL_CS_UTF8, bytes({0xC3, 'a'}), EILSEQ, -1, 0},
        {PL_CS_UTF8, bytes({'a', 'b', 0x80}), EINVAL, 4, 2},  // a lone byte 80 at the end
        {PL_CS_UTF8, bytes({'a', 0xF0, 0x9F, 0x98}), EINVAL, 2, 1},
        {PL_CS_UTF16LE, bytes({0x00, 0xDC, 0x41, 0x00}), EILSEQ, -1, 0},  // low surrogate first
        {PL_CS_UTF16LE, bytes({0x41, 0x00, 0x3D, 0xD8, 0x41, 0x00}), EILSEQ, -1, 2},
        {PL_CS_UTF16LE, bytes({0x41, 0x00, 0x3D, 0xD8}), EINVAL, 2, 2},
        {PL_CS_UTF16LE, bytes({0x41, 0x00, 0x42}), EINVAL, 2, 2},
        {PL_CS_UTF32, bytes({0x00, 0xD8, 0x00, 0x00}), EILSEQ, -1, 0},
        {PL_CS_UTF32, bytes({0x00, 0x00, 0x11, 0x00}), EILSEQ, -1, 0},
        {PL_CS_UTF32, bytes({0x41, 0x00, 0x00}), EINVAL, 0, 0},
        {2, "a", EBADF, -1, 0},
        {9, "a", EBADF, -1, 0},
    };
    for (const Case& c : cases) {
        const char* ip = c.in.data();
        size_t il = c.in.size();
        char buf[64];
        char* op = buf;
        size_t ol = sizeof buf;
        // Cleared for each case so that a value left by the previous one cannot satisfy the check.
        errno = 0;
        const int64_t n = str_charset_conv(c.from, PL_CS_UTF16LE, &ip, &il, &op, &ol);
        SCOPED_TRACE(text_oracle::to_hex(c.in));
        EXPECT_EQ(n, c.result);
        EXPECT_EQ(errno, c.eno);
        // Pointers and counts must agree even after a failure, since a caller finds the offending
        // character through them.
        EXPECT_EQ(static_cast<size_t>(ip - c.in.data()), c.consumed);
        EXPECT_EQ(il, c.in.size() - c.consumed);
        EXPECT_EQ(sizeof buf - ol, static_cast<size_t>(op - buf));
    }

    // Unknown targets and no room.
    const char* ip = "ab";
    size_t il = 2;
    // Room for one UTF-16 unit and one spare byte, so the second character cannot fit.
    char buf[3];
    char* op = buf;
    size_t ol = sizeof buf;
    errno = 0;
    // The bad target must leave pointers and counts untouched, because the next call reuses them
    // and expects to start at "a".
    EXPECT_EQ(str_charset_conv(PL_CS_UTF8, 3, &ip, &il, &op, &ol), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(str_charset_conv(PL_CS_UTF8, PL_CS_UTF16LE, &ip, &il, &op, &ol), -1);
    EXPECT_EQ(errno, E2BIG);
    EXPECT_EQ(il, 1u);  // "a" went out, "b" had no room
    EXPECT_EQ(ol, 1u);

    // Counting only, and the empty cases.
    ip = "\xC3\xA9x";
    il = 3;
    // Without an output buffer the call only counts: two characters at 4 bytes each make 8. The
    // input is still consumed.
    EXPECT_EQ(str_charset_conv(PL_CS_UTF8, PL_CS_UTF32, &ip, &il, nullptr, nullptr), 8);
    EXPECT_EQ(il, 0u);
    il = 0;
    EXPECT_EQ(str_charset_conv(PL_CS_UTF8, PL_CS_UTF32, &ip, &il, nullptr, nullptr), 0);
    // A null input pointer is accepted here because il is still 0.
    EXPECT_EQ(str_charset_conv(PL_CS_UTF8, PL_CS_UTF32, nullptr, &il, nullptr, nullptr), 0);
}

// Python's codecs are the reference for every valid and invalid input; the
// one known difference is that UTF-8 input refuses U+FFFE and U+FFFF.
TEST(StrCharset, AgreesWithPythonCodecs) {
    if (!text_oracle::tool_available("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
    // Each input line holds the two charset numbers and the hex text; empty text leaves only two
    // fields. The keys of names must equal the PL_CS_ values written into those lines. Codecs with
    // an explicit byte order are used because plain utf-16 and utf-32 would add a byte order mark.
    const char* script = R"PY(
import sys
names = {0: 'utf-16-be', 1: 'utf-16-le', 4: 'utf-32-le', 5: 'utf-8'}
for line in sys.stdin:
    parts = line.split()
    f, t = int(parts[0]), int(parts[1])
    h = parts[2] if len(parts) > 2 else ''

    try:
        s = bytes.fromhex(h).decode(names[f])
        if f == 5 and ('\ufffe' in s or '\uffff' in s):
            raise ValueError('non-character')
        print(s.encode(names[t]).hex())
    except (UnicodeError, ValueError):
        print('ERR')
)PY";
    // A constant seed repeats the same inputs on each run, so a mismatch can be reproduced.
    std::mt19937 rng(77);
    // Whole characters are mixed with overlong, surrogate, out-of-range and cut-off sequences. The
    // NUL is built by length, as a "\0" literal would become an empty string.
    const std::vector<std::string> utf8_tokens = {
        "a", "Z", "0", " ", std::string(1, '\0'), "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF",
        "\xEF\xBF\xBD", "\xEF\xBF\xBE", "\x80", "\xC0\x80", "\xC1\xBF", "\xE0\x80\x80", "\xE0\xA0\x80",
        "\xED\xA0\x80", "\xED\x9F\xBF", "\xF0\x80\x80\x80", "\xF4\x90\x80\x80", "\xF8\x88\x80\x80\x80",
        "\xFE", "\xFF", "\xF0\x9F\x98", "\xC3", "\xE2\x82",
    };
    auto units = [](std::initializer_list<unsigned> us, bool little) {
        std::string s;
        for (unsigned u : us) {
            s += static_cast<char>(little ? (u & 0xFF) : (u >> 8));
            s += static_cast<char>(little ? (u >> 8) : (u & 0xFF));
        }
        return s;
    };
    std::vector<std::string> le_tokens, be_tokens;
    for (bool little : {true, false}) {
        auto& t = little ? le_tokens : be_tokens;
        for (unsigned u : {0x41u, 0x0u, 0xE9u, 0x20ACu, 0xFFFDu, 0xFFFEu, 0xD83Du, 0xDE00u, 0xDC00u, 0xDBFFu})
            t.push_back(units({u}, little));
        // Complete pairs are tokens of their own; otherwise valid ones would arise only when two
        // matching halves happened to land side by side.
        t.push_back(units({0xD83D, 0xDE00}, little));
        t.push_back(units({0xDBFF, 0xDFFF}, little));
    }
    std::vector<std::string> u32_tokens;
    for (uint32_t v : {0x41u, 0x0u, 0xE9u, 0x1F600u, 0x10FFFFu, 0xFFFFu, 0xD800u, 0xDFFFu, 0x110000u, 0x80000000u})
        u32_tokens.emplace_back(reinterpret_cast<const char*>(&v), 4);

    struct Job {
        int from, to;
        std::string in;
    };
    std::vector<Job> jobs;
    const int targets[] = {PL_CS_UTF16BE, PL_CS_UTF16LE, PL_CS_UTF32, PL_CS_UTF8};
    auto add = [&](int from, const std::vector<std::string>& tokens, size_t count) {
        for (const std::string& s : text_oracle::random_strings(rng, tokens, count, 6)) {
            std::string in = s;
            // UTF-8 needs no such extra byte, as its tokens already include cut-off sequences.
            if (from != PL_CS_UTF8 && rng() % 8 == 0) in += 'x';  // a piece of a unit at the end
            jobs.push_back({from, targets[rng() % 4], in});
        }
    };
    // All four calls draw from the same generator, so changing a count or the order changes the
    // inputs of the later ones.
    add(PL_CS_UTF8, utf8_tokens, 600);
    add(PL_CS_UTF16LE, le_tokens, 300);
    add(PL_CS_UTF16BE, be_tokens, 300);
    add(PL_CS_UTF32, u32_tokens, 300);

    std::string input;
    for (const Job& j : jobs)
        input += std::to_string(j.from) + " " + std::to_string(j.to) + " " + text_oracle::to_hex(j.in) + "\n";
    std::string out;
    ASSERT_TRUE(text_oracle::run_python(script, input, &out));
    const auto lines = text_oracle::split_lines(out);
    // Answers are matched to jobs by position, so one missing line would shift every later
    // comparison.
    ASSERT_EQ(lines.size(), jobs.size());
    size_t errors = 0;
    for (size_t i = 0; i < jobs.size(); ++i) {
        const std::string got = convert(jobs[i].from, jobs[i].to, jobs[i].in);
        // The marker stays as it is, because the script prints ERR and not its hex form.
        const std::string got_hex = got == "ERR" ? got : text_oracle::to_hex(got);
        errors += got == "ERR";
        ASSERT_EQ(got_hex, lines[i]) << jobs[i].from << " -> " << jobs[i].to << " of " << text_oracle::to_hex(jobs[i].in);
    }
    EXPECT_GT(errors, 100u);  // the invalid inputs were exercised
    // The upper bound makes sure that more than 100 inputs converted, so agreement does not rest
    // on errors alone.
    EXPECT_LT(errors, jobs.size() - 100);
}

TEST(StrCharset, Wrappers) {
    // Lengths are in bytes and include the terminator: one unit is 2 + 2 = 4, a surrogate pair 4 +
    // 2 = 6.
    EXPECT_EQ(str_utf8_to_utf16_len("\xC3\xA9"), 4);
    EXPECT_EQ(str_utf8_to_utf16_len("\xF0\x9F\x98\x80"), 6);
    EXPECT_EQ(str_utf8_to_utf16_len(""), 2);
    EXPECT_EQ(str_utf8_to_utf16_len("a\x80"), -1);

    uint16_t w[8];
    ASSERT_EQ(str_utf8_to_utf16("h\xC3\xA9\xF0\x9F\x98\x80", w, sizeof w), w);
    const uint16_t want[] = {'h', 0xE9, 0xD83D, 0xDE00, 0};
    EXPECT_EQ(memcmp(w, want, sizeof want), 0);
    // Counts units, not characters: the last of the three characters takes two.
    EXPECT_EQ(str_wlen(w), 4u);
    EXPECT_EQ(str_utf16_to_utf8_len(w), 8);  // 1 + 2 + 4 + terminator

    char u8[16];
    ASSERT_EQ(str_utf16_to_utf8(w, u8, sizeof u8), u8);
    EXPECT_STREQ(u8, "h\xC3\xA9\xF0\x9F\x98\x80");
    EXPECT_EQ(str_utf16_to_utf8(w, u8, 7), nullptr);  // one byte short of the terminator

    // A conversion that runs out of room leaves no piece of text behind.
    memset(u8, 'x', sizeof u8);
    // "h" and the two-byte character would fit in 4 bytes, but the next one does not, so the
    // result is empty instead of cut short.
    EXPECT_STREQ(str_utf16_to_utf8_buf(w, u8, 4), "");
    memset(u8, 'x', sizeof u8);
    EXPECT_EQ(str_utf16_to_utf8(w, u8, 5), nullptr);
    EXPECT_STREQ(u8, "");
    // A low surrogate with no high one before it makes both the conversion and the length call
    // fail.
    const uint16_t lone[] = {'a', 0xDC00, 0};
    EXPECT_EQ(str_utf16_to_utf8(lone, u8, sizeof u8), nullptr);
    EXPECT_EQ(str_utf16_to_utf8_len(lone), -1);

    size_t need = 0;
    // With no destination the call reports the size needed, terminator included.
    EXPECT_EQ(str_utf16_to_utf8_size(nullptr, &need, w), 1);
    EXPECT_EQ(need, 8u);
    size_t room = 8;
    EXPECT_EQ(str_utf16_to_utf8_size(u8, &room, w), 1);
    EXPECT_STREQ(u8, "h\xC3\xA9\xF0\x9F\x98\x80");
    room = 7;
    EXPECT_EQ(str_utf16_to_utf8_size(u8, &room, w), 0);
    EXPECT_EQ(str_utf16_to_utf8_size(u8, nullptr, w), 0);

    // Filled with non-zero values so that the zero seen below can only come from the call; "abc"
    // needs 8 bytes and only 4 are there.
    uint16_t small[2] = {0x1111, 0x2222};
    EXPECT_EQ(str_utf8_to_utf16_buf("abc", small, sizeof small), small);
    EXPECT_EQ(small[0], 0);  // zeroed first; the conversion did not fit
    EXPECT_EQ(str_utf8_to_utf16("abc", small, sizeof small), nullptr);

    uint16_t cat[8] = {'a', 0};
    const uint16_t bc[] = {'b', 'c', 0};
    EXPECT_EQ(str_wcat(cat, bc), cat);
    EXPECT_EQ(str_wlen(cat), 3u);
    // Exactly three units and the terminator, and the comparison below covers all four.
    uint16_t cpy[4];
    str_wcpy(cpy, cat);
    EXPECT_EQ(memcmp(cpy, cat, 4 * sizeof(uint16_t)), 0);
}

TEST(StrCharset, EncodeHelpers) {
    struct Case {
        uint32_t cp;
        std::string utf8;
    };
    // The values sit on the edges where the length changes: 0x7FF is the last with two bytes,
    // 0x800 the first with three, 0x10000 the first with four. This encoder accepts 0xFFFF, which
    // the converter refuses in UTF-8 input, and turns a value above 0x10FFFF into "?".
    const Case cases[] = {
        {0x41, "A"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
        {0x110000, "?"},
    };
    for (const Case& c : cases) {
        char out[4];
        EXPECT_EQ(utf8_encode(nullptr, c.cp), static_cast<int>(c.utf8.size()));
        ASSERT_EQ(utf8_encode(out, c.cp), static_cast<int>(c.utf8.size()));
        // The encoder's output is read by length, since four bytes leave no room for a terminator.
        EXPECT_EQ(std::string(out, c.utf8.size()), c.utf8);
    }
    char u[2];
    // The last argument picks the byte order: 1 puts the low byte first, 0 the high byte.
    utf16_put_unit(u, 0x1234, 1);
    EXPECT_EQ(u[0], 0x34);
    utf16_put_unit(u, 0x1234, 0);
    EXPECT_EQ(u[0], 0x12);
}

TEST(StrCharset, CodePages) {
    struct Case {
        const char* name;
        int page;
    };
    // ISO-8859 parts map to 28590 plus the part number, so 15 gives 28605; parts 0 and 17, a
    // missing number and trailing letters give 0. Zero is also the answer for UTF-8, ASCII,
    // unknown, empty and null names.
    const Case cases[] = {
        {"ISO-8859-15", 28605}, {"iso-8859-1", 28591}, {"iso-8859-16", 28606}, {"iso-8859-0", 0},
        {"iso-8859-17", 0},     {"iso-8859-", 0},      {"iso-8859-1x", 0},     {"latin1", 0},
        {"Big5", 950},          {"BIG-5", 950},        {"GBK", 936},           {"gb_2312-80", 936},
        {"GB18030", 54936},     {"Shift_JIS", 932},    {"ms_kanji", 932},      {"EUC-JP", 20932},
        {"ks_c_5601-1987", 949}, {"Windows-1252", 1252}, {"cp1251", 1251},     {"utf-8", 0},
        {"us-ascii", 0},        {"", 0},               {nullptr, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(str_charset_codepage(c.name), c.page) << (c.name ? c.name : "NULL");
    // Having a page number for a name does not imply a conversion: 936 is found above, yet
    // converting from it yields null.
    EXPECT_EQ(str_iconv_to_utf8(936, "abc"), nullptr);
    EXPECT_EQ(str_charset_stub(), 0);
}

}  // namespace
