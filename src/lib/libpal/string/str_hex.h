// Bytes as hexadecimal text and back, and hex search patterns with wildcard
// bytes. Text is written with lowercase digits and read in either case.
// Allocations are released with os_free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// 0-15 for '0'-'9', 'A'-'F', 'a'-'f'; 255 for any other character.
int str_hex_value(int c);

// Two lowercase digits per byte, high nibble first, then a NUL. len -1
// means strlen(data). out NULL: the size needed (2 * len + 1); size below
// that: -1; else 2 * len.
ssize_t str_bin_encode_hex(const void* data, ssize_t len, char* out, size_t size);
// The same into a new allocation of exactly the needed size; NULL on
// failure.
char* str_bin_encode_hex_alloc(const void* data, ssize_t len);
char* str_hex_encode_str(const char* s);

// Decodes the whole text, two digits a byte. The size needed is
// strlen(text) / 2, plus one for a NUL when terminate is non-zero; out NULL
// gives that size. An odd length, a size below the need or a character that
// is not a hex digit gives -1 (bytes before a bad digit may be written).
// Returns the number of bytes decoded.
ssize_t str_hex_decode_bin(const char* text, int terminate, void* out, size_t size);
// New buffer of the decoded bytes (no NUL), its length through len_out;
// NULL on an odd length, a bad digit or no memory.
uint8_t* str_hex_decode_alloc(const char* text, size_t* len_out);
// Deletes blanks, tabs, CR and LF from text in place, then decodes it.
uint8_t* str_hex_decode_alloc_blank(char* text, size_t* len_out);
// New NUL-terminated buffer of the decoded bytes; NULL on failure.
char* str_hex_decode_cstr(const char* text);
// Decodes a text whose decoded form has an even, non-zero length. keep 0:
// every pair of decoded characters must be two ASCII digits and is swapped
// ("2143" becomes "1234"). NULL on failure.
char* str_hex_decode_swap_digits(const char* text, int keep);

// Hex search pattern: a byte per pair of hex digits (mask '_') and per
// wildcard, "??" or a single "?" (mask '?', byte 0): "41??42" is three bytes. Returns the number of pattern bytes and, when bytes
// and mask are given, fills them; -1 for any other character or a last digit
// without its partner.
ssize_t str_hex_pattern_parse(const char* text, uint8_t* bytes, char* mask);
// Counts, allocates bytes and mask of count bytes each and fills them.
// A count below 1 is returned as it is with nothing allocated or stored.
ssize_t str_hex_pattern_alloc(const char* text, uint8_t** bytes, size_t* count, char** mask);
