// Virtual test devices: disks that exist only in a JSON description and
// open by name through the file layer (os_file_open), so that the block
// layer and its users can be run against zero, random, failing and slow
// disks without hardware.
//
// Description ("$.dev[i]" for i = 0, 1, ... until the first without name):
//   name               the path the device opens by (for "file" also the
//                      backing file)
//   type               "file", "zero", "random" or "bad_zero"
//   size               bytes, with the size parser's suffixes (not "file")
//   sector_bytes       decimal, default 512
//   info               model text (127 characters at most)
//   bad_sector_ranges  "bad_zero": entries "start-count" (start decimal,
//                      0x hexadecimal or 0 octal; count decimal)
//   args               "file": query text, read_random_delay_max_second=N
//                      makes sequential reads wait 0, 1, ..., N, 0, ... s
// Each device reports itself as a block device (type 5) with its size,
// sector size and model text. A "bad_zero" read that touches a bad sector
// with any of its bytes, aligned or not, fails with EIO and leaves the
// buffer as it was.
//
// Loading stops at the first device that repeats a name, lacks or has an
// unknown type, lacks a size or has a size of 0, a sector size of 0 or
// below, or a bad range not of the form start-count; the devices before it
// stay. A "file" device whose backing file does not open is skipped.
//
// The table is built at start-up before any open and only read afterwards.
#pragma once

#include <cstdint>

#include "libpal/os/os_file.h"

struct vdev_bad_range {
    int64_t start;  // first sector
    int32_t count;  // sectors
};

struct vdev_bad_list {
    uint32_t count;
    vdev_bad_range* items;
};

struct vdev_file_args {
    int32_t delay_max;  // largest read delay, seconds
};

// One device.
struct vdev_info_t {
    int64_t sector_bytes;
    int64_t size;               // bytes; for "file" the backing file's size at loading
    const os_file_ops_t* ops;   // the type's table
    char info[128];             // model text
    void* args;                 // vdev_bad_list ("bad_zero"), vdev_file_args ("file") or NULL
};

// Creates the device table, loads the description when path is given and
// registers the "vdev" name matcher with the file layer (once per
// process). 0 always.
int vdev_init(const char* path);
// Frees every device and the table. 0.
int vdev_exit();
// Loads the devices of a description file: -1 when it cannot be read or is
// no JSON, else 0 (also when loading stopped early).
int vdev_init_form_file(const char* path);
// The device of a name (normalised first), or NULL.
vdev_info_t* vdev_find(const char* name);
// The matcher: the device's table, or NULL.
const os_file_ops_t* vdev_match(const char* path);
// The index-th device name in sorted order, NULL past the end.
const char* vdev_get_name(int index);
