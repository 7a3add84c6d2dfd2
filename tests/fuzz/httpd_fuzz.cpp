// The web console's embedded HTTP server and the debug shell's login line.
// The first byte chooses: 'L' the rest is a login line of a peer on another
// address; 'N' the rest is a raw request to a console without credentials;
// anything else, the rest is a raw request to a console whose user and
// password are set (Basic authentication). Requests are served over an
// in-memory handle by the console's routes (the routes behind the token stay
// closed: it is random per start, so no shell command runs).
//
// Every raw request is first read by the HTTP server alone, with one
// property: an accepted request never has more than one Host field line (as
// RFC 9112 splits the head, counted more loosely than the server does), and
// its host is that line's value; a refused head is answered 400 or with the
// method error text.
#include <strings.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "libdbg/dbgsrv.h"
#include "libdbg/http.h"
#include "libhttpd/api.h"
#include "libnet/net_mcat.h"
#include "libsh/libsh.h"

namespace {

bool ready() {
    static const bool done = [] {
        libsh_init(nullptr);
        libsh_set_exit_proc(nullptr);
        const debug_http_conf conf = {nullptr, "T", "admin", "adminpw", "kxsd>"};
        debug_http_server_set_conf(&conf);
        debug_shell_server_set_auth(nullptr, "admin", "adminpw");
        return debug_http_server_prepare() == 0;
    }();
    return done;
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
    check_host_property(rest);
    const debug_http_conf conf = {nullptr, "T", mode == 'N' ? "" : "admin", mode == 'N' ? "" : "adminpw", "kxsd>"};
    debug_http_server_set_conf(&conf);
    net_ctx_t nc = mem_request(rest);
    auto* m = reinterpret_cast<net_mem_t*>(nc.sock);
    const int code = debug_http_server_serve(&nc, "127.0.0.1");
    // An answer begins with its status line, or is the method error text.
    if (code > 0 && m->pos == 0 && m->buf.len >= 9 && memcmp(m->buf.data, "HTTP/1.1 ", 9) != 0) abort();
    net_close(&nc);
    return 0;
}
