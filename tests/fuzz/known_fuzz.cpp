// The known-servers file ("kx_known_servers") as a client finds it: the
// input is the file's text, checked for two servers. A check that refuses
// leaves the file as it was; one that matches needs a line that names the
// server (its address in any spelling the resolver reads, and its port) and
// leaves the file as it was; one that records the server keeps every byte
// of the old text and adds exactly its line, which the next check then
// matches.
//
// The settings folder is the process's own (made by mkdtemp, removed at
// exit): /dev/shm is shared with processes of other PID namespaces, where
// the same process number is another process writing its own inputs.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "libkxcli/kx_conf.h"
#include "libkxcli/kx_known.h"
#include "libpal/basic/pl_err.h"
#include "support/text_oracle.h"

namespace {

struct server {
    const char* host;
    int port;
    const char* key;  // its line's first field
};
constexpr server kServers[] = {{"192.0.2.7", 6686, "192.0.2.7:6686"}, {"FD00::7", 6686, "[fd00::7]:6686"}};

// The 16 bytes of the IPv6 (or IPv4-mapped) address the resolver reads in
// host; false when it reads none.
bool address_of(const std::string& host, unsigned char out[16]) {
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return false;
    memset(out, 0, 16);
    if (res->ai_family == AF_INET) {
        out[10] = out[11] = 0xff;
        memcpy(out + 12, &reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr, 4);
    } else {
        memcpy(out, &reinterpret_cast<const sockaddr_in6*>(res->ai_addr)->sin6_addr, 16);
    }
    freeaddrinfo(res);
    return true;
}

// Whether a line of text names s: its first field is host:port, the host
// (in brackets when it holds ":") an address the resolver reads as s's,
// the port s's number.
bool names(const std::string& text, const server& s) {
    unsigned char want[16], got[16];
    if (!address_of(s.host, want)) abort();
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + at, end - at);
        at = end + 1;
        const size_t from = line.find_first_not_of(" \t\r\f\v");
        if (from == std::string_view::npos) continue;
        line.remove_prefix(from);
        const std::string_view field = line.substr(0, line.find_first_of(" \t"));
        const size_t colon = field.rfind(':');
        if (colon == std::string_view::npos) continue;
        const std::string digits(field.substr(colon + 1));
        if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos ||
            atoi(digits.c_str()) != s.port)
            continue;
        std::string host(field.substr(0, colon));
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
        if (host.find('\0') == std::string::npos && address_of(host, got) && memcmp(got, want, 16) == 0) return true;
    }
    return false;
}

void check(const std::string& file, const server& s, const unsigned char digest[32], const std::string& fp) {
    const std::string before = text_oracle::read_file(file);
    pl_err_t err{};
    const int r = kx_known_server_check(s.host, s.port, digest, &err);
    const std::string after = text_oracle::read_file(file);
    if (r == -1 || r == KX_KNOWN_SAME) {
        if (after != before) abort();
        if (r == KX_KNOWN_SAME && !names(before, s)) abort();
        return;
    }
    if (r != KX_KNOWN_ADDED) abort();
    const std::string line = std::string(s.key) + " " + fp + "\n";
    if (after.size() < line.size() || after.compare(after.size() - line.size(), line.size(), line) != 0) abort();
    if (!before.empty() && after.compare(0, before.size(), before) != 0) abort();
    if (after.size() - line.size() > before.size() + 1 + (before.empty() ? 1024 : 0)) abort();
    if (kx_known_server_check(s.host, s.port, digest, &err) != KX_KNOWN_SAME) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_quiet_log();
    static const std::string dir = fuzz_make_scratch("known_fuzz");  // the client's settings folder
    static const bool ready = [] {
        atexit([] { fuzz_remove_tree(dir); });
        kx_set_conf_env(dir.c_str());
        return true;
    }();
    (void)ready;
    char path[4096];
    if (kx_known_servers_path(path, sizeof path) != 0) abort();
    text_oracle::write_file(path, std::string(reinterpret_cast<const char*>(data), size));
    chmod(path, 0600);  // the file is taken only when no other account may write it
    unsigned char digest[32];
    memset(digest, 0xA1, sizeof digest);
    std::string fp;
    for (int i = 0; i < 32; ++i) fp += i ? ":A1" : "A1";
    for (const server& s : kServers) check(path, s, digest, fp);
    return 0;
}
