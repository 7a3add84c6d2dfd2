// The "file" driver (id 1): local files, disks, the standard streams and
// every other name the file layer opens. The default driver for plain paths
// and the last one probed; it keeps its own position.
#pragma once

#include "libblock/block.h"

const bd_driver* bdrv_file_init();
int bdrv_file_exit();
