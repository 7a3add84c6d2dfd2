#include "libblock/bd_mem.h"

namespace {

int bdrv_mem_probe(const char* path, os_file_flag_t, void*) { return bd_probe_dev_host(path, "umem_disk"); }

constexpr bd_driver kMemDriver = bd_stand_in(BD_DRV_MEM, "mem", bdrv_mem_probe);

}  // namespace

const bd_driver* bdrv_mem_init() { return &kMemDriver; }

int bdrv_mem_exit() { return 0; }
