#define LOG_TAG "tag"
#include "libcrypt/crypt_bs2.h"

#include <openssl/evp.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cstring>

#include "liblog/liblog.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/os/os_cpu_mem.h"

// The AES state of one thread: ECB contexts for both directions (OpenSSL's
// own XTS refuses equal key halves) and the scratch of one chunk's tweaks.
struct cipher_bs_lane {
    EVP_CIPHER_CTX* enc;
    EVP_CIPHER_CTX* dec;
    uint8_t* tweaks;  // kChunkUnits tweak blocks, then kChunkUnits * 32 block tweaks
};

namespace {

constexpr uint32_t kBlock = 16;
constexpr uint32_t kBlocksPerUnit = CIPHER_BS_UNIT / kBlock;
constexpr uint32_t kChunkUnits = 32;  // 16 KiB of data per pass
constexpr size_t kScratch = kChunkUnits * kBlock + size_t{kChunkUnits} * CIPHER_BS_UNIT;
constexpr int32_t kWaitMs = 120000;

uint64_t load64(const uint8_t* p) {
    uint64_t v;
    memcpy(&v, p, 8);
    return v;
}

void store64(uint8_t* p, uint64_t v) { memcpy(p, &v, 8); }

bool ecb(EVP_CIPHER_CTX* c, uint8_t* buf, uint32_t len) {
    int out = 0;
    return EVP_CipherUpdate(c, buf, &out, buf, static_cast<int>(len)) == 1 && out == static_cast<int>(len);
}

void xor_blocks(uint8_t* buf, const uint8_t* t, uint32_t len) {
    for (uint32_t i = 0; i < len; i += 8) store64(buf + i, load64(buf + i) ^ load64(t + i));
}

// A 128-bit tweak and its multiplication by the primitive element x
// (little-endian bytes, x^128 = x^7 + x^2 + x + 1).
#if defined(__SSE2__)
using tweak_t = __m128i;
tweak_t tw_load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
void tw_store(uint8_t* p, tweak_t t) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), t); }
tweak_t tw_xor(tweak_t a, tweak_t b) { return _mm_xor_si128(a, b); }
tweak_t tw_mul_x(tweak_t t) {
    // Each 32-bit lane shifts left by one; its top bit moves into the next
    // lane, and the top bit of the last lane comes back as 0x87.
    const __m128i carry = _mm_shuffle_epi32(_mm_srai_epi32(t, 31), _MM_SHUFFLE(2, 1, 0, 3));
    return _mm_xor_si128(_mm_add_epi32(t, t), _mm_and_si128(carry, _mm_set_epi32(1, 1, 1, 0x87)));
}
#else
struct tweak_t {
    uint64_t lo, hi;
};
tweak_t tw_load(const uint8_t* p) { return {load64(p), load64(p + 8)}; }
void tw_store(uint8_t* p, tweak_t t) {
    store64(p, t.lo);
    store64(p + 8, t.hi);
}
tweak_t tw_xor(tweak_t a, tweak_t b) { return {a.lo ^ b.lo, a.hi ^ b.hi}; }
tweak_t tw_mul_x(tweak_t t) { return {t.lo << 1 ^ ((t.hi >> 63) * 0x87), t.hi << 1 | t.lo >> 63}; }
#endif

// Whitens nblk blocks of buf (from data unit number unit on) with their
// tweaks, which stay in the lane's scratch, laid out like the data, for the
// second whitening. A unit's tweak is its number encrypted, multiplied by x
// from block to block; the units' chains run side by side.
bool whiten_first(cipher_bs_lane* lane, uint64_t unit, uint8_t* buf, uint32_t nblk) {
    const uint32_t units = (nblk + kBlocksPerUnit - 1) / kBlocksPerUnit;
    uint8_t* first = lane->tweaks;
    uint8_t* tw = lane->tweaks + kChunkUnits * kBlock;
    for (uint32_t u = 0; u < units; u++) {
        store64(first + u * kBlock, unit + u);  // little-endian on the platforms we build for
        store64(first + u * kBlock + 8, 0);
    }
    if (!ecb(lane->enc, first, units * kBlock)) return false;
    tweak_t t[kChunkUnits];
    for (uint32_t u = 0; u < units; u++) t[u] = tw_load(first + u * kBlock);
    const uint32_t full = nblk / kBlocksPerUnit, rest = nblk % kBlocksPerUnit;
    for (uint32_t b = 0; b < kBlocksPerUnit; b++) {
        const uint32_t n = full + (b < rest ? 1 : 0);
        for (uint32_t u = 0; u < n; u++) {
            const size_t at = (size_t{u} * kBlocksPerUnit + b) * kBlock;
            tw_store(tw + at, t[u]);
            tw_store(buf + at, tw_xor(tw_load(buf + at), t[u]));
            t[u] = tw_mul_x(t[u]);
        }
    }
    return true;
}

// XTS over len bytes from data unit number unit, in place.
bool xts_run(cipher_bs_lane* lane, uint64_t unit, uint8_t* buf, uint32_t len, bool encrypt) {
    static_assert(std::endian::native == std::endian::little);
    EVP_CIPHER_CTX* c = encrypt ? lane->enc : lane->dec;
    const uint8_t* tweaks = lane->tweaks + kChunkUnits * kBlock;
    for (uint32_t blocks = len / kBlock; blocks;) {
        const uint32_t nblk = std::min(blocks, kChunkUnits * kBlocksPerUnit);
        if (!whiten_first(lane, unit, buf, nblk) || !ecb(c, buf, nblk * kBlock)) return false;
        xor_blocks(buf, tweaks, nblk * kBlock);
        buf += nblk * kBlock;
        blocks -= nblk;
        unit += kChunkUnits;
    }
    return true;
}

void run_item(void* arg, bool encrypt) {
    auto* item = static_cast<cipher_bs_item*>(arg);
    item->rc = xts_run(item->lane, item->offset / CIPHER_BS_UNIT, item->buf, item->len, encrypt) ? 0 : -1;
}

// A piece of cipher_bs on the pool: its transform, then its mark in the
// transfer's group (the last use of the context).
void piece_task(void* arg) {
    auto* item = static_cast<cipher_bs_item*>(arg);
    item->task(item);
    thread_pool_group_done(item->ctx->pieces);
}

void free_lane(cipher_bs_lane* lane) {
    EVP_CIPHER_CTX_free(lane->enc);  // wipes the key schedule
    EVP_CIPHER_CTX_free(lane->dec);
    os_free(lane->tweaks);
}

bool init_lane(cipher_bs_lane* lane) {
    lane->enc = EVP_CIPHER_CTX_new();
    lane->dec = EVP_CIPHER_CTX_new();
    lane->tweaks = static_cast<uint8_t*>(os_malloc(kScratch));
    return lane->enc && lane->dec && lane->tweaks;
}

bool key_lane(cipher_bs_lane* lane, const uint8_t* key) {
    return EVP_CipherInit_ex2(lane->enc, EVP_aes_256_ecb(), key, nullptr, 1, nullptr) == 1 &&
           EVP_CIPHER_CTX_set_padding(lane->enc, 0) == 1 &&
           EVP_CipherInit_ex2(lane->dec, EVP_aes_256_ecb(), key, nullptr, 0, nullptr) == 1 &&
           EVP_CIPHER_CTX_set_padding(lane->dec, 0) == 1;
}

int transform(cipher_bs_ctx* ctx, uint64_t offset, void* buf, uint32_t len, bool encrypt) {
    if (len > CIPHER_BS_INLINE_MAX)
        return cipher_bs(ctx, offset, buf, len, encrypt ? cipher_bs_enc_item : cipher_bs_dec_item);
    return xts_run(&ctx->lanes[ctx->workers], offset / CIPHER_BS_UNIT, static_cast<uint8_t*>(buf), len, encrypt)
               ? 0
               : -1;
}

}  // namespace

cipher_bs_ctx* cipher_bs_open(const char* name) {
    if (!name || strcmp(name, "aes") != 0) return nullptr;
    auto* ctx = static_cast<cipher_bs_ctx*>(os_malloc0(sizeof(cipher_bs_ctx)));
    if (!ctx) return nullptr;
    ctx->cipher = 1;
    ctx->pool = thread_pool_shared(THREAD_POOL_CIPHER);
    if (!ctx->pool) {
        log_error("thread_pool_init failed\n");
        os_free(ctx);
        return nullptr;
    }
    ctx->workers = static_cast<int>(std::max<uint32_t>(1, os_cpu_count()));
    const size_t n = static_cast<size_t>(ctx->workers);
    ctx->items = static_cast<cipher_bs_item*>(os_malloc0(n * sizeof(cipher_bs_item)));
    ctx->lanes = static_cast<cipher_bs_lane*>(os_malloc0((n + 1) * sizeof(cipher_bs_lane)));
    ctx->pieces = thread_pool_group_new();
    bool ok = ctx->items && ctx->lanes && ctx->pieces;
    for (size_t i = 0; ok && i <= n; i++) ok = init_lane(&ctx->lanes[i]);
    if (!ok) {
        cipher_bs_close(ctx);
        return nullptr;
    }
    return ctx;
}

int cipher_bs_set_key(cipher_bs_ctx* ctx, const uint8_t* key) {
    if (!ctx || ctx->cipher != 1) return -1;
    for (int i = 0; i <= ctx->workers; i++)
        if (!key_lane(&ctx->lanes[i], key)) return -1;
    return 0;
}

int cipher_bs_encrypt(cipher_bs_ctx* ctx, uint64_t offset, void* buf, uint32_t len) {
    return transform(ctx, offset, buf, len, true);
}

int cipher_bs_decrypt(cipher_bs_ctx* ctx, uint64_t offset, void* buf, uint32_t len) {
    return transform(ctx, offset, buf, len, false);
}

void cipher_bs_enc_item(void* item) { run_item(item, true); }

void cipher_bs_dec_item(void* item) { run_item(item, false); }

int cipher_bs(cipher_bs_ctx* ctx, uint64_t offset, void* buf, uint32_t len, thread_pool_func_t task) {
    const uint32_t workers = static_cast<uint32_t>(ctx->workers);
    const uint32_t piece = len / CIPHER_BS_UNIT / workers * CIPHER_BS_UNIT;
    auto* p = static_cast<uint8_t*>(buf);
    uint32_t done = 0;
    for (uint32_t i = 0; i < workers; i++) {
        cipher_bs_item* item = &ctx->items[i];
        const uint32_t n = i + 1 < workers ? piece : len - done;
        *item = {offset + done, p + done, n, ctx, &ctx->lanes[i], 0, task};
        done += n;
        if (!n) continue;
        thread_pool_group_add(ctx->pieces);
        if (thead_ctx_create(ctx->pool, piece_task, item) < 0) piece_task(item);
    }
    // Its own pieces alone: the pool may be busy with other devices' work.
    const int rc = thread_pool_group_wait(ctx->pieces, kWaitMs);
    if (rc != 0) log2_at(LOG_CRIT, "thread_pool_wait_idle ret=%d", rc);
    for (uint32_t i = 0; i < workers; i++)
        if (ctx->items[i].rc) return -1;
    return 0;
}

int cipher_bs_close(cipher_bs_ctx* ctx) {
    if (!ctx) return 0;
    thread_pool_group_free(ctx->pieces);
    if (ctx->lanes)
        for (int i = 0; i <= ctx->workers; i++) free_lane(&ctx->lanes[i]);
    os_free(ctx->lanes);
    os_free(ctx->items);
    os_free(ctx);
    return 0;
}
