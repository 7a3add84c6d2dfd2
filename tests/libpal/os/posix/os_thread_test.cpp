/*
 * Exercises the thread wrapper through its handles: start, wait, release, cancel and exit, along
 * with the name and stack size a new thread gets. Several cases run a body in a second thread and
 * talk to it through a struct of atomics on the test's own stack, so the test must see the thread
 * gone before it returns. A handle is given up here in one of three ways: a release after the
 * join, a release while the thread may still run, or os_thread_wait_kill_exit, after which the
 * tests do not touch it again.
 */
#include "libpal/os/posix/os_thread.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <optional>
#include <cstring>
#include <string>

#include "libpal/basic/os_time.h"
#include "libpal/basic/thread_name.h"
#include "liblog/liblog.h"
#include "support/death_test.h"
#include "support/env_scope.h"
#include "support/log_capture.h"
#include "support/thread_probe.h"
#include "support/watchdog.h"

#define LOG_TAG "pal"

namespace {

// Polls about once a millisecond and has no deadline of its own, so a condition that never comes
// true blocks the test here.
void wait_until(const std::function<bool()>& cond) {
    while (!cond()) os_msleep(1);
}

// A body that runs until its stop flag is raised, then returns 7.
struct Gate {
    std::atomic<bool> stop{false};
    std::atomic<bool> started{false};
    std::atomic<uint32_t> tid{0};
    std::atomic<bool> ended{false};
};

int gate_body(void* p) {
    auto* g = static_cast<Gate*>(p);
    // tid is stored before started, so a test that has seen started true reads a valid tid.
    g->tid = os_gettid();
    g->started = true;
    while (!g->stop.load()) os_msleep(1);
    // Reached by leaving the loop and in no other way: a cancelled body leaves ended false, which
    // tells the two endings apart.
    g->ended = true;
    return 7;
}

class OsThreadTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(os_thread_name_init(), 0); }
    Watchdog dog_{20};
};

TEST_F(OsThreadTest, RunsNamedAndHandsBackItsResult) {
    struct Seen {
        std::string name;
        uint32_t tid = 0;
    } seen;
    os_thread_t* t = os_thread_init(
        "worker",
        [](void* p) {
            auto* s = static_cast<Seen*>(p);
            char buf[256];
            s->name = os_thread_name_get(buf, sizeof buf);
            s->tid = os_gettid();
            return 42;
        },
        &seen, 0);
    ASSERT_NE(t, nullptr);
    int value = -1;
    ASSERT_EQ(os_thread_wait(t, -1, &value), 0);
    EXPECT_EQ(value, 42);
    EXPECT_TRUE(has_name_form(seen.name, "worker", std::to_string(seen.tid))) << seen.name;
    // A joined handle answers again at once, and is freed by the release.
    EXPECT_EQ(os_thread_wait(t, 0, &value), 0);
    // The second wait overwrites value with 0 instead of 42, so a caller must keep the result of
    // the first successful wait.
    EXPECT_EQ(value, 0);
    EXPECT_EQ(os_thread_release(t), 0);
}

TEST_F(OsThreadTest, WaitTimesOutWhileRunningThenJoins) {
    Gate g;
    os_thread_t* t = os_thread_init("gate", gate_body, &g, 0);
    ASSERT_NE(t, nullptr);
    // -1 is a marker that gate_body does not return: it must survive both timeouts, which answer
    // -2 and leave value alone.
    int value = -1;
    EXPECT_EQ(os_thread_wait(t, 0, &value), -2);
    EXPECT_EQ(os_thread_wait(t, 5, &value), -2);
    EXPECT_EQ(value, -1);
    g.stop = true;
    EXPECT_EQ(os_thread_wait(t, -1, &value), 0);
    EXPECT_EQ(value, 7);
    EXPECT_EQ(os_thread_release(t), 0);
}

TEST_F(OsThreadTest, ReleasedRunningThreadFreesItsHandleAtItsEnd) {
    Gate g;
    os_thread_t* t = os_thread_init("gate", gate_body, &g, 0);
    ASSERT_NE(t, nullptr);
    // Without this the release might come before the body has begun; the test wants it to meet a
    // running thread, for which it answers -1 rather than 0.
    wait_until([&] { return g.started.load(); });
    EXPECT_EQ(os_thread_release(t), -1);
    g.stop = true;
    // The handle goes with the thread (AddressSanitizer checks it is freed
    // once); the detached thread leaves the kernel's list.
    wait_until([&] { return g.ended.load() && !task_alive(g.tid); });
}

// Releases racing with thread ends: every handle is freed exactly once.
TEST_F(OsThreadTest, ReleaseRacingTheEndFreesOnce) {
    const int base = task_count();
    for (int i = 0; i < 200; i++) {
        os_thread_t* t = os_thread_init("quick", [](void*) { return 0; }, nullptr, 0);
        ASSERT_NE(t, nullptr);
        // The result is ignored since either answer is right: 0 when the thread has ended already,
        // -1 when it still runs.
        os_thread_release(t);
    }
    wait_until([&] { return task_count() <= base; });
}

TEST_F(OsThreadTest, WaitKillExitDetachesAThreadThatDoesNotEnd) {
    LogCapture cap;
    Gate g;
    os_thread_t* t = os_thread_init("stuck", gate_body, &g, 0);
    ASSERT_NE(t, nullptr);
    wait_until([&] { return g.started.load(); });
    // gate_body cannot end while stop is false, so the 10 ms must run out and the call answers -2.
    EXPECT_EQ(os_thread_wait_kill_exit(t, 10, nullptr), -2);
    EXPECT_TRUE(cap.contains("thread [stuck] not ended in 10 ms")) << cap.text();
    // Not cancelled: it still runs, ends when asked and frees its handle.
    EXPECT_TRUE(task_alive(g.tid));
    g.stop = true;
    wait_until([&] { return g.ended.load() && !task_alive(g.tid); });
    EXPECT_TRUE(g.ended.load());
}

// A thread left behind while it logs: the logger stays usable, which a
// cancellation inside the logger's locked section would break.
TEST_F(OsThreadTest, AbandonedLoggingThreadLeavesTheLoggerUsable) {
    LogCapture cap;
    struct Chatter {
        std::atomic<bool> stop{false};
        std::atomic<uint32_t> tid{0};
        std::atomic<bool> done{false};
    } c;
    os_thread_t* t = os_thread_init(
        "chatter",
        [](void* p) {
            auto* c = static_cast<Chatter*>(p);
            c->tid = os_gettid();
            while (!c->stop.load()) log_debug("tick\n");
            c->done = true;  // logs no more
            return 0;
        },
        &c, 0);
    ASSERT_NE(t, nullptr);
    wait_until([&] { return cap.contains("tick"); });
    EXPECT_EQ(os_thread_wait_kill_exit(t, 5, nullptr), -2);
    log_debug("main still logs\n");
    EXPECT_TRUE(cap.contains("main still logs"));
    c.stop = true;
    // done comes after the last log call, and the task check after that, so neither c nor cap is
    // destroyed while the thread may still use it.
    wait_until([&] { return c.done.load() && !task_alive(c.tid); });
}

TEST_F(OsThreadTest, WaitKillExitOfAnEndingThreadJoins) {
    os_thread_t* t = os_thread_init("short", [](void*) { return 3; }, nullptr, 0);
    ASSERT_NE(t, nullptr);
    int value = -1;
    EXPECT_EQ(os_thread_wait_kill_exit(t, 5000, &value), 0);
    EXPECT_EQ(value, 3);
}

TEST_F(OsThreadTest, ThreadExitAndCancelStillEndTheThreadProperly) {
    struct Case {
        const char* what;
        bool cancel;
        int expected;
    } cases[] = {
        {"os_thread_exit", false, 9},
        {"os_thread_cancel", true, -1},  // PTHREAD_CANCELED
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Gate g;
        os_thread_t* t = os_thread_init(
            "ender",
            c.cancel ? gate_body
                     : [](void* p) -> int {
                           static_cast<Gate*>(p)->tid = os_gettid();
                           os_thread_exit(9);
                       },
            &g, 0);
        ASSERT_NE(t, nullptr);
        // Only the cancel case waits for started: the cancel must hit gate_body in its loop,
        // whereas the exit body never sets the flag and waiting for it would hang.
        if (c.cancel) {
            wait_until([&] { return g.started.load(); });
            EXPECT_EQ(os_thread_cancel(t), 0);
        }
        // 0 differs from both expected results, 9 and -1, so the wait must have written value.
        int value = 0;
        EXPECT_EQ(os_thread_wait(t, -1, &value), 0);
        EXPECT_EQ(value, c.expected);
        EXPECT_FALSE(g.ended.load());
        EXPECT_EQ(os_thread_release(t), 0);
    }
}

// A size given by the caller wins over the variable, and the variable over the default: with 1M
// set, 512 KiB given stays 512 KiB, while 0 given yields 1048576 bytes and a log line.
TEST_F(OsThreadTest, StackSizeFromCallerEnvironmentOrDefault) {
    struct Case {
        std::optional<std::string> env;
        size_t given;
        size_t expected;
        bool logged;
    } cases[] = {
        {std::nullopt, 0, 256 * 1024, false},
        {"0", 0, 256 * 1024, false},
        {"1M", 512 * 1024, 512 * 1024, false},
        {"1M", 0, 1024 * 1024, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.env.value_or("(unset)") + " given " + std::to_string(c.given));
        EnvScope env("KX_THREAD_STACK_SIZE", c.env);
        LogCapture cap;
        size_t stack = 0;
        os_thread_t* t = os_thread_init(
            "stack",
            [](void* p) {
                pthread_attr_t attr;
                pthread_getattr_np(pthread_self(), &attr);
                pthread_attr_getstacksize(&attr, static_cast<size_t*>(p));
                pthread_attr_destroy(&attr);
                return 0;
            },
            &stack, c.given);
        ASSERT_NE(t, nullptr);
        ASSERT_EQ(os_thread_wait_kill_exit(t, -1, nullptr), 0);
        // The C library may hand a thread a cached stack up to four times
        // the size asked for, whose guard and thread-local block (which a
        // sanitizer's runtime enlarges) count in what it reports. The
        // default of 8 MiB stays far above.
        EXPECT_GE(stack, c.expected);
        // For the 256 KiB default this allows 4 * 256 + 512 = 1536 KiB, and for 1 MiB it allows
        // 4608 KiB, both under 8 MiB.
        EXPECT_LE(stack, 4 * c.expected + 512 * 1024);
        EXPECT_EQ(cap.contains("KX_ENV_STACK_SIZE=1048576"), c.logged);
    }
}

TEST_F(OsThreadTest, OverlongNameIsRefusedAndTheThreadRunsUnnamed) {
    LogCapture cap;
    struct Seen {
        std::string name;
        uint32_t tid = 0;
    } seen;
    // The 300 characters exceed the 256 bytes named in the log line; the thread starts all the
    // same, with an empty name part.
    os_thread_t* t = os_thread_init(
        std::string(300, 'a').c_str(),
        [](void* p) {
            auto* s = static_cast<Seen*>(p);
            char buf[256];
            s->name = os_thread_name_get(buf, sizeof buf);
            s->tid = os_gettid();
            return 0;
        },
        &seen, 0);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(os_thread_wait_kill_exit(t, -1, nullptr), 0);
    EXPECT_TRUE(has_name_form(seen.name, "", std::to_string(seen.tid))) << seen.name;
    EXPECT_TRUE(cap.contains("buf_size=256")) << cap.text();
}

TEST_F(OsThreadTest, NullHandlesAreRefused) {
    EXPECT_EQ(os_thread_wait(nullptr, 0, nullptr), -1);
    EXPECT_EQ(os_thread_release(nullptr), -1);
    EXPECT_EQ(os_thread_cancel(nullptr), -1);
    EXPECT_EQ(os_thread_wait_kill_exit(nullptr, 0, nullptr), -1);
}

using OsThreadDeathTest = ThreadsafeDeathTest;

TEST_F(OsThreadDeathTest, MissingNameOrFunctionIsFatal) {
    // The brackets are escaped because the expected message is matched as a regular expression.
    EXPECT_FATAL(os_thread_init(nullptr, [](void*) { return 0; }, nullptr, 0), "expr\\[name!=NULL\\]: assert failed");
    EXPECT_FATAL(os_thread_init("x", nullptr, nullptr, 0), "expr\\[func!=NULL\\]: assert failed");
}

}  // namespace
