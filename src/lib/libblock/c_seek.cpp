// Moves data between callers and a block device, mapping window-relative offsets to absolute ones
// and keeping the handle's current position. A positioned transfer passes through plan, which
// settles offset and length, then bd_to_abs_offset, then either aligned_io or the driver, with the
// sector cipher applied after a read and before a write. The sequential calls pass kCurrent to the
// positioned ones and let advance move dev->position by the count returned. Seeks end in
// bd_set_offset, which moves the driver before the handle. Failures are recorded in dev->err and
// returned as -1.
#define LOG_TAG "block2"
#include "libblock/c_seek.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "libblock/bd_ioctl.h"
#include "libcrypt/crypt_bs2.h"
#include "liblog/liblog.h"
#include "libpal/basic/verr.h"

namespace {

constexpr uint64_t kCurrent = UINT64_MAX;  // offset -1: the current position
// The bounce buffers on the stack have this size, so it must be no smaller than the largest value
// bd_is_valid_sector_size accepts.
constexpr int kMaxSector = 4096;

bool aligned_kind(const bd_dev* dev) { return dev->kind == BD_KIND_DISK || dev->kind == BD_KIND_BDEV; }

// The layer itself resolves -1 to its position on these devices.
bool layer_resolves(const bd_dev* dev) { return aligned_kind(dev) || dev->cipher || dev->vol_idx; }

int fail(bd_dev* dev, const char* func, int eno, const char* text) {
    pl_err_set(&dev->err, __FILE__, __LINE__, func, eno, "%s", text);
    return -1;
}

// The sector size of the aligned paths; 0 after recording -2 when the device
// has none they can work with.
int sector_of(bd_dev* dev, const char* func) {
    if (bd_is_valid_sector_size(dev->sector_size)) return dev->sector_size;
    pl_err_set(&dev->err, __FILE__, __LINE__, func, VERR_INVALID_PARAMETER, "sector_size=%d error: %s",
               dev->sector_size, verr2str(VERR_INVALID_PARAMETER));
    return 0;
}

int short_step(bd_dev* dev, const char* func, const char* step, uint64_t off, int exp, int got,
               int eno = VERR_GENERAL) {
    pl_err_set(&dev->err, __FILE__, __LINE__, func, eno, "%s failed: offset=%lld exp=%d got=%d", step,
               static_cast<long long>(off), exp, got);
    return -1;
}

// One driver read of exactly n bytes; -1 (the driver's record, or the short
// step's) otherwise.
int read_exact(bd_dev* dev, const char* func, const char* step, uint64_t off, uint8_t* buf, uint32_t n) {
    const int got = dev->drv->bdrv_read(dev, dev->handle, off, buf, n);
    if (got < 0) return -1;
    return got == static_cast<int>(n) ? 0 : short_step(dev, func, step, off, static_cast<int>(n), got);
}

// With negative_is_short a negative driver result is recorded here as a short step, with the
// negative number as the count got. Without it the driver's own record is left as it is.
int write_exact(bd_dev* dev, const char* func, const char* step, uint64_t off, const uint8_t* buf, uint32_t n,
                bool negative_is_short) {
    const int got = dev->drv->bdrv_write(dev, dev->handle, off, buf, n);
    if (got < 0 && !negative_is_short) return -1;
    return got == static_cast<int>(n) ? 0 : short_step(dev, func, step, off, static_cast<int>(n), got);
}

// The sector-aligned path: a partial first and last sector through the
// bounce buffer (read-modify-write for writes), the whole sectors between in
// one driver call straight to or from the caller's buffer. len or -1. An
// empty transfer touches neither the device nor the buffer (which may be
// null).
int aligned_io(bd_dev* dev, uint64_t abs, uint8_t* buf, uint32_t len, bool write) {
    if (len == 0) return 0;
    const char* func = write ? "bd_pwrite_imp" : "bd_pread_imp";
    const int s = sector_of(dev, func);
    if (!s) return -1;
    const uint32_t ss = static_cast<uint32_t>(s);
    uint8_t bounce[kMaxSector];
    // With 512-byte sectors, abs 1000 and len 3000, sec is 512 and r is 488. The head moves 24
    // bytes, leaving 2976 from sector 1024. The middle moves 2560 bytes, five sectors, and the
    // tail the last 416 bytes from sector 3584.
    uint64_t sec = abs / ss * ss;
    const uint32_t r = static_cast<uint32_t>(abs % ss);
    uint32_t left = len;
    if (r) {
        if (read_exact(dev, func, write ? "head r-m-w read" : "head read", sec, bounce, ss) < 0) return -1;
        // A transfer may end inside its first sector: with r 100 and len 50, n is 50 rather than
        // 412, left becomes 0 and the two later steps are skipped.
        const uint32_t n = std::min(ss - r, left);
        if (!write) {
            memcpy(buf, bounce + r, n);
        } else {
            // The sector was read first so that the bytes around the caller's range go back to the
            // device unchanged.
            memcpy(bounce + r, buf, n);
            if (write_exact(dev, func, "head r-m-w write", sec, bounce, ss, true) < 0) return -1;
        }
        buf += n;
        left -= n;
        sec += ss;
    }
    if (left >= ss) {
        const uint32_t n = left / ss * ss;
        if ((write ? write_exact(dev, func, "middle write", sec, buf, n, false)
                   : read_exact(dev, func, "middle read", sec, buf, n)) < 0)
            return -1;
        buf += n;
        left -= n;
        sec += n;
    }
    if (left) {
        if (read_exact(dev, func, write ? "tail r-m-w read" : "tail read", sec, bounce, ss) < 0) return -1;
        if (!write) {
            memcpy(buf, bounce, left);
        } else {
            memcpy(bounce, buf, left);
            if (write_exact(dev, func, "tail r-m-w write", sec, bounce, ss, false) < 0) return -1;
        }
    }
    return static_cast<int>(len);
}

// Checks a transfer and works out its volume-relative offset (-1 resolved
// where the layer resolves it) and its length within a partition window.
// 1 to go on, 0 for an empty transfer at the window end, -1 refused.
int plan(bd_dev* dev, const char* func, uint64_t* off, uint32_t* len) {
    // Counts are returned as int, so a longer transfer could not be reported. The test comes
    // before the window shortens the length, so an oversized request is refused even where little
    // of it would remain.
    if (*len > static_cast<uint32_t>(INT_MAX)) return fail(dev, func, VERR_INVALID_PARAMETER, "len is too large");
    // Resolving comes before the window checks, which need a real offset. A -1 still standing
    // afterwards is passed on for bd_to_abs_offset to handle.
    if (*off == kCurrent && layer_resolves(dev)) *off = dev->position;
    if (!dev->vol_idx || *off == kCurrent) return 1;
    // With a window of 1000 bytes, offset 900 and length 200 give length 100, offset 1000 gives an
    // empty transfer, and offset 1001 fails.
    if (*off > dev->vol_size) return fail(dev, func, VERR_EOF, "offset is past the end of the volume");
    *len = static_cast<uint32_t>(std::min<uint64_t>(*len, dev->vol_size - *off));
    return *len ? 1 : 0;
}

// The cipher refused a transfer: its data must not be used.
int cipher_failed(bd_dev* dev, const char* func) {
    pl_err_set(&dev->err, __FILE__, __LINE__, func, VERR_GENERAL, "sector cipher failed");
    return -1;
}

// After a transfer at the current position: the handle's position moves, and
// a driver that keeps its own follows when the layer resolved the offset.
void advance(bd_dev* dev, int n) {
    // A failed or empty transfer leaves the position where it was.
    if (n <= 0) return;
    dev->position += static_cast<uint64_t>(n);
    if (dev->drv_keeps_pos && layer_resolves(dev)) {
        // The driver was given an explicit offset for this transfer, so its own position is set
        // here, in absolute terms, to match the handle's.
        uint64_t abs = dev->vol_start + dev->position;
        dev->drv->bdrv_ioctl(dev, dev->handle, BD_IOCTL_SET_OFFSET, &abs, sizeof abs);
    }
}

}  // namespace

// A driver that keeps its position gets -1 untouched: adding the window start to all ones would
// wrap to one byte before the window.
uint64_t bd_to_abs_offset(const bd_dev* dev, uint64_t off) {
    if (off == kCurrent) {
        if (dev->drv_keeps_pos) return kCurrent;
        off = dev->position;
    }
    return off + dev->vol_start;
}

uint64_t bd_to_rel_offset(const bd_dev* dev, uint64_t abs) {
    return abs < dev->vol_start ? 0 : abs - dev->vol_start;
}

int bd_pread(bd_dev* dev, void* buf, uint32_t len, uint64_t off) {
    if (bd_is_invalid_handle(dev)) return -1;
    const int go = plan(dev, "bd_pread", &off, &len);
    if (go <= 0) return go;
    const uint64_t abs = bd_to_abs_offset(dev, off);
    // The length checked is the one plan has already cut to the window, and the offset is the
    // absolute one that the cipher also receives.
    if (dev->cipher && bd_crypt_check(dev, len, abs) < 0) return -1;
    const int n = aligned_kind(dev) ? aligned_io(dev, abs, static_cast<uint8_t*>(buf), len, false)
                                    : dev->drv->bdrv_read(dev, dev->handle, abs, buf, len);
    if (n <= 0 || !dev->cipher) return n;
    if (cipher_bs_decrypt(dev->cipher, abs, buf, static_cast<uint32_t>(n)) < 0) return cipher_failed(dev, "bd_pread");
    // The last sector of a device whose size is no whole number of sectors
    // reads as its bytes followed by zeros: zeros again once deciphered.
    const uint64_t size = dev->drv->bdrv_size(dev, dev->handle);
    // With a device of 1000 bytes, a read of 512 at 512 keeps 488 deciphered bytes and clears the
    // last 24. A read starting at or past the end keeps nothing.
    if (size > 0 && abs + static_cast<uint64_t>(n) > size) {
        const uint64_t keep = abs < size ? size - abs : 0;
        memset(static_cast<uint8_t*>(buf) + keep, 0, static_cast<size_t>(static_cast<uint64_t>(n) - keep));
    }
    return n;
}

// A driver without a write slot marks a read-only device, and this is tested before the buffer is
// touched. Planning also comes before enciphering, so just the bytes that fit the window are
// changed.
int bd_pwrite(bd_dev* dev, void* buf, uint32_t len, uint64_t off) {
    if (bd_is_invalid_handle(dev)) return -1;
    if (!dev->drv->bdrv_write) return fail(dev, "bd_pwrite", VERR_NOT_IMPLEMENTED, verr2str(VERR_NOT_IMPLEMENTED));
    const int go = plan(dev, "bd_pwrite", &off, &len);
    if (go <= 0) return go;
    const uint64_t abs = bd_to_abs_offset(dev, off);
    if (dev->cipher) {
        if (bd_crypt_check(dev, len, abs) < 0) return -1;
        // Enciphering happens in the caller's own buffer, which therefore stays changed even if
        // the write below fails. To retry, the caller needs the plain data again.
        if (cipher_bs_encrypt(dev->cipher, abs, buf, len) < 0) return cipher_failed(dev, "bd_pwrite");
    }
    if (aligned_kind(dev)) return aligned_io(dev, abs, static_cast<uint8_t*>(buf), len, true);
    return dev->drv->bdrv_write(dev, dev->handle, abs, buf, len);
}

// bd_pread never moves the position itself, so the count must go through advance exactly once.
int bd_read(bd_dev* dev, void* buf, uint32_t len) {
    const int n = bd_pread(dev, buf, len, kCurrent);
    advance(dev, n);
    return n;
}

int bd_write(bd_dev* dev, void* buf, uint32_t len) {
    const int n = bd_pwrite(dev, buf, len, kCurrent);
    advance(dev, n);
    return n;
}

int bd_preadz(bd_dev* dev, void* buf, uint32_t len, void* arg, uint64_t off) {
    if (bd_is_invalid_handle(dev)) return -1;
    if (!dev->readz) return bd_pread(dev, buf, len, off);
    PL_ASSERT(dev->drv->bdrv_readz!=NULL);
    // The driver's slot is called directly with a mapped offset. The length limit, window clipping
    // and cipher steps of bd_pread belong to the plain path and do not run here.
    return dev->drv->bdrv_readz(dev, dev->handle, bd_to_abs_offset(dev, off), buf, len, arg);
}

int bd_pwritez(bd_dev* dev, void* buf, uint32_t len, void* arg, uint64_t off) {
    if (bd_is_invalid_handle(dev)) return -1;
    // This test precedes the choice of path, so a driver lacking the plain write slot is refused
    // even when writez is on.
    if (!dev->drv->bdrv_write) return fail(dev, "bd_pwritez", VERR_NOT_IMPLEMENTED, verr2str(VERR_NOT_IMPLEMENTED));
    if (!dev->writez) return bd_pwrite(dev, buf, len, off);
    PL_ASSERT(dev->drv->bdrv_writez!=NULL);
    return dev->drv->bdrv_writez(dev, dev->handle, bd_to_abs_offset(dev, off), buf, len, arg);
}

int bd_readz(bd_dev* dev, void* buf, uint32_t len, void* arg) {
    const int n = bd_preadz(dev, buf, len, arg, kCurrent);
    advance(dev, n);
    return n;
}

int bd_writez(bd_dev* dev, void* buf, uint32_t len, void* arg) {
    const int n = bd_pwritez(dev, buf, len, arg, kCurrent);
    advance(dev, n);
    return n;
}

// Sectors are counted from the window start and read one at a time through bd_pread, so window and
// cipher rules apply. For 100 bytes at offset 1000 with 512-byte sectors, it takes 24 bytes from
// sector 512 at r 488, then 76 from sector 1024 at r 0.
int bd_pread_buf(bd_dev* dev, void* buf_v, uint32_t len, uint64_t off) {
    if (bd_is_invalid_handle(dev)) return -1;
    if (off == kCurrent) return fail(dev, "bd_pread_buf", VERR_INVALID_PARAMETER, verr2str(VERR_INVALID_PARAMETER));
    if (len > static_cast<uint32_t>(INT_MAX)) return fail(dev, "bd_pread_buf", VERR_INVALID_PARAMETER, "len is too large");
    const int s = sector_of(dev, "bd_pread_buf");
    if (!s) return -1;
    const uint32_t ss = static_cast<uint32_t>(s);
    auto* buf = static_cast<uint8_t*>(buf_v);
    uint8_t bounce[kMaxSector];
    uint64_t sec = off / ss * ss;
    uint32_t r = static_cast<uint32_t>(off % ss);
    for (uint32_t copied = 0; copied < len; r = 0, sec += ss) {
        const int got = bd_pread(dev, bounce, ss, sec);
        if (got < 0) return -1;
        const uint32_t n = std::min(len - copied, ss - r);
        // A short sector is accepted as long as it reaches the end of the wanted bytes, which lets
        // a range run up to the end of a file.
        if (static_cast<uint32_t>(got) < r + n)
            return short_step(dev, "bd_pread_buf", "sector read", sec, static_cast<int>(r + n), got, VERR_EOF);
        memcpy(buf + copied, bounce + r, n);
        copied += n;
    }
    return static_cast<int>(len);
}

// The driver is moved first, so when it fails dev->position still holds the old value. The
// position is then computed from abs after the call, including a change the driver may have made
// to it.
int bd_set_offset(bd_dev* dev, uint64_t off) {
    if (bd_is_invalid_handle(dev)) return -1;
    if (off == kCurrent) return fail(dev, "bd_set_offset", VERR_INVALID_PARAMETER, verr2str(VERR_INVALID_PARAMETER));
    uint64_t abs = off + dev->vol_start;
    if (dev->drv_keeps_pos) {
        const int rc = dev->drv->bdrv_ioctl(dev, dev->handle, BD_IOCTL_SET_OFFSET, &abs, sizeof abs);
        if (rc < 0) return rc;
    }
    dev->position = bd_to_rel_offset(dev, abs);
    return 0;
}

int bd_seek(bd_dev* dev, uint64_t off) { return bd_set_offset(dev, off); }

// off is a signed distance carried in an unsigned type. Since -1 is reserved for the current
// position, a step back of exactly one byte is refused, while -2 is accepted.
uint64_t bd_seek2(bd_dev* dev, uint64_t off, int whence) {
    if (bd_is_invalid_handle(dev)) return kCurrent;
    const char* func = "bd_seek2";
    if (off == kCurrent) {
        fail(dev, func, VERR_INVALID_PARAMETER, verr2str(VERR_INVALID_PARAMETER));
        return kCurrent;
    }
    uint64_t base;
    if (whence == 0) {
        base = 0;
    } else if (whence == 1) {
        base = dev->position;
    } else if (whence == 2) {
        const uint64_t size = dev->drv->bdrv_size(dev, dev->handle);
        // Without a window size the end is the device size less the window start, or 0 when the
        // device ends before the window.
        base = dev->vol_size ? dev->vol_size : (size > dev->vol_start ? size - dev->vol_start : 0);
    } else {
        fail(dev, func, VERR_INVALID_PARAMETER, verr2str(VERR_INVALID_PARAMETER));
        return kCurrent;
    }
    const int64_t delta = static_cast<int64_t>(off);
    // The distance is negated as -(delta + 1) and 1 is added back unsigned, because negating the
    // smallest int64_t directly would overflow. With delta -100, base 40 is below the start and
    // base 100 is not.
    const bool below = delta < 0 && base < static_cast<uint64_t>(-(delta + 1)) + 1;
    // Unsigned wrapping does the subtraction for negative distances: base 500 with -100 gives 400.
    // The next test catches a positive distance that wrapped.
    const uint64_t target = base + off;
    if (below || (delta > 0 && target < base) || (dev->vol_size && target > dev->vol_size)) {
        fail(dev, func, VERR_INVALID_PARAMETER, verr2str(VERR_INVALID_PARAMETER));
        return kCurrent;
    }
    return bd_set_offset(dev, target) < 0 ? kCurrent : target;
}

// The position is asked for through bd_ioctl instead of being read from the handle, and a failure
// there becomes -1.
uint64_t bd_tell(bd_dev* dev) {
    uint64_t off = 0;
    return bd_ioctl(dev, BD_IOCTL_GET_OFFSET, &off, sizeof off) < 0 ? kCurrent : off;
}

uint64_t bd_size(bd_dev* dev) {
    if (bd_is_invalid_handle(dev)) return kCurrent;
    return dev->vol_size ? dev->vol_size : dev->drv->bdrv_size(dev, dev->handle);
}

// The unit is 512 bytes whatever the device's sector size. abs must be the absolute offset, since
// a window start that is no multiple of 512 shifts it.
int bd_crypt_check(bd_dev* dev, uint32_t len, uint64_t abs) {
    if (len % 512) {
        pl_err_set(&dev->err, __FILE__, __LINE__, "bd_crypt_check", VERR_INVALID_PARAMETER,
                   "len=%u crypt must 512 alignment", len);
        return -1;
    }
    if (abs % 512) {
        pl_err_set(&dev->err, __FILE__, __LINE__, "bd_crypt_check", VERR_INVALID_PARAMETER,
                   "offset=%lld crypt must 512 alignment", static_cast<long long>(abs));
        return -1;
    }
    return 0;
}

int bd_is_valid_sector_size(int value) {
    return value == 512 || value == 1024 || value == 2048 || value == 4096 ? 1 : 0;
}

int bd_sector_size_by_index(int index) { return index >= 1 && index <= 4 ? 256 << index : 0; }

const char* bd_sector_size_list() { return "512 1024 2048 4096"; }

// Testing start first keeps the subtraction from wrapping. A device of 1000 bytes with start 900
// and size 500 gives 100.
uint64_t bd_clip_volume(uint64_t dev_size, uint64_t start, uint64_t size) {
    return start >= dev_size ? 0 : std::min(size, dev_size - start);
}
