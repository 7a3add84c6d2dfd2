// Numbers from text: strict validating parsers of each integer width, the
// general number scanner of programming-language literals, dotted version
// texts, and the speed and count formatters.
//
// The validating parsers trim white space and never accept a partial number:
// any character outside the allowed set, an empty text or a value out of
// range is logged ("null str [%s]", "illegal char [%s]", "overflow [%s]",
// "overlimit [%s]") and gives 0.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/value/value.h"

// Optional "+" or "-", then decimal digits. NULL counts as an empty text.
int str_atoi(const char* text);
int64_t str_atoll(const char* text);
// Decimal digits only. text must not be NULL (hard assertion).
uint64_t str_ato64u(const char* text);
uint32_t str_ato32u(const char* text);
uint16_t str_ato16u(const char* text);
uint8_t str_ato8u(const char* text);
// Hexadecimal digits of either case, no "0x" prefix. text must not be NULL.
uint64_t str_ato64x(const char* text);
uint32_t str_ato32x(const char* text);
uint16_t str_ato16x(const char* text);
uint8_t str_ato8x(const char* text);

// General scanner: an optional "-", then an integer in base 2, 8, 10 or 16
// (prefixes 0b, 0 and 0x when base is 0; "0x" and "0b" switch any base)
// with the suffixes U and L, or a decimal or hexadecimal floating-point
// literal. Text after the number is ignored. The type follows from the
// value (VALUE_TYPE_I32, _U32, _I64, _U64) and the suffixes, VALUE_TYPE_DOUBLE
// for floating point; a text that is no number gives VALUE_TYPE_U64 with 0.
// log non-zero reports errors.
value2_t str_parse_all_number_s(const char* text, int base, int log);
// The scanning step, on a trimmed text.
value2_t str_parse_all_number_imp(const char* text, int base, int log);

// Scan with base 10 (str_hex_to_u64: 16) without logging and convert.
uint64_t str_to_u64(const char* text);
int64_t str_to_i64(const char* text);
double str_to_double(const char* text);
uint64_t str_hex_to_u64(const char* text);

// 1 to 4 decimal numbers separated by "." as first << 48 | second << 32 |
// third << 16 | fourth; 0 for an invalid text (a first number of 0 too).
uint64_t str_version_to_u64(const char* text);
// 1 when a is newer than b, -1 when older, 0 when equal (an invalid text is
// the oldest).
int str_version_cmp(const char* a, const char* b);

// "%0.3fGB/S", "%0.2fMB/S", "%0.1fKB/S" or "%0.0fB/S"; returns buf.
char* str_speed_buf(double bytes_per_sec, char* buf, size_t size);
// "%d B", "%0.2f Q" (thousands), "%0.2f W" (ten-thousands) or "%0.2f Y"
// (hundred-millions); returns buf.
char* str_count_buf(uint64_t count, char* buf, size_t size);
