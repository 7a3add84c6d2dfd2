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

// The parsed text, or NULL with *why set to the parser's reason. The text's
// terminator ends the input, so a cut text is an unexpected end of data.
json_object* parse(const char* text, const char** why) {
    json_tokener* tok = json_tokener_new_ex(kMaxDepth);
    if (!tok) {
        *why = "out of memory";
        return nullptr;
    }
    json_object* doc = json_tokener_parse_ex(tok, text, static_cast<int>(strlen(text) + 1));
    const json_tokener_error err = json_tokener_get_error(tok);
    if (err != json_tokener_success) {
        json_object_put(doc);
        doc = nullptr;
        *why = json_tokener_error_desc(err);
    }
    json_tokener_free(tok);
    return doc;
}

}  // namespace

json_filter_t* json_filter_open_string(const char* text) {
    if (!text) return nullptr;
    const char* why = nullptr;
    json_object* doc = parse(text, &why);
    if (!doc && why) {
        log_debug("parse_json Failed error: %s\n", why);
        return nullptr;
    }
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
    os_free(f->last);
    f->last = filter_json(f->doc, path, 1);
    return f->last;
}

str_map_t* json_filter_get_map(json_filter_t* f, const char* path) {
    if (!f) return nullptr;
    json_object* v = nullptr;
    if (jp_select(f->doc, path, nullptr, nullptr, &v) < 0 || !json_object_is_type(v, json_type_object)) return nullptr;
    str_map_t* m = str_map_new(PL_MODE_COPY_KEY | PL_MODE_COPY_VAL);
    if (!m) return nullptr;
    for (lh_entry* e = lh_table_head(json_object_get_object(v)); e; e = lh_entry_next(e)) {
        auto* val = static_cast<json_object*>(lh_entry_v(e));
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
    const char* why = nullptr;
    json_object* doc = parse(text, &why);
    if (!doc && why) {
        log_error("Failed to parse json data: %s\n", why);
        return nullptr;
    }
    char* answer = filter_json(doc, path, 1);
    json_object_put(doc);
    return answer;
}
