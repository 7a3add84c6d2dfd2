// A small JSON reader for texts other programs print (qemu-img's
// "--output=json"): the whole text (RFC 8259) parsed into a tree of values
// that the caller walks. Every allocation is checked: memory running short
// ends the parse with VERR_NO_MEMORY and frees what was made, never the
// process; a text that is no JSON ends it with VERR_INVALID_FILE_DATA and
// a message that names what was wrong and where. The input is bounded by
// its caller (json_read_parse takes a length), the nesting by
// JSON_READ_DEPTH_MAX, so neither the stack nor the tree grows without
// bound. Strings are decoded to UTF-8; one that holds a NUL character
// ("\u0000") is refused, so that no text is cut short where a caller reads
// it as a C string.
#pragma once

#include <cstddef>
#include <cstdint>

struct pl_err_t;

inline constexpr int JSON_READ_DEPTH_MAX = 64;

enum json_kind : uint8_t {
    JSON_NULL,
    JSON_FALSE,
    JSON_TRUE,
    JSON_NUMBER,  // text: the number as written
    JSON_STRING,  // text: the decoded string
    JSON_ARRAY,   // items[count]
    JSON_OBJECT,  // members[count], in the text's order (a repeated key stays repeated)
};

struct json_member_t;

struct json_value_t {
    json_kind kind;
    uint32_t count;  // bytes of text, items or members
    union {
        char* text;
        json_value_t* items;
        json_member_t* members;
    };
};

struct json_member_t {
    char* key;
    json_value_t value;
};

// Parses text (len bytes, no NUL needed) into *out (json_read_free). 0, or
// VERR_NO_MEMORY, or VERR_INVALID_FILE_DATA for a text that is no JSON
// value alone (blanks around it aside): *out is then NULL and errp filled.
int json_read_parse(const char* text, size_t len, json_value_t** out, pl_err_t* errp);
// Frees a tree (NULL: nothing).
void json_read_free(json_value_t* v);

// The value of the last member named key of an object (as most readers
// keep a repeated key: the last wins); NULL for none or no object.
const json_value_t* json_read_get(const json_value_t* obj, const char* key);
// The text of a string value; NULL for any other kind (or NULL).
const char* json_read_str(const json_value_t* v);
// The string member key of an object: json_read_str(json_read_get(...)).
const char* json_read_str_member(const json_value_t* obj, const char* key);
