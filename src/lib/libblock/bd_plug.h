// Disk plug-ins: shared libraries exporting the kx_disk_plug_ entry points
// (kx_disk_plug.h), each loaded as a driver record (id 14) whose open,
// close, transfers, size and controls are the plug-in adapter's (c_plug.h)
// and whose probe is the plug-in's own. The library stays loaded for the
// life of the process.
#pragma once

#include "libblock/block.h"

// Loads the library, resolves its entry points (kx_disk_plug_sync is
// optional, every other one required), calls its init and builds the
// driver record. NULL (logged at debug level) when the library does not
// load or lacks an entry point.
bd_driver* libplugin_init(const char* path);
// Releases a record libplugin_init made, with its plug-in record.
void libplugin_exit(bd_driver* drv);
// The plug-in's probe; the first path it takes logs "use plugin [%s] [%s]".
int bdrv_plugin_probe(const char* path, os_file_flag_t flags, void* plugin);
