// Frames of the file RPC protocol and the reply builder.
#define LOG_TAG "sdsrv"

#include "libkxsd/sd_comm.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "libkxsd/sd_buf.h"
#include "libkxsd/sd_conf.h"
#include "libkxsd/sd_ctx.h"
#include "libkxsd/sd_mem.h"
#include "libkxsd/sd_server.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/verr.h"
#include "libpal/memory/mem_acct.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_url.h"
#include "liblog/liblog.h"
#include "liblog/logsum.h"

namespace {

// P of a head word: L padded up to 4 (0 for L = 0).
int64_t padded_len(const uint8_t* head_word) {
    const uint32_t l = ((uint32_t{head_word[0]} << 24) | (uint32_t{head_word[1]} << 16) |
                        (uint32_t{head_word[2]} << 8) | head_word[3]) &
                       BLOB_ATTR_LEN_MASK;
    return ((static_cast<int64_t>(l) - 4) + 7) & ~int64_t{3};
}

// The buffer of a body of p bytes after its head word. From the login on
// the session's own buffer has SD_RECV_BUF_SIZE bytes, and a larger body
// gets a buffer lent for its request alone (srv_request_done gives it
// back), so that a session holds a large buffer only while it serves a
// large request. Before the login the session's buffer is just as large as
// the largest body so far (a connection that sends nothing holds none),
// since clients that never log in must cost little; so is it after the
// login while the user's memory has no room for the whole size (her bound,
// the daemon's ceiling or limit), so that her small requests are still
// served. NULL without memory.
uint8_t* body_buf(sd_ctx* ctx, int64_t p) {
    const int64_t want = p + 4;
    const uint64_t refused = mem_acct_refused();
    if (ctx->certified && want > SD_RECV_BUF_SIZE) {
        size_t size = 0;
        void* big = srv_buf_lend(static_cast<size_t>(want), &size);
        if (!big) return nullptr;
        srv_buf_give(ctx->big_buf, ctx->big_size);
        ctx->big_buf = static_cast<uint8_t*>(big);
        ctx->big_size = static_cast<uint32_t>(size);
        return ctx->big_buf;
    }
    int64_t size = ctx->certified ? int64_t{SD_RECV_BUF_SIZE} : want;
    if (size <= ctx->recv_buf_size) return ctx->recv_buf;
    auto* buf = static_cast<uint8_t*>(os_malloc(static_cast<size_t>(size)));
    if (!buf && size > want) {
        // No room for the whole size: the body's own, as before the login.
        if (want <= ctx->recv_buf_size) return ctx->recv_buf;
        size = want;
        buf = static_cast<uint8_t*>(os_malloc(static_cast<size_t>(size)));
    }
    if (!buf) {
        // A refusal by a bound is answered (-8) and said by its own line.
        log2_at(mem_acct_refused() != refused ? LOG_VERB : LOG_ERR, "malloc %d failed\n", static_cast<int>(size));
        return nullptr;
    }
    os_free(ctx->recv_buf);
    ctx->recv_buf = buf;
    ctx->recv_buf_size = static_cast<int32_t>(size);
    return buf;
}

// Reads and drops a body of want bytes, for which no buffer could be had:
// true when it all came (the request can be answered in step).
bool drop_body(sd_ctx* ctx, int want) {
    uint8_t sink[16384];
    int got = 0;
    while (got < want) {
        const int r = net_read(&ctx->nc, sink, std::min<int>(want - got, static_cast<int>(sizeof sink)));
        if (r <= 0) return false;
        got += r;
        if (got < want && ctx->nc.peer_closed) return false;
    }
    return true;
}

// The buffer that holds the request being served.
const uint8_t* request_buf(const sd_ctx* ctx) { return ctx->big_buf ? ctx->big_buf : ctx->recv_buf; }

const char* cmd_name(const sd_ctx* ctx) { return ctx->cmd ? ctx->cmd->name : ""; }

// A body of want bytes into buf: the count read, or -1 when a read failed.
// Each read waits at most the read time-out for what is missing. A logged-in
// client's body may take longer as long as bytes keep arriving (16 MiB on a
// slow or busy link); a whole time-out without a byte, or the peer's close,
// ends it short. Before the login one read is all there is: its time-out is
// what is left of the time to log in.
int read_body(sd_ctx* ctx, uint8_t* buf, int want) {
    int got = 0;
    while (got < want) {
        const int r = net_read(&ctx->nc, buf + got, want - got);
        if (r < 0) return r;
        got += r;
        if (r == 0 || !ctx->certified || ctx->nc.peer_closed) break;
    }
    return got;
}

// A reply's bytes on nc: the count sent, or -1 when a send failed. As with
// a body, a logged-in client's reply goes on while the client keeps taking
// bytes (a 16 MiB answer to a slow or busy reader); a whole time-out in
// which nothing leaves ends it short. Before the login one send is all.
int write_body(const sd_ctx* ctx, net_ctx_t* nc, const uint8_t* buf, int len) {
    int sent = 0;
    while (sent < len) {
        const int r = net_write(nc, buf + sent, len - sent);
        if (r < 0) return sent > 0 ? sent : r;
        sent += r;
        if (r == 0 || !ctx->certified) break;
    }
    return sent;
}

}  // namespace

int srv_recv_request(sd_ctx* ctx, int* code) {
    uint8_t head[KXP_FRAME_HEAD];
    int r = net_read(&ctx->nc, head, sizeof head);
    if (r < 0) return SRV_RECV_NET;
    if (r == 0) return SRV_RECV_TIMEOUT;
    if (r < static_cast<int>(sizeof head)) {
        log_verb("net_read head len=%d need=%d\n", r, static_cast<int>(sizeof head));
        return SRV_RECV_LENGTH;
    }
    if (head[0] != 'K' && head[1] != 'X') {
        log_verb("magic error %02x %02x\n", head[0], head[1]);
        return SRV_RECV_MAGIC;
    }
    *code = head[3];
    const int64_t p = padded_len(head + 4);
    const int64_t limit = ctx->certified ? KXP_FRAME_MAX : KXP_LOGIN_FRAME_MAX;
    if (p < 4) {
        log_debug("recv_len=%d < 4\n", static_cast<int>(p));
        return SRV_RECV_LENGTH;
    }
    if (p > limit) {
        log_debug("recv_len=%d >= %d\n", static_cast<int>(p), static_cast<int>(limit));
        return SRV_RECV_LENGTH;
    }
    const int want = static_cast<int>(p - 4);
    uint8_t* buf = body_buf(ctx, p);
    if (!buf) {
        if (!drop_body(ctx, want)) {
            log_debug("net_read of a dropped body of %d bytes ended short\n", want);
            return SRV_RECV_LENGTH;
        }
        return SRV_RECV_REFUSED;
    }
    r = read_body(ctx, buf + 4, want);
    if (r < 0) {
        log_verb("net_read len=%d error: [%s]\n", r, net_get_error(&ctx->nc));
        return SRV_RECV_NET;
    }
    if (r < want) {
        log_debug("net_read len=%d need=%d\n", r, want);
        return SRV_RECV_LENGTH;
    }
    memcpy(buf, head + 4, 4);
    ctx->recv_len = static_cast<int32_t>(p);
    return SRV_RECV_OK;
}

int kxsd_send_request_on(sd_ctx* ctx, net_ctx_t* nc, const void* blob, int len) {
    __atomic_add_fetch(&ctx->reply_count, 1, __ATOMIC_RELAXED);
    if (len < 4) {
        log_debug("reqest need len >= 4 [len=%d]\n", len);
        return 8;
    }
    const auto* p = static_cast<const uint8_t*>(blob);
    const uint8_t head[KXP_FRAME_HEAD] = {'K', 'X', KXP_REPLY_VERSION, KXP_REPLY_CODE, p[0], p[1], p[2], p[3]};
    // A reply cut short leaves the stream inside a frame: nothing after it
    // could be read right, so the connection ends (both ways).
    if (net_write(nc, head, sizeof head) != static_cast<int>(sizeof head)) {
        log_verb("net_write head len=%d error\n", static_cast<int>(sizeof head));
        net_shutdown(nc, 2);
        return 1;
    }
    if (write_body(ctx, nc, p + 4, len - 4) != len - 4) {
        log_verb("net_write data len=%d error\n", len - 4);
        net_shutdown(nc, 2);
        return 1;
    }
    return 0;
}

int kxsd_send_request(sd_ctx* ctx, const void* blob, int len) { return kxsd_send_request_on(ctx, &ctx->nc, blob, len); }

namespace {

int reply_head(sd_ctx* ctx, int code, const char* text) {
    blob_buf_t* b = &ctx->reply;
    const uint64_t refused = mem_acct_refused();
    ctx->reply_reserve = 0;
    if (blob_buf_init(b, BLOBMSG_TYPE_TABLE) != 0 || blobmsg_add_u32(b, "errno", static_cast<uint32_t>(code)) != 0 ||
        blobmsg_add_string(b, "errno_str", text) != 0) {
        // Refused by a bound: the refusal's answer and line say it.
        log2_at(mem_acct_refused() != refused ? LOG_VERB : LOG_ERR, "cmd=[%s] reply could not be built\n",
                cmd_name(ctx));
        return -1;
    }
    return 0;
}

// A reply that never grows: the session's reserve (sd_ctx::refusal).
bool no_growth(blob_buf_t*, size_t) { return false; }

// The words of a -8 answer (sd_mem_words), said once in the request's
// warning line. Served (mem_acct_served): the words and the line are a few
// hundred bytes, which the answer of a refusal must not be refused.
void refusal_words(sd_ctx* ctx, int code, const char* text, pl_err_t* words) {
    const mem_acct_served served;
    sd_mem_words(ctx_mem_acct(ctx), ctx->cmd_refused, text, words);
    const uint64_t said = __atomic_load_n(&ctx->reply_count, __ATOMIC_RELAXED) + 1;
    if (ctx->refusal_said == said) return;
    ctx->refusal_said = said;
    try {
        log2_at_func(srv_line_level(ctx, code, LOG_WARN), "srv_refusal", "cmd=[%s] refused: %s%s\n", cmd_name(ctx),
                     pl_err_msg(words), srv_who(ctx, code).c_str());
    } catch (const std::bad_alloc&) {
        log2_at_func(LOG_WARN, "srv_refusal", "cmd=[%s] refused: %s\n", cmd_name(ctx), pl_err_msg(words));
    }
}

}  // namespace

int srv_reply_code(sd_ctx* ctx, int code, const char* text) {
    if (code != VERR_NO_MEMORY) return reply_head(ctx, code, text);
    pl_err_t words{};
    refusal_words(ctx, code, text, &words);
    return reply_head(ctx, code, pl_err_msg(&words));
}

int srv_send_refusal(sd_ctx* ctx, const srv_cmd_row* row, int code, const char* text) {
    pl_err_t words{};
    if (code == VERR_NO_MEMORY) refusal_words(ctx, code, text, &words);
    const char* said = code == VERR_NO_MEMORY ? pl_err_msg(&words) : text;
    const bool with_len = row && row->refused_len;
    // The answer and its send are small, and are never refused.
    const mem_acct_served served;
    if (reply_head(ctx, code, said) == 0 && (!with_len || blobmsg_add_u32(&ctx->reply, "len", 0) == 0))
        return srv_reply_send(ctx);
    // Not even that: the reserve, the text cut to what fits beside the
    // fields.
    char cut[SD_REFUSAL_SIZE / 2];
    str_safecopy_trunc(cut, sizeof cut, said);
    blob_buf_t b{};
    b.buf = ctx->refusal;
    b.buflen = sizeof ctx->refusal;
    b.grow = no_growth;
    if (blob_buf_init(&b, BLOBMSG_TYPE_TABLE) != 0 || blobmsg_add_u32(&b, "errno", static_cast<uint32_t>(code)) != 0 ||
        blobmsg_add_string(&b, "errno_str", cut) != 0 || (with_len && blobmsg_add_u32(&b, "len", 0) != 0)) {
        log_error("cmd=[%s] the refusal's answer does not fit its reserve\n", cmd_name(ctx));
        return -1;
    }
    ctx->reply_reserve = 1;
    const auto* root = static_cast<const blob_attr_t*>(b.buf);
    return kxsd_send_request(ctx, root, static_cast<int>(blob_pad_len(root)));
}

int srv_refuse_connection(int fd, int code, const char* text) {
    // The frame's head, then the reply's root table: the blob begins 4
    // bytes in, aligned as a blob is.
    alignas(8) uint8_t frame[4 + SD_REFUSAL_SIZE];
    char cut[SD_REFUSAL_SIZE / 2];
    str_safecopy_trunc(cut, sizeof cut, text ? text : "");
    blob_buf_t b{};
    b.buf = frame + 4;
    b.buflen = SD_REFUSAL_SIZE;
    b.grow = no_growth;
    if (blob_buf_init(&b, BLOBMSG_TYPE_TABLE) != 0 || blobmsg_add_u32(&b, "errno", static_cast<uint32_t>(code)) != 0 ||
        blobmsg_add_string(&b, "errno_str", cut) != 0)
        return -1;
    frame[0] = 'K';
    frame[1] = 'X';
    frame[2] = KXP_REPLY_VERSION;
    frame[3] = KXP_REPLY_CODE;
    const size_t len = 4 + blob_pad_len(static_cast<const blob_attr_t*>(b.buf));
    const ssize_t sent = send(fd, frame, len, MSG_DONTWAIT | MSG_NOSIGNAL);
    return sent == static_cast<ssize_t>(len) ? 0 : -1;
}

const blob_attr_t* srv_last_reply(const sd_ctx* ctx) {
    return static_cast<const blob_attr_t*>(ctx->reply_reserve ? static_cast<const void*>(ctx->refusal)
                                                               : ctx->reply.buf);
}

int srv_reply_errno(sd_ctx* ctx, const pl_err_t* err) {
    if (!err) return srv_reply_code(ctx, 0, "");
    char detail[512];
    // A refusal the client caused is named by the request's own line (a
    // warning, summed when it repeats): where it was decided is for the
    // verbose level, so that a flood of refusals adds no line of its own.
    log2_at(srv_client_fault(err->eno) ? LOG_VERB : LOG_DBG, "cmd=[%s] %s", cmd_name(ctx),
            pl_err_cstr(err, detail, sizeof detail));
    const int code = err->eno ? err->eno : VERR_GENERAL;
    return srv_reply_code(ctx, code, err->eno ? pl_err_msg(err) : verr2str(VERR_GENERAL));
}

int srv_reply_send(sd_ctx* ctx) {
    const auto* root = static_cast<const blob_attr_t*>(ctx->reply.buf);
    if (!root) return 8;
    ctx->reply_reserve = 0;
    return kxsd_send_request(ctx, root, static_cast<int>(blob_pad_len(root)));
}

int srv_send_error(sd_ctx* ctx, int code, const char* text) {
    return srv_reply_code(ctx, code, text) == 0 ? srv_reply_send(ctx) : -1;
}

int srv_parse_request(sd_ctx* ctx, blob_attr_t** tb) {
    const srv_cmd_row* row = ctx->cmd;
    const uint8_t* buf = request_buf(ctx);
    if (!row || !buf) return -1;
    const auto* root = reinterpret_cast<const blob_attr_t*>(buf);
    const uint32_t raw = blob_raw_len(root);
    if (raw < 4 || raw > static_cast<uint32_t>(ctx->recv_len)) return -1;
    return blobmsg_parse(row->policy, row->policy_len, tb, blob_data(root), raw - 4);
}

int srv_tracing(const sd_ctx* ctx) {
    return ctx->conf ? ctx->conf->trace_file_access_enable : g_sd_conf.trace_file_access_enable;
}

int srv_client_fault(int code) {
    switch (code) {
    case VERR_INVALID_PARAMETER:
    case VERR_INVALID_MAGIC:
    case VERR_INVALID_HANDLE:
    case VERR_PERMISSION_DENIED:
    case VERR_WRONG_ORDER:
    case VERR_NOT_SUPPORTED:
    case VERR_ACCESS_DENIED:
    case VERR_NOT_FOUND:
    case VERR_FILE_NOT_FOUND:
    case VERR_PATH_NOT_FOUND:
    case VERR_INVALID_NAME:
    case VERR_ALREADY_EXISTS:
    case VERR_FILENAME_TOO_LONG:
    case VERR_EOF:
    case VERR_WRITE_PROTECT:
    case VERR_SHARING_VIOLATION:
    case VERR_INVALID_FILE_HEAD:
    case VERR_INVALID_FILE_DATA:
    // A limit the request would pass: the user's or the session's handles
    // or threads, the descriptors or tasks kept for logins, the ids of the
    // image children.
    case VERR_TRY_AGAIN:
    case VERR_TOO_MANY_OPEN_FILES: return 1;
    default: return 0;
    }
}

int srv_fail_level(int code) { return srv_client_fault(code) ? LOG_WARN : LOG_ERR; }

int srv_fail_code(bool failed, const pl_err_t* err) {
    if (!failed) return 0;
    return err && err->eno ? err->eno : VERR_GENERAL;
}

std::string srv_who(const sd_ctx* ctx, int code) {
    if (code == 0 || !ctx) return {};
    const int eno = errno;  // the lines that name it read errno beside it
    std::string who = " user=[" + (ctx->certified ? str_escape_ctl_str(ctx->user) : std::string()) + "] peer=[" +
                      str_escape_ctl_str(ctx->ip) + "]";
    errno = eno;
    return who;
}

namespace {

// The summary of a user's (or, before a login, a peer's) failed requests;
// the note names the path of the last one (when it named one), a TAB, and
// its peer.
void failed_requests(void*, const log_sum_line_t* s) {
    const std::string who = s->key[0] ? s->key : std::to_string(s->keys) + " other users";
    const char* tab = strchr(s->note, '\t');
    const std::string path = tab ? ": [" + std::string(s->note, static_cast<size_t>(tab - s->note)) + "]" : "";
    log_warn("%s: %u more failed requests in the last %u ms (the last%s from peer=[%s]), not logged one by one\n",
             who.c_str(), s->count, s->span_ms, path.c_str(), tab ? tab + 1 : s->note);
}

log_sum_t* g_request_sum = nullptr;

// The last answer of srv_line_level on this thread. The short log forms
// (log2_at) evaluate their level expression twice, once to test it and
// once to log with it: the second must give the first answer, not count
// the line again. A line is known by its session, the session's replies
// so far (a new request's line comes after another reply) and its code.
struct line_answer {
    const sd_ctx* ctx = nullptr;
    uint64_t replies = 0;
    int code = 0;
    int level = 0;
    int answer = 0;
};
thread_local line_answer t_last_line;

}  // namespace

void srv_refusal_sum_init() {
    if (!g_request_sum) g_request_sum = log_sum_new(failed_requests, nullptr);
}

// The summing stays for the process's life: a session thread that has not
// ended yet (an open that waits for a child) may still count its refusal
// while the server is taken down. What it holds is flushed here.
void srv_refusal_sum_exit() { log_sum_tick(g_request_sum, 1); }

int srv_line_level(const sd_ctx* ctx, int code, int level, const char* path) {
    if (code == 0 || level > static_cast<int>(LOG_WARN) || !ctx || !g_request_sum) return level;
    const uint64_t replies = __atomic_load_n(&ctx->reply_count, __ATOMIC_RELAXED);
    line_answer& last = t_last_line;
    if (last.ctx == ctx && last.replies == replies && last.code == code && last.level == level) return last.answer;
    const int eno = errno;  // the lines that name it read errno beside it
    std::string key, note;
    try {
        key = ctx->certified ? "user=[" + str_escape_ctl_str(ctx->user) + "]"
                             : "peer=[" + str_escape_ctl_str(ctx->ip) + "]";
        // The path as the request's line shows it, its control characters
        // (a TAB among them) escaped.
        note = path ? str_escape_ctl_str(url_safe_text(path).text) + '\t' + ctx->ip : std::string(ctx->ip);
    } catch (...) {
        errno = eno;
        return level;
    }
    const int take = log_sum_take(g_request_sum, key.c_str(), note.c_str());
    errno = eno;
    last = {ctx, replies, code, level, take ? level : static_cast<int>(LOG_VERB)};
    return last.answer;
}

int srv_trace_level_path(const sd_ctx* ctx, int code, uint64_t start, char* time_text, size_t size, const char* path) {
    const int level = srv_trace_level_raw(ctx, code, start, time_text, size);
    const bool quiet = code == VERR_SHARING_VIOLATION || code == VERR_INVALID_NAME || code == VERR_PATH_NOT_FOUND ||
                       code == VERR_FILE_NOT_FOUND;
    return srv_line_level(ctx, code, quiet && !srv_tracing(ctx) ? static_cast<int>(LOG_VERB) : level, path);
}

int srv_trace_level(const sd_ctx* ctx, int code, uint64_t start, char* time_text, size_t size) {
    return srv_line_level(ctx, code, srv_trace_level_raw(ctx, code, start, time_text, size));
}

int srv_trace_level_raw(const sd_ctx* ctx, int code, uint64_t start, char* time_text, size_t size) {
    const int tracing = srv_tracing(ctx);
    uint64_t t = start;
    int level = log_level_by_ret_time(tracing, code != 0, &t, LOG_DBG, LOG_VERB);
    if (level == LOG_ERR && srv_client_fault(code)) level = LOG_WARN;
    // A refusal for memory is said by its answer's own warning line, which
    // names the user and the bound (srv_reply_code).
    if (code == VERR_NO_MEMORY && level <= static_cast<int>(LOG_WARN)) level = LOG_VERB;
    if (!tracing)
        snprintf(time_text, size, "N/A");
    else if (t < 1000)
        snprintf(time_text, size, "%u ms", static_cast<unsigned>(t));
    else
        snprintf(time_text, size, "%0.3f s", static_cast<double>(t) / 1000.0);
    return level;
}
