// SHA-256: portable block function and one on the x86 SHA extensions,
// chosen per update.
#include "libpal/hash/pl_sha256.h"

#include <bit>
#include <cstring>

#include "libpal/hash/digest_block.h"
#include "libpal/hash/digest_endian.h"
#include "libpal/hash/digest_text.h"
#include "libpal/hash/pl_digest_hw.h"

#ifdef PL_DIGEST_X86
#include <immintrin.h>
#endif

#define LOG_TAG "pal"
#include "liblog/liblog.h"

namespace {

using digest_endian::kPrefetch;
using digest_endian::load_be;
using digest_endian::store_be;

// Start values of the eight state words a to h, in the order in which they are stored and later
// written to the digest.
constexpr uint32_t kInit[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                               0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// The 16-byte alignment is required by the SHA extension path, which reads four constants at a
// time with the aligned load _mm_load_si128; that load faults on an unaligned address.
alignas(16) constexpr uint32_t kK[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// The two bsig functions mix state words (a and e) in each round; the two ssig functions mix
// message words in the schedule.
inline uint32_t bsig0(uint32_t x) { return std::rotr(x, 2) ^ std::rotr(x, 13) ^ std::rotr(x, 22); }
inline uint32_t bsig1(uint32_t x) { return std::rotr(x, 6) ^ std::rotr(x, 11) ^ std::rotr(x, 25); }
// The last term is a shift, not a rotate: its low bits drop out.
inline uint32_t ssig0(uint32_t x) { return std::rotr(x, 7) ^ std::rotr(x, 18) ^ (x >> 3); }
inline uint32_t ssig1(uint32_t x) { return std::rotr(x, 17) ^ std::rotr(x, 19) ^ (x >> 10); }

// Message word i of the rolling 16-word schedule, computed in place from
// round 16 on.
#define SHA256_WX(i) \
    (w[(i) & 15] += ssig1(w[((i) + 14) & 15]) + w[((i) + 9) & 15] + ssig0(w[((i) + 1) & 15]))

// Only d and h change; the other moves of the round are done by turning the argument list. t1 must
// be complete before h is overwritten, since it contains the old h. The argument wi appears
// exactly once because SHA256_WX changes w each time it is evaluated.
#define SHA256_R(a, b, c, d, e, f, g, h, k, wi)                                 \
    do {                                                                        \
        const uint32_t t1 = (h) + bsig1(e) + ((g) ^ ((e) & ((f) ^ (g)))) + (k) + (wi); \
        (d) += t1;                                                              \
        (h) = t1 + bsig0(a) + (((a) & (b)) | ((c) & ((a) | (b))));              \
    } while (0)

// Eight rounds, the eight variables turning one place each round.
#define SHA256_8(i, W)                                           \
    SHA256_R(a, b, c, d, e, f, g, h, kK[(i) + 0], W((i) + 0)); \
    SHA256_R(h, a, b, c, d, e, f, g, kK[(i) + 1], W((i) + 1)); \
    SHA256_R(g, h, a, b, c, d, e, f, kK[(i) + 2], W((i) + 2)); \
    SHA256_R(f, g, h, a, b, c, d, e, kK[(i) + 3], W((i) + 3)); \
    SHA256_R(e, f, g, h, a, b, c, d, kK[(i) + 4], W((i) + 4)); \
    SHA256_R(d, e, f, g, h, a, b, c, kK[(i) + 5], W((i) + 5)); \
    SHA256_R(c, d, e, f, g, h, a, b, kK[(i) + 6], W((i) + 6)); \
    SHA256_R(b, c, d, e, f, g, h, a, kK[(i) + 7], W((i) + 7))

// For the first 16 rounds, where the words are used as loaded; it has the same shape as SHA256_WX
// so that SHA256_8 can take either.
#define SHA256_W0(i) w[i]

// Inlined into its callers so that the same source can be compiled for the baseline and for
// BMI1/BMI2.
[[gnu::always_inline]] inline void sha256_blocks_body(
    uint32_t st[8], const uint8_t* p, size_t blocks) {
    uint32_t a = st[0], b = st[1], c = st[2], d = st[3], e = st[4], f = st[5], g = st[6], h = st[7];
    for (; blocks > 0; --blocks, p += 64) {
        digest_endian::prefetch_ahead(p, kPrefetch);
        uint32_t w[16];
        // Words are big-endian: the bytes 01 02 03 04 give 0x01020304.
        for (int i = 0; i < 16; ++i) w[i] = load_be<uint32_t>(p + 4 * i);
        // After eight rounds each variable is back under its own name, so every call can use the
        // same argument order.
        SHA256_8(0, SHA256_W0);
        SHA256_8(8, SHA256_W0);
        // From here the words are computed in place. Round 16 adds ssig1(w[14]) + w[9] +
        // ssig0(w[1]) to w[0], whose old value is the remaining term of the sum.
        SHA256_8(16, SHA256_WX);
        SHA256_8(24, SHA256_WX);
        SHA256_8(32, SHA256_WX);
        SHA256_8(40, SHA256_WX);
        SHA256_8(48, SHA256_WX);
        SHA256_8(56, SHA256_WX);
        // Adds the block's result into st and reloads the local from the sum, so st itself holds
        // the starting values during the rounds and no separate copies are needed.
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

#undef SHA256_WX
#undef SHA256_W0
#undef SHA256_R
#undef SHA256_8

#ifdef PL_DIGEST_X86

// Four rounds on the SHA extensions from group 3 on: mc holds the message
// words of this group, mp those of the group before; mn gets the words of the
// next group and mp is prepared for the group after three.
#define SHA256_NI_4(g, mc, mp, mn)                                                               \
    msg = _mm_add_epi32(mc, _mm_load_si128(reinterpret_cast<const __m128i*>(kK + 4 * (g)))); \
    s1 = _mm_sha256rnds2_epu32(s1, s0, msg);                                                     \
    mn = _mm_sha256msg2_epu32(_mm_add_epi32(mn, _mm_alignr_epi8(mc, mp, 4)), mc);               \
    s0 = _mm_sha256rnds2_epu32(s0, s1, _mm_shuffle_epi32(msg, 0x0e));                            \
    mp = _mm_sha256msg1_epu32(mp, mc)

__attribute__((target("sha,sse4.1,ssse3"))) void sha256_blocks_ni(uint32_t st[8], const uint8_t* p,
                                                                   size_t blocks) {
    // Reverses the bytes inside each word but keeps the order of the words, so the first word lies
    // in the lowest lane. The SHA-1 mask reverses the words as well.
    const __m128i mask = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
    // The round instruction wants the state as ABEF and CDGH, not as it lies in memory, so these
    // four steps regroup it once before the loop.
    __m128i tmp = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(st)), 0xb1);  // CDAB
    __m128i s1 = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(st + 4)), 0x1b);  // EFGH
    // Has to come before the blend below, which overwrites the EFGH that is read here.
    __m128i s0 = _mm_alignr_epi8(tmp, s1, 8);     // ABEF
    s1 = _mm_blend_epi16(s1, tmp, 0xf0);          // CDGH
    __m128i msg;
    for (; blocks > 0; --blocks, p += 64) {
        digest_endian::prefetch_ahead(p, kPrefetch);
        const __m128i s0_save = s0;
        const __m128i s1_save = s1;
        __m128i m0 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), mask);
        __m128i m1 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)), mask);
        __m128i m2 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)), mask);
        __m128i m3 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48)), mask);

        // Rounds 0-11.
        msg = _mm_add_epi32(m0, _mm_load_si128(reinterpret_cast<const __m128i*>(kK)));
        // One instruction does two rounds with the two lower lanes of msg and returns the new
        // ABEF. The old ABEF then serves as CDGH, which is why s0 and s1 swap roles from one call
        // to the next.
        s1 = _mm_sha256rnds2_epu32(s1, s0, msg);
        // 0x0e brings the two upper lanes of msg down for the second pair of rounds.
        s0 = _mm_sha256rnds2_epu32(s0, s1, _mm_shuffle_epi32(msg, 0x0e));
        msg = _mm_add_epi32(m1, _mm_load_si128(reinterpret_cast<const __m128i*>(kK + 4)));
        s1 = _mm_sha256rnds2_epu32(s1, s0, msg);
        s0 = _mm_sha256rnds2_epu32(s0, s1, _mm_shuffle_epi32(msg, 0x0e));
        // Begins words 16 to 19 by adding the ssig0 terms to m0. Group 3 completes them by adding
        // words 9 to 12, which it cuts out of m2 and m3 with alignr, and then the ssig1 terms
        // through msg2.
        m0 = _mm_sha256msg1_epu32(m0, m1);
        msg = _mm_add_epi32(m2, _mm_load_si128(reinterpret_cast<const __m128i*>(kK + 8)));
        s1 = _mm_sha256rnds2_epu32(s1, s0, msg);
        s0 = _mm_sha256rnds2_epu32(s0, s1, _mm_shuffle_epi32(msg, 0x0e));
        m1 = _mm_sha256msg1_epu32(m1, m2);

        // Rounds 12-63.
        SHA256_NI_4(3, m3, m2, m0);
        SHA256_NI_4(4, m0, m3, m1);
        SHA256_NI_4(5, m1, m0, m2);
        SHA256_NI_4(6, m2, m1, m3);
        SHA256_NI_4(7, m3, m2, m0);
        SHA256_NI_4(8, m0, m3, m1);
        SHA256_NI_4(9, m1, m0, m2);
        SHA256_NI_4(10, m2, m1, m3);
        SHA256_NI_4(11, m3, m2, m0);
        SHA256_NI_4(12, m0, m3, m1);
        SHA256_NI_4(13, m1, m0, m2);
        SHA256_NI_4(14, m2, m1, m3);
        SHA256_NI_4(15, m3, m2, m0);

        // Both halves are still in ABEF and CDGH order, as are the saved ones, so they can be
        // added lane by lane and the next block needs no regrouping.
        s0 = _mm_add_epi32(s0, s0_save);
        s1 = _mm_add_epi32(s1, s1_save);
    }
    // Undoes the regrouping from the entry. The blend has to read s1 before alignr replaces it.
    tmp = _mm_shuffle_epi32(s0, 0x1b);                // FEBA
    s1 = _mm_shuffle_epi32(s1, 0xb1);                 // DCHG
    s0 = _mm_blend_epi16(tmp, s1, 0xf0);              // DCBA
    s1 = _mm_alignr_epi8(s1, tmp, 8);                 // HGFE
    _mm_storeu_si128(reinterpret_cast<__m128i*>(st), s0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(st + 4), s1);
}

#undef SHA256_NI_4

#endif  // PL_DIGEST_X86

void sha256_blocks(uint32_t st[8], const uint8_t* p, size_t blocks) {
#ifdef PL_DIGEST_X86
    // Both block functions take and leave st in the same a to h order, so the path may change
    // between two calls in the middle of a message.
    digest_block::blocks_dispatch<uint32_t, sha256_blocks_body, sha256_blocks_ni>(st, p, blocks);
#else
    digest_block::blocks_dispatch<uint32_t, sha256_blocks_body>(st, p, blocks);
#endif
}

}  // namespace

void pl_sha256_init(pl_sha256_ctx_t* ctx) {
    // Unlike in MD5 and SHA-1, this count covers compressed blocks only; bytes still waiting in
    // the buffer are counted in fill until pl_sha256_final adds them.
    ctx->count = 0;
    memcpy(ctx->state, kInit, sizeof(kInit));
    ctx->fill = 0;
}

void pl_sha256_update(pl_sha256_ctx_t* ctx, const void* data, size_t len) {
    // A fill past the buffer never comes from this code or a checked saved
    // state; refuse to write past the buffer all the same.
    if (len == 0 || ctx->fill > 63) return;
    // Counting happens where blocks are compressed, 512 bits each, which keeps count a multiple of
    // 512 until the final call.
    auto blocks = [ctx](const uint8_t* p, size_t n) {
        sha256_blocks(ctx->state, p, n);
        ctx->count += uint64_t{n} * 512;
    };
    // The new fill comes back from absorb. With 60 bytes waiting and 10 added, one block is
    // compressed, count grows by 512 and 6 bytes remain.
    ctx->fill = static_cast<uint32_t>(
        digest_block::absorb<64>(ctx->buffer, ctx->fill, static_cast<const uint8_t*>(data), len, blocks));
}

void pl_sha256_final(pl_sha256_ctx_t* ctx, uint8_t digest[PL_SHA256_DIGEST_SIZE]) {
    if (ctx->fill > 63) return;
    // Must come before the padding, which writes the total length: a 3-byte message has count 0
    // and fill 3, so the length becomes 24 bits.
    ctx->count += uint64_t{ctx->fill} * 8;
    // Uses a plain closure and not the counting one of pl_sha256_update, so padding blocks do not
    // add to count.
    digest_block::pad<64, 8, std::endian::big>(
        ctx->buffer, ctx->fill, 0, ctx->count,
        [st = ctx->state](const uint8_t* p, size_t n) { sha256_blocks(st, p, n); });
    ctx->fill = 0;
    // With a null digest the hash is still finished, and the result stays in ctx->state as words.
    // The context is not cleared here, so a new message needs pl_sha256_init.
    if (digest == nullptr) return;
    for (int i = 0; i < 8; ++i) store_be<uint32_t>(digest + 4 * i, ctx->state[i]);
}

void pl_sha256(const void* data, size_t len, uint8_t digest[PL_SHA256_DIGEST_SIZE]) {
    pl_sha256_ctx_t ctx;
    pl_sha256_init(&ctx);
    pl_sha256_update(&ctx, data, len);
    pl_sha256_final(&ctx, digest);
}

int pl_sha256_get_ctx(const pl_sha256_ctx_t* ctx, char* out, size_t out_size) {
    if (!digest_text::can_write(ctx, out, out_size, PL_SHA256_CTX_TEXT_SIZE)) return -1;
    digest_text::Writer w(out);
    // The order count, state, fill, buffer is the text format: pl_sha256_set_ctx reads the fields
    // in the same order, and a change here has to be made there too.
    w.put(ctx->count);
    for (uint32_t v : ctx->state) w.put(v);
    w.put(ctx->fill);
    w.put_bytes(ctx->buffer, sizeof(ctx->buffer));
    w.finish();
    return 0;
}

int pl_sha256_set_ctx(pl_sha256_ctx_t* ctx, const char* text) {
    if (ctx == nullptr) return -1;
    digest_text::Reader r(text, PL_SHA256_CTX_NUMBERS);
    // Everything is read into a local copy first, so a refused text leaves ctx as it was.
    pl_sha256_ctx_t tmp;
    tmp.count = r.take64();
    for (uint32_t& v : tmp.state) v = r.take32();
    tmp.fill = r.take32();
    r.take_bytes(tmp.buffer, sizeof(tmp.buffer));
    // The reader is asked once, after all 1 + 8 + 1 + 64 = 74 numbers. The other two tests hold
    // the rules of a running hash: fill stays below 64 and count is whole blocks. After 100 bytes
    // the text has count 512 and fill 36; a count of 800 is refused, as 800 & 511 is 288.
    if (!r.ok() || tmp.fill > 63 || (tmp.count & 511) != 0) {
        log_debug("sha256 saved state refused\n");
        return -1;
    }
    *ctx = tmp;
    return 0;
}
