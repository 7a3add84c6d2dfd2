// The reader context of one partition-table read, shared by the table
// readers, and the bounds-checked view through which they read fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "libpart/libpart.h"

struct libpart_ctx {
    void* dev;
    const libpart_io* io;
    uint32_t sector_bytes;
    uint32_t sector_shift;         // log2 of sector_bytes
    std::vector<uint8_t> buf;      // one sector
    std::vector<libpart_entry> entries;
    uint32_t type;
    uint64_t last_ext;             // last extended-chain sector read (all ones at the start)
    uint32_t ext_reads;            // extended-chain sectors read
    uint64_t dev_size;             // bytes
};

// Fields of a block read from the device; an offset outside the block reads
// as 0, so a field never comes from beyond what was read.
struct part_view {
    const uint8_t* p;
    size_t n;
    bool has(size_t off, size_t len) const { return off <= n && len <= n - off; }
    uint8_t u8(size_t off) const { return has(off, 1) ? p[off] : 0; }
    uint16_t be16(size_t off) const { return has(off, 2) ? static_cast<uint16_t>(p[off] << 8 | p[off + 1]) : 0; }
    uint32_t be32(size_t off) const {
        return has(off, 4) ? static_cast<uint32_t>(p[off]) << 24 | static_cast<uint32_t>(p[off + 1]) << 16 |
                                 static_cast<uint32_t>(p[off + 2]) << 8 | p[off + 3]
                           : 0;
    }
    uint32_t le32(size_t off) const {
        return has(off, 4) ? static_cast<uint32_t>(p[off + 3]) << 24 | static_cast<uint32_t>(p[off + 2]) << 16 |
                                 static_cast<uint32_t>(p[off + 1]) << 8 | p[off]
                           : 0;
    }
    uint64_t le64(size_t off) const {
        return has(off, 8) ? static_cast<uint64_t>(le32(off + 4)) << 32 | le32(off) : 0;
    }
};

// Reads len bytes at off: 1 when read, 0 when the range reaches past the
// device (no table there), -2 when the read fails.
int part_read(libpart_ctx* ctx, uint64_t off, void* buf, uint32_t len);
// One sector at sector number sec into ctx->buf, as part_read.
int part_read_sector(libpart_ctx* ctx, uint64_t sec);
// Adds an entry; false once LIBPART_MAX_ENTRIES are held (the walk ends).
bool part_add(libpart_ctx* ctx, uint64_t start, uint64_t size, const char* name);

int dvh_get_parts(libpart_ctx* ctx);
int amiga_get_parts(libpart_ctx* ctx);
int apple_get_parts(libpart_ctx* ctx);
int dos_get_parts(libpart_ctx* ctx);
int get_extended_parts(libpart_ctx* ctx, uint64_t start, uint64_t base);
int gpt_get_parts(libpart_ctx* ctx);
// The sum of the first SummedLongs (at most 128) big-endian longs of a
// 512-byte block.
uint32_t amiga_checksum(const uint8_t* block);
// The name of an MBR partition type.
const char* dos_type_name(uint8_t type);
