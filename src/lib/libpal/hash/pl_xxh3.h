// XXH3 128-bit over the xxHash library, in the shape of the digest
// families: a streaming state, update, final, one-shot, and a saved-state
// text of the state as hexadecimal digits.
#pragma once

#include <cstddef>
#include <cstdint>

struct XXH3_state_s;
typedef struct XXH3_state_s pl_xxh3_128_t;

enum : size_t {
    PL_XXH3_128_DIGEST_SIZE = 16,
    PL_XXH3_128_STATE_SIZE = 576,    // the library's streaming state record
    PL_XXH3_128_CTX_TEXT_SIZE = 1153,  // saved-state text with its NUL
};

// A new state, cleared and reset for 128-bit hashing with the default secret
// and seed 0; NULL when the allocation fails.
pl_xxh3_128_t* pl_xxh3_128_new();
void pl_xxh3_128_free(pl_xxh3_128_t* state);
// Clears a state back to what pl_xxh3_128_new gives, for a new message.
void pl_xxh3_128_reset(pl_xxh3_128_t* state);

// Feeds len bytes; 0, or -1 when the library refuses.
int pl_xxh3_128_update(pl_xxh3_128_t* state, const void* data, size_t len);

// The canonical 16-byte digest (high half, then low half, each big-endian)
// of everything fed so far. The state stays valid: more data can follow.
void pl_xxh3_128_final(const pl_xxh3_128_t* state, uint8_t digest[PL_XXH3_128_DIGEST_SIZE]);

void pl_xxh3_128(const void* data, size_t len, uint8_t digest[PL_XXH3_128_DIGEST_SIZE]);

// Writes the state record as 1152 lowercase hex digits, two per byte in
// memory order; the library's reference to its secret is written as zeros.
// out_size must be at least PL_XXH3_128_CTX_TEXT_SIZE: else it logs
// "str_bin_encode_hex failed" and returns -1 with out emptied. Returns 0.
int pl_xxh3_128_get_ctx(const pl_xxh3_128_t* state, char* out, size_t out_size);

// Restores a state written by pl_xxh3_128_get_ctx of the same library
// version. Only the hashing progress is taken from the text (accumulators,
// buffer, buffered size, stripe count and total length); the secret
// reference, limits and seed come from a freshly reset state. A text that is
// not exactly 1152 hex digits, or whose progress fields do not agree with
// each other, returns -1 and leaves the state as it was.
int pl_xxh3_128_set_ctx(pl_xxh3_128_t* state, const char* text);
