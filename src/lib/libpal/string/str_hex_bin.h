// Byte buffers as hexadecimal text and back, in the forms the key, digest and
// address readers use: plain pairs, pairs between separator characters, and
// single digit values.
#pragma once

#include <cstddef>
#include <cstdint>

// Lowercase digits of bytes[0..n), terminated. 1, or 0 (out emptied) when
// size < 2n + 1.
int str_bin_to_hex(const void* bytes, size_t n, char* out, size_t size);
// Uppercase digit pairs of bytes[0..n) joined by ":" ("AB:0C"), terminated:
// the form openssl prints certificate fingerprints in. 1, or 0 (out
// emptied) when size < 3n (or n is 0).
int str_bin_to_hex_colons(const void* bytes, size_t n, char* out, size_t size);
// Exactly n bytes from text written as 2n hex digits (either case), with
// any number of ":" anywhere (the fingerprint forms of openssl and of
// sha256sum): 1, else 0 (out may hold part of them).
int str_hex_to_bin_colons(const char* text, void* out, size_t n);

// Pairs of hex digits (either case) of text[0..len) into out while two or
// more characters remain. 0 for a non-digit or when out (out_size bytes) is
// full before the text ends. Otherwise *count (when given) = bytes written
// and the result is 1 for an even len, 0 for an odd one (the last character
// is ignored).
int str_hex_to_bin(const char* text, size_t len, void* out, size_t out_size, size_t* count);

// As str_hex_to_bin, skipping blank, "-", ".", ":" and "_" between pairs; a
// single character left at the end is ignored. Returns the bytes written, or
// -1 for a NULL argument, len < 2, len / 3 >= out_size, a non-digit or a
// full output.
long str_hex_to_bin_skip(const char* text, size_t len, void* out, size_t out_size);

// Pairs of hex digits up to the terminator; with a separator (sep != 0)
// every pair but the last must be followed by it. 0 on success (also for a
// NULL text or out), 1 for a lone digit, a non-digit or a wrong or trailing
// separator. out is not bounded: it must hold strlen(text) / 2 bytes.
int str_hex_to_bin_sep(const char* text, char sep, void* out);

// The value of 0-9, a-f, A-F into *value: 1, else 0.
int str_hex_digit_value(uint8_t* value, int c);
// The value of a hex digit, -1 for any other byte.
int str_hex_digit_table(int c);
