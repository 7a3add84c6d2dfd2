#include "libpal/tframe/thread_pool.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "libpal/basic/os_time.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/thread_name.h"
#include "libpal/memory/mem_acct.h"
#include "libpal/os/os_cpu_mem.h"
#include "liblog/liblog.h"
#include "support/alloc_hooks.h"
#include "support/log_capture.h"
#include "support/thread_probe.h"
#include "support/watchdog.h"

namespace {

// The process-wide logger is made before any test starts threads that log
// (its first creation is not meant to race with concurrent first use).
class LoggerFirst : public ::testing::Environment {
public:
    void SetUp() override { log2_get_ctx(nullptr); }
};
const ::testing::Environment* const kLoggerFirst = ::testing::AddGlobalTestEnvironment(new LoggerFirst);

struct PoolDeleter {
    void operator()(thread_pool_t* p) const { thread_ctx_exit(p); }
};
using Pool = std::unique_ptr<thread_pool_t, PoolDeleter>;

Pool make_pool(uint32_t count, const char* name) {
    thread_pool_conf_t conf = {count, name, nullptr};
    return Pool(thread_pool_init(&conf));
}

// The calling thread's registered name up to its "_xxxx_<tid>" suffix.
std::string thread_base_name() {
    char buf[300];
    std::string s = os_thread_name_get(buf, sizeof buf);
    for (int i = 0; i < 2; i++) {
        const size_t at = s.rfind('_');
        if (at == std::string::npos) return s;
        s.resize(at);
    }
    return s;
}

// Records the worker each task ran on.
struct Trace {
    std::mutex mu;
    std::vector<std::string> workers;
    std::atomic<int> runs{0};
    static void task(void* arg) {
        auto* t = static_cast<Trace*>(arg);
        {
            std::lock_guard<std::mutex> g(t->mu);
            t->workers.push_back(thread_base_name());
        }
        t->runs++;
    }
};

void count_task(void* arg) { static_cast<std::atomic<int>*>(arg)->fetch_add(1); }

// A task that holds its worker until released.
struct Gate {
    std::atomic<bool> entered{false};
    std::atomic<bool> open{false};
    std::atomic<bool> left{false};
    static void task(void* arg) {
        auto* g = static_cast<Gate*>(arg);
        g->entered = true;
        while (!g->open) os_msleep(1);
        g->left = true;
    }
};

}  // namespace

TEST(ThreadPoolTest, TasksRotateStartingWithWorkerOne) {
    Watchdog wd(10);
    struct Case {
        uint32_t count;
        std::vector<std::string> order;
    } cases[] = {
        {4, {"rot_1", "rot_2", "rot_3", "rot_0", "rot_1", "rot_2", "rot_3", "rot_0"}},
        {1, {"rot_0", "rot_0", "rot_0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        Pool pool = make_pool(c.count, "rot");
        ASSERT_TRUE(pool);
        EXPECT_EQ(thread_pool_get_count(pool.get()), c.count);
        // One task at a time, so that the order of runs is the order of
        // submission.
        Trace trace;
        for (size_t i = 0; i < c.order.size(); i++) {
            ASSERT_EQ(thead_ctx_create(pool.get(), Trace::task, &trace), 0);
            ASSERT_EQ(thread_pool_wait_idle(pool.get(), 5000), 0);
        }
        EXPECT_EQ(trace.workers, c.order);
    }
}

TEST(ThreadPoolTest, CountZeroTakesTheProcessorCount) {
    Watchdog wd(10);
    thread_pool_conf_t conf = {0, "auto", nullptr};
    Pool pool(thread_pool_init(&conf));
    ASSERT_TRUE(pool);
    EXPECT_EQ(conf.count, os_cpu_count());
    EXPECT_EQ(thread_pool_get_count(pool.get()), os_cpu_count());
    // Every worker is named after the pool and its index.
    Trace trace;
    for (uint32_t i = 0; i < conf.count; i++) ASSERT_EQ(thead_ctx_create(pool.get(), Trace::task, &trace), 0);
    ASSERT_EQ(thread_pool_wait_idle(pool.get(), 5000), 0);
    std::vector<std::string> names = trace.workers;
    std::sort(names.begin(), names.end());
    std::vector<std::string> want;
    for (uint32_t i = 0; i < conf.count; i++) want.push_back("auto_" + std::to_string(i));
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names, want);
}

TEST(ThreadPoolTest, WaitIdleSeesEveryTaskFinished) {
    Watchdog wd(10);
    Pool pool = make_pool(3, "idle");
    ASSERT_TRUE(pool);
    EXPECT_EQ(thread_pool_wait_idle(pool.get(), 1000), 0);  // never fed
    std::atomic<int> done{0};
    for (int round = 0; round < 20; round++) {
        for (int i = 0; i < 50; i++) ASSERT_EQ(thead_ctx_create(pool.get(), count_task, &done), 0);
        ASSERT_EQ(thread_pool_wait_idle(pool.get(), -1), 0);
        EXPECT_EQ(done.load(), (round + 1) * 50);
        EXPECT_EQ(thread_pool_pending(pool.get()), 0u);
    }
    // A NULL function is a task too.
    ASSERT_EQ(thead_ctx_create(pool.get(), nullptr, nullptr), 0);
    EXPECT_EQ(thread_pool_wait_idle(pool.get(), 5000), 0);
}

TEST(ThreadPoolTest, WaitIdleTimesOutWhileATaskRuns) {
    Watchdog wd(10);
    Pool pool = make_pool(2, "busy");
    ASSERT_TRUE(pool);
    Gate gate;
    ASSERT_EQ(thead_ctx_create(pool.get(), Gate::task, &gate), 0);
    std::atomic<int> done{0};
    ASSERT_EQ(thead_ctx_create(pool.get(), count_task, &done), 0);
    EXPECT_EQ(thread_pool_wait_idle(pool.get(), 30), -2);
    EXPECT_GE(thread_pool_pending(pool.get()), 1u);
    gate.open = true;
    EXPECT_EQ(thread_pool_wait_idle(pool.get(), 5000), 0);
    EXPECT_EQ(done.load(), 1);
}

// Tasks still queued when the pool stops are dropped without running.
TEST(ThreadPoolTest, ExitDropsQueuedTasks) {
    Watchdog wd(10);
    LogCapture cap;
    thread_pool_conf_t conf = {1, "drop", nullptr};
    thread_pool_t* pool = thread_pool_init(&conf);
    ASSERT_TRUE(pool);
    Gate gate;
    std::atomic<int> done{0};
    ASSERT_EQ(thead_ctx_create(pool, Gate::task, &gate), 0);
    for (int i = 0; i < 5; i++) ASSERT_EQ(thead_ctx_create(pool, count_task, &done), 0);
    while (!gate.entered) os_msleep(1);
    // The shut-down names the worker after clearing the run flags; the gate
    // opens then, and the worker ends after the task it runs.
    std::thread opener([&] {
        while (!cap.contains("[drop_0]")) os_msleep(1);
        gate.open = true;
    });
    EXPECT_EQ(thread_ctx_exit(pool), 0);
    opener.join();
    EXPECT_TRUE(gate.left);
    EXPECT_EQ(done.load(), 0);
}

// Every allocation of the creation fails in turn: the creation gives NULL
// and frees what it made (LeakSanitizer checks at exit), stopping the
// workers it had started; or it succeeds and the pool works.
TEST(ThreadPoolTest, FailedCreationFreesWhatItMade) {
    Watchdog wd(30);
    LogCapture cap;  // the allocation failures log
    int failures = 0;
    bool worked = false;
    // Installed once: no thread of a pool is running while the hooks change.
    alloc_hooks::AllocHooks hooks;
    for (long k = 0; k < 200 && !worked; k++) {
        hooks.fail_nth(k + 1);
        thread_pool_conf_t conf = {3, "fail", nullptr};
        thread_pool_t* pool = thread_pool_init(&conf);
        hooks.disarm();
        if (!pool) {
            failures++;
            continue;
        }
        std::atomic<int> done{0};
        for (int i = 0; i < 6; i++) EXPECT_EQ(thead_ctx_create(pool, count_task, &done), 0);
        EXPECT_EQ(thread_pool_wait_idle(pool, 5000), 0);
        EXPECT_EQ(done.load(), 6);
        thread_ctx_exit(pool);
        worked = true;
    }
    EXPECT_TRUE(worked);
    EXPECT_GE(failures, 8);  // pool, workers, event, queues and thread starts all failed once
    EXPECT_TRUE(cap.contains("malloc workq failed!"));
}

// Several pools fed from several threads (one feeder per pool), their
// workers' tasks touching shared counters: ThreadSanitizer checks the
// hand-overs.
TEST(ThreadPoolTest, ParallelPoolsStayConsistent) {
    Watchdog wd(20);
    constexpr int kPools = 3;
    constexpr int kTasks = 400;
    std::atomic<int> done{0};
    std::vector<std::thread> feeders;
    for (int p = 0; p < kPools; p++) {
        feeders.emplace_back([&, p] {
            Pool pool = make_pool(static_cast<uint32_t>(p + 1), "feed");
            ASSERT_TRUE(pool);
            for (int i = 0; i < kTasks; i++) {
                ASSERT_EQ(thead_ctx_create(pool.get(), count_task, &done), 0);
                if (i % 97 == 0) {
                    EXPECT_EQ(thread_pool_wait_idle(pool.get(), 5000), 0);
                }
            }
            EXPECT_EQ(thread_pool_wait_idle(pool.get(), 5000), 0);
        });
    }
    for (auto& f : feeders) f.join();
    EXPECT_EQ(done.load(), kPools * kTasks);
}

// A worker still running its task when the bounded wait ends is left to
// finish: the pool's memory that it uses stays valid until it has ended
// (AddressSanitizer would report a use after free), and the tasks behind it
// never run.
TEST(ThreadPoolTest, AbandonedWorkerFinishesOnLiveMemory) {
    Watchdog wd(20);
    const std::set<uint32_t> threads_before = task_ids();
    thread_pool_conf_t conf = {1, "slow", nullptr};
    thread_pool_t* pool = thread_pool_init(&conf);
    ASSERT_TRUE(pool);
    Gate gate;
    std::atomic<int> done{0};
    ASSERT_EQ(thead_ctx_create(pool, Gate::task, &gate), 0);
    ASSERT_EQ(thead_ctx_create(pool, count_task, &done), 0);
    while (!gate.entered) os_msleep(1);
    EXPECT_EQ(thread_ctx_exit(pool), 0);  // gives up on the worker after 1000 ms
    EXPECT_FALSE(gate.left);
    gate.open = true;
    // The worker has ended (and the kernel has let its thread go).
    while (tasks_since(threads_before) > 0) os_msleep(1);
    EXPECT_TRUE(gate.left);
    EXPECT_EQ(done.load(), 0);
}

// ---- shared pools and task groups ------------------------------------------------------

namespace {

// A task of a group that counts and marks itself done.
struct GroupTask {
    thread_pool_group_t* group;
    std::atomic<int>* done;
    static void task(void* arg) {
        auto* t = static_cast<GroupTask*>(arg);
        t->done->fetch_add(1);
        thread_pool_group_done(t->group);
    }
};

struct GroupDeleter {
    void operator()(thread_pool_group_t* g) const { thread_pool_group_free(g); }
};
using Group = std::unique_ptr<thread_pool_group_t, GroupDeleter>;

}  // namespace

// One pool per name for the whole process, one worker per processor; a new
// one once they are stopped.
TEST(ThreadPoolTest, SharedPoolIsOnePerName) {
    Watchdog wd(20);
    thread_pool_shared_exit();  // none left over from other tests
    // The threads of this case, counted by their ids: those of earlier
    // cases may still be leaving the kernel's list meanwhile.
    const std::set<uint32_t> threads_before = task_ids();
    thread_pool_t* a = thread_pool_shared("tp_shared_a");
    ASSERT_TRUE(a);
    EXPECT_EQ(thread_pool_shared("tp_shared_a"), a);
    EXPECT_EQ(thread_pool_get_count(a), os_cpu_count());
    thread_pool_t* b = thread_pool_shared("tp_shared_b");
    ASSERT_TRUE(b);
    EXPECT_NE(a, b);
    // Many feeders at once, each waiting for its own tasks only.
    std::vector<std::thread> feeders;
    std::atomic<int> done{0};
    for (int f = 0; f < 8; f++) {
        feeders.emplace_back([&] {
            Group g(thread_pool_group_new());
            ASSERT_TRUE(g);
            std::vector<GroupTask> tasks(200, GroupTask{g.get(), &done});
            for (GroupTask& t : tasks) {
                thread_pool_group_add(g.get());
                if (thead_ctx_create(thread_pool_shared("tp_shared_a"), GroupTask::task, &t) != 0) GroupTask::task(&t);
            }
            EXPECT_EQ(thread_pool_group_wait(g.get(), -1), 0);
            EXPECT_EQ(thread_pool_group_pending(g.get()), 0u);
        });
    }
    for (auto& f : feeders) f.join();
    EXPECT_EQ(done.load(), 8 * 200);
    // The two pools' workers stay; the feeders, joined, leave the list
    // (the kernel may list an ended thread a little longer).
    const size_t workers = 2 * os_cpu_count();
    while (tasks_since(threads_before) > workers) os_msleep(1);
    EXPECT_EQ(tasks_since(threads_before), workers);
    thread_pool_shared_exit();
    while (tasks_since(threads_before) > 0) os_msleep(1);
    thread_pool_t* again = thread_pool_shared("tp_shared_a");
    ASSERT_TRUE(again);
    EXPECT_EQ(thread_pool_get_count(again), os_cpu_count());
    thread_pool_shared_exit();
}

// A shared pool's workers are the process's own, whoever needs the pool
// first: each task works for the account of the thread that queued it (a
// task queued by no account's thread counts to nobody), on every worker,
// and what the pool itself holds counts to no one.
constexpr size_t kProbeBytes = 256u << 10;

TEST(ThreadPoolTest, SharedPoolTasksWorkForTheirPostersAccount) {
    Watchdog wd(20);
    mem_acct_t* first = mem_acct_of("tp-acct-first");
    mem_acct_t* second = mem_acct_of("tp-acct-second");
    ASSERT_TRUE(first && second);
    const uint64_t first_before = mem_acct_held(first);
    thread_pool_t* pool = nullptr;
    {
        const mem_acct_scope as(first);
        pool = thread_pool_shared("tp_shared_acct");
    }
    ASSERT_TRUE(pool);
    struct Probe {
        thread_pool_group_t* group = nullptr;
        mem_acct_t* seen = nullptr;
        void* block = nullptr;
        static void task(void* arg) {
            auto* p = static_cast<Probe*>(arg);
            p->seen = mem_acct_current();
            p->block = malloc(kProbeBytes);
            if (p->block) memset(p->block, 1, kProbeBytes);
            thread_pool_group_done(p->group);
        }
    };
    Group g(thread_pool_group_new());
    ASSERT_TRUE(g);
    // Twice as many tasks as workers: every worker runs some.
    const size_t n = 2 * thread_pool_get_count(pool);
    for (mem_acct_t* poster : {first, second, first, static_cast<mem_acct_t*>(nullptr)}) {
        SCOPED_TRACE(poster ? mem_acct_name(poster) : "nobody");
        const uint64_t held_before = mem_acct_held(poster);
        std::vector<Probe> probes(n);
        {
            const mem_acct_scope as(poster);
            for (Probe& p : probes) {
                p.group = g.get();
                thread_pool_group_add(g.get());
                ASSERT_EQ(thead_ctx_create(pool, Probe::task, &p), 0);
            }
        }
        ASSERT_EQ(thread_pool_group_wait(g.get(), -1), 0);
        for (const Probe& p : probes) {
            EXPECT_EQ(p.seen, poster);
            ASSERT_TRUE(p.block);
        }
        if (poster) {
            EXPECT_GE(mem_acct_held(poster), held_before + n * kProbeBytes);
        }
        if (poster != first) {
            EXPECT_LT(mem_acct_held(first), first_before + kProbeBytes);
        }
        for (Probe& p : probes) free(p.block);
        EXPECT_LT(mem_acct_held(poster), held_before + kProbeBytes);
    }
    // The pool's workers, queues and records are not the first user's.
    EXPECT_LT(mem_acct_held(first), first_before + 4096);
    thread_pool_shared_exit();
}

// A group's wait is for its own tasks: it returns while another caller's
// task still holds a worker, and gives -2 when none of its tasks finishes
// within the time given (here, queued behind that task).
TEST(ThreadPoolTest, GroupWaitsForItsOwnTasksOnly) {
    Watchdog wd(20);
    Pool pool = make_pool(2, "grp");
    ASSERT_TRUE(pool);
    Gate gate;
    ASSERT_EQ(thead_ctx_create(pool.get(), Gate::task, &gate), 0);  // worker 1
    while (!gate.entered) os_msleep(1);
    Group g(thread_pool_group_new());
    ASSERT_TRUE(g);
    std::atomic<int> done{0};
    GroupTask first{g.get(), &done};
    thread_pool_group_add(g.get());
    ASSERT_EQ(thead_ctx_create(pool.get(), GroupTask::task, &first), 0);  // worker 0
    EXPECT_EQ(thread_pool_group_wait(g.get(), -1), 0);
    EXPECT_EQ(thread_pool_wait_idle(pool.get(), 20), -2);  // the pool is not idle
    GroupTask second{g.get(), &done};
    thread_pool_group_add(g.get());
    ASSERT_EQ(thead_ctx_create(pool.get(), GroupTask::task, &second), 0);  // worker 1, behind the gate
    EXPECT_EQ(thread_pool_group_wait(g.get(), 30), -2);
    EXPECT_EQ(thread_pool_group_pending(g.get()), 1u);
    gate.open = true;
    EXPECT_EQ(thread_pool_group_wait(g.get(), -1), 0);
    EXPECT_EQ(done.load(), 2);
}

// A task may hand its work on to its own pool (it does not wait for it);
// a group's caller may keep at most a few of its tasks pending.
TEST(ThreadPoolTest, PassOnFromAWorkerAndAWindowOfTasks) {
    Watchdog wd(20);
    Pool pool = make_pool(1, "pass");
    ASSERT_TRUE(pool);
    struct Relay {
        thread_pool_t* pool;
        std::atomic<int> hops{0};
        int refused = 0;
        static void task(void* arg) {
            auto* r = static_cast<Relay*>(arg);
            if (++r->hops == 5) return;
            if (thead_ctx_create(r->pool, task, r) != 0) r->refused++;
            if (thread_pool_pass_on(r->pool, task, r) != 0) r->hops = 100;
        }
    } relay{pool.get()};
    ASSERT_EQ(thead_ctx_create(pool.get(), Relay::task, &relay), 0);
    while (relay.hops < 5) os_msleep(1);
    ASSERT_EQ(thread_pool_wait_idle(pool.get(), -1), 0);
    EXPECT_EQ(relay.hops.load(), 5);
    EXPECT_EQ(relay.refused, 4);

    Gate gate;
    Group g(thread_pool_group_new());
    std::atomic<int> done{0};
    std::vector<GroupTask> tasks(3, GroupTask{g.get(), &done});
    ASSERT_EQ(thead_ctx_create(pool.get(), Gate::task, &gate), 0);
    for (GroupTask& t : tasks) {
        thread_pool_group_add(g.get());
        ASSERT_EQ(thead_ctx_create(pool.get(), GroupTask::task, &t), 0);
    }
    EXPECT_EQ(thread_pool_group_wait_most(g.get(), 3, 0), 0);
    EXPECT_EQ(thread_pool_group_wait_most(g.get(), 2, 30), -2);
    gate.open = true;
    EXPECT_EQ(thread_pool_group_wait_most(g.get(), 2, -1), 0);
    EXPECT_EQ(thread_pool_group_wait(g.get(), -1), 0);
    EXPECT_EQ(done.load(), 3);
}

// A task that works through a stream in pieces keeps its worker while no
// other task waits for one (no hand-over, one task run), and takes turns as
// soon as one does: the waiting task runs between its pieces. Waiting tasks
// are counted until a worker takes them.
TEST(ThreadPoolTest, TakingTurnsOnlyWhenAnotherTaskWaits) {
    Watchdog wd(20);
    Pool pool = make_pool(1, "turns");
    ASSERT_TRUE(pool);
    struct Stream {
        thread_pool_t* pool;
        int probe_after;  // the piece after which a probe is queued, 0: none
        int pieces = 0;
        std::vector<std::string> order;
        static void probe(void* arg) { static_cast<Stream*>(arg)->order.push_back("probe"); }
        static void task(void* arg) {
            auto* s = static_cast<Stream*>(arg);
            s->order.push_back("task");
            while (s->pieces < 6) {
                if (++s->pieces == s->probe_after) thread_pool_pass_on(s->pool, probe, s);
                if (s->pieces < 6 && thread_pool_take_turn(s->pool, task, s)) return;
            }
        }
    };
    const struct {
        int probe_after;
        std::vector<std::string> order;
    } cases[] = {
        {0, {"task"}},
        {2, {"task", "probe", "task"}},
    };
    for (const auto& c : cases) {
        Stream stream{pool.get(), c.probe_after, 0, {}};
        const uint64_t runs = thread_pool_run_count(pool.get());
        ASSERT_EQ(thead_ctx_create(pool.get(), Stream::task, &stream), 0);
        ASSERT_EQ(thread_pool_wait_idle(pool.get(), -1), 0);
        EXPECT_EQ(stream.order, c.order) << c.probe_after;
        EXPECT_EQ(stream.pieces, 6);
        EXPECT_EQ(thread_pool_run_count(pool.get()) - runs, c.order.size());
    }
    Gate gate;
    std::atomic<int> count{0};
    EXPECT_EQ(thread_pool_waiting(pool.get()), 0u);
    ASSERT_EQ(thead_ctx_create(pool.get(), Gate::task, &gate), 0);
    while (!gate.entered) os_msleep(1);
    EXPECT_EQ(thread_pool_take_turn(pool.get(), count_task, &count), 0);  // nothing waits: not queued
    for (int i = 0; i < 2; i++) ASSERT_EQ(thead_ctx_create(pool.get(), count_task, &count), 0);
    EXPECT_EQ(thread_pool_waiting(pool.get()), 2u);
    EXPECT_EQ(thread_pool_take_turn(pool.get(), count_task, &count), 1);
    EXPECT_EQ(thread_pool_waiting(pool.get()), 3u);
    gate.open = true;
    ASSERT_EQ(thread_pool_wait_idle(pool.get(), -1), 0);
    EXPECT_EQ(count.load(), 3);
    EXPECT_EQ(thread_pool_waiting(pool.get()), 0u);
}

// A worker that feeds its own pool and waits for what it fed does not wait
// on itself: the pool refuses to queue and the task runs in place. On a
// pool of one worker, queuing it would wait for ever.
TEST(ThreadPoolTest, AWorkerRunsWhatItFeedsItsOwnPool) {
    Watchdog wd(20);
    Pool pool = make_pool(1, "self");
    ASSERT_TRUE(pool);
    EXPECT_EQ(thread_pool_is_worker(pool.get()), 0);
    struct Outer {
        thread_pool_t* pool;
        std::atomic<int> done{0};
        int queued = 0;
        int worker = 0;
        static void task(void* arg) {
            auto* o = static_cast<Outer*>(arg);
            o->worker = thread_pool_is_worker(o->pool);
            Group g(thread_pool_group_new());
            std::vector<GroupTask> inner(5, GroupTask{g.get(), &o->done});
            for (GroupTask& t : inner) {
                thread_pool_group_add(g.get());
                if (thead_ctx_create(o->pool, GroupTask::task, &t) == 0)
                    o->queued++;
                else
                    GroupTask::task(&t);
            }
            thread_pool_group_wait(g.get(), -1);
        }
    } outer{pool.get()};
    ASSERT_EQ(thead_ctx_create(pool.get(), Outer::task, &outer), 0);
    ASSERT_EQ(thread_pool_wait_idle(pool.get(), -1), 0);
    EXPECT_EQ(outer.worker, 1);
    EXPECT_EQ(outer.queued, 0);
    EXPECT_EQ(outer.done.load(), 5);
}
