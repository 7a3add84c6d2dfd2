// SGI disk volume header.
#define LOG_TAG "part"
#include <cstdint>

#include "libpart/part_ctx.h"

namespace {

constexpr uint32_t kDvhMagic = 0x0BE5A941;
constexpr size_t kTable = 312;      // 16 entries of {blocks, first, type}
constexpr int kWholeVolume = 10;

}  // namespace

int dvh_get_parts(libpart_ctx* ctx) {
    uint8_t block[512];
    const int rc = part_read(ctx, 0, block, sizeof block);
    // A device shorter than 512 bytes gives 0 from part_read and means no table here; a failed
    // read's -2 passes through and stops the search.
    if (rc <= 0) return rc == 0 ? -1 : rc;
    const part_view v = {block, sizeof block};
    uint32_t sum = 0;
    // The 128 big-endian words, stored checksum included, must add up to zero modulo 2^32;
    // unsigned wraparound is intended.
    for (size_t i = 0; i < 128; i++) sum += v.be32(4 * i);
    if (v.be32(0) != kDvhMagic || sum != 0) return -1;
    for (int i = 0; i < 16; i++) {
        const size_t e = kTable + 12 * static_cast<size_t>(i);
        const uint32_t blocks = v.be32(e);
        if (blocks != 0 && i != kWholeVolume) part_add(ctx, v.be32(e + 4), blocks, "");
    }
    return 0;
}
