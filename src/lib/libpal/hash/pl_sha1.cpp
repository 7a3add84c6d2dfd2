// SHA-1: portable block function and one on the x86 SHA extensions, chosen
// per update. The context keeps a bit count of everything added and the
// bytes of the block not yet compressed.
#include "libpal/hash/pl_sha1.h"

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

// The first four words equal those of MD5; SHA-1 adds a fifth.
constexpr uint32_t kInit[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};

// Message word i of the rolling 16-word schedule; from round 16 on it is
// computed in place.
#define SHA1_W(i)                                                                       \
    (w[(i) & 15] = std::rotl(w[((i) + 13) & 15] ^ w[((i) + 8) & 15] ^ w[((i) + 2) & 15] ^ \
                                 w[(i) & 15],                                              \
                             1))

// For rounds 0 to 15, whose words come straight from the block. The bit expression is a choice:
// where b has a 1 the bit of c is taken, where it has a 0 that of d.
#define SHA1_R0(a, b, c, d, e, i)                                              \
    e += ((d) ^ ((b) & ((c) ^ (d)))) + w[i] + 0x5a827999 + std::rotl(a, 5); \
    b = std::rotl(b, 30)
// Same function and constant as SHA1_R0, but the word comes from the schedule. SHA1_W writes to w,
// so it must be expanded exactly once per round.
#define SHA1_R1(a, b, c, d, e, i)                                                 \
    e += ((d) ^ ((b) & ((c) ^ (d)))) + SHA1_W(i) + 0x5a827999 + std::rotl(a, 5); \
    b = std::rotl(b, 30)
#define SHA1_R2(a, b, c, d, e, i)                                     \
    e += ((b) ^ (c) ^ (d)) + SHA1_W(i) + 0x6ed9eba1 + std::rotl(a, 5); \
    b = std::rotl(b, 30)
// The majority function: a result bit is 1 when at least two of b, c and d have it set.
#define SHA1_R3(a, b, c, d, e, i)                                                          \
    e += ((((b) | (c)) & (d)) | ((b) & (c))) + SHA1_W(i) + 0x8f1bbcdc + std::rotl(a, 5); \
    b = std::rotl(b, 30)
// Differs from SHA1_R2 in the constant alone.
#define SHA1_R4(a, b, c, d, e, i)                                     \
    e += ((b) ^ (c) ^ (d)) + SHA1_W(i) + 0xca62c1d6 + std::rotl(a, 5); \
    b = std::rotl(b, 30)

// Five rounds of one kind, the five variables turning one place each round.
#define SHA1_5(R, i)               \
    R(a, b, c, d, e, (i) + 0);     \
    R(e, a, b, c, d, (i) + 1);     \
    R(d, e, a, b, c, (i) + 2);     \
    R(c, d, e, a, b, (i) + 3);     \
    R(b, c, d, e, a, (i) + 4)

// One body serves more than one build: being always inlined, it is compiled with the target
// options of the function it lands in, such as one for BMI1/BMI2.
[[gnu::always_inline]] inline void sha1_blocks_body(
    uint32_t st[5], const uint8_t* p, size_t blocks) {
    uint32_t a = st[0], b = st[1], c = st[2], d = st[3], e = st[4];
    for (; blocks > 0; --blocks, p += 64) {
        digest_endian::prefetch_ahead(p, kPrefetch);
        // Sixteen words are enough for 80 rounds, because a new word depends on none older than 16
        // rounds and can take the place of that oldest one.
        uint32_t w[16];
        for (int i = 0; i < 16; ++i) w[i] = load_be<uint32_t>(p + 4 * i);
        const uint32_t a0 = a, b0 = b, c0 = c, d0 = d, e0 = e;
        SHA1_5(SHA1_R0, 0);
        SHA1_5(SHA1_R0, 5);
        SHA1_5(SHA1_R0, 10);
        // This group of five is written out because it mixes two kinds: round 15 uses the last
        // word of the block, round 16 the first computed one.
        SHA1_R0(a, b, c, d, e, 15);
        // Round 16 replaces w[0] with w[13] ^ w[8] ^ w[2] ^ w[0], rotated left by 1.
        SHA1_R1(e, a, b, c, d, 16);
        SHA1_R1(d, e, a, b, c, 17);
        SHA1_R1(c, d, e, a, b, 18);
        SHA1_R1(b, c, d, e, a, 19);
        SHA1_5(SHA1_R2, 20);
        SHA1_5(SHA1_R2, 25);
        SHA1_5(SHA1_R2, 30);
        SHA1_5(SHA1_R2, 35);
        SHA1_5(SHA1_R3, 40);
        SHA1_5(SHA1_R3, 45);
        SHA1_5(SHA1_R3, 50);
        SHA1_5(SHA1_R3, 55);
        SHA1_5(SHA1_R4, 60);
        SHA1_5(SHA1_R4, 65);
        SHA1_5(SHA1_R4, 70);
        SHA1_5(SHA1_R4, 75);
        // After 80 rounds, a multiple of five, the names are back in their places, so each sum
        // meets its own starting value.
        a += a0;
        b += b0;
        c += c0;
        d += d0;
        e += e0;
    }
    st[0] = a;
    st[1] = b;
    st[2] = c;
    st[3] = d;
    st[4] = e;
}

#undef SHA1_W
#undef SHA1_R0
#undef SHA1_R1
#undef SHA1_R2
#undef SHA1_R3
#undef SHA1_R4
#undef SHA1_5

#ifdef PL_DIGEST_X86

// Four rounds on the SHA extensions from group 3 on: mc holds the message
// words of this group; m1 gets the words of the next group, m3 and m2 are
// prepared for the groups after it. E registers alternate between groups.
#define SHA1_NI_4(en, eo, mc, m1, m2, m3, f)  \
    en = _mm_sha1nexte_epu32(en, mc);         \
    eo = abcd;                                \
    m1 = _mm_sha1msg2_epu32(m1, mc);          \
    abcd = _mm_sha1rnds4_epu32(abcd, en, f);  \
    m3 = _mm_sha1msg1_epu32(m3, mc);          \
    m2 = _mm_xor_si128(m2, mc)

// May run only on a processor with all three extensions; detect() sets PL_DIGEST_HW_SHA on that
// same condition.
__attribute__((target("sha,sse4.1,ssse3"))) void sha1_blocks_ni(uint32_t st[5], const uint8_t* p,
                                                                 size_t blocks) {
    // Reverses all 16 bytes. That makes each word big-endian and also puts the first word in the
    // top lane, where the SHA-1 instructions expect it.
    const __m128i mask = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    // 0x1b reverses the four lanes, so a, first in memory, ends up in the top one.
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(st)), 0x1b);
    // E is kept in the top lane, and the lower lanes stay zero so that adding the message words
    // leaves those words unchanged.
    __m128i e0 = _mm_set_epi32(static_cast<int>(st[4]), 0, 0, 0);
    __m128i e1;
    for (; blocks > 0; --blocks, p += 64) {
        digest_endian::prefetch_ahead(p, kPrefetch);
        const __m128i abcd_save = abcd;
        // Saved before the first group adds message words to e0; the end of the block needs the
        // bare E.
        const __m128i e0_save = e0;
        __m128i m0 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), mask);
        __m128i m1 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)), mask);
        __m128i m2 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)), mask);
        __m128i m3 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48)), mask);

        // Rounds 0-11.
        e0 = _mm_add_epi32(e0, m0);
        // abcd is copied before its four rounds because its a, rotated left by 30, is the E of the
        // next group; sha1nexte does that rotation and adds the message words. The first group
        // uses a plain add instead, since e0 already holds the finished E.
        e1 = abcd;
        abcd = _mm_sha1rnds4_epu32(abcd, e0, 0);
        e1 = _mm_sha1nexte_epu32(e1, m1);
        e0 = abcd;
        abcd = _mm_sha1rnds4_epu32(abcd, e1, 0);
        // The next four schedule words are built in place over several groups: m0 becomes words 16
        // to 19 through msg1 with m1 here, an XOR with m2, and msg2 with m3.
        m0 = _mm_sha1msg1_epu32(m0, m1);
        e0 = _mm_sha1nexte_epu32(e0, m2);
        e1 = abcd;
        abcd = _mm_sha1rnds4_epu32(abcd, e0, 0);
        m1 = _mm_sha1msg1_epu32(m1, m2);
        m0 = _mm_xor_si128(m0, m2);

        // Rounds 12-79.
        SHA1_NI_4(e1, e0, m3, m0, m1, m2, 0);
        SHA1_NI_4(e0, e1, m0, m1, m2, m3, 0);
        SHA1_NI_4(e1, e0, m1, m2, m3, m0, 1);
        SHA1_NI_4(e0, e1, m2, m3, m0, m1, 1);
        SHA1_NI_4(e1, e0, m3, m0, m1, m2, 1);
        SHA1_NI_4(e0, e1, m0, m1, m2, m3, 1);
        SHA1_NI_4(e1, e0, m1, m2, m3, m0, 1);
        SHA1_NI_4(e0, e1, m2, m3, m0, m1, 2);
        SHA1_NI_4(e1, e0, m3, m0, m1, m2, 2);
        SHA1_NI_4(e0, e1, m0, m1, m2, m3, 2);
        SHA1_NI_4(e1, e0, m1, m2, m3, m0, 2);
        SHA1_NI_4(e0, e1, m2, m3, m0, m1, 2);
        SHA1_NI_4(e1, e0, m3, m0, m1, m2, 3);
        SHA1_NI_4(e0, e1, m0, m1, m2, m3, 3);
        SHA1_NI_4(e1, e0, m1, m2, m3, m0, 3);
        SHA1_NI_4(e0, e1, m2, m3, m0, m1, 3);
        // The last group, rounds 76 to 79, is written out because no further message words have to
        // be prepared.
        e1 = _mm_sha1nexte_epu32(e1, m3);
        e0 = abcd;
        abcd = _mm_sha1rnds4_epu32(abcd, e1, 3);

        // e0 holds abcd from before the last four rounds, so sha1nexte rotates its a into the
        // final E and adds the saved E in one step.
        e0 = _mm_sha1nexte_epu32(e0, e0_save);
        abcd = _mm_add_epi32(abcd, abcd_save);
    }
    // The lanes are turned back to memory order, a first; between blocks they stay in register
    // order.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(st), _mm_shuffle_epi32(abcd, 0x1b));
    st[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}

#undef SHA1_NI_4

#endif  // PL_DIGEST_X86

void sha1_blocks(uint32_t st[5], const uint8_t* p, size_t blocks) {
#ifdef PL_DIGEST_X86
    // The SHA extension path is named only where it is compiled; other processors get the portable
    // body alone.
    digest_block::blocks_dispatch<uint32_t, sha1_blocks_body, sha1_blocks_ni>(st, p, blocks);
#else
    digest_block::blocks_dispatch<uint32_t, sha1_blocks_body>(st, p, blocks);
#endif
}

// The block function on the context's state.
auto blocks_of(pl_sha1_ctx_t* ctx) {
    // Captures the address of the state, so blocks compressed through the closure change the
    // context directly.
    return [st = ctx->state](const uint8_t* p, size_t blocks) { sha1_blocks(st, p, blocks); };
}

}  // namespace

void pl_sha1_init(pl_sha1_ctx_t* ctx) {
    memcpy(ctx->state, kInit, sizeof(kInit));
    ctx->count[0] = 0;
    ctx->count[1] = 0;
}

void pl_sha1_update(pl_sha1_ctx_t* ctx, const void* data, size_t len) {
    if (len == 0) return;
    // Read before count_add moves the count on. After 70 bytes the count is 560 bits, giving 70 &
    // 63 = 6 bytes waiting in the buffer.
    const size_t fill = (ctx->count[0] >> 3) & 63;
    digest_block::count_add(ctx->count, uint64_t{len} << 3);
    digest_block::absorb<64>(ctx->buffer, fill, static_cast<const uint8_t*>(data), len, blocks_of(ctx));
}

void pl_sha1_final(pl_sha1_ctx_t* ctx, uint8_t digest[PL_SHA1_DIGEST_SIZE]) {
    // Unlike MD5, the 8 length bytes are big-endian. The count is passed as it stands before
    // padding, so the padding is not part of the length.
    digest_block::pad<64, 8, std::endian::big>(ctx->buffer, (ctx->count[0] >> 3) & 63, 0,
                                               digest_block::count_get(ctx->count), blocks_of(ctx));
    for (int i = 0; i < 5; ++i) store_be<uint32_t>(digest + 4 * i, ctx->state[i]);
    // The state is zero from here on, so another hash has to begin with pl_sha1_init.
    memset(ctx, 0, sizeof(*ctx));
}

// Length 0 is valid: the update returns at once and the final call pads an empty block, giving the
// digest of the empty input.
void pl_sha1(const void* data, size_t len, uint8_t digest[PL_SHA1_DIGEST_SIZE]) {
    pl_sha1_ctx_t ctx;
    pl_sha1_init(&ctx);
    pl_sha1_update(&ctx, data, len);
    pl_sha1_final(&ctx, digest);
}

int pl_sha1_get_ctx(const pl_sha1_ctx_t* ctx, char* out, size_t out_size) {
    // The limit follows from the fields: 7 words of up to 8 digits, 64 bytes of up to 2, 70 commas
    // and the NUL make 56 + 128 + 70 + 1 = 255.
    return digest_text::put_state_count_buffer(ctx, out, out_size, PL_SHA1_CTX_TEXT_SIZE);
}

int pl_sha1_set_ctx(pl_sha1_ctx_t* ctx, const char* text) {
    if (ctx == nullptr) return -1;
    if (!digest_text::take_state_count_buffer(ctx, text, PL_SHA1_CTX_NUMBERS)) {
        log_debug("sha1 saved state refused\n");
        return -1;
    }
    return 0;
}
