// Ordering functions of the platform's containers: comparators per value
// type, comparator selectors, the sort entry with its algorithms, order and
// duplicate tests, searches, and NULL-terminated string lists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "libpal/basic/pl_mode.h"

// Value-type codes shared by comparators, typed values, binary-record schemas
// and rule expressions. An even code is a value handed over directly; the odd
// code after it is the same type reached through a pointer (what a sort hands
// its comparator for an array of such values).
enum : int32_t {
    VALUE_TYPE_U8 = 2,
    VALUE_TYPE_PU8 = 3,
    VALUE_TYPE_U16 = 6,
    VALUE_TYPE_PU16 = 7,
    VALUE_TYPE_I32 = 8,
    VALUE_TYPE_PI32 = 9,
    VALUE_TYPE_U32 = 10,
    VALUE_TYPE_PU32 = 11,
    VALUE_TYPE_I64 = 12,
    VALUE_TYPE_PI64 = 13,
    VALUE_TYPE_U64 = 14,
    VALUE_TYPE_PU64 = 15,
    VALUE_TYPE_CHAR = 16,
    VALUE_TYPE_PCHAR = 17,
    VALUE_TYPE_INT = 22,
    VALUE_TYPE_PINT = 23,
    VALUE_TYPE_UPTR = 24,  // pointer-sized unsigned word
    VALUE_TYPE_PUPTR = 25,
    VALUE_TYPE_DOUBLE = 26,
    VALUE_TYPE_PDOUBLE = 27,
    VALUE_TYPE_STRING = 28,
    VALUE_TYPE_PSTRING = 29,
};

// Two-argument comparator cmp(a, b): negative when a orders before b, 0 when
// equal, positive after. The element forms receive element addresses; the
// value forms receive the values themselves in the pointer-sized arguments
// (a number cast to a pointer, or a text pointer).
//
// A find comparator has the same shape, cmp2(key, element): the key travels
// by value (a number cast to a pointer, or a text pointer), the element by
// address.
typedef int (*pl_cmp_fn)(const void* a, const void* b);

// Three-argument comparator cmp_r(a, b, ctx); sorts and searches pass the
// caller's context through unchanged.
typedef int (*pl_cmp_r_fn)(const void* a, const void* b, void* ctx);

// ---- Comparators ----
// Integer comparators return exactly -1, 0 or 1. The ascending string
// comparators return strcmp/strcasecmp unchanged; every descending form
// returns -1, 0 or 1.

int cmp_str(const void* a, const void* b);         // two texts, strcmp
int cmp_str_desc(const void* a, const void* b);
int cmp_pstr(const void* a, const void* b);        // texts through pointers (char** elements)
int cmp_pstr_desc(const void* a, const void* b);
int cmp_stri(const void* a, const void* b);        // two texts, strcasecmp
int cmp_stri_desc(const void* a, const void* b);
int cmp_pstri(const void* a, const void* b);
int cmp_pstri_desc(const void* a, const void* b);
// Elements point to records whose first word is a text pointer.
int cmp_ppstr(const void* a, const void* b);
int cmp_ppstr_desc(const void* a, const void* b);
int cmp_ppstri(const void* a, const void* b);
int cmp_ppstri_desc(const void* a, const void* b);

int cmp_char(const void* a, const void* b);        // values as signed 32-bit integers
int cmp_char_desc(const void* a, const void* b);
int cmp_pchar(const void* a, const void* b);       // signed bytes through pointers
int cmp_pchar_desc(const void* a, const void* b);
int cmp_int(const void* a, const void* b);         // signed 32-bit by value
int cmp_int_desc(const void* a, const void* b);
int cmp_pint(const void* a, const void* b);        // signed 32-bit through pointers
int cmp_pint_desc(const void* a, const void* b);
int cmp_u64(const void* a, const void* b);         // unsigned 64-bit by value
int cmp_u64_desc(const void* a, const void* b);
int cmp_pu64(const void* a, const void* b);
int cmp_pu64_desc(const void* a, const void* b);
int cmp_i64(const void* a, const void* b);         // signed 64-bit by value
int cmp_i64_desc(const void* a, const void* b);
int cmp_pi64(const void* a, const void* b);
int cmp_pi64_desc(const void* a, const void* b);
int cmp_uptr(const void* a, const void* b);        // pointer-sized unsigned words by value
int cmp_uptr_desc(const void* a, const void* b);
int cmp_puptr(const void* a, const void* b);
int cmp_puptr_desc(const void* a, const void* b);

// Equal gives 0, greater gives 1, everything else (a NaN included) -1.
int cmp_double(double a, double b);
// -1, 0 or 1 by the sign of v.
int cmp_sign(int v);

// ---- Find comparators (key by value, element by address) ----
int cmp2_str(const void* key, const void* elem);   // key text vs the text the element points to
int cmp2_pstr(const void* key, const void* elem);  // key text vs the text of the record's first word
int cmp2_char(const void* key, const void* elem);  // low byte of the key vs a signed byte
int cmp2_int(const void* key, const void* elem);   // signed 32-bit
int cmp2_u64(const void* key, const void* elem);   // unsigned 64-bit
int cmp2_i64(const void* key, const void* elem);   // signed 64-bit
int cmp2_uptr(const void* key, const void* elem);  // pointer-sized unsigned word

// ---- Selectors ----
// Comparator of a value type (ascending, or descending when desc is
// non-zero); NULL, with a log line and a stack trace, for a type that has
// none.
pl_cmp_fn cmp_val_get_proc(int32_t val_type, int desc);
// Find comparator of a value type, or NULL as above.
pl_cmp_fn cmp2_val_get_find_proc(int32_t val_type);
// cmp_stri with PL_MODE_NOCASE, else cmp_str.
pl_cmp_fn cmp_str_get_proc(pl_mode_t mode);
// Element comparator of a container of pointers: fn when given, else by the
// mode (compare pointers, key through a pointer, ignore case).
pl_cmp_fn cmp_mode_get_proc(pl_mode_t mode, pl_cmp_fn fn, int desc);
// Key comparator of a map or set: fn when given, else cmp_str for string
// keys (PL_MODE_COPY_KEY or PL_MODE_STR_KEY), else cmp_uptr.
pl_cmp_fn cmp_key_get_proc(pl_mode_t mode, pl_cmp_fn fn);

// ---- Sorting ----
// Algorithm types of pl_qsort_r.
enum : int32_t {
    PL_SORT_NONE = 0,        // leave the array untouched
    PL_SORT_QUICK = 1,       // three-way partitioning quicksort
    PL_SORT_QUICK_STACK = 2, // non-recursive quicksort with an explicit stack
    PL_SORT_TIM = 3,         // stable TimSort
};

// Sorts n elements of size bytes (size at least 1) in place. Returns 0, or
// the -1 of a failed TimSort (no memory, or a comparator found not to be a
// consistent order: errno EINVAL). An unknown type ends the process.
int pl_qsort_r(int32_t type, void* base, size_t n, size_t size, pl_cmp_r_fn cmp_r, void* ctx);
// The sort every container calls: the three-way quicksort; returns 0.
int pl_qsort(void* base, size_t n, size_t size, pl_cmp_fn cmp);
int pl_qsort_ctx(void* base, size_t n, size_t size, pl_cmp_r_fn cmp_r, void* ctx);

// The two quicksorts behind pl_qsort_r; neither allocates.
void pl_quicksort_r(void* base, size_t n, size_t size, pl_cmp_r_fn cmp_r, void* ctx);
void pl_quicksort2_r(void* base, size_t n, size_t size, pl_cmp_r_fn cmp_r, void* ctx);

// 0: rises and falls somewhere; 1: no two neighbours differ (also for fewer
// than two elements); 2: ascending; 3: descending.
int pl_is_sorted(const void* base, size_t n, size_t size, pl_cmp_fn cmp);
// Removes neighbours equal to the last kept element; returns the number kept.
// The removed ones follow the kept ones in no defined order.
size_t pl_unique(void* base, size_t n, size_t size, pl_cmp_fn cmp);
// 1 when no two elements compare equal, else 0. The array is not changed.
int pl_is_unique(const void* base, size_t n, size_t size, pl_cmp_fn cmp);

// ---- Searching ----
// Binary search of a sorted array with cmp(key, element); the index of an
// equal element (any one of several) or -1.
ssize_t pl_bsearch_r(const void* key, const void* base, size_t n, size_t size, pl_cmp_r_fn cmp_r,
                     void* ctx);
ssize_t pl_bsearch(const void* key, const void* base, size_t n, size_t size, pl_cmp_fn cmp2);
// Index of the first element equal to the key, or -1.
ssize_t pl_find_r(const void* key, const void* base, size_t n, size_t size, pl_cmp_r_fn cmp_r,
                  void* ctx);
ssize_t pl_find(const void* key, const void* base, size_t n, size_t size, pl_cmp_fn cmp2);
// Number of elements equal to the key.
size_t pl_count_r(const void* key, const void* base, size_t n, size_t size, pl_cmp_r_fn cmp_r,
                  void* ctx);
size_t pl_count(const void* key, const void* base, size_t n, size_t size, pl_cmp_fn cmp2);

// ---- NULL-terminated string lists ----
// The list and every string are blocks of os_malloc, released by
// str_list_free.

// A zeroed list of count entries plus the NULL end; with item_size non-zero
// every entry gets its own zeroed block of item_size bytes. NULL when out of
// memory.
char** str_list_new(size_t count, size_t item_size);
// Frees every string up to the NULL end, then the list; NULL is accepted.
void str_list_free(char** list);
// Entries before the NULL end; -1 for NULL.
int str_list_count(char* const* list);
// A new list with a copy of every string; NULL when out of memory.
char** str_list_dup(char* const* list);
// A new list holding copies of first and every following argument up to a
// NULL argument; NULL when first is NULL or out of memory.
char** str_list_make(const char* first, ...) __attribute__((sentinel));
// Index of the first entry equal to s (strcmp), or -1.
int str_list_find(char* const* list, const char* s);
// The same among the first n entries (a NULL entry ends the list earlier).
int str_list_find_n(char* const* list, int n, const char* s);
// The entry among the first n that shares the most leading path components
// with path, or NULL; *score (when score is not NULL) receives the winning
// score, 1 when nothing was chosen.
const char* str_list_match_path(char* const* list, int n, const char* path, int* score);
