// Request code 8, "ioctl2": the request, the sub-code table and the session
// control sub-codes 101-107.
#define LOG_TAG "sdsrv"

#include "libkxsd/sd_ioctl2.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "libkxsd/sd_comm.h"
#include "libkxsd/sd_ctx.h"
#include "libpal/basic/verr.h"
#include "libpal/value/str_num.h"
#include "liblog/liblog.h"

const blobmsg_policy_t g_srv_ioctl2_policy[4] = {
    {"fd", BLOBMSG_TYPE_INT64},
    {"cmd", BLOBMSG_TYPE_INT32},
    {"data", BLOBMSG_TYPE_BINARY},
    {"olen", BLOBMSG_TYPE_INT32},
};

namespace {

constexpr const char* kUnsupported = "unsupported commands, please upgrade kxsd to the latest version";

int invalid(sd_ctx* ctx, srv_ioctl2_req* q) {
    PL_ERR_SET(&ctx->err, VERR_INVALID_PARAMETER, "%s", verr2str(VERR_INVALID_PARAMETER));
    q->out_len = 0;
    return -1;
}

// The argument text (up to its NUL or the end of the field) into text; an
// argument that does not fit gives the empty text.
void arg_text(const srv_ioctl2_req* q, char* text, size_t size) {
    const void* nul = memchr(q->data, 0, q->data_len);
    const size_t len = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - q->data) : q->data_len;
    if (len >= size) {
        text[0] = 0;
        return;
    }
    memcpy(text, q->data, len);
    text[len] = 0;
}

// The argument as a session id (not a number: 0).
uint64_t arg_id(const srv_ioctl2_req* q) {
    char text[32];
    arg_text(q, text, sizeof text);
    return str_ato64u(text);
}

// Text output with its NUL; an output buffer too small for it (none
// included) answers -2.
int out_text(sd_ctx* ctx, srv_ioctl2_req* q, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int out_text(sd_ctx* ctx, srv_ioctl2_req* q, const char* fmt, ...) {
    char text[64];
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (n < 0 || !q->out || n + 1 > q->olen) return invalid(ctx, q);
    memcpy(q->out, text, static_cast<size_t>(n) + 1);
    q->out_len = n + 1;
    return 0;
}

// ---- session control (101-107)

int set_dispose(sd_ctx* ctx, srv_ioctl2_req* q) {
    char text[32];
    arg_text(q, text, sizeof text);
    ctx_set_dispose(ctx, str_atoi(text));
    q->out_len = 0;
    return 0;
}

int get_ctx_id(sd_ctx* ctx, srv_ioctl2_req* q) {
    return out_text(ctx, q, "%llu", static_cast<unsigned long long>(ctx->id));
}

int get_last_cmd_idx(sd_ctx* ctx, srv_ioctl2_req* q) {
    const uint64_t want = arg_id(q);
    sd_ctx* target = want ? ctx_lookup(ctx, want, nullptr) : ctx;
    if (!target) return invalid(ctx, q);
    const uint64_t count = __atomic_load_n(&target->reply_count, __ATOMIC_RELAXED);
    const uint64_t id = target->id;
    ctx_unpin(ctx, target);
    const int r = out_text(ctx, q, "%llu", static_cast<unsigned long long>(count));
    log_debug("pctx=0x%zx idx=%s\n", static_cast<size_t>(id), r == 0 ? q->out : "");
    return r;
}

// 104 and 105: the kept session is reserved here; srv_ioctl2 hands the
// connection over once the reply is ready. 104 answers olen zero bytes.
int attach(sd_ctx* ctx, srv_ioctl2_req* q) {
    if (srv_attach_ctx_check(ctx, arg_id(q), &q->attach) != 0) {
        q->out_len = 0;
        return -1;
    }
    if (q->out) memset(q->out, 0, static_cast<size_t>(q->olen));
    q->out_len = q->olen;
    return 0;
}

int run_status(sd_ctx* ctx, srv_ioctl2_req* q) {
    int running = 0;
    sd_ctx* target = ctx_lookup(ctx, arg_id(q), &running);
    if (!target) return invalid(ctx, q);
    log_debug("pctx=0x%zx status=%s\n", static_cast<size_t>(target->id), running ? "1" : "0");
    ctx_unpin(ctx, target);
    return out_text(ctx, q, "%d", running ? 1 : 0);
}

int req_stop(sd_ctx* ctx, srv_ioctl2_req* q) {
    sd_ctx* target = ctx_lookup(ctx, arg_id(q), nullptr);
    if (!target) return invalid(ctx, q);
    log_debug("pctx=0x%zx\n", static_cast<size_t>(target->id));
    ctx_req_stop(target, SD_REQ_STOP_CLIENT);
    ctx_unpin(ctx, target);
    q->out_len = 0;
    return 0;
}

constexpr srv_ioctl2_row kRows[] = {
    {KXSD_IOCTL2_SET_DISPOSE, "KXSD_IOCTL2_SET_DISPOSE", set_dispose},
    {KXSD_IOCTL2_GET_CTX_ID, "KXSD_IOCTL2_GET_CTX_ID", get_ctx_id},
    {KXSD_IOCTL2_GET_LAST_CMD_IDX, "KXSD_IOCTL2_GET_LAST_CMD_IDX", get_last_cmd_idx},
    {KXSD_IOCTL2_ATTACH_CTX, "KXSD_IOCTL2_ATTACH_CTX", attach},
    {KXSD_IOCTL2_ATTACH_CTX_REPLY, "KXSD_IOCTL2_ATTACH_CTX_REPLY", attach},
    {KXSD_IOCTL2_CTX_RUN_STATUS, "KXSD_IOCTL2_CTX_RUN_STATUS", run_status},
    {KXSD_IOCTL2_CTX_REQ_STOP, "KXSD_IOCTL2_CTX_REQ_STOP", req_stop},
};

int srv_ioctl3(sd_ctx* ctx, srv_ioctl2_req* q) {
    for (const srv_ioctl2_row& row : kRows)
        if (row.code == q->cmd) return row.proc(ctx, q);
    q->out_len = 0;
    log_error("cmd=%d error: unsupported command\n", static_cast<int>(q->cmd));
    PL_ERR_SET(&ctx->err, VERR_NOT_SUPPORTED, "%s", kUnsupported);
    return -1;
}

// The request's fields; -2 recorded for an "olen" outside 0..SRV_IOCTL2_OLEN_MAX.
int read_request(sd_ctx* ctx, blob_attr_t** tb, srv_ioctl2_req* q) {
    q->fd = static_cast<uint32_t>(blobmsg_get_u64(tb[0]));
    q->cmd = blobmsg_get_u32(tb[1]);
    q->data = static_cast<const uint8_t*>(blobmsg_data(tb[2]));
    q->data_len = static_cast<size_t>(blobmsg_data_len(tb[2]));
    q->olen = static_cast<int32_t>(blobmsg_get_u32(tb[3]));
    if (q->olen >= 0 && q->olen <= SRV_IOCTL2_OLEN_MAX) return 0;
    PL_ERR_SET(&ctx->err, VERR_INVALID_PARAMETER, "olen=%d out of range", q->olen);
    q->olen = 0;
    return -1;
}

}  // namespace

int srv_ioctl2(sd_ctx* ctx) {
    blob_attr_t* tb[4];
    const int parsed = srv_parse_request(ctx, tb);
    if (parsed != 0) {
        log_error("blobmsg_parse failed ret=%d\n", parsed);
        return parsed;
    }
    srv_ioctl2_req q{};
    int ret = read_request(ctx, tb, &q);
    if (ret == 0) {
        if (q.olen > 0 && !(q.out = static_cast<char*>(zcomp_alloc_align_pagesize(&ctx->pack, static_cast<size_t>(q.olen))))) {
            log_debug("sdcomp_alloc_align_pagesize failed\n");
            return 5;
        }
        q.out_len = q.olen;
        ret = srv_ioctl3(ctx, &q);
    }
    if (q.cmd == KXSD_IOCTL2_ATTACH_CTX_REPLY) {  // answers by itself: the kept reply, or nothing
        if (ret == 0) srv_attach_ctx_reply(ctx, q.attach, 1);
        return 0;
    }
    void* data = nullptr;
    if (srv_reply_errno(ctx, ret == 0 ? nullptr : &ctx->err) != 0 ||
        !blobmsg_alloc_binary_buffer(&ctx->reply, "data", static_cast<size_t>(q.out_len), &data)) {
        log_debug("blobmsg_alloc_binary_buffer failed\n");
        if (q.attach) srv_attach_ctx_cancel(ctx, q.attach);
        return 5;
    }
    if (q.out_len > 0) memcpy(data, q.out, static_cast<size_t>(q.out_len));
    if (q.attach) return srv_attach_ctx_reply(ctx, q.attach, 0) == 0 ? 0 : 1;
    return srv_reply_send(ctx);
}
