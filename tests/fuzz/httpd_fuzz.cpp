// The web console's embedded HTTP server and the debug shell's login line.
// The first byte chooses: 'L' the rest is a login line of a peer on another
// address; 'N' the rest is a raw request to a console without credentials;
// anything else, the rest is a raw request to a console whose user and
// password are set (Basic authentication). Requests are served over an
// in-memory handle by the console's routes. Every "@TOKEN@" of a request
// becomes the console's token (read from its page at the start), so the
// routes behind it are reached; their shell lines run on a shell whose
// commands that reach outside the process are stand-ins (fuzz_shell.h).
//
// Every raw request is first read by the HTTP server alone, with one
// property: an accepted request never has more than one Host field line (as
// RFC 9112 splits the head, counted more loosely than the server does), and
// its host is that line's value; a refused head is answered 400 or with the
// method error text.
//
// Properties of the console's answers: without the token, a successful
// answer is the page (HTML) or the icon, never a route behind the token;
// with credentials set and no Authorization line, a successful answer is
// the icon alone; an HTML answer holds no "<" that request data put there
// (every "<" in it begins a text of the built-in page or of the server's
// own answers). The replay of the seeds (fuzz_replay_done) checks that each
// route behind the token answered past its gates.
#include <strings.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_shell.h"
#include "fuzz/fuzz_support.h"
#include "libdbg/dbg_assets.h"
#include "libdbg/dbgsrv.h"
#include "libdbg/http.h"
#include "libhttpd/api.h"
#include "libnet/net_mcat.h"
#include "libsh/libsh.h"

namespace {

constexpr const char* kAuthLine = "Authorization: Basic YWRtaW46YWRtaW5wdw==\r\n";
constexpr const char* kTokenMark = "@TOKEN@";
// The routes behind the token.
constexpr const char* kGated[] = {"cmd", "log", "config", "update", "metrics"};
constexpr size_t kGatedCount = sizeof kGated / sizeof kGated[0];
// The longest text after a "<" of an HTML answer that must come from the
// server's own texts.
constexpr size_t kTagText = 16;

std::string g_token;
unsigned g_reached[kGatedCount];

net_ctx_t mem_request(const std::string& raw);

constexpr const char* kMethodError = "\n<B>ERROR : Method Not Implemented</B>\n\n";

// The server's own texts that an HTML answer may show: the page as built
// for a plain request and as stored, the not-found page.
std::string g_own_texts = std::string(reinterpret_cast<const char*>(g_dbg_page)) +
                          "<HTML><HEAD><TITLE>404 Not Found</TITLE></HEAD>\n"
                          "<BODY><H1>The request URL was not found!</H1>\n</BODY></HTML>\n";

// An answer: status code, content type, body.
struct answer_t {
    int code = 0;
    std::string type;
    std::string body;
};

// Serves raw to the console from peer; false when it was not served.
bool serve(const std::string& raw, const char* peer, answer_t* a) {
    net_ctx_t nc = mem_request(raw);
    auto* m = reinterpret_cast<net_mem_t*>(nc.sock);
    a->code = debug_http_server_serve(&nc, peer);
    const std::string_view out(reinterpret_cast<const char*>(m->buf.data), m->pos == 0 ? m->buf.len : 0);
    // An answer begins with its status line, or is the method error text.
    if (a->code > 0 && out.size() >= 9 && !out.starts_with("HTTP/1.1 ")) abort();
    const size_t head_end = out.find("\r\n\r\n");
    const size_t type_at = out.find("\r\nContent-Type: ");
    if (type_at != std::string_view::npos && type_at < head_end) {
        const size_t from = type_at + 16;
        a->type = out.substr(from, out.find("\r\n", from) - from);
    }
    a->body = head_end == std::string_view::npos ? std::string(out) : std::string(out.substr(head_end + 4));
    net_close(&nc);
    return a->code >= 0;
}

bool ready() {
    static const bool done = [] {
        fuzz_shell_reset();
        const debug_http_conf conf = {nullptr, "T", "admin", "adminpw", "kxsd>"};
        debug_http_server_set_conf(&conf);
        debug_shell_server_set_auth(nullptr, "admin", "adminpw");
        if (debug_http_server_prepare() != 0) return false;
        // The token, as a browser finds it in the page.
        answer_t page;
        if (!serve(std::string("GET / HTTP/1.1\r\n") + kAuthLine + "\r\n", "127.0.0.1", &page)) return false;
        const std::string field = "id=\"token\" value=\"";
        const size_t at = page.body.find(field);
        if (at == std::string::npos) return false;
        const size_t from = at + field.size();
        g_token = page.body.substr(from, page.body.find('"', from) - from);
        g_own_texts += page.body;
        return !g_token.empty();
    }();
    return done;
}

// Every "<" of the body begins a text (up to kTagText bytes) of the
// server's own; the method error text is followed by the method, letters.
bool tags_own(std::string_view body) {
    if (body.starts_with(kMethodError)) return body.substr(strlen(kMethodError)).find('<') == std::string_view::npos;
    for (size_t at = body.find('<'); at != std::string::npos; at = body.find('<', at + 1)) {
        if (g_own_texts.find(body.substr(at, kTagText)) == std::string::npos) {
            fprintf(stderr, "httpd_fuzz: [%s] is no text of the server's\n", std::string(body.substr(at, kTagText)).c_str());
            return false;
        }
    }
    return true;
}

// The last path segment of the request line, without the query.
std::string route_of(const std::string& raw) {
    const std::string line = raw.substr(0, raw.find_first_of("\r\n"));
    const size_t from = line.find(' ');
    if (from == std::string::npos) return "";
    std::string target = line.substr(from + 1);
    target = target.substr(0, target.find_first_of(" ?"));
    return target.substr(target.rfind('/') + 1);
}

void check_console(const std::string& raw, bool creds, const answer_t& a) {
    const bool ok = a.code >= 200 && a.code < 300;
    const bool html = a.type.empty() || strncasecmp(a.type.c_str(), "text/html", 9) == 0;
    const bool icon = a.type == "image/png";
    if (ok && raw.find(g_token) == std::string::npos && !html && !icon) {
        fprintf(stderr, "httpd_fuzz: answer %d of type [%s] without the token\n", a.code, a.type.c_str());
        abort();
    }
    if (ok && creds && !icon && !strcasestr(raw.c_str(), "authorization")) {
        fprintf(stderr, "httpd_fuzz: answer %d of type [%s] without a login\n", a.code, a.type.c_str());
        abort();
    }
    if (html && !tags_own(a.body)) {
        fprintf(stderr, "httpd_fuzz: an HTML answer shows request data unescaped\n");
        abort();
    }
    if (!ok || html || icon) return;
    const std::string route = route_of(raw);
    for (size_t i = 0; i < kGatedCount; i++)
        if (route == kGated[i]) g_reached[i]++;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The values of the Host lines of the head: lines end at "\n" (one "\r"
// before it dropped), the head at the first empty line after the request
// line; a line counts when the text before its first ":", blanks around it
// left out, is "host" in any case.
std::vector<std::string> host_lines(std::string_view raw) {
    std::vector<std::string> hosts;
    bool first = true;
    while (!raw.empty()) {
        const size_t lf = raw.find('\n');
        std::string_view line = raw.substr(0, lf);
        raw = lf == std::string_view::npos ? std::string_view() : raw.substr(lf + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (first) {
            first = false;
            continue;
        }
        if (line.empty()) break;
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view name = trim(line.substr(0, colon));
        if (name.size() == 4 && strncasecmp(name.data(), "host", 4) == 0)
            hosts.emplace_back(trim(line.substr(colon + 1)));
    }
    return hosts;
}

net_ctx_t mem_request(const std::string& raw) {
    net_ctx_t nc{};
    nc.type = NET_MEM_TYPE;
    net_mem_t* m = net_mem_new();
    if (!m) abort();
    nc.sock = reinterpret_cast<intptr_t>(m);
    net_mem_write(&nc, raw.data(), static_cast<int>(raw.size()));
    return nc;
}

void check_host_property(const std::string& raw) {
    httpd_request* r = httpdAccpetConnection(0, nullptr);
    if (!r) return;
    r->conn = mem_request(raw);
    const int read = httpdReadRequest(nullptr, r);
    auto* m = reinterpret_cast<net_mem_t*>(r->conn.sock);
    const std::string_view answer(reinterpret_cast<const char*>(m->buf.data), m->pos == 0 ? m->buf.len : 0);
    if (read == 0) {
        const std::vector<std::string> hosts = host_lines(raw);
        if (hosts.size() > 1) abort();
        if (hosts.empty() ? r->host[0] != '\0' : hosts[0] != r->host) abort();
    } else if (!answer.starts_with("HTTP/1.1 400 Bad Request\r\n") &&
               !answer.starts_with("\n<B>ERROR : Method Not Implemented</B>\n\n")) {
        abort();
    }
    httpdRequestEnd(r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_quiet_log();
    if (size < 1 || size > (1 << 17) || !ready()) return 0;
    const char mode = static_cast<char>(data[0]);
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (mode == 'L') {
        const int r = dbgsrv_login_line(rest.c_str(), "10.9.0.1");
        if (r != 0 && r != -1) abort();
        return 0;
    }
    std::string raw = rest;
    for (size_t at = raw.find(kTokenMark); at != std::string::npos; at = raw.find(kTokenMark, at + g_token.size()))
        raw.replace(at, strlen(kTokenMark), g_token);
    check_host_property(raw);
    fuzz_shell_reset();
    const bool creds = mode != 'N';
    const debug_http_conf conf = {nullptr, "T", creds ? "admin" : "", creds ? "adminpw" : "", "kxsd>"};
    debug_http_server_set_conf(&conf);
    answer_t a;
    serve(raw, "127.0.0.1", &a);
    check_console(raw, creds, a);
    return 0;
}

// After the seeds: every route behind the token answered past its gates.
extern "C" int fuzz_replay_done() {
    bool all = true;
    for (size_t i = 0; i < kGatedCount; i++) {
        fprintf(stderr, "httpd_fuzz: %s %u\n", kGated[i], g_reached[i]);
        all = all && g_reached[i] > 0;
    }
    return all ? 0 : 1;
}
