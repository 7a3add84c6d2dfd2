#include <cstdio>
#include <cstring>

#include "libblock/bd_drivers.h"
#include "libblock/bd_ioctl.h"
#include "libpal/hash/hash_crc.h"
#include "libpal/string/url_query.h"

namespace {

int bdrv_kxi_probe(const char* path, os_file_flag_t, void*) {
    return url_has_query(path, "wcache") ? 0 : bd_probe_file_pattern(path, "*.kxi");
}

// Answers the handle-less cache-name code; every other code is refused.
int bdrv_kxi_ioctl(bd_dev* dev, void* h, int code, void* buf, uint32_t len) {
    if (code != BD_IOCTL_GET_CACHE_NAME) return bd_not_supported_ioctl(dev, h, code, buf, len);
    bd_cache_name_rec rec;
    memcpy(&rec, buf, sizeof rec);
    return rec.url && rec.out ? kxi_get_cache_name(rec.url, rec.out, rec.size) : -1;
}

constexpr bd_driver k_driver = bd_stand_in(BD_DRV_KXI, "kxi", bdrv_kxi_probe, bdrv_kxi_ioctl);

}  // namespace

const bd_driver* bdrv_kxi_init() { return &k_driver; }

int kxi_get_cache_name(const char* url, char* out, size_t size) {
    const int n = snprintf(out, size, "%x.cache", hash_crc32(url, strlen(url), 0));
    return n < 0 || static_cast<size_t>(n) >= size ? -1 : 0;
}
