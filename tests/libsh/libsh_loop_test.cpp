// The console loop and the -x command lists, run in a child program built on
// the shell (sh_probe); the network loop with socat as the client; the pipe
// loop with a shell as the client of the channel's FIFOs; "source" files.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "libnet/libnet.h"
#include "libnet/sock_srv.h"
#include "libpal/os/posix/name_pipe_srv.h"
#include "libsh/libsh_loop.h"
#include "libsh/sh_test_util.h"
#include "support/peer_process.h"
#include "support/text_oracle.h"
#include "support/watchdog.h"

using namespace std::string_literals;

namespace {

constexpr const char* kBanner = "\nType `help` to learn how to use prompt\n";

// Console output carries end marks and CRs.
std::string strip_marks(std::string s) {
    std::erase(s, '\0');
    std::erase(s, '\r');
    return s;
}

std::string sh_quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? "'\\''"s : std::string(1, c);
    return q + "'";
}

// Runs sh_probe with the arguments and standard input; its exit status.
int probe(const std::string& args, const std::string& input, std::string* out) {
    const int status = text_oracle::run_status(std::string(SH_PROBE) + " " + args, input, out);
    *out = strip_marks(*out);
    return status;
}

struct ProbeCase {
    const char* name;
    std::string args;
    std::string input;
    std::string expect;
};

TEST(ShellConsole, CommandListsAndStandardInput) {
    const std::string long_line(5000, 'x');
    const ProbeCase cases[] = {
        {"list ends with the exit hook", "-q -x " + sh_quote("echo a;;echo b;"), "", "a\nb\nexit hook\n"},
        {"q on the console stops the service", "-q -x " + sh_quote("echo a;q;echo b"), "", "a\nexit hook\n"},
        {"quit leaves without the hook", "-q -x " + sh_quote("quit;echo b"), "", ""},
        // Each half has an odd quote: both fail and print nothing.
        {"quotes are not honoured by the list", "-q -x " + sh_quote("echo \"a;b\""), "", "exit hook\n"},
        {"too long a field", "-q -x " + sh_quote(long_line), "", "error: line too long\nexit hook\n"},
        {"pipe_run prints on the process output", "-q -x " + sh_quote("pipe_run \"run uname\""), "",
         "Linux\nexit hook\n"},
        {"an empty line does not repeat", "", "echo 1\n\necho 2\nquit\n", kBanner + "1\n2\nloop ended\n"s},
        {"q on standard input", "", "echo 1\nq\necho 2\n", kBanner + "1\nexit hook\nloop ended\n"s},
        {"a long line is refused", "", long_line + "\r\necho ok\nquit\n",
         kBanner + "error: line too long\nok\nloop ended\n"s},
    };
    for (const ProbeCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        EXPECT_EQ(probe(c.args, c.input, &out), 0);
        EXPECT_EQ(out, c.expect);
    }
}

TEST(ShellConsole, ListRunsHelpAndShowInfo) {
    std::string out;
    ASSERT_EQ(probe("-q -x " + sh_quote("help;;show info"), "", &out), 0);
    EXPECT_EQ(out.rfind("show      \tShow the status of the program\n", 0), 0u);
    EXPECT_NE(out.find("e.g. help pwd\nver=1.8.16.2\n"), std::string::npos);
    EXPECT_NE(out.find("\nos_start_time="), std::string::npos);
    EXPECT_EQ(out.substr(out.size() - 10), "exit hook\n");
    EXPECT_EQ(out.find(kBanner), std::string::npos);
}

// At the end of an input that is not a terminal the console waits for the
// program's stop instead of leaving or spinning.
TEST(ShellConsole, EndOfInputWaitsForTheStop) {
    PeerProcess p({SH_PROBE});
    ASSERT_TRUE(p.started());
    p.write("echo 1\n");
    p.close_input();
    EXPECT_NE(p.read_until("1\r\n", 5000).find("1\r\n"), std::string::npos);
    EXPECT_EQ(p.read_until("loop ended", 600).find("loop ended"), std::string::npos);
    EXPECT_EQ(p.stop(), 0);
    EXPECT_NE(p.read_until("loop ended", 5000).find("loop ended"), std::string::npos);
}

// ---- network and pipe loops -----------------------------------------------------------

// A loop on its own thread; ended() once it returned.
class LoopThread {
public:
    LoopThread(int mode, intptr_t stream) : thread_([this, mode, stream] {
        ret_ = libsh_loop_run(mode, stream);
        done_.store(true);
    }) {}
    ~LoopThread() { thread_.join(); }
    LoopThread(const LoopThread&) = delete;
    LoopThread& operator=(const LoopThread&) = delete;

    // Waits up to ms for the loop to end.
    bool ended(int ms) {
        for (int waited = 0; !done_.load() && waited < ms; waited += 10) usleep(10000);
        return done_.load();
    }
    int ret() const { return ret_; }

private:
    std::atomic<bool> done_{false};
    int ret_ = -9;
    std::thread thread_;
};

// One step of a client: a pause, bytes to send (close: the client's sending
// side is closed instead), then the text the replies must reach before the
// next step (empty: none).
struct Step {
    int pause_ms;
    std::string send;
    std::string await;
    bool close = false;
};

struct LoopCase {
    const char* name;
    std::vector<Step> steps;
    std::string expect;  // every byte the client received
    int hook_calls;
};

int g_loop_hook_calls = 0;
void loop_hook() { ++g_loop_hook_calls; }

// Drives a case through a started client and its loop, then checks that
// the loop ended by itself.
void drive(const LoopCase& c, PeerProcess& client, LoopThread& loop) {
    for (const Step& step : c.steps) {
        if (step.pause_ms) usleep(static_cast<useconds_t>(step.pause_ms) * 1000);
        if (step.close) {
            client.close_input();
            continue;
        }
        ASSERT_TRUE(client.write(step.send));
        if (!step.await.empty()) client.read_until(step.await, 10000);
    }
    EXPECT_TRUE(loop.ended(10000));
    EXPECT_EQ(loop.ret(), 0);
}

// Everything the client printed until it ended.
std::string rest_of(PeerProcess& client) { return client.read_until("\x01 never", 10000); }

const std::string kMark(1, '\0');
const std::string kHi = "hi\r\n" + kMark;
const std::string kTooLong = "error: line too long\r\n" + kMark;

// Cases of the network and the pipe loop.
std::vector<LoopCase> loop_cases() {
    std::vector<LoopCase> cases = {
        {"a bare line end repeats the last line", {{0, "echo hi\n", kHi}, {0, "\n", kHi + kHi}, {0, "quit\n", ""}},
         kHi + kHi + kMark, 0},
        {"q leaves the connection only", {{0, "q\n", ""}}, kMark, 0},
        {"exit runs the exit hook", {{0, "exit\n", ""}}, kMark, 1},
        {"a closing peer ends the loop", {{0, "echo hi\n", kHi}, {0, "", "", true}}, kHi, 0},
    };
    const std::string x5000(5000, 'x');
    const std::string x8190(8190, 'x');
    const std::string x8191(8191, 'x');
    cases.push_back({"an idle connection stays", {{1500, "echo hi\nquit\n", ""}}, kHi + kMark, 0});
    // The reply to "echo a" comes only once the read time-out has cut the
    // line: "b" is then a line of its own.
    cases.push_back({"a pause splits a line",
                     {{0, "echo a", "a\r\n"}, {200, "b\nquit\n", ""}},
                     "a\r\n" + kMark + "command not found: [b]\r\nType `help` to learn how to use prompt\r\n" + kMark +
                         kMark,
                     0});
    cases.push_back({"a long line is an error and the connection stays",
                     {{0, x5000 + "\n", kTooLong}, {0, x8190 + "\necho hi\nquit\n", ""}},
                     kTooLong + kTooLong + kHi + kMark,
                     0});
    cases.push_back({"8191 bytes close the connection", {{0, "echo hi\n", kHi}, {0, x8191 + "\n", ""}}, kHi, 0});
    return cases;
}

class ShellLoop : public ::testing::Test {
protected:
    void SetUp() override {
        libsh_set_exit_proc(loop_hook);
        g_loop_hook_calls = 0;
    }
    void TearDown() override { libsh_set_exit_proc(nullptr); }
};

TEST_F(ShellLoop, NetworkLinesFromSocat) {
    Watchdog dog(180);
    unsigned port = 0;
    const os_socket_t listener = sock_server2("127.0.0.1", 0, &port, 1, 0, 4);
    ASSERT_NE(listener, 0);
    for (const LoopCase& c : loop_cases()) {
        SCOPED_TRACE(c.name);
        g_loop_hook_calls = 0;
        PeerProcess client({"socat", "-", "TCP:127.0.0.1:" + std::to_string(port)});
        pollfd p{static_cast<int>(listener - 1), POLLIN, 0};
        ASSERT_TRUE(client.started());
        ASSERT_EQ(poll(&p, 1, 10000), 1);
        const os_socket_t conn = os_socket_accept(listener, nullptr);
        ASSERT_NE(conn, 0);
        {
            LoopThread loop(NET_MODE, conn);
            drive(c, client, loop);
        }
        // The loop closed the connection: socat sees its end and leaves.
        EXPECT_EQ(rest_of(client), c.expect);
        EXPECT_EQ(client.wait(10000), 0);
        EXPECT_EQ(g_loop_hook_calls, c.hook_calls);
    }
    os_socket_exit(listener);
}

// The client of the channel is a shell: it opens the inbound FIFO for
// writing, then the outbound one for reading, as the platform's client does,
// and copies the test's bytes in and the loop's replies out.
TEST_F(ShellLoop, PipeLinesFromAShell) {
    Watchdog dog(120);
    text_oracle::TempDir dir;
    os_name_pipe_set_base(dir.path().c_str());
    char in[4096], out[4096];
    ASSERT_EQ(os_name_pipe_path("sh_loop", 0, 1, in, sizeof in), 0);
    ASSERT_EQ(os_name_pipe_path("sh_loop", 1, 1, out, sizeof out), 0);
    const std::string script = "exec 3>\"$1\" 4<\"$2\"; cat <&4 3>&- & exec 4<&-; cat >&3; exec 3>&-; wait";
    for (const LoopCase& c : loop_cases()) {
        SCOPED_TRACE(c.name);
        g_loop_hook_calls = 0;
        os_name_pipe_srv_t* ch = os_name_pipe_srv_open("sh_loop");
        ASSERT_NE(ch, nullptr);
        PeerProcess client({"/bin/sh", "-c", script, "sh", in, out});
        ASSERT_TRUE(client.started());
        {
            LoopThread loop(PIPE_MODE, reinterpret_cast<intptr_t>(ch));
            drive(c, client, loop);
        }
        // The loop leaves the channel open; closing it ends the client.
        os_name_pipe_srv_close(ch);
        client.close_input();
        EXPECT_EQ(rest_of(client), c.expect);
        EXPECT_EQ(client.wait(10000), 0);
        EXPECT_EQ(g_loop_hook_calls, c.hook_calls);
    }
    os_name_pipe_set_base(nullptr);
}

// ---- source ---------------------------------------------------------------------------

class ShellSource : public ::testing::Test {
protected:
    std::string file(const std::string& name, const std::string& text) {
        const auto p = dir_.path() / name;
        text_oracle::write_file(p, text);
        return p.string();
    }
    text_oracle::TempDir dir_;
};

TEST_F(ShellSource, RunsLinesSkippingBlanksWithOneEndMark) {
    const std::string f = file("a", "echo one\n\n   \r\n# c\nx9=5\necho two");
    Capture cap;
    EXPECT_EQ(cap.run("source " + f), 0);
    EXPECT_EQ(cap.text(), "one\ntwo\n\0"s);
    EXPECT_EQ(std::string(cap.ctx()->last_cmd), "echo two");
    Capture env;
    env.run("env");
    EXPECT_NE(env.text().find("\nx9=5\n"), std::string::npos);
}

TEST_F(ShellSource, RefusesLongLines) {
    const std::string ok = "echo " + std::string(4090, 'k');
    const std::string f = file("b", "echo a\n" + ok + "\n" + std::string(4096, 'b') + "\necho c\n");
    Capture cap;
    EXPECT_EQ(cap.run("source " + f), -1);
    EXPECT_EQ(cap.text(), "a\n" + std::string(4090, 'k') + "\nerror: line too long\n\0"s);
}

TEST_F(ShellSource, StopsAtNestingDepthAndAtQuit) {
    const std::string self = (dir_.path() / "self").string();
    file("self", "echo d\nsource " + self + "\n");
    Capture cap;
    EXPECT_EQ(cap.run("source " + self), 0);
    std::string expect;
    for (int i = 0; i < LIBSH_SOURCE_DEPTH; ++i) expect += "d\n";
    EXPECT_EQ(cap.text(), expect + "error: source nesting deeper than 16\n\0"s);

    Capture quit;
    EXPECT_EQ(quit.run("source " + file("q", "echo a\nquit\necho b\n")), 0);
    EXPECT_EQ(quit.text(), "a\n\0"s);
    EXPECT_EQ(quit.ctx()->exit_flag, 1);
}

}  // namespace
