// Turns JSON text into json-c object trees and looks up path expressions in them. Both the filter
// and the one-shot json_get_val decode through parse; the filter keeps its tree for repeated
// queries, while json_get_val drops it after one. Matching is left to filter_json and jp_select.
// json_filter_get changes the filter it reads, so threads sharing one must take turns.
#define LOG_TAG "json"
#include "jsonfilter/json_filter.h"

#include <json-c/json.h>

#include <cstring>

#include "jsonfilter/jp_match.h"
#include "liblog/liblog.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/os/os_fd.h"

namespace {

constexpr int kMaxDepth = 32;

// The parsed text, or NULL with *failed set and the parser's reason logged
// at level with fmt. The text's terminator ends the input, so a cut text is
// an unexpected end of data.
json_object* parse(const char* text, uint32_t level, const char* fmt, bool* failed) {
    // Stands as the reason when no tokener can be made.
    const char* why = "out of memory";
    json_object* doc = nullptr;
    if (json_tokener* tok = json_tokener_new_ex(kMaxDepth)) {
        doc = json_tokener_parse_ex(tok, text, static_cast<int>(strlen(text) + 1));
        const json_tokener_error err = json_tokener_get_error(tok);
        why = err == json_tokener_success ? nullptr : json_tokener_error_desc(err);
        json_tokener_free(tok);
    }
    *failed = why != nullptr;
    if (*failed) {
        json_object_put(doc);
        log2_at(level, fmt, why);
        return nullptr;
    }
    return doc;
}

}  // namespace

json_filter_t* json_filter_open_string(const char* text) {
    if (!text) return nullptr;
    bool failed = false;
    json_object* doc = parse(text, LOG_DBG, "parse_json Failed error: %s\n", &failed);
    // Tests the flag, not doc: the text "null" is valid JSON, yet json-c represents it as a NULL
    // object.
    if (failed) return nullptr;
    auto* f = static_cast<json_filter_t*>(os_malloc0(sizeof(json_filter_t)));
    if (!f) {
        json_object_put(doc);
        return nullptr;
    }
    f->doc = doc;
    return f;
}

json_filter_t* json_filter_open_file(const char* path) {
    char* text = os_cat(path);
    if (!text) return nullptr;
    json_filter_t* f = json_filter_open_string(text);
    os_free(text);
    return f;
}

const char* json_filter_get(json_filter_t* f, const char* path) {
    if (!f) return nullptr;
    // The previous answer is released before the lookup, so path must not point into it.
    os_free(f->last);
    f->last = filter_json(f->doc, path, 1);
    return f->last;
}

str_map_t* json_filter_get_map(json_filter_t* f, const char* path) {
    if (!f) return nullptr;
    json_object* v = nullptr;
    if (jp_select(f->doc, path, nullptr, nullptr, &v) < 0 || !json_object_is_type(v, json_type_object)) return nullptr;
    // Copies are needed because json-c owns both the key and the serialized text, which go with
    // the document.
    str_map_t* m = str_map_new(PL_MODE_COPY_KEY | PL_MODE_COPY_VAL);
    if (!m) return nullptr;
    for (lh_entry* e = lh_table_head(json_object_get_object(v)); e; e = lh_entry_next(e)) {
        auto* val = static_cast<json_object*>(lh_entry_v(e));
        // Values are JSON text, not bare strings: {"a":"x","b":null} maps a to "x" with its quotes
        // and b to null. A failed add discards the whole map, so no partial result is returned.
        if (str_map_add(m, static_cast<const char*>(lh_entry_k(e)), json_object_to_json_string(val)) != 0) {
            str_map_free(m);
            return nullptr;
        }
    }
    return m;
}

void json_filter_free(json_filter_t* f) {
    if (!f) return;
    json_object_put(f->doc);
    os_free(f->last);
    os_free(f);
}

char* json_get_val(const char* text, const char* path) {
    if (!text) return nullptr;
    bool failed = false;
    json_object* doc = parse(text, LOG_ERR, "Failed to parse json data: %s\n", &failed);
    if (failed) return nullptr;
    char* answer = filter_json(doc, path, 1);
    json_object_put(doc);
    return answer;
}
