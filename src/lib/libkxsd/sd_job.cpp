// The session's jobs: quick hashing, byte counting, pattern writes and
// chained transfers over its handles.
#define LOG_TAG "sdsrv"

#include "libkxsd/sd_job.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "libblock/bd_job.h"
#include "libblock/block.h"
#include "libkxsd/sd_check.h"
#include "libkxsd/sd_comm.h"
#include "libkxsd/sd_ctx.h"
#include "libkxsd/sd_ioctl2.h"
#include "libkxsd/sd_mem.h"
#include "libkxsd/sd_vfile.h"
#include "libpal/basic/os_time.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/verr.h"
#include "libpal/os/posix/os_file_posix.h"
#include "libpal/value/str_num.h"
#include "libpal/value/tsv.h"
#include "libpal/vfile/file_bcount.h"
#include "libpal/vfile/file_chain.h"
#include "libpal/vfile/file_hash.h"
#include "libpal/vfile/pwritex.h"
#include "liblog/liblog.h"

// The jobs of one session. A job over a block device is the device's own
// (the block layer's device jobs: a kxsd device runs it on its server, a
// device with a cipher writes patterns through a copy); the session only
// remembers which handle has it. A session holds one job of each kind, on
// a file or on a device alike: opening another ends the one before (the
// device's job too), so what its jobs keep is bounded per session whatever
// number of devices it opens. Hashing and counting run on the daemon's
// one shared "hash_thread_pool" (thread_pool_shared), not on threads of the
// session's own: however many sessions hash at once, they add no thread.
struct sd_jobs {
    file_hash_t* qhash;   // over a file handle
    vf_t* qhash_h;        // the handle of the quick-hash job (a device's when qhash is NULL)
    file_bcount_t* bcount;
    vf_t* bcount_h;
    vf_t* pwx_h;          // the handle 10109 prepared: a device's own context, else the session's px
};

namespace {

constexpr const char* kUnsupportedHash = "unsupported hash, please upgrade kxsd to the latest version";

int64_t vf_read_fn(void* h, void* buf, size_t len, uint64_t off) { return vf_pread(static_cast<vf_t*>(h), buf, len, off); }
int64_t vf_write_fn(void* h, const void* buf, size_t len, uint64_t off) {
    return vf_pwrite(static_cast<vf_t*>(h), buf, len, off);
}
int vf_error_fn(void* h, pl_err_t* errp) { return vf_vperror(static_cast<vf_t*>(h), errp); }

const file_chain_ops_t kChainOps = {.pread = vf_read_fn, .pwrite = vf_write_fn, .error = vf_error_fn};

sd_jobs* jobs_of(sd_ctx* ctx) {
    if (!ctx->jobs) ctx->jobs = static_cast<sd_jobs*>(os_malloc0(sizeof(sd_jobs)));
    return ctx->jobs;
}

int no_job(sd_ctx* ctx, srv_ioctl2_req* q, const char* what) {
    return srv_ioctl2_fail(ctx, q, VERR_INVALID_HANDLE, "no job: %s", what);
}

int bad_arg(sd_ctx* ctx, srv_ioctl2_req* q) {
    return srv_ioctl2_fail(ctx, q, VERR_INVALID_PARAMETER, "%s", verr2str(VERR_INVALID_PARAMETER));
}

int no_memory(sd_ctx* ctx, srv_ioctl2_req* q) {
    return srv_ioctl2_fail(ctx, q, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
}

// The job's own failure (already in the session's err); -1.
int job_fail(srv_ioctl2_req* q) {
    q->out_len = 0;
    return -1;
}

// The device of a device handle, else NULL.
bd_dev* dev_of(const vf_t* h) { return h && h->kind == VF_KIND_BDEV ? static_cast<bd_dev*>(h->obj) : nullptr; }

// The failure of a device job, from the device's error record; -1.
int dev_fail(sd_ctx* ctx, srv_ioctl2_req* q, bd_dev* dev) {
    bd_get_error(dev, &ctx->err);
    if (ctx->err.eno == 0) PL_ERR_SET(&ctx->err, VERR_GENERAL, "%s", verr2str(VERR_GENERAL));
    return job_fail(q);
}

// The session's file or device handle of a wire value; -4 recorded when
// there is none.
vf_t* handle_of(sd_ctx* ctx, srv_ioctl2_req* q, uint64_t value) {
    vf_t* h = vf_find(ctx, value);
    if (!h) srv_ioctl2_fail(ctx, q, VERR_INVALID_HANDLE, "%s", verr2str(VERR_INVALID_HANDLE));
    return h;
}

// The opening fields of 10103 and 10106, "x64|int|int|int", the text of
// the second (the algorithm bits of 10103), and the saved state of the
// fifth field (empty when the argument has no fifth field).
struct job_args {
    uint64_t handle = 0;
    int word = 0;
    int block = 0;
    int worker = 0;
    std::string word_text;
    std::string saved;
};

bool scan_open(const srv_ioctl2_req* q, job_args* a) {
    const std::string arg = srv_ioctl2_arg(q);
    std::string text = arg;
    if (str_scanf_sep_val(text.data(), "\t", 0, "x64|int|int|int", &a->handle, &a->word, &a->block, &a->worker) != 4)
        return false;
    const size_t first = arg.find('\t');
    a->word_text = arg.substr(first + 1, arg.find('\t', first + 1) - first - 1);
    size_t pos = 0;
    for (int tabs = 0; tabs < 4 && pos != std::string::npos; ++tabs) pos = arg.find('\t', pos ? pos + 1 : 0);
    if (pos != std::string::npos) a->saved = arg.substr(pos + 1);
    return true;
}

// The algorithm bits travel as a decimal number (sha256 is 16): other text,
// such as the hexadecimal 0x10, is refused by name rather than read as 0.
bool decimal_bits(const std::string& text) {
    return !text.empty() && text.size() <= 10 && text.find_first_not_of("0123456789") == std::string::npos;
}

// "u64|int": an offset and a non-negative length.
bool scan_range(const srv_ioctl2_req* q, uint64_t* off, uint32_t* len) {
    std::string text = srv_ioctl2_arg(q);
    int n = 0;
    if (str_scanf_sep_val(text.data(), "\t", 0, "u64|int", off, &n) != 2 || n < 0) return false;
    *len = static_cast<uint32_t>(n);
    return true;
}

void close_qhash(sd_jobs* j) {
    if (j->qhash) file_hash_close(j->qhash);
    if (bd_dev* dev = dev_of(j->qhash_h)) bd_hash_free(dev);
    j->qhash = nullptr;
    j->qhash_h = nullptr;
}

void close_bcount(sd_jobs* j) {
    if (j->bcount) file_bcount_close(j->bcount);
    if (bd_dev* dev = dev_of(j->bcount_h)) bd_count_free(dev);
    j->bcount = nullptr;
    j->bcount_h = nullptr;
}

void drop_pwritex(sd_ctx* ctx) {
    if (bd_dev* dev = dev_of(ctx->jobs->pwx_h)) bd_pwritex_free(dev);
    else pwritex_free(&ctx->px);
    ctx->px.handle = nullptr;
    ctx->jobs->pwx_h = nullptr;
}

// The fields a device's hash and count requests share; false when the
// saved state does not fit.
template <typename Req>
bool fill_dev_req(Req* req, const job_args& a) {
    req->block_len = static_cast<uint32_t>(a.block);
    req->parallel = a.worker ? 1 : 0;
    if (a.saved.size() >= sizeof req->text) return false;
    memcpy(req->text, a.saved.c_str(), a.saved.size() + 1);
    return true;
}

// A device's hash job (10103 on a device handle) and count job (10106).
int dev_qhash_init(sd_ctx* ctx, srv_ioctl2_req* q, vf_t* h, const job_args& a) {
    bd_hash_req req{};
    req.algo = static_cast<uint32_t>(a.word);
    if (!fill_dev_req(&req, a)) return bad_arg(ctx, q);
    if (bd_hash_open(dev_of(h), &req) != 0) return dev_fail(ctx, q, dev_of(h));
    ctx->jobs->qhash_h = h;
    return 0;
}

int dev_bcount_init(sd_ctx* ctx, srv_ioctl2_req* q, vf_t* h, const job_args& a) {
    bd_count_req req{};
    req.word = static_cast<uint32_t>(a.word);
    if (!fill_dev_req(&req, a)) return bad_arg(ctx, q);
    if (bd_count_open(dev_of(h), &req) != 0) return dev_fail(ctx, q, dev_of(h));
    ctx->jobs->bcount_h = h;
    return 0;
}

void trace_range(const sd_ctx* ctx, int rc, uint64_t start, uint64_t off, uint32_t len) {
    char tt[32];
    log2_at(srv_trace_level(ctx, srv_fail_code(rc != 0, &ctx->err), start, tt, sizeof tt), "offset=%lld len=%u time=[%s] ret=%d err: %s%s\n",
            static_cast<long long>(off), len, tt, rc, rc ? pl_err_msg(&ctx->err) : "", srv_who(ctx, rc).c_str());
}

// A range of a hash or count job (10104, 10107): the device's own job
// (dev_cal), or the session's (local, which leaves its text in the output
// or records its failure); the output is the job's text.
using dev_cal_fn = int (*)(bd_dev* dev, uint64_t off, uint32_t len, char* out, uint32_t size);

template <typename Local>
int run_range(sd_ctx* ctx, srv_ioctl2_req* q, vf_t* h, const char* open_first, dev_cal_fn dev_cal, Local local) {
    const uint64_t start = os_time_ms();
    if (!h) return no_job(ctx, q, open_first);
    uint64_t off = 0;
    uint32_t len = 0;
    if (!scan_range(q, &off, &len) || !q->out) return bad_arg(ctx, q);
    int rc;
    if (bd_dev* dev = dev_of(h)) {
        if ((rc = dev_cal(dev, off, len, q->out, static_cast<uint32_t>(q->olen))) != 0) dev_fail(ctx, q, dev);
    } else {
        pl_err_clear(&ctx->err);
        rc = local(off, len);
    }
    trace_range(ctx, rc, start, off, len);
    if (rc != 0) return job_fail(q);
    q->out_len = static_cast<int32_t>(strnlen(q->out, static_cast<size_t>(q->olen) - 1)) + 1;
    return 0;
}

// 10114 and 10115.
int chain(sd_ctx* ctx, srv_ioctl2_req* q, bool write) {
    const uint64_t start = os_time_ms();
    if (write && !check_write_allowed(ctx)) return job_fail(q);
    vf_t* h = handle_of(ctx, q, q->fd);
    if (!h) return -1;
    const size_t size = static_cast<size_t>(q->olen);
    const int n = write ? file_chain_cpwrite_buf(h, &kChainOps, q->data, q->data_len, q->out, size, &ctx->err)
                        : file_chain_cpread_buf(h, &kChainOps, q->data, q->data_len, q->out, size, &ctx->err);
    q->out_len = n < 0 ? 0 : n;
    char tt[32];
    log2_at(srv_trace_level(ctx, srv_fail_code(n < 0, &ctx->err), start, tt, sizeof tt), "fd=0x%zx len=%zu time=[%s] ret=%zd err: %s%s\n",
            static_cast<size_t>(q->fd), q->data_len, tt, static_cast<ssize_t>(n), n < 0 ? pl_err_msg(&ctx->err) : "",
            srv_who(ctx, n < 0).c_str());
    return n < 0 ? -1 : 0;
}

}  // namespace

int srv_qhash_init(sd_ctx* ctx, srv_ioctl2_req* q) {
    job_args a;
    if (!scan_open(q, &a)) return bad_arg(ctx, q);
    if (!decimal_bits(a.word_text))
        return srv_ioctl2_fail(ctx, q, VERR_INVALID_PARAMETER,
                               "the algorithm bits [%.32s] are no decimal number: they are written in decimal "
                               "(md5 1, sha1 2, sha256 16, ...; md5 and sha256 together 17)",
                               a.word_text.c_str());
    vf_t* h = handle_of(ctx, q, a.handle);
    if (!h) return -1;
    sd_jobs* j = jobs_of(ctx);
    if (!j) return no_memory(ctx, q);
    close_qhash(j);
    pl_err_clear(&ctx->err);
    if (dev_of(h)) {
        if (dev_qhash_init(ctx, q, h, a) != 0) {
            if (ctx->err.eno == VERR_NOT_SUPPORTED) PL_ERR_SET(&ctx->err, VERR_NOT_SUPPORTED, "%s", kUnsupportedHash);
            return -1;
        }
        return srv_ioctl2_zero(q, 0);
    }
    const int64_t size = vf_size(h);
    if (size < 0) {
        vf_vperror(h, &ctx->err);
        return job_fail(q);
    }
    file_hash_param_t param{};
    param.algo = static_cast<uint32_t>(a.word);
    param.handle = h;
    param.read = vf_read_fn;
    param.vperror = vf_error_fn;
    param.timeout_ms = ctx->qhash_param;
    param.size = static_cast<uint64_t>(size);
    param.block_size = static_cast<size_t>(static_cast<uint32_t>(a.block));
    param.pool_mode = a.worker ? 1 : 0;
    // Positioned reads of a local file may run side by side: they go to
    // the file itself, which keeps no error record (a failure is told by
    // its errno), not through the handle, whose record one failing read
    // would write while another fails.
    if (os_file_t* f = vf_get_os_handle(h); f && f->ops == &g_os_local_file_ops) {
        param.handle = f;
        param.read = nullptr;
        param.vperror = nullptr;
        param.parallel_read = 1;
    }
    param.saved = a.saved.empty() ? nullptr : a.saved.c_str();
    param.pool = nullptr;  // the shared one
    if (!(j->qhash = file_hash_open(&param, &ctx->err))) {
        if (ctx->err.eno == VERR_NOT_SUPPORTED) PL_ERR_SET(&ctx->err, VERR_NOT_SUPPORTED, "%s", kUnsupportedHash);
        return job_fail(q);
    }
    j->qhash_h = h;
    return srv_ioctl2_zero(q, 0);
}

int srv_qhash_cal(sd_ctx* ctx, srv_ioctl2_req* q) {
    sd_jobs* j = ctx->jobs;
    return run_range(ctx, q, j ? j->qhash_h : nullptr, "srv_qhash_init first", bd_hash_cal,
                     [&](uint64_t off, uint32_t len) {
                         int rc = file_hash_cal_thread_pool(j->qhash, off, len);
                         if (rc != 0 && ctx->err.eno == 0)
                             PL_ERR_SET(&ctx->err, VERR_INVALID_PARAMETER,
                                        "a range of %u bytes is over the %zu bytes this hashing job takes at once "
                                        "(its first range, rounded up to its block size): open a new job for a "
                                        "longer range (at most %zu bytes, 256 MiB)",
                                        len, j->qhash->max_len, FILE_HASH_MAX_RANGE);
                         if (rc == 0 && file_hash_get_str(j->qhash, q->out, static_cast<size_t>(q->olen)) != 0)
                             rc = bad_arg(ctx, q);
                         return rc;
                     });
}

int srv_qhash_get(sd_ctx* ctx, srv_ioctl2_req* q) {
    sd_jobs* j = ctx->jobs;
    if (!j || !j->qhash_h) return no_job(ctx, q, "srv_qhash_init first");
    const uint32_t algo = str_ato32u(srv_ioctl2_arg(q).c_str());
    srv_ioctl2_zero(q, 0);
    bd_dev* dev = dev_of(j->qhash_h);
    if (q->out && dev) {
        if (bd_hash_get(dev, algo, q->out, static_cast<uint32_t>(q->olen)) == 0) return 0;
        srv_ioctl2_zero(q, 0);
        return dev_fail(ctx, q, dev);
    }
    if (!q->out || file_hash_get_result(j->qhash, algo, q->out, static_cast<size_t>(q->olen)) != 0) {
        srv_ioctl2_zero(q, 0);
        return srv_ioctl2_fail(ctx, q, VERR_INVALID_PARAMETER, "algo=0x%x not computed or olen=%d too small", algo,
                               q->olen);
    }
    return 0;
}

int srv_qhash_max(sd_ctx* ctx, srv_ioctl2_req* q) {
    return srv_ioctl2_text(ctx, q, "%llx", static_cast<unsigned long long>(FILE_HASH_ALL));
}

int srv_qhash_get_pstr(sd_ctx* ctx, srv_ioctl2_req* q) {
    sd_jobs* j = ctx->jobs;
    if (!j || !j->qhash_h) return no_job(ctx, q, "srv_qhash_init first");
    srv_ioctl2_zero(q, 0);
    bd_dev* dev = dev_of(j->qhash_h);
    if (q->out && dev) {
        if (bd_hash_close(dev, q->out, static_cast<uint32_t>(q->olen)) != 0) return dev_fail(ctx, q, dev);
        return srv_ioctl2_zero(q, strnlen(q->out, static_cast<size_t>(q->olen)));
    }
    if (!q->out || file_hash_get_pstr(j->qhash, q->out, static_cast<size_t>(q->olen)) != 0)
        return srv_ioctl2_fail(ctx, q, VERR_INVALID_PARAMETER, "%s", verr2str(VERR_INVALID_PARAMETER));
    return srv_ioctl2_zero(q, strlen(q->out));
}

int srv_bcount_init(sd_ctx* ctx, srv_ioctl2_req* q) {
    job_args a;
    if (!scan_open(q, &a)) return bad_arg(ctx, q);
    vf_t* h = handle_of(ctx, q, a.handle);
    if (!h) return -1;
    sd_jobs* j = jobs_of(ctx);
    if (!j) return no_memory(ctx, q);
    close_bcount(j);
    pl_err_clear(&ctx->err);
    if (dev_of(h)) return dev_bcount_init(ctx, q, h, a) == 0 ? srv_ioctl2_zero(q, 0) : -1;
    file_bcount_conf_t conf{};
    conf.handle = h;
    conf.pread = vf_read_fn;
    conf.vperror = vf_error_fn;
    conf.block_size = a.block;
    conf.use_pool = a.worker ? 1 : 0;
    conf.counters = a.saved.empty() ? nullptr : a.saved.c_str();
    if (!(j->bcount = file_bcount_open(&conf, &ctx->err))) {
        if (ctx->err.eno == 0) PL_ERR_SET(&ctx->err, VERR_GENERAL, "file_bcount_open failed");
        return job_fail(q);
    }
    j->bcount_h = h;
    return srv_ioctl2_zero(q, 0);
}

int srv_bcount_cal(sd_ctx* ctx, srv_ioctl2_req* q) {
    sd_jobs* j = ctx->jobs;
    return run_range(ctx, q, j ? j->bcount_h : nullptr, "srv_bcount_init first", bd_count_cal,
                     [&](uint64_t off, uint32_t len) {
                         int rc = file_bcount_cal_thread_pool(j->bcount, static_cast<int64_t>(off), len);
                         if (rc == 0 && file_bcount_get_str(j->bcount, q->out, static_cast<size_t>(q->olen)) != 0)
                             rc = bad_arg(ctx, q);
                         return rc;
                     });
}

int srv_pwritex_init(sd_ctx* ctx, srv_ioctl2_req* q) {
    if (!check_write_allowed(ctx)) return job_fail(q);
    std::string text = srv_ioctl2_arg(q);
    uint64_t handle = 0;
    uint32_t value = 0, block = 0;
    if (str_scanf_sep_val(text.data(), "\t", 0, "x64|u32|u32", &handle, &value, &block) != 3) return bad_arg(ctx, q);
    vf_t* h = handle_of(ctx, q, handle);
    if (!h) return -1;
    sd_jobs* j = jobs_of(ctx);
    if (!j) return no_memory(ctx, q);
    drop_pwritex(ctx);  // the block before, a device's too
    pwritex_t* pwx = &ctx->px;
    pwx->pwrite = vf_write_fn;
    pwx->vperror = vf_error_fn;
    pwx->errp = &ctx->err;
    int rc = -1;
    if (value > PWRITEX_RANDOM)
        PL_ERR_SET(&ctx->err, VERR_INVALID_PARAMETER, "value=%u out of range", value);
    else if (bd_dev* dev = dev_of(h); dev && (rc = bd_pwritex_init(dev, value, block)) != 0)
        bd_get_error(dev, &ctx->err);
    else if (!dev)
        rc = pwritex_init(pwx, h, static_cast<int>(value), block);
    log2_at(rc ? srv_fail_level(ctx->err.eno) : static_cast<int>(LOG_DBG), "ret=%d err: %s\n", rc, rc ? pl_err_msg(&ctx->err) : "");
    if (rc != 0) return job_fail(q);
    j->pwx_h = h;
    return srv_ioctl2_zero(q, 0);
}

int srv_pwritex_exec(sd_ctx* ctx, srv_ioctl2_req* q) {
    const uint64_t start = os_time_ms();
    if (!check_write_allowed(ctx)) return job_fail(q);
    sd_jobs* j = ctx->jobs;
    if (!j || !j->pwx_h) return no_job(ctx, q, "srv_pwritex_init first");
    std::string text = srv_ioctl2_arg(q);
    uint64_t off = 0;
    uint32_t len = 0;
    if (str_scanf_sep_val(text.data(), "\t", 0, "u64|u32", &off, &len) != 2) return bad_arg(ctx, q);
    bd_dev* dev = dev_of(j->pwx_h);
    ctx->px.errp = &ctx->err;
    int64_t n = -1;
    if (!dev) {
        n = pwritex_exec(&ctx->px, len, static_cast<int64_t>(off));
    } else if (vf_write_guard(j->pwx_h) != 0) {  // the device writes its blocks itself, past vf_pwrite
        vf_vperror(j->pwx_h, &ctx->err);
    } else if (j->pwx_h->mem_backed && !sd_mem_write_room(len, &ctx->err)) {  // and past its judgement
    } else {
        const bool judged = j->pwx_h->mem_backed;
        if ((n = bd_pwritex(dev, 0, len, off)) < 0) bd_get_error(dev, &ctx->err);
        if (judged) sd_mem_write_done(len);
    }
    char tt[32];
    log2_at(srv_trace_level(ctx, srv_fail_code(n < 0, &ctx->err), start, tt, sizeof tt), "offset=%lld len=%u time=[%s] ret=%lld err: %s%s\n",
            static_cast<long long>(off), len, tt, static_cast<long long>(n), n < 0 ? pl_err_msg(&ctx->err) : "",
            srv_who(ctx, n < 0).c_str());
    if (n < 0) return job_fail(q);
    return srv_ioctl2_text(ctx, q, "%u", static_cast<uint32_t>(n));
}

int srv_chain_read(sd_ctx* ctx, srv_ioctl2_req* q) { return chain(ctx, q, false); }
int srv_chain_write(sd_ctx* ctx, srv_ioctl2_req* q) { return chain(ctx, q, true); }

void sd_job_drop_handle(sd_ctx* ctx, const vf_t* h) {
    sd_jobs* j = ctx->jobs;
    if (!j || !h) return;
    if (j->qhash_h == h) close_qhash(j);
    if (j->bcount_h == h) close_bcount(j);
    if (j->pwx_h == h || ctx->px.handle == h) drop_pwritex(ctx);
}

void sd_job_free(sd_ctx* ctx) {
    sd_jobs* j = ctx->jobs;
    if (!j) return;
    close_qhash(j);
    close_bcount(j);
    drop_pwritex(ctx);
    os_free(j);
    ctx->jobs = nullptr;
}
