// One question asked of a JSON document: the text of the value a path
// expression selects (jp_match.h). Documents are parsed with json-c, nesting
// at most 32 levels deep.
#pragma once

#include "libpal/string/str_map.h"

struct json_object;

struct json_filter_t {
    json_object* doc;  // the parsed document, owned
    char* last;        // the last answer, owned; NULL when none
};

// A filter over the parsed text; NULL when it is no JSON (the parser's
// reason logged at debug level: "parse_json Failed error: %s").
json_filter_t* json_filter_open_string(const char* text);
// The same over a file's text (os_cat); NULL when it cannot be read.
json_filter_t* json_filter_open_file(const char* path);
// The text of the first value the path selects, or NULL. The text belongs
// to the filter until the next json_filter_get or json_filter_free.
const char* json_filter_get(json_filter_t* f, const char* path);
// Each member of the object the path selects, mapped to its value's JSON
// text (keys and values owned; str_map_free). NULL when nothing is selected
// or the value is no object.
str_map_t* json_filter_get_map(json_filter_t* f, const char* path);
void json_filter_free(json_filter_t* f);

// One-shot: parses the text ("Failed to parse json data: %s" at err level
// when it is no JSON) and answers the path; NULL or a text to os_free.
char* json_get_val(const char* text, const char* path);
