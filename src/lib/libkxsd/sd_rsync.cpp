// The session's rsync context.
#define LOG_TAG "sdsrv"

#include "libkxsd/sd_rsync.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "libkxsd/sd_check.h"
#include "libkxsd/sd_comm2.h"
#include "libkxsd/sd_ctx.h"
#include "libkxsd/sd_path.h"
#include "libkxsd/sd_ioctl2.h"
#include "libkxsd/sd_mem.h"
#include "libkxsd/sd_vfile.h"
#include "libpal/basic/verr.h"
#include "libpal/os/os_file.h"
#include "libpal/os/posix/os_file_stat.h"
#include "libpal/string/str_path.h"
#include "libpal/value/tsv.h"
#include "librsync2/librsync2.h"
#include "liblog/liblog.h"

namespace {

// Guards every session's slot while another session may read it (10202):
// a slot is written under it, read without it only by its own session.
std::mutex g_slots;

constexpr os_file_flag_t kReadFlags = RO | POPEN | SEQUENTIAL | NAME_NO_FMT;

int fail(sd_ctx* ctx, srv_ioctl2_req* q, int code) {
    return srv_ioctl2_fail(ctx, q, code, "%s", verr2str(code));
}

// Sub-codes without output: "olen" zeros.
int done(srv_ioctl2_req* q) { return srv_ioctl2_zero(q, 0); }

// The result of a job operation: negative codes recorded.
int result(sd_ctx* ctx, srv_ioctl2_req* q, int64_t r) { return r < 0 ? fail(ctx, q, static_cast<int>(r)) : done(q); }

void set_slot(sd_ctx* ctx, rsync2_t* r) {
    rsync2_t* old = nullptr;
    {
        std::lock_guard<std::mutex> g(g_slots);
        old = ctx->rsync;
        ctx->rsync = r;
    }
    rsync2_free(old);
}

// set_slot on a session that serves a request: its count of job threads
// follows.
void set_slot_counted(sd_ctx* ctx, rsync2_t* r) {
    set_slot(ctx, r);
    ctx_jobs_changed(ctx);
}

// The session's context, or none (-4 recorded).
rsync2_t* context(sd_ctx* ctx, srv_ioctl2_req* q) {
    if (!ctx->rsync) fail(ctx, q, VERR_INVALID_HANDLE);
    return ctx->rsync;
}

int too_few(sd_ctx* ctx, srv_ioctl2_req* q, int n, int want) {
    log_warn("ret=%d error: ret<%d\n", n, want);
    return fail(ctx, q, VERR_INVALID_PARAMETER);
}

// The argument's path ("estr", with block_len also "int": at least as many
// fields) into path, prepared as the open prepares a name it takes as it
// is (NAME_NO_FMT); false with the failure recorded.
bool arg_path(sd_ctx* ctx, srv_ioctl2_req* q, char* path, int* block_len = nullptr) {
    std::string text = srv_ioctl2_arg(q);
    char* given = nullptr;
    const int want = block_len ? 2 : 1;
    const int n = str_scanf_sep_val(text.data(), "\t", 0, block_len ? "estr|int" : "estr", &given, block_len);
    if (n < want) {
        too_few(ctx, q, n, want);
        return false;
    }
    if (strlen(given) >= PL_PATH_MAX) {
        fail(ctx, q, VERR_FILENAME_TOO_LONG);
        return false;
    }
    os_file_name_prepare(given, 1, path);
    return true;
}

// The argument's path checked (flags) and opened for reading through what
// was judged; none with the failure recorded.
os_file_t* open_arg(sd_ctx* ctx, srv_ioctl2_req* q, int flags, const char* path, sd_path* judged) {
    if (!srv_ioctl2_path(ctx, q, path, flags | SD_CHECK_PATH | SD_CHECK_NORMAL, judged)) return nullptr;
    os_file_t* f = os_file_open2s(judged->use, kReadFlags, &ctx->err);
    if (!f) q->out_len = 0;
    return f;
}

// The patched file's writes: into pages held in memory (a target on a
// tmpfs), judged at the daemon's marks first; a refusal fails the write as
// a full disk does.
int64_t judged_pwrite(void* file, const void* buf, size_t len, uint64_t off) {
    auto* f = static_cast<os_file_t*>(file);
    if (sd_mem_file_write_room(os_file_fd(f), len) != 0) {
        errno = ENOSPC;
        return -1;
    }
    return os_file_pwrit_full(f, buf, len, off);
}

// The output of 10154 and 10158.
int stream_read(sd_ctx* ctx, srv_ioctl2_req* q, int64_t (*read)(rsync2_t*, void*, size_t)) {
    rsync2_t* r = context(ctx, q);
    if (!r) return -1;
    const int64_t n = q->out ? read(r, q->out, static_cast<size_t>(q->olen)) : int64_t{VERR_INVALID_PARAMETER};
    if (n < 0) return fail(ctx, q, static_cast<int>(n));
    q->out_len = static_cast<int32_t>(n);
    return 0;
}

}  // namespace

int srv_rsync_init(sd_ctx* ctx, srv_ioctl2_req* q) {
    std::string text = srv_ioctl2_arg(q);
    int strong_len = 0, bs = 0;
    const int n = str_scanf_sep_val(text.data(), "\t", 0, "int|int", &strong_len, &bs);
    if (n < 2) return too_few(ctx, q, n, 2);
    log_debug("strong_len=%d bs=%d\n", strong_len, bs);
    if (strong_len < 0 || strong_len > static_cast<int>(RSYNC2_STRONG_LEN_MAX) || bs < 1 || bs > SRV_IOCTL2_OLEN_MAX)
    {
        log_warn("strong_len=%d bs=%d out of range\n", strong_len, bs);
        return fail(ctx, q, VERR_INVALID_PARAMETER);
    }
    // The context's threads: a new context takes the place of the old one.
    if (!ctx_thread_room(ctx, ctx->rsync ? 0 : SD_RSYNC_THREADS, &ctx->err)) {
        q->out_len = 0;
        return -1;
    }
    set_slot_counted(ctx, nullptr);
    rsync2_conf_t conf{};
    conf.strong_len = static_cast<uint32_t>(strong_len);
    conf.bs = static_cast<uint32_t>(bs);
    conf.errp = &ctx->err;
    conf.write_func = judged_pwrite;
    // The streamed signatures of the user's sessions are counted together;
    // the administrator's are bounded each on its own.
    conf.owner = ctx->admin ? nullptr : ctx->user;
    rsync2_t* r = rsync_sig_init(&conf);
    if (!r) {
        log_error("rsync_sig_init strong_len=%d bs=%d failed\n", strong_len, bs);
        q->out_len = 0;
        return -1;
    }
    set_slot_counted(ctx, r);
    return done(q);
}

int srv_rsync_exit(sd_ctx* ctx, srv_ioctl2_req* q) {
    log_verb("==>\n");
    if (!context(ctx, q)) return -1;
    set_slot_counted(ctx, nullptr);
    return done(q);
}

int srv_rsync_sig_open(sd_ctx* ctx, srv_ioctl2_req* q) {
    rsync2_t* r = context(ctx, q);
    if (!r) return -1;
    int block_len = 0;
    char path[PL_PATH_MAX];
    sd_path judged;
    os_file_t* f = arg_path(ctx, q, path, &block_len) ? open_arg(ctx, q, 0, path, &judged) : nullptr;
    if (!f) return -1;
    pl_err_t err{};
    const int rc = rsync2_sig_open2(r, f, block_len, &err);
    if (rc != 0) log_error("rsync_sig_open block_len=%d failed\n", block_len);
    if (rc < 0 && err.eno) return srv_ioctl2_fail(ctx, q, err.eno, "%s", pl_err_msg(&err));
    return result(ctx, q, rc);
}

int srv_rsync_sig_close(sd_ctx* ctx, srv_ioctl2_req* q) {
    rsync2_t* r = context(ctx, q);
    return r ? result(ctx, q, rsync2_sig_close(r)) : -1;
}

int srv_rsync_sig_read(sd_ctx* ctx, srv_ioctl2_req* q) { return stream_read(ctx, q, rsync2_sig_read); }

int srv_rsync_delta_open(sd_ctx* ctx, srv_ioctl2_req* q) {
    rsync2_t* r = context(ctx, q);
    if (!r) return -1;
    char path[PL_PATH_MAX];
    sd_path judged;
    os_file_t* f = arg_path(ctx, q, path) ? open_arg(ctx, q, 0, path, &judged) : nullptr;
    if (!f) return -1;
    return result(ctx, q, rsync2_delta_open(r, f));
}

int srv_rsync_delta_close(sd_ctx* ctx, srv_ioctl2_req* q) {
    rsync2_t* r = context(ctx, q);
    return r ? result(ctx, q, rsync2_delta_close(r)) : -1;
}

int srv_rsync_delta_write(sd_ctx* ctx, srv_ioctl2_req* q) {
    rsync2_t* r = context(ctx, q);
    if (!r) return -1;
    pl_err_t err{};
    const int64_t rc = rsync2_delta_write2(r, q->data, q->data_len, &err);
    if (rc < 0) log_error("rsync2_delta_write len=%zu ret=%lld\n", q->data_len, static_cast<long long>(rc));
    if (rc < 0 && err.eno) return srv_ioctl2_fail(ctx, q, err.eno, "%s", pl_err_msg(&err));
    return result(ctx, q, rc);
}

int srv_rsync_delta_read(sd_ctx* ctx, srv_ioctl2_req* q) { return stream_read(ctx, q, rsync2_delta_read); }

int srv_rsync_patch_open(sd_ctx* ctx, srv_ioctl2_req* q) {
    rsync2_t* r = context(ctx, q);
    if (!r) return -1;
    // The basis is the object the path leads to; the target is the name
    // itself in its judged directory, beside which the new file is made and
    // which it replaces at the close.
    char path[PL_PATH_MAX], tmp_path[PL_PATH_MAX];
    sd_path basis_path, target;
    if (!arg_path(ctx, q, path)) return -1;
    os_file_t* basis = open_arg(ctx, q, SD_CHECK_WRITE, path, &basis_path);
    if (!basis) return -1;
    if (!srv_ioctl2_path(ctx, q, path, SD_CHECK_PATH | SD_CHECK_WRITE | SD_CHECK_NORMAL | SD_CHECK_LINK, &target)) {
        os_file_close(basis);
        return -1;
    }
    os_file_t* tmp = rsync2_patch_tmp_open(target.use, tmp_path, sizeof tmp_path);
    if (!tmp) {
        vf_record_errno(&ctx->err, __func__);
        os_file_close(basis);
        q->out_len = 0;
        return -1;
    }
    // The job keeps the directory descriptor itself: the target's and the
    // temporary file's names reach their directory through its number.
    const int hold = target.dir;
    if (target.obj >= 0) close(target.obj);
    target.release();
    const int rc = rsync2_patch_open(r, basis, tmp, target.use, tmp_path, hold);
    if (rc != 0) log_error("rsync_patch_open failed\n");
    return result(ctx, q, rc);
}

int srv_rsync_patch_close(sd_ctx* ctx, srv_ioctl2_req* q) {
    rsync2_t* r = context(ctx, q);
    if (!r) return -1;
    std::string text = srv_ioctl2_arg(q);
    os_file_stat_t rec{};
    const bool with_stat = !text.empty();
    if (with_stat) {
        const int n = sd_scanf_file_set_stat(text.data(), &rec);
        if (n != 8) {
            log_warn("ret=%d error: ret!=8\n", n);
            return fail(ctx, q, VERR_INVALID_PARAMETER);
        }
    }
    const uint32_t new_mode = 0644 & ~os_umask_get();
    return result(ctx, q, rsync2_patch_close(r, with_stat ? &rec : nullptr, sd_stat_apply(ctx), new_mode));
}

int srv_rsync_patch_write(sd_ctx* ctx, srv_ioctl2_req* q) {
    rsync2_t* r = context(ctx, q);
    return r ? result(ctx, q, rsync2_patch_write(r, q->data, q->data_len)) : -1;
}

int sd_rsync_borrow(sd_ctx* ctx, sd_ctx* other) {
    rsync2_t* theirs = nullptr;
    {
        std::lock_guard<std::mutex> g(g_slots);
        theirs = rsync2_ref(other->rsync);
    }
    set_slot_counted(ctx, theirs);
    return 0;
}

void sd_rsync_free(sd_ctx* ctx) { set_slot(ctx, nullptr); }
