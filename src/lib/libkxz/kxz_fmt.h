// The kxz image format on disk: the 64-byte header, block records, the index
// trailer and the side file's head, with the values in the byte order that
// the image's magic names ("KXZ0" little-endian, "KXZ1" big-endian).
//
//   header   magic, major, minor (u16), pack type, block length B, sector
//            size, reserved, logical length (u64), index interval I,
//            reserved, trailer offset (u64), 16-byte guid
//   record   u32 L, L packed bytes, zero fill to a multiple of 4, u32 L
//   bad      u32 0 alone (four bytes): a bad block, its bytes lost
//   trailer  u32 T | 0x80000000, T / 8 u64 record offsets, the word again
//   side     the image's guid, then u64 record offsets
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t KXZ_HEAD_SIZE = 64;
inline constexpr uint64_t KXZ_DATA_START = 64;           // first record
inline constexpr uint32_t KXZ_BLOCK_LEN_MAX = 0x40000000;  // largest B a header may hold
inline constexpr uint32_t KXZ_SET_BLOCK_LEN_END = 0x8000000;  // a new image takes B below this
inline constexpr uint32_t KXZ_OFF_BLKSIZE_DEFAULT = 0x8000000;  // I of a new image, and of 0
inline constexpr uint32_t KXZ_END_MARK = 0x80000000;     // bit 31 of a length word
inline constexpr uint32_t KXZ_TRAILER_MIN = 8;
inline constexpr uint32_t KXZ_TRAILER_MAX = 0x6400000;
inline constexpr size_t KXZ_GUID_SIZE = 16;
inline constexpr uint64_t KXZ_RECORD_MIN = 12;           // a record of one packed byte
inline constexpr uint64_t KXZ_HEAD_FILE_LEN_AT = 24;
inline constexpr uint64_t KXZ_HEAD_OFF_CACHE_AT = 40;

// Byte orders (the handle's endian field).
enum : int {
    KXZ_LITTLE = 0,
    KXZ_BIG = 1,
};

// The header in host form.
struct kxz_head {
    int endian;
    uint16_t major_ver;
    uint16_t minor_ver;
    uint32_t pack_type;
    uint32_t block_len;
    uint32_t sector_size;
    uint64_t file_len;
    uint32_t off_blksize;
    uint64_t off_cache;
    uint8_t guid[KXZ_GUID_SIZE];
};

uint32_t kxz_get32(int endian, const uint8_t* p);
uint64_t kxz_get64(int endian, const uint8_t* p);
void kxz_put32(int endian, uint8_t* p, uint32_t v);
void kxz_put64(int endian, uint8_t* p, uint64_t v);

// The values of a new image (little-endian, pack type 1, B 0, sector size
// 512, I 0x8000000), its guid zeroed.
void kxz_head_default(kxz_head* h);
// Reads len bytes: 0; VERR_INVALID_FILE_HEAD when fewer than 64;
// VERR_INVALID_MAGIC for another magic. The fields are not judged.
int kxz_head_decode(const uint8_t* buf, size_t len, kxz_head* h);
void kxz_head_encode(const kxz_head* h, uint8_t out[KXZ_HEAD_SIZE]);

// File bytes of a record of L packed bytes.
inline uint64_t kxz_record_size(uint32_t zlen) { return ((uint64_t{zlen} + 3) & ~uint64_t{3}) + 8; }
// I as the image reads it (0 stands for the default).
inline uint32_t kxz_interval(uint32_t off_blksize) { return off_blksize ? off_blksize : KXZ_OFF_BLKSIZE_DEFAULT; }
// The index step S = B x floor(I / B); 0 when B is 0 or I < B (no index).
inline uint64_t kxz_index_step(uint32_t block_len, uint32_t off_blksize) {
    const uint32_t i = kxz_interval(off_blksize);
    return block_len ? uint64_t{block_len} * (i / block_len) : 0;
}
