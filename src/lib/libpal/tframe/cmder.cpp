// Command server.
//
// The server record is shared by its owner and its thread and counted by
// refs: whoever lets go last drains the queue and frees it, so a thread that
// cmder_exit stopped waiting for never runs on freed memory. Stop and
// re-init requests of the procedures are kept in the server's own words
// (stop_req, reinit_req), not only in the state record that is cleared
// before every call, so a timer call in between does not lose them.
#define LOG_TAG "pal"

#include "libpal/tframe/cmder.h"

#include <cstring>
#include <new>

#include "liblog/liblog.h"
#include "libpal/basic/os_time.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_err.h"

namespace {

constexpr uint32_t kDefaultIntervalMs = 1000;
// With kReadyCheckMs this bounds a post's wait for readiness: 100 checks, 10 ms apart, come to
// about one second.
constexpr int kReadyChecks = 100;
constexpr int32_t kReadyCheckMs = 10;
constexpr int32_t kStopWaitMs = 2000;
// Likewise 30 checks, 100 ms apart, give a command about 3 s more once its caller's own wait is
// over.
constexpr int kRunChecks = 30;
constexpr int32_t kRunCheckMs = 100;

// Queued by cmder_exit to end the server's wait at once.
void* const kWakeMarker = reinterpret_cast<void*>(static_cast<intptr_t>(-1));

// Built in raw os_malloc memory without a constructor and released with a plain os_free, so it
// must stay free of members that need construction. The type has to stay first, because item_type
// reads it through a bare pointer.
struct msg_item_t {
    int32_t type;  // CMDER_ITEM_MSG
    int32_t state;
    const char* name;
    void* data;  // the copy after the record, or NULL
    void* arg;
};

}  // namespace

// Its state decides who frees it. Server and owner both try to move it on from QUEUED by
// compare-exchange, and only one can win: RUNNING means the server took it, CANCELLED that the
// owner withdrew it and left the freeing to the server.
struct cmder_func_t {
    int32_t type;  // CMDER_ITEM_FUNC
    std::atomic<int32_t> state;
    const char* name;  // the copy after the record
    cmder_func_proc_t func;
    void* arg;
    uint8_t auto_free;
};

struct cmder_t {
    std::atomic<int32_t> status{CMDER_INIT_STATUS};
    // Raised before an item is pushed and lowered after it was served, dropped, refused or
    // withdrawn. The wake marker is never counted.
    std::atomic<int32_t> pending{0};
    // Has a meaning only once timer_fired is set.
    uint64_t last_timer_ms = 0;
    queue_t* queue = nullptr;
    os_thread_t* thread = nullptr;
    cmder_conf_t conf = {};
    cmder_state_t state = {};
    // Words of the server thread.
    bool timer_fired = false;
    int stop_req = 0;
    int reinit_req = 0;
    // Set by cmder_exit.
    std::atomic<int32_t> exit_req{0};
    std::atomic<int32_t> refs{1};  // the owner and the running thread
};

namespace {

// Needs a real item: the wake marker is not a readable address, so callers compare against it
// first.
int32_t item_type(void* item) { return *static_cast<int32_t*>(item); }

void func_free(cmder_func_t* f) {
    f->~cmder_func_t();
    os_free(f);
}

// fetch_sub returns the count before the subtraction, so the record is freed when that equals n.
// With refs at 2, giving up 1 sees 2 and keeps the record, while giving up 2 at once sees 2 and
// frees it.
void cmd_release(cmder_cmd_t* c, int32_t n = 1) {
    if (c->refs.fetch_sub(n, std::memory_order_acq_rel) == n) {
        pcond_free(c->done);
        c->~cmder_cmd_t();
        os_free(c);
    }
}

// The order matters. The result is written before the release store of DONE, so a caller that
// reads DONE also sees the result. The reference goes last, because dropping it may free both the
// record and the condition being signalled.
void cmd_finish(cmder_cmd_t* c, int result) {
    c->result = result;
    c->state.store(CMDER_ITEM_DONE, std::memory_order_release);
    pcond_signal(c->done);
    cmd_release(c);
}

// Releases an item that will not be served.
void drop_item(cmder_t* s, void* item) {
    // Returns ahead of the pending count below, which the marker never raised.
    if (item == kWakeMarker) return;
    switch (item_type(item)) {
    case CMDER_ITEM_MSG: {
        auto* m = static_cast<msg_item_t*>(item);
        if (s->conf.msg_free_proc) s->conf.msg_free_proc(s->conf.ctx, m->arg);
        os_free(m);
        break;
    }
    case CMDER_ITEM_FUNC: {
        auto* f = static_cast<cmder_func_t*>(item);
        int32_t expected = CMDER_ITEM_QUEUED;
        // Not run: an unclaimed item is marked done so that its owner's
        // close frees it; an auto-freed or cancelled one is ours to free.
        if (f->auto_free || !f->state.compare_exchange_strong(expected, CMDER_ITEM_DONE)) func_free(f);
        break;
    }
    case CMDER_ITEM_CMD:
        // Wakes a caller that is still waiting, with -3 as its result, and drops the server's
        // reference.
        cmd_finish(static_cast<cmder_cmd_t*>(item), -3);
        break;
    default:
        break;
    }
    s->pending.fetch_sub(1, std::memory_order_acq_rel);
}

// Runs when the last reference is gone, or from cmder_init while no thread exists, in which case
// the queue may still be NULL. The drain comes first because drop_item still uses the queue, the
// configuration and the pending count.
void server_free(cmder_t* s) {
    if (s->queue) {
        while (void* item = queue_pop(s->queue)) drop_item(s, item);
        queue_close(s->queue);
    }
    s->~cmder_t();
    os_free_align(s);
}

void server_release(cmder_t* s) {
    if (s->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) server_free(s);
}

// This wipes ctx as well, so each caller that wants the user context passed on sets it again
// afterwards.
void clear_state(cmder_t* s) { memset(&s->state, 0, sizeof s->state); }

// Keeps the requests a procedure made in its state record.
void take_requests(cmder_t* s) {
    if (s->state.stop) s->stop_req = 1;
    if (s->state.need_reinit) s->reinit_req = 1;
}

// stop_req is a plain int because only the server's thread touches it; exit_req is set from the
// thread calling cmder_exit and has to be atomic.
bool stopping(const cmder_t* s) { return s->stop_req || s->exit_req.load(std::memory_order_acquire); }

// The first call fires at once. Later ones fire when a full interval has passed since the previous
// call began: with an interval of 1000 and a last call at 5000, a check at 5400 returns and one at
// 6000 fires. Missed periods are not made up.
void timer_check(cmder_t* s) {
    if (!s->conf.timer_proc) return;
    const uint64_t now = os_time_ms();
    if (s->timer_fired && now - s->last_timer_ms < s->conf.timer_interval_ms) return;
    s->timer_fired = true;
    s->last_timer_ms = now;
    clear_state(s);
    s->state.ctx = s->conf.ctx;
    s->conf.timer_proc(&s->state);
    take_requests(s);
}

void serve_msg(cmder_t* s, msg_item_t* m) {
    if (s->conf.msg_proc) {
        clear_state(s);
        s->state.ctx = s->conf.ctx;
        s->state.arg = m->arg;
        s->conf.msg_proc(m->name, m->data, &s->state);
        take_requests(s);
    } else {
        log_error("get cmd=[%s] msg_proc=NULL\n", m->data ? static_cast<const char*>(m->data) : "");
    }
    // Done with or without a msg_proc, so the argument of every message taken here is released
    // once. The data copy goes with the record.
    if (s->conf.msg_free_proc) s->conf.msg_free_proc(s->conf.ctx, m->arg);
    os_free(m);
}

void serve_func(cmder_func_t* f) {
    int32_t expected = CMDER_ITEM_QUEUED;
    // Fails when the owner has cancelled the function. The owner has let go of it by then, so it
    // is freed here without being run.
    if (!f->state.compare_exchange_strong(expected, CMDER_ITEM_RUNNING)) {
        log_verb("del [%s] func\n", f->name);
        func_free(f);
        return;
    }
    if (f->func) f->func(f->arg);
    if (f->auto_free) {
        func_free(f);
    } else {
        f->state.store(CMDER_ITEM_DONE, std::memory_order_release);  // the owner may free it from here on
    }
}

void serve_cmd(cmder_t* s, cmder_cmd_t* c) {
    // The caller may have given up just as the item left the queue, too late for queue_del to
    // withdraw it. The command is then finished without being run.
    if (c->abandoned.load(std::memory_order_acquire)) {
        cmd_finish(c, -3);
        return;
    }
    c->state.store(CMDER_ITEM_RUNNING, std::memory_order_release);
    int result;
    if (s->conf.cmd_proc) {
        clear_state(s);
        s->state.ctx = s->conf.ctx;
        s->state.arg = c->arg;
        s->state.command = c;
        result = s->conf.cmd_proc(c->cmd, c->value, &s->state);
        take_requests(s);
    } else {
        log_error("get cmd=[%s] cmd_proc=NULL\n", c->cmd ? c->cmd : "");
        result = -4;
    }
    cmd_finish(c, result);
}

// Leaves the pending count to cmder_main, unlike drop_item, which lowers it itself.
void serve(cmder_t* s, void* item) {
    const int32_t type = item_type(item);
    switch (type) {
    case CMDER_ITEM_MSG:
        serve_msg(s, static_cast<msg_item_t*>(item));
        break;
    case CMDER_ITEM_FUNC:
        serve_func(static_cast<cmder_func_t*>(item));
        break;
    case CMDER_ITEM_CMD:
        serve_cmd(s, static_cast<cmder_cmd_t*>(item));
        break;
    default:
        log_error("node->type=%d error\n", type);
        break;
    }
}

int cmder_main(void* arg) {
    cmder_t* s = static_cast<cmder_t*>(arg);
    s->status.store(CMDER_INIT_STATUS, std::memory_order_release);
    if (s->conf.init_proc) {
        clear_state(s);
        s->conf.init_proc(&s->state);
        take_requests(s);
        // A stop asked for by the first init_proc ends the thread without calling exit_proc. The
        // status never became ready, so no post gets through.
        if (s->stop_req) {
            s->status.store(CMDER_EXIT_STATUS, std::memory_order_release);
            server_release(s);
            return 0;
        }
    }
    // The first timer call comes before the ready status, hence before any item can be posted.
    timer_check(s);
    s->status.store(CMDER_READY_STATUS, std::memory_order_release);

    while (!stopping(s)) {
        // Returns NULL when nothing arrives within the interval, which lets the timer run on an
        // idle server. Each turn waits the full interval anew: with 1000 ms, a timer call at 0 and
        // a quick item at 300, the next call may come only at 1300.
        void* item = queue_pop_wait(s->queue, static_cast<int32_t>(s->conf.timer_interval_ms));
        // Goes straight back to the loop condition, where exit_req is seen; serving the marker
        // would read its type from an invalid address.
        if (item == kWakeMarker) continue;
        if (item) {
            serve(s, item);
            s->pending.fetch_sub(1, std::memory_order_acq_rel);
        }
        timer_check(s);
        if (s->reinit_req) {
            // Cleared before init_proc runs, so that a new request made by that very run is kept
            // for the next turn.
            s->reinit_req = 0;
            if (!s->conf.init_proc) {
                log_error("need_reinit but ctx->init_proc=NULL\n");
                break;
            }
            clear_state(s);
            // Posts made during the new initialisation find the server not ready and wait in
            // wait_ready until it is over or their second has passed.
            s->status.store(CMDER_INIT_STATUS, std::memory_order_release);
            log_verb("call init_proc\n");
            s->conf.init_proc(&s->state);
            take_requests(s);
            s->status.store(CMDER_READY_STATUS, std::memory_order_release);
        }
    }
    // Items still queued are not served any more; they stay for server_free to drop.
    if (s->conf.exit_proc) {
        clear_state(s);
        s->conf.exit_proc(&s->state);
    }
    s->status.store(CMDER_EXIT_STATUS, std::memory_order_release);
    server_release(s);  // s must not be used after this
    return 0;
}

// Every post first waits for the server to be ready.
bool wait_ready(cmder_t* s) {
    // An ended server is not told apart from one still starting, so a post to it also spends the
    // whole wait before it fails.
    for (int i = 0; i < kReadyChecks; i++) {
        if (s->status.load(std::memory_order_acquire) == CMDER_READY_STATUS) return true;
        os_msleep(kReadyCheckMs);
    }
    const int32_t status = s->status.load(std::memory_order_acquire);
    if (status == CMDER_READY_STATUS) return true;
    log_error("status=%u status!=CMDER_READY_STATUS error!\n", static_cast<unsigned>(status));
    return false;
}

}  // namespace

cmder_t* cmder_init(const cmder_conf_t* conf) {
    PL_CHK_ASSERT(conf, nullptr);
    void* block = os_malloc_align0(sizeof(cmder_t), alignof(cmder_t));
    if (!block) return nullptr;
    cmder_t* s = new (block) cmder_t();
    s->conf = *conf;
    if (s->conf.timer_interval_ms == 0) s->conf.timer_interval_ms = kDefaultIntervalMs;
    // The interval is later cast to int32_t for the queue wait. A value such as 3000000000 would
    // turn negative there, so it is cut to 2147483647.
    if (s->conf.timer_interval_ms > INT32_MAX) s->conf.timer_interval_ms = INT32_MAX;
    log_verb("timer_interval_ms=%u\n", s->conf.timer_interval_ms);

    queue_opt_t opt = {};
    opt.max = s->conf.queue_size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(s->conf.queue_size);
    s->queue = queue_create(&opt);
    if (!s->queue) {
        log_error("queue_create failed\n");
        server_free(s);
        return nullptr;
    }
    // Counted for the thread before it starts, since a thread whose init_proc asks for a stop can
    // drop its reference before os_thread_init2 returns.
    s->refs.store(2, std::memory_order_release);
    s->thread = os_thread_init2(conf->name, cmder_main, s, 0, conf->option);
    if (!s->thread) {
        // Freed directly although refs is 2: no thread exists to drop the second reference.
        server_free(s);
        return nullptr;
    }
    return s;
}

int cmder_exit(cmder_t* s) {
    if (!s) return 0;
    if (s->thread) {
        // Set before the marker is pushed, so that the server, once woken, finds the request when
        // it tests its loop condition.
        s->exit_req.store(1, std::memory_order_release);
        queue_push(s->queue, kWakeMarker);
        const int ret = os_thread_wait_kill_exit(s->thread, kStopWaitMs, nullptr);
        s->thread = nullptr;
        if (ret < 0) log_error("os_thread_wait_kill_exit ret=%d\n", ret);
    }
    server_release(s);
    return 0;
}

int cmder_post_msg3(cmder_t* s, const char* name, const void* data, size_t len, void* arg, int32_t ms) {
    PL_CHK_ASSERT(s, -3);
    if (!data) len = 0;
    if (!wait_ready(s)) return -3;
    // Keeps the size of the block below from wrapping round for a huge len.
    if (len > SIZE_MAX - sizeof(msg_item_t) - 1) return -4;
    // One block: the record, the data and a terminating NUL, so that the data
    // can also be read as text.
    auto* m = static_cast<msg_item_t*>(os_malloc(sizeof(msg_item_t) + len + 1));
    if (!m) return -4;
    m->type = CMDER_ITEM_MSG;
    m->state = CMDER_ITEM_QUEUED;
    m->name = name;
    m->arg = arg;
    m->data = nullptr;
    if (len) {
        auto* copy = reinterpret_cast<char*>(m + 1);
        memcpy(copy, data, len);
        copy[len] = '\0';
        m->data = copy;
    }
    // Counted before the push, because the server may serve the item and lower the count before
    // the push returns.
    s->pending.fetch_add(1, std::memory_order_acq_rel);
    if (queue_push_wait(s->queue, m, ms) != 0) {
        s->pending.fetch_sub(1, std::memory_order_acq_rel);
        // Only the record is freed. msg_free_proc is not called, so after a failed post arg still
        // belongs to the caller.
        os_free(m);
        return -2;
    }
    return 0;
}

int cmder_post_msg3_str(cmder_t* s, const char* name, const char* text, void* arg, int32_t ms) {
    // The text "abc" is posted as 4 bytes. An empty text still gives 1 byte, so msg_proc gets a
    // non-NULL pointer for it and NULL only for a NULL text.
    return cmder_post_msg3(s, name, text, text ? strlen(text) + 1 : 0, arg, ms);
}

int cmder_post_msg_str(cmder_t* s, const char* text) { return cmder_post_msg3_str(s, nullptr, text, nullptr, 0); }

int cmder_post_msg_str_arg(cmder_t* s, const char* text, void* arg) {
    return cmder_post_msg3_str(s, nullptr, text, arg, 0);
}

cmder_func_t* cmder_post_func_imp(cmder_t* s, const char* name, int auto_free, cmder_func_proc_t func, void* arg) {
    PL_CHK_ASSERT(s, nullptr);
    if (!wait_ready(s)) return nullptr;
    const char* text = name ? name : "";
    const size_t name_len = strlen(text);
    void* block = os_malloc(sizeof(cmder_func_t) + name_len + 1);
    if (!block) return nullptr;
    auto* f = new (block) cmder_func_t();
    char* copy = reinterpret_cast<char*>(f + 1);
    memcpy(copy, text, name_len + 1);
    f->type = CMDER_ITEM_FUNC;
    f->state.store(CMDER_ITEM_QUEUED, std::memory_order_relaxed);
    f->name = copy;
    f->func = func;
    f->arg = arg;
    f->auto_free = auto_free ? 1 : 0;
    s->pending.fetch_add(1, std::memory_order_acq_rel);
    if (queue_push(s->queue, f) != 0) {
        log_error("rqueue_push failed\n");
        s->pending.fetch_sub(1, std::memory_order_acq_rel);
        func_free(f);
        return nullptr;
    }
    // For an auto-freed function the server may have run and freed it already, so the pointer then
    // tells success and nothing more.
    return f;
}

int cmder_post_func_auto(cmder_t* s, const char* name, cmder_func_proc_t func, void* arg) {
    return cmder_post_func_imp(s, name, 1, func, arg) ? 0 : -1;
}

cmder_func_t* cmder_post_func(cmder_t* s, const char* name, cmder_func_proc_t func, void* arg) {
    return cmder_post_func_imp(s, name, 0, func, arg);
}

int cmder_wait_close_func(cmder_func_t* f, int checks) {
    PL_CHK_ASSERT(f, -1);
    int32_t state = CMDER_ITEM_QUEUED;
    // On failure the exchange writes the state it found into the local variable, which the next
    // test uses. The server record is not touched here, so a function that was dropped and marked
    // done can be closed after the server is gone.
    if (f->state.compare_exchange_strong(state, CMDER_ITEM_CANCELLED)) return 0;  // the server frees it
    if (state == CMDER_ITEM_RUNNING) {
        for (int i = 0; i < checks && f->state.load(std::memory_order_acquire) != CMDER_ITEM_DONE; i++) os_msleep(1);
        if (f->state.load(std::memory_order_acquire) != CMDER_ITEM_DONE)
            log_error("h=0x%p wait_close timeout\n", static_cast<void*>(f));
    }
    if (f->state.load(std::memory_order_acquire) != CMDER_ITEM_DONE) {
        log_error("close failed\n");
        return -1;
    }
    func_free(f);
    return 0;
}

// The cmd and value pointers are handed on without a copy, so after -2 for a command still running
// they must stay valid until it ends. A call from one of the server's own procedures cannot get a
// result, as the thread that would serve it is the one waiting.
int cmder_exec_wait2(cmder_t* s, const char* cmd, void* value, int32_t ms, void* arg) {
    PL_CHK_ASSERT(s, -3);
    if (!wait_ready(s)) return -3;
    void* block = os_malloc(sizeof(cmder_cmd_t));
    if (!block) return -4;
    auto* c = new (block) cmder_cmd_t();
    c->done = pcond_new();
    if (!c->done) {
        c->~cmder_cmd_t();
        os_free(c);
        return -4;
    }
    c->type = CMDER_ITEM_CMD;
    c->state.store(CMDER_ITEM_QUEUED, std::memory_order_relaxed);
    c->abandoned.store(0, std::memory_order_relaxed);
    c->cmd = cmd;
    c->arg = arg;
    c->value = value;
    c->result = 0;
    c->refs.store(2, std::memory_order_release);  // this caller and the server

    s->pending.fetch_add(1, std::memory_order_acq_rel);
    if (queue_push_wait(s->queue, c, ms) != 0) {
        s->pending.fetch_sub(1, std::memory_order_acq_rel);
        // The server never saw the item, so both references are given up here.
        cmd_release(c, 2);
        return -2;
    }
    if (c->state.load(std::memory_order_acquire) != CMDER_ITEM_DONE) pcond_wait(c->done, ms);
    // How the wait ended is not looked at; the state decides below. From here on, a command the
    // server has not yet begun is not run.
    c->abandoned.store(1, std::memory_order_release);

    bool tried_del = false;
    for (int i = 0; i < kRunChecks; i++) {
        const int32_t state = c->state.load(std::memory_order_acquire);
        if (state == CMDER_ITEM_DONE) {
            log_verb("wait exit status break\n");
            const int result = c->result;
            cmd_release(c);
            return result;
        }
        // Tried once only: if the item is no longer in the queue, the server has taken it and its
        // state will move on.
        if (state == CMDER_ITEM_QUEUED && !tried_del) {
            tried_del = true;
            log_verb("wait init status\n");
            if (queue_del(s->queue, c) == 0) {
                log_verb("wait init del ok\n");
                s->pending.fetch_sub(1, std::memory_order_acq_rel);
                cmd_release(c, 2);  // the server never got it
                return -1;
            }
        } else if (state == CMDER_ITEM_RUNNING) {
            log_verb("wait run status\n");
        }
        os_msleep(kRunCheckMs);
    }
    log_error("cmd=[%s] still running, left to the server\n", cmd ? cmd : "");
    cmd_release(c);
    return -2;
}

int cmder_exec_wait(cmder_t* s, const char* cmd, void* value, int32_t ms) {
    return cmder_exec_wait2(s, cmd, value, ms, nullptr);
}

int cmder_wait_idle(cmder_t* s, int32_t ms, const int* stop) {
    PL_CHK_ASSERT(s, -1);
    const uint64_t start = os_time_ms();
    for (;;) {
        // Tested first, so an idle server gives 0 even when stop is set or the time is up. The
        // item being served still counts, so idle also means that its procedure has returned.
        if (s->pending.load(std::memory_order_acquire) <= 0) return 0;
        if (stop && __atomic_load_n(stop, __ATOMIC_ACQUIRE)) return -4;
        if (ms >= 0 && os_time_ms() - start >= static_cast<uint64_t>(ms)) return -2;
        os_msleep(1);
    }
}

int cmder_wait_ready(cmder_t* s, int checks) {
    PL_CHK_ASSERT(s, -1);
    // Looks once more than it sleeps: with checks at 0 there is one look and no sleep.
    for (int i = 0;; i++) {
        if (s->status.load(std::memory_order_acquire) == CMDER_READY_STATUS) return 0;
        if (i >= checks) return -1;
        os_msleep(1);
    }
}

int cmder_get_pending(cmder_t* s) { return s ? s->pending.load(std::memory_order_acquire) : 0; }
