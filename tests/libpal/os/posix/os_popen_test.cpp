// Child processes with pipes: types, streams, exit codes, the child's
// environment (against env), its argument vector (against printf and
// strace), its descriptors (/proc/PID/fd), the runs with captured output,
// and a child's end with the process that started it (a helper process of
// this executable killed with SIGKILL, its child watched through a pidfd).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <set>
#include <sstream>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "libpal/basic/os_time.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_err.h"
#include "libpal/basic/verr.h"
#include "libpal/os/file_test_util.h"
#include "libpal/os/posix/os_child_group.h"
#include "libpal/os/posix/os_info.h"
#include "libpal/os/posix/os_landlock.h"
#include "libpal/os/posix/os_pid.h"
#include "libpal/os/posix/os_popen.h"
#include "support/alloc_hooks.h"
#include "support/log_capture.h"
#include "support/sanitizers.h"
#include "support/text_oracle.h"

namespace {

std::string take(char* text) {
    std::string s = text ? text : "";
    os_free(text);
    return s;
}

// The threads of this process (/proc/self/task).
size_t thread_count() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& t : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> v;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
}

TEST(OsPopen, TypeMustBeRorW) {
    for (const char* type : {"rw", "", "x", "R", static_cast<const char*>(nullptr)}) {
        pl_err_t err = {};
        errno = 0;
        EXPECT_EQ(os_popen_ex("true", type, nullptr, OS_POPEN_SHELL, &err), nullptr);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(std::string(err.emsg).rfind(std::string("invalid type: ") + (type ? type : "(null)"), 0), 0u)
            << err.emsg;
    }
}

TEST(OsPopen, StreamsAndExitCodes) {
    popen_t* p = os_popen("echo oops >&2; exit 3", "r");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(os_popen_read_out(p), nullptr);
    EXPECT_EQ(take(os_popen_read_err(p)), "oops\n");
    EXPECT_EQ(os_pclose(p), 3);

    // A child ended by a signal gives its number, without a log line.
    LogCapture cap;
    p = os_popen("kill -TERM $$", "r");
    ASSERT_NE(p, nullptr);
    int code = 0;
    EXPECT_EQ(os_perrno_wait(p, &code, -1), 0);
    EXPECT_EQ(code, SIGTERM);
    EXPECT_EQ(os_perrno_wait(p, &code, 0), 0);  // kept
    EXPECT_EQ(code, SIGTERM);
    EXPECT_EQ(os_pclose(p), SIGTERM);
    EXPECT_EQ(cap.text(), "");
}

TEST(OsPopen, WriteTypeFeedsTheChildAndCloseEndsIt) {
    file_test::TempDir dir;
    const std::string out = dir.file("out");
    popen_t* p = os_popen(("cat > '" + out + "'").c_str(), "w");
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(write(p->fd, "hello", 5), 5);
    // The pipe is closed first: cat sees the end of its input and ends by
    // itself (status 0, where a child the close had to kill gives -1).
    EXPECT_EQ(os_pclose(p), 0);
    EXPECT_EQ(file_test::read_file(out), "hello");
}

TEST(OsPopen, CloseEndsAWritingChildThroughItsPipe) {
    // yes writes for ever; once its reader is gone SIGPIPE ends it (its
    // default action is restored in the child even though this process
    // ignores SIGPIPE).
    signal(SIGPIPE, SIG_IGN);
    popen_t* p = os_popen_ex("yes", "r", nullptr, 0, nullptr);
    ASSERT_NE(p, nullptr);
    char buf[16];
    ASSERT_GT(read(p->fd, buf, sizeof buf), 0);
    EXPECT_EQ(os_pclose(p), SIGPIPE);  // a child the close had to kill gives -1
}

TEST(OsPopen, EnvironmentEntriesAgreeWithEnv) {
    setenv("KX_POPEN_KEEP", "parent", 1);
    setenv("KX_POPEN_OVER", "parent", 1);
    const char* env[] = {"KX_POPEN_OVER=1", "=bad", "nobad", "KX_POPEN_EMPTY=", "KX_POPEN_OVER=2", nullptr};
    popen_t* p = os_popen_ex("env", "r", env, 0, nullptr);
    ASSERT_NE(p, nullptr);
    const std::vector<std::string> got = lines(take(os_popen_read_out(p)));
    EXPECT_EQ(os_pclose(p), 0);
    auto count = [&](const std::string& l) { return std::count(got.begin(), got.end(), l); };
    EXPECT_EQ(count("KX_POPEN_OVER=2"), 1);
    EXPECT_EQ(count("KX_POPEN_OVER=parent"), 0);
    EXPECT_EQ(count("KX_POPEN_OVER=1"), 0);
    EXPECT_EQ(count("KX_POPEN_EMPTY="), 1);
    EXPECT_EQ(count("KX_POPEN_KEEP=parent"), 1);
    for (const auto& l : got) {
        EXPECT_NE(l.rfind("=bad", 0), 0u);
        EXPECT_NE(l, "nobad");
    }
    unsetenv("KX_POPEN_KEEP");
    unsetenv("KX_POPEN_OVER");
}

TEST(OsPopen, ShellChoice) {
    // SHELL names the shell when set; "/bin/sh" otherwise or when it cannot
    // be executed.
    struct Case {
        const char* shell;  // nullptr: unset
        const char* expected;
    } cases[] = {{"/bin/bash", "bash"}, {nullptr, "sh"}, {"/kx/no/such/shell", "sh"}};
    const char* saved = getenv("SHELL");
    const std::string saved_shell = saved ? saved : "";
    for (const auto& c : cases) {
        std::string entry = std::string("SHELL=") + (c.shell ? c.shell : "");
        const char* env[] = {entry.c_str(), nullptr};
        if (!c.shell) unsetenv("SHELL");
        popen_t* p = os_popen_ex("test -n \"$BASH_VERSION\" && echo bash || echo sh", "r", c.shell ? env : nullptr,
                                 OS_POPEN_SHELL, nullptr);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(take(os_popen_read_out(p)), std::string(c.expected) + "\n") << (c.shell ? c.shell : "unset");
        EXPECT_EQ(os_pclose(p), 0);
    }
    if (saved) setenv("SHELL", saved_shell.c_str(), 1);
}

TEST(OsPopen, ArgumentVectorWithoutShell) {
    file_test::TempDir dir;
    ASSERT_TRUE(file_test::write_file(dir.file("a.txt"), ""));
    ASSERT_TRUE(file_test::write_file(dir.file("b.txt"), ""));
    const std::string cmd = "printf [%s]\\n 'a b' c\\\"d $HOME;x " + dir.path() + "/*.txt";
    popen_t* p = os_popen_ex(cmd.c_str(), "r", nullptr, 0, nullptr);
    ASSERT_NE(p, nullptr);
    std::vector<std::string> got = lines(take(os_popen_read_out(p)));
    EXPECT_EQ(os_pclose(p), 0);
    ASSERT_EQ(got.size(), 5u);
    std::sort(got.begin() + 3, got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"[a b]", "[c\"d]", "[$HOME;x]", "[" + dir.file("a.txt") + "]",
                                             "[" + dir.file("b.txt") + "]"}));
}

// An argument vector reaches the program word for word: no shell, no
// splitting, no wildcard expansion; the program is found along PATH.
TEST(OsPopen, ArgumentVectorRunsAsItStands) {
    file_test::TempDir dir;
    ASSERT_TRUE(file_test::write_file(dir.file("a.txt"), ""));
    const std::string pwned = dir.file("pwned");
    const std::string star = dir.path() + "/*.txt";
    const std::string subst = "$(touch " + pwned + ")";
    const char* const argv[] = {"printf", "[%s]\\n", "a b", star.c_str(), subst.c_str(), "'q';`x`", nullptr};
    char* out = nullptr;
    int code = -1;
    ASSERT_EQ(popen2_run_argv(argv, nullptr, 5000, &out, nullptr, &code, nullptr), 0);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(lines(take(out)), (std::vector<std::string>{"[a b]", "[" + star + "]", "[" + subst + "]", "['q';`x`]"}));
    EXPECT_NE(access(pwned.c_str(), F_OK), 0);

    const char* const missing[] = {"kx-no-such-program", nullptr};
    ASSERT_EQ(popen2_run_argv(missing, nullptr, -1, nullptr, nullptr, &code, nullptr), 0);
    EXPECT_EQ(code, ENOENT);
    const char* const empty[] = {nullptr};
    pl_err_t err = {};
    EXPECT_EQ(popen2_run_argv(empty, nullptr, -1, nullptr, nullptr, &code, &err), -1);
    EXPECT_EQ(code, -1);
    EXPECT_EQ(std::string(err.emsg).rfind("invalid argv", 0), 0u) << err.emsg;
}

TEST(OsPopen, StraceSeesTheArguments) {
    file_test::TempDir dir;
    const std::string log = dir.file("trace");
    const std::string cmd = "strace -f -qq -e trace=execve -o " + log + " /bin/true 'x y' q\\\"z";
    popen_t* p = os_popen_ex(cmd.c_str(), "r", nullptr, 0, nullptr);
    ASSERT_NE(p, nullptr);
    const std::string err = take(os_popen_read_err(p));
    const int code = os_pclose(p);
    if (code != 0 && err.find("ptrace") != std::string::npos) GTEST_SKIP() << "ptrace refused: " << err;
    ASSERT_EQ(code, 0) << err;
    EXPECT_NE(file_test::read_file(log).find("execve(\"/bin/true\", [\"/bin/true\", \"x y\", \"q\\\"z\"]"),
              std::string::npos)
        << file_test::read_file(log);
}

TEST(OsPopen, MissingProgramEndsWithItsErrorNumber) {
    char* out = nullptr;
    char* err = nullptr;
    int code = 0;
    ASSERT_EQ(popen2_run("kx-no-such-program arg", nullptr, 0, -1, &out, &err, &code, nullptr), 0);
    EXPECT_EQ(code, ENOENT);
    EXPECT_EQ(out, nullptr);
    os_free(out);
    os_free(err);
    ASSERT_EQ(popen2_run("/kx/no/such/program", nullptr, 0, -1, nullptr, nullptr, &code, nullptr), 0);
    EXPECT_EQ(code, ENOENT);
    file_test::TempDir dir;
    ASSERT_TRUE(file_test::write_file(dir.file("data"), "not a program"));
    ASSERT_EQ(popen2_run(dir.file("data").c_str(), nullptr, 0, -1, nullptr, nullptr, &code, nullptr), 0);
    EXPECT_EQ(code, EACCES);
}

// The descriptors of a running process, from /proc/PID/fd.
std::set<int> fds_of(pid_t pid) {
    std::set<int> fds;
    std::string out;
    file_test::run("ls /proc/" + std::to_string(pid) + "/fd", &out);
    for (const auto& l : lines(out)) fds.insert(std::stoi(l));
    return fds;
}

TEST(OsPopen, ChildKeepsOnlyItsStandardDescriptors) {
    // A descriptor this process leaks (no close-on-exec) must not reach it.
    const int leak = open("/dev/null", O_RDONLY);
    ASSERT_GE(leak, 0);
    popen_t* p = os_popen_ex("sleep 600", "r", nullptr, 0, nullptr);
    ASSERT_NE(p, nullptr);
    // Until the child runs sleep.
    bool ran = false;
    for (int i = 0; i < 30000 && !ran; ++i) {
        char exe[PATH_MAX];
        ran = os_pid_get_exe(p->pid, exe, sizeof exe) == 0 && strstr(exe, "sleep");
        if (!ran) usleep(1000);
    }
    ASSERT_TRUE(ran);
    // sleep's start-up (the loader, the locale) opens files for a moment;
    // an inherited descriptor would stay for good.
    std::set<int> fds;
    for (int i = 0; i < 15000 && (fds = fds_of(p->pid)) != std::set<int>{0, 1, 2}; ++i) usleep(2000);
    EXPECT_EQ(fds, (std::set<int>{0, 1, 2}));
    // The parent's ends are close-on-exec.
    EXPECT_TRUE(fcntl(p->fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(fcntl(p->efd, F_GETFD) & FD_CLOEXEC);
    kill(p->pid, SIGTERM);
    EXPECT_EQ(os_pclose(p), SIGTERM);
    close(leak);
}

TEST(OsPopen, StandardDescriptorsClosedInTheParent) {
    // A parent started without standard input and output still gives its
    // child the pipes as 1 and 2 (the pipes are made above 2).
#ifdef KX_TEST_TSAN
    GTEST_SKIP() << "the forked child starts its spawner thread, which the thread checker does not allow after a "
                    "fork of a process with threads";
#endif
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(0);
        close(1);
        popen_t* p = os_popen("echo out; echo err >&2", "r");
        if (!p) _exit(10);
        char* out = os_popen_read_out(p);
        char* err = os_popen_read_err(p);
        const bool ok = out && err && strcmp(out, "out\n") == 0 && strcmp(err, "err\n") == 0;
        _exit(os_pclose(p) == 0 && ok ? 0 : 11);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A child of os_fork_exec2 reports what it was given: its session, signal
// masks, directory and ids, from /proc/self/status as the kernel sees them.
struct ChildView {
    std::string text;
    int status = -1;
};

// The child's view of its session, directory and status lines, or what
// another script prints.
ChildView run_child(const os_exec_opt_t* opt, const char* other = nullptr) {
    int pfd[2];
    EXPECT_EQ(pipe2(pfd, O_CLOEXEC), 0);
    char sh[] = "/bin/sh";
    char dash_c[] = "-c";
    std::string script = other ? other
                               : "echo sid=$(cut -d' ' -f6 /proc/$$/stat) pid=$$; pwd; "
                                 "grep -E '^(SigIgn|SigBlk|Uid|Gid|Groups):' /proc/$$/status | tr -s '\\t ' '  '";
    char* argv[] = {sh, dash_c, script.data(), nullptr};
    const os_exec_try_t way = {sh, argv};
    const int fds[3] = {-1, pfd[1], -1};
    const pid_t pid = os_fork_exec2(&way, 1, nullptr, fds, 127, opt);
    close(pfd[1]);
    ChildView v;
    char buf[4096];
    for (ssize_t n; (n = read(pfd[0], buf, sizeof buf)) > 0;) v.text.append(buf, static_cast<size_t>(n));
    close(pfd[0]);
    if (pid > 0 && waitpid(pid, &v.status, 0) != pid) v.status = -1;
    return v;
}

TEST(OsForkExec2, SessionSignalsDirectoryAndIds) {
    // What the parent has ignored and blocked must not reach the child.
    struct sigaction ign = {}, old_usr2 = {};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGUSR2, &ign, &old_usr2);
    sigset_t block, old_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &block, &old_mask);

    // The plain child ignores what this process ignores: SIGUSR2, and what
    // the program that started the tests may have left ignored. The C
    // library's own signals (32 and 33) are left out of the comparison:
    // under ThreadSanitizer the child of a fork no longer ignores 33.
    ChildView plain = run_child(nullptr);
    constexpr uint64_t kLibcSignals = (1ull << 31) | (1ull << 32);
    const auto ignored_of = [&](const std::string& text) -> uint64_t {
        const size_t at = text.find("SigIgn:");
        if (at == std::string::npos) return ~0ull;
        return std::stoull(text.substr(text.find_first_not_of("\t ", at + 7)), nullptr, 16);
    };
    std::ifstream status("/proc/self/status");
    const std::string self((std::istreambuf_iterator<char>(status)), std::istreambuf_iterator<char>());
    const uint64_t ignored = ignored_of(self) & ~kLibcSignals;
    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(plain.text.find("sid=" + std::to_string(getsid(0)) + " "), 0u) << plain.text;
    EXPECT_NE(ignored & (1ull << (SIGUSR2 - 1)), 0u);
    EXPECT_EQ(ignored_of(plain.text) & ~kLibcSignals, ignored) << plain.text;  // SIGUSR2 kept

    file_test::TempDir dir;
    os_exec_opt_t opt;
    opt.new_session = 1;
    opt.signals_default = 1;
    opt.wdir = dir.path().c_str();
    ChildView v = run_child(&opt);
    sigaction(SIGUSR2, &old_usr2, nullptr);
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    EXPECT_EQ(v.status, 0);
    const auto l = lines(v.text);
    ASSERT_GE(l.size(), 2u) << v.text;
    const std::string pid = l[0].substr(l[0].find("pid=") + 4);
    EXPECT_EQ(l[0], "sid=" + pid + " pid=" + pid);
    char real[PATH_MAX];
    ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
    EXPECT_EQ(l[1], real);
    EXPECT_NE(v.text.find("SigIgn: 0000000000000000\n"), std::string::npos) << v.text;
    EXPECT_NE(v.text.find("SigBlk: 0000000000000000\n"), std::string::npos) << v.text;

    // A directory that is not there leaves the inherited one.
    opt.wdir = "/kx/no/such/dir";
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    v = run_child(&opt);
    EXPECT_EQ(v.status, 0);
    ASSERT_GE(lines(v.text).size(), 2u);
    EXPECT_EQ(lines(v.text)[1], cwd);
}

TEST(OsForkExec2, TakesTheAccountsIds) {
    os_account_t a;
    ASSERT_EQ(os_account_get("nobody", &a), 0);
    os_exec_opt_t opt;
    opt.set_ids = 1;
    opt.uid = a.uid;
    opt.gid = a.gid;
    opt.groups = a.groups;
    opt.ngroups = a.ngroups;
    const ChildView v = run_child(&opt);
    if (geteuid() != 0) {
        // Without the right to change them the child does not run its program.
        EXPECT_TRUE(WIFEXITED(v.status) && WEXITSTATUS(v.status) == 127);
        EXPECT_EQ(v.text, "");
    } else {
        EXPECT_EQ(v.status, 0);
        const std::string u = std::to_string(a.uid), g = std::to_string(a.gid);
        EXPECT_NE(v.text.find("Uid: " + u + " " + u + " " + u + " " + u + "\n"), std::string::npos) << v.text;
        EXPECT_NE(v.text.find("Gid: " + g + " " + g + " " + g + " " + g + "\n"), std::string::npos) << v.text;
        EXPECT_NE(v.text.find("Groups: " + g + " \n"), std::string::npos) << v.text;
    }
    os_account_free(&a);
}

// A child enters the memory group it is given, takes its oom_score_adj
// and its data limit, all before its change of ids (as nobody it could
// write none of its group's files): its program runs in the group with
// them.
TEST(OsForkExec2, EntersItsMemoryGroupWithItsWeightAndItsLimit) {
    os_child_group_t group;
    const bool grouped = os_child_group_make(64ull << 20, &group) == 0;
    if (!grouped) std::cerr << "no memory group of a child's own can be made here: its entry is not tried\n";
    os_exec_opt_t opt;
    opt.group_fd = grouped ? group.procs_fd : -1;
    opt.set_oom_score_adj = 1;
    opt.oom_score_adj = 1000;
    opt.limit_resource = RLIMIT_DATA;
    opt.limit_bytes = 256ull << 20;
    os_account_t a;
    const bool lowered = geteuid() == 0 && os_account_get("nobody", &a) == 0;
    if (lowered) {
        opt.set_ids = 1;
        opt.uid = a.uid;
        opt.gid = a.gid;
    }
    const ChildView v = run_child(&opt, "cat /proc/$$/oom_score_adj; grep '^Max data size' /proc/$$/limits | "
                                        "tr -s ' ' ' '; cat /proc/$$/cgroup; id -u");
    EXPECT_EQ(v.status, 0) << v.text;
    const auto l = lines(v.text);
    ASSERT_GE(l.size(), 3u) << v.text;
    EXPECT_EQ(l[0], "1000");
    EXPECT_EQ(l[1], "Max data size 268435456 268435456 bytes ");
    if (lowered) {
        EXPECT_EQ(l.back(), std::to_string(a.uid));
    }
    if (grouped) {
        // Its group's directory ends with the group's path in its hierarchy.
        bool found = false;
        for (const std::string& line : l) {
            const size_t at = line.rfind(':');
            if (at == std::string::npos || line.size() - at - 1 < 2) continue;
            const std::string rel = line.substr(at + 1);
            found = found || (std::string(group.dir).size() >= rel.size() &&
                              std::string(group.dir).compare(strlen(group.dir) - rel.size(), rel.size(), rel) == 0);
        }
        EXPECT_TRUE(found) << group.dir << "\n" << v.text;
        os_child_group_remove(&group);
    }
    if (lowered) os_account_free(&a);
}

// No capability at all, the super-user's id kept (root only), and the
// program run through a descriptor of it after a passed one: the child
// holds the passed descriptor as 3 and not the program's.
TEST(OsForkExec2, DropsEveryCapabilityAndRunsTheProgramByItsDescriptor) {
    if (geteuid() != 0) GTEST_SKIP() << "the bounding set is the super-user's to empty";
    const int passed = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int prog = open("/bin/sh", O_PATH | O_CLOEXEC);
    ASSERT_GE(passed, 0);
    ASSERT_GE(prog, 0);
    os_exec_opt_t opt;
    opt.pass_fds = &passed;
    opt.npass_fds = 1;
    opt.exec_fd = prog;
    opt.drop_caps = 1;
    opt.set_ids = 1;
    const ChildView v = run_child(&opt, "grep -E '^(Uid|Cap...):' /proc/$$/status | tr -s '\\t ' '  '; "
                                        "readlink /proc/$$/fd/3; echo programs=$(readlink /proc/$$/fd/* | grep -c "
                                        "-e dash -e bash -e '/sh$')");
    close(passed);
    close(prog);
    EXPECT_EQ(v.status, 0) << v.text;
    for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"})
        EXPECT_NE(v.text.find(std::string(set) + ": 0000000000000000\n"), std::string::npos) << set << v.text;
    EXPECT_NE(v.text.find("Uid: 0 0 0 0\n"), std::string::npos) << v.text;
    EXPECT_NE(v.text.find("\n/dev/null\nprograms=0\n"), std::string::npos) << v.text;
}

// Kept capabilities survive the change to another uid and the program's
// execution, in every set (ambient included), and nothing else does.
TEST(OsForkExec2, KeepsOnlyTheCapabilitiesAskedForUnderAnotherUid) {
    if (geteuid() != 0) GTEST_SKIP() << "the bounding set is the super-user's to empty";
    struct Case {
        uint64_t keep;
        const char* text;
    } cases[] = {{0, "0000000000000000"}, {1u << 2, "0000000000000004"}, {(1u << 1) | (1u << 2), "0000000000000006"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        os_exec_opt_t opt;
        opt.drop_caps = 1;
        opt.set_ids = 1;
        opt.uid = opt.gid = 65534;
        opt.keep_caps = c.keep;
        const ChildView v = run_child(&opt, "grep -E '^(Uid|Cap...):' /proc/$$/status | tr -s '\\t ' '  '");
        EXPECT_EQ(v.status, 0) << v.text;
        EXPECT_NE(v.text.find("Uid: 65534 65534 65534 65534\n"), std::string::npos) << v.text;
        for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"})
            EXPECT_NE(v.text.find(std::string(set) + ": " + c.text + "\n"), std::string::npos) << set << v.text;
    }
}

TEST(Popen2, CapturesBothStreamsWithoutBlocking) {
    // Each stream carries more than a pipe holds: both must be drained at once.
    const char* cmd = "head -c 300000 /dev/zero | tr '\\0' a; head -c 200000 /dev/zero | tr '\\0' b >&2; exit 4";
    popen2_t* p = popen2(cmd, "r", nullptr, OS_POPEN_SHELL, 5000, nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(popen2_get_ret(p), 4);
    char* out = nullptr;
    char* err = nullptr;
    int code = 0;
    EXPECT_EQ(popen2_close(p), 4);
    ASSERT_EQ(popen2_run(cmd, nullptr, OS_POPEN_SHELL, 5000, &out, &err, &code, nullptr), 0);
    EXPECT_EQ(code, 4);
    const std::string o = take(out), e = take(err);
    EXPECT_EQ(o, std::string(300000, 'a'));
    EXPECT_EQ(e, std::string(200000, 'b'));
}

TEST(Popen2, CapturedOutputIsBounded) {
    const std::string cmd =
        "head -c " + std::to_string(OS_POPEN_READ_MAX + 100000) + " /dev/zero | tr '\\0' a; echo done >&2";
    char* out = nullptr;
    char* err = nullptr;
    int code = -1;
    LogCapture cap;
    ASSERT_EQ(popen2_run(cmd.c_str(), nullptr, OS_POPEN_SHELL, 10000, &out, &err, &code, nullptr), 0);
    EXPECT_EQ(code, 0);  // the child was never blocked
    ASSERT_NE(out, nullptr);
    const std::string o = take(out);
    EXPECT_EQ(o.size(), OS_POPEN_READ_MAX);
    EXPECT_EQ(o.find_first_not_of('a'), std::string::npos);
    EXPECT_EQ(take(err), "done\n");
    EXPECT_TRUE(cap.contains("dropped")) << cap.text();
}

TEST(Popen2, AGrandchildHoldingThePipesDoesNotHoldTheClose) {
    // The shell ends at once; its background child keeps both pipes open
    // for a minute, far longer than the run may take on a busy machine.
    char* out = nullptr;
    int code = -1;
    const uint64_t t0 = os_time_ms();
    ASSERT_EQ(popen2_run("sleep 60 & echo $!", nullptr, OS_POPEN_SHELL, -1, &out, nullptr, &code, nullptr), 0);
    EXPECT_LT(os_time_ms() - t0, 30000u);
    EXPECT_EQ(code, 0);
    const std::string pid = take(out);
    ASSERT_FALSE(pid.empty());
    kill(std::stoi(pid), SIGKILL);
}

// A server-like child started from an argument vector keeps running past
// the start's wait; the run is watched until it ends and its texts are
// handed over by the close.
TEST(Popen2, ArgumentVectorRunIsWatchedUntilItEnds) {
    file_test::TempDir dir;
    const std::string go = dir.file("go");
    const char* argv[] = {"/bin/sh", "-c", "echo up >&2; while [ ! -e \"$1\" ]; do sleep 0.01; done; echo bye; exit 5",
                          "sh", go.c_str(), nullptr};
    popen2_t* p = popen2_argv(argv, nullptr, 10, nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(popen2_get_ret(p), -1);
    EXPECT_EQ(popen2_wait(p, 0), -1);
    file_test::write_file(go, "");
    EXPECT_EQ(popen2_wait(p, 10000), 5);
    EXPECT_EQ(popen2_get_ret(p), 5);
    char* out = nullptr;
    char* err = nullptr;
    EXPECT_EQ(popen2_close2(p, &out, &err), 5);
    EXPECT_EQ(take(out), "bye\n");
    EXPECT_EQ(take(err), "up\n");
    EXPECT_EQ(popen2_wait(nullptr, 0), -1);
    EXPECT_EQ(popen2_close2(nullptr, &out, &err), -1);
    EXPECT_EQ(out, nullptr);
}

// Passed descriptors become the child's 3, 4, ... in their order, also
// when one of them already sits at another's place; the child reaches the
// objects behind them by /dev/fd/N whatever their names have become, and
// holds nothing else above 2.
TEST(Popen2, PassedDescriptorsBecomeTheChildsThreeAndOn) {
    file_test::TempDir dir;
    file_test::write_file(dir.file("a"), "first\n");
    file_test::write_file(dir.file("b"), "second\n");
    const int a = open(dir.file("a").c_str(), O_RDONLY | O_CLOEXEC);
    const int b = open(dir.file("b").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(a, 3);
    ASSERT_GE(b, 3);
    ASSERT_EQ(rename(dir.file("a").c_str(), dir.file("a.moved").c_str()), 0);
    // b first: with a at 3 and b at 4 the two change places.
    const int fds[] = {b, a};
    const char* argv[] = {"/bin/sh", "-c", "cat /dev/fd/3 /dev/fd/4; ls /proc/self/fd/ | sort -n | tr '\\n' ' '",
                          nullptr};
    char* out = nullptr;
    int code = -1;
    os_exec_opt_t opt;
    opt.pass_fds = fds;
    opt.npass_fds = 2;
    ASSERT_EQ(popen2_run_argv_opt(argv, nullptr, &opt, 10000, &out, nullptr, &code, nullptr), 0);
    EXPECT_EQ(code, 0);
    const std::string text = take(out);
    EXPECT_EQ(text.rfind("second\nfirst\n", 0), 0u) << text;
    // 0-4, and the descriptor ls reads its directory through.
    EXPECT_NE(text.find("0 1 2 3 4 "), std::string::npos) << text;
    EXPECT_EQ(text.find(" 6 "), std::string::npos) << text;
    pl_err_t err = {};
    const int bad[] = {2};
    opt.pass_fds = bad;
    opt.npass_fds = 1;
    EXPECT_EQ(popen2_run_argv_opt(argv, nullptr, &opt, 10000, &out, nullptr, &code, &err), 0);
    EXPECT_NE(code, 0);  // the child refuses to start with a standard descriptor as a passed one
    take(out);
    close(a);
    close(b);
}

// A child under a Landlock rule set opens what the rules grant and a
// passed descriptor's file, by any name; nothing else, also not by a name
// the rules would grant to another file.
TEST(Popen2, ALandlockRuleSetBoundsWhatTheChildOpens) {
    if (os_landlock_abi() == 0) GTEST_SKIP() << "Landlock is not available here";
    file_test::TempDir dir;
    file_test::write_file(dir.file("granted"), "granted\n");
    file_test::write_file(dir.file("passed"), "passed\n");
    file_test::write_file(dir.file("other"), "other\n");
    const int rules = os_landlock_ruleset_new();
    ASSERT_GE(rules, 3);
    for (const char* d : {"/usr", "/lib", "/lib64", "/bin"})
        ASSERT_EQ(os_landlock_allow_path(rules, d, OS_LANDLOCK_READ | OS_LANDLOCK_EXEC), 0) << d;
    ASSERT_EQ(os_landlock_allow_path(rules, dir.file("granted").c_str(), OS_LANDLOCK_READ), 0);
    const int passed = open(dir.file("passed").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(os_landlock_allow_fd(rules, passed, OS_LANDLOCK_READ), 0);
    const std::string script = "cat \"$1\" /dev/fd/3; cat \"$2\" 2>/dev/null || echo refused; "
                               "echo x > \"$1\" 2>/dev/null || echo unwritten";
    const std::string granted = dir.file("granted"), other = dir.file("other");
    const char* argv[] = {"/bin/sh", "-c", script.c_str(), "sh", granted.c_str(), other.c_str(), nullptr};
    os_exec_opt_t opt;
    opt.pass_fds = &passed;
    opt.npass_fds = 1;
    opt.landlock_fd = rules;
    char* out = nullptr;
    int code = -1;
    ASSERT_EQ(popen2_run_argv_opt(argv, nullptr, &opt, 10000, &out, nullptr, &code, nullptr), 0);
    EXPECT_EQ(take(out), "granted\npassed\nrefused\nunwritten\n");
    EXPECT_EQ(file_test::read_file(dir.file("granted")), "granted\n");
    close(passed);
    close(rules);
}

// The socket right of a directory lets a child under the rules make a
// local socket there and remove it; no socket elsewhere, no other file
// there.
TEST(Popen2, ALandlockSocketRuleGrantsSocketsInItsDirectoryOnly) {
    if (os_landlock_abi() == 0) GTEST_SKIP() << "Landlock is not available here";
    file_test::TempDir dir;
    ASSERT_EQ(mkdir(dir.file("socks").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(dir.file("other").c_str(), 0700), 0);
    const int rules = os_landlock_ruleset_new();
    ASSERT_GE(rules, 3);
    for (const char* d : {"/usr", "/lib", "/lib64", "/bin", "/etc"})
        ASSERT_EQ(os_landlock_allow_path(rules, d, OS_LANDLOCK_READ | OS_LANDLOCK_EXEC), 0) << d;
    ASSERT_EQ(os_landlock_allow_path(rules, dir.file("socks").c_str(), OS_LANDLOCK_SOCKET), 0);
    const std::string script =
        "import os, socket, sys\n"
        "def try_(what, fn):\n"
        "    try:\n"
        "        fn(); print(what, 'yes')\n"
        "    except OSError:\n"
        "        print(what, 'no')\n"
        "d, o = sys.argv[1], sys.argv[2]\n"
        "try_('bind', lambda: socket.socket(socket.AF_UNIX).bind(d + '/s'))\n"
        "try_('unlink', lambda: os.unlink(d + '/s'))\n"
        "try_('elsewhere', lambda: socket.socket(socket.AF_UNIX).bind(o + '/s'))\n"
        "try_('file', lambda: open(d + '/f', 'w'))\n";
    const std::string socks = dir.file("socks"), other = dir.file("other");
    const char* argv[] = {"/usr/bin/python3", "-c", script.c_str(), socks.c_str(), other.c_str(), nullptr};
    os_exec_opt_t opt;
    opt.landlock_fd = rules;
    char* out = nullptr;
    int code = -1;
    ASSERT_EQ(popen2_run_argv_opt(argv, nullptr, &opt, 20000, &out, nullptr, &code, nullptr), 0);
    EXPECT_EQ(take(out), "bind yes\nunlink yes\nelsewhere no\nfile no\n");
    EXPECT_NE(0, access(dir.file("socks/s").c_str(), F_OK));
    close(rules);
}

// A reader whose buffer cannot grow keeps what it read, reads the rest to
// the pipe's end (the child is never blocked) and reports -8; nothing
// throws out of its thread. The child prints once the readers wait (a file
// "go" lets it), after the allocations are refused from the second on.
TEST(Popen2, AReaderOutOfMemoryKeepsWhatItReadAndReportsIt) {
    file_test::TempDir dir;
    const std::string go = dir.file("go");
    const char* argv[] = {"/bin/sh", "-c",
                          "while [ ! -e \"$1\" ]; do sleep 0.01; done; head -c 300000 /dev/zero | tr '\\0' a; exit 3",
                          "sh", go.c_str(), nullptr};
    popen2_t* p = popen2_argv(argv, nullptr, 10, nullptr);
    ASSERT_NE(p, nullptr);
    char* out = nullptr;
    char* err = nullptr;
    int eno = 0;
    {
        alloc_hooks::AllocLimit one(1);
        file_test::write_file(go, "");
        EXPECT_EQ(popen2_wait(p, 30000), 3);
        EXPECT_EQ(popen2_close3(p, &out, &err, &eno), 3);
    }
    EXPECT_EQ(eno, VERR_NO_MEMORY);
    const std::string o = take(out);
    EXPECT_GT(o.size(), 0u);
    EXPECT_LT(o.size(), 300000u);
    EXPECT_EQ(o.find_first_not_of('a'), std::string::npos);
    EXPECT_EQ(take(err), "");

    // The same through popen2_run: -8 in its error record, nothing handed
    // over, no exit code. The allocations are refused once both readers
    // wait (two threads more than this one and its helper).
    unlink(go.c_str());
    alloc_hooks::AllocHooks hooks;
    const size_t threads = thread_count() + 1;
    std::thread arm([&] {
        for (const uint64_t end = os_time_ms() + 30000; thread_count() < threads + 2 && os_time_ms() < end;)
            os_msleep(5);
        hooks.limit(1);
        file_test::write_file(go, "");
    });
    pl_err_t e{};
    int code = 0;
    out = err = nullptr;
    EXPECT_EQ(popen2_run_argv(argv, nullptr, 30000, &out, &err, &code, &e), -1);
    arm.join();
    hooks.disarm();
    EXPECT_EQ(e.eno, VERR_NO_MEMORY);
    EXPECT_NE(std::string(pl_err_msg(&e)).find("out of memory"), std::string::npos) << pl_err_msg(&e);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(code, -1);
}

TEST(Popen2, StartFailureFillsTheErrorRecord) {
    pl_err_t err = {};
    EXPECT_EQ(popen2(nullptr, "r", nullptr, OS_POPEN_SHELL, -1, &err), nullptr);
    EXPECT_STRNE(err.emsg, "");
    EXPECT_EQ(popen2_close(nullptr), -1);
    EXPECT_EQ(os_pclose(nullptr), -1);
    int code = 0;
    EXPECT_EQ(popen2_run(nullptr, nullptr, 0, -1, nullptr, nullptr, &code, nullptr), -1);
    EXPECT_EQ(code, -1);
}

// ---- children end with their process ----------------------------------------------

// A child starts in the working directory and with the file-mode mask of
// the thread that starts it, which a session thread holds apart from the
// process's (unshare(CLONE_FS)), though another thread forks it.
TEST(OsForkExec2, ChildTakesItsCallersDirectoryAndMask) {
    file_test::TempDir dir;
    char real[PATH_MAX];
    ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ChildView v;
    std::thread session([&] {
        if (unshare(CLONE_FS) != 0 || chdir(real) != 0) return;
        umask(027);
        v = run_child(nullptr, "pwd; umask");
    });
    session.join();
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.text, std::string(real) + "\n0027\n");
    char now[PATH_MAX];
    ASSERT_NE(getcwd(now, sizeof now), nullptr);
    EXPECT_STREQ(now, cwd);  // the process's own are untouched
    v = run_child(nullptr, "pwd");
    EXPECT_EQ(v.text, std::string(cwd) + "\n");
}

// The state letter of process pid and whether SIGKILL is pending for it
// (sent, not yet taken): 0 when it is gone.
char state_of(pid_t pid, bool* kill_pending) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    *kill_pending = false;
    const size_t st = text.find("\nState:\t");
    if (st == std::string::npos) return 0;
    for (const char* field : {"\nSigPnd:\t", "\nShdPnd:\t"}) {
        const size_t at = text.find(field);
        if (at != std::string::npos && (std::stoull(text.substr(at + strlen(field)), nullptr, 16) >> (SIGKILL - 1) & 1))
            *kill_pending = true;
    }
    return text[st + 8];
}

// Whether pid runs and nothing has been sent to end it.
bool runs_untouched(pid_t pid) {
    bool pending = false;
    const char s = state_of(pid, &pending);
    return s && s != 'Z' && s != 'X' && !pending;
}

// The helper case: run by the case below in a process of its own
// (KX_SPAWN_HELPER names how), it starts "sleep" from a thread that then
// ends, waits until that thread is gone, prints "child <pid>" and waits to
// be killed.
TEST(OsForkExec2, DISABLED_HelperStartsAChildAndWaits) {
    const char* mode = getenv("KX_SPAWN_HELPER");
    if (!mode) GTEST_SKIP() << "run by ChildrenEndWithTheirProcessNotWithTheirThread";
    os_exec_opt_t opt;
    opt.outlive_parent = strcmp(mode, "outlive") == 0;
    if (strcmp(mode, "lowered") == 0) {
        opt.set_ids = 1;
        opt.uid = opt.gid = 1900000900;
        opt.drop_caps = 1;
        opt.no_new_privs = 1;
    }
    char prog[] = "/bin/sleep";
    char secs[] = "600";
    char* argv[] = {prog, secs, nullptr};
    const os_exec_try_t way = {prog, argv};
    pid_t child = -1;
    pid_t tid = 0;
    std::thread starter([&] {
        tid = static_cast<pid_t>(syscall(SYS_gettid));
        child = os_fork_exec2(&way, 1, nullptr, nullptr, 127, &opt);
    });
    starter.join();
    ASSERT_GT(child, 0);
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    for (const uint64_t end = os_time_ms() + 60000; access(task.c_str(), F_OK) == 0 && os_time_ms() < end;)
        usleep(1000);
    ASSERT_NE(access(task.c_str(), F_OK), 0) << "the starting thread is still there";
    printf("child %d\n", static_cast<int>(child));
    fflush(stdout);
    for (;;) pause();
}

// A child ends when the process that started it is killed (SIGKILL): a
// plain one and, under the super-user, one under another id (whose change
// of ids would clear an earlier parent-death signal). The thread that
// started it ending first ends nothing: a session's thread may end while
// another session still uses its child. A child asked to outlive its
// process runs on.
TEST(OsForkExec2, ChildrenEndWithTheirProcessNotWithTheirThread) {
    char self[PATH_MAX] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    const struct {
        const char* mode;
        bool ends;
    } cases[] = {{"plain", true}, {"lowered", true}, {"outlive", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        if (strcmp(c.mode, "lowered") == 0 && geteuid() != 0) continue;  // ids are the super-user's to change
        int out[2];
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        const std::string env = std::string("KX_SPAWN_HELPER=") + c.mode;
        const pid_t helper = fork();
        if (helper == 0) {
            dup2(out[1], 1);
            putenv(const_cast<char*>(env.c_str()));
            execl(self, self, "--gtest_filter=OsForkExec2.DISABLED_HelperStartsAChildAndWaits",
                  "--gtest_also_run_disabled_tests", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        ASSERT_GT(helper, 0);
        std::string said;
        pid_t child = -1;
        for (const uint64_t end = os_time_ms() + 120000; child < 0 && os_time_ms() < end;) {
            pollfd pf = {out[0], POLLIN, 0};
            if (poll(&pf, 1, 1000) <= 0) continue;
            char buf[512];
            const ssize_t n = read(out[0], buf, sizeof buf);
            if (n <= 0) break;
            said.append(buf, static_cast<size_t>(n));
            const size_t at = said.find("\nchild ");
            if (at != std::string::npos && said.find('\n', at + 1) != std::string::npos)
                child = static_cast<pid_t>(atoi(said.c_str() + at + 7));
        }
        close(out[0]);
        ASSERT_GT(child, 0) << said;
        const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
        ASSERT_GE(pidfd, 0);
        EXPECT_TRUE(runs_untouched(child)) << "the end of the thread that started it reached it";
        ASSERT_EQ(kill(helper, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(waitpid(helper, &status, 0), helper);
        if (c.ends) {
            pollfd pf = {pidfd, POLLIN, 0};
            EXPECT_EQ(poll(&pf, 1, 60000), 1) << "the child runs on without its process";
        } else {
            // The signal would have been sent as its process ended, which
            // the wait above saw.
            EXPECT_TRUE(runs_untouched(child));
            kill(child, SIGKILL);
        }
        close(pidfd);
    }
}

}  // namespace
