// Evaluates a parsed path against a json-c document and hands out the values it selects. walk uses
// up one path segment per recursion level and calls an emitter once none are left; bracket filters
// go through truth, which may start a fresh walk for a path inside the filter, so the two recurse
// into each other. The emitter's result decides how far a walk goes: filters stop at the first
// hit, while jp_match visits every match. jp_select parses, matches and frees the nodes, and
// filter_json turns the selected values into text.
#define LOG_TAG "json"
#include "jsonfilter/jp_match.h"

#include <json-c/json.h>
#include <regex.h>

#include <cstring>
#include <string>
#include <vector>

#include "liblog/liblog.h"
#include "libpal/basic/pl_alloc.h"

namespace {

// Used when the pattern is plain text, since only a regular-expression literal carries flags of
// its own. REG_NOSUB suffices because just hit or miss is asked for.
constexpr int kDefaultRegexpFlags = REG_NOSUB | REG_NEWLINE;

// Called with each selected value; true stops the walk.
struct emitter {
    bool (*fn)(json_object* v, void* arg);
    void* arg;
};

bool truth(const jp_opcode_t* e, json_object* doc, json_object* v, int index, const char* name);

// Walks the segments from seg on, starting at v. True when the emitter
// stopped the walk.
bool walk(const jp_opcode_t* seg, json_object* doc, json_object* v, const emitter& out) {
    // The path is used up, so v itself is selected. A bare "$" or "@" has no segments and ends
    // here at once.
    if (!seg) return out.fn(v, out.arg);
    const jp_opcode_t* rest = seg->sibling;
    if (seg->type == JP_T_LABEL || seg->type == JP_T_STRING) {
        json_object* child = nullptr;
        // A member holding JSON null is found with child NULL. It is still emitted at the end of
        // the path, but a further segment fails on it, as NULL is neither object nor array.
        return json_object_is_type(v, json_type_object) && json_object_object_get_ex(v, seg->str, &child) &&
               walk(rest, doc, child, out);
    }
    if (seg->type == JP_T_NUMBER) {
        if (!json_object_is_type(v, json_type_array)) return false;
        const long long len = static_cast<long long>(json_object_array_length(v));
        // With three elements, -1 becomes 3 - 1 = 2, the last one, and -4 becomes -1, which the
        // range check drops.
        const long long idx = seg->num < 0 ? len + seg->num : seg->num;
        return idx >= 0 && idx < len && walk(rest, doc, json_object_array_get_idx(v, static_cast<size_t>(idx)), out);
    }
    if (json_object_is_type(v, json_type_object)) {
        // The next entry is read from e after the emitter has run, so an emitter must not remove
        // members of this object.
        for (lh_entry* e = lh_table_head(json_object_get_object(v)); e; e = lh_entry_next(e)) {
            const char* key = static_cast<const char*>(lh_entry_k(e));
            auto* val = static_cast<json_object*>(lh_entry_v(e));
            if (truth(seg, doc, val, -1, key) && walk(rest, doc, val, out)) return true;
        }
    } else if (json_object_is_type(v, json_type_array)) {
        const size_t len = json_object_array_length(v);
        for (size_t i = 0; i < len; i++) {
            json_object* el = json_object_array_get_idx(v, i);
            if (truth(seg, doc, el, static_cast<int>(i), nullptr) && walk(rest, doc, el, out)) return true;
        }
    }
    return false;
}

struct first_value {
    // Tells a selected JSON null (found, value NULL) from a path that selected nothing.
    bool found = false;
    json_object* value = nullptr;
};

bool take_first(json_object* v, void* arg) {
    auto* f = static_cast<first_value*>(arg);
    f->found = true;
    f->value = v;
    return true;
}

// The first value a path operand selects: from the document for "$", from
// the tested value for "@".
first_value select_first(const jp_opcode_t* path, json_object* doc, json_object* v) {
    first_value f;
    walk(path->operand, doc, path->type == JP_T_ROOT ? doc : v, {take_first, &f});
    return f;
}

// The value of one side of a comparison.
struct operand {
    // none stands for an empty selection, JSON null, doubles, arrays, objects and operator nodes;
    // a comparison with it is false.
    enum kind_t { none, boolean, integer, text, regexp } kind = none;
    int num = 0;
    std::string str;
};

operand operand_of(const jp_opcode_t* e, json_object* doc, json_object* v) {
    operand o;
    switch (e->type) {
    case JP_T_BOOL:
        o.kind = operand::boolean;
        o.num = e->num;
        break;
    case JP_T_NUMBER:
        o.kind = operand::integer;
        o.num = e->num;
        break;
    case JP_T_STRING:
    case JP_T_REGEXP:
        o.kind = e->type == JP_T_STRING ? operand::text : operand::regexp;
        o.str = e->str;
        o.num = e->num;
        break;
    case JP_T_ROOT:
    case JP_T_THIS: {
        const first_value f = select_first(e, doc, v);
        if (json_object_is_type(f.value, json_type_boolean)) {
            o.kind = operand::boolean;
            o.num = json_object_get_boolean(f.value) ? 1 : 0;
        } else if (json_object_is_type(f.value, json_type_int)) {
            o.kind = operand::integer;
            o.num = json_object_get_int(f.value);  // held at the 32-bit limits
        } else if (json_object_is_type(f.value, json_type_string)) {
            o.kind = operand::text;
            o.str.assign(json_object_get_string(f.value), static_cast<size_t>(json_object_get_string_len(f.value)));
        }
        break;
    }
    default:
        break;
    }
    return o;
}

// The text a regular expression is matched against; false for kinds that
// have none.
bool text_of(const operand& o, std::string* out) {
    if (o.kind == operand::integer) *out = std::to_string(o.num);
    else if (o.kind == operand::boolean) *out = o.num ? "true" : "false";
    else if (o.kind == operand::text) *out = o.str;
    else return false;
    return true;
}

// Only a regular-expression literal on the left swaps the roles: /^a/ ~ @.name tests the name,
// while '^a' ~ @.name tests the text ^a with the name as pattern. Two regular expressions give
// false, as text_of refuses that kind.
bool regexp_match(const operand& left, const operand& right) {
    std::string text, pattern;
    int flags = kDefaultRegexpFlags;
    if (left.kind == operand::regexp) {
        pattern = left.str;
        flags = left.num;
        if (!text_of(right, &text)) return false;
    } else {
        if (!text_of(left, &text)) return false;
        if (right.kind == operand::regexp) {
            pattern = right.str;
            flags = right.num;
        } else if (!text_of(right, &pattern)) {
            return false;
        }
    }
    regex_t re;
    // A pattern that does not compile counts as no match; regfree is due only after a successful
    // regcomp.
    if (regcomp(&re, pattern.c_str(), flags) != 0) return false;
    const bool hit = regexec(&re, text.c_str(), 0, nullptr, 0) == 0;
    regfree(&re);
    return hit;
}

// -1, 0 or 1 for two values of one comparable kind.
int order(const operand& a, const operand& b) {
    if (a.kind == operand::text) {
        const int c = a.str.compare(b.str);
        return c < 0 ? -1 : c > 0;
    }
    return a.num < b.num ? -1 : a.num > b.num;
}

bool compare(const jp_opcode_t* e, json_object* doc, json_object* v) {
    const operand a = operand_of(e->operand, doc, v);
    const operand b = operand_of(e->operand->sibling, doc, v);
    // Handled before the kind check because a match may mix kinds, such as an integer and a
    // pattern.
    if (e->type == JP_T_MATCH) return regexp_match(a, b);
    // Unequal kinds are false for each operator, != included: 1 != '1' does not hold.
    if (a.kind != b.kind || a.kind == operand::none || a.kind == operand::regexp) return false;
    const int c = order(a, b);
    switch (e->type) {
    case JP_T_LT: return c < 0;
    case JP_T_LE: return c <= 0;
    case JP_T_GT: return c > 0;
    case JP_T_GE: return c >= 0;
    case JP_T_EQ: return c == 0;
    default: return c != 0;  // JP_T_NE
    }
}

bool truth(const jp_opcode_t* e, json_object* doc, json_object* v, int index, const char* name) {
    switch (e->type) {
    case JP_T_WILDCARD:
        return true;
    case JP_T_NUMBER:
        return index == e->num;
    case JP_T_STRING:
        return name && strcmp(name, e->str) == 0;
    case JP_T_ROOT:
    case JP_T_THIS:
        // Asks whether the path selects anything, not what: @.on is true for {"on": false} too.
        return select_first(e, doc, v).found;
    case JP_T_NOT:
        return !truth(e->operand, doc, v, index, name);
    case JP_T_AND:
        for (const jp_opcode_t* c = e->operand; c; c = c->sibling)
            if (!truth(c, doc, v, index, name)) return false;
        return true;
    case JP_T_OR:
    case JP_T_UNION:
        for (const jp_opcode_t* c = e->operand; c; c = c->sibling)
            if (truth(c, doc, v, index, name)) return true;
        return false;
    case JP_T_LT:
    case JP_T_LE:
    case JP_T_GT:
    case JP_T_GE:
    case JP_T_EQ:
    case JP_T_NE:
    case JP_T_MATCH:
        return compare(e, doc, v);
    default:  // booleans and regular expressions alone
        return false;
    }
}

struct collector {
    jp_match_cb_t cb;
    void* priv;
    first_value first;
};

// Returns false so that the walk goes on to the remaining matches; the first value is recorded
// even without a callback.
bool collect(json_object* v, void* arg) {
    auto* c = static_cast<collector*>(arg);
    if (!c->first.found) c->first = {true, v};
    if (c->cb) c->cb(v, c->priv);
    return false;
}

void push_value(json_object* v, void* priv) { static_cast<std::vector<json_object*>*>(priv)->push_back(v); }

}  // namespace

json_object* jp_match(const jp_opcode_t* path, json_object* doc, jp_match_cb_t cb, void* priv) {
    if (!path) return nullptr;
    collector c = {cb, priv, {}};
    walk(path->operand, doc, doc, {collect, &c});
    // No reference is taken on the way, so the result is borrowed and lasts only as long as doc
    // keeps it.
    return c.first.value;
}

int jp_select(json_object* doc, const char* path, jp_match_cb_t cb, void* priv, json_object** first) {
    if (first) *first = nullptr;
    jp_state_t* st = jp_parse(path);
    if (!st) {
        log_error("jp_parse out of memory\n");
        return -1;
    }
    if (st->error_code) {
        log_error("jp_parse error_code=%d\n", st->error_code);
        jp_free(st);
        return -1;
    }
    json_object* v = jp_match(st->path, doc, cb, priv);
    if (first) *first = v;
    // The selected values belong to doc, not to the parsed nodes, so v stays usable after this.
    jp_free(st);
    return 0;
}

char* filter_json(json_object* doc, const char* path, int n) {
    std::vector<json_object*> values;
    // n limits only the output, as the walk collects all values first. With n at 0 or below the
    // result is NULL.
    if (jp_select(doc, path, push_value, &values, nullptr) < 0) return nullptr;
    std::string text;
    // Needed besides text because an empty string still makes a line: "" and "b" give a newline
    // and then b, and "" alone gives an empty text, not NULL.
    bool any = false;
    for (size_t i = 0; i < values.size() && static_cast<long long>(i) < n; i++) {
        json_object* v = values[i];
        if (!v) continue;  // a JSON null counts but gives no line
        if (any) text += '\n';
        any = true;
        if (json_object_is_type(v, json_type_string))
            text.append(json_object_get_string(v), static_cast<size_t>(json_object_get_string_len(v)));
        else
            text += json_object_to_json_string_ext(v, JSON_C_TO_STRING_SPACED);
    }
    return any ? static_cast<char*>(os_memdup(text.c_str(), text.size() + 1)) : nullptr;
}
