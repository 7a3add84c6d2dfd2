// The listeners, the connection threads and their request loop, and the
// dispatch table.
#define LOG_TAG "sdsrv"

#include "libkxsd/sd_server.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>

#include "libkxsd/sd_admit.h"
#include "libkxsd/sd_buf.h"
#include "libkxsd/sd_check.h"
#include "libkxsd/sd_comm.h"
#include "libkxsd/sd_conf.h"
#include "libkxsd/sd_ctx.h"
#include "libkxsd/sd_dir.h"
#include "libkxsd/sd_init.h"
#include "libkxsd/sd_ioctl2.h"
#include "libkxsd/sd_fctl.h"
#include "libkxsd/sd_ioctl.h"
#include "libkxsd/sd_mem.h"
#include "libkxsd/sd_open.h"
#include "libkxsd/sd_read.h"
#include "libkxsd/sd_write.h"
#include "libkxsd/sd_stat.h"
#include "libkxsd/sd_tls.h"
#include "libkxsd/sd_vfile.h"
#include "liblsblk/lsblk.h"
#include "libvdev/vdev.h"
#include "libnet/net_sock.h"
#include "libnet/sock_cli.h"
#include "libnet/sock_event.h"
#include "libnet/sock_srv.h"
#include "libssl/polarssl.h"
#include "libpal/basic/os_time.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/verr.h"
#include "libpal/memory/mem_acct.h"
#include "libpal/network/os_ipaddr.h"
#include "libpal/string/str_safe.h"
#include "libpal/tframe/app.h"
#include "libsmctl/smctl.h"
#include "liblog/liblog.h"
#include "liblog/logsum.h"

namespace {

constexpr const char* kUnsupported = "unsupported commands, please upgrade kxsd to the latest version";
constexpr const char* kNoCodec =
    "no pack codec chosen: choose \"none\" or \"lz4\" with ioctl 10001 before moving data";
constexpr int kListenBuf = 0x100000;

// The built-in request commands, searched from the first row.
constexpr srv_cmd_row kCmds[] = {
    {.name = "init", .code = 1, .handler = srv_init, .policy = g_srv_init_policy, .policy_len = 2, .pre_login = true},
    {.name = "exit", .code = 2, .handler = srv_exit},
    {.name = "lsblk", .code = 3, .handler = srv_lsblk},
    {.name = "info", .code = 4, .handler = srv_info},
    {.name = "statfs", .code = 5, .handler = srv_statfs, .policy = g_srv_path_policy, .policy_len = 1},
    {.name = "stat", .code = 6, .handler = srv_stat_cmd, .policy = g_srv_path_policy, .policy_len = 1},
    {.name = "stat2", .code = 7, .handler = srv_stat2_cmd, .policy = g_srv_path_policy, .policy_len = 1},
    {.name = "ioctl2", .code = 8, .handler = srv_ioctl2, .policy = g_srv_ioctl2_policy, .policy_len = 4},
    {.name = "lsetxattr", .code = 9, .handler = srv_lsetxattr, .policy = g_srv_lsetxattr_policy, .policy_len = 5,
     .packs = true},
    {.name = "open", .code = 10, .handler = srv_open, .policy = g_srv_open_policy, .policy_len = 2},
    {.name = "close", .code = 11, .handler = srv_close, .policy = g_srv_close_policy, .policy_len = 1},
    {.name = "read", .code = 12, .handler = srv_read_cmd, .policy = g_srv_read_policy, .policy_len = 2, .packs = true},
    {.name = "write", .code = 13, .handler = srv_write_cmd, .policy = g_srv_write_policy, .policy_len = 4, .writes = true,
     .refused_len = true, .packs = true},
    {.name = "fsync", .code = 14, .handler = srv_fsync, .policy = g_srv_fsync_policy, .policy_len = 1, .writes = true},
    {.name = "seek", .code = 15, .handler = srv_seek, .policy = g_srv_seek_policy, .policy_len = 3},
    {.name = "ftruncate", .code = 16, .handler = srv_ftruncate, .policy = g_srv_ftruncate_policy, .policy_len = 2,
     .writes = true},
    {.name = "finfo", .code = 19, .handler = srv_finfo, .policy = g_srv_fd_policy, .policy_len = 1},
    {.name = "ioctl", .code = 20, .handler = srv_ioctl, .policy = g_srv_ioctl_policy, .policy_len = 4},
    {.name = "fstat", .code = 21, .handler = srv_fstat_cmd, .policy = g_srv_fd_policy, .policy_len = 1},
    {.name = "futime", .code = 22, .handler = srv_futime_cmd, .policy = g_srv_futime_policy, .policy_len = 4,
     .writes = true},
    {.name = "flock", .code = 23, .handler = srv_flock, .policy = g_srv_flock_policy, .policy_len = 4},
    {.name = "wopen", .code = 24, .handler = srv_wopen, .policy = g_srv_wopen_policy, .policy_len = 7},
    {.name = "open2", .code = 25, .handler = srv_open2, .policy = g_srv_open2_policy, .policy_len = 3},
    {.name = "fstat2", .code = 26, .handler = srv_fstat2_cmd, .policy = g_srv_fd_policy, .policy_len = 1},
    {.name = "futime2", .code = 27, .handler = srv_futime2_cmd, .policy = g_srv_futime_policy, .policy_len = 7,
     .writes = true},
    {.name = "lstat2", .code = 28, .handler = srv_lstat2_cmd, .policy = g_srv_path_policy, .policy_len = 1},
    {.name = "pread", .code = 29, .handler = srv_pread_cmd, .policy = g_srv_pread_policy, .policy_len = 3, .packs = true},
    {.name = "pwrite", .code = 30, .handler = srv_pwrite_cmd, .policy = g_srv_pwrite_policy, .policy_len = 5,
     .writes = true, .refused_len = true, .packs = true},
    {.name = "opendir", .code = 41, .handler = srv_opendir, .policy = g_srv_opendir_policy, .policy_len = 2},
    {.name = "readdir", .code = 42, .handler = srv_readdir_cmd, .policy = g_srv_readdir_policy, .policy_len = 2,
     .packs = true},
    {.name = "closedir", .code = 43, .handler = srv_closedir, .policy = g_srv_closedir_policy, .policy_len = 1},
    {.name = "readdir2", .code = 44, .handler = srv_readdir2_cmd, .policy = g_srv_readdir_policy, .policy_len = 2,
     .packs = true},
    {.name = "opendir2", .code = 45, .handler = srv_opendir2, .policy = g_srv_opendir2_policy, .policy_len = 3},
    {.name = "pwritx", .code = 50, .handler = srv_pwritex, .policy = g_srv_pwritx_policy, .policy_len = 4,
     .writes = true, .refused_len = true},
    {.name = "init2", .code = 90, .handler = srv_init2, .policy = g_srv_init2_policy, .policy_len = 2, .pre_login = true},
    {.name = "init3", .code = 91, .handler = srv_init3, .policy = g_srv_init3_policy, .policy_len = 1, .pre_login = true},
    {.code = -1},
};

sd_server_t* g_kxp = nullptr;
sd_server_t* g_kxps = nullptr;

const srv_cmd_row* find_in(const srv_cmd_row* rows, int code) {
    for (; rows && rows->code != -1; ++rows)
        if (rows->code == code) return rows;
    return nullptr;
}

// Before the login: whether the client's time is up (to send its first
// request, then to log in), and the read time-out bounded by what is left
// of it. From the login on: the configured read time-out.
bool login_window_open(sd_ctx* ctx) {
    if (ctx->certified) {
        ctx->nc.read_timeout = ctx->conf->read_timeout;
        return true;
    }
    const uint32_t first_ms = ctx->conf->first_frame_ms;
    const bool first = ctx->recv_len == 0 && first_ms > 0 && first_ms < ctx->conf->login_wait_ms;
    const uint64_t window = first ? first_ms : ctx->conf->login_wait_ms;
    const uint64_t spent = os_time_ms() - ctx->accept_ms;
    if (spent >= window) {
        if (first)
            log_debug("ip=[%s] no request within %u ms\n", ctx->ip, first_ms);
        else
            log_debug("ip=[%s] no login within %u ms\n", ctx->ip, ctx->conf->login_wait_ms);
        return false;
    }
    const uint64_t left = window - spent;
    ctx->nc.read_timeout = static_cast<int>(std::min<uint64_t>(left, static_cast<uint64_t>(ctx->conf->read_timeout)));
    return true;
}

// The listener's periodic pass: the counts of refusals whose second has
// ended become their lines.
void admit_tick(void*) {
    sd_admit_tick(0);
    log_sum_tick_all(0);
}

void refused_for_fds(void*) { sd_admit_refused(SD_ADMIT_FDS); }

// A connection refused for want of a task (no thread may start for it) is
// answered -52 with the reason before it is closed: the answer is built on
// the listener's stack and sent at once, with no thread and no memory of
// its own. A kxps connection is closed without one: its answer would need
// the TLS handshake, which is the work refused.
void refuse_for_tasks(const sd_server_t* srv, os_socket_t sock) {
    if (srv->tls) return;
    char words[256] = "too many threads: the daemon keeps its last tasks for logins";
    try {
        sd_admit_threads_words(words, sizeof words);
    } catch (const std::bad_alloc&) {
        // the words above
    }
    if (srv_refuse_connection(os_socket_get_fd(sock), VERR_TRY_AGAIN, words) != 0)
        log_debug("the refusal -52 could not be sent: the connection is closed\n");
}

// The answer of a request the gate refused: the reason, and "len" 0 for
// the commands whose replies report a count.
int send_refusal(sd_ctx* ctx, const srv_cmd_row* row) {
    if (srv_reply_code(ctx, ctx->err.eno, pl_err_msg(&ctx->err)) != 0 ||
        (row->refused_len && blobmsg_add_u32(&ctx->reply, "len", 0) != 0))
        return -1;
    return srv_reply_send(ctx);
}

// The answer of a request whose body no buffer could be had for (read and
// dropped): -8, unless the session may not send that command yet, which
// ends it as any such request does. false ends the loop.
bool answer_refused_body(sd_ctx* ctx, int code) {
    const srv_cmd_row* row = srv_cmd_find(code);
    if (!ctx->certified && (!row || !row->pre_login)) {
        log_warn("ip=%s cmd=%s error: need to be certified first \n", ctx->ip, row ? row->name : "");
        ctx_set_dispose(ctx, 1);
        return false;
    }
    ctx->cmd = row;
    const int sent = srv_send_refusal(ctx, row, VERR_NO_MEMORY, verr2str(VERR_NO_MEMORY));
    ctx->cmd = nullptr;
    srv_request_done(ctx);
    return sent == 0 && ctx->nc.sock != 0;
}

// One request read and served; false ends the loop. What it allocates
// counts to the session's user from the login on (sd_mem.h); a login moves
// what the session made before it to its user (ctx_take_account).
bool serve_one(sd_ctx* ctx) {
    mem_acct_t* acct = ctx_mem_acct(ctx);
    const mem_acct_scope work(acct);
    ctx->cmd_refused = mem_acct_refused();
    int code = 0;
    const int r = srv_recv_request(ctx, &code);
    if (r == SRV_RECV_REFUSED) return answer_refused_body(ctx, code);
    if (r != SRV_RECV_OK) {
        srv_request_done(ctx);
        if (net_req_stop_get(&ctx->nc)) {
            log_debug("ctx->nc.req_stop=%d exit\n", net_req_stop_get(&ctx->nc));
            return false;
        }
        switch (r) {
        case SRV_RECV_TIMEOUT: {
            const uint64_t idle = os_time_ms() - __atomic_load_n(&ctx->last_active_ms, __ATOMIC_RELAXED);
            if (ctx->conf->idle_session_timeout > 0 && idle >= static_cast<uint64_t>(ctx->conf->idle_session_timeout)) {
                log_debug("idle session timeout");
                return false;
            }
            return true;
        }
        case SRV_RECV_MAGIC:
            log_debug("ret=%d RET_DATA_ERROR\n", r);
            return false;
        case SRV_RECV_NET:
            return false;
        default:
            log_debug("srv_recv error ret=%d!!\n", r);
            return false;
        }
    }
    const srv_cmd_row* row = srv_cmd_find(code);
    switch (srv_cmd_permitted(ctx, row)) {
    case SRV_CMD_NEED_LOGIN:
        log_warn("ip=%s cmd=%s error: need to be certified first \n", ctx->ip, row ? row->name : "");
        ctx_set_dispose(ctx, 1);
        return false;
    case SRV_CMD_REFUSED:
        send_refusal(ctx, row);
        srv_request_done(ctx);
        return true;
    default:
        break;
    }
    if (!row) {
        srv_send_error(ctx, 1, kUnsupported);
        srv_request_done(ctx);
        log_warn("unsupported code = %d\n", code);
        return ctx->nc.sock != 0;
    }
    ctx_touch(ctx);
    const int hr = srv_call_handler(ctx, row);
    if (ctx_mem_acct(ctx) != acct) ctx_take_account(ctx);
    if (hr == SRV_HANDLER_NO_MEMORY) return false;
    if (hr == 0 && code == 2) {
        log_verb("cmd exit...\n");
        ctx_set_dispose(ctx, 1);
        return false;
    }
    if (ctx->shell_mode) {
        log_verb("shell_mode exit");
        return false;
    }
    return ctx->nc.sock != 0;  // a re-attach handed the connection to another session
}

}  // namespace

const srv_cmd_row* srv_cmd_find(int code) { return find_in(kCmds, code); }

int srv_call_handler(sd_ctx* ctx, const srv_cmd_row* row) {
    ctx->cmd = row;
    ctx->cmd_refused = mem_acct_refused();
    const uint64_t replies = __atomic_load_n(&ctx->reply_count, __ATOMIC_RELAXED);
    // Answers -8 (naming the bound that refused, in one warning line), or
    // says that even that could not be sent.
    const auto out_of_memory = [ctx, row] {
        PL_ERR_SET(&ctx->err, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        if (srv_send_refusal(ctx, row, VERR_NO_MEMORY, verr2str(VERR_NO_MEMORY)) == 0) return int{VERR_NO_MEMORY};
        log_debug("ip=[%s] cmd=%s: the answer -8 could not be sent: the connection ends\n", ctx->ip, row->name);
        return SRV_HANDLER_NO_MEMORY;
    };
    int r = 0;
    try {
        r = row->handler(ctx);
        // A handler that found no memory for its answer or its work area
        // returns SRV_HANDLER_UNANSWERED having sent nothing: the client,
        // which waits for an answer, gets -8.
        if (r == SRV_HANDLER_UNANSWERED && __atomic_load_n(&ctx->reply_count, __ATOMIC_RELAXED) == replies) {
            log_verb("ip=[%s] cmd=%s: no memory for the answer\n", ctx->ip, row->name);
            srv_request_done(ctx);
            r = out_of_memory();
        }
    } catch (const std::bad_alloc&) {
        // Whatever the request held was released on the way out; what it
        // had lent goes back below.
        log_verb("ip=[%s] cmd=%s: out of memory\n", ctx->ip, row->name);
        srv_request_done(ctx);
        r = out_of_memory();
    }
    ctx->cmd = nullptr;
    srv_request_done(ctx);
    return r;
}

int srv_cmd_permitted(sd_ctx* ctx, const srv_cmd_row* row) {
    if (!ctx->certified && (!row || !row->pre_login)) return SRV_CMD_NEED_LOGIN;
    if (row && row->writes && !check_write_allowed(ctx)) return SRV_CMD_REFUSED;
    if (row && row->packs && !ctx->pack.inst) {
        PL_ERR_SET(&ctx->err, VERR_WRONG_ORDER, "%s", kNoCodec);
        log_warn("ip=[%s] cmd=%s: %s\n", ctx->ip, row->name, kNoCodec);
        return SRV_CMD_REFUSED;
    }
    return SRV_CMD_OK;
}

int sd_srv_thread(void* arg) {
    auto* ctx = static_cast<sd_ctx*>(arg);
    const uint64_t id = ctx->id;
    log_verb("ctx=0x%zx ip=[%s]==>\n", static_cast<size_t>(id), ctx->ip);
    try {
        // A session's current directory and mask are its own.
        bool run = ctx_own_fs(ctx) == 0;
        // The handshake counts in the time to log in.
        run = run && login_window_open(ctx);
        if (run && ctx->is_tls && !ctx->nc.ssl && srv_tls_accept(ctx) != 0) {
            log_debug("ssl_srv_new failed\n");  // the handshake's line says why
            run = false;
        }
        while (run && login_window_open(ctx)) run = serve_one(ctx);
    } catch (const std::exception& e) {
        // Out of memory outside a request's handler (or anything else
        // thrown there): this session ends, the daemon serves on.
        log_error("ip=[%s] ctx=0x%zx: %s, the connection ends\n", ctx->ip, static_cast<size_t>(id),
                  dynamic_cast<const std::bad_alloc*>(&e) ? "out of memory" : e.what());
        srv_request_done(ctx);
    }
    // The session's end: its steps throw nothing (ctx_free_fix), so that
    // the thread is always counted out.
    ctx_admit_done(ctx);
    ctx_free_fix(ctx);
    log_verb("ctx=0x%zx <==\n", static_cast<size_t>(id));
    ctx_thread_done();
    return 0;
}

int srv_start_thread_work(sd_ctx* ctx) { return ctx_start_thread(ctx, sd_srv_thread); }

int libkxsd_init() {
    log_verb("==>");
    kxsd_conf_init(&g_sd_conf);
    srv_refusal_sum_init();
    return 0;
}

int libkxsd_exit() {
    log_verb("==>");
    // A connection thread that did not end at the stop may still read the
    // settings and the TLS context: the process ends without freeing them.
    if (!ctx_all_ended()) return 0;
    srv_refusal_sum_exit();
    kxsd_conf_free(&g_sd_conf);
    lsblk_clear_filter();
    vdev_exit();
    srv_tls_exit();
    libssl_exit();
    return 0;
}

int kxsd_start_server() {
    // smartctl is looked for by the server, not by every command of the
    // daemon's command line.
    smctl_init();
    vf_init();
    bd_stop(BD_STOP_NONE);
    kxsd_conf_apply(&g_sd_conf);
    ctx_init(&g_sd_conf);
    sd_admit_reset(&g_sd_conf);
    sd_mem_start(&g_sd_conf);
    sock_event_set_periodic(admit_tick, nullptr);
    if (g_sd_conf.kxp_server_port) {
        g_kxp = sd_server_start(g_sd_conf.kxp_server_addr, g_sd_conf.kxp_server_port, 0);
        if (!g_kxp) {
            log_error("kxp_server_start failed\n");
            return -1;
        }
    }
    const int tls = g_sd_conf.kxps_server_port ? srv_tls_init(g_sd_conf.kxps_crt_file, g_sd_conf.kxps_key_file) : 1;
    // A daemon (-d) whose kxps cannot serve does not start: no console
    // shows the error line, and its starter's status is all a script sees.
    if (tls < 0 && g_app_opt.daemon) {
        log_error("kxps_server_start failed: kxps_server_port is %d, but kxps cannot serve (the line above says "
                  "why); fix the files or set kxps_server_port=0\n",
                  g_sd_conf.kxps_server_port);
        return -1;
    }
    if (tls == 0) {
        g_kxps = sd_server_start(g_sd_conf.kxps_server_addr, g_sd_conf.kxps_server_port, 1);
        if (!g_kxps) {
            log_error("kxps_server_start failed\n");
            return -1;
        }
    }
    // The check of the settings (kxsd_no_listener_warn) has said it unless
    // kxps files that are there could not be used.
    if (!g_kxp && !g_kxps && tls < 0) kxsd_no_listener_warn(&g_sd_conf);
    return 0;
}

void kxsd_no_listener_warn(const sd_conf* conf) {
    const char* tls = conf->kxps_server_port ? "kxps has no key or certificate" : "kxps_server_port is 0";
    log_warn("no client listener: kxp_server_port is 0 and %s; no client can connect\n", tls);
}

// The listeners close first, so that no connection is accepted into a pool
// that is being released; no device starts a child process from then on,
// and the children of devices whose sessions' threads do not end go once
// the sessions have been stopped.
int kxsd_stop_server() {
    log_verb("==>");
    sd_server_stop(g_kxp);
    g_kxp = nullptr;
    sd_server_stop(g_kxps);
    g_kxps = nullptr;
    bd_stop(BD_STOP_BEGIN);
    sock_event_set_periodic(nullptr, nullptr);
    sd_admit_tick(1);
    ctx_exit();
    sd_mem_stop();
    log_sum_tick_all(1);
    bd_stop(BD_STOP_END);
    log_verb("<==");
    return 0;
}

uint32_t kxsd_server_port(int tls) {
    const sd_server_t* srv = tls ? g_kxps : g_kxp;
    return srv ? srv->port : 0;
}

sd_server_t* sd_server_start(const char* addrs, int port, int tls) {
    auto* srv = static_cast<sd_server_t*>(os_malloc0(sizeof(sd_server_t)));
    if (!srv) return nullptr;
    srv->tls = tls;
    sock_server_conf_t conf;
    conf.name = tls ? "kxps" : "kxp";
    conf.log_bind = 1;
    conf.reuse_addr = 1;
    conf.all_or_none = 1;
    conf.recv_buf = kListenBuf;
    conf.send_buf = kListenBuf;
    conf.accept_proc = accept_proc;
    conf.refused_proc = refused_for_fds;
    conf.arg = srv;
    srv->set = port < 0 ? nullptr : sock_tcp_server_bind(addrs, static_cast<unsigned>(port), &conf);
    if (!srv->set) {
        os_free(srv);
        return nullptr;
    }
    srv->port = conf.port;
    return srv;
}

int sd_server_stop(sd_server_t* srv) {
    log_verb("==>");
    if (!srv) return -1;
    if (srv->set) sock_server_close(srv->set);
    os_free(srv);
    return 0;
}

// Connections over the shares before login are closed first, before
// anything is taken for them, and only counted; a connection whose place a
// new one takes is closed (sd_admit.h).
int accept_proc(os_socket_t sock, const os_ipaddr_t* peer, void* arg) {
    const auto* srv = static_cast<const sd_server_t*>(arg);
    const sd_conf* conf = &g_sd_conf;
    char ip[SD_IP_SIZE];
    if (!os_ipaddr_ip_cstr(peer, ip, sizeof ip)) ip[0] = 0;
    sd_admit_who who;
    char as_ip[SD_IP_SIZE];
    memcpy(as_ip, ip, sizeof as_ip);
    const sd_rights* charge = nullptr;
    mem_acct_t* charge_acct = nullptr;
    uint64_t ticket = 0;
    uint64_t evicted = 0;
    int why = SD_ADMIT_OK;
    try {
        sd_admit_who_of(sock, ip, &who);
        // The daemon's own client, connecting for a session: the connection
        // is that session's client's, and counts for its user.
        const uint64_t own = who.own;
        if (own && ctx_own_client_as(own, &who, as_ip, &charge, &charge_acct) != 0) {
            log_warn("cli_ip=[%s] error: a connection of this daemon's own client for a session that has ended\n", ip);
            sock_tcp_close(sock);
            return -1;
        }
        who.own = own;
        why = sd_admit_take(conf, &who, &ticket, &evicted);
    } catch (const std::bad_alloc&) {
        // The listen thread serves every listener: out of memory refuses
        // this connection only.
        log_error("cli_ip=[%s] out of memory: the connection is closed\n", ip);
        sock_tcp_close(sock);
        return -1;
    }
    if (why != SD_ADMIT_OK) {
        if (why == SD_ADMIT_THREADS) refuse_for_tasks(srv, sock);
        sock_tcp_close(sock);
        sd_admit_refused(why);
        return -1;
    }
    ctx_evict_unauth(evicted);
    // max_clients bounds the sessions logged in, which the administrator's
    // accounts pass (the shares bound the connections before login);
    // ctx_login judges again when the login comes.
    const int32_t most = sd_conf_max_clients(conf);
    if (most > 0 && !who.admin && ctx_count_certified() >= static_cast<uint64_t>(most)) {
        char text[OS_IPADDR_CSTR_MAXN];
        log_warn("cli_ip=[%s] error: too many connected, please try later [max_clients=%d]\n",
                 os_ipaddr_cstr(peer, text, sizeof text), most);
        sd_admit_release(ticket);
        sock_tcp_close(sock);
        return -1;
    }
    sd_ctx* ctx = malloc_ctx();
    if (!ctx) {
        log_error("malloc_ctx error\n");
        sd_admit_release(ticket);
        sock_tcp_close(sock);
        return -1;
    }
    sd_ctx_accept a{};
    a.sock = static_cast<intptr_t>(sock);
    a.read_timeout = conf->read_timeout;
    a.ip = ip;
    a.admit_ticket = ticket;
    a.who = &who;
    a.as_ip = as_ip;
    a.charge = charge;
    a.charge_acct = charge_acct;
    a.conf = &g_sd_conf;
    a.is_tls = static_cast<uint8_t>(srv->tls);
    ctx_accept(ctx, &a);
    if (srv_start_thread_work(ctx) != 0) {
        refuse_for_tasks(srv, sock);
        ctx_admit_done(ctx);
        ctx_free_fix(ctx);
    }
    return 0;
}
