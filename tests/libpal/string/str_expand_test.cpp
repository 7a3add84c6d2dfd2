// Wildcard arguments and ${name}, $name, %name% references. The environment
// forms are checked against sh's own expansion where both agree.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "libpal/basic/pl_alloc.h"
#include "libpal/os/file_test_util.h"
#include "libpal/string/str_expand.h"
#include "support/log_capture.h"

namespace {

// The strings are copied, so the result can still be compared after the vector has been freed.
std::vector<std::string> to_vec(char** argv, int n) {
    std::vector<std::string> v;
    for (int i = 0; i < n; ++i) v.emplace_back(argv[i]);
    return v;
}

// Three files end in .txt, one of them hidden, and c.log must stay out of the matches. GoogleTest
// builds a new fixture object for each test, so each has a directory of its own.
class GlobDir : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* n : {"a.txt", "b.txt", ".x.txt", "c.log"})
            ASSERT_TRUE(file_test::write_file(dir_.file(n), "x"));
    }
    file_test::TempDir dir_;
};

TEST_F(GlobDir, WildcardArgumentsBecomeTheirMatches) {
    const std::string pat = dir_.path() + "/*.txt";
    const std::string none = dir_.path() + "/*.none";
    std::vector<std::string> in = {"prog", pat, none, "plain"};
    std::vector<char*> argv;
    for (auto& s : in) argv.push_back(s.data());
    argv.push_back(nullptr);
    int n = -1;
    char** out = str_argv_expand_glob(4, argv.data(), &n);
    ASSERT_NE(out, nullptr);
    ASSERT_NE(out, argv.data());
    // One for prog, three matches, the pattern without a match and plain make 6. The hidden file
    // counts: "*" here also matches a leading dot.
    ASSERT_EQ(n, 6);
    EXPECT_EQ(out[n], nullptr);
    std::vector<std::string> got = to_vec(out, n);
    EXPECT_EQ(got[0], "prog");
    std::vector<std::string> matches(got.begin() + 1, got.begin() + 4);
    // Only the set of matches is fixed by this test and not their order, so they are sorted before
    // the comparison.
    std::sort(matches.begin(), matches.end());
    EXPECT_EQ(matches, (std::vector<std::string>{dir_.file(".x.txt"), dir_.file("a.txt"), dir_.file("b.txt")}));
    EXPECT_EQ(got[4], none);  // no match: unchanged
    EXPECT_EQ(got[5], "plain");
    os_free(out);

    // A pattern that would take "." and ".." never does.
    const std::string dots = dir_.path() + "/.*";
    char* one[] = {const_cast<char*>(dots.c_str()), nullptr};
    out = str_argv_expand_glob(1, one, &n);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(to_vec(out, n), (std::vector<std::string>{dir_.file(".x.txt")}));
    os_free(out);
}

TEST_F(GlobDir, WithoutWildcardsTheSameArrayComesBack) {
    char a[] = "prog", b[] = "arg";
    char* argv[] = {a, b, nullptr};
    int n = -1;
    // The caller's own array is returned, and here it lives on the stack. Code that frees a result
    // has to compare it with its own argv first.
    EXPECT_EQ(str_argv_expand_glob(2, argv, &n), argv);
    EXPECT_EQ(n, 2);
}

TEST_F(GlobDir, CommandLineSplitThenExpanded) {
    // Quotes only hold an argument together and do not switch wildcards off as they would in sh:
    // the quoted [ab].txt still expands to two files. With prog, "x y" and the unmatched pattern
    // that makes 5.
    const std::string line = "prog \"" + dir_.path() + "/[ab].txt\" 'x y' " + dir_.path() + "/missing/*";
    int n = -1;
    char** out = str_cmdline_to_argv_glob(line.c_str(), &n);
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(n, 5);
    EXPECT_EQ(out[5], nullptr);
    std::vector<std::string> got = to_vec(out, n);
    std::sort(got.begin() + 1, got.begin() + 3);
    EXPECT_EQ(got, (std::vector<std::string>{"prog", dir_.file("a.txt"), dir_.file("b.txt"), "x y",
                                             dir_.path() + "/missing/*"}));
    os_free(out);
    // Without wildcards the split vector itself is handed over.
    out = str_cmdline_to_argv_glob("a b", &n);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(to_vec(out, n), (std::vector<std::string>{"a", "b"}));
    os_free(out);
}

// Getter over a fixed table that records the names asked for.
struct Vars {
    std::map<std::string, std::string> values;
    std::vector<std::string> asked;
};
// The user pointer must be a Vars. A known name gives a heap copy that is handed over to the
// caller, so the table keeps its own text; null means the name is unknown.
char* table_get(const char* name, void* user) {
    auto* v = static_cast<Vars*>(user);
    v->asked.emplace_back(name);
    auto it = v->values.find(name);
    return it == v->values.end() ? nullptr : os_strdup(it->second.c_str());
}

TEST(StrExpandVars, DollarForms) {
    // A name without braces runs on over blanks but ends at characters such as "/", "-", ":" and
    // "=". An empty name vanishes together with its dollar sign, so "$$V" gives "val" and "x$-y"
    // gives "x-y". In "a$b{c}d" the name is "bc". An unknown name stays in the text, always with
    // braces: "$nope/" becomes "${nope}/". An unclosed brace leaves the text as it was.
    struct Case {
        const char* text;
        const char* expected;
        const char* log;  // expected message, or nullptr for none
    } cases[] = {
        {"${V}x", "valx", nullptr},
        {"$V/x", "val/x", nullptr},
        {"$V x", "blank", nullptr},  // the name is "V x"
        {"$$V", "val", nullptr},
        {"a-$V-b", "a-val-b", nullptr},
        {"$V$V", "valval", nullptr},
        {"$V:$V=\\", "val:val=\\", nullptr},
        {"x$-y", "x-y", nullptr},
        {"a$b{c}d", "aBCd", nullptr},  // characters before "{" stay part of the name
        {"end$", "end", nullptr},
        {"${}z", "z", nullptr},
        {"", "", nullptr},
        {"${a", "${a", "[${a] syntax error"},
        {"p${nope}q", "p${nope}q", "[p${nope}q] var=[nope] get_failed"},
        {"$nope/", "${nope}/", "var=[nope] get_failed"},
    };
    for (const auto& c : cases) {
        Vars vars{{{"V", "val"}, {"V x", "blank"}, {"bc", "BC"}}, {}};
        // Created for each case, as the cases without a message demand an entirely empty log.
        LogCapture cap;
        char* r = str_expand_vars_imp(c.text, table_get, &vars);
        ASSERT_NE(r, nullptr) << c.text;
        EXPECT_STREQ(r, c.expected) << c.text;
        os_free(r);
        if (c.log)
            EXPECT_TRUE(cap.contains(c.log)) << c.text << ": " << cap.text();
        else
            EXPECT_EQ(cap.text(), "") << c.text;
    }
}

TEST(StrExpandVars, EnvironmentAgreesWithSh) {
    setenv("KX_EXPAND_T", "/some where", 1);
    // Forms with a blank after the name are left out, because sh ends the name there and this
    // expander does not.
    for (const char* text : {"${KX_EXPAND_T}x", "$KX_EXPAND_T/x", "a-$KX_EXPAND_T:b", "pre${KX_EXPAND_T}"}) {
        std::string sh;
        // The double quotes keep sh from splitting the value at its blank, and printf %s adds no
        // newline that would spoil the comparison.
        ASSERT_EQ(file_test::run(std::string("printf %s \"") + text + "\"", &sh), 0);
        char* r = str_expand_vars_env(text);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(sh, r) << text;
        os_free(r);
    }
    char buf[8];
    // The value has 11 characters and needs 12 bytes with its terminator, so a buffer of 8 gives
    // an empty text and not a cut one.
    EXPECT_STREQ(str_expand_vars_env_buf("$KX_EXPAND_T", buf, sizeof buf), "");  // does not fit
    char big[64];
    EXPECT_STREQ(str_expand_vars_env_buf("[${KX_EXPAND_T}]", big, sizeof big), "[/some where]");
    unsetenv("KX_EXPAND_T");
}

TEST(StrExpandVars, GlobFormTurnsReferencesIntoWildcards) {
    // The names are not looked up; each reference turns into ?* whether or not such a variable
    // exists, so no environment is set up here.
    char* r = str_expand_vars_glob("/var/${name}.log");
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r, "/var/?*.log");
    os_free(r);
    char buf[64];
    EXPECT_STREQ(str_expand_vars_glob_buf("$a-$b", buf, sizeof buf), "?*-?*");
}

TEST(StrExpandVars, OverlongNameAndTextAreHandled) {
    const std::string name(10000, 'n');
    Vars vars{{{name, "v"}}, {}};
    // The input is 9000 + 2 + 10000 + 1 + 9000 = 28003 characters long and the result 18001, so
    // neither the name nor the text may depend on a small fixed buffer.
    const std::string text = std::string(9000, 'p') + "${" + name + "}" + std::string(9000, 'q');
    char* r = str_expand_vars_imp(text.c_str(), table_get, &vars);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(std::string(r), std::string(9000, 'p') + "v" + std::string(9000, 'q'));
    os_free(r);
}

TEST(StrExpandPctVars, PercentForms) {
    setenv("KX_PCT_T", "pv", 1);
    // Two percent signs in a row are an empty name and vanish, so "100%%" gives "100" and not
    // "100%". In "%%%KX_PCT_T%" the first two go and the third opens the reference. A single sign
    // without a partner stays, and so does an unknown name with its signs.
    struct Case {
        const char* text;
        const char* expected;
    } cases[] = {
        {"%KX_PCT_T%", "pv"}, {"a%KX_PCT_T%b", "apvb"}, {"%nope%", "%nope%"}, {"100%%", "100"},
        {"50%", "50%"},      {"a%b", "a%b"},           {"%%%KX_PCT_T%", "pv"}, {"", ""},
    };
    LogCapture cap;
    for (const auto& c : cases) {
        char* r = str_expand_pct_vars_env(c.text);
        ASSERT_NE(r, nullptr) << c.text;
        EXPECT_STREQ(r, c.expected) << c.text;
        os_free(r);
    }
    // One capture spans the whole loop: even the unknown name is kept without a message, whereas
    // the dollar form logs get_failed.
    EXPECT_EQ(cap.text(), "");
    char buf[4];
    EXPECT_STREQ(str_expand_pct_vars_env_buf("%KX_PCT_T%", buf, sizeof buf), "pv");
    // "pvxx" needs 5 bytes with the terminator and the buffer has 4, so the result is empty; "pv"
    // above needs only 3.
    EXPECT_STREQ(str_expand_pct_vars_env_buf("%KX_PCT_T%xx", buf, sizeof buf), "");
    unsetenv("KX_PCT_T");
}

TEST(PathDirForm, ExpandsNormalisesAndEndsWithSlash) {
    setenv("KX_DIR_T", "/tmp/base", 1);
    char out[256];
    // The variable is expanded, the double slash becomes one and a closing slash is added. The
    // next call shows that a slash already there is not doubled.
    EXPECT_STREQ(path_dir_form("${KX_DIR_T}//sub", out, sizeof out), "/tmp/base/sub/");
    EXPECT_STREQ(path_dir_form("$KX_DIR_T/", out, sizeof out), "/tmp/base/");
    char small[8];
    // "/tmp/base/sub/" needs 15 bytes with its terminator, so 8 are too few and the result is
    // empty.
    EXPECT_STREQ(path_dir_form("${KX_DIR_T}/sub", small, sizeof small), "");
    unsetenv("KX_DIR_T");
}

}  // namespace
