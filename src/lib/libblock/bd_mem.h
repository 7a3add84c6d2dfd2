// The "mem" driver (id 3): a paged memory disk named by a dev or net URL
// whose host is "umem_disk", of "size" bytes (1 to 99: that percentage of
// the available memory). Unwritten ranges read as zeros; closing the device
// releases its data.
#pragma once

#include "libblock/block.h"

const bd_driver* bdrv_mem_init();
int bdrv_mem_exit();
