// Model text of a disk or device for the file information record, and the
// volume figures of a file system.
#pragma once

#include <cstdint>

// Model text of the open device fd named name into out (size bytes, expected
// empty on entry): "PhysicalMemory" for exactly "/dev/mem", "/dev/pmem" and
// "/dev/ram"; otherwise os_dev_get_model_imp. Returns 0.
int os_dev_get_model(int fd, char* out, int size, const char* name);
// The search of the model sources; out stays empty when none answers. For a
// block device (a partition counts as its disk): the "model" file of its
// sysfs device directory, after the "vendor" file and "-" when that is
// present too (the text of a SCSI inquiry). It only reads. Returns 0.
int os_dev_get_model_imp(int fd, char* out, int size, const char* name);

// Volume figures of the file system that holds a path.
struct os_volume_info_t {
    uint32_t flags;         // always 0
    uint32_t name_len;      // longest file name; 255 when the system reports 0
    uint64_t avail_bytes;   // block size x blocks available to unprivileged users
    uint64_t free_bytes;    // block size x free blocks
    uint64_t total_bytes;   // block size x total blocks
    char fs_name[16];       // file-system type name; not filled yet (empty)
    char vol_name[256];     // volume label; not filled yet (empty)
};

// Fills info (zeroed first) from the file-system statistics of path, or of
// its deepest existing ancestor when path does not exist yet. 0, or -1 with
// errno when the statistics cannot be read.
int get_popen_val(const char* path, os_volume_info_t* info);
