// Small text services over NUL-terminated byte strings: substrings, fields
// and tokens, comparisons and word lists, searching, trimming and editing in
// place, and new strings built from old ones (released with os_free).
//
// Caller buffers travel with their size in bytes; copies into them use the
// strict bounded functions of str_safe.h unless said otherwise.
//
// Whitespace is the blank and 9-13 (chr_is_space); bytes 0x80-0xFF are never
// trimmed. The "i" forms of starts/ends/istr and the case-insensitive word
// search use ASCII case folding only.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Substrings, fields and tokens.
// length > 0 and srcstr != NULL are hard assertions.
char* str_substr_buf(const char* srcstr, size_t offset, size_t length, char* out, size_t out_size);
char* str_substr(const char* srcstr, size_t offset, size_t length);
// Copy of at most blen - 1 characters cut at the last sep in it (blen >= 2).
char* str_get_sep_max_substr_buf(const char* text, char sep, char* buf, size_t blen);
// Field n (0-based); NULL when missing or when it does not fit.
char* str_get_field_buf(const char* text, const char* seps, int n, char* out, size_t out_size);
int str_get_key_and_val(const char* text, const char* seps, char* key, size_t key_size, char* val,
                        size_t val_size);
// Token up to the first delimiter into out; the position of that delimiter
// (or of the terminating NUL), NULL when the token does not fit (logged).
const char* str_ctok(const char* text, const char* delims, char* out, size_t out_size);
// strsep with a whole separator text.
char* str_sep_str(char** cursor, const char* sep);
// Token n (0-based) of a strtok-style walk (runs of delimiters are one, the
// text is modified). Reentrant.
char* str_tok_nth(char* text, const char* delims, int n);
char* str_tok_nth_dup(const char* text, const char* delims, int n);
char* str_copy_from_mem(char* out, size_t out_size, const void* bytes, size_t len);
// Column lookups over LF-separated lines; trimmed copies of the found token.
char* str_lines_get_col(const char* text, const char* delims, const char* match, int key_col,
                        int val_col);
char* str_lines_find_col(const char* text, const char* substr, const char* delims, int col);

// Comparisons, predicates and word lists (1 true, 0 false unless said).
int str_iequal(const char* a, const char* b);
int str_starts_with(const char* text, const char* prefix);
int str_istarts_with(const char* text, const char* prefix);
int str_ends_with(const char* text, const char* suffix);
int str_iends_with(const char* text, const char* suffix);
int str_is_enclosed(const char* text, char first, char last);
int str_is_all_chr(const char* text, char c);
int chr_is_space(int c);
int chr_is_quote(int c);
int str_in_list(const char* word, const char* list, char sep);
int str_in_list_nocase(const char* word, const char* list, char sep);
int str_zz_index(const char* list, const char* word);
// 0 when word is one of the non-empty trimmed tokens, else -1.
int str_find_token(const char* text, const char* delims, const char* word);
// 1 true word, 0 false word, -1 otherwise.
int str_parse_bool(const char* text);

// Searching.
char* str_istr(const char* pstr, const char* psubstr);
char* str_rstr(const char* dst, const char* src);
char* str_find_word_next(const char* text, const char* substr, const char** next, int nocase);
char* str_find_word(const char* text, const char* substr);
char* str_ifind_word(const char* text, const char* substr);
char* str_find_any_chr(const char* text, const char* set);
char* str_rpbrk(const char* text, const char* set);
char* str_chr_nth(const char* text, char c, int n);
int str_count_chr(const char* text, char c);
int str_count_chrs(const char* text, const char* set);
char* str_skip_bom(const char* text);
char* str_find_space(const char* text);
int str_cmp_show_dbg(const char* a, const char* b);

// Editing in place; each returns the text it was given unless said.
typedef int (*chr_pred_fn)(int c);
char* str_trim_ex(char* text, chr_pred_fn pred, char c);
char* str_trim(char* text);
char* str_trim_quote_chars(char* text);
char* str_trim_chr(char* text, char c);
char* str_rtrim_chars(char* text, const char* set);
char* str_rtrim_blank(char* text);
char* str_rtrim_chr(char* text, char c);
char* str_del_chars(char* text, const char* set);
char* str_del_each_chr(char* text, const char* set);
char* str_del_chr(char* text, char c);
char* str_rdelchar(char* str, char c);
char* str_squeeze_chr(char* text, char c);
char* str_del_first_last(char* text);
char* str_del_enclosing(char* text, char first, char last);
char* str_del_suffix(char* text, const char* suffix);
char* str_del_at(char* text, size_t offset, size_t n);
// out may be text itself; it needs strlen(text) + 1 bytes.
char* str_copy_del_at(char* out, const char* text, size_t offset, size_t n);
// 1 when removed (an empty substring counts as removed), 0 otherwise.
int str_del_str(char* text, const char* substr);
// 0, or -1 (logged) when size < 2 or the text does not fit its size.
int str_add_chr_not_exist_tail(char* text, size_t size, char c);
// 0, or -1 when the result does not fit (logged, text emptied).
int str_prepend(char* text, size_t size, const char* prefix);
char* str_wipe(char* text);
char* str_tolower(char* text);
char* str_toupper(char* text);
char* str_reverse(char* text);
char* str_replace_chr(char* text, char from, char to);
char* str_replace_chr_n(char* text, int n, char from, char to);
char* str_replace_chr_quoted(char* text, char quote, char from, char to);
char* str_set_last_chr(char* text, char c);
int* pl_int_list_replace(int* list, int old_value, int new_value);
// Items split at any separator character, joined again with the whole
// separator text, kept within the old length; 0 or -1.
int str_rejoin(char* text, const char* sep);

// New strings (os_free); NULL when an allocation fails.
char* str_concat_dup(const char* a, const char* b);
char* str_dup_add_chr(const char* text, char c);
char* str_lf_to_crlf(const char* text);
// Every non-overlapping occurrence of old replaced (the first n when
// 0 < n < count) into out (NULL when it does not fit) or, out NULL, into a
// new allocation. An empty old is refused (NULL).
char* str_replace_n(const char* text, const char* old_str, const char* new_str, int n, char* out,
                    size_t out_size);
char* str_relace(const char* text, const char* old_str, const char* new_str);
char* str_replace_buf(const char* text, const char* old_str, const char* new_str, char* out,
                      size_t out_size);

// The items of a list (NULL: the empty list) split at any character of
// seps, blanks and tabs around each dropped; empty items are kept for the
// caller to judge (the empty list is one empty item). May throw
// std::bad_alloc.
std::vector<std::string> str_items(const char* list, const char* seps);
