// Worker pool.
//
// The pool record, the worker array, the queues and the idle event form one
// block shared by the owner and the worker threads and counted by refs: the
// owner holds one reference and every started worker one more, dropped as
// its loop ends. Whoever drops the last reference frees the block, dropping
// the tasks still queued. So a worker that the bounded wait of
// thread_ctx_exit gave up on keeps its queue and the pool's records until it
// has ended.
#define LOG_TAG "pal"

#include "libpal/tframe/thread_pool.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>

#include "liblog/liblog.h"
#include "libpal/basic/os_lock.h"
#include "libpal/basic/os_time.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_err.h"
#include "libpal/basic/queue.h"
#include "libpal/memory/mem_acct.h"
#include "libpal/os/os_cpu_mem.h"
#include "libpal/string/str_safe.h"

namespace {

constexpr int32_t kIdleWaitMs = 200;
constexpr int32_t kStopWaitMs = 1000;
constexpr size_t kNameSize = 256;

// A task works for the account its poster worked for: what it allocates
// counts to the user whose work it is, whichever worker runs it.
struct task_t {
    thread_pool_func_t func;
    void* arg;
    mem_acct_t* acct;
};

// Queued by the shut-down so that an idle worker leaves its wait at once;
// never counted as pending, never freed.
task_t g_wake_marker = {nullptr, nullptr, nullptr};

// The pool whose worker the calling thread is, if any.
thread_local const thread_pool_t* tl_worker_of = nullptr;

// The shared pools by name.
constexpr size_t kSharedMax = 8;
constexpr size_t kSharedNameSize = 64;
struct shared_pool_t {
    char name[kSharedNameSize];
    thread_pool_t* pool;
};
std::mutex g_shared_lock;
shared_pool_t g_shared[kSharedMax];

struct worker_t {
    std::atomic<int32_t> run{0};
    os_thread_t* thread = nullptr;
    queue_t* queue = nullptr;
    std::atomic<int32_t> pending{0};  // tasks queued to this worker and not finished
    char name[kNameSize] = {};
    thread_pool_t* pool = nullptr;
};

}  // namespace

struct thread_pool_t {
    uint32_t count = 0;
    std::atomic<uint32_t> seq{0};
    worker_t* workers = nullptr;
    pcond_t* idle = nullptr;
    std::atomic<int32_t> refs{1};  // the owner and every running worker
    std::atomic<uint64_t> runs{0};  // tasks run
};

namespace {

int64_t pending_sum(const thread_pool_t* pool) {
    int64_t sum = 0;
    for (uint32_t i = 0; i < pool->count; i++) sum += pool->workers[i].pending.load(std::memory_order_acquire);
    return sum;
}

void drop_tasks(worker_t* w) {
    if (!w->queue) return;
    while (void* item = queue_pop(w->queue)) {
        if (item == &g_wake_marker) continue;
        os_free(item);
        w->pending.fetch_sub(1, std::memory_order_acq_rel);
    }
}

void pool_free(thread_pool_t* pool) {
    if (pool->workers) {
        for (uint32_t i = 0; i < pool->count; i++) {
            worker_t* w = &pool->workers[i];
            drop_tasks(w);
            if (w->queue) queue_close(w->queue);
            w->~worker_t();
        }
        os_free(pool->workers);
    }
    if (pool->idle) pcond_free(pool->idle);
    pool->~thread_pool_t();
    os_free(pool);
}

void pool_release(thread_pool_t* pool) {
    if (pool->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) pool_free(pool);
}

int worker_main(void* arg) {
    worker_t* w = static_cast<worker_t*>(arg);
    thread_pool_t* pool = w->pool;
    tl_worker_of = pool;
    log_verb("==>\n");
    while (w->run.load(std::memory_order_acquire)) {
        auto* task = static_cast<task_t*>(queue_pop(w->queue));
        if (!task) {
            if (pending_sum(pool) == 0) pcond_signal(pool->idle);
            task = static_cast<task_t*>(queue_pop_wait(w->queue, kIdleWaitMs));
            if (!task) continue;
        }
        if (task == &g_wake_marker) continue;
        pool->runs.fetch_add(1, std::memory_order_relaxed);
        if (task->func) {
            const mem_acct_scope as(task->acct);
            task->func(task->arg);
        }
        os_free(task);
        w->pending.fetch_sub(1, std::memory_order_acq_rel);
    }
    log_verb("<==\n");
    pool_release(pool);  // w and pool must not be used after this
    return 0;
}

// Stops the started workers. A worker that does not end within the wait is
// left running; it frees the pool when it ends, if it is the last.
void stop_workers(thread_pool_t* pool) {
    for (uint32_t i = 0; i < pool->count; i++) {
        worker_t* w = &pool->workers[i];
        if (!w->thread) continue;
        w->run.store(0, std::memory_order_release);
        queue_push(w->queue, &g_wake_marker);
    }
    for (uint32_t i = 0; i < pool->count; i++) {
        worker_t* w = &pool->workers[i];
        if (!w->thread) continue;
        log_verb("[%s]\n", w->name);
        const int ret = os_thread_wait_kill_exit(w->thread, kStopWaitMs, nullptr);
        w->thread = nullptr;
        if (ret < 0) log_debug("os_thread_wait_kill_exit [%s] ret=%d\n", w->name, ret);
    }
}

}  // namespace

thread_pool_t* thread_pool_init(thread_pool_conf_t* conf) {
    PL_CHK_ASSERT(conf, nullptr);
    void* block = os_malloc0(sizeof(thread_pool_t));
    if (!block) return nullptr;
    thread_pool_t* pool = new (block) thread_pool_t();

    if (conf->count == 0) conf->count = os_cpu_count();
    pool->count = conf->count;
    pool->workers = static_cast<worker_t*>(os_calloc(pool->count, sizeof(worker_t)));
    if (!pool->workers) {
        log_error("malloc workq failed!\n");
        pool->count = 0;
        pool_free(pool);
        return nullptr;
    }
    for (uint32_t i = 0; i < pool->count; i++) new (&pool->workers[i]) worker_t();
    pool->idle = pcond_new();
    if (!pool->idle) {
        pool_free(pool);
        return nullptr;
    }

    const char* base = conf->name ? conf->name : "";
    for (uint32_t i = 0; i < pool->count; i++) {
        worker_t* w = &pool->workers[i];
        str_sprintf_s2(w->name, sizeof w->name, "%s_%d", base, static_cast<int>(i));
        w->pool = pool;
        w->queue = queue_create(nullptr);
        bool started = false;
        if (w->queue) {
            w->run.store(1, std::memory_order_release);
            pool->refs.fetch_add(1, std::memory_order_acq_rel);
            w->thread = os_thread_init2(w->name, worker_main, w, 0, conf->option);
            started = w->thread != nullptr;
            if (!started) {
                w->run.store(0, std::memory_order_release);
                pool->refs.fetch_sub(1, std::memory_order_acq_rel);
            }
        }
        if (!started) {
            stop_workers(pool);
            pool_release(pool);
            return nullptr;
        }
    }
    return pool;
}

int thead_ctx_create(thread_pool_t* pool, thread_pool_func_t func, void* arg) {
    PL_CHK_ASSERT(pool, -1);
    if (tl_worker_of == pool) return -1;  // the caller runs it: its worker must not wait on itself
    return thread_pool_pass_on(pool, func, arg);
}

int thread_pool_pass_on(thread_pool_t* pool, thread_pool_func_t func, void* arg) {
    PL_CHK_ASSERT(pool, -1);
    if (pending_sum(pool) == 0) pcond_reset(pool->idle);
    const uint32_t seq = pool->seq.fetch_add(1, std::memory_order_relaxed);
    worker_t* w = &pool->workers[(seq + 1) % pool->count];

    auto* task = static_cast<task_t*>(os_malloc(sizeof(task_t)));
    if (!task) return -1;
    task->func = func;
    task->arg = arg;
    task->acct = mem_acct_current();
    // Counted before it is queued, so that the count never runs below the
    // tasks a worker may already have taken.
    w->pending.fetch_add(1, std::memory_order_acq_rel);
    if (queue_push(w->queue, task) != 0) {
        w->pending.fetch_sub(1, std::memory_order_acq_rel);
        os_free(task);
        log_error("Failed to push task to queue");
        return -1;
    }
    return 0;
}

uint32_t thread_pool_waiting(thread_pool_t* pool) {
    if (!pool) return 0;
    int64_t sum = 0;
    for (uint32_t i = 0; i < pool->count; i++) sum += queue_size(pool->workers[i].queue);
    return sum > 0 ? static_cast<uint32_t>(sum) : 0;
}

uint64_t thread_pool_run_count(thread_pool_t* pool) { return pool ? pool->runs.load(std::memory_order_relaxed) : 0; }

int thread_pool_take_turn(thread_pool_t* pool, thread_pool_func_t func, void* arg) {
    return thread_pool_waiting(pool) != 0 && thread_pool_pass_on(pool, func, arg) == 0 ? 1 : 0;
}

int thread_pool_wait_idle(thread_pool_t* pool, int32_t ms) {
    PL_CHK_ASSERT(pool, -1);
    const uint64_t start = os_time_ms();
    // An idle pool sends no further idle signal: nothing to wait for.
    if (pending_sum(pool) <= 0) return 0;
    pcond_wait(pool->idle, ms < 0 ? -1 : ms);
    for (;;) {
        if (pending_sum(pool) <= 0) return 0;
        if (ms >= 0 && os_time_ms() - start >= static_cast<uint64_t>(ms)) return -2;
        pcond_wait(pool->idle, 1);
    }
}

uint32_t thread_pool_pending(thread_pool_t* pool) {
    if (!pool) return 0;
    const int64_t sum = pending_sum(pool);
    return sum > 0 ? static_cast<uint32_t>(sum) : 0;
}

uint32_t thread_pool_get_count(thread_pool_t* pool) { return pool ? pool->count : 0; }

int thread_pool_is_worker(const thread_pool_t* pool) { return pool && tl_worker_of == pool ? 1 : 0; }

thread_pool_t* thread_pool_shared(const char* name) {
    PL_CHK_ASSERT(name && strlen(name) < kSharedNameSize, nullptr);
    std::lock_guard<std::mutex> g(g_shared_lock);
    shared_pool_t* free_slot = nullptr;
    for (shared_pool_t& s : g_shared) {
        if (s.pool && strcmp(s.name, name) == 0) return s.pool;
        if (!s.pool && !free_slot) free_slot = &s;
    }
    if (!free_slot) {
        log_error("no room for the shared pool [%s]\n", name);
        return nullptr;
    }
    thread_pool_conf_t conf = {0, name, nullptr};
    // The process's own: its workers and records count to no user, whoever
    // needs the pool first (each task works for its poster's account).
    const mem_acct_scope none(nullptr);
    if (!(free_slot->pool = thread_pool_init(&conf))) {
        log_error("thread_pool_init [%s] failed\n", name);
        return nullptr;
    }
    str_safecopy(free_slot->name, sizeof free_slot->name, name);
    return free_slot->pool;
}

void thread_pool_shared_exit() {
    std::lock_guard<std::mutex> g(g_shared_lock);
    for (shared_pool_t& s : g_shared) {
        thread_ctx_exit(s.pool);
        s.pool = nullptr;
        s.name[0] = '\0';
    }
}

// ---- task groups -------------------------------------------------------------------

struct thread_pool_group_t {
    std::mutex mu;
    std::condition_variable cv;
    uint32_t pending = 0;
    uint64_t finished = 0;
};

thread_pool_group_t* thread_pool_group_new() { return new (std::nothrow) thread_pool_group_t; }

void thread_pool_group_free(thread_pool_group_t* g) { delete g; }

void thread_pool_group_add(thread_pool_group_t* g) {
    std::lock_guard<std::mutex> lock(g->mu);
    ++g->pending;
}

void thread_pool_group_done(thread_pool_group_t* g) {
    // Notified under the lock: the waiter, which may free the group once it
    // sees none pending, cannot get past the lock before this call is done
    // with it.
    std::lock_guard<std::mutex> lock(g->mu);
    --g->pending;
    ++g->finished;
    g->cv.notify_all();
}

int thread_pool_group_wait(thread_pool_group_t* g, int32_t ms) { return thread_pool_group_wait_most(g, 0, ms); }

int thread_pool_group_wait_most(thread_pool_group_t* g, uint32_t most, int32_t ms) {
    std::unique_lock<std::mutex> lock(g->mu);
    while (g->pending > most) {
        const uint64_t seen = g->finished;
        if (ms < 0) {
            g->cv.wait(lock, [&] { return g->finished != seen; });
        } else if (!g->cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return g->finished != seen; })) {
            return -2;
        }
    }
    return 0;
}

uint32_t thread_pool_group_pending(thread_pool_group_t* g) {
    std::lock_guard<std::mutex> lock(g->mu);
    return g->pending;
}

int thread_ctx_exit(thread_pool_t* pool) {
    if (!pool) return 0;
    stop_workers(pool);
    pool_release(pool);
    return 0;
}
