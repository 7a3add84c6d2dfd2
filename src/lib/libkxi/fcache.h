// Write caches: a readable device used as if it were writable without
// changing it. Every write lands in a cache file (or in memory) in blocks
// of 1 MiB, each block copied from the device the first time it is
// written; reads take written blocks from the cache and the rest from the
// device, which is opened read-only through the block layer.
//
// Cache file, integers in the byte order its magic names ("KXI0" little-,
// "KXI1" big-endian; new files are "KXI0"):
//   0 magic, 4 major version (1, u16), 6 minor version (0, u16),
//   8 sector size (u32), 12 block size (u32), 16 device size (u64),
//   24 the block map: ceil(size / block size) u64 entries, each the file
//      offset of the block's copy or 0;
//   then the copies, block size each, in the order blocks were first written.
// A file is refused (-147) when its block size is 0 or not a multiple of
// its sector size, when the sector size is not a power of two from 512 to
// 4096, or when a map entry is neither 0 nor the map's end plus a whole
// number of blocks with the copy inside the file.
//
// The block map is held by pages of FCACHE_MAP_PAGE entries as blocks get
// copies: an open reads (and checks) the map of an existing file, skipping
// its holes, and keeps only the pages that hold a copy, so a device of any
// size costs memory only for the blocks written. A memory cache holds its
// copies, 1 MiB each, up to FCACHE_MEMORY_MAX bytes (a write that needs
// more answers -8 naming the bound). What a cache holds in memory, its map
// pages and a memory cache's copies, is charged to the caller
// (bd_mem_charge of its check): a write or an open past the caller's bound
// answers -8 naming it, and the close gives it all back.
//
// One writer per cache file: a second read-write open of the same file
// fails with -114, in this process (a table of the files open for writing)
// and in others (flock). Read-only opens read the cache as it stands, never
// write it, and cache no reads.
//
// A handle is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "libpal/basic/pl_err.h"
#include "libpal/memory/mem_charge.h"
#include "libpal/os/os_file.h"

struct bd_dev;
struct stop_ctl_t;
struct bd_path_check_t;

inline constexpr uint32_t FCACHE_BLOCK_SIZE = 0x100000;
inline constexpr size_t FCACHE_HEAD_SIZE = 24;
// Entries of one page of the block map in memory (4 KiB).
inline constexpr uint32_t FCACHE_MAP_PAGE = 512;
// The most a memory cache holds of block copies.
inline constexpr uint64_t FCACHE_MEMORY_MAX = uint64_t{1} << 30;

// One page of the block map: entries j * FCACHE_MAP_PAGE .. + FCACHE_MAP_PAGE.
struct fcache_map_page {
    uint64_t e[FCACHE_MAP_PAGE];
};

// The header in host order.
struct libfcache_head {
    char magic[4];
    uint16_t major;
    uint16_t minor;
    uint32_t sector_size;
    uint32_t block_size;
    uint64_t size;
};

// What an open needs. For a description, path is its raw_file and desc_path
// the description's path; for the "wcache" form desc_path is NULL and path
// the URL the driver got.
struct libfcache_open_args {
    const char* path = nullptr;        // underlying path or URL
    const char* given = nullptr;       // the caller's text (the default name and the description's raw_file)
    const char* cache = nullptr;       // cache file text: "" default name, "memory", else a path
    const char* desc_path = nullptr;   // description path, NULL for the "wcache" form
    const char* desc_query = nullptr;  // the description's query, appended to raw_file
    os_file_flag_t flags = 0;
    uint64_t read_limit = 0;           // most bytes reads may add (0: no limit)
    int read_cache = 0;                // also cache blocks that are only read
    stop_ctl_t* stop = nullptr;
    pl_err_t* errp = nullptr;          // receives every failure; outlives the handle
    const bd_path_check_t* check = nullptr;  // a caller's path rules (a session's), NULL for none
};

struct fcache_writer;  // the entry of the table of writers

struct libfcache_t {
    uint8_t read_cache = 0;
    pl_err_t* errp = nullptr;
    bd_dev* dev = nullptr;              // the underlying device
    os_file_t* file = nullptr;          // none for a memory cache or a read-only open without a file
    libfcache_head head = {};
    uint8_t memory = 0;
    uint8_t is_new = 0;                 // header and map not stored yet
    uint8_t read_only = 0;
    uint8_t swapped = 0;                // the file's byte order is big-endian
    // File caches: the map pages that hold a copy, by page number.
    std::unordered_map<uint64_t, std::unique_ptr<fcache_map_page>> pages;
    // A memory cache: the copies, by block.
    std::unordered_map<uint64_t, std::unique_ptr<uint8_t[]>> blocks;
    mem_charge_t mem;                   // what pages and copies hold, charged to the caller
    uint64_t read_limit = 0;
    uint64_t read_cached = 0;           // bytes cached by reads
    uint64_t count = 0;                 // blocks
    std::unique_ptr<uint8_t[]> buf;     // one piece of a block copy (file caches)
    uint32_t buf_size = 0;
    uint64_t file_end = 0;              // where the next copy goes
    std::unique_ptr<fcache_writer> writer;  // held while open for writing
    char shown[512] = "";               // the cache file's name for messages
};

libfcache_t* libfcache_open(const libfcache_open_args* args);
int libfcache_close(libfcache_t* c);
uint64_t libfcache_get_size(const libfcache_t* c);
int libfcache_get_sector_size(const libfcache_t* c);
// Offset and length are multiples of the sector size and the blocks they
// touch lie within the map, else -2. Bytes, or -1 with the error recorded.
int64_t libfcache_pread(libfcache_t* c, void* buf, size_t len, uint64_t off);
int64_t libfcache_pwrite(libfcache_t* c, const void* buf, size_t len, uint64_t off);
// Flushes the cache file; 0 without one.
int libfcache_sync(libfcache_t* c);

// The 24 header bytes of h in the byte order of its magic.
void fcache_head_encode(const libfcache_head& h, uint8_t out[FCACHE_HEAD_SIZE]);
// Reads a header from n bytes: 0, or the code of the refusal (-147 short or
// inconsistent, -3 unknown magic); *swapped says whether the fields are
// big-endian.
int fcache_head_decode(const uint8_t* p, size_t n, libfcache_head* h, int* swapped);
