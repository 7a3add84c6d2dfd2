// Paths: normalising, resolving, joining and taking apart path texts written
// in Unix or Windows style.
//
// Both "/" and the backslash separate components everywhere here; functions
// that write a separator write "/". Paths are zero-terminated texts in
// caller buffers and hold at most PL_PATH_MAX - 1 characters; functions that
// take an output buffer also take its size and write with the strict bounded
// functions of str_safe.h (an overflow is logged and leaves the output
// empty). Nothing here allocates; work copies live on the stack.
//
// Drive form: a letter A-Z (either case) and ":" at the start (C:/dir).
// UNC form: a path beginning with two slashes or two backslashes.
//
// Everything is reentrant except path_get_dir_static (one shared buffer).
#pragma once

#include <cstddef>

// Size of path work copies and of the outputs that take no size.
inline constexpr size_t PL_PATH_MAX = 4096;
// Most components path_normalize_imp keeps on its stack at one time.
inline constexpr size_t PL_PATH_MAX_DEPTH = 255;

// ---- tests (1 or 0) ----------------------------------------------------------

// Begins with "/" or a backslash, or with a drive letter and ":", or holds
// "://" or ":\\". NULL is a failed check ("path") and gives 0.
int path_is_absolute(const char* path);
// None of: a scheme ([A-Za-z0-9+.-]+) followed by "://"; a drive letter, ":"
// and a separator; a leading separator. "" and "C:name" are relative.
int path_is_relative(const char* path);
// "?:*" (second character ":") or a leading backslash.
int path_is_win_form(const char* path);
// No separator in the text.
int path_is_name(const char* path);
int path_has_sep_tail(const char* path);
int path_has_sep_head(const char* path);
// With backslashes read as "/": exactly "//./", "//?/", "///", "//" or "/".
int path_is_root(const char* path);
// The directory parts (path_get_dir) of a and b, each normalised, are equal.
int path_is_same_dir(const char* a, const char* b);

// ---- taking paths apart ------------------------------------------------------

// The last component: after the last separator, else the whole text.
const char* path_get_name(const char* path);
char* path_get_name(char* path);
// The text after the last "." of the last component; "" for no dot, a dot
// at the end, a dot that is the first character of the text or that follows
// a separator (.profile has no extension). NULL gives "" (NULL for the
// writable form).
const char* path_get_ext(const char* path);
char* path_get_ext(char* path);
// The last component of the normalised text without its extension (cut at
// the last dot; .profile gives ""), cut to size - 1. Returns out.
char* path_get_name_no_ext(const char* path, char* out, size_t size);
// In place: keeps the text up to and including the last separator; "" when
// there is none. Returns path.
char* path_get_dir(char* path);
// path_get_dir of a copy in one static PL_PATH_MAX buffer shared by all
// callers (valid until the next call; not for concurrent use).
char* path_get_dir_static(const char* path);
// In place: cuts at the last separator (the separator and the name go).
char* path_cut_name(char* path);
// In place: cuts the last component at its last "." (.profile becomes "").
char* path_cut_ext(char* path);
// In place: removes one trailing separator; "/" and "" stay.
char* path_del_sep_tail(char* path);
// Number of separators of both kinds.
int path_count_sep(const char* path);

// ---- normalising and resolving -----------------------------------------------

// In place: trims blanks and enclosing quotes, turns backslashes into "/",
// makes a text of slashes only "/", drops a leading "file://", collapses
// runs of "/" and trims again. "." and ".." stay. Returns path.
char* path_normalize(char* path);
// Copies path into out (strict) and normalises it there. Returns out.
char* path_normalize_buf(const char* path, char* out, size_t size);
// Turns the other separator into sep and collapses runs of sep.
char* path_squeeze_sep(char* path, char sep);
char* path_squeeze_slash(char* path);
// Text of 32-bit characters: "/" becomes a backslash, runs of backslashes
// collapse.
char32_t* path_squeeze_sep_w(char32_t* path);
// Resolves ".", ".." and repeated slashes of a "/"-separated source into out
// in one pass (".." never climbs above the root of an absolute source and is
// kept at the head of a relative one; "" gives "."). Returns out, or NULL
// when an argument is missing, more than PL_PATH_MAX_DEPTH components are
// stacked or the result does not fit (out's content is then undefined).
char* path_normalize_imp(char* out, size_t size, const char* src);
// The absolute, normalised form of path, relative ones taken against base
// (the current directory when base is NULL) and "~" against the home
// directory. Mode 0 keeps a drive prefix and normalises with path_normalize;
// mode 1 brings the text to the Unix form first (C:\x gives /C_/x). A bare
// drive ("C:") and a UNC path are copied unchanged. On failure (logged) out
// is left empty. Returns out.
char* path_resolve_mode(int mode, const char* path, const char* base, char* out, size_t size);
char* path_resolve(const char* path, const char* base, char* out, size_t size);
char* path_resolve_unix(const char* path, const char* base, char* out, size_t size);
// In place within size: trims blanks, backslashes become "/", runs of "/"
// collapse; "/C:..." becomes "/C_..." and "C:..." becomes "/C_...". Returns
// path (emptied, logged, when the leading "/" does not fit).
char* path_unix_form(char* path, size_t size);
char* path_unix_form_buf(const char* path, char* out, size_t size);
// path_unix_form of a copy, then path_normalize_imp into out; "/" when that
// fails. Returns out.
char* path_clean(char* out, size_t size, const char* path);
// In place: a trailing "/." goes; a trailing "/.." goes with the component
// before it, keeping "/" for the root and "C:/" for a drive root ("a/.."
// gives "."). Returns path.
char* path_del_dot_tail(char* path);
// realpath(3); out holds PL_PATH_MAX bytes. out, or NULL with errno.
char* path_realpath(const char* path, char* out);

// ---- building ----------------------------------------------------------------

// Appends comp with exactly one separator between (a leading separator of
// comp is dropped; an empty path gets "/"). An overflow leaves path empty.
// Returns path.
char* path_append_imp(char* path, size_t size, const char* comp);
char* path_append(char* path, size_t size, const char* comp);
char* path_append2(char* path, size_t size, const char* comp);
// Appends each component up to the terminating NULL in turn; stops with an
// empty path at the first overflow.
char* path_append_list(char* path, size_t size, ...) __attribute__((sentinel));
// Copies base into out and appends comp (path_append_imp). When a non-empty
// base does not fit, out stays empty and nothing is appended. Returns out.
char* path_join(char* out, size_t size, const char* base, const char* comp);
char* path_join2(char* out, size_t size, const char* base, const char* comp);
// "" becomes sep alone; a text not ending with a separator gets sep. 0, or
// -1 (failed check "len+2<=olen", text unchanged) without room for it.
int path_add_sep_not_exist_tail2(char* path, size_t size, char sep);
int path_add_sep_not_exist_tail(char* path, size_t size);
// dir, one separator and the name decoded from its backslash-escaped form
// (str_unescape_cstr_buf), without a leading separator of the name. An empty
// escaped name gives dir alone. The output is left empty (logged) when the
// result does not fit, when the decoded name is empty, holds a NUL byte, or
// climbs out of dir through ".." components. Returns out.
char* path_build_unescape_name(char* out, size_t size, const char* dir, const char* escaped_name);
// The path without its extension followed by a new GUID text: a name for a
// temporary file beside path. out holds PL_PATH_MAX bytes; it is left empty
// when no GUID could be made or the name does not fit. Returns out.
char* path_temp_name(const char* path, char* out);
// Compare the normalised texts exactly (path_cmp) or ignoring ASCII case;
// the result as strcmp's.
int path_cmp_imp(const char* a, const char* b, int icase);
int path_cmp(const char* a, const char* b);
int path_casecmp(const char* a, const char* b);
// Double quotes around a text holding a blank, a tab or ";" (not already
// beginning with one), in place within size. Returns path.
char* path_quote_dq(char* path, size_t size);
char* path_quote_dq_buf(const char* path, char* out, size_t size);
