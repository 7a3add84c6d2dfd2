// The kxz back end: local files ending in ".kxz" as devices through the kxz
// library. Byte-range reads, whole blocks in stored form, appends of plain or
// stored blocks at the tail, the block parameters (codes 13 to 15) and the
// finish (code 12) that turns the side file into the index trailer. The
// driver keeps the position: -1 is the image's own position, which every
// transfer leaves at its end. A read-only device follows the image's writer:
// a read that reaches its end, and code 29, take what the writer synced.
#define LOG_TAG "block2"
#include <cstring>
#include <memory>

#include "libblock/bd_drivers.h"
#include "libblock/bd_ioctl.h"
#include "libblock/bd_job.h"
#include "libkxz/kxz.h"
#include "liblog/liblog.h"
#include "libpal/basic/verr.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_url.h"

namespace {

constexpr uint64_t kPos = UINT64_MAX;
constexpr size_t kPathMax = 4096;

// An open image, with the judged name of its side file, which the library
// uses by name until the close (what the session's check holds for it
// stays held until then), and the files the device keeps open past the
// image, counted as the caller's.
struct kxz_dev {
    kxz_handle* img = nullptr;
    bd_checked_path side;
    bd_count_hold files;
    kxz_dev() = default;
    kxz_dev(const kxz_dev&) = delete;
    kxz_dev& operator=(const kxz_dev&) = delete;
    ~kxz_dev() { bd_count_give(&files); }
};

kxz_handle* img(void* h) { return static_cast<kxz_dev*>(h)->img; }

int fail(bd_dev* dev, int eno) {
    pl_err_set(&dev->err, __FILE__, __LINE__, "bdrv_kxz_ioctl", eno, "%s", verr2str(eno));
    return -1;
}

// The offset a transfer starts at: -1 is the image's position.
uint64_t at(void* h, uint64_t off) { return off == kPos ? kxz_tell(img(h)) : off; }

int count(int64_t n) { return n < 0 ? -1 : static_cast<int>(n); }

int bdrv_kxz_probe(const char* path, os_file_flag_t, void*) { return bd_probe_file_pattern(path, "*.kxz"); }

// The side file beside the image is judged like the image, as a name in the
// image's directory (it is made, opened without following a link, and
// deleted by that name): a writer needs the session's write right on it; a
// reader without the right does without.
int judge_side_file(const char* path, bd_open_args* args, kxz_dev* d, uint32_t* opts) {
    char side[kPathMax + 8];
    if (snprintf(side, sizeof side, "%s_off", path) >= static_cast<int>(sizeof side)) {
        PL_ERR_SET(&args->dev->err, VERR_FILENAME_TOO_LONG, "%s", verr2str(VERR_FILENAME_TOO_LONG));
        return -1;
    }
    if (bd_check_local(args->check, side, args->flags | BD_CHECK_NAME, &d->side, &args->dev->err) == 0) return 0;
    if (args->flags & (WO | RW)) return -1;
    pl_err_clear(&args->dev->err);
    *opts |= KXZ_OPEN_NO_SIDE_FILE;
    return 0;
}

void* bdrv_kxz_open(const char* url, bd_open_args* args) {
    bd_dev* dev = args->dev;
    char path[kPathMax];
    if (url_get_path(url, path, sizeof path) < 0) {
        PL_ERR_SET(&dev->err, VERR_INVALID_PARAMETER, "%s", verr2str(VERR_INVALID_PARAMETER));
        return nullptr;
    }
    path_normalize(path);
    auto d = std::make_unique<kxz_dev>();
    // The image is judged for the open only: the library reads it through
    // a descriptor of its own, and what the check held for it goes (kept
    // off the stack: opens nest).
    const auto image = std::make_unique<bd_checked_path>();
    if (bd_check_local(args->check, path, args->flags, image.get(), &dev->err) != 0) return nullptr;
    uint32_t opts = 0;
    if (judge_side_file(path, args, d.get(), &opts) < 0) return nullptr;
    const bool has_side = !(opts & KXZ_OPEN_NO_SIDE_FILE);
    // What the device keeps open past the image counts as the caller's
    // files, as a set's members do: the side file's folder, which the
    // caller's check holds for its name (d->side.held), and the side file
    // itself, which a writer keeps open.
    const int32_t more = (has_side && d->side.held ? 1 : 0) + (has_side && (args->flags & (WO | RW)) ? 1 : 0);
    if (bd_files_take(args->check, more, &d->files, &dev->err) != 0) return nullptr;
    const char* side = has_side ? d->side.use : "";
    // What its index holds counts against the caller, until the close.
    const mem_charge_t mem = bd_mem_charge(args->check);
    d->img = kxz_open4(image->use, side, args->flags | image->add, &dev->err, opts, &mem);
    if (!d->img) return nullptr;
    const uint64_t size = kxz_size(d->img);
    if (static_cast<int64_t>(size) < 0) {
        log_error("kxz_size failed\n");
        kxz_close(d->img);
        return nullptr;
    }
    dev->size = size;
    dev->kind = BD_KIND_FILE;
    dev->drv_keeps_pos = 1;
    return d.release();
}

int bdrv_kxz_close(void* h) {
    const int rc = kxz_close(img(h));
    delete static_cast<kxz_dev*>(h);
    return rc;
}

uint64_t bdrv_kxz_size(bd_dev*, void* h) { return kxz_size(img(h)); }

// The device's size follows the image's length after an append or an
// emptying, or a reader's look at what the writer synced, and so does a
// window that runs to the end of the image (no partition): the size
// "finfo" tells a writer is where its next block goes, a reader the length
// it can read.
int follow_size(bd_dev* dev, void* h, int64_t n) {
    const uint64_t size = kxz_size(img(h));
    const bool to_end = !dev->vol_idx && (dev->vol_size == 0 || dev->vol_start + dev->vol_size == dev->size);
    dev->size = size;
    if (to_end && size >= dev->vol_start) dev->vol_size = size - dev->vol_start;
    return count(n);
}

// A read that reached the image's end may have found blocks a writer
// synced since (kxz_refresh): the device's size follows.
int bdrv_kxz_read(bd_dev* dev, void* h, uint64_t off, void* buf, uint32_t len) {
    const int64_t n = kxz_pread(img(h), off, buf, len);
    return kxz_size(img(h)) != dev->size ? follow_size(dev, h, n) : count(n);
}

// arg: out u32 stored length.
int bdrv_kxz_readz(bd_dev* dev, void* h, uint64_t off, void* buf, uint32_t len, void* arg) {
    const uint64_t x = at(h, off);
    uint32_t zlen = 0;
    const int64_t n = kxz_preadz(img(h), x, buf, len, &zlen);
    if (n > 0) kxz_set_offset(img(h), x + static_cast<uint64_t>(n));
    if (n >= 0 && arg) memcpy(arg, &zlen, sizeof zlen);
    return kxz_size(img(h)) != dev->size ? follow_size(dev, h, n) : count(n);
}

int bdrv_kxz_write(bd_dev* dev, void* h, uint64_t off, const void* buf, uint32_t len) {
    return follow_size(dev, h, kxz_pwrite(img(h), at(h, off), buf, len));
}

// arg: in u32 stored length (NULL or 0: the bytes are not packed).
int bdrv_kxz_writez(bd_dev* dev, void* h, uint64_t off, const void* buf, uint32_t len, void* arg) {
    uint32_t zlen = 0;
    if (arg) memcpy(&zlen, arg, sizeof zlen);
    return follow_size(dev, h, kxz_pwritez(img(h), at(h, off), buf, len, zlen));
}

uint64_t u64_of(const void* buf) {
    uint64_t v;
    memcpy(&v, buf, sizeof v);
    return v;
}

int get_zparam(bd_dev* dev, kxz_handle* h, void* buf) {
    const bd_zparam z = {static_cast<uint32_t>(kxz_is_new(h)), kxz_get_pack_type(h),
                         static_cast<uint32_t>(dev->sector_size), kxz_get_block_len(h)};
    memcpy(buf, &z, sizeof z);
    return 0;
}

// The first word is not read; the pack type stays set when the block length
// is refused.
int set_zparam(bd_dev* dev, kxz_handle* h, const void* buf) {
    bd_zparam z;
    memcpy(&z, buf, sizeof z);
    if (kxz_set_pack_type(h, z.block_len) < 0 || kxz_set_block_len(h, z.block_len2) < 0 ||
        kxz_set_sector_size(h, z.sector_size) < 0)
        return -1;
    dev->sector_size = static_cast<int32_t>(z.sector_size);
    return 0;
}

// A reader's size is the length the writer synced by now.
int get_info(bd_dev* dev, void* h_v, void* buf, uint32_t len) {
    kxz_handle* h = img(h_v);
    if (len < sizeof(os_file_info_t)) return fail(dev, VERR_INVALID_PARAMETER);
    if (kxz_refresh(h) < 0) return -1;
    follow_size(dev, h_v, 0);
    const uint64_t pos = kxz_tell(h);
    if (static_cast<int64_t>(pos) < 0) return fail(dev, VERR_INVALID_PARAMETER);
    os_file_info_t info = {};
    info.type = static_cast<uint32_t>(kxz_get_kind(h));
    info.size = kxz_size(h);
    info.offset = pos;
    info.sector_size = static_cast<uint32_t>(dev->sector_size);
    memcpy(buf, &info, sizeof info);
    return 0;
}

bool takes_record(int code) {
    return code == BD_IOCTL_SET_OFFSET || code == BD_IOCTL_TRUNCATE || code == BD_IOCTL_GET_BLOCK_LEN ||
           code == BD_IOCTL_GET_ZPARAM || code == BD_IOCTL_SET_ZPARAM || code == BD_IOCTL_GET_INFO;
}

int bdrv_kxz_ioctl(bd_dev* dev, void* h_v, int code, void* buf, uint32_t len) {
    kxz_handle* h = img(h_v);
    if (takes_record(code) && !buf) return fail(dev, VERR_INVALID_PARAMETER);
    switch (code) {
    case BD_IOCTL_SYNC:
        return kxz_sync(h) ? 0 : -1;
    case BD_IOCTL_SET_OFFSET:
        return kxz_set_offset(h, u64_of(buf));
    case BD_IOCTL_TRUNCATE:
        return kxz_truncate(h, u64_of(buf)) ? follow_size(dev, h_v, 0) : -1;
    case BD_IOCTL_FINISH:
        return kxz_woff_cache_write_to_file(h);
    case BD_IOCTL_GET_BLOCK_LEN: {
        const uint32_t type = kxz_get_pack_type(h);
        memcpy(buf, &type, sizeof type);
        return 0;
    }
    case BD_IOCTL_GET_ZPARAM:
        return get_zparam(dev, h, buf);
    case BD_IOCTL_SET_ZPARAM:
        return set_zparam(dev, h, buf);
    case BD_IOCTL_GET_INFO:
        return get_info(dev, h_v, buf, len);
    default:
        return bd_not_supported_ioctl(dev, h, code, buf, len);
    }
}

constexpr bd_driver k_driver = {
    .id = BD_DRV_KXZ,
    .name = "kxz",
    .bdrv_probe = bdrv_kxz_probe,
    .bdrv_open = bdrv_kxz_open,
    .bdrv_close = bdrv_kxz_close,
    .bdrv_read = bdrv_kxz_read,
    .bdrv_readz = bdrv_kxz_readz,
    .bdrv_write = bdrv_kxz_write,
    .bdrv_writez = bdrv_kxz_writez,
    .bdrv_size = bdrv_kxz_size,
    .bdrv_ioctl = bdrv_kxz_ioctl,
    .reach = BD_REACH_LOCAL,
};

}  // namespace

const bd_driver* bdrv_kxz_init() { return &k_driver; }
