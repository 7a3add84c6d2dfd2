// Apple partition map.
#define LOG_TAG "part"
#include <cstdint>
#include <cstdio>

#include "liblog/liblog.h"
#include "libpart/part_ctx.h"

namespace {

// Reads an Apple partition map: the driver record at byte 0 gives the block size, and the entries
// follow one per block from block 1. Each entry is converted from map blocks to device sectors and
// handed to part_add.
constexpr uint16_t kDriverMagic = 0x4552;   // "ER"
constexpr uint16_t kEntryMagic = 0x504D;    // "PM"

}  // namespace

int apple_get_parts(libpart_ctx* ctx) {
    uint8_t b[512] = {};
    int rc = part_read(ctx, 0, b, 4);
    if (rc <= 0) return rc == 0 ? -1 : rc;
    const part_view v = {b, sizeof b};
    if (v.be16(0) != kDriverMagic) {
        log_debug("bad magic (found 0x%x; wanted 0x%x)\n", v.be16(0), kDriverMagic);
        return -1;
    }
    const uint64_t block_size = v.be16(2);
    log_debug("size(grub_apple_part)=%d\n", 512);
    // The count is unknown until the first entry is read, so the loop starts with one pass and
    // that entry then sets the real limit.
    uint64_t map_entries = 1;
    for (uint64_t i = 0; i < map_entries; i++) {
        rc = part_read(ctx, (i + 1) * block_size, b, sizeof b);
        if (rc < 0) return rc;
        if (rc == 0) break;
        if (v.be16(0) != kEntryMagic) {
            log_debug("partition %d: bad magic (found 0x%x; wanted 0x%x)\n", static_cast<int>(i), v.be16(0),
                      kEntryMagic);
            break;
        }
        if (i == 0) map_entries = v.be32(4);
        char name[33];
        // The precision stops at 32 bytes, as the field may have no terminator.
        snprintf(name, sizeof name, "%.32s", reinterpret_cast<const char*>(b + 16));
        // With 2048-byte blocks and 512-byte sectors, a start of 16 becomes 16 * 2048 / 512 = 64.
        if (!part_add(ctx, v.be32(8) * block_size / ctx->sector_bytes, v.be32(12) * block_size / ctx->sector_bytes,
                      name))
            break;
    }
    return -1;
}
