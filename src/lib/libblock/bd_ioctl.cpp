// Answers control codes for block devices. bd_ioctl settles some from the device record,
// translates others between the volume's view and the whole device, and passes the rest to the
// driver; a row of typed wrappers pack their arguments and call it. Driver information comes
// through bd_get_info_imp, on which dev_info and info_field build. That path expects a valid
// device, so its callers check the handle first.
#define LOG_TAG "block2"
#include "libblock/bd_ioctl.h"

#include <cstdio>
#include <cstring>

#include "libblock/bd_job.h"
#include "libblock/c_seek.h"
#include "liblog/liblog.h"
#include "libpal/basic/verr.h"

namespace {

int fail(bd_dev* dev, int eno, const char* text) {
    pl_err_set(&dev->err, __FILE__, __LINE__, "bd_ioctl", eno, "%s", text);
    return -1;
}

// Goes straight to the driver, past the translation in bd_ioctl, so a truncate length given here
// counts from the start of the device.
int to_driver(bd_dev* dev, int code, void* buf, uint32_t len) {
    return dev->drv->bdrv_ioctl(dev, dev->handle, code, buf, len);
}

const char* kind_name(uint32_t kind) {
    switch (kind) {
    case BD_KIND_CHAR:
        return "dev";
    case BD_KIND_DISK:
        return "disk";
    case BD_KIND_BDEV:
        return "bdev";
    default:
        return "file";
    }
}

int dev_info(bd_dev* dev, bd_dev_info* out) {
    os_file_info_t info;
    const int rc = bd_get_info_imp(dev, &info);
    if (rc < 0) return rc;
    memset(out, 0, sizeof *out);
    out->kind = info.type;
    out->size_type = bd_size_type_of_kind(info.type & 0xff);
    out->sector_size = bd_is_valid_sector_size(dev->sector_size) ? static_cast<uint32_t>(dev->sector_size) : 512;
    out->vol_start = dev->vol_start;
    out->size = info.size;
    out->offset = info.offset;
    out->size_type_name = bd_size_type_name(out->size_type);
    snprintf(out->driver_name, sizeof out->driver_name, "%s", dev->drv->name);
    snprintf(out->kind_name, sizeof out->kind_name, "%s", kind_name(info.type));
    snprintf(out->info, sizeof out->info, "%.*s", static_cast<int>(sizeof info.model), info.model);
    return 0;
}

// Codes 8, 10 and 11: one field of the device information.
int info_field(bd_dev* dev, int code, void* buf) {
    bd_dev_info info;
    const int rc = dev_info(dev, &info);
    if (rc < 0) return rc;
    if (code == BD_IOCTL_GET_OFFSET) memcpy(buf, &info.offset, sizeof info.offset);
    if (code == BD_IOCTL_GET_SECTOR_SIZE) memcpy(buf, &info.sector_size, sizeof info.sector_size);
    if (code == BD_IOCTL_GET_SIZE_TYPE) memcpy(buf, &info.size_type, sizeof info.size_type);
    return 0;
}

// Truncate: the length is volume-relative; a partition cannot be cut.
int truncate(bd_dev* dev, void* buf, uint32_t len) {
    if (dev->vol_idx) return fail(dev, VERR_NOT_SUPPORTED, "truncate of a partition: Not supported.");
    uint64_t length;
    memcpy(&length, buf, sizeof length);
    // Tested before the sum, which could wrap. With vol_start 1048576 a length of 4096 reaches the
    // driver as 1052672.
    if (length > UINT64_MAX - dev->vol_start) return fail(dev, VERR_INVALID_PARAMETER, "length is too large");
    length += dev->vol_start;
    return to_driver(dev, BD_IOCTL_TRUNCATE, &length, len);
}

// Codes the layer answers for every driver but kxsd, which asks its server.
bool layer_local_code(int code) {
    return code == BD_IOCTL_HAS_ARGS || code == BD_IOCTL_HASH_MAX || code == BD_IOCTL_PWRITEX ||
           code == BD_IOCTL_PWRITEX_INIT;
}

// Codes whose null buffer is refused before anything reads or fills it. Others pass with null, as
// bd_fsync does with the sync code, and the driver decides.
bool needs_record(int code) {
    switch (code) {
    case BD_IOCTL_SET_OFFSET:
    case BD_IOCTL_GET_OFFSET:
    case BD_IOCTL_TRUNCATE:
    case BD_IOCTL_GET_SECTOR_SIZE:
    case BD_IOCTL_GET_SIZE_TYPE:
    case BD_IOCTL_GET_VOLUME:
    case BD_IOCTL_HAS_ARGS:
    case BD_IOCTL_HASH_MAX:
    case BD_IOCTL_PWRITEX:
    case BD_IOCTL_PWRITEX_INIT:
    case BD_IOCTL_GET_INFO:
    case GET_DEV_INFO:
    case BD_IOCTL_GET_ERROR:
    case BD_IOCTL_GET_PATH:
    case BD_IOCTL_GET_FILE_ID:
    case BD_IOCTL_GET_RAID_SET:
        return true;
    default:
        return false;
    }
}

}  // namespace

int bd_ioctl(bd_dev* dev, int code, void* buf, uint32_t len) {
    // Comes before the handle check because this code works without a device: bd_get_cache_name
    // passes null, and the preferred driver gets null for device and handle.
    if (code == BD_IOCTL_GET_CACHE_NAME) {
        const bd_driver* kxi = bd_preferred_driver();
        return buf && kxi && kxi->bdrv_ioctl ? kxi->bdrv_ioctl(nullptr, nullptr, code, buf, len) : -1;
    }
    if (bd_is_invalid_handle(dev)) return -1;
    if (needs_record(code) && !buf) return fail(dev, VERR_INVALID_PARAMETER, verr2str(VERR_INVALID_PARAMETER));
    // For kxsd these codes fall through to the default case below and so reach its driver.
    if (dev->drv->id != BD_DRV_KXSD && layer_local_code(code)) {
        if (code == BD_IOCTL_PWRITEX || code == BD_IOCTL_PWRITEX_INIT) return bd_pwritex_ioctl(dev, code, buf, len);
        if (code == BD_IOCTL_HASH_MAX) {
            const uint64_t mask = BD_HASH_MAX_LOCAL;
            memcpy(buf, &mask, sizeof mask);
        } else {
            const uint32_t has = dev->drv->id == BD_DRV_FILE ? 1 : 0;
            memcpy(buf, &has, sizeof has);
        }
        return 0;
    }
    switch (code) {
    case BD_IOCTL_SET_OFFSET: {
        uint64_t off;
        memcpy(&off, buf, sizeof off);
        return bd_set_offset(dev, off);
    }
    case BD_IOCTL_GET_OFFSET:
    case BD_IOCTL_GET_SECTOR_SIZE:
    case BD_IOCTL_GET_SIZE_TYPE:
        return info_field(dev, code, buf);
    case BD_IOCTL_TRUNCATE:
        return truncate(dev, buf, len);
    case BD_IOCTL_GET_VOLUME: {
        const bd_volume_rec v = {dev->vol_start, dev->vol_size};
        memcpy(buf, &v, sizeof v);
        return 0;
    }
    case BD_IOCTL_GET_INFO:
        return bd_get_info_imp(dev, static_cast<os_file_info_t*>(buf));
    case GET_DEV_INFO:
        return dev_info(dev, static_cast<bd_dev_info*>(buf));
    case BD_IOCTL_GET_ERROR:
        pl_err_copy(static_cast<pl_err_t*>(buf), &dev->err);
        return 0;
    // Gives the pointer, not a copy of the text; the string stays the device's.
    case BD_IOCTL_GET_PATH:
        *static_cast<const char**>(buf) = dev->path;
        return 0;
    default:
        return to_driver(dev, code, buf, len);
    }
}

int bd_get_info_imp(bd_dev* dev, os_file_info_t* info) {
    // Cleared first since a driver may fill only part, as bd_kind_ioctl does with the kind alone.
    memset(info, 0, sizeof *info);
    const int rc = to_driver(dev, BD_IOCTL_GET_INFO, info, sizeof *info);
    if (rc < 0) return rc;
    info->sector_size = static_cast<uint32_t>(dev->sector_size);
    // A driver that keeps the position reports it for the whole device, so it is made relative to
    // the volume; otherwise the layer's own position counts.
    info->offset = dev->drv_keeps_pos ? bd_to_rel_offset(dev, info->offset) : dev->position;
    if (dev->vol_size) info->size = dev->vol_size;
    return 0;
}

int bd_get_info(bd_dev* dev, os_file_info_t* info) {
    if (bd_is_invalid_handle(dev)) return -1;
    return bd_get_info_imp(dev, info);
}

int bd_fsync(bd_dev* dev) { return bd_ioctl(dev, BD_IOCTL_SYNC, nullptr, 0); }

int bd_ftruncate(bd_dev* dev, uint64_t len) { return bd_ioctl(dev, BD_IOCTL_TRUNCATE, &len, 0); }

int bd_get_sector_size(bd_dev* dev) {
    uint32_t ss = 0;
    const int rc = bd_ioctl(dev, BD_IOCTL_GET_SECTOR_SIZE, &ss, sizeof ss);
    return rc < 0 ? rc : static_cast<int>(ss);
}

int bd_has_args(bd_dev* dev) {
    uint32_t word = 0;
    if (bd_ioctl(dev, BD_IOCTL_HAS_ARGS, &word, sizeof word) < 0) return 0;
    return *reinterpret_cast<const uint8_t*>(&word);
}

int bd_cpread_buf(bd_dev* dev, const void* list, uint64_t list_len, void* out, uint64_t out_size) {
    bd_chain_rec rec = {list, list_len, out, out_size};
    return bd_ioctl(dev, BD_IOCTL_CPREAD_BUF, &rec, sizeof rec);
}

int bd_cpwrite_buf(bd_dev* dev, const void* list, uint64_t list_len, void* out, uint64_t out_size) {
    bd_chain_rec rec = {list, list_len, out, out_size};
    return bd_ioctl(dev, BD_IOCTL_CPWRITE_BUF, &rec, sizeof rec);
}

// Gives 0 when the driver does not support the code and -1 on other failures, told apart by the
// error the driver left in the device.
int bd_get_block_len(bd_dev* dev) {
    if (bd_is_invalid_handle(dev)) return -1;
    uint32_t n = 0;
    if (to_driver(dev, BD_IOCTL_GET_BLOCK_LEN, &n, sizeof n) >= 0) return static_cast<int>(n);
    return dev->err.eno == VERR_NOT_SUPPORTED ? 0 : -1;
}

int bd_get_dev_info(bd_dev* dev, bd_dev_info* info) { return bd_ioctl(dev, GET_DEV_INFO, info, sizeof *info); }

int bd_get_volume(bd_dev* dev, bd_volume_rec* out) { return bd_ioctl(dev, BD_IOCTL_GET_VOLUME, out, sizeof *out); }

int bd_get_cache_name(const char* url, char* out, uint32_t size) {
    bd_cache_name_rec rec = {url, out, size};
    return bd_ioctl(nullptr, BD_IOCTL_GET_CACHE_NAME, &rec, sizeof rec);
}

// Tells whether len bytes at off fit or the file can grow to hold them: 0 yes, 1 no, -1 when this
// cannot be found out. Drivers other than file and kxsd, and devices of unlimited size, get 0
// without a test.
int bd_extend_test(bd_dev* dev, uint64_t off, uint64_t len) {
    if (bd_is_invalid_handle(dev)) return -1;
    if (dev->drv->id != BD_DRV_FILE && dev->drv->id != BD_DRV_KXSD) {
        log_debug("not support\n");
        return 0;
    }
    bd_dev_info info;
    if (dev_info(dev, &info) < 0) {
        log_debug("bd_ioctl GET_DEV_INFO failed\n");
        return -1;
    }
    if (info.size_type == BLOCK_SIZE_UNLIMITED) return 0;
    const uint64_t start = off == UINT64_MAX ? info.offset : off;
    // Room is worked out by subtraction so that no sum wraps; the first test keeps the second
    // one's subtraction from going below 0.
    if (len > UINT64_MAX - dev->vol_start || start > UINT64_MAX - dev->vol_start - len) return 1;
    const uint64_t end = start + len;
    if (dev->vol_idx && end > dev->vol_size) return 1;
    // From here on positions count from the start of the device, as the driver's size does:
    // vol_start 1048576, off 4096 and len 512 give 1053184.
    const uint64_t dev_end = dev->vol_start + end;
    const uint64_t current = dev->drv->bdrv_size(dev, dev->handle);
    if (current != UINT64_MAX && dev_end <= current) return 0;
    if (info.size_type == BLOCK_SIZE_FIXED) {
        log_debug("type==BLOCK_SIZE_FIXED failed\n");
        return 1;
    }
    // Without the current size the trial below could not be undone.
    if (current == UINT64_MAX) return -1;
    // Tries the growth for real and then puts the old length back, even when growing failed: a
    // 1000-byte file asked about an end of 5000 is set to 5000 and back to 1000. The driver is
    // called directly because these lengths already include vol_start.
    uint64_t length = dev_end;
    const int grown = to_driver(dev, BD_IOCTL_TRUNCATE, &length, 0);
    length = current;
    to_driver(dev, BD_IOCTL_TRUNCATE, &length, 0);
    bd_seek(dev, info.offset);
    return grown < 0 ? 1 : 0;
}

// Decides in bd_extend_test whether growth is tried: only BD_KIND_FILE counts as extensible, and
// kinds not named here, such as BD_KIND_CHAR, as unlimited.
uint32_t bd_size_type_of_kind(uint32_t kind) {
    if (kind == BD_KIND_DISK || kind == BD_KIND_BDEV) return BLOCK_SIZE_FIXED;
    return kind == BD_KIND_FILE ? BLOCK_SIZE_EXTENSIBLE : BLOCK_SIZE_UNLIMITED;
}

// The texts are literals, so dev_info can store the pointer without copying.
const char* bd_size_type_name(uint32_t type) {
    switch (type) {
    case BLOCK_SIZE_FIXED:
        return "fixed size type";
    case BLOCK_SIZE_EXTENSIBLE:
        return "extensible size type";
    case BLOCK_SIZE_UNLIMITED:
        return "unlimited size type";
    default:
        return "error size type";
    }
}
