// Key=value lists held in one text: items separated by any character of a
// separator set (an ampersand for URL queries, a line feed for settings),
// each item a key, a key separator and a value. They are read, rewritten in
// the caller's buffer and built anew here.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "libpal/string/str_map.h"

// Modes of the setters (the URL layer's set_always, set_not_exist,
// set_exist and del_exist).
enum {
    KV_SET_ALWAYS = 1,     // replace every item of the key, add it when absent
    KV_SET_NOT_EXIST = 2,  // add only when absent
    KV_SET_EXIST = 3,      // replace only when present
    KV_DEL_EXIST = 4,      // remove every item of the key
};

// Escape types of values.
enum {
    KV_ESC_NONE = 0,
    KV_ESC_QUOTED = 1,  // reading only: quotes and one [ ] pair stripped
    KV_ESC_TAB = 2,     // backslash escapes
    KV_ESC_URL = 3,     // URL-argument percent escapes
};

// Value of the first item whose trimmed key equals key (case-sensitive),
// trimmed, into out (when given; emptied first). Empty items are skipped; an
// item without a key separator ends the search. 0 found, -1 not found, a
// NULL text, an item longer than 8191 bytes or a value that does not fit
// out (logged).
int str_get_key_val(const char* text, const char* seps, char key_sep, const char* key, char* out,
                    size_t out_size);
// The same with the value decoded by the escape type (an unknown type is
// logged, -1, out keeps the raw value).
int str_get_key_val_unescape(const char* text, const char* seps, char key_sep, int type, const char* key,
                             char* out, size_t out_size);
// Key of the first item whose trimmed value equals val, trimmed, into out
// (emptied first); items without a key separator are skipped. 0 / -1.
int str_get_key_by_val(const char* text, const char* seps, char key_sep, const char* val, char* out,
                       size_t out_size);

// Rewrites the list in buf (size bytes) by mode for key=val; the key
// separator is "=". The list is split at any character of sep (empty and
// repeated identical items dropped) and joined again with sep. An item is
// the key's when its key, trimmed as the readers trim it, is the key. 0, or -1
// with buf unchanged when the new list does not fit size, the key is NULL or
// longer than 8190 bytes, or val is NULL (allowed for KV_DEL_EXIST). An
// unknown mode rebuilds the list unchanged.
int str_set_key_val_mode(char* buf, size_t size, const char* sep, int mode, const char* key, const char* val);
// The value escaped first (KV_ESC_NONE, KV_ESC_TAB or KV_ESC_URL, within
// 8192 bytes); another type, or a value whose escaped form does not fit,
// is logged and gives -1.
int str_set_key_val_mode_escape(char* buf, size_t size, const char* sep, int mode, int type, const char* key,
                                const char* val);
int str_set_key_val_int(char* buf, size_t size, const char* sep, int mode, const char* key, int value);
int str_set_key_val_ll(char* buf, size_t size, const char* sep, int mode, const char* key, long long value);
// The value formatted; a failed format returns its negative result.
int str_set_key_val_vprintf(char* buf, size_t size, const char* sep, int mode, int type, const char* key,
                            const char* fmt, va_list ap) __attribute__((format(printf, 7, 0)));
// Lines: separator "\n", KV_SET_ALWAYS, raw values / backslash escapes.
int str_set_key_val_line_printf_raw(char* buf, size_t size, const char* key, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
int str_set_key_val_line_printf(char* buf, size_t size, const char* key, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
// URL query: separator "&", KV_SET_ALWAYS, percent escapes.
int str_set_key_val_url_printf(char* buf, size_t size, const char* key, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

// New list (os_free) from (const char* key, const char* value) pairs ending
// with a NULL key; a repeated key keeps its first place and takes the last
// value. KV_ESC_TAB and KV_ESC_URL escape the values (each within 4096
// bytes). A NULL value is a hard assertion. NULL when memory runs out or a
// value's escaped form does not fit (logged). No pairs give an empty text.
char* str_build_key_val_v(const char* item_sep, const char* key_sep, int type, va_list ap);
char* str_build_key_val(const char* item_sep, const char* key_sep, int type, ...);

// Map (mode PL_MODE_COPY_KEY | PL_MODE_COPY_VAL, released with
// str_map_free) of the items of text: each item is cut at its first key
// separator character, key and value at most 4095 bytes each, the value
// decoded by the escape type; keys and values are not trimmed. An item that
// cannot be read is logged and ends the parsing (the map so far is
// returned). NULL for a NULL or empty text or without memory.
str_map_t* str_get_key_val_map(const char* text, const char* seps, const char* key_seps, int type);
