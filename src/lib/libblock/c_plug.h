// The plug-in adapter: the open, close, read, write, size and control slots
// of a bd_driver over a table of plain handle functions. Two flavours of
// table, told apart by their first word: built-in tables (comm_plugin_ops,
// flavour 1) and loaded disk plug-ins (disk_plugin, flavour 0, see
// bd_plug.h). The table is the driver record's opaque pointer.
//
// The open takes the size and sector size from the handle (a sector size
// of 0 or less becomes 512). Its kind: a built-in table's kind function, or
// 6 (the device's kind is set only by that function); a plug-in is
// extensible (2) unless it says it has a fixed size (6, set on the device
// too). Reads stop at the device size; writes to a fixed-size device stop
// there too, and one that starts beyond it is refused ("roffset=%ld >
// fsize=%ld", a count of 0). A plug-in's failures carry the portable code of
// its last error number; a built-in table's, the error it recorded in the
// device's record (a general failure when it recorded none). The close gives
// a built-in table's close result (a loaded plug-in's close has none).
// Controls:
// information (the kind, and a built-in
// table's model text), sync (-37 without a sync function); others -37.
#pragma once

#include <cstdint>

#include "libblock/block.h"
#include "libblock/kx_disk_plug.h"

enum : int {
    COMM_PLUGIN_LOADED = 0,   // disk_plugin
    COMM_PLUGIN_BUILTIN = 1,  // comm_plugin_ops
};

// A built-in driver's table.
struct comm_plugin_ops {
    int flavour = COMM_PLUGIN_BUILTIN;
    const bd_driver* driver = nullptr;  // the driver record it serves
    // NULL when it fails (errp filled); path_text is the caller's text; args
    // the whole open record (its path check judges every local path the
    // table opens).
    void* (*open)(const char* path, os_file_flag_t flags, stop_ctl_t* stop, pl_err_t* errp,
                  const char* path_text, bd_open_args* args) = nullptr;
    int (*close)(void* h) = nullptr;  // 0, or -1 when what the handle held did not all land (errp of the open filled)
    void (*info)(void* h, char* text, int size, os_file_info_t* info) = nullptr;  // model text; may be NULL
    uint64_t (*size)(void* h) = nullptr;
    int (*sector_size)(void* h) = nullptr;
    uint32_t (*kind)(void* h) = nullptr;  // may be NULL
    int64_t (*pread)(void* h, void* buf, uint32_t len, uint64_t off) = nullptr;
    int64_t (*pwrite)(void* h, const void* buf, uint32_t len, uint64_t off) = nullptr;
    int (*sync)(void* h) = nullptr;  // negative on failure; may be NULL
};

// A loaded disk plug-in: its library and entry points.
struct disk_plugin {
    int flavour;       // COMM_PLUGIN_LOADED
    char* path;        // the library's path (own copy)
    const char* name;  // kx_disk_plug_name()
    int used;          // a probe has taken a path
    kx_disk_plug_name_fn kx_disk_plug_name;
    kx_disk_plug_version_fn kx_disk_plug_version;
    kx_disk_plug_support_exts_fn kx_disk_plug_support_exts;
    kx_disk_plug_support_open_fn kx_disk_plug_support_open;
    kx_disk_plug_init_fn kx_disk_plug_init;
    kx_disk_plug_probe_fn kx_disk_plug_probe;
    kx_disk_plug_open_fn kx_disk_plug_open;
    kx_disk_plug_close_fn kx_disk_plug_close;
    kx_disk_plug_last_errno_fn kx_disk_plug_last_errno;
    kx_disk_plug_fsize_fn kx_disk_plug_fsize;
    kx_disk_plug_sector_size_fn kx_disk_plug_sector_size;
    kx_disk_plug_is_fixed_size_fn kx_disk_plug_is_fixed_size;
    kx_disk_plug_pread_fn kx_disk_plug_pread;
    kx_disk_plug_pwrite_fn kx_disk_plug_pwrite;
    kx_disk_plug_sync_fn kx_disk_plug_sync;  // may be NULL
};

void* comm_plugin_open(const char* path, bd_open_args* args);
int comm_plugin_close(void* h);
int comm_plugin_read(bd_dev* dev, void* h, uint64_t off, void* buf, uint32_t len);
int comm_plugin_write(bd_dev* dev, void* h, uint64_t off, const void* buf, uint32_t len);
uint64_t comm_plugin_get_size(bd_dev* dev, void* h);
int comm_plugin_ioctl(bd_dev* dev, void* h, int code, void* buf, uint32_t len);
// The table's own handle inside the adapter's handle h (a driver record
// that answers a code of its own through it).
void* comm_plugin_handle(void* h);

// The record of a driver served by the adapter over table (its opaque
// pointer) with its own probe; reach says what its devices reach
// (BD_REACH_*).
constexpr bd_driver comm_plugin_driver(int id, const char* name, void* table,
                                       int (*probe)(const char* path, os_file_flag_t flags, void* opaque),
                                       uint8_t reach) {
    return {.id = id, .opaque = table, .name = name, .bdrv_probe = probe, .bdrv_open = comm_plugin_open,
            .bdrv_close = comm_plugin_close, .bdrv_read = comm_plugin_read, .bdrv_write = comm_plugin_write,
            .bdrv_size = comm_plugin_get_size, .bdrv_ioctl = comm_plugin_ioctl, .reach = reach};
}
