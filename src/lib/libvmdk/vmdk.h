// The system's own streamOptimized VMDK writer (apart from the libvmdk
// reader the image adapters use): a disk written from its start towards its
// end (gaps allowed, never going back) becomes one sparse extent of
// deflated 64 KiB grains, each appended behind a grain marker. Grain
// tables, descriptor and header are written at close. An image closed
// before its last byte stays unfinished ("kdmv") with the grain-aligned
// count of bytes taken and the next free sector in its header, and a later
// open with the same size goes on appending from there; a finished image
// ("KDMV") opens as a fixed-size disk that takes no writes (-113).
//
// URL parameters: "fsize" (required, bytes), "pack_level" (deflate level,
// default 0), "sector_size" (512 only; another value is ignored).
#pragma once

#include <cstdint>

#include "libpal/basic/pl_err.h"
#include "libpal/os/os_file.h"

struct vmdk_image;

// The image named by url, or NULL with errp filled. file, when not NULL,
// is the local name to open in place of the URL's path (a name the caller
// has judged); the descriptor names the URL's last path component.
vmdk_image* vmdk_open(const char* url, os_file_flag_t flags, pl_err_t* errp);
vmdk_image* vmdk_open2(const char* url, const char* file, os_file_flag_t flags, pl_err_t* errp);
// Bytes taken, 0 past fsize, or -1.
int64_t vmdk_pwrite(vmdk_image* img, const void* buf, uint32_t len, uint64_t off);
// Finishes an image that was not opened finished, then frees; the finish's
// result (0 or -1).
int vmdk_close(vmdk_image* img);

// fsize for an image opened finished, else the bytes taken.
uint64_t vmdk_size(const vmdk_image* img);
// 1 when the image was opened finished.
int vmdk_is_finished(const vmdk_image* img);
