// The "kmem" driver (id 2): a size-only device named by a dev or net URL
// whose host is "kmem_disk". Not built yet: its open fails with -37.
#pragma once

#include "libblock/block.h"

const bd_driver* bdrv_kmem_init();
