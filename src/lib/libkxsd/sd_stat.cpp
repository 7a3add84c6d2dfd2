// The status commands.
#define LOG_TAG "sdsrv"

#include "libkxsd/sd_stat.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include "libkxsd/sd_check.h"
#include "libkxsd/sd_comm.h"
#include "libkxsd/sd_ctx.h"
#include "libkxsd/sd_path.h"
#include "libkxsd/sd_vfile.h"
#include "liblsblk/lsblk.h"
#include "libpal/basic/os_time.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/verr.h"
#include "libpal/os/posix/os_dev_info.h"
#include "libpal/os/posix/os_file_stat.h"
#include "libpal/os/posix/os_xattr.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_url.h"
#include "liblog/liblog.h"

// Answers the status requests of a session. A handler that takes a body parses it first and
// returns the parse result without a reply when that fails; it then asks the file system or an
// open handle, logs one line and sends one reply. The path commands go through check_path and work
// on the judged path it returns, with the error kept in ctx->err, while the handle commands find
// their handle with request_handle and keep the error in a local. A failed query has its result
// zeroed before the reply is built, so the reply carries the same fields either way and the client
// tells the cases apart by "errno".
const blobmsg_policy_t g_srv_path_policy[1] = {{"path", BLOBMSG_TYPE_STRING}};
const blobmsg_policy_t g_srv_fd_policy[1] = {{"fd", BLOBMSG_TYPE_INT64}};
// The handler reads the parsed fields by position, tb[0] for "path" up to tb[4] for "data", so a
// change of the order here must be made in srv_lsetxattr too.
const blobmsg_policy_t g_srv_lsetxattr_policy[5] = {
    {"path", BLOBMSG_TYPE_STRING}, {"name", BLOBMSG_TYPE_STRING}, {"flags", BLOBMSG_TYPE_INT32},
    {"len", BLOBMSG_TYPE_INT32},   {"data", BLOBMSG_TYPE_BINARY},
};

namespace {

// The path of a request into path (PL_PATH_MAX bytes); a longer one gives
// -104 in errp.
bool copy_path(char* path, const blob_attr_t* attr, pl_err_t* errp) {
    if (str_safecopy(path, PL_PATH_MAX, blobmsg_get_string(attr)) == 0) return true;
    PL_ERR_SET(errp, VERR_INVALID_NAME, "%s", verr2str(VERR_INVALID_NAME));
    return false;
}

// The path check (check flags) into errp; on success judged holds what the
// operation is to use.
bool check_path(sd_ctx* ctx, const blob_attr_t* attr, int flags, char* path, sd_path* judged, pl_err_t* errp) {
    // The error is cleared first because the callers take errp->eno as the verdict of the whole
    // request. The copy must precede the resolve, which works on path, and the callers also print
    // path after a refusal.
    pl_err_clear(errp);
    return copy_path(path, attr, errp) && sd_path_resolve(ctx, path, flags, judged, errp);
}

// "errno_str" of the commands that send the empty text on success.
const char* message(const pl_err_t* err) { return err->eno ? pl_err_msg(err) : ""; }

// built is the combined result of the field additions. One failed addition is enough to hold the
// reply back, so a client never gets one that lacks fields; the handler then returns 5.
int send_or_5(sd_ctx* ctx, int built) { return built == 0 ? srv_reply_send(ctx) : 5; }

// The file or device handle of the request's "fd" (NULL when the session
// has none); false with *parsed set when the body did not parse.
bool request_handle(sd_ctx* ctx, int* parsed, uint64_t* fd, vf_t** h) {
    blob_attr_t* tb[1];
    // The parse result goes out through parsed so that the handler can return it unchanged. On
    // this path fd and h are not set and must not be read.
    if ((*parsed = srv_parse_request(ctx, tb)) != 0) return false;
    *fd = blobmsg_get_u64(tb[0]);
    *h = vf_find(ctx, *fd);
    return true;
}

}  // namespace

int srv_stat_reply(sd_ctx* ctx, int code, const pl_stat_t* st, int long_form) {
    blob_buf_t* b = &ctx->reply;
    int r = srv_reply_code(ctx, code, verr2str(code));
    // Every addition runs and ORs its result into r, so a failure anywhere leaves r nonzero for
    // the one test at the end.
    const auto u32 = [&](const char* name, uint32_t v) { r |= blobmsg_add_u32(b, name, v); };
    const auto u64 = [&](const char* name, uint64_t v) { r |= blobmsg_add_u64(b, name, v); };
    // Nothing has been sent at this point, so this result lets srv_call_handler answer the request
    // with the error reply -8.
    if (r != 0) return SRV_HANDLER_UNANSWERED;
    u32("type", st->type);
    u32("attrib_mode", st->attrib_mode);
    u32("uid", st->uid);
    u32("gid", st->gid);
    u64("len", st->len);
    // The times travel as unsigned 64-bit values. A negative one keeps its bit pattern, -1 going
    // out as 18446744073709551615, and the receiver has to cast it back.
    u64("time_access", static_cast<uint64_t>(st->time_access));
    u64("time_write", static_cast<uint64_t>(st->time_write));
    u64("time_create", static_cast<uint64_t>(st->time_create));
    if (long_form) {
        u32("time_access_ns", st->time_access_ns);
        u32("time_write_ns", st->time_write_ns);
        u32("time_create_ns", st->time_create_ns);
        u64("st_nlink", st->st_nlink);
        u64("st_dev", st->st_dev);
        u64("st_rdev", st->st_rdev);
        u64("st_ino", st->st_ino);
        u64("st_blksize", static_cast<uint64_t>(st->st_blksize));
        u64("st_blocks", st->st_blocks);
    }
    return send_or_5(ctx, r);
}

int srv_stat3(sd_ctx* ctx, int no_follow, int long_form) {
    const uint64_t start = os_time_ms();
    blob_attr_t* tb[1];
    const int parsed = srv_parse_request(ctx, tb);
    if (parsed != 0) return parsed;
    pl_stat_t st{};
    char path[PL_PATH_MAX];
    sd_path judged;
    // The check and the query must agree on the last link: SD_CHECK_LINK goes with os_lstat, the
    // plain check with os_stat. Otherwise one object would be judged and another one reported.
    const int flags = SD_CHECK_PATH | (no_follow ? SD_CHECK_LINK : 0);
    if (check_path(ctx, tb[0], flags, path, &judged, &ctx->err) &&
        (no_follow ? os_lstat(judged.use, &st) : os_stat(judged.use, &st)) != 0) {
        // Reached only when the check passed and the query failed. After a refused check st still
        // has its initial zeros and ctx->err already holds the reason.
        st = pl_stat_t{};
        vf_record_errno(&ctx->err, no_follow ? "srv_lstat" : "srv_stat");
    }
    char tt[32];
    // srv_trace_level_path fills tt while it picks the level. The string of srv_who is a temporary
    // that lives until the end of this statement, so its c_str() must not be kept for later.
    log2_at(srv_trace_level_path(ctx, ctx->err.eno, start, tt, sizeof tt, path), "[%s] time=[%s] eno=%d [%s]%s\n",
            url_safe_text(path).text, tt, ctx->err.eno, pl_err_msg(&ctx->err), srv_who(ctx, ctx->err.eno).c_str());
    // The reply's text is derived from the code alone; the fuller message in ctx->err goes to the
    // log line only.
    return srv_stat_reply(ctx, ctx->err.eno, &st, long_form);
}

int srv_stat_cmd(sd_ctx* ctx) { return srv_stat3(ctx, 0, 0); }
int srv_stat2_cmd(sd_ctx* ctx) { return srv_stat3(ctx, 0, 1); }
int srv_lstat2_cmd(sd_ctx* ctx) { return srv_stat3(ctx, 1, 1); }

int srv_fstat(sd_ctx* ctx, int long_form) {
    const uint64_t start = os_time_ms();
    int parsed;
    uint64_t fd;
    vf_t* h;
    if (!request_handle(ctx, &parsed, &fd, &h)) return parsed;
    pl_err_t err{};
    pl_stat_t st{};
    // The error comes from the handle into the local err, which then serves the level, the log
    // line and the reply; ctx->err is not used here.
    if (vf_fstat(h, &st) < 0) {
        st = pl_stat_t{};
        vf_vperror(h, &err);
    }
    char tt[32];
    log2_at(srv_trace_level(ctx, err.eno, start, tt, sizeof tt), "[%s] fd=0x%zx time=[%s] eno=%d [%s]\n",
            vf_get_path(h), static_cast<size_t>(fd), tt, err.eno, pl_err_msg(&err));
    return srv_stat_reply(ctx, err.eno, &st, long_form);
}

int srv_fstat_cmd(sd_ctx* ctx) { return srv_fstat(ctx, 0); }
int srv_fstat2_cmd(sd_ctx* ctx) { return srv_fstat(ctx, 1); }

int srv_finfo(sd_ctx* ctx) {
    const uint64_t start = os_time_ms();
    int parsed;
    uint64_t fd;
    vf_t* h;
    if (!request_handle(ctx, &parsed, &fd, &h)) return parsed;
    pl_err_t err{};
    os_file_info_t info{};
    if (vf_finfo(h, &info) < 0) {
        info = os_file_info_t{};
        vf_vperror(h, &err);
    }
    // The model is printed with %s and sent as a string, so its last byte is forced to zero in
    // case the query filled the whole array.
    info.model[sizeof info.model - 1] = 0;
    char tt[32];
    log2_at(srv_trace_level(ctx, err.eno, start, tt, sizeof tt),
            "[%s] fd=0x%zx type=0x%x len=%llu offset=%llu ss=%d info=[%s] time=[%s] eno=%d [%s]\n", vf_get_path(h),
            static_cast<size_t>(fd), info.type, static_cast<unsigned long long>(info.size),
            static_cast<unsigned long long>(info.offset), static_cast<int>(info.sector_size), info.model, tt, err.eno,
            pl_err_msg(&err));
    blob_buf_t* b = &ctx->reply;
    // The chain stops at the first addition that fails and makes r 1; with all of them done r is
    // 0. On success "errno_str" is empty here, unlike in the stat replies.
    const int r = srv_reply_code(ctx, err.eno, message(&err)) || blobmsg_add_u32(b, "type", info.type) ||
                  blobmsg_add_u64(b, "len", info.size) || blobmsg_add_u64(b, "offset", info.offset) ||
                  blobmsg_add_u32(b, "sector_bytes", info.sector_size) || blobmsg_add_string(b, "info", info.model);
    return send_or_5(ctx, r);
}

int srv_statfs(sd_ctx* ctx) {
    const uint64_t start = os_time_ms();
    blob_attr_t* tb[1];
    const int parsed = srv_parse_request(ctx, tb);
    if (parsed != 0) {
        log_warn("blobmsg_parse error\n");
        return parsed;
    }
    os_volume_info_t vol{};
    // Filled only to learn whether the path exists; nothing in the reply is taken from it.
    pl_stat_t st;
    char path[PL_PATH_MAX];
    sd_path judged;
    // A missing path has no volume (the query alone would answer for its
    // nearest existing parent). The volume is looked up by the real path
    // that was judged (the mount table knows no descriptor texts).
    if (check_path(ctx, tb[0], SD_CHECK_PATH, path, &judged, &ctx->err) &&
        (os_stat(judged.use, &st) != 0 || get_popen_val(judged.real[0] ? judged.real : judged.use, &vol) != 0)) {
        // Both a missing path and a failed volume lookup end here, so neither leaves partial
        // volume figures in the reply.
        vol = os_volume_info_t{};
        vf_record_errno(&ctx->err, __func__);
    }
    char tt[32];
    log2_at(srv_trace_level_path(ctx, ctx->err.eno, start, tt, sizeof tt, path), "[%s] time=[%s] eno=%d [%s]%s\n",
            url_safe_text(path).text, tt, ctx->err.eno, pl_err_msg(&ctx->err), srv_who(ctx, ctx->err.eno).c_str());
    blob_buf_t* b = &ctx->reply;
    const int r = srv_reply_code(ctx, ctx->err.eno, message(&ctx->err)) || blobmsg_add_u32(b, "flags", vol.flags) ||
                  blobmsg_add_u32(b, "name_len", vol.name_len) || blobmsg_add_u64(b, "avail_bytes", vol.avail_bytes) ||
                  blobmsg_add_u64(b, "free_bytes", vol.free_bytes) || blobmsg_add_u64(b, "total_bytes", vol.total_bytes) ||
                  blobmsg_add_string(b, "fs_name", vol.fs_name) || blobmsg_add_string(b, "vol_name", vol.vol_name);
    return send_or_5(ctx, r);
}

int srv_lsetxattr(sd_ctx* ctx) {
    const uint64_t start = os_time_ms();
    blob_attr_t* tb[5];
    const int parsed = srv_parse_request(ctx, tb);
    if (parsed != 0) return parsed;
    const char* name = blobmsg_get_string(tb[1]);
    const auto flags = static_cast<int>(blobmsg_get_u32(tb[2]));
    // Read as unsigned and turned back into a signed length: 0xFFFFFFFF becomes -1 and is stopped
    // by the test below, before the cast to size_t could make a huge size of it.
    const auto len = static_cast<int32_t>(blobmsg_get_u32(tb[3]));
    void* value = nullptr;
    // The value is unpacked before the path is looked at, so data that does not unpack ends the
    // request without a reply, whatever path it names.
    const int unpacked = len < 0 ? -1
                                 : zcomp_unpack2_ex(&ctx->pack, blobmsg_data(tb[4]), blobmsg_data_len(tb[4]), &value,
                                                    static_cast<size_t>(len));
    if (unpacked != 0) {
        log_warn("zcomp_unpack2_ex ret=%d error\n", unpacked);
        return -1;
    }
    int set = 0;
    char path[PL_PATH_MAX];
    sd_path judged;
    // The three steps run in this order and the first failure ends the chain: the path with the
    // write check, the attribute name, then the call itself. The attribute is touched only when
    // both checks passed.
    if (check_path(ctx, tb[0], SD_CHECK_PATH | SD_CHECK_WRITE | SD_CHECK_LINK, path, &judged, &ctx->err) &&
        sd_xattr_allowed(ctx, name, &ctx->err) &&
        (set = os_lsetxattr(judged.use, name, value, static_cast<size_t>(len), flags)) != 0) {
        // Only a failed call sets -1; a refusal by either check leaves 0.
        set = -1;
        vf_record_errno(&ctx->err, __func__);
    }
    char tt[32];
    int level = srv_trace_level_raw(ctx, ctx->err.eno, start, tt, sizeof tt);
    // An unsupported attribute is logged as verbose unless the session is traced. This sits
    // between the raw level and srv_line_level, which has the last word on the level.
    if (ctx->err.eno == VERR_NOT_SUPPORTED && !srv_tracing(ctx)) level = LOG_VERB;
    level = srv_line_level(ctx, ctx->err.eno, level, path);
    log2_at(level, "[%s] name=[%s] val_len=%u flags=0x%x time=[%s] eno=%d [%s]%s\n", url_safe_text(path).text, name,
            static_cast<unsigned>(len), static_cast<unsigned>(flags), tt, ctx->err.eno, pl_err_msg(&ctx->err),
            srv_who(ctx, ctx->err.eno).c_str());
    // "len" is 0 both on success and after a refused check, and 4294967295 (-1 as unsigned) when
    // the call failed, so "errno" is what tells success.
    const int r = srv_reply_code(ctx, ctx->err.eno, message(&ctx->err)) ||
                  blobmsg_add_u32(&ctx->reply, "len", static_cast<uint32_t>(set));
    return send_or_5(ctx, r);
}

int srv_lsblk(sd_ctx* ctx) {
    const uint64_t start = os_time_ms();
    log_verb("==>\n");
    // A report that runs out of memory is answered -8, never given in part.
    const std::unique_ptr<char, decltype(&os_free)> held(check_lsblk_allowed(ctx) ? vdev_add2(&ctx->err) : nullptr,
                                                         os_free);
    // held owns the text until the function returns, which keeps report valid while the reply is
    // built and sent.
    const char* report = held.get();
    // No report and no error is a success: the client gets an empty "lsblk".
    if (!report && ctx->err.eno == 0) log_debug("no device report\n");
    uint64_t elapsed = os_time_ms() - start;
    // An error decides the level before the duration does. Without one, a report that took 2999 ms
    // is logged at debug level and one of 3000 ms as a warning.
    const int level = ctx->err.eno ? srv_line_level(ctx, ctx->err.eno, srv_fail_level(ctx->err.eno))
                      : elapsed >= 3000 ? static_cast<int>(LOG_WARN)
                                        : static_cast<int>(LOG_DBG);
    // A refusal says so, and whom it refused.
    if (ctx->err.eno)
        log2_at(level, "time=[%llu ms] eno=%d [%s]%s\n", static_cast<unsigned long long>(elapsed), ctx->err.eno,
                pl_err_msg(&ctx->err), srv_who(ctx, ctx->err.eno).c_str());
    else
        log2_at(level, "time=[%llu ms]\n", static_cast<unsigned long long>(elapsed));
    const int r = srv_reply_code(ctx, ctx->err.eno, ctx->err.eno ? pl_err_msg(&ctx->err) : verr2str(0)) ||
                  blobmsg_add_string(&ctx->reply, "lsblk", report ? report : "");
    log_verb("<==\n");
    return send_or_5(ctx, r);
}
