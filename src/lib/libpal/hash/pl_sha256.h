// SHA-256 (FIPS 180-4) with a saved-state text, so that a hash can be
// stopped after any number of bytes, carried as text elsewhere and continued
// there. Blocks are compressed with the processor's SHA extensions when
// present (see pl_digest_hw.h); results are the same either way.
#pragma once

#include <cstddef>
#include <cstdint>

enum : size_t {
    PL_SHA256_DIGEST_SIZE = 32,
    PL_SHA256_CTX_NUMBERS = 74,     // numbers in the saved-state text
    PL_SHA256_CTX_TEXT_SIZE = 290,  // longest saved-state text with its NUL
};

// Fields in the order of the saved-state text. The bit count covers the
// compressed blocks only (a multiple of 512 until final); the bytes waiting
// in the buffer are counted by fill.
struct pl_sha256_ctx_t {
    uint64_t count;      // bits compressed so far
    uint32_t state[8];
    uint32_t fill;       // bytes now in the buffer, 0-63
    uint8_t buffer[64];
};

// Sets the initial state and zeroes the count and the fill.
void pl_sha256_init(pl_sha256_ctx_t* ctx);
void pl_sha256_update(pl_sha256_ctx_t* ctx, const void* data, size_t len);
// Pads and writes the 32-byte digest (nothing when digest is NULL). The
// context is left padded and is not for further updates.
void pl_sha256_final(pl_sha256_ctx_t* ctx, uint8_t digest[PL_SHA256_DIGEST_SIZE]);
void pl_sha256(const void* data, size_t len, uint8_t digest[PL_SHA256_DIGEST_SIZE]);

// Writes the saved-state text: bit count, state[0..7], fill, the 64 buffer
// bytes, each "%x" ("%llx" for the count) and comma-separated. out_size must
// be at least PL_SHA256_CTX_TEXT_SIZE (else -1 and nothing written). The
// context is not changed. Returns 0.
int pl_sha256_get_ctx(const pl_sha256_ctx_t* ctx, char* out, size_t out_size);

// Reads a saved-state text back into ctx and returns 0. A text that is not
// exactly 74 well-formed hexadecimal numbers of their widths, whose fill is
// above 63 or whose bit count is not a whole number of blocks, returns -1
// and leaves ctx as it was.
int pl_sha256_set_ctx(pl_sha256_ctx_t* ctx, const char* text);
