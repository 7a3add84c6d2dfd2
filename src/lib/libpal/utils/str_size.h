// Sizes that people type and read: size texts with unit suffixes ("10M",
// "1.5kB", "2b") and sizes printed in K/M/G form.
#pragma once

#include <cstddef>
#include <cstdint>

// One row of a suffix table; a table ends with a row whose name is empty
// (or NULL).
struct size_suffix_t {
    const char* name;
    uint64_t factor;
};

// The default table: c 1, w 2, b 512, kB/kD 1000, k 1024, KB/KD 1000, K 1024,
// MB/MD 10^6, M 2^20, GB/GD 10^9, G 2^30, TB 10^12, T 2^40, PB 10^15, P 2^50.
// Matching ignores case and the first matching row wins, so "KB", "kb" and
// "Kb" mean 1000 and "K", "k" 1024.
extern const size_suffix_t g_size_suffix_tab[];

// A decimal number (C library atof: fraction and exponent allowed) followed
// by at most two suffix letters, each run of letters matched against the
// table from its start. 0 for every refused text: NULL, empty, longer than
// 256 characters, a leading sign or blank, three letters at the end, only
// letters, an unknown suffix. A value that is not finite or does not fit in
// 64 bits is refused too (logged). The fraction of the product is dropped.
uint64_t str_parse_size_tab(const char* text, const size_suffix_t* tab);
uint64_t str_parse_size(const char* text);
// str_parse_size that tells a refused text from "0": 0 with the value in
// *out (may be NULL), or -1 for every text str_parse_size refuses and for a
// number that the C library would read only in part or as anything but a
// decimal number ("x5", "1.2.3", "0x10", "inf").
int str_parse_size_strict(const char* text, uint64_t* out);

// Size text of value. unit != 0: value / unit rounded half up ("%llu").
// unit 0: below 1024 the plain number, else K, M, G, T, P, E, Z or Y (steps
// of 1024) with one decimal digit from the last step's remainder ("1.5K",
// "2K", "1024K"). 0 gives "0". Returns out.
char* str_human_size_buf(uint64_t value, uint32_t unit, char* out, size_t out_size);
// The same into a 21-byte buffer of the calling thread that the next call
// overwrites.
const char* str_human_size(uint64_t value, uint32_t unit);
// text read with str_parse_size and printed back over it (unit 0); the text
// is emptied (logged) when the result does not fit its size. Returns text.
char* str_human_size_parse(char* text, size_t size);
// The same into out. Returns out.
char* str_human_size_parse_buf(const char* text, char* out, size_t out_size);
