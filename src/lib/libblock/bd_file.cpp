// Serves local files to the block layer through the os_file calls. An open resolves the path, has
// it checked, opens it and stores file and information in a handle that later calls receive back.
// Transfers take either an explicit offset or UINT64_MAX for the file's current position, and
// writes also track how far they reached, which the finish control uses to cut the file. Chained
// copies go back into the layer, with the device as their context. Failures are recorded in the
// device's error.
#define LOG_TAG "block2"
#include "libblock/bd_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "libblock/bd_ioctl.h"
#include "libblock/c_seek.h"
#include "liblog/liblog.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/verr.h"
#include "libpal/os/posix/os_file_posix.h"
#include "libpal/os/posix/os_stat.h"
#include "libpal/os/posix/os_verr.h"
#include "libpal/basic/os_time.h"
#include "libpal/string/str_url.h"
#include "libpal/string/url_query.h"
#include "libpal/vfile/file_chain.h"

namespace {

struct bd_file_handle {
    os_file_t* file;
    os_file_info_t info;  // read at the open
    uint64_t written_end;  // largest end of the writes through this handle
    // Set by a successful write; without it the finish control could not tell an untouched handle
    // from one whose data ends at 0, and would cut the file to nothing.
    bool wrote;
};

bd_file_handle* fh(void* h) { return static_cast<bd_file_handle*>(h); }

// Chained transfers go through the layer, so windows and the cipher apply.
int64_t chain_pread(void* dev, void* buf, size_t len, uint64_t off) {
    return bd_pread(static_cast<bd_dev*>(dev), buf, static_cast<uint32_t>(len), off);
}

int64_t chain_pwrite(void* dev, const void* buf, size_t len, uint64_t off) {
    return bd_pwrite(static_cast<bd_dev*>(dev), const_cast<void*>(buf), static_cast<uint32_t>(len), off);
}

int chain_error(void* dev, pl_err_t* errp) {
    pl_err_copy(errp, &static_cast<bd_dev*>(dev)->err);
    return 0;
}

constexpr file_chain_ops_t kChainOps = {chain_pread, chain_pwrite, chain_error};

// Seconds to milliseconds, worked out in 64 bits and clamped: 15 gives 15000, 3000000 would be
// 3000000000 and gives INT_MAX, a negative value gives 0.
int ms_of(int seconds) {
    const long long ms = static_cast<long long>(seconds) * 1000;
    return ms > INT_MAX ? INT_MAX : (ms < 0 ? 0 : static_cast<int>(ms));
}

// Tries the caller's flags first and once more with SHWRIT added; the first failure is just
// logged, the second also goes into the device's error.
os_file_t* open_file(const char* path, os_file_flag_t flags, bd_dev* dev) {
    os_file_open_prepare();
    os_file_t* f = os_file_open(path, flags);
    if (f) return f;
    // Kept across the allocation and the formatting, which may change errno, so the log shows the
    // reason the open failed.
    const int eno = errno;
    std::vector<char> shown(PL_URL_MAX);
    url_safe_fmt(path, shown.data());
    errno = eno;
    log2_at(LOG_VERB | LOG_ERRNO, "os_file_open [%s] error: ", shown.data());
    // A create in a missing directory fails here as any file open does: the
    // directory is not made.
    f = os_file_open(path, flags | SHWRIT);
    if (!f) {
        log2_at(LOG_VERB | LOG_ERRNO, "os_file_open [%s] SHWRIT error: ", shown.data());
        bd_fail_errno(dev, "bdrv_file_open");
    }
    return f;
}

struct file_closer {
    void operator()(os_file_t* f) const { os_file_close(f); }
};

int bdrv_file_probe(const char*, os_file_flag_t, void*) { return 0; }

// The path of url. A plain path whose query holds a URL ("/dev/sda?u=
// http://x") parses with all before that "://" as its protocol, which is
// no scheme: its path is the text before the "?".
int file_path(const char* url, char* path, size_t size) {
    char proto[PL_URL_MAX];
    const char* query = strchr(url, '?');
    if (!query || url_get_protocol(url, proto, sizeof proto) < 0 || !strpbrk(proto, "/?\\"))
        return url_get_path(url, path, size);
    const std::string plain(url, static_cast<size_t>(query - url));
    return url_get_path(plain.c_str(), path, size);
}

// Gives the handle, or null with the reason in dev->err. The device's fields are set last, when
// nothing can fail any more, so a failed open leaves its size and kind alone.
void* bdrv_file_open(const char* url, bd_open_args* args) {
    bd_dev* dev = args->dev;
    char path[PL_URL_MAX];
    if (file_path(url, path, sizeof path) < 0) {
        pl_err_set(&dev->err, __FILE__, __LINE__, "bdrv_file_open", VERR_INVALID_PARAMETER, "%s",
                   verr2str(VERR_INVALID_PARAMETER));
        return nullptr;
    }
    bd_checked_path checked;
    if (bd_check_local(args->check, path, args->flags, &checked, &dev->err) != 0) return nullptr;
    // The file is the open's until the handle holds it: closed on every
    // other way out, a throw included.
    std::unique_ptr<os_file_t, file_closer> f(open_file(checked.use, args->flags | checked.add, dev));
    if (!f) return nullptr;
    // The check may name another path to open; the file then keeps the requested one as its
    // origin.
    if (strcmp(checked.use, path) != 0) os_file_set_origin(f.get(), path, -1, nullptr);
    os_file_info_t info = {};
    bool ok = os_file_ioctl(f.get(), OS_FILE_GET_INFO, &info, sizeof info);
    if (!ok) {
        log2_at(LOG_DBG | LOG_ERRNO, "OS_FILE_GET_INFO error: ");
    } else if ((info.type & 0xff) == OS_FILE_TYPE_DIR) {
        // A directory has no bytes to serve: refused here, not at its first read.
        errno = EISDIR;
        ok = false;
    }
    if (!ok) {
        bd_fail_errno(dev, "bdrv_file_open");
        return nullptr;
    }
    os_file_set_read_timeout(f.get(), ms_of(url_get_query_int(url, "read_timeout", 15)));
    os_file_set_write_timeout(f.get(), ms_of(args->write_timeout));
    auto* h = static_cast<bd_file_handle*>(os_malloc0(sizeof(bd_file_handle)));
    if (!h) {
        pl_err_set(&dev->err, __FILE__, __LINE__, "bdrv_file_open", VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return nullptr;
    }
    // Ownership passes to the handle only after its allocation worked; the zeroed memory already
    // gives written_end 0 and wrote false.
    h->file = f.release();
    h->info = info;
    // A sector size already set on the device wins over the one the file reports.
    if (dev->sector_size == 0) dev->sector_size = static_cast<int32_t>(info.sector_size);
    dev->size = info.size;
    dev->kind = info.type & 0xff;
    // Tells the layer that the position lives in the file, so bd_get_info_imp takes the offset
    // from the driver and not from dev->position.
    dev->drv_keeps_pos = 1;
    return h;
}

int bdrv_file_close(void* h) {
    os_file_close(fh(h)->file);
    os_free(h);
    return 0;
}

int bdrv_file_read(bd_dev* dev, void* h, uint64_t off, void* buf, uint32_t len) {
    os_file_t* f = fh(h)->file;
    const int64_t n = off == UINT64_MAX ? os_file_read(f, buf, len) : os_file_pread(f, buf, len, off);
    return n < 0 ? bd_fail_errno(dev, "bdrv_file_read") : static_cast<int>(n);
}

int bdrv_file_write(bd_dev* dev, void* h_v, uint64_t off, const void* buf, uint32_t len) {
    bd_file_handle* h = fh(h_v);
    const int64_t n = off == UINT64_MAX ? os_file_write(h->file, buf, len) : os_file_pwrit(h->file, buf, len, off);
    if (n < 0) return bd_fail_errno(dev, "bdrv_file_write");
    // A positional write ends at off + n, a sequential one where the file now stands. 512 bytes at
    // 1024 give 1536, and a later write of 512 at 0 leaves written_end at 1536.
    const int64_t end = off == UINT64_MAX ? os_file_offset(h->file) : static_cast<int64_t>(off + static_cast<uint64_t>(n));
    if (end >= 0 && static_cast<uint64_t>(end) > h->written_end) h->written_end = static_cast<uint64_t>(end);
    h->wrote = true;
    return static_cast<int>(n);
}

// UINT64_MAX reports failure, with the error already in the device; get_info relies on both.
uint64_t bdrv_file_size(bd_dev* dev, void* h) {
    const int64_t n = os_file_size(fh(h)->file);
    if (n < 0) bd_fail_errno(dev, "bdrv_file_size");
    return n < 0 ? UINT64_MAX : static_cast<uint64_t>(n);
}

uint64_t u64_of(const void* buf) {
    uint64_t v;
    memcpy(&v, buf, sizeof v);
    return v;
}

uint32_t u32_of(const void* buf) {
    uint32_t v;
    memcpy(&v, buf, sizeof v);
    return v;
}

// Starts from the copy made at the open and replaces what may have changed since: offset, size and
// the device's sector size.
int get_info(bd_dev* dev, bd_file_handle* h, void* buf, uint32_t len) {
    if (len < sizeof(os_file_info_t)) {
        pl_err_set(&dev->err, __FILE__, __LINE__, "bdrv_file_ioctl", VERR_INVALID_PARAMETER, "%s",
                   verr2str(VERR_INVALID_PARAMETER));
        return -1;
    }
    os_file_info_t info = h->info;
    const int64_t off = os_file_offset(h->file);
    if (off < 0) return bd_fail_errno(dev, "bdrv_file_ioctl");
    info.offset = static_cast<uint64_t>(off);
    info.size = bdrv_file_size(dev, h);
    if (info.size == UINT64_MAX) return -1;
    info.sector_size = static_cast<uint32_t>(dev->sector_size);
    memcpy(buf, &info, sizeof info);
    return 0;
}

int chain(bd_dev* dev, int code, const void* buf) {
    bd_chain_rec rec;
    memcpy(&rec, buf, sizeof rec);
    return code == BD_IOCTL_CPREAD_BUF
               ? file_chain_cpread_buf(dev, &kChainOps, rec.list, rec.list_len, rec.out, rec.out_size, &dev->err)
               : file_chain_cpwrite_buf(dev, &kChainOps, rec.list, rec.list_len, rec.out, rec.out_size, &dev->err);
}

// The file the handle's own descriptor holds (no name is looked up again);
// a standard stream or another table's handle is no local file (-37).
int file_id(bd_dev* dev, bd_file_handle* h, void* buf, uint32_t len) {
    if (len < sizeof(bd_file_id) || h->file->ops != &g_os_local_file_ops)
        return bd_not_supported_ioctl(dev, h, BD_IOCTL_GET_FILE_ID, buf, len);
    struct stat st;
    if (fstat(os_file_fd(h->file), &st) != 0) return bd_fail_errno(dev, "bdrv_file_ioctl");
    // A block device is known by its device number with inode 0, so two nodes for one disk give
    // the same id; a file needs both the file system's device and its inode.
    const bool bdev = S_ISBLK(st.st_mode);
    const bd_file_id id = {bdev ? static_cast<uint64_t>(st.st_rdev) : static_cast<uint64_t>(st.st_dev),
                           bdev ? 0 : static_cast<uint64_t>(st.st_ino), bdev ? 1u : 0u};
    memcpy(buf, &id, sizeof id);
    return 0;
}

// Result of an os_file_* call that gives non-zero on success.
int done(bd_dev* dev, int ok) { return ok ? 0 : bd_fail_errno(dev, "bdrv_file_ioctl"); }

// Lengths and positions here count from the start of the file; bd_ioctl has already added a
// volume's start to a truncate.
int bdrv_file_ioctl(bd_dev* dev, void* h_v, int code, void* buf, uint32_t len) {
    bd_file_handle* h = fh(h_v);
    if (!buf && code != BD_IOCTL_SYNC && code != BD_IOCTL_FINISH) {
        pl_err_set(&dev->err, __FILE__, __LINE__, "bdrv_file_ioctl", VERR_INVALID_PARAMETER, "%s",
                   verr2str(VERR_INVALID_PARAMETER));
        return -1;
    }
    switch (code) {
    case BD_IOCTL_SYNC:
        return done(dev, os_file_fsync(h->file));
    case BD_IOCTL_SET_OFFSET:
        // Position 0 is a success, so the result is compared with 0 before done sees it.
        return done(dev, os_file_seek(h->file, static_cast<int64_t>(u64_of(buf)), SEEK_SET) >= 0);
    case BD_IOCTL_SEEK: {
        bd_seek_rec rec;
        memcpy(&rec, buf, sizeof rec);
        const int64_t r = os_file_seek(h->file, static_cast<int64_t>(rec.offset), static_cast<int>(rec.whence));
        if (r < 0) return bd_fail_errno(dev, "bdrv_file_ioctl");
        rec.result = static_cast<uint64_t>(r);
        memcpy(buf, &rec, sizeof rec);
        return 0;
    }
    case BD_IOCTL_TRUNCATE:
        return done(dev, os_file_ftruncate(h->file, u64_of(buf)));
    case BD_IOCTL_FINISH:
        // Drops old data after the last byte written: 1000 bytes written at the start of a
        // 4096-byte file leave 1000. A handle that wrote nothing leaves the file as it is.
        return h->wrote ? done(dev, os_file_ftruncate(h->file, h->written_end)) : 0;
    case BD_IOCTL_CPREAD_BUF:
    case BD_IOCTL_CPWRITE_BUF:
        return chain(dev, code, buf);
    case BD_IOCTL_GET_INFO:
        return get_info(dev, h, buf, len);
    case BD_IOCTL_GET_OS_FILE:
        // Lends the file: the handle still owns it and bdrv_file_close closes it.
        memcpy(buf, &h->file, sizeof h->file);
        return 0;
    case BD_IOCTL_GET_FILE_ID:
        return file_id(dev, h, buf, len);
    case BD_IOCTL_SET_READ_TIMEOUT:
        return done(dev, os_file_set_read_timeout(h->file, static_cast<int>(u32_of(buf))));
    case BD_IOCTL_SET_WRITE_TIMEOUT:
        return done(dev, os_file_set_write_timeout(h->file, static_cast<int>(u32_of(buf))));
    default:
        return bd_not_supported_ioctl(dev, h, code, buf, len);
    }
}

constexpr bd_driver kFileDriver = {
    .id = BD_DRV_FILE,
    .name = "file",
    .bdrv_probe = bdrv_file_probe,
    .bdrv_open = bdrv_file_open,
    .bdrv_close = bdrv_file_close,
    .bdrv_read = bdrv_file_read,
    .bdrv_write = bdrv_file_write,
    .bdrv_size = bdrv_file_size,
    .bdrv_ioctl = bdrv_file_ioctl,
    .reach = BD_REACH_LOCAL,
};

}  // namespace

const bd_driver* bdrv_file_init() { return &kFileDriver; }

// Nothing to release: the driver record is constant and each open's state goes with its handle.
int bdrv_file_exit() { return 0; }
