#include "libblock/bd_drivers.h"

namespace {

int bdrv_vdi_probe(const char* path, os_file_flag_t, void*) {
    return bd_probe_file_pattern(path, "*.vdi");
}

constexpr bd_driver k_driver = bd_stand_in(BD_DRV_VDI, "vdi", bdrv_vdi_probe);

}  // namespace

const bd_driver* bdrv_vdi_init() { return &k_driver; }
