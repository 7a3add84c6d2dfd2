// The event engine and its "listen" thread.
#define LOG_TAG "net"

#include "libnet/sock_event.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <vector>

#include "libnet/sock_cli.h"
#include "libnet/sock_srv.h"
#include "libpal/basic/os_time.h"
#include "libpal/basic/pl_err.h"
#include "libpal/memory/lbuf.h"
#include "libpal/os/os_poller.h"
#include "libpal/os/posix/os_thread.h"
#include "liblog/liblog.h"

// Runs one poller and one listen thread, started on first demand by engine_ref_locked. listen_main
// loops: os_poller_wait passes ready sockets to dispatch, which tells a listener set from an event
// context by looking up the user pointer, then walk_events deletes contexts that are flagged or
// quiet too long, then the periodic procedure runs. Other threads set flags or change
// registrations and wake the poller. mu guards sets, dispatching and passes, g_mu guards the
// process-wide slot, and refs decides when engine_free runs.
struct sock_engine_t {
    os_poller_t* poller = nullptr;
    lbuf_t* events = nullptr;
    os_thread_t* thread = nullptr;
    std::atomic<int> stop{0};
    std::atomic<int> refs{1};
    std::atomic<int> started{0};
    std::atomic<uint32_t> listen_tid{0};
    std::mutex mu;  // sets and dispatching
    std::condition_variable cv;
    std::vector<sock_server_t*> sets;
    sock_server_t* dispatching = nullptr;
    uint64_t passes = 0;  // waits of the listen thread that have returned
    // A descriptor held back for the listen thread: when the process has
    // none left, it is given up to accept a waiting connection and close it.
    os_socket_t spare = 0;
};

namespace {

// Time-outs are checked once per wait, so this also bounds how late they are noticed: with an idle
// time-out of 5000 ms and no other traffic, a context goes after roughly 5000 to 6000 quiet
// milliseconds.
constexpr int kPollMs = 1000;
constexpr int kExitWaitMs = 1000;

std::mutex g_mu;  // g_engine
sock_engine_t* g_engine = nullptr;
// The poller of the running engine, for callers that only look at it.
std::atomic<os_poller_t*> g_sock_poller{nullptr};

std::atomic<int> g_first_recv_timeout{0};
std::atomic<int> g_idle_timeout{0};
std::atomic<sock_periodic_proc_t> g_periodic{nullptr};
std::atomic<void*> g_periodic_arg{nullptr};

uint32_t extra_events(sock_engine_t* e) {
    return os_poller_support(e->poller, OS_POLLER_ET) ? static_cast<uint32_t>(OS_POLLER_ET) : 0u;
}

// A negative answer only flags the context. walk_events frees it after the wait has returned, so a
// further event of the same wait still finds a live item.
void dispatch_event(sock_engine_t* e, sock_event_ctx_t* ectx, uint32_t events) {
    ectx->first = 0;
    ectx->last_ms = os_time_ms();
    if (ectx->event_proc(ectx->sock, events, ectx->arg) < 0) {
        __atomic_store_n(&ectx->req_del, 1, __ATOMIC_RELEASE);
        os_poller_spak(e->poller);
    }
}

// Called by the poller for each ready socket.
int dispatch(os_poller_t* p, os_poller_object_t* object, uint32_t events, void* ctx) {
    PL_ASSERT(ctx!=NULL);
    void* user = ctx;
    auto* e = static_cast<sock_engine_t*>(os_poller_priv(p));
    sock_server_t* set = nullptr;
    {
        // user is compared as a bare pointer and not followed until it is found in sets. Marking
        // dispatching under the same lock makes sock_engine_del_set on another thread wait until
        // this dispatch is over.
        std::lock_guard<std::mutex> g(e->mu);
        if (std::find(e->sets.begin(), e->sets.end(), user) != e->sets.end()) {
            set = static_cast<sock_server_t*>(user);
            e->dispatching = set;
        }
    }
    if (set) {
        sock_server_dispatch(set, object->handle);
        bool free_now;
        {
            // close_pending is read in the same locked step that ends the dispatch. It is set when
            // the set was closed from inside its own dispatch, which leaves the freeing to this
            // thread.
            std::lock_guard<std::mutex> g(e->mu);
            e->dispatching = nullptr;
            free_now = set->close_pending != 0;
        }
        e->cv.notify_all();
        if (free_now) sock_server_free(set);
    } else if (lbuf_is_item(e->events, user)) {
        dispatch_event(e, static_cast<sock_event_ctx_t*>(user), events);
    } else {
        log_crit2("invalid ctx=%p\n", user);
    }
    return 0;
}

// The socket leaves the poller before the memory is freed, since the poller holds ectx as user
// data and could otherwise hand out a dead pointer.
void delete_event(sock_engine_t* e, sock_event_ctx_t* ectx) {
    PL_ASSERT(ectx->type == SOCKET_TYPE_EVENT);
    const os_poller_object_t obj = {OS_POLLER_OBJECT_SOCKET, ectx->sock};
    os_poller_remove(e->poller, &obj);
    lbuf_free(e->events, ectx);
}

// Deletes the event contexts asked for and those past their time-outs.
void walk_events(sock_engine_t* e) {
    const uint64_t now = os_time_ms();
    const int first_ms = g_first_recv_timeout.load();
    const int idle_ms = g_idle_timeout.load();
    lbuf_lock(e->events);
    lbuf_iter_t it;
    lbuf_iter_init(e->events, &it);
    while (auto* ectx = static_cast<sock_event_ctx_t*>(lbuf_iter_next(&it))) {
        const uint64_t quiet = now - ectx->last_ms;
        if (__atomic_load_n(&ectx->req_del, __ATOMIC_ACQUIRE)) {
            log_verb("ectx=%p req_del", static_cast<void*>(ectx));
        } else if (ectx->first) {
            // Zero or a negative value turns the time-out off. With 3000, a context quiet for 2999
            // ms stays and one quiet for 3000 ms is deleted.
            if (first_ms <= 0 || quiet < static_cast<uint64_t>(first_ms)) continue;
            log_verb("ectx=%p first_recv_timeout=%d kill", static_cast<void*>(ectx), first_ms);
        } else {
            if (idle_ms <= 0 || quiet < static_cast<uint64_t>(idle_ms)) continue;
            log_verb("ectx=%p, idle_timeout=%d kill", static_cast<void*>(ectx), idle_ms);
        }
        delete_event(e, ectx);
    }
    lbuf_unlock(e->events);
}

os_socket_t spare_new() { return os_socket_init(OS_SOCKET_UDP, OS_IPADDR_FAMILY_IPV4); }

void engine_free(sock_engine_t* e) {
    if (e->spare) os_socket_exit(e->spare);
    os_poller_exit(e->poller);
    lbuf_exit(e->events);
    delete e;
}

int listen_main(void* arg) {
    auto* e = static_cast<sock_engine_t*>(arg);
    e->listen_tid = os_gettid();
    e->started = 1;
    log_verb("==>\n");
    for (;;) {
        const int r = os_poller_wait(e->poller, dispatch, kPollMs);
        {
            // The pass is counted even when the wait failed or the engine is stopping, so a thread
            // waiting in sock_engine_del_set is woken then too.
            std::lock_guard<std::mutex> g(e->mu);
            e->passes++;
        }
        e->cv.notify_all();
        if (e->stop.load()) break;
        if (r < 0) {
            log2_at(LOG_ERR | LOG_ERRNO, "os_poller_wait error: ");
            os_msleep(10);
        }
        walk_events(e);
        if (sock_periodic_proc_t proc = g_periodic.load()) proc(g_periodic_arg.load());
    }
    log_verb("<==\n");
    // Drops the thread's own reference. If sock_env_exit has already dropped the slot's, this may
    // free the engine, so e is not touched afterwards.
    sock_engine_put(e);
    return 0;
}

// A new engine with its thread running, or NULL.
sock_engine_t* engine_new() {
    auto* e = new (std::nothrow) sock_engine_t;
    if (!e) {
        log2_at(LOG_CRIT, "os_poller_init failed\n");
        return nullptr;
    }
    e->poller = os_poller_init(e);
    if (!e->poller) {
        log2_at(LOG_CRIT, "os_poller_init failed\n");
        delete e;
        return nullptr;
    }
    os_poller_attach(e->poller);
    e->spare = spare_new();
    const lbuf_desc_t desc = {"events", nullptr, nullptr, nullptr, sizeof(sock_event_ctx_t)};
    e->events = lbuf_init(&desc);
    if (!e->events) {
        log2_at(LOG_CRIT, "lbuf_init failed");
        engine_free(e);
        return nullptr;
    }
    // Counted before the thread starts, because the thread drops its reference when it ends.
    e->refs = 2;  // the process-wide slot and the thread
    e->thread = os_thread_init("listen", listen_main, e, 0);
    if (!e->thread) {
        log2_at(LOG_CRIT | LOG_ERRNO, "os_thread_init failed");
        engine_free(e);
        return nullptr;
    }
    // The thread is running before the first socket is handed to it.
    for (int i = 0; i < 1000 && !e->started.load(); i++) os_msleep(1);
    return e;
}

// The caller holds g_mu and must hand the result back with sock_engine_put. After the first call
// refs is 3: slot, thread and caller. A failed start leaves the slot empty, so the next call tries
// again.
sock_engine_t* engine_ref_locked() {
    if (!g_engine) {
        g_engine = engine_new();
        if (!g_engine) return nullptr;
        g_sock_poller = g_engine->poller;
    }
    g_engine->refs++;
    return g_engine;
}

}  // namespace

int sock_env_init() {
    std::lock_guard<std::mutex> g(g_mu);
    sock_engine_t* e = engine_ref_locked();
    if (!e) return -1;
    sock_engine_put(e);
    return 0;
}

int sock_env_exit() {
    log_verb("==>\n");
    sock_engine_t* e;
    {
        // The slot is emptied first, so a later sock_engine_get builds a new engine instead of
        // joining the one being stopped. The wait for the thread happens without g_mu, since a
        // callback on the listen thread may need that lock, for instance through sock_add_event.
        std::lock_guard<std::mutex> g(g_mu);
        e = g_engine;
        g_engine = nullptr;
        g_sock_poller = nullptr;
    }
    if (e) {
        e->stop.exchange(1);
        os_poller_kill(e->poller);
        int exit_value = 0;
        const int r = os_thread_wait_kill_exit(e->thread, kExitWaitMs, &exit_value);
        if (r != 0) log_error("os_thread_wait_kill_exit ret=%d error=%d\n", r, exit_value);
        e->thread = nullptr;
        sock_engine_put(e);
    }
    log_verb("<==\n");
    return 0;
}

sock_engine_t* sock_engine_get() {
    std::lock_guard<std::mutex> g(g_mu);
    return engine_ref_locked();
}

void sock_engine_put(sock_engine_t* e) {
    if (e && --e->refs == 0) engine_free(e);
}

// dispatch recognises a set by this list alone, so a set has to be added before its sockets are
// inserted; an event for an unlisted one is logged as invalid.
void sock_engine_add_set(sock_engine_t* e, sock_server_t* set) {
    std::lock_guard<std::mutex> g(e->mu);
    e->sets.push_back(set);
}

// True lets the caller free the set now; after false the caller must leave it to dispatch, which
// calls sock_server_free.
bool sock_engine_del_set(sock_engine_t* e, sock_server_t* set) {
    std::unique_lock<std::mutex> lk(e->mu);
    e->sets.erase(std::remove(e->sets.begin(), e->sets.end(), set), e->sets.end());
    if (e->listen_tid.load() == os_gettid()) {
        // On the listen thread no wait is under way; a set closed by its own
        // dispatch is freed when that dispatch ends.
        if (e->dispatching != set) return true;
        set->close_pending = 1;
        return false;
    }
    e->cv.wait(lk, [&] { return e->dispatching != set; });
    // The wait under way may still poll the set's sockets: closing them
    // now would fail it. One more pass drops them.
    if (e->started.load() && !e->stop.load()) {
        // passes moves once for each return of the wait: if it reads 41 here, any other value ends
        // the wait below. The limit of 1000 ms keeps a long callback of another socket from
        // holding the caller longer.
        const uint64_t pass = e->passes;
        os_poller_spak(e->poller);
        e->cv.wait_for(lk, std::chrono::milliseconds(kExitWaitMs),
                       [&] { return e->passes != pass || e->stop.load(); });
    }
    return true;
}

int sock_engine_insert(sock_engine_t* e, os_socket_t sock, void* user) {
    const os_poller_object_t obj = {OS_POLLER_OBJECT_SOCKET, sock};
    return os_poller_insert(e->poller, &obj, OS_POLLER_READ | extra_events(e), user);
}

void sock_engine_remove(sock_engine_t* e, os_socket_t sock) {
    const os_poller_object_t obj = {OS_POLLER_OBJECT_SOCKET, sock};
    os_poller_remove(e->poller, &obj);
}

void sock_engine_wake(sock_engine_t* e) { os_poller_spak(e->poller); }

bool sock_engine_refuse(sock_engine_t* e, os_socket_t listener) {
    if (!e->spare) e->spare = spare_new();
    if (!e->spare) return false;
    // Closing the spare frees one descriptor, which the accept can then use. Closing the accepted
    // connection straight after frees one again for the new spare.
    os_socket_exit(e->spare);
    const os_socket_t c = os_socket_accept(listener, nullptr);
    if (c) sock_tcp_close(c);
    e->spare = spare_new();
    return c != 0;
}

sock_event_ctx_t* sock_add_event(os_socket_t sock, uint32_t events, sock_event_proc_t proc, void* arg) {
    sock_engine_t* e = sock_engine_get();
    auto* ectx = e ? static_cast<sock_event_ctx_t*>(lbuf_slab_malloc0(e->events)) : nullptr;
    if (ectx) {
        // The fields are filled in before the insert, because the listen thread may dispatch the
        // socket as soon as the poller has it.
        ectx->type = SOCKET_TYPE_EVENT;
        ectx->event_proc = proc;
        ectx->arg = arg;
        ectx->sock = sock;
        ectx->last_ms = os_time_ms();
        ectx->first = 1;
        const os_poller_object_t obj = {OS_POLLER_OBJECT_SOCKET, sock};
        if (os_poller_insert(e->poller, &obj, events | extra_events(e), ectx)) {
            os_poller_spak(e->poller);
        } else {
            os_socket_kill(sock, 2);
            os_socket_exit(sock);
            lbuf_free(e->events, ectx);
            ectx = nullptr;
        }
    }
    sock_engine_put(e);
    return ectx;
}

// Once the flag is set the listen thread may free ectx at any moment, so it is not touched again
// here and the caller must not use it either. The callback can still run until walk_events sees
// the flag.
void sock_del_event_proc(sock_event_ctx_t* ectx) {
    PL_ASSERT(ectx->type == SOCKET_TYPE_EVENT);
    __atomic_store_n(&ectx->req_del, 1, __ATOMIC_RELEASE);
    if (os_poller_t* p = g_sock_poller.load()) os_poller_spak(p);
}

void sock_event_set_conf(int first_recv_timeout, int idle_timeout, sock_periodic_proc_t proc, void* arg) {
    g_first_recv_timeout = first_recv_timeout;
    g_idle_timeout = idle_timeout;
    sock_event_set_periodic(proc, arg);
}

void sock_event_set_periodic(sock_periodic_proc_t proc, void* arg) {
    // The procedure is taken out while the argument changes, so a pass that loads it in between
    // finds none and skips the call.
    g_periodic = nullptr;
    g_periodic_arg = arg;
    g_periodic = proc;
}
