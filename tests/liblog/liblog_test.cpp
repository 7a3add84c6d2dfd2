// Runs the logger through a private context whose output hooks append every line to vectors, then
// compares those vectors with the expected text. The hooks are plain functions, so a static
// pointer leads them to the running fixture; it is set last in the set-up and cleared before the
// context closes. Most tests set the flags to 0 first, which leaves the bare message without a
// prefix. Tests of process exit and of closing use the null context instead and run their
// statement in a child process.
#define LOG_TAG "test"

#include "liblog/liblog.h"

#include <gtest/gtest.h>

#include "liblog/log_test_support.h"
#include "support/death_test.h"
#include "support/env_scope.h"
#include "support/pty_stream.h"

#include <cerrno>
#include <cstring>
#include <future>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace {

// A private context whose output hooks collect the lines.
class LoggerTest : public PrivateLogTest {
protected:
    void SetUp() override {
        PrivateLogTest::SetUp();
        // A fatal assertion in the base only returns from the base, so without this check a null
        // ctx_ would be dereferenced below.
        if (HasFatalFailure()) return;
        ctx_->hook_info = &LoggerTest::hook;
        ctx_->hook_err = &LoggerTest::hook;
        current() = this;
    }
    void TearDown() override {
        current() = nullptr;
        PrivateLogTest::TearDown();
    }
    // Returns a reference to the pointer, so that set-up and tear-down can assign through it.
    static LoggerTest*& current() {
        static LoggerTest* t = nullptr;
        return t;
    }
    // The signature has no user argument, hence the detour through current(). One lock covers all
    // three vectors, so the same index in each belongs to the same line even when several threads
    // log.
    static void hook(int level, const char* tag, const char* line, int len) {
        LoggerTest* t = current();
        std::lock_guard<std::mutex> g(t->mu_);
        t->levels_.push_back(level);
        t->tags_.emplace_back(tag);
        t->lines_.emplace_back(line, static_cast<size_t>(len));
    }
    int log(uint32_t level, const char* fmt, const char* arg = "") {
        return log2_printf(ctx_, level, "test", "/src/dir/unit.cpp", 42, "fn", fmt, arg);
    }

    std::mutex mu_;
    std::vector<int> levels_;
    std::vector<std::string> tags_;
    std::vector<std::string> lines_;
};

// LOG_VERB lies beyond the default level 7 and is dropped with result 0. LOG_DBG passes, and its
// result 5 counts "shown" without the line feed the logger adds, although the stored line has 6
// characters.
TEST_F(LoggerTest, DefaultsAndLevelFilter) {
    EXPECT_EQ(ctx_->level.load(), 7);
    EXPECT_EQ(ctx_->console_level.load(), 7);
    EXPECT_EQ(ctx_->flags.load(), 0x27u);

    ctx_->flags = 0;
    EXPECT_EQ(log(LOG_VERB, "hidden"), 0);
    EXPECT_TRUE(lines_.empty());
    EXPECT_EQ(log(LOG_DBG, "shown"), 5);
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(lines_[0], "shown\n");
    EXPECT_EQ(levels_[0], 7);
}

TEST(LogShortForms, TheLevelIsEvaluatedOnce) {
    // A level chosen by a call (a request's outcome) runs that call once,
    // whether the line is taken or dropped.
    int calls = 0;
    // Counts its own evaluations: one for each of the two calls below gives 2, while a form that
    // used its level argument twice would give more.
    auto level = [&](uint32_t l) {
        ++calls;
        return l;
    };
    log2_at(level(LOG_VERB), "short form %d\n", 1);
    log2_at_func(level(LOG_VERB), "fn", "short form %d\n", 2);
    EXPECT_EQ(calls, 2);
}

TEST_F(LoggerTest, AnOutputThatThrowsKeepsNoLock) {
    // An output that runs out of memory (std::bad_alloc from a file's cut)
    // loses its line; the next line, of this thread or another, is written.
    ctx_->flags = 0;
    // Both hooks are replaced because the logger uses them only as a pair.
    ctx_->hook_info = ctx_->hook_err = [](int, const char*, const char*, int) { throw std::bad_alloc(); };
    EXPECT_EQ(log(LOG_DBG, "lost"), -1);
    ctx_->hook_info = ctx_->hook_err = &LoggerTest::hook;
    // A lock left held by this thread would block the other one, and the bounded wait reports that
    // as a failed assertion.
    auto other = std::async(std::launch::async, [&] { return log(LOG_DBG, "from another thread"); });
    ASSERT_EQ(other.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the logger's lock was kept";
    EXPECT_GT(other.get(), 0);
    EXPECT_GT(log(LOG_DBG, "and this one"), 0);
    // The lost line never reached the vectors, and the other thread had finished before this one
    // logged again, so the order is fixed.
    ASSERT_EQ(lines_.size(), 2u);
    EXPECT_EQ(lines_[0], "from another thread\n");
}

TEST_F(LoggerTest, LineFeedIsAddedOnce) {
    ctx_->flags = 0;
    log(LOG_INFO, "no lf");
    log(LOG_INFO, "has lf\n");
    ASSERT_EQ(lines_.size(), 2u);
    EXPECT_EQ(lines_[0], "no lf\n");
    EXPECT_EQ(lines_[1], "has lf\n");
}

TEST_F(LoggerTest, PrefixFields) {
    // Each row pairs a flag mask with the pattern the whole line must match. For example, 0x1e has
    // the bits 0x02 and 0x10 that 0x0c lacks: with them the line gains the time and the path
    // shrinks to unit.cpp.
    struct {
        uint32_t flags;
        const char* pattern;
    } cases[] = {
        {0x1e, "^[0-9]{2}:[0-9]{2}:[0-9]{2} \\[unit\\.cpp:42\\] fn\\(\\): msg\n$"},
        {0x0c, "^\\[/src/dir/unit\\.cpp:42\\] fn\\(\\): msg\n$"},
        {0x41, "^[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} \\[[0-9]+\\] msg\n$"},
        {0x80, "^\\[[0-9]+\\] msg\n$"},
        {0x00, "^msg\n$"},
    };
    for (const auto& c : cases) {
        lines_.clear();
        ctx_->flags = c.flags;
        log(LOG_INFO, "msg");
        ASSERT_EQ(lines_.size(), 1u);
        EXPECT_TRUE(::testing::internal::RE::FullMatch(lines_[0], c.pattern))
            << "flags 0x" << std::hex << c.flags << ": " << lines_[0];
    }
}

// An empty tag arrives at the hook as "tag", while a given one arrives unchanged.
TEST_F(LoggerTest, EmptyTagAndHookChoice) {
    ctx_->flags = 0;
    log2_printf(ctx_, LOG_WARN, "", __FILE__, __LINE__, __func__, "w");
    log2_printf(ctx_, LOG_NOTI, "mod", __FILE__, __LINE__, __func__, "n");
    ASSERT_EQ(tags_.size(), 2u);
    EXPECT_EQ(tags_[0], "tag");
    EXPECT_EQ(tags_[1], "mod");

    // The output hooks are used only when both are set.
    ctx_->hook_err = nullptr;
    // The fixture turned the console off, so with one hook missing the line goes nowhere and the
    // count stays at 2.
    log(LOG_ERR, "nobody hears this");
    EXPECT_EQ(lines_.size(), 2u);
}

TEST_F(LoggerTest, LongMessagesAreCutToTheLine) {
    ctx_->flags = 0;
    std::string big(10000, 'x');
    // The result counts the full message although the hook gets less: 8190 letters and the line
    // feed make the 8191 bytes checked below, against 10000 letters and the line feed in the
    // builder.
    EXPECT_EQ(log(LOG_INFO, "%s", big.c_str()), 10000);
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(lines_[0].size(), 8191u);
    EXPECT_EQ(lines_[0].back(), '\n');
    // The builder keeps the whole message for the log file.
    EXPECT_EQ(strlen(str_buf_cstr(ctx_->msg)), 10001u);
}

TEST_F(LoggerTest, ErrnoTextIsAppendedAndErrnoKept) {
    ctx_->flags = 0;
    errno = ENOENT;
    log(LOG_ERR | LOG_ERRNO, "open [%s] error: ", "/x");
    // Checked straight after the call, before the string and strerror calls below can change
    // errno.
    EXPECT_EQ(errno, ENOENT);
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(lines_[0], std::string("open [/x] error: ") + strerror(ENOENT) + "\n");
}

TEST_F(LoggerTest, ReentryFromAnOutputIsDropped) {
    ctx_->flags = 0;
    // Statics, because a lambda that captures cannot become the plain function pointer the hook
    // needs.
    static log2_ctx_t* self;
    static int inner_result;
    self = ctx_;
    ctx_->hook_info = [](int, const char*, const char*, int) {
        inner_result = log2_printf(self, LOG_INFO, "t", "f", 1, "g", "inner");
    };
    // A value the dropped call does not return, so the 0 expected below also proves that the hook
    // ran.
    inner_result = 99;
    log(LOG_INFO, "outer");
    EXPECT_EQ(inner_result, 0);
    // The busy mark must be back at 0 once the outer call has returned, or later lines would be
    // dropped as re-entries.
    EXPECT_EQ(ctx_->busy.load(), 0);
}

TEST_F(LoggerTest, ReplacementHookTakesEveryCall) {
    static int calls;
    static int seen_errno;
    calls = 0;
    // This hook runs ahead of the level filter: it sees the LOG_VERB call that the default level
    // would drop. The call then returns 0 and the output hooks get nothing.
    ctx_->hook = [](uint32_t, const char*, const char*, int, const char*, int eno, const char*, va_list) {
        calls++;
        seen_errno = eno;
    };
    // The hook receives the error number as an argument, so it must be the value errno had at the
    // time of the call.
    errno = EACCES;
    EXPECT_EQ(log(LOG_VERB, "filtered levels too"), 0);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seen_errno, EACCES);
    EXPECT_TRUE(lines_.empty());
    // log2_puts does not consult it.
    log2_puts(ctx_, LOG_INFO, "t", "f", 1, "g", "ready text");
    // The ready text went to the output hooks instead, so the call count stays at 1 and lines_
    // gets its first entry.
    EXPECT_EQ(calls, 1);
    ASSERT_EQ(lines_.size(), 1u);
}

TEST_F(LoggerTest, RecordOnlyWritesNoText) {
    log(LOG_INFO | LOG_BSV_ONLY, "record");
    // A critical line normally ends the process, so reaching the check below is itself part of the
    // test.
    log(LOG_CRIT | LOG_BSV_ONLY, "record only crit ends nothing");
    EXPECT_TRUE(lines_.empty());
}

TEST_F(LoggerTest, LastTextRingKeepsTheNewestLines) {
    ctx_->flags = 0;
    // Each line takes 9 bytes, so 200 of them make 1800 and overflow the 1023 the ring can show.
    // The oldest must give way, and the last 9 bytes must be the newest line.
    for (int i = 0; i < 200; i++) log2_printf(ctx_, LOG_INFO, "t", "f", 1, "g", "line %03d", i);
    std::string ring = ctx_->last_text_buf;
    EXPECT_LE(ring.size(), 1023u);
    EXPECT_EQ(ring.substr(ring.size() - 9), "line 199\n");
    EXPECT_EQ(ring.find("line 000"), std::string::npos);
}

// Colours only on a terminal, and not with NO_COLOR: a console redirected to
// a file (or a pipe) gets the plain line.
TEST_F(LoggerTest, ConsoleColours) {
    // With the hooks gone the lines go to the console, which the fixture had switched off.
    ctx_->hook_info = ctx_->hook_err = nullptr;
    ctx_->console_on = 1;
    PtyStream pty;
    ASSERT_TRUE(pty.ok());
    struct {
        uint32_t level;
        uint32_t flags;
        const char* no_color;  // NO_COLOR, nullptr: unset
        const char* msg;
        const char* on_terminal;
    } cases[] = {
        {LOG_ERR, 0x20, nullptr, "err", "\033[01;31merr\n\033[0m"},
        {LOG_DBG, 0x20, nullptr, "dbg", "\033[36mdbg\n\033[0m"},
        {LOG_DBG, 0x20, "", "dbg", "\033[36mdbg\n\033[0m"},  // empty: as unset
        {LOG_INFO, 0x20, nullptr, "info", "info\n"},
        {LOG_ERR, 0x00, nullptr, "plain", "plain\n"},
        {LOG_ERR, 0x20, "1", "no colour", "no colour\n"},
    };
    for (const auto& c : cases) {
        ctx_->flags = c.flags;
        // Set or unset anew for each row, so a NO_COLOR in the environment of the test run cannot
        // change the result.
        EnvScope env("NO_COLOR", c.no_color ? std::optional<std::string>(c.no_color) : std::nullopt);
        {
            // The inner block ends the terminal's hold on standard error before the capture below
            // takes it over.
            PtyStderr on(pty);
            log2_printf(ctx_, c.level, "t", "f", 1, "g", "%s", c.msg);
        }
        EXPECT_EQ(pty.read_master(strlen(c.on_terminal)), c.on_terminal) << c.msg;
        ::testing::internal::CaptureStderr();
        // The same line again with standard error captured: no row may show colour here, whatever
        // its flags.
        log2_printf(ctx_, c.level, "t", "f", 1, "g", "%s", c.msg);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), std::string(c.msg) + "\n");
    }
    // Above the console level nothing reaches the console.
    ctx_->console_level = 4;
    ::testing::internal::CaptureStderr();
    log(LOG_INFO, "quiet");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// A client's text inside a message (a user name, a path) is one line and
// inert on every output: control bytes are escaped, all but the line feed
// that ends the message; printable text and UTF-8 pass unchanged.
TEST_F(LoggerTest, ClientTextIsEscapedOnEveryOutput) {
    ctx_->flags = 0;
    // With hooks and console both on, one call feeds four places that must agree: standard error,
    // the hook, the message builder and the ring.
    ctx_->console_on = 1;
    // Only a line feed at the very end survives, so the carriage return before it and a line feed
    // inside the format are escaped too. The literals are split after \x9b because a hex escape
    // would otherwise swallow the following digit 2.
    struct {
        const char* fmt;
        std::string arg;
        std::string want;  // the line
    } cases[] = {
        {"user=[%s]\n", "bob\n2026-01-01 00:00:00 INFO forged line", "user=[bob\\n2026-01-01 00:00:00 INFO forged line]\n"},
        {"user=[%s]", "\x1b]0;owned\x07\x1b[2J\x1b[31m", "user=[\\x1b]0;owned\\x07\\x1b[2J\\x1b[31m]\n"},
        {"path=[%s]\r\n", "a\tb\rc", "path=[a\\tb\\rc]\\r\n"},
        {"cmd=[%s]", "\xc2\x9b" "2J \x9b \x7f", "cmd=[\\xc2\\x9b" "2J \\x9b \\x7f]\n"},
        {"name=[%s]\n", "caf\xc3\xa9 \xe2\x82\xac C:\\dir", "name=[caf\xc3\xa9 \xe2\x82\xac C:\\dir]\n"},
        {"two\n%s\n", "lines", "two\\nlines\n"},
    };
    for (const auto& c : cases) {
        lines_.clear();
        ::testing::internal::CaptureStderr();
        log2_printf(ctx_, LOG_WARN, "test", "f", 1, "fn", c.fmt, c.arg.c_str());
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.want) << c.fmt;
        ASSERT_EQ(lines_.size(), 1u);
        EXPECT_EQ(lines_[0], c.want);
        EXPECT_EQ(std::string(str_buf_cstr(ctx_->msg)), c.want);  // the log file's text
        const std::string ring = ctx_->last_text_buf;
        // The ring keeps the lines of earlier rows, so only its tail is compared.
        EXPECT_EQ(ring.substr(ring.size() - c.want.size()), c.want);
    }
    // A ready text too.
    lines_.clear();
    log2_puts(ctx_, LOG_INFO, "t", "f", 1, "g", "ready\x1b[2Jtext\n");
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(lines_[0], "ready\\x1b[2Jtext\n");
}

// A console writer receives each console line, in its colour on a
// terminal, in place of the write to standard error.
TEST_F(LoggerTest, ConsoleWriterTakesTheLines) {
    ctx_->hook_info = ctx_->hook_err = nullptr;
    ctx_->console_on = 1;
    ctx_->flags = LOG_FLAG_COLOUR;
    static std::string taken;
    taken.clear();
    // The writer is set without a context, so it must be reset below, or console lines of later
    // tests would still go to this string.
    log2_set_console_writer([](const char* data, size_t len) { taken.append(data, len); });
    PtyStream pty;
    ASSERT_TRUE(pty.ok());
    {
        EnvScope env("NO_COLOR", std::nullopt);
        PtyStderr on(pty);
        log2_printf(ctx_, LOG_ERR, "t", "f", 1, "g", "%s", "to the writer");
    }
    ::testing::internal::CaptureStderr();
    log2_printf(ctx_, LOG_INFO, "t", "f", 1, "g", "%s", "plain");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    log2_set_console_writer(nullptr);
    // The first line has its colour codes because standard error was a terminal at that moment,
    // even though the bytes went to the writer.
    EXPECT_EQ(taken, "\033[01;31mto the writer\n\033[0mplain\n");
    ::testing::internal::CaptureStderr();
    log2_printf(ctx_, LOG_INFO, "t", "f", 1, "g", "%s", "back on stderr");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "back on stderr\n");
}

TEST_F(LoggerTest, ThreadsNeverInterleave) {
    ctx_->flags = 0;
    constexpr int kThreads = 4, kLines = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([this, t] {
            // Each thread repeats one letter of its own, so a mixed line shows as a second letter
            // before position 100.
            std::string body(100, static_cast<char>('a' + t));
            for (int i = 0; i < kLines; i++) log(LOG_INFO, "%s", body.c_str());
        });
    // All threads must have ended before lines_ is read below without the lock.
    for (auto& th : threads) th.join();
    ASSERT_EQ(lines_.size(), static_cast<size_t>(kThreads * kLines));
    for (const auto& l : lines_) {
        ASSERT_EQ(l.size(), 101u);
        // The first character that differs from the start must be the line feed at index 100,
        // after 100 equal letters.
        EXPECT_EQ(l.find_first_not_of(l[0]), 100u) << l;
    }
}

using LoggerDeath = ThreadsafeDeathTest;

// The text must be on the child's standard error and the exit status 1, so the line is written
// before the process ends.
TEST_F(LoggerDeath, CritEndsTheProcessAfterWriting) {
    EXPECT_EXIT(log2_printf(nullptr, LOG_CRIT, "test", "f", 1, "g", "fatal thing"), ::testing::ExitedWithCode(1),
                "fatal thing");
}

// Full buffering holds the first text back in the child, so it can only be matched if the exit
// path flushes the stream.
TEST_F(LoggerDeath, CritExitFlushesBufferedOutput) {
    EXPECT_EXIT(
        {
            setvbuf(stderr, nullptr, _IOFBF, 4096);
            fputs("buffered before crit\n", stderr);
            log2_printf(nullptr, LOG_CRIT, "test", "f", 1, "g", "bye");
        },
        ::testing::ExitedWithCode(1), "buffered before crit");
}

// Status 0 comes only from the exit call at the end, so both critical calls must have returned.
TEST_F(LoggerDeath, KeepRunningCritGoesOn) {
    EXPECT_EXIT(
        {
            log_crit2("serious but alive");
            log2_printf(nullptr, LOG_CRIT | LOG_BSV_ONLY, "test", "f", 1, "g", "record");
            exit(0);
        },
        ::testing::ExitedWithCode(0), "serious but alive");
}

// After the close both calls return -1, and the critical one no longer ends the process, which
// would give status 1. A wrong result gives status 2.
TEST_F(LoggerDeath, ClosedLoggerDropsEverything) {
    EXPECT_EXIT(
        {
            log2_exit(nullptr);
            log2_exit(nullptr);  // a second close finds it closed
            int a = log_error("after close");
            int b = log2_printf(nullptr, LOG_CRIT, "t", "f", 1, "g", "crit after close");
            exit(a == -1 && b == -1 ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
