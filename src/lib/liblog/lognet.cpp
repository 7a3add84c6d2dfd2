#define LOG_TAG "log"

#include "liblog/lognet.h"

#include <netdb.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <string>

#include "liblog/liblog.h"
#include "libpal/basic/os_time.h"
#include "libpal/os/posix/os_thread.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_url.h"
#include "libpal/os/posix/os_eintr.h"

const syslog_code_t g_syslog_facility_names[] = {
    {"auth", 32},     {"authpriv", 80}, {"cron", 72},    {"daemon", 24},  {"ftp", 88},     {"kern", 0},
    {"lpr", 48},      {"mail", 16},     {"mark", 192},   {"news", 56},    {"security", 32}, {"syslog", 40},
    {"user", 8},      {"uucp", 64},     {"local0", 128}, {"local1", 136}, {"local2", 144}, {"local3", 152},
    {"local4", 160},  {"local5", 168},  {"local6", 176}, {"local7", 184}, {nullptr, -1},
};

const syslog_code_t g_syslog_priority_names[] = {
    {"alert", 1}, {"crit", 2},  {"debug", 7}, {"emerg", 0},   {"err", 3},     {"error", 3}, {"info", 6},
    {"none", 16}, {"notice", 5}, {"panic", 0}, {"warn", 4},   {"warning", 4}, {nullptr, -1},
};

// The connection of a client. It outlives a destination change or the
// client itself while its connecting thread still runs: both hold a
// reference, and the last one frees it.
struct log_net_link_t {
    std::mutex mu;
    std::atomic<int> refs{1};
    std::string url;   // for messages
    std::string host;  // fixed at creation
    std::string port;  // "" for the service name
    int transport = LOG_NET_UDP;
    int sock = -1;
    bool connecting = false;
    bool closed = false;
    bool mid_message = false;  // TCP: the bytes sent end inside a message
    uint64_t retry_at_ms = 0;  // no new attempt before this time after a failed one
    uint64_t dropped = 0;
    size_t qlen = 0;
    char queue[LOG_NET_QUEUE_MAX];  // whole messages, each ending with its line feed
};

namespace {

constexpr size_t kMsgSize = 1536;
constexpr size_t kIdentSize = 64;

// The name the messages carry before the process id: the program's, until
// the application names itself (log_net_set_ident).
struct ident_t {
    std::mutex mu;
    char name[kIdentSize] = "";
};
ident_t g_ident;

void ident_copy(char* out, size_t size) {
    std::lock_guard<std::mutex> g(g_ident.mu);
    str_safecopy_trunc(out, size, g_ident.name[0] ? g_ident.name : program_invocation_short_name);
}

// The end of the first message in the queue: one past its line feed.
size_t first_message_len(const log_net_link_t* link) {
    const void* lf = memchr(link->queue, '\n', link->qlen);
    return lf ? static_cast<size_t>(static_cast<const char*>(lf) - link->queue) + 1 : link->qlen;
}

const char* host_name() {
    static char name[128];
    static std::once_flag once;
    std::call_once(once, [] {
        if (gethostname(name, sizeof name) != 0) name[0] = 0;
        name[sizeof name - 1] = 0;
        if (!name[0] || strcmp(name, "(none)") == 0) str_safecopy_trunc(name, sizeof name, "unknown");
    });
    return name;
}

void link_release(log_net_link_t* link) {
    if (link && link->refs.fetch_sub(1) == 1) delete link;
}

void link_drop_queue(log_net_link_t* link) {
    for (size_t i = 0; i < link->qlen; i++)
        if (link->queue[i] == '\n') link->dropped++;
    link->qlen = 0;
    link->mid_message = false;
}

void link_pop(log_net_link_t* link, size_t n) {
    memmove(link->queue, link->queue + n, link->qlen - n);
    link->qlen -= n;
}

// The connection broke: close it; the next send starts a new connection at
// once (not from here: the connecting thread must not start threads, which
// may log, while it holds the link). A TCP message cut in the middle cannot
// be finished on a new connection.
void link_lost(log_net_link_t* link) {
    char safe[PL_URL_MAX];
    fprintf(stderr, "syslog_write %s err\n", url_safe_fmt(link->url.c_str(), safe));
    close(link->sock);
    link->sock = -1;
    if (link->mid_message) {
        link_pop(link, first_message_len(link));
        link->dropped++;
        link->mid_message = false;
    }
}

bool would_block(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == ENOBUFS; }

// Sends what the queue holds without waiting; link->mu held.
void link_flush(log_net_link_t* link) {
    while (link->sock >= 0 && link->qlen > 0) {
        if (link->transport == LOG_NET_TCP) {
            const ssize_t n = send(link->sock, link->queue, link->qlen, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                link->mid_message = link->queue[n - 1] != '\n';
                link_pop(link, static_cast<size_t>(n));
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && would_block(errno)) {
                return;
            } else {
                link_lost(link);
                return;
            }
            continue;
        }
        // One datagram per message. A refused datagram (an earlier one met a
        // closed port) is sent once more before the socket counts as broken.
        const size_t len = first_message_len(link);
        ssize_t n = send(link->sock, link->queue, len, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && would_block(errno)) return;
        if (n < 0) n = send(link->sock, link->queue, len, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && would_block(errno)) return;
        link_pop(link, len);
        if (n < 0) {
            link->dropped++;
            link_lost(link);
            return;
        }
    }
}

int syslog_open_for(const char* url, const char* host, const char* port, int transport);

int connector(void* arg) {
    auto* link = static_cast<log_net_link_t*>(arg);
    const int fd = syslog_open_for(link->url.c_str(), link->host.c_str(), link->port.empty() ? nullptr : link->port.c_str(),
                                   link->transport);
    {
        std::lock_guard<std::mutex> g(link->mu);
        link->connecting = false;
        if (link->closed) {
            if (fd >= 0) close(fd);
        } else if (fd < 0) {
            link->retry_at_ms = os_time_ms() + LOG_NET_RETRY_MS;
        } else {
            link->sock = fd;
            link_flush(link);
        }
    }
    link_release(link);
    return 0;
}

// Starts the connecting thread unless one runs; link->mu held, by a thread
// inside the logger's lock (a failure that is logged is dropped there).
bool start_connect(log_net_link_t* link) {
    if (link->connecting || link->closed) return true;
    link->connecting = true;
    link->refs.fetch_add(1);
    os_thread_t* t = os_thread_init("syslognet", connector, link, 0);
    if (!t) {
        link->connecting = false;
        link->refs.fetch_sub(1);
        link->retry_at_ms = os_time_ms() + LOG_NET_RETRY_MS;
        return false;
    }
    os_thread_release(t);
    return true;
}

// Closes the link for its owner and drops the owner's reference; the
// messages still queued count as dropped.
uint64_t link_close(log_net_link_t* link) {
    uint64_t dropped;
    {
        std::lock_guard<std::mutex> g(link->mu);
        link->closed = true;
        if (link->sock >= 0) close(link->sock);
        link->sock = -1;
        link_drop_queue(link);
        dropped = link->dropped;
    }
    link_release(link);
    return dropped;
}

int connect_bounded(int fd, const sockaddr* addr, socklen_t len, int ms) {
    if (connect(fd, addr, len) == 0) return 0;
    if (errno != EINPROGRESS) return -1;
    pollfd p{fd, POLLOUT, 0};
    const int ready = os_retry_eintr([&] { return poll(&p, 1, ms); });
    if (ready <= 0) {
        if (ready == 0) errno = ETIMEDOUT;
        return -1;
    }
    int err = 0;
    socklen_t elen = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0) return -1;
    if (err != 0) {
        errno = err;  // the connection's own reason
        return -1;
    }
    return 0;
}

}  // namespace

int log_net_init(log_net_t* client, log2_ctx_t* logger) {
    client->url[0] = client->host[0] = 0;
    client->port = 0;
    client->transport = LOG_NET_UDP;
    client->state = LOG_NET_OFF;
    client->logger = logger;
    client->link = nullptr;
    client->dropped = 0;
    client->mutex = mutex_malloc();
    return client->mutex ? 0 : -1;
}

void log_net_free(log_net_t* client) {
    log_net_close(client);
    mutex_free(client->mutex);
    client->mutex = nullptr;
}

int log_net_open(log_net_t* client, const char* url) {
    char safe[PL_URL_MAX];
    if (!url) url = "";
    log2_dbg_printf("log_net_open [%s]\n", url_safe_fmt(url, safe));
    url_t parsed;
    char buf[PL_URL_PARSE_BUF];
    const int rc = url_parse(&parsed, buf, sizeof buf, url);

    log_net_link_t* link = nullptr;
    if (rc >= 0) {
        link = new (std::nothrow) log_net_link_t();
        if (link) {
            try {
                link->url = url;
                link->host = parsed.host;
                if (parsed.port) link->port = std::to_string(parsed.port);
            } catch (...) {
                delete link;
                link = nullptr;
            }
        }
        if (link) link->transport = strcmp(parsed.protocol, "tcp") == 0 ? LOG_NET_TCP : LOG_NET_UDP;
    }

    mutex_lock(client->mutex);
    log_net_link_t* old = client->link;
    client->link = link;
    client->state = link ? LOG_NET_SET : LOG_NET_OFF;
    str_safecopy_trunc(client->url, sizeof client->url, url);
    if (rc >= 0) {
        str_safecopy_trunc(client->host, sizeof client->host, parsed.host);
        client->port = parsed.port;
        client->transport = link ? link->transport : LOG_NET_UDP;
    }
    if (old) client->dropped += link_close(old);
    mutex_unlock(client->mutex);

    if (rc < 0) {
        log2_printf(nullptr, LOG_DBG, "tag", __FILE__, __LINE__, __func__, "url_parser %s failed\n", safe);
        return -1;
    }
    return link ? rc : -1;
}

bool log_net_url_usable(const char* url) {
    char buf[PL_URL_PARSE_BUF];
    url_t u;
    return url && strstr(url, "://") && url_parse(&u, buf, sizeof buf, url) == 0 && u.host[0] &&
           (strcmp(u.protocol, "udp") == 0 || strcmp(u.protocol, "tcp") == 0);
}

int log_net_send(log_net_t* client, int level, const char* tag, const char* line) {
    (void)tag;  // the messages carry the program's name, not the module's
    if (!client->mutex) return 0;
    char selector[32];
    const char* prio = log_net_prio_name(level);
    snprintf(selector, sizeof selector, "user.%s", prio ? prio : "(null)");
    char ident[kIdentSize];
    ident_copy(ident, sizeof ident);
    char msg[kMsgSize];
    const size_t len = syslog_format(client->logger, selector, ident, line, msg, sizeof msg);
    if (len == 0) return -1;

    int result = 0;
    mutex_lock(client->mutex);
    log_net_link_t* link = client->link;
    if (link && client->state != LOG_NET_OFF) {
        std::lock_guard<std::mutex> g(link->mu);
        if (client->state == LOG_NET_SET) {
            client->state = LOG_NET_CONNECTED;
            start_connect(link);
        }
        if (link->qlen + len > sizeof link->queue) {
            link->dropped++;
            result = -1;
        } else {
            memcpy(link->queue + link->qlen, msg, len);
            link->qlen += len;
            result = static_cast<int>(len);
        }
        link_flush(link);
        if (link->sock < 0 && os_time_ms() >= link->retry_at_ms) start_connect(link);
    }
    mutex_unlock(client->mutex);
    return result;
}

int log_net_close(log_net_t* client) {
    if (!client->mutex) return 0;
    mutex_lock(client->mutex);
    if (client->link) client->dropped += link_close(client->link);
    client->link = nullptr;
    client->state = LOG_NET_OFF;
    mutex_unlock(client->mutex);
    return 0;
}

int log_net_connect(log_net_t* client) {
    int rc = -1;
    // In the logger's locked section, as log_net_send starts its attempts.
    const int entered = client->logger ? log2_ctl_enter(client->logger) : 0;
    mutex_lock(client->mutex);
    if (client->link) {
        std::lock_guard<std::mutex> g(client->link->mu);
        if (client->state == LOG_NET_SET) client->state = LOG_NET_CONNECTED;
        rc = start_connect(client->link) ? 0 : -1;
    }
    mutex_unlock(client->mutex);
    if (client->logger) log2_ctl_leave(client->logger, entered);
    return rc;
}

const char* log_net_get_url(const log_net_t* client) { return client->url; }

void log_net_set_ident(const char* ident) {
    std::lock_guard<std::mutex> g(g_ident.mu);
    str_safecopy_trunc(g_ident.name, sizeof g_ident.name, ident ? ident : "");
}

uint64_t log_net_get_dropped(const log_net_t* client) {
    uint64_t n = client->dropped.load();
    auto* c = const_cast<log_net_t*>(client);
    mutex_lock(c->mutex);
    if (c->link) {
        std::lock_guard<std::mutex> g(c->link->mu);
        n += c->link->dropped;
    }
    mutex_unlock(c->mutex);
    return n;
}

namespace {

// syslog_open for the destination url ("" when none is known), whose
// failures are said in one line each on standard error, naming url (or
// the host and port) and the reason.
int syslog_open_for(const char* url, const char* host, const char* port, int transport) {
    log2_dbg_printf("syslog_open [%s:%s]==>\n", host ? host : "", port ? port : "");
    host_name();
    // The name of the destination in a buffer of its own: the connecting
    // thread holds a reference to its link and marks it connecting, which
    // an exception out of here would keep for ever (and end the process).
    char safe[PL_URL_MAX];
    char where[PL_URL_MAX + 16] = "syslog";
    if (url && *url) snprintf(where, sizeof where, "syslog [%s]", url_safe_fmt(url, safe));
    if (!host || !*host) {
        fprintf(stderr, "%s: no host is named, so no message can be sent\n", where);
        return -1;
    }
    struct try_t {
        int bit;
        int type;
        const char* service;
    } tries[] = {
        {LOG_NET_UDP, SOCK_DGRAM, port ? port : "syslog"},
        {LOG_NET_TCP, SOCK_STREAM, port ? port : "syslog-conn"},
    };
    const char* service = port ? port : "";
    int eno = 0;
    for (const auto& t : tries) {
        if (!(transport & t.bit)) continue;
        service = t.service;
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = t.type;
        addrinfo* res = nullptr;
        const int rc = getaddrinfo(host, t.service, &hints, &res);
        if (rc != 0) {
            fprintf(stderr, "%s: host [%s] port [%s] cannot be resolved: %s\n", where, host, t.service,
                    gai_strerror(rc));
            return -1;
        }
        const int fd = socket(res->ai_family, res->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, res->ai_protocol);
        if (fd >= 0) {
            if (connect_bounded(fd, res->ai_addr, res->ai_addrlen, LOG_NET_CONNECT_MS) == 0) {
                freeaddrinfo(res);
                return fd;
            }
            eno = errno;
            close(fd);
        } else {
            eno = errno;
        }
        freeaddrinfo(res);
    }
    fprintf(stderr, "%s: cannot connect to host [%s] port [%s]: %s\n", where, host, service,
            eno ? strerror(eno) : "no answer in time");
    return -1;
}

}  // namespace

int syslog_open(const char* host, const char* port, int transport) {
    return syslog_open_for(nullptr, host, port, transport);
}

size_t syslog_format(log2_ctx_t* logger, const char* selector, const char* tag, const char* line, char* buf,
                     size_t size) {
    if (!line) line = "";
    size_t skip = 0;
    const uint32_t flags = logger ? logger->flags.load(std::memory_order_relaxed) : 0;
    if (flags & LOG_FLAG_TIME)
        skip = 9;
    else if (flags & LOG_FLAG_TIME_MS)
        skip = 13;
    skip = strnlen(line, skip);

    int fac = 8;
    int pri;
    const char* dot = selector ? strchr(selector, '.') : nullptr;
    if (dot) {
        const std::string fname(selector, dot);
        fac = syslog_decode(fname.c_str(), g_syslog_facility_names);
        if (fac < 0) fprintf(stderr, "unknown facility name: %s\n", fname.c_str());
        pri = syslog_decode(dot + 1, g_syslog_priority_names);
    } else {
        pri = syslog_decode(selector, g_syslog_priority_names);
    }
    if (pri < 0) fprintf(stderr, "unknown priority name: %s\n", selector ? selector : "");
    const int value = (fac < 0 || pri < 0) ? -1 : ((pri & 7) | (fac & 0x3f8));

    char stamp[32];
    const time_t now = time(nullptr);
    if (!ctime_r(&now, stamp)) str_safecopy_trunc(stamp, sizeof stamp, "??? ??? ?? ??:??:?? ????\n");
    if (size < 2) return 0;
    const int n = snprintf(buf, size - 1, "<%d>%.15s %.32s %.64s[%d]: %.800s", value, stamp + 4, host_name(),
                           tag ? tag : "<someone>", static_cast<int>(getpid()), line + skip);
    if (n < 0) return 0;
    size_t len = static_cast<size_t>(n) < size - 1 ? static_cast<size_t>(n) : size - 2;
    // One message, one line: a line feed ends it (also one cut at 800
    // characters) and none comes before (a receiver over TCP frames by it).
    if (len && buf[len - 1] == '\n') --len;
    for (size_t i = 0; i < len; i++)
        if (buf[i] == '\n') buf[i] = ' ';
    buf[len++] = '\n';
    buf[len] = '\0';
    return len;
}

int syslog_write(log2_ctx_t* logger, int sock, const char* selector, const char* tag, const char* line) {
    char msg[kMsgSize];
    const size_t len = syslog_format(logger, selector, tag, line, msg, sizeof msg);
    if (len == 0) return -1;
    return static_cast<int>(send(sock, msg, len, MSG_DONTWAIT | MSG_NOSIGNAL));
}

int syslog_close(int sock) { return close(sock); }

int syslog_decode(const char* text, const syslog_code_t* table) {
    if (!text || !*text) return -1;
    if (*text >= '0' && *text <= '9') {
        errno = 0;
        char* end = nullptr;
        const long v = strtol(text, &end, 10);
        if (errno != 0 || end == text || *end) return -1;
        for (const syslog_code_t* row = table; row->name; row++)
            if (row->value == v) return row->value;
        return -1;
    }
    for (const syslog_code_t* row = table; row->name; row++)
        if (strcasecmp(row->name, text) == 0) return row->value;
    return -1;
}

const char* log_net_prio_name(int level) {
    static const char* const names[] = {"crit", "error", "warn", "notice", "info", "debug", "debug"};
    return level >= 2 && level <= 8 ? names[level - 2] : nullptr;
}
