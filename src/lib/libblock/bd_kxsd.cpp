#include <cstring>

#include "libblock/bd_drivers.h"

namespace {

int bdrv_kxsd_probe(const char* path, os_file_flag_t, void*) {
    return strncmp(path, "kxp://", 6) == 0 || strncmp(path, "kxps://", 7) == 0 ? 0 : 1;
}

constexpr bd_driver k_driver = bd_stand_in(BD_DRV_KXSD, "kxsd", bdrv_kxsd_probe);

}  // namespace

const bd_driver* bdrv_kxsd_init() { return &k_driver; }
