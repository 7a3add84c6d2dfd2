// The vdi back end: local files ending in ".vdi" as read-only fixed-size
// devices through the VDI library.
#define LOG_TAG "block2"
#include <cstring>
#include <memory>

#include "libblock/bd_drivers.h"
#include "libblock/bd_ioctl.h"
#include "libpal/basic/verr.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_url.h"
#include "libvdi/vdi.h"

namespace {

constexpr size_t kPathMax = 4096;
constexpr os_file_flag_t kAccess = RO | WO | RW;

// An open image with the judged name it was opened by.
struct vdi_dev {
    // Deleting the struct does not close the image; bdrv_vdi_close has to do that first.
    vdi_image* img = nullptr;
    bd_checked_path image;
};

vdi_image* img(void* h) { return static_cast<vdi_dev*>(h)->img; }

int bdrv_vdi_probe(const char* path, os_file_flag_t, void*) { return bd_probe_file_pattern(path, "*.vdi"); }

// Returns a vdi_dev as the opaque handle for the other callbacks, or null with the reason in
// dev->err. Until the release at the end, the smart pointer frees the struct on each early return.
void* bdrv_vdi_open(const char* url, bd_open_args* args) {
    bd_dev* dev = args->dev;
    // The mask drops unrelated flag bits, so they don't affect the test; a request that also
    // carries WO is refused.
    if ((args->flags & kAccess) != RO) {
        PL_ERR_SET(&dev->err, VERR_GENERAL, "oflag=0x%x Only read-only open files are supported", args->flags);
        return nullptr;
    }
    char path[kPathMax];
    if (url_get_path(url, path, sizeof path) < 0) {
        PL_ERR_SET(&dev->err, VERR_INVALID_PARAMETER, "%s", verr2str(VERR_INVALID_PARAMETER));
        return nullptr;
    }
    path_normalize(path);
    auto d = std::unique_ptr<vdi_dev>(new (std::nothrow) vdi_dev);
    if (!d) {
        PL_ERR_SET(&dev->err, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return nullptr;
    }
    // Must come before the open, which uses the name and the extra flags that this call puts in
    // d->image, not the local path.
    if (bd_check_local(args->check, path, args->flags, &d->image, &dev->err) != 0) return nullptr;
    // The map pages it loads count against the caller, until the close.
    const mem_charge_t mem = bd_mem_charge(args->check);
    d->img = vdi_open2(d->image.use, args->flags | d->image.add, &dev->err, &mem);
    if (!d->img) return nullptr;
    // Size and kind are set only once the image is open, so a failed open leaves them as they
    // were.
    dev->size = vdi_get_size(d->img);
    dev->kind = BD_KIND_BDEV;
    return d.release();
}

int bdrv_vdi_close(void* h) {
    // The close reads the image pointer out of the struct, so it must precede the delete; its
    // result is kept for the caller.
    const int rc = vdi_close(img(h));
    delete static_cast<vdi_dev*>(h);
    return rc;
}

int bdrv_vdi_read(bd_dev* dev, void* h, uint64_t off, void* buf, uint32_t len) {
    uint32_t fetch;
    // Yields two lengths: fetch is what gets read from the image, and count goes with it to
    // bd_read_span_done, which gives the final result. A count of 0 returns without touching the
    // image.
    const uint32_t count = bd_read_span(dev, off, len, &fetch);
    if (!count) return 0;
    // The seek sets the position that the read starts from, so no other read on the same image may
    // come between them.
    if (vdi_seek(img(h), static_cast<int64_t>(off), 0) < 0 || vdi_read(img(h), buf, fetch) < 0) return -1;
    return bd_read_span_done(static_cast<uint8_t*>(buf), fetch, count, fetch);
}

constexpr bd_driver k_driver = {
    .id = BD_DRV_VDI,
    .name = "vdi",
    .bdrv_probe = bdrv_vdi_probe,
    .bdrv_open = bdrv_vdi_open,
    .bdrv_close = bdrv_vdi_close,
    .bdrv_read = bdrv_vdi_read,
    .bdrv_size = bd_dev_size,
    .bdrv_ioctl = bd_kind_ioctl,
    .reach = BD_REACH_LOCAL,
};

}  // namespace

const bd_driver* bdrv_vdi_init() { return &k_driver; }
