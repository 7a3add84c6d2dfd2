// The known-servers file ("kx_known_servers") as a client finds it: the
// input is the file's text, checked for two servers. A check that refuses
// leaves the file as it was; one that matches needs the server's own line
// and leaves the file as it was; one that records the server keeps every
// byte of the old text and adds exactly its line, which the next check then
// matches.
#include <sys/stat.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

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

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

void check(const std::string& file, const server& s, const unsigned char digest[32], const std::string& fp) {
    const std::string before = text_oracle::read_file(file);
    pl_err_t err{};
    const int r = kx_known_server_check(s.host, s.port, digest, &err);
    const std::string after = text_oracle::read_file(file);
    if (r == -1 || r == KX_KNOWN_SAME) {
        if (after != before) abort();
        // Host names and IPv6 digits match without regard to case.
        if (r == KX_KNOWN_SAME && lower(before).find(s.key) == std::string::npos) abort();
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
    static const bool ready = [] {
        const std::string dir = fuzz_temp_path("known_fuzz", "");  // the client's settings folder
        mkdir(dir.c_str(), 0700);
        kx_set_conf_env(dir.c_str());
        return true;
    }();
    (void)ready;
    char path[4096];
    if (kx_known_servers_path(path, sizeof path) != 0) abort();
    text_oracle::write_file(path, std::string(reinterpret_cast<const char*>(data), size));
    unsigned char digest[32];
    memset(digest, 0xA1, sizeof digest);
    std::string fp;
    for (int i = 0; i < 32; ++i) fp += i ? ":A1" : "A1";
    for (const server& s : kServers) check(path, s, digest, fp);
    return 0;
}
