// XXH3 128-bit: a thin layer over libxxhash. The saved state is the
// library's state record; reading it back rebuilds everything that is not
// plain hashing progress from a fresh state and checks the progress fields
// against each other, so that a text from elsewhere cannot put the state out
// of bounds.
#include "libpal/hash/pl_xxh3.h"

#include <cstddef>
#include <cstring>

#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include "libpal/string/str_hex.h"

#define LOG_TAG "pal"
#include "liblog/liblog.h"

static_assert(sizeof(XXH3_state_t) == PL_XXH3_128_STATE_SIZE, "unexpected XXH3 state size");
static_assert(2 * PL_XXH3_128_STATE_SIZE + 1 == PL_XXH3_128_CTX_TEXT_SIZE);

namespace {

constexpr size_t kStripeLen = 64;  // bytes per stripe in the library

// Large updates go to the library in pieces of this size, with the lines
// kPrefetchAhead bytes further on asked for in advance.
constexpr size_t kPieceSize = 2048;
constexpr size_t kPrefetchAhead = 4096;

void canonical(XXH128_hash_t h, uint8_t digest[PL_XXH3_128_DIGEST_SIZE]) {
    XXH128_canonical_t c;
    XXH128_canonicalFromHash(&c, h);
    memcpy(digest, c.digest, PL_XXH3_128_DIGEST_SIZE);
}

void reset_fresh(XXH3_state_t* s) {
    memset(s, 0, sizeof(*s));
    XXH3_128bits_reset(s);
}

// Whether the progress fields describe a state the library could have
// reached from a reset with the fresh limits: everything up to a full
// internal buffer is buffered only; past that, whole stripes have been
// consumed, at least one byte stays buffered, and the stripe count within
// the current block follows from the consumed length.
bool progress_ok(const XXH3_state_t* s) {
    const uint64_t buffer_size = sizeof(s->buffer);
    if (s->nbStripesPerBlock == 0 || s->bufferedSize > buffer_size) return false;
    if (s->totalLen <= buffer_size) return s->bufferedSize == s->totalLen && s->nbStripesSoFar == 0;
    if (s->bufferedSize == 0) return false;
    const uint64_t consumed = s->totalLen - s->bufferedSize;
    if (consumed % kStripeLen != 0) return false;
    return s->nbStripesSoFar == (consumed / kStripeLen) % s->nbStripesPerBlock;
}

}  // namespace

pl_xxh3_128_t* pl_xxh3_128_new() {
    XXH3_state_t* s = XXH3_createState();
    if (s == nullptr) return nullptr;
    reset_fresh(s);
    return s;
}

void pl_xxh3_128_free(pl_xxh3_128_t* state) {
    if (state != nullptr) XXH3_freeState(state);
}

void pl_xxh3_128_reset(pl_xxh3_128_t* state) { reset_fresh(state); }

int pl_xxh3_128_update(pl_xxh3_128_t* state, const void* data, size_t len) {
    if (len == 0) return 0;
    // The library hashes faster than memory delivers a large buffer: feed it
    // in pieces and ask for the lines of the piece after next ahead of time.
    const auto* p = static_cast<const uint8_t*>(data);
    const uintptr_t end = reinterpret_cast<uintptr_t>(p) + len;
    while (len > kPieceSize) {
        const uintptr_t ahead = reinterpret_cast<uintptr_t>(p) + kPrefetchAhead;
        for (uintptr_t a = ahead; a < ahead + kPieceSize && a < end; a += 64)
            __builtin_prefetch(reinterpret_cast<const void*>(a), 0, 1);
        if (XXH3_128bits_update(state, p, kPieceSize) != XXH_OK) return -1;
        p += kPieceSize;
        len -= kPieceSize;
    }
    return XXH3_128bits_update(state, p, len) == XXH_OK ? 0 : -1;
}

void pl_xxh3_128_final(const pl_xxh3_128_t* state, uint8_t digest[PL_XXH3_128_DIGEST_SIZE]) {
    canonical(XXH3_128bits_digest(state), digest);
}

void pl_xxh3_128(const void* data, size_t len, uint8_t digest[PL_XXH3_128_DIGEST_SIZE]) {
    canonical(XXH3_128bits(data, len), digest);
}

int pl_xxh3_128_get_ctx(const pl_xxh3_128_t* state, char* out, size_t out_size) {
    if (state == nullptr || out == nullptr) return -1;
    // No address of this process leaves it in the text.
    XXH3_state_t copy;
    memcpy(&copy, state, sizeof(copy));
    copy.extSecret = nullptr;
    if (str_bin_encode_hex(&copy, sizeof(copy), out, out_size) < 0) {
        if (out_size > 0) out[0] = '\0';
        log_error("str_bin_encode_hex failed\n");
        return -1;
    }
    return 0;
}

int pl_xxh3_128_set_ctx(pl_xxh3_128_t* state, const char* text) {
    if (state == nullptr) return -1;
    XXH3_state_t saved;
    const ssize_t n = str_hex_decode_bin(text, 0, &saved, sizeof(saved));
    if (n < 0) {
        log_error("str_hex_decode_bin failed\n");
        return -1;
    }
    // A shorter text would mix its state with the one in place.
    if (static_cast<size_t>(n) != sizeof(saved)) {
        log_error("xxh3 saved state has %zd bytes, not %zu\n", n, sizeof(saved));
        return -1;
    }
    XXH3_state_t fresh;
    reset_fresh(&fresh);
    memcpy(fresh.acc, saved.acc, sizeof(fresh.acc));
    memcpy(fresh.buffer, saved.buffer, sizeof(fresh.buffer));
    fresh.bufferedSize = saved.bufferedSize;
    fresh.nbStripesSoFar = saved.nbStripesSoFar;
    fresh.totalLen = saved.totalLen;
    if (!progress_ok(&fresh)) {
        log_error("xxh3 saved state out of range: buffered=%u stripes=%zu total=%llu\n",
                  fresh.bufferedSize, fresh.nbStripesSoFar,
                  static_cast<unsigned long long>(fresh.totalLen));
        return -1;
    }
    memcpy(state, &fresh, sizeof(fresh));
    return 0;
}
