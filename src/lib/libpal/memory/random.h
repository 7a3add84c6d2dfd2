// Random values, random texts, GUIDs and RC4.
//
// Two kinds of randomness live here. The plain generators (xorshift32, the C
// library's rand() and the additive generator) are fast and predictable: they
// serve pattern fills, test data and names whose collisions are retried.
// Everything that must not be guessed (keys, challenges, identifiers that
// must stay distinct) comes from the kernel through pl_rand_bytes_kernel:
// pl_rand_print, memory_random_seed and the GUIDs.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- kernel randomness ----------------------------------------------------

// Fills buf with len bytes from the kernel's generator (getrandom), looping
// over short reads and interrupted calls. 0 on success, -1 (logged, errno
// kept) when the kernel refuses.
int pl_rand_bytes_kernel(void* buf, size_t len);

// ---- plain generators (not for secrets) ------------------------------------

// Process-wide xorshift32 (shifts 13, 17, 5). The state is 0x811c9dc5 until
// seeded; the seed call sets it to seed - 1 (so a seed of 1 gives a generator
// stuck at 0).
void pl_xorshift_seed(uint32_t seed);
uint32_t pl_xorshift();

// Additive lagged generator over a table of 31 words. Unseeded it behaves as
// after pl_srandom(1). pl_random gives 0 to 0x7fffffff.
void pl_srandom(uint64_t seed);
uint32_t pl_random();

// (rand() << 16) | (rand() & 0xFFFF).
uint32_t pl_rand_u32();

// A value v with lo <= v < hi drawn from pl_rand_u32 (the full value when it
// falls in range, else its low 16 bits when those do). lo >= hi gives lo.
uint32_t pl_rand_range(uint32_t lo, uint32_t hi);

// ---- random texts -----------------------------------------------------------

// size counts the terminating NUL: size - 1 characters are written, then NUL;
// a size below 2 writes nothing. Each returns dst.
// pl_rand_alnum: 0-9a-zA-Z (62); pl_rand_hex: 0-9a-f (16), from pl_xorshift.
char* pl_rand_alnum(char* dst, size_t size);
char* pl_rand_hex(char* dst, size_t size);
// 0-9a-zA-Z and the 32 ASCII punctuation characters (94). It makes keys, so
// its characters come from the kernel, each uniformly chosen; when the kernel
// refuses, dst is emptied and NULL is returned.
char* pl_rand_print(char* dst, size_t size);
// dst[k] = alphabet[pl_xorshift() % strlen(alphabet)].
char* pl_rand_str_imp(const char* alphabet, char* dst, size_t size);

// ---- random fill ------------------------------------------------------------

// Fills len bytes with 32-bit words (host order) of a generator, the last
// partial word cut to the remaining bytes: generator 0 pl_xorshift,
// generator 1 pl_rand_u32. Returns len; -1 for a NULL buf or an unknown
// generator.
int64_t memory_random_imp(int generator, void* buf, size_t len);
// Generator 0.
int64_t memory_random(void* buf, size_t len);
// Unguessable fill (login challenges, device identifiers): kernel bytes.
// Returns len, or -1 for a NULL buf or when the kernel refuses.
int64_t memory_random_seed(void* buf, size_t len);

// ---- GUIDs ------------------------------------------------------------------

#define PL_GUID_MAX_STR 40

// Fills the 16 bytes of a GUID from the kernel (len must be 16: a hard
// assertion). 0, or -1 when the kernel refuses (buf then zeroed).
int guid_get_buf(void* buf, size_t len);
// "{%08X-%04X-%04X-%04X-%04X%04X%04X}" of the 32-bit word at bytes 0-3 and the
// 16-bit words at 4, 6, 8, 10, 12, 14, host order. len must be at least
// PL_GUID_MAX_STR (a hard assertion). Returns out.
char* guid_fmt_str(const void* guid, char* out, size_t len);
// A new GUID as text; NULL (out emptied) when no GUID could be made.
char* guid_new_str(char* out, size_t len);

// ---- RC4 --------------------------------------------------------------------

struct rc4_state_t {
    uint8_t S[256];  // the permutation
    uint32_t i;
    uint32_t j;
};

// Key schedule; i and j start at 0. A NULL key or key_len 0 is refused
// (checked assertion, -1) and leaves the identity permutation.
int rc4_init(rc4_state_t* state, const void* key, size_t key_len);
// XORs len bytes of keystream, continuing from the state's i and j, so a
// stream may be processed in several calls. in and out may be the same
// buffer. Encryption and decryption are the same call.
void rc4_crypt(rc4_state_t* state, const void* in, void* out, size_t len);
