#include "libblock/bd_drivers.h"

namespace {

int bdrv_aff4_probe(const char* path, os_file_flag_t, void*) {
    return bd_probe_file_pattern(path, "*.aff4");
}

constexpr bd_driver k_driver = bd_stand_in(BD_DRV_AFF4, "aff4", bdrv_aff4_probe);

}  // namespace

const bd_driver* bdrv_aff4_init() { return &k_driver; }
