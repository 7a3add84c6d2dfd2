// Builds generators, random texts, byte fills, GUID text and RC4 on two sources: state kept in the
// process and the kernel. pl_rand_bytes_kernel is the single gate to the kernel, and its -1
// travels up through pl_rand_print, memory_random_seed and the GUID functions, each turning it
// into its own failure result. The xorshift state is one atomic word that threads may share, while
// the additive state is a plain global whose callers must serialise themselves. RC4 keeps its
// whole state in the caller's struct, so rc4_init must come before rc4_crypt.
#define LOG_TAG "pal"
#include "libpal/memory/random.h"

#include <sys/random.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "libpal/basic/pl_err.h"
#include "libpal/basic/verr.h"
#include "libpal/string/str_safe.h"
#include "liblog/liblog.h"

namespace {

constexpr char kAlnum[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr char kHex[] = "0123456789abcdef";
constexpr char kPrint[] =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
    "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";
// sizeof counts the terminating NUL, hence the minus 1. A lost or doubled character in a table
// stops the build here.
static_assert(sizeof(kAlnum) - 1 == 62);
static_assert(sizeof(kHex) - 1 == 16);
static_assert(sizeof(kPrint) - 1 == 94);

// ---- xorshift32 ----

std::atomic<uint32_t> g_xorshift{0x811c9dc5u};

// Each of the three steps can be undone, so distinct states stay distinct: a non-zero state never
// reaches 0, and 0 stays 0. From 1: 0x2001, unchanged by the right shift, then 0x42021.
constexpr uint32_t xorshift_step(uint32_t x) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}

// ---- additive generator ----

struct additive_state_t {
    uint32_t x[31];
    uint32_t i;
    uint32_t j;
};

// Expands the seed with a 64-bit linear congruential generator and keeps the upper half of each
// value, since its low bits repeat after short periods.
constexpr additive_state_t additive_seeded(uint64_t seed) {
    additive_state_t st{};
    st.i = 3;
    st.j = 0;
    uint64_t s = seed;
    for (auto& w : st.x) {
        s = s * 0x5851F42D4C957F2Dull + 1;
        w = static_cast<uint32_t>(s >> 32);
    }
    // At least one word must be odd: were all even, no sum could ever set a lowest bit.
    st.x[0] |= 1;
    return st;
}

additive_state_t g_additive = additive_seeded(1);

// Random text from the kernel: each character is chosen uniformly, bytes
// that would bias the modulo are drawn again.
int rand_str_kernel(const char* alphabet, size_t n, char* dst, size_t count) {
    // Largest multiple of n within 256. For n = 94 it is 188, so each character answers to exactly
    // two byte values and 188 to 255 are drawn again.
    const unsigned limit = 256 - 256 % n;
    std::array<uint8_t, 64> pool;
    // Starts as used up, so the first pass fetches from the kernel.
    size_t used = pool.size();
    for (size_t k = 0; k < count;) {
        if (used == pool.size()) {
            if (pl_rand_bytes_kernel(pool.data(), pool.size()) < 0) return -1;
            used = 0;
        }
        const uint8_t b = pool[used++];
        if (b < limit) dst[k++] = alphabet[b % n];
    }
    // The pool still holds the bytes the text was derived from.
    explicit_bzero(pool.data(), pool.size());
    return 0;
}

}  // namespace

// ---- kernel randomness ----

int pl_rand_bytes_kernel(void* buf, size_t len) {
    auto* p = static_cast<uint8_t*>(buf);
    while (len > 0) {
        const ssize_t n = getrandom(p, len, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first, since logging may change errno.
            const int eno = errno;
            log_error("getrandom len=%zu failed: %s\n", len, os_last_errno_cstr());
            errno = eno;
            return -1;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

// ---- plain generators ----

void pl_xorshift_seed(uint32_t seed) { g_xorshift.store(seed - 1, std::memory_order_relaxed); }

uint32_t pl_xorshift() {
    uint32_t cur = g_xorshift.load(std::memory_order_relaxed);
    uint32_t next;
    // A failed exchange reloads cur, so next is computed anew from the state another thread left;
    // no two calls take the same step. Relaxed order is enough because no other data hangs on this
    // word.
    do {
        next = xorshift_step(cur);
    } while (!g_xorshift.compare_exchange_weak(cur, next, std::memory_order_relaxed));
    return next;
}

void pl_srandom(uint64_t seed) { g_additive = additive_seeded(seed); }

uint32_t pl_random() {
    additive_state_t& st = g_additive;
    // i runs three places ahead of j, so the new word is the sum of those produced 31 and 3 calls
    // earlier. Both indices wrap from 30 to 0 and must keep that distance.
    st.x[st.i] += st.x[st.j];
    const uint32_t r = st.x[st.i] >> 1;
    st.i = st.i == 30 ? 0 : st.i + 1;
    st.j = st.j == 30 ? 0 : st.j + 1;
    return r;
}

uint32_t pl_rand_u32() {
    // Separate statements fix which draw becomes the upper half; within one expression the order
    // would be unspecified.
    const uint32_t hi = static_cast<uint32_t>(rand());
    const uint32_t lo = static_cast<uint32_t>(rand());
    return (hi << 16) | (lo & 0xFFFF);
}

uint32_t pl_rand_range(uint32_t lo, uint32_t hi) {
    if (lo >= hi) return lo;
    for (;;) {
        const uint32_t v = pl_rand_u32();
        if (lo <= v && v < hi) return v;
        // Second chance for small ranges: with lo 10 and hi 20, a draw of 0x0005000C is out of
        // range, but its low half gives 12.
        const int32_t low16 = static_cast<int32_t>(v & 0xFFFF);
        if (static_cast<int32_t>(lo) <= low16 && low16 < static_cast<int32_t>(hi)) {
            return static_cast<uint32_t>(low16);
        }
    }
}

// ---- random texts ----

char* pl_rand_str_imp(const char* alphabet, char* dst, size_t size) {
    if (size < 2) return dst;
    // The length is the divisor below, so the alphabet must not be empty.
    const size_t n = strlen(alphabet);
    for (size_t k = 0; k + 1 < size; k++) dst[k] = alphabet[pl_xorshift() % n];
    dst[size - 1] = '\0';
    return dst;
}

char* pl_rand_alnum(char* dst, size_t size) { return pl_rand_str_imp(kAlnum, dst, size); }

char* pl_rand_hex(char* dst, size_t size) { return pl_rand_str_imp(kHex, dst, size); }

char* pl_rand_print(char* dst, size_t size) {
    if (size < 2) return dst;
    if (rand_str_kernel(kPrint, sizeof(kPrint) - 1, dst, size - 1) < 0) {
        // Clears characters already written before the kernel refused.
        explicit_bzero(dst, size);
        return nullptr;
    }
    dst[size - 1] = '\0';
    return dst;
}

// ---- random fill ----

int64_t memory_random_imp(int generator, void* buf, size_t len) {
    PL_CHK_ASSERT(buf, -1);
    PL_CHK_ASSERT(generator == 0 || generator == 1, -1);
    uint32_t (*const gen)() = generator == 0 ? pl_xorshift : pl_rand_u32;
    auto* p = static_cast<uint8_t*>(buf);
    size_t k = 0;
    for (; k + 4 <= len; k += 4) {
        const uint32_t w = gen();
        memcpy(p + k, &w, 4);
    }
    // For len 10 two words cover 8 bytes and a third draw supplies the last 2.
    if (k < len) {
        const uint32_t w = gen();
        memcpy(p + k, &w, len - k);
    }
    return static_cast<int64_t>(len);
}

int64_t memory_random(void* buf, size_t len) { return memory_random_imp(0, buf, len); }

int64_t memory_random_seed(void* buf, size_t len) {
    PL_CHK_ASSERT(buf, -1);
    if (pl_rand_bytes_kernel(buf, len) < 0) return -1;
    return static_cast<int64_t>(len);
}

// ---- GUIDs ----

int guid_get_buf(void* buf, size_t len) {
    PL_ASSERT(len==16);  // written without blanks: the text is the logged message
    if (pl_rand_bytes_kernel(buf, len) < 0) {
        memset(buf, 0, len);
        return -1;
    }
    return 0;
}

char* guid_fmt_str(const void* guid, char* out, size_t len) {
    PL_ASSERT(len>=PL_GUID_MAX_STR);
    const auto* g = static_cast<const uint8_t*>(guid);
    uint32_t w0;
    uint16_t h[6];
    // Copied rather than cast, so guid needs no alignment. The text takes 38 characters plus NUL,
    // within PL_GUID_MAX_STR.
    memcpy(&w0, g, 4);
    memcpy(h, g + 4, sizeof(h));
    str_sprintf_s(out, len, "{%08X-%04X-%04X-%04X-%04X%04X%04X}", w0, h[0], h[1], h[2], h[3], h[4], h[5]);
    return out;
}

char* guid_new_str(char* out, size_t len) {
    uint8_t guid[16];
    if (guid_get_buf(guid, sizeof(guid)) < 0) {
        if (len > 0) out[0] = '\0';
        return nullptr;
    }
    return guid_fmt_str(guid, out, len);
}

// ---- RC4 ----

int rc4_init(rc4_state_t* state, const void* key, size_t key_len) {
    for (unsigned k = 0; k < 256; k++) state->S[k] = static_cast<uint8_t>(k);
    state->i = 0;
    state->j = 0;
    PL_CHK_ASSERT(key != nullptr && key_len > 0, -1);
    const auto* kb = static_cast<const uint8_t*>(key);
    uint8_t* S = state->S;
    unsigned j = 0;
    for (unsigned k = 0; k < 256; k++) {
        // A short key is repeated: with 5 bytes, k = 7 uses kb[2]. Bytes past the 256th have no
        // effect.
        j = (j + S[k] + kb[k % key_len]) & 0xFF;
        std::swap(S[k], S[j]);
    }
    return 0;
}

void rc4_crypt(rc4_state_t* state, const void* in, void* out, size_t len) {
    const auto* src = static_cast<const uint8_t*>(in);
    auto* dst = static_cast<uint8_t*>(out);
    uint8_t* S = state->S;
    uint32_t i = state->i & 0xFF;
    uint32_t j = state->j & 0xFF;
    for (size_t k = 0; k < len; k++) {
        i = (i + 1) & 0xFF;
        j = (j + S[i]) & 0xFF;
        std::swap(S[i], S[j]);
        dst[k] = static_cast<uint8_t>(src[k] ^ S[(S[i] + S[j]) & 0xFF]);
    }
    // Stored back so that calls of 3 and 5 bytes give the same stream as one call of 8.
    state->i = i;
    state->j = j;
}
