#define LOG_TAG "nbdcli"
#include "libnbd/nbdcli.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "liblog/liblog.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_err.h"
#include "libpal/basic/verr.h"
#include "libpal/os/posix/os_socket.h"
#include "libpal/string/str_buf.h"
#include "libpal/string/str_url.h"

namespace {

constexpr const char* kNotConnected = "nbd client not connected";
constexpr const char* kNegotiationFailed = "NBD negotiation failed";
constexpr uint32_t kErrorTextMax = 255;  // longer error messages are not shown

// ---- error values

// What a server's error value, or the system's error on the connection
// under it, is answered as: one of the daemon's codes, so that a full disk
// on the server is answered as a local one. The protocol numbers its error
// values as Linux numbers errno, and the connection records a system error
// under its portable code (os_verr_get): a server killed under a request
// shows as EPIPE or ECONNRESET, a close of the connection like any other.
struct nbd_error_row {
    uint32_t value;     // the error value on the wire
    int recorded;       // the code the connection records for that errno (0: none it records)
    int code;           // the daemon's code
    const char* text;   // the words that name it
};

constexpr nbd_error_row kErrors[] = {
    {1, 0, VERR_WRITE_PROTECT, "EPERM, the server takes no writes there"},
    {5, 0, VERR_DEV_IO_ERROR, "EIO, Input/output error"},
    {12, 0, VERR_NO_MEMORY, "ENOMEM, the server is out of memory"},
    {22, 0, VERR_INVALID_PARAMETER, "EINVAL, Invalid argument"},
    {28, 0, VERR_DISK_FULL, "ENOSPC, No space left on device"},
    {32, VERR_BROKEN_PIPE, VERR_NET_RESET, "EPIPE, Broken pipe"},
    {75, 0, VERR_DATA_OVERFLOW, "EOVERFLOW, the request is larger than the server takes"},
    {95, 0, VERR_NOT_SUPPORTED, "ENOTSUP, Operation not supported"},
    {104, VERR_CONN_RESET, VERR_NET_RESET, "ECONNRESET, Connection reset by peer"},
    {108, 0, VERR_NET_RESET, "ESHUTDOWN, the server is shutting down"},
};

// A value the protocol does not define: the request failed on the server.
constexpr nbd_error_row kUnknownError = {0, 0, VERR_DEV_IO_ERROR, "an error value the protocol does not define"};

const nbd_error_row& server_error(uint32_t value) {
    for (const nbd_error_row& e : kErrors)
        if (e.value == value) return e;
    return kUnknownError;
}

// The code of a failure the connection recorded (recorded: its code).
int recorded_code(int recorded) {
    for (const nbd_error_row& e : kErrors)
        if (e.recorded && e.recorded == recorded) return e.code;
    return recorded;
}

// ---- wire integers

void put_be(uint8_t* p, uint64_t v, size_t n) {
    for (size_t i = n; i-- > 0; v >>= 8) p[i] = static_cast<uint8_t>(v);
}

uint64_t get_be(const uint8_t* p, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = v << 8 | p[i];
    return v;
}

// Reply data as read whole: every read checks what remains; a read past the
// end marks the cursor bad and gives 0 (or NULL).
struct nbd_cur {
    const uint8_t* p;
    size_t left;
    bool bad = false;

    uint64_t be(size_t n) {
        if (bad || left < n) {
            bad = true;
            return 0;
        }
        const uint64_t v = get_be(p, n);
        p += n;
        left -= n;
        return v;
    }
    uint16_t u16() { return static_cast<uint16_t>(be(2)); }
    uint32_t u32() { return static_cast<uint32_t>(be(4)); }
    uint64_t u64() { return be(8); }
    const uint8_t* bytes(size_t n) {
        if (bad || left < n) {
            bad = true;
            return nullptr;
        }
        const uint8_t* r = p;
        p += n;
        left -= n;
        return r;
    }
};

// A server's text for a log line: at most kErrorTextMax bytes, control
// bytes shown as "?".
std::string shown_text(const uint8_t* p, uint32_t n) {
    if (n == 0 || n > kErrorTextMax) return {};
    std::string s(reinterpret_cast<const char*>(p), n);
    for (char& ch : s)
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = '?';
    return s;
}

long long as_ll(uint64_t v) { return static_cast<long long>(v); }

nbdcli_ctx* new_record(const char* host, int port, const char* export_name, pl_err_t* errp) {
    auto* ctx = static_cast<nbdcli_ctx*>(os_malloc0(sizeof(nbdcli_ctx)));
    if (ctx) {
        ctx->host = os_strdup(host);
        ctx->export_name = os_strdup(export_name);
        ctx->send_buf = static_cast<uint8_t*>(os_malloc(NBDCLI_SEND_BUF_SIZE));
        ctx->send_buf_size = NBDCLI_SEND_BUF_SIZE;
        ctx->port = port;
        if (ctx->host && ctx->export_name && ctx->send_buf) return ctx;
        nbdcli_free_conn(ctx);
        os_free(ctx);
    }
    PL_ERR_SET(errp, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
    return nullptr;
}

void release(nbdcli_ctx* ctx) {
    nbdcli_free_conn(ctx);
    os_free(ctx);
}

// A record (and its connection) that a connect has not handed over yet:
// released on every other way out, memory running out included.
struct held_record {
    nbdcli_ctx* ctx;
    explicit held_record(nbdcli_ctx* c) : ctx(c) {}
    held_record(const held_record&) = delete;
    held_record& operator=(const held_record&) = delete;
    ~held_record() {
        if (ctx) release(ctx);
    }
    nbdcli_ctx* hand_over() {
        nbdcli_ctx* c = ctx;
        ctx = nullptr;
        return c;
    }
};

// The request stream is out of step with the server: no further requests.
void broken(nbdcli_ctx* ctx) { ctx->connected = 0; }

// "nbd://host:port" with an IPv6 host in brackets.
std::string server_url(const char* host, int port) {
    const bool v6 = strchr(host, ':') != nullptr;
    return std::string("nbd://") + (v6 ? "[" : "") + host + (v6 ? "]" : "") + ":" + std::to_string(port);
}

// Largest piece of one request.
uint32_t piece_limit(const nbdcli_ctx* ctx) {
    return ctx->max_block && ctx->max_block < NBDCLI_MAX_REQUEST ? ctx->max_block : NBDCLI_MAX_REQUEST;
}

// The information of one NBD_REP_INFO reply.
void take_info(nbdcli_ctx* ctx, const uint8_t* data, uint32_t len) {
    if (len < 2) return;
    nbd_cur c{data, len};
    const uint16_t type = c.u16();
    if (type == NBD_INFO_EXPORT) {
        if (len < 12) return;
        ctx->export_size = c.u64();
        ctx->trans_flags = c.u16();
        log_debug("Export: size=%lli flags=0x%x\n", as_ll(ctx->export_size), ctx->trans_flags);
        if (ctx->trans_flags & NBD_FLAG_READ_ONLY) {
            ctx->readonly = 1;
            log_debug("Export is read-only\n");
        }
    } else if (type == NBD_INFO_BLOCK_SIZE) {
        if (len < 14) return;
        ctx->min_block = c.u32();
        ctx->pref_block = c.u32();
        ctx->max_block = c.u32();
        log_debug("Block size: min=%u pref=%u max=%u\n", ctx->min_block, ctx->pref_block, ctx->max_block);
    } else {
        log_error("Unknown info type=0x%x datasize=%u\n", type, len);
    }
}

// Handshake, then NBD_OPT_GO unless the server is oldstyle.
int negotiate_all(nbdcli_ctx* ctx, pl_err_t* errp) {
    int oldstyle = 0;
    if (nbdcli_handshake(ctx, &oldstyle) != 0 || (!oldstyle && nbdcli_negotiate(ctx) != 0)) {
        PL_ERR_SET(errp, VERR_GENERAL, "%s", kNegotiationFailed);
        log_error("%s", kNegotiationFailed);
        return -1;
    }
    if (oldstyle) ctx->connected = 1;
    return 0;
}

// The connection URL: the caller's with the record's host and port where it
// has none.
int connect_url(const char* url, const nbdcli_ctx* ctx, char* out) {
    std::vector<char> buf(PL_URL_PARSE_BUF);
    url_t u;
    if (url_parse(&u, buf.data(), buf.size(), url) != 0) return -1;
    const bool v6 = strchr(ctx->host, ':') != nullptr;
    std::string host = v6 ? "[" + std::string(ctx->host) + "]" : ctx->host;
    u.host = host.data();
    u.port = static_cast<uint16_t>(ctx->port);
    url_to_str(&u, out, PL_URL_MAX);
    return *out ? 0 : -1;
}

// One connection to the export name on host and port (the URL gives the
// query): a connected record, or NULL with errp filled and, when the server
// refused the export, its error reply in *rep_error.
nbdcli_ctx* connect_export(const char* url, const char* safe, const char* host, int port, const char* name,
                           os_file_flag_t flags, stop_ctl_t* stop, pl_err_t* errp, uint32_t* rep_error) {
    *rep_error = 0;
    nbdcli_ctx* ctx = new_record(host, port, name, errp);
    if (!ctx) return nullptr;
    held_record held(ctx);
    ctx->readonly = ctx->open_ro = (flags & RO) ? 1 : 0;
    ctx->nc.stop = stop;
    std::vector<char> target(PL_URL_MAX);
    pl_err_t local{};
    pl_err_t* err = errp ? errp : &local;
    if (connect_url(url, ctx, target.data()) != 0) {
        PL_ERR_SET(err, VERR_INVALID_PARAMETER, "url syntax error");
        log_error("Failed to connect to %s:%d", ctx->host, ctx->port);
    } else if (net_open3(&ctx->nc, target.data(), nullptr, err) != 0) {
        log_error("Failed to connect to %s:%d", ctx->host, ctx->port);
    } else {
        ctx->nc_open = 1;
        if (negotiate_all(ctx, errp) == 0) return held.hand_over();
        *rep_error = ctx->rep_error;
    }
    log_debug("Connected to %s:%d  url=[%s] export=[%s] failed\n", ctx->host, ctx->port, safe, ctx->export_name);
    return nullptr;
}

nbdcli_ctx* connect_imp(const char* url, os_file_flag_t flags, stop_ctl_t* stop, pl_err_t* errp) {
    char safe[PL_URL_MAX];
    url_safe_fmt(url, safe);
    std::vector<char> host(PL_URL_HOST_MAX), name(PL_URL_MAX);
    int port = 0;
    if (nbdcli_url_target(url, host.data(), host.size(), &port, name.data(), name.size()) != 0) {
        PL_ERR_SET(errp, VERR_INVALID_PARAMETER, "url syntax error");
        log_error("url syntax error [%s]\n", safe);
        return nullptr;
    }
    uint32_t rep_error = 0;
    nbdcli_ctx* ctx = connect_export(url, safe, host.data(), port, name.data(), flags, stop, errp, &rep_error);
    if (ctx || rep_error != NBD_REP_ERR_UNKNOWN || name[0] != '/' || !name[1]) return ctx;
    // Other clients name the export by the URL path without its slash.
    log_info("export [%s] unknown to %s:%d, asking for [%s]\n", name.data(), host.data(), port, name.data() + 1);
    return connect_export(url, safe, host.data(), port, name.data() + 1, flags, stop, errp, &rep_error);
}

// One request and its simple reply without data: 0 when the server answers
// with error 0.
int plain_command(nbdcli_ctx* ctx, uint16_t type, uint64_t off, uint32_t len) {
    if (nbdcli_send_request(ctx, type, off, len) != 0) {
        broken(ctx);
        return -1;
    }
    uint32_t error = 0;
    if (nbdcli_recv_reply(ctx, &error) != 0) {
        broken(ctx);
        return -1;
    }
    return error == 0 ? 0 : -1;
}

// ---- what a flush or a close found

// The server as messages name it: "nbd server host:port", or its local
// socket's name.
struct server_name {
    char text[PL_URL_HOST_MAX + 32];
    explicit server_name(const nbdcli_ctx* ctx) {
        if (ctx->port)
            snprintf(text, sizeof text, "nbd server %s:%d", ctx->host, ctx->port);
        else
            snprintf(text, sizeof text, "nbd server %s", ctx->host);
    }
};

// -1 with code and "<server> <what>: what was written may not be on it"
// in errp, also logged (a caller without a record says it in its own
// words).
int writes_at_risk(const nbdcli_ctx* ctx, pl_err_t* errp, int code, const char* what) {
    if (!errp) return -1;
    const server_name who(ctx);
    log_error("%s %s: what was written may not be on it\n", who.text, what);
    PL_ERR_SET(errp, code, "%s %s: what was written may not be on it", who.text, what);
    return -1;
}

// The code of a transfer that failed on the connection: the peer's close
// (also as the system reports it, kErrors), the net handle's own reason (a
// time-out), else a reply out of step (nothing failed in the transport).
int transport_code(const nbdcli_ctx* ctx) {
    if (ctx->nc.peer_closed) return VERR_NET_RESET;
    return ctx->nc.err.eno ? recorded_code(ctx->nc.err.eno) : VERR_NET_PROTOCOL;
}

// A request of the connection failed earlier: later ones are not sent.
int broken_before(const nbdcli_ctx* ctx, pl_err_t* errp) {
    const int code =
        ctx->nc.peer_closed ? VERR_NET_RESET : ctx->nc.err.eno ? recorded_code(ctx->nc.err.eno) : VERR_NET_ERROR;
    return writes_at_risk(ctx, errp, code, "broke the connection in an earlier request");
}

// The flush's answer did not come: why, in the words of the message.
int flush_unanswered(nbdcli_ctx* ctx, pl_err_t* errp, bool sent) {
    broken(ctx);
    const int code = transport_code(ctx);
    char what[640];
    if (code == VERR_NET_RESET && ctx->nc.err.eno && ctx->nc.err.eno != VERR_NET_RESET)  // the system's words
        snprintf(what, sizeof what, "closed the connection %s the flush (%s)",
                 sent ? "before it answered" : "as it was sent", pl_err_msg(&ctx->nc.err));
    else if (code == VERR_NET_RESET)
        snprintf(what, sizeof what, "closed the connection before it answered the flush");
    else if (code == VERR_TIMEOUT)
        snprintf(what, sizeof what, "did not answer the flush within the read time-out");
    else if (code == VERR_NET_PROTOCOL)
        snprintf(what, sizeof what, "answered the flush with a reply out of step");
    else
        snprintf(what, sizeof what, "broke the connection %s the flush (%s)",
                 sent ? "before it answered" : "as it was sent", pl_err_msg(&ctx->nc.err));
    return writes_at_risk(ctx, errp, code, what);
}

// Whether the connection is as the last answer left it, without a request:
// nothing to read (no close by the server, no bytes no request asked for).
// 0, or the code of what was found.
int idle_state(nbdcli_ctx* ctx) {
    if (ctx->nc.peer_closed) return VERR_NET_RESET;
    if (net_pending(&ctx->nc) > 0) return VERR_NET_PROTOCOL;
    if (ctx->nc.type != NET_TCP_TYPE && ctx->nc.type != NET_TCP1_TYPE) return 0;
    const int fd = os_socket_get_fd(ctx->nc.sock);
    pollfd p = {fd, POLLIN | POLLRDHUP, 0};
    if (poll(&p, 1, 0) <= 0) return 0;
    if (p.revents & (POLLERR | POLLHUP | POLLRDHUP | POLLNVAL)) return VERR_NET_RESET;
    char b = 0;
    const ssize_t n = recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return VERR_NET_PROTOCOL;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : VERR_NET_RESET;
}

// What the close of a writable connection answers: 0 once what was written
// is on the server as far as the protocol says (the flush answered, or,
// without flush, every write answered and the connection sound); else -1
// with errp filled.
int writes_landed(nbdcli_ctx* ctx, pl_err_t* errp) {
    if (!ctx->connected) return broken_before(ctx, errp);
    if (ctx->trans_flags & NBD_FLAG_SEND_FLUSH) return nbdcli_flush_errp(ctx, errp);
    const int code = idle_state(ctx);
    if (code == 0) return 0;
    broken(ctx);
    return writes_at_risk(ctx, errp, code,
                          code == VERR_NET_RESET ? "closed the connection (it offers no flush)"
                                                 : "sent what no request asked for (it offers no flush)");
}

// A read (into buf) or write (from buf) of len bytes at off, in pieces of at
// most piece_limit: len, or -1 with errp filled.
int transfer(nbdcli_ctx* ctx, uint16_t type, char* buf, size_t len, uint64_t off, pl_err_t* errp) {
    if (!ctx || !ctx->connected) {
        PL_ERR_SET(errp, VERR_GENERAL, "%s", kNotConnected);
        return -1;
    }
    if (len > INT_MAX) {
        PL_ERR_SET(errp, VERR_INVALID_PARAMETER, "%s", verr2str(VERR_INVALID_PARAMETER));
        return -1;
    }
    const bool write = type == NBD_CMD_WRITE;
    for (size_t done = 0; done < len;) {
        const uint32_t piece = static_cast<uint32_t>(std::min<size_t>(len - done, piece_limit(ctx)));
        const int n = static_cast<int>(piece);
        if (nbdcli_send_request(ctx, type, off + done, piece) != 0) {
            broken(ctx);
            PL_ERR_SET(errp, VERR_GENERAL, "send %s failed", write ? "NBD_CMD_WRITE" : "NBD_CMD_READ");
            return -1;
        }
        const int put = write ? nbdcli_write_full(&ctx->nc, buf + done, n) : n;
        if (put != n) {
            broken(ctx);
            PL_ERR_SET(errp, VERR_GENERAL, "write data: expected=%zu got=%d", static_cast<size_t>(piece), put);
            return -1;
        }
        uint32_t error = 0;
        if (nbdcli_recv_reply(ctx, &error) != 0) {
            broken(ctx);
            PL_ERR_SET(errp, VERR_GENERAL, "recv NBD reply failed");
            return -1;
        }
        if (error && write) {
            const nbd_error_row& e = server_error(error);
            PL_ERR_SET(errp, e.code, "nbd server write error: %u (%s)", error, e.text);
            return -1;
        }
        if (error) {  // a failed read carries no data
            const nbd_error_row& e = server_error(error);
            PL_ERR_SET(errp, e.code, "nbdcli_recv_reply eno=%u (%s)", error, e.text);
            return -1;
        }
        const int got = write ? n : nbdcli_read_full(&ctx->nc, buf + done, n);
        if (got != n) {
            broken(ctx);
            log_error("read data: expected=%zu got=%d\n", static_cast<size_t>(piece), got);
            PL_ERR_SET(errp, VERR_GENERAL, "read data: expected=%zu got=%d", static_cast<size_t>(piece), got);
            return -1;
        }
        done += piece;
    }
    return static_cast<int>(len);
}

int names_add(nbdcli_names* names, const uint8_t* p, uint32_t n) {
    if (names->count == names->alloc) {
        const uint32_t want = names->alloc ? names->alloc * 2 : 16;
        auto* items = static_cast<char**>(os_realloc(names->items, want * sizeof(char*)));
        if (!items) return -1;
        names->items = items;
        names->alloc = want;
    }
    auto* copy = static_cast<char*>(os_malloc(n + 1));
    if (!copy) return -1;
    memcpy(copy, p, n);
    copy[n] = '\0';
    names->items[names->count++] = copy;
    return 0;
}

// The error text of an error reply in send_buf.
std::string reply_text(const nbdcli_ctx* ctx, const nbdcli_opt_reply& h) {
    return shown_text(ctx->send_buf, h.length);
}

// The replies to one option up to NBD_REP_ACK (at most NBDCLI_MAX_REPLIES):
// take sees every reply that is neither an error nor the ACK and may end the
// exchange with -1 (errp filled). 0, or -1 with errp filled; "rejected"
// names the option in the text of an error reply.
template <class Take>
int option_replies(nbdcli_ctx* ctx, const char* option, const char* rejected, pl_err_t* errp, Take take) {
    for (uint32_t n = 0; n < NBDCLI_MAX_REPLIES; ++n) {
        nbdcli_opt_reply h;
        if (nbdcli_recv_opt_reply(ctx, &h) != 0) {
            PL_ERR_SET(errp, VERR_GENERAL, "read %s reply header failed", option);
            return -1;
        }
        if (h.type & NBD_REP_FLAG_ERROR) {
            PL_ERR_SET(errp, VERR_GENERAL, "server rejected %s: %s", rejected, reply_text(ctx, h).c_str());
            return -1;
        }
        if (h.type == NBD_REP_ACK) return 0;
        if (take(h) != 0) return -1;
    }
    PL_ERR_SET(errp, VERR_GENERAL, "more than %u replies to %s", NBDCLI_MAX_REPLIES, option);
    return -1;
}

}  // namespace

// ---- steps -------------------------------------------------------------------------

int nbdcli_url_target(const char* url, char* host, size_t host_size, int* port, char* export_name,
                      size_t export_size) {
    if (!url || !host || !port || !export_name) return -1;
    std::vector<char> buf(PL_URL_PARSE_BUF);
    url_t u;
    if (url_parse(&u, buf.data(), buf.size(), url) != 0) return -1;
    const char* h = *u.host ? u.host : "127.0.0.1";
    const char* path = u.path;
    const char* name = path;
    if (strcmp(path, "/") == 0)
        name = "";
    else if (path[0] == '/' && path[1] && path[2] == ':')
        name = path + 1;  // a drive letter: "/E:/x" names "E:/x"
    if (strlen(h) >= host_size || strlen(name) >= export_size) return -1;
    memcpy(host, h, strlen(h) + 1);
    memcpy(export_name, name, strlen(name) + 1);
    *port = u.port ? u.port : NBDCLI_DEFAULT_PORT;
    return 0;
}

int nbdcli_read_full(net_ctx_t* nc, void* buf, int n) {
    int done = 0;
    while (done < n) {
        const int r = net_read(nc, static_cast<char*>(buf) + done, n - done);
        if (r <= 0) return r;
        done += r;
    }
    return done;
}

int nbdcli_write_full(net_ctx_t* nc, const void* buf, int n) {
    int done = 0;
    while (done < n) {
        const int r = net_write(nc, static_cast<const char*>(buf) + done, n - done);
        if (r <= 0) return r;
        done += r;
    }
    return done;
}

void nbdcli_free_conn(nbdcli_ctx* ctx) {
    if (!ctx) return;
    if (ctx->nc_open) net_close(&ctx->nc);
    os_free(ctx->host);
    os_free(ctx->export_name);
    os_free(ctx->send_buf);
    memset(static_cast<void*>(ctx), 0, sizeof *ctx);
}

int nbdcli_handshake(nbdcli_ctx* ctx, int* oldstyle) {
    uint8_t b[136];
    const int n = nbdcli_read_full(&ctx->nc, b, 8);
    if (n != 8) {
        log_error("Failed to read server passwd, ret=%d\n", n);
        return -1;
    }
    if (memcmp(b, "NBDMAGIC", 8) != 0) {
        log_error("Bad server passwd: [%s]\n", shown_text(b, 8).c_str());
        return -1;
    }
    if (nbdcli_read_full(&ctx->nc, b, 8) != 8) return -1;
    const uint64_t magic = get_be(b, 8);
    if (magic == NBD_OLDSTYLE_MAGIC) {
        if (nbdcli_read_full(&ctx->nc, b, 136) != 136) return -1;
        ctx->export_size = get_be(b, 8);
        ctx->trans_flags = static_cast<uint16_t>(get_be(b + 8, 4));
        if (ctx->trans_flags & NBD_FLAG_READ_ONLY) ctx->readonly = 1;
        if (oldstyle) *oldstyle = 1;
        log_debug("Oldstyle: size=%lli flags=0x%x\n", as_ll(ctx->export_size), ctx->trans_flags);
        return 0;
    }
    if (magic == NBD_OPT_MAGIC) return nbdcli_read_full(&ctx->nc, b, 2) == 2 ? 0 : -1;
    log_error("Bad server magic: 0x%llx\n", static_cast<unsigned long long>(magic));
    return -1;
}

int nbdcli_send_option(nbdcli_ctx* ctx, uint32_t option, const void* data, uint32_t length) {
    const uint64_t total = 20ull + length;
    if (total > static_cast<uint64_t>(ctx->send_buf_size)) {
        log_error("option=%u datasize=%u: too long\n", option, length);
        return -1;
    }
    uint8_t* p = ctx->send_buf;
    put_be(p, NBD_CLIENT_FLAGS, 4);
    put_be(p + 4, NBD_OPT_MAGIC, 8);
    put_be(p + 12, option, 4);
    put_be(p + 16, length, 4);
    if (length) memcpy(p + 20, data, length);
    return nbdcli_write_full(&ctx->nc, p, static_cast<int>(total)) == static_cast<int>(total) ? 0 : -1;
}

int nbdcli_recv_opt_reply(nbdcli_ctx* ctx, nbdcli_opt_reply* h) {
    uint8_t b[20];
    if (nbdcli_read_full(&ctx->nc, b, 20) != 20) return -1;
    h->magic = get_be(b, 8);
    h->option = static_cast<uint32_t>(get_be(b + 8, 4));
    h->type = static_cast<uint32_t>(get_be(b + 12, 4));
    h->length = static_cast<uint32_t>(get_be(b + 16, 4));
    if (h->magic != NBD_REP_MAGIC) {
        log_error("Bad option reply magic: 0x%llx\n", static_cast<unsigned long long>(h->magic));
        return -1;
    }
    if (h->length > NBDCLI_MAX_REPLY_DATA) {
        log_error("reply type=0x%x datasize=%u: too long\n", h->type, h->length);
        return -1;
    }
    const int n = static_cast<int>(h->length);
    return n == 0 || nbdcli_read_full(&ctx->nc, ctx->send_buf, n) == n ? 0 : -1;
}

int nbdcli_negotiate(nbdcli_ctx* ctx) {
    const uint32_t name_len = static_cast<uint32_t>(strlen(ctx->export_name));
    if (name_len > NBDCLI_MAX_NAME) {
        log_error("export name too long: %u\n", name_len);
        return -1;
    }
    std::vector<uint8_t> data(name_len + 10);
    put_be(data.data(), name_len, 4);
    memcpy(data.data() + 4, ctx->export_name, name_len);
    put_be(data.data() + 4 + name_len, 2, 2);
    put_be(data.data() + 6 + name_len, NBD_INFO_EXPORT, 2);
    put_be(data.data() + 8 + name_len, NBD_INFO_BLOCK_SIZE, 2);
    if (nbdcli_send_option(ctx, NBD_OPT_GO, data.data(), static_cast<uint32_t>(data.size())) != 0) {
        log_error("send client_flags + NBD_OPT_GO failed");
        return -1;
    }
    log_debug("send client_flags + NBD_OPT_GO success");
    for (uint32_t n = 0; n < NBDCLI_MAX_REPLIES; ++n) {
        nbdcli_opt_reply h;
        if (nbdcli_recv_opt_reply(ctx, &h) != 0) {
            log_error("Failed to read reply header");
            return -1;
        }
        if (h.type & NBD_REP_FLAG_ERROR) {
            log_error("Server error reply: type=0x%x datasize=%u [%s]\n", h.type, h.length,
                      reply_text(ctx, h).c_str());
            ctx->rep_error = h.type;
            return -1;
        }
        if (h.type == NBD_REP_ACK) {
            log_verb("Got NBD_REP_ACK\n");
            ctx->connected = 1;
            log_debug("Connected to %s:%d export=[%s] size=%lli\n", ctx->host, ctx->port, ctx->export_name,
                      as_ll(ctx->export_size));
            return 0;
        }
        if (h.type == NBD_REP_INFO)
            take_info(ctx, ctx->send_buf, h.length);
        else
            log_error("Unknown reply type=0x%x datasize=%u\n", h.type, h.length);
    }
    log_error("more than %u replies to NBD_OPT_GO\n", NBDCLI_MAX_REPLIES);
    return -1;
}

int nbdcli_send_request(nbdcli_ctx* ctx, uint16_t type, uint64_t off, uint32_t len) {
    uint8_t b[28];
    put_be(b, NBD_REQUEST_MAGIC, 4);
    put_be(b + 4, 0, 2);  // command flags
    put_be(b + 6, type, 2);
    put_be(b + 8, 0, 8);  // handle: one request at a time
    put_be(b + 16, off, 8);
    put_be(b + 24, len, 4);
    return nbdcli_write_full(&ctx->nc, b, 28) == 28 ? 0 : -1;
}

int nbdcli_recv_reply(nbdcli_ctx* ctx, uint32_t* error) {
    uint8_t b[16];
    if (nbdcli_read_full(&ctx->nc, b, 16) != 16) return -1;
    const uint32_t magic = static_cast<uint32_t>(get_be(b, 4));
    if (magic != NBD_SIMPLE_REPLY_MAGIC) {
        log_error("Bad reply magic: 0x%x\n", magic);
        return -1;
    }
    *error = static_cast<uint32_t>(get_be(b + 4, 4));
    return 0;
}

nbdcli_ctx* nbdcli_open(const char* host, int port, pl_err_t* errp) {
    nbdcli_ctx* ctx = new_record(host, port, "", errp);
    if (!ctx) return nullptr;
    held_record held(ctx);
    const std::string url = server_url(host, port);
    pl_err_t local{};
    pl_err_t* err = errp ? errp : &local;
    if (net_open3(&ctx->nc, url.c_str(), nullptr, err) != 0) {
        log_error("connect %s failed: %s\n", url.c_str(), pl_err_msg(err));
        return nullptr;
    }
    ctx->nc_open = 1;
    int oldstyle = 0;
    if (nbdcli_handshake(ctx, &oldstyle) != 0) {
        PL_ERR_SET(errp, VERR_GENERAL, "%s", kNegotiationFailed);
    } else if (oldstyle) {
        PL_ERR_SET(errp, VERR_GENERAL, "oldstyle server does not support export listing");
    } else {
        return held.hand_over();
    }
    return nullptr;
}

int nbdcli_list_names(nbdcli_ctx* ctx, nbdcli_names* names, pl_err_t* errp) {
    if (nbdcli_send_option(ctx, NBD_OPT_LIST, nullptr, 0) != 0) {
        PL_ERR_SET(errp, VERR_GENERAL, "send NBD_OPT_LIST failed");
        return -1;
    }
    return option_replies(ctx, "NBD_OPT_LIST", "NBD_OPT_LIST", errp, [&](const nbdcli_opt_reply& h) {
        if (h.type != NBD_REP_SERVER || h.length < 4) return 0;
        nbd_cur c{ctx->send_buf, h.length};
        const uint32_t len = c.u32();
        if (len > c.left) return 0;  // a name longer than its reply
        if (len > NBDCLI_MAX_NAME) {
            log_warn("export name of %u bytes skipped\n", len);
            return 0;
        }
        if (names_add(names, c.bytes(len), len) == 0) return 0;
        PL_ERR_SET(errp, VERR_NO_MEMORY, "realloc export list failed");
        return -1;
    });
}

void nbdcli_names_free(nbdcli_names* names) {
    for (uint32_t i = 0; i < names->count; ++i) os_free(names->items[i]);
    os_free(names->items);
    *names = {};
}

int nbdcli_query_info(nbdcli_ctx* ctx, const char* name, uint64_t* size, uint16_t* flags, pl_err_t* errp) {
    const size_t name_len = strlen(name);
    if (name_len + 8 > NBDCLI_INFO_DATA_MAX) {
        PL_ERR_SET(errp, VERR_GENERAL, "export name too long: %u", static_cast<unsigned>(name_len));
        return -1;
    }
    uint8_t data[NBDCLI_INFO_DATA_MAX];
    put_be(data, name_len, 4);
    memcpy(data + 4, name, name_len);
    put_be(data + 4 + name_len, 1, 2);
    put_be(data + 6 + name_len, NBD_INFO_EXPORT, 2);
    if (nbdcli_send_option(ctx, NBD_OPT_INFO, data, static_cast<uint32_t>(name_len + 8)) != 0) {
        PL_ERR_SET(errp, VERR_GENERAL, "send NBD_OPT_INFO failed");
        return -1;
    }
    const std::string rejected = "NBD_OPT_INFO for '" + std::string(name) + "'";
    return option_replies(ctx, "NBD_OPT_INFO", rejected.c_str(), errp, [&](const nbdcli_opt_reply& h) {
        nbd_cur c{ctx->send_buf, h.length};
        if (h.type == NBD_REP_INFO && h.length >= 12 && c.u16() == NBD_INFO_EXPORT) {
            *size = c.u64();
            *flags = c.u16();
        }
        return 0;
    });
}

int nbdcli_query_export_info(const char* host, int port, const char* name, uint64_t* size, uint16_t* flags,
                             pl_err_t* errp) {
    if (strlen(name) + 8 > NBDCLI_INFO_DATA_MAX) {
        PL_ERR_SET(errp, VERR_GENERAL, "export name too long: %u", static_cast<unsigned>(strlen(name)));
        return -1;
    }
    nbdcli_ctx* ctx = nbdcli_open(host, port, errp);
    if (!ctx) return -1;
    const held_record held(ctx);
    *size = 0;
    *flags = 0;
    return nbdcli_query_info(ctx, name, size, flags, errp);
}

// ---- connections -------------------------------------------------------------------

nbdcli_ctx* nbdcli_connect(const char* url, os_file_flag_t flags, pl_err_t* errp) {
    return connect_imp(url, flags, nullptr, errp);
}

nbdcli_ctx* nbdcli_connect2(const char* url, os_file_flag_t flags, stop_ctl_t* stop, pl_err_t* errp) {
    return connect_imp(url, flags, stop, errp);
}

nbdcli_ctx* nbdcli_connect_unix(const char* path, const char* export_name, os_file_flag_t flags, stop_ctl_t* stop,
                                pl_err_t* errp) {
    pl_err_t local{};
    pl_err_t* err = errp ? errp : &local;
    nbdcli_ctx* ctx = new_record(path ? path : "", 0, export_name ? export_name : "", err);
    if (!ctx) return nullptr;
    held_record held(ctx);
    ctx->readonly = ctx->open_ro = (flags & RO) ? 1 : 0;
    ctx->nc.stop = stop;
    if (net_open_unix(&ctx->nc, ctx->host, nullptr, err) != 0) {
        log_debug("Failed to connect to %s: %s\n", ctx->host, pl_err_msg(err));
    } else {
        ctx->nc_open = 1;
        if (negotiate_all(ctx, err) == 0) return held.hand_over();
        log_debug("Connected to %s export=[%s] failed\n", ctx->host, ctx->export_name);
    }
    return nullptr;
}

nbdcli_ctx* nbdcli_adopt(const net_ctx_t* nc, const char* export_name, pl_err_t* errp) {
    nbdcli_ctx* ctx = new_record("-", 0, export_name, errp);
    if (!ctx) {
        net_ctx_t copy = *nc;
        net_close(&copy);
        return nullptr;
    }
    ctx->nc = *nc;
    ctx->nc_open = 1;
    return ctx;
}

nbdcli_ctx* nbdcli_attach(const net_ctx_t* nc, const char* export_name, os_file_flag_t flags, pl_err_t* errp) {
    nbdcli_ctx* ctx = nbdcli_adopt(nc, export_name, errp);
    if (!ctx) return nullptr;
    held_record held(ctx);
    ctx->readonly = ctx->open_ro = (flags & RO) ? 1 : 0;
    if (negotiate_all(ctx, errp) == 0) return held.hand_over();
    return nullptr;
}

int nbdcli_read(nbdcli_ctx* ctx, void* buf, size_t len, uint64_t off, pl_err_t* errp) {
    return transfer(ctx, NBD_CMD_READ, static_cast<char*>(buf), len, off, errp);
}

int nbdcli_write(nbdcli_ctx* ctx, const void* buf, size_t len, uint64_t off, pl_err_t* errp) {
    if (ctx && ctx->connected && ctx->readonly) {
        PL_ERR_SET(errp, VERR_WRITE_PROTECT, "%s",
                   ctx->open_ro ? "nbd export is read-only: it was opened for reading only; open it for writing (RW) "
                                  "to write"
                                : "nbd export is read-only: its server offers it for reading only");
        return -1;
    }
    return transfer(ctx, NBD_CMD_WRITE, static_cast<char*>(const_cast<void*>(buf)), len, off, errp);
}

int nbdcli_flush(nbdcli_ctx* ctx) { return nbdcli_flush_errp(ctx, nullptr); }

int nbdcli_flush_errp(nbdcli_ctx* ctx, pl_err_t* errp) {
    if (!ctx) {
        PL_ERR_SET(errp, VERR_GENERAL, "%s", kNotConnected);
        return -1;
    }
    if (!ctx->connected) return broken_before(ctx, errp);
    if (!(ctx->trans_flags & NBD_FLAG_SEND_FLUSH)) return 0;  // nothing the server would keep for us
    pl_err_clear(&ctx->nc.err);  // what the transfers below meet, not an earlier reason
    if (nbdcli_send_request(ctx, NBD_CMD_FLUSH, 0, 0) != 0) return flush_unanswered(ctx, errp, false);
    uint32_t error = 0;
    if (nbdcli_recv_reply(ctx, &error) != 0) return flush_unanswered(ctx, errp, true);
    if (error == 0) return 0;
    const nbd_error_row& e = server_error(error);
    char what[160];
    snprintf(what, sizeof what, "refused the flush (error %u: %s)", error, e.text);
    return writes_at_risk(ctx, errp, e.code, what);
}

int nbdcli_trim(nbdcli_ctx* ctx, uint64_t off, uint32_t len) {
    if (!ctx || !ctx->connected || ctx->readonly || !(ctx->trans_flags & NBD_FLAG_SEND_TRIM)) return -1;
    return plain_command(ctx, NBD_CMD_TRIM, off, len);
}

int nbdcli_write_zeroes(nbdcli_ctx* ctx, uint64_t off, uint32_t len) {
    if (!ctx || !ctx->connected || ctx->readonly || !(ctx->trans_flags & NBD_FLAG_SEND_WRITE_ZEROES)) return -1;
    return plain_command(ctx, NBD_CMD_WRITE_ZEROES, off, len);
}

int nbdcli_disconnect(nbdcli_ctx* ctx) {
    if (!ctx || !ctx->connected) return -1;
    nbdcli_send_request(ctx, NBD_CMD_DISC, 0, 0);
    ctx->connected = 0;
    return 0;
}

int nbdcli_close(nbdcli_ctx* ctx) {
    if (!ctx) return -1;
    if (ctx->connected) nbdcli_disconnect(ctx);
    release(ctx);
    return 0;
}

int nbdcli_close_errp(nbdcli_ctx* ctx, pl_err_t* errp) {
    if (!ctx) {
        PL_ERR_SET(errp, VERR_INVALID_HANDLE, "%s", verr2str(VERR_INVALID_HANDLE));
        return -1;
    }
    const held_record held(ctx);  // released on every way out
    const int rc = ctx->readonly ? 0 : writes_landed(ctx, errp);
    if (ctx->connected) nbdcli_disconnect(ctx);
    return rc;
}

uint64_t nbdcli_get_size(const nbdcli_ctx* ctx) { return ctx ? ctx->export_size : 0; }

int nbdcli_is_readonly(const nbdcli_ctx* ctx) { return ctx ? ctx->readonly : 1; }

int nbdcli_get_sector_size(const nbdcli_ctx*) { return 512; }

uint16_t nbdcli_get_flags(const nbdcli_ctx* ctx) { return ctx ? ctx->trans_flags : 0; }

// ---- listing -----------------------------------------------------------------------

int nbdcli_list(const char* host, int port, str_buf_t* out, pl_err_t* errp) {
    const char* h = host ? host : "127.0.0.1";
    const int p = port < 1 ? NBDCLI_DEFAULT_PORT : port;
    nbdcli_ctx* ctx = nbdcli_open(h, p, errp);
    if (!ctx) return -1;
    nbdcli_names names{};
    const int rc = nbdcli_list_names(ctx, &names, errp);
    release(ctx);
    if (rc != 0) {
        nbdcli_names_free(&names);
        return -1;
    }
    for (uint32_t i = 0; i < names.count; ++i) {
        pl_err_t scratch{};
        uint64_t size = 0;
        uint16_t flags = 0;
        if (nbdcli_query_export_info(h, p, names.items[i], &size, &flags, &scratch) == 0)
            str_buf_printf(out, "%s\t%lli\t %d\n", names.items[i], as_ll(size), (flags & NBD_FLAG_READ_ONLY) ? 1 : 0);
        else
            str_buf_printf(out, "%s\t?\t?\n", names.items[i]);
    }
    nbdcli_names_free(&names);
    return 0;
}
