// The console loop and the -x command lists, run in a child program built on
// the shell (sh_probe), and "source" files.
#include <gtest/gtest.h>

#include <string>

#include "libsh/sh_test_util.h"
#include "support/peer_process.h"
#include "support/text_oracle.h"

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
