// URL query parameters: the key=value options of a device path or connection
// URL (time-outs, cipher settings, sizes, flags), read with a default, set,
// replaced or deleted in place, and the appending of a query or a path
// component.
//
// These functions work on the URL text itself and never parse it into a
// url_t: the query is the text after the first "?", or the whole text when it
// has none; items are separated by "&" and read as key=value with keys and
// values trimmed and values percent-decoded. A "#" part after the query
// belongs to the last value here.
//
// URLs changed in place live in buffers of PL_URL_MAX (8192) bytes (texts of
// at most 8191 characters). A change that does not fit is refused with -1
// and leaves the URL as it was.
//
// Every function is reentrant; a URL text shared by several threads needs
// the callers' own lock for the functions that change it.
#pragma once

#include <cstddef>
#include <cstdint>

// Modes of url_set_query (names by url_query_mode_name).
enum url_query_mode_t : int {
    set_always = 1,     // every item of the key becomes key=value; appended when absent
    set_not_exist = 2,  // items left as they are; key=value appended when absent
    set_exist = 3,      // every item of the key becomes key=value; nothing when absent
    del_exist = 4,      // every item of the key is removed
};

// "set_always", "set_not_exist", "set_exist", "del_exist"; another code
// gives "unkown(%d)".
const char* url_query_mode_name(int mode);

// ---- getters (never fail: a missing key or a NULL url gives the default) ----

// The decoded value of key (or def, which must be given) into out. 0, or -1
// when out is too small (logged without the value, out emptied) or def is
// NULL.
int url_get_query(const char* url, const char* key, const char* def, char* out, size_t out_size);
// The same; returns out.
char* url_get_query_buf(const char* url, const char* key, const char* def, char* out, size_t out_size);
// The same as a new text released with os_free; NULL without memory or
// when def is too long for a URL.
char* url_get_query_dup(const char* url, const char* key, const char* def);
// The value parsed with str_atoi / str_atoll / str_parse_size (suffix table
// of str_size.h); def when the value is absent, empty or longer than 63
// characters. A value the parser refuses gives 0 and the parser's log line.
int url_get_query_int(const char* url, const char* key, int def);
int64_t url_get_query_ll(const char* url, const char* key, int64_t def);
uint64_t url_get_query_size(const char* url, const char* key, uint64_t def);
// 1 when the key has an item, else 0 (also for a NULL url).
int url_has_query(const char* url, const char* key);

// ---- setters (in place, url in a PL_URL_MAX-byte buffer; 0 or -1) ----------

// Sets key=value by mode. The key must be non-empty and free of
// ; / \ " ' ? : @ # blank & =. With escape the value is percent-escaped
// (str_escape_url_args); without it it must not hold "&". An empty value is
// refused except for del_exist. An existing query is rewritten item by item
// (empty and repeated identical items dropped); a query that ends up empty
// takes its "?" with it; a lone "?" at the end goes. Every refusal is
// logged ("url=[%s] key=[%s] val=[%s] escape=[%d] mode=[%s] error: %s\n",
// the URL in its safe form, the value of a secret key as "_") and leaves
// the URL unchanged.
int url_set_query(char* url, const char* key, const char* val, int escape, int mode);
int url_set_query_esc(char* url, const char* key, const char* val);                 // escape, set_always
int url_set_query_esc_mode(char* url, const char* key, const char* val, int mode);  // escape
int url_set_query_raw(char* url, const char* key, const char* val);                 // no escape, set_always
// "key=value" split at its first "=" (-1 without one), then
// url_set_query_esc / url_set_query_raw.
int url_set_query_kv(char* url, const char* kv);
int url_set_query_kv_raw(char* url, const char* kv);
// The Base64 (standard / URL-safe alphabet) of the text's bytes and its
// terminating NUL, then url_set_query_esc.
int url_set_query_base64(char* url, const char* key, const char* text);
int url_set_query_base64url(char* url, const char* key, const char* text);
// The number written "%d" / "%lli", escaped, by mode.
int url_set_query_int(char* url, const char* key, int value, int mode);
int url_set_query_ll(char* url, const char* key, long long value, int mode);
int url_set_query_int_always(char* url, const char* key, int value);
int url_set_query_ll_always(char* url, const char* key, long long value);
// Removes every item of the key (del_exist).
int url_del_query(char* url, const char* key);

// ---- appending (in place, url in a PL_URL_MAX-byte buffer) ------------------

// Appends "&text" when the URL holds a "?", else "?text". 0, or -1 (URL
// unchanged) when the result does not fit.
int url_append_query(char* url, const char* text);
// Appends a path component before the query: the tail from the first "?" is
// set aside, "/" added unless the component begins with "/" or a backslash,
// the component appended and the tail put back. Without a "?" the component
// is appended as it stands. 0, or -1 (URL unchanged) when the result does
// not fit.
int url_append_path(char* url, const char* component);

// ---- secrets in log lines ---------------------------------------------------

// 1 when the values of the query key are secrets that log lines never show:
// "alg", "key", "passwd", "pwd", "password", "cookie" and "proxy_url" (a
// proxy URL may hold a password), compared ignoring case and surrounding
// blanks.
int url_query_key_is_secret(const char* key);
// Copies the query text into out (size bytes) with the value of every item
// whose key is secret, or whose value (also once percent-decoded) holds a
// URL with user information (":/", or ":" and a backslash, and an "@"; or a
// scheme without slashes and a password, "ftp:u:pw@h"), replaced by "_"; an
// item without "=" that holds one, or in whose key one begins, is replaced
// whole. An item that ends in the user information of a URL (an "&" in its
// password, no "@" of that URL in the item) runs on to the "&" after the
// "@" that ends it (the last one before the end of its authority), if a
// ":" stands before that "@". Other text is kept as it is. A result longer
// than out is cut (never inside a masked value). Returns out.
char* url_query_mask(const char* query, char* out, size_t size);
// Removes, in place, every query item of which url_query_mask hides the
// value or the whole (a secret key, or a URL with user information), and
// the "?" of a query left empty. A text without "?" has no query here. 0, or -1
// when the text is too long.
int url_del_secret_query(char* url);
