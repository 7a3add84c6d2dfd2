// Exercises the logger's control surface: the log2_ioctl codes, the conversions between level,
// prefix and flag words and their numbers, the check of configuration values, the hex dumps and
// the start-up from text, file and environment. Tests on LogCtlTest use a private context whose
// hooks collect lines in memory. Start-up tests touch process-wide state, so their bodies run in a
// child process through EXPECT_EXIT; the child prints what it found on standard error and the
// parent matches that text, which means a check inside the child has to end up in its output or
// exit code.
#define LOG_TAG "test"

#include "liblog/logctl.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "liblog/liblog.h"
#include "liblog/log_test_support.h"
#include "support/log_capture.h"
#include "libpal/basic/os_time.h"
#include "libpal/basic/pl_alloc.h"

namespace {

// A private context whose output hooks collect the lines.
class LogCtlTest : public ::testing::Test {
protected:
    // Turns the console off and clears the flags, so a collected line carries no prefix and can be
    // compared whole. Both hooks lead to the same function, so lines arrive in one list whichever
    // hook the level selects.
    void SetUp() override {
        ctx_ = log2_ctx_new();
        ASSERT_NE(ctx_, nullptr);
        ctx_->console_on = 0;
        ctx_->flags = 0;
        ctx_->hook_info = &LogCtlTest::hook;
        ctx_->hook_err = &LogCtlTest::hook;
        lines().clear();
    }
    void TearDown() override { log2_exit(ctx_); }
    // The hook gets no pointer to the fixture, so the list has to be static. It outlives a test,
    // which is why SetUp clears it.
    static std::vector<std::string>& lines() {
        static std::vector<std::string> l;
        return l;
    }
    static void hook(int, const char*, const char* line, int len) { lines().emplace_back(line, static_cast<size_t>(len)); }

    log2_ctx_t* ctx_ = nullptr;
};

TEST_F(LogCtlTest, Codes) {
    // The numeric and the word form of the level both leave the console level at the 7 it started
    // with; it has a control of its own, used further down.
    EXPECT_EQ(log2_ioctl(ctx_, LOG2_IOCTL_LEVEL, 5), 0);
    EXPECT_EQ(ctx_->level.load(), 5);
    EXPECT_EQ(log2_ioctl(ctx_, LOG2_IOCTL_FLAGS, 0x41), 0);
    EXPECT_EQ(ctx_->flags.load(), 0x41u);
    EXPECT_EQ(log2_ioctl(ctx_, LOG2_IOCTL_LEVEL_STR, "warn"), 0);
    EXPECT_EQ(ctx_->level.load(), 4);
    EXPECT_EQ(ctx_->console_level.load(), 7);  // code 3 leaves the console level
    EXPECT_EQ(log2_ioctl(ctx_, LOG2_IOCTL_CONSOLE_LEVEL, "err"), 0);
    EXPECT_EQ(ctx_->console_level.load(), 3);
    EXPECT_EQ(log2_ioctl(ctx_, LOG2_IOCTL_FLAGS_STR, "time|func"), 0);
    EXPECT_EQ(ctx_->flags.load(), 0x26u);

    ::testing::internal::CaptureStderr();
    // An unknown word still returns 0 here. What shows the refusal is the message on standard
    // error and the level, which stays at 4.
    EXPECT_EQ(log2_ioctl(ctx_, LOG2_IOCTL_LEVEL_STR, "loud"), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "error: invalid level [loud]\n");
    EXPECT_EQ(ctx_->level.load(), 4);

    int32_t level = 0;
    EXPECT_EQ(log2_ioctl(ctx_, LOG2_IOCTL_GET_LEVEL, &level, 4), 0);
    EXPECT_EQ(level, 4);
    // The last argument is the size of the result buffer: 4 bytes hold the int32_t, and 3 are
    // refused with -1.
    EXPECT_EQ(log2_ioctl(ctx_, LOG2_IOCTL_GET_LEVEL, &level, 3), -1);

    // The result is the state before the call, not a success code: the four calls set 0, 1, 0, 0
    // and return 0, 0, 1, 0.
    EXPECT_EQ(log2_ioctl(ctx_, LOG2_IOCTL_CONSOLE_ON, 0), 0);  // it was off (fixture)
    EXPECT_EQ(log2_ioctl(ctx_, LOG2_IOCTL_CONSOLE_ON, 1), 0);
    EXPECT_EQ(log2_ioctl(ctx_, LOG2_IOCTL_CONSOLE_ON, 0), 1);
    EXPECT_EQ(log2_ioctl(ctx_, LOG2_IOCTL_CONSOLE_ON, 0), 0);

    auto other = [](int, const char*, const char*, int) {};
    // A lambda without captures converts to a plain function pointer. That step must come first,
    // since only a pointer, not the lambda object, can be cast to the const void* that the control
    // takes.
    log2_out_hook_t fn = other;
    EXPECT_EQ(log2_ioctl(ctx_, LOG2_IOCTL_HOOK_INFO, reinterpret_cast<const void*>(fn)), 0);
    EXPECT_EQ(ctx_->hook_info, fn);

    // Codes the logger does not know: the call returns -1 and reports the number.
    for (int code : {0, 9, 19, 25, 29, 32, 41, 44}) {
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(log2_ioctl(ctx_, code, 1), -1);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Invalid command code=" + std::to_string(code) + "\n");
    }
}

TEST(LogConversions, LevelsAndPrefixes) {
    // 0x107 is level 7 with a higher bit set and has to read as "dbg", because callers may combine
    // a level with flag bits such as LOG_ERRNO. 9 lies past the last level and yields a text
    // holding the number.
    struct {
        int n;
        const char* name;
        const char* prefix;
        const char* web;
    } rows[] = {
        {2, "crit", "CRIT", "error"},      {3, "err", "ERROR", "error"},   {4, "warn", "WARN", "warning"},
        {5, "noti", "NOTI", "warning"},    {6, "info", "INFO", "info"},    {7, "dbg", "DEBUG", "debug"},
        {8, "verb", "VERB", "debug"},      {0x107, "dbg", "DEBUG", "debug"},
        {9, "unkown(9)", "unkown(9)", "unkown(9)"},
    };
    for (const auto& r : rows) {
        EXPECT_STREQ(log_level_2_str(r.n), r.name);
        EXPECT_STREQ(log_prefix_2_str(r.n), r.prefix);
        EXPECT_STREQ(log_level_2_web_str(r.n), r.web);
        // The way back is checked for plain levels alone: "dbg" gives 7, not 0x107, and the text
        // for 9 is no level name. The web names have no way back, as 2 and 3 share "error".
        if (r.n <= 8) {
            EXPECT_EQ(log_level_2_int(r.name), r.n);
            EXPECT_EQ(log_prefix_2_int(r.prefix), r.n);
        }
    }
    EXPECT_EQ(log_level_2_int(nullptr), -1);
    ::testing::internal::CaptureStderr();
    // Case decides in both tables: levels are lower case and prefixes upper case, so "info" is a
    // level but no prefix.
    EXPECT_EQ(log_level_2_int("Info"), -1);
    EXPECT_EQ(log_prefix_2_int("info"), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "error: invalid level [Info]\nerror: invalid prefix [info]\n");
    EXPECT_STREQ(log_level_list_str(), "verb|dbg|info|noti|warn|err|crit");
    EXPECT_STREQ(log_level_help_str(), "log.verb=8\nlog.dbg=7\nlog.info=6\nlog.noti=5\nlog.warn=4\nlog.err=3\nlog.crit=2");
}

TEST(LogConversions, FlagWords) {
    // Empty text gives 0x20, the bit that parsing starts from, and no_colour removes it:
    // "no_colour|file" is 0x18. Words add their bits to it, as tid does with 0x01 (0x21) and
    // time_ms with 0x40 (0x61 together with tid). "time|time_ms" is 0x60, so time adds nothing
    // once time_ms is given. An unknown word is reported and skipped, and the words after it still
    // count.
    struct {
        const char* text;
        uint32_t want;
        const char* err;
    } cases[] = {
        {"time|func", 0x26, ""},
        {"time_ms|tid", 0x61, ""},
        {"time|time_ms", 0x60, ""},
        {"no_colour|file", 0x18, ""},
        {"tid_name", 0xa0, ""},
        {"", 0x20, ""},
        {"bogus|tid", 0x21, "Invalid tags: [bogus]\n"},
    };
    for (const auto& c : cases) {
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(log_flags_2_int(c.text), c.want) << c.text;
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.err);
    }
}

// The values of the section "log" that the logger cannot use as written,
// with the reason the daemon's check gives; an empty value is unset.
TEST(LogConversions, ValuesOfTheLogSectionThatCannotBeUsed) {
    // The reasons begin with a verb, so that they read on after a key and its value. They are
    // compared whole: a changed wording in the logger has to be changed here too.
    const std::string kLevel = "is not a level (verb, dbg, info, noti, warn, err or crit)";
    const std::string kSyslog = "is not a syslog URL (udp://host[:port] or tcp://host[:port])";
    const std::string kBsv =
        "is not a record stream URL (udp://host[:port], or udps://host[:port]?key= with 32 hexadecimal digits)";
    const std::string kMode = "is not a file mode (a appends, w starts the file afresh)";
    const std::string kKey =
        "cannot be used: there is no cipher for the log file, which would be written in plain text (leave the key "
        "out)";
    // The letter a is a hexadecimal digit, so 32 of them make a well-formed key, while the three
    // digits of "abc" do not.
    const std::string kHex32(32, 'a');
    struct {
        const char* key;
        std::string value;
        std::string why;  // "" usable
    } cases[] = {
        {"level", "info", ""},
        {"level", "verb", ""},
        {"level", "bogus", kLevel},
        {"level", "INFO", kLevel},
        {"level", "", ""},
        {"flags", "time|func", ""},
        {"flags", "time||no_colour", ""},
        {"flags", "time|bogus", "holds [bogus], which is no prefix word (time, time_ms, func, tid, tid_name, file, "
                                "no_colour)"},
        {"syslog", "udp://127.0.0.1:514", ""},
        {"syslog", "tcp://logs.example:601", ""},
        {"syslog", "udp://127.0.0.1", ""},
        {"syslog", "bogus", kSyslog},
        {"syslog", "127.0.0.1:514", kSyslog},
        {"syslog", "http://127.0.0.1", kSyslog},
        {"syslog", "udp://127.0.0.1:99999", kSyslog},
        {"bsvlog", "udp://127.0.0.1:5140", ""},
        {"bsvlog", "UDPS://127.0.0.1?key=" + kHex32, ""},
        {"bsvlog", "udps://127.0.0.1?key=abc", kBsv},
        {"bsvlog", "bogus", kBsv},
        {"file_mode", "a", ""},
        {"file_mode", "w", ""},
        {"file_mode", "x", kMode},
        {"file_mode", "ab", kMode},
        {"debug", "1", ""},
        {"debug", "0", ""},
        {"debug", "yes", ""},
        {"debug", "Off", ""},
        {"debug", "2", "is not 0 or 1"},
        {"debug", "enabled", "is not 0 or 1"},
        {"key", "secret", kKey},
        {"file", "kxsd.log", ""},
        {"file_dir", "logs", ""},
        {"file_size", "2M", ""},
        {"file_size", "off", ""},
        {"file_size", "OFF", ""},
        {"file_size", "1k", ""},  // a size: the start says that it keeps the cap
        {"file_size", "none", "is not a size (a number, optionally with a unit: 4096, 64k, 2M) nor off (no cap)"},
        {"file_size", "-5", "is not a size (a number, optionally with a unit: 4096, 64k, 2M) nor off (no cap)"},
        {"file_keep_old", "1", ""},
        {"file_keep_old", "no", ""},
        {"file_keep_old", "keep", "is not 0 or 1"},
    };
    for (const auto& c : cases) {
        // The preset text proves that a usable value clears the buffer rather than leaving it as
        // it was.
        char why[256] = "unset";
        EXPECT_EQ(log2_conf_value_fault(c.key, c.value.c_str(), why, sizeof why), c.why.empty() ? 0 : -1)
            << c.key << "=" << c.value;
        EXPECT_EQ(std::string(why), c.why) << c.key << "=" << c.value;
    }
}

TEST(LogConversions, RequestTraceLevels) {
    // The arguments are tracing, failed, the level while tracing and the level otherwise. A
    // failure overrides both: (0, 1, 6, 7) gives 3, the error level.
    EXPECT_EQ(log_level_by_ret(1, 0, 6, 7), 6);
    EXPECT_EQ(log_level_by_ret(0, 0, 6, 7), 7);
    EXPECT_EQ(log_level_by_ret(0, 1, 6, 7), 3);

    // While tracing, a successful request that took 3500 ms is raised to 4 (warn), and one of 10
    // ms keeps the tracing level 6. Without tracing the duration does not count: 3500 ms still
    // gives 7. A failure gives 3 in both modes.
    struct {
        int tracing;
        int failed;
        uint64_t ago_ms;
        int want;
        bool replaced;
    } cases[] = {
        {1, 0, 3500, 4, true}, {1, 1, 3500, 3, true}, {1, 0, 10, 6, true},
        {0, 0, 3500, 7, false}, {0, 1, 10, 3, false},
    };
    for (const auto& c : cases) {
        const uint64_t start = os_time_ms() - c.ago_ms;
        uint64_t t = start;
        // t goes in as the start time and, while tracing, comes back as the elapsed milliseconds.
        // Without tracing it must stay the start time.
        EXPECT_EQ(log_level_by_ret_time(c.tracing, c.failed, &t, 6, 7), c.want);
        if (c.replaced) {
            EXPECT_GE(t, c.ago_ms);
            // The generous upper bound allows for a machine that stalls between taking the start
            // time and the call.
            EXPECT_LT(t, c.ago_ms + 60000);
        } else {
            EXPECT_EQ(t, start);
        }
    }
}

TEST_F(LogCtlTest, HexDumpsKeepErrno) {
    const char data[] = "0123456789abcdefXYZ";
    errno = EPIPE;
    // With -1 the length comes from the string itself: its 19 characters make one row of 16 bytes
    // and one of 3. errno is set beforehand because a caller may dump data while handling an error
    // and still need the code afterwards.
    EXPECT_EQ(log2_hexdump_printf(ctx_, LOG_INFO, "t", "f", 1, "fn", data, -1, "packet %d:\n", 7), 0);
    EXPECT_EQ(errno, EPIPE);
    // The text, then one line per 16 bytes.
    ASSERT_EQ(lines().size(), 3u);
    EXPECT_EQ(lines()[0], "packet 7:\n");
    EXPECT_EQ(lines()[1].rfind("00000000 ", 0), 0u) << lines()[1];
    EXPECT_NE(lines()[1].find("|0123456789abcdef|\n"), std::string::npos) << lines()[1];
    // Row offsets are hexadecimal, so the second row starts at 00000010, which is byte 16.
    EXPECT_EQ(lines()[2].rfind("00000010 ", 0), 0u) << lines()[2];

    lines().clear();
    // This form takes no text, so the same 19 bytes give two lines instead of three.
    EXPECT_EQ(log2_hexdump_lines(ctx_, LOG_INFO, "t", "f", 1, "fn", data, 19), 0);
    EXPECT_EQ(errno, EPIPE);
    ASSERT_EQ(lines().size(), 2u);
    EXPECT_EQ(lines()[1].rfind("00000010 ", 0), 0u);
}

TEST_F(LogCtlTest, InfoText) {
    TempDir dir;
    // The blank in the name shows why the file name is quoted in the info text.
    const std::string path = dir / "with blank.log";
    ASSERT_EQ(log2_ioctl(ctx_, LOG2_IOCTL_FILE, path.c_str()), 0);
    log2_ioctl(ctx_, LOG2_IOCTL_FILE_ON, 1);
    log2_ioctl(ctx_, LOG2_IOCTL_FILE_SIZE, 4096);
    ctx_->level = LOG_INFO;
    ctx_->console_on = 1;
    char* text = log2_get_info_str(ctx_);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text), "log_level=info\nlog_shell_enale_out=1\nlog_file_enale_out=1\nlog_file_name='" + path +
                                     "'\nlog_file_max_size=4096\nlog_syslog_enale_out=0\nlog_syslog_url=''\n"
                                     "log_bsvlog_url=''\n");
    // The info text is allocated for the caller, who releases it with os_free.
    os_free(text);
    EXPECT_STREQ(log2_get_level_str(ctx_), "info");
    EXPECT_EQ(log2_get_file_name(ctx_), path);
}

TEST(LogPlug, CallbackSetsErrnoFirst) {
    // With LOG_ERRNO in the level, the error number passed in is stored in errno and its system
    // text ends the line. Without that bit, EACCES is ignored: errno stays 0 and the message
    // stands alone.
    LogCapture cap;
    errno = 0;
    log2_plug_printf(LOG_ERR | LOG_ERRNO, "plug", "f", 1, "fn", ENOENT, "open error: ");
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    log2_plug_printf(LOG_ERR, "plug", "f", 1, "fn", EACCES, "no errno text");
    EXPECT_EQ(errno, 0);
    EXPECT_TRUE(cap.contains(std::string("open error: ") + strerror(ENOENT) + "\n"));
    EXPECT_TRUE(cap.contains("no errno text\n"));
}

// ---- start-up and environment, each in its own process ---------------------------

using LogInitDeath = LogDeathTest;

// Writes to standard error because that is the stream EXPECT_EXIT matches its pattern against. The
// field order is part of the expected patterns below, so a change here has to be made there as
// well.
void print_ctx(log2_ctx_t* c) {
    fprintf(stderr, "level=%d console=%d pinned=%d flags=0x%x size=%d file_on=%d syslog_on=%d\n", c->level.load(),
            c->console_level.load(), c->level_pinned, c->flags.load(), c->file.size, c->file_on.load(),
            c->syslog_on.load());
}

TEST_F(LogInitDeath, SectionKeysAreApplied) {
    const std::string path = base_ + "/app.log";
    const std::string ini = "[log]\nlevel=verb\nflags=time|func\nfile_size=4M\nfile=" + path +
                            "\nsyslog=udp://127.0.0.1:9\n";
    // The exit code is 0 only if the context returned is the process-wide one and the state has
    // reached 2. The section's level moves the level to 8 but leaves the console level at 7, and
    // 4M is read as 4 * 1048576 = 4194304. UDP needs no listener, so the syslog address works
    // without a server.
    EXPECT_EXIT(
        {
            log2_ctx_t* c = log2_init_str(ini.c_str(), nullptr);
            c->console_on = 0;
            log_verb("verb line");
            print_ctx(c);
            exit(c == log2_get_ctx(nullptr) && g_log2_state == 2 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "level=8 console=7 pinned=0 flags=0x26 size=4194304 file_on=1 syslog_on=1");
    // Read in the parent after the child has exited, so the line must have reached the file
    // itself.
    EXPECT_NE(read_file(path).find("verb line\n"), std::string::npos);
}

// What the start takes of file_size, file_keep_old and level, and what it
// says: one sentence naming the key and why for a cap it refuses, nothing
// for the rest (a word that is no level is left to the configuration's
// check, which names the levels: no "invalid level" line before it). A
// check run (the console alone: no file) takes the cap and says of it what
// the start says.
TEST_F(LogInitDeath, SizeKeepAndLevelWordsAreTakenOrSaidOnce) {
    const std::string kSmall = " is below the smallest cap of 2048 bytes: the cap stays at 2097152 bytes (write a "
                               "size of at least 2048 bytes, or off for no cap)";
    struct {
        const char* ini;
        const char* said;  // "" nothing
        const char* state;
    } cases[] = {
        {"[log]\nfile_size=1k\n", "log:file_size=[1k]", "level=7 size=2097152 keep_old=0"},
        {"[log]\nfile_size=0\n", "log:file_size=[0]", "level=7 size=2097152 keep_old=0"},
        {"[log]\nfile_size=off\n", "", "level=7 size=0 keep_old=0"},
        {"[log]\nfile_size=4M\nfile_keep_old=1\n", "", "level=7 size=4194304 keep_old=1"},
        {"[log]\nlevel=warning\n", "", "level=7 size=2097152 keep_old=0"},
        {"[log]\nlevel=warn\nfile_keep_old=off\n", "", "level=4 size=2097152 keep_old=0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ini);
        // An empty string stands for silence; otherwise the row's start of the sentence is joined
        // to the common rest. A cap written as 0 is refused like 1k, and "off" is the word that
        // removes the cap.
        const std::string said = *c.said ? c.said + kSmall : "";
        // The child captures what the start says, checks that it is silent or a single line
        // holding the sentence, and then prints the verdict with the state. Without the capture,
        // the pattern could not tell one message from two.
        EXPECT_EXIT(
            {
                ::testing::internal::CaptureStderr();
                log2_ctx_t* ctx = log2_init_str(c.ini, nullptr);
                const std::string text = ::testing::internal::GetCapturedStderr();
                const bool ok = said.empty() ? text.empty()
                                             : text.find(said) != std::string::npos &&
                                                   std::count(text.begin(), text.end(), '\n') == 1;
                fprintf(stderr, "ok=%d level=%d size=%d keep_old=%d\n%s", ok, ctx->level.load(), ctx->file.size,
                        ctx->file.keep_old, text.c_str());
                exit(0);
            },
            ::testing::ExitedWithCode(0), std::string("ok=1 ") + c.state);
        const std::string ini = base_ + "/check.ini";
        write_file(ini, c.ini);
        const std::string state = c.state;
        // Cuts the size out of the state text: in "level=7 size=2097152 keep_old=0" it starts at 8
        // and the blank before keep_old is at 20, which leaves the 12 characters "size=2097152".
        const std::string size = state.substr(state.find("size="), state.find(" keep_old") - state.find("size="));
        // The same values through the console-only start, which reads a file. It has to say the
        // same and take the same cap, with file output left off.
        EXPECT_EXIT(
            {
                ::testing::internal::CaptureStderr();
                log2_ctx_t* ctx = log2_init_file_console(ini.c_str(), nullptr);
                const std::string text = ::testing::internal::GetCapturedStderr();
                const bool ok = said.empty() ? text.empty()
                                             : text.find(said) != std::string::npos &&
                                                   std::count(text.begin(), text.end(), '\n') == 1;
                fprintf(stderr, "ok=%d size=%d file_on=%d\n%s", ok, ctx->file.size, ctx->file_on.load(),
                        text.c_str());
                exit(0);
            },
            ::testing::ExitedWithCode(0), "ok=1 " + size + " file_on=0");
    }
}

TEST_F(LogInitDeath, EnvironmentLevelPinsTheLevel) {
    // The environment wins over the section: "info" gives 6 for both levels although the text asks
    // for verb, and the pinned mark records it. The variable is set in the child, so it does not
    // reach other tests.
    EXPECT_EXIT(
        {
            setenv("KX_LOG_LEVEL", "info", 1);
            log2_ctx_t* c = log2_init_str("[log]\nlevel=verb\n", nullptr);
            print_ctx(c);
            exit(0);
        },
        ::testing::ExitedWithCode(0), "level=6 console=6 pinned=1");
}

TEST_F(LogInitDeath, UnknownEnvironmentLevelIsIgnored) {
    // A word that is no level is reported and pins nothing, so the context keeps 7 for both
    // levels. The pattern's (.|\n)* lets it run across the line break between the message and the
    // printed state.
    EXPECT_EXIT(
        {
            setenv("KX_LOG_LEVEL", "chatty", 1);
            log2_ctx_t* c = log2_ctx_new();
            print_ctx(c);
            log2_exit(c);
            exit(0);
        },
        ::testing::ExitedWithCode(0), "error: invalid level \\[chatty\\](.|\n)*level=7 console=7 pinned=0");
}

TEST_F(LogInitDeath, KeyIsNeverShown) {
    // Standard error is redirected at the descriptor, which catches stdio output and direct writes
    // to descriptor 2 alike. The flush before each switch keeps buffered text on its own side. The
    // key is given both in the section and through the control; the child then prints a verdict
    // instead of the captured text, and "marked" shows that the key was mentioned without its
    // value.
    EXPECT_EXIT(
        {
            setenv("KX_LOG_DBG", "1", 1);
            FILE* tmp = tmpfile();
            fflush(stderr);
            const int saved = dup(2);
            dup2(fileno(tmp), 2);
            log2_init_str("[log]\nkey=sEcReT-kEy\nlevel=\n", nullptr);
            log2_ioctl(nullptr, LOG2_IOCTL_FILE_KEY, "sEcReT-kEy");
            fflush(stderr);
            dup2(saved, 2);
            std::string text(65536, '\0');
            rewind(tmp);
            text.resize(fread(text.data(), 1, text.size(), tmp));
            fprintf(stderr, "secret %s, %s\n", text.find("sEcReT") == std::string::npos ? "hidden" : "SHOWN",
                    text.find("log.key=(set)") != std::string::npos ? "marked" : "unmarked");
            exit(0);
        },
        ::testing::ExitedWithCode(0), "secret hidden, marked");
}

TEST_F(LogInitDeath, FileFormAndApplicationSection) {
    const std::string ini = base_ + "/kxsd.ini";
    write_file(ini, "[log]\nlevel=err\n[log_myapp]\nlevel=info\n");
    // The first start fills the process-wide context, and a later one gets a context of its own
    // that the caller closes. With the name "myapp" the section [log_myapp] overrides [log],
    // giving 6; without a name [log] gives 3. A missing file still yields a context, at the
    // default level 7.
    EXPECT_EXIT(
        {
            log2_ctx_t* first = log2_init_file(ini.c_str(), "myapp");
            log2_ctx_t* second = log2_init_file(ini.c_str(), nullptr);
            log2_ctx_t* missing = log2_init_file((base_ + "/none.ini").c_str(), nullptr);
            fprintf(stderr, "first=%d process=%d second=%d separate=%d missing=%d\n", first->level.load(),
                    first == log2_get_ctx(nullptr), second->level.load(), second != first, missing->level.load());
            log2_exit(second);
            log2_exit(missing);
            exit(0);
        },
        ::testing::ExitedWithCode(0), "first=6 process=1 second=3 separate=1 missing=7");
}

TEST_F(LogInitDeath, SettersAndControlsAfterClose) {
    // Unlike the level control of log2_ioctl, these setters move the console level too: 8 and 8,
    // then 5 and 5. The unknown word returns -1 and changes nothing. After the close a control
    // returns -1, while the level can still be read as 5.
    EXPECT_EXIT(
        {
            log2_set_level(nullptr, 8);
            print_ctx(log2_get_ctx(nullptr));
            const int bad = log2_set_level_str(nullptr, "loudest");
            const int good = log2_set_level_str(nullptr, "noti");
            print_ctx(log2_get_ctx(nullptr));
            log2_exit(nullptr);
            const int after = log2_ioctl(nullptr, LOG2_IOCTL_LEVEL, 8);
            fprintf(stderr, "bad=%d good=%d after=%d level=%d\n", bad, good, after, log2_get_level(nullptr));
            exit(0);
        },
        ::testing::ExitedWithCode(0), "level=8 console=8(.|\n)*level=5 console=5(.|\n)*bad=-1 good=0 after=-1 level=5");
}

}  // namespace
