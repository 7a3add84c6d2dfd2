// Byte-order loads and stores of the digest code, explicit on every host,
// and the read-ahead hint of the block loops.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace digest_endian {

inline uint32_t bswap(uint32_t v) { return __builtin_bswap32(v); }
inline uint64_t bswap(uint64_t v) { return __builtin_bswap64(v); }

template <typename T>
inline T load_be(const uint8_t* p) {
    T v;
    memcpy(&v, p, sizeof(v));
    if constexpr (std::endian::native == std::endian::little) v = bswap(v);
    return v;
}

template <typename T>
inline T load_le(const uint8_t* p) {
    T v;
    memcpy(&v, p, sizeof(v));
    if constexpr (std::endian::native == std::endian::big) v = bswap(v);
    return v;
}

template <typename T>
inline void store_be(uint8_t* p, T v) {
    if constexpr (std::endian::native == std::endian::little) v = bswap(v);
    memcpy(p, &v, sizeof(v));
}

template <typename T>
inline void store_le(uint8_t* p, T v) {
    if constexpr (std::endian::native == std::endian::big) v = bswap(v);
    memcpy(p, &v, sizeof(v));
}

// How far ahead of the block being hashed the block loops ask for lines.
constexpr size_t kPrefetch = 512;

// Asks for the cache line at p + ahead while the current block is hashed:
// the block functions are long dependency chains, so without the hint every
// block of a large buffer waits for memory. A hint past the end of the data
// is harmless (prefetches never fault); the address is formed as an integer.
inline void prefetch_ahead(const uint8_t* p, size_t ahead) {
    __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(p) + ahead));
}

}  // namespace digest_endian
