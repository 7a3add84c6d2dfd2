// The vmdk2 back end: writable opens of local ".vmdk" names become
// streamOptimized images through the system's own VMDK writer, served by
// the plug-in adapter over a built-in table. A finished image opens as a
// fixed-size disk (kind 5) that refuses writes; an unfinished one is
// extensible (kind 2) and takes writes at its tail. Nothing is read back.
// A sync makes the file hold what a close would (the writer's sync); the
// close answers whether all the image's data landed.
#define LOG_TAG "block2"
#include <memory>

#include "libblock/bd_drivers.h"
#include "libblock/c_plug.h"
#include "libpal/basic/verr.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_url.h"
#include "libvmdk/vmdk.h"

namespace {

constexpr size_t kPathMax = 4096;

// An image with the judged name it was opened by.
struct vmdk_dev {
    vmdk_image* img = nullptr;
    bd_checked_path image;
};

vmdk_image* img(void* h) { return static_cast<vmdk_dev*>(h)->img; }

int bdrv_vmdk2_probe(const char* path, os_file_flag_t flags, void*) {
    return (flags & RO) ? -1 : bd_probe_file_pattern(path, "*.vmdk");
}

void* vmdk_plug_open(const char* url, os_file_flag_t flags, stop_ctl_t*, pl_err_t* errp, const char*,
                     bd_open_args* args) {
    char path[kPathMax];
    if (url_get_path(url, path, sizeof path) < 0) {
        PL_ERR_SET(errp, VERR_INVALID_PARAMETER, "%s", verr2str(VERR_INVALID_PARAMETER));
        return nullptr;
    }
    path_normalize(path);
    auto d = std::unique_ptr<vmdk_dev>(new (std::nothrow) vmdk_dev);
    if (!d) {
        PL_ERR_SET(errp, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return nullptr;
    }
    if (bd_check_local(args ? args->check : nullptr, path, flags, &d->image, errp) != 0) return nullptr;
    d->img = vmdk_open2(url, d->image.use, flags | d->image.add, errp);
    return d->img ? d.release() : nullptr;
}

int vmdk_plug_close(void* h) {
    const int rc = vmdk_close(img(h));
    delete static_cast<vmdk_dev*>(h);
    return rc;
}

uint64_t vmdk_plug_size(void* h) { return vmdk_size(img(h)); }
int vmdk_plug_sector_size(void*) { return 512; }
uint32_t vmdk_plug_kind(void* h) { return vmdk_is_finished(img(h)) ? BD_KIND_DISK : BD_KIND_FILE; }
int64_t vmdk_plug_pread(void*, void*, uint32_t, uint64_t) { return 0; }
int64_t vmdk_plug_pwrite(void* h, const void* buf, uint32_t len, uint64_t off) {
    return vmdk_pwrite(img(h), buf, len, off);
}
int vmdk_plug_sync(void* h) { return vmdk_sync(img(h)); }

extern const bd_driver k_driver;

const comm_plugin_ops k_ops = {
    .driver = &k_driver,
    .open = vmdk_plug_open,
    .close = vmdk_plug_close,
    .size = vmdk_plug_size,
    .sector_size = vmdk_plug_sector_size,
    .kind = vmdk_plug_kind,
    .pread = vmdk_plug_pread,
    .pwrite = vmdk_plug_pwrite,
    .sync = vmdk_plug_sync,
};

constexpr bd_driver k_driver =
    comm_plugin_driver(BD_DRV_VMDK2, "vmdk2", const_cast<comm_plugin_ops*>(&k_ops), bdrv_vmdk2_probe,
                       BD_REACH_LOCAL);

}  // namespace

const bd_driver* bdrv_vmdk2_init() { return &k_driver; }
