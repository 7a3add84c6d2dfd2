/*
 * Checks the path functions by running them on literal tables, on seeded random paths compared
 * with Python's posixpath, and on random texts with small buffers. Small wrappers own the buffers
 * and hand results back as std::string, so that table rows compare as plain text and a null
 * pointer gets a text of its own. Strings travel to Python as hex, one case per line, and come
 * back as "ok" or a description of the mismatch. Tests of failing input also capture the log,
 * because an empty result alone does not tell why a call failed.
 */
#include "libpal/string/str_path.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/text_oracle.h"

using namespace text_oracle;

namespace {

// Null gets its own text because many functions here report failure with "", and the two must not
// compare equal. The copy also lets the wrappers return a result that points into a buffer about
// to be destroyed.
std::string str(const char* s) { return s ? std::string(s) : std::string("(null)"); }

// Runs an in-place function on a copy of the text.
std::string inplace(char* (*fn)(char*), const std::string& in) {
    std::vector<char> buf(in.begin(), in.end());
    buf.push_back('\0');
    return str(fn(buf.data()));
}

// Returns "(fail)" for a null result, which keeps a refusal apart from ".", the valid result for
// an empty path.
std::string normalize_imp(const std::string& src, size_t size = PL_PATH_MAX) {
    std::vector<char> out(size + 1, '#');
    const char* r = path_normalize_imp(out.data(), size, src.c_str());
    return r ? std::string(r) : std::string("(fail)");
}

std::string join(const char* base, const char* comp, size_t size = PL_PATH_MAX) {
    std::vector<char> out(size);
    return str(path_join(out.data(), size, base, comp));
}

// Mode 0 keeps a drive as "C:", mode 1 turns it into the component "/C_"; the PathResolve table
// shows both.
std::string resolve(int mode, const char* path, const char* base, size_t size = PL_PATH_MAX) {
    std::vector<char> out(size, '#');
    return str(path_resolve_mode(mode, path, base, out.data(), size));
}

std::string build_unescape(const char* dir, const char* name, size_t size = PL_PATH_MAX) {
    std::vector<char> out(size, '#');
    return str(path_build_unescape_name(out.data(), size, dir, name));
}

// Paths made of names, ".", "..", dotted names and runs of slashes.
std::vector<std::string> random_paths(unsigned seed, size_t count) {
    // A fixed seed gives the same paths on each run with the same library, so a mismatch can be
    // repeated.
    std::mt19937 rng(seed);
    const std::vector<std::string> parts = {"a", "bc", ".", "..", "...", ".x", "x.", "..y"};
    std::uniform_int_distribution<int> nparts(0, 7), pick(0, static_cast<int>(parts.size()) - 1), slashes(1, 3),
        coin(0, 3);
    std::vector<std::string> v;
    for (size_t i = 0; i < count; ++i) {
        std::string p;
        // Two of the four coin values start the path at the root. A second throw then picks three
        // slashes for one value in four, otherwise one.
        if (coin(rng) < 2) p = std::string(coin(rng) == 0 ? 3 : 1, '/');  // never exactly two: see below
        for (int n = nparts(rng); n > 0; --n) {
            // A separator goes in only where the text does not already end in one. Without it two
            // parts would merge, for example "." and ".." into "...", and with it a root of one
            // slash stays one slash.
            if (!p.empty() && p.back() != '/') p += std::string(slashes(rng), '/');
            p += parts[pick(rng)];
        }
        if (coin(rng) == 0) p += std::string(slashes(rng), '/');
        // A trailing run can still produce exactly two leading slashes: "/" with no parts and one
        // more slash gives "//". Another slash turns that into "///", which POSIX collapses to one
        // just as path_normalize_imp does.
        if (p.rfind("//", 0) == 0 && p.rfind("///", 0) != 0) p.insert(0, "/");
        v.push_back(p);
    }
    return v;
}

// Runs the Python script over "hex(a) hex(b) ..." lines and expects "ok"
// for each.
void expect_python_ok(const std::string& script, const std::string& lines, size_t count) {
    std::string out;
    ASSERT_TRUE(run_python(script, lines, &out));
    const auto rows = split_lines(out);
    // The row count is compared first, because a script that stopped early would otherwise pass on
    // the few rows it did print. It must equal the number of lines sent, not the number generated,
    // when a caller filters its inputs.
    ASSERT_EQ(count, rows.size());
    for (const auto& r : rows) EXPECT_EQ("ok", r);
}

// The "x" keeps the field of an empty string from being empty; the scripts drop it again with
// t[1:].
std::string hx(const std::string& s) { return "x" + to_hex(s); }

// ---- tests -------------------------------------------------------------------

TEST(PathTests, Table) {
    // is_absolute and is_relative are not opposites: "C:x" satisfies both, as it names a drive but
    // no root on it. The Windows form test takes any first character shown before a colon, so "1:"
    // passes there while "1:x" is not absolute. A root may have up to three slashes; four are not
    // accepted.
    struct Case {
        const char* name;
        int (*fn)(const char*);
        const char* in;
        int want;
    } cases[] = {
        {"is_absolute", path_is_absolute, "/a", 1},
        {"is_absolute", path_is_absolute, "\\a", 1},
        {"is_absolute", path_is_absolute, "C:x", 1},
        {"is_absolute", path_is_absolute, "c:/x", 1},
        {"is_absolute", path_is_absolute, "kxp://h/x", 1},
        {"is_absolute", path_is_absolute, "x:\\\\h", 1},
        {"is_absolute", path_is_absolute, "a/b", 0},
        {"is_absolute", path_is_absolute, "", 0},
        {"is_absolute", path_is_absolute, "1:x", 0},
        {"is_relative", path_is_relative, "", 1},
        {"is_relative", path_is_relative, "C:x", 1},
        {"is_relative", path_is_relative, "a/b", 1},
        {"is_relative", path_is_relative, "://x", 1},
        {"is_relative", path_is_relative, "a b://x", 1},
        {"is_relative", path_is_relative, "\\x", 0},
        {"is_relative", path_is_relative, "/x", 0},
        {"is_relative", path_is_relative, "kxp://h", 0},
        {"is_relative", path_is_relative, "a+b-c.d://h", 0},
        {"is_relative", path_is_relative, "C:/x", 0},
        {"is_relative", path_is_relative, "C:\\x", 0},
        {"is_win_form", path_is_win_form, "C:x", 1},
        {"is_win_form", path_is_win_form, "1:", 1},
        {"is_win_form", path_is_win_form, "\\x", 1},
        {"is_win_form", path_is_win_form, "/x", 0},
        {"is_win_form", path_is_win_form, "C", 0},
        {"is_name", path_is_name, "abc", 1},
        {"is_name", path_is_name, "", 1},
        {"is_name", path_is_name, "a/b", 0},
        {"is_name", path_is_name, "a\\b", 0},
        {"has_sep_tail", path_has_sep_tail, "a/", 1},
        {"has_sep_tail", path_has_sep_tail, "a\\", 1},
        {"has_sep_tail", path_has_sep_tail, "a", 0},
        {"has_sep_tail", path_has_sep_tail, "", 0},
        {"has_sep_head", path_has_sep_head, "\\a", 1},
        {"has_sep_head", path_has_sep_head, "/", 1},
        {"has_sep_head", path_has_sep_head, "", 0},
        {"is_root", path_is_root, "/", 1},
        {"is_root", path_is_root, "//", 1},
        {"is_root", path_is_root, "///", 1},
        {"is_root", path_is_root, "\\\\.\\", 1},
        {"is_root", path_is_root, "//?/", 1},
        {"is_root", path_is_root, "////", 0},
        {"is_root", path_is_root, "/a", 0},
        {"is_root", path_is_root, "", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(c.want, c.fn(c.in)) << c.name << " [" << c.in << "]";
}

TEST(PathTests, AbsoluteOfNothingIsAFailedCheck) {
    LogCapture cap;
    EXPECT_EQ(0, path_is_absolute(nullptr));
    // The empty string gives 0 as well, so the logged expression is what tells the null case from
    // an ordinary relative path.
    EXPECT_TRUE(cap.contains("expr[path]"));
}

TEST(PathTests, SameDir) {
    // Both sides have the directory /a/b once runs of separators count as one and the backslash
    // counts as a slash. Letter case still matters, and two bare names share the same empty
    // directory.
    EXPECT_EQ(1, path_is_same_dir("/a//b/x", "\\a\\b\\y"));
    EXPECT_EQ(1, path_is_same_dir("x", "y"));
    EXPECT_EQ(0, path_is_same_dir("/a/b/x", "/a/B/x"));
    EXPECT_EQ(0, path_is_same_dir("/a/x", "/a/b/x"));
}

// ---- taking apart ------------------------------------------------------------

TEST(PathParts, Table) {
    // The functions have different signatures: some edit their argument, some return a pointer
    // into it and one returns a number. The lambdas bring them to one form. Note that get_ext
    // finds no extension in "d/.profile", yet cut_ext removes the whole name and leaves "d/".
    // cut_name empties "/x" but leaves "x" alone, and del_sep_tail takes off one separator, so
    // "a\\" with two keeps one.
    struct Case {
        const char* name;
        std::function<std::string(const std::string&)> fn;
        const char* in;
        const char* want;
    } cases[] = {
        {"get_name", [](const std::string& s) { return str(path_get_name(s.c_str())); }, "/a/b", "b"},
        {"get_name", [](const std::string& s) { return str(path_get_name(s.c_str())); }, "a\\b", "b"},
        {"get_name", [](const std::string& s) { return str(path_get_name(s.c_str())); }, "a/", ""},
        {"get_name", [](const std::string& s) { return str(path_get_name(s.c_str())); }, "name", "name"},
        {"get_ext", [](const std::string& s) { return str(path_get_ext(s.c_str())); }, "a.tar.gz", "gz"},
        {"get_ext", [](const std::string& s) { return str(path_get_ext(s.c_str())); }, ".profile", ""},
        {"get_ext", [](const std::string& s) { return str(path_get_ext(s.c_str())); }, "d/.profile", ""},
        {"get_ext", [](const std::string& s) { return str(path_get_ext(s.c_str())); }, "dir.d/name", ""},
        {"get_ext", [](const std::string& s) { return str(path_get_ext(s.c_str())); }, "dir.d\\name", ""},
        {"get_ext", [](const std::string& s) { return str(path_get_ext(s.c_str())); }, "a.", ""},
        {"get_ext", [](const std::string& s) { return str(path_get_ext(s.c_str())); }, ".a.b", "b"},
        {"get_ext", [](const std::string& s) { return str(path_get_ext(s.c_str())); }, "", ""},
        {"get_dir", [](const std::string& s) { return inplace(path_get_dir, s); }, "name", ""},
        {"get_dir", [](const std::string& s) { return inplace(path_get_dir, s); }, "/a/b", "/a/"},
        {"get_dir", [](const std::string& s) { return inplace(path_get_dir, s); }, "a\\b", "a\\"},
        {"get_dir_static", [](const std::string& s) { return str(path_get_dir_static(s.c_str())); }, "/a/b", "/a/"},
        {"cut_name", [](const std::string& s) { return inplace(path_cut_name, s); }, "/a/b", "/a"},
        {"cut_name", [](const std::string& s) { return inplace(path_cut_name, s); }, "/x", ""},
        {"cut_name", [](const std::string& s) { return inplace(path_cut_name, s); }, "x", "x"},
        {"cut_ext", [](const std::string& s) { return inplace(path_cut_ext, s); }, "a.tar.gz", "a.tar"},
        {"cut_ext", [](const std::string& s) { return inplace(path_cut_ext, s); }, "d/.profile", "d/"},
        {"cut_ext", [](const std::string& s) { return inplace(path_cut_ext, s); }, "d.x/name", "d.x/name"},
        {"del_sep_tail", [](const std::string& s) { return inplace(path_del_sep_tail, s); }, "/", "/"},
        {"del_sep_tail", [](const std::string& s) { return inplace(path_del_sep_tail, s); }, "a/", "a"},
        {"del_sep_tail", [](const std::string& s) { return inplace(path_del_sep_tail, s); }, "a\\\\", "a\\"},
        {"del_sep_tail", [](const std::string& s) { return inplace(path_del_sep_tail, s); }, "", ""},
        {"count_sep", [](const std::string& s) { return std::to_string(path_count_sep(s.c_str())); }, "/a\\b//", "4"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.want, c.fn(c.in)) << c.name << " [" << c.in << "]";
}

TEST(PathParts, NameWithoutExtension) {
    // Surrounding blanks and quotes go first, then the directory, then the text from the last dot
    // on. A size of 4 leaves room for three characters and the terminator, so "abcdef" is cut to
    // "abc" instead of failing.
    struct Case {
        const char* in;
        size_t size;
        const char* want;
    } cases[] = {
        {" \"C:\\dir\\file.tar.gz\" ", 64, "file.tar"},
        {"/d/.profile", 64, ""},
        {"/d/noext", 64, "noext"},
        {"/d/abcdef.txt", 4, "abc"},  // cut to the output
        {"/d/abcdef.txt", 1, ""},
    };
    for (const auto& c : cases) {
        // One byte longer than the largest size in the table, so that out[64] exists for the check
        // after the call.
        char out[65];
        memset(out, '#', sizeof out);
        EXPECT_STREQ(c.want, path_get_name_no_ext(c.in, out, c.size)) << c.in;
        EXPECT_EQ('#', out[c.size]) << c.in;
    }
}

// ---- normalising -------------------------------------------------------------

TEST(PathNormalize, Table) {
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {" \"'C:\\dir\\sub\\f.txt'\" ", "C:/dir/sub/f.txt"},
        {"//server/share", "/server/share"},
        {"\\\\server\\share", "/server/share"},
        {"//?/C:/x", "/?/C:/x"},
        {"file:///etc", "/etc"},
        {"file://host/x", "host/x"},
        {"////", "/"},
        {"\\/\\", "/"},
        {"", ""},
        {"\t a/./b/../c \n", "a/./b/../c"},
        {"\"a b\"", "a b"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.want, inplace(path_normalize, c.in)) << c.in;

    char out[8];
    EXPECT_STREQ("/a/b", path_normalize_buf("\\\\a\\b", out, sizeof out));
    LogCapture cap;
    // Nine characters and a terminator need 10 bytes. The result is emptied and not cut to 8,
    // since a shortened path would name something else.
    EXPECT_STREQ("", path_normalize_buf("/abcdefgh", out, sizeof out));
    EXPECT_TRUE(cap.contains("buf_size=8"));
}

TEST(PathNormalize, SqueezeSeparators) {
    // A single separator is rewritten as well as a run: the backslash at the end comes out as a
    // slash.
    EXPECT_EQ("/a/b/", inplace(path_squeeze_slash, "//a\\\\/b\\"));
    std::string s = "a//\\b";
    // The edit shortens the text inside s without changing s.size(), so the returned pointer is
    // compared as a C string and not through s.
    EXPECT_STREQ("a\\b", path_squeeze_sep(s.data(), '\\'));
    std::u32string w = U"//a/\\b\u00e9";
    EXPECT_EQ(std::u32string(U"\\a\\b\u00e9"), path_squeeze_sep_w(w.data()));
}

TEST(PathNormalizeImp, Table) {
    // A ".." removes the component kept before it. In "a/b/../../../c" the first two remove b and
    // a, the third finds nothing and stays because the path is relative, which gives "../c". At an
    // absolute root the spare ".." is dropped instead, so "/.." is "/". A relative path with
    // nothing left becomes ".".
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {"/a/./b/../c", "/a/c"},
        {"/..", "/"},
        {"/../../x/..", "/"},
        {"a/..", "."},
        {"../x/../..", "../.."},
        {"a//b/", "a/b"},
        {"", "."},
        {"./", "."},
        {"/", "/"},
        {"...//..a/a..", ".../..a/a.."},
        {"a/b/../../../c", "../c"},
        {"a\\..\\b", "a\\..\\b"},  // backslashes are plain characters here
    };
    for (const auto& c : cases) EXPECT_EQ(c.want, normalize_imp(c.in)) << c.in;
}

TEST(PathNormalizeImp, Limits) {
    std::string deep;
    // 255 is the largest number of components that can be kept at once. Empty and "." components
    // take no place, which is why the same path with "/./" added still passes.
    for (int i = 0; i < 255; ++i) deep += "/d";
    EXPECT_EQ(deep, normalize_imp(deep));
    EXPECT_EQ("(fail)", normalize_imp(deep + "/d"));  // 256 components
    EXPECT_EQ(deep, normalize_imp(deep + "/./"));
    EXPECT_EQ("(fail)", normalize_imp(deep + "/d/.."));  // one pass: the push comes first
    // The stack counts kept components at one time, not all components seen.
    std::string walk;
    for (int i = 0; i < 400; ++i) walk += "d/../";
    EXPECT_EQ(".", normalize_imp(walk));
    // On a relative path leading ".." components are kept, so they take places too, and 256 of
    // them are one too many.
    std::string up;
    for (int i = 0; i < 256; ++i) up += "../";
    EXPECT_EQ("(fail)", normalize_imp(up));

    // The size is measured against the result, not the input: "/ab/" has four characters, but
    // "/ab" with its terminator fits in 4 bytes. "/abc" needs 5 and fails.
    EXPECT_EQ("/ab", normalize_imp("/ab/", 4));
    EXPECT_EQ("(fail)", normalize_imp("/abc", 4));
    EXPECT_EQ("(fail)", normalize_imp("a/..", 1));  // "." needs 2 bytes
    EXPECT_EQ(".", normalize_imp("a/..", 2));
    EXPECT_EQ(nullptr, path_normalize_imp(nullptr, 8, "a"));
    char out[8];
    EXPECT_EQ(nullptr, path_normalize_imp(out, 8, nullptr));
    EXPECT_EQ(nullptr, path_normalize_imp(out, 0, "a"));
}

// Python's normpath on "/"-only paths. Inputs never begin with exactly two
// slashes: POSIX keeps those, this system collapses them (own table below).
TEST(PathNormalizeImp, MatchesPythonNormpath) {
    if (!tool_available("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
    const auto inputs = random_paths(7, 600);
    std::string lines;
    // Our result is computed here and sent beside the input, so the script does the comparison and
    // can print both texts when they differ.
    for (const auto& in : inputs) lines += hx(in) + " " + hx(normalize_imp(in)) + "\n";
    const char* script = R"PY(
import sys, posixpath
for line in sys.stdin.read().splitlines():
    a, b = (bytes.fromhex(t[1:]).decode() for t in line.split(' '))
    want = posixpath.normpath(a)
    print('ok' if want == b else 'FAIL %r ours=%r python=%r' % (a, b, want))
)PY";
    expect_python_ok(script, lines, inputs.size());
}

// Whatever the input, ".." never climbs above the root of an absolute path.
TEST(PathNormalizeImp, NeverAboveRoot) {
    for (const auto& in : random_paths(11, 2000)) {
        // Relative paths may rightly keep a leading "..", so the rule does not apply to them.
        if (in.empty() || in[0] != '/') continue;
        const std::string r = normalize_imp(in);
        ASSERT_EQ('/', r[0]) << in;
        // The added slash lets one search find ".." at the end as well as in the middle. Names
        // such as "..y" or "..." do not match, as both slashes must touch the dots.
        EXPECT_EQ(std::string::npos, (r + "/").find("/../")) << in << " -> " << r;
    }
}

// ---- resolving ---------------------------------------------------------------

TEST(PathResolve, Table) {
    // The base counts as a directory even without a trailing separator, so "../x" from "/a/b"
    // gives "/a/x". A drive acts as the root: "c:\a\..\..\b" stops at "c:" and ends as "c:/b". In
    // mode 0 a path starting with two separators comes back untouched, dots included. Mode 1 also
    // turns a drive behind a leading slash into a component.
    struct Case {
        int mode;
        const char* path;
        const char* base;
        const char* want;
    } cases[] = {
        {0, "../x", "/a/b", "/a/x"},
        {0, "x", "/a/b/", "/a/b/x"},
        {0, "/..", nullptr, "/"},
        {0, "C:/a/../b", nullptr, "C:/b"},
        {0, "c:\\a\\..\\..\\b", nullptr, "c:/b"},
        {0, "//server/share/..", nullptr, "//server/share/.."},
        {0, "\\\\server\\..", nullptr, "\\\\server\\.."},
        {0, "C:", nullptr, "C:"},
        {0, "\\a\\.\\b\\", nullptr, "/a/b"},
        {0, "../../../x", "/a", "/x"},
        {0, "..\\x", "\\a\\b", "/a/x"},
        {1, "C:\\dir\\f", nullptr, "/C_/dir/f"},
        {1, "/c:/dir/../f", nullptr, "/c_/f"},
        {1, "x/../../y", "\\a\\b", "/a/y"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.want, resolve(c.mode, c.path, c.base)) << c.mode << " " << c.path;
    char out[64];
    EXPECT_STREQ("/a/x", path_resolve("../x", "/a/b", out, sizeof out));
    EXPECT_STREQ("/C_/x", path_resolve_unix("C:\\x", nullptr, out, sizeof out));
}

TEST(PathResolve, CurrentAndHomeDirectory) {
    char cwd[PL_PATH_MAX];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
    char want[PL_PATH_MAX];
    // With a null base the current directory is used. The expected text goes through
    // path_normalize_imp too, so the comparison holds wherever the test is started.
    ASSERT_NE(nullptr, path_normalize_imp(want, sizeof want, (std::string(cwd) + "/x").c_str()));
    EXPECT_EQ(want, resolve(0, "x", nullptr));

    const char* old = getenv("HOME");
    // The value is copied because setenv and unsetenv below may invalidate the pointer that getenv
    // returned.
    const std::string saved = old ? old : "";
    setenv("HOME", "/home//u/", 1);
    EXPECT_EQ("/home/u", resolve(0, "~", nullptr));
    EXPECT_EQ("/home/u/x", resolve(0, "~/x", nullptr));
    // This shows that "~" is expanded before dots are folded. In the other order ".." would remove
    // the "~" itself and leave "u/x", relative to the current directory.
    EXPECT_EQ("/home/u/x", resolve(0, "~/../u/./x", nullptr));
    // Without HOME the password database tells.
    unsetenv("HOME");
    const struct passwd* pw = getpwuid(getuid());
    // An account may have no entry in the password database, or no absolute home there; the check
    // is then passed over.
    if (pw && pw->pw_dir && pw->pw_dir[0] == '/') {
        ASSERT_NE(nullptr, path_normalize_imp(want, sizeof want, (std::string(pw->pw_dir) + "/y").c_str()));
        EXPECT_EQ(want, resolve(0, "~/y", nullptr));
    }
    // If HOME was not set at the start, the unsetenv above has already restored that state.
    if (old) setenv("HOME", saved.c_str(), 1);
}

TEST(PathResolve, FailuresLeaveTheOutputEmpty) {
    LogCapture cap;
    std::string deep;
    // 300 components exceed the 255 that path_normalize_imp can keep. Its null result must reach
    // the caller as empty text, and the log names the step that failed.
    for (int i = 0; i < 300; ++i) deep += "/d";
    EXPECT_EQ("", resolve(0, deep.c_str(), nullptr));
    EXPECT_TRUE(cap.contains("path_normalize_imp [/d/d/d"));
    EXPECT_EQ("", resolve(1, "/a/b/c", nullptr, 4));
    // A path too long for the work text, alone or with its base, must not
    // come out as "." (the current directory).
    const std::string lng(5000, 'n');
    EXPECT_EQ("", resolve(0, ("/" + lng).c_str(), nullptr));
    EXPECT_EQ("", resolve(0, lng.c_str(), "/base"));
    EXPECT_EQ("", resolve(0, ("~/" + lng).c_str(), nullptr));
    EXPECT_EQ("", resolve(0, nullptr, nullptr));
}

TEST(PathUnixForm, Table) {
    // A drive makes the text one character longer: the colon becomes "_" and a "/" goes in front.
    // "C:x" therefore grows from 3 to 4 characters and needs 5 bytes with the terminator. With 4
    // bytes the input itself still fits, but the result is emptied.
    struct Case {
        const char* in;
        size_t size;
        const char* want;
    } cases[] = {
        {" C:\\dir\\\\f ", 64, "/C_/dir/f"},
        {"/c:/x", 64, "/c_/x"},
        {"c:", 64, "/c_"},
        {"a//b\\\\c", 64, "a/b/c"},
        {"C:x", 5, "/C_x"},
        {"C:x", 4, ""},  // no room for the leading "/"
    };
    for (const auto& c : cases) {
        char buf[65];
        memset(buf, '#', sizeof buf);
        // The copy follows the fill, and each input with its terminator fits in c.size bytes, so
        // buf[c.size] still holds '#' when the function starts.
        strcpy(buf, c.in);
        LogCapture cap;
        EXPECT_STREQ(c.want, path_unix_form(buf, c.size)) << c.in;
        EXPECT_EQ('#', buf[c.size]) << c.in;
    }
    char out[16];
    EXPECT_STREQ("/D_/a/b", path_unix_form_buf("D:\\a\\b", out, sizeof out));
}

TEST(PathClean, Table) {
    // Cleaning joins the two forms tested above: the drive becomes a component and dots are
    // folded. "C:\a\..\b\." therefore gives "/C_/b", and an empty path gives ".".
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {"C:\\a\\..\\b\\.", "/C_/b"},
        {"a/../..", ".."},
        {"/../x/", "/x"},
        {"", "."},
    };
    for (const auto& c : cases) {
        char out[64];
        EXPECT_STREQ(c.want, path_clean(out, sizeof out, c.in)) << c.in;
    }
    char small[3];
    // Here too little room gives "/", not the empty text that the resolving and joining functions
    // return. A caller cannot recognise this failure by testing for an empty string.
    EXPECT_STREQ("/", path_clean(small, sizeof small, "/abc"));
}

TEST(PathDelDotTail, Table) {
    // A final ".." goes together with the component before it, so "/a/b/.." becomes "/a". The
    // separator stays when removing it would turn a root into something else, as for "/" and
    // "C:/", and "a/.." becomes "." instead of empty. Dots that belong to a name, as in "b.." or
    // "...", are left alone.
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {"/a/b/.", "/a/b"}, {"/a/b/..", "/a"}, {"/a/..", "/"},    {"/..", "/"},       {"/.", "/"},
        {"C:/a/..", "C:/"}, {"C:/..", "C:/"},  {"C:\\.", "C:/"},  {".", "."},         {"a/..", "."},
        {"a\\b\\..", "a"},  {"a/b/c", "a/b/c"}, {"a/b..", "a/b.."}, {"a/...", "a/..."}, {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(c.want, inplace(path_del_dot_tail, c.in)) << c.in;
}

TEST(PathRealpath, ResolvesLinksAndDots) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    std::filesystem::create_directory(dir.path() / "real");
    std::filesystem::create_directory_symlink(dir.path() / "real", dir.path() / "link");
    char out[PL_PATH_MAX];
    // The expected path is made canonical because the temporary directory may itself be reached
    // through a link.
    const std::string real = std::filesystem::canonical(dir.path() / "real").string();
    // The first "link" leads to "real", whose parent is the temporary directory, and the second
    // leads to "real" again. A path that does not exist gives null.
    EXPECT_EQ(real, str(path_realpath((dir.path() / "link" / ".." / "link").c_str(), out)));
    EXPECT_EQ(nullptr, path_realpath((dir.path() / "missing").c_str(), out));
}

// ---- building ----------------------------------------------------------------

TEST(PathJoin, Table) {
    // At most one separator is dropped where both sides have one: "a/" and "//b" give "a//b". An
    // empty component still gets its separator, so "a" becomes "a/". A null or empty base joins as
    // the root.
    struct Case {
        const char* base;
        const char* comp;
        const char* want;
    } cases[] = {
        {"", "x", "/x"},       {nullptr, "x", "/x"}, {"/a/", "/b", "/a/b"}, {"a", "b", "a/b"},
        {"a\\", "\\b", "a\\b"}, {"a", "", "a/"},      {"a/", "//b", "a//b"}, {"/", "x", "/x"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.want, join(c.base, c.comp)) << str(c.base) << " + " << c.comp;

    char p[16] = "a";
    // The buffer is both base and output, and the calls build on one another. The null pointer
    // ends the argument list and must not be left out.
    EXPECT_STREQ("a/b/c/d", path_append_list(p, sizeof p, "b", "/c", "d", nullptr));
    EXPECT_STREQ("a/b/c/d/e", path_append(p, sizeof p, "e"));
    EXPECT_STREQ("a/b/c/d/e/f", path_append2(p, sizeof p, "f"));
}

TEST(PathJoin, Overflow) {
    LogCapture cap;
    EXPECT_EQ("", join("/abcdefgh", "x", 8));  // the base does not fit
    EXPECT_EQ("", join("/abc", "defgh", 8));   // the component does not fit
    // "/abcdef" and its terminator fill the 8 bytes exactly, which leaves none for the separator.
    // In the next line "/abc/de" also fills them exactly and succeeds.
    EXPECT_EQ("", join("/abcdef", "x", 8));    // the separator does not fit
    EXPECT_EQ("/abc/de", join("/abc", "de", 8));
    // An overflowing list stops there instead of going on from the root.
    char p[8] = "a";
    // The overflow empties p, and an empty base joins as the root. Going on with "c" would give
    // "/c", a valid-looking path in the wrong place.
    EXPECT_STREQ("", path_append_list(p, sizeof p, "bbbbbbbb", "c", nullptr));
}

// Python's posixpath.join for a non-empty base and a component that does
// not begin with "/" (the other cases differ on purpose: own table).
TEST(PathJoin, MatchesPythonJoin) {
    if (!tool_available("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
    const auto bases = random_paths(21, 300);
    const auto comps = random_paths(22, 300);
    std::string lines;
    size_t n = 0;
    for (size_t i = 0; i < bases.size(); ++i) {
        if (bases[i].empty() || (!comps[i].empty() && comps[i][0] == '/')) continue;
        lines += hx(bases[i]) + " " + hx(comps[i]) + " " + hx(join(bases[i].c_str(), comps[i].c_str())) + "\n";
        // Skipped pairs send no line, so the number sent is counted here for the row check.
        ++n;
    }
    const char* script = R"PY(
import sys, posixpath
for line in sys.stdin.read().splitlines():
    a, c, b = (bytes.fromhex(t[1:]).decode() for t in line.split(' '))
    want = posixpath.join(a, c)
    print('ok' if want == b else 'FAIL %r %r ours=%r python=%r' % (a, c, b, want))
)PY";
    expect_python_ok(script, lines, n);
}

// basename is path_get_name; dirname is path_get_dir without the trailing
// separators it keeps (dirname keeps a root of slashes).
TEST(PathParts, MatchesPythonBasenameDirname) {
    if (!tool_available("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
    const auto inputs = random_paths(31, 600);
    std::string lines;
    for (const auto& in : inputs)
        lines += hx(in) + " " + hx(path_get_name(in.c_str())) + " " + hx(inplace(path_get_dir, in)) + "\n";
    // For "/a" the directory is "/", and stripping its slashes leaves nothing. The "or d" then
    // brings "/" back, which is what dirname gives.
    const char* script = R"PY(
import sys, posixpath
for line in sys.stdin.read().splitlines():
    p, name, d = (bytes.fromhex(t[1:]).decode() for t in line.split(' '))
    ok = posixpath.basename(p) == name and posixpath.dirname(p) == (d.rstrip('/') or d)
    print('ok' if ok else 'FAIL %r name=%r dir=%r' % (p, name, d))
)PY";
    expect_python_ok(script, lines, inputs.size());
}

// Where this system's rules part from POSIX's on purpose: the backslash
// separates components, a leading "//" is not kept, joining never restarts
// at an absolute component, and an empty base joins as the root.
TEST(PathVsPosix, DeliberateDifferences) {
    // The posix column serves the failure message in the loop; the Python run at the end checks it
    // separately.
    struct Case {
        const char* what;
        std::string ours;
        const char* want;
        const char* posix;  // what Python's posixpath gives
    } cases[] = {
        {"normpath //a", normalize_imp("//a"), "/a", "//a"},
        {"normpath //a/..", normalize_imp("//a/.."), "/", "//"},
        {"join a + /b", join("a", "/b"), "a/b", "/b"},
        {"join '' + x", join("", "x"), "/x", "x"},
        {"basename a\\b", path_get_name("a\\b"), "b", "a\\b"},
        {"dirname a\\b", inplace(path_get_dir, "a\\b"), "a\\", ""},
        {"dirname /a/b", inplace(path_get_dir, "/a/b"), "/a/", "/a"},
        {"cut_name /x", inplace(path_cut_name, "/x"), "", "/"},
        {"normalize a\\\\b", inplace(path_normalize, "a\\\\b"), "a/b", "a\\\\b"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.want, c.ours) << c.what << " (posix: " << c.posix << ")";
    // Our own column has been checked by now, so without Python the test still counts as passed
    // and is not reported as skipped.
    if (!tool_available("/usr/bin/python3")) return;
    // The POSIX column is what Python really gives.
    std::string out;
    ASSERT_TRUE(run_python(
        "import posixpath as p\n"
        "print(p.normpath('//a'), p.normpath('//a/..'), p.join('a', '/b'), p.join('', 'x'), p.basename('a\\\\b'),\n"
        "      repr(p.dirname('a\\\\b')), p.dirname('/a/b'), p.dirname('/x'), p.normpath('a\\\\\\\\b'))\n",
        "", &out));
    // print puts a blank between its values, so the empty dirname would be hard to see; repr shows
    // it as ''. The literals in the script are escaped twice, once for C++ and once for Python.
    EXPECT_EQ("//a // /b x a\\b '' /a / a\\\\b\n", out);
}

TEST(PathAddSep, Table) {
    // Adding needs two free bytes, one for the separator and one for the terminator: "a" fits in
    // 3, "ab" does not. On failure the text stays as it was. Either kind of separator at the end
    // counts as present, so "a\" in 2 bytes succeeds without being changed.
    struct Case {
        const char* in;
        size_t size;
        char sep;
        int rc;
        const char* want;
    } cases[] = {
        {"", 2, '/', 0, "/"},      {"a", 3, '\\', 0, "a\\"}, {"a/", 3, '\\', 0, "a/"},
        {"a\\", 2, '/', 0, "a\\"}, {"ab", 3, '/', -1, "ab"}, {"", 1, '/', -1, ""},
    };
    for (const auto& c : cases) {
        char buf[16];
        strcpy(buf, c.in);
        LogCapture cap;
        EXPECT_EQ(c.rc, path_add_sep_not_exist_tail2(buf, c.size, c.sep)) << c.in;
        EXPECT_STREQ(c.want, buf) << c.in;
        if (c.rc) {
            EXPECT_TRUE(cap.contains("len+2<=olen")) << c.in;
        }
    }
    char buf[8] = "a";
    EXPECT_EQ(0, path_add_sep_not_exist_tail(buf, sizeof buf));
    EXPECT_STREQ("a/", buf);
}

TEST(PathBuildUnescapeName, Table) {
    // The rows hold text with one level of C++ escaping removed, so "a\\040b" reaches the function
    // as a\040b and decodes to "a b". Dots are checked but not folded: "a/../b" stays in the
    // result because it does not leave the directory. An empty name gives the directory without a
    // separator, unlike path_join, while a lone backslash empties the result.
    struct Case {
        const char* dir;
        const char* name;
        const char* want;
    } cases[] = {
        {"/d", "a\\040b", "/d/a b"},
        {"/d/", "/x\\ty", "/d/x\ty"},
        {"/d", "a\\\\b", "/d/a\\b"},
        {"/d", "", "/d"},
        {"", "x", "/x"},
        {"/d", "a/../b", "/d/a/../b"},
        {"/d", "...", "/d/..."},
        {"/d", "./x", "/d/./x"},
        {"/d", ".", "/d/."},
        {"/d", "..x/y..", "/d/..x/y.."},
        {"/a/../d", "x/..", "/a/../d/x/.."},
        {"rel", "x", "rel/x"},
        {"..", "x", "../x"},
        {"../d", "x/../y", "../d/x/../y"},
        {"/", "../etc", "/../etc"},  // nothing is above the root
        {"", "..", "/.."},
        {"/d", "\\", ""},  // decodes to nothing
    };
    LogCapture cap;
    for (const auto& c : cases) EXPECT_EQ(c.want, build_unescape(c.dir, c.name)) << c.dir << " " << c.name;
}

// Names that would take the opened path (normalised as the file layer does)
// out of the directory, or that hold a NUL, are refused.
TEST(PathBuildUnescapeName, RefusesNamesLeavingTheDirectory) {
    // Climbing is judged along the way from the directory: in "a/../../x" the second ".." steps
    // above it. A name must hold both as decoded and after normalising, since the two can differ.
    // "../../srv/d\n" looks harmless once its line feed is trimmed, yet names a sibling when
    // opened as it is; ".. " is the reverse case.
    struct Case {
        const char* dir;
        const char* name;
    } cases[] = {
        {"/d", ".."},
        {"/d", "../x"},
        {"/d", "a/../../x"},
        {"/d", "/../x"},
        {"/d", "..\\\\x"},          // decodes to ..\x: the backslash separates
        {"/d", "a\\\\..\\\\.."},
        {"/d", "a\\\\b./../../x"},  // one name "a\b." when opened as it is: ".." twice climbs
        {"/srv/d", "../../srv/d\\n"},  // opened as it is, the LF stays: the sibling "d\n"
        {"/d", "\\056\\056/x"},     // octal escapes of ".."
        {"/d", "x/./../.."},
        {"/d", "//.."},
        {"/d", "..\\040"},           // ".. " loses its blank when normalised
        {"/d", "..\\t"},
        {"rel", "../x"},
        {".", "../x"},
        {"..", "../x"},
        {"../d", ".."},
        {"./", "/x/../../y"},
        {"/d", "a\\000b"},           // a NUL would cut the name short
        {"/d", "a\\0"},
    };
    for (const auto& c : cases) {
        // A fresh capture for each row keeps an earlier row's message from satisfying this one.
        LogCapture cap;
        EXPECT_EQ("", build_unescape(c.dir, c.name)) << c.dir << " " << c.name;
        EXPECT_TRUE(cap.contains("error: invalid name!!")) << c.dir << " " << c.name;
    }
}

TEST(PathBuildUnescapeName, Bounds) {
    LogCapture cap;
    // "/d/abc" has 6 characters and fills the 7 bytes with its terminator. "/ddddd" fills them
    // too, so the directory fits but the separator after it does not.
    EXPECT_EQ("/d/abc", build_unescape("/d", "abc", 7));
    EXPECT_EQ("", build_unescape("/d", "abcd", 7));
    EXPECT_TRUE(cap.contains("path=[/d] escape_name=[abcd] error: too long!!"));
    EXPECT_EQ("", build_unescape("/dddddd", "a", 7));  // the directory does not fit
    EXPECT_EQ("", build_unescape("/ddddd", "a", 7));   // nor does its separator
}

TEST(PathTempName, BesideThePath) {
    char a[PL_PATH_MAX];
    char b[PL_PATH_MAX];
    // The call passes no size, so the buffers are given the full PL_PATH_MAX.
    path_temp_name("/d/file.txt", a);
    path_temp_name("/d/file.txt", b);
    const std::string s = a;
    // The extension is dropped and 38 characters follow "/d/file", the two braces included. Two
    // calls for the same path must give different names.
    ASSERT_EQ(std::string("/d/file").size() + 38, s.size()) << s;
    EXPECT_EQ(0u, s.find("/d/file{"));
    EXPECT_EQ('}', s.back());
    EXPECT_STRNE(a, b);
}

TEST(PathCompare, NormalisedTexts) {
    // Both sides are normalised before comparing, so quotes, blanks and the kind or number of
    // separators make no difference. Letter case counts in path_cmp but not in path_casecmp.
    EXPECT_EQ(0, path_cmp(" \"a\\\\b\" ", "a/b"));
    EXPECT_LT(path_cmp("/a", "/b"), 0);
    EXPECT_NE(0, path_cmp("A/b", "a/b"));
    EXPECT_EQ(0, path_casecmp("A\\B", "a//b"));
    EXPECT_GT(path_casecmp("b", "A"), 0);
    // Long texts are not cut to a common head.
    const std::string x(5000, 'x');
    // The texts differ in character 5001 alone, so a comparison that normalised into a shorter
    // fixed buffer would call them equal.
    EXPECT_NE(0, path_cmp((x + "1").c_str(), (x + "2").c_str()));
}

TEST(PathQuote, Table) {
    char buf[16];
    // Blanks, tabs and ";" call for quotes; "ab" needs none, and a text already quoted is not
    // quoted again.
    strcpy(buf, "a b");
    EXPECT_STREQ("\"a b\"", path_quote_dq(buf, sizeof buf));
    strcpy(buf, "a;b");
    EXPECT_STREQ("\"a;b\"", path_quote_dq(buf, sizeof buf));
    strcpy(buf, "ab");
    EXPECT_STREQ("ab", path_quote_dq(buf, sizeof buf));
    strcpy(buf, "\"a b\"");
    EXPECT_STREQ("\"a b\"", path_quote_dq(buf, sizeof buf));
    LogCapture cap;
    strcpy(buf, "a\tb");
    // Three characters, two quotes and a terminator need 6 bytes, so with 5 the text is emptied.
    EXPECT_STREQ("", path_quote_dq(buf, 5));
    char out[8];
    EXPECT_STREQ("\"x y\"", path_quote_dq_buf("x y", out, sizeof out));
}

// Random texts and small outputs: every function stays inside its output.
TEST(PathBounds, OutputsStayInsideTheirSize) {
    std::mt19937 rng(5);
    const auto texts =
        random_strings(rng, {"a", "/", "\\", ".", "..", "C:", "~", " ", "\"", "\\040", "\\0", "file://"}, 400, 12);
    // Sizes of 1 to 24 make both fitting and overflowing results likely for short texts.
    std::uniform_int_distribution<size_t> sz(1, 24);
    LogCapture cap;  // overflows are logged; keep them off the console
    for (const auto& t : texts) {
        const size_t size = sz(rng);
        // Eight guard bytes follow the size that the functions are told about, so a small overrun
        // lands in memory the test owns and can inspect.
        std::vector<char> out(size + 8, '#');
        // All calls share one buffer and the guard is not refilled, so it is checked after each
        // call; that way the first message names the function that wrote too far.
        auto untouched = [&](const char* what) {
            for (size_t i = size; i < out.size(); ++i) ASSERT_EQ('#', out[i]) << what << " [" << t << "] size " << size;
        };
        path_normalize_imp(out.data(), size, t.c_str());
        untouched("normalize_imp");
        path_resolve_mode(0, t.c_str(), "/b", out.data(), size);
        untouched("resolve");
        path_resolve_mode(1, t.c_str(), "/b", out.data(), size);
        untouched("resolve_unix");
        path_join(out.data(), size, "/b", t.c_str());
        untouched("join");
        path_build_unescape_name(out.data(), size, "/b", t.c_str());
        untouched("build_unescape_name");
        path_get_name_no_ext(t.c_str(), out.data(), size);
        untouched("get_name_no_ext");
        path_clean(out.data(), size, t.c_str());
        untouched("clean");
        path_normalize_buf(t.c_str(), out.data(), size);
        untouched("normalize_buf");
        path_unix_form_buf(t.c_str(), out.data(), size);
        untouched("unix_form_buf");
        path_quote_dq_buf(t.c_str(), out.data(), size);
        untouched("quote_dq_buf");
        // Emptying the capture after each text keeps the logged overflows from piling up over the
        // whole run.
        cap.clear();
    }
}

}  // namespace
