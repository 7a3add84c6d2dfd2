/*
 * Converts the 64-byte header between its disk bytes and kxz_head, and single integers in either
 * byte order. Decoding takes the byte order from the magic, then reads the fields in disk order
 * through a cursor; encoding writes them at fixed offsets, so a layout change has to be made on
 * both sides. No state outlives a call: the byte order travels in the header or as an argument.
 */
#include "libkxz/kxz_fmt.h"

#include <cstring>

#include "libpal/basic/verr.h"

namespace {

constexpr char kMagicLittle[4] = {'K', 'X', 'Z', '0'};
constexpr char kMagicBig[4] = {'K', 'X', 'Z', '1'};

// The header's bounds-checked reader: every field is taken from what
// remains, and a read past the end is sticky.
struct head_cur {
    const uint8_t* p;
    size_t left;
    int endian;
    // While this is set the readers give 0, which a real field may hold too, so the flag has to be
    // tested after the last field.
    bool short_read;
};

// Returns a pointer into the caller's buffer, not a copy. A request larger than what remains moves
// nothing.
const uint8_t* take(head_cur* c, size_t n) {
    if (c->short_read || c->left < n) {
        c->short_read = true;
        return nullptr;
    }
    const uint8_t* at = c->p;
    c->p += n;
    c->left -= n;
    return at;
}

uint16_t cur16(head_cur* c) {
    const uint8_t* p = take(c, 2);
    if (!p) return 0;
    return c->endian == KXZ_BIG ? static_cast<uint16_t>(p[0] << 8 | p[1]) : static_cast<uint16_t>(p[1] << 8 | p[0]);
}

uint32_t cur32(head_cur* c) {
    const uint8_t* p = take(c, 4);
    return p ? kxz_get32(c->endian, p) : 0;
}

uint64_t cur64(head_cur* c) {
    const uint8_t* p = take(c, 8);
    return p ? kxz_get64(c->endian, p) : 0;
}

void put16(int endian, uint8_t* p, uint16_t v) {
    p[endian == KXZ_BIG ? 0 : 1] = static_cast<uint8_t>(v >> 8);
    p[endian == KXZ_BIG ? 1 : 0] = static_cast<uint8_t>(v);
}

}  // namespace

// Byte i counts 8 * i bits up, and big-endian finds it at 3 - i: 00 00 02 00 is 0x20000
// little-endian and 0x200 big-endian. Working by bytes, p needs no alignment.
uint32_t kxz_get32(int endian, const uint8_t* p) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t{p[endian == KXZ_BIG ? 3 - i : i]} << (8 * i);
    return v;
}

uint64_t kxz_get64(int endian, const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= uint64_t{p[endian == KXZ_BIG ? 7 - i : i]} << (8 * i);
    return v;
}

void kxz_put32(int endian, uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[endian == KXZ_BIG ? 3 - i : i] = static_cast<uint8_t>(v >> (8 * i));
}

void kxz_put64(int endian, uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[endian == KXZ_BIG ? 7 - i : i] = static_cast<uint8_t>(v >> (8 * i));
}

void kxz_head_default(kxz_head* h) {
    *h = {};
    h->endian = KXZ_LITTLE;
    h->major_ver = 1;
    h->minor_ver = 0;
    h->pack_type = 1;
    h->block_len = 0;
    h->sector_size = 512;
    h->off_blksize = KXZ_OFF_BLKSIZE_DEFAULT;
}

int kxz_head_decode(const uint8_t* buf, size_t len, kxz_head* h) {
    head_cur c = {buf, len, KXZ_LITTLE, false};
    const uint8_t* magic = take(&c, 4);
    // With 64 bytes present the fields below, which add up to exactly 64, cannot run short. So h
    // is written only once the magic has matched, and an error leaves it untouched.
    if (!magic || len < KXZ_HEAD_SIZE) return VERR_INVALID_FILE_HEAD;
    if (memcmp(magic, kMagicLittle, 4) == 0) {
        c.endian = KXZ_LITTLE;
    } else if (memcmp(magic, kMagicBig, 4) == 0) {
        c.endian = KXZ_BIG;
    } else {
        return VERR_INVALID_MAGIC;
    }
    h->endian = c.endian;
    h->major_ver = cur16(&c);
    h->minor_ver = cur16(&c);
    h->pack_type = cur32(&c);
    h->block_len = cur32(&c);
    h->sector_size = cur32(&c);
    // Skipped but still consumed, so that file_len is read at byte 24.
    cur32(&c);  // reserved
    h->file_len = cur64(&c);
    h->off_blksize = cur32(&c);
    cur32(&c);  // reserved
    h->off_cache = cur64(&c);
    const uint8_t* guid = take(&c, KXZ_GUID_SIZE);
    if (c.short_read) return VERR_INVALID_FILE_HEAD;
    memcpy(h->guid, guid, KXZ_GUID_SIZE);
    return 0;
}

void kxz_head_encode(const kxz_head* h, uint8_t out[KXZ_HEAD_SIZE]) {
    // The reserved words at 20 and 36 are never written below; this makes them 0 whatever a
    // decoded header held there.
    memset(out, 0, KXZ_HEAD_SIZE);
    memcpy(out, h->endian == KXZ_BIG ? kMagicBig : kMagicLittle, 4);
    put16(h->endian, out + 4, h->major_ver);
    put16(h->endian, out + 6, h->minor_ver);
    kxz_put32(h->endian, out + 8, h->pack_type);
    kxz_put32(h->endian, out + 12, h->block_len);
    kxz_put32(h->endian, out + 16, h->sector_size);
    kxz_put64(h->endian, out + KXZ_HEAD_FILE_LEN_AT, h->file_len);
    kxz_put32(h->endian, out + 32, h->off_blksize);
    kxz_put64(h->endian, out + KXZ_HEAD_OFF_CACHE_AT, h->off_cache);
    memcpy(out + 48, h->guid, KXZ_GUID_SIZE);
}
