// Escaping of values on their way into URLs, configuration lines, JSON
// replies, CSV lines and log records, and back: percent escapes, backslash
// escapes, JSON string escapes, CSV fields, the escapes of the shell's echo
// and the inert form of text bound for a log line or a terminal.
//
// Each escaper has a measuring pass (the size its output needs, terminator
// included), a form that writes into a caller buffer with its size and a form
// that returns a new allocation released with os_free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// ---- percent escapes --------------------------------------------------------

// 256-bit set of the bytes that URL query arguments escape (bit b of word
// c / 32 for byte c): 0x00-0x20, 0x7F-0xFF and # % & + ; = ?.
extern const uint32_t str_url_args_escape_set[8];

// Every byte of bytes[0..len) that is in set becomes "%" and two uppercase
// hex digits, every other byte is copied. With out: writes the escaped text
// and a terminator and returns the offset of the terminator (out + result).
// Without out: returns the size the output needs, terminator included.
size_t str_escape_uri_imp(char* out, const void* bytes, size_t len, const uint32_t* set);

// text escaped with the URL-argument set into out (emptied first). 0, or -1
// when the result and its terminator exceed size (checked assertion). A NULL
// text gives the empty text.
int str_escape_url_args(const char* text, char* out, size_t size);
// The same into an exactly sized zeroed allocation; NULL without memory.
char* str_escape_url_args_alloc(const char* text);

// Percent decoding into out (emptied first): "%" and two hex digits (either
// case) give their byte, "+" stays "+", a "%" not followed by a hex digit is
// dropped, a "%" with one digit and then anything else is dropped with that
// digit and that character. str_unescape_uri stops after the first "?"
// (literal or %3F): the output ends with it. str_unescape_url_args decodes
// the whole text. 0, or -1 for a NULL text or when strlen(text) + 1 > size
// (checked assertion).
int str_unescape_uri(const char* text, char* out, size_t size);
int str_unescape_url_args(const char* text, char* out, size_t size);

// ---- backslash escapes ------------------------------------------------------

// Reads one character or one escape at *cursor and moves the cursor past it.
// Returns its value, or -1 at the end of the text. Escapes: \a \b \t \n \v
// \f \r \e; \\ \" \' \? stand for themselves; one to three octal digits
// (0-511); \x, \u or \U and any number of hex digits (none gives 0). An
// unknown escape is logged and gives the character itself. A backslash that
// ends the text is logged and ends the text.
int str_unescape_get_chr(const char** cursor);

// Decodes text into out (each value stored as one byte) and terminates it.
// *out_len (when given) = decoded length + 1. A NULL text gives the empty
// text. When the result does not fit: logged, out emptied, *out_len = 1.
// Returns out.
char* str_unescape_cstr_buf(const char* text, char* out, size_t size, size_t* out_len);
// The same into a new allocation; NULL for an empty result or without
// memory (*out_len = 1 then).
char* str_unescape_cstr_alloc(const char* text, size_t* out_len);
// Decodes text in place (the result is never longer); returns text.
char* str_unescape_cstr(char* text, size_t* out_len);
// The same decoding from text into out, which may overlap text as long as
// it does not start after it (out <= text): the decoded form is never
// longer. out, NUL-terminated; *out_len as above.
char* str_unescape_cstr_move(const char* text, char* out, size_t* out_len);
// str_unescape_cstr_alloc, then one pair of enclosing double quotes removed.
char* str_unquote_cstr(const char* text);

// Backslash escaping of single-line values: NUL \0 (\000 before an octal
// digit, so that it reads back alone), BS \b, TAB \t, LF \n, FF \f, CR \r,
// backslash \\; every other byte unchanged.
//   out NULL: returns the escaped length + 1 (the size needed).
//   size 0:   writes unbounded (the caller guarantees room), terminates.
//   size > 0: writes at most size bytes; when the result does not fit the
//             overflow is logged, out is left empty and 0 is returned.
// With out it returns the length of the text written.
size_t str_escape_tab_imp(const void* bytes, size_t len, char* out, size_t size);
// dst must not be NULL (hard assertion); a NULL or empty text, or size 0,
// gives the empty text (nothing is written for size 0). Returns dst.
char* str_escape_tab_buf(const char* text, char* dst, size_t size);
// New escaped text; a NULL or empty input gives a new empty text; NULL
// without memory.
char* str_escape_tab_alloc_n(const void* bytes, size_t len);
char* str_escape_tab_alloc(const char* text);
// A double-NUL-terminated list (looked for within limit bytes, see
// str_zz_len) escaped with both terminating NULs: items joined by \0, the
// text ending with \0\0. An empty or NULL list, or one without its double
// NUL (logged), gives "\0\0". Returns out.
char* str_escape_tab_zz_buf(const char* list, size_t limit, char* out, size_t size);

// ---- JSON and CSV -------------------------------------------------------------

// JSON string escaping: BS \b, TAB \t, LF \n, FF \f, CR \r, other bytes
// below 0x20 as \u00XX (uppercase), '"' and '\' preceded by a backslash,
// every other byte unchanged. Measuring, unbounded and bounded modes and
// the result as str_escape_tab_imp.
size_t str_escape_json_imp(const void* bytes, size_t len, char* out, size_t size);
// dst must not be NULL (hard assertion); NULL or empty text (or size 0)
// gives the empty text; else escaped within size. Returns dst.
char* str_escape_json(const char* text, char* dst, size_t size);
char* str_escape_json_alloc(const char* text);

// A CSV field: the text JSON-escaped into out, between double quotes when
// the escaped text holds a comma and does not begin with a double quote.
// escaped_len is the escaped length measured first (str_escape_json_imp's
// measure - 1); out must hold escaped_len + 3 bytes (escaped_len + 1 when no
// wrapping happens). Returns out.
char* str_escape_csv_imp(const char* text, size_t len, char* out, size_t escaped_len);
// dst must not be NULL (hard assertion); NULL or empty text gives the empty
// text; size must hold the escaped length + 3 bytes, whether wrapped or not
// (checked assertion, dst left unchanged). Returns dst.
char* str_escape_csv(const char* text, char* dst, size_t size);
char* str_escape_csv_alloc(const char* text);

// ---- inert text ----------------------------------------------------------------

// Text that a log line or a terminal must take as plain characters: every
// control byte (0x00-0x1F, 0x7F) becomes a visible escape ("\n", "\r",
// "\t", the others "\x" and two lowercase hex digits), and so does each
// byte of a C1 control in its UTF-8 form (U+0080-U+009F) and every byte
// that is not part of well-formed UTF-8. Printable ASCII (the backslash
// included) and well-formed UTF-8 pass unchanged, so the result is one line
// that no terminal reads as a command.
//
// The length of bytes[0..len) in that form: len when nothing needs escaping.
size_t str_escape_ctl_len(const void* bytes, size_t len);
// Writes the form and a terminator into out, which holds at least
// str_escape_ctl_len(bytes, len) + 1 bytes. Returns the length written.
size_t str_escape_ctl(const void* bytes, size_t len, char* out);
// The same form of text (NULL: the empty text) as a string, for texts shown
// beside others (a client's name in a listing, a line of a log file).
std::string str_escape_ctl_str(const char* text);

// ---- echo escapes -------------------------------------------------------------

// The escape after a backslash as the shell's echo reads it; *cursor points
// just after the backslash. Up to three octal digits (only two when three
// would exceed 255: the cursor then stays on the third); else one of
// "abfnrtv" or a backslash is consumed and gives its value; any other
// character (the terminator included) gives a backslash and is not consumed.
int str_echo_unescape_chr(const char** cursor);
