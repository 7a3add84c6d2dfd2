// Base64 in the standard alphabet ("+/", padding "=") and the URL-safe one
// ("-_", padding ","), for binary values and passwords in URLs and files.
// The decoder reads both alphabets in any mix.
#pragma once

#include <cstddef>

// Size of the encoding of n bytes, terminator included.
#define PL_BASE64_ENCODE_LEN(n) ((((n) + 2) / 3) * 4 + 1)

// Encodes in bytes of ib into ob (on bytes), padded to a multiple of 4
// characters and terminated. Returns the encoded length without the
// terminator, or -1 (checked assertion) when ib or ob is NULL, in is
// 0x3FFFFFFF or more, or on < PL_BASE64_ENCODE_LEN(in).
int str_base64_encode_imp(const void* ib, size_t in, char* ob, size_t on, int url_safe);
int str_base64_encode(const void* ib, size_t in, char* ob, size_t on);
int str_base64_encode_url(const void* ib, size_t in, char* ob, size_t on);

// Encodes the text together with its terminating NUL (strlen + 1 bytes) into
// out (emptied first). A failure is logged with the lengths involved (never
// the text) and leaves out empty. Returns out.
char* str_base64_encode_buf_imp(const char* text, char* out, size_t size, int url_safe);
char* str_base64_encode_buf(const char* text, char* out, size_t size);
char* str_base64_encode_url_buf(const char* text, char* out, size_t size);

// New encoded text (os_free); NULL when too long or without memory.
char* str_base64_encode_alloc(const void* bytes, size_t n);
char* str_base64_encode_url_alloc(const void* bytes, size_t n);

// The strlen bytes of text encoded (standard alphabet) into out, emptied
// first; when the result does not fit, the overflow is logged (lengths
// only) and out is left empty.
void str_base64_encode_cat(const char* text, char* out, size_t size);

// Decodes ib into ob (on bytes); the output is not terminated. Input ends
// at the terminator or at the first "=" or ","; padding is optional. Returns
// the number of bytes written, or -1 for a NULL argument (checked
// assertion), a character outside the alphabets (logged), or more output
// than on bytes (not logged).
long str_base64_decode(const char* ib, void* ob, size_t on);
// Decodes into a new allocation (os_free) and stores its length in *on;
// NULL on failure. ib and on must not be NULL (hard assertions).
void* str_base64_decode_alloc(const char* ib, size_t* on);
// Decodes text into out (emptied first) as a text: a result made by
// str_base64_encode_buf comes back with its own terminator; any other result
// is terminated right after its bytes, and one that leaves no room for that
// fails. A failure is logged with the lengths (never the text) and leaves out
// empty. Returns out.
char* str_base64_decode_buf(const char* text, char* out, size_t size);
