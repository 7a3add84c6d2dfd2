// Request code 8, "ioctl2": the request, the sub-code table and the session
// control sub-codes 101-107.
#define LOG_TAG "sdsrv"

#include "libkxsd/sd_ioctl2.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "libkxsd/sd_buf.h"
#include "libkxsd/sd_check.h"
#include "libkxsd/sd_comm.h"
#include "libkxsd/sd_conf.h"
#include "libkxsd/sd_comm2.h"
#include "libkxsd/sd_ctx.h"
#include "libkxsd/sd_path.h"
#include "libkxsd/sd_job.h"
#include "libkxsd/sd_rdir.h"
#include "libkxsd/sd_rsync.h"
#include "libkxsd/sd_xreq.h"
#include "libpal/basic/verr.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
#include "libpal/value/str_num.h"
#include "liblog/liblog.h"

// The order of the rows is a contract: read_request picks the parsed fields by index, tb[0] for
// "fd" up to tb[3] for "olen", so a row moved or inserted here must be matched there and in the
// size of tb.
const blobmsg_policy_t g_srv_ioctl2_policy[4] = {
    {"fd", BLOBMSG_TYPE_INT64},
    {"cmd", BLOBMSG_TYPE_INT32},
    {"data", BLOBMSG_TYPE_BINARY},
    {"olen", BLOBMSG_TYPE_INT32},
};

namespace {

constexpr const char* kUnsupported = "unsupported commands, please upgrade kxsd to the latest version";

// Shared ending for a bad argument or an unknown session: records -2 with its standard text,
// empties the output and returns -1, so a handler can end with "return invalid(ctx, q)".
int invalid(sd_ctx* ctx, srv_ioctl2_req* q) {
    return srv_ioctl2_fail(ctx, q, VERR_INVALID_PARAMETER, "%s", verr2str(VERR_INVALID_PARAMETER));
}

// The argument as a session id (not a number: 0).
uint64_t arg_id(const srv_ioctl2_req* q) { return str_ato64u(srv_ioctl2_arg(q).c_str()); }

// The attribute lets the compiler check the arguments against fmt, which is parameter 3, with the
// values starting at 4. It stands on a separate declaration because GCC does not take it after the
// parameter list of a definition.
int out_text(sd_ctx* ctx, srv_ioctl2_req* q, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// For short answers such as numbers: a 64-bit decimal has at most 20 digits, so 64 bytes hold it.
// A longer text would be cut here without an error; the check against the client's olen follows in
// srv_ioctl2_text.
int out_text(sd_ctx* ctx, srv_ioctl2_req* q, const char* fmt, ...) {
    char text[64];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    return srv_ioctl2_text(ctx, q, "%s", text);
}

// ---- configuration (10, 11)

int conf_get(sd_ctx* ctx, srv_ioctl2_req* q) { return srv_conf_get(ctx, q->out, &q->out_len); }

// Answers olen zero bytes (never what an earlier request left in the buffer).
int conf_set(sd_ctx* ctx, srv_ioctl2_req* q) {
    const std::string text = srv_ioctl2_arg(q);
    // Clears the whole output and sets out_len to olen first; srv_conf_set then gets a pointer to
    // out_len and may still change it.
    srv_ioctl2_zero(q, 0);
    return srv_conf_set(ctx, text.c_str(), &q->out_len);
}

// ---- session control (101-107)

int set_dispose(sd_ctx* ctx, srv_ioctl2_req* q) {
    ctx_set_dispose(ctx, str_atoi(srv_ioctl2_arg(q).c_str()));
    q->out_len = 0;
    return 0;
}

// Answers the id of the calling session as decimal text; this is the form that arg_id reads back
// when a client names a session in the other sub-codes.
int get_ctx_id(sd_ctx* ctx, srv_ioctl2_req* q) {
    return out_text(ctx, q, "%llu", static_cast<unsigned long long>(ctx->id));
}

// Answers the reply count of a session as decimal text. An argument of 0, or one that is not a
// number, means the calling session, and only another id goes through ctx_lookup.
int get_last_cmd_idx(sd_ctx* ctx, srv_ioctl2_req* q) {
    const uint64_t want = arg_id(q);
    sd_ctx* target = want ? ctx_lookup(ctx, want, nullptr) : ctx;
    if (!target) return invalid(ctx, q);
    // The atomic load gives an untorn value even if the session's own thread is counting
    // meanwhile. Relaxed order is enough because the number is reported alone and no other data is
    // read on the strength of it.
    const uint64_t count = __atomic_load_n(&target->reply_count, __ATOMIC_RELAXED);
    // The id is copied while the session is still pinned, so that the log line below does not
    // touch target after ctx_unpin.
    const uint64_t id = target->id;
    ctx_unpin(ctx, target);
    const int r = out_text(ctx, q, "%llu", static_cast<unsigned long long>(count));
    log_debug("pctx=0x%zx idx=%s\n", static_cast<size_t>(id), r == 0 ? q->out : "");
    return r;
}

// 104 and 105: the kept session is reserved here; srv_ioctl2 hands the
// connection over once the reply is ready. 104 answers olen zero bytes.
int attach(sd_ctx* ctx, srv_ioctl2_req* q) {
    // On success q->attach holds the reserved session, and srv_ioctl2 must then either hand it
    // over or cancel it. The argument is the decimal id of that session.
    if (srv_attach_ctx_check(ctx, arg_id(q), &q->attach) != 0) {
        q->out_len = 0;
        return -1;
    }
    return srv_ioctl2_zero(q, 0);
}

// Answers "1" or "0" for the session named in the argument. ctx_lookup stores the state in a local
// variable, so the answer can be built after the unpin; it is a snapshot that may be outdated when
// the client reads it.
int run_status(sd_ctx* ctx, srv_ioctl2_req* q) {
    int running = 0;
    sd_ctx* target = ctx_lookup(ctx, arg_id(q), &running);
    if (!target) return invalid(ctx, q);
    log_debug("pctx=0x%zx status=%s\n", static_cast<size_t>(target->id), running ? "1" : "0");
    ctx_unpin(ctx, target);
    return out_text(ctx, q, "%d", running ? 1 : 0);
}

// Passes a stop request to the named session and answers with empty data. The pin is held across
// ctx_req_stop and released only afterwards, since target is not to be used once it is unpinned.
int req_stop(sd_ctx* ctx, srv_ioctl2_req* q) {
    sd_ctx* target = ctx_lookup(ctx, arg_id(q), nullptr);
    if (!target) return invalid(ctx, q);
    log_debug("pctx=0x%zx\n", static_cast<size_t>(target->id));
    ctx_req_stop(target, SD_REQ_STOP_CLIENT);
    ctx_unpin(ctx, target);
    q->out_len = 0;
    return 0;
}

// The table is searched from the top and the first matching code wins, so codes must be unique.
// Several rows may share a handler, which can still tell them apart by q->cmd: attach serves 104
// and 105, and srv_mfile_add_type_list serves a whole group.
constexpr srv_ioctl2_row kRows[] = {
    {KXSD_IOCTL2_CONF_GET, "srv_conf_get", conf_get},
    {KXSD_IOCTL2_CONF_SET, "srv_conf_set", conf_set},
    {KXSD_IOCTL2_VAR_GET, "srv_var_get", srv_var_get},
    {KXSD_IOCTL2_SET_DISPOSE, "KXSD_IOCTL2_SET_DISPOSE", set_dispose},
    {KXSD_IOCTL2_GET_CTX_ID, "KXSD_IOCTL2_GET_CTX_ID", get_ctx_id},
    {KXSD_IOCTL2_GET_LAST_CMD_IDX, "KXSD_IOCTL2_GET_LAST_CMD_IDX", get_last_cmd_idx},
    {KXSD_IOCTL2_ATTACH_CTX, "KXSD_IOCTL2_ATTACH_CTX", attach},
    {KXSD_IOCTL2_ATTACH_CTX_REPLY, "KXSD_IOCTL2_ATTACH_CTX_REPLY", attach},
    {KXSD_IOCTL2_CTX_RUN_STATUS, "KXSD_IOCTL2_CTX_RUN_STATUS", run_status},
    {KXSD_IOCTL2_CTX_REQ_STOP, "KXSD_IOCTL2_CTX_REQ_STOP", req_stop},
    {KXSD_IOCTL2_STATVFS, "srv_statvfs", srv_statvfs},
    {KXSD_IOCTL2_READLINK, "srv_readlink", srv_readlink},
    {KXSD_IOCTL2_LLSXATTR, "srv_llsxattr", srv_llsxattr},
    {KXSD_IOCTL2_LGETXATTR, "srv_lgetxattr", srv_lgetxattr},
    {KXSD_IOCTL2_LRMXATTR, "srv_lrmxattr", srv_lrmxattr},
    {KXSD_IOCTL2_CDIR_MT, "srv_cdir_mt", srv_cdir_mt},
    {KXSD_IOCTL2_REALPATH_MT, "srv_realpath_mt", srv_realpath_mt},
    {KXSD_IOCTL2_UMASK, "srv_umask", srv_umask},
    {KXSD_IOCTL2_GET_CRC32, "srv_get_crc32", srv_get_crc32},
    {KXSD_IOCTL2_SEEKDIR, "srv_seekdir", srv_seekdir},
    {KXSD_IOCTL2_TELLDIR, "srv_telldir", srv_telldir},
    {KXSD_IOCTL2_SMCTL, "smctl_run_cmd", srv_smctl_run_cmd},
    {KXSD_IOCTL2_SHELL_CMD, "srv_run_shell_cmd", srv_run_shell_cmd},
    {KXSD_IOCTL2_QHASH_INIT, "srv_qhash_init", srv_qhash_init},
    {KXSD_IOCTL2_QHASH_CAL, "srv_qhash_cal", srv_qhash_cal},
    {KXSD_IOCTL2_QHASH_GET, "srv_qhash_get", srv_qhash_get},
    {KXSD_IOCTL2_BCOUNT_INIT, "srv_bcount_init", srv_bcount_init},
    {KXSD_IOCTL2_BCOUNT_CAL, "srv_bcount_cal", srv_bcount_cal},
    {KXSD_IOCTL2_PWRITEX_EXEC, "srv_pwritex_exec", srv_pwritex_exec},
    {KXSD_IOCTL2_PWRITEX_INIT, "srv_pwritex_init", srv_pwritex_init},
    {KXSD_IOCTL2_QHASH_MAX, "srv_qhash_max", srv_qhash_max},
    {KXSD_IOCTL2_QHASH_GET_PSTR, "srv_qhash_get_pstr", srv_qhash_get_pstr},
    {KXSD_IOCTL2_CHAIN_READ, "srv_chain_read", srv_chain_read},
    {KXSD_IOCTL2_CHAIN_WRITE, "srv_chain_write", srv_chain_write},
    {KXSD_IOCTL2_LDIRENT, "srv_file_ldirent", srv_file_ldirent},
    {KXSD_IOCTL2_RDIR_OPEN, "srv_rdir_open", srv_rdir_open},
    {KXSD_IOCTL2_RDIR_CLOSE, "srv_rdir_close", srv_rdir_close},
    {KXSD_IOCTL2_RDIR_ENUM_DIR, "srv_rdir_enum_dir", srv_rdir_enum_dir},
    {KXSD_IOCTL2_RDIR_READ, "srv_rdir_read_dlist", srv_rdir_read_dlist},
    {KXSD_IOCTL2_MFILE_OPEN, "srv_mfile_open", srv_mfile_open},
    {KXSD_IOCTL2_MFILE_CLOSE, "srv_mfile_close", srv_mfile_close},
    {KXSD_IOCTL2_MFILE_GET_RET, "srv_mfile_get_list_ret", srv_mfile_get_list_ret},
    {KXSD_IOCTL2_MFILE_READ, "srv_mfile_add_type_list", srv_mfile_add_type_list},
    {KXSD_IOCTL2_MFILE_CREATE_DIR, "srv_mfile_add_type_list", srv_mfile_add_type_list},
    {KXSD_IOCTL2_MFILE_WRITE, "srv_mfile_add_type_list", srv_mfile_add_type_list},
    {KXSD_IOCTL2_MFILE_DEL, "srv_mfile_add_type_list", srv_mfile_add_type_list},
    {KXSD_IOCTL2_MFILE_DEL_DIR_FILES, "srv_mfile_add_type_list", srv_mfile_add_type_list},
    {KXSD_IOCTL2_MFILE_SYNC_INIT, "srv_mfile_add_type_list", srv_mfile_add_type_list},
    {KXSD_IOCTL2_MFILE_HARDLINK, "srv_mfile_add_type_list", srv_mfile_add_type_list},
    {KXSD_IOCTL2_RSYNC_INIT, "srv_rsync_init", srv_rsync_init},
    {KXSD_IOCTL2_RSYNC_EXIT, "srv_rsync_exit", srv_rsync_exit},
    {KXSD_IOCTL2_RSYNC_SIG_OPEN, "srv_rsync_sig_open", srv_rsync_sig_open},
    {KXSD_IOCTL2_RSYNC_SIG_CLOSE, "srv_rsync_sig_close", srv_rsync_sig_close},
    {KXSD_IOCTL2_RSYNC_SIG_READ, "srv_rsync_sig_read", srv_rsync_sig_read},
    {KXSD_IOCTL2_RSYNC_DELTA_OPEN, "srv_rsync_delta_open", srv_rsync_delta_open},
    {KXSD_IOCTL2_RSYNC_DELTA_CLOSE, "srv_rsync_delta_close", srv_rsync_delta_close},
    {KXSD_IOCTL2_RSYNC_DELTA_WRITE, "srv_rsync_delta_write", srv_rsync_delta_write},
    {KXSD_IOCTL2_RSYNC_DELTA_READ, "srv_rsync_delta_read", srv_rsync_delta_read},
    {KXSD_IOCTL2_RSYNC_PATCH_OPEN, "srv_rsync_patch_open", srv_rsync_patch_open},
    {KXSD_IOCTL2_RSYNC_PATCH_CLOSE, "srv_rsync_patch_close", srv_rsync_patch_close},
    {KXSD_IOCTL2_RSYNC_PATCH_WRITE, "srv_rsync_patch_write", srv_rsync_patch_write},
};

// Runs the handler of the sub-code and passes its result on: 0 for success, anything else makes
// srv_ioctl2 report ctx->err, so a failing handler must have filled that in. An unknown code is
// answered as an ordinary error with a hint to upgrade, and the session goes on.
int srv_ioctl3(sd_ctx* ctx, srv_ioctl2_req* q) {
    for (const srv_ioctl2_row& row : kRows)
        if (row.code == q->cmd) return row.proc(ctx, q);
    q->out_len = 0;
    log_warn("cmd=%d error: unsupported command\n", static_cast<int>(q->cmd));
    PL_ERR_SET(&ctx->err, VERR_NOT_SUPPORTED, "%s", kUnsupported);
    return -1;
}

// The request's fields; -2 recorded for an "olen" outside 0..SRV_IOCTL2_OLEN_MAX.
int read_request(sd_ctx* ctx, blob_attr_t** tb, srv_ioctl2_req* q) {
    // Only the low 32 bits of the int64 field are kept.
    q->fd = static_cast<uint32_t>(blobmsg_get_u64(tb[0]));
    // cmd is stored before olen is checked, because srv_ioctl2 looks at it even after a failure: a
    // 105 with a bad olen also ends without an error reply.
    q->cmd = blobmsg_get_u32(tb[1]);
    q->data = static_cast<const uint8_t*>(blobmsg_data(tb[2]));
    q->data_len = static_cast<size_t>(blobmsg_data_len(tb[2]));
    // The unsigned wire value is read as signed, so 0xFFFFFFFF becomes -1 and fails the range
    // check below instead of passing for a huge size.
    q->olen = static_cast<int32_t>(blobmsg_get_u32(tb[3]));
    if (q->olen >= 0 && q->olen <= SRV_IOCTL2_OLEN_MAX) return 0;
    PL_ERR_SET(&ctx->err, VERR_INVALID_PARAMETER, "olen=%d out of range", q->olen);
    q->olen = 0;
    return -1;
}

}  // namespace

// The text is built in a local buffer first, so the arguments may point into ctx->err itself, and
// it is then passed through "%s" so that percent signs in it are not read as formats. Text beyond
// 1023 characters is cut.
int srv_ioctl2_fail(sd_ctx* ctx, srv_ioctl2_req* q, int code, const char* fmt, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    PL_ERR_SET(&ctx->err, code, "%s", text);
    q->out_len = 0;
    return -1;
}

int srv_ioctl2_text(sd_ctx* ctx, srv_ioctl2_req* q, const char* fmt, ...) {
    int n = -1;
    if (q->out) {
        va_list ap;
        va_start(ap, fmt);
        n = vsnprintf(q->out, static_cast<size_t>(q->olen), fmt, ap);
        va_end(ap);
    }
    // vsnprintf returns the full length without the terminator, which must fit too. With olen 8,
    // "1234567" gives n = 7 and passes with out_len 8, while "12345678" gives n = 8 and fails, as
    // 9 > 8. Without a buffer n stays -1, so olen 0 fails as well. A cut text is never sent.
    if (n < 0 || n + 1 > q->olen) {
        if (q->out) q->out[0] = 0;
        return srv_ioctl2_fail(ctx, q, VERR_INVALID_PARAMETER, "%s", verr2str(VERR_INVALID_PARAMETER));
    }
    q->out_len = n + 1;
    return 0;
}

std::string srv_ioctl2_arg(const srv_ioctl2_req* q) {
    const auto* data = reinterpret_cast<const char*>(q->data);
    // The field need not end in a zero byte: the copy stops at the first one or at data_len,
    // whichever comes first. Five bytes "12", zero, "xx" give "12".
    return std::string(data, strnlen(data, q->data_len));
}

// Gives the argument as a writable C string without copying it. That is possible only if a zero
// byte lies inside the field; otherwise the result is null, and the caller must check for it
// before using the text.
char* srv_ioctl2_arg_in_place(srv_ioctl2_req* q) {
    // The field lies in the session's request buffer, which this request
    // alone uses until its reply is sent.
    auto* data = const_cast<char*>(reinterpret_cast<const char*>(q->data));
    return data && memchr(data, '\0', q->data_len) ? data : nullptr;
}

// Clears the output from offset "from" to its end and makes the answer exactly olen bytes long.
// With olen 16 and from 5, bytes 5 to 15 become zero and out_len is 16. It returns 0, so a handler
// can end with it.
int srv_ioctl2_zero(srv_ioctl2_req* q, size_t from) {
    if (q->out && from < static_cast<size_t>(q->olen)) memset(q->out + from, 0, static_cast<size_t>(q->olen) - from);
    q->out_len = q->olen;
    return 0;
}

// Turns a path argument into a judged path. A text that does not fit PL_PATH_MAX is refused rather
// than cut, since a cut path could name another file. sd_path_resolve records its own error in
// ctx->err, so only the output length is reset here. After false the handler just returns -1.
bool srv_ioctl2_path(sd_ctx* ctx, srv_ioctl2_req* q, const std::string& text, int flags, sd_path* judged) {
    char path[PL_PATH_MAX];
    if (str_safecopy(path, sizeof path, text.c_str()) != 0) {
        srv_ioctl2_fail(ctx, q, VERR_INVALID_NAME, "%s", verr2str(VERR_INVALID_NAME));
        return false;
    }
    if (sd_path_resolve(ctx, path, flags, judged, &ctx->err)) return true;
    q->out_len = 0;
    return false;
}

int srv_ioctl2(sd_ctx* ctx) {
    blob_attr_t* tb[4];
    const int parsed = srv_parse_request(ctx, tb);
    if (parsed != 0) {
        log_warn("blobmsg_parse failed ret=%d\n", parsed);
        return parsed;
    }
    // The zeroed start matters: later steps take a null out as "no buffer", a null attach as "no
    // hand-over", and out_len 0 as the empty data of a request refused by read_request.
    srv_ioctl2_req q{};
    int ret = read_request(ctx, tb, &q);
    if (ret == 0) {
        // With olen 0 no buffer is taken and q.out stays null, so handlers must test it before
        // writing.
        if (q.olen > 0 && !(q.out = static_cast<char*>(srv_work_buf(ctx, static_cast<size_t>(q.olen))))) {
            log_debug("sdcomp_alloc_align_pagesize failed\n");
            return SRV_HANDLER_UNANSWERED;
        }
        // The default answer is olen bytes; a handler changes out_len when its answer has another
        // length.
        q.out_len = q.olen;
        ret = srv_ioctl3(ctx, &q);
    }
    if (q.cmd == KXSD_IOCTL2_ATTACH_CTX_REPLY) {  // answers by itself: the kept reply, or nothing
        if (ret == 0) srv_attach_ctx_reply(ctx, q.attach, 1);
        return 0;
    }
    void* data = nullptr;
    // A failed sub-command is still a normal reply: errno first, then a "data" field of out_len
    // bytes that is reserved inside the reply and filled in place below.
    if (srv_reply_errno(ctx, ret == 0 ? nullptr : &ctx->err) != 0 ||
        !blobmsg_alloc_binary_buffer(&ctx->reply, "data", static_cast<size_t>(q.out_len), &data)) {
        log_debug("blobmsg_alloc_binary_buffer failed\n");
        // The session reserved by attach must be given back here, as no reply will hand it over.
        if (q.attach) srv_attach_ctx_cancel(ctx, q.attach);
        return SRV_HANDLER_UNANSWERED;
    }
    // Output past the buffer (a size query with "olen" 0) travels as zeros.
    const size_t have = q.out ? static_cast<size_t>(std::min(q.out_len, q.olen)) : 0;
    // For a size query with olen 0 and a handler that sets out_len to 100, have is 0 and 100 zero
    // bytes go out, so the client learns the size from the length of the field.
    if (have) memcpy(data, q.out, have);
    if (static_cast<size_t>(q.out_len) > have) memset(static_cast<uint8_t*>(data) + have, 0, static_cast<size_t>(q.out_len) - have);
    // For 104 the finished reply goes out through the hand-over instead of srv_reply_send; a
    // failed hand-over returns 1.
    if (q.attach) return srv_attach_ctx_reply(ctx, q.attach, 0) == 0 ? 0 : 1;
    return srv_reply_send(ctx);
}
