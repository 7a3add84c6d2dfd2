// Members through the block device layer, and the sets of kxi descriptions.
#define LOG_TAG "raid"
#include "libraid/raid_bd.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "libblock/bd_ioctl.h"
#include "libblock/block.h"
#include "libblock/c_seek.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/verr.h"
#include "libraid/conf.h"

namespace {

bd_dev* dev_of(void* h) { return static_cast<bd_dev*>(h); }

void* bd_member_open(const char* path, os_file_flag_t flags, stop_ctl_t* stop, pl_err_t* errp,
                     const bd_path_check_t* check) {
    return bd_open3s(path, flags, stop, check, errp);
}
int bd_member_close(void* h) { return bd_close(dev_of(h)); }
int bd_member_error(void* h, pl_err_t* errp) { return bd_get_error(dev_of(h), errp); }
int bd_member_info(void* h, os_file_info_t* info) { return bd_get_info(dev_of(h), info) < 0 ? -1 : 0; }
int64_t bd_member_pread(void* h, void* buf, size_t len, uint64_t off) {
    return bd_pread(dev_of(h), buf, static_cast<uint32_t>(len), off);
}
// An encrypting member leaves ciphertext in the buffer it writes: it gets a
// copy, piece by piece, so the caller's data (and the parity work) stay as
// they were. Bytes written (fewer when a piece falls short), or -1 with the
// member's error (-8 when the copy cannot be had).
constexpr size_t kCopyPiece = 4 << 20;

int64_t bd_member_pwrite(void* h, const void* buf, size_t len, uint64_t off) {
    bd_dev* dev = dev_of(h);
    if (!dev->cipher || !len) return bd_pwrite(dev, const_cast<void*>(buf), static_cast<uint32_t>(len), off);
    auto* copy = static_cast<uint8_t*>(os_malloc(std::min(len, kCopyPiece)));
    if (!copy) {
        PL_ERR_SET(&dev->err, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return -1;
    }
    const auto* in = static_cast<const uint8_t*>(buf);
    int64_t done = 0;
    for (size_t at = 0; at < len;) {
        const size_t n = std::min(len - at, kCopyPiece);
        memcpy(copy, in + at, n);
        const int r = bd_pwrite(dev, copy, static_cast<uint32_t>(n), off + at);
        if (r < 0) done = -1;
        if (r > 0) done += r;
        if (r != static_cast<int>(n)) break;
        at += n;
    }
    os_free(copy);
    return done;
}
int bd_member_sync(void* h) { return bd_fsync(dev_of(h)) < 0 ? -1 : 0; }

// A member is a local file when its device says so from its own descriptor
// (a plain file or block device, or a write cache over one); a disk on
// another host is known by its URL and is not asked.
int bd_member_id(void* h, raid_member_id* id) {
    bd_dev* dev = dev_of(h);
    if (bd_driver_reach(dev->drv, dev->path) == BD_REACH_NETWORK) return 1;
    bd_file_id f = {};
    if (bd_ioctl(dev, BD_IOCTL_GET_FILE_ID, &f, sizeof f) != 0) return bd_errno(dev) == VERR_NOT_SUPPORTED ? 1 : -1;
    *id = {f.dev, f.ino, dev->vol_start, f.bdev != 0};
    return 0;
}

// A member that is a RAID set itself: a kxi description of one.
raid_ctx* bd_member_set(void* h) {
    bd_dev* dev = dev_of(h);
    if (dev->drv->id != BD_DRV_KXI) return nullptr;
    void* set = nullptr;
    return bd_ioctl(dev, BD_IOCTL_GET_RAID_SET, &set, sizeof set) == 0 ? static_cast<raid_ctx*>(set) : nullptr;
}

}  // namespace

const raid_disk_ops g_raid_bd_ops = {.open = bd_member_open, .close = bd_member_close,
                                     .copy_error = bd_member_error, .get_info = bd_member_info,
                                     .pwrite = bd_member_pwrite, .pread = bd_member_pread, .sync = bd_member_sync,
                                     .get_id = bd_member_id, .get_set = bd_member_set};

raid_ctx* kxi_raid_open(const char* type, conf_t* conf, const char* path, os_file_flag_t flags, stop_ctl_t* stop,
                        pl_err_t* errp, const bd_path_check_t* check) {
    // On the heap: a set's members may be sets, whose opens nest on this
    // thread's stack.
    const std::unique_ptr<raid_param> param(new (std::nothrow) raid_param);
    if (!param) {
        PL_ERR_SET(errp, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return nullptr;
    }
    param->flags = flags;
    param->stop = stop;
    param->errp = errp;
    param->ops = g_raid_bd_ops;
    param->check = check;
    if (raid_init_type_conf(conf, path, type, param.get()) != 0) return nullptr;
    raid_ctx* set = raid_open(param.get());
    raid_free_disk_list(param->disk_list);
    os_free(param->report_text);
    return set;
}
