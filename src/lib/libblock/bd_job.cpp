// Runs hash, byte-count and pattern-write jobs over ranges of a device and decides whether two
// devices may exchange stored blocks. Opening a hash or count job keeps the request's local flag
// in the handle, and later calls route by it: through bd_ioctl to the server for a kxsd device,
// otherwise to a job object held in the handle. Local jobs read through bd_pread with the handle
// as their context and share its error record. An open or init has to come before the calls that
// compute. The stored-block decision ends in one flag on each of the two handles.
#define LOG_TAG "block2"
#include "libblock/bd_job.h"

#include <climits>
#include <cstring>

#include "libblock/bd_ioctl.h"
#include "libblock/c_seek.h"
#include "liblog/liblog.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/verr.h"
#include "libpal/vfile/file_bcount.h"
#include "libpal/vfile/file_hash.h"

namespace {

// The all-ones offset stands for the handle's own position; the range calls refuse it because a
// job needs an explicit start.
constexpr uint64_t kCurrent = UINT64_MAX;

// Returns -1 so that callers can return the call itself. The recorded line is the one in here, so
// func is what identifies the failing call.
int fail(bd_dev* dev, const char* func, int eno, const char* text) {
    pl_err_set(&dev->err, __FILE__, __LINE__, func, eno, "%s", text);
    return -1;
}

int fail_param(bd_dev* dev, const char* func) {
    return fail(dev, func, VERR_INVALID_PARAMETER, verr2str(VERR_INVALID_PARAMETER));
}

// Hash and count jobs pass their own flags, so one kxsd device can hash locally while it counts on
// the server.
bool remote(const bd_dev* dev, int8_t local) { return dev->drv->id == BD_DRV_KXSD && !local; }

// Finds a NUL inside the fixed array, so the text can then be used as a C string without reading
// past the request.
bool terminated(const char* text, size_t size) { return memchr(text, 0, size) != nullptr; }

// The read and error hooks of the jobs.
int64_t job_read(void* h, void* buf, size_t len, uint64_t off) {
    return bd_pread(static_cast<bd_dev*>(h), buf, static_cast<uint32_t>(len), off);
}

int job_error(void* h, pl_err_t* errp) { return bd_get_error(static_cast<bd_dev*>(h), errp); }

// The pattern-write hook: with a cipher the block is encrypted in a copy,
// so every write carries the pattern itself.
int64_t pwx_write(void* h, const void* buf, size_t len, uint64_t off) {
    auto* dev = static_cast<bd_dev*>(h);
    void* data = const_cast<void*>(buf);
    if (dev->cipher) {
        // The copy gets its size at init: a cipher without a copy, or a block longer than one
        // pattern piece, is refused instead of overrunning it.
        if (!dev->pwx_copy || len > dev->pwx.size) return fail_param(dev, "pwx_write");
        memcpy(dev->pwx_copy, buf, len);
        data = dev->pwx_copy;
    }
    return bd_pwrite(dev, data, static_cast<uint32_t>(len), off);
}

int pwx_init(bd_dev* dev, const bd_pwritex_init_rec* rec) {
    os_free(dev->pwx_copy);
    // Cleared at once, so an init that fails further down leaves no freed pointer for pwx_write or
    // bd_pwritex_free.
    dev->pwx_copy = nullptr;
    dev->pwx.pwrite = pwx_write;
    dev->pwx.vperror = job_error;
    dev->pwx.errp = &dev->err;
    // Anything above PWRITEX_RANDOM becomes -1, so a large unsigned value cannot wrap to some
    // other int; byte values and PWRITEX_RANDOM pass unchanged.
    const int value = rec->value > PWRITEX_RANDOM ? -1 : static_cast<int>(rec->value);
    // Comes before the allocation below, which takes its length from dev->pwx.size.
    if (pwritex_init(&dev->pwx, dev, value, rec->block_len) < 0) return -1;
    // The copy a cipher encrypts: one piece of the pattern (dev->pwx.size).
    if (dev->cipher && !(dev->pwx_copy = static_cast<uint8_t*>(os_malloc(dev->pwx.size))))
        return fail(dev, "bd_pwritex_init", VERR_NO_MEMORY, verr2str(VERR_NO_MEMORY));
    return 0;
}

int pwx_exec(bd_dev* dev, const bd_pwritex_rec* rec) {
    // The byte count is returned as an int and the offset travels signed, so a length of
    // 2147483648 or an offset above INT64_MAX is refused before the casts.
    if (rec->len > static_cast<uint32_t>(INT_MAX) || rec->offset > static_cast<uint64_t>(INT64_MAX))
        return fail_param(dev, "bd_pwritex");
    // rec->word plays no part here; the local pattern is the one set by pwx_init.
    const int64_t n = pwritex_exec(&dev->pwx, rec->len, static_cast<int64_t>(rec->offset));
    return n < 0 ? -1 : static_cast<int>(n);
}

// The state lines of a job into the caller's output.
int put_text(bd_dev* dev, int rc, const char* func) {
    // Any result that is not negative becomes 0, so callers see success or -1 and not a text
    // length.
    return rc < 0 ? fail(dev, func, VERR_BUFFER_OVERFLOW, "output is too small") : 0;
}

// A range job on the server, which takes the absolute offset.
int remote_cal(bd_dev* dev, int code, uint64_t off, uint32_t len, char* out, uint32_t size) {
    // In a window starting at 1048576, offset 4096 is sent as 1052672. Local jobs keep 4096,
    // because bd_pread takes window-relative offsets.
    bd_job_cal_rec rec = {bd_to_abs_offset(dev, off), len, out, size};
    return bd_ioctl(dev, code, &rec, sizeof rec);
}

int no_job(bd_dev* dev, const char* func) { return fail(dev, func, VERR_INVALID_PARAMETER, "no job is open"); }

int zparam(bd_dev* dev, int code, bd_zparam* z) { return bd_ioctl(dev, code, z, sizeof *z) < 0 ? -1 : 0; }

// One side of a stored-form transfer: the word compared with the other side
// (its code-13 answer) and whether it is a pack type. A kxz image answers its
// pack type; a remote disk answers its connection's block size there, so its
// pack type is its connection's codec; any other driver's answer is its
// block length, no pack type.
struct zside {
    // 0 is an ordinary value on a side that packs, but means "no block length" on one that does
    // not.
    uint32_t word = 0;
    bool packs = false;
    bool kxz = false;
};

int zside_of(bd_dev* dev, zside* out) {
    out->kxz = dev->drv->id == BD_DRV_KXZ;
    if (dev->drv->id == BD_DRV_KXSD) {
        out->word = dev->zpack;
        out->packs = true;
        return 0;
    }
    const int n = bd_get_block_len(dev);
    if (n < 0) return -1;
    out->word = static_cast<uint32_t>(n);
    out->packs = out->kxz;
    return 0;
}

// The decision of bd_pair_zcopy before the drivers' slots are looked at;
// -1 when a call fails.
int zcopy_decide(bd_dev* src, bd_dev* dst, bd_zcopy_pair* pair) {
    zside s, d;
    // Both sides are queried before any parameter is set, so a failing query leaves a new
    // destination image unchanged.
    if (zside_of(src, &s) < 0 || zside_of(dst, &d) < 0) return -1;
    bd_zparam zs = {}, zd = {};
    if ((s.kxz && zparam(src, BD_IOCTL_GET_ZPARAM, &zs) < 0) || (d.kxz && zparam(dst, BD_IOCTL_GET_ZPARAM, &zd) < 0))
        return -1;
    if (d.kxz && zd.settable) {
        // A new image takes the source's pack type, and a source image's
        // block length. A source without a pack type leaves the image its
        // own, and blocks travel unpacked.
        if (s.packs) zd.block_len = s.word;
        // With any other source, the caller's block_len2 is what the new image receives.
        if (s.kxz) pair->block_len2 = zs.block_len2;
        zd.sector_size = pair->sector_size;
        zd.block_len2 = pair->block_len2;
        if (zparam(dst, BD_IOCTL_SET_ZPARAM, &zd) < 0) return -1;
        // A kxsd source with zpack 3 has just put 3 into the image, so the sides match and the
        // answer is 1; a source without a pack type gives 0.
        return s.packs ? 1 : 0;
    }
    // The image's parameters are fixed by now, so the source has to match them. A source with no
    // pack type and word 0 is refused even if the image's block_len is 0.
    if (d.kxz) {
        pair->block_len2 = zd.block_len2;
        return (s.packs || s.word != 0) && s.word == zd.block_len ? 1 : 0;
    }
    if (s.kxz) {
        pair->block_len2 = zs.block_len2;
        // Only the source is an image here: block_len 2 against a destination word of 2 gives 1,
        // against 4096 gives 0.
        return d.word == zs.block_len ? 1 : 0;
    }
    // Equality alone is not enough: two drivers without a block length both have word 0 and give
    // 0, while two kxsd devices with zpack 0 give 1.
    return (s.packs || s.word) && (d.packs || d.word) && s.word == d.word ? 1 : 0;
}

}  // namespace

int bd_hash_open(bd_dev* dev, const bd_hash_req* req) {
    if (bd_is_invalid_handle(dev)) return -1;
    // Stored before the routing, since the cal, get and close calls have no request to look at and
    // depend on this flag.
    dev->hash_local = static_cast<int8_t>(req->local);
    if (remote(dev, dev->hash_local))
        return bd_ioctl(dev, BD_IOCTL_HASH_OPEN, const_cast<bd_hash_req*>(req), sizeof *req);
    if (!terminated(req->text, sizeof req->text)) return fail_param(dev, "bd_hash_open");
    // A text refused above leaves the earlier job in place. From here on it is gone, even if the
    // new open fails and sets dev->hash to NULL.
    if (dev->hash) file_hash_close(dev->hash);
    file_hash_param_t p = {};
    p.algo = req->algo;
    p.handle = dev;
    p.read = job_read;
    p.vperror = job_error;
    p.size = bd_size(dev);
    p.block_size = req->block_len;
    p.pool_mode = req->parallel;
    // A saved state continues where an earlier job stopped, as it does on
    // a server.
    p.saved = req->text[0] ? req->text : nullptr;
    dev->hash = file_hash_open(&p, &dev->err);
    return dev->hash ? 0 : -1;
}

int bd_hash_free(bd_dev* dev) {
    if (bd_is_invalid_handle(dev)) return -1;
    file_hash_close(dev->hash);
    // Later local calls then answer "no job is open" instead of using the closed job.
    dev->hash = nullptr;
    return 0;
}

int bd_hash_cal(bd_dev* dev, uint64_t off, uint32_t len, char* out, uint32_t size) {
    if (bd_is_invalid_handle(dev)) return -1;
    if (off == kCurrent) return fail_param(dev, "bd_hash_cal");
    // Tested before dev->hash, because a job on the server has no local object.
    if (remote(dev, dev->hash_local)) return remote_cal(dev, BD_IOCTL_HASH_CAL, off, len, out, size);
    if (!dev->hash) return no_job(dev, "bd_hash_cal");
    if (file_hash_cal_thread_pool(dev->hash, off, len) < 0) return -1;
    // Without an output buffer the range is still hashed; only the state text is skipped.
    return out ? put_text(dev, file_hash_get_str(dev->hash, out, size), "bd_hash_cal") : 0;
}

int bd_hash_get(bd_dev* dev, uint32_t algo, void* buf, uint32_t size) {
    if (bd_is_invalid_handle(dev)) return -1;
    if (remote(dev, dev->hash_local)) {
        bd_hash_get_rec rec = {algo, buf, size};
        return bd_ioctl(dev, BD_IOCTL_HASH_GET, &rec, sizeof rec);
    }
    if (!dev->hash) return no_job(dev, "bd_hash_get");
    if (file_hash_get_result(dev->hash, algo, buf, size) < 0)
        return fail(dev, "bd_hash_get", VERR_INVALID_PARAMETER, "no such result");
    return 0;
}

int bd_hash_close(bd_dev* dev, char* out, uint32_t size) {
    if (bd_is_invalid_handle(dev)) return -1;
    if (remote(dev, dev->hash_local)) {
        bd_hash_get_rec rec = {0, out, size};
        return bd_ioctl(dev, BD_IOCTL_HASH_CLOSE, &rec, sizeof rec);
    }
    // Only the local route stops at a NULL out; the server gets its close request either way. The
    // local job itself stays allocated until bd_hash_free, the next local open or bd_close.
    if (!out) return 0;
    if (!dev->hash) return no_job(dev, "bd_hash_close");
    return put_text(dev, file_hash_get_pstr(dev->hash, out, size), "bd_hash_close");
}

int bd_count_open(bd_dev* dev, const bd_count_req* req) {
    if (bd_is_invalid_handle(dev)) return -1;
    dev->bcount_local = static_cast<int8_t>(req->local);
    if (remote(dev, dev->bcount_local))
        return bd_ioctl(dev, BD_IOCTL_COUNT_OPEN, const_cast<bd_count_req*>(req), sizeof *req);
    if (!terminated(req->text, sizeof req->text)) return fail_param(dev, "bd_count_open");
    if (dev->bcount) file_bcount_close(dev->bcount);
    file_bcount_conf_t c = {};
    c.handle = dev;
    c.pread = job_read;
    c.vperror = job_error;
    // A length above 2147483647 becomes -1 rather than whatever negative number the cast would
    // give; 0 passes through and selects the default.
    c.block_size = req->block_len > static_cast<uint32_t>(INT32_MAX) ? -1 : static_cast<int32_t>(req->block_len);
    c.use_pool = req->parallel;
    c.counters = req->text[0] ? req->text : nullptr;
    dev->bcount = file_bcount_open(&c, &dev->err);
    return dev->bcount ? 0 : -1;
}

int bd_count_free(bd_dev* dev) {
    if (bd_is_invalid_handle(dev)) return -1;
    file_bcount_close(dev->bcount);
    dev->bcount = nullptr;
    return 0;
}

int bd_count_cal(bd_dev* dev, uint64_t off, uint32_t len, char* out, uint32_t size) {
    if (bd_is_invalid_handle(dev)) return -1;
    if (off == kCurrent) return fail_param(dev, "bd_count_cal");
    if (remote(dev, dev->bcount_local)) return remote_cal(dev, BD_IOCTL_COUNT_CAL, off, len, out, size);
    if (!dev->bcount) return no_job(dev, "bd_count_cal");
    // The local counter takes a signed offset; the kxsd driver makes the same check on the
    // absolute offset.
    if (off > static_cast<uint64_t>(INT64_MAX)) return fail_param(dev, "bd_count_cal");
    if (file_bcount_cal_thread_pool(dev->bcount, static_cast<int64_t>(off), len) < 0) return -1;
    return out ? put_text(dev, file_bcount_get_str(dev->bcount, out, size), "bd_count_cal") : 0;
}

int bd_pwritex_init(bd_dev* dev, uint32_t value, uint32_t block_len) {
    bd_pwritex_init_rec rec = {value, block_len};
    return bd_ioctl(dev, BD_IOCTL_PWRITEX_INIT, &rec, sizeof rec);
}

int bd_pwritex_free(bd_dev* dev) {
    if (bd_is_invalid_handle(dev)) return -1;
    pwritex_free(&dev->pwx);
    os_free(dev->pwx_copy);
    // With a cipher set, pwx_write refuses blocks until the next init allocates a new copy.
    dev->pwx_copy = nullptr;
    return 0;
}

int bd_pwritex(bd_dev* dev, uint32_t word, uint32_t len, uint64_t off) {
    if (bd_is_invalid_handle(dev)) return -1;
    if (off == kCurrent) return fail_param(dev, "bd_pwritex");
    // The offset stays window-relative on both routes, unlike in remote_cal: the kxsd driver adds
    // the window start itself, so adding it here would shift the write twice.
    bd_pwritex_rec rec = {word, off, len};
    return bd_ioctl(dev, BD_IOCTL_PWRITEX, &rec, sizeof rec);
}

// Any code other than 27 is taken as code 20, so callers pass just these two, with buf pointing at
// the matching record.
int bd_pwritex_ioctl(bd_dev* dev, int code, void* buf, uint32_t) {
    if (code == BD_IOCTL_PWRITEX_INIT) return pwx_init(dev, static_cast<const bd_pwritex_init_rec*>(buf));
    return pwx_exec(dev, static_cast<const bd_pwritex_rec*>(buf));
}

int bd_pair_zcopy(bd_dev* src, bd_dev* dst, bd_zcopy_pair* pair) {
    if (bd_is_invalid_handle(src) || bd_is_invalid_handle(dst)) return -1;
    // On failure both transfer flags keep their former values. A new image keeps the parameters
    // set in this call even if the test below turns stored transfer off.
    const int decided = zcopy_decide(src, dst, pair);
    if (decided < 0) return -1;
    // Stored blocks bypass the cipher, and a driver without the slots
    // cannot move them.
    const bool on = decided && src->drv->bdrv_readz && dst->drv->bdrv_writez && !src->cipher && !dst->cipher;
    pair->on = on ? 1 : 0;
    src->readz = on ? 1 : 0;
    dst->writez = on ? 1 : 0;
    return 0;
}

int bd_zcopy_clear(bd_dev* src, bd_dev* dst) {
    // Both handles are checked before either flag changes, so an invalid one does not leave the
    // pair half cleared.
    if (bd_is_invalid_handle(src) || bd_is_invalid_handle(dst)) return -1;
    src->readz = 0;
    dst->writez = 0;
    return 0;
}

int bd_get_zparam(bd_dev* dev, bd_zparam* out) { return bd_ioctl(dev, BD_IOCTL_GET_ZPARAM, out, sizeof *out); }
