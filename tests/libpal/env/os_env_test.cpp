/*
 * Exercises the process environment helpers against the real system: the executable's path,
 * current directories, variables, program lookup, the console and library loading. Where possible
 * the expected value comes from an independent source, such as a shell command, the kernel's link
 * or realpath. Much of what is touched belongs to the whole process (current directory, variables,
 * standard input), so each test that changes it puts it back. Helpers are also given buffers that
 * are too short, and the tests fix whether the result is then cut, emptied or left as it was.
 */
#include "libpal/env/os_env.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_err.h"
#include "libpal/basic/verr.h"
#include "libpal/os/file_test_util.h"
#include "support/death_test.h"
#include "support/env_scope.h"
#include "support/log_capture.h"
#include "support/pty_stream.h"
#include "support/watchdog.h"

namespace {

using file_test::run;
using file_test::TempDir;

// Command output ends with a line break that a path from the helpers does not have, so it is
// removed before comparing.
std::string trim_nl(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

// Gives an empty string when the path does not resolve, which cannot equal a real path, so a
// missing file appears as a mismatch.
std::string real(const std::string& path) {
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? buf : "";
}

std::string cwd() {
    char buf[PATH_MAX];
    return getcwd(buf, sizeof buf) ? buf : "";
}

// ---- executable and command line --------------------------------------------

TEST(OsEnvExe, PathDirAndNameMatchTheKernelsLink) {
    // The command runs in another process, where /proc/self would name that process, so the test's
    // own number is written into the path.
    std::string link;
    ASSERT_EQ(run("readlink /proc/" + std::to_string(getpid()) + "/exe", &link), 0);
    link = trim_nl(link);
    // The directory keeps its final slash and the name starts after it: "/x/y/prog" splits into
    // "/x/y/" and "prog".
    const std::string dir = link.substr(0, link.rfind('/') + 1);
    const std::string name = link.substr(link.rfind('/') + 1);

    char buf[4096];
    ASSERT_EQ(os_get_exe_path(buf, sizeof buf), 0);
    EXPECT_EQ(buf, link);
    ASSERT_EQ(os_exe_get_path(buf, sizeof buf), 0);  // from the command line
    // The command line may hold a relative path or one through a link, so this result is resolved
    // before it is compared with the kernel's link.
    EXPECT_EQ(real(buf), link);
    ASSERT_EQ(os_exe_get_dir(buf, sizeof buf), 0);
    EXPECT_EQ(buf, dir);
    ASSERT_EQ(os_exe_get_name(buf, sizeof buf), 0);
    EXPECT_EQ(buf, name);
    ASSERT_EQ(os_exe_get_name_no_ext(buf, sizeof buf), 0);
    // The name ends at its first dot, not its last, so "a.b.c" becomes "a". Without a dot, find
    // gives npos and substr returns the whole name.
    EXPECT_EQ(buf, name.substr(0, name.find('.')));
}

TEST(OsEnvExe, ShortBufferIsNeverOverrun) {
    // Allocated at exactly the size passed in, so a memory checker can catch a write one byte too
    // far. The cut path still counts as success, so the return value alone does not tell a caller
    // that the path is complete.
    auto buf = std::make_unique<char[]>(5);
    ASSERT_EQ(os_get_exe_path(buf.get(), 5), 0);  // cut to size - 1, as the link reads
    EXPECT_EQ(strlen(buf.get()), 4u);
}

TEST(OsEnvExe, ChdirExeDirEntersTheExecutablesDirectory) {
    const std::string saved = cwd();
    char dir[4096];
    ASSERT_EQ(os_exe_get_dir(dir, sizeof dir), 0);
    ASSERT_EQ(os_chdir_exe_dir(), 0);
    // getcwd gives no final slash while the directory helper does, hence the one added here.
    EXPECT_EQ(cwd() + "/", dir);
    EXPECT_STREQ(os_getcwd_static(), cwd().c_str());
    // The change above moved the whole process, so later tests that use relative paths depend on
    // this step.
    ASSERT_EQ(chdir(saved.c_str()), 0);
}

// A blank follows each argument, the last included, so the full text is 13 characters long. In the
// eight-byte buffer the result is empty: a command line cut in the middle could read as a
// different command.
TEST(OsEnvExe, CmdlineTextQuotesArgumentsWithBlanks) {
    char arg0[] = "prog", arg1[] = "a b", arg2[] = "c";
    char* argv[] = {arg0, arg1, arg2};
    char out[64];
    EXPECT_STREQ(os_cmdline_text(3, argv, out, sizeof out), "prog \"a b\" c ");
    LogCapture cap;
    char small[8];
    EXPECT_STREQ(os_cmdline_text(3, argv, small, sizeof small), "");
}

// ---- current directories ----------------------------------------------------

TEST(OsEnvCwd, RealpathMtResolvesAgainstTheHeldDirectory) {
    // The work is on the text alone and none of these directories has to exist. A result that ends
    // on ".." keeps a slash, as in "/a/", while one that ends on a name does not: "/a/b/" with
    // "c/./d/../e" drops the dot, lets ".." cancel "d" and gives "/a/b/c/e". An absolute name
    // replaces the held directory, and backslashes in the held directory are read as slashes.
    struct Case {
        const char* dir;
        const char* name;
        const char* expected;
    } cases[] = {
        {"/a/b", "..", "/a/"},
        {"/a/b/", "..", "/a/"},  // as os_chdir_mt holds it
        {"/", "..", "/"},
        {"/a/b", ".", "/a/b"},
        {"/a/b", "c", "/a/b/c"},
        {"/a/b/", "c/./d/../e", "/a/b/c/e"},
        {"/a/b", "../c", "/a/c"},
        {"/a/b", "/x//y/../z", "/x/z"},
        {"\\a\\b", "c", "/a/b/c"},
    };
    for (const auto& c : cases) {
        char out[256];
        EXPECT_STREQ(realpath_mt(c.dir, c.name, out, sizeof out), c.expected) << c.dir << " + " << c.name;
    }
}

TEST(OsEnvCwd, ChdirMtMovesTheHeldDirectoryOnly) {
    TempDir t;
    ASSERT_EQ(mkdir(t.file("sub").c_str(), 0755), 0);
    ASSERT_TRUE(file_test::write_file(t.file("file"), "x"));
    // The held directory ends with a slash after a successful change, so the expected values are
    // built from this form.
    const std::string root = t.path() + "/";
    const std::string process_cwd = cwd();
    struct Case {
        std::string from;
        std::string name;
        int ret;
        std::string expected;
    } cases[] = {
        {"/", "etc", 0, "/etc/"},
        {"/", t.path() + "/sub", 0, root + "sub/"},
        {root, "sub", 0, root + "sub/"},
        {root, "file", 0, root},             // a file selects its directory
        {root + "sub/", "..", 0, root},
        {root + "sub/", "../file", 0, root},
        {root, ".", 0, root},
        {root, "missing", -1, root},         // unchanged
        {"/", "/", 0, "/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from + " + " + c.name);
        char held[4096];
        // The buffer is both input and output: it carries the current position in and the new one
        // out, so it is refilled for each case.
        strcpy(held, c.from.c_str());
        errno = 0;
        EXPECT_EQ(os_chdir_mt(held, sizeof held, c.name.c_str()), c.ret);
        EXPECT_EQ(held, c.expected);
        if (c.ret) {
            EXPECT_EQ(errno, ENOTDIR);  // from -103, "Path not found."
        }
    }
    // The held directory is only a text owned by the caller. The process directory must not move,
    // since other threads resolve their relative paths against it.
    EXPECT_EQ(cwd(), process_cwd);
}

TEST(OsEnvCwd, ChdirMtKeepsTheHeldDirectoryWhenTheNewOneDoesNotFit) {
    // "/etc/" takes exactly six bytes with its terminator, while "/proc/" would take seven. The
    // second change must therefore fail and leave the earlier directory whole, not cut or emptied.
    char held[6] = "/";
    EXPECT_EQ(os_chdir_mt(held, sizeof held, "/etc"), 0);
    EXPECT_STREQ(held, "/etc/");
    EXPECT_EQ(os_chdir_mt(held, sizeof held, "/proc"), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_STREQ(held, "/etc/");
}

// os_realpath_in_dir is used between the lock's setup and its removal, so the fixture pairs the
// two around each test. A failed setup skips the test body.
class OsEnvRealpathInDir : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(os_env_lock_init(), 0); }
    void TearDown() override { os_env_lock_exit(); }
};

TEST_F(OsEnvRealpathInDir, ResolvesSeenFromTheDirectoryAndReturns) {
    TempDir t;
    ASSERT_TRUE(file_test::write_file(t.file("target"), "x"));
    ASSERT_EQ(symlink("target", t.file("link").c_str()), 0);
    std::string oracle;
    // The shell changes directory in its own process, so the reference answer is found without
    // moving the test.
    ASSERT_EQ(run("cd '" + t.path() + "' && realpath -e link", &oracle), 0);
    const std::string before = cwd();

    char out[4096] = "keep";
    EXPECT_EQ(os_realpath_in_dir("link", t.path().c_str(), out, sizeof out), out);
    EXPECT_EQ(out, trim_nl(oracle));
    EXPECT_EQ(cwd(), before);

    // The two failures differ: a name that does not resolve empties the output, while a directory
    // that cannot be entered leaves it as it was. A caller that wants to detect both has to empty
    // the buffer beforehand.
    os_realpath_in_dir("missing", t.path().c_str(), out, sizeof out);
    EXPECT_STREQ(out, "");
    strcpy(out, "keep");
    os_realpath_in_dir("link", t.file("nodir").c_str(), out, sizeof out);
    EXPECT_STREQ(out, "keep");
    // Checked again after the failures, because the way back must also be taken when the name or
    // the directory was not found.
    EXPECT_EQ(cwd(), before);
}

TEST_F(OsEnvRealpathInDir, ConcurrentCallersEachSeeTheirOwnDirectory) {
    Watchdog dog(20);
    std::vector<std::unique_ptr<TempDir>> dirs;
    for (int i = 0; i < 4; i++) {
        dirs.push_back(std::make_unique<TempDir>());
        ASSERT_TRUE(file_test::write_file(dirs.back()->file("t" + std::to_string(i)), "x"));
        // The link has the same name in all four directories but points to a different file, t0 to
        // t3. Resolving it from another thread's directory would thus give a wrong path and not
        // merely an error.
        ASSERT_EQ(symlink(("t" + std::to_string(i)).c_str(), dirs.back()->file("link").c_str()), 0);
    }
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; i++) {
        // The index is captured by value because the loop goes on changing it. The rest is
        // captured by reference and stays alive until the joins below.
        threads.emplace_back([&, i] {
            // Worked out from an absolute path, so it does not depend on whichever directory the
            // process is in at that moment.
            const std::string expected = real(dirs[i]->file("t" + std::to_string(i)));
            for (int round = 0; round < 100; round++) {
                char out[4096];
                os_realpath_in_dir("link", dirs[i]->path().c_str(), out, sizeof out);
                if (expected != out) bad++;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(bad.load(), 0);
}

// ---- environment variables --------------------------------------------------

TEST(OsEnvVars, NumbersAndSizes) {
    LogCapture cap;  // the integer reading logs the suffixed texts
    struct Case {
        std::optional<std::string> value;
        int as_int;
        uint32_t as_size;
    } cases[] = {
        {std::nullopt, 0, 0},
        {"42", 42, 42},
        {"-7", -7, 0},
        {"1M", 0, 1048576},
        {"4k", 0, 4096},
        {"5G", 0, 1073741824u},  // 5 GiB cut to 32 bits
    };
    // The integer reader gives 0 for a text with a suffix and does not fall back to the digits in
    // front, while the size reader multiplies: "4k" is 4 * 1024 = 4096. The size is kept in 32
    // bits, so "5G" is 5368709120 - 4294967296 = 1073741824. A negative number gives size 0
    // instead of wrapping to a huge one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("(unset)"));
        EnvScope env("KX_TEST_VAR", c.value);
        EXPECT_EQ(os_getenv_int("KX_TEST_VAR"), c.as_int);
        EXPECT_EQ(os_getenv_size("KX_TEST_VAR"), c.as_size);
    }
}

TEST(OsEnvVars, SetGetDupAndUnset) {
    EnvScope env("KX_TEST_VAR", std::nullopt);
    EXPECT_EQ(os_getenv("KX_TEST_VAR"), nullptr);
    EXPECT_EQ(os_getenv_dup("KX_TEST_VAR"), nullptr);
    EXPECT_EQ(os_setenv("KX_TEST_VAR", "one", 0), 0);
    // The last argument 0 means that an existing value is not overwritten. The call still returns
    // 0, so success does not mean that the new value was stored.
    EXPECT_EQ(os_setenv("KX_TEST_VAR", "two", 0), 0);  // kept
    EXPECT_STREQ(os_getenv("KX_TEST_VAR"), "one");
    // The formatted setter takes no such flag and replaces the value.
    EXPECT_EQ(os_setenv_fmt("KX_TEST_VAR", "%s-%d", "v", 3), 0);
    char* dup = os_getenv_dup("KX_TEST_VAR");
    EXPECT_STREQ(dup, "v-3");
    // The duplicate belongs to the caller and is released with os_free, not with plain free.
    os_free(dup);
    char* any = str_var_any("whatever");
    EXPECT_STREQ(any, "?*");
    os_free(any);
    EXPECT_EQ(os_unsetenv("KX_TEST_VAR"), 0);
    EXPECT_EQ(os_getenv("KX_TEST_VAR"), nullptr);
}

TEST(OsEnvVars, OverlongFormattedValueIsRefused) {
    EnvScope env("KX_TEST_VAR", "old");
    LogCapture cap;
    // The 300 characters exceed the 256-byte format buffer. The call returns 0 all the same and
    // the variable becomes empty, neither the old value nor a cut one, so the log line is what
    // tells of the overflow.
    EXPECT_EQ(os_setenv_fmt("KX_TEST_VAR", "%s", std::string(300, 'v').c_str()), 0);
    EXPECT_STREQ(os_getenv("KX_TEST_VAR"), "");
    EXPECT_TRUE(cap.contains("buf_size=256")) << cap.text();
}

TEST(OsEnvVars, TempDirTakesTheFirstNonEmptyVariable) {
    using V = std::optional<std::string>;
    struct Case {
        V tmpdir, tmp, temp;
        const char* expected;
    } cases[] = {
        {"", "/var/tmp/", std::nullopt, "/var/tmp"},
        {"/x/y", "/var/tmp", "/z", "/x/y"},
        {std::nullopt, std::nullopt, "/z/", "/z"},
        {std::nullopt, std::nullopt, std::nullopt, "/tmp"},
        {"/", std::nullopt, std::nullopt, "/"},
    };
    for (const auto& c : cases) {
        // All three variables are set or removed for each case, because a value inherited from the
        // surrounding environment would change which one is found first. The order is TMPDIR, TMP,
        // TEMP; an empty value counts as absent, and a final slash is dropped unless the path is
        // the root itself.
        EnvScope a("TMPDIR", c.tmpdir), b("TMP", c.tmp), d("TEMP", c.temp);
        char out[64];
        EXPECT_EQ(os_get_temp_dir(out, sizeof out), 0);
        EXPECT_STREQ(out, c.expected);
    }
}

// The temporary folder opened for the program's own entries: the variable
// that named it is told; one that is not there, or that its group or every
// account may write without the sticky bit, is refused naming it; a sticky
// folder open to all (as /tmp) and one of this account serve.
TEST(OsEnvVars, TempDirIsOpenedAsTheProgramsOwnFolder) {
    file_test::TempDir dir;
    struct Case {
        const char* name;
        mode_t mode;  // 0: not made
        const char* var;
        const char* refusal;  // part of the message; NULL: served
    } cases[] = {
        {"own", 0700, "TMPDIR", nullptr},
        {"sticky", 01777, "TMPDIR", nullptr},
        {"group", 0770, "TMPDIR", "writable by its group"},
        {"open", 0777, "TMPDIR", "writable by every account"},
        {"missing", 0, "TMPDIR", "No such file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(c.name);
        // Mode 0 leaves the folder unmade, which is how the "missing" case comes about.
        if (c.mode) {
            ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
            // mkdir filters its mode through the process umask, so the exact bits, the sticky one
            // included, are set in a second step.
            ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        }
        EnvScope a("TMPDIR", path), b("TMP", std::nullopt), d("TEMP", std::nullopt);
        char out[4096];
        const char* var = nullptr;
        pl_err_t err{};
        const int fd = os_temp_dir_open(out, sizeof out, &var, &err);
        EXPECT_EQ(out, path);
        EXPECT_STREQ(var, c.var);
        if (!c.refusal) {
            ASSERT_GE(fd, 0) << err.emsg;
            char link[64];
            snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
            // The link under /proc/self/fd tells which folder the descriptor really has open, so
            // this compares the opened folder itself and not just the reported name.
            EXPECT_EQ(real(link), real(path));
            close(fd);
            continue;
        }
        EXPECT_EQ(fd, -1);
        EXPECT_NE(strstr(err.emsg, c.refusal), nullptr) << err.emsg;
    }
    // A relative name, from whichever variable, is refused before any
    // folder is looked at: it names another folder in each current
    // directory (here, one that would serve).
    const struct Relative {
        const char* var;
        const char* value;
    } relatives[] = {{"TMPDIR", "own"}, {"TMP", "./own"}, {"TEMP", "own/../own/"}};
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // From here "own" does resolve, to the 0700 folder that was accepted above. A refusal can then
    // come only from the name being relative, not from a missing or badly protected folder.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    for (const Relative& r : relatives) {
        SCOPED_TRACE(r.var);
        // The last scope sets the one variable under test over the three removals. Scopes end in
        // reverse order, so it is undone first and the original values come back last.
        EnvScope a("TMPDIR", std::nullopt), b("TMP", std::nullopt), d("TEMP", std::nullopt), e(r.var, r.value);
        char out[4096];
        const char* var = nullptr;
        pl_err_t err{};
        const int fd = os_temp_dir_open(out, sizeof out, &var, &err);
        EXPECT_STREQ(var, r.var);
        EXPECT_EQ(fd, -1);
        if (fd >= 0) close(fd);
        EXPECT_EQ(err.eno, VERR_INVALID_PARAMETER);
        EXPECT_EQ(std::string(err.emsg), "[" + std::string(out) + "] is no absolute path: it names another folder "
                                         "in each current directory");
    }
    ASSERT_EQ(chdir(cwd), 0);
    EnvScope a("TMPDIR", std::nullopt), b("TMP", std::nullopt), d("TEMP", std::nullopt);
    char out[4096];
    // Starts as a non-null pointer so that the null expected below must have been written by the
    // call: no variable named the fallback folder.
    const char* var = "x";
    pl_err_t err{};
    const int fd = os_temp_dir_open(out, sizeof out, &var, &err);
    EXPECT_STREQ(out, "/tmp");
    EXPECT_EQ(var, nullptr);
    EXPECT_GE(fd, 0) << err.emsg;  // root's, sticky
    if (fd >= 0) close(fd);
}

// ---- programs along PATH ----------------------------------------------------

std::string which_oracle(const std::string& name) {
    // Resolved through links because os_which returns the real path, while the command may print a
    // link. An empty result means that the program was not found.
    std::string out;
    if (run("which " + name + " 2>/dev/null", &out) != 0) return "";
    return real(trim_nl(out));
}

TEST(OsEnvWhich, FindsWhatWhichFinds) {
    for (const char* name : {"sh", "ls", "env", "cat", "which"}) {
        SCOPED_TRACE(name);
        const std::string expected = which_oracle(name);
        // Without this, a program missing from the machine would give an empty expectation and a
        // misleading mismatch.
        ASSERT_FALSE(expected.empty());
        char out[4096];
        EXPECT_EQ(os_which(name, out, sizeof out), 0);
        EXPECT_EQ(out, expected);
        // An absolute name is only resolved.
        EXPECT_EQ(os_which(expected.c_str(), out, sizeof out), 0);
        EXPECT_EQ(out, expected);
    }
}

// A leading, doubled or trailing colon leaves an empty item in PATH, and the search has to carry
// on past it. On a miss the output receives the name as given together with -1, so only the return
// value tells a found program from an echoed name.
TEST(OsEnvWhich, SkipsEmptyPathItemsAndReportsMisses) {
    const std::string sh = real("/bin/sh");
    struct Case {
        std::optional<std::string> path;
        const char* name;
        int ret;
        std::string expected;
    } cases[] = {
        {":/bin", "sh", 0, sh},
        {"/nonexistent::/bin:", "sh", 0, sh},
        {"/bin", "kx_no_such_program", -1, "kx_no_such_program"},
        {std::nullopt, "sh", -1, "sh"},
        {"/bin", "/nonexistent/sh", -1, "/nonexistent/sh"},  // absolute, missing
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.value_or("(unset)") + " " + c.name);
        EnvScope env("PATH", c.path);
        char out[4096];
        EXPECT_EQ(os_which(c.name, out, sizeof out), c.ret);
        EXPECT_EQ(out, c.expected);
    }
}

TEST(OsEnvWhich, NeverWritesPastTheCallersSize) {
    LogCapture cap;
    // One name goes through the search and the other is absolute, so both ways of writing the
    // output are tried. A path that does not fit gives an empty text, unlike a miss, which echoes
    // the name.
    for (const char* name : {"sh", "/bin/sh"}) {
        SCOPED_TRACE(name);
        auto out = std::make_unique<char[]>(4);  // exact size: an overrun faults
        EXPECT_EQ(os_which(name, out.get(), 4), -1);
        EXPECT_STREQ(out.get(), "");
    }
}

TEST(OsEnvWhich, WhichCmdResolvesTheProgramWord) {
    TempDir t;
    ASSERT_EQ(mkdir(t.file("my dir").c_str(), 0755), 0);
    // The blank in the folder name forces the resolved path to be quoted; otherwise the command
    // would split at "my".
    const std::string prog = t.file("my dir/prog");
    ASSERT_TRUE(file_test::write_file(prog, "#!/bin/sh\n"));
    ASSERT_EQ(chmod(prog.c_str(), 0755), 0);
    // Looked up while the original PATH is in force, because the cases below replace it.
    const std::string ls = which_oracle("ls");
    struct Case {
        std::string path;
        std::string cmd;
        int ret;
        std::string expected;
    } cases[] = {
        {getenv("PATH"), "ls -l", 0, ls + " -l"},
        {getenv("PATH"), "ls", 0, ls},
        {getenv("PATH"), "/bin/ls -l /tmp", 0, "/bin/ls -l /tmp"},  // absolute: unchanged
        {getenv("PATH"), "kx_no_such_program -a", -1, "kx_no_such_program -a"},
        {t.path() + "/my dir", "prog a b", 0, "\"" + real(prog) + "\" a b"},
        {t.path() + "/my dir", "\"prog\" x", 0, "\"" + real(prog) + "\" x"},
        {t.path() + "/my dir", "\"prog\"", 0, "\"" + real(prog) + "\""},
    };
    // Only the first word is looked up and replaced; the arguments pass through unchanged. Quotes
    // around the word are taken off for the search, so "\"prog\" x" and "prog x" find the same
    // file, and the result carries a single pair of quotes. An absolute program is copied as
    // written, without resolving links.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmd);
        EnvScope env("PATH", c.path);
        char out[4096];
        EXPECT_EQ(os_which_cmd(c.cmd.c_str(), out, sizeof out), c.ret);
        EXPECT_EQ(out, c.expected);
    }
}

// ---- console ------------------------------------------------------------------

// On a terminal the kind's escape wraps the text; a file gets it plain, and
// so does a terminal while NO_COLOR is set.
TEST(OsEnvConsole, ColourKindsWrapTheTextOnATerminal) {
    // Removed first, because a value inherited from the caller's environment would turn the
    // colours off and fail the terminal cases.
    EnvScope no_color("NO_COLOR", std::nullopt);
    struct Case {
        int kind;
        const char* expected;
    } cases[] = {
        {0, "hi"},
        {2, "\033[07;37mhi\033[0m"},
        {3, "\033[32mhi\033[0m"},
        {5, "\033[36mhi\033[0m"},
        {7, "\033[01;33mhi\033[0m"},
        {8, "\033[01;31mhi\033[0m"},
        {9, "\033[01;07;31mhi\033[0m"},
        {1, "\033[37mhi\033[0m"},
        {42, "\033[37mhi\033[0m"},
    };
    PtyStream pty;
    ASSERT_TRUE(pty.ok());
    FILE* term = pty.stream();
    ASSERT_NE(term, nullptr);
    for (const auto& c : cases) {
        EXPECT_EQ(os_console_puts_color(term, c.kind, "hi"), 0);
        // The stream may still hold the text in its buffer, so it is pushed to the terminal before
        // the other end is read.
        fflush(term);
        EXPECT_EQ(pty.read_master(strlen(c.expected)), c.expected) << c.kind;
        char* text = nullptr;
        size_t len = 0;
        FILE* f = open_memstream(&text, &len);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(os_console_puts_color(f, c.kind, "hi"), 0);
        // The text and length of a memory stream are settled by a flush or close, so both are read
        // only after this. The buffer then belongs to the test, which frees it.
        fclose(f);
        EXPECT_EQ(std::string(text, len), "hi") << c.kind;
        free(text);
    }
    os_console_printf_color(term, 3, "%s=%d", "n", 5);
    fflush(term);
    EXPECT_EQ(pty.read_master(13), "\033[32mn=5\033[0m");
    char* text = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&text, &len);
    ASSERT_NE(f, nullptr);
    // The 9000 characters are cut to 8191, which with the terminator makes 8192 bytes. Unlike
    // several helpers above, this one shortens an overlong text and does not drop it.
    os_console_printf_color(f, 3, "%s", std::string(9000, 'x').c_str());  // cut at 8191
    fclose(f);
    EXPECT_EQ(std::string(text, len), std::string(8191, 'x'));
    free(text);
    // Set after the same stream has already been written in colour, so this also shows that the
    // variable is looked at again on later calls and not remembered from the first.
    EnvScope set("NO_COLOR", "1");
    os_console_puts_color(term, 8, "hi");
    fflush(term);
    EXPECT_EQ(pty.read_master(2), "hi");
}

// Standard input from a pipe holding "k\nline two\n": the key wait returns
// at once and leaves the key unread; the lines then come one by one.
TEST(OsEnvConsole, WaitKeyLeavesTheKeyAndLinesFollow) {
    Watchdog dog(10);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const int saved = dup(STDIN_FILENO);
    ASSERT_EQ(dup2(fds[0], STDIN_FILENO), STDIN_FILENO);
    close(fds[0]);
    const char data[] = "k\nline two\n";
    // The size is reduced by one to leave the terminator out, so 11 bytes go in. That is little
    // enough for the pipe to hold before anything reads it.
    ASSERT_EQ(write(fds[1], data, sizeof data - 1), static_cast<ssize_t>(sizeof data - 1));
    // Closing the last write end is what produces end of input, which the third read below relies
    // on to return null.
    close(fds[1]);
    // An end-of-file flag left on the stream by earlier use would otherwise make the reads fail
    // before they reach the pipe.
    clearerr(stdin);

    os_wait_key();
    char buf[64];
    // The first line still starts with "k", which proves that the wait only noticed the input and
    // did not consume it.
    EXPECT_STREQ(os_gets_stdin(buf, sizeof buf), "k\n");
    EXPECT_STREQ(os_gets_stdin(buf, sizeof buf), "line two\n");
    EXPECT_EQ(os_gets_stdin(buf, sizeof buf), nullptr);

    dup2(saved, STDIN_FILENO);
    close(saved);
    // The last read set the end-of-file flag on the shared stream, so it is cleared once the
    // original input is back in place.
    clearerr(stdin);
}

// ---- dynamic loading --------------------------------------------------------

TEST(OsEnvDl, LoadsASystemLibraryAndFindsASymbol) {
    void* h = os_dlopen("libm.so.6");
    ASSERT_NE(h, nullptr);
    // The lookup returns an untyped pointer, so the signature given here must match the library's
    // function. Calling it with 0 and getting 1 shows that the right symbol was found.
    auto cos_fn = reinterpret_cast<double (*)(double)>(os_dlsym(h, "cos"));
    ASSERT_NE(cos_fn, nullptr);
    EXPECT_DOUBLE_EQ(cos_fn(0.0), 1.0);
    EXPECT_EQ(os_dlsym(h, "kx_no_such_symbol"), nullptr);
    EXPECT_EQ(os_dlclose(h), 0);
    // Loads and looks up in one call and returns only the symbol, so the caller receives no handle
    // to close.
    EXPECT_NE(os_dlopen_sym("libm.so.6", "sin"), nullptr);
}

TEST(OsEnvDl, FailuresAreLoggedAndGiveNull) {
    LogCapture cap;
    EXPECT_EQ(os_dlopen2("libkx_missing.so"), nullptr);
    EXPECT_TRUE(cap.contains("dll=libkx_missing.so")) << cap.text();
    EXPECT_TRUE(cap.contains("os_dlopen libkx_missing.so error: ")) << cap.text();
    // The failed load has already written its message to the log, yet the text can still be
    // fetched afterwards.
    EXPECT_NE(os_dlerror(), nullptr);
    EXPECT_EQ(os_dlopen_sym("libkx_missing.so", "x"), nullptr);

    // Cleared so that the assertion texts below can come only from the calls with null arguments.
    // Those calls are reported and give null, or -1 for the close, instead of reaching the loader.
    cap.clear();
    EXPECT_EQ(os_dlopen(nullptr), nullptr);
    EXPECT_TRUE(cap.contains("expr[name]: chk_assert failed")) << cap.text();
    EXPECT_EQ(os_dlsym(nullptr, "x"), nullptr);
    EXPECT_TRUE(cap.contains("expr[h && name]: chk_assert failed")) << cap.text();
    EXPECT_EQ(os_dlclose(nullptr), -1);
    EXPECT_TRUE(cap.contains("expr[h]: chk_assert failed")) << cap.text();
}

// An earlier failed load leaves its message pending; a good close after it
// is not taken for a failure.
TEST(OsEnvDl, CloseAfterAnEarlierFailureSucceeds) {
    LogCapture cap;
    EXPECT_EQ(os_dlopen("libkx_missing.so"), nullptr);
    void* h = os_dlopen("libm.so.6");
    ASSERT_NE(h, nullptr);
    // The second failure happens while the good handle is open, so its message is the latest one
    // when the close runs. The close has to go by its own result and not by whether an error text
    // is waiting.
    EXPECT_EQ(os_dlopen("libkx_missing.so"), nullptr);
    EXPECT_EQ(os_dlclose(h), 0);
}

}  // namespace
