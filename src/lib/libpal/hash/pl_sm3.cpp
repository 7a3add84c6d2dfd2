// SM3: the context keeps a byte count of everything added and the bytes of
// the block not yet compressed.
#include "libpal/hash/pl_sm3.h"

#include <array>
#include <bit>
#include <cstring>

#include "libpal/hash/digest_block.h"
#include "libpal/hash/digest_endian.h"
#include "libpal/hash/digest_text.h"
#include "libpal/hash/pl_digest_hw.h"

// Hashes a byte stream with SM3 and moves a half-finished hash to and from text. pl_sm3_update
// passes non-empty input to pl_sm3_update_imp, which advances the byte count and lets
// digest_block::absorb drive the 64-byte block compression through a callback; pl_sm3_final pads
// through the same callback. The byte count gives both the buffer fill and the length in the
// padding. A context starts with pl_sm3_init or pl_sm3_set_ctx.
#define LOG_TAG "pal"
#include "liblog/liblog.h"

namespace {

using digest_endian::kPrefetch;
using digest_endian::load_be;
using digest_endian::store_be;

constexpr uint32_t kInit[8] = {0x7380166f, 0x4914b2b9, 0x172442d7, 0xda8a0600,
                               0xa96f30bc, 0x163138aa, 0xe38dee4d, 0xb0fb0e4e};

// T_j rotated left by j mod 32, per round.
constexpr std::array<uint32_t, 64> kT = [] {
    std::array<uint32_t, 64> t{};
    // Rotating here, at compile time, spares each round a rotation. The base constant changes at
    // round 16, together with the FF and GG functions.
    for (int j = 0; j < 64; ++j) t[j] = std::rotl(j < 16 ? 0x79cc4519u : 0x7a879d8au, j % 32);
    return t;
}();

inline uint32_t p0(uint32_t x) { return x ^ std::rotl(x, 9) ^ std::rotl(x, 17); }
inline uint32_t p1(uint32_t x) { return x ^ std::rotl(x, 15) ^ std::rotl(x, 23); }

// Expanded word j + 4 of the rolling 16-word schedule, made in place of word
// j - 12 (no longer needed).
#define SM3_WX(j)                                                                          \
    (w[((j) + 4) & 15] =                                                                   \
         p1(w[((j) + 4) & 15] ^ w[((j) + 11) & 15] ^ std::rotl(w[((j) + 1) & 15], 15)) ^ \
         std::rotl(w[((j) + 7) & 15], 7) ^ w[((j) + 14) & 15])
// For rounds 0 to 11, where word j + 4 is at most word 15 and so already loaded from the block.
#define SM3_W0(j) w[((j) + 4) & 15]

#define SM3_FF0(x, y, z) ((x) ^ (y) ^ (z))
// Majority of the three bits, written with one operation fewer than the three-product form.
#define SM3_FF1(x, y, z) (((x) & (y)) | ((z) & ((x) | (y))))
#define SM3_GG0(x, y, z) ((x) ^ (y) ^ (z))
// Picks y where x has a 1 bit and z where it has a 0, without needing the complement of x.
#define SM3_GG1(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))

// One round. The roles turn instead of the values: the new A is written into
// D and the new E into H, B and F are rotated in place.
#define SM3_R(a, b, c, d, e, f, g, h, j, FF, GG, WNEXT)               \
    do {                                                              \
        const uint32_t a12 = std::rotl(a, 12);                        \
        const uint32_t ss1 = std::rotl(a12 + (e) + kT[j], 7);         \
        const uint32_t wj = w[(j) & 15];                              \
        const uint32_t wj4 = WNEXT(j);                                \
        const uint32_t tt1 = FF(a, b, c) + (d) + (ss1 ^ a12) + (wj ^ wj4); \
        const uint32_t tt2 = GG(e, f, g) + (h) + ss1 + wj;            \
        (b) = std::rotl(b, 9);                                        \
        (d) = tt1;                                                    \
        (f) = std::rotl(f, 19);                                       \
        (h) = p0(tt2);                                                \
    } while (0)

// Four rounds bring each name back to its own role, because a to d and e to h turn as two separate
// groups of four.
#define SM3_4(j, FF, GG, WNEXT)                                  \
    SM3_R(a, b, c, d, e, f, g, h, (j) + 0, FF, GG, WNEXT);       \
    SM3_R(d, a, b, c, h, e, f, g, (j) + 1, FF, GG, WNEXT);       \
    SM3_R(c, d, a, b, g, h, e, f, (j) + 2, FF, GG, WNEXT);       \
    SM3_R(b, c, d, a, f, g, h, e, (j) + 3, FF, GG, WNEXT)

[[gnu::always_inline]] inline void sm3_blocks_body(
    uint32_t st[8], const uint8_t* p, size_t blocks) {
    uint32_t a = st[0], b = st[1], c = st[2], d = st[3], e = st[4], f = st[5], g = st[6], h = st[7];
    for (; blocks > 0; --blocks, p += 64) {
        digest_endian::prefetch_ahead(p, kPrefetch);
        uint32_t w[16];
        for (int i = 0; i < 16; ++i) w[i] = load_be<uint32_t>(p + 4 * i);
        SM3_4(0, SM3_FF0, SM3_GG0, SM3_W0);
        SM3_4(4, SM3_FF0, SM3_GG0, SM3_W0);
        SM3_4(8, SM3_FF0, SM3_GG0, SM3_W0);
        // Expansion starts at round 12, four rounds before the switch to FF1 and GG1, because a
        // round also needs word j + 4. Round 12 makes word 16 in w[0] from w[0], w[7], w[13], w[3]
        // and w[10].
        SM3_4(12, SM3_FF0, SM3_GG0, SM3_WX);
        SM3_4(16, SM3_FF1, SM3_GG1, SM3_WX);
        SM3_4(20, SM3_FF1, SM3_GG1, SM3_WX);
        SM3_4(24, SM3_FF1, SM3_GG1, SM3_WX);
        SM3_4(28, SM3_FF1, SM3_GG1, SM3_WX);
        SM3_4(32, SM3_FF1, SM3_GG1, SM3_WX);
        SM3_4(36, SM3_FF1, SM3_GG1, SM3_WX);
        SM3_4(40, SM3_FF1, SM3_GG1, SM3_WX);
        SM3_4(44, SM3_FF1, SM3_GG1, SM3_WX);
        SM3_4(48, SM3_FF1, SM3_GG1, SM3_WX);
        SM3_4(52, SM3_FF1, SM3_GG1, SM3_WX);
        SM3_4(56, SM3_FF1, SM3_GG1, SM3_WX);
        SM3_4(60, SM3_FF1, SM3_GG1, SM3_WX);
        // The block's result is combined with the old state by XOR, not by addition as in SHA-512,
        // and the variables are reloaded for the next block.
        a = st[0] ^= a;
        b = st[1] ^= b;
        c = st[2] ^= c;
        d = st[3] ^= d;
        e = st[4] ^= e;
        f = st[5] ^= f;
        g = st[6] ^= g;
        h = st[7] ^= h;
    }
}

void sm3_blocks(uint32_t st[8], const uint8_t* p, size_t blocks) {
    digest_block::blocks_dispatch<uint32_t, sm3_blocks_body>(st, p, blocks);
}

#undef SM3_WX
#undef SM3_W0
#undef SM3_FF0
#undef SM3_FF1
#undef SM3_GG0
#undef SM3_GG1
#undef SM3_R
#undef SM3_4

// The block function on the context's state.
auto blocks_of(pl_sm3_ctx_t* ctx) {
    // Captures a pointer to the state array, not a copy, so compression changes the context
    // itself, which must outlive the callback.
    return [st = ctx->state](const uint8_t* p, size_t blocks) { sm3_blocks(st, p, blocks); };
}

}  // namespace

void pl_sm3_init(pl_sm3_ctx_t* ctx) {
    // Both words need zeroing: the low one gives the buffer fill, and the two together give the
    // message length.
    ctx->count[0] = 0;
    ctx->count[1] = 0;
    memcpy(ctx->state, kInit, sizeof(kInit));
}

void pl_sm3_update(pl_sm3_ctx_t* ctx, const void* data, size_t len) {
    // Neither ctx nor data is touched for a zero length, so data may then be null.
    if (len == 0) return;
    pl_sm3_update_imp(ctx, static_cast<const uint8_t*>(data), len);
}

void pl_sm3_update_imp(pl_sm3_ctx_t* ctx, const uint8_t* p, size_t len) {
    // Taken before count_add, which would otherwise shift the place where the new bytes go. The
    // low word is enough because 64 divides 2^32: after 100 bytes, 36 are waiting.
    const size_t fill = ctx->count[0] & 63;
    digest_block::count_add(ctx->count, len);
    digest_block::absorb<64>(ctx->buffer, fill, p, len, blocks_of(ctx));
}

void pl_sm3_final(pl_sm3_ctx_t* ctx, uint8_t digest[PL_SM3_DIGEST_SIZE]) {
    // The count is in bytes, so it is shifted to bits for the 8-byte length field: a 3-byte
    // message gives 24. The high half passed to pad is 0 because the field has no room for one.
    digest_block::pad<64, 8, std::endian::big>(ctx->buffer, ctx->count[0] & 63, 0,
                                               digest_block::count_get(ctx->count) << 3, blocks_of(ctx));
    for (int i = 0; i < 8; ++i) store_be<uint32_t>(digest + 4 * i, ctx->state[i]);
}

void pl_sm3(const void* data, size_t len, uint8_t digest[PL_SM3_DIGEST_SIZE]) {
    pl_sm3_ctx_t ctx;
    pl_sm3_init(&ctx);
    pl_sm3_update(&ctx, data, len);
    pl_sm3_final(&ctx, digest);
}

int pl_sm3_get_ctx(const pl_sm3_ctx_t* ctx, char* out, size_t out_size) {
    // Checked before the writer exists, so a refusal leaves out untouched. The size is 10 numbers
    // of up to 8 digits, 64 of up to 2, 73 commas and the NUL: 282.
    if (!digest_text::can_write(ctx, out, out_size, PL_SM3_CTX_TEXT_SIZE)) return -1;
    digest_text::Writer w(out);
    w.put(ctx->count[0]);
    w.put(ctx->count[1]);
    for (uint32_t v : ctx->state) w.put(v);
    w.put_bytes(ctx->buffer, sizeof(ctx->buffer));
    w.finish();
    return 0;
}

int pl_sm3_set_ctx(pl_sm3_ctx_t* ctx, const char* text) {
    if (ctx == nullptr) return -1;
    digest_text::Reader r(text, PL_SM3_CTX_NUMBERS);
    // Read into a temporary so that a refused text cannot leave ctx half replaced. The fields must
    // be taken in the order pl_sm3_get_ctx puts them.
    pl_sm3_ctx_t tmp;
    tmp.count[0] = r.take32();
    tmp.count[1] = r.take32();
    for (uint32_t& v : tmp.state) v = r.take32();
    r.take_bytes(tmp.buffer, sizeof(tmp.buffer));
    // One check after all the reads covers the whole text. No byte count needs refusing, since
    // masking with 63 keeps the fill within the buffer.
    if (!r.ok()) {
        log_debug("sm3 saved state refused\n");
        return -1;
    }
    *ctx = tmp;
    return 0;
}
