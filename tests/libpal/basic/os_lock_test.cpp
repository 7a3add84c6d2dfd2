/*
 * Exercises the mutex and pcond_t calls through their return codes. A mutex call gives 1 when it
 * acts on the lock, and 0 when the pointer is null or the lock is already held. pcond_wait gives 0
 * for a consumed signal and -2 for a time-out. A signal stays in the signalled field until a wait
 * consumes it or a reset drops it, so the tests can signal before, during or after the start of a
 * wait. The failure test runs in a child process because it swaps the allocation hooks.
 */
#include "libpal/basic/os_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include "libpal/basic/os_time.h"
#include "libpal/basic/pl_alloc.h"
#include "support/alloc_hooks.h"

namespace {

bool aligned_for(const void* p, size_t align) {
    return reinterpret_cast<uintptr_t>(p) % align == 0;
}

TEST(OsLockTest, MutexCallsAcceptNull) {
    EXPECT_EQ(mutex_lock(nullptr), 0);
    EXPECT_EQ(mutex_unlock(nullptr), 0);
    EXPECT_EQ(mutex_trylock(nullptr), 0);
    EXPECT_EQ(mutex_init(nullptr), 0);
    mutex_destroy(nullptr);
    mutex_free(nullptr);
}

TEST(OsLockTest, MutexLockUnlockTrylock) {
    os_mutex_t* m = mutex_malloc();
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(aligned_for(m, alignof(os_mutex_t)));

    EXPECT_EQ(mutex_lock(m), 1);
    // Held: another thread cannot take it at once.
    int other = -1;
    // Joining at once makes the attempt finish while this thread still holds m, and makes the
    // plain int other readable without a race.
    std::thread([&] { other = mutex_trylock(m); }).join();
    EXPECT_EQ(other, 0);
    EXPECT_EQ(mutex_unlock(m), 1);

    std::thread([&] {
        other = mutex_trylock(m);
        // The thread that took the lock has to release it itself, and m must be unlocked before
        // mutex_free.
        if (other == 1) mutex_unlock(m);
    }).join();
    EXPECT_EQ(other, 1);
    mutex_free(m);
}

TEST(OsLockTest, MutexInCallerMemory) {
    os_mutex_t m;
    // Here 0 means success, unlike lock, trylock and unlock, where success is 1.
    EXPECT_EQ(mutex_init(&m), 0);
    EXPECT_EQ(mutex_trylock(&m), 1);
    EXPECT_EQ(mutex_unlock(&m), 1);
    mutex_destroy(&m);
}

TEST(OsLockTest, MutexSerialisesCounter) {
    os_mutex_t* m = mutex_malloc();
    ASSERT_NE(m, nullptr);
    constexpr int kThreads = 4;
    constexpr int kRounds = 5000;
    long counter = 0;  // plain on purpose: only the mutex protects it
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                mutex_lock(m);
                ++counter;
                mutex_unlock(m);
            }
        });
    }
    for (auto& t : threads) t.join();
    // 4 threads times 5000 rounds gives 20000; an increment lost to a race would leave the sum
    // lower.
    EXPECT_EQ(counter, static_cast<long>(kThreads) * kRounds);
    mutex_free(m);
}

TEST(OsLockTest, PcondNewIsClearAndAligned) {
    pcond_t* c = pcond_new();
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(aligned_for(c, alignof(pcond_t)));
    EXPECT_NE(c->lock, nullptr);
    EXPECT_EQ(c->signalled, 0);
    pcond_free(c);
}

TEST(OsLockTest, SignalBeforeWaitIsKeptOnce) {
    pcond_t* c = pcond_new();
    ASSERT_NE(c, nullptr);
    // Several signals before a wait count as one.
    EXPECT_EQ(pcond_signal(c), 0);
    EXPECT_EQ(pcond_signal(c), 0);
    EXPECT_EQ(pcond_signal(c), 0);

    uint64_t t0 = os_time_ms();
    EXPECT_EQ(pcond_wait(c, 5000), 0);
    EXPECT_LT(os_time_ms() - t0, 5000u);  // did not wait for the time-out
    EXPECT_EQ(c->signalled, 0);

    // Nanoseconds make the lower bound exact. Truncated milliseconds could show 10 for a wait from
    // 0.95 to 10.05 ms, which lasted only 9.1 ms.
    uint64_t n0 = os_time_ns();
    EXPECT_EQ(pcond_wait(c, 10), -2);
    EXPECT_GE(os_time_ns() - n0, 10u * 1000000);
    pcond_free(c);
}

TEST(OsLockTest, ResetDropsPendingSignal) {
    pcond_t* c = pcond_new();
    ASSERT_NE(c, nullptr);
    pcond_signal(c);
    EXPECT_EQ(pcond_reset(c), 0);
    EXPECT_EQ(pcond_wait(c, 10), -2);
    // A time-out of 0 is a poll: with nothing pending it reports the same -2.
    EXPECT_EQ(pcond_wait(c, 0), -2);
    pcond_free(c);
}

TEST(OsLockTest, UnlimitedWaitEndsOnSignalFromAnotherThread) {
    pcond_t* c = pcond_new();
    ASSERT_NE(c, nullptr);
    std::atomic<bool> started{false};
    auto waiter = std::async(std::launch::async, [&] {
        started = true;
        // The limit -1 means wait without a time-out, so only a signal can end this call.
        return pcond_wait(c, -1);
    });
    while (!started) std::this_thread::yield();
    os_msleep(20);  // give it time to block; correctness does not depend on it
    pcond_signal(c);

    // The result is recorded before the rescue signal, because waiter.get() would otherwise block
    // for good on a waiter that missed the first one.
    bool done = waiter.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    if (!done) pcond_signal(c);  // unblock a faulty waiter so the test ends
    EXPECT_TRUE(done);
    EXPECT_EQ(waiter.get(), 0);
    pcond_free(c);
}

TEST(OsLockTest, OneSignalReleasesOneWaiter) {
    pcond_t* c = pcond_new();
    ASSERT_NE(c, nullptr);
    auto wait = [c] { return pcond_wait(c, 150); };
    auto a = std::async(std::launch::async, wait);
    auto b = std::async(std::launch::async, wait);
    pcond_signal(c);
    int ra = a.get();
    int rb = b.get();
    // Whether the signal came before or during the waits, exactly one of them
    // consumes it and the other times out.
    EXPECT_TRUE((ra == 0 && rb == -2) || (ra == -2 && rb == 0)) << "ra=" << ra << " rb=" << rb;
    pcond_free(c);
}

TEST(OsLockTest, PcondNewFreesWhatItMadeOnFailure) {
    // Allocation hooks are process-wide: replace them in a child. The leak
    // checker of the test build runs at its exit and reports anything left
    // behind.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            int bad = 0;
            using alloc_hooks::AllocLimit;
            using alloc_hooks::Reallocs;
            for (int allowed = 0; allowed < 2; ++allowed) {
                pcond_t* c;
                {
                    // The limit covers only the call under test and is lifted before the result is
                    // examined. With 0 or 1 allocations allowed pcond_new must return null, so a
                    // failure of the first and of a later allocation are both covered.
                    AllocLimit limit(allowed, Reallocs::let_through);
                    c = pcond_new();
                }
                if (c) {
                    // The count becomes the exit code of the child, so a single unexpected success
                    // fails the test.
                    bad++;
                    pcond_free(c);
                }
            }
            os_mutex_t* m;
            {
                AllocLimit limit(0, Reallocs::let_through);
                m = mutex_malloc();
            }
            if (m) bad++;
            mutex_free(m);
            exit(bad);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
