// The portable file status record, its type codes, quick path type tests, and
// the making and removing of directories.
//
// The operating-system layer hands `pl_stat_t` to every caller in place of the
// C library's own record (stat replies, directory listings, file creation).
// The functions below report failures as -1 with errno set; callers that keep
// a `pl_err_t` turn errno into a portable code with `os_verr_get`.
#pragma once

#include <cstddef>
#include <cstdint>

struct stat;

// Type codes: the low byte of the type word of `pl_stat_t` and of directory
// entries.
enum : uint32_t {
    PL_FTYPE_NONE = 0,      // missing (path type tests only)
    PL_FTYPE_DIR = 1,       // directory
    PL_FTYPE_FILE = 2,      // regular file, and any kind not listed here
    PL_FTYPE_CHAR = 3,      // character device, FIFO or socket
    PL_FTYPE_BLOCK = 5,     // block device
    PL_FTYPE_LINK = 258,    // symbolic link
};

// Flags above the type code in a type word.
enum : uint32_t {
    PL_FTYPE_F_LINK = 0x100,        // symbolic link (set by directory listings)
    PL_FTYPE_F_SPARSE = 0x400,      // fewer bytes allocated than the size
    PL_FTYPE_F_NO_MODE = 0x800,     // the mode field carries no valid mode
    PL_FTYPE_F_HAS_SUBDIR = 0x1000, // a directory holding a subdirectory
};

// Owner value of `os_mkdir_owner` that leaves the owner unchanged.
inline constexpr int OS_NO_OWNER = -1;

// File status record, 128 bytes, fields in their wire order.
struct pl_stat_t {
    uint32_t type;          // type code of the mode (os_stat_type) and flags
    uint32_t attrib_mode;   // file-type and permission bits
    uint32_t uid;
    uint32_t gid;
    uint64_t len;           // size in bytes
    int64_t time_access;    // last access, seconds since the epoch
    uint32_t time_access_ns;
    int64_t time_write;     // last modification
    uint32_t time_write_ns;
    int64_t time_create;    // last status change
    uint32_t time_create_ns;
    uint64_t st_nlink;
    uint64_t st_dev;        // device of the file system
    uint64_t st_rdev;       // device number of a device file
    uint64_t st_ino;
    uint64_t reserved;      // not filled by the conversion
    int64_t st_blksize;     // preferred block size
    uint64_t st_blocks;     // allocated 512-byte blocks
};
static_assert(sizeof(pl_stat_t) == 128, "pl_stat_t is a 128-byte record");

// Type code of a mode's file-type bits (PL_FTYPE_DIR ... PL_FTYPE_LINK).
uint32_t os_stat_type(uint32_t mode);

// Fills every field of out but `reserved` from the C library's record.
void pl_stat_from_os(const struct stat* st, pl_stat_t* out);

// The reverse. A type word with PL_FTYPE_F_NO_MODE gives mode 0x41FD (a
// directory, 0775) when its type code is 1 and 0x81FD (a regular file, 0775)
// otherwise. Seconds keep their full 64 bits.
void pl_stat_to_os(const pl_stat_t* rec, struct stat* out);

// 1 when fewer bytes are allocated (blocks times 512) than the size.
inline int pl_stat_is_sparse(const pl_stat_t* rec) {
    return rec->st_blocks * 512u < rec->len ? 1 : 0;
}

// Type code of a path, links followed; 0 when stat fails.
uint32_t os_get_path_type(const char* path);
// 1 when the path (links followed) is a regular file / a directory, else 0.
int os_is_file(const char* path);
int os_is_dir(const char* path);

// 0 when the path already is a directory; else creates it with mode and, when
// neither uid nor gid is OS_NO_OWNER, sets owner and group (links followed)
// and returns that result. -1 with errno on failure.
int os_mkdir_owner(const char* path, uint32_t mode, int uid, int gid);
int os_mkdir(const char* path, uint32_t mode);
int os_mkdir_default(const char* path);  // mode 0755

// Makes every missing directory of the path ("/" and "\" both separate; the
// directories are made with "/"), mode 0755; 0 when the whole path is a
// directory at the end, else -1 with errno.
int os_mkdirs(const char* path);
// os_mkdirs of the text before the last "/" or "\"; -1 (EINVAL) when the path
// has none. A file directly under "/" needs nothing made.
int os_mkdirs_for_file(const char* path);

// Remove an empty directory; 0 or -1 with errno.
int os_rmdir(const char* path);
int os_rmdir2(const char* path);

// 1 when the directory lists an entry other than "." and ".." that is itself a
// directory (a link to a directory does not count), 0 when it lists none, -1
// with errno when it cannot be listed.
int os_dir_is_has_subdir(const char* path);
