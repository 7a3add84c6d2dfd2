// Block control codes: bd_ioctl answers some codes itself, passes the others
// to the driver, and serves one code without a handle; the device
// information records and the thin wrappers around the codes.
#pragma once

#include <cstdint>

#include "libblock/block.h"

enum : int {
    BD_IOCTL_SYNC = 5,              // no record; driver
    BD_IOCTL_SET_OFFSET = 6,        // u64, volume-relative (absolute towards a driver)
    BD_IOCTL_SEEK = 7,              // bd_seek_rec; driver
    BD_IOCTL_GET_OFFSET = 8,        // out u64, volume-relative
    BD_IOCTL_TRUNCATE = 9,          // u64 length, volume-relative (the window start is added)
    BD_IOCTL_GET_SECTOR_SIZE = 10,  // out u32
    BD_IOCTL_GET_SIZE_TYPE = 11,    // out u32
    BD_IOCTL_FINISH = 12,           // no record; end of writing
    BD_IOCTL_GET_BLOCK_LEN = 13,    // out u32
    BD_IOCTL_GET_ZPARAM = 14,       // out bd_zparam (bd_job.h)
    BD_IOCTL_SET_ZPARAM = 15,       // in bd_zparam
    BD_IOCTL_GET_VOLUME = 16,       // out bd_volume_rec
    BD_IOCTL_HAS_ARGS = 17,         // out u32
    BD_IOCTL_CPREAD_BUF = 18,       // bd_chain_rec
    BD_IOCTL_CPWRITE_BUF = 19,      // bd_chain_rec
    BD_IOCTL_PWRITEX = 20,          // bd_pwritex_rec (bd_job.h)
    BD_IOCTL_HASH_OPEN = 21,
    BD_IOCTL_HASH_CAL = 22,
    BD_IOCTL_HASH_GET = 23,
    BD_IOCTL_HASH_CLOSE = 24,
    BD_IOCTL_COUNT_OPEN = 25,
    BD_IOCTL_COUNT_CAL = 26,
    BD_IOCTL_PWRITEX_INIT = 27,     // bd_pwritex_init_rec
    BD_IOCTL_HASH_MAX = 28,         // out u64
    BD_IOCTL_GET_INFO = 29,         // out os_file_info_t
    GET_DEV_INFO = 30,              // out bd_dev_info
    BD_IOCTL_GET_ERROR = 31,        // out pl_err_t
    BD_IOCTL_GET_PATH = 32,         // out const char*
    BD_IOCTL_GET_CACHE_NAME = 33,   // bd_cache_name_rec; no handle
    BD_IOCTL_GET_OS_FILE = 34,      // out os_file_t*
    BD_IOCTL_SET_READ_TIMEOUT = 35,   // u32 ms
    BD_IOCTL_SET_WRITE_TIMEOUT = 36,  // u32 ms
    BD_IOCTL_GET_FILE_ID = 37,        // out bd_file_id; driver (-37 from a device that is no local file)
    BD_IOCTL_GET_RAID_SET = 38,       // out void*: the RAID set (raid_ctx*) a kxi description serves; driver
                                      // (-37 from any other device)
};

// Mask of the hash algorithm bits a local device's hashing accepts.
inline constexpr uint64_t BD_HASH_MAX_LOCAL = 0x1FFF;

struct bd_seek_rec {
    uint64_t result;
    uint64_t offset;
    uint32_t whence;
};

struct bd_volume_rec {
    uint64_t start;
    uint64_t size;
};

// The four words of a chained read or write (file chain lists).
struct bd_chain_rec {
    const void* list;
    uint64_t list_len;
    void* out;
    uint64_t out_size;
};

// The local file or block device whose bytes a device serves, as the
// descriptor its driver opened (the one the caller's rules judged) tells
// it: the same whatever text named it (a query, a link, another folder).
struct bd_file_id {
    uint64_t dev;   // st_dev of a file, st_rdev of a block device
    uint64_t ino;   // st_ino of a file, 0 for a block device
    uint32_t bdev;  // 1 for a block device
};

struct bd_cache_name_rec {
    const char* url;
    char* out;
    uint32_t size;
};

// Size types.
enum : uint32_t {
    BLOCK_SIZE_FIXED = 1,       // kinds 5 and 6
    BLOCK_SIZE_EXTENSIBLE = 2,  // kind 2
    BLOCK_SIZE_UNLIMITED = 3,   // every other kind
};

struct bd_dev_info {
    uint32_t kind;
    uint32_t size_type;
    uint32_t sector_size;
    uint64_t vol_start;
    uint64_t size;            // window size, or the device size
    uint64_t offset;          // volume-relative position
    const char* size_type_name;
    char driver_name[64];
    char kind_name[64];       // "dev", "disk", "bdev" or "file"
    char info[128];           // model text
};

int bd_ioctl(bd_dev* dev, int code, void* buf, uint32_t len);
int bd_fsync(bd_dev* dev);
// The length is volume-relative; refused (-37) on a partition window.
int bd_ftruncate(bd_dev* dev, uint64_t len);
int bd_get_sector_size(bd_dev* dev);
int bd_has_args(bd_dev* dev);
int bd_cpread_buf(bd_dev* dev, const void* list, uint64_t list_len, void* out, uint64_t out_size);
int bd_cpwrite_buf(bd_dev* dev, const void* list, uint64_t list_len, void* out, uint64_t out_size);
// The driver's preferred transfer length; 0 when it has none (-37); -1.
int bd_get_block_len(bd_dev* dev);
int bd_get_info(bd_dev* dev, os_file_info_t* info);
int bd_get_info_imp(bd_dev* dev, os_file_info_t* info);
int bd_get_dev_info(bd_dev* dev, bd_dev_info* info);
int bd_get_volume(bd_dev* dev, bd_volume_rec* out);
int bd_get_cache_name(const char* url, char* out, uint32_t size);
// Whether the device can hold [off, off + len): 0 yes (an extensible device
// is grown and cut back to its size to find out), 1 no, -1 failure. Works in
// device offsets and never cuts below the current size.
int bd_extend_test(bd_dev* dev, uint64_t off, uint64_t len);

uint32_t bd_size_type_of_kind(uint32_t kind);
const char* bd_size_type_name(uint32_t type);
