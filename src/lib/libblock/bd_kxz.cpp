#include "libblock/bd_drivers.h"

namespace {

int bdrv_kxz_probe(const char* path, os_file_flag_t, void*) {
    return bd_probe_file_pattern(path, "*.kxz");
}

constexpr bd_driver k_driver = bd_stand_in(BD_DRV_KXZ, "kxz", bdrv_kxz_probe);

}  // namespace

const bd_driver* bdrv_kxz_init() { return &k_driver; }
