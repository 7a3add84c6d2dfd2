// The web console's embedded HTTP server and the debug shell's login line.
// The first byte chooses: 'L' the rest is a login line of a peer on another
// address; 'N' the rest is a raw request to a console without credentials;
// anything else, the rest is a raw request to a console whose user and
// password are set (Basic authentication). Requests are served over an
// in-memory handle by the console's routes (the routes behind the token stay
// closed: it is random per start, so no shell command runs).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "libdbg/dbgsrv.h"
#include "libdbg/http.h"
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
    const debug_http_conf conf = {nullptr, "T", mode == 'N' ? "" : "admin", mode == 'N' ? "" : "adminpw", "kxsd>"};
    debug_http_server_set_conf(&conf);
    net_ctx_t nc{};
    nc.type = NET_MEM_TYPE;
    net_mem_t* m = net_mem_new();
    if (!m) return 0;
    nc.sock = reinterpret_cast<intptr_t>(m);
    net_mem_write(&nc, rest.data(), static_cast<int>(rest.size()));
    const int code = debug_http_server_serve(&nc, "127.0.0.1");
    // An answer begins with its status line, or is the method error text.
    if (code > 0 && m->pos == 0 && m->buf.len >= 9 && memcmp(m->buf.data, "HTTP/1.1 ", 9) != 0) abort();
    net_close(&nc);
    return 0;
}
