// The process's threads for member transfers and parity work side by side.
#define LOG_TAG "raid"
#include "libraid/raid_pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <new>
#include <thread>

#include "liblog/liblog.h"
#include "libpal/memory/mem_acct.h"
#include "libpal/os/os_cpu_mem.h"
#include "libpal/os/posix/os_thread.h"

namespace {

using steady = std::chrono::steady_clock;

// How long a thread that has run out of work looks for more before it
// sleeps, and the caller for the run's end. Waking a sleeping thread costs
// tens of microseconds (far more on a virtual machine, where a sleeping
// core is given up to the host), about what a member transfer of a few
// hundred kilobytes takes; a set in steady use posts its next run sooner
// than this. The looking now and then yields the core to any other thread
// that wants it.
constexpr auto kLook = std::chrono::microseconds(100);
// A pool that could start no thread is tried again no sooner than this.
constexpr auto kRetry = std::chrono::seconds(1);

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

template <typename Done>
void look_for(Done done) {
    const auto until = steady::now() + kLook;
    for (unsigned i = 1; !done(); ++i) {
        relax();
        if (i % 512) continue;
        if (steady::now() >= until) return;
        std::this_thread::yield();
    }
}

// A run: its caller's, on its stack. Its items are handed out under the
// pool's lock, in order, and it ends only when all of them have returned:
// no thread takes an item of a run that is over. While items of it wait to
// be handed out, it is in the pool's list of runs.
struct run_t {
    void (*fn)(void*, int);
    void* arg;
    int n;
    mem_acct_t* acct;          // the poster's: every item works for it
    int most;                  // the pool's threads that may work it at once
    int helping = 0;           // of them, those working an item of it now
    int next = 0;              // the next item to hand out
    std::atomic<int> left;     // items not returned yet
    run_t* before = nullptr;   // in the list
    run_t* after = nullptr;
    bool listed = false;
    std::condition_variable done;  // its last item returned (its caller sleeps)
    run_t(void (*f)(void*, int), void* a, int count, mem_acct_t* who, int helpers)
        : fn(f), arg(a), n(count), acct(who), most(helpers), left(count) {}
};

}  // namespace

struct raid_pool {
    std::mutex m;
    std::condition_variable wake;  // a run was listed
    run_t* first = nullptr;        // the runs with items to hand out, oldest first
    run_t* last = nullptr;
    std::atomic<bool> work{false}; // the list is not empty: for the looking before a sleep
    int sleepers = 0;              // threads waiting on wake
    int waking = 0;                // of them, those a caller has woken and that have not taken up yet
    std::atomic<int> looking{0};   // threads looking for work before they sleep: they need no waking
    int threads = 0;               // started

    void list(run_t* r) {
        r->listed = true;
        r->before = last;
        r->after = nullptr;
        (last ? last->after : first) = r;
        last = r;
        work.store(true, std::memory_order_release);
    }

    void unlist(run_t* r) {
        r->listed = false;
        (r->before ? r->before->after : first) = r->after;
        (r->after ? r->after->before : last) = r->before;
        r->before = r->after = nullptr;
        work.store(first != nullptr, std::memory_order_release);
    }

    // Under the lock: the next item of r, or -1.
    int take(run_t* r) {
        if (r->next >= r->n) return -1;
        const int i = r->next++;
        if (r->next == r->n && r->listed) unlist(r);
        return i;
    }

    // Under the lock: the oldest run with items to hand out and room for one
    // more of the pool's threads, or NULL.
    run_t* pick() const {
        for (run_t* r = first; r; r = r->after)
            if (r->helping < r->most) return r;
        return nullptr;
    }

    // Under the lock: an item of r has returned.
    static void finished_one(run_t* r) {
        if (r->left.fetch_sub(1, std::memory_order_acq_rel) == 1) r->done.notify_one();
    }

    void loop() {
        std::unique_lock<std::mutex> l(m, std::defer_lock);
        for (;;) {
            looking.fetch_add(1, std::memory_order_relaxed);
            look_for([this] { return work.load(std::memory_order_acquire); });
            looking.fetch_sub(1, std::memory_order_relaxed);
            l.lock();
            run_t* r = pick();
            while (!r) {
                ++sleepers;
                wake.wait(l);
                --sleepers;
                if (waking > 0) --waking;
                r = pick();
            }
            // The items of one run while it has more, then those of the
            // oldest run with room.
            while (r) {
                const int i = take(r);
                ++r->helping;
                auto* const fn = r->fn;
                void* const arg = r->arg;
                mem_acct_t* const acct = r->acct;
                l.unlock();
                {
                    const mem_acct_scope as(acct);
                    fn(arg, i);
                }
                l.lock();
                --r->helping;
                // A run with items still to hand out lives on past this
                // item's return.
                run_t* const next = r->listed ? r : pick();
                finished_one(r);
                r = next;
            }
            l.unlock();
        }
    }
};

namespace {

int worker_main(void* arg) {
    static_cast<raid_pool*>(arg)->loop();
    return 0;
}

std::mutex g_start;
std::atomic<raid_pool*> g_pool{nullptr};
steady::time_point g_failed_at;  // under g_start
bool g_failed = false;
std::atomic<int> g_threads{0};

// The pool with as many threads as start of `want`; NULL when none does.
// Never freed: its threads serve to the process's end.
raid_pool* start(int want) {
    // The process's own threads, whoever needs them first: no user's
    // account has their stacks or their records.
    const mem_acct_scope none(nullptr);
    auto* pool = new (std::nothrow) raid_pool;
    if (!pool) return nullptr;
    for (int i = 0; i < want; ++i) {
        char name[24];
        snprintf(name, sizeof name, "raid_io%d", i);
        os_thread_t* t = os_thread_init(name, worker_main, pool, 0);
        if (!t) break;
        os_thread_release(t);  // it runs to the process's end
        ++pool->threads;
    }
    if (pool->threads == 0) {
        delete pool;
        return nullptr;
    }
    if (pool->threads < want) log_warn("raid pool: %d of %d threads started\n", pool->threads, want);
    g_threads.store(pool->threads, std::memory_order_relaxed);
    return pool;
}

}  // namespace

raid_pool* raid_pool_shared() {
    if (raid_pool* p = g_pool.load(std::memory_order_acquire)) return p;
    const int cores = static_cast<int>(std::max<uint32_t>(1, os_cpu_count()));
    const int want = std::min(cores, RAID_POOL_LANES_MAX) - 1;
    if (want < 1) return nullptr;
    std::lock_guard<std::mutex> g(g_start);
    if (raid_pool* p = g_pool.load(std::memory_order_acquire)) return p;
    if (g_failed && steady::now() - g_failed_at < kRetry) return nullptr;
    raid_pool* p = start(want);
    g_failed = !p;
    if (!p) {
        g_failed_at = steady::now();
        log_debug("raid pool: no thread started, member transfers go one after another\n");
        return nullptr;
    }
    g_pool.store(p, std::memory_order_release);
    return p;
}

int raid_pool_lanes(const raid_pool* pool) { return pool->threads + 1; }

int raid_pool_threads() { return g_threads.load(std::memory_order_relaxed); }

void raid_pool_run(raid_pool* pool, int n, void (*fn)(void* arg, int i), void* arg, int lanes) {
    if (n <= 0) return;
    const int most = std::min({n, lanes, pool->threads + 1}) - 1;
    if (most < 1) {
        for (int i = 0; i < n; ++i) fn(arg, i);
        return;
    }
    run_t run(fn, arg, n, mem_acct_current(), most);
    std::unique_lock<std::mutex> l(pool->m);
    pool->list(&run);
    // Threads asleep are woken for the items the caller leaves them that the
    // threads looking for work do not take up.
    const int helpers = most - pool->looking.load(std::memory_order_relaxed);
    const int wake = std::max(0, std::min(helpers, pool->sleepers - pool->waking));
    pool->waking += wake;
    l.unlock();
    for (int k = 0; k < wake; ++k) pool->wake.notify_one();
    l.lock();
    for (int i; (i = pool->take(&run)) >= 0;) {
        l.unlock();
        fn(arg, i);
        l.lock();
        raid_pool::finished_one(&run);
    }
    l.unlock();
    look_for([&run] { return run.left.load(std::memory_order_acquire) == 0; });
    // Taken even when the run has ended: the thread that returned its last
    // item lets go of the lock only once it is done with the run.
    l.lock();
    run.done.wait(l, [&run] { return run.left.load(std::memory_order_acquire) == 0; });
}
