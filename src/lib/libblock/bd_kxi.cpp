// The kxi back end: write caches over any readable device ("wcache" URLs)
// and ".kxi" descriptions, served by the plug-in adapter over the kxi
// library's operations. The handle-less control code 33 answers the
// default cache file name of a path.
#include <cstring>

#include "libblock/bd_drivers.h"
#include "libblock/bd_ioctl.h"
#include "libblock/c_plug.h"
#include "libkxi/kxi.h"
#include "libpal/string/url_query.h"

namespace {

kxi_handle_t* kh(void* h) { return static_cast<kxi_handle_t*>(h); }

int bdrv_kxi_probe(const char* path, os_file_flag_t, void*) {
    // A "wcache" query claims the path whatever its file name is; the pattern is tried only
    // without one.
    return url_has_query(path, "wcache") ? 0 : bd_probe_file_pattern(path, "*.kxi");
}

void* kxi_plug_open(const char* path, os_file_flag_t flags, stop_ctl_t* stop, pl_err_t* errp, const char* given,
                    bd_open_args* args) {
    // args may be NULL, in which case kxi_open receives a null check.
    return kxi_open(path, flags, stop, errp, given, args ? args->check : nullptr);
}

// Not const, because bdrv_kxi_init fills in the driver member at run time.
comm_plugin_ops g_kxi_ops = {
    .open = kxi_plug_open,
    .close = [](void* h) { return kxi_close(kh(h)); },
    .info = [](void* h, char* text, int size, os_file_info_t*) { kxi_get_info(kh(h), text, static_cast<size_t>(size)); },
    .size = [](void* h) { return kxi_get_size(kh(h)); },
    .sector_size = [](void* h) { return kxi_get_sector_size(kh(h)); },
    .pread = [](void* h, void* buf, uint32_t len, uint64_t off) { return kxi_pread(kh(h), buf, len, off); },
    .pwrite = [](void* h, const void* buf, uint32_t len, uint64_t off) { return kxi_pwrite(kh(h), buf, len, off); },
    .sync = [](void* h) { return kxi_sync(kh(h)); },
};

int bdrv_kxi_ioctl(bd_dev* dev, void* h, int code, void* buf, uint32_t len) {
    // The adapter wraps the library's handle, so comm_plugin_handle has to unwrap h before a kxi
    // call can use it.
    if (code == BD_IOCTL_GET_FILE_ID) return kxi_get_file_id(kh(comm_plugin_handle(h)), buf, len, &dev->err);
    if (code == BD_IOCTL_GET_RAID_SET)
        return kxi_get_raid_set(kh(comm_plugin_handle(h)), static_cast<void**>(buf), &dev->err);
    // Code 33 comes without a handle, so nothing below this line may touch dev or h.
    if (code != BD_IOCTL_GET_CACHE_NAME) return comm_plugin_ioctl(dev, h, code, buf, len);
    bd_cache_name_rec rec;
    // Only the record is copied; the name is still written to the caller's buffer through rec.out.
    memcpy(&rec, buf, sizeof rec);
    return rec.url && rec.out ? kxi_get_cache_name(rec.url, rec.out, rec.size) : -1;
}

// Starts from the adapter's generic record and replaces its control entry; bdrv_kxi_ioctl passes
// the codes it does not answer back to the adapter.
constexpr bd_driver kxi_record() {
    bd_driver d = comm_plugin_driver(BD_DRV_KXI, "kxi", &g_kxi_ops, bdrv_kxi_probe, BD_REACH_LOCAL);
    d.extensions = "kxi";
    d.bdrv_ioctl = bdrv_kxi_ioctl;
    return d;
}

constexpr bd_driver k_driver = kxi_record();

}  // namespace

const bd_driver* bdrv_kxi_init() {
    // The record already points at the operations, so the link back is made here, before the
    // driver is handed out.
    g_kxi_ops.driver = &k_driver;
    kxi_init();
    return &k_driver;
}
