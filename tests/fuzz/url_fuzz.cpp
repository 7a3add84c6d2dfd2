// Device paths and connection URLs as clients and files give them: the
// parser and every reader of the parts, the safe forms for log lines (which
// must never show the password, nor one of a URL inside the text), and the
// query readers and in-place setters (a key set reads back; a key deleted
// is gone). A URL built from
// the parsed fields parses back to the same fields (round_trip tells where
// the written forms carry less). The replay of the seeds
// (fuzz_replay_done) checks that every kind of form made the round trip.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/string/str_map.h"
#include "libpal/string/str_url.h"
#include "libpal/string/url_query.h"

namespace {

enum Reach { TRIP_SCHEME, TRIP_SCHEME_AUTH, TRIP_FILE, TRIP_SHARE, TRIP_DEVICE, REACH_COUNT };
const char* const kReachNames[] = {"scheme URL round trip", "scheme URL with user, password and port round trip",
                                   "plain path round trip", "unc or session name round trip",
                                   "epath or dpath round trip"};
unsigned g_reach[REACH_COUNT];

bool same(const char* a, const char* b) { return strcmp(a, b) == 0; }

// Parse, build, parse: the same fields. The forms "unc" and "name" are
// written without user, password and port, and a form word written as a
// scheme (file:///x) in its own form, which has no authority: those parts
// are not compared there. A "unc" text without a host ("//", "//?x") is
// written from "///", the prefix of session names, and one with the host
// "." from "//./", the prefix of device paths: neither is compared. Texts
// are written as they are, without escapes: fields that hold what would
// end them, a path that does not begin with "/" after a host (the parser
// skips the blanks between), and a built text that reading normalises
// (blanks or quotes at its ends) cannot be told apart when read back, and
// are not compared; nor is a hash without a query, which is written
// without the "?" that it needs to read back.
void round_trip(const url_t& u, const std::string& text) {
    static char built[PL_URL_MAX], again_buf[PL_URL_PARSE_BUF];
    int scheme_form = 0;
    url_build_imp(&u, built, sizeof built, &scheme_form, 1);
    if (strlen(built) + 1 >= sizeof built) return;  // cut to the buffer
    char norm[PL_URL_MAX];
    if (text.size() >= sizeof norm) return;
    strcpy(norm, text.c_str());
    url_str_normalize(norm);
    if (!scheme_form && strncmp(norm, "//", 2) != 0 && strstr(norm, "://")) return;
    const bool share = same(u.protocol, "unc") || same(u.protocol, "name");
    if (same(u.protocol, "unc") && (!*u.host || same(u.host, "."))) return;
    if (scheme_form || share) {
        if (strpbrk(u.host, " \t\n\v\f\r\\&/?]@") || u.host[0] == '[') return;
        if (*u.path && u.path[0] != '/') return;
    }
    if (!*u.query && *u.hash) return;  // written without its "?"
    static char renorm[PL_URL_MAX];
    strcpy(renorm, built);
    if (!same(url_str_normalize(renorm), built)) return;
    url_t v;
    url_parse(&v, again_buf, sizeof again_buf, built);
    const char* differs = !same(u.protocol, v.protocol) ? "protocol"
                          : !same(u.host, v.host)       ? "host"
                          : !same(u.path, v.path)       ? "path"
                          : !same(u.query, v.query)     ? "query"
                          : !same(u.hash, v.hash)       ? "hash"
                          : share                       ? nullptr
                          : !same(u.user, v.user)       ? "user"
                          : *u.user && !same(u.passwd, v.passwd) ? "passwd"
                          : u.port != v.port            ? "port"
                                                        : nullptr;
    if (differs) {
        fprintf(stderr, "url_fuzz: [%s] built as [%s] reads back with another %s ([%s] [%s] [%s] [%s])\n",
                text.c_str(), built, differs, u.protocol, v.protocol, u.host, v.host);
        abort();
    }
    if (scheme_form) ++g_reach[*u.user && *u.passwd && u.port ? TRIP_SCHEME_AUTH : TRIP_SCHEME];
    else if (share) ++g_reach[TRIP_SHARE];
    else if (same(u.protocol, "file")) ++g_reach[TRIP_FILE];
    else ++g_reach[TRIP_DEVICE];
}

// The character that stands for c in a copy of a password: the next
// letter or digit (of the same kind: the layout the forms read stays the
// same), other characters as they are.
char stand_in(char c) {
    if (c >= 'a' && c <= 'z') return c == 'z' ? 'a' : static_cast<char>(c + 1);
    if (c >= 'A' && c <= 'Z') return c == 'Z' ? 'A' : static_cast<char>(c + 1);
    if (c >= '0' && c <= '9') return c == '9' ? '0' : static_cast<char>(c + 1);
    return c;
}

// The password at pw_at (pw_len characters) of t does not show in the safe
// forms for log lines: with its letters and digits replaced by others
// (percent-escapes kept, so that they decode the same), which leaves every
// character that splits or ends a part where it was, the forms stay the
// same (the same characters standing elsewhere in t, in a path say, are
// not touched).
void check_hidden(const std::string& t, size_t pw_at, size_t pw_len, const char* which) {
    std::string other = t;
    bool changed = false;
    for (size_t i = pw_at; i < pw_at + pw_len; ++i) {
        if (other[i] == '%') {
            i += 2;
            continue;
        }
        const char c = stand_in(other[i]);
        changed = changed || c != other[i];
        other[i] = c;
    }
    if (!changed) return;
    static char a[PL_URL_MAX], b[PL_URL_MAX];
    for (auto form : {url_safe_fmt, url_safe_hide_fmt}) {
        form(t.c_str(), a);
        form(other.c_str(), b);
        if (strcmp(a, b) != 0) {
            fprintf(stderr, "url_fuzz: the %s password [%s] shows: [%s] and, replaced, [%s]\n", which,
                    t.substr(pw_at, pw_len).c_str(), a, b);
            abort();
        }
    }
}

// The parsed password, found after the authority's start in t, the text as
// the parser reads it (normalised: quotes and blanks around it gone,
// backslashes made slashes; in the text as it came the first "://" may
// stand elsewhere, and the same characters there be no password).
void check_main_secret(const url_t& u, const std::string& t) {
    const std::string pw = u.passwd;
    // The authority follows the first "://", or the "//" that begins the text.
    const size_t scheme = t.find("://");
    const size_t authority = scheme != std::string::npos ? scheme + 1 : t.rfind("//", 0);
    const std::string info = std::string(u.user) + ":" + pw + "@";
    const size_t at = authority == std::string::npos ? authority : t.find(info, authority + 2);
    if (pw.empty() || at == std::string::npos) return;
    check_hidden(t, at + strlen(u.user) + 1, pw.size(), "parsed");
}

bool scheme_char(char c) { return isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'; }

// The passwords of the URLs inside the normalised text (in a path, a query
// value, behind another URL): after every scheme but the text's own of two characters or more
// and its ":" (with the slashes after it), the user information up to the
// last "@" before a "/", "?" or "#", its password after its first ":".
void check_inner_secrets(const std::string& t) {
    int checked = 0;
    for (size_t p = 1; p + 1 < t.size() && checked < 16; ++p) {
        if (t[p] != ':') continue;
        size_t start = p;
        while (start > 0 && scheme_char(t[start - 1])) --start;
        while (start < p && !isalpha(static_cast<unsigned char>(t[start]))) ++start;
        // The text's own scheme: its password is the one the parser reads
        // (check_main_secret); a login the parser does not read there (a
        // "file" URL has none) is no password the daemon takes.
        if (p - start < 2 || start == 0) continue;
        size_t from = p + 1;
        while (from < t.size() && t[from] == '/') ++from;
        const std::string region = t.substr(from, t.find_first_of("/?#", from) - from);
        const size_t at = region.rfind('@');
        const size_t colon = region.find(':');
        if (at == std::string::npos || colon == std::string::npos || colon > at) continue;
        // An "@" before an "&" ends the URL there for a reader of a query
        // (the rest is another item): no password to tell then.
        const size_t amp = region.find('&');
        if (amp < at && region.find('@') < amp) continue;
        ++checked;
        check_hidden(t, from + colon + 1, at - colon - 1, "inner");
    }
}

void check_secret(const url_t& u, const char* text) {
    static char norm[PL_URL_MAX];
    if (strlen(text) >= sizeof norm) return;
    strcpy(norm, text);
    url_str_normalize(norm);
    check_main_secret(u, norm);
    check_inner_secrets(norm);
}

// An item without "=" ends every key search (a=1&flag&b=2 has no b): only a
// query without one must find a key that was set.
bool has_bare_item(const char* text) {
    const char* q = strchr(text, '?');
    std::string rest = q ? q + 1 : text;
    for (size_t start = 0; start <= rest.size();) {
        const size_t end = std::min(rest.find('&', start), rest.size());
        const std::string item = rest.substr(start, end - start);
        if (!item.empty() && item.find('=') == std::string::npos) return true;
        start = end + 1;
    }
    return false;
}

void query_ops(const char* text) {
    static char buf[PL_URL_MAX];
    if (strlen(text) >= sizeof buf) return;
    char out[256];
    url_get_query(text, "key", "", out, sizeof out);
    url_get_query_int(text, "read_timeout", 15);
    url_get_query_ll(text, "sector_offset", 0);
    url_get_query_size(text, "size", 0);
    url_has_query(text, "vol_idx");
    if (char* dup = url_get_query_dup(text, "alg", "aes")) os_free(dup);
    if (str_map_t* m = url_get_query_map(text)) str_map_free(m);

    strcpy(buf, text);
    if (url_set_query_raw(buf, "fz", "v1") == 0 && !has_bare_item(text) &&
        (url_get_query(buf, "fz", "", out, sizeof out) != 0 || strcmp(out, "v1") != 0))
        abort();
    strcpy(buf, text);
    // The setters change only a query after a "?" (the getters also read a
    // text without one as a query).
    if (url_del_query(buf, "fz") == 0 && strchr(buf, '?') && url_has_query(buf, "fz")) abort();
    strcpy(buf, text);
    url_set_query_esc_mode(buf, "key", "a b&c", set_exist);
    url_query_mask(buf, out, sizeof out);
    strcpy(buf, text);
    url_del_secret_query(buf);
    strcpy(buf, text);
    url_append_query(buf, "x=1");
    url_append_path(buf, "sub/dir");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_quiet_log();
    if (size > PL_URL_MAX + 64) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const char* t = text.c_str();

    static char buf[PL_URL_PARSE_BUF];
    url_t u;
    if (url_parse(&u, buf, sizeof buf, t) == 0) {
        static char out[PL_URL_MAX];
        url_build_imp(&u, out, sizeof out, nullptr, 1);
        url_get_port(&u);
        url_is_net(&u);
        url_is_secure(&u);
        check_secret(u, t);
        round_trip(u, text);
    }
    static char a[PL_URL_MAX], b[PL_URL_MAX];
    url_get_protocol(t, a, sizeof a);
    url_get_proto_class(t);
    url_get_host(t, a);
    url_get_path(t, a, sizeof a);
    url_get_file_name(t, a, sizeof a);
    url_split_root(t, a, sizeof a, b, sizeof b);
    url_split_name(t, a, sizeof a, b, sizeof b, 1);
    url_strip_query(t, a, sizeof a);
    url_is_plain_path(t);
    url_is_absolute(t);
    url_has_query_part(t);
    url_safe_fmt(t, a);
    url_safe_hide_fmt(t, a);
    if (text.size() < PL_URL_MAX) {
        strcpy(a, t);
        url_str_normalize(a);
    }
    query_ops(t);
    return 0;
}

// After the seeds: every kind of form made the round trip.
extern "C" int fuzz_replay_done() { return fuzz_report_unreached("url_fuzz", g_reach, kReachNames, REACH_COUNT); }
