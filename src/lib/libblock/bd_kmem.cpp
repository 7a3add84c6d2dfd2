#include "libblock/bd_kmem.h"

namespace {

int bdrv_kmem_probe(const char* path, os_file_flag_t, void*) { return bd_probe_dev_host(path, "kmem_disk"); }

constexpr bd_driver kKmemDriver = bd_stand_in(BD_DRV_KMEM, "kmem", bdrv_kmem_probe);

}  // namespace

const bd_driver* bdrv_kmem_init() { return &kKmemDriver; }
