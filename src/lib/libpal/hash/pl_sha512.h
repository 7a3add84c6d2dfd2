// SHA-512 (FIPS 180-4) with a saved-state text, so that a hash can be
// stopped after any number of bytes, carried as text elsewhere and continued
// there.
#pragma once

#include <cstddef>
#include <cstdint>

enum : size_t {
    PL_SHA512_DIGEST_SIZE = 64,
    PL_SHA512_CTX_NUMBERS = 138,    // numbers in the saved-state text
    PL_SHA512_CTX_TEXT_SIZE = 554,  // longest saved-state text with its NUL
};

// Fields in the order of the saved-state text. The buffer fill is not
// stored: it is (bit count / 8) mod 128.
struct pl_sha512_ctx_t {
    uint64_t state[8];
    uint64_t count[2];   // bit count, low word first
    uint8_t buffer[128];
};

// Sets the initial state, zeroes both counts and clears the buffer; a NULL
// context is ignored.
void pl_sha512_init(pl_sha512_ctx_t* ctx);
void pl_sha512_update(pl_sha512_ctx_t* ctx, const void* data, size_t len);
// Pads, writes the 64-byte digest and clears the whole context; with a NULL
// digest it does nothing at all.
void pl_sha512_final(pl_sha512_ctx_t* ctx, uint8_t digest[PL_SHA512_DIGEST_SIZE]);
void pl_sha512(const void* data, size_t len, uint8_t digest[PL_SHA512_DIGEST_SIZE]);

// Writes the saved-state text: state[0..7], bit count low, bit count high
// (all "%llx"), the 128 buffer bytes ("%x"), comma-separated. out_size must
// be at least PL_SHA512_CTX_TEXT_SIZE (else -1 and nothing written). The
// context is not changed. Returns 0.
int pl_sha512_get_ctx(const pl_sha512_ctx_t* ctx, char* out, size_t out_size);

// Reads a saved-state text back into ctx and returns 0. A text that is not
// exactly 138 well-formed hexadecimal numbers of their widths, or whose bit
// count is not a whole number of bytes, returns -1 and leaves ctx as it was.
int pl_sha512_set_ctx(pl_sha512_ctx_t* ctx, const char* text);
