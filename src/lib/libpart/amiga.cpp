// Amiga rigid disk block and its partition list.
#define LOG_TAG "part"
#include <cstdint>
#include <cstring>
#include <set>

#include "liblog/liblog.h"
#include "libpart/part_ctx.h"

namespace {

constexpr uint32_t kEnd = 0xFFFFFFFF;
constexpr int kSearchBlocks = 15;

// Reads the 512-byte block at block number blk; as part_read.
int read_block(libpart_ctx* ctx, uint32_t blk, uint8_t* out) {
    return part_read(ctx, static_cast<uint64_t>(blk) << ctx->sector_shift, out, 512);
}

bool is_block(const uint8_t* b, const char* id) { return memcmp(b, id, 4) == 0 && amiga_checksum(b) == 0; }

// The block number of the rigid disk block; -1 when none, -2 on a failed read.
int64_t find_rdsk(libpart_ctx* ctx, uint8_t* b) {
    for (uint32_t blk = 0; blk < kSearchBlocks; blk++) {
        const int rc = read_block(ctx, blk, b);
        if (rc < 0) return rc;
        if (rc == 0) return -1;
        if (is_block(b, "RDSK")) return blk;
    }
    return -1;
}

}  // namespace

uint32_t amiga_checksum(const uint8_t* block) {
    const part_view v = {block, 512};
    const uint32_t summed = v.be32(4);
    const uint32_t n = summed < 128 ? summed : 128;
    uint32_t sum = 0;
    for (uint32_t i = 0; i < n; i++) sum += v.be32(4 * i);
    return sum;
}

int amiga_get_parts(libpart_ctx* ctx) {
    log_debug("sizeof(rdsk)=%d, sizeof(apart)=%d\n", 512, 512);
    uint8_t b[512];
    const int64_t rdsk = find_rdsk(ctx, b);
    if (rdsk < 0) return static_cast<int>(rdsk);
    const part_view v = {b, sizeof b};
    uint32_t next = v.be32(4 * 7);
    if (next == kEnd) return -1;
    std::set<uint32_t> seen;  // a list that comes back to a block ends there
    while (next != kEnd) {
        if (!seen.insert(next).second) {
            log_warn("partition list returns to block %u\n", next);
            return -1;
        }
        const int rc = read_block(ctx, next, b);
        if (rc < 0) return rc;
        if (rc == 0 || !is_block(b, "PART")) return -1;
        const uint32_t low = v.be32(4 * 41), high = v.be32(4 * 42);
        const uint32_t surfaces = v.be32(4 * 35), sectors = v.be32(4 * 37);
        if (!part_add(ctx, low * surfaces * sectors, (high - low + 1) * surfaces * sectors, "")) return -1;
        next = v.be32(4 * 4);
    }
    return 0;
}
