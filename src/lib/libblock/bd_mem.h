// The "mem" driver (id 3): a paged memory disk named by a dev or net URL
// whose host is "umem_disk", of "size" bytes (1 to 99: that percentage of
// the available memory). Unwritten ranges read as zeros; closing the device
// releases its data.
#pragma once

#include "libblock/block.h"

const bd_driver* bdrv_mem_init();
int bdrv_mem_exit();
// The size and control slots, which the size-only device shares: the size
// set at the open; code 29 gives the device's kind, every other code -37.
uint64_t bdrv_mem_size(bd_dev* dev, void* h);
int bdrv_mem_ioctl(bd_dev* dev, void* h, int code, void* buf, uint32_t len);
