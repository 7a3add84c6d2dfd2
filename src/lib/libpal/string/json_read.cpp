// Parses a JSON text by recursive descent into a tree of values and offers lookups on that tree.
// One parser struct carries the read position, the nesting depth and the first failure through the
// parsing functions, which return false as soon as something goes wrong. Values are written
// straight into their place in the tree, and each is kept in a state that can be freed at any
// moment, so a failed parse is cleaned up by one call on the root. Pointers given out by the
// lookups belong to the tree and end with it.
#define LOG_TAG "pal"
#include "libpal/string/json_read.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_err.h"
#include "libpal/basic/verr.h"

namespace {

// The text is the range from begin up to end and need not be terminated, so p is compared with end
// before it is read.
struct parser {
    const char* begin;
    const char* p;
    const char* end;
    // Arrays and objects open at this point, counted by value().
    int depth = 0;
    int code = 0;  // the first failure: VERR_NO_MEMORY or VERR_INVALID_FILE_DATA
    char why[160] = "";
};

// Records a syntax failure and returns false, so that callers can return its result directly. The
// offset comes from ps->p, so a caller leaves p at the place to be reported before calling. A
// failure already recorded is kept.
__attribute__((format(printf, 2, 3))) bool bad(parser* ps, const char* fmt, ...) {
    if (ps->code) return false;
    ps->code = VERR_INVALID_FILE_DATA;
    char what[128];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(what, sizeof what, fmt, ap);
    va_end(ap);
    snprintf(ps->why, sizeof ps->why, "not JSON at byte %zu: %s", static_cast<size_t>(ps->p - ps->begin), what);
    return false;
}

// The counterpart of bad() for a failed allocation; it gives no position, since the text is not at
// fault.
bool no_memory(parser* ps) {
    if (!ps->code) {
        ps->code = VERR_NO_MEMORY;
        snprintf(ps->why, sizeof ps->why, "%s", verr2str(VERR_NO_MEMORY));
    }
    return false;
}

void skip_blanks(parser* ps) {
    while (ps->p < ps->end && (*ps->p == ' ' || *ps->p == '\t' || *ps->p == '\n' || *ps->p == '\r')) ++ps->p;
}

// False at the end of the text, so callers need no bounds check of their own.
bool at(const parser* ps, char c) { return ps->p < ps->end && *ps->p == c; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The four hexadecimal digits at p as a number; -1 when they are not.
long hex4(const char* p, const char* end) {
    // Checked first, so that the loop never reads past the end of the text.
    if (end - p < 4) return -1;
    long v = 0;
    for (int i = 0; i < 4; ++i) {
        const char c = p[i];
        const int d = is_digit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
        if (d < 0) return -1;
        // "00e9" runs through 0, 0, 14 and 14 * 16 + 9 = 233. Four digits reach 0xFFFF at most, so
        // -1 stays free as the failure value.
        v = v * 16 + d;
    }
    return v;
}

// Writes one to four bytes without a bounds check and returns the position after them; the caller
// provides the room. U+00E9 becomes 0xC3 0xA9: 0xE9 >> 6 is 3, and the low six bits are 0x29.
char* put_utf8(char* w, unsigned long cp) {
    if (cp < 0x80) {
        *w++ = static_cast<char>(cp);
    } else if (cp < 0x800) {
        *w++ = static_cast<char>(0xC0 | (cp >> 6));
        *w++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *w++ = static_cast<char>(0xE0 | (cp >> 12));
        *w++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *w++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        *w++ = static_cast<char>(0xF0 | (cp >> 18));
        *w++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        *w++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *w++ = static_cast<char>(0x80 | (cp & 0x3F));
    }
    return w;
}

// One escape after the backslash at ps->p - 1, written at *w. A \u escape
// never takes more bytes in UTF-8 than its six (twelve for a pair) in the
// text.
bool escape(parser* ps, char** w) {
    if (ps->p >= ps->end) return bad(ps, "a string that does not end");
    const char c = *ps->p++;
    switch (c) {
    case '"': case '\\': case '/': *(*w)++ = c; return true;
    case 'b': *(*w)++ = '\b'; return true;
    case 'f': *(*w)++ = '\f'; return true;
    case 'n': *(*w)++ = '\n'; return true;
    case 'r': *(*w)++ = '\r'; return true;
    case 't': *(*w)++ = '\t'; return true;
    case 'u': break;
    // Steps back so that the reported offset is that of the unknown character.
    default: --ps->p; return bad(ps, "an unknown escape \"\\%c\"", c);
    }
    long cp = hex4(ps->p, ps->end);
    if (cp < 0) return bad(ps, "\"\\u\" without four hexadecimal digits");
    ps->p += 4;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return bad(ps, "a low surrogate without its high one");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
        // The six bytes are counted before any is read. A quote is not a hexadecimal digit, so
        // neither escape can run over the end of the string.
        const long low = ps->end - ps->p >= 6 && ps->p[0] == '\\' && ps->p[1] == 'u' ? hex4(ps->p + 2, ps->end) : -1;
        if (low < 0xDC00 || low > 0xDFFF) return bad(ps, "a high surrogate without its low one");
        ps->p += 6;
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    // This catches the escaped NUL; a raw zero byte is refused by string() as a control character.
    if (cp == 0) return bad(ps, "a NUL character in a string");
    *w = put_utf8(*w, static_cast<unsigned long>(cp));
    return true;
}

// The string at ps->p (its opening quote) decoded into *out (os_malloc),
// its length in *len.
bool string(parser* ps, char** out, uint32_t* len) {
    ++ps->p;
    // Its raw length bounds the decoded one.
    const char* close = ps->p;
    while (close < ps->end && *close != '"') close += *close == '\\' && close + 1 < ps->end ? 2 : 1;
    // The scan steps over the byte after a backslash, so an escaped quote does not end the string.
    // p has not moved yet, so the offset is that of the first byte after the opening quote.
    if (close >= ps->end) return bad(ps, "a string that does not end");
    const size_t raw = static_cast<size_t>(close - ps->p);
    // Lengths are kept in 32 bits in the tree.
    if (raw >= UINT32_MAX) return bad(ps, "a string too long");
    char* text = static_cast<char*>(os_malloc(raw + 1));
    if (!text) return no_memory(ps);
    char* w = text;
    bool ok = true;
    while (ok && ps->p < close) {
        const char c = *ps->p;
        // The cast matters where char is signed: bytes from 0x80 up would be negative and look
        // like control characters. They are copied as they stand.
        if (static_cast<unsigned char>(c) < 0x20) {
            ok = bad(ps, "a control character 0x%02x in a string", static_cast<unsigned>(c));
        } else if (c == '\\') {
            ++ps->p;
            ok = escape(ps, &w);
        } else {
            *w++ = c;
            ++ps->p;
        }
    }
    // *out is not set on failure, so the caller's tree never points at the freed block.
    if (!ok) {
        os_free(text);
        return false;
    }
    *w = '\0';
    ++ps->p;  // the closing quote
    *out = text;
    *len = static_cast<uint32_t>(w - text);
    return true;
}

// Checks the form of a number and keeps its characters without converting them, so no precision is
// lost and no range applies here.
bool number(parser* ps, json_value_t* v) {
    const char* s = ps->p;
    if (at(ps, '-')) ++ps->p;
    // A leading zero stands alone: of "012" only "0" is taken, and the caller then fails on the
    // "1".
    if (at(ps, '0')) {
        ++ps->p;
    } else if (ps->p < ps->end && is_digit(*ps->p)) {
        while (ps->p < ps->end && is_digit(*ps->p)) ++ps->p;
    } else {
        return bad(ps, "a number without digits");
    }
    if (at(ps, '.')) {
        ++ps->p;
        if (!(ps->p < ps->end && is_digit(*ps->p))) return bad(ps, "a fraction without digits");
        while (ps->p < ps->end && is_digit(*ps->p)) ++ps->p;
    }
    if (at(ps, 'e') || at(ps, 'E')) {
        ++ps->p;
        if (at(ps, '+') || at(ps, '-')) ++ps->p;
        if (!(ps->p < ps->end && is_digit(*ps->p))) return bad(ps, "an exponent without digits");
        while (ps->p < ps->end && is_digit(*ps->p)) ++ps->p;
    }
    const size_t n = static_cast<size_t>(ps->p - s);
    if (n >= UINT32_MAX) return bad(ps, "a number too long");
    char* text = static_cast<char*>(os_malloc(n + 1));
    if (!text) return no_memory(ps);
    memcpy(text, s, n);
    text[n] = '\0';
    // The kind is set only once the text exists, because free_inside() decides by the kind whether
    // there is a text to free.
    v->kind = JSON_NUMBER;
    v->text = text;
    v->count = static_cast<uint32_t>(n);
    return true;
}

bool word(parser* ps, const char* w, json_kind kind, json_value_t* v) {
    const size_t n = strlen(w);
    // The remaining length is compared first, so memcmp stays inside the text. On a mismatch p has
    // not moved and the first letter is reported: "nul" gives 0x6e.
    if (static_cast<size_t>(ps->end - ps->p) < n || memcmp(ps->p, w, n) != 0) {
        return bad(ps, "an unexpected character 0x%02x", static_cast<unsigned>(static_cast<unsigned char>(*ps->p)));
    }
    ps->p += n;
    v->kind = kind;
    return true;
}

// Room for one more element of size bytes in *block (cap elements now).
bool room(parser* ps, void** block, uint32_t count, uint32_t* cap, size_t size) {
    // Capacity goes 4, 8, 16 and so on, so adding elements one by one seldom reallocates.
    if (count < *cap) return true;
    // Stops before the doubling could wrap in 32 bits.
    if (*cap >= UINT32_MAX / 2) return bad(ps, "too many items");
    const uint32_t more = *cap ? *cap * 2 : 4;
    void* grown = os_realloc(*block, size_t{more} * size);
    // *block and *cap are unchanged here, so the caller's value still holds its old pointer and
    // count.
    if (!grown) return no_memory(ps);
    *block = grown;
    *cap = more;
    return true;
}

// Declared ahead because arrays and objects call it for their contents and it calls them in turn.
bool value(parser* ps, json_value_t* v);

// The elements of an array or the members of an object: v is filled as
// they come, so that whatever is made by a failure is freed with v.
bool array(parser* ps, json_value_t* v) {
    ++ps->p;
    // Kind, pointer and count are set together before anything can fail, so that v can be freed
    // from here on.
    v->kind = JSON_ARRAY;
    v->items = nullptr;
    v->count = 0;
    uint32_t cap = 0;
    skip_blanks(ps);
    // Only here may the bracket come without a value before it. In "[1,]" the loop goes on to
    // value() after the comma, which refuses the "]".
    if (at(ps, ']')) {
        ++ps->p;
        return true;
    }
    for (;;) {
        void* block = v->items;
        if (!room(ps, &block, v->count, &cap, sizeof(json_value_t))) return false;
        v->items = static_cast<json_value_t*>(block);
        // The element is counted and then blanked before it is parsed, so a failure inside it
        // still frees whatever it holds. The pointer is good only until the next call of room(),
        // which may move the block.
        json_value_t* item = &v->items[v->count++];
        *item = json_value_t{};
        if (!value(ps, item)) return false;
        skip_blanks(ps);
        if (at(ps, ',')) {
            ++ps->p;
            continue;
        }
        if (at(ps, ']')) {
            ++ps->p;
            return true;
        }
        return bad(ps, "\",\" or \"]\" expected");
    }
}

bool object(parser* ps, json_value_t* v) {
    ++ps->p;
    v->kind = JSON_OBJECT;
    v->members = nullptr;
    v->count = 0;
    uint32_t cap = 0;
    skip_blanks(ps);
    if (at(ps, '}')) {
        ++ps->p;
        return true;
    }
    for (;;) {
        skip_blanks(ps);
        // Reached after "{" and after each comma, so "{"a":1,}" fails here on the closing brace.
        if (!at(ps, '"')) return bad(ps, "a member name expected");
        void* block = v->members;
        if (!room(ps, &block, v->count, &cap, sizeof(json_member_t))) return false;
        v->members = static_cast<json_member_t*>(block);
        json_member_t* m = &v->members[v->count++];
        *m = json_member_t{};
        uint32_t key_len = 0;
        // The key goes directly into the counted member, so it is freed with the tree even when
        // the colon or the value fails. Its length is not kept: a key holds no NUL and can be
        // compared as a C string.
        if (!string(ps, &m->key, &key_len)) return false;
        skip_blanks(ps);
        if (!at(ps, ':')) return bad(ps, "\":\" expected");
        ++ps->p;
        if (!value(ps, &m->value)) return false;
        skip_blanks(ps);
        if (at(ps, ',')) {
            ++ps->p;
            continue;
        }
        if (at(ps, '}')) {
            ++ps->p;
            return true;
        }
        return bad(ps, "\",\" or \"}\" expected");
    }
}

// Skips blanks before the value but not after it; what follows is for the caller to check. v must
// come in blank, since a failure can leave it as it was.
bool value(parser* ps, json_value_t* v) {
    skip_blanks(ps);
    if (ps->p >= ps->end) return bad(ps, "a value expected");
    switch (*ps->p) {
    case '{':
    case '[': {
        // The outermost array or object is entered at depth 0, so 64 levels are accepted and the
        // 65th is refused.
        if (ps->depth >= JSON_READ_DEPTH_MAX) return bad(ps, "nested deeper than %d", JSON_READ_DEPTH_MAX);
        ++ps->depth;
        const bool ok = *ps->p == '{' ? object(ps, v) : array(ps, v);
        // Lowered after success and failure alike, so that neighbours do not add up, only nesting.
        --ps->depth;
        return ok;
    }
    case '"':
        if (!string(ps, &v->text, &v->count)) return false;
        // Set after the string is decoded, for the same reason as in number().
        v->kind = JSON_STRING;
        return true;
    case 't':
        return word(ps, "true", JSON_TRUE, v);
    case 'f':
        return word(ps, "false", JSON_FALSE, v);
    case 'n':
        return word(ps, "null", JSON_NULL, v);
    default:
        if (*ps->p == '-' || is_digit(*ps->p)) return number(ps, v);
        return bad(ps, "an unexpected character 0x%02x", static_cast<unsigned>(static_cast<unsigned char>(*ps->p)));
    }
}

// What v holds (not v itself).
void free_inside(json_value_t* v) {
    // Recurses as deep as the tree is nested, which the parser has limited. Kinds without an
    // allocation fall to the default.
    switch (v->kind) {
    case JSON_NUMBER:
    case JSON_STRING:
        os_free(v->text);
        break;
    case JSON_ARRAY:
        for (uint32_t i = 0; i < v->count; ++i) free_inside(&v->items[i]);
        os_free(v->items);
        break;
    case JSON_OBJECT:
        for (uint32_t i = 0; i < v->count; ++i) {
            // Still NULL when parsing stopped at this member's name.
            os_free(v->members[i].key);
            free_inside(&v->members[i].value);
        }
        os_free(v->members);
        break;
    default:
        break;
    }
    *v = json_value_t{};
}

}  // namespace

int json_read_parse(const char* text, size_t len, json_value_t** out, pl_err_t* errp) {
    *out = nullptr;
    parser ps{.begin = text, .p = text, .end = text + len};
    auto* root = static_cast<json_value_t*>(os_malloc0(sizeof(json_value_t)));
    if (!root) {
        no_memory(&ps);
    } else if (!text) {
        // bad() only records the failure here; the test of ps.code below handles it together with
        // the others.
        bad(&ps, "no text");
    } else if (value(&ps, root)) {
        skip_blanks(&ps);
        // A complete value followed by anything but blanks is refused, as in "1 2".
        if (ps.p < ps.end) bad(&ps, "more after the value");
    }
    if (ps.code) {
        // Frees a partly built tree as well, and accepts the NULL root of a failed allocation.
        json_read_free(root);
        // The message is passed as an argument and not as the format, because it can contain a "%"
        // taken from the text, as with the escape "\%".
        PL_ERR_SET(errp, ps.code, "%s", ps.why);
        return ps.code;
    }
    *out = root;
    return 0;
}

void json_read_free(json_value_t* v) {
    if (!v) return;
    free_inside(v);
    os_free(v);
}

const json_value_t* json_read_get(const json_value_t* obj, const char* key) {
    // Accepting NULL and other kinds lets lookups be chained: a missing outer member simply gives
    // NULL at the end.
    if (!obj || obj->kind != JSON_OBJECT || !key) return nullptr;
    // Runs from the last member down, so the first hit is the last one in the text. The test comes
    // before the decrement: a count of 3 visits 2, 1 and 0, and a count of 0 visits nothing.
    for (uint32_t i = obj->count; i-- > 0;)
        if (strcmp(obj->members[i].key, key) == 0) return &obj->members[i].value;
    return nullptr;
}

// An empty string gives a pointer to "" and so differs from a missing one. The text is not a copy
// and must not be used after json_read_free().
const char* json_read_str(const json_value_t* v) { return v && v->kind == JSON_STRING ? v->text : nullptr; }

// A member of another kind gives NULL just as a missing one does; a caller that must tell them
// apart uses json_read_get().
const char* json_read_str_member(const json_value_t* obj, const char* key) {
    return json_read_str(json_read_get(obj, key));
}
