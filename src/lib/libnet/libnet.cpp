// Net handles: opening from a URL, dispatch by handle type, closing.
#define LOG_TAG "net"

#include "libnet/libnet.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <cstring>

#include "libnet/net_inter.h"
#include "libnet/net_mcat.h"
#include "libnet/net_sock.h"
#include "libnet/sock_event.h"
#include "libpal/basic/verr.h"
#include "libpal/os/posix/os_serial.h"
#include "libpal/string/str_url.h"
#include "libpal/string/url_query.h"
#include "libpal/utils/var_check.h"
#include "liblog/liblog.h"

namespace {

std::atomic<const net_tls_ops_t*> g_tls_ops{nullptr};

constexpr int kDefaultConnectTimeoutS = 6;
constexpr int kDefaultReadTimeoutS = 15;

// ---- per-type transfers -----------------------------------------------------------

int tcp_read(net_ctx_t* nc, void* buf, int n) {
    return nc->ssl ? net_ssl_read_proc(nc, buf, n) : net_sock_read(nc, buf, n);
}
int tcp_write(net_ctx_t* nc, const void* buf, int n) {
    return nc->ssl ? net_ssl_write_proc(nc, buf, n) : net_sock_write(nc, buf, n);
}
int tcp_close(net_ctx_t* nc) {
    const net_tls_ops_t* tls = g_tls_ops.load();
    if (nc->ssl && tls && tls->free) tls->free(nc);
    nc->ssl = nullptr;
    if (nc->sock) sock_tcp_close(nc->sock);
    nc->sock = 0;
    return 0;
}
int serial_read(net_ctx_t* nc, void* buf, int n) {
    return os_serial_read(static_cast<int>(nc->sock), buf, n, nc->read_timeout);
}
int serial_write(net_ctx_t* nc, const void* buf, int n) { return os_serial_write(static_cast<int>(nc->sock), buf, n); }
int keep_open(net_ctx_t*) { return 0; }
int no_close(net_ctx_t*) { return -1; }

struct net_type_ops_t {
    net_read_proc_t read = nullptr;
    net_write_proc_t write = nullptr;
    int (*close)(net_ctx_t* nc) = nullptr;
};

// One row per handle type, indexed by the type.
constexpr net_type_ops_t kTypeOps[] = {
    {.read = tcp_read, .write = tcp_write, .close = tcp_close},         // 0 TCP
    {.read = tcp_read, .write = tcp_write, .close = tcp_close},         // 1 TCP
    {.read = net_std_read, .write = net_std_write, .close = keep_open},  // 2 standard streams
    {.read = npipe_read, .write = npipe_write, .close = keep_open},      // 3 named pipe, server
    {.read = npipe_read, .write = npipe_write, .close = keep_open},      // 4 named pipe, client
    {.read = serial_read, .write = serial_write, .close = no_close},    // 5 serial line
    {.read = net_mem_read, .write = net_mem_write, .close = net_mem_free},  // 6 memory
};

const net_type_ops_t* ops_of(const net_ctx_t* nc) {
    return nc && nc->type >= 0 && nc->type < static_cast<int>(std::size(kTypeOps)) ? &kTypeOps[nc->type] : nullptr;
}

// ---- opening ------------------------------------------------------------------------

// A query value of at most 255 characters into out (256 bytes), "" when
// absent; false when it is longer.
bool query_255(const char* url, const char* key, char* out) {
    return url_get_query(url, key, "", out, 256) == 0;
}

int seconds_query(const char* url, const char* key, int def, int max_s, int min_s) {
    return var_int_check(url_get_query_int(url, key, def), key, min_s, max_s, def) * 1000;
}

int open_mem(net_ctx_t* nc, pl_err_t* errp) {
    net_mem_t* m = net_mem_new();
    if (!m) {
        PL_ERR_SET(errp, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return -1;
    }
    nc->type = NET_MEM_TYPE;
    nc->sock = reinterpret_cast<intptr_t>(m);
    return 0;
}

// Resolves the proxy of the URL into opt's proxy record; 0 or the
// resolver's negative result.
int resolve_proxy(const char* url, sock_connect_opt_t* opt, pl_err_t* errp) {
    char name[256], proxy_url[256];
    if (!query_255(url, "proxy", name) || !query_255(url, "proxy_url", proxy_url)) {
        log_warn("conf_proxy_get [%s] error: %s", "", "proxy value too long");
        PL_ERR_SET(errp, VERR_INVALID_PARAMETER, "proxy value too long");
        return -1;
    }
    memset(&opt->proxy, 0, sizeof opt->proxy);
    pl_err_clear(errp);
    const int r = conf_proxy_get(proxy_url, name, &opt->proxy, errp);
    if (r >= 0) return 0;
    // The name comes with a client's URL, which may hold a login in its
    // place: shown without the password; what a client asked for is a
    // warning at most.
    char shown[PROXY_NAME_SHOWN];
    log_warn("conf_proxy_get [%s] error: %s", conf_proxy_name_safe(name, shown, sizeof shown), pl_err_msg(errp));
    if (errp->eno == 0) PL_ERR_SET(errp, VERR_GENERAL, "proxy failed");
    return r;
}

// Connects (and runs the TLS handshake for the secure schemes, connecting
// once more when the server dropped the first one).
int connect_url(net_ctx_t* nc, const url_t* u, const char* safe_url, int port, sock_connect_opt_t* opt,
                pl_err_t* errp) {
    const net_tls_ops_t* tls = url_is_secure(u) ? g_tls_ops.load() : nullptr;
    for (int attempt = 0;; attempt++) {
        nc->type = NET_TCP_TYPE;
        nc->sock = sock_tcp_connect(u->host, port, opt, errp);
        if (!nc->sock) {
            log_debug("tcp_connect %s error: %s\n", safe_url, pl_err_msg(errp));
            return -1;
        }
        if (!tls) return 0;
        const int r = tls->cli_connect(nc);
        if (r == 0) return 0;
        log_debug("ssl_cli_connect failed");
        sock_tcp_close(nc->sock);
        nc->sock = 0;
        nc->ssl = nullptr;
        if (r != VERR_TRY_AGAIN || attempt > 0) break;
        log_debug("ssl_cli_connect aggin ...");
        net_reset_state(nc);
    }
    PL_ERR_SET(errp, VERR_GENERAL, "ssl connection failed");
    return -1;
}

}  // namespace

void net_tls_set_ops(const net_tls_ops_t* ops) { g_tls_ops.store(ops); }

int net_open3(net_ctx_t* nc, const char* url, sock_connect_opt_t* opt, pl_err_t* errp) {
    PL_ASSERT(errp!=NULL);
    char safe[PL_URL_MAX];
    char buf[PL_URL_PARSE_BUF];
    url_t u;
    if (!nc || !url || url_parse(&u, buf, sizeof buf, url) != 0) {
        log_error("url [%s] syntax error\n", url_safe_fmt(url, safe));
        PL_ERR_SET(errp, VERR_INVALID_PARAMETER, "url syntax error");
        return -1;
    }
    if (strcmp(u.protocol, "net") == 0 && strcmp(u.host, "mem") == 0) return open_mem(nc, errp);
    if (nc->read_timeout == 0) nc->read_timeout = seconds_query(url, "read_timeout", kDefaultReadTimeoutS, 600, 2);
    if (!url_is_net(&u)) {
        log_error("unkouwn protocol [%s]\n", u.protocol);
        PL_ERR_SET(errp, VERR_NOT_SUPPORTED, "unkouwn protocol");
        return -1;
    }
    url_safe_fmt(url, safe);
    const net_tls_ops_t* tls = g_tls_ops.load();
    if (url_is_secure(&u) && (!tls || !tls->cli_connect)) {
        log_error("no TLS for [%s]\n", safe);
        PL_ERR_SET(errp, VERR_NOT_SUPPORTED, "TLS is not available");
        return -1;
    }
    sock_connect_opt_t local;
    if (!opt) {
        memset(&local, 0, sizeof local);
        local.connect_timeout = seconds_query(url, "connect_timeout", kDefaultConnectTimeoutS, 600, 1);
        local.stop = nc->stop;
        opt = &local;
    }
    const int r = resolve_proxy(url, opt, errp);
    if (r < 0) return r;
    const int port = url_get_port(&u);
    if (port == 0) {
        log_error("needs to specify the port");
        PL_ERR_SET(errp, VERR_INVALID_PARAMETER, "needs to specify the port");
        return -1;
    }
    return connect_url(nc, &u, safe, port, opt, errp);
}

int net_open_unix(net_ctx_t* nc, const char* path, sock_connect_opt_t* opt, pl_err_t* errp) {
    PL_ASSERT(errp != NULL);
    if (!nc || !path) {
        PL_ERR_SET(errp, VERR_INVALID_PARAMETER, "%s", verr2str(VERR_INVALID_PARAMETER));
        return -1;
    }
    if (nc->read_timeout == 0) nc->read_timeout = kDefaultReadTimeoutS * 1000;
    sock_connect_opt_t local;
    if (!opt) {
        memset(&local, 0, sizeof local);
        local.connect_timeout = kDefaultConnectTimeoutS * 1000;
        local.stop = nc->stop;
        opt = &local;
    }
    nc->type = NET_TCP_TYPE;
    nc->ssl = nullptr;
    nc->sock = sock_unix_connect(path, opt, errp);
    if (nc->sock) return 0;
    log_debug("unix_connect %s error: %s\n", path, pl_err_msg(errp));
    return -1;
}

int net_open_timeout(net_ctx_t* nc, const char* url, int ms) {
    char copy[PL_URL_MAX];
    if (!url || strlen(url) >= sizeof copy) return -1;
    strcpy(copy, url);
    if (url_set_query_int(copy, "connect_timeout", ms / 1000, set_always) != 0) return -1;
    pl_err_t err;
    return net_open3(nc, copy, nullptr, &err);
}

int net_read(net_ctx_t* nc, void* buf, int n) {
    const net_type_ops_t* ops = ops_of(nc);
    if (!ops || n < 0 || (!buf && n)) return -1;
    return ops->read(nc, buf, n);
}

int net_write(net_ctx_t* nc, const void* buf, int n) {
    if (n == 0) return 0;
    const net_type_ops_t* ops = ops_of(nc);
    if (!ops || n < 0 || !buf) return -1;
    return ops->write(nc, buf, n);
}

int net_close(net_ctx_t* nc) {
    if (!nc) return -1;
    net_reset_state(nc);
    const net_type_ops_t* ops = ops_of(nc);
    return ops ? ops->close(nc) : -1;
}

int net_read_all_bs(net_ctx_t* nc, void* buf, unsigned n, unsigned bs) {
    if (bs == 0 || n > INT32_MAX) return -1;
    auto* p = static_cast<char*>(buf);
    for (unsigned done = 0; done < n;) {
        const int r = net_read(nc, p + done, static_cast<int>(std::min(bs, n - done)));
        if (r <= 0) return -1;
        done += static_cast<unsigned>(r);
    }
    return static_cast<int>(n);
}

int net_write_all_bs(net_ctx_t* nc, const void* buf, unsigned n, unsigned bs) {
    if (bs == 0 || n > INT32_MAX) return -1;
    const auto* p = static_cast<const char*>(buf);
    for (unsigned done = 0; done < n;) {
        const int r = net_write(nc, p + done, static_cast<int>(std::min(bs, n - done)));
        if (r <= 0) return -1;
        done += static_cast<unsigned>(r);
    }
    return static_cast<int>(n);
}

int net_read_all(net_ctx_t* nc, void* buf, unsigned n) {
    return nc ? net_read_all_bs(nc, buf, n, static_cast<unsigned>(nc->bs)) : -1;
}

int net_write_all(net_ctx_t* nc, const void* buf, unsigned n) {
    return nc ? net_write_all_bs(nc, buf, n, static_cast<unsigned>(nc->bs)) : -1;
}

int net_pending(net_ctx_t* nc) {
    const net_tls_ops_t* tls = g_tls_ops.load();
    return nc && nc->ssl && tls && tls->pending ? tls->pending(nc) : 0;
}

const char* net_get_error(net_ctx_t* nc) { return pl_err_msg(&nc->err); }

void net_reset_state(net_ctx_t* nc) {
    nc->peer_closed = 0;
    net_req_stop_set(nc, 0);
}

int net_stop(net_ctx_t* nc) {
    net_req_stop_set(nc, 1);
    return 1;
}

int net_shutdown(net_ctx_t* nc, unsigned how) {
    if (!nc || (nc->type != NET_TCP_TYPE && nc->type != NET_TCP1_TYPE) || !nc->sock) return -1;
    return os_socket_kill(nc->sock, how);
}

int libnet_init() {
    const net_tls_ops_t* tls = g_tls_ops.load();
    if (tls && tls->init) tls->init();
    return 0;
}

int libnet_exit() {
    const net_tls_ops_t* tls = g_tls_ops.load();
    if (tls && tls->exit) tls->exit();
    sock_env_exit();
    return 0;
}
