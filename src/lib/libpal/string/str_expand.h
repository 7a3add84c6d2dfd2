// Argument and variable expansion: wildcard arguments of a command line are
// replaced by the directory entries they match, and variable references in a
// text (${name}, $name, %name%) by what a getter gives for the name.
//
// A wildcard argument holds "*", "?" or "[". Its directory part ("." when it
// has none) is listed and every entry whose name matches the last component
// (pl_glob_match_list, so "|" separates alternatives; "." and ".." never
// match, other dot names do) becomes the directory joined with the name, in
// listing order. An argument that matches nothing, or whose directory cannot
// be listed, stays as it is.
//
// ${name} and $name: a bare name runs to a backslash, "-", "/", ":", "=" or
// the next "$" (blanks are part of it); "$$" is one "$" introducing the
// reference; a lone "$" at the end and "${}" vanish. A name the getter does
// not know logs "[%s] var=[%s] get_failed" and stays in the text as
// "${name}"; an unclosed "${" logs "[%s] syntax error" and stays as text.
//
// %name%: a name the getter does not know stays "%name%" (no message); "%%"
// gives nothing; an unclosed "%name" stays as it is.
//
// Everything here is reentrant; results are os_malloc blocks released with
// os_free.
#pragma once

#include <cstddef>

struct str_buf_t;

// A getter: a new text (os_free) for the name, or NULL when it has none.
typedef char* (*str_var_getter_t)(const char* name, void* user);

// ---- wildcard arguments -----------------------------------------------------

// When no argument holds a wildcard: argv itself, *out_count = count.
// Otherwise a new vector (one os_malloc block: the pointers, a NULL pointer,
// then the texts, as str_cmdline_to_argv makes it) with every wildcard
// argument replaced by its matches, *out_count its argument count. NULL when
// the allocation fails. out_count may be NULL.
char** str_argv_expand_glob(int count, char** argv, int* out_count);

// str_cmdline_to_argv, then str_argv_expand_glob over its arguments. The
// result is the caller's (one os_free); *out_count is the number of
// arguments, without the NULL slot. NULL when an allocation fails.
char** str_cmdline_to_argv_glob(const char* line, int* out_count);

// ---- variables ----------------------------------------------------------------

// Expands ${name} and $name through the getter. A new text, never NULL but
// when an allocation fails (an empty result is a new empty text).
char* str_expand_vars_imp(const char* text, str_var_getter_t getter, void* user);

// Appends getter(name, user) to out (and frees it); when the getter gives
// NULL, logs "[%s] var=[%s] get_failed" with the whole text and the name and
// appends "${name}". 0, or -1 when appending fails.
int str_var_get(const char* whole, str_buf_t* out, str_var_getter_t getter, const char* name, void* user);

// Through the process environment.
char* str_expand_vars_env(const char* text);
// The same into out with the strict bounded copy (too long: logged, out
// empty). Returns out.
char* str_expand_vars_env_buf(const char* text, char* out, size_t size);

// Every reference becomes "?*": a name template turned into a wildcard
// pattern ("/var/${name}.log" gives "/var/?*.log").
char* str_expand_vars_glob(const char* text);
char* str_expand_vars_glob_buf(const char* text, char* out, size_t size);

// Expands %name% through the getter; NULL only when an allocation fails.
char* str_expand_pct_vars_imp(const char* text, str_var_getter_t getter, void* user);
char* str_expand_pct_vars_env(const char* text);
char* str_expand_pct_vars_env_buf(const char* text, char* out, size_t size);

// ---- paths with variables -----------------------------------------------------

// ${name} references expanded from the environment, the result normalised
// (path_normalize) and ended with "/". Returns out (empty when the result
// does not fit).
char* path_dir_form(const char* text, char* out, size_t size);
