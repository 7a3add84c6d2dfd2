// Typed separated values: one line of separated fields read into typed
// values and written back from them with a "|"-separated type list, e.g.
// "estr|str|int|x32|x32|x64|x64|x64|u32|u32".
//
// Type words: "u64" (decimal, "%llu", 8 bytes), "x64" (hexadecimal, "%llx",
// 8 bytes), "u32" ("%u", 4), "x32" ("%x", 4), "int" ("%d", 4), "str" (the
// field text, "%s", a char*), "estr" (the field text with its backslash
// escapes decoded, a char*; reading only). Numbers are read with the
// validating parsers of str_num.h: a field that is no valid number is logged
// and gives 0.
#pragma once

#include <cstdarg>
#include <cstddef>

// Splits text at any character of seps (empty fields kept) and converts
// min(fields, types) fields in order. Each field takes the next output
// pointer argument (uint64_t*, uint32_t*, int* or char**) and, with with_len,
// a following size_t argument that must match the value size of its number
// type (ignored for "str" and "estr"). copy 0: the text is cut in place and
// text outputs point into it; copy 1: the text is untouched and text outputs
// are new allocations the caller frees with os_free.
// The count of converted fields, or -1: a NULL output (errno from -2), a
// size argument that does not match (logged), an unknown type word (logged,
// errno from -2), or no memory for a copy (errno from -8). Fields converted
// before a failure keep their values.
int str_scanf_sep_val_imp(char* text, int copy, const char* seps, int with_len, const char* types, va_list ap);
int str_scanf_sep_val(char* text, const char* seps, int with_len, const char* types, ...);
int str_scanf_sep_val_copy(const char* text, const char* seps, int with_len, const char* types, ...);

// Empties out and writes one value per type word (uint64_t for "u64" and
// "x64", uint32_t for "u32" and "x32", int, const char* for "str"), joined by
// sep. The count of fields written, or -1 when a type word is unknown
// ("estr" included; logged, errno from -2) or a field does not fit size
// (logged); the fields written before stay in out, without a trailing
// separator.
int str_sprintf_sep_val_imp(char* out, size_t size, const char* sep, const char* types, va_list ap);
int str_sprintf_sep_val(char* out, size_t size, const char* sep, const char* types, ...);
