// Unkeyed non-cryptographic hashes: no state, no allocation. Each is the
// published algorithm with a fixed seed or key; input words are read
// little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

// Jenkins one-at-a-time, 32-bit. NULL or length 0 gives 0.
uint32_t hash_one_at_a_time(const void* data, size_t len);

// MurmurHash2 (32-bit) with seed 0x0badcafe: the hash of the hash tables.
// NULL or length 0 gives 0, not the hash of the empty input.
uint32_t hash_murmur2(const void* data, size_t len);
// MurmurHash2 (32-bit) with any seed, for every length.
uint32_t hash_murmur2_seed(const void* data, size_t len, uint32_t seed);

// SipHash-2-4 with an all-zero 128-bit key.
uint64_t hash_siphash(const void* data, size_t len);
// SipHash-2-4 with a 16-byte key.
uint64_t hash_siphash_key(const void* data, size_t len, const uint8_t key[16]);

// MurmurHash3_x86_128 with seed 0: the first 64 bits of the result (word h1
// in the low half, h2 in the high half).
uint64_t hash_murmur3_128(const void* data, size_t len);
// MurmurHash3_x86_128 with any seed: the four words h1..h4, each written
// little-endian into out (16 bytes), as the published code writes them.
void hash_murmur3_x86_128(const void* data, size_t len, uint32_t seed, uint8_t out[16]);

// XXH64 with seed 0; the platform's own code, independent of libxxhash.
uint64_t hash_xxh64_copy(const void* data, size_t len);
