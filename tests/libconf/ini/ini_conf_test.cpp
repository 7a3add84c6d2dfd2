#include "libconf/ini/ini_conf.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "libconf/conf_test_util.h"
#include "libpal/string/str_vector.h"
#include "support/log_capture.h"
#include "support/text_oracle.h"

namespace fs = std::filesystem;
using text_oracle::read_file;
using text_oracle::TempDir;
using text_oracle::write_file;

namespace {

using conf_test::ConfPtr;
using conf_test::vec;

// Standard output of a shell command; empty when it could not run.
std::string run(const std::string& cmd) {
    std::string out;
    text_oracle::run_status(cmd, {}, &out);
    return out;
}

// Leftover temporary files of a save of path.
std::vector<std::string> temp_files(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().find(".ini_") != std::string::npos) out.push_back(e.path().string());
    return out;
}

// One line of strace output: "PID  name(arg, arg, ...) = result".
struct Call {
    std::string name;
    std::vector<std::string> args;  // quotes removed
    std::string result;
};

Call parse_call(const std::string& line) {
    Call c;
    size_t i = line.find_first_not_of("0123456789");
    i = line.find_first_not_of(' ', i == std::string::npos ? 0 : i);
    const size_t open = line.find('(', i);
    const size_t eq = line.rfind(" = ");
    if (i == std::string::npos || open == std::string::npos || eq == std::string::npos || eq < open) return c;
    const size_t close = line.rfind(')', eq);
    if (close == std::string::npos || close < open) return c;
    c.name = line.substr(i, open - i);
    const std::string args = line.substr(open + 1, close - open - 1);
    for (size_t p = 0; p <= args.size();) {
        size_t q = args.find(", ", p);
        if (q == std::string::npos) q = args.size();
        std::string a = args.substr(p, q - p);
        if (a.size() >= 2 && a.front() == '"' && a.back() == '"') a = a.substr(1, a.size() - 2);
        c.args.push_back(a);
        p = q + 2;
    }
    const size_t r = eq + 3;
    c.result = line.substr(r, line.find(' ', r) - r);
    return c;
}

constexpr int kFillKeys = 300;  // a file of some 6 KiB

// Saves path once with every value of the other generation ("a" or "b")
// than the file holds, as the daemon saves its settings: load, set, save.
int save_next_generation(const char* path) {
    ConfPtr c(conf_load(path));
    if (!c) return -1;
    const std::string gen = strcmp(conf_get_string(c.get(), "kxsd", "gen", ""), "a") == 0 ? "b" : "a";
    int r = conf_set_string(c.get(), "kxsd", "gen", gen.c_str());
    if (r == 0) r = conf_set_string(c.get(), "kxsd", "passwd", ("pw-" + gen).c_str());
    for (int i = 0; i < kFillKeys && r == 0; ++i) {
        const std::string value = gen + "-" + std::to_string(i) + std::string(gen == "a" ? 8 : 20, gen[0]);
        r = conf_set_string(c.get(), "fill", ("k" + std::to_string(i)).c_str(), value.c_str());
    }
    return r == 0 ? conf_save(c.get()) : r;
}

// A child process that saves path over and over until it is killed, and
// writes a byte on its pipe when it starts and after each save.
struct Saver {
    pid_t pid = -1;
    int progress = -1;  // the pipe's read end

    explicit Saver(const char* path) {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0) return;
        pid = fork();
        if (pid == 0) {
            close(p[0]);
            for (bool ok = write(p[1], "s", 1) == 1; ok;) ok = save_next_generation(path) == 0 && write(p[1], "d", 1) == 1;
            _exit(3);
        }
        close(p[1]);
        progress = p[0];
    }
    ~Saver() {
        if (pid > 0) kill(pid, SIGKILL), waitpid(pid, nullptr, 0);
        if (progress >= 0) close(progress);
    }
    Saver(const Saver&) = delete;
    Saver& operator=(const Saver&) = delete;

    // Waits for the next byte (at most 30 s); false when none came.
    bool next() {
        pollfd fd{progress, POLLIN, 0};
        char c = 0;
        return poll(&fd, 1, 30000) == 1 && read(progress, &c, 1) == 1;
    }
    // Kills it; the signal that ended it (SIGKILL unless it had ended by itself).
    int kill_now() {
        int status = 0;
        kill(pid, SIGKILL);
        const bool reaped = waitpid(pid, &status, 0) == pid;
        pid = -1;
        return reaped && WIFSIGNALED(status) ? WTERMSIG(status) : -1;
    }
};

// When the test program is started with KX_CONF_TRACE_SAVE=<file>, it saves
// that file once and exits before any test runs: the system-call trace test
// runs it so under strace.
class SaveTraceChild : public ::testing::Environment {
public:
    void SetUp() override {
        const char* path = getenv("KX_CONF_TRACE_SAVE");
        if (!path) return;
        conf_t* c = conf_load(path);
        int r = c ? conf_set_string(c, "s", "k", "new") : -1;
        if (r == 0) r = conf_save(c);
        conf_free(c);
        _exit(r == 0 ? 0 : 3);
    }
};
[[maybe_unused]] ::testing::Environment* const g_trace_env = ::testing::AddGlobalTestEnvironment(new SaveTraceChild);

}  // namespace

TEST(IniConfTest, ProbeMatchesExtensionsWithoutCase) {
    struct Case {
        const char* name;
        int result;
    } const cases[] = {
        {"kxsd.ini", 0},      {"/etc/KXSD.INI", 0}, {"raid.kxi", 0},   {"a.Inf", 0},    {"x.cfg", 0},
        {"secret.DAT", 0},    {"dir.ini/file", 1},  {"kxsd.ini.bak", 1}, {"kxsd.txt", 1}, {"ini", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(g_ini_conf_ops.probe(c.name), c.result) << c.name;
    EXPECT_EQ(g_ini_conf_ops.type, CONF_TYPE_INI);
}

TEST(IniConfTest, LoadCreateAndDatFiles) {
    TempDir dir;
    const auto missing = dir.path() / "new.ini";
    EXPECT_EQ(conf_load(missing.c_str()), nullptr);
    EXPECT_FALSE(fs::exists(missing));
    ConfPtr created(conf_create_load(missing.c_str()));
    ASSERT_TRUE(created);
    EXPECT_TRUE(fs::exists(missing));
    EXPECT_EQ(fs::file_size(missing), 0u);

    const auto dat = dir.path() / "conf.DAT";
    write_file(dat, "[s]\nk = v\n");
    EXPECT_EQ(conf_load(dat.c_str()), nullptr);  // accepted by the probe, cannot be opened
}

TEST(IniConfTest, SaveWritesPlainTextAndReplacesTheLinkTarget) {
    TempDir dir;
    const auto real = dir.path() / "real.ini";
    const auto link = dir.path() / "link.ini";
    // A file that begins with a byte order mark reads; the save writes none.
    write_file(real, "\xEF\xBB\xBF[s]\nk = old\n");
    fs::create_symlink(real, link);
    {
        ConfPtr c(conf_load(link.c_str()));
        ASSERT_TRUE(c);
        ASSERT_EQ(conf_set_string(c.get(), "s", "k", "new"), 0);
        ASSERT_EQ(conf_save(c.get()), 0);
    }
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read_file(real), "[s]\nk=new\n\n");
    EXPECT_EQ(run("/usr/bin/xxd -p -l 3 '" + real.string() + "'"), "5b735d\n");
    EXPECT_TRUE(temp_files(dir.path()).empty());

    // A configuration without entries is saved as an empty file.
    const auto empty = dir.path() / "empty.ini";
    write_file(empty, "; nothing but a comment\n");
    ConfPtr e(conf_load(empty.c_str()));
    ASSERT_TRUE(e);
    ASSERT_EQ(conf_save(e.get()), 0);
    EXPECT_EQ(read_file(empty), "");

    ConfPtr text(conf_load_str("[s]\nk = v\n", CONF_TYPE_INI));
    ASSERT_TRUE(text);
    EXPECT_EQ(conf_save(text.get()), -1);  // no file to save to
}

TEST(IniConfTest, SaveKeepsModeAndOwner) {
    TempDir dir;
    const auto path = dir.path() / "secret.ini";
    write_file(path, "[s]\nk = v\n");
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    }
    ConfPtr c(conf_load(path.c_str()));
    ASSERT_TRUE(c);
    ASSERT_EQ(conf_set_string(c.get(), "s", "k", "w"), 0);
    ASSERT_EQ(conf_save(c.get()), 0);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    if (root) {
        EXPECT_EQ(st.st_uid, 65534u);
        EXPECT_EQ(st.st_gid, 65534u);
    }
}

TEST(IniConfTest, FailedRenameLeavesNoTemporaryFile) {
    TempDir dir;
    const auto path = dir.path() / "x.ini";
    write_file(path, "[s]\nk = v\n");
    ConfPtr c(conf_load(path.c_str()));
    ASSERT_TRUE(c);
    // The target became a directory that is not empty: the rename must fail.
    fs::remove(path);
    fs::create_directory(path);
    write_file(path / "keep", "x");
    LogCapture cap;
    EXPECT_EQ(conf_save(c.get()), -1);
    EXPECT_TRUE(cap.contains("rename ["));
    EXPECT_TRUE(temp_files(dir.path()).empty());
    EXPECT_TRUE(fs::is_directory(path));
}

// The new file gets the target's owner and mode and is synced before the
// rename; the directory is synced after it.
TEST(IniConfTest, AtomicSaveSystemCallOrder) {
    if (!text_oracle::tool_available("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
    TempDir tmp;
    const fs::path dir = fs::canonical(tmp.path());
    const auto path = dir / "traced.ini";
    const auto trace = dir / "trace.log";
    write_file(path, "[s]\nk = old\n");
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    }

    const std::string self = fs::read_symlink("/proc/self/exe").string();
    // The child exits in the environment set-up, which runs only when a test
    // is selected; LeakSanitizer cannot work under a tracer.
    const std::string cmd = "ASAN_OPTIONS=detect_leaks=0 KX_CONF_TRACE_SAVE='" + path.string() + "' /usr/bin/strace -f -qq -o '" + trace.string() +
                            "' -e trace=openat,rename,renameat,renameat2,fsync,fchmod,fchown '" + self +
                            "' --gtest_filter=IniConfTest.ProbeMatchesExtensionsWithoutCase >/dev/null 2>&1";
    ASSERT_EQ(system(cmd.c_str()), 0);
    EXPECT_EQ(read_file(path), "[s]\nk=new\n\n");

    // The calls on the temporary file and the directory, in the order made.
    const std::string tmp_prefix = path.string() + "_";
    std::string tmp_name, fd, dir_fd;
    std::vector<std::string> calls;
    std::istringstream lines(read_file(trace));
    for (std::string line; std::getline(lines, line);) {
        const Call call = parse_call(line);
        if (call.result.empty() || call.result[0] == '-') continue;
        const auto& a = call.args;
        if (call.name == "openat" && a.size() >= 3) {
            if (a[1].rfind(tmp_prefix, 0) == 0 && a[2].find("O_EXCL") != std::string::npos) {
                tmp_name = a[1];
                fd = call.result;
                calls.push_back("create");
            } else if (a[1] == dir.string() && !tmp_name.empty()) {
                dir_fd = call.result;
                calls.push_back("open dir");
            }
        } else if ((call.name == "fchown" || call.name == "fchmod" || call.name == "fsync") && !a.empty()) {
            std::string rest;
            for (size_t i = 1; i < a.size(); ++i) rest += (i > 1 ? " " : "") + a[i];
            if (!fd.empty() && a[0] == fd) {
                calls.push_back(call.name + (rest.empty() ? "" : " " + rest));
            } else if (!dir_fd.empty() && a[0] == dir_fd) {
                calls.push_back(call.name + " dir");
            }
        } else if (call.name.rfind("rename", 0) == 0 && a.size() >= 2) {
            const bool plain = call.name == "rename";
            if (a[plain ? 0 : 1] == tmp_name && a[plain ? 1 : 3] == path.string()) {
                calls.push_back("rename");
                fd.clear();  // the number may be given out again
            }
        }
    }
    std::vector<std::string> expected = {"create"};
    if (root) expected.push_back("fchown 65534 65534");
    for (const char* s : {"fchmod 0600", "fsync", "rename", "open dir", "fsync dir"}) expected.push_back(s);
    EXPECT_EQ(calls, expected) << read_file(trace);
}

// A process saving "kxsd.ini" is killed at random points of its saves: the
// file is afterwards the old text or the new one, whole, with its mode; a
// temporary file left behind is empty or has that mode too.
TEST(IniConfTest, SaveKilledAnywhereLeavesTheOldOrTheNewText) {
    // Kills go on until each outcome has been seen (a kill before the first
    // rename, after either generation, and one inside a save), and at least
    // kMinKills times; a machine busy enough that kMaxKills do not show them
    // all fails on the figures below.
    constexpr int kMinKills = 40, kMaxKills = 400;
    TempDir tmp;
    const fs::path dir = fs::canonical(tmp.path());
    const auto path = dir / "kxsd.ini";
    std::string start = "; kxsd settings\n[kxsd]\nkxp_server_port = 6688\nuser = root\npasswd = first\ngen = 0\n"
                        "\n[login]\nlogin_fail_count = 5\n\n# filler\n[fill]\n";
    for (int i = 0; i < kFillKeys; ++i) start += "k" + std::to_string(i) + " = 0\n";

    // The three whole texts: the first, and the two generations; and how
    // long one save takes here, to spread the kills over a few of them.
    std::vector<std::string> texts = {start};
    write_file(path, start);
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(save_next_generation(path.c_str()), 0);
        if (i < 2) texts.push_back(read_file(path));
    }
    const auto save_us = std::max<int64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count() / 10, 100);
    ASSERT_EQ(read_file(path), texts[2]);  // a generation saves to the same text
    ASSERT_NE(texts[1], texts[2]);
    ASSERT_GT(texts[1].size(), 4096u);

    write_file(path, start);
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    std::mt19937 rng(std::random_device{}());
    std::uniform_int_distribution<int64_t> delay_us(0, save_us + save_us / 2);
    std::bernoulli_distribution after_a_save(0.5);
    int seen[3] = {0, 0, 0};
    int mid_save = 0;
    int kills = 0;
    for (int k = 0; k < kMaxKills && (k < kMinKills || !seen[1] || !seen[2] || !mid_save); ++k, ++kills) {
        // Killed during its first save, or during the one after it.
        Saver saver(path.c_str());
        ASSERT_TRUE(saver.next()) << "the saver did not start";
        if (after_a_save(rng)) {
            ASSERT_TRUE(saver.next()) << "the saver did not save";
        }
        usleep(static_cast<useconds_t>(delay_us(rng)));
        ASSERT_EQ(saver.kill_now(), SIGKILL) << "the saver ended by itself";
        const std::string now = read_file(path);
        const auto it = std::find(texts.begin(), texts.end(), now);
        ASSERT_NE(it, texts.end()) << "kill " << k << ": a text of " << now.size() << " bytes";
        seen[it - texts.begin()]++;
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        ASSERT_EQ(st.st_mode & 07777, 0640u) << "kill " << k;
        const auto left = temp_files(dir);
        mid_save += left.empty() ? 0 : 1;
        for (const auto& t : left) {
            ASSERT_EQ(stat(t.c_str(), &st), 0);
            EXPECT_TRUE(st.st_size == 0 || (st.st_mode & 07777) == 0640u) << t;
            fs::remove(t);
        }
    }
    EXPECT_GT(seen[1], 0);
    EXPECT_GT(seen[2], 0);
    EXPECT_GT(mid_save, 0) << "no kill fell between the temporary file's creation and its rename";
    fprintf(stderr, "figures: %d kills survived: first text %d, generation a %d, b %d; %d inside a save "
            "(temporary file left); one save %lld us\n", kills, seen[0], seen[1], seen[2], mid_save,
            static_cast<long long>(save_us));
}

TEST(IniConfTest, RefusesWhatCannotBeWrittenBack) {
    ConfPtr c(conf_load_str("[s]\nk = v\n", CONF_TYPE_INI));
    ASSERT_TRUE(c);
    // A line holds at most 1022 characters before its line feed.
    struct Case {
        std::string section;
        const char* key;
        std::string value;
        int result;
    } const cases[] = {
        {"s", "k", "line\nfeed", -1},
        {"s", "key\nx", "v", -1},
        {"sec\nx", "k", "v", -1},
        {"sec\tx", "k", "v", -1},
        {"s", "k", " it's \"both\" ", -1},
        {"s", "a=b", "v", -1},
        {"s", "#k", "v", -1},
        {"s", ";k", "v", -1},
        {"s", " k", "v", -1},
        {"s", "", "v", -1},
        {"a]b", "k", "v", -1},
        {"s ", "k", "v", -1},
        {"s", "[k", "v]", -1},     // "[k=v]" would read as a section header
        {"s", "[k", " v]", 0},     // quoted
        {"s", "k;#[x]", "v", 0},
        {"s", "long", std::string(1018, 'v'), -1},
        {"s", "long", std::string(1017, 'v'), 0},        // long=...
        {"s", "q", " " + std::string(1018, 'v'), -1},
        {"s", "q", " " + std::string(1017, 'v'), 0},     // q=" ..."
        {"", "top", std::string(1016, 'v'), -1},
        {"", "top", std::string(1015, 'v'), 0},          // TAB top = ...
        {std::string(1021, 'S'), "k", "v", -1},
        {std::string(1020, 'S'), "k", "v", 0},           // [SSS...]
    };
    LogCapture cap;
    for (const auto& cs : cases) {
        EXPECT_EQ(conf_set_string(c.get(), cs.section.c_str(), cs.key, cs.value.c_str()), cs.result)
            << cs.section.size() << "/" << cs.key << "/" << cs.value.size();
    }
    EXPECT_EQ(conf_rename_section(c.get(), "s", "new\nname"), -1);
    EXPECT_EQ(conf_rename_section(c.get(), "s", "new]"), -1);
    EXPECT_TRUE(cap.contains("cannot be written back"));
    EXPECT_STREQ(conf_get_string(c.get(), "s", "k", nullptr), "v");
    EXPECT_EQ(vec(conf_get_sections(c.get())), (std::vector<std::string>{"s", std::string(1020, 'S')}));
}

TEST(IniConfTest, LongestAcceptedLinesReadBack) {
    TempDir dir;
    const auto path = dir.path() / "long.ini";
    write_file(path, "");
    const std::string plain(1017, 'v');
    const std::string quoted = " " + std::string(1017, 'q');
    {
        ConfPtr c(conf_load(path.c_str()));
        ASSERT_TRUE(c);
        ASSERT_EQ(conf_set_string(c.get(), "s", "long", plain.c_str()), 0);
        ASSERT_EQ(conf_set_string(c.get(), "s", "q", quoted.c_str()), 0);
        ASSERT_EQ(conf_save(c.get()), 0);
    }
    ConfPtr back(conf_load(path.c_str()));
    ASSERT_TRUE(back);
    EXPECT_EQ(conf_get_string(back.get(), "s", "long", ""), plain);
    EXPECT_EQ(conf_get_string(back.get(), "s", "q", ""), quoted);
}

// Values that would break or change the file on reload survive a save and a
// reload, comments and all.
TEST(IniConfTest, HostileValuesSurviveSaveAndReload) {
    TempDir dir;
    const auto path = dir.path() / "hostile.ini";
    write_file(path, "; head\n[s]\n# about k\nk = v\n");
    const std::vector<std::string> values = {
        " lead", "trail ", "; comment?", "# hash", "a;b#c", "\"dq\"", "'sq'", "mixed \"dq\" and 'sq'",
        "ends\\", "[x]", "k = v", "", "\t", "\"", "''",
    };
    {
        ConfPtr c(conf_load(path.c_str()));
        ASSERT_TRUE(c);
        for (size_t i = 0; i < values.size(); ++i)
            ASSERT_EQ(conf_set_string(c.get(), "s", ("v" + std::to_string(i)).c_str(), values[i].c_str()), 0) << i;
        ASSERT_EQ(conf_set_string(c.get(), "s", "[k", " v]"), 0);
        LogCapture cap;
        ASSERT_EQ(conf_set_string(c.get(), "injected", "line", "a\n[evil]\nx=y"), -1);
        ASSERT_EQ(conf_save(c.get()), 0);
    }
    ConfPtr back(conf_load(path.c_str()));
    ASSERT_TRUE(back);
    for (size_t i = 0; i < values.size(); ++i)
        EXPECT_EQ(conf_get_string(back.get(), "s", ("v" + std::to_string(i)).c_str(), "<absent>"), values[i]) << i;
    EXPECT_STREQ(conf_get_string(back.get(), "s", "[k", nullptr), " v]");
    EXPECT_EQ(vec(conf_get_sections(back.get())), (std::vector<std::string>{"s"}));
    const std::string text = read_file(path);
    EXPECT_EQ(text.rfind("; head\n[s]\n# about k\nk=v\n", 0), 0u) << text;
}

namespace {

// Python's configparser in the options that match this format.
const char* const kPyPrelude = R"(
import configparser, sys
def parser():
    cp = configparser.RawConfigParser(interpolation=None, comment_prefixes=('#', ';'),
                                      inline_comment_prefixes=None, delimiters=('=',), strict=False)
    cp.optionxform = str
    return cp
)";

using Sections = std::map<std::string, std::map<std::string, std::string>>;

Sections random_config(std::mt19937& rng) {
    const auto name_tokens = text_oracle::byte_tokens('a', 'z');
    // Comment characters and quotes are read differently by the two parsers.
    std::vector<std::string> value_tokens = text_oracle::byte_tokens('<', 'Z');
    for (const char* t : {"0", "7", ":", "a", "b", "-", "_", ".", "/", "\xc3\xa9", "%", "$", "{", "}", " "}) value_tokens.emplace_back(t);
    Sections s;
    for (int i = 0; i < 4; ++i) {
        std::string sec = "Sec" + std::to_string(i);
        for (auto& v : text_oracle::random_strings(rng, value_tokens, 6, 12)) {
            std::string key = "Key" + text_oracle::random_strings(rng, name_tokens, 1, 6)[0];
            // Blanks at the ends are lost to Python and kept in quotes by us.
            if (v.empty()) v = "x";
            if (v.front() == ' ') v.front() = 'x';
            if (v.back() == ' ') v.back() = 'x';
            s[sec][key] = v;
        }
    }
    return s;
}

}  // namespace

TEST(IniConfTest, ReadsWhatPythonConfigparserWrites) {
    if (!text_oracle::tool_available("/usr/bin/python3")) GTEST_SKIP() << "python3 is not installed";
    std::mt19937 rng(11);
    TempDir dir;
    for (int round = 0; round < 3; ++round) {
        const Sections want = random_config(rng);
        const auto path = dir.path() / ("py" + std::to_string(round) + ".ini");
        std::string script = std::string(kPyPrelude) + "cp = parser()\n";
        for (const auto& [sec, keys] : want) {
            script += "cp.add_section(" + std::string("bytes.fromhex('") + text_oracle::to_hex(sec) + "').decode())\n";
            for (const auto& [k, v] : keys)
                script += "cp.set(bytes.fromhex('" + text_oracle::to_hex(sec) + "').decode(), bytes.fromhex('" +
                          text_oracle::to_hex(k) + "').decode(), bytes.fromhex('" + text_oracle::to_hex(v) +
                          "').decode())\n";
        }
        script += "with open(sys.stdin.readline().strip(), 'w', encoding='utf-8') as f: cp.write(f)\n";
        std::string out;
        ASSERT_TRUE(text_oracle::run_python(script, path.string() + "\n", &out));

        ConfPtr c(conf_load(path.c_str()));
        ASSERT_TRUE(c);
        Sections got;
        for (const auto& sec : vec(conf_get_sections(c.get())))
            for (const auto& k : vec(conf_get_keys(c.get(), sec.c_str())))
                got[sec][k] = conf_get_string(c.get(), sec.c_str(), k.c_str(), "");
        EXPECT_EQ(got, want);
    }
}

TEST(IniConfTest, PythonConfigparserReadsWhatWeSave) {
    if (!text_oracle::tool_available("/usr/bin/python3")) GTEST_SKIP() << "python3 is not installed";
    std::mt19937 rng(13);
    TempDir dir;
    for (int round = 0; round < 3; ++round) {
        const Sections want = random_config(rng);
        const auto path = dir.path() / ("ours" + std::to_string(round) + ".ini");
        write_file(path, "; written by the test\n");
        {
            ConfPtr c(conf_load(path.c_str()));
            ASSERT_TRUE(c);
            for (const auto& [sec, keys] : want)
                for (const auto& [k, v] : keys) ASSERT_EQ(conf_set_string(c.get(), sec.c_str(), k.c_str(), v.c_str()), 0);
            ASSERT_EQ(conf_save(c.get()), 0);
        }
        // One line per value: section, key and value in hexadecimal.
        const std::string script = std::string(kPyPrelude) +
                                   "cp = parser()\n"
                                   "cp.read(sys.stdin.readline().strip(), encoding='utf-8-sig')\n"
                                   "for s in cp.sections():\n"
                                   "    for k, v in cp.items(s):\n"
                                   "        print(s.encode().hex(), k.encode().hex(), v.encode().hex())\n";
        std::string out;
        ASSERT_TRUE(text_oracle::run_python(script, path.string() + "\n", &out));
        Sections got;
        for (const auto& line : text_oracle::split_lines(out)) {
            std::istringstream f(line);
            std::string s, k, v;
            f >> s >> k >> v;
            got[text_oracle::from_hex(s)][text_oracle::from_hex(k)] = text_oracle::from_hex(v);
        }
        EXPECT_EQ(got, want);
    }
}
