/*
 * Checks the time helpers against the system's own clocks, ids and /proc/uptime, and the
 * arithmetic on os_timespec_t against tables. Clock comparisons depend on reading order: the
 * reference is read first, so the later reading can only be equal or larger. Upper bounds are
 * loose and serve to catch a wrong clock or unit, while sleeps are checked only for being too
 * short. The last test interrupts a sleeping thread with a signal to show that the sleep still
 * runs its full length.
 */
#include "libpal/basic/os_time.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <functional>
#include <thread>

namespace {

// Seconds value of a deadline that means no limit; the nanoseconds are 0 beside it.
constexpr int64_t kFar = INT64_MAX;

TEST(OsTimeTest, Ilog2) {
    struct Case {
        uint32_t x;
        uint32_t want;
    };
    // The result is rounded down, so 1023 gives 9 and 1024 gives 10. Zero has no logarithm and is
    // defined here as 0.
    const Case cases[] = {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 2}, {1023, 9}, {1024, 10}, {0x80000000u, 31},
                          {0xFFFFFFFFu, 31}};
    for (const auto& c : cases) EXPECT_EQ(pl_ilog2(c.x), c.want) << "x=" << c.x;

    struct Case64 {
        uint64_t x;
        uint32_t want;
    };
    // Values from 2^40 upwards fail if only the low 32 bits are looked at; 2^40 - 1 must still
    // round down to 39.
    const Case64 cases64[] = {{0, 0},           {1, 0}, {2, 1}, {1ull << 40, 40}, {(1ull << 40) - 1, 39},
                              {1ull << 63, 63}, {UINT64_MAX, 63}};
    for (const auto& c : cases64) EXPECT_EQ(pl_ilog2_u64(c.x), c.want) << "x=" << c.x;
}

TEST(OsTimeTest, TimespecAddMs) {
    struct Case {
        os_timespec_t in;
        int64_t ms;
        os_timespec_t want;
    };
    // First row: 1500 ms is 1 s and 500000000 ns, the nanoseconds add up to 1100000000, and the
    // carry gives 12 s and 100000000 ns. Only -1 means no limit; another negative value such as
    // -200 is ordinary subtraction.
    const Case cases[] = {
        {{10, 600000000}, 1500, {12, 100000000}},  // carry into seconds
        {{0, 999999999}, 1, {1, 999999}},
        {{5, 0}, 0, {5, 0}},
        {{5, 0}, 999, {5, 999000000}},
        {{5, 1}, 1000, {6, 1}},
        {{5, 123}, -1, {kFar, 0}},                  // no limit
        {{10, 100000000}, -200, {9, 900000000}},    // going back borrows
        {{kFar - 1, 0}, 5000, {kFar, 0}},           // saturates at the far future
    };
    for (const auto& c : cases) {
        os_timespec_t t = c.in;
        os_timespec_add_ms(&t, c.ms);
        EXPECT_EQ(t.sec, c.want.sec) << "ms=" << c.ms;
        EXPECT_EQ(t.nsec, c.want.nsec) << "ms=" << c.ms;
    }
}

TEST(OsTimeTest, DeadlineOnWallClock) {
    os_timespec_t before = {};
    ASSERT_EQ(os_time_realtime(&before), 0);
    os_timespec_t d = {};
    os_timespec_deadline_ms(&d, 1500);
    // The subtraction is signed because d.nsec may be smaller than before.nsec when the deadline
    // has carried into the next second.
    int64_t diff_ns = (d.sec - before.sec) * 1000000000 + (d.nsec - before.nsec);
    EXPECT_GE(diff_ns, 1500ll * 1000000);
    EXPECT_LT(diff_ns, 60ll * 1000000000);  // loose: only checks the clock used

    os_timespec_deadline_ms(&d, -1);
    EXPECT_EQ(d.sec, kFar);
    EXPECT_EQ(d.nsec, 0);
}

TEST(OsTimeTest, ClocksMatchTheSystem) {
    struct timespec sys = {};
    clock_gettime(CLOCK_MONOTONIC, &sys);
    os_timespec_t mono = {};
    ASSERT_EQ(os_clock_gettime(OS_CLOCK_MONOTONIC, &mono), 0);
    EXPECT_GE(mono.sec, sys.tv_sec);
    EXPECT_LT(mono.sec - sys.tv_sec, 5);
    EXPECT_GE(mono.nsec, 0);
    EXPECT_LT(mono.nsec, 1000000000);

    uint64_t ns = os_time_ns();
    uint64_t us = os_time_us();
    uint64_t ms = os_time_ms();
    // ns was read first, so the coarser readings taken after it cannot be smaller once the units
    // match. Reading them in another order would make this fail at random.
    EXPECT_GE(us, ns / 1000);
    EXPECT_GE(ms, ns / 1000000);
    EXPECT_GE(ns, static_cast<uint64_t>(sys.tv_sec) * 1000000000);

    time_t now = time(nullptr);
    int64_t sec = os_time_sec();
    EXPECT_GE(sec, now);
    EXPECT_LT(sec - now, 5);

    os_timeval_t tv = {};
    EXPECT_EQ(os_gettimeofday(&tv), 1);
    EXPECT_GE(tv.sec, sec);
    EXPECT_LT(tv.usec, 1000000u);

    // The sevens are markers: an unknown clock id must return -1 and leave the output as it was.
    os_timespec_t bad = {7, 7};
    EXPECT_EQ(os_clock_gettime(42, &bad), -1);
    EXPECT_EQ(bad.sec, 7);
}

TEST(OsTimeTest, UptimeMatchesProc) {
    double proc_up = 0;
    std::ifstream("/proc/uptime") >> proc_up;
    ASSERT_GT(proc_up, 0);
    uint64_t up = os_uptime_ms();
    EXPECT_EQ(up % 1000, 0u);  // whole seconds
    double diff = static_cast<double>(up) / 1000 - proc_up;
    // Dropping the fraction of a second can cost almost 1 s, and some time passes between the two
    // readings, hence a margin of 2 s.
    EXPECT_GT(diff, -2.0);
    EXPECT_LT(diff, 2.0);
}

TEST(OsTimeTest, Ids) {
    EXPECT_EQ(pl_getpid(), getpid());
    uint32_t main_tid = os_gettid();
    EXPECT_EQ(main_tid, static_cast<uint32_t>(syscall(SYS_gettid)));
    uint32_t other = 0;
    std::thread([&] { other = os_gettid(); }).join();
    EXPECT_NE(other, 0u);
    EXPECT_NE(other, main_tid);
    os_sched_yield();
    os_file_open_prepare();
}

// Sleeps last at least as long as asked (only the lower bound is checked).
TEST(OsTimeTest, SleepsLastAtLeastTheirLength) {
    struct Case {
        const char* name;
        std::function<void()> sleep;
        uint64_t min_ns;
    };
    // A minimum of 0 for the zero and negative lengths asks only that the call returns.
    const Case cases[] = {
        {"msleep 30", [] { os_msleep(30); }, 30000000},
        {"usleep 20000", [] { os_usleep(20000); }, 20000000},
        {"sleep_secs 0.04", [] { os_sleep_secs(0.04); }, 39000000},  // 0.04 * 1000 may truncate to 39
        {"msleep 0", [] { os_msleep(0); }, 0},
        {"msleep -5", [] { os_msleep(-5); }, 0},
        {"sleep 0", [] { os_sleep(0); }, 0},
        {"sleep_secs -1", [] { os_sleep_secs(-1.0); }, 0},
    };
    for (const auto& c : cases) {
        uint64_t t0 = os_time_ns();
        c.sleep();
        EXPECT_GE(os_time_ns() - t0, c.min_ns) << c.name;
    }
}

// Global because a signal handler gets nothing but the signal number, and atomic because it runs
// on another thread than the one that reads it.
std::atomic<int> g_signals{0};
void count_signal(int) { g_signals.fetch_add(1); }

TEST(OsTimeTest, SleepResumesAfterSignal) {
    struct sigaction sa = {}, old = {};
    sa.sa_handler = count_signal;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
    g_signals = 0;

    std::atomic<bool> started{false};
    uint64_t slept_ns = 0;
    std::thread sleeper([&] {
        started = true;
        // The clock is read inside the sleeping thread, so the time needed to start the thread
        // does not count towards the 120 ms.
        uint64_t t0 = os_time_ns();
        os_msleep(120);
        slept_ns = os_time_ns() - t0;
    });
    while (!started) std::this_thread::yield();
    // 30 ms into a sleep of 120 ms the signal should land in the middle, leaving a remainder that
    // the sleep has to resume.
    os_msleep(30);
    pthread_kill(sleeper.native_handle(), SIGUSR1);
    sleeper.join();
    // Restored only after the join: under the default action a SIGUSR1 delivered late would end
    // the process.
    sigaction(SIGUSR1, &old, nullptr);

    EXPECT_EQ(g_signals.load(), 1);
    EXPECT_GE(slept_ns, 120u * 1000000);
}

}  // namespace
