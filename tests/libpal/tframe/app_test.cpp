// The application frame, seen from outside: a small program built on it
// (tests/helpers/frame_probe.cpp) runs in a child process, copied into a
// directory of the test's own so that "beside the executable" is under the
// test's control.
#include "libpal/tframe/app.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "libpal/os/file_test_util.h"
#include "support/sanitizers.h"

namespace {

using file_test::TempDir;

// The probe running as a child: standard input, output and error on pipes.
class Probe {
public:
    Probe(const std::string& exe, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& env = {}) {
        int in[2], out[2], err[2];
        if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return;
        std::vector<std::string> envs;
        for (char** e = environ; *e; e++)
            if (strncmp(*e, "PROBE_", 6) != 0 && strncmp(*e, "KX_", 3) != 0) envs.emplace_back(*e);
        for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
        std::vector<char*> argv{const_cast<char*>(exe.c_str())};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : envs) envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(err[1], 2);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        close(err[1]);
        in_ = in[1];
        out_ = out[0];
        err_ = err[0];
    }
    ~Probe() {
        if (in_ >= 0) close(in_);
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
        if (err_ >= 0) close(err_);
    }

    pid_t pid() const { return pid_; }
    void send(const std::string& bytes) { (void)!write(in_, bytes.data(), bytes.size()); }
    void close_input() {
        if (in_ >= 0) close(in_);
        in_ = -1;
    }

    // Reads both outputs until stdout holds needle (or both ended, or ms
    // passed); true when found.
    bool wait_out(const std::string& needle, int ms = 5000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (out.find(needle) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  end - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0 || !pump(static_cast<int>(left))) break;
        }
        return out.find(needle) != std::string::npos;
    }

    // Reads everything to the end and reaps the child. Sets status.
    void finish(int ms = 10000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end && pump(100)) {
        }
        int st = 0;
        while (pid_ > 0 && std::chrono::steady_clock::now() < end) {
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                exited = WIFEXITED(st);
                code = exited ? WEXITSTATUS(st) : -1;
                sig = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    std::string out, err;
    bool exited = false;
    int code = -1;
    int sig = 0;

private:
    // One poll round; false when both outputs have ended.
    bool pump(int ms) {
        pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
        if (out_ < 0 && err_ < 0) return false;
        if (poll(p, 2, ms) <= 0) return true;
        char buf[4096];
        int* fds[2] = {&out_, &err_};
        std::string* texts[2] = {&out, &err};
        for (int i = 0; i < 2; i++) {
            if (*fds[i] < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = read(*fds[i], buf, sizeof buf);
            if (n > 0) {
                texts[i]->append(buf, static_cast<size_t>(n));
            } else {
                close(*fds[i]);
                *fds[i] = -1;
            }
        }
        return out_ >= 0 || err_ >= 0;
    }

    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
};

std::string machine() {
    struct utsname u;
    return uname(&u) == 0 ? u.machine : "";
}

size_t count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
    return n;
}

// A directory of the test's own holding a copy of the probe.
class FrameTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        exe_ = dir_.file("frame_probe");
        std::filesystem::copy_file(FRAME_PROBE, exe_);
        chmod(exe_.c_str(), 0755);
    }
    Probe run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
        return Probe(exe_, args, env);
    }
    std::string ini() const { return dir_.file("frame_probe.ini"); }

    TempDir dir_;
    std::string exe_;
};

TEST_F(FrameTest, OneShotActionsEndWithZeroInTheirFixedOrder) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> seen;
        std::vector<std::string> not_seen;
    };
    const Case cases[] = {
        {{"-p"}, {"probe conf dump\n"}, {"started", "lib_exit"}},
        {{"-x", "a;b"}, {"stdio [a;b]\n"}, {"started"}},
        {{"-e", "help"}, {"connect [probe_dbg] [6681] [help]\n"}, {"started"}},
        {{"-p", "-x", "a"}, {"probe conf dump\n"}, {"stdio"}},
        {{"-x", "a", "-e", "b"}, {"stdio [a]\n"}, {"connect"}},
    };
    for (const auto& c : cases) {
        auto p = run(c.args);
        p.finish();
        const std::string what = c.args[0] + " " + (c.args.size() > 2 ? c.args[2] : "");
        EXPECT_TRUE(p.exited) << what;
        EXPECT_EQ(p.code, 0) << what;
        for (const auto& s : c.seen) EXPECT_NE(p.out.find(s), std::string::npos) << what << ": " << p.out;
        for (const auto& s : c.not_seen) EXPECT_EQ(p.out.find(s), std::string::npos) << what << ": " << p.out;
    }
}

TEST_F(FrameTest, RefusedInstanceCheckEndsWithOne) {
    auto p = run({}, {{"PROBE_INSTANCE", "-1"}});
    p.finish();
    EXPECT_TRUE(p.exited);
    EXPECT_EQ(p.code, 1);
    EXPECT_EQ(p.out.find("started"), std::string::npos);

    auto ok = run({}, {{"PROBE_INSTANCE", "0"}});
    ok.finish();
    EXPECT_EQ(ok.code, 0);
    EXPECT_NE(ok.out.find("started"), std::string::npos);
    EXPECT_NE(ok.out.find("lib_exit\n"), std::string::npos);
}

TEST_F(FrameTest, BanerOnStandardErrorUnlessQuiet) {
    const std::string baner = "probe-linux-" + machine() + " v1.2.3 (2026-1-1) - Frame probe\nsecond line\n";
    auto p = run({});
    p.finish();
    EXPECT_EQ(p.code, 0);
    EXPECT_NE(p.err.find(baner), std::string::npos) << p.err;
    EXPECT_EQ(p.err.find("daemon startup is complete"), std::string::npos);

    auto q = run({"-q"});
    q.finish();
    EXPECT_EQ(q.code, 0);
    EXPECT_EQ(q.err.find("Frame probe"), std::string::npos) << q.err;
}

TEST_F(FrameTest, LoggedCommandLineHidesSecrets) {
    auto p = run({"-q", "-l", "dbg", "-s", "name=create_user_pwd", "-s", "create_user_pwd=hunter2", "-n",
                  "udp://admin:s3cret@127.0.0.1:514/x?key=abcd"},
                 {{"PROBE_LOG_BANER", "1"}});
    p.finish();
    EXPECT_EQ(p.code, 0);
    // -q keeps the banner off standard error, not out of the log.
    EXPECT_NE(p.err.find("probe-linux-"), std::string::npos) << p.err;
    EXPECT_NE(p.err.find("cmdline=["), std::string::npos) << p.err;
    EXPECT_NE(p.err.find("mode=[App]"), std::string::npos) << p.err;
    EXPECT_NE(p.err.find("create_user_pwd=_"), std::string::npos) << p.err;
    EXPECT_NE(p.err.find("name=create_user_pwd"), std::string::npos) << p.err;
    EXPECT_NE(p.err.find("udp://admin@127.0.0.1:514"), std::string::npos) << p.err;
    for (const char* secret : {"hunter2", "s3cret", "abcd"}) EXPECT_EQ(p.err.find(secret), std::string::npos) << secret;
}

TEST_F(FrameTest, ConfigurationPathAndSettingsOverride) {
    // No file beside the executable: the bare name.
    auto bare = run({"-q"});
    bare.finish();
    EXPECT_NE(bare.out.find("conf_load [frame_probe.ini]\n"), std::string::npos) << bare.out;

    ASSERT_TRUE(file_test::write_file(ini(), "[probe]\nvalue=5\n"));
    auto file = run({"-q"});
    file.finish();
    EXPECT_NE(file.out.find("conf_load [" + ini() + "]\n"), std::string::npos) << file.out;
    EXPECT_NE(file.out.find("started value=5 "), std::string::npos) << file.out;

    // "-s" is applied after the loader: it wins over the file.
    auto over = run({"-q", "-s", "value=7", "-s", "name=x"});
    over.finish();
    EXPECT_NE(over.out.find("started value=7 name=[x]"), std::string::npos) << over.out;

    // "-c" names the file itself.
    const std::string other = dir_.file("other.ini");
    ASSERT_TRUE(file_test::write_file(other, "[probe]\nvalue=9\n"));
    auto c = run({"-q", "-c", other});
    c.finish();
    EXPECT_NE(c.out.find("conf_load [" + other + "]\n"), std::string::npos) << c.out;
    EXPECT_NE(c.out.find("started value=9 "), std::string::npos) << c.out;
}

TEST_F(FrameTest, WorkingDirectoryIsTheExecutables) {
    auto p = run({"-q"}, {{"PROBE_ACTION", "cwd"}});
    p.finish();
    char real[PATH_MAX];
    ASSERT_NE(realpath(dir_.path().c_str(), real), nullptr);
    EXPECT_NE(p.out.find(std::string("cwd [") + real + "]"), std::string::npos) << p.out;
}

TEST_F(FrameTest, RemoteCommandsSilenceTheConsoleUnlessAsked) {
    auto quiet = run({"-q", "-e", "x"});
    quiet.finish();
    EXPECT_EQ(quiet.code, 0);
    EXPECT_EQ(quiet.err.find("probe console line"), std::string::npos) << quiet.err;

    auto loud = run({"-q", "-e", "x"}, {{"KX_LOG_SH", "1"}});
    loud.finish();
    EXPECT_EQ(loud.code, 0);
    EXPECT_NE(loud.err.find("probe console line"), std::string::npos) << loud.err;
}

TEST_F(FrameTest, UnhandledStopSignalEndsWith253) {
    auto p = run({"-q"}, {{"PROBE_ACTION", "wait"}});
    ASSERT_TRUE(p.wait_out("ready\n"));
    kill(p.pid(), SIGTERM);
    p.finish();
    EXPECT_TRUE(p.exited);
    EXPECT_EQ(p.code, 253);
    EXPECT_NE(p.err.find("signo=15 [Terminated] now exit!!"), std::string::npos) << p.err;
    EXPECT_EQ(p.out.find("lib_exit"), std::string::npos);
}

TEST_F(FrameTest, UnprocessedSignalLetsTheProcessGoOn) {
    auto p = run({"-q"}, {{"PROBE_ACTION", "wait"}});
    ASSERT_TRUE(p.wait_out("ready\n"));
    kill(p.pid(), SIGUSR1);
    // The warning is written before the process goes on to the next signal.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (p.err.find("unprocessed") == std::string::npos && std::chrono::steady_clock::now() < end)
        p.wait_out("never", 20);
    EXPECT_NE(p.err.find("signo=10 [User defined signal 1] unprocessed"), std::string::npos) << p.err;
    kill(p.pid(), SIGINT);
    p.finish();
    EXPECT_EQ(p.code, 253);
}

bool signals_pending(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if ((line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) &&
            line.find_first_not_of("0\t ", 7) != std::string::npos)
            return true;
    }
    return false;
}

TEST_F(FrameTest, StopSignalReachesSigProcOnceWhileOneRuns) {
    auto p = run({"-q"}, {{"PROBE_ACTION", "wait"}, {"PROBE_SIG_PROC", "1"}});
    ASSERT_TRUE(p.wait_out("ready\n"));
    kill(p.pid(), SIGTERM);
    ASSERT_TRUE(p.wait_out("sig_proc 15\n"));
    // sig_proc now waits for its input: a second stop arrives meanwhile.
    kill(p.pid(), SIGTERM);
    for (int i = 0; i < 500 && signals_pending(p.pid()); i++) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_FALSE(signals_pending(p.pid()));
    p.send("h");  // handled: the process goes on
    kill(p.pid(), SIGUSR1);
    ASSERT_TRUE(p.wait_out("sig_proc 10\n"));
    EXPECT_EQ(count(p.out, "sig_proc 15"), 1u) << p.out;

    // A later stop is offered again; declined, it ends the process.
    p.close_input();
    kill(p.pid(), SIGTERM);
    p.finish();
    EXPECT_EQ(p.code, 253);
    EXPECT_EQ(count(p.out, "sig_proc 15"), 2u) << p.out;
}

TEST_F(FrameTest, FaultBeforeDumpDirectoryEndsWith254) {
    auto p = run({"-q"}, {{"PROBE_ACTION", "segv"}});
    p.finish();
    EXPECT_TRUE(p.exited);
    EXPECT_EQ(p.code, 254);
    EXPECT_NE(p.err.find("signo=11 [Segmentation fault]\n"), std::string::npos) << p.err;
    EXPECT_NE(p.err.find("Info: os=linux app_arch=" + machine() + " app_ver=1.2.3\n"), std::string::npos) << p.err;
}

TEST_F(FrameTest, RelativeDumpDirectoryUnderTheExecutable) {
    if (geteuid() != 0) GTEST_SKIP() << "the dump directory needs the super-user";
    const std::string dumps = dir_.file("dumps");
    ASSERT_EQ(mkdir(dumps.c_str(), 0755), 0);
    for (int i = 1; i <= 15; i++) {
        char name[32];
        snprintf(name, sizeof name, "/%02d.core", i);
        ASSERT_TRUE(file_test::write_file(dumps + name, "x"));
    }
    const std::string pattern = dir_.file("core_pattern");
    ASSERT_TRUE(file_test::write_file(pattern, ""));
    auto p = run({"-q"}, {{"PROBE_DUMP_DIR", "dumps"}, {"PROBE_CORE_PATTERN", pattern}, {"PROBE_ACTION", "segv"}});
    p.finish();
    char real[PATH_MAX];
    ASSERT_NE(realpath(dir_.path().c_str(), real), nullptr);
    EXPECT_EQ(file_test::read_file(pattern), std::string(real) + "/dumps/%e-%p-%t-%c.core");
    // With a dump directory the fault ends the process by its signal.
    EXPECT_FALSE(p.exited);
    EXPECT_EQ(p.sig, SIGSEGV);
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(dumps)) left.push_back(e.path().filename());
    std::sort(left.begin(), left.end());
    ASSERT_EQ(left.size(), 10u);
    EXPECT_EQ(left.front(), "06.core");
    EXPECT_EQ(left.back(), "15.core");
}

// The core pattern is the whole host's: a start leaves it alone for a
// folder that cannot hold dumps, and otherwise points it at the folder
// until the stop, which writes back the pattern it found; one of the
// frame's own form (a daemon killed before its stop left it) is not taken
// for the host's and nothing is written back.
TEST_F(FrameTest, TheCorePatternIsGivenBackAtTheStop) {
    if (geteuid() != 0) GTEST_SKIP() << "the dump directory needs the super-user";
    const std::string dumps = dir_.file("dumps");
    ASSERT_EQ(mkdir(dumps.c_str(), 0700), 0);
    ASSERT_TRUE(file_test::write_file(dir_.file("a_file"), "x"));
    char real[PATH_MAX];
    ASSERT_NE(realpath(dir_.path().c_str(), real), nullptr);
    const std::string ours = std::string(real) + "/dumps/%e-%p-%t-%c.core";
    const std::string left = "/var/crash/x/%e-%p-%t-%c.core";
    const std::string pipe = "|/lib/systemd/systemd-coredump %P %u %g %s %t %c %h";
    // The file's text: as written before the start ("\n" at its end),
    // while the probe runs, after its stop (a value written back has none).
    const struct {
        const char* name;
        std::string dir;  // PROBE_DUMP_DIR
        std::string found;
        std::string during;
        std::string after;
    } cases[] = {
        {"a missing folder", "missing", "core\n", "core\n", "core\n"},
        {"a file, not a folder", "a_file", "core\n", "core\n", "core\n"},
        {"a usable folder", "dumps", "core\n", ours, "core"},
        {"the host's pipe", "dumps", pipe + "\n", ours, pipe},
        {"a killed daemon's pattern", "dumps", left + "\n", ours, ours},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string pattern = dir_.file("core_pattern");
        ASSERT_TRUE(file_test::write_file(pattern, c.found));
        auto p = run({"-q"}, {{"PROBE_DUMP_DIR", c.dir}, {"PROBE_CORE_PATTERN", pattern}, {"PROBE_ACTION", "pattern"}});
        p.finish();
        EXPECT_EQ(p.code, 0) << p.err;
        EXPECT_NE(p.out.find("pattern [" + c.during + "]\n"), std::string::npos) << p.out;
        EXPECT_EQ(file_test::read_file(pattern), c.after);
        if (c.found == left + "\n") {
            EXPECT_NE(p.err.find("is not taken for the host's setting"), std::string::npos) << p.err;
        }
    }
}

}  // namespace

namespace {

std::string proc_state(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    const size_t close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() ? "" : line.substr(close + 2, 1);
}

// Polls the file until it holds needle, at most 5 s.
std::string wait_file(const std::string& path, const std::string& needle) {
    std::string text;
    for (int i = 0; i < 3000; i++) {  // up to 30 s: a loaded machine starts the daemon late
        text = file_test::read_file(path);
        if (text.find(needle) != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return text;
}

TEST_F(FrameTest, DaemonStillHandsStopSignalsToSigProc) {
#if defined(KX_TEST_TSAN)
    // The detached daemon starts threads after forking a threaded process,
    // which the thread sanitizer's runtime cannot follow; `make test` runs it.
    GTEST_SKIP() << "not under the thread sanitizer";
#endif
    const std::string out = dir_.file("probe.out");
    auto p = run({"-d"}, {{"PROBE_ACTION", "wait"}, {"PROBE_SIG_PROC", "1"}, {"PROBE_OUT", out}});
    p.finish();
    EXPECT_EQ(p.code, 0);
    // The starting process returns at once: it prompts for no key.
    EXPECT_EQ(p.err.find("press any key"), std::string::npos) << p.err;

    const std::string text = wait_file(out, "ready\n");
    const size_t at = text.find("pid=");
    ASSERT_NE(at, std::string::npos) << text;
    const pid_t daemon = static_cast<pid_t>(std::stoi(text.substr(at + 4)));
    ASSERT_GT(daemon, 1);
    kill(daemon, SIGTERM);
    // Its standard input is /dev/null: sig_proc declines, the frame ends it.
    EXPECT_NE(wait_file(out, "sig_proc 15\n").find("sig_proc 15\n"), std::string::npos);
    std::string state = proc_state(daemon);
    for (int i = 0; i < 3000 && !state.empty() && state != "Z"; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        state = proc_state(daemon);
    }
    EXPECT_TRUE(state.empty() || state == "Z") << state;
    if (!state.empty() && state != "Z") kill(daemon, SIGKILL);
}

// The stop event: not readable before the stop, readable (and staying so)
// after it, from another thread too. Run in a child, as the stop is for
// the whole process.
[[noreturn]] void stop_event_child() {
    const int fd = app_stop_fd();
    pollfd p = {fd, POLLIN, 0};
    const bool quiet_before = fd >= 0 && poll(&p, 1, 0) == 0 && !app_stopping();
    std::thread stopper([] { app_set_stopped(); });
    const bool woke = poll(&p, 1, 60000) == 1 && (p.revents & POLLIN);
    stopper.join();
    const bool still = poll(&p, 1, 0) == 1 && app_stopping() && g_app.stopped == 1;
    _exit(quiet_before && woke && still && app_stop_fd() == fd ? 0 : 1);
}

TEST(AppStopDeathTest, StopEventWakesAWait) { EXPECT_EXIT(stop_event_child(), testing::ExitedWithCode(0), ""); }

}  // namespace
