/*
 * Holds the table of built-in drivers, hands it to the block layer and gives image back ends their
 * common slots. A read there goes in steps: bd_read_span settles how many bytes to fetch and how
 * many to report, the back end fetches, and bd_read_span_done pads the buffer with zeros.
 */
#include "libblock/bd_drivers.h"

#include <algorithm>
#include <cstring>

#include "libblock/bd_curl.h"
#include "libblock/bd_ioctl.h"
#include "libblock/bd_file.h"
#include "libblock/bd_kmem.h"
#include "libblock/bd_mem.h"
#include "libblock/c_seek.h"

const bd_driver_entry g_bd_builtin_drivers[] = {
    {.init = bdrv_file_init, .exit = bdrv_file_exit},
    {.init = bdrv_mem_init, .exit = bdrv_mem_exit},
    {.init = bdrv_kmem_init},
    {.init = bdrv_kxsd_init, .exit = bdrv_kxsd_exit},
    {.init = bdrv_kxz_init},
    {.init = bdrv_kxi_init},
    {.init = bdrv_curl_init, .exit = bdrv_curl_exit},
    {.init = bdrv_vdi_init},
    {.init = bdrv_smif_init},
    {.init = bdrv_vmdk2_init},
    {.init = bdrv_aff4_init},
    {.init = bdrv_nbd_init},
    {.init = bdrv_qemu_init, .stop = bdrv_qemu_stop},
};

const size_t g_bd_builtin_driver_count = sizeof g_bd_builtin_drivers / sizeof g_bd_builtin_drivers[0];

int bd_drivers_init(const char* conf) {
    // Installed first, so that the list is in place when bd_init starts the layer.
    bd_set_driver_list(g_bd_builtin_drivers, g_bd_builtin_driver_count);
    return bd_init(conf);
}

uint32_t bd_read_span(const bd_dev* dev, uint64_t off, uint32_t len, uint32_t* fetch) {
    *fetch = len;
    if (dev->size == 0) return len;
    if (off >= dev->size) return 0;
    *fetch = static_cast<uint32_t>(std::min<uint64_t>(len, dev->size - off));
    const uint64_t ss = bd_is_valid_sector_size(dev->sector_size) ? static_cast<uint64_t>(dev->sector_size) : 512;
    // Rounds the size up to a whole sector: with 1000 bytes and 512-byte sectors end is 1024, so a
    // read of 1024 at 512 fetches 488 and reports 512.
    const uint64_t end = dev->size / ss * ss + (dev->size % ss ? ss : 0);
    return static_cast<uint32_t>(std::min<uint64_t>(len, end - off));
}

int bd_read_span_done(uint8_t* buf, uint32_t fetch, uint32_t count, uint32_t got) {
    if (got < fetch) return static_cast<int>(got);
    memset(buf + fetch, 0, count - fetch);
    return static_cast<int>(count);
}

uint64_t bd_dev_size(bd_dev* dev, void*) { return dev->size; }

int bd_kind_ioctl(bd_dev* dev, void* h, int code, void* buf, uint32_t len) {
    if (code != BD_IOCTL_GET_INFO || !buf || len < sizeof(uint32_t)) return bd_not_supported_ioctl(dev, h, code, buf, len);
    const uint32_t kind = dev->kind;
    // Fills just the first four bytes; bd_get_info_imp has cleared the whole record beforehand.
    memcpy(buf, &kind, sizeof kind);
    return 0;
}
