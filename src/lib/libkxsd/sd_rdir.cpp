// The session's listing and multi-file jobs.
#define LOG_TAG "sdsrv"

#include "libkxsd/sd_rdir.h"

#include <pthread.h>

#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "libkxsd/sd_check.h"
#include "libkxsd/sd_comm.h"
#include "libkxsd/sd_comm2.h"
#include "libkxsd/sd_ctx.h"
#include "libkxsd/sd_mem.h"
#include "libkxsd/sd_path.h"
#include "libkxsd/sd_ioctl2.h"
#include "libpal/basic/os_time.h"
#include "libpal/basic/verr.h"
#include "libpal/os/posix/os_file_stat.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_url.h"
#include "libpal/value/tsv.h"
#include "librdir/librdir.h"
#include "librdir/mfile.h"
#include "liblog/liblog.h"

namespace {

constexpr const char* kOutsideRoot = "Permission denied (outside the listing's root)";

int fail(sd_ctx* ctx, srv_ioctl2_req* q, int code) {
    return srv_ioctl2_fail(ctx, q, code, "%s", verr2str(code));
}

int done(srv_ioctl2_req* q) {
    q->out_len = 0;
    return 0;
}

// A refusal already in the session's err.
int refused(srv_ioctl2_req* q) {
    q->out_len = 0;
    return -1;
}

// ---- the checks a job's thread makes (arg: the session)

static_assert(int{RDIR_CHECK_WRITE} == int{SD_CHECK_WRITE} && int{RDIR_CHECK_LINK} == int{SD_CHECK_LINK} &&
              int{RDIR_CHECK_CREATE} == int{SD_CHECK_CREATE} && int{RDIR_CHECK_PARENTS} == int{SD_CHECK_PARENTS} &&
              int{RDIR_CHECK_CONTENT} == int{SD_CHECK_CONTENT});
constexpr int kJobFlags =
    RDIR_CHECK_WRITE | RDIR_CHECK_LINK | RDIR_CHECK_CREATE | RDIR_CHECK_PARENTS | RDIR_CHECK_CONTENT;

int judge(void* arg, const char* real) { return check_rule_judge(static_cast<sd_ctx*>(arg), real); }

int code_of(const pl_err_t& err) { return err.eno ? err.eno : VERR_PERMISSION_DENIED; }

// A job's thread checks one path after the other: the record of the last
// one given back serves the next (a fresh one is large and zeroed). The
// thread keeps it under a key whose destructor frees it at the thread's
// end: a thread_local object with a destructor would have the C library
// register that destructor at the thread's first use, with an allocation
// whose refusal ends the process. No key (none left): nothing is kept.
struct spare_key {
    pthread_key_t key{};
    bool made = false;
    spare_key() { made = pthread_key_create(&key, [](void* p) { delete static_cast<sd_path*>(p); }) == 0; }
};

const spare_key& spare() {
    static const spare_key k;
    return k;
}

sd_path* take_spare() {
    const spare_key& k = spare();
    if (!k.made) return nullptr;
    auto* held = static_cast<sd_path*>(pthread_getspecific(k.key));
    if (held) pthread_setspecific(k.key, nullptr);
    return held;
}

// Never touches the session: it may run after the job was cut off.
void path_done(void* held) {
    auto* judged = static_cast<sd_path*>(held);
    judged->reset();
    const spare_key& k = spare();
    if (!k.made || pthread_getspecific(k.key) || pthread_setspecific(k.key, judged) != 0) delete judged;
}

// The path resolved and judged once; the job uses it through the judged
// descriptors, which it holds until it gives them back (path_done).
int path_check(void* arg, const char* path, int flags, rdir_use_t* out) {
    char text[PL_PATH_MAX];
    if (str_safecopy(text, sizeof text, path) != 0) return VERR_FILENAME_TOO_LONG;
    sd_path* judged = take_spare();
    if (!judged) judged = new (std::nothrow) sd_path;
    if (!judged) return VERR_NO_MEMORY;
    pl_err_t err{};
    int r = 0;
    if (!sd_path_resolve(static_cast<sd_ctx*>(arg), text, SD_CHECK_PATH | SD_CHECK_NORMAL | (flags & kJobFlags), judged,
                         &err))
        r = code_of(err);
    else if (str_safecopy(out->use, sizeof out->use, judged->use) != 0)
        r = VERR_FILENAME_TOO_LONG;
    if (r != 0) {
        path_done(judged);
        return r;
    }
    out->created = judged->created ? 1 : 0;
    out->held = judged;
    return 0;
}

int link_target(void* arg, void* held, const char* target, int flags) {
    if (!held) return VERR_PERMISSION_DENIED;
    pl_err_t err{};
    const int f = SD_CHECK_PATH | (flags & RDIR_CHECK_WRITE);
    return sd_link_target_allowed(static_cast<sd_ctx*>(arg), *static_cast<const sd_path*>(held), target, f, &err)
               ? 0
               : code_of(err);
}

int attr_check(void* arg, const char* list) {
    pl_err_t err{};
    return sd_name_list_allowed(static_cast<sd_ctx*>(arg), list, &err) ? 0 : code_of(err);
}

// true when real lies in root or below it, by whole components.
bool under_root(const char* root, const char* real) {
    const size_t n = strlen(root);
    if (n == 1 && root[0] == '/') return real[0] == '/';
    return strncmp(real, root, n) == 0 && (real[n] == '\0' || real[n] == '/');
}

// The real path of a judged path (PL_PATH_MAX bytes): what was judged for
// a user with rules, else the path's real form. false when there is none.
bool real_of(const sd_path& judged, const char* path, char* real) {
    if (judged.real[0]) return str_safecopy(real, PL_PATH_MAX, judged.real) == 0;
    return sd_path_real(path, 0, real, PL_PATH_MAX) == 0;
}

void close_rdir(sd_ctx* ctx) {
    librdir_close(ctx->rdir);
    ctx->rdir = nullptr;
}

void close_mfile(sd_ctx* ctx) {
    libmfile_close(ctx->mfile);
    ctx->mfile = nullptr;
}

int trace(const sd_ctx* ctx, int rc, uint64_t start, const char* what, const char* text) {
    char tt[32];
    log2_at(srv_trace_level(ctx, srv_fail_code(rc != 0, &ctx->err), start, tt, sizeof tt), "%s [%s] time=[%s] eno=%d %s%s\n", what,
            url_safe_text(text).text, tt,
            rc != 0 ? ctx->err.eno : 0, rc != 0 ? pl_err_msg(&ctx->err) : "", srv_who(ctx, rc).c_str());
    return rc;
}

int mfile_cmd_of(unsigned code) {
    switch (code) {
    case KXSD_IOCTL2_MFILE_READ: return MFILE_CMD_READ;
    case KXSD_IOCTL2_MFILE_CREATE_DIR: return MFILE_CMD_CREATE_DIR;
    case KXSD_IOCTL2_MFILE_WRITE: return MFILE_CMD_WRITE;
    case KXSD_IOCTL2_MFILE_DEL: return MFILE_CMD_DEL;
    case KXSD_IOCTL2_MFILE_DEL_DIR_FILES: return MFILE_CMD_DEL_DIR_FILES;
    case KXSD_IOCTL2_MFILE_SYNC_INIT: return MFILE_CMD_SYNC_INIT;
    case KXSD_IOCTL2_MFILE_HARDLINK: return MFILE_CMD_HARDLINK;
    default: return 0;
    }
}

// The directory of an add request checked (in place): command 9's carries
// the new names' subdirectory after an escaped NUL, which is not part of
// the check.
bool base_allowed(sd_ctx* ctx, int cmd, const char* base) {
    std::string path = base;
    if (cmd == MFILE_CMD_HARDLINK) {
        std::string decoded(path.size() + 1, '\0');
        str_unescape_cstr_buf(base, decoded.data(), decoded.size(), nullptr);
        path = decoded.c_str();
    }
    char text[PL_PATH_MAX];
    if (str_safecopy(text, sizeof text, path.c_str()) != 0) {
        PL_ERR_SET(&ctx->err, VERR_FILENAME_TOO_LONG, "%s", verr2str(VERR_FILENAME_TOO_LONG));
        return false;
    }
    const int flags = SD_CHECK_PATH | SD_CHECK_NORMAL | (cmd == MFILE_CMD_READ ? 0 : SD_CHECK_WRITE);
    return check_rule_allowed_2(ctx, text, flags, &ctx->err) != 0;
}

}  // namespace

// ---- listings ---------------------------------------------------------------------------------

int srv_rdir_open(sd_ctx* ctx, srv_ioctl2_req* q) {
    const uint64_t start = os_time_ms();
    std::string text = srv_ioctl2_arg(q);
    char *root = nullptr, *texts[6] = {}, *algo = nullptr;
    rdir_open_t opt{};
    int hash_max = 0;
    const int n = str_scanf_sep_val(text.data(), "\t", 0, "estr|x32|int|estr|estr|estr|estr|estr|str|int", &root, &opt.flag,
                                    &opt.read_timeout, &texts[0], &texts[1], &texts[2], &texts[3], &texts[4], &algo,
                                    &hash_max);
    if (n < 8) {
        log_warn("ret=%d error: ret<%d\n", n, 8);
        return fail(ctx, q, VERR_INVALID_PARAMETER);
    }
    char path[PL_PATH_MAX], real[PL_PATH_MAX];
    sd_path judged;
    if (str_safecopy(path, sizeof path, root) != 0) return fail(ctx, q, VERR_FILENAME_TOO_LONG);
    if (!sd_path_resolve(ctx, path, SD_CHECK_PATH | SD_CHECK_NORMAL, &judged, &ctx->err)) return refused(q);
    if (!real_of(judged, path, real)) return fail(ctx, q, VERR_INVALID_NAME);
    // The job's thread: a new listing takes the place of the old one.
    if (!ctx_thread_room(ctx, ctx->rdir ? 0 : 1, &ctx->err)) return trace(ctx, refused(q), start, "rdir_open", root);
    close_rdir(ctx);
    opt.hash_max_size = static_cast<uint32_t>(hash_max);
    opt.hash_algo = algo;
    opt.fil = texts[0];
    opt.fel = texts[1];
    opt.dil = texts[2];
    opt.del = texts[3];
    opt.fifth = texts[4];
    opt.root_use = judged.use;  // the job opens the judged root itself, while judged still holds it
    opt.errp = &ctx->err;
    if (sd_has_rules(ctx)) opt.check = {.judge = judge, .arg = ctx};
    ctx->rdir = librdir_open(real, &opt);
    ctx_jobs_changed(ctx);
    return trace(ctx, ctx->rdir ? done(q) : refused(q), start, "rdir_open", root);
}

int srv_rdir_close(sd_ctx* ctx, srv_ioctl2_req* q) {
    close_rdir(ctx);
    ctx_jobs_changed(ctx);
    return done(q);
}

int srv_rdir_enum_dir(sd_ctx* ctx, srv_ioctl2_req* q) {
    const uint64_t start = os_time_ms();
    if (!ctx->rdir) return fail(ctx, q, VERR_INVALID_HANDLE);
    const std::string arg = srv_ioctl2_arg(q);
    char path[PL_PATH_MAX], real[PL_PATH_MAX];
    sd_path judged;
    if (str_safecopy(path, sizeof path, arg.c_str()) != 0) return fail(ctx, q, VERR_FILENAME_TOO_LONG);
    int rc = -1;
    if (!sd_path_resolve(ctx, path, SD_CHECK_PATH | SD_CHECK_NORMAL, &judged, &ctx->err)) {
        refused(q);
    } else if (!real_of(judged, path, real) || !under_root(librdir_root(ctx->rdir), real)) {
        srv_ioctl2_fail(ctx, q, VERR_PERMISSION_DENIED, "%s", kOutsideRoot);
    } else if (const int posted = librdir_enum_dir(ctx->rdir, real); posted == -2) {
        srv_ioctl2_fail(ctx, q, VERR_TRY_AGAIN, "the listing job holds %u directories to list: read its output first",
                        RDIR_WORKER_QUEUE);
    } else if (posted != 0) {
        fail(ctx, q, VERR_NO_MEMORY);
    } else {
        rc = done(q);
    }
    return trace(ctx, rc, start, "rdir_enum_dir", arg.c_str());
}

int srv_rdir_read_dlist(sd_ctx* ctx, srv_ioctl2_req* q) {
    if (!ctx->rdir) return fail(ctx, q, VERR_INVALID_HANDLE);
    q->out_len = q->out ? librdir_read_item_list(ctx->rdir, q->out, static_cast<size_t>(q->olen), &ctx->nc.req_stop) : 0;
    return 0;
}

// ---- multi-file jobs ----------------------------------------------------------------------------

int srv_mfile_open(sd_ctx* ctx, srv_ioctl2_req* q) {
    std::string text = srv_ioctl2_arg(q);
    mfile_open_t opt{};
    int size = 0;
    const int n = str_scanf_sep_val(text.data(), "\t", 0, "int|int|int|x32|x32|x32|x32", &size, &opt.result_timeout,
                                    &opt.remove_flag, &opt.uid, &opt.gid, &opt.file_mode, &opt.dir_mode);
    if (n < 2) {
        log_warn("ret=%d error: ret<2\n", n);
        return fail(ctx, q, VERR_INVALID_PARAMETER);
    }
    if (size < 4 || size > SRV_IOCTL2_OLEN_MAX)
        return srv_ioctl2_fail(ctx, q, VERR_INVALID_PARAMETER, "max_mfile_size=%d out of range", size);
    // The job's threads: a new job takes the place of the old one.
    if (!ctx_thread_room(ctx, ctx->mfile ? 0 : MFILE_JOB_THREADS, &ctx->err)) return refused(q);
    close_mfile(ctx);
    opt.buf_size = static_cast<uint32_t>(size);
    opt.apply = sd_stat_apply(ctx);
    opt.check = {.path = path_check, .link_target = link_target, .attr = attr_check,
                 .write_room = sd_mem_file_write_room, .done = path_done, .arg = ctx};
    opt.errp = &ctx->err;
    ctx->mfile = libmfile_open(&opt);
    ctx_jobs_changed(ctx);
    return ctx->mfile ? done(q) : refused(q);
}

int srv_mfile_close(sd_ctx* ctx, srv_ioctl2_req* q) {
    close_mfile(ctx);
    ctx_jobs_changed(ctx);
    return done(q);
}

int srv_mfile_get_list_ret(sd_ctx* ctx, srv_ioctl2_req* q) {
    if (!ctx->mfile) return fail(ctx, q, VERR_INVALID_HANDLE);
    const std::string text = srv_ioctl2_arg(q);
    q->out_len = q->out ? libmfile_get_list_ret(ctx->mfile, q->out, static_cast<size_t>(q->olen), text.c_str(),
                                                &ctx->nc.req_stop)
                        : 0;
    return 0;
}

int srv_mfile_add_type_list(sd_ctx* ctx, srv_ioctl2_req* q) {
    const uint64_t start = os_time_ms();
    const int cmd = mfile_cmd_of(q->cmd);
    if (!ctx->mfile) return fail(ctx, q, VERR_INVALID_HANDLE);
    // A list may run to megabytes: it is decoded where it arrived, and
    // handed over right behind its base, so that the post copies it once.
    std::string copy;
    char* base = srv_ioctl2_arg_in_place(q);
    if (!base) {
        copy = srv_ioctl2_arg(q);
        base = copy.data();
    }
    char* tab = strchr(base, '\t');
    if (!tab) return fail(ctx, q, VERR_INVALID_PARAMETER);
    *tab = '\0';
    char* list = tab + 1;
    if (*base) {
        str_unescape_cstr(base, nullptr);
        if (!base_allowed(ctx, cmd, base)) return trace(ctx, refused(q), start, libmfile_cmd_name(cmd), base);
    }
    // Decoded right behind the base (never past where it is read).
    char* behind = base + strlen(base) + 1;
    list = str_unescape_cstr_move(list, behind, nullptr);
    int rc = 0;
    if (const int posted = libmfile_call_cmd(ctx->mfile, cmd, base, list, &ctx->nc.req_stop); posted == VERR_TRY_AGAIN) {
        srv_ioctl2_fail(ctx, q, VERR_TRY_AGAIN,
                        "the multi-file job holds lists not done yet (at most %u lists, %u MiB): collect their results "
                        "first", MFILE_QUEUE_LISTS, MFILE_QUEUE_BYTES >> 20);
        rc = -1;
    } else if (posted != 0) {
        srv_ioctl2_fail(ctx, q, VERR_GENERAL, "cmder_post_msg3 failed");
        rc = -1;
    }
    q->out_len = 0;
    return trace(ctx, rc, start, libmfile_cmd_name(cmd), base);
}

void sd_rdir_free(sd_ctx* ctx) {
    close_rdir(ctx);
    close_mfile(ctx);
}
