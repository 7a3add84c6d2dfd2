// Partition tables: the partitions of a block device, read from an SGI disk
// volume header, an Amiga rigid disk block, an Apple partition map or an MBR
// (with extended partitions, or a GPT behind a protective MBR), tried in
// this order; a device with none of them is one volume.
//
// The device is reached through the caller's access table (libpart_io), so
// this library needs nothing of the block layer that uses it. Positions and
// sizes of entries are in device sectors; libpart_get_vol gives bytes.
#pragma once

#include <cstdint>

// One partition.
struct libpart_entry {
    uint64_t start;   // first sector
    uint64_t size;    // sectors
    char name[256];
};

// Table types.
enum : uint32_t {
    LIBPART_VOLUME = 0,
    LIBPART_MBR = 1,
    LIBPART_GPT = 2,
    LIBPART_APPLE = 3,
    LIBPART_AMIGA = 4,
    LIBPART_DVH = 5,
};

// The result of libpart_get; released by libpart_free.
struct libpart_info {
    libpart_entry** entries;  // count pointers, owned
    int count;
    uint64_t size;            // device size in bytes
    uint32_t sector_bytes;
    uint32_t type;
    const char* type_name;
    char driver[64];
    char info[128];           // the device's model text
};

// A partition's place in bytes.
struct libpart_volume {
    uint64_t start;
    uint64_t size;
};

// What the access table reports of an opened device.
struct libpart_dev_info {
    uint64_t size;          // bytes
    uint32_t sector_bytes;  // a power of two from 512 to 65536
    uint8_t size_only;      // the device stores nothing: no table is looked for
    char driver[64];
    char info[128];
};

// Access to devices. open writes its failure into errtext (4096 bytes);
// read reads len bytes at any byte offset inside the device (len, or -1);
// errstr gives the device's last error message.
struct libpart_io {
    void* (*open)(void* arg, const char* path, char* errtext) = nullptr;
    int (*info)(void* dev, libpart_dev_info* out) = nullptr;  // 0 or -1
    int (*read)(void* dev, void* buf, uint32_t len, uint64_t off) = nullptr;
    const char* (*errstr)(void* dev) = nullptr;
    int (*close)(void* dev) = nullptr;
    void* arg = nullptr;  // handed to open
};

// Most entries a table gives; walks end there keeping what they found.
inline constexpr int LIBPART_MAX_ENTRIES = 4096;

// Reads the table of the device at path: 0 with info filled; -1 when the
// device does not open or report itself, -2 when a read inside a table
// fails; the message goes into errtext (4096 bytes).
int libpart_get(const char* path, libpart_info* info, char* errtext, const libpart_io* io);
// The byte start and size of partition vol_idx (1-based): 0, or -1 with
// errtext filled ("vol_idx=%d valid values: 1-%d" for a number outside the
// table).
int libpart_get_vol(const char* path, int vol_idx, libpart_volume* volume, char* errtext, const libpart_io* io);
// Releases every entry and the array; count 0.
void libpart_free(libpart_info* info);
// "volume", "MBR", "GPT", "APPLE", "AMIGA", "DVH"; "UNKOWN" for another value.
const char* libpart_type_name(uint32_t type);
