// The TLS glue at the kxps door and at the client's: the first byte
// chooses the side.
// - 'S': the rest is what a client sends to the kxps listener (a
//   ClientHello and what follows), read by the server handshake that the
//   connection thread of a kxps session runs (srv_tls_accept) with the key
//   and certificate the target made at its start.
// - 'C': the rest is what a server sends back to the client handshake
//   (ssl_cli_connect2) of a kxps or https connection (a ServerHello and
//   what follows); the second byte's low bit asks for the single suite
//   "aes_256_ecb".
// The peer sends its bytes and closes its side, so every input ends.
//
// Properties: a failed handshake leaves no session (the handle has no TLS
// session and no TLS transfers); the server writes whole TLS records only
// (of version 3.x, but for an alert, which may echo the client's version);
// the client's failure is -52 (VERR_TRY_AGAIN: the peer closed or said
// nothing) or -1, -52 when the server sent nothing at all and -1 when its
// first record is a whole fatal alert (a refusal, not a close).
//
// The replay of the seeds (fuzz_replay_done) also checks that the server
// answered a ClientHello with its ServerHello, that it refused input, and
// that the client met both failures.
#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_session.h"
#include "fuzz/fuzz_support.h"
#include "libkxsd/sd_tls.h"
#include "libpal/basic/verr.h"
#include "libssl/cert.h"
#include "libssl/polarssl.h"

namespace {

constexpr size_t kMaxInput = 1 << 16;
constexpr size_t kMaxRecord = 16384 + 2048;

struct reach_t {
    unsigned server_hello, server_refused, client_closed, client_failed;
} g_reach{};

void fail(const char* what) {
    fprintf(stderr, "tls_fuzz: %s\n", what);
    abort();
}

const std::string& scratch() {
    static const std::string dir = fuzz_make_scratch("kx_tls_fuzz");
    return dir;
}

// The key and certificate in the scratch directory, the server's TLS
// configuration from them.
void setup() {
    static const bool done = [] {
        signal(SIGPIPE, SIG_IGN);
        const std::string key = scratch() + "/kxsd.key", crt = scratch() + "/kxsd.crt";
        if (ssl_create_key_x509_file(key.c_str(), crt.c_str()) != 0) fail("no key and certificate");
        if (srv_tls_init(crt.c_str(), key.c_str()) != 0) fail("no server configuration");
        fuzz_server_conf();
        return true;
    }();
    (void)done;
}

bool no_session(const net_ctx_t* nc) { return !nc->ssl && !nc->ssl_read_proc && !nc->ssl_write_proc; }

// The server's bytes as TLS records: false unless they are whole records;
// *hello when one of them is a handshake record that begins with a
// ServerHello.
bool whole_records(const std::string& out, bool* hello) {
    *hello = false;
    for (size_t pos = 0; pos < out.size();) {
        if (out.size() - pos < 5) return false;
        const auto type = static_cast<uint8_t>(out[pos]);
        const size_t len = static_cast<size_t>(static_cast<uint8_t>(out[pos + 3])) << 8 | static_cast<uint8_t>(out[pos + 4]);
        // A protocol_version alert carries the version the client offered.
        if (type < 20 || type > 24 || (type != 21 && out[pos + 1] != 3) || len > kMaxRecord ||
            out.size() - pos - 5 < len)
            return false;
        if (type == 22 && len > 0 && out[pos + 5] == 2) *hello = true;
        pos += 5 + len;
    }
    return true;
}

void server_side(const std::string& in) {
    FuzzPeer peer(reinterpret_cast<const uint8_t*>(in.data()), in.size(), 1000);
    sd_ctx* ctx = fuzz_session_open(&peer, "127.0.0.1");
    ctx->is_tls = 1;
    const int r = srv_tls_accept(ctx);
    if (r == 0 && (!ctx->nc.ssl || !ctx->nc.ssl_read_proc)) fail("a handshake that succeeded left no session");
    if (r != 0 && !no_session(&ctx->nc)) fail("a failed handshake left a session");
    if (r == 0) {
        ssl_free(static_cast<SSL*>(ctx->nc.ssl));
        ctx->nc.ssl = nullptr;
    }
    fuzz_session_close(ctx);
    bool hello = false;
    const std::string out = peer.written();
    if (!whole_records(out, &hello)) {
        fprintf(stderr, "tls_fuzz: %zu bytes:", out.size());
        for (size_t i = 0; i < out.size() && i < 64; i++) fprintf(stderr, " %02x", static_cast<uint8_t>(out[i]));
        fprintf(stderr, "\n");
        fail("the server wrote something else than whole TLS records");
    }
    if (hello) g_reach.server_hello++;
    if (r != 0 && !hello) g_reach.server_refused++;
}

// A whole fatal alert as the first record.
bool fatal_alert_first(const std::string& in) {
    return in.size() >= 7 && in[0] == 21 && in[1] == 3 && in[3] == 0 && in[4] == 2 && in[5] == 2;
}

void client_side(const std::string& in, bool aes256) {
    FuzzPeer peer(reinterpret_cast<const uint8_t*>(in.data()), in.size(), 1000);
    net_ctx_t* nc = peer.nc();
    int err = 0;
    SSL* s = ssl_cli_connect2(nullptr, nc, aes256 ? "aes_256_ecb" : nullptr, 0, &err);
    if (s) {  // a server that knows no key cannot finish a handshake, but it is no fault of the glue
        nc->ssl = s;
        ssl_free(s);
        return;
    }
    if (!no_session(nc)) fail("a failed client handshake left a session");
    if (err != VERR_TRY_AGAIN && err != VERR_GENERAL) fail("a failed client handshake gave another code");
    if (in.empty() && err != VERR_TRY_AGAIN) fail("a server that closed at once did not give -52");
    if (fatal_alert_first(in) && err != VERR_GENERAL) fail("a server's refusal gave -52");
    (err == VERR_TRY_AGAIN ? g_reach.client_closed : g_reach.client_failed)++;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_quiet_log();
    if (size < 1 || size > kMaxInput) return 0;
    setup();
    if (data[0] == 'S') {
        server_side(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
    } else if (data[0] == 'C' && size >= 2) {
        client_side(std::string(reinterpret_cast<const char*>(data) + 2, size - 2), data[1] & 1);
    }
    return 0;
}

// After the seeds: the server answered a ClientHello and refused other
// input; the client met a close and a failure.
extern "C" int fuzz_replay_done() {
    const reach_t& r = g_reach;
    fprintf(stderr, "tls_fuzz: server hello %u refused %u, client closed %u failed %u\n", r.server_hello,
            r.server_refused, r.client_closed, r.client_failed);
    return r.server_hello && r.server_refused && r.client_closed && r.client_failed ? 0 : 1;
}
