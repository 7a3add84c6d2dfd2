// Quoting and unquoting of values, and the character rules of names, URL
// query keys and values.
//
// Quoting functions write into a caller buffer with its size through the
// strict bounded functions of str_safe.h (an overflow is logged there and
// leaves the buffer empty) and return that buffer.
#pragma once

#include <cstddef>

// Characters a name may not hold, in this order: semicolon, slash,
// backslash, double quote, single quote, question mark, colon, at sign, hash
// and blank.
inline constexpr char STR_NAME_BAD_CHARS[] = ";/\\\"'?:@# ";
// Characters a URL query key may not hold: the name set, "&" and "=".
inline constexpr char STR_QUERY_KEY_BAD_CHARS[] = ";/\\\"'?:@# &=";
// Characters a URL query value may not hold.
inline constexpr char STR_QUERY_VAL_BAD_CHARS[] = "&";

// ---- Quoting ----
// out = q, s, q. s may be out itself.
char* str_quote_buf(const char* s, char q, char* out, size_t size);
// NULL or empty s: two q characters; s holding a character of set and not
// beginning with q: quoted; otherwise copied unchanged.
char* str_quote_if_need(const char* s, const char* set, char q, char* out, size_t size);
char* str_quote_dq_if_blank(const char* s, char* out, size_t size);    // set " \t;", '"'
char* str_quote_sq_if_blank(const char* s, char* out, size_t size);    // set " \t;", '\''
char* str_quote_sq_if_shell(const char* s, char* out, size_t size);    // set " \t$%;", '\''
char* str_quote_dq_if_shell(const char* s, char* out, size_t size);    // set " \t$%;", '"'
char* str_quote_dq_if_comment(const char* s, char* out, size_t size);  // set " #;", '"'
// POSIX shell quoting: runs of other characters between single quotes, a
// single quote as \' and a run of several single quotes between double
// quotes ("it's" becomes 'it'\''s'). NULL when out is too small.
char* str_shell_quote(const char* s, char* out, size_t size);

// In place: blanks (space, 9-13) at both ends and enclosing pairs of double
// or single quotes are removed until nothing changes. Returns s.
char* str_trim_quotes(char* s);
// str_trim_quotes, then one enclosing [ ] pair ("[::1]" gives "::1").
char* str_trim_quotes_brackets(char* s);

// ---- Checks (1 true, 0 false) ----
int str_is_digits(const char* s);       // only decimal digits (empty too)
int str_is_ipv6_like(const char* s);    // at least two colons
int str_is_valid_name(const char* s);   // NULL, or no character of STR_NAME_BAD_CHARS
int str_is_valid_key(const char* s);    // no character of STR_QUERY_KEY_BAD_CHARS
int str_is_valid_val(const char* s);    // no "&"

// Character classes of str_check_charset.
enum : int {
    STR_CHARSET_ALPHA = 1,   // ASCII letters
    STR_CHARSET_DIGIT = 2,   // decimal digits
    STR_CHARSET_XDIGIT = 4,  // hexadecimal digits of either case
};
// 1 when every character belongs to one of the flagged classes (the empty
// text too).
int str_check_charset(const char* s, int flags);

// Rules of str_check_valid_chars, checked in this order.
enum : int {
    STR_VALID_NOT_EMPTY = 1,  // "Can't be empty"
    STR_VALID_NAME = 2,       // none of STR_NAME_BAD_CHARS
    STR_VALID_KEY = 4,        // no "&" or "="
    STR_VALID_VAL = 8,        // no "&"
    STR_VALID_BRACKET = 0x10, // no "[" or "]"
};
// 1 when every flagged rule holds (msg untouched); else 0 with the reason in
// msg, a buffer of 4096 bytes ("Can't be empty", "Can't Contain [%s]").
int str_check_valid_chars(const char* s, int flags, char* msg);
