#define LOG_TAG "pal"
#include "libpal/string/str_url.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "liblog/liblog.h"
#include "libpal/basic/pl_err.h"
#include "libpal/string/str_kv.h"
#include "libpal/string/str_map.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_quote.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_text.h"
#include "libpal/string/url_query.h"
#include "libpal/value/str_num.h"

namespace {

using sv = std::string_view;

// Empty text for the fields of a url_t that has no buffer to point into.
char g_url_empty[1];

constexpr sv kFormName = "name";
constexpr sv kFormEpath = "epath";
constexpr sv kFormDpath = "dpath";
constexpr sv kFormUnc = "unc";
constexpr sv kFormFile = "file";
constexpr char kParserError[] = "url parser error";
constexpr char kUserInfoMask[] = "***";

bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

sv field(const char* s) { return s ? sv(s) : sv(); }

// The parts of a text as views into the normalised work copy (or literals).
struct url_parts_t {
    sv protocol, user, passwd, host, path, query, hash;
    uint16_t port = 0;
};

// The port text after ":" (up to "/", "?", "#", a blank or the end): decimal
// digits, none giving port 0 with the parser's "null str" warning. Anything
// else, or a value above 65535, is refused and logged without the text,
// which may be part of a password that holds a "/", "?" or "#".
bool parse_port(sv text, uint16_t* port) {
    *port = 0;
    if (text.empty()) {
        str_atoi("");  // logs the parser's "null str" warning; the port stays 0
        return true;
    }
    if (text.find_first_not_of("0123456789") != sv::npos) {
        log_error("port is not a number\n");
        return false;
    }
    const size_t lead = std::min(text.find_first_not_of('0'), text.size());
    const sv sig = text.substr(lead);
    uint32_t value = 0;
    if (sig.size() <= 5)
        for (char c : sig) value = value * 10 + static_cast<uint32_t>(c - '0');
    if (sig.size() > 5 || value > 0xffff) {
        log_error("port out of range (%zu digits)\n", text.size());
        return false;
    }
    *port = static_cast<uint16_t>(value);
    return true;
}

// Authority, path, query and hash of the forms "name", "unc" and the schemes.
bool parse_authority(sv r, url_parts_t* p) {
    const size_t n = r.size();
    size_t i = 0;
    // User information only from the authority itself: an "@" in the path,
    // query or fragment is data, not a user. Its last "@" ends it, so a
    // password holding "@" never leaks into the host.
    const sv region = r.substr(0, r.find_first_of("/?#"));
    const size_t at = region.rfind('@');
    if (at != sv::npos) {
        const sv info = region.substr(0, at);
        const size_t colon = info.find(':');
        p->user = info.substr(0, colon);
        if (colon != sv::npos) p->passwd = info.substr(colon + 1);
        i = at + 1;
    }

    if (i < n && r[i] == '[') {
        const size_t close = r.find(']', i + 1);
        if (close == sv::npos) {
            p->host = r.substr(i + 1);
            i = n;
        } else {
            p->host = r.substr(i + 1, close - i - 1);
            i = close + 1;
        }
    } else {
        constexpr sv kHostEnd(" \t\n\v\f\r\\&/:?", 12);
        const size_t end = std::min(r.find_first_of(kHostEnd, i), n);
        p->host = r.substr(i, end - i);
        i = end;
    }

    if (i < n && r[i] == ':') {
        constexpr sv kPortEnd(" \t\n\v\f\r/?#", 9);
        const size_t j = std::min(r.find_first_of(kPortEnd, ++i), n);
        if (!parse_port(r.substr(i, j - i), &p->port)) return false;
        i = j;
    }

    while (i < n && is_blank(r[i])) ++i;
    const size_t path_end = std::min(r.find_first_of("?#", i), n);
    p->path = r.substr(i, path_end - i);
    if (p->path.empty()) p->path = "/";
    i = path_end;

    const size_t q = r.find('?', i);
    if (q == sv::npos) return true;  // a "#" part without a query is dropped
    i = q + 1;
    while (i < n && (r[i] == '?' || is_blank(r[i]))) ++i;
    const size_t h = std::min(r.find('#', i), n);
    p->query = r.substr(i, h - i);
    if (h < n) p->hash = r.substr(h + 1);
    return true;
}

// Path and query of the forms "file", "epath" and "dpath".
void parse_plain(sv r, url_parts_t* p) {
    const size_t q = r.find('?');
    p->path = r.substr(0, q);
    if (q != sv::npos) p->query = r.substr(q + 1);
}

bool parse_text(sv s, url_parts_t* p) {
    if (s.starts_with("///")) {
        p->protocol = kFormName;
        return parse_authority(s.substr(3), p);
    }
    if (s.starts_with("//?/")) {
        p->protocol = kFormEpath;
        parse_plain(s.substr(4), p);
        return true;
    }
    if (s.starts_with("//./")) {
        p->protocol = kFormDpath;
        parse_plain(s.substr(4), p);
        return true;
    }
    if (s.starts_with("//")) {
        p->protocol = kFormUnc;
        return parse_authority(s.substr(2), p);
    }
    const size_t scheme_end = s.find("://");
    if (scheme_end != sv::npos) {
        p->protocol = s.substr(0, scheme_end);
        return parse_authority(s.substr(scheme_end + 3), p);
    }
    p->protocol = kFormFile;
    parse_plain(s, p);
    return true;
}

// Every field an empty text (the first byte of the buffer, or a shared
// empty text when there is no buffer).
void set_empty(url_t* url) {
    char* empty = g_url_empty;
    if (url->buf && url->size > 0) {
        url->buf[0] = '\0';
        empty = url->buf;
    }
    url->protocol = url->user = url->passwd = url->host = empty;
    url->path = url->query = url->hash = empty;
    url->port = 0;
}

bool store_parts(url_t* url, const url_parts_t& p) {
    const sv parts[] = {p.protocol, p.user, p.passwd, p.host, p.path, p.query, p.hash};
    size_t need = 0;
    for (sv s : parts) need += s.size() + 1;
    if (need > url->size) {
        log_error("buf_size=%zu need_size=%zu\n", url->size, need);
        return false;
    }
    char* w = url->buf;
    char** fields[] = {&url->protocol, &url->user, &url->passwd, &url->host, &url->path, &url->query, &url->hash};
    for (size_t k = 0; k < std::size(parts); ++k) {
        *fields[k] = w;
        if (!parts[k].empty()) memcpy(w, parts[k].data(), parts[k].size());
        w += parts[k].size();
        *w++ = '\0';
    }
    url->port = p.port;
    return true;
}

// A url_t with a buffer of its own, for the functions that parse a text to
// read one part of it.
struct parsed_url_t {
    url_t url{};
    char buf[PL_URL_PARSE_BUF];
    bool ok = false;
    explicit parsed_url_t(const char* text) {
        if (text) ok = url_parse(&url, buf, sizeof(buf), text) == 0;
    }
};

// Output written piece by piece within its size. Strict: a text that does
// not fit leaves the output empty (logged with the sizes); cut: the text is
// cut at size - 1.
class text_writer_t {
public:
    text_writer_t(char* out, size_t size, bool cut) : out_(out), size_(size), cut_(cut) {
        if (size_ > 0) out_[0] = '\0';
    }
    void add(sv s) {
        need_ += s.size();
        if (!ok_ && !cut_) return;
        const size_t room = size_ > len_ ? size_ - len_ - 1 : 0;
        if (s.size() > room) {
            ok_ = false;
            if (!cut_) return;
            s = s.substr(0, room);
        }
        if (!s.empty()) memcpy(out_ + len_, s.data(), s.size());
        len_ += s.size();
        out_[len_] = '\0';
    }
    void add_port(unsigned port) {
        char num[16];
        const int n = snprintf(num, sizeof(num), ":%u", port);
        add(sv(num, static_cast<size_t>(n)));
    }
    // The query with its secret values masked, written straight into the
    // room that is left.
    void add_masked_query(const char* query) {
        if (!ok_ && !cut_) return;
        if (size_ <= len_ + 1) {
            ok_ = false;
            return;
        }
        url_query_mask(query, out_ + len_, size_ - len_);
        len_ += strlen(out_ + len_);
    }
    bool finish() {
        if (ok_ || cut_) return true;
        log_error("buf_size=%zu need_size=%zu\n", size_, need_ + 1);
        if (size_ > 0) out_[0] = '\0';
        return false;
    }

private:
    char* out_;
    size_t size_;
    size_t len_ = 0;
    size_t need_ = 0;
    bool cut_;
    bool ok_ = true;
};

// Copies s into out; false (logged with the sizes only, out emptied) when it
// does not fit.
bool copy_out(char* out, size_t size, sv s) {
    if (!out || size == 0) return false;
    text_writer_t w(out, size, false);
    w.add(s);
    return w.finish();
}

// A host with a ":" (an IPv6 address, which only the bracket form gives)
// is written in brackets, so that it reads back as the same host; one that
// a caller put in brackets already is written as it is.
void add_host(text_writer_t* w, sv host) {
    const bool bracket = host.find(':') != sv::npos && host.front() != '[';
    if (bracket) w->add("[");
    w->add(host);
    if (bracket) w->add("]");
}

bool build_url(const url_t* url, char* out, size_t size, int* scheme_form, bool with_query) {
    text_writer_t w(out, size, false);
    const sv proto = field(url->protocol);
    const sv host = field(url->host);
    const sv path = field(url->path);
    if (proto == kFormFile) {
        if (!host.empty()) {
            w.add("//");
            w.add(host);
        }
        w.add(path);
    } else if (proto == kFormEpath) {
        w.add("//?/");
        w.add(path);
    } else if (proto == kFormDpath) {
        w.add("//./");
        w.add(path);
    } else if (proto == kFormUnc || proto == kFormName) {
        w.add(proto == kFormUnc ? "//" : "///");
        add_host(&w, host);
        w.add(path);
    } else {
        w.add(proto);
        w.add("://");
        if (!field(url->user).empty()) {
            w.add(url->user);
            if (!field(url->passwd).empty()) {
                w.add(":");
                w.add(url->passwd);
            }
            w.add("@");
        }
        add_host(&w, host);
        if (url->port) w.add_port(url->port);
        w.add(path);
        if (scheme_form) *scheme_form = 1;
    }
    if (with_query) {
        if (!field(url->query).empty()) {
            w.add("?");
            w.add(url->query);
        }
        if (!field(url->hash).empty()) {
            w.add("#");
            w.add(url->hash);
        }
    }
    return w.finish();
}

// Whether the text holds an "@" after its authority that no part kept:
// user information whose password holds a "#" ("kxp://u:12#pw@h/x") ends
// the authority there, the host and port take what stands before the "#",
// and the parser passes over the rest up to a "?".
bool at_passed_over(const url_t& u, const char* text) {
    const sv proto = u.protocol;
    const sv s = text;
    size_t start;
    if (proto == kFormName) {
        start = 3;
    } else if (proto == kFormUnc) {
        start = 2;
    } else {
        start = s.find("://");
        if (start == sv::npos) return false;
        start += 3;
    }
    const size_t end = s.find_first_of("/?#", start);
    if (end == sv::npos) return false;
    const auto ats = [](sv t) { return static_cast<size_t>(std::count(t.begin(), t.end(), '@')); };
    return ats(s.substr(end)) > ats(u.host) + ats(u.path) + ats(u.query) + ats(u.hash);
}

// An "@" after the authority may close user information holding a "/", "?"
// or "#", which the authority rule left in the host, port and path: then the
// safe forms mask everything from the end of their prefix (from) to the last
// "@" they wrote; when the parser passed over that "@" (passed_over), what
// they wrote of the authority (from to path_from) shows as "***". Not for
// the forms without an authority (a "file" URL written with one,
// "file://h/p#f", has it).
void mask_user_info(const url_t& u, char* out, size_t from, size_t path_from, bool passed_over) {
    const sv proto = u.protocol;
    if (proto == kFormEpath || proto == kFormDpath) return;
    if (proto == kFormFile && !*u.user && !*u.host && !*u.hash) return;
    if (!passed_over && !strchr(u.host, '@') && !strchr(u.path, '@') && !strchr(u.query, '@') && !strchr(u.hash, '@'))
        return;
    const char* at = strrchr(out + from, '@');
    size_t keep_from;
    if (at) {
        keep_from = static_cast<size_t>(at - out);
    } else if (passed_over && path_from > from && path_from <= strlen(out)) {
        keep_from = path_from;
    } else {
        return;
    }
    char tail[PL_URL_MAX];
    memcpy(tail, out + keep_from, strlen(out + keep_from) + 1);
    text_writer_t w(out + from, PL_URL_MAX - from, true);
    w.add(kUserInfoMask);
    w.add(tail);
}

bool is_form_word(sv proto) {
    return proto == kFormFile || proto == kFormEpath || proto == kFormDpath || proto == kFormUnc ||
           proto == kFormName;
}

bool in_list(const char* word, std::initializer_list<sv> list) {
    const sv w = field(word);
    return std::find(list.begin(), list.end(), w) != list.end();
}

// Copy of text into work (PL_URL_MAX bytes), normalised; false when the text
// is missing or too long.
bool normalized_copy(const char* text, char* work) {
    if (!text) return false;
    const size_t len = strnlen(text, PL_URL_MAX);
    if (len >= PL_URL_MAX) {
        log_error("url too long: more than %zu characters\n", PL_URL_MAX - 1);
        return false;
    }
    memcpy(work, text, len + 1);
    url_str_normalize(work);
    return true;
}

char* quote_inplace(char* text, char quote) {
    if (!text) return text;
    const size_t len = strnlen(text, PL_URL_MAX);
    if (len >= PL_URL_MAX) {
        log_error("url too long: more than %zu characters\n", PL_URL_MAX - 1);
        return text;
    }
    if (!strpbrk(text, " \t;") || text[0] == quote) return text;
    if (len + 3 > PL_URL_MAX) {
        log_error("buf_size=%zu need_size=%zu\n", PL_URL_MAX, len + 3);
        return text;
    }
    char work[PL_URL_MAX];
    if (quote == '"')
        str_quote_dq_if_blank(text, work, sizeof(work));
    else
        str_quote_sq_if_blank(text, work, sizeof(work));
    memcpy(text, work, strlen(work) + 1);
    return text;
}

bool scheme_char(char c) { return isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'; }

// The length of a scheme at the start of s (a letter, then letters, digits,
// "+", "-", "."), 0 when there is none.
size_t scheme_length(sv s) {
    if (s.empty() || !isalpha(static_cast<unsigned char>(s[0]))) return 0;
    size_t n = 1;
    while (n < s.size() && scheme_char(s[n])) ++n;
    return n;
}

// What the safe forms parse: the text, or, for a URL whose "//" a path
// normalisation squeezed to one "/" ("kxp:/user:pw@host/dir", also from
// "kxp:\\user:pw@host" once backslashes became slashes), the URL it was.
// Only a text with an "@" after such a prefix is taken so: without user
// information it shows as the path it is.
struct safe_source_t {
    char text[PL_URL_MAX + 1];
    bool ok = false;  // false: too long
    bool squeezed = false;
    explicit safe_source_t(const char* in) {
        text[0] = '\0';
        ok = normalized_copy(in, text);
        if (!ok) return;
        const sv s = text;
        const size_t n = scheme_length(s);
        if (n < 2 || s.substr(n, 3) == "://" || s.substr(n, 2) != ":/" || s.find('@', n) == sv::npos) return;
        // A text whose own "://" brings a password is parsed at that one, so
        // that the password is hidden (the part before it is shown by a form
        // of its own, squeezed there).
        if (s.find("://") != sv::npos) {
            const parsed_url_t plain(text);
            if (plain.ok && *plain.url.passwd) return;
        }
        // One more "/" after ":": the text stays within PL_URL_MAX + 1 bytes.
        memmove(text + n + 2, text + n + 1, s.size() - n);
        squeezed = true;
    }
};

// The user as log lines show it: up to a percent-escaped ":" too, which a
// peer that decodes the user information reads as the start of a password.
sv shown_user(const char* user) {
    const sv u = user;
    for (size_t i = 0; i + 2 < u.size(); ++i)
        if (u[i] == '%' && u[i + 1] == '3' && (u[i + 2] == 'a' || u[i + 2] == 'A')) return u.substr(0, i);
    return u;
}

// A URL inside the path of a form without an authority (a squeezed URL
// under a directory, "/dir/kxp:/u:pw@h/x", as a path resolution makes it,
// or one written without slashes, "kxp:u:pw@h/x"): everything between its
// scheme's ":" (with the slashes after it) and the path's last "@" shows as
// "***". Without slashes only user information with a ":" (a password)
// before that "@" is taken so ("mailto:u@h" is shown). out holds the path
// from path_from.
void mask_inner_login(const url_t& u, char* out, size_t path_from) {
    const sv proto = u.protocol;
    if (proto != kFormFile && proto != kFormEpath && proto != kFormDpath) return;
    const size_t path_end = std::min(path_from + strlen(u.path), strlen(out));
    for (size_t i = path_from + 1; i + 1 < path_end; ++i) {
        if (out[i] != ':') continue;
        size_t start = i;
        while (start > path_from && scheme_char(out[start - 1])) --start;
        while (start < i && !isalpha(static_cast<unsigned char>(out[start]))) ++start;
        if (i - start < 2) continue;
        size_t from = i + 1;
        while (from < path_end && out[from] == '/') ++from;
        const sv rest(out + from, path_end - from);
        const size_t at = rest.rfind('@');
        if (at == sv::npos) return;
        if (from == i + 1 && rest.substr(0, at).find(':') == sv::npos) return;
        char tail[PL_URL_MAX];
        memcpy(tail, out + from + at, strlen(out + from + at) + 1);
        text_writer_t w(out + from, PL_URL_MAX - from, true);
        w.add(kUserInfoMask);
        w.add(tail);
        return;
    }
}

// url_safe_fmt (hide: url_safe_hide_fmt, with placeholders for user,
// host, port and hash).
char* safe_fmt(const char* text, char* out, bool hide) {
    PL_CHK_ASSERT(out!=NULL, nullptr);
    out[0] = '\0';
    if (!text) return out;
    const safe_source_t src(text);
    const parsed_url_t p(src.text);
    text_writer_t w(out, PL_URL_MAX, true);
    if (!src.ok || !p.ok) {
        w.add(kParserError);
        return out;
    }
    const url_t& u = p.url;
    const sv proto = u.protocol;
    if (proto == kFormName) {
        w.add("///");
    } else if (proto == kFormUnc && hide) {
        w.add("//");
    } else if (proto != kFormFile && scheme_length(proto) == proto.size()) {
        w.add(proto);
        w.add(src.squeezed ? ":/" : "://");
    } else if (proto != kFormFile) {
        // Whatever stands before the first "://" when it is no scheme (a
        // path with a query whose later value holds a URL, say) is shown
        // as the path it is.
        std::vector<char> before(PL_URL_MAX);
        w.add(safe_fmt(std::string(proto).c_str(), before.data(), hide));
        w.add("://");
    }
    const size_t prefix = strlen(out);
    if (*u.user) {
        if (hide) {
            w.add(*u.passwd ? "user:pwd@" : "user@");
        } else {
            w.add(shown_user(u.user));
            w.add("@");
        }
    }
    if (hide) {
        if (*u.host) w.add("host");
        if (u.port) w.add(":port");
    } else {
        w.add(u.host);
        if (u.port) w.add_port(u.port);
    }
    const size_t path_from = strlen(out);
    w.add(u.path);
    if (*u.query) {
        w.add("?");
        w.add_masked_query(u.query);
    }
    if (*u.hash) {
        w.add(hide ? "#hash" : "#");
        if (!hide) w.add(u.hash);
    }
    mask_user_info(u, out, prefix, path_from, at_passed_over(u, src.text));
    mask_inner_login(u, out, path_from);
    return out;
}

}  // namespace

// ---- parsing ------------------------------------------------------------------

int url_parse(url_t* url, char* buf, size_t size, const char* text) {
    PL_CHK_ASSERT(url!=NULL, -1);
    *url = url_t{};
    url->buf = buf;
    url->size = buf ? size : 0;
    set_empty(url);
    PL_CHK_ASSERT(buf!=NULL && size>0, -1);
    memset(buf, 0, size);
    return url_parser_imp(url, text);
}

int url_parser_imp(url_t* url, const char* text) {
    PL_CHK_ASSERT(url!=NULL, -1);
    set_empty(url);
    PL_CHK_ASSERT(url->buf!=NULL && url->size>0, -1);
    PL_CHK_ASSERT(text!=NULL, -1);
    char work[PL_URL_MAX];
    url_parts_t parts;
    if (!normalized_copy(text, work) || !parse_text(work, &parts) || !store_parts(url, parts)) {
        set_empty(url);
        return -1;
    }
    return 0;
}

char* url_str_normalize(char* text) {
    if (!text) return text;
    str_trim_quotes(text);
    str_replace_chr(text, '\\', '/');
    return str_trim(text);
}

// ---- parts of a URL text ---------------------------------------------------------

int url_get_protocol(const char* text, char* out, size_t out_size) {
    if (out && out_size > 0) out[0] = '\0';
    const parsed_url_t p(text);
    if (!p.ok) return -1;
    return copy_out(out, out_size, p.url.protocol) ? 0 : -1;
}

char* url_get_protocol_prefix(const char* text, char* out, size_t out_size) {
    if (!out || out_size == 0) return out;
    const parsed_url_t p(text);
    text_writer_t w(out, out_size, false);
    w.add(p.ok ? sv(p.url.protocol) : kFormFile);
    w.add("://...");
    w.finish();
    return out;
}

int url_get_proto_class(const char* text) {
    struct row_t {
        const char* name;
        int code;
    };
    static constexpr row_t kClasses[] = {
        {"file", URL_CLASS_FILE},   {"tcp", URL_CLASS_TCP},     {"udp", URL_CLASS_UDP},
        {"http", URL_CLASS_HTTP},   {"https", URL_CLASS_HTTP},  {"ftp", URL_CLASS_FTP},
        {"ftps", URL_CLASS_FTP},    {"nbd", URL_CLASS_NBD},     {"epath", URL_CLASS_EPATH},
        {"dpath", URL_CLASS_DPATH}, {"unc", URL_CLASS_UNC},     {"name", URL_CLASS_NAME},
        {"dev", URL_CLASS_DEV},     {"net", URL_CLASS_DEV},     {"kxp", URL_CLASS_KXP},
        {"kxps", URL_CLASS_KXP},
    };
    const parsed_url_t p(text);
    if (!p.ok) return URL_CLASS_NONE;
    for (const row_t& r : kClasses)
        if (strcasecmp(p.url.protocol, r.name) == 0) return r.code;
    return URL_CLASS_NONE;
}

int url_get_host(const char* text, char* out) {
    if (out) out[0] = '\0';
    const parsed_url_t p(text);
    if (!p.ok || !*p.url.host) return -1;
    return copy_out(out, PL_URL_HOST_MAX, p.url.host) ? 0 : -1;
}

int url_get_path(const char* text, char* out, size_t out_size) {
    if (out && out_size > 0) out[0] = '\0';
    const parsed_url_t p(text);
    if (!p.ok || !out || out_size == 0) return -1;
    if (!*p.url.path) return 0;
    const sv proto = p.url.protocol;
    if (proto == kFormName || !is_form_word(proto)) return copy_out(out, out_size, p.url.path) ? 0 : -1;
    return build_url(&p.url, out, out_size, nullptr, false) ? 0 : -1;
}

char* url_get_file_name(const char* text, char* out, size_t out_size) {
    if (url_get_path(text, out, out_size) != 0) return out;
    return path_get_name(out);
}

int url_split_root(const char* text, char* root, size_t root_size, char* path, size_t path_size) {
    if (root && root_size > 0) root[0] = '\0';
    if (path && path_size > 0) path[0] = '\0';
    const parsed_url_t p(text);
    if (!p.ok || !root || !path) return -1;
    const sv proto = p.url.protocol;
    bool ok;
    if (proto == kFormFile) {
        ok = build_url(&p.url, path, path_size, nullptr, false) && copy_out(root, root_size, "/");
    } else if (proto == kFormUnc || proto == kFormEpath || proto == kFormDpath) {
        ok = build_url(&p.url, path, path_size, nullptr, true) && copy_out(root, root_size, "/");
    } else {
        url_t bare = p.url;
        bare.path = g_url_empty;
        ok = copy_out(path, path_size, p.url.path) && build_url(&bare, root, root_size, nullptr, true);
    }
    if (!ok) {
        root[0] = '\0';
        path[0] = '\0';
        return -1;
    }
    return 0;
}

int url_split_name(const char* text, char* name, size_t name_size, char* rest, size_t rest_size,
                   uint8_t keep_sep) {
    if (name && name_size > 0) name[0] = '\0';
    if (rest && rest_size > 0) rest[0] = '\0';
    char work[PL_URL_MAX];
    if (!normalized_copy(text, work) || !name || !rest) return -1;
    const sv s = work;
    sv n, r;
    if (s.starts_with("///")) {
        const sv after = s.substr(3);
        const size_t slash = after.find('/');
        if (slash == sv::npos) {
            n = after;
            r = keep_sep ? "/" : "";
        } else {
            n = after.substr(0, slash);
            r = after.substr(keep_sep ? slash : slash + 1);
        }
    } else {
        r = s;
    }
    if (!copy_out(name, name_size, n) || !copy_out(rest, rest_size, r)) {
        name[0] = '\0';
        rest[0] = '\0';
        return -1;
    }
    return 0;
}

int url_get_port(const url_t* url) {
    if (!url) return 0;
    if (url->port) return url->port;
    if (url->protocol && strcasecmp(url->protocol, "http") == 0) return 80;
    if (url->protocol && strcasecmp(url->protocol, "https") == 0) return 443;
    return 0;
}

int url_is_plain_path(const char* text) {
    char work[PL_URL_MAX];
    if (!normalized_copy(text, work)) return 0;
    return strstr(work, "://") ? 0 : 1;
}

int url_is_absolute(const char* text) {
    char work[PL_URL_MAX];
    if (!normalized_copy(text, work)) return 0;
    return strstr(work, "://") || work[0] == '/' || (work[0] && work[1] == ':') ? 1 : 0;
}

int url_is_vol_path(const char* name) {
    return name && isdigit(static_cast<unsigned char>(name[0])) && name[1] == ':' ? 1 : 0;
}

int url_has_query_imp(const char* text, url_t* url, char* buf) {
    if (!text || !url || !buf) return 0;
    return url_parse(url, buf, PL_URL_MAX, text) == 0 && *url->query ? 1 : 0;
}

int url_has_query_part(const char* text) {
    const parsed_url_t p(text);
    return p.ok && *p.url.query ? 1 : 0;
}

str_map_t* url_get_query_map(const char* text) {
    const parsed_url_t p(text);
    if (!p.ok || !*p.url.query) return nullptr;
    return str_get_key_val_map(p.url.query, "&", "=", KV_ESC_URL);
}

int url_is_net(const url_t* url) {
    return url && in_list(url->protocol, {"tcp", "tcps", "http", "https", "kxp", "kxps", "nbd"}) ? 1 : 0;
}

int url_is_secure(const url_t* url) {
    return url && in_list(url->protocol, {"tcps", "https", "kxps"}) ? 1 : 0;
}

// ---- building ---------------------------------------------------------------------

char* url_build_imp(const url_t* url, char* out, size_t out_size, int* scheme_form, int with_query) {
    if (!out || out_size == 0) return out;
    out[0] = '\0';
    if (url) build_url(url, out, out_size, scheme_form, with_query != 0);
    return out;
}

char* url_to_str(const url_t* url, char* out, size_t out_size) {
    return url_build_imp(url, out, out_size, nullptr, 1);
}

int url_strip_query(const char* text, char* out, size_t out_size) {
    if (out && out_size > 0) out[0] = '\0';
    const parsed_url_t p(text);
    if (!p.ok || !out || out_size == 0) return -1;
    return build_url(&p.url, out, out_size, nullptr, false) ? 0 : -1;
}

int url_del_secrets(char* url) {
    if (!url || strnlen(url, PL_URL_MAX) >= PL_URL_MAX) return -1;
    char work[PL_URL_MAX];
    memcpy(work, url, strlen(url) + 1);
    if (url_del_secret_query(work) != 0) return -1;
    const parsed_url_t p(work);
    if (!p.ok) return -1;
    const url_t& u = p.url;
    const sv proto = u.protocol;
    if (proto == kFormFile || proto == kFormEpath || proto == kFormDpath) {
        memcpy(url, work, strlen(work) + 1);
        return 0;
    }
    if (strchr(u.host, '@') || strchr(u.path, '@') || strchr(u.query, '@') || strchr(u.hash, '@')) return -1;
    if (*u.passwd) {
        // The user information as the parser takes it: up to the last "@"
        // before the authority's end; the password from its first ":".
        url_str_normalize(work);
        const sv s = work;
        const size_t from = proto == kFormName ? 3 : proto == kFormUnc ? 2 : s.find("://") + 3;
        const sv info = s.substr(from, s.substr(from).find_first_of("/?#"));
        const size_t at = info.rfind('@');
        const size_t colon = info.find(':');
        if (at == sv::npos || colon == sv::npos || colon > at) return -1;
        memmove(work + from + colon, work + from + at, strlen(work + from + at) + 1);
    }
    memcpy(url, work, strlen(work) + 1);
    return 0;
}

void url_dump(const url_t* url) {
    if (!url) return;
    const auto line = [](const char* name, const char* value) {
        if (value && *value) printf("%s=%s\n", name, value);
    };
    line("protocol", url->protocol);
    line("user", url->user);
    line("host", url->host);
    if (url->port) printf("port=%d\n", url->port);
    line("path", url->path);
    if (url->query && *url->query) {
        char masked[PL_URL_MAX];
        url_query_mask(url->query, masked, sizeof(masked));
        line("query", masked);
    }
    line("hash", url->hash);
    fflush(stdout);
}

char* url_safe_hide_fmt(const char* text, char* out) { return safe_fmt(text, out, true); }

char* url_safe_fmt(const char* text, char* out) { return safe_fmt(text, out, false); }

char* url_mem_fmt(char* out, const void* addr, size_t size) {
    if (!out) return out;
    str_sprintf_s(out, PL_URL_MAX, "mem://%p_%zu", addr, size);
    return out;
}

int url_mem_scan(const char* text, void** addr, size_t* size) {
    if (!text || !addr || !size || strncmp(text, "mem://", 6) != 0) return -1;
    const char* us = strchr(text + 6, '_');
    // The size is a plain decimal number: no sign, which %zu would accept.
    if (!us || !isdigit(static_cast<unsigned char>(us[1]))) return -1;
    void* a = nullptr;
    size_t n = 0;
    if (sscanf(text, "mem://%p_%zu", &a, &n) != 2) return -1;
    *addr = a;
    *size = n;
    return 0;
}

char* str_quote_dq_inplace(char* text) { return quote_inplace(text, '"'); }

char* str_quote_sq_inplace(char* text) { return quote_inplace(text, '\''); }
