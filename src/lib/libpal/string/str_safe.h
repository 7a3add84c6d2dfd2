// Bounded text functions: every destination travels with its size in bytes
// and is always left terminated. Strict forms refuse a text that does not fit
// (logged, destination emptied); the _trunc and 2 forms cut it silently.
#pragma once

#include <cstdarg>
#include <cstddef>

// Copy and append; 0 on success, 34 (ERANGE, also set in errno) on a strict
// overflow.
int str_safecopy(char* dest, size_t size, const char* src);
int str_safecopy_trunc(char* dest, size_t size, const char* src);
int str_safecopy_n(char* dest, size_t size, const char* src, size_t n);
size_t str_safecopy_len(char* dest, const char* src, size_t size);
int str_safecat(char* dest, size_t size, const char* src);
int str_safecat_trunc(char* dest, size_t size, const char* src);
int str_safecat_n(char* dest, size_t size, const char* src, size_t n);
int str_safecat_chr(char* dest, size_t size, char c);
// n == -1: the whole text, else exactly n bytes.
int str_safecopy_imp(char* dest, size_t size, const char* src, long n, int strict);
int str_safecat_imp(char* dest, size_t size, const char* src, long n, int strict);

// Formatted print into a buffer.
int str_sprintf_s(char* dest, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int str_sprintf_s2(char* dest, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int str_vsprintf_s(char* dest, size_t size, const char* fmt, va_list ap) __attribute__((format(printf, 3, 0)));
int str_vsprintf_s2(char* dest, size_t size, const char* fmt, va_list ap) __attribute__((format(printf, 3, 0)));
int str_vsprintf_s_imp(char* dest, size_t size, const char* fmt, va_list ap, int strict)
    __attribute__((format(printf, 3, 0)));

// Formatted append: the new total length of dest, or -1.
int strcat_printf(char* dest, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int strcat_printf2(char* dest, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int strcat_vprintf(char* dest, size_t size, const char* fmt, va_list ap, int strict)
    __attribute__((format(printf, 3, 0)));

// One-line head of a text for messages: at most size - 1 bytes, CR and LF
// removed.
char* str_get_head(const char* text, char* out, size_t size);
