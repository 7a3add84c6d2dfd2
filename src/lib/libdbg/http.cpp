#define LOG_TAG "dbg"
#include "libdbg/http.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "libdbg/dbg_admit.h"
#include "libdbg/dbg_assets.h"
#include "libdbg/dbg_auth.h"
#include "libdbg/http_cmd.h"
#include "libdbg/http_log.h"
#include "libhttpd/api.h"
#include "liblog/liblog.h"
#include "libnet/sock_cli.h"
#include "libnet/sock_srv.h"
#include "libpal/basic/os_time.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/hash/hash_func.h"
#include "libpal/memory/random.h"
#include "libpal/network/os_ipaddr.h"
#include "libpal/os/os_fd.h"
#include "libpal/os/posix/os_sock_owner.h"
#include "libpal/os/posix/os_thread.h"
#include "libpal/string/str_buf.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_kv.h"
#include "libpal/value/var_mgr.h"
#include "libpwd/libpwd.h"
#include "libsh/libsh.h"

namespace {

// A request's head (its line and header lines) must have come within this
// time of the accept.
constexpr int kHeadDeadlineMs = 3000;
constexpr const char* kRealm = "kexor";
constexpr const char* kLoopbackAddr = "127.0.0.1";
constexpr size_t kTokenBytes = 16;
constexpr size_t kCommandSize = 4096;
constexpr size_t kLogAnswerSize = 16384;
constexpr size_t kKeySize = 64;
constexpr const char* kJsonType = "application/json\r\n";
constexpr const char* kMetrics = "#HELP xxxx \r\nTYPE xxx\r\ng_type=0";

struct console_t {
    std::mutex mu;
    std::condition_variable idle;
    // Requests whose connection a stop interrupts, with their admission's
    // ticket while their login has not passed (else 0).
    std::map<httpd_request*, uint64_t> active;
    int running = 0;                  // request threads not yet ended
    bool stopping = false;

    httpd_server* server = nullptr;
    sock_server_t* set = nullptr;
    char* page_file = nullptr;  // "debug.html", or NULL for the built-in page
    char token[kTokenBytes * 2 + 1] = "";

    std::string title;
    std::string prompt;
    dbg_auth_t auth;
    char* (*status)() = nullptr;  // the "status" route's JSON
};

console_t g;

const char* page_text() { return g.page_file ? g.page_file : reinterpret_cast<const char*>(g_dbg_page); }

// ---- admission --------------------------------------------------------------------------

// The request's login has passed (or none is asked): no longer counted.
void login_passed(httpd_request* r) {
    uint64_t ticket = 0;
    {
        std::lock_guard<std::mutex> lk(g.mu);
        const auto it = g.active.find(r);
        if (it != g.active.end()) std::swap(ticket, it->second);
    }
    dbg_admit_passed(ticket);
}

// The request has ended: no longer active, nor counted.
void request_gone(httpd_request* r) {
    uint64_t ticket = 0;
    {
        std::lock_guard<std::mutex> lk(g.mu);
        const auto it = g.active.find(r);
        if (it == g.active.end()) return;
        ticket = it->second;
        g.active.erase(it);
    }
    dbg_admit_passed(ticket);
}

// ---- gates --------------------------------------------------------------------------------

// why NULL: not logged.
void answer_403(httpd_request* r, const char* why) {
    if (why) log_debug("[%s] %s: 403\n", r->client_addr, why);
    httpdStatusSet(r, "403 Forbidden\r\n");
    httpdContentTypeSet(r, "text/plain\r\n");
    httpdOutputText(r, "Forbidden\n");
}

// The host part of a Host header: without the port, brackets kept.
std::string host_name(const char* host) {
    std::string h = host;
    if (!h.empty() && h.front() == '[') return h.substr(0, h.find(']') + 1);
    const size_t colon = h.find(':');
    return colon == std::string::npos ? h : h.substr(0, colon);
}

bool loopback_name(const std::string& name) {
    std::string lower;
    for (char c : name) lower.push_back(static_cast<char>(tolower(static_cast<unsigned char>(c))));
    if (!lower.empty() && lower.back() == '.') lower.pop_back();
    const std::string suffix = ".localhost";
    if (lower == "localhost") return true;
    if (lower.size() > suffix.size() && lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) == 0)
        return true;
    return os_ip_cstr_is_loopback(lower.c_str()) != 0;
}

// Without credentials only a loopback Host is served: a page of another
// site that a browser resolves to this machine sends its own name.
bool host_ok(httpd_request* r) {
    if (dbg_auth_has_creds(&g.auth) || r->host[0] == '\0' || loopback_name(host_name(r->host))) return true;
    answer_403(r, "host not a loopback name");
    return false;
}

// A client locked out by the failed-login table: 429 with the lockout and
// the time left, and no request for credentials (a 401 would only make the
// browser ask again and again).
void answer_locked(httpd_request* r, const char* why) {
    httpdStatusSet(r, "429 Too Many Requests\r\n");
    httpdContentTypeSet(r, "text/plain\r\n");
    httpdOutputText(r, "Locked out: ");
    httpdOutputText(r, why);
    httpdOutputText(r, "\n");
}

// A browser sends its credentials with every request (the Log View asks
// every 1.2 s), so the console's login is a session of requests. Its first
// request is the login: checked by the user store (which may slow it,
// counts a failure and writes the login log's line) and logged. The
// requests that follow from the same peer with the same user and password,
// each within kSessionIdleMs of the one before, belong to that session:
// they are no new login and pass without the store and without a line. A
// refusal of a locked-out client is logged once a session likewise; each
// failed login is logged.
constexpr uint64_t kSessionIdleMs = 10 * 60 * 1000;
constexpr size_t kSessionsMax = 256;

struct session_t {
    uint64_t digest;  // of the password that opened it (a login's session only)
    uint64_t last;    // its last request
};

struct sessions_t {
    std::mutex mu;
    std::map<std::string, session_t> all;  // outcome, login id and user -> session
    uint8_t key[16] = {};                  // of the password digests, from the kernel
    bool keyed = false;
};
sessions_t g_sessions;

std::string session_key(int outcome, const char* id, const char* user) {
    std::string key = std::to_string(outcome);
    key.append(1, '\0').append(id).append(1, '\0').append(user);
    return key;
}

// The password's digest under the sessions' key; 0 without a key (no
// session then matches: every request logs in).
uint64_t password_digest(const char* pwd) {
    std::lock_guard<std::mutex> g(g_sessions.mu);
    if (!g_sessions.keyed) g_sessions.keyed = pl_rand_bytes_kernel(g_sessions.key, sizeof g_sessions.key) == 0;
    return g_sessions.keyed ? hash_siphash_key(pwd, strlen(pwd), g_sessions.key) | 1u : 0;
}

// Whether the request belongs to a session of its key opened within
// kSessionIdleMs (with the same password digest, for a login's); it then
// becomes the session's last. Otherwise (open) the request opens one.
bool in_session(int outcome, const char* id, const char* user, uint64_t digest, bool open) {
    const uint64_t now = os_time_ms();
    const std::string key = session_key(outcome, id, user);
    std::lock_guard<std::mutex> g(g_sessions.mu);
    auto& m = g_sessions.all;
    const auto it = m.find(key);
    if (it != m.end() && now - it->second.last < kSessionIdleMs && it->second.digest == digest) {
        it->second.last = now;
        return true;
    }
    if (!open) return false;
    if (it == m.end() && m.size() >= kSessionsMax) {
        // Full: the ended sessions go, else the one idle longest.
        for (auto e = m.begin(); e != m.end();) e = now - e->second.last >= kSessionIdleMs ? m.erase(e) : std::next(e);
        if (m.size() >= kSessionsMax)
            m.erase(std::min_element(m.begin(), m.end(),
                                     [](const auto& a, const auto& b) { return a.second.last < b.second.last; }));
    }
    m[key] = {digest, now};
    return false;
}

// Credentials changed: no session holds any longer.
void sessions_clear() {
    std::lock_guard<std::mutex> g(g_sessions.mu);
    g_sessions.all.clear();
}

// 0 to go on; 1 after answering 401 (or 429 to a locked-out client). A
// request without Basic credentials is how a browser starts the login: it
// is asked for them and is no failed login; only credentials that were sent
// and do not match are one. quiet: the Log View's polling, which logs no
// line of its own.
int is_need_auth(httpd_request* r, bool quiet) {
    if (!dbg_auth_has_creds(&g.auth)) return 0;
    char id[OS_LOGIN_ID_SIZE];
    if (r->conn.type == NET_TCP_TYPE) os_tcp_peer_login_id(static_cast<os_socket_t>(r->conn.sock), r->client_addr, id, sizeof id);
    else snprintf(id, sizeof id, "%s", r->client_addr);
    char err[256] = "";
    if (r->auth_length == 0) {
        if (dbg_auth_locked(&g.auth, id, err) == 2) {
            if (!quiet) log_debug("[%s] locked out: %s\n", r->client_addr, err);
            answer_locked(r, err);
            return 1;
        }
        if (!quiet) log_debug("Status page requested, forcing authentication\n");
        httpdForceAuth(r, kRealm);
        return 1;
    }
    // A lock holds for the requests of a session too.
    const char* user = r->auth_user;
    const uint64_t digest = password_digest(r->auth_password);
    const bool locked = dbg_auth_locked(&g.auth, id, err) == 2;
    if (locked && in_session(2, id, user, 0, false)) {
        answer_locked(r, err);
        return 1;
    }
    if (!locked && digest && in_session(0, id, user, digest, false)) return 0;
    const intptr_t sock = r->conn.type == NET_TCP_TYPE ? r->conn.sock : 0;
    if (!locked && dbg_auth_pace(&g.auth, id, user, sock) != 0) return 1;  // the browser left
    const int ret = dbg_auth_check(&g.auth, id, user, r->auth_password, err);
    if (ret != -1) in_session(ret, id, user, ret == 0 ? digest : 0, true);
    libpwd_log_login("web console", id, user, ret == 0 ? 0 : ret == 2 ? 2 : 1, err);
    if (ret == 0) return 0;
    if (ret == 2) {
        answer_locked(r, err);
        return 1;
    }
    httpdForceAuth(r, kRealm);
    return 1;
}

// quiet: a Log View left open across a restart polls with the old token.
bool token_ok(httpd_request* r, bool quiet) {
    char token[kKeySize] = "";
    str_get_key_val(r->query, "&", '=', "token", token, sizeof token);
    if (dbg_text_equal(token, g.token)) return true;
    answer_403(r, quiet ? nullptr : "bad token");
    return false;
}

// The gates of a route: host, login, and the token unless the route is the
// page; quiet for the Log View's polling.
bool gates(httpd_request* r, bool token, bool quiet = false) {
    if (!host_ok(r) || is_need_auth(r, quiet) != 0) return false;
    login_passed(r);
    return !token || token_ok(r, quiet);
}

// The query for the log line, its token hidden.
std::string loggable_query(const char* query) {
    std::string q = query;
    for (size_t at = q.find("token="); at != std::string::npos; at = q.find("token=", at + 1)) {
        if (at != 0 && q[at - 1] != '&') continue;
        const size_t end = q.find('&', at);
        q.replace(at + 6, (end == std::string::npos ? q.size() : end) - at - 6, "***");
    }
    return q;
}

void log_request(httpd_request* r) { log_verb("[%s]\n", loggable_query(r->query).c_str()); }

void json_answer(httpd_request* r, const char* text) {
    httpdContentTypeSet(r, kJsonType);
    httpdOutputText(r, text);
}

void page_vars(httpd_request* r) {
    httpdVarSetFirst(r, "title", g.title.c_str());
    httpdVarSetFirst(r, "sh_psa", g.prompt.c_str());
    httpdVarSetFirst(r, "token_value", g.token);
}

// ---- routes --------------------------------------------------------------------------------

int route_page(httpd_server*, httpd_request* r) {
    log_request(r);
    if (!gates(r, false)) return 0;
    page_vars(r);
    httpdOutputTemplate(r, page_text());
    return 0;
}

int route_cmd(httpd_server*, httpd_request* r) {
    log_request(r);
    if (!gates(r, true)) return 0;
    std::vector<char> cmd(kCommandSize, '\0');
    str_get_key_val_unescape(r->query, "&", '=', KV_ESC_URL, "command", cmd.data(), cmd.size());
    log_verb("ucmd=[%s]\n", cmd.data());
    str_buf_t* answer = str_buf_new();
    if (!answer) {
        json_answer(r, "[]");
        return 0;
    }
    http_exec_cmd_buf(cmd.data(), answer);
    log_verb("ret=[%s]\n", str_buf_cstr(answer));
    json_answer(r, str_buf_cstr(answer));
    str_buf_free(answer);
    return 0;
}

int route_log(httpd_server*, httpd_request* r) {
    if (!gates(r, true, true)) return 0;
    std::vector<char> answer(kLogAnswerSize, '\0');
    http_log_read(nullptr, answer.data(), answer.size());
    json_answer(r, answer.data());
    return 0;
}

int route_config(httpd_server*, httpd_request* r) {
    log_request(r);
    if (!gates(r, true)) return 0;
    char* json = libsh_set_json();
    json_answer(r, json ? json : "[]");
    os_free(json);
    return 0;
}

int route_update(httpd_server*, httpd_request* r) {
    log_request(r);
    if (!gates(r, true)) return 0;
    char name[kKeySize] = "";
    char value[kKeySize] = "";
    str_get_key_val_unescape(r->query, "&", '=', KV_ESC_URL, "name", name, sizeof name);
    str_get_key_val_unescape(r->query, "&", '=', KV_ESC_URL, "value", value, sizeof value);
    std::vector<char> err(DVAR_ERR_SIZE, '\0');
    if (libsh_set_value(name, value, err.data()) == 0) {
        json_answer(r, "{ \"success\" : true, \"msg\" : \"ok\" }");
        return 0;
    }
    log_debug("%s conf_set failed: %s\n", loggable_query(r->query).c_str(), err.data());
    char* msg = str_escape_json_alloc(err.data());
    std::string text = "{ \"success\" : false, \"msg\" : \"";
    text += msg ? msg : "";
    text += "\" }";
    os_free(msg);
    json_answer(r, text.c_str());
    return 0;
}

int route_metrics(httpd_server*, httpd_request* r) {
    log_request(r);
    if (!gates(r, true)) return 0;
    page_vars(r);
    httpdContentTypeSet(r, "text/plain\r\n");
    httpdOutputText(r, kMetrics);
    return 0;
}

// The application's status (who holds the memory), as JSON.
int route_status(httpd_server*, httpd_request* r) {
    log_request(r);
    if (!gates(r, true)) return 0;
    char* json = g.status ? g.status() : nullptr;
    json_answer(r, json ? json : "{}");
    os_free(json);
    return 0;
}

int route_icon(httpd_server*, httpd_request* r) {
    log_request(r);
    page_vars(r);
    httpdContentTypeSet(r, "image/png\r\n");
    httpdOutputRaw(r, g_dbg_icon, g_dbg_icon_size);
    return 0;
}

struct route_t {
    const char* name;
    httpd_handler_fn fn;
    int index;
};
constexpr route_t kRoutes[] = {
    {"", route_page, 1},           {"cmd", route_cmd, 0},         {"log", route_log, 0},
    {"config", route_config, 0},   {"update", route_update, 0},   {"metrics", route_metrics, 0},
    {"status", route_status, 0},   {"favicon.ico", route_icon, 0},
};

// ---- requests ---------------------------------------------------------------------------------

int httpd_client_thread(void* arg) {
    auto* r = static_cast<httpd_request*>(arg);
    // Protected mode: the owner of the peer's socket, found while the peer
    // waits for its answer.
    // The request is counted (its ticket) and holds its connection: memory
    // that runs out while it is read or answered ends this request only.
    try {
        const bool own = dbg_peer_owner_ok(&g.auth, r->conn.sock, r->client_addr, "web console");
        if (httpdReadRequest(g.server, r) != 0) log_debug("No valid request received\n");
        else if (!own) answer_403(r, "the peer's account is not served");
        else httpdProcessRequest(g.server, r);
    } catch (const std::bad_alloc&) {
        log_error("[%s] out of memory: the request is dropped\n", r->client_addr);
    }
    request_gone(r);
    httpdRequestEnd(r);
    std::lock_guard<std::mutex> lk(g.mu);
    if (--g.running == 0) g.idle.notify_all();
    return 0;
}

int http_accept_proc(os_socket_t sock, const os_ipaddr_t* peer, void* arg) {
    auto* server = static_cast<httpd_server*>(arg);
    char ip[OS_IPADDR_CSTR_MAXN] = "";
    os_ipaddr_host_cstr(peer, ip, sizeof ip);
    // Over the client's share before its login: closed before any byte,
    // counted (dbg_admit.h).
    uint64_t ticket = 0;
    if (!dbg_peer_admitted(&g.auth, ip, "web console") || !dbg_admit_take(SD_ADMIT_DOOR_WEB, sock, peer, &ticket)) {
        sock_tcp_close(sock);
        return -1;
    }
    std::unique_lock<std::mutex> lk(g.mu);
    httpd_request* r = g.stopping ? nullptr : httpdAccpetConnection(sock, server);
    if (!r) {
        const bool stopping = g.stopping;
        lk.unlock();
        dbg_admit_passed(ticket);
        sock_tcp_close(sock);
        if (!stopping) log_error("httpdAccpetConnection sock=%p error\n", reinterpret_cast<void*>(sock));
        return -1;
    }
    snprintf(r->client_addr, sizeof r->client_addr, "%s", ip);
    r->deadline_ms = os_time_ms() + kHeadDeadlineMs;
    try {
        g.active.emplace(r, ticket);
    } catch (const std::bad_alloc&) {
        // The listen thread serves every door: memory short refuses this
        // connection only, which no longer counts.
        lk.unlock();
        dbg_admit_passed(ticket);
        httpdRequestEnd(r);
        log_error("[%s] out of memory: the connection is closed\n", ip);
        return -1;
    }
    g.running++;
    lk.unlock();
    dbg_admit_hold(ticket, &r->conn, ip);
    os_thread_t* t = os_thread_init("http_cli", httpd_client_thread, r, 0);
    if (!t) {
        log_error("Failed to create a new thread (httpd)\n");
        request_gone(r);
        httpdRequestEnd(r);
        std::lock_guard<std::mutex> g2(g.mu);
        if (--g.running == 0) g.idle.notify_all();
        return 0;  // closed by httpdRequestEnd
    }
    os_thread_release(t);
    return 0;
}

void make_token() {
    unsigned char bytes[kTokenBytes];
    if (pl_rand_bytes_kernel(bytes, sizeof bytes) != 0) {
        g.token[0] = '\0';
        return;
    }
    static const char kHex[] = "0123456789abcdef";
    for (size_t i = 0; i < kTokenBytes; i++) {
        g.token[2 * i] = kHex[bytes[i] >> 4];
        g.token[2 * i + 1] = kHex[bytes[i] & 15];
    }
    g.token[2 * kTokenBytes] = '\0';
}

void release_all() {
    httpdServerFree(g.server);
    g.server = nullptr;
    http_log_exit();
    os_free(g.page_file);
    g.page_file = nullptr;
}

}  // namespace

int debug_http_server_set_conf(const debug_http_conf* conf) {
    if (!conf) return 0;
    g.title = conf->title ? conf->title : "";
    g.prompt = conf->prompt ? conf->prompt : "";
    dbg_auth_set(&g.auth, conf->pwd, conf->user, conf->passwd);
    sessions_clear();
    return 0;
}

int debug_http_server_set_auth(libpwd_ctx_t* pwd, const char* user, const char* passwd) {
    dbg_auth_set(&g.auth, pwd, user, passwd);
    sessions_clear();
    return 0;
}

void debug_http_server_set_status(char* (*status_json)()) { g.status = status_json; }

int debug_http_server_prepare() {
    if (g.server) {
        log_error("the web console is running\n");
        return -1;
    }
    g.page_file = os_cat("debug.html");
    if (g.page_file) log_debug("load debug.html ok\n");
    make_token();
    if (!g.token[0]) {
        log_error("no random token for the web console\n");
        release_all();
        return -1;
    }
    if (http_log_init() != 0) {
        release_all();
        return -1;
    }
    g.server = httpdServerNew();
    if (!g.server) {
        log2_at(LOG_ERR | LOG_ERRNO, "Could not create web server: ");
        release_all();
        return -1;
    }
    for (const route_t& rt : kRoutes) {
        if (httpdRegisterHandler(g.server, "/", rt.name, rt.index, nullptr, rt.fn) != 0) {
            release_all();
            return -1;
        }
    }
    return 0;
}

int debug_http_server_init(const char* addrs, int port) {
    if (port == 0) return 0;
    if (debug_http_server_prepare() != 0) return -1;
    sock_server_conf_t conf;
    conf.name = "dbg_http";
    conf.reuse_addr = 1;  // past TIME-WAIT, never beside a second listener
    conf.all_or_none = 1;
    conf.accept_proc = http_accept_proc;
    conf.refused_proc = dbg_admit_refused_fds;
    conf.arg = g.server;
    const char* where = addrs && *addrs ? addrs : kLoopbackAddr;
    g.set = sock_tcp_server_bind(where, static_cast<unsigned>(port), &conf);
    if (!g.set) {
        release_all();
        return -1;
    }
    log_info("web console on [%s]:%u\n", where, conf.port);
    return 0;
}

int debug_http_server_serve(net_ctx_t* conn, const char* peer) {
    if (!g.server || !conn) return -1;
    auto* r = static_cast<httpd_request*>(os_malloc0(sizeof(httpd_request)));
    if (!r) return -1;
    r->conn = *conn;
    snprintf(r->client_addr, sizeof r->client_addr, "%s", peer ? peer : "");
    if (httpdReadRequest(g.server, r) != 0) log_debug("No valid request received\n");
    else httpdProcessRequest(g.server, r);
    const int code = r->headers_sent ? r->response_code : 0;
    *conn = r->conn;
    r->conn.sock = 0;  // the caller's
    httpdRequestEnd(r);
    return code;
}

int dbg_http_server_stop() {
    log_verb("==>\n");
    if (g.set) sock_server_close(g.set);
    g.set = nullptr;
    {
        std::unique_lock<std::mutex> lk(g.mu);
        g.stopping = true;
        for (auto& [r, ticket] : g.active) net_stop(&r->conn);
        g.idle.wait(lk, [] { return g.running == 0; });
        g.stopping = false;
    }
    release_all();
    return 0;
}
