// The write commands.
#define LOG_TAG "sdsrv"

#include "libkxsd/sd_write.h"

#include <cstdio>

#include "libkxsd/sd_buf.h"
#include "libkxsd/sd_check.h"
#include "libkxsd/sd_comm.h"
#include "libkxsd/sd_ctx.h"
#include "libkxsd/sd_read.h"
#include "libkxsd/sd_vfile.h"
#include "libpack/zcomp.h"
#include "libpal/basic/os_time.h"
#include "libpal/basic/verr.h"
#include "liblog/liblog.h"

// Runs the three write commands: parse the request, find the handle, check the length, write, log
// one trace line, then reply. The two commands that carry data share srv_pwrite, while the pattern
// command hands the work to pwritex_pwrite, which comes back through two callbacks into the handle
// layer. Failures gather in a local err that feeds both the trace line and the reply, so the
// handle's own error is copied into it right after the failed write. The session's pack context,
// work buffer and pattern state are reused from one request to the next.
const blobmsg_policy_t g_srv_write_policy[4] = {
    {"fd", BLOBMSG_TYPE_INT64}, {"flags", BLOBMSG_TYPE_INT32}, {"len", BLOBMSG_TYPE_INT32}, {"data", BLOBMSG_TYPE_BINARY}};
const blobmsg_policy_t g_srv_pwrite_policy[5] = {{"fd", BLOBMSG_TYPE_INT64},
                                                 {"flags", BLOBMSG_TYPE_INT32},
                                                 {"len", BLOBMSG_TYPE_INT32},
                                                 {"offset", BLOBMSG_TYPE_INT64},
                                                 {"data", BLOBMSG_TYPE_BINARY}};
const blobmsg_policy_t g_srv_pwritx_policy[4] = {
    {"fd", BLOBMSG_TYPE_INT64}, {"mode", BLOBMSG_TYPE_INT32}, {"len", BLOBMSG_TYPE_INT32}, {"offset", BLOBMSG_TYPE_INT64}};

namespace {

// Must pass before len is widened to size_t: a wire value of 0xFFFFFFFF reads as -1 here and is
// refused, where the cast would make it huge. Zero is accepted.
bool len_ok(int32_t len, pl_err_t* err) {
    if (len >= 0 && len <= SRV_XFER_MAX) return true;
    log_warn("len=%d out of range 0..%d\n", len, SRV_XFER_MAX);
    PL_ERR_SET(err, VERR_INVALID_PARAMETER, "%s", verr2str(VERR_INVALID_PARAMETER));
    return false;
}

// The unpacked bytes of "data": with the "none" codec the field itself,
// else the pack context's work buffer. NULL when they are not exactly len
// bytes or the session has no codec, or (*no_memory set) when no work
// buffer could be had.
const void* unpack_data(sd_ctx* ctx, const blob_attr_t* attr, int32_t len, bool* no_memory) {
    const void* src = blobmsg_data(attr);
    const auto n = static_cast<size_t>(blobmsg_data_len(attr));
    const zcomp_ctx_t* pack = &ctx->pack;
    // No copy is made here: the result points into the request message and lives only as long as
    // it does. The sizes must match exactly, so len=4096 with 4095 bytes of data gives NULL.
    if (pack->inst && pack->inst->codec == &g_zcomp_none) return n == static_cast<size_t>(len) ? src : nullptr;
    void* out = nullptr;
    // The work buffer, lent for this request when it is large.
    if (!srv_work_buf(ctx, static_cast<size_t>(len))) {
        *no_memory = true;
        return nullptr;
    }
    return zcomp_unpack2_ex(&ctx->pack, src, n, &out, static_cast<size_t>(len)) == 0 ? out : nullptr;
}

// The error fields go in before "len", and a result of -1 travels as 0xFFFFFFFF because the field
// is unsigned. A reply that cannot be built is not sent; the caller is told so instead.
int reply_len(sd_ctx* ctx, const pl_err_t* err, int64_t result) {
    if (srv_reply_errno(ctx, err->eno ? err : nullptr) != 0 ||
        blobmsg_add_u32(&ctx->reply, "len", static_cast<uint32_t>(result)) != 0)
        return SRV_HANDLER_UNANSWERED;
    return srv_reply_send(ctx);
}

// Fits vf_pwrite to the callback type, with the handle passed as an opaque pointer. Pattern blocks
// therefore go through the same write guard and memory check as data sent by a client.
int64_t pattern_pwrite(void* h, const void* buf, size_t len, uint64_t off) {
    return vf_pwrite(static_cast<vf_t*>(h), buf, len, off);
}
int pattern_vperror(void* h, pl_err_t* errp) { return vf_vperror(static_cast<vf_t*>(h), errp); }

}  // namespace

int srv_write_cmd(sd_ctx* ctx) { return srv_pwrite(ctx, g_srv_write_policy, 4, 0); }
int srv_pwrite_cmd(sd_ctx* ctx) { return srv_pwrite(ctx, g_srv_pwrite_policy, 5, 1); }

// The write right was checked by the gate before the handler runs.
int srv_pwrite(sd_ctx* ctx, const blobmsg_policy_t*, int count, int with_offset) {
    const uint64_t start = os_time_ms();
    blob_attr_t* tb[5];
    const int parsed = srv_parse_request(ctx, tb);
    if (parsed != 0) return parsed;
    const uint64_t fd = blobmsg_get_u64(tb[0]);
    const uint32_t flags = blobmsg_get_u32(tb[1]);
    const auto len = static_cast<int32_t>(blobmsg_get_u32(tb[2]));
    // Without an offset tb[3] holds the data field, so it must not be read as a number. For the
    // same reason data is taken from the last slot: 3 for write, 4 for pwrite.
    const int64_t offset = with_offset ? static_cast<int64_t>(blobmsg_get_u64(tb[3])) : 0;
    const blob_attr_t* data = tb[count - 1];
    pl_err_t err{};
    // A NULL handle is carried on rather than refused here: the write then gives -1 and vf_vperror
    // fills err with -4, so a stale fd still gets a normal reply.
    vf_t* h = vf_find(ctx, fd);
    int64_t result = -1;
    if (len_ok(len, &err)) {
        bool no_memory = false;
        const void* buf = unpack_data(ctx, data, len, &no_memory);
        // No work buffer: answered -8 as any request without memory for its
        // work area (the caller sends it).
        if (!buf && no_memory) return SRV_HANDLER_UNANSWERED;
        if (!buf) {
            log_debug("fd=0x%zx len=%d p_len=%d: data does not unpack\n", static_cast<size_t>(fd), len,
                      blobmsg_data_len(data));
            return -1;
        }
        const auto n = static_cast<size_t>(len);
        result = with_offset ? vf_pwrite(h, buf, n, static_cast<uint64_t>(offset)) : vf_write(h, buf, n);
        if (result < 0) {
            vf_vperror(h, &err);
            result = -1;
        }
    }
    char tt[32], where[40] = "";
    int level = srv_trace_level(ctx, err.eno, start, tt, sizeof tt);
    // A success that took under 3000 ms drops from debug to verbose; at 3000 ms or more it keeps
    // its level, so slow writes stay visible.
    if (level == LOG_DBG && !err.eno && os_time_ms() - start < 3000) level = LOG_VERB;
    if (with_offset) snprintf(where, sizeof where, "offset=%lli ", static_cast<long long>(offset));
    log2_at_func(level, with_offset ? "srv_pwrite" : "srv_write",
                 "[%s] fd=0x%zx %sflag=0x%x len=%d ret=%d time=[%s] eno=%d [%s]%s\n", vf_get_path(h),
                 static_cast<size_t>(fd), where, flags, len, static_cast<int>(result), tt, err.eno,
                 err.eno ? pl_err_msg(&err) : "", srv_who(ctx, err.eno).c_str());
    const int sent = reply_len(ctx, &err, result);
    // Charged after the reply, and by the packed size rather than len: 1 MiB that arrived as 10
    // KiB counts as 10 KiB. Failed writes that were answered are charged too.
    srv_speed_limit(ctx, static_cast<uint64_t>(blobmsg_data_len(data)), 0);
    return sent;
}

int srv_pwritex(sd_ctx* ctx) {
    const uint64_t start = os_time_ms();
    blob_attr_t* tb[4];
    const int parsed = srv_parse_request(ctx, tb);
    if (parsed != 0) return parsed;
    const uint64_t fd = blobmsg_get_u64(tb[0]);
    const auto mode = static_cast<int32_t>(blobmsg_get_u32(tb[1]));
    const auto len = static_cast<int32_t>(blobmsg_get_u32(tb[2]));
    const auto offset = static_cast<int64_t>(blobmsg_get_u64(tb[3]));
    pl_err_t err{};
    vf_t* h = vf_find(ctx, fd);
    int64_t result = -1;
    if (mode < 0 || mode > PWRITEX_RANDOM) {
        log_warn("mode=%d out of range 0..%d\n", mode, PWRITEX_RANDOM);
        PL_ERR_SET(&err, VERR_INVALID_PARAMETER, "%s", verr2str(VERR_INVALID_PARAMETER));
    } else if (len_ok(len, &err)) {
        pwritex_t* px = &ctx->px;
        px->pwrite = pattern_pwrite;
        px->vperror = pattern_vperror;
        px->errp = &err;
        result = pwritex_pwrite(px, h, mode, static_cast<uint32_t>(len), offset);
        // px belongs to the session and outlives this call, while err is on the stack, so the
        // pointer must not stay behind.
        px->errp = nullptr;
        if (result < 0) {
            // An error already put into err by the pattern writer wins; the handle's error is
            // fetched only when there is none.
            if (!err.eno) vf_vperror(h, &err);
            result = -1;
        }
    }
    char tt[32];
    int level = srv_trace_level(ctx, err.eno, start, tt, sizeof tt);
    if (level == LOG_VERB && !err.eno) level = LOG_DBG;
    log2_at(level, "[%s] fd=0x%zx mode=0x%x len=%d time=[%s] eno=%d [%s]%s\n", vf_get_path(h), static_cast<size_t>(fd),
            static_cast<unsigned>(mode), len, tt, err.eno, err.eno ? pl_err_msg(&err) : "", srv_who(ctx, err.eno).c_str());
    return reply_len(ctx, &err, result);
}
