#define LOG_TAG "dbg"
#include "libdbg/dbgsrv.h"

#include <unistd.h>

#include <cstring>
#include <new>
#include <string>

#include "libdbg/dbg_admit.h"
#include "libdbg/dbg_auth.h"
#include "liblog/liblog.h"
#include "libnet/net_mcat.h"
#include "libnet/sock_cli.h"
#include "libnet/sock_ctx.h"
#include "libnet/sock_srv.h"
#include "libpal/basic/os_time.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/network/os_ipaddr.h"
#include "libpal/os/posix/name_pipe_srv.h"
#include "libpal/os/posix/os_sock_owner.h"
#include "libpal/os/posix/os_thread.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_text.h"
#include "libpal/string/str_url.h"
#include "libpwd/libpwd.h"
#include "libsh/libsh_loop.h"

namespace {

constexpr const char* kLoopbackAddr = "127.0.0.1";
constexpr const char* kLockedReply = DBGSRV_LOCKED_REPLY;
constexpr int kLoginMs = 10000;
constexpr int kLineSize = 8192;
constexpr int kPipeStopWaitMs = 5000;
// After a client, the wait for it to close N_1: at most 100 slices of 10 ms.
constexpr int kHandOverSlices = 100;
constexpr int kHandOverSliceMs = 10;

// One TCP connection: the pool's head, its shell context, the login state
// and, until its login has passed, its admission's ticket (dbg_admit.h).
struct netsh_item_t {
    sock_ctx_t head;
    libsh_ctx sh;
    int need_login;
    char peer[OS_IPADDR_CSTR_MAXN];
    uint64_t ticket;
};

dbgsrv_t* g_tcp = nullptr;
dbg_auth_t g_auth;

// The connection's login has passed, or it ends: no longer counted.
void login_passed(netsh_item_t* item) {
    dbg_admit_passed(item->ticket);
    item->ticket = 0;
}

// ---- login ----------------------------------------------------------------------------------

// Answers a login: "login ok" or "login failed", each with its zero byte;
// ok.
bool answer_login(net_ctx_t* nc, bool ok) {
    const char* reply = ok ? "login ok" : "login failed";
    net_write(nc, reply, static_cast<int>(strlen(reply)) + 1);
    return ok;
}

// Checks a login line from the login id on the connection sock: 0, -1, or
// 2 for a locked-out client (the reason in err, 256 bytes). Logged, unless
// the peer left while its login was slowed.
int login_line_check(const char* line, const char* id, intptr_t sock, char* err) {
    err[0] = '\0';
    const std::string text = line ? line : "";
    if (text.compare(0, 6, "login ") != 0) {
        log_warn("[%s] closed: no login line\n", id ? id : "");
        return -1;
    }
    const size_t blank = text.find(' ', 6);
    std::string user = text.substr(6, blank == std::string::npos ? std::string::npos : blank - 6);
    std::string pwd = blank == std::string::npos ? "" : text.substr(blank + 1);
    if (dbg_auth_pace(&g_auth, id, user.c_str(), sock) != 0) {
        str_wipe(pwd.data());
        return -1;
    }
    const int r = dbg_auth_check(&g_auth, id, user.c_str(), pwd.c_str(), err);
    libpwd_log_login("debug shell", id, user.c_str(), r == 0 ? 0 : r == 2 ? 2 : 1, err);
    str_wipe(pwd.data());
    return r;
}

// The login line, read by the deadline: up to "\n" or a zero byte, every
// "\r" removed, into buf (size bytes). Its length, also 0: a line end alone,
// with a "\r" before it or not, is a line (refused as a login), which
// net_gets does not tell from a read that got nothing. -1 when no byte came
// in time, the peer closed or failed, or the line fills buf.
int read_login_line(net_ctx_t* nc, char* buf, int size, uint64_t deadline) {
    buf[0] = '\0';
    int got = 0;
    int c = 0;
    while (!got) {
        const uint64_t now = os_time_ms();
        if (now >= deadline) return -1;
        nc->read_timeout = static_cast<int>(deadline - now);
        c = net_getc(nc, &got);
        if (c < 0) return -1;
    }
    if (c == '\0' || c == '\n') return 0;
    buf[0] = static_cast<char>(c);
    const uint64_t now = os_time_ms();
    nc->read_timeout = now < deadline ? static_cast<int>(deadline - now) : 1;
    if (net_gets(nc, buf + 1, size - 1) < 0) {
        buf[0] = '\0';
        return -1;
    }
    char* out = buf;
    for (const char* p = buf; *p; p++)
        if (*p != '\r') *out++ = *p;
    *out = '\0';
    return static_cast<int>(out - buf);
}

// The first line of a peer that must log in, read within kLoginMs; every
// line gets its answer. A locked-out client is told so: "login failed:
// locked out, " and the store's text.
bool login(netsh_item_t* item) {
    net_ctx_t* nc = &item->head.nc;
    char buf[kLineSize];
    const int n = read_login_line(nc, buf, sizeof buf - 1, os_time_ms() + kLoginMs);
    char id[OS_LOGIN_ID_SIZE];
    os_tcp_peer_login_id(static_cast<os_socket_t>(nc->sock), item->peer, id, sizeof id);
    char err[256] = "";
    const int r = n >= 0 ? login_line_check(buf, id, nc->sock, err) : -1;
    str_wipe(buf);
    if (r != 2) return answer_login(nc, r == 0);
    const std::string reply = std::string(kLockedReply) + err;
    net_write(nc, reply.c_str(), static_cast<int>(reply.size()) + 1);
    return false;
}

// Protected mode: a peer whose socket is neither the super-user's nor the
// daemon's user's gets the refusal of a failed login.
bool owner_ok(netsh_item_t* item) {
    return dbg_peer_owner_ok(&g_auth, item->head.nc.sock, item->peer, "debug shell") ||
           answer_login(&item->head.nc, false);
}

// ---- TCP ------------------------------------------------------------------------------------

int netsh_srv_thread(void* arg) {
    auto* item = static_cast<netsh_item_t*>(arg);
    log_verb("==>\n");
    // Counted until its login passes: memory that runs out on the way
    // closes this connection only.
    bool in = false;
    try {
        in = item->need_login ? login(item) : owner_ok(item);
    } catch (const std::bad_alloc&) {
        log_error("[%s] out of memory: the connection is closed\n", item->peer);
    }
    if (in) {
        login_passed(item);
        if (libsh_loop_ctx_init(&item->sh, &item->head.nc, NET_MODE, item->head.nc.sock) == 0)
            libsh_loop_imp(&item->sh);
    }
    login_passed(item);
    sock_tcp_ctx_close(item->head.pool, &item->head);
    log_verb("<==\n");
    return 0;
}

int dbgsrv_accept_proc(os_socket_t sock, const os_ipaddr_t* peer, void* arg) {
    auto* pool = static_cast<sock_ctx_pool_t*>(arg);
    char ip[OS_IPADDR_CSTR_MAXN] = "";
    os_ipaddr_host_cstr(peer, ip, sizeof ip);
    // Over the client's share before its login: closed before any byte,
    // counted (dbg_admit.h).
    uint64_t ticket = 0;
    if (!dbg_peer_admitted(&g_auth, ip, "debug shell") || !dbg_admit_take(SD_ADMIT_DOOR_SHELL, sock, peer, &ticket)) {
        sock_tcp_close(sock);
        return -1;
    }
    auto* item = reinterpret_cast<netsh_item_t*>(sock_tcp_ctx_alloc(pool, sock));
    if (!item) {
        log2_at(LOG_ERR, " malloc_ctx error\n");
        dbg_admit_passed(ticket);
        sock_tcp_close(sock);
        return -1;
    }
    item->need_login = dbg_auth_has_creds(&g_auth);
    str_safecopy_trunc(item->peer, sizeof item->peer, ip);
    item->ticket = ticket;
    dbg_admit_hold(ticket, &item->head.nc, ip);
    if (sock_tcp_ctx_thread(pool, &item->head) != 0) {
        log2_at(LOG_ERR, " malloc_ctx error\n");
        login_passed(item);
        sock_tcp_ctx_close(pool, &item->head);
        return -1;
    }
    return 0;
}

dbgsrv_t* record_new(int type) {
    void* mem = os_malloc0(sizeof(dbgsrv_t));
    if (!mem) return nullptr;
    auto* srv = new (mem) dbgsrv_t();
    srv->type = type;
    return srv;
}

void record_free(dbgsrv_t* srv) {
    srv->~dbgsrv_t();
    os_free(srv);
}

// ---- pipe --------------------------------------------------------------------------------------

// Reads and drops what N_0 holds now (its descriptor is non-blocking).
void drop_input(os_name_pipe_srv_t* ch) {
    char buf[4096];
    while (os_name_pipe_srv_read(ch, buf, sizeof buf) > 0) {
    }
}

int pipe_srv_thread(void* arg) {
    auto* srv = static_cast<dbgsrv_t*>(arg);
    log_verb("==>\n");
    while (!srv->stop.load()) {
        if (os_name_pipe_srv_wait_client(srv->ch) != 0) break;
        {
            std::lock_guard<std::mutex> g(srv->mu);
            if (srv->stop.load()) break;
            memset(&srv->ctx, 0, sizeof srv->ctx);
            memset(&srv->nc, 0, sizeof srv->nc);
            if (libsh_loop_ctx_init(&srv->ctx, &srv->nc, PIPE_MODE, reinterpret_cast<intptr_t>(srv->ch)) != 0) break;
        }
        libsh_loop_imp(&srv->ctx);
        // The client has gone (or quit): ready for the next once it has
        // also let go of N_1, where it reads until this hang-up, and of the
        // channel's lock after it. What it left in N_0 (lines after its
        // "quit" or a line too long) is its own: dropped before the hang-up,
        // while the next client cannot have come yet, so that no session of
        // another client runs it.
        drop_input(srv->ch);
        if (os_name_pipe_srv_hangup(srv->ch) != 0) break;
        for (int i = 0; i < kHandOverSlices && !srv->stop.load() && os_name_pipe_srv_client_locked(srv->ch); i++)
            os_msleep(kHandOverSliceMs);
    }
    log_verb("<==\n");
    return 0;
}

dbgsrv_t* open_pipe(const char* name) {
    if (strcmp(name, "stdio") == 0 || !*name) {
        log_error("pipe name [%s] refused\n", name);
        return nullptr;
    }
    os_name_pipe_srv_t* ch = os_name_pipe_srv_open(name);
    if (!ch || os_name_pipe_srv_listen(ch) != 0) {
        log2_at(LOG_ERR | LOG_ERRNO, "os_name_pipe_srv_open [%s] error: ", name);
        os_name_pipe_srv_close(ch);
        return nullptr;
    }
    dbgsrv_t* srv = record_new(DBGSRV_PIPE);
    if (!srv) {
        os_name_pipe_srv_close(ch);
        return nullptr;
    }
    srv->ch = ch;
    srv->thread = os_thread_init("pipe_srv", pipe_srv_thread, srv, 0);
    if (!srv->thread) {
        os_name_pipe_srv_close(ch);
        record_free(srv);
        return nullptr;
    }
    log_info("debug shell on pipe [%s]\n", name);
    return srv;
}

int close_pipe(dbgsrv_t* srv) {
    {
        // Not while the thread sets up the context for a client; a loop
        // that runs sees the flag after its command, and its read ends at
        // the stop request within a slice.
        std::lock_guard<std::mutex> g(srv->mu);
        srv->stop.store(1);
        libsh_ctx_exit_set(&srv->ctx, 1);
        net_stop(&srv->nc);
    }
    // A thread waiting for a client is woken by a reader of N_1.
    const int wake = os_name_pipe_srv_wake(srv->ch);
    const int r = os_thread_wait_kill_exit(srv->thread, kPipeStopWaitMs, nullptr);
    if (wake >= 0) close(wake);
    if (r != 0) {
        // Still running a command: the record stays with it, but no client
        // finds the pipe any more.
        os_name_pipe_srv_remove(srv->ch);
        log_warn("pipe_srv did not end, its record is kept; its pipe files are removed\n");
        return 0;
    }
    os_name_pipe_srv_close(srv->ch);
    record_free(srv);
    return 0;
}

}  // namespace

// ---- public --------------------------------------------------------------------------------

int dbgsrv_login_line(const char* line, const char* peer) {
    char err[256];
    return login_line_check(line, peer, 0, err);
}

int debug_shell_server_set_auth(libpwd_ctx_t* pwd, const char* user, const char* passwd) {
    dbg_auth_set(&g_auth, pwd, user, passwd);
    return 0;
}

dbgsrv_t* dbgsrv_open_tcp(const char* addrs, uint32_t* port) {
    sock_ctx_conf_t pc;
    pc.name = "netsh_srv";
    pc.item_size = sizeof(netsh_item_t);
    pc.thread_proc = netsh_srv_thread;
    sock_ctx_pool_t* pool = sock_tcp_ctx_init(&pc);
    if (!pool) return nullptr;
    sock_server_conf_t conf;
    conf.name = "netsh";
    conf.reuse_addr = 1;  // past TIME-WAIT, never beside a second listener
    conf.all_or_none = 1;
    conf.accept_proc = dbgsrv_accept_proc;
    conf.refused_proc = dbg_admit_refused_fds;
    conf.arg = pool;
    const char* where = addrs && *addrs ? addrs : kLoopbackAddr;
    sock_server_t* set = sock_tcp_server_bind(where, port ? *port : 0, &conf);
    if (!set) {
        sock_tcp_ctx_exit(pool);
        return nullptr;
    }
    dbgsrv_t* srv = record_new(DBGSRV_TCP);
    if (!srv) {
        sock_server_close(set);
        sock_tcp_ctx_exit(pool);
        return nullptr;
    }
    srv->pool = pool;
    srv->set = set;
    srv->port = conf.port;
    if (port) *port = conf.port;
    log_info("debug shell on [%s]:%u\n", where, conf.port);
    return srv;
}

dbgsrv_t* dbgsrv_open(const char* url) {
    std::string buf(PL_URL_PARSE_BUF, '\0');
    url_t u;
    if (!url || url_parse(&u, buf.data(), buf.size(), url) != 0) {
        log_error("url_parse error\n");
        return nullptr;
    }
    if (strcmp(u.protocol, "tcp") == 0) {
        uint32_t port = static_cast<uint32_t>(url_get_port(&u));
        return dbgsrv_open_tcp(u.host, &port);
    }
    if (strcmp(u.protocol, "pipe") != 0) {
        log_error("not supprot [%s]", u.protocol);
        return nullptr;
    }
    std::string name;
    for (const char* p = u.path ? u.path : ""; *p; p++)
        if (*p != '/' && *p != '\\') name.push_back(*p);
    return open_pipe(name.c_str());
}

int dbgsrv_close(dbgsrv_t* srv) {
    if (!srv) return -1;
    if (srv->type == DBGSRV_TCP) {
        sock_server_close(srv->set);
        sock_tcp_ctx_exit(srv->pool);
        record_free(srv);
        return 0;
    }
    if (srv->type == DBGSRV_PIPE) return close_pipe(srv);
    log_error("invalid type=%d", srv->type);
    return -1;
}

int debug_shell_server_init(const char* addrs, int port) {
    if (g_tcp) {
        log_error("the debug shell is running\n");
        return -1;
    }
    uint32_t p = static_cast<uint32_t>(port);
    g_tcp = dbgsrv_open_tcp(addrs, &p);
    return g_tcp ? 0 : -1;
}

int debug_shell_server_exit() {
    if (g_tcp) dbgsrv_close(g_tcp);
    g_tcp = nullptr;
    return 0;
}

int debug_shell_server_port() { return g_tcp ? static_cast<int>(g_tcp->port) : 0; }
