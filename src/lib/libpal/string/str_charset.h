// Character sets: conversion between UTF-8, UTF-16 and UTF-32, the UTF-8 and
// UTF-16 wrappers used for partition names, console text and file names,
// zero-terminated 16-bit strings, and the code page of a character-set name.
//
// Code points are the Unicode scalar values 0-0x10FFFF without the surrogate
// range D800-DFFF. UTF-8 input refuses overlong forms, encoded surrogates,
// sequences of 5 and 6 bytes and the two non-characters U+FFFE and U+FFFF.
// The UTF-16 of the wrappers is little-endian. Nothing here keeps state.
#pragma once

#include <cstddef>
#include <cstdint>

// Encodings of str_charset_conv.
enum : int {
    PL_CS_UTF16BE = 0,
    PL_CS_UTF16LE = 1,
    PL_CS_UTF32 = 4,  // host byte order
    PL_CS_UTF8 = 5,
    PL_CS_ASCII = 6,  // source only
};

// Converts character by character from encoding `from` to encoding `to`,
// moving *in / *in_left and *out / *out_left past what it read and wrote.
// out NULL (or *out NULL) only counts. Returns the bytes produced; NULL
// in, NULL *in or *in_left 0 give 0. On EILSEQ (invalid input), E2BIG (no
// room) and EBADF (unknown or reserved encoding) errno is set and -1
// returned; an incomplete character where the input ends sets EINVAL and
// returns the bytes produced so far. The pointers and counts stay at the
// start of the failing character.
int64_t str_charset_conv(int from, int to, const char** in, size_t* in_left, char** out,
                         size_t* out_left);

// UTF-8 bytes of one code point into out (NULL: only the count): 1 to 4; a
// value at or above 0x110000 gives the single byte "?".
int utf8_encode(char* out, uint32_t cp);

// Writes one 16-bit unit: an odd order the low byte first, an even one the
// high byte first.
void utf16_put_unit(char* out, uint16_t unit, int order);

// UTF-16 text (terminator included) to UTF-8 in out; out, or NULL on any
// error (invalid text, no room).
char* str_utf16_to_utf8(const uint16_t* text, char* out, size_t size);
// out emptied first, then str_utf16_to_utf8; returns out.
char* str_utf16_to_utf8_buf(const uint16_t* text, char* out, size_t size);
// UTF-8 bytes of the text with its terminator, or -1 on error.
int64_t str_utf16_to_utf8_len(const uint16_t* text);
// With out: converts into at most *size bytes. Without: *size gets the bytes
// needed (terminator included). 1, or 0 on error (NULL size too).
int str_utf16_to_utf8_size(char* out, size_t* size, const uint16_t* text);

// UTF-8 text (terminator included) to UTF-16 into out of size bytes; out,
// or NULL on any error.
uint16_t* str_utf8_to_utf16(const char* text, uint16_t* out, size_t size);
// The first four bytes of out zeroed first (fewer when size is smaller),
// then str_utf8_to_utf16; returns out.
uint16_t* str_utf8_to_utf16_buf(const char* text, uint16_t* out, size_t size);
// UTF-16 bytes of the text with the terminating unit, or -1 on error.
int64_t str_utf8_to_utf16_len(const char* text);

// Zero-terminated 16-bit strings: length in units; copy and append with the
// terminator (the destination must have room). The copy and append return
// dst.
size_t str_wlen(const uint16_t* s);
uint16_t* str_wcpy(uint16_t* dst, const uint16_t* src);
uint16_t* str_wcat(uint16_t* dst, const uint16_t* src);

// Conversion from a code page to UTF-8 is not provided: always NULL.
char* str_iconv_to_utf8(int codepage, const char* text);

// Code page of a character-set name (case ignored): 936 GBK, 54936 GB18030,
// 950 Big5, 932 Shift_JIS, 20932 EUC-JP, 949 EUC-KR, 1252, 1251,
// 28590 + N for "iso-8859-N" (N 1 to 16); 0 for UTF-8, ASCII, NULL, "" and
// every other name.
int str_charset_codepage(const char* name);

int str_charset_stub();
