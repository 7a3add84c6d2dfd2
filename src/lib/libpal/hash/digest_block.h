// Block buffering and final padding shared by the Merkle-Damgard digests
// (MD5, SHA-1, SHA-256, SM3 with 64-byte blocks, SHA-512 with 128-byte
// blocks). Each family keeps its own context record and counter; these
// helpers only move bytes through the family's buffer and hand whole blocks
// to its block function, called as compress(const uint8_t* p, size_t blocks).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "libpal/hash/digest_endian.h"
#include "libpal/hash/pl_digest_hw.h"

namespace digest_block {

// Adds len bytes to a buffer that holds fill bytes of an unfinished block:
// completes and compresses that block, compresses the whole blocks straight
// from the input and keeps the rest. Returns the new fill (0 to Block - 1).
template <size_t Block, typename Compress>
inline size_t absorb(uint8_t* buffer, size_t fill, const uint8_t* p, size_t len, Compress&& compress) {
    static_assert(std::has_single_bit(Block), "block size must be a power of two");
    if (fill != 0) {
        const size_t take = Block - fill;
        if (len < take) {
            memcpy(buffer + fill, p, len);
            return fill + len;
        }
        memcpy(buffer + fill, p, take);
        compress(buffer, size_t{1});
        p += take;
        len -= take;
    }
    if (len >= Block) {
        compress(p, len / Block);
        p += len & ~(Block - 1);
        len &= Block - 1;
    }
    if (len != 0) memcpy(buffer, p, len);
    return len;
}

// Pads the unfinished block (fill bytes in the buffer, below Block): the
// byte 0x80, zeros, then the message length in bits in the last LenBytes
// bytes (8: bits_lo; 16: bits_hi then bits_lo as one number) in the given
// byte order; compresses the one or two blocks this makes.
template <size_t Block, size_t LenBytes, std::endian Order, typename Compress>
inline void pad(uint8_t* buffer, size_t fill, uint64_t bits_hi, uint64_t bits_lo, Compress&& compress) {
    static_assert(LenBytes == 8 || LenBytes == 16, "length field of 64 or 128 bits");
    constexpr size_t end = Block - LenBytes;
    buffer[fill++] = 0x80;
    if (fill > end) {
        memset(buffer + fill, 0, Block - fill);
        compress(buffer, size_t{1});
        fill = 0;
    }
    memset(buffer + fill, 0, end - fill);
    if constexpr (Order == std::endian::big) {
        if constexpr (LenBytes == 16) digest_endian::store_be<uint64_t>(buffer + end, bits_hi);
        digest_endian::store_be<uint64_t>(buffer + Block - 8, bits_lo);
    } else {
        digest_endian::store_le<uint64_t>(buffer + end, bits_lo);
        if constexpr (LenBytes == 16) digest_endian::store_le<uint64_t>(buffer + end + 8, bits_hi);
    }
    compress(buffer, size_t{1});
}

// A counter kept as two 32-bit words, low word first, read and written as
// one 64-bit number (wrapping as the 64-bit sum does).
inline uint64_t count_get(const uint32_t count[2]) { return uint64_t{count[1]} << 32 | count[0]; }

inline void count_add(uint32_t count[2], uint64_t n) {
    const uint64_t v = count_get(count) + n;
    count[0] = static_cast<uint32_t>(v);
    count[1] = static_cast<uint32_t>(v >> 32);
}

// A block function: compresses `blocks` whole blocks at p into the state.
template <typename Word>
using blocks_fn = void (*)(Word* st, const uint8_t* p, size_t blocks);

#ifdef PL_DIGEST_X86
// The portable body (an always-inline function) built for BMI1/BMI2, where
// rotates leave their source alone.
template <typename Word, blocks_fn<Word> Body>
__attribute__((target("bmi,bmi2"))) void blocks_bmi2(Word* st, const uint8_t* p, size_t blocks) {
    Body(st, p, blocks);
}
#endif

// Compresses with the best path among those in use (pl_digest_hw_set): the
// SHA extensions where the family has a function for them (Ni), then the
// BMI2 build of the portable body, else its baseline build.
template <typename Word, blocks_fn<Word> Body, blocks_fn<Word> Ni = nullptr>
void blocks_dispatch(Word* st, const uint8_t* p, size_t blocks) {
#ifdef PL_DIGEST_X86
    const int hw = digest_hw_bits();
    if constexpr (Ni != nullptr) {
        if (hw & PL_DIGEST_HW_SHA) {
            Ni(st, p, blocks);
            return;
        }
    }
    if (hw & PL_DIGEST_HW_BMI2) {
        blocks_bmi2<Word, Body>(st, p, blocks);
        return;
    }
#endif
    Body(st, p, blocks);
}

}  // namespace digest_block
