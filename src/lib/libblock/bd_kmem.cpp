// Presents a device whose size is worked out from its URL at open and whose contents take no
// memory. The open leaves size and kind in the bd_dev, reads check themselves against its sector
// size, and size queries and control codes go to the functions shared with the memory driver.
#define LOG_TAG "block2"
#include "libblock/bd_kmem.h"

#include <cstring>

#include "libblock/bd_mem.h"
#include "liblog/liblog.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/verr.h"
#include "libpal/os/os_cpu_mem.h"
#include "libpal/string/url_query.h"

namespace {

void* fail_open(bd_dev* dev, int eno, const char* text) {
    pl_err_set(&dev->err, __FILE__, __LINE__, "bdrv_kmem_open", eno, "%s", text);
    return nullptr;
}

int bdrv_kmem_probe(const char* path, os_file_flag_t, void*) { return bd_probe_dev_host(path, "kmem_disk"); }

void* bdrv_kmem_open(const char* url, bd_open_args* args) {
    bd_dev* dev = args->dev;
    // A missing "size" reads as 0 and is refused just like an explicit 0.
    uint64_t size = url_get_query_size(url, "size", 0);
    if (size == 0) {
        log_warn("failed to get mem disk size\n");
        return fail_open(dev, VERR_GENERAL, "failed to get mem disk size");
    }
    const uint64_t avail = os_mem_available();
    if (avail == 0) {
        log_error("failed to get phy memory size\n");
        return fail_open(dev, VERR_GENERAL, "failed to get phy memory size");
    }
    if (size < 100) {
        log_debug("memory Percentage mode\n");
        // With 8000000000 bytes available, size=25 gives 2000000000. Multiplying first keeps the
        // precision that avail / 100 would drop; size=100 already means 100 bytes.
        size = size * avail / 100;
    } else if (size > avail) {
        log_warn("size=%lld avail=%lld size need <= avail\n", static_cast<long long>(size),
                  static_cast<long long>(avail));
        return fail_open(dev, VERR_NO_MEMORY, verr2str(VERR_NO_MEMORY));
    }
    dev->size = size;
    dev->kind = BD_KIND_BDEV;
    // The block holds no data: open has to return something other than NULL to report success, and
    // close frees it.
    void* h = os_malloc0(4);
    return h ? h : fail_open(dev, VERR_NO_MEMORY, verr2str(VERR_NO_MEMORY));
}

int bdrv_kmem_close(void* h) {
    os_free(h);
    return 0;
}

// One sector at 0 reads as zeros; nothing else is there.
int bdrv_kmem_read(bd_dev* dev, void*, uint64_t off, void* buf, uint32_t len) {
    // The length must be exactly one sector, so even a shorter read at offset 0 fails.
    if (off != 0 || len != static_cast<uint32_t>(dev->sector_size)) return -1;
    memset(buf, 0, len);
    return static_cast<int>(len);
}

int bdrv_kmem_write(bd_dev*, void*, uint64_t, const void*, uint32_t) { return -1; }

constexpr bd_driver kKmemDriver = {
    .id = BD_DRV_KMEM,
    .name = "kmem",
    .bdrv_probe = bdrv_kmem_probe,
    .bdrv_open = bdrv_kmem_open,
    .bdrv_close = bdrv_kmem_close,
    .bdrv_read = bdrv_kmem_read,
    .bdrv_write = bdrv_kmem_write,
    .bdrv_size = bdrv_mem_size,
    .bdrv_ioctl = bdrv_mem_ioctl,
    .reach = BD_REACH_NONE,
};

}  // namespace

const bd_driver* bdrv_kmem_init() { return &kKmemDriver; }
