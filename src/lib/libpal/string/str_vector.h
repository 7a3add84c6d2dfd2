// Lists of strings and the ways text is cut into them: the string vector
// (result of every split, usable as an argument vector right after a split),
// the plain string array, splitting at separator characters (with an item
// limit, or honouring quote characters) and "zz" lists (each item followed
// by a NUL, the list by a second NUL).
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/basic/pl_mode.h"

// Mode bits honoured by the vector: PL_MODE_COPY_KEY (own copies),
// PL_MODE_CMP_PTR / PL_MODE_KEY_PTR / PL_MODE_NOCASE (comparator of sort and
// unique), PL_MODE_NOCASE (find, remove and the duplicate test ignore case),
// PL_MODE_SKIP_EMPTY and PL_MODE_NO_DUP (push refuses empty / present texts).
//
// Items point into the caller's text (in-place splits), into split_copy
// (copying splits) or to own copies (PL_MODE_COPY_KEY). A split ends the item
// array with a NULL entry after the last item; push and remove do not.
struct str_vector_t {
    char** items;
    uint32_t count;      // items in use
    uint32_t alloc;      // capacity of items
    pl_mode_t mode;
    uint32_t heap;       // 1: the record came from str_vector_new
    char* split_copy;    // copy of the text of the last copying split
    uint32_t copy_size;  // bytes of split_copy
};

// Same first four fields as str_vector_t.
struct str_array_t {
    char** items;
    uint32_t count;
    uint32_t alloc;
    pl_mode_t mode;  // PL_MODE_COPY_KEY: owned copies; comparator bits as above
};

// String vector.
void str_vector_init(str_vector_t* v, pl_mode_t mode);
str_vector_t* str_vector_new(pl_mode_t mode);
void str_vector_clear(str_vector_t* v);
void str_vector_destroy(str_vector_t* v);
void str_vector_free(str_vector_t* v);
int str_vector_push_back(str_vector_t* v, const char* str);
int str_vector_find(const str_vector_t* v, const char* s);
int str_vector_find_nocase(const str_vector_t* v, const char* s);
int str_vector_remove(str_vector_t* v, const char* s);
void str_vector_sort(str_vector_t* v);
void str_vector_unique(str_vector_t* v);
void str_vector_dump(const str_vector_t* v);
// New NULL-terminated list of copies of the items (str_list_free releases it).
char** str_vector_dup_list(const str_vector_t* v);
int str_vector_null_end(str_vector_t* v);

// Splitting at separator characters: every character of seps separates, two
// separators in a row give an empty item, a text without separators gives
// one item. n: at most n items, the last one the unsplit rest (n <= 0: no
// limit). The vector starts empty; items are pushed with
// str_vector_push_back, so its mode applies. 0 or -1.
int str_split_inplace_n(char* text, const char* seps, int n, str_vector_t* v);
int str_split_inplace(char* text, const char* seps, str_vector_t* v);
// Works on the vector's split_copy: the text is untouched and the items stay
// valid until the next split, clear or destroy of v.
int str_split_n(const char* text, const char* seps, int n, str_vector_t* v);
int str_split(const char* text, const char* seps, str_vector_t* v);
// Separators between quote characters do not split; an item enclosed in one
// pair of the same quote character loses it. An odd number of quote
// characters is a syntax error (-1).
int str_split_escape(const char* text, const char* seps, const char* quotes, str_vector_t* v);
// str_split_escape whose items keep their quotes: each item, split again by
// str_split_escape, gives what str_split_escape of the whole text gives.
int str_split_quoted(const char* text, const char* seps, const char* quotes, str_vector_t* v);
// Items of a zz list, up to the empty item or len bytes (len -1: no limit).
int str_split_zz_vector(const char* list, long len, str_vector_t* v);

// New NULL-terminated list of the fields of text (str_list_free releases it).
char** str_list_split(const char* text, const char* seps);

// String array.
str_array_t* str_array_new(uint32_t capacity, pl_mode_t mode);
int str_array_push_back(str_array_t* a, const char* s);
void str_array_truncate(str_array_t* a, uint32_t start);
void str_array_free(str_array_t* a);
void str_array_sort(str_array_t* a);
void str_array_unique(str_array_t* a);
// Owned copies of every field of text, empty fields included.
str_array_t* str_array_split(const char* text, const char* seps);
void str_array_dump(const str_array_t* a);

// Zz lists. str_split_zz stores a pointer to each item into array (at most
// max; more is logged and gives -1) and returns the item count; array NULL
// only measures (result 0). size, when given, receives the list's length in
// bytes including the final NUL.
int str_split_zz(const char* str, const char** array, int max, size_t* size);
// Index of the first of two consecutive NULs within limit bytes (0: 65536),
// or -1.
long str_zz_len(const char* list, size_t limit);
// New copy of the whole list, NULL when it has more than max items.
char* str_zz_dup(const char* list, int max);

// Plain lists sorted in place, ascending.
void pl_sort_chars(char* base, size_t count);         // as signed bytes
void pl_sort_strs(char** base, size_t count);         // strcmp
void pl_sort_strs_by_ref(void** base, size_t count);  // records whose first field is a string pointer
void pl_sort_ptrs(void** base, size_t count);         // by address
