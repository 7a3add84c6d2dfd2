// Disk plug-ins: shared libraries exporting the kx_disk_plug_ entry points,
// each loaded as a driver record (id 14). Loading is not built yet: every
// plug-in is refused.
#pragma once

#include "libblock/block.h"

// The driver record of one plug-in library, or NULL.
bd_driver* libplugin_init(const char* path);
// Releases a record libplugin_init made.
void libplugin_exit(bd_driver* drv);
