// Unkeyed non-cryptographic hashes, written after their published reference
// code. Multi-byte input words are read little-endian on every host.
#include "libpal/hash/hash_func.h"

#include <bit>
#include <cstring>

namespace {

// Built from single bytes with shifts, so p needs no alignment and the host's byte order plays no
// part: bytes 01 02 00 00 give 0x0201.
template <typename T>
T load_le(const uint8_t* p) {
    T v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(p[i]) << (8 * i);
    return v;
}

constexpr uint32_t kMurmur2Seed = 0x0badcafe;

// Final mixing of one 32-bit word. Each step can be undone (the multipliers are odd), so different
// inputs keep different outputs, and 0 stays 0.
uint32_t fmix32(uint32_t h) {
    h ^= h >> 16;
    h *= 0x85ebca6b;
    h ^= h >> 13;
    h *= 0xc2b2ae35;
    h ^= h >> 16;
    return h;
}

// SipHash state and its round.
struct Sip {
    // The four words change in place and each line uses results of the lines before it, so the
    // statements of round() cannot be reordered freely.
    uint64_t v0, v1, v2, v3;
    void round() {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    }
    // Takes in one 8-byte word: it enters v3 before the two rounds and v0 after them. Both XORs
    // must use the same m.
    void compress(uint64_t m) {
        v3 ^= m;
        round();
        round();
        v0 ^= m;
    }
};

constexpr uint64_t kXxP1 = 0x9E3779B185EBCA87ull;
constexpr uint64_t kXxP2 = 0xC2B2AE3D27D4EB4Full;
constexpr uint64_t kXxP3 = 0x165667B19E3779F9ull;
constexpr uint64_t kXxP4 = 0x85EBCA77C2B2AE63ull;
constexpr uint64_t kXxP5 = 0x27D4EB2F165667C5ull;

// One lane step of XXH64. It also serves with acc 0 to scramble a lone word, in xxh64_merge() and
// for the 8-byte pieces of the tail.
uint64_t xxh64_round(uint64_t acc, uint64_t input) {
    acc += input * kXxP2;
    acc = std::rotl(acc, 31);
    return acc * kXxP1;
}

uint64_t xxh64_merge(uint64_t acc, uint64_t val) {
    acc ^= xxh64_round(0, val);
    return acc * kXxP1 + kXxP4;
}

}  // namespace

uint32_t hash_one_at_a_time(const void* data, size_t len) {
    // An empty input would come out as 0 from the code below as well; the test matters for a null
    // pointer given with a nonzero length.
    if (!data || len == 0) return 0;
    const auto* p = static_cast<const uint8_t*>(data);
    uint32_t h = 0;
    for (size_t i = 0; i < len; ++i) {
        h += p[i];
        h += h << 10;
        h ^= h >> 6;
    }
    // The last bytes have gone through few shifts by now; these steps spread their bits over the
    // whole word.
    h += h << 3;
    h ^= h >> 11;
    h += h << 15;
    return h;
}

uint32_t hash_murmur2_seed(const void* data, size_t len, uint32_t seed) {
    constexpr uint32_t m = 0x5bd1e995;
    constexpr int r = 24;
    const auto* p = static_cast<const uint8_t*>(data);
    // The length enters the start value cut to 32 bits, while the loop below still counts with the
    // full len.
    uint32_t h = seed ^ static_cast<uint32_t>(len);
    for (; len >= 4; len -= 4, p += 4) {
        uint32_t k = load_le<uint32_t>(p);
        k *= m;
        k ^= k >> r;
        k *= m;
        h *= m;
        h ^= k;
    }
    // The cases fall through on purpose, so one to three leftover bytes land in bits 0 to 23 and h
    // is multiplied once for them all. A length that is a multiple of four skips the switch
    // entirely, multiplication included.
    switch (len) {
        case 3:
            h ^= static_cast<uint32_t>(p[2]) << 16;
            [[fallthrough]];
        case 2:
            h ^= static_cast<uint32_t>(p[1]) << 8;
            [[fallthrough]];
        case 1:
            h ^= p[0];
            h *= m;
    }
    h ^= h >> 13;
    h *= m;
    h ^= h >> 15;
    return h;
}

uint32_t hash_murmur2(const void* data, size_t len) {
    // Empty input is answered here with 0; hash_murmur2_seed() would instead return the mixed
    // seed.
    if (!data || len == 0) return 0;
    return hash_murmur2_seed(data, len, kMurmur2Seed);
}

uint64_t hash_siphash_key(const void* data, size_t len, const uint8_t key[16]) {
    const auto* p = static_cast<const uint8_t*>(data);
    const uint64_t k0 = load_le<uint64_t>(key);
    const uint64_t k1 = load_le<uint64_t>(key + 8);
    // Each key half goes into two of the four state words, XORed with SipHash's fixed start
    // constants.
    Sip s{k0 ^ 0x736f6d6570736575ull, k1 ^ 0x646f72616e646f6dull, k0 ^ 0x6c7967656e657261ull,
          k1 ^ 0x7465646279746573ull};
    const size_t full = len & ~size_t(7);
    for (size_t i = 0; i < full; i += 8) s.compress(load_le<uint64_t>(p + i));
    // The closing word carries the low 8 bits of the length in its top byte and the leftover bytes
    // below it. For 13 bytes, full is 8, the other five fill bits 0 to 39 and 13 sits in bits 56
    // to 63. It is compressed even when nothing is left over, so an empty input still takes one
    // word.
    uint64_t last = static_cast<uint64_t>(len) << 56;
    for (size_t i = 0; i < (len & 7); ++i) last |= static_cast<uint64_t>(p[full + i]) << (8 * i);
    s.compress(last);
    // Marks the end of the input before the four closing rounds; with two rounds per word this is
    // SipHash-2-4.
    s.v2 ^= 0xff;
    for (int i = 0; i < 4; ++i) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

uint64_t hash_siphash(const void* data, size_t len) {
    static constexpr uint8_t kZeroKey[16] = {};
    return hash_siphash_key(data, len, kZeroKey);
}

void hash_murmur3_x86_128(const void* data, size_t len, uint32_t seed, uint8_t out[16]) {
    constexpr uint32_t c1 = 0x239b961b, c2 = 0xab0e9789, c3 = 0x38b34ae5, c4 = 0xa1e38b93;
    const auto* p = static_cast<const uint8_t*>(data);
    uint32_t h1 = seed, h2 = seed, h3 = seed, h4 = seed;

    const size_t nblocks = len / 16;
    for (size_t i = 0; i < nblocks; ++i) {
        const uint8_t* b = p + i * 16;
        uint32_t k1 = load_le<uint32_t>(b), k2 = load_le<uint32_t>(b + 4);
        uint32_t k3 = load_le<uint32_t>(b + 8), k4 = load_le<uint32_t>(b + 12);

        // Each lane scrambles its own word, then adds in its neighbour. Lane 4 adds the h1 already
        // updated in this pass, so the lanes must run in this order.
        k1 *= c1, k1 = std::rotl(k1, 15), k1 *= c2, h1 ^= k1;
        h1 = std::rotl(h1, 19), h1 += h2, h1 = h1 * 5 + 0x561ccd1b;
        k2 *= c2, k2 = std::rotl(k2, 16), k2 *= c3, h2 ^= k2;
        h2 = std::rotl(h2, 17), h2 += h3, h2 = h2 * 5 + 0x0bcaa747;
        k3 *= c3, k3 = std::rotl(k3, 17), k3 *= c4, h3 ^= k3;
        h3 = std::rotl(h3, 15), h3 += h4, h3 = h3 * 5 + 0x96cd1c35;
        k4 *= c4, k4 = std::rotl(k4, 18), k4 *= c1, h4 ^= k4;
        h4 = std::rotl(h4, 13), h4 += h1, h4 = h4 * 5 + 0x32ac3b17;
    }

    // Tail: up to 15 bytes, gathered into the four lanes little-endian.
    const uint8_t* tail = p + nblocks * 16;
    const size_t rest = len & 15;
    uint32_t k[4] = {0, 0, 0, 0};
    for (size_t i = 0; i < rest; ++i) k[i / 4] ^= static_cast<uint32_t>(tail[i]) << (8 * (i % 4));
    // A lane is mixed only if it received a byte: with 5 leftover bytes, k[0] holds four, k[1]
    // holds one and the upper two are skipped. An empty lane would yield 0 and leave its h
    // unchanged.
    if (rest > 12) k[3] *= c4, k[3] = std::rotl(k[3], 18), k[3] *= c1, h4 ^= k[3];
    if (rest > 8) k[2] *= c3, k[2] = std::rotl(k[2], 17), k[2] *= c4, h3 ^= k[2];
    if (rest > 4) k[1] *= c2, k[1] = std::rotl(k[1], 16), k[1] *= c3, h2 ^= k[1];
    if (rest > 0) k[0] *= c1, k[0] = std::rotl(k[0], 15), k[0] *= c2, h1 ^= k[0];

    const auto l = static_cast<uint32_t>(len);
    h1 ^= l, h2 ^= l, h3 ^= l, h4 ^= l;
    // Summing into h1 and adding h1 back makes every word depend on all four. It is done again
    // after fmix32() so that the mixed words are tied together too.
    h1 += h2 + h3 + h4;
    h2 += h1, h3 += h1, h4 += h1;
    h1 = fmix32(h1), h2 = fmix32(h2), h3 = fmix32(h3), h4 = fmix32(h4);
    h1 += h2 + h3 + h4;
    h2 += h1, h3 += h1, h4 += h1;

    const uint32_t h[4] = {h1, h2, h3, h4};
    for (int w = 0; w < 4; ++w)
        for (int b = 0; b < 4; ++b) out[w * 4 + b] = static_cast<uint8_t>(h[w] >> (8 * b));
}

uint64_t hash_murmur3_128(const void* data, size_t len) {
    uint8_t out[16];
    hash_murmur3_x86_128(data, len, 0, out);
    // Takes the first 8 of the 16 bytes, so h1 forms the low half and h2 the high half.
    return load_le<uint64_t>(out);
}

uint64_t hash_xxh64_copy(const void* data, size_t len) {
    const auto* p = static_cast<const uint8_t*>(data);
    const uint8_t* const end = p + len;
    constexpr uint64_t seed = 0;
    uint64_t h;
    if (len >= 32) {
        // The sums and the subtraction wrap modulo 2^64, which the algorithm relies on.
        uint64_t v1 = seed + kXxP1 + kXxP2, v2 = seed + kXxP2, v3 = seed, v4 = seed - kXxP1;
        // Input is used up in ever smaller pieces: 45 bytes make one 32-byte pass here, then one
        // 8-byte step, one 4-byte step and one single byte below.
        for (; end - p >= 32; p += 32) {
            v1 = xxh64_round(v1, load_le<uint64_t>(p));
            v2 = xxh64_round(v2, load_le<uint64_t>(p + 8));
            v3 = xxh64_round(v3, load_le<uint64_t>(p + 16));
            v4 = xxh64_round(v4, load_le<uint64_t>(p + 24));
        }
        h = std::rotl(v1, 1) + std::rotl(v2, 7) + std::rotl(v3, 12) + std::rotl(v4, 18);
        h = xxh64_merge(h, v1);
        h = xxh64_merge(h, v2);
        h = xxh64_merge(h, v3);
        h = xxh64_merge(h, v4);
    } else {
        // Under 32 bytes the four lanes are never started, and this constant stands in for their
        // merged value.
        h = seed + kXxP5;
    }
    h += static_cast<uint64_t>(len);
    for (; end - p >= 8; p += 8) {
        h ^= xxh64_round(0, load_le<uint64_t>(p));
        h = std::rotl(h, 27) * kXxP1 + kXxP4;
    }
    if (end - p >= 4) {
        h ^= static_cast<uint64_t>(load_le<uint32_t>(p)) * kXxP1;
        h = std::rotl(h, 23) * kXxP2 + kXxP3;
        p += 4;
    }
    for (; p < end; ++p) {
        h ^= *p * kXxP5;
        h = std::rotl(h, 11) * kXxP1;
    }
    // Final mixing: the right shifts carry high bits down and the multiplications carry low bits
    // up, so late input bytes reach the whole result.
    h ^= h >> 33;
    h *= kXxP2;
    h ^= h >> 29;
    h *= kXxP3;
    h ^= h >> 32;
    return h;
}
