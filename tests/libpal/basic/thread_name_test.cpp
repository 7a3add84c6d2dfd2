#define LOG_TAG "pal"
#include "libpal/basic/thread_name.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "libpal/basic/os_time.h"
#include "libpal/basic/pl_alloc.h"
#include "liblog/liblog.h"
#include "support/death_test.h"
#include "support/log_capture.h"
#include "support/thread_probe.h"
#include "support/watchdog.h"

namespace {

// The kernel's name of a thread of this process.
std::string kernel_name(uint32_t tid) {
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(f, name);
    return name;
}

std::string name_get() {
    char buf[256];
    return os_thread_name_get(buf, sizeof buf);
}

class ThreadNameTest : public ::testing::Test {
protected:
    // The test runner's thread creates the registry, as the main thread of
    // the daemon does, before any other thread names itself.
    void SetUp() override { ASSERT_EQ(os_thread_name_init(), 0); }
};

TEST_F(ThreadNameTest, NamedThreadShowsNameSuffixAndIdUntilDeleted) {
    struct Case {
        const char* name;
        bool kernel_takes_it;  // "<name>_xxxx" is shorter than 16 bytes
    } cases[] = {
        {"listen", true},
        {"kxp_cli", true},
        {"check_timer", false},  // 16 bytes with its suffix
        {"phash_thread_pool_3", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::thread([&c] {
            const uint32_t tid = os_gettid();
            const std::string id = std::to_string(tid);
            const std::string before = kernel_name(tid);
            EXPECT_EQ(name_get(), id);
            EXPECT_FALSE(os_thread_name_registered());

            ASSERT_EQ(os_thread_name_set(c.name), 0);
            EXPECT_TRUE(os_thread_name_registered());
            const std::string shown = name_get();
            EXPECT_TRUE(has_name_form(shown, c.name, id)) << shown;
            const std::string registered = shown.substr(0, shown.size() - id.size() - 1);
            EXPECT_EQ(kernel_name(tid), c.kernel_takes_it ? registered : before);

            EXPECT_EQ(os_thread_name_del(), 0);
            EXPECT_EQ(name_get(), id);
            EXPECT_FALSE(os_thread_name_registered());
        }).join();
    }
}

TEST_F(ThreadNameTest, MainThreadKeepsItsKernelName) {
    const uint32_t tid = os_gettid();
    const std::string before = kernel_name(tid);
    ASSERT_EQ(os_thread_name_set("main"), 0);
    EXPECT_TRUE(has_name_form(name_get(), "main", std::to_string(tid))) << name_get();
    EXPECT_EQ(kernel_name(tid), before);
    os_thread_name_del();
}

TEST_F(ThreadNameTest, RenamingReplacesTheEntry) {
    std::thread([] {
        os_thread_name_set("first");
        os_thread_name_set("second");
        EXPECT_EQ(name_get().rfind("second_", 0), 0u) << name_get();
        os_thread_name_del();
    }).join();
}

TEST_F(ThreadNameTest, TextBeyond256BytesIsRegisteredEmpty) {
    LogCapture cap;
    std::thread([] {
        const std::string id = std::to_string(os_gettid());
        EXPECT_EQ(os_thread_name_set(std::string(251, 'n').c_str()), 0);
        EXPECT_EQ(name_get(), "_" + id);
        os_thread_name_del();
    }).join();
    EXPECT_TRUE(cap.contains("buf_size=256")) << cap.text();
}

TEST_F(ThreadNameTest, SmallBufferGetsRefusedNotOverrun) {
    LogCapture cap;
    std::thread([] {
        os_thread_name_set("listen");
        char buf[8];
        memset(buf, 'x', sizeof buf);
        os_thread_name_get(buf, sizeof buf);
        EXPECT_EQ(buf[0], '\0');
        os_thread_name_del();
    }).join();
}

TEST_F(ThreadNameTest, LogLinesCarryTheThreadName) {
    LogCapture cap;
    log2_ctx_t* ctx = log2_get_ctx(nullptr);
    const uint32_t saved = ctx->flags.load();
    ctx->flags = LOG_FLAG_TID_NAME;
    std::string shown;
    std::thread([&shown] {
        os_thread_name_set("listen");
        shown = name_get();
        log2_printf(nullptr, LOG_INFO, "pal", __FILE__, __LINE__, __func__, "hello\n");
        os_thread_name_del();
    }).join();
    ctx->flags = saved;
    EXPECT_TRUE(has_name_form(shown, "listen", shown.substr(shown.rfind('_') + 1))) << shown;
    EXPECT_TRUE(cap.contains("[" + shown + "] hello")) << cap.text();
}

// Each thread changes only its own entry; readers and writers share the map.
TEST_F(ThreadNameTest, ManyThreadsNameThemselvesAtOnce) {
    Watchdog dog(20);
    std::vector<std::thread> threads;
    std::atomic<int> bad{0};
    for (int i = 0; i < 16; i++) {
        threads.emplace_back([i, &bad] {
            const std::string name = "w" + std::to_string(i);
            for (int round = 0; round < 200; round++) {
                os_thread_name_set(name.c_str());
                if (name_get().rfind(name + "_", 0) != 0) bad++;
                os_thread_name_del();
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(bad.load(), 0);
}

using ThreadNameExitDeathTest = ThreadsafeDeathTest;

// Closing the registry is for good: it runs in a child process. Threads
// that name themselves, read and end while it closes must not fault; after
// it only bare ids are shown.
TEST_F(ThreadNameExitDeathTest, ClosedRegistryShowsBareIdsAndRecordsNothing) {
    auto body = [] {
        if (os_thread_name_init() != 0) _exit(2);
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; i++) {
            threads.emplace_back([&stop] {
                while (!stop.load()) {
                    os_thread_name_set("busy");
                    char buf[64];
                    os_thread_name_get(buf, sizeof buf);
                    os_thread_name_del();
                }
            });
        }
        os_msleep(5);
        os_thread_name_exit();
        stop = true;
        for (auto& t : threads) t.join();
        os_thread_name_exit();  // a second close does nothing
        const std::string id = std::to_string(os_gettid());
        if (os_thread_name_set("late") != 0) _exit(3);
        if (name_get() != id) _exit(4);
        _exit(0);
    };
    EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
}

// Allocations of the threads that arm it are refused and logged, as the
// platform's own allocator logs a failed malloc.
thread_local bool t_refuse_alloc = false;

void* refusing_malloc(size_t size) {
    if (!t_refuse_alloc) return std::malloc(size);
    log_error("size=%zu malloc failed\n", size);
    return nullptr;
}

void* refusing_realloc(void* block, size_t size) {
    if (!t_refuse_alloc) return std::realloc(block, size);
    log_error("ptr=%p size=%zu realloc failed\n", block, size);
    return nullptr;
}

// A thread names itself while every allocation it makes fails and logs, and
// other threads log at the same time: the logger names each thread in its
// lines, so a name kept under a lock that naming holds across an allocation
// would make a thread wait for itself, or two threads for each other. All
// threads must end (the watchdog ends a hung child, which fails the test),
// and the names stay right.
TEST_F(ThreadNameExitDeathTest, RefusedAllocationWhileNamingDoesNotDeadlock) {
    auto body = [] {
        Watchdog dog(30);
        log2_get_ctx(nullptr)->console_on = 0;
        pl_malloc_init(refusing_malloc, refusing_realloc, [](void* p) { std::free(p); });
        std::atomic<bool> stop{false};
        std::atomic<int> bad{0};
        std::vector<std::thread> loggers;
        for (int i = 0; i < 4; i++) {
            loggers.emplace_back([&stop] {
                os_thread_name_set("logger");
                while (!stop.load()) log_error("busy line\n");
                os_thread_name_del();
            });
        }
        std::vector<std::thread> namers;
        for (int i = 0; i < 8; i++) {
            namers.emplace_back([i, &bad] {
                const std::string name = "n" + std::to_string(i);
                for (int round = 0; round < 100; round++) {
                    t_refuse_alloc = true;
                    os_thread_name_set(name.c_str());
                    log_error("named while short of memory\n");
                    const std::string shown = name_get();
                    t_refuse_alloc = false;
                    if (shown.rfind(name + "_", 0) != 0) bad++;
                    os_thread_name_del();
                }
            });
        }
        for (auto& t : namers) t.join();
        stop = true;
        for (auto& t : loggers) t.join();
        _exit(bad.load() == 0 ? 0 : 5);
    };
    EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
}

// A thread that names itself before the main thread ever did still gets
// its kernel name (the registry is made by whichever thread comes first).
TEST_F(ThreadNameExitDeathTest, FirstNamedThreadIsNotTakenForTheMainThread) {
    auto body = [] {
        std::string kernel;
        std::thread t([&] {
            os_thread_name_set("early");
            kernel = kernel_name(os_gettid());
        });
        t.join();
        std::exit(kernel.rfind("early_", 0) == 0 ? 0 : 1);
    };
    EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
