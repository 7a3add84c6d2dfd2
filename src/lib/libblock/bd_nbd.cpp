#include <cstring>
#include <strings.h>

#include "libblock/bd_drivers.h"

namespace {

int bdrv_nbd_probe(const char* path, os_file_flag_t, void*) {
    return strncasecmp(path, "nbd://", 6) == 0 ? 0 : -1;
}

constexpr bd_driver k_driver = bd_stand_in(BD_DRV_NBD, "nbd", bdrv_nbd_probe);

}  // namespace

const bd_driver* bdrv_nbd_init() { return &k_driver; }
