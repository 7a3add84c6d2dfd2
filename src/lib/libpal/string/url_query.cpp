#define LOG_TAG "pal"
#include "libpal/string/url_query.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "liblog/liblog.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_code_name.h"
#include "libpal/basic/pl_err.h"
#include "libpal/string/base64.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_kv.h"
#include "libpal/string/str_quote.h"
#include "libpal/string/str_url.h"
#include "libpal/utils/str_size.h"
#include "libpal/value/str_num.h"

namespace {

using sv = std::string_view;

constexpr size_t kNumArea = 64;  // a numeric value and its terminator
constexpr size_t kLoggedUrlMax = 1024;  // characters of a URL shown in a refusal
constexpr size_t kLoggedValMax = 256;   // characters of a value shown in a refusal

const pl_code_name_t kModeNames[] = {
    {set_always, "set_always"},
    {set_not_exist, "set_not_exist"},
    {set_exist, "set_exist"},
    {del_exist, "del_exist"},
};

// The text the getters search: after the first "?", or the whole text.
const char* query_of(const char* url) {
    const char* q = strchr(url, '?');
    return q ? q + 1 : url;
}

bool url_fits(const char* url) { return strnlen(url, PL_URL_MAX) < PL_URL_MAX; }

// The decoded value of key into out (PL_URL_MAX bytes); false when the key
// has no item (or the URL is missing or too long: logged).
bool get_value(const char* url, const char* key, char* out) {
    out[0] = '\0';
    if (!url || !key) return false;
    if (!url_fits(url)) {
        log_error("url too long: more than %zu characters key=[%s]\n", PL_URL_MAX - 1, key);
        return false;
    }
    char raw[PL_URL_MAX];
    if (str_get_key_val(query_of(url), "&", '=', key, raw, sizeof(raw)) != 0) return false;
    // The decoded text is never longer than the raw one.
    return str_unescape_url_args(raw, out, PL_URL_MAX) == 0;
}

// The value of key for the numeric getters: false when it is absent, empty
// or too long for a number (logged), so that the caller's default applies.
bool get_number_text(const char* url, const char* key, char* num) {
    char value[PL_URL_MAX];
    if (!get_value(url, key, value) || !value[0]) return false;
    const size_t len = strlen(value);
    if (len >= kNumArea) {
        log_error("buf_size=%zu need_size=%zu key=[%s]\n", kNumArea, len + 1, key);
        return false;
    }
    memcpy(num, value, len + 1);
    return true;
}

void log_refusal(const char* url, const char* key, const char* val, int escape, int mode, const char* reason) {
    char safe[PL_URL_MAX];
    url_safe_fmt(url, safe);
    // A long URL is shortened so that the reason still fits the log line.
    if (strlen(safe) > kLoggedUrlMax) strcpy(safe + kLoggedUrlMax - 3, "...");
    const char* shown = !val ? "(null)" : key && url_query_key_is_secret(key) ? "_" : val;
    char short_val[kLoggedValMax + 1];
    if (strlen(shown) > kLoggedValMax) {
        memcpy(short_val, shown, kLoggedValMax - 3);
        strcpy(short_val + kLoggedValMax - 3, "...");
        shown = short_val;
    }
    log_error("url=[%s] key=[%s] val=[%s] escape=[%d] mode=[%s] error: %s\n", safe, key ? key : "(null)", shown,
              escape, url_query_mode_name(mode), reason);
}

// The value as it goes into the query (escaped or checked) into out
// (PL_URL_MAX bytes); the reason of a refusal, or NULL.
const char* prepare_value(const char* val, int escape, char* out, char* reason, size_t reason_size) {
    const size_t len = strlen(val);
    if (escape) {
        if (str_escape_uri_imp(nullptr, val, len, str_url_args_escape_set) > PL_URL_MAX) return "val too long";
        str_escape_url_args(val, out, PL_URL_MAX);
        return nullptr;
    }
    if (!str_is_valid_val(val)) {
        snprintf(reason, reason_size, "escape_val cannot contain [%s]", STR_QUERY_VAL_BAD_CHARS);
        return reason;
    }
    if (len >= PL_URL_MAX) return "val too long";
    memcpy(out, val, len + 1);
    return nullptr;
}

// The change itself on a URL that fits its buffer, with a checked value.
// The reason of a refusal, or NULL; the URL changes only on success.
const char* apply_query(char* url, const char* key, const char* val, int mode) {
    const size_t len = strlen(url);
    const char* q = strchr(url, '?');
    if (q && q[1]) {
        const size_t prefix = static_cast<size_t>(q - url);
        // Room for the new query: what the buffer has after "?".
        const size_t room = PL_URL_MAX - prefix - 1;
        char query[PL_URL_MAX];
        memcpy(query, q + 1, len - prefix);
        if (str_set_key_val_mode(query, room, "&", mode, key, val) != 0) return "new url too long";
        if (query[0])
            memcpy(url + prefix + 1, query, strlen(query) + 1);
        else
            url[prefix] = '\0';
        return nullptr;
    }
    const size_t base = q ? static_cast<size_t>(q - url) : len;
    if (mode == set_exist || mode == del_exist) {
        url[base] = '\0';  // a lone "?" goes
        return nullptr;
    }
    const size_t klen = strlen(key), vlen = strlen(val);
    if (base + 1 + klen + 1 + vlen + 1 > PL_URL_MAX) return "new url too long";
    char* w = url + base;
    *w++ = '?';
    memcpy(w, key, klen);
    w += klen;
    *w++ = '=';
    memcpy(w, val, vlen + 1);
    return nullptr;
}

int set_query_kv(char* url, const char* kv, int escape) {
    const char* eq = kv ? strchr(kv, '=') : nullptr;
    if (!eq) {
        log_error("key=value text without \"=\"\n");
        return -1;
    }
    const size_t klen = static_cast<size_t>(eq - kv);
    if (klen >= PL_URL_MAX || strnlen(eq + 1, PL_URL_MAX) >= PL_URL_MAX) {
        log_error("key=value text too long\n");
        return -1;
    }
    char key[PL_URL_MAX];
    memcpy(key, kv, klen);
    key[klen] = '\0';
    return escape ? url_set_query_esc(url, key, eq + 1) : url_set_query_raw(url, key, eq + 1);
}

int set_query_base64(char* url, const char* key, const char* text, int url_safe) {
    if (!text) return url_set_query_esc(url, key, text);
    char encoded[PL_URL_MAX];
    str_base64_encode_buf_imp(text, encoded, sizeof(encoded), url_safe);
    if (!encoded[0]) return -1;  // did not fit (logged by the encoder)
    return url_set_query_esc(url, key, encoded);
}

// Writes url[0..cut) + middle + the tail from cut; -1 (URL unchanged) when
// that does not fit.
int splice(char* url, size_t cut, sv middle) {
    const size_t len = strlen(url);
    const size_t need = len + middle.size() + 1;
    if (need > PL_URL_MAX) {
        log_error("buf_size=%zu need_size=%zu\n", PL_URL_MAX, need);
        return -1;
    }
    memmove(url + cut + middle.size(), url + cut, len - cut + 1);
    memcpy(url + cut, middle.data(), middle.size());
    return 0;
}

// A key whose values log lines never show: compared ignoring case and
// surrounding blanks, as the getters trim keys.
bool secret_key(sv k) {
    const auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!k.empty() && blank(k.front())) k.remove_prefix(1);
    while (!k.empty() && blank(k.back())) k.remove_suffix(1);
    static constexpr sv kSecretKeys[] = {"alg", "key", "passwd", "pwd", "password", "cookie", "proxy_url"};
    return std::any_of(std::begin(kSecretKeys), std::end(kSecretKeys), [&](sv s) {
        return s.size() == k.size() && strncasecmp(s.data(), k.data(), k.size()) == 0;
    });
}

bool scheme_char(char c) { return isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'; }

// True when a scheme of two characters or more (a letter, then letters,
// digits, "+", "-", ".") ends right before the ":" at colon: a drive letter
// is none.
bool scheme_before(sv s, size_t colon) {
    size_t start = colon;
    while (start > 0 && scheme_char(s[start - 1])) --start;
    while (start < colon && !isalpha(static_cast<unsigned char>(s[start]))) ++start;
    return colon - start >= 2;
}

// Where a URL with user information in d begins (its ":"), npos when d
// holds none: a ":/" (or ":" and a backslash) before the last "@"; or the
// first ":" of a scheme without slashes when its user information, up to
// the last "@", holds a password ("ftp:user:pw@host").
size_t login_colon(sv d) {
    const size_t at = d.rfind('@');
    if (at == sv::npos) return sv::npos;
    size_t slash = sv::npos;
    for (size_t i = 0; i + 1 < at && slash == sv::npos; ++i)
        if (d[i] == ':' && (d[i + 1] == '/' || d[i + 1] == '\\')) slash = i;
    for (size_t i = 0; i < at && i < slash; ++i)
        if (d[i] == ':' && scheme_before(d, i))
            return d.substr(i + 1, at - i - 1).find(':') != sv::npos ? i : slash;
    return slash;
}

bool holds_login(sv d) { return login_colon(d) != sv::npos; }

// A value that holds a URL with user information, as it is or as the
// getters hand it out (percent-decoded): a remote disk, a proxy or a member
// named in an option may carry a password.
bool value_holds_login(sv v) {
    if (v.find('@') == sv::npos && v.find('%') == sv::npos) return false;
    char raw[PL_URL_MAX];
    const size_t n = std::min(v.size(), sizeof(raw) - 1);
    memcpy(raw, v.data(), n);
    raw[n] = '\0';
    char plain[PL_URL_MAX];
    return holds_login(raw) || (str_unescape_url_args(raw, plain, sizeof(plain)) == 0 && holds_login(plain));
}

// One item of a query as the secret walks take it: its text, and what of it
// log lines and kept files never show.
enum item_secret_t { ITEM_SHOWN, ITEM_VALUE_HIDDEN, ITEM_HIDDEN };

bool ends_authority(char c) { return c == '/' || c == '?' || c == '#' || c == '\\'; }

// A walk over the items of a query, front to back.
struct query_walk_t {
    sv q;
    // The stretch of q up to its next "/", "?", "#" or backslash that the
    // last look-up stood in, and the last "@" in it from where the look-up
    // began (npos when none): each stretch is searched once.
    size_t from = 0, to = 0, at = sv::npos;
    bool looked = false;

    // The last "@" of q at or after pos and before the next "/", "?", "#" or
    // backslash; npos when there is none.
    size_t last_at(size_t pos) {
        if (!looked || pos < from || pos >= to) {
            to = std::min(q.find_first_of("/?#\\", pos), q.size());
            from = pos;
            const size_t r = q.substr(pos, to - pos).rfind('@');
            at = r == sv::npos ? r : pos + r;
            looked = true;
        }
        return at != sv::npos && at >= pos ? at : sv::npos;
    }
};

// Where the user information of the URL that q's range [begin, end) ends
// in begins, a URL whose authority holds no "@" within the range: after the
// ":" and the slashes when the range's last "/", "?", "#" or backslash are
// slashes after a ":" and no "@" follows them, else after the first scheme
// ":" after that character and after the range's last "@"; npos when there
// is none.
size_t open_login(sv q, size_t begin, size_t end) {
    size_t last = end;
    while (last > begin && !ends_authority(q[last - 1])) --last;
    const size_t at = q.substr(last, end - last).rfind('@');
    size_t k = last;
    while (k > begin && (q[k - 1] == '/' || q[k - 1] == '\\')) --k;
    if (k < last && k > begin && q[k - 1] == ':' && at == sv::npos) return last;
    for (size_t i = at == sv::npos ? last : last + at + 1; i < end; ++i)
        if (q[i] == ':' && scheme_before(q, i)) return i + 1;
    return sv::npos;
}

// The item of the walk's query that begins at begin: up to the next "&";
// but when the item ends inside the user information of a URL, in a
// password that holds an "&" (the URL's authority has no "@" in the item,
// and the last "@" before its end stands further on, with a ":" before it),
// up to the "&" after that "@", and so on while the item so grown ends in
// such a URL again. *secret: the value is hidden for a secret key or a
// value that holds a login (also once percent-decoded); the whole item when
// a login begins in its key or it has no "=".
sv query_item(query_walk_t* w, size_t begin, item_secret_t* secret) {
    const sv q = w->q;
    size_t end = std::min(q.find('&', begin), q.size());
    size_t login_at = sv::npos;  // where the first login that runs past the item begins
    while (end < q.size()) {
        const size_t from = open_login(q, begin, end);
        if (from == sv::npos) break;
        const size_t at = w->last_at(end);
        if (at == sv::npos || q.substr(from, at - from).find(':') == sv::npos) break;
        end = std::min(q.find('&', at), q.size());
        if (login_at == sv::npos) login_at = from;
    }
    const sv item = q.substr(begin, end - begin);
    const size_t eq = item.find('=');
    const size_t colon = login_colon(item);
    if (colon != sv::npos) login_at = std::min(login_at, begin + colon);
    if (eq != sv::npos && (login_at != sv::npos ? begin + eq < login_at
                                                : secret_key(item.substr(0, eq)) || value_holds_login(item.substr(eq + 1))))
        *secret = ITEM_VALUE_HIDDEN;
    else if (login_at != sv::npos || value_holds_login(item))
        *secret = ITEM_HIDDEN;
    else
        *secret = ITEM_SHOWN;
    return item;
}

}  // namespace

const char* url_query_mode_name(int mode) { return pl_code_name(mode, kModeNames, PL_COUNT_OF(kModeNames)); }

// ---- getters --------------------------------------------------------------------

int url_get_query(const char* url, const char* key, const char* def, char* out, size_t out_size) {
    PL_CHK_ASSERT(out!=NULL && out_size>0, -1);
    out[0] = '\0';
    PL_CHK_ASSERT(def!=NULL, -1);
    char value[PL_URL_MAX];
    const char* src = get_value(url, key, value) ? value : def;
    const size_t len = strlen(src);
    if (len >= out_size) {
        log_error("buf_size=%zu need_size=%zu key=[%s]\n", out_size, len + 1, key ? key : "(null)");
        return -1;
    }
    memcpy(out, src, len + 1);
    return 0;
}

char* url_get_query_buf(const char* url, const char* key, const char* def, char* out, size_t out_size) {
    url_get_query(url, key, def, out, out_size);
    return out;
}

char* url_get_query_dup(const char* url, const char* key, const char* def) {
    char value[PL_URL_MAX];
    if (url_get_query(url, key, def, value, sizeof(value)) != 0) return nullptr;
    return os_strdup(value);
}

int url_get_query_int(const char* url, const char* key, int def) {
    char num[kNumArea];
    return get_number_text(url, key, num) ? str_atoi(num) : def;
}

int64_t url_get_query_ll(const char* url, const char* key, int64_t def) {
    char num[kNumArea];
    return get_number_text(url, key, num) ? str_atoll(num) : def;
}

uint64_t url_get_query_size(const char* url, const char* key, uint64_t def) {
    char num[kNumArea];
    return get_number_text(url, key, num) ? str_parse_size_tab(num, g_size_suffix_tab) : def;
}

int url_has_query(const char* url, const char* key) {
    if (!url || !key || !url_fits(url)) return 0;
    return str_get_key_val(query_of(url), "&", '=', key, nullptr, 0) == 0 ? 1 : 0;
}

// ---- setters --------------------------------------------------------------------

int url_set_query(char* url, const char* key, const char* val, int escape, int mode) {
    PL_CHK_ASSERT(url!=NULL, -1);
    char reason_buf[64];
    char value[PL_URL_MAX];
    const char* reason = nullptr;
    if (!key || !val) {
        reason = "key or val cannot be null";
    } else if (!key[0]) {
        reason = "key cannot be empty";
    } else if (!str_is_valid_key(key)) {
        snprintf(reason_buf, sizeof(reason_buf), "key cannot contain [%s]", STR_QUERY_KEY_BAD_CHARS);
        reason = reason_buf;
    } else if (mode < set_always || mode > del_exist) {
        reason = "invalid mode";
    } else if (!url_fits(url)) {
        reason = "url too long";
    } else {
        reason = prepare_value(val, escape, value, reason_buf, sizeof(reason_buf));
        if (!reason && !value[0] && mode != del_exist) reason = "val cannot be empty";
        if (!reason) reason = apply_query(url, key, value, mode);
    }
    if (!reason) return 0;
    log_refusal(url, key, val, escape, mode, reason);
    return -1;
}

int url_set_query_esc(char* url, const char* key, const char* val) {
    return url_set_query(url, key, val, 1, set_always);
}

int url_set_query_esc_mode(char* url, const char* key, const char* val, int mode) {
    return url_set_query(url, key, val, 1, mode);
}

int url_set_query_raw(char* url, const char* key, const char* val) {
    return url_set_query(url, key, val, 0, set_always);
}

int url_set_query_kv(char* url, const char* kv) { return set_query_kv(url, kv, 1); }

int url_set_query_kv_raw(char* url, const char* kv) { return set_query_kv(url, kv, 0); }

int url_set_query_base64(char* url, const char* key, const char* text) {
    return set_query_base64(url, key, text, 0);
}

int url_set_query_base64url(char* url, const char* key, const char* text) {
    return set_query_base64(url, key, text, 1);
}

int url_set_query_int(char* url, const char* key, int value, int mode) {
    char num[32];
    snprintf(num, sizeof(num), "%d", value);
    return url_set_query(url, key, num, 1, mode);
}

int url_set_query_ll(char* url, const char* key, long long value, int mode) {
    char num[32];
    snprintf(num, sizeof(num), "%lli", value);
    return url_set_query(url, key, num, 1, mode);
}

int url_set_query_int_always(char* url, const char* key, int value) {
    return url_set_query_int(url, key, value, set_always);
}

int url_set_query_ll_always(char* url, const char* key, long long value) {
    return url_set_query_ll(url, key, value, set_always);
}

int url_del_query(char* url, const char* key) { return url_set_query(url, key, "", 1, del_exist); }

// ---- appending ------------------------------------------------------------------

int url_append_query(char* url, const char* text) {
    if (!url || !text || !url_fits(url)) return -1;
    const size_t len = strlen(url);
    const size_t tlen = strnlen(text, PL_URL_MAX);
    if (len + 1 + tlen + 1 > PL_URL_MAX) {
        log_error("buf_size=%zu need_size=%zu\n", PL_URL_MAX, len + 1 + tlen + 1);
        return -1;
    }
    url[len] = strchr(url, '?') ? '&' : '?';
    memcpy(url + len + 1, text, tlen);
    url[len + 1 + tlen] = '\0';
    return 0;
}

int url_append_path(char* url, const char* component) {
    if (!url || !component || !url_fits(url)) return -1;
    const size_t clen = strnlen(component, PL_URL_MAX);
    if (clen >= PL_URL_MAX) {
        log_error("buf_size=%zu need_size=%zu\n", PL_URL_MAX, clen + 1);
        return -1;
    }
    const char* q = strchr(url, '?');
    if (!q) return splice(url, strlen(url), sv(component, clen));
    char middle[PL_URL_MAX + 1];
    size_t m = 0;
    if (component[0] != '/' && component[0] != '\\') middle[m++] = '/';
    memcpy(middle + m, component, clen);
    return splice(url, static_cast<size_t>(q - url), sv(middle, m + clen));
}

// ---- secrets in log lines ---------------------------------------------------------

int url_query_key_is_secret(const char* key) { return key && secret_key(key) ? 1 : 0; }

char* url_query_mask(const char* query, char* out, size_t size) {
    if (!out || size == 0) return out;
    out[0] = '\0';
    if (!query) return out;
    size_t len = 0;
    const auto put = [&](sv s) {
        const size_t take = std::min(s.size(), size - 1 - len);
        if (take > 0) memcpy(out + len, s.data(), take);
        len += take;
    };
    query_walk_t walk{.q = query};
    const sv q = walk.q;
    for (size_t begin = 0;;) {
        item_secret_t secret;
        const sv item = query_item(&walk, begin, &secret);
        if (secret == ITEM_VALUE_HIDDEN) {
            put(item.substr(0, item.find('=') + 1));
            put("_");
        } else if (secret == ITEM_HIDDEN) {
            put("_");
        } else {
            put(item);
        }
        begin += item.size();
        if (begin >= q.size()) break;
        put("&");
        ++begin;
    }
    out[len] = '\0';
    return out;
}

int url_del_secret_query(char* url) {
    if (!url || !url_fits(url)) return -1;
    char* q = strchr(url, '?');
    if (!q) return 0;
    std::string kept;
    query_walk_t walk{.q = q + 1};
    const sv query = walk.q;
    for (size_t begin = 0;;) {
        item_secret_t secret;
        const sv item = query_item(&walk, begin, &secret);
        if (secret == ITEM_SHOWN && !item.empty()) {
            if (!kept.empty()) kept += '&';
            kept += item;
        }
        begin += item.size();
        if (begin >= query.size()) break;
        ++begin;
    }
    if (kept.empty())
        *q = '\0';
    else
        memcpy(q + 1, kept.c_str(), kept.size() + 1);
    return 0;
}
