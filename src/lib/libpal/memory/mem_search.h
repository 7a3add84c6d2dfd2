// Searching a byte buffer for a byte pattern: exact (Sunday's quick search
// or a plain scan), with "?" wildcard bytes, from hex text, for a text, or
// ignoring ASCII case. Every search returns the address of the first match
// inside the searched buffer, or NULL; none keeps state, none logs, and bad
// input (NULL, an empty pattern, bad hex text) gives NULL.
#pragma once

#include <cstddef>

// Sunday's quick search for the m bytes of pat; NULL when m is 0 or len < m.
void* mem_search_quick(const void* buf, size_t len, const void* pat, size_t m);

// First position where each of the m pattern bytes matches: an equal byte,
// or the mask character '?' at that position. mask NULL: every byte must be
// equal; otherwise mask holds m characters. m 0 gives NULL.
void* mem_search_mask(const void* data, size_t len, const void* pat, size_t m, const char* mask);

// mem_search_mask without a mask.
void* mem_search_naive(const void* data, size_t len, const void* pat, size_t m);

// Searches for a hex text: without "?" the text is decoded (pairs of hex
// digits) and searched exactly; with "?" every "?" (or "??") stands for one
// byte of any value. NULL when the text is not a valid pattern.
void* mem_search_pattern(const void* data, size_t len, const char* text);

// mem_search_quick for the strlen(s) bytes of s.
void* mem_search_str(const void* buf, size_t len, const char* s);

// memmem: n 0 gives hay; hay_len < n gives NULL.
void* mem_mem(const void* hay, size_t hay_len, const void* needle, size_t n);

// First position where strlen(s) bytes equal s with the ASCII letters
// compared case-insensitively. NULL for NULL data or s, an empty s, or
// len < strlen(s).
void* mem_search_nocase(const void* data, size_t len, const char* s);
