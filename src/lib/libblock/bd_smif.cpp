#include "libblock/bd_drivers.h"

namespace {

int bdrv_smif_probe(const char* path, os_file_flag_t, void*) {
    return bd_probe_file_pattern(path, "*.000|*.001|*.vmdk|*.vhd|*.vhdx|*.s01|*.e01|*.ex01|*.qcow|*.qcow2|*.qcow3");
}

constexpr bd_driver k_driver = bd_stand_in(BD_DRV_SMIF, "smif", bdrv_smif_probe);

}  // namespace

const bd_driver* bdrv_smif_init() { return &k_driver; }
