// SM3 (GB/T 32905-2016) with a saved-state text, so that a hash can be
// stopped after any number of bytes, carried as text elsewhere and continued
// there.
#pragma once

#include <cstddef>
#include <cstdint>

enum : size_t {
    PL_SM3_DIGEST_SIZE = 32,
    PL_SM3_CTX_NUMBERS = 74,     // numbers in the saved-state text
    PL_SM3_CTX_TEXT_SIZE = 282,  // longest saved-state text with its NUL
};

// Fields in the order of the saved-state text. The buffer fill is not
// stored: it is the byte count mod 64.
struct pl_sm3_ctx_t {
    uint32_t count[2];   // byte count, low word first
    uint32_t state[8];
    uint8_t buffer[64];
};

// Sets the initial state and zeroes the byte count.
void pl_sm3_init(pl_sm3_ctx_t* ctx);
// Adds len bytes; length 0 returns at once.
void pl_sm3_update(pl_sm3_ctx_t* ctx, const void* data, size_t len);
// The update step itself, for a non-zero length.
void pl_sm3_update_imp(pl_sm3_ctx_t* ctx, const uint8_t* data, size_t len);
// Pads and writes the 32-byte digest. The context is left padded and is not
// for further updates.
void pl_sm3_final(pl_sm3_ctx_t* ctx, uint8_t digest[PL_SM3_DIGEST_SIZE]);
void pl_sm3(const void* data, size_t len, uint8_t digest[PL_SM3_DIGEST_SIZE]);

// Writes the saved-state text: byte count low, byte count high, state[0..7],
// the 64 buffer bytes, each "%x" and comma-separated. out_size must be at
// least PL_SM3_CTX_TEXT_SIZE (else -1 and nothing written). The context is
// not changed. Returns 0.
int pl_sm3_get_ctx(const pl_sm3_ctx_t* ctx, char* out, size_t out_size);

// Reads a saved-state text back into ctx and returns 0. A text that is not
// exactly 74 well-formed hexadecimal numbers of their widths returns -1 and
// leaves ctx as it was.
int pl_sm3_set_ctx(pl_sm3_ctx_t* ctx, const char* text);
