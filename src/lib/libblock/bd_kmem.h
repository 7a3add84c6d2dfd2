// The "kmem" driver (id 2): a device that only has a size, named by a dev or
// net URL whose host is "kmem_disk" ("size" bytes, 1 to 99: that percentage
// of the available memory, never more than is available). It stores
// nothing: one sector at offset 0 reads as zeros, every other transfer
// fails.
#pragma once

#include "libblock/block.h"

const bd_driver* bdrv_kmem_init();
