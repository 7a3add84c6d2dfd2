// The "mem" driver (id 3): a paged memory disk named by a dev or net URL
// whose host is "umem_disk". Not built yet: its open fails with -37.
#pragma once

#include "libblock/block.h"

const bd_driver* bdrv_mem_init();
int bdrv_mem_exit();
