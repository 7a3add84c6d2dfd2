#include "libraid/raid_pool.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace {

// How long a thread that has run out of work looks for more before it
// sleeps, and the caller for the run's end. Waking a sleeping thread costs
// tens of microseconds (far more on a virtual machine, where a sleeping
// core is given up to the host), about what a member transfer of a few
// hundred kilobytes takes; a set in steady use posts its next run sooner
// than this. The looking now and then yields the core to any other thread
// that wants it.
constexpr auto kLook = std::chrono::microseconds(100);

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

template <typename Done>
void look_for(Done done) {
    const auto until = std::chrono::steady_clock::now() + kLook;
    for (unsigned i = 1; !done(); ++i) {
        relax();
        if (i % 512) continue;
        if (std::chrono::steady_clock::now() >= until) return;
        std::this_thread::yield();
    }
}

}  // namespace

// Every item is handed out under the lock, and a run ends only when all its
// items have returned: a thread never takes an item of a run that is over.
// The atomics mirror the state for the looking before a sleep.
struct raid_pool {
    std::mutex m;
    std::condition_variable wake;  // items to take, or stop
    std::condition_variable done;  // the run's last item returned
    std::vector<std::thread> threads;
    void (*fn)(void*, int) = nullptr;  // the current run; NULL between runs
    void* arg = nullptr;
    int n = 0;
    int next = 0;                  // the next item to hand out
    std::atomic<int> left{0};      // items not returned yet
    std::atomic<bool> work{false}; // items wait to be handed out
    std::atomic<bool> stop{false};

    bool has_work() const { return fn && next < n; }

    // Under the lock: the next item, or -1.
    int take() {
        if (!has_work()) return -1;
        const int i = next++;
        if (next == n) work.store(false, std::memory_order_relaxed);
        return i;
    }

    void finished_one() {
        if (left.fetch_sub(1, std::memory_order_acq_rel) == 1) done.notify_one();
    }

    void loop() {
        for (;;) {
            look_for([this] { return work.load(std::memory_order_acquire) || stop.load(std::memory_order_relaxed); });
            std::unique_lock<std::mutex> l(m);
            wake.wait(l, [this] { return stop || has_work(); });
            if (stop) return;
            for (int i; (i = take()) >= 0;) {
                auto* f = fn;
                void* a = arg;
                l.unlock();
                f(a, i);
                l.lock();
                finished_one();
            }
        }
    }
};

raid_pool* raid_pool_new(int threads) {
    if (threads < 1) return nullptr;
    auto* pool = new (std::nothrow) raid_pool;
    if (!pool) return nullptr;
    try {
        for (int i = 0; i < threads; ++i) pool->threads.emplace_back([pool] { pool->loop(); });
    } catch (...) {
        // Whatever started serves: a pool of fewer threads is still a pool.
        if (pool->threads.empty()) {
            delete pool;
            return nullptr;
        }
    }
    return pool;
}

void raid_pool_free(raid_pool* pool) {
    if (!pool) return;
    {
        std::lock_guard<std::mutex> l(pool->m);
        pool->stop = true;
    }
    pool->wake.notify_all();
    for (std::thread& t : pool->threads) t.join();
    delete pool;
}

int raid_pool_lanes(const raid_pool* pool) { return static_cast<int>(pool->threads.size()) + 1; }

void raid_pool_run(raid_pool* pool, int n, void (*fn)(void* arg, int i), void* arg) {
    if (n <= 0) return;
    std::unique_lock<std::mutex> l(pool->m);
    pool->fn = fn;
    pool->arg = arg;
    pool->n = n;
    pool->next = 0;
    pool->left.store(n, std::memory_order_relaxed);
    pool->work.store(true, std::memory_order_release);
    l.unlock();
    if (n > 1) pool->wake.notify_all();
    l.lock();
    for (int i; (i = pool->take()) >= 0;) {
        l.unlock();
        fn(arg, i);
        l.lock();
        pool->finished_one();
    }
    l.unlock();
    look_for([pool] { return pool->left.load(std::memory_order_acquire) == 0; });
    l.lock();
    pool->done.wait(l, [pool] { return pool->left.load(std::memory_order_acquire) == 0; });
    pool->fn = nullptr;
}
