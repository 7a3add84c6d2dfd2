// Parity and syndromes of the parity levels, and their rebuilds: P is the
// XOR of a stripe's data, Q the RAID 6 syndrome of Linux md, the sum of
// g^k * D_k over GF(2^8) with the polynomial x^8 + x^4 + x^3 + x^2 + 1
// (0x11d) and the generator g = 2, D_k being the data vector md gives the
// power k. The bulk of the work runs in Intel ISA-L's vector code; the bytes
// before the first 32-byte boundary, the tail of a length that is no
// multiple of 32, and vectors whose addresses differ in their offset within
// 32 bytes are worked word by word. Vectors may have any address and length.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- GF(2^8) ---------------------------------------------------------------------

// The product of a and b, by eight shift-and-add steps.
uint8_t gf_mul(uint8_t a, uint8_t b);
// g^k.
uint8_t gf_pow2(int k);
// dst[i] ^= c * src[i] for len bytes.
void gf_mul_xor(uint8_t* dst, const uint8_t* src, size_t len, uint8_t c);
// dst[i] ^= src[i].
void raid_xor(uint8_t* dst, const uint8_t* src, size_t len);
// dst[i] ^= src[0][i] ^ ... ^ src[n - 1][i], in place; dst may be no source.
void raid_xor_into(uint8_t* dst, const uint8_t* const* src, int n, size_t len);

// ---- stripes ---------------------------------------------------------------------

// dst = src[0] ^ ... ^ src[n - 1] (zeros for n = 0); dst may be no source.
void raid_pq_xor(uint8_t* dst, const uint8_t* const* src, int n, size_t len);

// P and Q of k data vectors, data[j] having the power j; q may be NULL (P
// alone). P and Q may be no data vector.
void raid_pq_gen(const uint8_t* const* data, int k, uint8_t* p, uint8_t* q, size_t len);

// Whether p is the P of k data vectors, read without writing anything (the
// check of parity that most often holds). false also when the vectors do
// not all lie on 32-byte boundaries or len is no multiple of 32: the caller
// then makes P and compares.
bool raid_pq_xor_holds(const uint8_t* const* data, int k, const uint8_t* p, size_t len);

// The parity of a stripe after w of its data vectors change from old[i] to
// neu[i] (power[i] in Q): p_out = p ^ sum(old ^ neu), q_out = q ^ sum g^power
// * (old ^ neu). old NULL: every old vector is zeros. q and q_out NULL: P
// alone. The outputs may be no input.
void raid_pq_update(const uint8_t* p, const uint8_t* q, int w, const uint8_t* const* old,
                    const uint8_t* const* neu, const int* power, uint8_t* p_out, uint8_t* q_out, size_t len);

// What w data vectors (power[i] in Q) add to P and Q: p = sum vec, q = sum
// g^power * vec. q NULL: P alone. P and Q may be no input.
void raid_pq_part(const uint8_t* const* vec, const int* power, int w, uint8_t* p, uint8_t* q, size_t len);

// Rebuilds vectors of a stripe of k data vectors (power order), P and, with
// q, Q: vec[0 .. k - 1] the data, vec[k] P, vec[k + 1] Q. The nwant (at most
// two) vectors listed in want are rebuilt into their buffers from the others
// that are not NULL (NULL: absent and not wanted). One data vector comes by
// XOR from the other data vectors and P when they are there (Q is not read
// then); otherwise the first k vectors left, data first, give the wanted ones
// through the inverse of their rows of the code's matrix. 0, or -1 when the
// vectors left cannot give the wanted ones (nothing is written then).
int raid_pq_rebuild(int k, bool q, uint8_t* const* vec, const int* want, int nwant, size_t len);
