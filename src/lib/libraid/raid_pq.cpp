#include "libraid/raid_pq.h"

#include <algorithm>
#include <cstring>

#include <isa-l/raid.h>
// ISA-L's C function gf_mul would collide with this unit's gf_mul (the same
// product over the same field): its declaration is renamed away.
#define gf_mul isal_gf_mul_unused
#include <isa-l/erasure_code.h>
#undef gf_mul

namespace {

constexpr uintptr_t kVec = 32;  // the alignment ISA-L's vector paths want
// Lengths passed to ISA-L (int) go in pieces of this size (a multiple of kVec).
constexpr size_t kPiece = size_t{1} << 30;
// Vectors of one call: a stripe has at most 128 members (data, P and Q); an
// update takes twice as many changed vectors and the parity.
constexpr int kMaxData = 128;
constexpr int kMaxVec = 2 * kMaxData + 2;

uint64_t load64(const uint8_t* p) {
    uint64_t v;
    memcpy(&v, p, 8);
    return v;
}

void store64(uint8_t* p, uint64_t v) { memcpy(p, &v, 8); }

// Eight bytes, each multiplied by g.
uint64_t mul2_lanes(uint64_t x) {
    const uint64_t hi = x & 0x8080808080808080ull;
    return ((x & 0x7f7f7f7f7f7f7f7full) << 1) ^ ((hi >> 7) * 0x1d);
}

// The bytes before the vector path can take over: the distance to the next
// 32-byte boundary when every pointer lies at the same offset within 32
// bytes, else len (then everything goes word by word).
size_t head_of(const void* const* ptrs, int n, size_t len) {
    const uintptr_t m = reinterpret_cast<uintptr_t>(ptrs[0]) & (kVec - 1);
    for (int i = 1; i < n; ++i)
        if ((reinterpret_cast<uintptr_t>(ptrs[i]) & (kVec - 1)) != m) return len;
    return std::min<size_t>((kVec - m) & (kVec - 1), len);
}

// dst = XOR of n >= 1 sources over [from, to), word by word.
void xor_words(uint8_t* dst, const uint8_t* const* src, int n, size_t from, size_t to) {
    if (from >= to) return;
    memcpy(dst + from, src[0] + from, to - from);
    for (int s = 1; s < n; ++s) raid_xor(dst + from, src[s] + from, to - from);
}

// P and Q over [from, to), word by word: Horner's rule from the highest power.
void pq_words(const uint8_t* const* data, int k, uint8_t* p, uint8_t* q, size_t from, size_t to) {
    size_t i = from;
    for (; i + 8 <= to; i += 8) {
        uint64_t pp = 0, qq = 0;
        for (int j = k - 1; j >= 0; --j) {
            const uint64_t d = load64(data[j] + i);
            pp ^= d;
            qq = mul2_lanes(qq) ^ d;
        }
        store64(p + i, pp);
        store64(q + i, qq);
    }
    for (; i < to; ++i) {
        uint64_t pp = 0, qq = 0;
        for (int j = k - 1; j >= 0; --j) {
            pp ^= data[j][i];
            qq = mul2_lanes(qq) ^ data[j][i];
        }
        p[i] = static_cast<uint8_t>(pp);
        q[i] = static_cast<uint8_t>(qq);
    }
}

// Every vector of ptrs (n of them) advanced by at bytes.
void advance(void** out, const void* const* ptrs, int n, size_t at) {
    for (int i = 0; i < n; ++i) out[i] = const_cast<uint8_t*>(static_cast<const uint8_t*>(ptrs[i]) + at);
}

// out[r] = sum over j of coef[r * k + j] * src[j], for rows outputs, by
// ISA-L's table-driven dot products (any address and length).
void dot_rows(int k, int rows, const uint8_t* coef, const uint8_t* const* src, uint8_t* const* out, size_t len) {
    unsigned char tables[32 * kMaxVec * 2];
    ec_init_tables(k, rows, const_cast<uint8_t*>(coef), tables);
    unsigned char* s[kMaxVec];
    unsigned char* o[2];
    for (size_t at = 0; at < len; at += kPiece) {
        const size_t n = std::min(kPiece, len - at);
        for (int j = 0; j < k; ++j) s[j] = const_cast<uint8_t*>(src[j]) + at;
        for (int r = 0; r < rows; ++r) o[r] = out[r] + at;
        ec_encode_data(static_cast<int>(n), k, rows, tables, s, o);
    }
}

// Q alone of k data vectors.
void q_only(const uint8_t* const* data, int k, uint8_t* q, size_t len) {
    uint8_t coef[kMaxVec];
    for (int j = 0; j < k; ++j) coef[j] = gf_pow2(j);
    dot_rows(k, 1, coef, data, &q, len);
}

}  // namespace

// ---- GF(2^8) -------------------------------------------------------------------------

uint8_t gf_mul(uint8_t a, uint8_t b) {
    uint8_t r = 0;
    for (int i = 0; i < 8; ++i) {
        if (b & 1) r ^= a;
        b >>= 1;
        a = static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1d : 0));
    }
    return r;
}

uint8_t gf_pow2(int k) {
    uint8_t r = 1;
    for (int i = 0; i < k; ++i) r = gf_mul(r, 2);
    return r;
}

void gf_mul_xor(uint8_t* dst, const uint8_t* src, size_t len, uint8_t c) {
    size_t i = 0;
    for (; i + 8 <= len; i += 8) {
        uint64_t x = load64(src + i), acc = 0;
        for (uint8_t bits = c; bits; bits >>= 1) {
            if (bits & 1) acc ^= x;
            x = mul2_lanes(x);
        }
        store64(dst + i, load64(dst + i) ^ acc);
    }
    for (; i < len; ++i) dst[i] ^= gf_mul(src[i], c);
}

void raid_xor(uint8_t* dst, const uint8_t* src, size_t len) {
    size_t i = 0;
    for (; i + 8 <= len; i += 8) store64(dst + i, load64(dst + i) ^ load64(src + i));
    for (; i < len; ++i) dst[i] ^= src[i];
}

void raid_xor_into(uint8_t* dst, const uint8_t* const* src, int n, size_t len) {
    // Tiles that stay in the first-level cache while every source passes over
    // them, two sources a pass.
    constexpr size_t kTile = 8192;
    for (size_t at = 0; at < len; at += kTile) {
        const size_t tl = std::min(kTile, len - at);
        uint8_t* d = dst + at;
        int s = 0;
        for (; s + 2 <= n; s += 2) {
            const uint8_t* a = src[s] + at;
            const uint8_t* b = src[s + 1] + at;
            size_t i = 0;
            for (; i + 8 <= tl; i += 8) store64(d + i, load64(d + i) ^ load64(a + i) ^ load64(b + i));
            for (; i < tl; ++i) d[i] ^= static_cast<uint8_t>(a[i] ^ b[i]);
        }
        if (s < n) raid_xor(d, src[s] + at, tl);
    }
}

// ---- stripes -------------------------------------------------------------------------

void raid_pq_xor(uint8_t* dst, const uint8_t* const* src, int n, size_t len) {
    if (n <= 0) {
        memset(dst, 0, len);
        return;
    }
    if (n == 1) {
        memcpy(dst, src[0], len);
        return;
    }
    // xor_gen: the sources, then the destination.
    const void* ptrs[kMaxVec + 1];
    for (int i = 0; i < n; ++i) ptrs[i] = src[i];
    ptrs[n] = dst;
    const size_t head = head_of(ptrs, n + 1, len);
    xor_words(dst, src, n, 0, head);
    void* at[kMaxVec + 1];
    for (size_t from = head; from < len; from += kPiece) {
        advance(at, ptrs, n + 1, from);
        xor_gen(n + 1, static_cast<int>(std::min(kPiece, len - from)), at);
    }
}

bool raid_pq_xor_holds(const uint8_t* const* data, int k, const uint8_t* p, size_t len) {
    if (k < 1 || k > kMaxData || len % kVec) return false;
    // xor_check: the data, then P; its XOR over all is zero.
    const void* ptrs[kMaxData + 1];
    for (int j = 0; j < k; ++j) ptrs[j] = data[j];
    ptrs[k] = p;
    for (int j = 0; j <= k; ++j)
        if (reinterpret_cast<uintptr_t>(ptrs[j]) & (kVec - 1)) return false;
    void* at[kMaxData + 1];
    for (size_t from = 0; from < len; from += kPiece) {
        advance(at, ptrs, k + 1, from);
        if (xor_check(k + 1, static_cast<int>(std::min(kPiece, len - from)), at) != 0) return false;
    }
    return true;
}

void raid_pq_gen(const uint8_t* const* data, int k, uint8_t* p, uint8_t* q, size_t len) {
    if (!q) {
        raid_pq_xor(p, data, k, len);
        return;
    }
    if (k < 2) {  // P and Q are the one data vector (g^0), or zeros
        raid_pq_xor(p, data, k, len);
        raid_pq_xor(q, data, k, len);
        return;
    }
    // pq_gen: the data, then P and Q; lengths in multiples of 32 bytes.
    const void* ptrs[kMaxVec + 2];
    for (int j = 0; j < k; ++j) ptrs[j] = data[j];
    ptrs[k] = p;
    ptrs[k + 1] = q;
    const size_t head = head_of(ptrs, k + 2, len);
    const size_t body = (len - head) & ~(kVec - 1);
    pq_words(data, k, p, q, 0, head);
    void* at[kMaxVec + 2];
    for (size_t from = head; from < head + body; from += kPiece) {
        advance(at, ptrs, k + 2, from);
        pq_gen(k + 2, static_cast<int>(std::min(kPiece, head + body - from)), at);
    }
    pq_words(data, k, p, q, head + body, len);
}

void raid_pq_update(const uint8_t* p, const uint8_t* q, int w, const uint8_t* const* old,
                    const uint8_t* const* neu, const int* power, uint8_t* p_out, uint8_t* q_out, size_t len) {
    // The parity, then every new and every old vector, each with its factor.
    const uint8_t* src[kMaxVec];
    uint8_t coef[kMaxVec];
    const int nv = old ? 2 * w : w;
    src[0] = p;
    for (int i = 0; i < w; ++i) {
        src[1 + i] = neu[i];
        if (old) src[1 + w + i] = old[i];
    }
    raid_pq_xor(p_out, src, 1 + nv, len);
    if (!q || !q_out) return;
    src[0] = q;
    coef[0] = 1;
    for (int i = 0; i < nv; ++i) coef[1 + i] = gf_pow2(power[i % w]);
    dot_rows(1 + nv, 1, coef, src, &q_out, len);
}

void raid_pq_part(const uint8_t* const* vec, const int* power, int w, uint8_t* p, uint8_t* q, size_t len) {
    raid_pq_xor(p, vec, w, len);
    if (!q) return;
    if (w <= 0) {
        memset(q, 0, len);
        return;
    }
    uint8_t coef[kMaxVec];
    for (int i = 0; i < w; ++i) coef[i] = gf_pow2(power[i]);
    dot_rows(w, 1, coef, vec, &q, len);
}

int raid_pq_rebuild(int k, bool q, uint8_t* const* vec, const int* want, int nwant, size_t len) {
    const int nv = k + (q ? 2 : 1);
    if (k < 1 || k > kMaxData - 2 || nwant < 0 || nwant > 2) return -1;
    bool wanted[kMaxData] = {};
    int wd[2], nwd = 0;  // wanted data vectors
    for (int i = 0; i < nwant; ++i) {
        const int v = want[i];
        if (v < 0 || v >= nv || wanted[v] || !vec[v]) return -1;
        wanted[v] = true;
        if (v < k) wd[nwd++] = v;
    }
    // The first k vectors left, data first: they give the rest.
    int rows[kMaxData], nrows = 0;
    for (int i = 0; i < nv && nrows < k; ++i)
        if (vec[i] && !wanted[i]) rows[nrows++] = i;
    if (nwd && nrows < k) return -1;
    if (!nwd) {
        for (int j = 0; j < k; ++j)
            if (!vec[j]) return -1;
    } else if (nwd == 1 && rows[k - 1] == k) {
        // Every other data vector and P: the XOR of them.
        const uint8_t* src[kMaxVec];
        for (int i = 0; i < k; ++i) src[i] = vec[rows[i]];
        raid_pq_xor(vec[wd[0]], src, k, len);
    } else {
        // The rows of the vectors left in the generator matrix (identity,
        // then P's row of ones, then Q's powers of g), inverted: row x of the
        // inverse gives data vector x from them.
        uint8_t m[kMaxData * kMaxData], inv[kMaxData * kMaxData];
        for (int r = 0; r < k; ++r)
            for (int j = 0; j < k; ++j)
                m[r * k + j] = rows[r] < k ? (rows[r] == j ? 1 : 0) : rows[r] == k ? 1 : gf_pow2(j);
        if (gf_invert_matrix(m, inv, k) != 0) return -1;
        uint8_t coef[2 * kMaxData];
        const uint8_t* src[kMaxData];
        uint8_t* out[2];
        for (int i = 0; i < nwd; ++i) {
            memcpy(coef + i * k, inv + wd[i] * k, static_cast<size_t>(k));
            out[i] = vec[wd[i]];
        }
        for (int r = 0; r < k; ++r) src[r] = vec[rows[r]];
        dot_rows(k, nwd, coef, src, out, len);
    }
    // The data is whole now: the wanted parity from it.
    const uint8_t* const* data = vec;
    if (wanted[k] && q && wanted[k + 1])
        raid_pq_gen(data, k, vec[k], vec[k + 1], len);
    else if (wanted[k])
        raid_pq_xor(vec[k], data, k, len);
    else if (q && wanted[k + 1])
        q_only(data, k, vec[k + 1], len);
    return 0;
}
