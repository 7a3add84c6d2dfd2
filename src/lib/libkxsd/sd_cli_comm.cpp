// The client's request exchange, its result codes and the recovery after a
// broken connection.
#define LOG_TAG "sdcli"

#include "libkxsd/sd_cli_comm.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libkxsd/sd_buf.h"
#include "libpal/basic/os_time.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_err.h"
#include "libpal/basic/verr.h"
#include "libpal/os/posix/os_verr.h"
#include "libpal/string/str_safe.h"
#include "liblog/liblog.h"

namespace {

// Four bytes of frame marker ('K', 'X', 1 and the command) followed by the first four bytes of the
// body, which are the root blob's own header with its length. The receiver therefore learns the
// body size from the head alone.
constexpr int kFrameHead = 8;
// Bodies up to this size go out with their head in one write.
constexpr int kOneWrite = 4096;

// The order fixes the indexes used in ioctl2_imp: tb[0] is the error number, tb[1] its text, tb[2]
// the output. cli_blobmsg_parse also relies on the first two places being the error pair.
constexpr blobmsg_policy_t kIoctl2Reply[] = {
    {"errno", BLOBMSG_TYPE_INT32}, {"errno_str", BLOBMSG_TYPE_STRING}, {"data", BLOBMSG_TYPE_BINARY}};

struct ret_row {
    int code;
    const char* name;
};
constexpr ret_row kRetNames[] = {
    {CLI_RET_OK, "ok"},
    {CLI_RET_NET, "net error"},
    {CLI_RET_DATA, "net data error"},
    {CLI_RET_TIMEOUT, "timeout error"},
    {CLI_RET_SRV, "kxsd srv error"},
    {CLI_RET_NOMEM, "memory error"},
    {CLI_RET_STOP, "user stop error"},
    {CLI_RET_UNPACK, "unpack data error"},
    {CLI_RET_LEN, "data len error"},
    {CLI_RET_INSECURE, "insecure login error"},
    {CLI_RET_NAME_LONG, "name too long error"},
    {CLI_RET_NO_PASSWD, "no password error"},
};

// Each byte is widened to uint32_t before its shift, so a top byte of 0x80 or more does not run
// into the sign bit of an int.
uint32_t be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// While a command from 100 to 110 runs, ioctl2_imp turns resume off, so its failure cannot start a
// recovery.
bool is_session_control(int cmd) { return cmd >= 100 && cmd <= 110; }

// What a reply that begins with n bytes (head) other than a kxp frame's
// is, for the error message: a TLS record on a plain connection (the port
// takes kxps://), else its first bytes, as text when they are text.
std::string foreign_reply(const uint8_t* head, int n, bool tls) {
    // A TLS record starts with a content type from 0x14 to 0x18 and the major version 3, so an
    // alert beginning 15 03 matches. At least two bytes are needed to tell.
    if (!tls && n >= 2 && head[0] >= 0x14 && head[0] <= 0x18 && head[1] == 3)
        return "the server answered in TLS: it is a kxps port, connect with kxps://";
    // The whole head is judged before anything is printed: a single unprintable byte other than CR
    // or LF switches all of it to hex. "HTTP/1.1" is shown in quotes, while 00 01 becomes the bare
    // text 00 01.
    bool text = true;
    for (int i = 0; i < n; ++i) text = text && (isprint(head[i]) || head[i] == '\r' || head[i] == '\n');
    std::string shown;
    char b[8];
    for (int i = 0; i < n; ++i) {
        if (text && isprint(head[i])) shown.push_back(static_cast<char>(head[i]));
        else if (text) shown += head[i] == '\r' ? "\\r" : "\\n";
        else {
            snprintf(b, sizeof b, "%s%02x", i ? " " : "", head[i]);
            shown += b;
        }
    }
    return "the reply is no kxp frame: it begins " + (text ? "\"" + shown + "\"" : shown);
}

// The connection ended before a reply (nothing of it read): said with the
// system's reason, if any, and before the first reply of a plain
// connection with the scheme a kxps port takes (a TLS server drops a kxp
// frame without a word).
void closed_before_reply(kxsd_cli_ctx* c) {
    // A stop keeps its own error code and text and is not reworded as a lost connection.
    if (c->net.err.eno == VERR_STOPPED) return;
    // reply_ver stays 0 until a frame head has been accepted, so it tells whether a kxp server has
    // ever answered on this context.
    std::string why = c->reply_ver ? "the server closed the connection before its reply"
                                   : "the server closed the connection before its first reply";
    if (c->net.err.eno != 0 && *pl_err_msg(&c->net.err)) why += std::string(" (") + pl_err_msg(&c->net.err) + ")";
    if (!c->reply_ver && !c->net.ssl) why += ": no kxp server answers there (a kxps port takes kxps://)";
    // The old number and text are both taken out before PL_ERR_SET overwrites the same error
    // object. With no number recorded, VERR_NET_ERROR stands in.
    const int eno = c->net.err.eno != 0 ? c->net.err.eno : VERR_NET_ERROR;
    PL_ERR_SET(&c->net.err, eno, "%s", why.c_str());
}

// The output of 102 and 103: a decimal count or id.
bool read_u64_text(const char* text, uint64_t* out) {
    if (!text[0]) return false;
    char* end = nullptr;
    // strtoull reports overflow through errno and leaves it alone on success, so an old value must
    // be cleared first.
    errno = 0;
    const unsigned long long v = strtoull(text, &end, 10);
    // "12x" fails on *end, and "-1" needs its own test because strtoull would accept it and wrap
    // it to the largest value. On failure *out is left untouched.
    if (errno || *end || text[0] == '-') return false;
    *out = v;
    return true;
}

// Builds the request in c->req, sends it and unpacks the reply. The output goes to out as a copy,
// or to ref as a pointer into the receive buffer, which holds until the next exchange or cli_trim
// replaces that buffer's contents.
int ioctl2_imp(kxsd_cli_ctx* c, int64_t fd, int cmd, const void* arg, int arg_len, void* out, const void** ref, int cap,
               int* count) {
    if (count) *count = 0;
    if (!arg) arg_len = 0;
    // A length of -1 means a C string, sent with its terminator: "42" goes out as 3 bytes. A null
    // arg was already given length 0, so strlen is not reached with it.
    if (arg_len == -1) arg_len = static_cast<int>(strlen(static_cast<const char*>(arg)) + 1);
    if (arg_len < 0 || cap < 0) return CLI_RET_UNKNOWN;
    if (int r = cli_begin(c)) return r;
    const bool ok = blobmsg_add_u64(&c->req, "fd", static_cast<uint64_t>(fd)) == 0 &&
                    blobmsg_add_u32(&c->req, "cmd", static_cast<uint32_t>(cmd)) == 0 &&
                    blobmsg_add_field(&c->req, BLOBMSG_TYPE_BINARY, "data", arg, static_cast<size_t>(arg_len)) == 0 &&
                    blobmsg_add_u32(&c->req, "olen", static_cast<uint32_t>(cap)) == 0;
    if (!ok) return CLI_RET_NOMEM;
    const auto* root = static_cast<const blob_attr_t*>(c->req.buf);
    int r = client_send_request(c, KXP_CMD_IOCTL2, root, static_cast<int>(blob_pad_len(root)));
    // The next frame is the kept session's reply, which the recovery reads.
    if (r != 0 || cmd == CLI_IOCTL2_ATTACH_CTX_REPLY) return r;
    const uint8_t resume = c->resume;
    // With resume off, a failed receive closes the connection instead of entering the recovery,
    // which itself issues requests through this function. The caller's setting is put back right
    // after the receive, whatever its result.
    if (is_session_control(cmd)) c->resume = 0;
    int len = 0;
    r = client_recv_response(c, &len);
    c->resume = resume;
    if (r != 0) return r;
    blob_attr_t* tb[3];
    if (cli_blobmsg_parse(kIoctl2Reply, 3, tb, c->recv_buf, len) != 0) return CLI_RET_DATA;
    if (cli_i32(tb[0]) != 0) {
        c->srv_errno = cli_i32(tb[0]);
        cli_text(tb[1], c->srv_error, sizeof c->srv_error);
        return CLI_RET_SRV;
    }
    c->srv_errno = 0;
    // cap was sent as olen, but the copy is limited here as well, so a longer reply cannot overrun
    // out. The same limit applies to the count reported with ref.
    const int n = std::min(blobmsg_data_len(tb[2]), cap);
    if (out && n > 0) memcpy(out, blobmsg_data(tb[2]), static_cast<size_t>(n));
    if (ref) *ref = blobmsg_data(tb[2]);
    if (count) *count = n;
    return CLI_RET_OK;
}

// ---- recovery

// An ioctl2 on the old session whose output is a decimal number or a text.
int old_session_text(kxsd_cli_ctx* c, int cmd, const char* id, char* out, size_t size, const char* what) {
    const int r = cli_ioctl2_text(c, 0, cmd, id, out, size);
    if (r != 0) log_debug("%s addr=%s ret=%d failed\n", what, id, r);
    return r;
}

// Waits up to a second for the old session's connection thread to end.
int wait_old_thread(kxsd_cli_ctx* c, const char* id) {
    char status[KXSD_CLI_TEXT_SIZE];
    const uint64_t end = os_time_ms() + 1000;
    for (;;) {
        if (int r =
                old_session_text(c, CLI_IOCTL2_CTX_RUN_STATUS, id, status, sizeof status, "KXSD_IOCTL2_CTX_RUN_STATUS"))
            return r;
        log_debug("run status=[%s]\n", status);
        if (strcmp(status, "1") != 0) return CLI_RET_OK;
        if (os_time_ms() >= end) break;
        os_msleep(50);
    }
    log_debug("ctx thread now is runing\n");
    return CLI_RET_DATA;
}

// Re-attaches the old session and reads the interrupted request's reply.
int reattach(kxsd_cli_ctx* c, const uint8_t* request, int request_len, int code, int* len) {
    char id[32], text[KXSD_CLI_TEXT_SIZE];
    snprintf(id, sizeof id, "%" PRIu64, c->session_id);
    int r = cli_ioctl2(c, 0, CLI_IOCTL2_CTX_REQ_STOP, id, -1, nullptr, 0, nullptr);
    if (r != 0) {
        log_debug("KXSD_IOCTL2_CTX_REQ_STOP addr=%s ret=%d error:%s\n", id, r, client_ret_str(r));
        return r;
    }
    if ((r = wait_old_thread(c, id)) != 0) return r;
    if ((r = old_session_text(c, CLI_IOCTL2_GET_LAST_CMD_IDX, id, text, sizeof text, "KXSD_IOCTL2_GET_LAST_CMD_IDX")))
        return r;
    uint64_t replied = 0;
    if (!read_u64_text(text, &replied)) return CLI_RET_DATA;
    // Example: send_count is 7 and the server reports 7, so request 7 was carried out and just its
    // reply was lost. Sending it again would run it twice; the stored reply is asked for instead.
    if (replied == c->send_count) {
        log_debug("KXSD_IOCTL2_ATTACH_CTX_REPLY\n");
        if ((r = cli_ioctl2(c, 0, CLI_IOCTL2_ATTACH_CTX_REPLY, id, -1, nullptr, 0, nullptr))) {
            log_debug("KXSD_IOCTL2_ATTACH_CTX_REPLY addr=%s ret=%d failed\n", id, r);
            return r;
        }
    } else if (c->send_count == replied + 1) {
        log_debug("KXSD_IOCTL2_ATTACH_CTX\n");
        if ((r = cli_ioctl2(c, 0, CLI_IOCTL2_ATTACH_CTX, id, -1, nullptr, 0, nullptr))) {
            log_debug("KXSD_IOCTL2_ATTACH_CTX addr=%s ret=%d failed\n", id, r);
            return r;
        }
        // The result is not needed: a failed write shows up in the receive below. As fixing is
        // set, this repeat does not raise send_count.
        client_send_request(c, code, request, request_len);
    } else {
        // A gap of more than one request, or a server ahead of the client, cannot be mended by one
        // reply or one repeat.
        log_error("cmd_send_count=%" PRIu64 " srv_last_idx=%" PRIu64 " [%s]\n", c->send_count, replied, id);
        return CLI_RET_DATA;
    }
    return client_recv_response_imp(c, len);
}

// The request's padded bytes, kept while the request buffer serves the
// recovery's own requests (platform memory: no exception leaves here).
struct kept_request {
    uint8_t* bytes = nullptr;
    int len = 0;
    kept_request() = default;
    kept_request(const kept_request&) = delete;
    kept_request& operator=(const kept_request&) = delete;
    ~kept_request() { os_free(bytes); }
    // A copy of the request in c->req; false without memory.
    bool keep(const kxsd_cli_ctx* c) {
        const auto* root = static_cast<const blob_attr_t*>(c->req.buf);
        // No request has been built yet: this counts as success, with null bytes and length 0.
        if (!root) return true;
        len = static_cast<int>(blob_pad_len(root));
        bytes = static_cast<uint8_t*>(os_memdup(root, static_cast<size_t>(len)));
        return bytes != nullptr;
    }
};

// Sets the receive buffer, which holds the recovered reply, aside while one
// more exchange runs, then puts it back (the exchange's own buffer is freed).
int exchange_keeping_reply(kxsd_cli_ctx* c, uint64_t* replied) {
    // The recovered reply has yet to be parsed by the caller that was waiting for it, so the query
    // must not write over it. With recv_size at 0, the receive is forced to allocate a buffer of
    // its own.
    uint8_t* const kept = c->recv_buf;
    const int32_t kept_size = c->recv_size;
    c->recv_buf = nullptr;
    c->recv_size = 0;
    char text[KXSD_CLI_TEXT_SIZE];
    int r = cli_ioctl2_text(c, 0, CLI_IOCTL2_GET_LAST_CMD_IDX, "0", text, sizeof text);
    if (r == 0 && !read_u64_text(text, replied)) r = CLI_RET_DATA;
    // Runs on failure too, so the query's buffer is released and the kept one restored on both
    // paths.
    cli_recv_free(c);
    c->recv_buf = kept;
    c->recv_size = kept_size;
    return r;
}

// Keeps the request, reconnects, re-attaches the old session and brings send_count back in line
// with the server. On success the receive buffer and *len hold the reply of the interrupted
// request, as if nothing had happened.
int client_fix_last_error_imp(kxsd_cli_ctx* c, int* len) {
    log2_at_func(LOG_VERB, "client_fix_last_error", "==>\n");
    kept_request request;
    if (!request.keep(c)) {
        log_error("malloc [%d] erorr\n", request.len);
        return CLI_RET_NOMEM;
    }
    // Requests sent outside the recovery overwrite last_cmd, so the command is saved together with
    // its bytes.
    const int code = c->last_cmd;
    // From here on, sends leave send_count and last_cmd alone, fault modes are ignored and a
    // failed receive does not start a second recovery. The index comparison in reattach depends on
    // the unchanged count.
    c->fixing = 1;
    int r = CLI_RET_NET;
    bool connected = false;
    for (int attempt = 0; attempt < 3 && !connected; ++attempt) {
        if (kxsd_cli_reconnect(c) == 0) {
            connected = true;
            break;
        }
        log_debug("kxsd_cli_reconnect eno=%d erorr: %s\n", c->errp->eno, pl_err_msg(c->errp));
        // A time-out is worth another try, up to three in all; a different error ends the attempts
        // at once and CLI_RET_NET is returned.
        if (c->errp->eno != VERR_TIMEOUT) break;
    }
    if (connected) {
        log_debug("kxsd_cli_reconnect ok\n");
        r = reattach(c, request.bytes, request.len, code, len);
    }
    c->fixing = 0;
    if (r != 0) return r;
    // Must come before the next exchange: fixing is 0 again, so a fault mode still set would make
    // that exchange fail as well.
    c->fault_mode = KXSD_CLI_FAULT_NONE;
    uint64_t replied = 0;
    if ((r = exchange_keeping_reply(c, &replied)) != 0) {
        log_error("KXSD_IOCTL2_GET_LAST_CMD_IDX addr=[%s] ret=%d failed\n", "0", r);
        return r;
    }
    // The query above ran as an ordinary request and raised the local count, which is now replaced
    // by the server's number plus one. If 8 is reported, the count becomes 9 and the next request
    // is number 10.
    c->send_count = replied + 1;
    log_debug("last_cmd_len=%d cmd_send_count=%" PRIu64 " fix ok\n", *len, c->send_count);
    return CLI_RET_OK;
}

}  // namespace

// The kind tag must be the first member of the context, file and directory structures, since it is
// read before the type is known. *fd is written for files and directories but not for a context,
// so callers preset it.
kxsd_cli_ctx* cli_get_ctx(const void* handle, int64_t* fd) {
    if (!handle) return nullptr;
    switch (*static_cast<const int32_t*>(handle)) {
    case KXSD_CLI_KIND_CTX: return const_cast<kxsd_cli_ctx*>(static_cast<const kxsd_cli_ctx*>(handle));
    case KXSD_CLI_KIND_FILE: {
        const auto* f = static_cast<const kxsd_cli_handle*>(handle);
        if (fd) *fd = f->fd;
        return f->ctx;
    }
    case KXSD_CLI_KIND_DIR: {
        const auto* d = static_cast<const kxsd_cli_dir*>(handle);
        if (fd) *fd = d->fd;
        return d->ctx;
    }
    default: log_error("invalid handle=%p\n", handle); return nullptr;
    }
}

// A failed write still returns CLI_RET_OK. Callers then go on to the receive, where the broken
// connection is noticed and the recovery can begin.
int client_send_request(kxsd_cli_ctx* c, int code, const void* body, int len) {
    if (c->fix_failed) return CLI_RET_TIMEOUT;
    if (!c->fixing) {
        // Counted before the fault, length and socket exits, so a request that never left still
        // has a number. The recovery then finds the server one behind and sends it again.
        ++c->send_count;
        c->last_cmd = code;
        if (c->fault_mode == KXSD_CLI_FAULT_SEND) return CLI_RET_OK;
    }
    if (len < 4) {
        log_debug("reqest need len >= 4 [len=%d]\n", len);
        return CLI_RET_OK;
    }
    // A connection whose socket was closed: the receive reports it.
    if (!c->net.sock) return CLI_RET_OK;
    const auto* b = static_cast<const uint8_t*>(body);
    uint8_t frame[kFrameHead + kOneWrite];
    frame[0] = 'K';
    frame[1] = 'X';
    frame[2] = 1;
    frame[3] = static_cast<uint8_t>(code);
    memcpy(frame + 4, b, 4);
    // The four header bytes are already in the frame, so len may be 4100: 8 + 4096 bytes fill the
    // array exactly. A len of 4101 takes the two-write path, which avoids copying the body.
    if (len <= kOneWrite + 4) {
        memcpy(frame + kFrameHead, b + 4, static_cast<size_t>(len - 4));
        // The wire length is len + 4, as the frame adds four bytes of its own to the body.
        if (net_write(&c->net, frame, len + 4) != len + 4)
            log2_at_func(LOG_VERB, "kxsd_send_request", "net_write head len=%d error\n", len + 4);
        return CLI_RET_OK;
    }
    if (net_write(&c->net, frame, kFrameHead) != kFrameHead)
        log2_at_func(LOG_VERB, "kxsd_send_request", "net_write head len=%d error\n", kFrameHead);
    else if (net_write(&c->net, b + 4, len - 4) != len - 4)
        log2_at_func(LOG_VERB, "kxsd_send_request", "net_write data len=%d error\n", len - 4);
    return CLI_RET_OK;
}

// Reads one frame and rebuilds the body in recv_buf, the header taken from the frame head and the
// rest read behind it. *len is set on success alone, to the padded body length including the
// header.
int client_recv_response_imp(kxsd_cli_ctx* c, int* len) {
    // Leaves no reason from an earlier exchange behind, since kxsd_cli_set_last_error reports what
    // it finds here.
    pl_err_clear(&c->net.err);
    if (!c->fixing && c->fault_mode != KXSD_CLI_FAULT_NONE) return CLI_RET_NET;
    if (!c->net.sock) {
        PL_ERR_SET(&c->net.err, VERR_NET_ERROR, "the connection is closed");
        return CLI_RET_NET;
    }
    uint8_t head[kFrameHead];
    int r = net_read(&c->net, head, kFrameHead);
    if (r < 0) {
        closed_before_reply(c);
        return CLI_RET_NET;
    }
    // Nothing at all: a time-out, or a connection that ended (its reason
    // is not the time-out's).
    if (r == 0) {
        // Silence on an open connection is a time-out. A peer that closed, or another recorded
        // error, is a network failure and gets the fuller message.
        if (!c->net.peer_closed && (!c->net.err.eno || c->net.err.eno == VERR_TIMEOUT)) return CLI_RET_TIMEOUT;
        closed_before_reply(c);
        return CLI_RET_NET;
    }
    // Not the head of a kxp frame (refused only when neither of its first
    // two bytes fits): what came instead is said.
    if (head[0] != 'K' && (r < 2 || head[1] != 'X')) {
        log_verb("magic error %02x %02x\n", head[0], r > 1 ? head[1] : 0);
        PL_ERR_SET(&c->net.err, VERR_NET_PROTOCOL, "%s", foreign_reply(head, r, c->net.ssl != nullptr).c_str());
        return CLI_RET_DATA;
    }
    if (r < kFrameHead) {
        log_verb("net_read head len=%d need=%d\n", r, kFrameHead);
        return CLI_RET_LEN;
    }
    if (!c->reply_ver) c->reply_ver = head[2];
    // The blob's length shares its word with other bits, which the mask removes. It counts the
    // four header bytes, hence the lower limit of 4.
    const uint32_t l = be32(head + 4) & BLOB_ATTR_LEN_MASK;
    if (l < 4) {
        log_verb("reply len=%u < 4\n", l);
        return CLI_RET_DATA;
    }
    // Rounds the length up to a multiple of four, as the sender pads: 9 gives (5 + 7) & ~3 = 12,
    // and 8 stays 8.
    const int32_t p = static_cast<int32_t>(((l - 4) + 7) & ~3u);
    // The buffer is reused when it holds at least p + 4 bytes: a p of 12 needs 16. Old contents
    // are not carried over to a new one.
    if (p + 3 >= c->recv_size) {
        size_t size = static_cast<size_t>(p) + 4;
        // A large one comes from the store shared with the server's
        // sessions, where it goes back after the call (cli_trim).
        auto* buf = static_cast<uint8_t*>(size > CLI_KEEP_BUF_SIZE ? srv_buf_lend(size, &size) : os_malloc(size));
        if (!buf) {
            log_error("malloc [%d] erorr\n", p);
            cli_recv_free(c);
            return CLI_RET_NOMEM;
        }
        cli_recv_free(c);
        c->recv_buf = buf;
        // srv_buf_lend may change size, and the value it left is what must be stored:
        // cli_recv_free picks the way to release the buffer from recv_size.
        c->recv_size = static_cast<int32_t>(size);
    }
    if (p > 4) {
        r = net_read(&c->net, c->recv_buf + 4, p - 4);
        if (r < 0) return CLI_RET_NET;
        if (r < p - 4) {
            log_debug("net_read len=%d need=%d\n", r, p - 4);
            return CLI_RET_LEN;
        }
    }
    memcpy(c->recv_buf, head + 4, 4);
    *len = p;
    return CLI_RET_OK;
}

// Adds the recovery to the plain receive. With resume on, network, time-out, length and data
// failures all lead to it, and when it succeeds the caller simply sees CLI_RET_OK with the
// recovered reply.
int client_recv_response(kxsd_cli_ctx* c, int* len) {
    if (c->fix_failed) {
        log_verb("have_fix_error_fail return\n");
        return CLI_RET_TIMEOUT;
    }
    const int r = client_recv_response_imp(c, len);
    if (r == CLI_RET_OK) return r;
    log_verb("ret=%d error:[%s]\n", r, client_ret_str(r));
    if (!c->resume || r == CLI_RET_NOMEM) {
        if (!c->resume) log_verb("!net_error_reconnect return\n");
        // The reply may be unread or half read, so the next request could take its remains for an
        // answer. Closing the connection rules that out.
        cli_drop_stream(c);
        return r;
    }
    if (c->fixing) {
        log_verb("now_fix_last_error return\n");
        // The failure goes back to the running recovery, which decides; starting another one here
        // would nest them.
        return r;
    }
    log_verb("start fix..\n");
    const int fixed = client_fix_last_error_imp(c, len);
    if (fixed == CLI_RET_OK) return fixed;
    log_verb("ret=%d fix failed need reopen...\n", fixed);
    // From now on sends and receives return CLI_RET_TIMEOUT at once, without touching the network.
    c->fix_failed = 1;
    // A recovery that ran out of memory says so; later exchanges give 3.
    return fixed == CLI_RET_NOMEM ? CLI_RET_NOMEM : CLI_RET_TIMEOUT;
}

// The size decides the owner: above CLI_KEEP_BUF_SIZE the buffer was lent by the shared store,
// otherwise it came from os_malloc. recv_size must therefore match the buffer it describes.
void cli_recv_free(kxsd_cli_ctx* c) {
    if (c->recv_size > static_cast<int32_t>(CLI_KEEP_BUF_SIZE))
        srv_buf_give(c->recv_buf, static_cast<size_t>(c->recv_size));
    else
        os_free(c->recv_buf);
    c->recv_buf = nullptr;
    c->recv_size = 0;
}

// Gives up buffers above the keep limit and leaves smaller ones for the next call. Pointers into a
// large reply end here.
void cli_trim(kxsd_cli_ctx* c) {
    if (c->recv_size > static_cast<int32_t>(CLI_KEEP_BUF_SIZE)) cli_recv_free(c);
    if (c->req.buflen > CLI_KEEP_BUF_SIZE) blob_buf_free(&c->req);
}

void cli_drop_stream(kxsd_cli_ctx* c) {
    if (!c->net.sock) return;
    log_debug("closing the connection: its stream is out of step\n");
    net_close(&c->net);
    // With sock at 0, later sends write nothing and the receive reports a closed connection. A
    // second call returns at the top, so net_close is not repeated.
    c->net.sock = 0;
    c->net.ssl = nullptr;
}

// Fills tb by policy and checks which fields must be present. The policy needs at least one entry,
// and its first two must be the error number and text.
int cli_blobmsg_parse(const blobmsg_policy_t* policy, int count, blob_attr_t** tb, const void* body, int len) {
    for (int i = 0; i < count; ++i) tb[i] = nullptr;
    if (!body || len < 4) return -1;
    const auto* root = static_cast<const blob_attr_t*>(body);
    const uint32_t raw = blob_raw_len(root);
    if (raw < 4) return -1;
    // The smaller of the declared and the received length wins: a blob claiming 100 bytes in a
    // body of 60 is parsed over 56 bytes, after its header.
    const size_t payload = std::min<size_t>(raw - 4, static_cast<size_t>(len) - 4);
    if (blobmsg_parse_imp(policy, count, tb, blob_data(root), payload) != 0) {
        log_verb("blobmsg_parse_imp failed\n");
        return -1;
    }
    for (int i = 0; i < 2 && i < count; ++i) {
        if (!tb[i]) {
            log_verb("ba[%d]=NULL error\n", i);
            return -1;
        }
    }
    // An error reply need not carry the result fields, so entries from 2 on may be null although 0
    // is returned. Callers must look at tb[0] before using them.
    if (cli_i32(tb[0]) != 0) return 0;
    for (int i = 2; i < count; ++i) {
        if (!tb[i]) {
            log_error("ba[%d]=NULL error\n", i);
            return -1;
        }
    }
    return 0;
}

const char* client_ret_str(int code) {
    for (const ret_row& row : kRetNames)
        if (row.code == code) return row.name;
    return "unkown error";
}

// Turns an internal result code into the number and text the public getters return. It also runs
// on success, which clears the previous error.
void kxsd_cli_set_last_error(kxsd_cli_ctx* c, int code) {
    pl_err_t* e = c->errp;
    switch (code) {
    case CLI_RET_OK: PL_ERR_SET(e, 0, "%s", ""); break;
    case CLI_RET_NET: {
        // The reason the net handle kept for this exchange, else the
        // thread's last system error.
        if (c->net.err.eno != 0) {
            PL_ERR_SET(e, c->net.err.eno, "%s", pl_err_msg(&c->net.err));
        } else if (errno != 0) {
            char text[256];
            // Saved first, because the calls that follow could change errno.
            const int eno = errno;
            PL_ERR_SET(e, os_verr_get(eno), "%s", os_errno_cstr(eno, text, sizeof text));
        } else {
            PL_ERR_SET(e, VERR_NET_ERROR, "read data net error");
        }
        break;
    }
    case CLI_RET_DATA:
    case CLI_RET_LEN:
        // What came instead of a frame, when the read said so.
        if (c->net.err.eno == VERR_NET_PROTOCOL && *pl_err_msg(&c->net.err))
            PL_ERR_SET(e, VERR_NET_PROTOCOL, "%s", pl_err_msg(&c->net.err));
        else
            PL_ERR_SET(e, VERR_NET_PROTOCOL, "read data content error");
        break;
    case CLI_RET_TIMEOUT: PL_ERR_SET(e, VERR_TIMEOUT, "read data timeout"); break;
    // The server's own number and text are passed on as cli_call or ioctl2_imp stored them from
    // the reply.
    case CLI_RET_SRV: PL_ERR_SET(e, c->srv_errno, "%s", c->srv_error); break;
    case CLI_RET_NOMEM: PL_ERR_SET(e, VERR_NO_MEMORY, "memory allocation failed"); break;
    case CLI_RET_OLD_SERVER: PL_ERR_SET(e, VERR_NOT_SUPPORTED, "%s", verr2str(VERR_NOT_SUPPORTED)); break;
    case CLI_RET_INSECURE:
        PL_ERR_SET(e, VERR_PERMISSION_DENIED, "password login of a first-version server needs kxps or sha_login=1");
        break;
    case CLI_RET_NAME_LONG:
        PL_ERR_SET(e, VERR_FILENAME_TOO_LONG, "the name list is too long: its escaped text passes 4095 characters");
        break;
    case CLI_RET_NO_PASSWD: PL_ERR_SET(e, VERR_PERMISSION_DENIED, "the URL gives no password: no login was tried"); break;
    // CLI_RET_STOP, CLI_RET_UNPACK and CLI_RET_UNKNOWN have no case of their own and end here,
    // with the code in the text.
    default: PL_ERR_SET(e, VERR_GENERAL, "unkown error=%d", code); break;
    }
}

// Starts an empty table in c->req. It comes before the fields are added and before cli_call, which
// sends whatever that buffer holds.
int cli_begin(kxsd_cli_ctx* c) { return blob_buf_init(&c->req, BLOBMSG_TYPE_TABLE) == 0 ? CLI_RET_OK : CLI_RET_NOMEM; }

// Sends the request prepared in c->req and parses the reply into tb. A non-zero error number in
// the reply becomes CLI_RET_SRV, with the details kept in srv_errno and srv_error.
int cli_call(kxsd_cli_ctx* c, int code, const blobmsg_policy_t* policy, int count, blob_attr_t** tb) {
    const auto* root = static_cast<const blob_attr_t*>(c->req.buf);
    int r = client_send_request(c, code, root, static_cast<int>(blob_pad_len(root)));
    if (r != 0) return r;
    int len = 0;
    if ((r = client_recv_response(c, &len)) != 0) return r;
    if (cli_blobmsg_parse(policy, count, tb, c->recv_buf, len) != 0) {
        // The caller reports the bad reply (a probe of a port holder that
        // is no kxsd expects one).
        log_verb("cli_blobmsg_parse cmd=%d failed\n", code);
        return CLI_RET_DATA;
    }
    if (cli_i32(tb[0]) != 0) {
        c->srv_errno = cli_i32(tb[0]);
        cli_text(tb[1], c->srv_error, sizeof c->srv_error);
        return CLI_RET_SRV;
    }
    c->srv_errno = 0;
    return CLI_RET_OK;
}

// The last step of the public calls: records the result and reduces it to 0 or -1.
int cli_done(kxsd_cli_ctx* c, int r) {
    kxsd_cli_set_last_error(c, r);
    return r == CLI_RET_OK ? 0 : -1;
}

int cli_fail(kxsd_cli_ctx* c, int code, const char* fmt, ...) {
    // Formatting into a local of the same size lets the arguments refer to the message being
    // replaced; longer text is cut.
    char text[sizeof(pl_err_t::emsg)];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    PL_ERR_SET(c->errp, code, "%s", text);
    return -1;
}

int cli_too_old(kxsd_cli_ctx* c) {
    PL_ERR_SET(c->errp, VERR_NOT_IMPLEMENTED, "%s", CLI_UPGRADE_TEXT);
    return -1;
}

int32_t cli_i32(const blob_attr_t* a) { return static_cast<int32_t>(blobmsg_get_u32(a)); }
int64_t cli_i64(const blob_attr_t* a) { return static_cast<int64_t>(blobmsg_get_u64(a)); }

void cli_text(const blob_attr_t* a, char* out, size_t size) { str_safecopy_trunc(out, size, blobmsg_get_string(a)); }

int cli_ioctl2(kxsd_cli_ctx* c, int64_t fd, int cmd, const void* arg, int arg_len, void* out, int cap, int* count) {
    return ioctl2_imp(c, fd, cmd, arg, arg_len, out, nullptr, cap, count);
}

int cli_ioctl2_ref(kxsd_cli_ctx* c, int64_t fd, int cmd, const void* arg, int arg_len, const void** out, int cap,
                   int* count) {
    return ioctl2_imp(c, fd, cmd, arg, arg_len, nullptr, out, cap, count);
}

int cli_ioctl2_text(kxsd_cli_ctx* c, int64_t fd, int cmd, const char* arg, char* out, size_t size) {
    if (size == 0) return CLI_RET_UNKNOWN;
    // Emptied first, so a failed call leaves an empty string and not old contents.
    out[0] = '\0';
    int n = 0;
    const int r = ioctl2_imp(c, fd, cmd, arg, -1, out, nullptr, static_cast<int>(size), &n);
    // The terminator goes after the n bytes received but within the buffer: with size 4 and a
    // reply of "1234", the last byte gives way and "123" remains.
    if (r == CLI_RET_OK) out[std::min<size_t>(static_cast<size_t>(n), size - 1)] = '\0';
    return r;
}

int kxsd_cli_ioctl2(void* handle, int cmd, const void* arg, int arg_len, void* out, int cap, int* count) {
    // Stays 0 when the handle is a context, as cli_get_ctx sets fd for files and directories
    // alone.
    int64_t fd = 0;
    kxsd_cli_ctx* c = cli_get_ctx(handle, &fd);
    if (!c) return -1;
    return cli_done(c, cli_ioctl2(c, fd, cmd, arg, arg_len, out, cap, count));
}

int kxsd_cli_ioctl2_ref(void* handle, int cmd, const void* arg, int arg_len, const void** out, int cap, int* count) {
    int64_t fd = 0;
    kxsd_cli_ctx* c = cli_get_ctx(handle, &fd);
    if (!c) return -1;
    return cli_done(c, cli_ioctl2_ref(c, fd, cmd, arg, arg_len, out, cap, count));
}

// ---- last error

const char* kxsd_cli_get_last_error(const void* handle) {
    const kxsd_cli_ctx* c = cli_get_ctx(handle, nullptr);
    return c ? pl_err_msg(c->errp) : "invalid handle";
}

int kxsd_cli_get_last_errno(const void* handle) {
    const kxsd_cli_ctx* c = cli_get_ctx(handle, nullptr);
    return c ? c->errp->eno : -1;
}

int kxsd_cli_set_last_errno(const void* handle, int code) {
    kxsd_cli_ctx* c = cli_get_ctx(handle, nullptr);
    // Stores the number with an empty text. An invalid handle is ignored and 0 is returned all the
    // same.
    if (c) PL_ERR_SET(c->errp, code, "%s", "");
    return 0;
}

void kxsd_cli_copy_error(const void* handle, pl_err_t* out) {
    const kxsd_cli_ctx* c = cli_get_ctx(handle, nullptr);
    // With an invalid handle, out is left as it was, so the caller should have set it beforehand.
    if (c) pl_err_copy(out, c->errp);
}

// ---- recovery control

int kxsd_cli_enable_resume(kxsd_cli_ctx* c) {
    int r = cli_ioctl2(c, 0, CLI_IOCTL2_SET_DISPOSE, "0", -1, nullptr, 0, nullptr);
    char text[KXSD_CLI_TEXT_SIZE];
    if (r == 0) r = cli_ioctl2_text(c, 0, CLI_IOCTL2_GET_CTX_ID, nullptr, text, sizeof text);
    uint64_t id = 0;
    if (r == 0 && !read_u64_text(text, &id)) r = CLI_RET_DATA;
    kxsd_cli_set_last_error(c, r);
    // The negated result code, not the plain -1 of the calls that end in cli_done. On failure
    // session_id and resume keep their former values.
    if (r != 0) return -r;
    c->session_id = id;
    // Set last, once the session id is known, because reattach names the old session by that id.
    c->resume = 1;
    return 0;
}

int kxsd_cli_disable_resume(kxsd_cli_ctx* c) {
    // Later failures close the connection instead of starting a recovery; the stored session id
    // stays.
    c->resume = 0;
    return 0;
}

int kxsd_cli_set_fault_mode(kxsd_cli_ctx* c, int mode) {
    // The mode stays until it is set again or a recovery has re-attached the session, which resets
    // it to KXSD_CLI_FAULT_NONE.
    c->fault_mode = mode;
    return 0;
}
