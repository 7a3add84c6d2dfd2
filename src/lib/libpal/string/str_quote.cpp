// Quoting and unquoting of values, and the character rules of names, URL
// query keys and values.
#define LOG_TAG "pal"
#include "liblog/liblog.h"

#include "libpal/string/str_quote.h"

#include <cstring>

#include "libpal/string/str_safe.h"
#include "libpal/string/str_text.h"

namespace {

// Work area of a quote built over its own source.
constexpr size_t kQuoteWork = 8192;
// Size of the reason buffer of str_check_valid_chars.
constexpr size_t kMsgSize = 4096;

// NULL counts as holding nothing, which is why the str_is_valid_ checks built on this accept NULL
// as well as the empty text.
bool holds_any(const char* s, const char* set) { return s && strpbrk(s, set) != nullptr; }

// Removes one enclosing pair of q from a text of at least two characters.
void del_pair(char* s, char q) {
    // The length test keeps a lone quote character from matching as both ends of a pair. A text of
    // just two quotes moves nothing and becomes empty.
    const size_t len = strlen(s);
    if (len >= 2 && s[0] == q && s[len - 1] == q) {
        memmove(s, s + 1, len - 2);
        s[len - 2] = '\0';
    }
}

}  // namespace

char* str_quote_buf(const char* s, char q, char* out, size_t size) {
    if (!s) s = "";
    if (s != out) {
        str_sprintf_s(out, size, "%c%s%c", q, s, q);
        return out;
    }
    // Formatting straight into out would overwrite s while it is still being read, so the result
    // is built here first. In place, the text, both quotes and the terminator must fit kQuoteWork:
    // at most 8189 characters, however large size is.
    char work[kQuoteWork];
    if (str_sprintf_s(work, sizeof(work), "%c%s%c", q, s, q) >= static_cast<int>(sizeof(work))) {
        out[0] = '\0';
        return out;
    }
    str_safecopy(out, size, work);
    return out;
}

char* str_quote_if_need(const char* s, const char* set, char q, char* out, size_t size) {
    if (!s || !*s) {
        str_sprintf_s(out, size, "%c%c", q, q);
        return out;
    }
    // Only the first character decides whether the text counts as already quoted; the end is not
    // looked at. With q as the double quote, "a b is copied as it stands.
    if (holds_any(s, set) && s[0] != q) return str_quote_buf(s, q, out, size);
    if (s != out) str_safecopy(out, size, s);
    return out;
}

char* str_quote_dq_if_blank(const char* s, char* out, size_t size) {
    return str_quote_if_need(s, " \t;", '"', out, size);
}

char* str_quote_sq_if_blank(const char* s, char* out, size_t size) {
    return str_quote_if_need(s, " \t;", '\'', out, size);
}

char* str_quote_sq_if_shell(const char* s, char* out, size_t size) {
    return str_quote_if_need(s, " \t$%;", '\'', out, size);
}

char* str_quote_dq_if_shell(const char* s, char* out, size_t size) {
    return str_quote_if_need(s, " \t$%;", '"', out, size);
}

char* str_quote_dq_if_comment(const char* s, char* out, size_t size) {
    return str_quote_if_need(s, " #;", '"', out, size);
}

// Each round takes a run of ordinary characters and the single quotes after it. For it's, the
// first round writes 'it'\' (6 characters) and the second 's' (3), so size must be at least 10. An
// empty s gives an empty out, without quotes. The two buffers must not overlap, since out grows
// faster than s is read.
char* str_shell_quote(const char* s, char* out, size_t size) {
    if (!s || !out || size == 0) return nullptr;
    size_t pos = 0;
    out[0] = '\0';
    while (*s) {
        const size_t run = strcspn(s, "'");
        const size_t quotes = strspn(s + run, "'");
        size_t need = run ? run + 2 : 0;
        if (quotes == 1)
            need += 2;
        else if (quotes > 1)
            need += quotes + 2;
        // The whole round is measured before any of it is written, with one byte for the
        // terminator. On NULL, out still holds the complete earlier rounds.
        if (pos + need + 1 > size) return nullptr;
        if (run) {
            out[pos++] = '\'';
            memcpy(out + pos, s, run);
            pos += run;
            out[pos++] = '\'';
        }
        if (quotes == 1) {
            out[pos++] = '\\';
            out[pos++] = '\'';
        } else if (quotes > 1) {
            out[pos++] = '"';
            memset(out + pos, '\'', quotes);
            pos += quotes;
            out[pos++] = '"';
        }
        out[pos] = '\0';
        s += run + quotes;
    }
    return out;
}

char* str_trim_quotes(char* s) {
    if (!s) return s;
    size_t len = strlen(s);
    while (true) {
        str_trim(s);
        del_pair(s, '"');
        del_pair(s, '\'');
        str_trim(s);
        del_pair(s, '"');
        del_pair(s, '\'');
        const size_t now = strlen(s);
        // Every step can only shorten the text, so an equal length means nothing changed and the
        // loop must end.
        if (now == len) return s;
        len = now;
    }
}

char* str_trim_quotes_brackets(char* s) {
    if (!s) return s;
    str_trim_quotes(s);
    const size_t len = strlen(s);
    // Runs once and does not trim again: [[a]] gives [a], and blanks just inside the brackets
    // stay.
    if (len >= 2 && s[0] == '[' && s[len - 1] == ']') {
        memmove(s, s + 1, len - 2);
        s[len - 2] = '\0';
    }
    return s;
}

int str_is_digits(const char* s) { return str_check_charset(s, STR_CHARSET_DIGIT); }

int str_is_ipv6_like(const char* s) { return s && str_count_chr(s, ':') >= 2; }

int str_is_valid_name(const char* s) { return !holds_any(s, STR_NAME_BAD_CHARS); }

int str_is_valid_key(const char* s) { return !holds_any(s, STR_QUERY_KEY_BAD_CHARS); }

int str_is_valid_val(const char* s) { return !holds_any(s, STR_QUERY_VAL_BAD_CHARS); }

int str_check_charset(const char* s, int flags) {
    if (!s) return 0;
    for (; *s; ++s) {
        const char c = *s;
        const bool digit = c >= '0' && c <= '9';
        const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool xdigit = digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        // One matching flagged class is enough, so ALPHA with DIGIT accepts a1. With no flags, any
        // non-empty text fails.
        if (!((flags & STR_CHARSET_ALPHA) && alpha) && !((flags & STR_CHARSET_DIGIT) && digit) &&
            !((flags & STR_CHARSET_XDIGIT) && xdigit))
            return 0;
    }
    return 1;
}

int str_check_valid_chars(const char* s, int flags, char* msg) {
    struct rule {
        int flag;
        const char* set;
    };
    // The order decides which reason is reported: a=b/c with NAME and KEY both flagged names the
    // NAME set. The KEY set here is narrower than the one str_is_valid_key uses.
    static constexpr rule kRules[] = {
        {STR_VALID_NAME, STR_NAME_BAD_CHARS},
        {STR_VALID_KEY, "&="},
        {STR_VALID_VAL, "&"},
        {STR_VALID_BRACKET, "[]"},
    };
    if ((flags & STR_VALID_NOT_EMPTY) && (!s || !*s)) {
        str_sprintf_s(msg, kMsgSize, "Can't be empty");
        return 0;
    }
    for (const rule& r : kRules) {
        if ((flags & r.flag) && holds_any(s, r.set)) {
            str_sprintf_s(msg, kMsgSize, "Can't Contain [%s]", r.set);
            return 0;
        }
    }
    return 1;
}
