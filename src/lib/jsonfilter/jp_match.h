// Matching a parsed path against a JSON document (json-c values), and the
// answer of a path as text.
//
// A segment that is a label or a lone string in brackets selects the object
// member of that name; a lone number selects the array element at that
// index (negative: from the end); anything else selects every member (in
// member order, tested with index -1 and its name) and every element (in
// index order, tested with its index) for which the expression is true.
//
// Expression truth: "*" is true; a number is true when it equals the index,
// a string when it equals the member name; a path when it selects anything
// ("$" from the document, "@" from the tested value); "!", "&&", "||" and ","
// as usual, left to right with short cut. A comparison takes the value of
// each side (a literal, or the first value a path selects, which must be a
// boolean, integer or string) and is false unless both are of one kind:
// booleans as 0 and 1, integers as signed 32-bit values (larger ones cut to
// the limits), strings by their bytes. "~" matches POSIX regular
// expressions: a regular expression on the left is the pattern for the
// right side's text; otherwise the right side is the pattern (with its own
// flags when it is a regular expression) for the left side's text. A
// JSON null is selected like any value.
#pragma once

#include <cstddef>

#include "jsonfilter/jp_parse.h"

struct json_object;

// Receives every selected value in document order (NULL is a JSON null).
typedef void (*jp_match_cb_t)(json_object* value, void* priv);

// Walks the document along the path; the top-level path starts at the
// document whether it begins with "$" or "@". The first value reached, or
// NULL (also for a JSON null).
json_object* jp_match(const jp_opcode_t* path, json_object* doc, jp_match_cb_t cb, void* priv);

// Parses the path and matches it: 0 with the first value in *first (may be
// NULL), or -1 when the path does not parse ("jp_parse out of memory",
// "jp_parse error_code=%d" at err level).
int jp_select(json_object* doc, const char* path, jp_match_cb_t cb, void* priv, json_object** first);

// The text of the first n selected values, one per line without a final
// newline: a string its characters, any other value its JSON text (json-c's
// spaced form); a JSON null gives no line but counts. NULL (os_free
// otherwise) when no line was made or the path does not parse.
char* filter_json(json_object* doc, const char* path, int n);
