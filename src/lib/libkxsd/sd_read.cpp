// The read commands.
#define LOG_TAG "sdsrv"

#include "libkxsd/sd_read.h"

#include <cstdio>

#include "libkxsd/sd_buf.h"
#include "libkxsd/sd_check.h"
#include "libkxsd/sd_comm.h"
#include "libkxsd/sd_ctx.h"
#include "libkxsd/sd_vfile.h"
#include "libpack/zcomp.h"
#include "libpal/basic/os_time.h"
#include "libpal/basic/verr.h"
#include "liblog/liblog.h"

// Answers a session's read requests, at the handle's own position or at a given offset, with one
// shared routine behind both commands. A request is parsed, its length checked and its handle
// looked up; then the reply is opened with a "data" field large enough for the worst case, filled,
// and only afterwards given its real length and size. A bad length or a failed read still sends a
// reply, with the error and no data, while failures of parsing, packing or memory return early
// without sending one here.
const blobmsg_policy_t g_srv_read_policy[2] = {{"fd", BLOBMSG_TYPE_INT64}, {"len", BLOBMSG_TYPE_INT32}};
const blobmsg_policy_t g_srv_pread_policy[3] = {
    {"fd", BLOBMSG_TYPE_INT64}, {"len", BLOBMSG_TYPE_INT32}, {"offset", BLOBMSG_TYPE_INT64}};

namespace {

// One request on its way through srv_read_imp. A nonzero err.eno also steers the flow: set before
// the read, it makes the read be skipped and the error reply be built.
struct read_req {
    vf_t* h;
    int32_t len;
    int64_t offset;
    int with_offset;
    pl_err_t err;
};

// The reply up to an empty "data" field of room bytes: "errno" and
// "errno_str" of err (none: success), "len" 0 (rewritten by set_len) and
// "flags" 0. The field's value, or NULL (logged).
void* start_reply(sd_ctx* ctx, const pl_err_t* err, size_t room, blob_attr_t** attr) {
    void* data = nullptr;
    // The order of these calls fixes the field order that set_len counts on.
    if (srv_reply_errno(ctx, err) != 0 || blobmsg_add_u32(&ctx->reply, "len", 0) != 0 ||
        blobmsg_add_u32(&ctx->reply, "flags", 0) != 0 ||
        !(*attr = blobmsg_alloc_binary_buffer(&ctx->reply, "data", room, &data))) {
        log_debug("blobmsg_alloc_binary_buffer failed\n");
        return nullptr;
    }
    return data;
}

// The value of "len", the third field of the reply (after "errno" and
// "errno_str").
void set_len(sd_ctx* ctx, int64_t count) {
    blob_attr_t* a = static_cast<blob_attr_t*>(blob_data(ctx->reply.head));
    // Found by position, so a field added ahead of "len" in start_reply must be counted here too.
    a = blob_next(blob_next(a));
    auto* v = static_cast<uint8_t*>(blobmsg_data(a));
    const auto n = static_cast<uint32_t>(count);
    // Highest byte first, whatever the host's order: 70000 (0x00011170) is stored as 00 01 11 70.
    v[0] = static_cast<uint8_t>(n >> 24);
    v[1] = static_cast<uint8_t>(n >> 16);
    v[2] = static_cast<uint8_t>(n >> 8);
    v[3] = static_cast<uint8_t>(n);
}

int64_t read_into(read_req* q, void* buf) {
    const auto n = static_cast<size_t>(q->len);
    const int64_t r = q->with_offset ? vf_pread(q->h, buf, n, static_cast<uint64_t>(q->offset)) : vf_read(q->h, buf, n);
    if (r < 0) vf_vperror(q->h, &q->err);
    return r;
}

}  // namespace

int srv_read_cmd(sd_ctx* ctx) { return srv_read_imp(ctx, g_srv_read_policy, 2, 0); }
int srv_pread_cmd(sd_ctx* ctx) { return srv_read_imp(ctx, g_srv_pread_policy, 3, 1); }

// With the "none" codec the bytes are read straight into the reply;
// otherwise into the work buffer and packed from there into the reply.
int srv_read_imp(sd_ctx* ctx, const blobmsg_policy_t*, int, int with_offset) {
    const uint64_t start = os_time_ms();
    // Sized for the larger policy; tb[2] is read only when the command carries an offset.
    blob_attr_t* tb[3];
    const int parsed = srv_parse_request(ctx, tb);
    if (parsed != 0) {
        log_debug("blobmsg_parse failed\n");
        return parsed;
    }
    read_req q{};
    const uint64_t fd = blobmsg_get_u64(tb[0]);
    q.h = vf_find(ctx, fd);
    q.len = static_cast<int32_t>(blobmsg_get_u32(tb[1]));
    q.offset = with_offset ? static_cast<int64_t>(blobmsg_get_u64(tb[2])) : 0;
    q.with_offset = with_offset;
    zcomp_ctx_t* pack = &ctx->pack;
    if (!pack->inst) {
        log_debug("sdcomp_pack failed\n");
        return 7;
    }
    // The length arrives unsigned, so 0xFFFFFFFF has become -1 by now and is refused here. Zeroing
    // it keeps the buffer sizes below harmless while err carries the refusal to the error reply.
    if (q.len < 0 || q.len > SRV_XFER_MAX) {
        log_warn("len=%d out of range 0..%d\n", q.len, SRV_XFER_MAX);
        PL_ERR_SET(&q.err, VERR_INVALID_PARAMETER, "%s", verr2str(VERR_INVALID_PARAMETER));
        q.len = 0;
    }
    const bool plain = pack->inst->codec == &g_zcomp_none;
    void* work = nullptr;
    if (!plain && q.len > 0 && !(work = srv_work_buf(ctx, static_cast<size_t>(q.len)))) {
        log_debug("sdcomp_alloc_align_pagesize len=%u failed\n", static_cast<unsigned>(q.len));
        return SRV_HANDLER_UNANSWERED;
    }
    // Packed data can outgrow its input, so a codec gets its bound for the full requested length,
    // which also covers a shorter read.
    const size_t room = plain ? static_cast<size_t>(q.len) : zcomp_bound(static_cast<size_t>(q.len));
    blob_attr_t* attr = nullptr;
    void* data = q.err.eno ? nullptr : start_reply(ctx, nullptr, room, &attr);
    if (!q.err.eno && !data) return SRV_HANDLER_UNANSWERED;
    int64_t count = q.err.eno ? -1 : read_into(&q, plain ? data : work);
    int64_t packed = 0;
    if (count < 0) {
        count = 0;
        // Reached for a refused length and for a failed read; in the latter case a success reply
        // was already begun, and the error one takes its place.
        if (!start_reply(ctx, &q.err, 0, &attr)) return SRV_HANDLER_UNANSWERED;
    } else if (count > 0) {
        packed = plain ? count : zcomp_pack_ex(pack, work, static_cast<size_t>(count), data, room);
        if (packed < 0) {
            log_debug("sdcomp_pack failed\n");
            return 7;
        }
    }
    // "len" tells the bytes read, the "data" size the bytes after packing: 4096 read and packed to
    // 1000 gives len 4096 with 1000 bytes of data.
    set_len(ctx, count);
    blobmsg_add_binary_buffer(&ctx->reply, attr, static_cast<size_t>(packed));
    char tt[32], where[40] = "";
    int level = srv_trace_level(ctx, q.err.eno, start, tt, sizeof tt);
    // Successful reads that took under 3000 ms drop one step to verbose; failures and slow reads
    // keep their level.
    if (level == LOG_DBG && !q.err.eno && os_time_ms() - start < 3000) level = LOG_VERB;
    if (with_offset) snprintf(where, sizeof where, "offset=%lli ", static_cast<long long>(q.offset));
    log2_at_func(level, with_offset ? "srv_pread" : "srv_read",
                 "[%s] fd=0x%zx %slen=%d r_len=%d p_len=%d time=[%s] eno=%d [%s]\n", vf_get_path(q.h),
                 static_cast<size_t>(fd), where, q.len, static_cast<int>(count), static_cast<int>(packed), tt,
                 q.err.eno, q.err.eno ? pl_err_msg(&q.err) : "");
    const int sent = srv_reply_send(ctx);
    // Counts the packed bytes, not those read, and only once the reply was sent.
    if (packed > 0 && sent == 0) srv_speed_limit(ctx, static_cast<uint64_t>(packed), 1);
    return sent;
}
