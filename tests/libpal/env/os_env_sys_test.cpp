// Symbolic links as texts and paths, the standard-output flush, the
// configuration file beside the executable, the two process ends, the system
// description and the small callback and percentage helpers.
#include "libpal/env/os_env_sys.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "libpal/env/os_env.h"
#include "libpal/os/file_test_util.h"
#include "support/death_test.h"

namespace {

using file_test::run;
using file_test::TempDir;

// Changes the current directory for one scope.
class CwdScope {
public:
    // If the current directory cannot be read, the scope falls back to returning to the root. The
    // change is checked with EXPECT because the ASSERT macros contain a return that a constructor
    // does not allow.
    explicit CwdScope(const std::string& dir) {
        char buf[4096];
        saved_ = getcwd(buf, sizeof buf) ? buf : "/";
        EXPECT_EQ(chdir(dir.c_str()), 0);
    }
    // The negation uses the result of chdir, which quiets compilers that warn about an ignored
    // return value even through a cast to void.
    ~CwdScope() { (void)!chdir(saved_.c_str()); }

private:
    std::string saved_;
};

// The return value is the number of bytes stored, without the terminator, so a cut target still
// counts as success: size 10 gives 9, and size 1 gives 0 with an empty string.
TEST(OsReadlink, TargetFitsOrIsCutAtSizeMinusOne) {
    TempDir tmp;
    const std::string target(15, 't');  // size 16 holds exactly 15 bytes
    const std::string lnk = tmp.file("lnk");
    ASSERT_EQ(symlink(target.c_str(), lnk.c_str()), 0);
    struct Case {
        size_t size;
        int len;
        std::string text;
    } cases[] = {
        {64, 15, target},
        {16, 15, target},
        {10, 9, target.substr(0, 9)},
        {1, 0, ""},
    };
    for (const auto& c : cases) {
        char out[64];
        // The system's readlink adds no terminator, so the filler would show up in the comparison
        // if the helper did not add one itself.
        memset(out, 'x', sizeof out);
        EXPECT_EQ(os_readlink(lnk.c_str(), out, c.size), c.len) << c.size;
        EXPECT_EQ(std::string(out), c.text) << c.size;
    }
}

TEST(OsReadlink, FailuresKeepErrno) {
    TempDir tmp;
    ASSERT_TRUE(file_test::write_file(tmp.file("plain"), "x"));
    char out[64];
    struct Case {
        std::string path;
        size_t size;
        int eno;
    } cases[] = {
        {tmp.file("missing"), sizeof out, ENOENT},
        {tmp.file("plain"), sizeof out, EINVAL},  // not a link
        {tmp.file("plain"), 0, EINVAL},
    };
    for (const auto& c : cases) {
        // Cleared for each case, so a value left by the previous one cannot pass for this one's
        // result.
        errno = 0;
        EXPECT_EQ(os_readlink(c.path.c_str(), out, c.size), -1) << c.path;
        EXPECT_EQ(errno, c.eno) << c.path;
        EXPECT_EQ(os_readlink_path(c.path.c_str(), out, c.size), -1) << c.path;
    }
}

// The result is a joined text and the targets do not exist: "../d/e" stays as "a/../d/e" with its
// dots unresolved. Success is 0 here, not a length as with os_readlink.
TEST(OsReadlinkPath, RelativeTargetsJoinTheLinksDirectory) {
    TempDir tmp;
    const std::string a = tmp.file("a");
    ASSERT_EQ(mkdir(a.c_str(), 0755), 0);
    ASSERT_EQ(symlink("b", (a + "/rel").c_str()), 0);
    ASSERT_EQ(symlink("/c", (a + "/abs").c_str()), 0);
    ASSERT_EQ(symlink("../d/e", (a + "/up").c_str()), 0);
    struct Case {
        std::string link;
        std::string path;
    } cases[] = {
        {a + "/rel", a + "/b"},
        {a + "/abs", "/c"},
        {a + "/up", a + "/../d/e"},
    };
    for (const auto& c : cases) {
        char out[4096];
        EXPECT_EQ(os_readlink_path(c.link.c_str(), out, sizeof out), 0) << c.link;
        EXPECT_EQ(std::string(out), c.path) << c.link;
    }
}

TEST(OsReadlinkPath, LinkInTheCurrentDirectoryKeepsItsRelativeTarget) {
    // The target of "lnk" -> "b" is "b" beside the link, in the current
    // directory: not "/b" at the root.
    TempDir tmp;
    ASSERT_EQ(symlink("b", tmp.file("lnk").c_str()), 0);
    ASSERT_TRUE(file_test::write_file(tmp.file("b"), "beside"));
    // Declared after the temporary directory, so it is destroyed first and the process has left
    // that directory before it is cleaned up.
    CwdScope cwd(tmp.path());
    char out[4096];
    ASSERT_EQ(os_readlink_path("lnk", out, sizeof out), 0);
    EXPECT_STREQ(out, "b");
    // Opens the relative result as it stands, which works only while the scope above keeps the
    // process in the link's directory.
    EXPECT_EQ(file_test::read_file(out), "beside");
}

// "target" alone takes seven bytes with its terminator and would fit in eight. It is the link's
// directory put in front that makes the path too long, and the output must then be empty instead
// of holding a cut path that names something else.
TEST(OsReadlinkPath, PathTooLongForTheOutputIsAFailure) {
    TempDir tmp;
    ASSERT_EQ(symlink("target", tmp.file("lnk").c_str()), 0);
    char out[8];
    errno = 0;
    EXPECT_EQ(os_readlink_path(tmp.file("lnk").c_str(), out, sizeof out), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_STREQ(out, "");
}

TEST(OsStdFlush, WritesOutBufferedStandardOutput) {
    TempDir tmp;
    const std::string file = tmp.file("out");
    // Empties the stream first, so output the test runner had already buffered does not end up in
    // the file.
    fflush(stdout);
    const int saved = dup(1);
    ASSERT_GE(saved, 0);
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(dup2(fd, 1), 1);
    close(fd);
    fputs("buffered text", stdout);  // no newline: stays in the stream's buffer
    // Read before the flush to prove the text was still waiting in the buffer; without this, the
    // later check would also pass if the text had gone straight through.
    const std::string before = file_test::read_file(file);
    os_std_flush();
    const std::string after = file_test::read_file(file);
    // Standard output is put back before the expectations run, so a failure report reaches the
    // real output and not the file.
    dup2(saved, 1);
    close(saved);
    EXPECT_EQ(before, "");
    EXPECT_EQ(after, "buffered text");
}

TEST(OsGetConfPath, ConfDirectoryBesideTheExecutableWins) {
    char dir[4096];
    ASSERT_EQ(os_exe_get_dir(dir, sizeof dir), 0);
    const std::string conf = std::string(dir) + "conf";
    // The test creates and removes this directory itself, so it must not run where one is already
    // present. The name is appended without a slash because the directory text ends with one.
    if (access(conf.c_str(), F_OK) == 0) GTEST_SKIP() << conf << " exists already";
    char out[OS_CONF_PATH_SIZE];
    EXPECT_EQ(os_get_conf_path(out, "kxsd.ini"), out);
    EXPECT_EQ(std::string(out), std::string(dir) + "kxsd.ini");

    ASSERT_EQ(mkdir(conf.c_str(), 0755), 0);
    os_get_conf_path(out, "kxsd.ini");
    // Removed before the check, so a failing expectation does not leave a directory that would
    // change later lookups. The same call gave the other path a moment ago, which shows that the
    // choice is made anew at each call.
    rmdir(conf.c_str());
    EXPECT_EQ(std::string(out), conf + "/kxsd.ini");
}

class OsExitDeathTest : public ThreadsafeDeathTest {};

TEST_F(OsExitDeathTest, ExitRunsHandlersFastExitDoesNot) {
    auto with_handler = [](bool fast) {
        atexit([] { fputs("exit handler ran\n", stderr); });
        // os_exit_fast does not return, so os_exit is reached only when fast is false. The
        // different codes, 4 and 3, show which of the two ended the child process.
        if (fast) os_exit_fast(4);
        os_exit(3);
    };
    EXPECT_EXIT(with_handler(false), testing::ExitedWithCode(3), "exit handler ran");
    EXPECT_EXIT(with_handler(true), testing::ExitedWithCode(4), testing::Not(testing::HasSubstr("exit handler ran")));
}

TEST(OsGetInfoCstr, UnameLineTrimmedAndKept) {
    std::string uname_line;
    ASSERT_EQ(run("uname -snrvm", &uname_line), 0);
    while (!uname_line.empty() && uname_line.back() == '\n') uname_line.pop_back();
    const char* info = os_get_info_cstr();
    const std::string text = info;
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(text.rfind(uname_line, 0), 0u) << text;  // then the domain name
    ASSERT_FALSE(text.empty());
    EXPECT_NE(text.front(), ' ');
    EXPECT_NE(text.back(), ' ');
    // Compares pointers, not texts: a repeated call must hand out the same storage.
    EXPECT_EQ(os_get_info_cstr(), info);
}

TEST(OsCallCtxFn, ContextGoesThirdAndTheResultBack) {
    struct Seen {
        void* a;
        void* b;
        void* ctx;
        void* c;
    } seen = {};
    // The lambda captures nothing, as a plain function pointer requires, so it can reach the
    // record only through the context argument.
    os_call_ctx_t rec = {&seen, [](void* a, void* b, void* ctx, void* c) -> int64_t {
                             *static_cast<Seen*>(ctx) = {a, b, ctx, c};
                             // Wider than 32 bits, so a result squeezed through an int on the way
                             // back would differ.
                             return INT64_C(0x123456789);
                         }};
    int x, y, z;
    EXPECT_EQ(os_call_ctx_fn(&rec, &x, &y, &z), INT64_C(0x123456789));
    EXPECT_EQ(seen.a, &x);
    EXPECT_EQ(seen.b, &y);
    EXPECT_EQ(seen.ctx, &seen);
    EXPECT_EQ(seen.c, &z);
}

// The percentage is the rise measured against the current value: from 50 to 200 it is 150 / 200 =
// 75, and from 0 to 10 it is 10 / 10 = 100. A smaller current value becomes the new lowest and
// gives 0, as 40 does below 50. A current value of 0 also gives 0 but leaves the lowest at 50, so
// it does not count as a new low.
TEST(OsValueRisePercent, LowestFollowsSmallerValues) {
    struct Case {
        uint64_t lowest, current;
        double percent;
        uint64_t lowest_after;
    } cases[] = {
        {50, 200, 75.0, 50},
        {50, 40, 0.0, 40},
        {50, 0, 0.0, 50},
        {0, 10, 100.0, 0},
        {7, 7, 0.0, 7},
    };
    for (const auto& c : cases) {
        os_value_rise_t rec = {c.lowest, c.current};
        EXPECT_DOUBLE_EQ(os_value_rise_percent(&rec), c.percent) << c.lowest << " " << c.current;
        EXPECT_EQ(rec.lowest, c.lowest_after);
        EXPECT_EQ(rec.current, c.current);
    }
}

}  // namespace
