// Finds the byte window of one partition by having libpart read the partition table through a
// second, read-only open of the device. bd_vol_lookup passes libpart callbacks that map its open,
// info, read, error and close steps onto the block layer. The outer open's stop control and path
// check reach part_open through the callback argument.
#define LOG_TAG "block2"
#include "libblock/bd_vol.h"

#include <cstdio>

#include "libblock/bd_ioctl.h"
#include "libblock/c_seek.h"
#include "liblog/liblog.h"
#include "libpal/basic/verr.h"
#include "libpal/string/url_query.h"

namespace {

struct open_ctx {
    stop_ctl_t* stop;
    const bd_path_check_t* check;
};

bd_dev* dev_of(void* d) { return static_cast<bd_dev*>(d); }

void* part_open(void* arg, const char* path, char* errtext) {
    const auto* o = static_cast<const open_ctx*>(arg);
    pl_err_t err = {};
    // With BDEV, bd_choose_driver probes the drivers even for a plain path instead of settling on
    // the file driver.
    bd_dev* dev = bd_open3s(path, RO | POPEN | BDEV, o->stop, o->check, &err);
    if (!dev) snprintf(errtext, 4096, "%s", pl_err_msg(&err));
    return dev;
}

int part_info(void* d, libpart_dev_info* out) {
    bd_dev_info info;
    if (bd_get_dev_info(dev_of(d), &info) < 0) return -1;
    out->size = info.size;
    out->sector_bytes = info.sector_size;
    out->size_only = bd_driver_id_of(dev_of(d)) == BD_DRV_KMEM;
    snprintf(out->driver, sizeof out->driver, "%s", info.driver_name);
    snprintf(out->info, sizeof out->info, "%s", info.info);
    return 0;
}

int part_read(void* d, void* buf, uint32_t len, uint64_t off) { return bd_pread_buf(dev_of(d), buf, len, off); }

const char* part_errstr(void* d) { return bd_errstr(dev_of(d)); }

int part_close(void* d) { return bd_close(dev_of(d)); }

}  // namespace

int bd_vol_lookup(char* url, int vol_idx, stop_ctl_t* stop, const bd_path_check_t* check, libpart_volume* vol,
                  pl_err_t* errp) {
    open_ctx o = {stop, check};
    const libpart_io io = {.open = part_open, .info = part_info, .read = part_read, .errstr = part_errstr,
                           .close = part_close, .arg = &o};
    char errtext[4096] = "";
    // A nonzero index here would make the nested open call bd_vol_lookup again, without end.
    url_set_query_int(url, "vol_idx", 0, set_exist);
    const int rc = libpart_get_vol(url, vol_idx, vol, errtext, &io);
    // Restored before rc is tested, so a failed look-up puts the index back too.
    url_set_query_int(url, "vol_idx", vol_idx, set_exist);
    if (rc < 0) {
        log_warn("libpart_get_vol vol_idx=%d error: %s\n", vol_idx, errtext);
        PL_ERR_SET(errp, VERR_INVALID_PARAMETER, "%s", errtext);
        return -1;
    }
    return 0;
}
