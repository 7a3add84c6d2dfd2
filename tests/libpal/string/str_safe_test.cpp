/*
 * Tests the bounded copy, append and formatted print functions of str_safe. Table rows name an
 * operation, which run() or run_print() turns into a call on a Store, a buffer whose fill bytes
 * reveal writes past the size given. Each row then checks the return value, the bytes left in the
 * buffer and the captured log. The strict forms report an overflow and log it, while the
 * truncating ones keep what fits and stay silent. Further tests cover print errors, and death
 * tests cover broken preconditions such as a null destination.
 */
#include "libpal/string/str_safe.h"

#include <gtest/gtest.h>

#include "support/death_test.h"

#include <cerrno>
#include <cstdio>
#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "support/log_capture.h"

namespace {

// Backing store larger than any size under test; bytes past the size given
// to a call keep the fill byte, which shows that nothing was written there.
constexpr size_t kStore = 64;
constexpr char kFill = '#';

// Sizes passed in must not exceed kStore, since the scan and the copy both work on this one array.
struct Store {
    char b[kStore];
    Store(const std::string& init, size_t size) {
        memset(b, kFill, sizeof(b));
        // Copies the terminator too when it fits, but never more than size bytes, so the setup
        // itself cannot disturb the fill bytes checked later.
        memcpy(b, init.c_str(), std::min(init.size() + 1, size));
    }
    bool untouched_from(size_t size) const {
        for (size_t i = size; i < kStore; ++i)
            if (b[i] != kFill) return false;
        return true;
    }
};

enum class Op { Copy, CopyTrunc, CopyN, Cat, CatTrunc, CatN, CatChr };

// The _n forms get data() and an explicit count, so a NUL inside src is copied as well; the other
// string forms stop at the first NUL. CatChr uses only the first character.
int run(Op op, char* dest, size_t size, const std::string& src, size_t n) {
    switch (op) {
    case Op::Copy: return str_safecopy(dest, size, src.c_str());
    case Op::CopyTrunc: return str_safecopy_trunc(dest, size, src.c_str());
    case Op::CopyN: return str_safecopy_n(dest, size, src.data(), n);
    case Op::Cat: return str_safecat(dest, size, src.c_str());
    case Op::CatTrunc: return str_safecat_trunc(dest, size, src.c_str());
    case Op::CatN: return str_safecat_n(dest, size, src.data(), n);
    case Op::CatChr: return str_safecat_chr(dest, size, src[0]);
    }
    // Matches no expected result in the table, which holds only 0 and 34, so an operation without
    // a case would fail its row.
    return -1;
}

// On the failing rows ret is 34, the Linux value of ERANGE, which the test also expects in errno.
// want is a std::string so that it can hold an embedded NUL.
struct CopyCase {
    const char* name;
    Op op;
    size_t size;
    std::string dest;  // text in dest before the call (append forms)
    std::string src;
    size_t n;          // _n forms
    int ret;
    std::string want;  // bytes expected in dest, the terminator follows
    const char* log;   // expected overflow line, nullptr: nothing logged
};

// These 34 characters need 35 bytes. The logged head has 27 digits: the first 31 characters are
// taken, then the two CR LF pairs among them are dropped.
const std::string kCrLf = "0123456789\r\n0123456789\r\n0123456789";

// need_size counts the whole resulting text plus the terminator: "abcde" with "fgh" gives 5 + 3 +
// 1 = 9. A strict append that overflows empties the destination, so the old text is lost too,
// while the truncating forms return 0 even when they cut. For the _n forms the logged head ends at
// the count.
const std::vector<CopyCase> kCopyCases = {
    {"copy_fits", Op::Copy, 4, "", "abc", 0, 0, "abc", nullptr},
    {"copy_one_over", Op::Copy, 4, "", "abcd", 0, 34, "", "buf_size=4 need_size=5 head=[abcd]\n"},
    {"copy_empty_into_one", Op::Copy, 1, "", "", 0, 0, "", nullptr},
    {"copy_char_into_one", Op::Copy, 1, "", "a", 0, 34, "", "buf_size=1 need_size=2 head=[a]\n"},
    {"copy_head_crlf", Op::Copy, 8, "", kCrLf, 0, 34, "",
     "buf_size=8 need_size=35 head=[012345678901234567890123456]\n"},
    {"copy_trunc_cut", Op::CopyTrunc, 4, "", "abcdefghij", 0, 0, "abc", nullptr},
    {"copy_trunc_into_one", Op::CopyTrunc, 1, "", "abc", 0, 0, "", nullptr},
    {"copy_n_prefix", Op::CopyN, 8, "", "abcdef", 3, 0, "abc", nullptr},
    {"copy_n_keeps_nul", Op::CopyN, 8, "", std::string("ab\0cd", 5), 5, 0, std::string("ab\0cd", 5), nullptr},
    {"copy_n_no_room_for_nul", Op::CopyN, 4, "", "abcdef", 4, 34, "", "buf_size=4 need_size=5 head=[abcd]\n"},
    {"cat_fits_exactly", Op::Cat, 8, "abcde", "fg", 0, 0, "abcdefg", nullptr},
    {"cat_over_loses_all", Op::Cat, 8, "abcde", "fgh", 0, 34, "", "buf_size=8 need_size=9 head=[fgh]\n"},
    {"cat_trunc_fills", Op::CatTrunc, 8, "abcde", "fghij", 0, 0, "abcdefg", nullptr},
    {"cat_trunc_full_dest", Op::CatTrunc, 4, "abc", "x", 0, 0, "abc", nullptr},
    {"cat_n_prefix", Op::CatN, 8, "abc", "defgh", 2, 0, "abcde", nullptr},
    {"cat_n_fits_exactly", Op::CatN, 8, "abcde", "fgzz", 2, 0, "abcdefg", nullptr},
    {"cat_n_over", Op::CatN, 8, "abcde", "fghij", 3, 34, "", "buf_size=8 need_size=9 head=[fgh]\n"},
    {"cat_chr", Op::CatChr, 8, "abc", "x", 0, 0, "abcx", nullptr},
    {"cat_chr_over", Op::CatChr, 4, "abc", "x", 0, 34, "", "buf_size=4 need_size=5 head=[x]\n"},
};

TEST(StrSafeTest, CopyAndAppend) {
    for (const auto& c : kCopyCases) {
        SCOPED_TRACE(c.name);
        Store s(c.dest, c.size);
        LogCapture cap;
        // Cleared for each row, so that an ERANGE left by an earlier row cannot satisfy the check
        // below.
        errno = 0;
        EXPECT_EQ(run(c.op, s.b, c.size, c.src, c.n), c.ret);
        // Compares by length rather than as a C string, because one row expects a NUL in the
        // middle; the terminator is then checked on its own.
        EXPECT_EQ(std::string(s.b, c.want.size()), c.want);
        EXPECT_EQ(s.b[c.want.size()], '\0');
        EXPECT_TRUE(s.untouched_from(c.size));
        if (c.log) {
            EXPECT_EQ(errno, ERANGE);
            EXPECT_TRUE(cap.contains(c.log)) << cap.text();
        } else {
            EXPECT_EQ(cap.text(), "");
        }
    }
}

TEST(StrSafeTest, CopyOntoItselfChangesNothing) {
    char buf[8] = "abc";
    EXPECT_EQ(str_safecopy(buf, sizeof(buf), buf), 0);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(str_safecopy_len(buf, buf, sizeof(buf)), 3u);
}

// The result is the length that was kept, not that of the source: ten characters into 4 bytes give
// 3. A cut is not logged.
TEST(StrSafeTest, CopyLenGivesKeptLength) {
    struct {
        size_t size;
        const char* src;
        size_t ret;
        const char* want;
    } cases[] = {{8, "abc", 3, "abc"}, {4, "abcdefghij", 3, "abc"}, {1, "abc", 0, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.src);
        Store s("", c.size);
        LogCapture cap;
        EXPECT_EQ(str_safecopy_len(s.b, c.src, c.size), c.ret);
        EXPECT_STREQ(s.b, c.want);
        EXPECT_TRUE(s.untouched_from(c.size));
        EXPECT_EQ(cap.text(), "");
    }
}

// At most blen - 1 characters are taken before CR and LF are removed, so the result may be shorter
// than the room allows.
TEST(StrSafeTest, GetHead) {
    struct {
        const char* text;
        size_t blen;
        const char* want;
    } cases[] = {
        {"abc", 32, "abc"},
        {"a\r\nb\nc\r", 32, "abc"},
        {"abcdef", 3, "ab"},
        {"\r\n\r\nabc", 3, ""},  // CR and LF are removed after the cut
        {"", 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        char out[32];
        // With no NUL beforehand, the comparison works only if the call writes its own terminator.
        memset(out, kFill, sizeof(out));
        EXPECT_EQ(str_get_head(c.text, out, c.blen), out);
        EXPECT_STREQ(out, c.want);
    }
}

// Format for the print tables: one text argument between brackets.
constexpr const char* kFmt = "<%s>";

// Wraps the va_list functions so that the table can call them with plain arguments; strict picks
// the form that fails on overflow, otherwise the one that cuts. The attribute lets the compiler
// check fmt against the arguments, and it sits on a separate declaration because GCC does not
// accept it there on a definition.
int vprint(int strict, char* dest, size_t size, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
int vprint(int strict, char* dest, size_t size, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int r = strict ? str_vsprintf_s(dest, size, fmt, ap) : str_vsprintf_s2(dest, size, fmt, ap);
    va_end(ap);
    return r;
}

// Same arrangement as vprint, but strict is handed on to strcat_vprintf, which chooses between
// failing and cutting.
int vcat(int strict, char* dest, size_t size, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
int vcat(int strict, char* dest, size_t size, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int r = strcat_vprintf(dest, size, fmt, ap, strict);
    va_end(ap);
    return r;
}

enum class Pr { Sprintf, Sprintf2, Vsprintf, Vsprintf2, Cat, Cat2, VCat, VCat2 };

// kFmt adds two brackets, so the printed text is always two characters longer than arg.
int run_print(Pr op, char* dest, size_t size, const char* arg) {
    switch (op) {
    case Pr::Sprintf: return str_sprintf_s(dest, size, kFmt, arg);
    case Pr::Sprintf2: return str_sprintf_s2(dest, size, kFmt, arg);
    case Pr::Vsprintf: return vprint(1, dest, size, kFmt, arg);
    case Pr::Vsprintf2: return vprint(0, dest, size, kFmt, arg);
    case Pr::Cat: return strcat_printf(dest, size, kFmt, arg);
    case Pr::Cat2: return strcat_printf2(dest, size, kFmt, arg);
    case Pr::VCat: return vcat(1, dest, size, kFmt, arg);
    case Pr::VCat2: return vcat(0, dest, size, kFmt, arg);
    }
    // Not -1, because that is a real result of the append forms and could hide a missing case.
    return -100;
}

// For a strict print that overflows, ret is the full length the text would have had, so it is at
// least size. After a cut it is the length kept. Append forms give the length of the whole text,
// or -1 on failure.
struct PrintCase {
    const char* name;
    Pr op;
    size_t size;
    std::string dest;
    const char* arg;
    int ret;
    std::string want;
    const char* log;
};

// For appends, buf_size in the log is the room left, not the full size: 16 - 10 = 6, while the 18
// letters, two brackets and terminator need 21. Unlike str_safecat, a strict formatted append that
// overflows keeps the old text.
const std::vector<PrintCase> kPrintCases = {
    {"print_fits", Pr::Sprintf, 8, "", "ab", 4, "<ab>", nullptr},
    {"print_fills", Pr::Sprintf, 8, "", "abcde", 7, "<abcde>", nullptr},
    {"print_over", Pr::Sprintf, 4, "", "abcde", 7, "", "buf_size=4 need_size=8 fmt=[<%s>]\n"},
    {"print2_cut", Pr::Sprintf2, 4, "", "abcde", 3, "<ab", nullptr},
    {"vprint_over", Pr::Vsprintf, 8, "", "abcdef", 8, "", "buf_size=8 need_size=9 fmt=[<%s>]\n"},
    {"vprint2_cut", Pr::Vsprintf2, 8, "", "abcdef", 7, "<abcdef", nullptr},
    {"print2_into_one", Pr::Sprintf2, 1, "", "x", 0, "", nullptr},
    {"cat_fits", Pr::Cat, 16, "0123456789", "ab", 14, "0123456789<ab>", nullptr},
    {"cat_over_keeps_text", Pr::Cat, 16, "0123456789", "abcdefghijklmnopqr", -1, "0123456789",
     "buf_size=6 need_size=21 fmt=[<%s>]\n"},
    {"cat2_cut", Pr::Cat2, 16, "0123456789", "abcdefghijklmnopqr", 15, "0123456789<abcd", nullptr},
    {"cat_full_one_byte_left", Pr::Cat, 4, "abc", "", -1, "abc", "buf_size=1 need_size=3 fmt=[<%s>]\n"},
    {"cat2_full_one_byte_left", Pr::Cat2, 4, "abc", "", 3, "abc", nullptr},
    {"vcat_over_keeps_text", Pr::VCat, 8, "abc", "defg", -1, "abc", "buf_size=5 need_size=7 fmt=[<%s>]\n"},
    {"vcat2_cut", Pr::VCat2, 8, "abc", "defg", 7, "abc<def", nullptr},
};

TEST(StrSafeTest, PrintAndFormattedAppend) {
    for (const auto& c : kPrintCases) {
        SCOPED_TRACE(c.name);
        Store s(c.dest, c.size);
        LogCapture cap;
        EXPECT_EQ(run_print(c.op, s.b, c.size, c.arg), c.ret);
        EXPECT_EQ(std::string(s.b, c.want.size()), c.want);
        EXPECT_EQ(s.b[c.want.size()], '\0');
        EXPECT_TRUE(s.untouched_from(c.size));
        if (c.log) {
            EXPECT_TRUE(cap.contains(c.log)) << cap.text();
        } else {
            EXPECT_EQ(cap.text(), "");
        }
    }
}

TEST(StrSafeTest, FormattedAppendOntoFullTextDoesNothing) {
    // The text already reaches the given size: nothing is read past it,
    // written or logged.
    for (Pr op : {Pr::Cat, Pr::Cat2, Pr::VCat, Pr::VCat2}) {
        char buf[kStore];
        memset(buf, kFill, sizeof(buf));
        LogCapture cap;
        // The buffer holds no terminator at all here, so the search for the end of the text has to
        // stop at the given size.
        EXPECT_EQ(run_print(op, buf, 8, "x"), -1);
        // Now there is a terminator, but at index 10, beyond the 8 bytes the call may use.
        strcpy(buf, "0123456789");
        EXPECT_EQ(run_print(op, buf, 8, "x"), -1);
        EXPECT_STREQ(buf, "0123456789");
        EXPECT_EQ(cap.text(), "");
    }
}

TEST(StrSafeTest, FormatErrorEmptiesAndLogs) {
    // A wide character that the C locale cannot encode makes the print fail
    // with EILSEQ.
    const wchar_t wide[] = {static_cast<wchar_t>(0x100), 0};
    char probe[8];
    // Where the locale can encode the character the print succeeds, and there would be no error to
    // test.
    if (snprintf(probe, sizeof(probe), "%ls", wide) >= 0) GTEST_SKIP() << "locale encodes U+0100";

    LogCapture cap;
    char buf[16] = "keep";
    EXPECT_LT(str_sprintf_s(buf, sizeof(buf), "%ls", wide), 0);
    EXPECT_STREQ(buf, "");
    strcpy(buf, "keep");
    EXPECT_LT(str_sprintf_s2(buf, sizeof(buf), "%ls", wide), 0);
    EXPECT_STREQ(buf, "");
    // There is no need_size in this line, since a failed print yields no length. The error number
    // and its text come from the running system.
    std::string want = "buf_size=16 fmt=[%ls] eno=[" + std::to_string(EILSEQ) + "] [" + strerror(EILSEQ) + "]\n";
    EXPECT_TRUE(cap.contains(want)) << cap.text();

    // Drops the lines of the print calls, so the last check can only be met by the appends.
    cap.clear();
    strcpy(buf, "keep");
    EXPECT_EQ(strcat_printf(buf, sizeof(buf), "%ls", wide), -1);
    EXPECT_STREQ(buf, "keep");
    EXPECT_EQ(strcat_printf2(buf, sizeof(buf), "%ls", wide), -1);
    EXPECT_STREQ(buf, "keep");
    // 16 bytes less the 4 of "keep" leave 12. A failed append keeps the old text, whereas a failed
    // print empties the buffer.
    EXPECT_TRUE(cap.contains("buf_size=12 fmt=[%ls] eno=[")) << cap.text();
}

using StrSafeDeathTest = ThreadsafeDeathTest;

// Patterns for the fatal message; brackets and parentheses are escaped because they are special in
// a regular expression.
const char* const kDestRe = "expr\\[_Expr_val\\]: \\(dest\\) != NULL && \\(size\\) > 0";
const char* const kSrcRe = "expr\\[_Expr_val\\]: \\(src\\) != NULL";
const char* const kTermRe = "expr\\[_Expr_val\\]: \\(\"String is not null terminated\" && 0\\)";

// Each call breaks one half of the condition: a null destination with a good size, then a good
// buffer with size 0.
TEST_F(StrSafeDeathTest, CopyAndAppendNeedDestAndSize) {
    char buf[8] = "";
    EXPECT_FATAL(str_safecopy(nullptr, 8, "a"), kDestRe);
    EXPECT_FATAL(str_safecat(buf, 0, "a"), kDestRe);
}

TEST_F(StrSafeDeathTest, PrintNeedsDestAndSize) {
    char buf[8] = "";
    EXPECT_FATAL(str_sprintf_s(nullptr, 8, "a"), kDestRe);
    EXPECT_FATAL(strcat_printf2(buf, 0, "a"), kDestRe);
    // The argument-list forms too: an empty buffer has no room even for
    // the terminator.
    EXPECT_FATAL(vprint(1, buf, 0, "a"), kDestRe);
}

// Destination and size are valid here, so only the null source can end the process.
TEST_F(StrSafeDeathTest, SourceIsRequired) {
    char buf[8] = "abc";
    EXPECT_FATAL(str_safecopy(buf, sizeof(buf), nullptr), kSrcRe);
    EXPECT_FATAL(str_safecat(buf, sizeof(buf), nullptr), kSrcRe);
}

// All four bytes are letters, so no end of text lies within the size. str_safecat treats this as
// fatal, while the formatted appends return -1.
TEST_F(StrSafeDeathTest, AppendNeedsTerminatedDest) {
    char buf[4] = {'a', 'b', 'c', 'd'};
    EXPECT_FATAL(str_safecat(buf, sizeof(buf), "x"), kTermRe);
}

// These messages quote the condition in another form than the patterns above, so each is written
// out. Each call has exactly one bad argument.
TEST_F(StrSafeDeathTest, GetHeadArguments) {
    char out[8];
    EXPECT_FATAL(str_get_head(nullptr, out, sizeof(out)), "expr\\[info!=NULL\\]: assert failed");
    EXPECT_FATAL(str_get_head("a", nullptr, sizeof(out)), "expr\\[buf!=NULL\\]: assert failed");
    EXPECT_FATAL(str_get_head("a", out, 0), "expr\\[blen>0\\]: assert failed");
}

}  // namespace
