// Serves reads and writes from a memory disk that is allocated at the open and freed at the close.
// The handle the slots pass around is the mem_disk_t itself. The open stores the final size in the
// device, and clip bounds later transfers by it, so the size must stay what was allocated.
#define LOG_TAG "block2"
#include "libblock/bd_mem.h"

#include <algorithm>
#include <cstring>

#include "libblock/bd_ioctl.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/verr.h"
#include "libpal/memory/mem_disk.h"
#include "libpal/os/os_cpu_mem.h"
#include "libpal/string/url_query.h"

namespace {

mem_disk_t* disk(void* h) { return static_cast<mem_disk_t*>(h); }

void* fail_open(bd_dev* dev, int eno, const char* text) {
    pl_err_set(&dev->err, __FILE__, __LINE__, "bdrv_mem_open", eno, "%s", text);
    return nullptr;
}

// The bytes left between off and the device end.
uint32_t clip(const bd_dev* dev, uint64_t off, uint32_t len) {
    // The first test keeps the subtraction from wrapping below zero. With a size of 1000, 200
    // bytes at 900 become 100, and at 1000 they become 0.
    return off >= dev->size ? 0 : static_cast<uint32_t>(std::min<uint64_t>(len, dev->size - off));
}

int bdrv_mem_probe(const char* path, os_file_flag_t, void*) { return bd_probe_dev_host(path, "umem_disk"); }

void* bdrv_mem_open(const char* url, bd_open_args* args) {
    bd_dev* dev = args->dev;
    uint64_t size = url_get_query_size(url, "size", 0);
    if (size == 0) return fail_open(dev, VERR_GENERAL, "failed to get mem disk size");
    // Multiplying first keeps the fraction: 25 with 8000 bytes available gives 2000, while 25 /
    // 100 would already be 0.
    if (size < 100) {
        size = size * os_mem_available() / 100;
        if (size == 0) return fail_open(dev, VERR_GENERAL, "failed to get kmem disk size");
    }
    mem_disk_t* d = mem_disk_alloc(size);
    if (!d) return fail_open(dev, VERR_NO_MEMORY, verr2str(VERR_NO_MEMORY));
    dev->kind = BD_KIND_BDEV;
    dev->size = size;
    return d;
}

int bdrv_mem_close(void* h) {
    mem_disk_free(disk(h));
    return 0;
}

int bdrv_mem_read(bd_dev* dev, void* h, uint64_t off, void* buf, uint32_t len) {
    const uint32_t n = clip(dev, off, len);
    return n ? static_cast<int>(mem_disk_read(disk(h), buf, n, off)) : 0;
}

int bdrv_mem_write(bd_dev* dev, void* h, uint64_t off, const void* buf, uint32_t len) {
    const uint32_t n = clip(dev, off, len);
    // A write that starts at or past the end answers 0 and sets no error.
    if (!n) return 0;
    const int64_t rc = mem_disk_write(disk(h), buf, n, off);
    if (rc < 0)
        pl_err_set(&dev->err, __FILE__, __LINE__, "bdrv_mem_write", VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
    return static_cast<int>(rc);
}

constexpr bd_driver kMemDriver = {
    .id = BD_DRV_MEM,
    .name = "mem",
    .bdrv_probe = bdrv_mem_probe,
    .bdrv_open = bdrv_mem_open,
    .bdrv_close = bdrv_mem_close,
    .bdrv_read = bdrv_mem_read,
    .bdrv_write = bdrv_mem_write,
    .bdrv_size = bdrv_mem_size,
    .bdrv_ioctl = bdrv_mem_ioctl,
    .reach = BD_REACH_MEMORY,
};

}  // namespace

// Leaves the handle alone, so a device with another kind of handle can use this slot.
uint64_t bdrv_mem_size(bd_dev* dev, void*) { return dev->size; }

int bdrv_mem_ioctl(bd_dev* dev, void* h, int code, void* buf, uint32_t len) {
    if (code != BD_IOCTL_GET_INFO) return bd_not_supported_ioctl(dev, h, code, buf, len);
    // Only the type is filled in; the record's other fields keep what the caller had there.
    static_cast<os_file_info_t*>(buf)->type = dev->kind;
    return 0;
}

const bd_driver* bdrv_mem_init() { return &kMemDriver; }

int bdrv_mem_exit() { return 0; }
