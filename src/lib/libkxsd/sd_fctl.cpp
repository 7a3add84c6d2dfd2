// Handle control commands.
#define LOG_TAG "sdsrv"

#include "libkxsd/sd_fctl.h"

#include <cstdio>

#include "libkxsd/sd_comm.h"
#include "libkxsd/sd_ctx.h"
#include "libkxsd/sd_vfile.h"
#include "libnet/net_sock.h"
#include "libpal/basic/os_time.h"
#include "libpal/basic/verr.h"
#include "liblog/liblog.h"

// Answers the commands that act on an already open handle: seek, fsync, ftruncate, flock and
// setting times. Each handler fills a fctl_req through begin(), performs its vf_ operation and
// leaves a failure in q.err, which then decides both the trace line and the errno of the reply. A
// failed operation is therefore still answered, while a request that does not parse returns early
// without a reply. Handlers read tb by position, so the entry order of a policy table and the
// indexes in its handler must change together.
const blobmsg_policy_t g_srv_seek_policy[3] = {
    {"fd", BLOBMSG_TYPE_INT64}, {"offset", BLOBMSG_TYPE_INT64}, {"mode", BLOBMSG_TYPE_INT64}};
const blobmsg_policy_t g_srv_fsync_policy[1] = {{"fd", BLOBMSG_TYPE_INT64}};
const blobmsg_policy_t g_srv_ftruncate_policy[2] = {{"fd", BLOBMSG_TYPE_INT64}, {"len", BLOBMSG_TYPE_INT64}};
const blobmsg_policy_t g_srv_flock_policy[4] = {
    {"fd", BLOBMSG_TYPE_INT64}, {"type", BLOBMSG_TYPE_INT32}, {"offset", BLOBMSG_TYPE_INT64}, {"len", BLOBMSG_TYPE_INT64}};
const blobmsg_policy_t g_srv_futime_policy[7] = {
    {"fd", BLOBMSG_TYPE_INT64},          {"time_access", BLOBMSG_TYPE_INT64},    {"time_write", BLOBMSG_TYPE_INT64},
    {"time_create", BLOBMSG_TYPE_INT64}, {"time_access_ns", BLOBMSG_TYPE_INT32}, {"time_write_ns", BLOBMSG_TYPE_INT32},
    {"time_create_ns", BLOBMSG_TYPE_INT32}};

namespace {

constexpr int kLockStepMs = 20;

// One command on a handle: its request fields, the handle and its outcome.
struct fctl_req {
    uint64_t start;
    // Sized for the longest policy table here, the seven futime entries; a longer table needs a
    // larger array.
    blob_attr_t* tb[7];
    uint64_t fd;
    vf_t* h;
    // Handlers zero the struct, so eno stays 0 unless a failure is recorded, and 0 means success
    // to trace() and reply().
    pl_err_t err;
};

// A return of 0 says only that the request parsed. The handle is not tested here, so code that
// reads its members must test it first, as srv_flock does.
int begin(sd_ctx* ctx, fctl_req* q) {
    q->start = os_time_ms();
    const int parsed = srv_parse_request(ctx, q->tb);
    if (parsed != 0) return parsed;
    q->fd = blobmsg_get_u64(q->tb[0]);
    q->h = vf_find(ctx, q->fd);
    return 0;
}

// The handle's error after a negative result r.
void check(fctl_req* q, int64_t r) {
    if (r < 0) vf_vperror(q->h, &q->err);
}

// The trace line under func with the command's own values (extra, each
// followed by a blank); seek logs its successes at verbose level.
void trace(sd_ctx* ctx, const fctl_req* q, const char* func, const char* extra, bool quiet) {
    char tt[32];
    int level = srv_trace_level(ctx, q->err.eno, q->start, tt, sizeof tt);
    if (quiet && level == LOG_DBG) level = LOG_VERB;
    log2_at_func(level, func, "[%s] fd=0x%zx %stime=[%s] eno=%d [%s]%s\n", vf_get_path(q->h), static_cast<size_t>(q->fd),
                 extra, tt, q->err.eno, q->err.eno ? pl_err_msg(&q->err) : "", srv_who(ctx, q->err.eno).c_str());
}

// "errno" and "errno_str" of the outcome; the reply stays open for more
// fields. 0, or 5.
int reply(sd_ctx* ctx, const fctl_req* q) { return srv_reply_errno(ctx, q->err.eno ? &q->err : nullptr) != 0 ? 5 : 0; }

int finish(sd_ctx* ctx, fctl_req* q, const char* func, const char* extra = "") {
    trace(ctx, q, func, extra, false);
    // The trace is already written at this point, so the outcome is logged even when no reply can
    // be built.
    return reply(ctx, q) != 0 ? 5 : srv_reply_send(ctx);
}

// POSIX lets a record lock held elsewhere be reported as either EAGAIN or EACCES, so both count as
// a conflict.
bool lock_conflict(const pl_err_t* err) { return err->eno == VERR_TRY_AGAIN || err->eno == VERR_ACCESS_DENIED; }

// A waiting lock: tries without waiting until the range is free, a failure
// other than a conflict comes, or the session is asked to stop.
int lock_wait(sd_ctx* ctx, fctl_req* q, uint32_t type, uint64_t off, uint64_t len) {
    for (;;) {
        // Adding the no-wait bit keeps the call from blocking, so the stop request below is looked
        // at after each conflict.
        if (vf_flock(q->h, type | OS_FILE_LOCK_NOWAIT, off, len) == 0) return 0;
        vf_vperror(q->h, &q->err);
        if (!lock_conflict(&q->err)) return -1;
        if (net_req_stop_get(&ctx->nc)) {
            PL_ERR_SET(&q->err, VERR_STOPPED, "%s", verr2str(VERR_STOPPED));
            return -1;
        }
        // Without this, a later successful try would return 0 with the old conflict still in err,
        // and the client would be told the lock failed.
        pl_err_clear(&q->err);
        os_msleep(kLockStepMs);
    }
}

}  // namespace

int srv_seek(sd_ctx* ctx) {
    fctl_req q{};
    const int parsed = begin(ctx, &q);
    if (parsed != 0) return parsed;
    const auto off = static_cast<int64_t>(blobmsg_get_u64(q.tb[1]));
    // Only the low 32 bits of the mode count: 0x100000002 becomes 2.
    const auto mode = static_cast<int>(static_cast<uint32_t>(blobmsg_get_u64(q.tb[2])));
    int64_t pos = vf_seek(q.h, off, mode);
    check(&q, pos);
    if (pos < 0) pos = -1;
    char extra[80];
    snprintf(extra, sizeof extra, "offset=%lli mode=0x%x ", static_cast<long long>(off), static_cast<unsigned>(mode));
    trace(ctx, &q, "srv_seek", extra, true);
    // The offset has to go in between reply() and the send, so seek cannot use finish(), which
    // sends at once. A failure travels as -1, all 64 bits set.
    if (reply(ctx, &q) != 0 || blobmsg_add_u64(&ctx->reply, "offset", static_cast<uint64_t>(pos)) != 0) return SRV_HANDLER_UNANSWERED;
    return srv_reply_send(ctx);
}

int srv_fsync(sd_ctx* ctx) {
    fctl_req q{};
    const int parsed = begin(ctx, &q);
    if (parsed != 0) return parsed;
    check(&q, vf_fsync(q.h));
    return finish(ctx, &q, "srv_fsync");
}

int srv_ftruncate(sd_ctx* ctx) {
    fctl_req q{};
    const int parsed = begin(ctx, &q);
    if (parsed != 0) return parsed;
    const uint64_t len = blobmsg_get_u64(q.tb[1]);
    check(&q, vf_ftruncate(q.h, len));
    char extra[40];
    snprintf(extra, sizeof extra, "len=%llu ", static_cast<unsigned long long>(len));
    return finish(ctx, &q, "srv_ftruncate", extra);
}

int srv_flock(sd_ctx* ctx) {
    fctl_req q{};
    const int parsed = begin(ctx, &q);
    if (parsed != 0) return parsed;
    const uint32_t type = blobmsg_get_u32(q.tb[1]);
    const uint64_t off = blobmsg_get_u64(q.tb[2]);
    const uint64_t len = blobmsg_get_u64(q.tb[3]);
    // The low four bits select the kind of lock and 0x10 forbids waiting: 0x11 gets a single try,
    // and an unlock never enters the retry loop.
    const bool waits = (type & OS_FILE_LOCK_NOWAIT) == 0 && (type & 0xF) != OS_FILE_LOCK_UNLOCK;
    // The result of lock_wait can be dropped because it leaves its failure in q.err.
    if (waits && q.h && q.h->kind == VF_KIND_FILE)
        lock_wait(ctx, &q, type, off, len);
    else
        check(&q, vf_flock(q.h, type, off, len));
    return finish(ctx, &q, "srv_flock");
}

int srv_futime_cmd(sd_ctx* ctx) { return srv_futime3(ctx, 0); }
int srv_futime2_cmd(sd_ctx* ctx) { return srv_futime3(ctx, 1); }

int srv_futime3(sd_ctx* ctx, int with_ns) {
    fctl_req q{};
    const int parsed = begin(ctx, &q);
    if (parsed != 0) return parsed;
    os_file_times_t t{};
    t.access_sec = static_cast<int64_t>(blobmsg_get_u64(q.tb[1]));
    t.write_sec = static_cast<int64_t>(blobmsg_get_u64(q.tb[2]));
    t.create_sec = static_cast<int64_t>(blobmsg_get_u64(q.tb[3]));
    // For plain "futime" the nanosecond fields keep the zeros from t{}, and the last three tb
    // slots are not read.
    if (with_ns) {
        t.access_nsec = static_cast<int32_t>(blobmsg_get_u32(q.tb[4]));
        t.write_nsec = static_cast<int32_t>(blobmsg_get_u32(q.tb[5]));
        t.create_nsec = static_cast<int32_t>(blobmsg_get_u32(q.tb[6]));
    }
    check(&q, vf_futime(q.h, &t));
    return finish(ctx, &q, "srv_futime3");
}
