// The streamed signature's header check and the suggested block length.
#include "librsync2/librsync2.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

std::vector<uint8_t> header(uint32_t magic, uint32_t block_len, uint32_t strong_len) {
    std::vector<uint8_t> out;
    for (uint32_t v : {magic, block_len, strong_len})
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
    return out;
}

TEST(Rsync2SigHeader, RangesAndPartialHeaders) {
    struct Case {
        std::vector<uint8_t> bytes;
        size_t len;  // bytes offered
        int want;
    };
    const uint32_t blake2 = 0x72730147, md4 = 0x72730136;
    const Case cases[] = {
        {header(blake2, 2048, 8), 12, 0},
        {header(md4, 1, 0), 12, 0},
        {header(0x72730137, 16u << 20, 32), 12, 0},
        {header(0x72730146, 700, 16), 12, 0},
        {header(blake2, 2048, 8), 0, 1},
        {header(blake2, 2048, 8), 4, 1},
        {header(blake2, 2048, 8), 11, 1},
        {header(0x72730148, 2048, 8), 4, -2},  // unknown magic, told by its 4 bytes
        {header(blake2, 0, 8), 8, -2},
        {header(blake2, (16u << 20) + 1, 8), 8, -2},
        {header(blake2, 0xffffffffu, 8), 12, -2},
        {header(blake2, 2048, 33), 12, -2},
        {header(blake2, 2048, 0xffffffffu), 12, -2},
    };
    for (const Case& c : cases) {
        rsync2_sig_header_t h{};
        EXPECT_EQ(rsync2_sig_header_parse(c.bytes.data(), c.len, &h), c.want) << c.len;
        if (c.want == 0) {
            EXPECT_EQ(header(h.magic, h.block_len, h.strong_len), c.bytes);
        }
    }
    EXPECT_EQ(rsync2_sig_header_parse(nullptr, 12, nullptr), 1);
}

TEST(Rsync2BlockLen, SquareRootWithAFloor) {
    const std::pair<uint64_t, uint32_t> cases[] = {
        {0, 700}, {490000, 700}, {1000000, 999}, {1ull << 30, 32767}, {1ull << 40, 1048574},
    };
    for (const auto& [size, want] : cases) EXPECT_EQ(rsync2_block_len(size), want) << size;
}

}  // namespace
