#define LOG_TAG "pal"
#include "libpal/string/str_kv.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "liblog/liblog.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_err.h"
#include "libpal/string/str_buf.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_quote.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_text.h"
#include "libpal/string/str_vector.h"

namespace {

constexpr size_t kTokenArea = 8192;  // one item of a list read, one escaped value set
constexpr size_t kPartArea = 4096;  // key or value of the map parser and the builder

// The one walk behind the readers: calls fn(key, value) with the trimmed
// parts of every non-empty item that holds the key separator, until fn
// returns true (0) or the text ends (-1). Without skip_bare an item without
// a key separator ends the walk (-1).
template <typename Fn>
int walk_items(const char* text, const char* seps, char key_sep, bool skip_bare, Fn fn) {
    if (!text || !seps) return -1;
    std::vector<char> tok(kTokenArea);
    const char* p = text;
    for (;;) {
        const char* end = str_ctok(p, seps, tok.data(), tok.size());
        if (!end) return -1;
        if (tok[0] != '\0') {
            char* ks = strchr(tok.data(), key_sep);
            if (ks) {
                *ks = '\0';
                if (fn(str_trim(tok.data()), str_trim(ks + 1))) return 0;
            } else if (!skip_bare) {
                return -1;
            }
        }
        if (*end == '\0') return -1;
        p = end + 1;
    }
}

// True when the item's key, as the readers take it (the text before its
// first "=", trimmed), is key: " k =1" is an item of k for the setters too.
bool item_has_key(const char* item, const char* key) {
    const char* eq = strchr(item, '=');
    if (!eq) return false;
    const char* b = item;
    while (b < eq && chr_is_space(static_cast<unsigned char>(*b))) ++b;
    const char* e = eq;
    while (e > b && chr_is_space(static_cast<unsigned char>(e[-1]))) --e;
    return static_cast<size_t>(e - b) == strlen(key) && memcmp(b, key, static_cast<size_t>(e - b)) == 0;
}

// Decodes a value in out by the escape type; 0, or -1 (out keeps what it
// had for an unknown type).
int unescape_value(int type, char* out, size_t out_size) {
    switch (type) {
    case KV_ESC_NONE:
        return 0;
    case KV_ESC_QUOTED:
        str_trim_quotes_brackets(out);
        return 0;
    case KV_ESC_TAB:
        str_unescape_cstr(out, nullptr);
        return 0;
    case KV_ESC_URL: {
        std::vector<char> work(kPartArea);
        if (str_unescape_url_args(out, work.data(), work.size()) != 0) return -1;
        return str_safecopy(out, out_size, work.data()) == 0 ? 0 : -1;
    }
    default:
        log_error("invalid type=%d", type);
        return -1;
    }
}

// Escapes val by type into out (size bytes); 0, or -1 when the type is not
// one for writing or the escaped value does not fit (logged).
int escape_value(int type, const char* val, char* out, size_t size) {
    switch (type) {
    case KV_ESC_NONE:
        return str_safecopy(out, size, val) == 0 ? 0 : -1;
    case KV_ESC_TAB: {
        // The escaper empties its output when it does not fit: measure first
        // so that such a value is refused rather than set empty.
        const size_t need = str_escape_tab_imp(val, strlen(val), nullptr, 0);
        if (need > size) {
            log_error("escaped value too long need_size=%zu buf_size=%zu\n", need, size);
            return -1;
        }
        str_escape_tab_buf(val, out, size);
        return 0;
    }
    case KV_ESC_URL:
        return str_escape_url_args(val, out, size);
    default:
        log_error("invalid type=%d", type);
        return -1;
    }
}

}  // namespace

int str_get_key_val(const char* text, const char* seps, char key_sep, const char* key, char* out,
                    size_t out_size) {
    if (out && out_size > 0) out[0] = '\0';
    if (!key) return -1;
    int copied = 0;
    const int r = walk_items(text, seps, key_sep, false, [&](const char* k, const char* v) {
        if (strcmp(k, key) != 0) return false;
        if (out) copied = str_safecopy(out, out_size, v);
        return true;
    });
    // A value that cannot be handed over is not reported as found.
    return r == 0 && copied == 0 ? 0 : -1;
}

int str_get_key_val_unescape(const char* text, const char* seps, char key_sep, int type, const char* key,
                             char* out, size_t out_size) {
    if (str_get_key_val(text, seps, key_sep, key, out, out_size) != 0) return -1;
    if (!out) return 0;
    return unescape_value(type, out, out_size);
}

int str_get_key_by_val(const char* text, const char* seps, char key_sep, const char* val, char* out,
                       size_t out_size) {
    if (out && out_size > 0) out[0] = '\0';
    if (!val || !out) return -1;
    int copied = 0;
    const int r = walk_items(text, seps, key_sep, true, [&](const char* k, const char* v) {
        if (strcmp(v, val) != 0) return false;
        copied = str_safecopy(out, out_size, k);
        return true;
    });
    return r == 0 && copied == 0 ? 0 : -1;
}

int str_set_key_val_mode(char* buf, size_t size, const char* sep, int mode, const char* key, const char* val) {
    if (!buf || size == 0 || !sep || !key) return -1;
    if (!val && mode != KV_DEL_EXIST) return -1;

    if (strlen(key) > kTokenArea - 2) return -1;

    // The list goes on every way out, memory running out included.
    const std::unique_ptr<str_vector_t, decltype(&str_vector_free)> held(
        str_vector_new(PL_MODE_SKIP_EMPTY | PL_MODE_NO_DUP), str_vector_free);
    str_vector_t* items = held.get();
    if (!items || str_split(buf, sep, items) != 0) return -1;

    // The new list is built aside and copied over buf only when all of it
    // fits, so a full buffer never loses an item silently. Every item is
    // followed by the separator and the last one is cut at the end: the work
    // area has room for that one.
    const size_t room = size + strlen(sep);
    std::vector<char> out(room, '\0');
    const bool replaces = mode == KV_SET_ALWAYS || mode == KV_SET_EXIST;
    bool matched = false;
    bool fits = true;
    for (uint32_t i = 0; i < items->count && fits; ++i) {
        const char* item = items->items[i];
        const bool match = item_has_key(item, key);
        matched = matched || match;
        if (match && replaces)
            fits = strcat_printf(out.data(), room, "%s=%s%s", key, val, sep) >= 0;
        else if (!(match && mode == KV_DEL_EXIST))
            fits = strcat_printf(out.data(), room, "%s%s", item, sep) >= 0;
    }
    if (fits && !matched && (mode == KV_SET_ALWAYS || mode == KV_SET_NOT_EXIST))
        fits = strcat_printf(out.data(), room, "%s=%s%s", key, val, sep) >= 0;
    if (!fits) return -1;

    str_del_suffix(out.data(), sep);
    const size_t len = strlen(out.data());
    if (len >= size) {
        log_error("buf_size=%zu need_size=%zu key=[%s]\n", size, len + 1, key);
        return -1;
    }
    memcpy(buf, out.data(), len + 1);
    return 0;
}

int str_set_key_val_mode_escape(char* buf, size_t size, const char* sep, int mode, int type, const char* key,
                                const char* val) {
    if (!val) return str_set_key_val_mode(buf, size, sep, mode, key, val);
    std::vector<char> work(kTokenArea);
    if (escape_value(type, val, work.data(), work.size()) != 0) return -1;
    return str_set_key_val_mode(buf, size, sep, mode, key, work.data());
}

int str_set_key_val_int(char* buf, size_t size, const char* sep, int mode, const char* key, int value) {
    char num[32];
    str_sprintf_s(num, sizeof(num), "%d", value);
    return str_set_key_val_mode(buf, size, sep, mode, key, num);
}

int str_set_key_val_ll(char* buf, size_t size, const char* sep, int mode, const char* key, long long value) {
    char num[64];
    str_sprintf_s(num, sizeof(num), "%lli", value);
    return str_set_key_val_mode(buf, size, sep, mode, key, num);
}

int str_set_key_val_vprintf(char* buf, size_t size, const char* sep, int mode, int type, const char* key,
                            const char* fmt, va_list ap) {
    char* val = nullptr;
    const int n = os_vasprintf(&val, fmt, ap);
    if (n < 0) return n;
    const int r = str_set_key_val_mode_escape(buf, size, sep, mode, type, key, val);
    os_free(val);
    return r;
}

int str_set_key_val_line_printf_raw(char* buf, size_t size, const char* key, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int r = str_set_key_val_vprintf(buf, size, "\n", KV_SET_ALWAYS, KV_ESC_NONE, key, fmt, ap);
    va_end(ap);
    return r;
}

int str_set_key_val_line_printf(char* buf, size_t size, const char* key, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int r = str_set_key_val_vprintf(buf, size, "\n", KV_SET_ALWAYS, KV_ESC_TAB, key, fmt, ap);
    va_end(ap);
    return r;
}

int str_set_key_val_url_printf(char* buf, size_t size, const char* key, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int r = str_set_key_val_vprintf(buf, size, "&", KV_SET_ALWAYS, KV_ESC_URL, key, fmt, ap);
    va_end(ap);
    return r;
}

char* str_build_key_val_v(const char* item_sep, const char* key_sep, int type, va_list ap) {
    str_map_t* map = str_map_new(PL_MODE_COPY_KEY | PL_MODE_COPY_VAL);
    if (!map) return nullptr;
    std::vector<char> work(kPartArea);
    bool ok = true;
    while (const char* key = va_arg(ap, const char*)) {
        const char* val = va_arg(ap, const char*);
        PL_ASSERT(val!=NULL);
        const char* stored = val;
        if (type == KV_ESC_TAB || type == KV_ESC_URL) {
            if (escape_value(type, val, work.data(), work.size()) != 0) {
                ok = false;
                break;
            }
            stored = work.data();
        }
        if (str_map_set(map, key, stored) != 0) {
            ok = false;
            break;
        }
    }
    str_buf_t* b = ok ? str_buf_new() : nullptr;
    for (uint32_t i = 0; b && i < map->count; ++i) {
        if (str_buf_printf(b, "%s%s%s%s", str_map_get_key(map, i), key_sep,
                           static_cast<const char*>(str_map_get_val(map, i)), item_sep) < 0) {
            str_buf_free(b);
            b = nullptr;
        }
    }
    const uint32_t items = map->count;
    str_map_free(map);
    if (!b) return nullptr;
    // Only the separator after the last item goes (all of it, when it is
    // longer than one character).
    if (items > 0) str_buf_del_tail(b, strlen(item_sep));
    return str_buf_detach_cstr(b);
}

char* str_build_key_val(const char* item_sep, const char* key_sep, int type, ...) {
    va_list ap;
    va_start(ap, type);
    char* r = str_build_key_val_v(item_sep, key_sep, type, ap);
    va_end(ap);
    return r;
}

str_map_t* str_get_key_val_map(const char* text, const char* seps, const char* key_seps, int type) {
    if (!text || !*text || !seps || !key_seps) return nullptr;
    str_map_t* map = str_map_new(PL_MODE_COPY_KEY | PL_MODE_COPY_VAL);
    str_vector_t* items = str_vector_new(PL_MODE_SKIP_EMPTY | PL_MODE_NO_DUP);
    if (!map || !items || str_split(text, seps, items) != 0) {
        str_map_free(map);
        str_vector_free(items);
        return nullptr;
    }
    std::vector<char> key(kPartArea), val(kPartArea);
    for (uint32_t i = 0; i < items->count; ++i) {
        const char* item = items->items[i];
        // Key and value part at the first key separator: later separators
        // belong to the value ("k=x=y" gives the value "x=y").
        const size_t klen = strcspn(item, key_seps);
        const size_t vlen = item[klen] ? strlen(item + klen + 1) : 0;
        if (!item[klen] || klen >= key.size() || vlen >= val.size()) {
            log_error("str_get_key_and_val [%s] failed\n", item);
            break;
        }
        memcpy(key.data(), item, klen);
        key[klen] = '\0';
        memcpy(val.data(), item + klen + 1, vlen + 1);
        if (type >= KV_ESC_QUOTED && type <= KV_ESC_URL &&
            unescape_value(type, val.data(), val.size()) != 0) {
            log_error("str_get_key_and_val [%s] failed\n", item);
            break;
        }
        if (str_map_set(map, key.data(), val.data()) != 0) break;
    }
    str_vector_free(items);
    return map;
}
