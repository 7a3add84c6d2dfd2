// Replies of a proxy to the handshakes of HTTP CONNECT, SOCKS4(a) and SOCKS5:
// input = protocol and options (1 byte), then everything the proxy sends.
#include <cstdint>
#include <cstring>

#include "fuzz/fuzz_net.h"
#include "fuzz/fuzz_support.h"
#include "libnet/sock_proxy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_quiet_log();
    if (size < 1 || size > FuzzPeer::max_input) return 0;
    proxy_conf_t p{};
    p.id = 1 + data[0] % 3;
    if (data[0] & 0x10) {
        strcpy(p.user, "user");
        strcpy(p.password, "secret");
    }
    // SOCKS4a for a name, SOCKS5 with an address or a name.
    const char* host = (data[0] & 0x20) ? "files.example" : (data[0] & 0x40) ? "2001:db8::1" : "127.0.0.1";
    if (p.id == 2 && host[0] == 'f') host = "255.255.255.255";
    FuzzPeer peer(data + 1, size - 1, 1000);
    pl_err_t err{};
    proxy_handshake(peer.nc(), host, 443, &p, &err);
    return 0;
}
