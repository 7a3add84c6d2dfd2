// MD5 after RFC 1321: the context keeps a bit count of everything added and
// the bytes of the block not yet compressed.
#include "libpal/hash/pl_md5.h"

#include <bit>
#include <cstring>

#include "libpal/hash/digest_block.h"
#include "libpal/hash/digest_endian.h"
#include "libpal/hash/digest_text.h"
#include "libpal/hash/hash_file.h"
#include "libpal/string/str_hex_bin.h"

#define LOG_TAG "pal"
#include "liblog/liblog.h"

namespace {

using digest_endian::kPrefetch;
using digest_endian::load_le;
using digest_endian::store_le;

// Start values of the four state words, copied in by pl_md5_init; a context that is merely zeroed
// is not ready for use.
constexpr uint32_t kInit[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};

// The round steps. F and G are written so that each needs one dependent
// operation on b fewer than the textbook form; the results are identical.
#define MD5_F(a, b, c, d, x, s, k)                       \
    a += (x) + (k) + ((d) ^ ((b) & ((c) ^ (d))));       \
    a = std::rotl(a, s) + (b)
// The terms ~d & c and d & b never share a set bit, so adding them one after the other equals the
// OR of the textbook form. The macro expands to several statements without braces, so it cannot be
// the body of an unbraced if or loop.
#define MD5_G(a, b, c, d, x, s, k)                       \
    a += (x) + (k) + (~(d) & (c));                       \
    a += (d) & (b);                                      \
    a = std::rotl(a, s) + (b)
#define MD5_H(a, b, c, d, x, s, k)                       \
    a += (x) + (k) + ((b) ^ (c) ^ (d));                  \
    a = std::rotl(a, s) + (b)
#define MD5_I(a, b, c, d, x, s, k)                       \
    a += (x) + (k) + ((c) ^ ((b) | ~(d)));               \
    a = std::rotl(a, s) + (b)

// Built for the baseline processor only: the rotates here are not on the
// critical path, and a BMI2 build measures slower.
void md5_blocks(uint32_t st[4], const uint8_t* p, size_t blocks) {
    // The state stays in locals across the blocks and is written back once after the loop, so a
    // call with zero blocks leaves st as it was.
    uint32_t a = st[0], b = st[1], c = st[2], d = st[3];
    for (; blocks > 0; --blocks, p += 64) {
        digest_endian::prefetch_ahead(p, kPrefetch);
        uint32_t x[16];
        // MD5 reads its words little-endian on every host: the bytes 01 02 03 04 give 0x04030201.
        for (int i = 0; i < 16; ++i) x[i] = load_le<uint32_t>(p + 4 * i);
        // The values before the block are kept because the 64 steps overwrite a to d, and they
        // have to be added back at the end.
        const uint32_t a0 = a, b0 = b, c0 = c, d0 = d;

        // A step changes only its first argument. Instead of moving four values, the argument list
        // turns one place each step, so after four steps the names are back in their places. This
        // round takes the words in order, 0 to 15.
        MD5_F(a, b, c, d, x[0], 7, 0xd76aa478);
        MD5_F(d, a, b, c, x[1], 12, 0xe8c7b756);
        MD5_F(c, d, a, b, x[2], 17, 0x242070db);
        MD5_F(b, c, d, a, x[3], 22, 0xc1bdceee);
        MD5_F(a, b, c, d, x[4], 7, 0xf57c0faf);
        MD5_F(d, a, b, c, x[5], 12, 0x4787c62a);
        MD5_F(c, d, a, b, x[6], 17, 0xa8304613);
        MD5_F(b, c, d, a, x[7], 22, 0xfd469501);
        MD5_F(a, b, c, d, x[8], 7, 0x698098d8);
        MD5_F(d, a, b, c, x[9], 12, 0x8b44f7af);
        MD5_F(c, d, a, b, x[10], 17, 0xffff5bb1);
        MD5_F(b, c, d, a, x[11], 22, 0x895cd7be);
        MD5_F(a, b, c, d, x[12], 7, 0x6b901122);
        MD5_F(d, a, b, c, x[13], 12, 0xfd987193);
        MD5_F(c, d, a, b, x[14], 17, 0xa679438e);
        MD5_F(b, c, d, a, x[15], 22, 0x49b40821);

        // Step i of this round, counted from 0, takes word (5i + 1) mod 16: 1, 6, 11, then 16 mod
        // 16 = 0.
        MD5_G(a, b, c, d, x[1], 5, 0xf61e2562);
        MD5_G(d, a, b, c, x[6], 9, 0xc040b340);
        MD5_G(c, d, a, b, x[11], 14, 0x265e5a51);
        MD5_G(b, c, d, a, x[0], 20, 0xe9b6c7aa);
        MD5_G(a, b, c, d, x[5], 5, 0xd62f105d);
        MD5_G(d, a, b, c, x[10], 9, 0x02441453);
        MD5_G(c, d, a, b, x[15], 14, 0xd8a1e681);
        MD5_G(b, c, d, a, x[4], 20, 0xe7d3fbc8);
        MD5_G(a, b, c, d, x[9], 5, 0x21e1cde6);
        MD5_G(d, a, b, c, x[14], 9, 0xc33707d6);
        MD5_G(c, d, a, b, x[3], 14, 0xf4d50d87);
        MD5_G(b, c, d, a, x[8], 20, 0x455a14ed);
        MD5_G(a, b, c, d, x[13], 5, 0xa9e3e905);
        MD5_G(d, a, b, c, x[2], 9, 0xfcefa3f8);
        MD5_G(c, d, a, b, x[7], 14, 0x676f02d9);
        MD5_G(b, c, d, a, x[12], 20, 0x8d2a4c8a);

        // Here step i takes word (3i + 5) mod 16: 5, 8, 11, 14, then 17 mod 16 = 1.
        MD5_H(a, b, c, d, x[5], 4, 0xfffa3942);
        MD5_H(d, a, b, c, x[8], 11, 0x8771f681);
        MD5_H(c, d, a, b, x[11], 16, 0x6d9d6122);
        MD5_H(b, c, d, a, x[14], 23, 0xfde5380c);
        MD5_H(a, b, c, d, x[1], 4, 0xa4beea44);
        MD5_H(d, a, b, c, x[4], 11, 0x4bdecfa9);
        MD5_H(c, d, a, b, x[7], 16, 0xf6bb4b60);
        MD5_H(b, c, d, a, x[10], 23, 0xbebfbc70);
        MD5_H(a, b, c, d, x[13], 4, 0x289b7ec6);
        MD5_H(d, a, b, c, x[0], 11, 0xeaa127fa);
        MD5_H(c, d, a, b, x[3], 16, 0xd4ef3085);
        MD5_H(b, c, d, a, x[6], 23, 0x04881d05);
        MD5_H(a, b, c, d, x[9], 4, 0xd9d4d039);
        MD5_H(d, a, b, c, x[12], 11, 0xe6db99e5);
        MD5_H(c, d, a, b, x[15], 16, 0x1fa27cf8);
        MD5_H(b, c, d, a, x[2], 23, 0xc4ac5665);

        // Here step i takes word 7i mod 16: 0, 7, 14, then 21 mod 16 = 5.
        MD5_I(a, b, c, d, x[0], 6, 0xf4292244);
        MD5_I(d, a, b, c, x[7], 10, 0x432aff97);
        MD5_I(c, d, a, b, x[14], 15, 0xab9423a7);
        MD5_I(b, c, d, a, x[5], 21, 0xfc93a039);
        MD5_I(a, b, c, d, x[12], 6, 0x655b59c3);
        MD5_I(d, a, b, c, x[3], 10, 0x8f0ccc92);
        MD5_I(c, d, a, b, x[10], 15, 0xffeff47d);
        MD5_I(b, c, d, a, x[1], 21, 0x85845dd1);
        MD5_I(a, b, c, d, x[8], 6, 0x6fa87e4f);
        MD5_I(d, a, b, c, x[15], 10, 0xfe2ce6e0);
        MD5_I(c, d, a, b, x[6], 15, 0xa3014314);
        MD5_I(b, c, d, a, x[13], 21, 0x4e0811a1);
        MD5_I(a, b, c, d, x[4], 6, 0xf7537e82);
        MD5_I(d, a, b, c, x[11], 10, 0xbd3af235);
        MD5_I(c, d, a, b, x[2], 15, 0x2ad7d2bb);
        MD5_I(b, c, d, a, x[9], 21, 0xeb86d391);

        // The sums are both the result of this block and the starting values of the next one.
        a += a0;
        b += b0;
        c += c0;
        d += d0;
    }
    st[0] = a;
    st[1] = b;
    st[2] = c;
    st[3] = d;
}

#undef MD5_F
#undef MD5_G
#undef MD5_H
#undef MD5_I

// The block function on the context's state.
auto blocks_of(pl_md5_ctx_t* ctx) {
    // The closure holds a pointer into the context, not a copy of the state, so it may be used
    // only while the context exists.
    return [st = ctx->state](const uint8_t* p, size_t blocks) { md5_blocks(st, p, blocks); };
}

}  // namespace

void pl_md5_init(pl_md5_ctx_t* ctx) {
    // The buffer is cleared too, although only its filled part counts, so a state saved early has
    // no indeterminate bytes in it.
    memset(ctx, 0, sizeof(*ctx));
    memcpy(ctx->state, kInit, sizeof(kInit));
}

void pl_md5_update(pl_md5_ctx_t* ctx, const void* data, size_t len) {
    // Returns before data is looked at, so a null pointer is fine with length 0.
    if (len == 0) return;
    // Taken before the count grows, since it tells where the new bytes go. The low word is enough
    // because only bits 3 to 8 matter: after 100 bytes the count is 800 bits, 800 >> 3 is 100, and
    // 100 & 63 gives a fill of 36.
    const size_t fill = (ctx->count[0] >> 3) & 63;
    // Widened before the shift: with a 32-bit size_t, 0x20000000 bytes would otherwise shift to 0
    // bits.
    digest_block::count_add(ctx->count, uint64_t{len} << 3);
    digest_block::absorb<64>(ctx->buffer, fill, static_cast<const uint8_t*>(data), len, blocks_of(ctx));
}

void pl_md5_final(pl_md5_ctx_t* ctx, uint8_t digest[PL_MD5_DIGEST_SIZE]) {
    // The length written is that of the message alone, as 8 little-endian bytes; blocks_of does
    // not touch the count. With a fill of 56 or more, the marker byte and the length no longer fit
    // in the block, and the padding needs a second one.
    digest_block::pad<64, 8, std::endian::little>(ctx->buffer, (ctx->count[0] >> 3) & 63, 0,
                                                  digest_block::count_get(ctx->count), blocks_of(ctx));
    for (int i = 0; i < 4; ++i) store_le<uint32_t>(digest + 4 * i, ctx->state[i]);
    // A cleared context is not a fresh one: pl_md5_init has to run before it is used again.
    memset(ctx, 0, sizeof(*ctx));
}

void pl_md5(const void* data, size_t len, uint8_t digest[PL_MD5_DIGEST_SIZE]) {
    pl_md5_ctx_t ctx;
    pl_md5_init(&ctx);
    pl_md5_update(&ctx, data, len);
    pl_md5_final(&ctx, digest);
}

int pl_md5_get_ctx(const pl_md5_ctx_t* ctx, char* out, size_t out_size) {
    // The size limit adds up from the fields: 6 words of up to 8 digits, 64 bytes of up to 2, 69
    // commas and the NUL make 48 + 128 + 69 + 1 = 246.
    return digest_text::put_state_count_buffer(ctx, out, out_size, PL_MD5_CTX_TEXT_SIZE);
}

int pl_md5_set_ctx(pl_md5_ctx_t* ctx, const char* text) {
    if (ctx == nullptr) return -1;
    if (!digest_text::take_state_count_buffer(ctx, text, PL_MD5_CTX_NUMBERS)) {
        log_debug("md5 saved state refused\n");
        return -1;
    }
    return 0;
}

char* pl_md5_str_hex(const char* text, char* out) {
    // Handled apart because pl_md5 does give a digest for empty input.
    if (text == nullptr || text[0] == '\0') {
        out[0] = '\0';
        return out;
    }
    uint8_t digest[PL_MD5_DIGEST_SIZE];
    pl_md5(text, strlen(text), digest);
    str_bin_to_hex(digest, sizeof(digest), out, 2 * PL_MD5_DIGEST_SIZE + 1);
    return out;
}

int pl_md5_file(const char* path, uint8_t digest[PL_MD5_DIGEST_SIZE]) {
    pl_md5_ctx_t ctx;
    pl_md5_init(&ctx);
    // The context travels through the reader as a void pointer, and the callback turns it back and
    // feeds each piece to pl_md5_update.
    const int r = hash_file_read_blocks(
        path,
        [](void* c, const void* data, size_t len) { pl_md5_update(static_cast<pl_md5_ctx_t*>(c), data, len); },
        &ctx);
    // Returning before pl_md5_final is what leaves digest untouched on failure; the half-fed
    // context is local and is dropped.
    if (r != 0) return r;
    pl_md5_final(&ctx, digest);
    return 0;
}

int pl_md5_file_hex(const char* path, char* out) {
    // Done before the file is tried, so after a failure the caller finds an empty string and not
    // old contents.
    out[0] = '\0';
    uint8_t digest[PL_MD5_DIGEST_SIZE];
    const int r = pl_md5_file(path, digest);
    if (r != 0) return r;
    str_bin_to_hex(digest, sizeof(digest), out, 2 * PL_MD5_DIGEST_SIZE + 1);
    return 0;
}
