// System commands, the -s setting lists and the privilege pair. Children
// that change the process (exit, ids) run in a forked child.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "libpal/basic/os_time.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_err.h"
#include "libpal/os/file_test_util.h"
#include "libpal/os/posix/os_popen.h"
#include "libpal/os/posix/os_system.h"
#include "support/log_capture.h"

namespace {

// Runs small shell commands through the different call forms and checks how each reports exit
// codes, signals, time-outs and output. Captured output comes back as allocated text, which this
// helper copies and frees. The option tests stage text in a row, then apply it to the global
// targets, so they depend on the order of get, apply and free. Cases that end the process or
// change its ids go through the forking helper and answer by exit status.
std::string take(char* text) {
    std::string s = text ? text : "";
    os_free(text);
    return s;
}

// Runs fn in a forked child with its standard output on a pipe: the wait
// status, and what it printed into *out.
int in_child(const std::function<int()>& fn, std::string* out = nullptr) {
    int pfd[2];
    if (pipe(pfd) != 0) return -1;
    // Unflushed output would be copied into the child and could come out a second time, in the
    // pipe, if the child ends through exit.
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(pfd[0]);
        dup2(pfd[1], 1);
        close(pfd[1]);
        // _exit skips the exit handlers and stream flushing inherited from the test program, so
        // the result of fn becomes the status and nothing else runs.
        _exit(fn());
    }
    // The parent must give up its own write end, or the read loop would never see end of file.
    // Reading comes before waitpid so that a child filling the pipe cannot block forever.
    close(pfd[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(pfd[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(pfd[0]);
    int status = -1;
    waitpid(pid, &status, 0);
    if (out) *out = text;
    return status;
}

TEST(OsSystem, ExitCodeAndOutput) {
    char* out = nullptr;
    char* err = nullptr;
    EXPECT_EQ(os_system("echo line; exit 3", -1, &out, &err), 3);
    EXPECT_EQ(take(out), "line\n");
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(os_system("exit 0", 2000, nullptr, nullptr), 0);

    // Without a shell the words run directly.
    EXPECT_EQ(os_system_ex("printf %s 'x;y'", nullptr, 0, -1, &out, nullptr, nullptr), 0);
    // The quotes still group and are removed, so printf receives x;y as one argument.
    EXPECT_EQ(take(out), "x;y");
    const char* env[] = {"KX_SYS_T=v1", nullptr};
    // The variable is expanded by the shell, so this case needs the shell flag as well as the
    // added environment.
    EXPECT_EQ(os_system_ex("echo $KX_SYS_T", env, OS_POPEN_SHELL, -1, &out, nullptr, nullptr), 0);
    EXPECT_EQ(take(out), "v1\n");
}

TEST(OsSystem, TimeOutGivesMinusOneAndTheChildIsKilled) {
    char* out = nullptr;
    const uint64_t t0 = os_time_ms();
    // exec: the pid printed is the one that keeps running, for a minute
    // unless the time-out kills it.
    EXPECT_EQ(os_system("echo $$; exec sleep 60", 50, &out, nullptr), -1);
    // The bound is loose for slow machines but still well under the 60 seconds of the sleep.
    EXPECT_LT(os_time_ms() - t0, 30000u);
    // Output written before the time-out is still handed over, which is how the pid gets here.
    const std::string text = take(out);
    ASSERT_FALSE(text.empty());
    const pid_t pid = std::stoi(text);
    // Signal 0 only probes. ESRCH means the child was also reaped, since a zombie would still be
    // found.
    EXPECT_EQ(kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

TEST(OsSystem, BufferFormsAndDebugRun) {
    char out[8], err[64];
    EXPECT_EQ(os_system_buf("echo short; echo oops >&2", -1, out, sizeof out, err, sizeof err), 0);
    EXPECT_STREQ(out, "short\n");
    EXPECT_STREQ(err, "oops\n");
    // Longer than the buffer: left empty.
    EXPECT_EQ(os_system_buf("echo much-too-long; exit 2", -1, out, sizeof out, nullptr, 0), 2);
    // The text has 14 characters with its line feed and needs 15 bytes, but the buffer has 8. The
    // exit code 2 is still returned.
    EXPECT_STREQ(out, "");

    LogCapture cap;
    EXPECT_EQ(os_run_dbg("echo info; echo bad >&2; exit 1", -1), 1);
    EXPECT_TRUE(cap.contains("cmd=[echo info; echo bad >&2; exit 1] ret=1")) << cap.text();
    // The outputs' line feeds as the log writes them: escaped, one line each.
    EXPECT_TRUE(cap.contains("info=[info\\n]")) << cap.text();
    EXPECT_TRUE(cap.contains("err=[bad\\n]")) << cap.text();
}

TEST(OsSystem, SystemStatusForms) {
    // This form returns the raw wait status, so exit code 3 arrives as 768; the next one decodes
    // it.
    EXPECT_EQ(os_system1("exit 3"), 3 << 8);
    EXPECT_EQ(os_system1_eno("exit 3"), 3);
    // Death by a signal gives the bare signal number here, the same value as a plain exit 9 would.
    // os_system3 returns -1 for the same command.
    EXPECT_EQ(os_system1_eno("kill -9 $$"), 9);
    EXPECT_EQ(os_system_eno("exit 0"), 0);
    EXPECT_EQ(os_system_fmt("exit %d", 4), 4);
    EXPECT_EQ(os_system_eno("kx-no-such-command 2>/dev/null"), 127);
    LogCapture cap;
    EXPECT_EQ(os_system1(nullptr), -1);
    EXPECT_TRUE(cap.contains("system [(null)] error: ")) << cap.text();
}

TEST(OsSystem, CommandsKeepNoLeakedDescriptor) {
    const int leak = open("/dev/null", O_RDONLY);  // no close-on-exec
    ASSERT_GE(leak, 0);
    const std::string probe = "test -e /proc/self/fd/" + std::to_string(leak);
    // test -e exits with 1 when the path is missing, so 1 means the child did not inherit the
    // descriptor and 0 would mean it did. The descriptor stays open here across the three calls.
    EXPECT_EQ(os_system_eno(probe.c_str()), 1);
    EXPECT_EQ(os_system3(probe.c_str(), nullptr, nullptr, 1, nullptr), 1);
    EXPECT_EQ(os_system(probe.c_str(), -1, nullptr, nullptr), 1);
    close(leak);
}

TEST(OsSystem3, EnvironmentMergeAgreesWithEnv) {
    file_test::TempDir dir;
    // PATHX begins with PATH, so a merge that compared names only by prefix would lose or replace
    // it.
    setenv("PATHX", "1", 1);
    const char* env[] = {"PATH=/x", "KX_S3_NEW=n", nullptr};
    // env is named by its full path because the command runs with PATH=/x, where it would not be
    // found.
    const std::string cmd = "/usr/bin/env > '" + dir.file("env") + "'";
    pl_err_t err = {};
    ASSERT_EQ(os_system3(cmd.c_str(), env, nullptr, 1, &err), 0) << err.emsg;
    // The added line feed lets a search for "\nNAME=" match the first variable too.
    const std::string text = "\n" + file_test::read_file(dir.file("env"));
    EXPECT_NE(text.find("\nPATH=/x\n"), std::string::npos) << text;
    EXPECT_NE(text.find("PATHX=1\n"), std::string::npos);
    EXPECT_NE(text.find("KX_S3_NEW=n\n"), std::string::npos);
    const char* home = getenv("HOME");
    if (home) {
        EXPECT_NE(text.find(std::string("\nHOME=") + home + "\n"), std::string::npos);
    }
    size_t paths = 0;
    // Counts whole PATH entries: the given value must replace the inherited one, not stand beside
    // it.
    for (size_t at = text.find("\nPATH="); at != std::string::npos; at = text.find("\nPATH=", at + 1)) ++paths;
    EXPECT_EQ(paths, 1u);
    unsetenv("PATHX");

    EXPECT_EQ(os_system3("kx-no-such-command 2>/dev/null", nullptr, nullptr, 1, nullptr), 127);
    EXPECT_EQ(os_system3("kill -9 $$", nullptr, nullptr, 1, nullptr), -1);
    // Without waiting: 0 at once; the child is this test's to reap.
    const std::string mark = dir.file("mark");
    const std::string touch = "touch '" + mark + "'";
    EXPECT_EQ(os_system3(touch.c_str(), nullptr, nullptr, 0, nullptr), 0);
    int status = 0;
    // The wait must come before the file check, because the mark is certain to exist only once
    // touch has ended.
    EXPECT_GT(waitpid(-1, &status, 0), 0);
    EXPECT_EQ(access(mark.c_str(), F_OK), 0);
}

int g_int_target = 5;
char* g_str_target = nullptr;

// Returns the same static array on each call, reset to nothing pending. The row with a null key
// ends the list.
os_opt_kv_t* make_rows() {
    static os_opt_kv_t rows[3];
    rows[0] = {"count", &g_int_target, OS_OPT_KV_INT, nullptr};
    rows[1] = {"name", &g_str_target, OS_OPT_KV_STR, nullptr};
    rows[2] = {nullptr, nullptr, 0, nullptr};
    return rows;
}

TEST(OsOptKv, PendingValuesAreAppliedLater) {
    os_opt_kv_t* rows = make_rows();
    g_int_target = 5;
    g_str_target = nullptr;
    LogCapture cap;
    // Keys match without regard to case, and the value is only staged in the row until apply.
    EXPECT_EQ(os_opt_kv_get(rows, "COUNT=1"), 0);
    EXPECT_STREQ(rows[0].pending, "1");
    EXPECT_EQ(g_int_target, 5);  // not yet
    EXPECT_EQ(os_opt_kv_get(rows, "name=http://h/x?a=b"), 0);
    EXPECT_STREQ(rows[1].pending, "http://h/x?a=b");  // cut at the first "=" only
    EXPECT_EQ(os_opt_kv_get(rows, "noequals"), -1);
    EXPECT_TRUE(cap.contains("noequals syntax error Example: k=v")) << cap.text();
    EXPECT_EQ(os_opt_kv_get(rows, "zz=1"), -1);
    EXPECT_TRUE(cap.contains("unsupported key [zz]")) << cap.text();
    EXPECT_EQ(os_opt_kv_get(rows, (std::string(300, 'k') + "=1").c_str()), -1);

    EXPECT_EQ(os_opt_kv_apply(rows), 0);
    EXPECT_EQ(g_int_target, 1);
    EXPECT_STREQ(g_str_target, "http://h/x?a=b");
    // The applied string belongs to the target and is freed here, while the row keeps its own
    // pending text.
    os_free(g_str_target);

    // An integer row takes a whole decimal int only; a refused text leaves
    // the pending value as it was.
    struct {
        const char* arg;
        int ret;
    } ints[] = {{"count=12abc", -1}, {"count=", -1}, {"count= 7", -1}, {"count=0x10", -1},
                {"count=99999999999", -1}, {"count=-3", 0}, {"count=+8", 0}};
    // The rows run in order and the last accepted value wins: -3 is staged, then +8 replaces it,
    // so apply stores 8.
    for (const auto& c : ints) EXPECT_EQ(os_opt_kv_get(rows, c.arg), c.ret) << c.arg;
    EXPECT_TRUE(cap.contains("count: value [12abc] is not a decimal integer")) << cap.text();
    os_opt_kv_apply(rows);
    EXPECT_EQ(g_int_target, 8);
    os_free(g_str_target);  // the still pending name was applied again
    EXPECT_EQ(os_opt_kv_free(rows), 0);
    EXPECT_EQ(rows[0].pending, nullptr);

    // This form writes the target at once, with no apply step.
    EXPECT_EQ(os_opt_kv_set2(rows, "Count", "42"), 0);
    EXPECT_EQ(g_int_target, 42);
    EXPECT_EQ(os_opt_kv_set2(rows, "other", "v"), -1);
    EXPECT_TRUE(cap.contains("unsupported key=[other] val=[v]")) << cap.text();
}

TEST(OsOptKv, ListPrintsTheKeysAndEnds) {
    std::string out;
    const int status = in_child(
        [] {
            // Listing ends the process itself, so 99 is returned only if the call wrongly comes
            // back.
            os_opt_kv_get(make_rows(), "list");
            return 99;
        },
        &out);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(out, "support the following key settings\ncount\nname\n");
    // A row with a description says what it does.
    out.clear();
    const int described = in_child(
        [] {
            os_opt_kv_t* rows = make_rows();
            rows[0].desc = "how many";
            os_opt_kv_get(rows, "list");
            return 99;
        },
        &out);
    ASSERT_TRUE(WIFEXITED(described));
    EXPECT_EQ(WEXITSTATUS(described), 0);
    // A description follows the padded key, while a row without one prints the bare key with no
    // trailing blanks.
    EXPECT_EQ(out, "support the following key settings\ncount                    how many\nname\n");
}

TEST(OsPriv, DropAndRestore) {
    if (geteuid() != 0) GTEST_SKIP() << "needs the super-user to take a second identity";
    // The child becomes real 65534 with effective 0, as a set-user-id program.
    const int status = in_child([] {
        // Codes 10 to 16 tell which step failed, as the parent sees only the exit status.
        if (setresgid(65534, 0, 0) != 0 || setresuid(65534, 0, 0) != 0) return 10;
        if (os_is_root() != 1) return 11;
        // With 0 the drop is temporary: the effective ids change, but root can still be taken back
        // by the restore below.
        os_priv_drop(0);
        if (geteuid() != 65534 || getegid() != 65534 || os_is_root() != 0) return 12;
        gid_t groups[4];
        // The supplementary groups must shrink to 65534 alone, or the dropped process would keep
        // the access of its former groups.
        if (getgroups(4, groups) != 1 || groups[0] != 65534) return 13;
        os_priv_restore();
        if (geteuid() != 0 || getegid() != 0) return 14;
        os_priv_drop(1);
        if (geteuid() != 65534 || getuid() != 65534) return 15;
        // After a drop with 1 there is no way back: regaining root must fail, which shows that the
        // saved id has gone as well.
        if (seteuid(0) == 0) return 16;
        return 0;
    });
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
