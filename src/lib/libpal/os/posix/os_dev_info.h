// What a disk is and what a mounted file system holds: the model text of a
// disk or flash device (for the file information record), the mount point
// and type of a device, the mount point of any path, the volume figures,
// type name and label of a file system, and its raw statvfs figures.
//
// The kernel and configuration files (/sys, /proc, /etc) are read under the
// root of os_sys_root.h. The mount table is "/etc/mtab", or "/proc/mounts"
// when that cannot be opened; its backslash-octal escapes (\040 for a blank)
// are decoded in every field.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- model text ------------------------------------------------------------------

// Model text of the open device fd named name into out (size bytes; the
// file layer passes its 128-byte field). Exactly "/dev/mem", "/dev/pmem" and
// "/dev/ram" give "PhysicalMemory"; every other name goes to
// os_dev_get_model_imp. Returns 0.
int os_dev_get_model(int fd, char* out, int size, const char* name);

// The ordered search of the model sources; each runs only while out is
// still empty (text already in it ends the search), and out stays empty
// when none answers. Every step logs at verb level and fails quietly:
//  1. ATA identify (HDIO_GET_IDENTITY): "model|serial" or "model"
//     (os_dev_ata_model);
//  2. SCSI INQUIRY through SG_IO when the generic SCSI driver is version
//     30000 or later: "vendor-product" (os_dev_inquiry_model);
// The remaining steps go by the name and run only when fd is a device (or
// cannot be asked what it is), never for a regular file or directory:
//  3. the first line of "/sys/block/<last component of name>/device/model";
//  4. for an mtdblock device, the name of its line in "/proc/mtd"
//     ("/dev/mtdblock3" is the line "mtd3:"), quotes removed;
//  5. for names with "/mmcblk1p<n>" (else "/bml<n>"), the name in brackets of
//     partition n (1-based) of the "mtdparts=" parameter of "/proc/cmdline".
// It only reads. Returns 0.
int os_dev_get_model_imp(int fd, char* out, int size, const char* name);

// Size of an ATA identify block and of the SCSI INQUIRY answer asked for.
inline constexpr size_t OS_DEV_IDENTIFY_SIZE = 512;
inline constexpr size_t OS_DEV_INQUIRY_SIZE = 96;

// The model text of an ATA identify block as the kernel hands it out (the
// strings already in reading order): the 40 bytes at offset 54 trimmed of
// blanks, then "|" and the serial (the first 19 of the 20 bytes at offset
// 20, trimmed) when that is not empty and every character of it is a letter
// or a digit. Bounded into out. 0, or -1 when the model is empty.
int os_dev_ata_model(const unsigned char* id, char* out, size_t size);
// The model text of an INQUIRY answer: vendor (bytes 8-15) "-" product
// (bytes 16-31), each trimmed of blanks; the revision (bytes 32-35) is only
// logged. Bounded into out. 0, or -1 when vendor and product are empty.
int os_dev_inquiry_model(const unsigned char* inq, char* out, size_t size);

// ---- mount points ----------------------------------------------------------------

// Size of the mount directory outputs.
inline constexpr size_t OS_MOUNT_DIR_SIZE = 4096;

// The first mount-table entry whose device text equals dev: key "mnt_dir"
// copies its mount directory, key "mnt_type" its file-system type. 0, or -1
// when no entry matches, the key is neither, or the text does not fit out
// (out then empty). When no table can be opened: "setmntent failed" at err
// level and -1. Memory that runs out gives -1 with errno ENOMEM (the three
// functions of the table below throw nothing).
int os_dev_get_mount(const char* dev, const char* key, char* out, size_t size);

// The deepest existing ancestor of path into out (OS_MOUNT_DIR_SIZE bytes):
// one trailing separator removed, then the last component cut while the
// path does not exist (access fails with ENOENT; any other error stops the
// climb). When nothing is left: "/" for an absolute path, "." for a
// relative one (the current directory holds it). 0, or -1 when path is NULL
// or too long.
int os_path_existing_parent(const char* path, char* out);

// The mount directory that holds path into out (OS_MOUNT_DIR_SIZE bytes):
// the first mount-table directory whose device number is that of the
// deepest existing ancestor of path. 0; -1 when the ancestor cannot be
// stat'ed, no table can be read, or no directory matches (out then holds
// the existing ancestor), or with errno ENOMEM when memory runs out.
int os_get_mount_dir(const char* path, char* out);

// ---- volume figures --------------------------------------------------------------

// Volume figures of a file system; the field names are the keys the RPC
// server sends them under.
struct os_volume_info_t {
    uint32_t flags;        // always 0
    uint32_t name_len;     // longest file name; 255 when the system reports 0
    uint64_t avail_bytes;  // block size x blocks available to unprivileged users
    uint64_t free_bytes;   // block size x free blocks
    uint64_t total_bytes;  // block size x total blocks
    char fs_name[16];      // file-system type name (os_fs_type)
    char vol_name[256];    // volume label; empty when none was found
};

// Fills info (zeroed first) for the file system that holds path: statfs of
// its mount directory (os_get_mount_dir; its existing ancestor when no
// mount directory matched) gives the figures and the type name; the label
// is asked of "blkid" for the block device of the mount entry (run from an
// argument vector: no shell, no wildcard expansion; only an absolute path
// that names a block device is asked, and a run that does not end within a
// few seconds is stopped). A failed run logs "os_popen error: " at err
// level and leaves the label empty. 0, or -1 with errno when path is NULL,
// statfs fails or memory runs out (ENOMEM).
int get_popen_val(const char* path, os_volume_info_t* info);

// The statvfs figures of a path, each widened to 64 bits, in this order.
struct os_statvfs_t {
    uint64_t bsize;    // block size
    uint64_t frsize;   // fragment size
    uint64_t blocks;   // blocks, in fragment-size units
    uint64_t bfree;    // free blocks
    uint64_t bavail;   // blocks available to unprivileged users
    uint64_t files;    // file nodes
    uint64_t ffree;    // free file nodes
    uint64_t favail;   // file nodes available to unprivileged users
    uint64_t fsid;     // file-system id
    uint64_t flag;     // mount flags
    uint64_t namemax;  // longest file name
};

// statvfs of path into out. 0, or the failing call's negative result with
// errno set (-1 with EINVAL when an argument is NULL).
int os_statvfs(const char* path, os_statvfs_t* out);
