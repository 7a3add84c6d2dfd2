// The embedded HTTP server: request reading, the content tree, dispatch and
// the output functions.
#define LOG_TAG "httpd"
#include "libhttpd/api.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "liblog/liblog.h"
#include "libnet/net_mcat.h"
#include "libnet/sock_cli.h"
#include "libpal/basic/os_time.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/network/os_ipaddr.h"
#include "libpal/string/base64.h"
#include "libpal/string/str_safe.h"

namespace {

constexpr const char* kServerHeader = "Server: KEXOR Http Server\r\n";
// The default texts carry their own line ends because httpdHeadersSend joins the parts without
// adding any. The status text must begin with its number, which atoi reads for response_code.
constexpr const char* kDefaultStatus = "200 Output Follows\r\n";
constexpr const char* kDefaultType = "text/html\r\n";
constexpr const char* kMethodError = "\n<B>ERROR : Method Not Implemented</B>\n\n";
// Every answer: no page of another site may frame it (clickjacking of a
// browser that holds the login), and no browser guesses another type than
// the one it is sent as.
constexpr const char* kGuardHeaders =
    "X-Frame-Options: DENY\r\nContent-Security-Policy: frame-ancestors 'none'\r\n"
    "X-Content-Type-Options: nosniff\r\n";
// Decoded Basic credentials are cut to this many bytes.
constexpr size_t kAuthDecoded = 100;
// Longest "$name" of a template.
constexpr size_t kTemplateName = 80;
// Wait for the rest of a chunk once its first byte came.
constexpr int kChunkRestMs = 200;

// ---- content tree ----------------------------------------------------------------

httpd_dir* dir_new(const char* name) {
    auto* d = static_cast<httpd_dir*>(os_malloc0(sizeof(httpd_dir)));
    if (!d) return nullptr;
    d->name = os_strdup(name);
    if (!d->name) {
        os_free(d);
        return nullptr;
    }
    return d;
}

// Siblings are walked in a loop and only children are freed by recursion, so the stack depth
// follows the depth of the tree, not the number of directories.
void dir_free(httpd_dir* d) {
    while (d) {
        httpd_dir* next = d->next;
        dir_free(d->children);
        for (httpd_content* e = d->entries; e;) {
            httpd_content* n = e->next;
            os_free(e->name);
            os_free(e);
            e = n;
        }
        os_free(d->name);
        os_free(d);
        d = next;
    }
}

// The directory of a path ("/a/b"), made when create is set; NULL when it
// does not exist (or cannot be made).
httpd_dir* dir_find(httpd_server* server, const char* path, bool create) {
    httpd_dir* cur = server->content;
    std::string p = path ? path : "";
    size_t i = 0;
    // The bound includes p.size() so that the last part ends the loop by itself: there j is
    // p.size() and i becomes one more. "/a/b" gives the parts "", "a" and "b". Empty parts are
    // skipped, so "/" and "" both yield the root.
    while (cur && i <= p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string::npos) j = p.size();
        const std::string part = p.substr(i, j - i);
        i = j + 1;
        if (part.empty()) continue;
        httpd_dir* child = cur->children;
        while (child && part != child->name) child = child->next;
        if (!child && create) {
            child = dir_new(part.c_str());
            // Directories made before the failure stay linked in the tree and are freed with it by
            // dir_free.
            if (!child) return nullptr;
            child->next = cur->children;
            cur->children = child;
        }
        cur = child;
    }
    return cur;
}

// ---- variables ----------------------------------------------------------------------

httpd_var* var_new(const char* name, const char* value) {
    // Both strings are duplicated, so a variable doesn't depend on the caller's buffers. A null
    // value is stored as "", which lets readers use value without a check.
    auto* v = static_cast<httpd_var*>(os_malloc0(sizeof(httpd_var)));
    if (!v) return nullptr;
    v->name = os_strdup(name);
    v->value = os_strdup(value ? value : "");
    if (!v->name || !v->value) {
        os_free(v->name);
        os_free(v->value);
        os_free(v);
        return nullptr;
    }
    return v;
}

// Frees the values of one name. It doesn't follow next_variable, so a caller that walks the names
// must save that pointer first, as httpdRequestEnd does.
void var_free_values(httpd_var* v) {
    while (v) {
        httpd_var* next = v->next_value;
        os_free(v->name);
        os_free(v->value);
        os_free(v);
        v = next;
    }
}

const char* skip_blanks(const char* s) {
    while (*s == ' ' || *s == '\t') s++;
    return s;
}

// ---- reading ----------------------------------------------------------------------------

// One character, or -1 when none could be read (time-out, close, the
// request's deadline).
int read_char(httpd_request* r) {
    // Time-out and deadline matter only when the buffer is empty; bytes already read are handed
    // out even after the deadline.
    if (r->read_pos >= r->read_count) {
        r->read_pos = r->read_count = 0;
        int wait = HTTP_READ_TIMEOUT_MS;
        if (r->deadline_ms) {
            const uint64_t now = os_time_ms();
            // Returning here also keeps the subtraction below from wrapping around, and leaves a
            // wait of at least 1 ms. With 500 ms left before the deadline, the wait is 500 instead
            // of HTTP_READ_TIMEOUT_MS.
            if (now >= r->deadline_ms) return -1;
            wait = static_cast<int>(std::min<uint64_t>(wait, r->deadline_ms - now));
        }
        r->conn.read_timeout = wait;
        const int n = net_read_wait_first(&r->conn, r->read_buf, static_cast<int>(HTTP_READ_BUF_LEN), kChunkRestMs);
        if (n <= 0) return -1;
        r->read_count = n;
        r->read_buf[n] = '\0';
    }
    // The cast keeps a byte such as 0xFF at 255; as a signed char it would become -1 and look like
    // the end of the input.
    return static_cast<unsigned char>(r->read_buf[r->read_pos++]);
}

// One line of the request head without its end. Only "\n" ends a line (a
// "\r" right before it is dropped); every other byte, 0x80 and above too, is
// data. *why names what makes the line unacceptable (a "\r" that no "\n"
// follows, a NUL), and the line is still read to its end; a line longer
// than HTTP_MAX_LINE is left where it becomes too long. False when no byte
// could be read at all.
bool read_line(httpd_request* r, std::string* line, const char** why) {
    line->clear();
    int c = read_char(r);
    if (c < 0) return false;
    bool cr = false;
    for (; c >= 0 && c != '\n'; c = read_char(r)) {
        // A "\r" is judged one byte late, when its successor is known. In "a\r\n" the loop ends at
        // "\n" before this test, so the "\r" is simply dropped; in "a\rb\n" the test fires at "b".
        // The first fault found is kept, also across lines, since the caller passes the same
        // pointer each time.
        if (cr && !*why) *why = "a CR inside a line";
        cr = c == '\r';
        if (cr) continue;
        if (c == 0 && !*why) *why = "a NUL inside a line";
        // The line keeps exactly HTTP_MAX_LINE bytes when it is left here, and httpdReadRequest
        // recognises the case by that size.
        if (line->size() >= HTTP_MAX_LINE) {
            if (!*why) *why = "a line too long";
            break;
        }
        line->push_back(static_cast<char>(c));
    }
    return true;
}

bool alnum_char(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A field name's characters (RFC 9110 token).
bool token_char(char c) { return alnum_char(c) || (c != '\0' && strchr("!#$%&'*+-.^_`|~", c) != nullptr); }

// RFC 3986 unreserved and sub-delims characters.
bool reg_name_char(char c) { return alnum_char(c) || (c != '\0' && strchr("-._~!$&'()*+,;=", c) != nullptr); }

// The cast is needed because isxdigit is undefined for negative values, which a plain char of 0x80
// and above may have.
bool hex_char(char c) { return isxdigit(static_cast<unsigned char>(c)) != 0; }

// The inside of an IP-literal: an IPv6 address (without a zone) or an
// IPvFuture.
bool ip_literal_ok(std::string_view s) {
    if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) {
        const size_t dot = s.find('.');
        // At least one hex digit must stand between the "v" and the dot, and something must follow
        // the dot: "v1.a" passes with the dot at index 2, while "v.a" and "v1." fail.
        if (dot == std::string_view::npos || dot < 2 || dot + 1 == s.size()) return false;
        for (size_t i = 1; i < dot; i++)
            if (!hex_char(s[i])) return false;
        for (size_t i = dot + 1; i < s.size(); i++)
            if (!reg_name_char(s[i]) && s[i] != ':') return false;
        return true;
    }
    // The character check runs first and keeps out "%", and with it a zone, as well as a zero
    // byte, at which the C string passed below would end early.
    if (s.empty() || s.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) return false;
    return os_ipv6_cstr_is_valid(std::string(s).c_str()) != 0;
}

// A Host value: uri-host [ ":" port ] of RFC 3986 (the empty value too).
bool host_form_ok(std::string_view v) {
    size_t i = 0;
    if (!v.empty() && v[0] == '[') {
        const size_t close = v.find(']');
        if (close == std::string_view::npos || !ip_literal_ok(v.substr(1, close - 1))) return false;
        i = close + 1;
    } else {
        while (i < v.size() && v[i] != ':') {
            if (v[i] == '%') {
                // The bounds test must come first so that v[i + 1] and v[i + 2] are read only when
                // both exist; "a%4" fails here.
                if (i + 2 >= v.size() || !hex_char(v[i + 1]) || !hex_char(v[i + 2])) return false;
                i += 3;
            } else if (reg_name_char(v[i])) {
                i++;
            } else {
                return false;
            }
        }
    }
    // After the host there may be nothing, or a colon with digits up to the end. "a:80" and "a:"
    // (an empty port) pass; "a:8x" and "[::1]x" fail.
    return i == v.size() || (v[i] == ':' && v.find_first_not_of("0123456789", i + 1) == std::string_view::npos);
}

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The lengths are compared first because the view isn't zero-terminated: strncasecmp alone would
// accept a mere prefix of want. Case doesn't matter, as HTTP requires for field names.
bool name_is(std::string_view name, const char* want) {
    return name.size() == strlen(want) && strncasecmp(name.data(), want, name.size()) == 0;
}

void basic_auth(httpd_request* r, const char* value) {
    if (strncmp(value, "Basic ", 6) != 0) return;
    const char* b64 = strchr(value, ' ') + 1;
    std::string clean;
    // Takes the characters up to the first one outside the base64 alphabet, so trailing text isn't
    // handed to the decoder. Nothing is stored when the first character is already outside it.
    for (const char* p = b64; *p; p++) {
        if (!isalnum(static_cast<unsigned char>(*p)) && *p != '+' && *p != '/' && *p != '=') break;
        clean.push_back(*p);
    }
    // Four base64 characters give at most three bytes, and the 4 added covers an incomplete last
    // group and a terminator: 8 characters get a buffer of 10.
    std::string out(clean.size() / 4 * 3 + 4, '\0');
    const long n = clean.empty() ? 0 : str_base64_decode(clean.c_str(), out.data(), out.size());
    if (n <= 0) return;
    // The result is treated as text and ends at its first zero byte. The cut to kAuthDecoded also
    // keeps the user and the password below HTTP_MAX_AUTH, so the copies below don't shorten them
    // further.
    out.resize(std::min<size_t>(strnlen(out.data(), static_cast<size_t>(n)), kAuthDecoded));
    r->auth_length = static_cast<int>(out.size());
    // The first colon separates the two, so a password may contain colons: "YTpiOmM=" decodes to
    // "a:b:c", which gives the user "a" and the password "b:c". Without a colon the whole text is
    // the user and the password is empty.
    const size_t colon = out.find(':');
    const std::string user = out.substr(0, colon);
    const std::string pwd = colon == std::string::npos ? "" : out.substr(colon + 1);
    str_safecopy_trunc(r->auth_user, sizeof r->auth_user, user.c_str());
    str_safecopy_trunc(r->auth_password, sizeof r->auth_password, pwd.c_str());
}

// One header line (an RFC 9112 field line); the fields the server uses are
// taken from it. What makes the line unacceptable, or NULL. hosts counts the
// request's Host fields.
const char* header_line(httpd_request* r, const std::string& line, int* hosts) {
    // Expects a line that isn't empty; httpdReadRequest stops at the empty line before calling
    // this.
    if (line[0] == ' ' || line[0] == '\t') return "a folded header line";
    const size_t colon = line.find(':');
    if (colon == std::string::npos) return "a header line without a colon";
    if (colon == 0) return "a header without a name";
    for (size_t i = 0; i < colon; i++) {
        // token_char would refuse blanks as well; the separate test gives them a message of their
        // own in the log.
        if (line[i] == ' ' || line[i] == '\t') return "blanks before a header's colon";
        if (!token_char(line[i])) return "a bad header name";
    }
    const std::string_view name(line.data(), colon);
    const std::string value(trim_blanks(std::string_view(line).substr(colon + 1)));
    if (name_is(name, "Host")) {
        // Counts before looking at the value, so a second Host is refused even when it repeats the
        // first.
        if (++*hosts > 1) return "more than one Host";
        // The length is checked before the copy, so an overlong host is refused rather than stored
        // cut short.
        if (value.size() >= sizeof r->host || !host_form_ok(value)) return "a bad Host";
        str_safecopy(r->host, sizeof r->host, value.c_str());
    } else if (name_is(name, "Authorization")) {
        basic_auth(r, value.c_str());
    } else if (name_is(name, "Accept-Encoding")) {
        if (strncasecmp(value.c_str(), "gzip", 4) == 0) r->accepts_gzip = 1;
    }
    return nullptr;
}

// A request head that breaks the syntax of HTTP/1.1 gets 400; the connection
// closes after it.
void answer_400(httpd_request* r, const char* why) {
    log_debug("bad request from [%s]: %s\n", r->client_addr, why);
    r->conn.peer_closed = 0;  // a client that closed its sending side still reads
    // Status and type must be set before the text is written, since the first output sends the
    // headers and later changes would have no effect.
    httpdStatusSet(r, "400 Bad Request\r\n");
    httpdContentTypeSet(r, "text/plain\r\n");
    httpdOutputText(r, "Bad Request\n");
}

// The request line; false for a refused method (answered).
bool request_line(httpd_request* r, const std::string& line) {
    // The method is the run of letters at the start of the line, compared without regard to case.
    // A line that begins with anything else yields an empty method and is refused.
    size_t i = 0;
    while (i < line.size() && isalpha(static_cast<unsigned char>(line[i]))) i++;
    const std::string method = line.substr(0, i);
    if (strcasecmp(method.c_str(), "GET") == 0) {
        r->method = HTTP_GET;
    } else if (strcasecmp(method.c_str(), "POST") == 0) {
        r->method = HTTP_POST;
    } else {
        log_verb("r->request.method [%s] invalid\n", method.c_str());
        r->conn.peer_closed = 0;  // a client that closed its sending side still reads
        net_write(&r->conn, kMethodError, static_cast<int>(strlen(kMethodError)));
        net_write(&r->conn, method.data(), static_cast<int>(method.size()));
        return false;
    }
    while (i < line.size() && line[i] == ' ') i++;
    // The target reaches to the next blank or, without one, to the end of the line, because find
    // then returns npos and min picks the size. A query is still attached to the path here;
    // httpdReadRequest splits it off afterwards.
    const size_t end = std::min(line.find(' ', i), line.size());
    str_safecopy_trunc(r->path, sizeof r->path, line.substr(i, end - i).c_str());
    httpdSanitizePath(r->path);
    // For "GET /a HTTP/1.0" the target ends at index 6 and the comparison starts at 7. The min is
    // required because compare throws when its start lies beyond the end, as it would for "GET
    // /a". Anything but "HTTP/1.0" counts as version 2.
    r->version = line.compare(std::min(end + 1, line.size()), 8, "HTTP/1.0") == 0 ? 1 : 2;
    return true;
}

// Searches from the start again after each replacement, so matches formed by a replacement are
// found too: "///" becomes "//" and then "/". The text to must not contain from, or the loop would
// never end.
void replace_all(std::string* s, const std::string& from, const std::string& to) {
    for (size_t p; (p = s->find(from)) != std::string::npos;) s->replace(p, from.size(), to);
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes "+" to a blank and "%" with two hex digits to one byte, so "%41+b" becomes "A b". An
// incomplete or invalid escape is kept as it stands: "100%" and "%zz" come out unchanged.
std::string url_decode(const std::string& in) {
    std::string out;
    for (size_t i = 0; i < in.size(); i++) {
        if (in[i] == '+') {
            out.push_back(' ');
        } else if (in[i] == '%' && i + 2 < in.size() && hex_value(in[i + 1]) >= 0 && hex_value(in[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])));
            i += 2;
        } else {
            out.push_back(in[i]);
        }
    }
    return out;
}

// ---- writing --------------------------------------------------------------------------

void send_bytes(httpd_request* r, const void* data, size_t len) {
    // The output functions all write through here, so the first piece of a body brings the headers
    // with it. A length of 0 still sends them. bytes_sent counts the bytes of the body, not those
    // of the headers.
    if (!r->headers_sent) httpdHeadersSend(r);
    r->bytes_sent += static_cast<int>(len);
    if (len) net_write_all_bs(&r->conn, data, static_cast<unsigned>(len), 65536);
}

// Both kinds of quote are replaced, so a value can also stand inside a quoted attribute. The input
// is taken as plain text: an "&lt;" already in it becomes "&amp;lt;".
void html_escape_into(std::string* out, const char* value) {
    for (const char* p = value; *p; p++) {
        switch (*p) {
            case '&': *out += "&amp;"; break;
            case '<': *out += "&lt;"; break;
            case '>': *out += "&gt;"; break;
            case '"': *out += "&quot;"; break;
            case '\'': *out += "&#39;"; break;
            default: out->push_back(*p);
        }
    }
}

// Decides where a template's variable name ends: in "$user-x" the name is "user".
bool name_char(char c) { return isalnum(static_cast<unsigned char>(c)) || c == '_'; }

}  // namespace

// ---- server and tree ------------------------------------------------------------------

httpd_server* httpdServerNew() {
    // The root directory is made together with the server, so that dir_find has a place to start.
    // If it can't be made, the half-built server is freed and the caller gets NULL.
    auto* s = static_cast<httpd_server*>(os_malloc0(sizeof(httpd_server)));
    if (!s) return nullptr;
    s->content = dir_new("");
    if (!s->content) {
        os_free(s);
        return nullptr;
    }
    s->start_time = time(nullptr);
    return s;
}

void httpdServerFree(httpd_server* server) {
    if (!server) return;
    dir_free(server->content);
    os_free(server);
}

int httpdRegisterHandler(httpd_server* server, const char* dir, const char* name, int index_flag,
                         httpd_handler_fn precheck, httpd_handler_fn function) {
    if (!server || !name || !function) return -1;
    httpd_dir* d = dir_find(server, dir, true);
    if (!d) return -1;
    auto* e = static_cast<httpd_content*>(os_malloc0(sizeof(httpd_content)));
    if (!e) return -1;
    e->name = os_strdup(name);
    if (!e->name) {
        os_free(e);
        return -1;
    }
    e->type = HTTP_FUNCTION;
    e->index_flag = index_flag;
    e->precheck = precheck;
    e->function = function;
    // Entries go in at the head and httpdProcessRequest takes the first match, so a later
    // registration hides an earlier one of the same name in that directory. Duplicates are not
    // refused.
    e->next = d->entries;
    d->entries = e;
    return 0;
}

// ---- requests -------------------------------------------------------------------------------

httpd_request* httpdAccpetConnection(os_socket_t sock, httpd_server* /*server*/) {
    // The zeroed memory matters: it means no deadline, no variables, an empty path and an empty
    // read buffer. From here on the request holds the socket, and httpdRequestEnd closes it, so
    // the caller must not close it separately.
    auto* r = static_cast<httpd_request*>(os_malloc0(sizeof(httpd_request)));
    if (!r) return nullptr;
    r->conn.type = NET_TCP_TYPE;
    r->conn.sock = sock;
    r->conn.read_timeout = HTTP_READ_TIMEOUT_MS;
    return r;
}

int httpdReadRequest(httpd_server* /*server*/, httpd_request* r) {
    // The defaults are set before anything is read, because a refused head is answered from these
    // same fields.
    str_safecopy(r->headers, sizeof r->headers, kServerHeader);
    str_safecopy(r->content_type, sizeof r->content_type, kDefaultType);
    str_safecopy(r->status, sizeof r->status, kDefaultStatus);
    r->headers_sent = 0;
    std::string line;
    const char* bad = nullptr;  // the first fault of the head
    int hosts = 0;
    // A refused head is still read to its empty line, so that the client
    // reads the answer before the connection closes; not past a line too
    // long.
    for (bool first = true; read_line(r, &line, &bad); first = false) {
        // The fault may come from an earlier line, hence the test of the size as well: only a line
        // that reached the limit ends the reading early.
        if (bad && line.size() >= HTTP_MAX_LINE) break;
        if (first) {
            // A faulty request line is not parsed, so the path stays empty and the remaining lines
            // are read without being interpreted. A refused method, in contrast, returns at once,
            // since request_line has already written its answer.
            if (!bad && !request_line(r, line)) {
                log_notice("Invalid method received\n");
                return -1;
            }
            continue;
        }
        if (line.empty()) break;
        if (!bad) bad = header_line(r, line, &hosts);
    }
    if (bad) {
        answer_400(r, bad);
        return -1;
    }
    // A client that sent its request and then closed its sending side still
    // reads the answer.
    r->conn.peer_closed = 0;
    // The split is at the first "?", so "/a?x=1?y" gives the path "/a" and the query "x=1?y". The
    // query is copied out before it is parsed, and its variables are then ready when the handler
    // runs.
    if (char* q = strchr(r->path, '?')) {
        *q = '\0';
        str_safecopy_trunc(r->query, sizeof r->query, q + 1);
        httpdQueryParse(r, r->query);
    }
    return 0;
}

void httpdSanitizePath(char* path) {
    if (!path) return;
    std::string p = path;
    replace_all(&p, "//", "/");
    replace_all(&p, "/./", "/");
    // Removes one "/../" per round together with the component before it. In "/a/../b" it is found
    // at 2 and the slash before "a" at 0, so 5 characters go and "/b" remains. At the very start
    // there is nothing before it: "/../x" becomes "/x". Without an earlier slash the text is
    // removed from its beginning: "a/../b" becomes "/b".
    for (size_t at; (at = p.find("/../")) != std::string::npos;) {
        const size_t start = at == 0 ? 0 : p.rfind('/', at - 1);
        p.erase(start == std::string::npos ? 0 : start, at + 3 - (start == std::string::npos ? 0 : start));
    }
    // Each step above shortens the text, so the result and its terminator fit back into the
    // caller's buffer.
    memcpy(path, p.c_str(), p.size() + 1);
}

void httpdQueryParse(httpd_request* r, const char* query) {
    if (!query) return;
    const std::string q = query;
    size_t i = 0;
    // An empty query runs through once with an empty pair, which adds nothing.
    while (i <= q.size()) {
        size_t j = q.find('&', i);
        const bool last = j == std::string::npos;
        if (last) j = q.size();
        const std::string pair = q.substr(i, j - i);
        i = j + 1;
        const size_t eq = pair.find('=');
        if (eq == std::string::npos) {
            // A word without "=" becomes a variable with an empty value when another "&" follows
            // it: "a&b" adds only a, "a&b&" adds both.
            if (!last && !pair.empty()) httpdVarAdd(r, pair.c_str(), "");
        } else {
            // The name ends at the first "=" and the value starts after the last one: "a=b=c"
            // gives a the value "c". Only the value is decoded; the name is stored as sent.
            httpdVarAdd(r, pair.substr(0, eq).c_str(), url_decode(pair.substr(pair.rfind('=') + 1)).c_str());
        }
        if (last) break;
    }
}

void httpdProcessRequest(httpd_server* server, httpd_request* r) {
    r->bytes_sent = 0;
    const char* slash = strrchr(r->path, '/');
    if (!slash) {
        log_debug("Invalid request path '%s'\n", r->path);
        return;
    }
    // "/a/b" splits into the directory "/a" and the name "b", "/b" into "/" and "b". A path that
    // ends in "/" leaves an empty name, which selects an entry with index_flag.
    const std::string dir = slash == r->path ? "/" : std::string(r->path, static_cast<size_t>(slash - r->path));
    const char* name = slash + 1;
    httpd_dir* d = dir_find(server, dir.c_str(), false);
    httpd_content* e = d ? d->entries : nullptr;
    // The first entry that matches in list order wins. An entry with index_flag answers for the
    // bare directory and still answers under its own name.
    for (; e; e = e->next) {
        if (e->type == HTTP_WILDCARD || e->type == HTTP_C_WILDCARD) break;
        if (e->index_flag && *name == '\0') break;
        if (strcmp(e->name, name) == 0) break;
    }
    r->entry = e;
    // An entry of another kind may have been chosen above; it is treated like a missing one.
    if (!e || e->type != HTTP_FUNCTION) {
        log_debug("File does not exist: %s\n", r->path);
        httpdStatusSet(r, "404 Not Found\n");
        httpdHeadersSend(r);
        httpdOutputText(r, "<HTML><HEAD><TITLE>404 Not Found</TITLE></HEAD>\n");
        httpdOutputText(r, "<BODY><H1>The request URL was not found!</H1>\n");
        httpdOutputText(r, "</BODY></HTML>\n");
        return;
    }
    // The handler relies on its pre-check having passed. On a negative result nothing is added
    // here, so whatever the client receives is what the pre-check wrote itself.
    if (e->precheck && e->precheck(server, r) < 0) return;
    e->function(server, r);
}

void httpdRequestEnd(httpd_request* r) {
    if (!r) return;
    for (httpd_var* v = r->variables; v;) {
        // The link must be read first, because var_free_values frees the node that holds it. After
        // this function no pointer obtained from httpdVarGet may be used.
        httpd_var* next = v->next_variable;
        var_free_values(v);
        v = next;
    }
    net_close(&r->conn);
    os_free(r);
}

// ---- variables --------------------------------------------------------------------------------

void httpdVarAdd(httpd_request* r, const char* name, const char* value) {
    if (!r || !name) return;
    name = skip_blanks(name);
    httpd_var* v = var_new(name, value);
    if (!v) return;
    // Walking by the address of the link lets a new name be appended at the end without a special
    // case for an empty list.
    httpd_var** at = &r->variables;
    for (; *at; at = &(*at)->next_variable) {
        if (strcmp((*at)->name, name) != 0) continue;
        httpd_var* tail = *at;
        while (tail->next_value) tail = tail->next_value;
        // Only the first value of a name is linked into the list of names; the others hang from it
        // by next_value. Adding "x" and then "y" under one name therefore leaves httpdVarGet with
        // "x".
        tail->next_value = v;
        return;
    }
    *at = v;
}

void httpdVarSetFirst(httpd_request* r, const char* name, const char* value) {
    if (!r || !name) return;
    name = skip_blanks(name);
    httpd_var* v = var_new(name, value);
    if (!v) return;
    for (httpd_var** at = &r->variables; *at; at = &(*at)->next_variable) {
        if (strcmp((*at)->name, name) != 0) continue;
        // The new value heads the name's values and takes its place in the list.
        v->next_value = *at;
        // The new head must take over the link to the next name, and the old head must lose its
        // own, so that the list of names keeps passing through first values only. Otherwise the
        // names after this one would drop out of the list or be reachable twice.
        v->next_variable = (*at)->next_variable;
        (*at)->next_variable = nullptr;
        *at = v;
        return;
    }
    // A name not seen before goes to the front of the list, whereas httpdVarAdd appends it.
    v->next_variable = r->variables;
    r->variables = v;
}

// Compares names exactly, case included. The result belongs to the request; further values of the
// name are reached through next_value.
httpd_var* httpdVarGet(httpd_request* r, const char* name) {
    if (!r || !name) return nullptr;
    for (httpd_var* v = r->variables; v; v = v->next_variable)
        if (strcmp(v->name, name) == 0) return v;
    return nullptr;
}

// ---- output ------------------------------------------------------------------------------------

void httpdStatusSet(httpd_request* r, const char* text) {
    // Has an effect on the answer only before the headers are sent, and so do httpdContentTypeSet
    // and httpdHeaderAdd.
    str_safecopy_trunc(r->status, sizeof r->status, text ? text : "");
}

void httpdContentTypeSet(httpd_request* r, const char* text) {
    str_safecopy_trunc(r->content_type, sizeof r->content_type, text ? text : "");
}

void httpdHeaderAdd(httpd_request* r, const char* text) {
    if (!text) return;
    const size_t have = strlen(r->headers);
    // Two bytes of the 1024 are held back for the line end that may be added below and for the
    // terminator. A text that doesn't fit is cut, and once the limit is reached further ones are
    // dropped.
    constexpr size_t kLimit = 1022;
    if (have >= kLimit) return;
    const size_t take = std::min(strlen(text), kLimit - have);
    memcpy(r->headers + have, text, take);
    size_t len = have + take;
    // The stored text must end with a line end, or the next header would run on in the same line.
    // "X: 1" is stored as "X: 1\n", while a text that brings its own "\n" is left as it is.
    if (len > 0 && r->headers[len - 1] != '\n' && len < kLimit + 1) r->headers[len++] = '\n';
    r->headers[len] = '\0';
}

void httpdHeadersSend(httpd_request* r) {
    if (r->headers_sent) return;
    // Set before the writing, so that the headers go out at most once.
    r->headers_sent = 1;
    r->response_code = atoi(r->status);
    char date[64] = "";
    const time_t now = time(nullptr);
    struct tm tm_utc;
    // Requests run on threads of their own, and gmtime_r fills a local struct where gmtime would
    // use a shared one.
    gmtime_r(&now, &tm_utc);
    strftime(date, sizeof date, "%a, %d %b %Y %T GMT", &tm_utc);
    std::string h = "HTTP/1.1 ";
    h += r->status;
    h += r->headers;
    h += "Date: ";
    h += date;
    h += "\r\nConnection: close\r\nContent-Type: ";
    h += r->content_type;
    h += "Cache-Control: no-store, must-revalidate\r\nExpires: 0\r\nPragma: no-cache\r\n";
    h += kGuardHeaders;
    h += "\r\n";
    // The three request fields hold at most 1023 bytes each and the fixed parts with the date add
    // less than 300, so the text stays below this limit and keeps the empty line that ends the
    // headers. Anything added to the fixed parts must fit into the remaining 700 or so bytes.
    if (h.size() > 4096) h.resize(4096);
    net_write_all_bs(&r->conn, h.data(), static_cast<unsigned>(h.size()), 65536);
}

// A null text writes no body but still sends the headers; httpdOutputRaw does the same for null
// data.
void httpdOutputText(httpd_request* r, const char* text) { send_bytes(r, text, text ? strlen(text) : 0); }

void httpdOutputRaw(httpd_request* r, const void* data, size_t len) { send_bytes(r, data, data ? len : 0); }

void httpdOutputTemplate(httpd_request* r, const char* text) {
    std::string out;
    const size_t limit = HTTP_TEMPLATE_SIZE - 1;
    for (const char* p = text ? text : ""; *p && out.size() < limit;) {
        if (*p != '$') {
            out.push_back(*p++);
            continue;
        }
        // n counts the name's characters after the "$" and stops at kTemplateName; a longer run is
        // looked up by its first 80 characters and the rest is copied as text.
        size_t n = 0;
        while (n < kTemplateName && name_char(p[1 + n])) n++;
        const std::string name(p + 1, n);
        const httpd_var* v = n ? httpdVarGet(r, name.c_str()) : nullptr;
        std::string value;
        if (v) html_escape_into(&value, v->value);
        // With user set to "<b>", "Hi $user!" becomes "Hi &lt;b&gt;!". An unknown name, a lone "$"
        // or a value that would fill the limit leaves the template's own text in place, so a value
        // is never cut in the middle of an entity here.
        if (v && out.size() + value.size() < limit) out += value;
        else out.append(p, n + 1);
        p += n + 1;
    }
    // A name copied as it stands is added without a test of the limit and may pass it by some
    // bytes, which are taken off here.
    if (out.size() > limit) out.resize(limit);
    send_bytes(r, out.data(), out.size());
}

void httpdForceAuth(httpd_request* r, const char* realm) {
    httpdStatusSet(r, "401 Please Authenticate\r\n");
    char header[256];
    snprintf(header, sizeof header, "WWW-Authenticate: Basic realm=\"%s\"\n", realm ? realm : "");
    // The challenge must be added before the output below, whose first write sends the headers.
    httpdHeaderAdd(r, header);
    httpdOutputTemplate(r, "\n");
}
