// Sessions: the pool, its check timer, the end of a connection, the server
// stop and the re-attach of a connection to a kept session.
#define LOG_TAG "sdsrv"

#include "libkxsd/sd_ctx.h"

#include "libkxsd/sd_job.h"
#include "libkxsd/sd_rdir.h"
#include "libkxsd/sd_rsync.h"

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "libkxsd/sd_admit.h"
#include "libkxsd/sd_buf.h"
#include "libkxsd/sd_comm.h"
#include "libkxsd/sd_conf.h"
#include "libkxsd/sd_mem.h"
#include "libkxsd/sd_server.h"
#include "libkxsd/sd_tls.h"
#include "libkxsd/sd_vfile.h"
#include "libnet/net_sock.h"
#include "libpal/basic/os_time.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_scope.h"
#include "libpal/basic/verr.h"
#include "libpal/memory/lbuf.h"
#include "libpal/memory/mem_acct.h"
#include "libpal/memory/mem_owner.h"
#include "libpal/memory/random.h"
#include "libpal/os/posix/os_sock_owner.h"
#include "libpal/os/posix/os_system.h"
#include "libpal/string/str_buf.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_safe.h"
#include "libpal/tframe/cmder.h"
#include "librdir/mfile.h"
#include "liblog/liblog.h"

namespace {

constexpr int32_t kStopWaitMs = 1000;
// A connection thread outlived the last stop's wait.
std::atomic<bool> g_threads_left{false};

struct ctx_pool_t {
    lbuf_t* lb = nullptr;       // "ctx_buf"
    cmder_t* timer = nullptr;   // "check_timer"
    sd_conf* conf = nullptr;
    bool stopping = false;      // the server stops: no new sessions or threads
    int threads = 0;            // connection threads that have not ended
};

ctx_pool_t g_pool;

// The pool lock: a batch of the lbuf, so that its owner may walk, allocate
// and free while it holds it.
class pool_lock {
public:
    pool_lock() : lb_(g_pool.lb) {
        if (lb_) lbuf_lock(lb_);
    }
    ~pool_lock() {
        if (lb_) lbuf_unlock(lb_);
    }
    pool_lock(const pool_lock&) = delete;
    pool_lock& operator=(const pool_lock&) = delete;

private:
    lbuf_t* lb_;
};

// Calls fn for every session that has not ended (under the pool lock).
template <typename F>
void for_each_live(F fn) {
    lbuf_iter_t it;
    lbuf_iter_init(g_pool.lb, &it);
    while (auto* ctx = static_cast<sd_ctx*>(lbuf_iter_next(&it)))
        if (!ctx->dead) fn(ctx);
}

// Logged-in sessions, kept ones included (pool lock held).
uint64_t certified_count() {
    uint64_t n = 0;
    for_each_live([&](const sd_ctx* ctx) { n += ctx->certified ? 1 : 0; });
    return n;
}

sd_ctx* find_live(uint64_t id) {
    sd_ctx* found = nullptr;
    if (id)
        for_each_live([&](sd_ctx* ctx) {
            if (ctx->id == id) found = ctx;
        });
    return found;
}

void refuse(sd_ctx* cur, uint64_t id) {
    log_warn("error: invalid ctx=0x%zx\n", static_cast<size_t>(id));
    PL_ERR_SET(&cur->err, VERR_INVALID_PARAMETER, "%s", verr2str(VERR_INVALID_PARAMETER));
}

void ctx_item_init_func(void* block, void*) {
    auto* ctx = static_cast<sd_ctx*>(block);
    const uint64_t now = os_time_ms();
    ctx->last_active_ms = now;
    ctx->accept_ms = now;
    ctx->qhash_param = SD_QHASH_PARAM;
    // No receive buffer yet: the first frame head sizes it (sd_comm.h).
    ctx->dispose = 1;
    ctx->cwd_fd = -1;
    ctx->umask = -1;
    ptr_vector_init_default(&ctx->files);
    ptr_vector_init_default(&ctx->dirs);
}

// One step of a session's end. What it throws (memory that ran out in a
// job's stop, a device's close) ends that step alone, logged: the steps
// after it still run, and the session is freed all the same. What the step
// held is left as after a crash: a device it could not close is not
// written again, and a RAID set it could not mark clean stays marked
// active, so that its next open resyncs it.
template <typename F>
void end_step(const sd_ctx* ctx, const char* what, F fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        log_error("ctx=0x%zx ip=[%s] %s: %s: left as after a crash\n", static_cast<size_t>(ctx->id), ctx->ip, what,
                  e.what());
    }
}

void close_all(const sd_ctx* ctx, ptr_vector_t* list, int (*close)(vf_t*)) {
    for (uint32_t i = 0; i < list->count; ++i) {
        auto* h = static_cast<vf_t*>(list->items[i]);
        end_step(ctx, "close of a handle", [&] { close(h); });
    }
    ptr_vector_exit(list);
}

// The pool's item destructor: throws nothing (end_step), whichever thread
// ends the session (its own, the check timer, the server stop).
void ctx_item_exit_func(void* block, void*) {
    auto* ctx = static_cast<sd_ctx*>(block);
    log_verb("ctx=0x%zx\n", static_cast<size_t>(ctx->id));
    explicit_bzero(ctx->login_key, sizeof ctx->login_key);
    os_free(ctx->recv_buf);
    srv_buf_give(ctx->big_buf, ctx->big_size);
    zcomp_close_ex(&ctx->pack);
    pwritex_free(&ctx->px);
    blob_buf_free(&ctx->reply);
    end_step(ctx, "close of the connection", [&] {
        if (ctx->nc.ssl || ctx->nc.sock) net_close(&ctx->nc);
    });
    if (ctx->thread) os_thread_release(ctx->thread);
    end_step(ctx, "stop of the listing jobs", [&] { sd_rdir_free(ctx); });
    end_step(ctx, "stop of the rsync job", [&] { sd_rsync_free(ctx); });
    end_step(ctx, "stop of the hash, count and pattern jobs", [&] { sd_job_free(ctx); });
    close_all(ctx, &ctx->dirs, vf_closedir);
    close_all(ctx, &ctx->files, vf_close);
    if (ctx->cwd_fd >= 0) close(ctx->cwd_fd);
    ctx->cwd_fd = -1;
}

// A random non-zero id no live session has (pool lock held).
int assign_id(sd_ctx* ctx) {
    for (int tries = 0; tries < 64; ++tries) {
        uint64_t id = 0;
        if (pl_rand_bytes_kernel(&id, sizeof id) != 0) return -1;
        if (id && !find_live(id)) {
            ctx->id = id;
            return 0;
        }
    }
    return -1;
}

// Marks a session ended (pool lock held): true when the caller is to free
// it now, false when a pin holds it (its last unpin frees it).
bool end_session(sd_ctx* ctx) {
    ctx->dead = 1;
    return ctx->pins == 0;
}

void timer_proc(cmder_state_t*) {
    try {
        os_timer_task_func();
    } catch (const std::bad_alloc&) {
        log_error("out of memory: kept sessions wait for the next round\n");
    }
}

// What the other sessions of ctx's user hold (pool lock held): sessions,
// kept ones included, their connection and job threads, and their handles.
// A user is its rights record; sessions whose peer is the administrator's
// account (root, or the configuration's owner, on this machine) are not
// counted, as they are not limited.
struct user_use {
    uint32_t sessions = 0;
    uint32_t threads = 0;
    uint32_t handles = 0;
};

// The user a session counts for: the one it logged in as, or for a
// connection of the daemon's own client the user of the session it was
// made for.
const sd_rights* charge_of(const sd_ctx* s) { return s->own_client && s->charge ? s->charge : s->rights; }

// The threads a session holds: its connection's, its jobs' and the tasks
// of its devices' children (pool lock held).
uint32_t threads_of(const sd_ctx* s) {
    return (s->thread ? 1u : 0u) + static_cast<uint32_t>(s->job_threads) + static_cast<uint32_t>(s->child_tasks);
}

user_use user_held(const sd_ctx* ctx) {
    user_use u;
    const sd_rights* user = charge_of(ctx);
    if (!g_pool.lb || !user) return u;
    for_each_live([&](const sd_ctx* s) {
        if (s == ctx || charge_of(s) != user || s->admin) return;
        u.sessions += s->certified ? 1 : 0;
        u.threads += threads_of(s);
        u.handles += s->files.count + s->dirs.count + static_cast<uint32_t>(s->member_files);
    });
    return u;
}

// Why a thread may not start for anyone but the administrator's accounts.
std::string threads_short_text() {
    char text[256];
    return sd_admit_threads_words(text, sizeof text);
}

// The refusal of a login by the limits (pool lock held); empty when it may
// go on. threads_spare: the system and the daemon's control group leave
// tasks beyond those kept for the administrator's logins.
std::string login_refusal(const sd_ctx* ctx, const sd_conf* conf, bool threads_spare) {
    char text[512];
    const int32_t most = sd_conf_max_clients(conf);
    if (most > 0 && !ctx->certified && certified_count() >= static_cast<uint64_t>(most)) {
        snprintf(text, sizeof text, "too many connected, please try later [max_clients=%d]", most);
        return text;
    }
    const user_use held = user_held(ctx);
    if (conf->max_user_sessions > 0 && held.sessions >= static_cast<uint32_t>(conf->max_user_sessions)) {
        snprintf(text, sizeof text, "too many sessions: this user holds %u, kept ones included (max_user_sessions=%d)",
                 held.sessions, conf->max_user_sessions);
        return text;
    }
    // The session's own thread, and those of its jobs and children when it
    // logs in again as another user.
    const uint32_t own = 1u + static_cast<uint32_t>(ctx->job_threads) + static_cast<uint32_t>(ctx->child_tasks);
    if (conf->max_user_threads > 0 && held.threads + own > static_cast<uint32_t>(conf->max_user_threads)) {
        snprintf(text, sizeof text,
                 "too many threads: this user holds %u in its sessions, jobs and image children (max_user_threads=%d)",
                 held.threads, conf->max_user_threads);
        return text;
    }
    if (!threads_spare) return threads_short_text();
    return {};
}

}  // namespace

int ctx_init(sd_conf* conf) {
    g_pool.conf = conf;
    g_pool.stopping = false;
    g_pool.threads = 0;
    lbuf_desc_t desc{.name = "ctx_buf", .init = ctx_item_init_func, .free = ctx_item_exit_func,
                     .user = nullptr, .item_size = sizeof(sd_ctx)};
    g_pool.lb = lbuf_init(&desc);
    if (!g_pool.lb) log2_at(LOG_CRIT, "lbuf_init error\n");
    cmder_conf_t tc{};
    tc.timer_interval_ms = conf->ctx_check_ms;
    tc.name = "check_timer";
    tc.timer_proc = timer_proc;
    g_pool.timer = cmder_init(&tc);
    if (!g_pool.timer) log_error("cmder_init error\n");
    return 0;
}

bool ctx_all_ended() { return !g_threads_left.load(); }

int ctx_exit() {
    if (g_pool.timer) {
        cmder_exit(g_pool.timer);
        g_pool.timer = nullptr;
    }
    if (!g_pool.lb) return 0;
    log2_printf(nullptr, LOG_VERB, LOG_TAG, __FILE__, __LINE__, "ctx_wait_free_all", "==>");
    std::vector<sd_ctx*> all;
    {
        pool_lock lock;
        g_pool.stopping = true;
        for_each_live([&](sd_ctx* ctx) {
            ctx->pins++;
            all.push_back(ctx);
            net_req_stop_set(&ctx->nc, SD_REQ_STOP_SERVER);
            if (ctx->nc.sock) net_shutdown(&ctx->nc, 2);
        });
    }
    // No thread starts or frees a session from here on: the handles read
    // below change no more.
    std::vector<sd_ctx*> done;
    for (sd_ctx* ctx : all) {
        if (ctx->thread) {
            const int r = os_thread_wait_kill_exit(ctx->thread, kStopWaitMs, nullptr);
            ctx->thread = nullptr;
            if (r != 0) {
                log_debug("os_thread_wait_kill_exit ret=%d\n", r);
                continue;  // still running: its session stays allocated
            }
        }
        done.push_back(ctx);
    }
    // Threads whose sessions had ended on their own may still be on their
    // way out.
    int left = 0;
    for (uint64_t end = os_time_ms() + kStopWaitMs;;) {
        {
            pool_lock lock;
            left = g_pool.threads;
        }
        if (left == 0 || os_time_ms() >= end) break;
        os_msleep(2);
    }
    // A thread that has not ended may still hold a pin (a lookup or a
    // re-attach): such a session is left to that thread's unpin.
    size_t freed = 0;
    for (sd_ctx* ctx : done) {
        bool free_now = false;
        {
            pool_lock lock;
            ctx->dead = 1;
            free_now = --ctx->pins == 0;
        }
        if (free_now) {
            lbuf_free(g_pool.lb, ctx);
            freed++;
        }
    }
    if (left || freed != all.size()) {
        log_error("%d connection threads did not end: their sessions stay allocated\n",
                  left + static_cast<int>(all.size() - done.size()));
        g_threads_left.store(true);
        return 0;
    }
    lbuf_exit(g_pool.lb);
    g_pool.lb = nullptr;
    srv_buf_trim(1);
    return 0;
}

sd_ctx* malloc_ctx() {
    if (!g_pool.lb) return nullptr;
    auto* ctx = static_cast<sd_ctx*>(lbuf_slab_malloc0(g_pool.lb));
    if (!ctx) return nullptr;
    const bool made = ctx->files.items && ctx->dirs.items;
    bool free_now = true;
    {
        pool_lock lock;
        if (made && !g_pool.stopping && assign_id(ctx) == 0) {
            ctx->conf = g_pool.conf;
            return ctx;
        }
        free_now = end_session(ctx);
    }
    if (free_now) lbuf_free(g_pool.lb, ctx);
    return nullptr;
}

void ctx_accept(sd_ctx* ctx, const sd_ctx_accept* a) {
    pool_lock lock;
    ctx->nc.type = NET_TCP_TYPE;
    ctx->nc.sock = a->sock;
    ctx->nc.read_timeout = a->read_timeout;
    memcpy(ctx->ip, a->ip, sizeof ctx->ip);
    ctx->admit_ticket = a->admit_ticket;
    ctx->admin = a->who->admin;
    ctx->who = *a->who;
    memcpy(ctx->as_ip, a->as_ip, sizeof ctx->as_ip);
    ctx->own_client = a->who->own ? 1 : 0;
    ctx->charge = a->charge;
    ctx->charge_acct = a->charge_acct;
    ctx->conf = a->conf;
    ctx->is_tls = a->is_tls;
}

int ctx_free_fix(sd_ctx* ctx) {
    net_ctx_t conn{};
    bool free_now = false;
    int ret = -1;
    {
        pool_lock lock;
        if (g_pool.stopping) return -1;
        srv_nc_move(&conn, &ctx->nc);
        const int stop = net_req_stop_get(&conn);
        if (!ctx->dispose && (stop == 0 || stop == SD_REQ_STOP_CLIENT)) {
            log_verb("==>");
            // Kept without a connection: no large buffer stays (the
            // buffers belong to the connection thread, which this is).
            srv_bufs_release(ctx);
            if (ctx->thread) os_thread_release(ctx->thread);
            ctx->thread = nullptr;
        } else {
            free_now = end_session(ctx);
            ret = 0;
        }
    }
    end_step(ctx, "close of the connection", [&] {
        if (conn.ssl || conn.sock) net_close(&conn);
    });
    if (free_now) lbuf_free(g_pool.lb, ctx);  // its destructor throws nothing
    return ret;
}

void ctx_touch(sd_ctx* ctx) { __atomic_store_n(&ctx->last_active_ms, os_time_ms(), __ATOMIC_RELAXED); }

uint64_t ctx_count() { return g_pool.lb ? lbuf_count(g_pool.lb) : 0; }

uint64_t ctx_count_certified() {
    if (!g_pool.lb) return 0;
    pool_lock lock;
    return certified_count();
}

int ctx_is_valid(uint64_t id) {
    pool_lock lock;
    return g_pool.lb && find_live(id) ? 1 : 0;
}

char* ctx_dump() {
    str_buf_t* b = str_buf_new();
    if (!b) return nullptr;
    if (g_pool.lb) {
        pool_lock lock;
        int k = 0;
        // Names come from the clients: they are shown in their inert form
        // (str_escape_ctl), so that none drives the terminal that shows
        // them or passes for a line of its own.
        for_each_live([&](sd_ctx* ctx) {
            str_buf_printf(b, "ctx[%d].ip=[%s]\n", k, str_escape_ctl_str(ctx->ip).c_str());
            // The user it logged in as; empty before its login.
            str_buf_printf(b, "ctx[%d].user=[%s]\n", k, ctx->certified ? str_escape_ctl_str(ctx->user).c_str() : "");
            for (uint32_t i = 0; i < ctx->files.count; ++i) {
                const std::string name = str_escape_ctl_str(vf_get_path(static_cast<vf_t*>(ctx->files.items[i])));
                str_buf_printf(b, "ctx[%d][%u].file=[%s]\n", k, i, name.c_str());
            }
            k++;
        });
        if (k == 0) str_buf_printf(b, "no sessions\n");
    } else {
        str_buf_printf(b, "no sessions (the server is not started)\n");
    }
    return str_buf_detach_cstr(b);
}

int os_timer_task_func() {
    if (!g_pool.lb) return 0;
    const uint64_t now = os_time_ms();
    std::vector<sd_ctx*> victims;
    try {
        pool_lock lock;
        for_each_live([&](sd_ctx* ctx) {
            const uint64_t last = __atomic_load_n(&ctx->last_active_ms, __ATOMIC_RELAXED);
            if (ctx->thread || ctx->dispose || ctx->pins || ctx->attaching || last >= now ||
                now - last <= g_pool.conf->ctx_keep_ms)
                return;
            victims.push_back(ctx);  // first: memory that runs out here leaves it live
            ctx->dead = 1;
            log_debug("del free ctx=0x%zx\n", static_cast<size_t>(ctx->id));
        });
    } catch (const std::bad_alloc&) {
        log_error("out of memory: the other kept sessions wait for the next round\n");
    }
    for (sd_ctx* ctx : victims) lbuf_free(g_pool.lb, ctx);
    srv_buf_trim(0);
    return 0;
}

int ctx_end_user(const char* user, int* kept) {
    if (kept) *kept = 0;
    if (!g_pool.lb || !user || !*user) return 0;
    std::vector<sd_ctx*> victims;
    int ended = 0;
    int freed = 0;
    try {
        pool_lock lock;
        if (g_pool.stopping) return 0;
        for_each_live([&](sd_ctx* ctx) {
            if (!ctx->certified || strcmp(ctx->user, user) != 0) return;
            if (ctx->thread) {
                // Its connection is shut down: a request in flight stops
                // at its next read or write of the connection, and the
                // loop ends without a reply.
                net_req_stop_set(&ctx->nc, SD_REQ_STOP_ENDED);
                net_shutdown(&ctx->nc, 2);
                ended++;
                return;
            }
            // Kept: freed as the check timer frees it, or by its last unpin.
            if (!ctx->pins) victims.push_back(ctx);  // first: memory that runs out here leaves it live
            ctx->dead = 1;
            ended++;
            freed++;
        });
    } catch (const std::bad_alloc&) {
        log_error("out of memory: the other sessions of user [%s] are not ended\n", user);
    }
    for (sd_ctx* ctx : victims) lbuf_free(g_pool.lb, ctx);
    if (ended)
        log_notice("the sessions of user [%s] are ended: %d, %d of them kept without a connection\n", user, ended,
                   freed);
    else
        log_debug("user [%s] has no session to end\n", user);
    if (kept) *kept = freed;
    return ended;
}

uint32_t ctx_user_sessions(const char* user) {
    if (!g_pool.lb || !user) return 0;
    pool_lock lock;
    uint32_t n = 0;
    // Every session of the pool, those whose end is under way included.
    lbuf_iter_t it;
    lbuf_iter_init(g_pool.lb, &it);
    while (const auto* ctx = static_cast<const sd_ctx*>(lbuf_iter_next(&it)))
        n += ctx->certified && strcmp(ctx->user, user) == 0 ? 1 : 0;
    return n;
}

void ctx_acct_use(mem_acct_t* const* accts, uint32_t n, ctx_acct_use_t* out) {
    for (uint32_t i = 0; i < n; ++i) out[i] = {};
    if (!g_pool.lb || n == 0) return;
    pool_lock lock;
    for_each_live([&](const sd_ctx* s) {
        if (!s->certified || !s->acct) return;
        for (uint32_t i = 0; i < n; ++i) {
            if (accts[i] != s->acct) continue;
            out[i].sessions++;
            out[i].admin += s->admin ? 1 : 0;
            out[i].kept += s->thread ? 0 : 1;
            out[i].threads += threads_of(s);
            return;
        }
    });
}

int ctx_login(sd_ctx* ctx, const char* user, char* why, size_t size) {
    return ctx_login_as(ctx, user, ctx->rights, why, size);
}

int ctx_login_as(sd_ctx* ctx, const char* user, sd_rights* rights, char* why, size_t size) {
    const sd_conf* conf = ctx->conf ? ctx->conf : g_pool.conf;
    // The tasks the system and the daemon's control group leave: read
    // before the lock, since it reads files.
    const bool threads_spare = ctx->admin || sd_admit_threads_spare(0);
    std::string refusal;
    {
        pool_lock lock;
        // Judged as the user it logs in as; unless the login passes (a
        // refusal, or memory that ran out here), the rights it had are
        // back before anyone else sees the new ones.
        sd_rights* const had = ctx->rights;
        ctx->rights = rights;
        pl_scope_exit keep_had([&] { ctx->rights = had; });
        if (!ctx->admin && conf) refusal = login_refusal(ctx, conf, threads_spare);
        if (refusal.empty()) {
            // Its work counts to its user (or, for this daemon's own
            // client, to the session it works for) from now on.
            mem_acct_t* acct = ctx->own_client ? ctx->charge_acct : sd_mem_account(conf ? conf : &g_sd_conf, user);
            if (!acct && !ctx->admin && !ctx->own_client) {
                refusal = "no more users' memory can be counted (" + std::to_string(MEM_ACCT_MAX) + " users)";
            } else {
                str_safecopy_trunc(ctx->user, sizeof ctx->user, user ? user : "");
                ctx->acct = acct;
                ctx->certified = 1;
                keep_had.dismiss();
            }
        }
    }
    if (!refusal.empty()) {
        log_warn("cli_ip=[%s] error: %s\n", ctx->ip, refusal.c_str());
        if (why && size) str_safecopy_trunc(why, size, refusal.c_str());
        return -1;
    }
    ctx_admit_done(ctx);  // before the reply: the client may connect again at once
    return 0;
}

namespace {

// Whether more handles (or files its devices open inside them) fit the
// session's and its user's budgets (pool lock held): 1, or 0 with errp
// filled.
int handles_room(const sd_ctx* ctx, const sd_conf* conf, int32_t more, pl_err_t* errp) {
    const uint32_t own = ctx->files.count + ctx->dirs.count + static_cast<uint32_t>(ctx->member_files);
    const uint32_t user = own + user_held(ctx).handles;
    const auto add = static_cast<uint32_t>(more);
    if (conf->max_session_handles > 0 && own + add > static_cast<uint32_t>(conf->max_session_handles)) {
        PL_ERR_SET(errp, VERR_TOO_MANY_OPEN_FILES,
                   "too many open handles: this session holds %u (max_session_handles=%d)", own,
                   conf->max_session_handles);
        return 0;
    }
    if (conf->max_user_handles > 0 && user + add > static_cast<uint32_t>(conf->max_user_handles)) {
        PL_ERR_SET(errp, VERR_TOO_MANY_OPEN_FILES,
                   "too many open handles: user [%s] holds %u in its sessions (max_user_handles=%d)", ctx->user, user,
                   conf->max_user_handles);
        return 0;
    }
    return 1;
}

// Whether the process has descriptors to spare beyond those kept for
// logins: 1, or 0 with errp filled. Reads the process's descriptors: not
// under the pool lock.
int fds_room(pl_err_t* errp) {
    if (sd_admit_fds_spare(0)) return 1;
    uint64_t used = 0;
    uint64_t limit = 0;
    os_fd_usage(&used, &limit);
    PL_ERR_SET(errp, VERR_TOO_MANY_OPEN_FILES,
               "too many open files: the daemon holds %llu of its %llu descriptors, and keeps the last %llu for "
               "logins", static_cast<unsigned long long>(used), static_cast<unsigned long long>(limit),
               static_cast<unsigned long long>(2 * sd_admit_fd_reserve(limit)));
    return 0;
}

}  // namespace

int ctx_handle_room(sd_ctx* ctx, pl_err_t* errp) {
    const sd_conf* conf = ctx->conf ? ctx->conf : g_pool.conf;
    if (ctx->admin || !conf) return 1;
    if (!sd_mem_room(ctx_mem_acct(ctx), errp)) return 0;
    {
        pool_lock lock;
        if (!handles_room(ctx, conf, 1, errp)) return 0;
    }
    return fds_room(errp);
}

int ctx_files_take(sd_ctx* ctx, int32_t n, pl_err_t* errp) {
    if (n <= 0) return 0;
    const sd_conf* conf = ctx->conf ? ctx->conf : g_pool.conf;
    const bool limited = !ctx->admin && conf;
    if (limited && (!sd_mem_room(ctx_mem_acct(ctx), errp) || !fds_room(errp))) return -1;
    pool_lock lock;
    if (limited && !handles_room(ctx, conf, n, errp)) return -1;
    ctx->member_files += n;
    return 0;
}

void ctx_files_give(sd_ctx* ctx, int32_t n) {
    if (n <= 0) return;
    pool_lock lock;
    ctx->member_files = ctx->member_files > n ? ctx->member_files - n : 0;
}

// Whether more threads (or tasks) fit the user's budget (pool lock held):
// 1, or 0 with errp filled.
int user_room(const sd_ctx* ctx, const sd_conf* conf, int32_t more, pl_err_t* errp) {
    const uint32_t user = threads_of(ctx) + user_held(ctx).threads;
    if (conf->max_user_threads > 0 && user + static_cast<uint32_t>(more) > static_cast<uint32_t>(conf->max_user_threads)) {
        PL_ERR_SET(errp, VERR_TRY_AGAIN,
                   "too many threads: user [%s] holds %u in its sessions, jobs and image children, %d more are asked "
                   "(max_user_threads=%d)", ctx->user, user, more, conf->max_user_threads);
        return 0;
    }
    return 1;
}

int ctx_thread_room(sd_ctx* ctx, int32_t more, pl_err_t* errp) {
    const sd_conf* conf = ctx->conf ? ctx->conf : g_pool.conf;
    if (ctx->admin || !conf || more <= 0) return 1;
    if (!sd_mem_room(ctx_mem_acct(ctx), errp)) return 0;
    {
        pool_lock lock;
        if (!user_room(ctx, conf, more, errp)) return 0;
    }
    if (!sd_admit_threads_spare(0, static_cast<uint64_t>(more))) {
        PL_ERR_SET(errp, VERR_TRY_AGAIN, "%s", threads_short_text().c_str());
        return 0;
    }
    return 1;
}

int ctx_tasks_take(sd_ctx* ctx, int32_t n, pl_err_t* errp) {
    if (n <= 0) return 0;
    const sd_conf* conf = ctx->conf ? ctx->conf : g_pool.conf;
    const bool limited = !ctx->admin && conf;
    if (limited && !sd_mem_room(ctx_mem_acct(ctx), errp)) return -1;
    // The tasks the system and the daemon's control group leave: read
    // before the lock, since it reads files.
    if (limited && !sd_admit_threads_spare(0, static_cast<uint64_t>(n))) {
        PL_ERR_SET(errp, VERR_TRY_AGAIN, "%s", threads_short_text().c_str());
        return -1;
    }
    pool_lock lock;
    if (limited && !user_room(ctx, conf, n, errp)) return -1;
    ctx->child_tasks += n;
    return 0;
}

void ctx_tasks_give(sd_ctx* ctx, int32_t n) {
    if (n <= 0) return;
    pool_lock lock;
    ctx->child_tasks = ctx->child_tasks > n ? ctx->child_tasks - n : 0;
}

namespace {

mem_owner_book* image_book() {
    static auto* b = new mem_owner_book(SD_IMAGE_MEM_MAX);  // never destroyed: a device may close during the exit
    return b;
}

}  // namespace

int ctx_mem_take(sd_ctx* ctx, uint64_t n, pl_err_t* errp) {
    if (n == 0 || ctx->admin) return 0;
    // The session's tables are charged to one user, the one logged in when
    // the first was charged, until they are all given back.
    char user[SD_USER_SIZE];
    {
        pool_lock lock;
        if (ctx->image_mem == 0) str_safecopy(ctx->mem_user, sizeof ctx->mem_user, ctx->user);
        ctx->image_mem += n;  // counted first: a give meanwhile finds it
        memcpy(user, ctx->mem_user, sizeof user);
    }
    uint64_t held = 0;
    int rc = VERR_NO_MEMORY;
    try {
        rc = mem_owner_charge(image_book(), user, n, &held);
    } catch (const std::bad_alloc&) {
    }
    if (rc == 0) return 0;
    {
        pool_lock lock;
        ctx->image_mem -= n;
    }
    PL_ERR_SET(errp, VERR_NO_MEMORY,
               "the image tables of user [%s] hold at most %llu MiB together (%llu MiB held, %llu bytes more asked)",
               user, mem_mib_up(SD_IMAGE_MEM_MAX), mem_mib_down(held), static_cast<unsigned long long>(n));
    return -1;
}

void ctx_mem_give(sd_ctx* ctx, uint64_t n) {
    char user[SD_USER_SIZE];
    {
        pool_lock lock;
        // Only what was charged: bytes taken while the session's peer was
        // the administrator's went uncounted.
        n = std::min(n, ctx->image_mem);
        ctx->image_mem -= n;
        memcpy(user, ctx->mem_user, sizeof user);
    }
    if (n == 0) return;
    try {
        mem_owner_give(image_book(), user, n);
    } catch (const std::bad_alloc&) {
        // The name could not be made: the user's count keeps what it held.
    }
}

int ctx_own_client_as(uint64_t id, sd_admit_who* who, char* ip, const sd_rights** charge, mem_acct_t** acct) {
    if (!g_pool.lb || !id) return -1;
    pool_lock lock;
    const sd_ctx* s = find_live(id);
    if (!s || !s->certified) return -1;
    *who = s->who;
    who->admin = s->admin;
    who->own = 0;
    memcpy(ip, s->as_ip, SD_IP_SIZE);
    *charge = charge_of(s);
    *acct = s->acct;
    return 0;
}

mem_acct_t* ctx_mem_acct(const sd_ctx* ctx) { return ctx->certified && !ctx->admin ? ctx->acct : nullptr; }

void ctx_take_account(sd_ctx* ctx) {
    mem_acct_t* acct = ctx_mem_acct(ctx);
    // The session's thread, started by the listener for no one, is hers
    // with its stack from her login on.
    os_thread_rebind(acct);
    if (ctx->recv_buf && !mem_acct_adopt(ctx->recv_buf, acct)) {
        os_free(ctx->recv_buf);
        ctx->recv_buf = nullptr;
        ctx->recv_buf_size = 0;
    }
    // A reply given back leaves no last reply to send again (a resend)
    // until the session's next answer.
    if (ctx->reply.buf && !mem_acct_adopt(ctx->reply.buf, acct)) blob_buf_free(&ctx->reply);
    if (ctx->pack.work && !mem_acct_adopt(os_align_block(ctx->pack.work), acct)) {
        os_free_align(ctx->pack.work);
        ctx->pack.work = nullptr;
        ctx->pack.work_size = 0;
    }
}

char* ctx_login_id(const sd_ctx* ctx, char* out, size_t size) {
    if (ctx->own_client) return sd_admit_login_id(&ctx->who, ctx->as_ip, out, size);
    return os_tcp_peer_login_id(static_cast<os_socket_t>(ctx->nc.sock), ctx->ip, out, size);
}

void ctx_jobs_changed(sd_ctx* ctx) {
    const int32_t n = (ctx->rdir ? 1 : 0) + (ctx->mfile ? MFILE_JOB_THREADS : 0) + (ctx->rsync ? SD_RSYNC_THREADS : 0) +
                      ctx->shell_threads;
    pool_lock lock;
    ctx->job_threads = n;
}

void ctx_admit_done(sd_ctx* ctx) {
    uint64_t ticket = 0;
    {
        pool_lock lock;
        std::swap(ticket, ctx->admit_ticket);
    }
    sd_admit_release(ticket);
}

void ctx_evict_unauth(uint64_t ticket) {
    if (!ticket || !g_pool.lb) return;
    pool_lock lock;
    for_each_live([&](sd_ctx* ctx) {
        if (ctx->admit_ticket != ticket) return;
        ctx->admit_ticket = 0;
        if (ctx->certified || !ctx->nc.sock) return;
        log_debug("ip=[%s] ctx=0x%zx gives its place before login\n", ctx->ip, static_cast<size_t>(ctx->id));
        net_req_stop_set(&ctx->nc, SD_REQ_STOP_EVICTED);
        net_shutdown(&ctx->nc, 2);
    });
}

void ctx_set_dispose(sd_ctx* ctx, int dispose) {
    pool_lock lock;
    ctx->dispose = dispose ? 1 : 0;
}

int ctx_handle_add(sd_ctx*, ptr_vector_t* list, void* h) {
    pool_lock lock;
    return ptr_vector_add(list, h);
}

int ctx_handle_remove(sd_ctx*, ptr_vector_t* list, void* h) {
    pool_lock lock;
    return ptr_vector_remove(list, h) < 0 ? -1 : 0;
}

int ctx_start_thread(sd_ctx* ctx, os_thread_func_t func) {
    pool_lock lock;
    if (ctx->thread) {
        log_warn("thread runing...\n");
        return 0;
    }
    if (g_pool.stopping || ctx->dead) return -1;
    g_pool.threads++;
    ctx->thread = os_thread_init(ctx->is_tls ? "kxps_cli" : "kxp_cli", func, ctx, 0);
    if (ctx->thread) return 0;
    g_pool.threads--;
    log2_at(LOG_ERR | LOG_ERRNO, "os_thread_init error: ");
    return -1;
}

int ctx_own_fs(sd_ctx* ctx) {
    if (unshare(CLONE_FS) != 0) {
        log2_at(LOG_ERR | LOG_ERRNO, "unshare(CLONE_FS) error: ");
        return -1;
    }
    if (ctx->cwd_fd >= 0 && fchdir(ctx->cwd_fd) != 0) log2_at(LOG_WARN | LOG_ERRNO, "fchdir error: ");
    if (ctx->umask >= 0) ::umask(static_cast<mode_t>(ctx->umask));
    return 0;
}

void ctx_set_fs(sd_ctx* ctx, int dir, int32_t mask) {
    if (dir >= 0) {
        if (ctx->cwd_fd >= 0) close(ctx->cwd_fd);
        ctx->cwd_fd = dir;
    }
    if (mask >= 0) ctx->umask = mask;
}

void ctx_thread_done() {
    pool_lock lock;
    g_pool.threads--;
}

sd_ctx* ctx_lookup(sd_ctx* cur, uint64_t id, int* running) {
    pool_lock lock;
    sd_ctx* s = find_live(id);
    if (!s || !s->certified || strcmp(s->user, cur->user) != 0) {
        refuse(cur, id);
        return nullptr;
    }
    if (s != cur) s->pins++;  // cur is held by its own thread
    if (running) *running = s->thread != nullptr;
    return s;
}

void ctx_unpin(sd_ctx* cur, sd_ctx* ctx) {
    if (!ctx || ctx == cur) return;
    bool free_now = false;
    {
        pool_lock lock;
        free_now = --ctx->pins == 0 && ctx->dead;
    }
    if (free_now) lbuf_free(g_pool.lb, ctx);
}

void ctx_req_stop(sd_ctx* ctx, int word) {
    pool_lock lock;
    net_req_stop_set(&ctx->nc, word);
}

int srv_attach_ctx_check(sd_ctx* cur, uint64_t id, sd_ctx** kept) {
    pool_lock lock;
    sd_ctx* s = find_live(id);
    if (g_pool.stopping || !s || s == cur || !s->certified || strcmp(s->user, cur->user) != 0 || s->thread ||
        s->attaching || s->is_tls != cur->is_tls) {
        refuse(cur, id);
        return -1;
    }
    s->attaching = 1;
    s->pins++;
    *kept = s;
    return 0;
}

int srv_attach_ctx_reply(sd_ctx* cur, sd_ctx* kept, int resend) {
    log_debug("pctx=0x%zx need_reply=%d\n", static_cast<size_t>(kept->id), resend);
    {
        pool_lock lock;
        srv_nc_move(&kept->nc, &cur->nc);
        net_reset_state(&kept->nc);
        kept->admin = cur->admin;
        kept->who = cur->who;
        memcpy(kept->as_ip, cur->as_ip, sizeof kept->as_ip);
        kept->own_client = cur->own_client;
        kept->charge = cur->charge;
    }
    // The hand-over reply goes out before the kept session's thread starts,
    // so that the connection serves one thread at a time.
    const blob_attr_t* root = srv_last_reply(resend ? kept : cur);
    kxsd_send_request_on(cur, &kept->nc, root, root ? static_cast<int>(blob_pad_len(root)) : 0);
    ctx_touch(kept);
    const int r = srv_start_thread_work(kept);
    net_ctx_t conn{};
    if (r != 0) {
        pool_lock lock;
        srv_nc_move(&conn, &kept->nc);
    }
    if (conn.ssl || conn.sock) net_close(&conn);
    srv_attach_ctx_cancel(cur, kept);
    return r;
}

void srv_attach_ctx_cancel(sd_ctx* cur, sd_ctx* kept) {
    {
        pool_lock lock;
        kept->attaching = 0;
    }
    ctx_unpin(cur, kept);
}
