#include "libblock/bd_drivers.h"

#include "libblock/bd_file.h"
#include "libblock/bd_kmem.h"
#include "libblock/bd_mem.h"

const bd_driver_entry g_bd_builtin_drivers[] = {
    {.init = bdrv_file_init, .exit = bdrv_file_exit},
    {.init = bdrv_mem_init, .exit = bdrv_mem_exit},
    {.init = bdrv_kmem_init},
    {.init = bdrv_kxsd_init},
    {.init = bdrv_kxz_init},
    {.init = bdrv_kxi_init},
    {.init = bdrv_curl_init},
    {.init = bdrv_vdi_init},
    {.init = bdrv_smif_init},
    {.init = bdrv_vmdk2_init},
    {.init = bdrv_aff4_init},
    {.init = bdrv_nbd_init},
    {.init = bdrv_qemu_init},
};

const size_t g_bd_builtin_driver_count = sizeof g_bd_builtin_drivers / sizeof g_bd_builtin_drivers[0];

int bd_drivers_init(const char* conf) {
    bd_set_driver_list(g_bd_builtin_drivers, g_bd_builtin_driver_count);
    return bd_init(conf);
}
