// SHA-1 (FIPS 180-4) with a saved-state text, so that a hash can be stopped
// after any number of bytes, carried as text elsewhere and continued there.
// Blocks are compressed with the processor's SHA extensions when present
// (see pl_digest_hw.h); results are the same either way.
#pragma once

#include <cstddef>
#include <cstdint>

enum : size_t {
    PL_SHA1_DIGEST_SIZE = 20,
    PL_SHA1_CTX_NUMBERS = 71,     // numbers in the saved-state text
    PL_SHA1_CTX_TEXT_SIZE = 255,  // longest saved-state text with its NUL
};

// Fields in the order of the saved-state text. The buffer fill is not
// stored: it is (bit count / 8) mod 64.
struct pl_sha1_ctx_t {
    uint32_t state[5];
    uint32_t count[2];   // bit count, low word first
    uint8_t buffer[64];
};

// Sets the initial state and zeroes the bit count.
void pl_sha1_init(pl_sha1_ctx_t* ctx);
void pl_sha1_update(pl_sha1_ctx_t* ctx, const void* data, size_t len);
// Pads, writes the 20-byte digest and clears the whole context.
void pl_sha1_final(pl_sha1_ctx_t* ctx, uint8_t digest[PL_SHA1_DIGEST_SIZE]);
void pl_sha1(const void* data, size_t len, uint8_t digest[PL_SHA1_DIGEST_SIZE]);

// Writes the saved-state text: state[0..4], bit count low, bit count high,
// the 64 buffer bytes, each "%x" and comma-separated. out_size must be at
// least PL_SHA1_CTX_TEXT_SIZE (else -1 and nothing written). The context is
// not changed. Returns 0.
int pl_sha1_get_ctx(const pl_sha1_ctx_t* ctx, char* out, size_t out_size);

// Reads a saved-state text back into ctx and returns 0. A text that is not
// exactly 71 well-formed hexadecimal numbers of their widths, or whose bit
// count is not a whole number of bytes, returns -1 and leaves ctx as it was.
int pl_sha1_set_ctx(pl_sha1_ctx_t* ctx, const char* text);
