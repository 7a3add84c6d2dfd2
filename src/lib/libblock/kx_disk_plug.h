/* The entry points a disk plug-in library exports (C linkage), as the block
 * layer calls them. A plug-in serves images of its own kind as block
 * devices: the layer probes it with every path it may take, opens the ones
 * it takes and transfers through its handle.
 *
 *   kx_disk_plug_name          () -> name of the plug-in
 *   kx_disk_plug_version       () -> version text (resolved, not called)
 *   kx_disk_plug_support_exts  () -> file extensions it serves (descriptive)
 *   kx_disk_plug_support_open  () -> open modes it serves (descriptive)
 *   kx_disk_plug_init          (init record) -> called once when loaded
 *   kx_disk_plug_probe         (path, open flags, plug-in record, NULL)
 *                              -> 0 to take the path
 *   kx_disk_plug_open          (path, open flags, error text, its size 4096)
 *                              -> handle; NULL with the reason in the text
 *   kx_disk_plug_close         (handle)
 *   kx_disk_plug_last_errno    (handle) -> errno of the last failure
 *   kx_disk_plug_fsize         (handle) -> size in bytes
 *   kx_disk_plug_sector_size   (handle) -> sector size (0 or less: 512)
 *   kx_disk_plug_is_fixed_size (handle) -> non-zero for a fixed size
 *   kx_disk_plug_pread, kx_disk_plug_pwrite
 *                              (handle, buffer, length, offset)
 *                              -> bytes moved, negative on failure
 *   kx_disk_plug_sync          (handle) -> negative on failure; optional
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The log callback: level word (low byte 2 crit .. 8 verbose; bit 0x100
 * appends the text of the error number eno), module tag, source path, line,
 * function name, error number, printf format. */
typedef int (*kx_disk_plug_log_fn)(uint32_t level, const char* tag, const char* file, int line, const char* func,
                                   int eno, const char* fmt, ...);

/* Handed to kx_disk_plug_init. */
typedef struct kx_disk_plug_init_t {
    uint32_t size; /* of this record */
    kx_disk_plug_log_fn log;
} kx_disk_plug_init_t;

typedef const char* (*kx_disk_plug_name_fn)(void);
typedef const char* (*kx_disk_plug_version_fn)(void);
typedef const char* (*kx_disk_plug_support_exts_fn)(void);
typedef uint32_t (*kx_disk_plug_support_open_fn)(void);
typedef void (*kx_disk_plug_init_fn)(const kx_disk_plug_init_t* init);
typedef int (*kx_disk_plug_probe_fn)(const char* path, uint32_t flags, void* plugin, void* arg);
typedef void* (*kx_disk_plug_open_fn)(const char* path, uint32_t flags, char* err, int err_size);
typedef void (*kx_disk_plug_close_fn)(void* h);
typedef int (*kx_disk_plug_last_errno_fn)(void* h);
typedef uint64_t (*kx_disk_plug_fsize_fn)(void* h);
typedef int (*kx_disk_plug_sector_size_fn)(void* h);
typedef int (*kx_disk_plug_is_fixed_size_fn)(void* h);
typedef int64_t (*kx_disk_plug_pread_fn)(void* h, void* buf, uint32_t len, uint64_t off);
typedef int64_t (*kx_disk_plug_pwrite_fn)(void* h, const void* buf, uint32_t len, uint64_t off);
typedef int (*kx_disk_plug_sync_fn)(void* h);

#ifdef __cplusplus
}
#endif
