// SHA-512: the context keeps a 128-bit bit count of everything added and the
// bytes of the block not yet compressed.
#include "libpal/hash/pl_sha512.h"

#include <bit>
#include <cstring>

#include "libpal/hash/digest_block.h"
#include "libpal/hash/digest_endian.h"
#include "libpal/hash/digest_text.h"
#include "libpal/hash/pl_digest_hw.h"

// Hashes a byte stream with SHA-512 and moves a half-finished hash to and from text.
// pl_sha512_update hands the input to digest_block::absorb along with the buffer, its fill and a
// callback that compresses whole 128-byte blocks into the state; pl_sha512_final pads through the
// same callback. The fill is worked out from the bit count, so count and buffer must change
// together. A context starts with pl_sha512_init or pl_sha512_set_ctx and needs one of them again
// after pl_sha512_final.
#define LOG_TAG "pal"
#include "liblog/liblog.h"

namespace {

using digest_endian::kPrefetch;
using digest_endian::load_be;
using digest_endian::store_be;

constexpr uint64_t kInit[8] = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b,
                               0xa54ff53a5f1d36f1, 0x510e527fade682d1, 0x9b05688c2b3e6c1f,
                               0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};

// Indexed by round number, 0 to 79, so the order matters as much as the values.
constexpr uint64_t kK[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc,
    0x3956c25bf348b538, 0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118,
    0xd807aa98a3030242, 0x12835b0145706fbe, 0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2,
    0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235, 0xc19bf174cf692694,
    0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5,
    0x983e5152ee66dfab, 0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4,
    0xc6e00bf33da88fc2, 0xd5a79147930aa725, 0x06ca6351e003826f, 0x142929670a0e6e70,
    0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed, 0x53380d139d95b3df,
    0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30,
    0xd192e819d6ef5218, 0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8,
    0x19a4c116b8d2d0c8, 0x1e376c085141ab53, 0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8,
    0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373, 0x682e6ff3d6b2b8a3,
    0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b,
    0xca273eceea26619c, 0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178,
    0x06f067aa72176fba, 0x0a637dc5a2c898a6, 0x113f9804bef90dae, 0x1b710b35131c471b,
    0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc, 0x431d67c49c100d4c,
    0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817,
};

inline uint64_t bsig0(uint64_t x) { return std::rotr(x, 28) ^ std::rotr(x, 34) ^ std::rotr(x, 39); }
inline uint64_t bsig1(uint64_t x) { return std::rotr(x, 14) ^ std::rotr(x, 18) ^ std::rotr(x, 41); }
inline uint64_t ssig0(uint64_t x) { return std::rotr(x, 1) ^ std::rotr(x, 8) ^ (x >> 7); }
inline uint64_t ssig1(uint64_t x) { return std::rotr(x, 19) ^ std::rotr(x, 61) ^ (x >> 6); }

// Makes schedule word i in place: slot i mod 16 still holds word i-16, and the offsets 14, 9 and 1
// reach words i-2, i-7 and i-15. For i = 16, w[0] grows by ssig1(w[14]) + w[9] + ssig0(w[1]). Each
// use changes w, so it must be evaluated exactly once per round and in round order.
#define SHA512_WX(i) \
    (w[(i) & 15] += ssig1(w[((i) + 14) & 15]) + w[((i) + 9) & 15] + ssig0(w[((i) + 1) & 15]))
#define SHA512_W0(i) w[i]

// One round without moving eight values: the new e is written into d and the new a into h. The
// argument wi may be SHA512_WX, which has a side effect, so it appears only once here, in t1.
#define SHA512_R(a, b, c, d, e, f, g, h, k, wi)                                 \
    do {                                                                        \
        const uint64_t t1 = (h) + bsig1(e) + ((g) ^ ((e) & ((f) ^ (g)))) + (k) + (wi); \
        (d) += t1;                                                              \
        (h) = t1 + bsig0(a) + (((a) & (b)) | ((c) & ((a) | (b))));              \
    } while (0)

// Each line shifts the names by one, because the previous round left its new a in h. After eight
// rounds the names fit again, so calls can follow one another.
#define SHA512_8(i, W)                                           \
    SHA512_R(a, b, c, d, e, f, g, h, kK[(i) + 0], W((i) + 0)); \
    SHA512_R(h, a, b, c, d, e, f, g, kK[(i) + 1], W((i) + 1)); \
    SHA512_R(g, h, a, b, c, d, e, f, kK[(i) + 2], W((i) + 2)); \
    SHA512_R(f, g, h, a, b, c, d, e, kK[(i) + 3], W((i) + 3)); \
    SHA512_R(e, f, g, h, a, b, c, d, kK[(i) + 4], W((i) + 4)); \
    SHA512_R(d, e, f, g, h, a, b, c, kK[(i) + 5], W((i) + 5)); \
    SHA512_R(c, d, e, f, g, h, a, b, kK[(i) + 6], W((i) + 6)); \
    SHA512_R(b, c, d, e, f, g, h, a, kK[(i) + 7], W((i) + 7))

[[gnu::always_inline]] inline void sha512_blocks_body(
    uint64_t st[8], const uint8_t* p, size_t blocks) {
    uint64_t a = st[0], b = st[1], c = st[2], d = st[3], e = st[4], f = st[5], g = st[6], h = st[7];
    for (; blocks > 0; --blocks, p += 128) {
        digest_endian::prefetch_ahead(p, kPrefetch);
        // A block is 128 bytes long, so a second prefetch covers its other 64 bytes.
        digest_endian::prefetch_ahead(p, kPrefetch + 64);
        uint64_t w[16];
        for (int i = 0; i < 16; ++i) w[i] = load_be<uint64_t>(p + 8 * i);
        SHA512_8(0, SHA512_W0);
        SHA512_8(8, SHA512_W0);
        // Words 0 to 15 come straight from the block; from round 16 on they must be expanded.
        SHA512_8(16, SHA512_WX);
        SHA512_8(24, SHA512_WX);
        SHA512_8(32, SHA512_WX);
        SHA512_8(40, SHA512_WX);
        SHA512_8(48, SHA512_WX);
        SHA512_8(56, SHA512_WX);
        SHA512_8(64, SHA512_WX);
        SHA512_8(72, SHA512_WX);
        // Adds the block's result to the chaining state and reloads the working variables from the
        // sum, ready for the next block.
        a = st[0] += a;
        b = st[1] += b;
        c = st[2] += c;
        d = st[3] += d;
        e = st[4] += e;
        f = st[5] += f;
        g = st[6] += g;
        h = st[7] += h;
    }
}

#undef SHA512_WX
#undef SHA512_W0
#undef SHA512_R
#undef SHA512_8

void sha512_blocks(uint64_t st[8], const uint8_t* p, size_t blocks) {
    digest_block::blocks_dispatch<uint64_t, sha512_blocks_body>(st, p, blocks);
}

// Adds len bytes to the 128-bit bit count. The shift by 3 loses the top three bits of len, which
// the shift by 61 puts into the high word: a len of 2^61 adds 0 to the low word and 1 to the high.
// A low word that ends up smaller than before has wrapped and carries one.
void add_bits(pl_sha512_ctx_t* ctx, size_t len) {
    const uint64_t lo = ctx->count[0];
    ctx->count[0] += uint64_t{len} << 3;
    if (ctx->count[0] < lo) ++ctx->count[1];
    ctx->count[1] += uint64_t{len} >> 61;
}

// The block function on the context's state.
auto blocks_of(pl_sha512_ctx_t* ctx) {
    return [st = ctx->state](const uint8_t* p, size_t blocks) { sha512_blocks(st, p, blocks); };
}

}  // namespace

void pl_sha512_init(pl_sha512_ctx_t* ctx) {
    if (ctx == nullptr) return;
    memcpy(ctx->state, kInit, sizeof(kInit));
    ctx->count[0] = 0;
    ctx->count[1] = 0;
    memset(ctx->buffer, 0, sizeof(ctx->buffer));
}

void pl_sha512_update(pl_sha512_ctx_t* ctx, const void* data, size_t len) {
    if (len == 0) return;
    // Must be read before add_bits moves the count. The low word is enough, since 1024 bits divide
    // 2^64: a count of 1600 bits is 200 bytes, so 72 are waiting.
    const size_t fill = (ctx->count[0] >> 3) & 127;
    add_bits(ctx, len);
    digest_block::absorb<128>(ctx->buffer, fill, static_cast<const uint8_t*>(data), len, blocks_of(ctx));
}

void pl_sha512_final(pl_sha512_ctx_t* ctx, uint8_t digest[PL_SHA512_DIGEST_SIZE]) {
    if (digest == nullptr) return;
    // The count is already in bits and goes in high word first, filling the 16-byte length field.
    digest_block::pad<128, 16, std::endian::big>(ctx->buffer, (ctx->count[0] >> 3) & 127, ctx->count[1],
                                                 ctx->count[0], blocks_of(ctx));
    for (int i = 0; i < 8; ++i) store_be<uint64_t>(digest + 8 * i, ctx->state[i]);
    // Comes after the digest is written, and leaves zeros in the state rather than kInit.
    memset(ctx, 0, sizeof(*ctx));
}

void pl_sha512(const void* data, size_t len, uint8_t digest[PL_SHA512_DIGEST_SIZE]) {
    pl_sha512_ctx_t ctx;
    pl_sha512_init(&ctx);
    pl_sha512_update(&ctx, data, len);
    pl_sha512_final(&ctx, digest);
}

// The required size is exact: 10 numbers of up to 16 digits, 128 of up to 2, 137 commas and the
// NUL make 554.
int pl_sha512_get_ctx(const pl_sha512_ctx_t* ctx, char* out, size_t out_size) {
    return digest_text::put_state_count_buffer(ctx, out, out_size, PL_SHA512_CTX_TEXT_SIZE);
}

int pl_sha512_set_ctx(pl_sha512_ctx_t* ctx, const char* text) {
    if (ctx == nullptr) return -1;
    if (!digest_text::take_state_count_buffer(ctx, text, PL_SHA512_CTX_NUMBERS)) {
        log_debug("sha512 saved state refused\n");
        return -1;
    }
    return 0;
}
