// Replies of a proxy to the handshakes of HTTP CONNECT, SOCKS4(a) and SOCKS5:
// input = protocol and options (1 byte: bits 0-1 the proxy id, 1 HTTP,
// 2 SOCKS4, 3 SOCKS5, 0 none; bit 4 a user and password; bit 5 a host name,
// else bit 6 an IPv6 address, else an IPv4 one; bit 7 port 8443, else 443),
// then everything the proxy sends.
//
// What must hold after each input, judged by a model of the three protocols
// written here from their published forms:
// - the handshake succeeds exactly when the proxy's reply grants the tunnel
//   (HTTP status 2xx and a complete header block; SOCKS4 granted, 90;
//   SOCKS5 an offered method, a passed authentication and reply code 0 with
//   a whole bound address); any other reply is a failure with an error code;
// - what the handshake sent is the request for the target host and port (on
//   a failure, a beginning of it);
// - after a success, every byte the proxy sent past its reply is still there
//   for the caller, in order: the handshake reads nothing of the tunnel.
// The replay's reach check (fuzz_replay_done) asks that the seeds reach
// each protocol's grant and refusal and a tunnel with data behind the reply.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_net.h"
#include "fuzz/fuzz_support.h"
#include "libnet/sock_proxy.h"

namespace {

enum reach {
    R_HTTP_OK,
    R_HTTP_REFUSED,
    R_SOCKS4_OK,
    R_SOCKS4_REFUSED,
    R_SOCKS5_OK,
    R_SOCKS5_AUTH_OK,
    R_SOCKS5_REFUSED,
    R_TUNNEL_DATA,
    R_COUNT
};
const char* const kReachNames[R_COUNT] = {"HTTP granted",   "HTTP refused",    "SOCKS4 granted",
                                          "SOCKS4 refused", "SOCKS5 granted",  "SOCKS5 granted after login",
                                          "SOCKS5 refused", "tunnel data kept"};
unsigned g_reached[R_COUNT];

[[noreturn]] void broke(const char* what) {
    fprintf(stderr, "proxy_fuzz: %s\n", what);
    abort();
}

// What the model says of a reply: granted or not, how many bytes of the
// input the reply is, and the requests the client sends in order.
struct verdict {
    bool granted = false;
    size_t reply_len = 0;
    std::string request;
};

std::string port_be(int port) { return {static_cast<char>(port >> 8), static_cast<char>(port & 0xff)}; }

verdict http_model(const uint8_t* in, size_t n, const char* host, int port, const proxy_conf_t& p) {
    verdict v;
    const bool v6 = strchr(host, ':') != nullptr;
    const std::string target = (v6 ? "[" + std::string(host) + "]" : std::string(host)) + ":" + std::to_string(port);
    v.request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
    if (p.user[0]) {
        // Basic credentials, RFC 4648 Base64 of "user:password".
        static const char* const kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        const std::string cred = std::string(p.user) + ":" + p.password;
        std::string b64;
        for (size_t i = 0; i < cred.size(); i += 3) {
            const size_t k = std::min<size_t>(3, cred.size() - i);
            uint32_t w = 0;
            for (size_t j = 0; j < 3; ++j)
                w = w << 8 | (j < k ? static_cast<uint8_t>(cred[i + j]) : 0);
            for (size_t j = 0; j < 4; ++j) b64 += j <= k ? kAlphabet[(w >> (18 - 6 * j)) & 63] : '=';
        }
        v.request += "Proxy-Authorization: Basic " + b64 + "\r\n";
    }
    v.request += "\r\n";
    if (n < 12 || in[9] != '2') return v;
    // The header block after the 12 bytes of version and status ends at the
    // first CR LF CR LF or CR LF LF; it is read up to 64 KiB.
    const std::string rest(reinterpret_cast<const char*>(in + 12), std::min<size_t>(n - 12, 65536));
    const size_t a = rest.find("\r\n\r\n"), b = rest.find("\r\n\n");
    const size_t end = std::min(a == std::string::npos ? a : a + 4, b == std::string::npos ? b : b + 3);
    if (end == std::string::npos || end > 65536) return v;
    v.granted = true;
    v.reply_len = 12 + end;
    return v;
}

verdict socks4_model(const uint8_t* in, size_t n, const char* host, int port, const proxy_conf_t& p) {
    verdict v;
    in_addr a{};
    if (inet_pton(AF_INET, host, &a) != 1) return v;  // the targets used: IPv4 texts, or IPv6 (refused)
    const bool socks4a = a.s_addr == 0xffffffffu;
    v.request = std::string("\x04\x01", 2) + port_be(port);
    v.request += socks4a ? std::string("\0\0\0\x01", 4) : std::string(reinterpret_cast<const char*>(&a), 4);
    v.request += p.user;
    v.request.push_back('\0');
    if (socks4a) v.request.append(host).push_back('\0');
    v.granted = n >= 8 && in[0] == 0 && in[1] == 90;
    v.reply_len = 8;
    return v;
}

verdict socks5_model(const uint8_t* in, size_t n, const char* host, int port, const proxy_conf_t& p) {
    verdict v;
    const bool auth = p.user[0] != '\0';
    v.request = auth ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
    if (n < 2 || in[0] != 5 || !(in[1] == 0 || (auth && in[1] == 2))) return v;
    size_t at = 2;
    if (in[1] == 2) {
        v.request += std::string(1, '\x01') + static_cast<char>(strlen(p.user)) + p.user +
                     static_cast<char>(strlen(p.password)) + p.password;
        if (n < at + 2 || in[at + 1] != 0) return v;
        at += 2;
    }
    in_addr a4{};
    in6_addr a6{};
    v.request += std::string("\x05\x01\x00", 3);
    if (inet_pton(AF_INET, host, &a4) == 1)
        v.request += std::string(1, '\x01') + std::string(reinterpret_cast<const char*>(&a4), 4);
    else if (inet_pton(AF_INET6, host, &a6) == 1)
        v.request += std::string(1, '\x04') + std::string(reinterpret_cast<const char*>(&a6), 16);
    else
        v.request += std::string(1, '\x03') + static_cast<char>(strlen(host)) + host;
    v.request += port_be(port);
    if (n < at + 4 || in[at] != 5 || in[at + 1] != 0) return v;
    const uint8_t atyp = in[at + 3];
    at += 4;
    size_t bound;
    if (atyp == 1)
        bound = 6;
    else if (atyp == 4)
        bound = 18;
    else if (atyp == 3 && n > at)
        bound = 1 + in[at] + 2;
    else
        return v;  // an address type of no known length, or no length byte
    if (n < at + bound) return v;
    v.granted = true;
    v.reply_len = at + bound;
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_quiet_log();
    if (size < 1 || size > FuzzPeer::max_input) return 0;
    proxy_conf_t p{};
    p.id = data[0] & 3;
    if (data[0] & 0x10) {
        strcpy(p.user, "user");
        strcpy(p.password, "secret");
    }
    // SOCKS4a for a name, SOCKS5 with an address or a name.
    const char* host = (data[0] & 0x20) ? "files.example" : (data[0] & 0x40) ? "2001:db8::1" : "127.0.0.1";
    if (p.id == 2 && host[0] == 'f') host = "255.255.255.255";
    const int port = (data[0] & 0x80) ? 8443 : 443;
    const uint8_t* in = data + 1;
    const size_t n = size - 1;
    FuzzPeer peer(in, n, 1000);
    pl_err_t err{};
    const int rc = proxy_handshake(peer.nc(), host, port, &p, &err);
    const verdict v = p.id == 1   ? http_model(in, n, host, port, p)
                      : p.id == 2 ? socks4_model(in, n, host, port, p)
                      : p.id == 3 ? socks5_model(in, n, host, port, p)
                                  : verdict{};
    if (rc != 0 && rc != -1) broke("the handshake gave neither 0 nor -1");
    if (rc == 0 && !v.granted) broke("the handshake succeeded on a reply that grants no tunnel");
    if (rc != 0 && v.granted) broke("the handshake failed on a reply that grants the tunnel");
    if (rc != 0 && err.eno == 0) broke("a failed handshake left no error code");
    const std::string sent = peer.written();
    if (rc == 0 && sent != v.request) broke("the request sent is not the one for the target");
    if (rc != 0 && v.request.compare(0, sent.size(), sent) != 0) broke("the handshake sent bytes of no request");
    if (rc != 0) {
        if (p.id == 0) return 0;
        g_reached[p.id == 1 ? R_HTTP_REFUSED : p.id == 2 ? R_SOCKS4_REFUSED : R_SOCKS5_REFUSED]++;
        return 0;
    }
    g_reached[p.id == 1 ? R_HTTP_OK : p.id == 2 ? R_SOCKS4_OK : (p.user[0] ? R_SOCKS5_AUTH_OK : R_SOCKS5_OK)]++;
    // The tunnel: what follows the reply reaches the caller whole.
    std::string tunnel;
    char buf[4096];
    for (int r; (r = net_read(peer.nc(), buf, sizeof buf)) > 0;) tunnel.append(buf, static_cast<size_t>(r));
    if (tunnel != std::string(reinterpret_cast<const char*>(in + v.reply_len), n - v.reply_len))
        broke("bytes the proxy sent after its reply were lost or changed");
    if (!tunnel.empty()) g_reached[R_TUNNEL_DATA]++;
    return 0;
}

extern "C" int fuzz_replay_done() { return fuzz_report_unreached("proxy_fuzz", g_reached, kReachNames, R_COUNT); }
