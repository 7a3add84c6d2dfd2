#include "libblock/bd_drivers.h"

namespace {

int bdrv_vmdk2_probe(const char* path, os_file_flag_t flags, void*) {
    return (flags & RO) ? -1 : bd_probe_file_pattern(path, "*.vmdk");
}

constexpr bd_driver k_driver = bd_stand_in(BD_DRV_VMDK2, "vmdk2", bdrv_vmdk2_probe);

}  // namespace

const bd_driver* bdrv_vmdk2_init() { return &k_driver; }
