// The built-in back ends of disk images, RAID sets and remote disks, and the
// one list of every built-in driver in registration order (file, mem, kmem,
// kxsd, kxz, kxi, curl, vdi, smif, vmdk2, aff4, nbd, qemu); probing runs
// from the last to the first. Until a back end is built, its stand-in claims
// the paths it serves and its open fails with -37.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libblock/block.h"

extern const bd_driver_entry g_bd_builtin_drivers[];
extern const size_t g_bd_builtin_driver_count;

// Installs the list above and starts the layer (bd_init). 0.
int bd_drivers_init(const char* conf);

// Starts the client library and gives the remote-disk record; the exit
// stops the library.
const bd_driver* bdrv_kxsd_init();
int bdrv_kxsd_exit();
const bd_driver* bdrv_kxz_init();
const bd_driver* bdrv_kxi_init();
const bd_driver* bdrv_curl_init();
const bd_driver* bdrv_vdi_init();
const bd_driver* bdrv_smif_init();
const bd_driver* bdrv_vmdk2_init();
const bd_driver* bdrv_aff4_init();
const bd_driver* bdrv_nbd_init();
const bd_driver* bdrv_qemu_init();
// The server's stop for the qemu back end's children (bd_stop).
int bdrv_qemu_stop(int phase);

// Reads of back ends whose device size need not be a whole number of
// sectors (files behind URLs, images): the layer moves whole sectors on such
// devices, so the last sector reads as the device's bytes followed by
// zeros. bd_read_span gives the count a read at off of len bytes returns (0
// at or past the end; len when the size is unknown, 0) and in *fetch the
// bytes that lie in the device; bd_read_span_done zeroes the rest once got
// bytes arrived and gives the count (got itself when it fell short).
uint32_t bd_read_span(const bd_dev* dev, uint64_t off, uint32_t len, uint32_t* fetch);
int bd_read_span_done(uint8_t* buf, uint32_t fetch, uint32_t count, uint32_t got);
// Slots of read-only image back ends: the size the open set, and the
// controls (file information gives the device's kind; other codes -37).
uint64_t bd_dev_size(bd_dev* dev, void* h);
int bd_kind_ioctl(bd_dev* dev, void* h, int code, void* buf, uint32_t len);
// Shared by the nbd and qemu back ends, whose handles begin with their
// client (nbdcli_ctx*): a connected client's size, sector size and kind into
// the device; transfers, size and the control codes through the client
// (sync flushes; truncate keeps the export's size only, -37 for any other;
// file information gives the kind and size; other codes -37). Transfers ask
// the server only for bytes inside the export: the last sector of an export
// that ends inside it reads with zeros after the end, and a write there may
// carry only zeros past the end (else -152, nothing sent).
struct nbdcli_ctx;
void bd_nbd_fill_dev(bd_dev* dev, const nbdcli_ctx* cli);
int bd_nbd_read(bd_dev* dev, void* h, uint64_t off, void* buf, uint32_t len);
int bd_nbd_write(bd_dev* dev, void* h, uint64_t off, const void* buf, uint32_t len);
uint64_t bd_nbd_size(bd_dev* dev, void* h);
int bd_nbd_ioctl(bd_dev* dev, void* h, int code, void* buf, uint32_t len);
// The qemu-nbd program of the qemu back end, chosen by bdrv_qemu_init as
// bdrv_qemu_find_tool chooses it (qemu-img is taken from its directory).
// The setter is for the start of the process (and tests): 0, or -1 when
// the path does not fit.
const char* bdrv_qemu_tool();
int bdrv_qemu_set_tool(const char* path);
// The qemu-nbd the back end runs: "<exe dir>/tool/qemu/qemu-nbd" when it is
// there, else Debian's "/usr/bin/qemu-nbd". 0 with its path in out; -1
// when neither is there (out then names the first: the back end takes no
// name, and the image libraries read the formats they know in the
// daemon's own process).
int bdrv_qemu_find_tool(char* out, size_t size);
// A fault point for tests, called by every open of the qemu back end (NULL:
// none): with over 0 once its tasks are reserved, before it asks whether a
// child may start; with over 1 when it is over, whatever its outcome.
void bdrv_qemu_set_start_hook(void (*hook)(int over));
