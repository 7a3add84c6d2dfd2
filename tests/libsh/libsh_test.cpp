// Line execution, built-in commands, aliases, variables and registries, run
// in capture contexts so that every byte written (end marks included) is
// seen.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/verr.h"
#include "libpal/value/var_mgr.h"
#include "libsh/libsh_imp.h"
#include "libsh/sh_test_util.h"
#include "support/death_test.h"
#include "support/log_capture.h"
#include "support/text_oracle.h"

using namespace std::string_literals;

namespace {

// Feeds command lines to the shell library and checks return codes, output bytes and the state
// left behind. One path runs a line on a capture context, whose text keeps the NUL end mark; the
// other is libsh_exec_cmd, which fills a caller's buffer with a plain C string. Aliases,
// variables, registries, the exit hook and the application table belong to the process, not to a
// context, so tests that replace the hook, the table or the built-in aliases put them back.
// Registering the environment during static initialization makes its SetUp start platform and
// shell before the first test; gtest then owns the object.
const ::testing::Environment* const kShellFirst = ::testing::AddGlobalTestEnvironment(new ShellFirst);

// The one %s takes the command word as the shell split it off, so "x1 =1" reports x1 while
// "x1=a=b" reports the whole word.
constexpr const char* kNotFound = "command not found: [%s]\nType `help` to learn how to use prompt\n";

// Builds the full captured text of an unknown command. The s suffix matters: "\0"s is a string of
// length one, while a plain "\0" would append nothing.
std::string not_found(const std::string& name) {
    char buf[512];
    snprintf(buf, sizeof buf, kNotFound, name.c_str());
    return buf + "\0"s;
}

// Expected output of the built-in pwd, asked from the kernel when the table is built, so the test
// may start in any directory. The suffix keeps the NUL after the newline, as in not_found.
std::string cwd_line() {
    char dir[4096];
    return std::string(getcwd(dir, sizeof dir) ? dir : "") + "\n\0"s;
}

// One row of the table, filled by position: a row that needs exit_flag has to spell out prefix as
// well, as "alias q quits" does with false, 1.
struct LineCase {
    std::string name;
    std::string before;  // run first on the same context, its output dropped
    std::string line;
    std::string expect;  // captured text, end marks included
    // Return value of libsh_exec_line. In these rows -12 stands for a name that was not found, be
    // it a command or a show, set or call item.
    int ret;
    // What the context remembers for repetition: the line without its outer blanks, so " ; ;; " is
    // kept as "; ;;". A line that cannot be split, is too long or names no command leaves it
    // empty. A command that was found and then failed keeps its line: "show nosuch" returns -12
    // and is still remembered.
    std::string last_cmd;
    bool prefix = false;  // expect is only the beginning
    int exit_flag = 0;
};

// Rows use prefix where the rest of the output depends on the host or is long, such as the memory
// figures or the list of set options; the others compare every byte.
std::vector<LineCase> line_cases() {
    // "echo " is 5 bytes, so 5 + 4090 = 4095, the longest line that runs. The row with 4096 bytes
    // is refused and also loses the remembered "echo x".
    const std::string long_word(4090, 'w');
    // Defining the alias takes 9 + 4000 = 4009 bytes and fits. Using it with 100 more characters
    // gives 4000 + 1 + 100 = 4101, over the limit, so the length has to be judged again after
    // expansion.
    const std::string alias_value(4000, 'v');
    // Rows share one alias table, hence a separate name t1 to t6 for each; t4 must stay undefined,
    // as its row expects "not found". In the octal row a backslash takes at most three digits, a
    // leading zero included: \101 is 65, the letter A, while \0101 is \010, a backspace, followed
    // by a plain 1. The \c row shows that output goes on after it and only the final newline is
    // dropped.
    return {
        // Statements, comments, repetition.
        {"two statements, one end mark", "", "echo a; echo b", "a\nb\n\0"s, 0, "echo a; echo b"},
        {"help then pwd keeps both outputs", "", "help; pwd", "show      \tShow the status", 0, "help; pwd", true},
        {"comment line", "", "# echo a", "\0"s, 0, "# echo a"},
        {"comment after a statement", "", "echo a; # echo b", "a\n\0"s, 0, "echo a; # echo b"},
        {"only separators", "", " ; ;; ", "\0"s, 0, "; ;;"},
        {"blank line repeats the last line", "echo x", "   ", "x\n\0"s, 0, "echo x"},
        {"empty line without a last line", "", "", "\0"s, 0, ""},
        {"quoted separator", "", "echo \"a;b\"", "a;b\n\0"s, 0, "echo \"a;b\""},
        {"lone double quote", "echo x", "echo \"a", "\0"s, -1, ""},
        {"unknown command", "", "nosuch a", not_found("nosuch"), -12, ""},
        {"empty line after an unknown command", "nosuch", "", "\0"s, 0, ""},
        {"failure stops the line", "", "nosuch; echo b", not_found("nosuch"), -12, ""},
        {"line of 4096 bytes", "echo x", std::string(4096, 'a'), "error: line too long\n\0"s, -1, ""},
        {"line of 4095 bytes runs", "", "echo " + long_word, long_word + "\n\0"s, 0, "echo " + long_word},
        // Assignments.
        {"assignment", "", "x1=1", "\0"s, 0, "x1=1"},
        {"assignment then a command", "", "x1=1; echo y", "y\n\0"s, 0, "x1=1; echo y"},
        {"blank before =", "", "x1 =1", not_found("x1"), -12, ""},
        {"empty value", "", "x1=", not_found("x1="), -12, ""},
        {"second =", "", "x1=a=b", not_found("x1=a=b"), -12, ""},
        // Aliases.
        {"alias q quits", "", "q", "\0"s, 0, "q", false, 1},
        {"alias sc", "", "sc", "error: The show variable 'config' does not exist\n\0"s, -12, "sc"},
        {"alias of one word", "alias t1=echo", "t1 hi there", "hi there\n\0"s, 0, "t1 hi there"},
        {"alias printed", "alias t2=show", "alias t2", "t2=show\n\0"s, 0, "alias t2"},
        {"alias removed", "alias t3=show; unalias t3", "alias t3", "t3 not found\n\0"s, 1, "alias t3"},
        {"unalias of a missing alias", "", "unalias t4", "t4 not found\n\0"s, 1, "unalias t4"},
        {"empty alias runs nothing", "alias t5=", "t5", "\0"s, 0, "t5"},
        {"alias expansion too long", "alias t6=" + alias_value, "t6 " + std::string(100, 'x'),
         "error: line too long\n\0"s, -1, ""},
        // exit and quit.
        {"exit -h only prints", "", "exit -h", "exit\nExit the service program\n\t-h Display this help\n\0"s, 0,
         "exit -h"},
        {"help exit only prints", "", "help exit", "exit\nExit the service program\n\t-h Display this help\n\0"s,
         0, "help exit"},
        {"quit", "", "quit", "\0"s, 0, "quit", false, 1},
        // echo.
        {"echo -n", "", "echo -n a b", "a b\0"s, 0, "echo -n a b"},
        {"echo -e tab", "", "echo -e a\\tb", "a\tb\n\0"s, 0, "echo -e a\\tb"},
        {"echo -E", "", "echo -E a\\tb", "a\\tb\n\0"s, 0, "echo -E a\\tb"},
        {"echo unknown option", "", "echo -x", "-x\n\0"s, 0, "echo -x"},
        {"echo \\c goes on", "", "echo -e a\\cb c", "ab c\0"s, 0, "echo -e a\\cb c"},
        {"echo octal", "", "echo -e \\101\\0101", "A\b1\n\0"s, 0, "echo -e \\101\\0101"},
        {"echo final backslash", "", "echo -e x\\", "x\\\n\0"s, 0, "echo -e x\\"},
        {"echo -h", "", "echo -h", "echo [opt] [string|var]...\nEcho the STRING(s) to output\n\t-h Display this help\n\0"s,
         1, "echo -h"},
        // set, show, call.
        {"set with one name", "", "set log.level", "Set public options\nset log.level [", -1, "set log.level", true},
        {"set -h", "", "set -h", "Set public options\nset log.level [", 0, "set -h", true},
        {"set unknown", "", "set nosuch 1", "error: The set variable 'nosuch' does not exist\n\0"s, -12,
         "set nosuch 1"},
        // "name=value", as "show dvar" writes an item, is the same as "name value".
        {"set unknown name=value", "", "set nosuch=1", "error: The set variable 'nosuch' does not exist\n\0"s, -12,
         "set nosuch=1"},
        {"set name=value reaches the item", "", "set log.level=loud",
         "error: invalid param [loud]: not a level (verb, dbg, info, noti, warn, err or crit)\n\n\0"s, -1,
         "set log.level=loud"},
        {"set =value is one name", "", "set =1", "Set public options\nset log.level [", -1, "set =1", true},
        {"show lists", "", "show",
         "Show the status of the program\nshow info -- View program running global info\n"
         "show memory -- View program memory stats\nshow llog -- show last log\n"
         "show dvar -- View program Dynamic variable\n\0"s,
         0, "show"},
        {"show unknown", "", "show nosuch", "error: The show variable 'nosuch' does not exist\n\0"s, -12,
         "show nosuch"},
        {"show memory reports", "", "show memory", "VmPeak=", 0, "show memory", true},
        {"call lists", "", "call",
         "call application commands\ncall kill -- Execute exit() to exit the process\n"
         "call null -- null memory access exception\ncall thread_except -- Thread exception handling test\n"
         "call stack_over -- Test thread stack exceeded limit\ncall tlog -- Test All log level output\n\0"s,
         -1, "call"},
        // help of the registry commands lists their items.
        {"help show lists", "", "help show", "Show the status of the program\nshow info -- View program", 0,
         "help show", true},
        {"help call lists", "", "help call", "call application commands\ncall kill -- Execute exit()", 0,
         "help call", true},
        {"help set lists", "", "help set", "Set public options\nset log.level [", 0, "help set", true},
        {"call -h lists", "", "call -h", "call application commands\ncall kill -- Execute exit()", 0, "call -h",
         true},
        {"call unknown", "", "call nosuch", "error: The call func 'nosuch' does not exist\n\0"s, -12, "call nosuch"},
        // Other commands.
        {"pwd", "", "pwd", cwd_line(), 0, "pwd"},
        {"pwd -h", "", "pwd -h", "pwd\nPrint working directory\n\t-h Display this help\n\0"s, 0, "pwd -h"},
        {"unset of a missing name", "", "unset nosuch", "\0"s, 0, "unset nosuch"},
        {"unset alone", "", "unset", "unsetenv: Too few arguments\n\0"s, -1, "unset"},
        {"unset -h", "", "unset -h", "unset [var ...]\nCancel environment variable\n\t-h Display this help\n\0"s, 0,
         "unset -h"},
        {"source alone", "", "source", "source [opt] [file]...\nExec commands from file\n-h: Display this help\n\0"s,
         1, "source"},
        {"source of a missing file", "", "source /nonexistent/f",
         "open:[/nonexistent/f] error:No such file or directory\n\0"s, -1, "source /nonexistent/f"},
        {"run alone", "", "run",
         "run \"cmd|cmd2|cmd3\"\nExecute a shell command with libsh builtin support\n"
         "  The arguments, joined with blanks, are one command line (run ls /srv runs \"ls /srv\").\n",
         1, "run", true},
        {"pipe_run alone", "", "pipe_run",
         "pipe_run \"cmd|cmd2|cmd3\"\nExecute a shell pipeline using libsh commands\n-h: Display this help\n\0"s,
         1, "pipe_run"},
        {"help help lists", "", "help help", "show      \tShow the status of the program\nset       \t", 0,
         "help help", true},
        {"? lists", "", "?", "show      \tShow the status of the program\n", 0, "?", true},
    };
}

// Each row gets a new context, so last_cmd and exit_flag start fresh, while aliases and variables
// set by earlier rows remain in the process.
TEST(ShellLine, CaptureTable) {
    for (const LineCase& c : line_cases()) {
        SCOPED_TRACE(c.name);
        Capture cap;
        // The result of the preparing line is not checked, since some rows want it to fail:
        // "nosuch" is run first to show that a failed line leaves nothing to repeat.
        if (!c.before.empty()) cap.run(c.before);
        // Drops the captured text only. The remembered line stays in the context, and the blank
        // line row depends on it to print x again.
        cap.clear();
        EXPECT_EQ(cap.run(c.line), c.ret);
        // With output shorter than the expected beginning, substr returns what there is and the
        // comparison fails without throwing.
        if (c.prefix) EXPECT_EQ(cap.text().substr(0, c.expect.size()), c.expect);
        else EXPECT_EQ(cap.text(), c.expect);
        EXPECT_EQ(std::string(cap.ctx()->last_cmd), c.last_cmd);
        EXPECT_EQ(cap.ctx()->exit_flag, c.exit_flag);
    }
}

TEST(ShellLine, HelpListEndsWithItsHint) {
    Capture cap;
    EXPECT_EQ(cap.run("help"), 0);
    const std::string tail = "\nFor more information, type 'help command' for each command.\ne.g. help pwd\n\0"s;
    // Has to stop the test when it fails: the subtraction in the next check is unsigned and would
    // wrap round to a huge offset, on which substr throws.
    ASSERT_GE(cap.text().size(), tail.size());
    EXPECT_EQ(cap.text().substr(cap.text().size() - tail.size()), tail);
    // Names are padded to ten columns before the tab, so the question mark is followed by nine
    // blanks.
    EXPECT_NE(cap.text().find("?         \tSynonym for `help'\n"), std::string::npos);
}

// The assignment in the middle prints nothing, so the outputs of the two echo statements must
// follow each other directly, with no mark left between them.
TEST(ShellLine, ExecCmdCopiesEveryStatementsOutput) {
    char out[256];
    EXPECT_EQ(libsh_exec_cmd("echo a; x2=1; echo b", out, sizeof out), 0);
    EXPECT_STREQ(out, "a\nb\n");
    EXPECT_EQ(libsh_exec_cmd("nosuch", out, sizeof out), -12);
    // Going through c_str() cuts the end mark off the expected text, because the buffer is read as
    // a C string and stops at its first NUL.
    EXPECT_EQ(std::string(out), not_found("nosuch").c_str());
    // Too long for the caller's buffer: nothing, never a cut text.
    EXPECT_EQ(libsh_exec_cmd("echo 0123456789", out, 8), 0);
    EXPECT_STREQ(out, "");
    // A caller that wants only the return code may pass no buffer at all, with size 0.
    EXPECT_EQ(libsh_exec_cmd("x2=3", nullptr, 0), 0);
}

TEST(ShellLine, ShowInfoLines) {
    char out[4096];
    // The short command si has to print the nine "show info" lines in exactly this order, since
    // they are compared by position.
    ASSERT_EQ(libsh_exec_cmd("si", out, sizeof out), 0);
    const std::vector<std::string> lines = text_oracle::split_lines(out);
    const char* keys[] = {"ver=", "ver_date=", "start_time=", "is_root=", "log_level=",
                          "cpu_endian=little", "os_info=", "hw_info=", "os_start_time="};
    // The loop below indexes keys by line number, so a differing count must end the test here.
    ASSERT_EQ(lines.size(), std::size(keys));
    // rfind with position 0 can match only at the start of the line, which makes it a prefix test.
    // The = in each key keeps ver= apart from ver_date=.
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].rfind(keys[i], 0), 0u) << lines[i];
    EXPECT_EQ(lines[3], getuid() == 0 ? "is_root=1" : "is_root=0");
}

// The real program serves as the oracle for option parsing and escapes. Its full path is used
// because a shell's own built-in echo may treat -e and -n differently.
TEST(ShellLine, EchoAgreesWithCoreutils) {
    if (!text_oracle::tool_available("/bin/echo")) GTEST_SKIP() << "no /bin/echo";
    // The pairs probe where options end: "a -n" prints -n as text, "-nx" is no option because of
    // the x, and the empty list is echo with no words.
    const std::vector<std::vector<std::string>> cases = {
        {"-n", "a", "b"}, {"-e", "a\\tb"},  {"-E", "a\\tb"}, {"-e", "x\\ny"}, {"-ne", "a\\tb\\n"}, {"a", "-n"},
        {"-x"},           {"-e", "-n", "a"}, {"--", "a"},     {"-nx", "a"},     {"-e", "a b", "\\t"},  {},
    };
    for (const auto& args : cases) {
        std::string words;
        // Quoting each word hands both programs the same arguments: the backslash in a\tb survives
        // and "a b" stays one word. It relies on no case containing a single quote.
        for (const std::string& a : args) words += " '" + a + "'";
        SCOPED_TRACE(words);
        std::string want;
        ASSERT_EQ(text_oracle::run_status("/bin/echo" + words, "", &want), 0);
        Capture cap;
        cap.run("echo" + words);
        // The program writes no end mark, so one is added to its output before comparing.
        EXPECT_EQ(cap.text(), want + "\0"s);
    }
}

// ---- aliases and variables ---------------------------------------------------------

TEST(ShellVars, AssignmentSetsAVariableWithBlanks) {
    // An assignment takes the rest of the statement as its value, blanks included, so "v1=1 2"
    // stores "1 2" and does not run 2 as a word of its own. The value returned by libsh_getenv is
    // a block the caller gives back with os_free.
    Capture cap;
    EXPECT_EQ(cap.run("v1=1 2"), 0);
    char* value = libsh_getenv("v1");
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(value, "1 2");
    os_free(value);
    cap.clear();
    cap.run("env");
    // The newline in front makes the match start at the beginning of a line, so a longer name
    // ending in v1 cannot satisfy it.
    EXPECT_NE(cap.text().find("\nv1=1 2\n"), std::string::npos);
    EXPECT_EQ(cap.run("unset v1"), 0);
    EXPECT_EQ(libsh_getenv("v1"), nullptr);
}

TEST(ShellVars, EnvironmentCopiedAtStart) {
    // The shell answers from its own copy, which is released with os_free; the pointer from getenv
    // belongs to the C library and is not freed.
    char* path = libsh_getenv("PATH");
    ASSERT_NE(path, nullptr);
    EXPECT_STREQ(path, getenv("PATH"));
    os_free(path);
}

TEST(ShellVars, AliasReplaceAndBuckets) {
    EXPECT_EQ(alias_set("t7", "echo one"), 0);
    // Setting an existing name replaces its value; the two deletions at the end confirm that no
    // second entry was left behind.
    EXPECT_EQ(alias_set("t7", "echo two"), 0);
    char out[64];
    libsh_exec_cmd("t7", out, sizeof out);
    EXPECT_STREQ(out, "two\n");
    // The listing walks the buckets in order: "s" (115 * 16 + 115 = 1955,
    // bucket 5) before "a" (97 * 16 + 97 = 1649, bucket 11).
    char* all = libsh_alias_dump();
    ASSERT_NE(all, nullptr);
    const std::string text = all;
    os_free(all);
    EXPECT_LT(text.find("s=show\n"), text.find("a=alias\n"));
    EXPECT_EQ(alias_del("t7"), 0);
    // Had the second alias_set added an entry beside the first, this deletion would still find one
    // and return 0.
    EXPECT_EQ(alias_del("t7"), -1);
}

// With the table emptied, q is an ordinary unknown word and no longer quits.
TEST(ShellVars, UnaliasAllLeavesNoAlias) {
    Capture cap;
    EXPECT_EQ(cap.run("unalias -a"), 0);
    cap.clear();
    EXPECT_EQ(cap.run("q"), -12);
    EXPECT_EQ(cap.text(), not_found("q"));
    // Rebuilds the table with the built-in aliases. It is shared by the whole process, so without
    // this step the q row of the line table would fail if it ran afterwards.
    alias_exit();
    alias_init();
    char* value = alias_get("q");
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(value, "quit");
    os_free(value);
}

// ---- start, hooks and registries ----------------------------------------------------

TEST(ShellState, SecondInitKeepsThePrompt) {
    // A repeated start reports success but changes nothing: the prompt given by the test
    // environment stays.
    const libsh_init_args other = {"other>"};
    EXPECT_EQ(libsh_init(&other), 0);
    // libsh_get_prompt is told no size, so the buffer must have the library's own constant as its
    // length.
    char prompt[LIBSH_PROMPT_SIZE];
    EXPECT_STREQ(libsh_get_prompt(prompt), "kxsd>");
}

// The hook takes no argument, so a global is the only way for it to report back to the test.
int g_hook_calls = 0;
void count_hook() { ++g_hook_calls; }

TEST(ShellState, ExitRunsTheHookOnce) {
    libsh_set_exit_proc(count_hook);
    g_hook_calls = 0;
    Capture cap;
    // Asking for help on exit, in either form, must neither call the hook nor mark the context as
    // finished.
    EXPECT_EQ(cap.run("help exit; exit -h"), 0);
    EXPECT_EQ(g_hook_calls, 0);
    EXPECT_EQ(cap.ctx()->exit_flag, 0);
    cap.clear();
    // Leaving the shell only calls the hook and sets exit_flag; the process goes on, and acting on
    // the flag is left to whoever runs the context.
    EXPECT_EQ(cap.run("e"), 0);
    EXPECT_EQ(g_hook_calls, 1);
    EXPECT_EQ(cap.ctx()->exit_flag, 1);
    EXPECT_EQ(cap.text(), "\0"s);
    // The hook is process-wide; left in place, it would also be called by later lines that quit.
    libsh_set_exit_proc(nullptr);
}

char* show_hello() { return os_strdup("hello\n"); }
std::vector<std::string> g_call_args;
// Copies the arguments into strings so the test can compare them after the command has returned;
// argv[0] is the item's name. The result 7 is unlike the usual 0, -1 and -12, which shows that it
// is passed through unchanged.
int call_record(void* ctx, int argc, char** argv) {
    g_call_args.assign(argv, argv + argc);
    static_cast<libsh_ctx*>(ctx)->printf_fn(static_cast<libsh_ctx*>(ctx)->io, "called\n");
    return 7;
}
int g_knob = 3;

// The items are static and stay registered after the test. The line table compares the complete
// show and call listings, so it has to run before t_hello and t_rec are added.
TEST(ShellState, RegistriesReachTheCommands) {
    static rvar_t show_item = {"t_hello", "test text", show_hello};
    static fvar_t call_item = {"t_rec", "test call", call_record};
    static dvar_t set_item = {};
    set_item.name = "t.knob";
    set_item.description = "test knob";
    set_item.value.type = VALUE_TYPE_PINT;
    // The item holds a pointer to the variable, so setting it by command or by libsh_set_value
    // changes g_knob directly.
    set_item.value.pint = &g_knob;
    ASSERT_EQ(libsh_show_add(&show_item), 0);
    ASSERT_EQ(libsh_call_add(&call_item), 0);
    ASSERT_EQ(libsh_set_add(&set_item), 0);
    // A name that is already registered is refused.
    EXPECT_EQ(libsh_show_add(&show_item), -1);

    char out[256];
    EXPECT_EQ(libsh_exec_cmd("show t_hello", out, sizeof out), 0);
    EXPECT_STREQ(out, "hello\n");
    EXPECT_EQ(libsh_exec_cmd("call t_rec a b", out, sizeof out), 7);
    EXPECT_STREQ(out, "called\n");
    EXPECT_EQ(g_call_args, (std::vector<std::string>{"t_rec", "a", "b"}));
    EXPECT_EQ(libsh_exec_cmd("set t.knob 9", out, sizeof out), 0);
    EXPECT_EQ(g_knob, 9);
    char err[DVAR_ERR_SIZE];
    EXPECT_EQ(libsh_set_value("t.knob", "11", err), 0);
    EXPECT_EQ(g_knob, 11);
    // The direct call reports an unknown name with the same -12 as the set command.
    EXPECT_EQ(libsh_set_value("t.none", "1", err), -12);
    char* json = libsh_set_json();
    ASSERT_NE(json, nullptr);
    EXPECT_NE(std::string(json).find("\"name\":\"t.knob\""), std::string::npos);
    os_free(json);
    // The listing has to fit into these 256 bytes, since a text that is too long is replaced by an
    // empty one. It shows 11, the value from the last successful libsh_set_value.
    EXPECT_EQ(libsh_exec_cmd("sd", out, sizeof out), 0);
    EXPECT_NE(std::string(out).find("t.knob=11\n"), std::string::npos);
}

// Returns 5 where the built-in pwd returns 0, so text and result both tell which of the two ran.
int app_pwd(libsh_ctx* ctx, int, char**) {
    ctx->printf_fn(ctx->io, "app pwd\n");
    return 5;
}

TEST(ShellState, ApplicationTableComesFirst) {
    // The empty entry ends the table; libsh_set_app_cmds receives no count.
    static const libsh_cmd table[] = {{.name = "pwd", .func = app_pwd, .help = "app's pwd"}, {}};
    libsh_set_app_cmds(table);
    char out[4096];
    EXPECT_EQ(libsh_exec_cmd("pwd", out, sizeof out), 5);
    EXPECT_STREQ(out, "app pwd\n");
    EXPECT_STREQ(libsh_cmd_help("pwd"), "app's pwd");
    EXPECT_EQ(libsh_exec_cmd("help", out, sizeof out), 0);
    // The application's entries come first in the list too, ahead of the built-in show.
    EXPECT_EQ(std::string(out).rfind("pwd       \tapp's pwd\nshow      \t", 0), 0u);
    // Takes the table out again, so that pwd means the built-in command for the rest of the
    // process.
    libsh_set_app_cmds(nullptr);
    // An unknown name yields a fixed text and not a null pointer.
    EXPECT_STREQ(libsh_cmd_help("nosuch"), "get cmd help failed");
}

// The word "kicked" is what the next test searches for to tell whether the command really ran; a
// missing argument prints as empty brackets.
int app_kick(libsh_ctx* ctx, int argc, char** argv) {
    ctx->printf_fn(ctx->io, "kicked [%s]\n", argc > 1 ? argv[1] : "");
    return 0;
}

// A command of the administrator's runs in her shells only (a context
// marked admin: the console, the debug shell, the web console); a client's
// shell command (libsh_exec_cmd) is refused it with -10 by every way of
// naming it, while its help stays readable.
TEST(ShellState, AdministratorsCommandRunsOnlyInHerShells) {
    static const libsh_cmd table[] = {{.name = "kick", .func = app_kick, .help = "end a user", .admin = true}, {}};
    libsh_set_app_cmds(table);
    // An alias gives the command a second name, to show that the check applies to the command
    // finally reached and not to the word typed.
    ASSERT_EQ(alias_set("kk", "kick"), 0);
    const std::string refused =
        "kick: refused: the administrator's command runs only in her shells (the console, the debug shell, the web "
        "console), not for a client's shell command\n";
    char out[4096];
    // Four ways to reach it: by name, through the alias, as a later statement and nested inside
    // pipe_run. The refusal is searched for, not compared whole, as "echo a" prints before it.
    for (const char* line : {"kick alice", "kk alice", "echo a; kick alice", "pipe_run \"kick alice\""}) {
        SCOPED_TRACE(line);
        EXPECT_EQ(libsh_exec_cmd(line, out, sizeof out), VERR_PERMISSION_DENIED);
        EXPECT_NE(std::string(out).find(refused), std::string::npos) << out;
        EXPECT_EQ(std::string(out).find("kicked"), std::string::npos) << out;
    }
    EXPECT_EQ(libsh_exec_cmd("help", out, sizeof out), 0);
    EXPECT_EQ(std::string(out).rfind("kick      \tend a user\n", 0), 0u) << out;
    Capture admin;
    // Only this field differs from the refused runs; the user running the test plays no part.
    admin.ctx()->admin = 1;
    EXPECT_EQ(admin.run("kick alice"), 0);
    EXPECT_EQ(admin.text(), "kicked [alice]\n\0"s);
    admin.clear();
    EXPECT_EQ(admin.run("kk bob"), 0);
    EXPECT_EQ(admin.text(), "kicked [bob]\n\0"s);
    alias_del("kk");
    libsh_set_app_cmds(nullptr);
}

TEST(ShellState, WildcardArgumentsExpand) {
    text_oracle::TempDir dir;
    // A single matching file keeps the expected output independent of the order in which matches
    // are listed.
    text_oracle::write_file(dir.path() / "one.t", "");
    Capture cap;
    cap.run("echo " + (dir.path() / "*.t").string());
    EXPECT_EQ(cap.text(), (dir.path() / "one.t").string() + "\n\0"s);
}

}  // namespace

namespace {

// ---- call items ---------------------------------------------------------------------------

TEST(ShellCallItems, TlogAndStackOverLog) {
    LogCapture log;
    char out[64];
    EXPECT_EQ(libsh_exec_cmd("call tlog", out, sizeof out), 0);
    const std::string text = log.text();
    // Carried from one search to the next, so the messages must appear in this order. After a miss
    // it is npos and the remaining searches fail too, which makes the first reported word the one
    // to look at.
    size_t at = 0;
    for (const char* word : {"log_verb", "log_debug", "log_info", "log_notice", "log_warn", "log_error", "log_crit2"}) {
        at = text.find(word, at);
        EXPECT_NE(at, std::string::npos) << word;
    }
    EXPECT_EQ(libsh_exec_cmd("call stack_over", out, sizeof out), 0);
    // The result is logged after the command has already returned, so the test polls for the
    // closing mark, at most 500 times 10 ms, or 5 seconds.
    for (int i = 0; i < 500 && !log.contains("<=="); ++i) usleep(10000);
    EXPECT_TRUE(log.contains("stack_size=262144 n_size=221184"));
    EXPECT_TRUE(log.contains("stack_over pass!"));
}

using ShellCallDeath = ThreadsafeDeathTest;

// The fault items end the process through its fault handler (status 254
// before a dump directory is set); "kill" ends it with status 0.
TEST_F(ShellCallDeath, ProcessEndingItems) {
    // Each statement runs in a child process, so the test program survives. The empty pattern
    // accepts whatever the child prints; only the exit status counts.
    EXPECT_EXIT(libsh_exec_cmd("call kill", nullptr, 0), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(libsh_exec_cmd("call null", nullptr, 0), ::testing::ExitedWithCode(254), "");
    // The fault happens in another thread, so the calling thread sleeps to keep the child alive
    // until the handler ends it. The extra parentheses keep the comma expression one macro
    // argument.
    EXPECT_EXIT((libsh_exec_cmd("call thread_except", nullptr, 0), sleep(30)), ::testing::ExitedWithCode(254), "");
}

}  // namespace
