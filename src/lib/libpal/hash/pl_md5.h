// MD5 (RFC 1321) with a saved-state text, so that a hash can be stopped
// after any number of bytes, carried as text elsewhere and continued there.
#pragma once

#include <cstddef>
#include <cstdint>

enum : size_t {
    PL_MD5_DIGEST_SIZE = 16,
    PL_MD5_CTX_NUMBERS = 70,     // numbers in the saved-state text
    PL_MD5_CTX_TEXT_SIZE = 246,  // longest saved-state text with its NUL
};

// Fields in the order of the saved-state text. The buffer fill is not
// stored: it is (bit count / 8) mod 64.
struct pl_md5_ctx_t {
    uint32_t state[4];
    uint32_t count[2];   // bit count, low word first
    uint8_t buffer[64];
};

// Clears the whole context and sets the initial state.
void pl_md5_init(pl_md5_ctx_t* ctx);
void pl_md5_update(pl_md5_ctx_t* ctx, const void* data, size_t len);
// Pads, writes the 16-byte digest and clears the whole context.
void pl_md5_final(pl_md5_ctx_t* ctx, uint8_t digest[PL_MD5_DIGEST_SIZE]);
void pl_md5(const void* data, size_t len, uint8_t digest[PL_MD5_DIGEST_SIZE]);

// Writes the saved-state text: state[0..3], bit count low, bit count high,
// the 64 buffer bytes, each "%x" and comma-separated. out_size must be at
// least PL_MD5_CTX_TEXT_SIZE (else -1 and nothing written). The context is
// not changed. Returns 0.
int pl_md5_get_ctx(const pl_md5_ctx_t* ctx, char* out, size_t out_size);

// Reads a saved-state text back into ctx and returns 0. A text that is not
// exactly 70 well-formed hexadecimal numbers of their widths, or whose bit
// count is not a whole number of bytes, returns -1 and leaves ctx as it was.
int pl_md5_set_ctx(pl_md5_ctx_t* ctx, const char* text);

// The MD5 of the text's bytes as 32 lowercase hex digits in out (33 bytes or
// more); an empty (or NULL) text gives an empty out. Returns out.
char* pl_md5_str_hex(const char* text, char* out);

// The MD5 of a whole file, read to its end in blocks of 2 MiB. Returns 0 with
// the digest written; -1 when the file cannot be opened, the buffer cannot
// be allocated or a read fails, leaving digest as it was.
int pl_md5_file(const char* path, uint8_t digest[PL_MD5_DIGEST_SIZE]);

// Empties out, then on success of pl_md5_file writes the digest as 32
// lowercase hex digits into out (33 bytes or more). Returns 0 or -1.
int pl_md5_file_hex(const char* path, char* out);
