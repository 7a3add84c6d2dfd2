// VDI disk images (VirtualBox's format, signature 0xBEDA107F), dynamic and
// fixed: a byte position of the virtual disk is mapped to the image file
// through the block map, which is loaded one 4 KiB page (1024 entries) at a
// time on first use, so an open reads only the header. Blocks without data
// read as zeros. Writes allocate blocks at the end of the data area; the
// close writes the changed map pages and the header back.
//
// An open refuses (-147, the message naming the field) a header that does
// not describe a readable image: a wrong signature, a block size of 0, a
// block count other than the disk size needs, a block map that does not lie
// inside the file. The map pages held in memory are those read so far
// (about 4 KiB each), whatever the header's count: a caller's charge
// (vdi_open2) counts each as it is loaded (a page past the caller's budget
// fails the read that needs it), and the close gives them all back.
#pragma once

#include <cstdint>

#include "libpal/basic/pl_err.h"
#include "libpal/memory/mem_charge.h"
#include "libpal/os/os_file.h"

struct vdi_image;

// The image, or NULL with errp filled.
vdi_image* vdi_open(const char* path, os_file_flag_t flags, pl_err_t* errp);
// vdi_open with the map pages charged through mem (NULL: not counted).
vdi_image* vdi_open2(const char* path, os_file_flag_t flags, pl_err_t* errp, const mem_charge_t* mem);
uint64_t vdi_get_size(const vdi_image* img);
// whence 0 from the start, 1 from the position, else from the disk size.
// The new position (at least 0, below the disk size), or -1 and the
// position stays.
int64_t vdi_seek(vdi_image* img, int64_t offset, int whence);
// From the position, which advances: len, or -1 (errp filled).
int64_t vdi_read(vdi_image* img, void* buf, uint32_t len);
int64_t vdi_write(vdi_image* img, const void* buf, uint32_t len);
// Writes back the changed map pages and then the header; closes and frees.
// 0, or -1 when a write-back failed.
int vdi_close(vdi_image* img);
