/*
 * Checks scanning and printing of separated text lines driven by a list of type names such as
 * "int|x32|str". The scanner either cuts the caller's text in place and returns pointers into it,
 * or works on a copy and returns texts that the caller frees with os_free. Both directions return
 * the number of fields handled, or -1 on failure. The last test prints random records, passes them
 * through Python's csv module and scans the result back into the original values.
 */
#include "libpal/value/tsv.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/verr.h"
#include "support/text_oracle.h"
#include "support/log_capture.h"

namespace {

TEST(Tsv, ScanInPlace) {
    // A writable array is required, because the scanner cuts the fields apart inside it.
    char text[] = "12|ff|x";
    int i = 0;
    uint32_t h = 0;
    char* s = nullptr;
    // The type list is split at | whatever the data separator is. The 0 says that the arguments
    // are bare pointers, with no size after each.
    EXPECT_EQ(str_scanf_sep_val(text, "|", 0, "int|x32|str", &i, &h, &s), 3);
    EXPECT_EQ(i, 12);
    EXPECT_EQ(h, 255u);
    // With "12|ff|x" the third field starts at index 6. The pointer belongs to the array and must
    // not be freed.
    EXPECT_EQ(s, text + 6);  // points into the cut text
    EXPECT_STREQ(s, "x");

    char one[] = "12|ff|x";
    // With fewer types than fields the scan ends with the types and leaves the rest unread.
    EXPECT_EQ(str_scanf_sep_val(one, "|", 0, "int", &i), 1);
    char short_line[] = "1,2";
    // The 77 must survive: two fields for three types return 2 and leave the third target
    // untouched.
    int a = 0, b = 0, c = 77;
    EXPECT_EQ(str_scanf_sep_val(short_line, ",", 0, "int|int|int", &a, &b, &c), 2);
    EXPECT_EQ(c, 77);
}

TEST(Tsv, ScanFileStatLineOnACopy) {
    const char* line = "my\\040file|/d/x|-3|1ed|41|1f4|0|ffffffffffffffff|4294967295|7";
    const std::string before = line;
    char* name = nullptr;
    char* path = nullptr;
    int type = 0;
    uint32_t mode = 0, attr = 0, big = 0, small = 0;
    uint64_t size = 1, off = 1, all = 0;
    // The 1 announces a size after each pointer, which is checked against the type. For texts it
    // is the size of the pointer variable, not of the text. The estr type decodes the octal escape
    // \040 into a blank.
    EXPECT_EQ(str_scanf_sep_val_copy(line, "|", 1, "estr|str|int|x32|x32|x64|x64|x64|u32|u32", &name, sizeof(name),
                                     &path, sizeof(path), &type, sizeof(type), &mode, sizeof(mode), &attr,
                                     sizeof(attr), &size, sizeof(size), &off, sizeof(off), &all, sizeof(all), &big,
                                     sizeof(big), &small, sizeof(small)),
              10);
    // The source line is unchanged, so the cutting took place in the copy.
    EXPECT_EQ(line, before);
    EXPECT_STREQ(name, "my file");
    EXPECT_STREQ(path, "/d/x");
    EXPECT_EQ(type, -3);
    EXPECT_EQ(mode, 0x1edu);
    EXPECT_EQ(attr, 0x41u);
    EXPECT_EQ(size, 0x1f4u);
    EXPECT_EQ(off, 0u);
    EXPECT_EQ(all, ~0ULL);
    EXPECT_EQ(big, 4294967295u);
    EXPECT_EQ(small, 7u);
    // The texts outlive the call as separate allocations, one for each str or estr field.
    os_free(name);
    os_free(path);
}

TEST(Tsv, EscapedTextsAndEmptyFields) {
    char text[] = "a\\tb||";
    char *e = nullptr, *s1 = nullptr, *e2 = nullptr;
    // Two separators make three fields, so the empty one after the last separator counts too.
    EXPECT_EQ(str_scanf_sep_val(text, "|", 0, "estr|str|estr", &e, &s1, &e2), 3);
    EXPECT_STREQ(e, "a\tb");
    EXPECT_STREQ(s1, "");
    EXPECT_STREQ(e2, "");

    EXPECT_EQ(str_scanf_sep_val_copy("|x", "|", 0, "estr|str", &e, &s1), 2);
    ASSERT_NE(e, nullptr);  // an empty field still gives a text to free
    EXPECT_STREQ(e, "");
    EXPECT_STREQ(s1, "x");
    os_free(e);
    os_free(s1);
}

TEST(Tsv, ScanFailures) {
    LogCapture cap;
    int i = 0;
    uint64_t u = 0;
    char text[] = "5|6";
    // Cleared so that the value checked below cannot be left over from earlier code.
    errno = 0;
    EXPECT_EQ(str_scanf_sep_val(text, "|", 0, "int|int", &i, nullptr), -1);
    EXPECT_EQ(errno, os_verr_2_errno(VERR_INVALID_PARAMETER));
    // A failure does not undo earlier fields, so after -1 the targets may be partly filled.
    EXPECT_EQ(i, 5);  // converted before the failure

    char text2[] = "5|6";
    EXPECT_EQ(str_scanf_sep_val(text2, "|", 0, "int|flt", &i, &u), -1);
    EXPECT_TRUE(cap.contains("invalid param [flt]"));

    // A wrong size is refused whether it is too small or too large. The target is a 64-bit
    // variable, large enough for each of these types.
    struct {
        const char* types;
        size_t len;
        const char* expr;
    } lens[] = {
        {"u64", 4, "vlen==sizeof(uint64_t)"},
        {"x32", 8, "vlen==sizeof(uint32_t)"},
        {"int", 8, "vlen==sizeof(int)"},
    };
    for (const auto& l : lens) {
        cap.clear();
        char t[] = "7";
        EXPECT_EQ(str_scanf_sep_val(t, "|", 1, l.types, &u, l.len), -1) << l.types;
        EXPECT_TRUE(cap.contains(l.expr)) << l.types;
    }

    // A field that is no number: the parser's message, and 0.
    cap.clear();
    char bad[] = "zz|-1";
    uint32_t x = 9, y = 9;
    // A bad number does not stop the scan: both fields count and become 0, the second because u32
    // accepts no sign. The 9s prove that the zeros were written.
    EXPECT_EQ(str_scanf_sep_val(bad, "|", 0, "u32|u32", &x, &y), 2);
    EXPECT_EQ(x, 0u);
    EXPECT_EQ(y, 0u);
    EXPECT_TRUE(cap.contains("illegal char [zz]"));
}

TEST(Tsv, Print) {
    char out[64];
    EXPECT_EQ(str_sprintf_sep_val(out, sizeof(out), ",", "u32|str", 7u, "a"), 2);
    EXPECT_STREQ(out, "7,a");
    // The arguments are variadic, so each must have the width its type name reads; a plain int
    // literal for u64 would not match. The separator may be longer than one character.
    EXPECT_EQ(str_sprintf_sep_val(out, sizeof(out), " | ", "u64|x64|u32|x32|int|str", uint64_t{18446744073709551615ULL},
                                  uint64_t{0xabcdef0123ULL}, 4294967295u, 0xbeefu, -12, ""),
              6);
    EXPECT_STREQ(out, "18446744073709551615 | abcdef0123 | 4294967295 | beef | -12 | ");

    LogCapture cap;
    EXPECT_EQ(str_sprintf_sep_val(out, sizeof(out), ",", "int|estr|int", 1, "x", 2), -1);
    // Printing has no estr. The fields before the failure stay, without a trailing separator.
    EXPECT_STREQ(out, "1");
    EXPECT_TRUE(cap.contains("invalid param [estr]"));

    char small[8];
    // "1," and eight letters do not fit in eight bytes. The text that does not fit is dropped as a
    // whole and its separator with it.
    EXPECT_EQ(str_sprintf_sep_val(small, sizeof(small), ",", "int|str|int", 1, "abcdefgh", 2), -1);
    EXPECT_STREQ(small, "1");
}

// Lines we print are read by Python's csv module and written back with its
// own number formatting; we read those lines and get our values again.
TEST(Tsv, RoundTripThroughPythonCsv) {
    if (!text_oracle::tool_available("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
    struct record {
        uint64_t u64, x64;
        uint32_t u32, x32;
        int i;
        std::string s;
    };
    std::mt19937_64 rng(20240611);
    std::vector<record> recs;
    // Leaves out both separators, quotes, backslashes and line breaks, since texts are written
    // unescaped and such a character would shift the fields.
    const char alnum[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 ._-";
    for (int n = 0; n < 40; ++n) {
        // The growing shift shortens the hex values step by step, and the shift by 40 leaves at
        // most 24 bits, so varying digit counts are printed.
        record r{rng(), rng() >> (n % 64), static_cast<uint32_t>(rng()), static_cast<uint32_t>(rng() >> 40),
                 static_cast<int>(rng()), ""};
        for (uint64_t k = rng() % 12; k > 0; --k) r.s += alnum[rng() % (sizeof(alnum) - 1)];
        recs.push_back(r);
    }
    // The extremes are added by hand, as random values would hardly hit them. The last record has
    // an empty text, so its line ends with a separator.
    recs.push_back({0, 0, 0, 0, INT32_MIN, "x"});
    recs.push_back({~0ULL, ~0ULL, ~0U, ~0U, INT32_MAX, ""});

    std::string ours;
    for (const record& r : recs) {
        char line[256];
        ASSERT_EQ(str_sprintf_sep_val(line, sizeof(line), ",", "u64|x64|u32|x32|int|str", r.u64, r.x64, r.u32, r.x32,
                                      r.i, r.s.c_str()),
                  6);
        ours += line;
        ours += "\n";
    }
    // Python converts the numbers to integers and formats them anew, so a match proves that it
    // understood the values and did not just copy the text.
    const char* script =
        "import csv, sys\n"
        "w = csv.writer(sys.stdout, delimiter='|', quoting=csv.QUOTE_NONE, lineterminator='\\n')\n"
        "for f in csv.reader(sys.stdin, delimiter=',', quoting=csv.QUOTE_NONE):\n"
        "    assert len(f) == 6, f\n"
        "    w.writerow([str(int(f[0])), format(int(f[1], 16), 'x'), str(int(f[2])),\n"
        "                format(int(f[3], 16), 'x'), str(int(f[4])), f[5]])\n";
    text_oracle::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    text_oracle::write_file(dir.path() / "rt.py", script);
    std::string theirs;
    ASSERT_TRUE(text_oracle::run_tool("/usr/bin/python3 '" + (dir.path() / "rt.py").string() + "'", ours, &theirs));
    // Replacing the commas is exact because the random texts contain none; each comma is a
    // separator.
    EXPECT_EQ(theirs, [&] {  // the same formatting as ours, with the other separator
        std::string t = ours;
        for (char& ch : t)
            if (ch == ',') ch = '|';
        return t;
    }());

    std::istringstream lines(theirs);
    std::string line;
    size_t n = 0;
    while (std::getline(lines, line)) {
        // Stops before the index below could run past the records if extra lines came back.
        ASSERT_LT(n, recs.size());
        record got{};
        char* s = nullptr;
        EXPECT_EQ(str_scanf_sep_val_copy(line.c_str(), "|", 0, "u64|x64|u32|x32|int|str", &got.u64, &got.x64,
                                         &got.u32, &got.x32, &got.i, &s),
                  6)
            << line;
        const record& want = recs[n++];
        EXPECT_EQ(got.u64, want.u64);
        EXPECT_EQ(got.x64, want.x64);
        EXPECT_EQ(got.u32, want.u32);
        EXPECT_EQ(got.x32, want.x32);
        EXPECT_EQ(got.i, want.i);
        EXPECT_STREQ(s, want.s.c_str());
        // Each line allocates a new text, so it is freed before the pointer goes out of scope.
        os_free(s);
    }
    // Catches missing lines, which the loop alone would not notice.
    EXPECT_EQ(n, recs.size());
}

}  // namespace
