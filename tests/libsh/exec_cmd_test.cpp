// run, pipe_run and the command lines they build; threads that change aliases
// and variables and run pipelines while others execute lines.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libpal/basic/os_time.h"
#include "libpal/basic/pl_alloc.h"
#include "libsh/sh_test_util.h"
#include "support/log_capture.h"
#include "support/text_oracle.h"
#include "support/watchdog.h"

using namespace std::string_literals;

namespace {

std::string strip_marks(std::string s) {
    std::erase(s, '\0');
    std::erase(s, '\r');
    return s;
}

struct PipeResult {
    int ret;
    std::string out;
    std::string err;
};

PipeResult pipe_run(const std::string& text, const char* input = nullptr) {
    Capture cap;
    char* out = nullptr;
    char* err = nullptr;
    PipeResult r;
    r.ret = libsh_pipe_run(cap.ctx(), text.c_str(), input, &out, &err);
    r.out = out ? out : "";
    r.err = err ? err : "";
    os_free(out);
    os_free(err);
    return r;
}

// "run" answers the session that ran it: output and errors through its
// context, the status as its result. Its arguments are one command line;
// show and call run here, never in a second process of ours.
TEST(ShellRun, AnswersItsCaller) {
    struct Case {
        const char* line;
        int ret;
        std::string text;  // what the context got, end marks left out
    } const cases[] = {
        {"run echo hello", 0, "hello\n"},
        {"run printf %s-%s a b", 0, "a-b"},  // every argument, not the first alone
        {"run \"show info | grep -c -a ^ver=\"", 0, "1\n"},  // show runs here and feeds grep
        {"run \"echo a b | tr a-z A-Z\"", 0, "A B\n"},
        {"run 'printf out\\\\n; printf err\\\\n >&2; false'", 1, "out\nerr\n"},
        {"run printf \\\"b a\\\" | xargs -n1 | sort", 0, "a\nb\n"},  // a quote for /bin/sh; -n1 is no option of run's
        {"run cat", 0, ""},  // its input is empty, never the console's
        {"run 'exit 3'", 3, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Capture cap;
        EXPECT_EQ(cap.run(c.line), c.ret);
        EXPECT_EQ(strip_marks(cap.text()), c.text);
    }
}

// The stop of the program ends what run started and still runs: the
// command and what it started in the background (its process group), and
// run answers its caller with the reason.
TEST(ShellRun, StopEndsTheCommandsStillRunning) {
    Watchdog dog(120);
    text_oracle::TempDir dir;
    const std::string lead = (dir.path() / "lead").string(), bg = (dir.path() / "bg").string();
    std::string out;
    int ret = 0;
    std::thread runner([&] {
        Capture cap;
        // The lead's pid, then a child's in the background, both waiting.
        ret = cap.run("run 'echo $$ > " + lead + "; sleep 300 & echo $! > " + bg + "; wait'");
        out = strip_marks(cap.text());
    });
    const auto pid_in = [](const std::string& path) {
        const std::string text = text_oracle::read_file(path);
        return text.empty() || text.back() != '\n' ? 0 : atoi(text.c_str());
    };
    const auto ended = [](int pid) {
        // Gone, or a zombie whose parent has yet to reap it.
        const std::string stat = text_oracle::read_file("/proc/" + std::to_string(pid) + "/stat");
        const size_t paren = stat.rfind(')');
        return stat.empty() || (paren != std::string::npos && stat.compare(paren + 2, 1, "Z") == 0);
    };
    while (!pid_in(lead) || !pid_in(bg)) os_msleep(10);
    const int lead_pid = pid_in(lead), bg_pid = pid_in(bg);
    EXPECT_EQ(libsh_run_stop_all(5000, 0), 1);
    runner.join();
    EXPECT_NE(ret, 0);
    EXPECT_NE(out.find("run: ended by the stop of the program\n"), std::string::npos) << out;
    EXPECT_TRUE(ended(lead_pid));
    // The background child ends with its group (and is reaped by whoever
    // inherits it): waited for, up to a deadline far beyond the stop's 2 s.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!ended(bg_pid) && std::chrono::steady_clock::now() < deadline) os_msleep(10);
    EXPECT_TRUE(ended(bg_pid));
    // Nothing runs now; later commands run as before.
    EXPECT_EQ(libsh_run_stop_all(0, 0), 0);
    Capture cap;
    EXPECT_EQ(cap.run("run echo again"), 0);
    EXPECT_EQ(strip_marks(cap.text()), "again\n");
}

// Once the stop refuses new commands, run starts none and says why (in a
// child process: the refusal is for the rest of the process's life).
TEST(ShellRun, NoCommandStartsOnceTheStopRefusesThem) {
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        libsh_run_stop_all(0, 1);
        Capture cap;
        const int r = cap.run("run echo never");
        const std::string text = strip_marks(cap.text());
        _exit(r != 0 && text == "run: not started: the program is stopping\n" ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(ShellRun, PrintsForTheNextPieceInsidePipeRun) {
    // Inside pipe_run, what run prints feeds the next piece.
    const PipeResult r = pipe_run("run \"echo a b | tr a-z A-Z\"");
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(r.out, "A B\n");
    const PipeResult plain = pipe_run("run 'printf out\\\\n; printf err\\\\n >&2; false'");
    EXPECT_EQ(plain.ret, 1);
    EXPECT_EQ(plain.out, "out\n");
    EXPECT_EQ(plain.err, "err\n");
}

TEST(ShellPipe, EachPieceFeedsTheNextAndStopsOnFailure) {
    // The second piece's output replaces the first's; errors are the last
    // piece's.
    PipeResult r = pipe_run("run 'printf one >&2; printf 1' | run 'printf two'");
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(r.out, "two");
    EXPECT_EQ(r.err, "");
    r = pipe_run("run 'printf a' | run false | run 'printf never'");
    EXPECT_EQ(r.ret, 1);
    EXPECT_EQ(r.out, "");
    // Commands that write through the context are not redirected.
    r = pipe_run("echo ctx | # skipped");
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(r.out, "");
}

TEST(ShellPipe, RefusesWhatItCannotRun) {
    LogCapture log;
    EXPECT_EQ(pipe_run("ls | run true").ret, -1);
    EXPECT_TRUE(log.contains("func=[ls] not imp!"));
    EXPECT_EQ(pipe_run("run 'true").ret, -1);
    EXPECT_TRUE(log.contains("synatx error"));
    const PipeResult nested = pipe_run("pipe_run \"run 'printf x'\"");
    EXPECT_EQ(nested.ret, -1);
    // The standard streams are back: a later pipeline still captures.
    EXPECT_EQ(pipe_run("run 'printf after'").out, "after");
}

// Threads change aliases and variables and run pipe_run and run while others
// execute lines: each pipeline gets only its own output.
TEST(ShellPipe, ConcurrentLinesAndPipelines) {
    Watchdog dog(120);
    constexpr int kRounds = 8;
    // What went wrong, for the report: each failure with what came back.
    std::mutex mu;
    std::vector<std::string> bad;
    auto fail = [&](const std::string& what) {
        std::lock_guard<std::mutex> lock(mu);
        bad.push_back(what);
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([t, &fail] {
            for (int i = 0; i < kRounds; ++i) {
                char word[32];
                char text[64];
                snprintf(word, sizeof word, "p%d_%d", t, i);
                snprintf(text, sizeof text, "run 'printf %s'", word);
                const PipeResult r = pipe_run(text);
                if (r.ret != 0 || r.out != word) fail(std::string(text) + " gave " + std::to_string(r.ret) + " [" + r.out + "] [" + r.err + "]");
            }
        });
    }
    threads.emplace_back([&fail] {
        for (int i = 0; i < kRounds; ++i) {
            char line[128];
            char want[16];
            char out[256];
            snprintf(line, sizeof line, "alias cc%d=echo; cc%d a%d; v%d=%d", i, i, i, i, i);
            snprintf(want, sizeof want, "a%d\n", i);
            libsh_exec_cmd(line, out, sizeof out);
            if (strcmp(out, want) != 0) fail(std::string(line) + " gave [" + out + "]");
            snprintf(line, sizeof line, "unalias cc%d; unset v%d; run true", i, i);
            libsh_exec_cmd(line, out, sizeof out);
        }
    });
    threads.emplace_back([&fail] {
        for (int i = 0; i < kRounds * 4; ++i) {
            char out[4096];
            if (libsh_exec_cmd("env; alias; show dvar; x=1", out, sizeof out) != 0) fail(std::string("env line gave [") + out + "]");
        }
    });
    for (auto& th : threads) th.join();
    EXPECT_TRUE(bad.empty()) << bad.front();
}

}  // namespace
