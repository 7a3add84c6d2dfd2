// The rsync context: three jobs, a reference count and the mutex of their
// callers; the default file functions, the streamed signature's header
// check and librsync's trace sink.
#define LOG_TAG "rsync2"

#include "librsync2/librsync2.h"

#include <librsync.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <mutex>
#include <new>

#include "libpal/basic/os_lock.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/verr.h"
#include "libpal/os/os_file.h"
#include "libpal/os/posix/os_verr.h"
#include "librsync2/delta.h"
#include "librsync2/patch.h"
#include "librsync2/sig.h"
#include "liblog/liblog.h"

// Gives callers one handle for signature, delta and patch work. rsync_sig_init checks the
// settings, fills in missing file functions and builds the jobs in a chain. After that, the open,
// read, write and close operations pass through locked, so calls on one context run one after
// another even when they concern different jobs. The last rsync2_free tears everything down, so a
// thread needs a reference that lasts as long as its calls.
struct rsync2_t {
    std::atomic<int> refs{1};
    os_mutex_t* lock = nullptr;
    rsync2_sig_t* sig = nullptr;
    rsync2_delta_t* delta = nullptr;
    rsync2_patch_t* patch = nullptr;
};

namespace {

// Bounds what a caller may ask for; an accepted size above RSYNC2_BUF_MAX is then lowered to that.
constexpr uint32_t kMaxBs = 1u << 30;

// ---- default file functions (os_file_t handles)

int64_t file_read(void* f, void* buf, size_t len) { return os_file_read(static_cast<os_file_t*>(f), buf, len); }
int64_t file_pread(void* f, void* buf, size_t len, uint64_t off) {
    return os_file_pread(static_cast<os_file_t*>(f), buf, len, off);
}
int64_t file_pwrite(void* f, const void* buf, size_t len, uint64_t off) {
    return os_file_pwrit_full(static_cast<os_file_t*>(f), buf, len, off);
}
int file_close(void* f) { return os_file_close(static_cast<os_file_t*>(f)); }
int file_chmod(void* f, uint32_t mode) { return os_file_chmod(static_cast<os_file_t*>(f), mode) ? 0 : -1; }
int file_sync(void* f) { return os_file_fsync(static_cast<os_file_t*>(f)) ? 0 : -1; }
int file_vperror(void*, pl_err_t* errp) {
    const int eno = errno;
    if (errp) PL_ERR_SET(errp, os_verr_get(eno), "%s", os_last_errno_cstr());
    return 0;
}

// librsync's messages go to the log at error level.
void trace_sink(rs_loglevel, char const* msg) {
    log2_printf(nullptr, LOG_ERR, "rsync_a", "src/lib/librsync/trace", __LINE__, "rs_trace_stderr", "%s", msg);
}

uint32_t load_be32(const uint8_t* p) {
    // Each byte is widened before its shift, since one promoted to int and shifted by 24 could
    // reach the sign bit. Bytes 00 00 02 bc give 700.
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

bool known_magic(uint32_t m) {
    return m == RS_MD4_SIG_MAGIC || m == RS_BLAKE2_SIG_MAGIC || m == RS_RK_MD4_SIG_MAGIC || m == RS_RK_BLAKE2_SIG_MAGIC;
}

// Also runs on a context whose setup stopped halfway, so members may still be null. The object was
// built by placement new in os_malloc0 memory, hence the destructor called by hand before os_free.
void destroy(rsync2_t* ctx) {
    rsync2_sig_free(ctx->sig);
    rsync2_delta_free(ctx->delta);
    rsync2_patch_free(ctx->patch);
    mutex_free(ctx->lock);
    ctx->~rsync2_t();
    os_free(ctx);
}

}  // namespace

rsync2_t* rsync_sig_init(const rsync2_conf_t* conf) {
    static std::once_flag trace_once;
    // librsync keeps one trace function for the whole process, so it is set once and not per
    // context.
    std::call_once(trace_once, [] { rs_trace_to(trace_sink); });
    if (conf->strong_len > RSYNC2_STRONG_LEN_MAX || conf->bs == 0 || conf->bs > kMaxBs) {
        if (conf->errp) PL_ERR_SET(conf->errp, VERR_INVALID_PARAMETER, "%s", verr2str(VERR_INVALID_PARAMETER));
        return nullptr;
    }
    rsync2_conf_t c = *conf;
    // The jobs' buffers and queue records: a larger size would only be held
    // longer, not move the bytes faster.
    c.bs = std::min(c.bs, RSYNC2_BUF_MAX);
    // read_func alone decides. Without it the other functions are replaced as well, because they
    // must agree on os_file_t handles; a given write_func is kept. A caller with its own read_func
    // gets no defaults for the rest.
    if (!c.read_func) {
        c.read_func = file_read;
        c.pread_func = file_pread;
        c.close_func = file_close;
        c.vperror_func = file_vperror;
        c.chmod_func = file_chmod;
        c.sync_func = file_sync;
        if (!c.write_func) c.write_func = file_pwrite;
    }
    void* mem = os_malloc0(sizeof(rsync2_t));
    if (!mem) return nullptr;
    auto* ctx = new (mem) rsync2_t{};
    ctx->lock = mutex_malloc();
    // Each step runs only if the one before it worked, so a null patch stands for a failure
    // anywhere in the chain.
    ctx->sig = ctx->lock ? rsync2_sig_new(&c) : nullptr;
    ctx->delta = ctx->sig ? rsync2_delta_new(&c) : nullptr;
    ctx->patch = ctx->delta ? rsync2_patch_new(&c) : nullptr;
    if (!ctx->patch) {
        if (conf->errp) PL_ERR_SET(conf->errp, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        destroy(ctx);
        return nullptr;
    }
    return ctx;
}

rsync2_t* rsync2_ref(rsync2_t* ctx) {
    // Relaxed order is enough, because the caller already holds a reference and the count cannot
    // reach zero meanwhile.
    if (ctx) ctx->refs.fetch_add(1, std::memory_order_relaxed);
    return ctx;
}

void rsync2_free(rsync2_t* ctx) {
    // The one call that sees the old value 1 destroys the context; acquire-release order makes the
    // other holders' earlier writes visible to it.
    if (ctx && ctx->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy(ctx);
}

// The operations: each job's own under the context's mutex.
template <typename F, typename... A>
auto locked(rsync2_t* ctx, F fn, A... args) {
    // The mutex stays held while the job's function waits, so a delta read waiting for data keeps
    // the other operations out.
    os_mutex_guard g(ctx->lock);
    return fn(args...);
}

int rsync2_sig_open(rsync2_t* ctx, void* file, int block_len) { return rsync2_sig_open2(ctx, file, block_len, nullptr); }
int rsync2_sig_open2(rsync2_t* ctx, void* file, int block_len, pl_err_t* errp) {
    return locked(ctx, rsync_sig_open, ctx->sig, file, block_len, errp);
}
int64_t rsync2_sig_read(rsync2_t* ctx, void* buf, size_t size) { return locked(ctx, rsync_sig_read, ctx->sig, buf, size); }
int rsync2_sig_close(rsync2_t* ctx) { return locked(ctx, rsync_sig_close, ctx->sig); }
int rsync2_delta_open(rsync2_t* ctx, void* file) { return locked(ctx, rsync_delta_open, ctx->delta, file); }
int64_t rsync2_delta_write(rsync2_t* ctx, const void* data, size_t len) {
    return rsync2_delta_write2(ctx, data, len, nullptr);
}
int64_t rsync2_delta_write2(rsync2_t* ctx, const void* data, size_t len, pl_err_t* errp) {
    return locked(ctx, rsync_delta_write, ctx->delta, data, len, errp);
}
int64_t rsync2_delta_read(rsync2_t* ctx, void* buf, size_t size) {
    return locked(ctx, rsync_delta_read, ctx->delta, buf, size);
}
int rsync2_delta_close(rsync2_t* ctx) { return locked(ctx, rsync_delta_close, ctx->delta); }
int rsync2_patch_open(rsync2_t* ctx, void* basis, void* tmp, const char* target, const char* tmp_path, int hold) {
    return locked(ctx, rsync_patch_open, ctx->patch, basis, tmp, target, tmp_path, hold);
}
int64_t rsync2_patch_write(rsync2_t* ctx, const void* data, size_t len) {
    return locked(ctx, rsync_patch_write, ctx->patch, data, len);
}
int rsync2_patch_close(rsync2_t* ctx, const os_file_stat_t* rec, uint32_t apply, uint32_t new_mode) {
    return locked(ctx, rsync_patch_close, ctx->patch, rec, apply, new_mode);
}

// Can check a header that is still arriving: negative means refused, 1 means fine so far, 0 means
// complete. Six bytes get their magic checked and give 1; eight get the block length checked too.
// out is written only with 0 and may be null, which suits a mere check.
int rsync2_sig_header_parse(const uint8_t* data, size_t len, rsync2_sig_header_t* out) {
    rsync2_sig_header_t h{};
    if (!data) len = 0;
    if (len >= 4) {
        h.magic = load_be32(data);
        if (!known_magic(h.magic)) return VERR_INVALID_PARAMETER;
    }
    if (len >= 8) {
        h.block_len = load_be32(data + 4);
        if (h.block_len < 1 || h.block_len > RSYNC2_BLOCK_LEN_MAX) return VERR_INVALID_PARAMETER;
    }
    if (len < RSYNC2_SIG_HEADER_LEN) return 1;
    h.strong_len = load_be32(data + 8);
    if (h.strong_len > RSYNC2_STRONG_LEN_MAX) return VERR_INVALID_PARAMETER;
    if (out) *out = h;
    return 0;
}

uint32_t rsync2_block_len(uint64_t size) {
    // Size 1000000 gives 999, while 490000 gives 699 and is raised to 700. Even the largest 64-bit
    // size gives a root below 2^32 after the factor, so the narrowing loses nothing.
    const auto len = static_cast<uint64_t>(0.999999 * std::sqrt(static_cast<double>(size)));
    return len < 700 ? 700u : static_cast<uint32_t>(len);
}
