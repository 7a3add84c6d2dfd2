// An "ftp://" device whose server is hostile: the curl back end opens it
// through the block layer against a scripted FTP server on loopback and
// reads from it. Each connection the client makes, control connection
// (greeting, login, SIZE, REST, EPSV and PASV, RETR and the end of a
// transfer, in any order and with any text) or data connection to a
// passive port, is sent the next stream of the input whatever it asks.
//
// Input: four (place, length) pairs of reads, then the streams, separated
// by the line "@@next@@". A line "@E" stands for an EPSV reply (229) naming
// the server's port, "@e" for one naming a closed port, "@A" and "@a" for
// the same as PASV replies (227). The input's own lines that are EPSV or
// PASV replies, or lines without a reply code, name no port: their digits
// past the third become zeros, so that the client never connects anywhere
// but to these two ports (the bytes of a body keep all but those digits).
//
// What must hold: a read gives -1 or at most the bytes asked for, into a
// buffer of exactly that size, and none of the server's bytes past the size
// the device has; every input ends (the server's replies end with its side
// of each connection, and the transfers have a time limit). The replay
// checks that the inputs open devices, and that reads give data, reach the
// device's end and are refused.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_curl.h"
#include "fuzz/fuzz_loopback.h"
#include "fuzz/fuzz_support.h"
#include "libblock/bd_drivers.h"

namespace {

constexpr size_t kReads = 4;
constexpr size_t kHead = 2 * kReads;

unsigned g_reach[FUZZ_CURL_REACH_COUNT];

struct ftp_server {
    FuzzLoopback loopback;
    int closed_port = 0;  // bound, never listening: a connect there is refused
};

ftp_server& server() {
    static ftp_server* s = [] {
        fuzz_quiet_log();
        for (const char* v : {"ftp_proxy", "FTP_PROXY", "all_proxy", "ALL_PROXY", "http_proxy"}) unsetenv(v);
        bd_drivers_init(nullptr);
        auto* srv = new ftp_server();
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0)
            abort();
        srv->closed_port = ntohs(a.sin_port);
        return srv;
    }();
    return *s;
}

// A line the client could take a port from: a passive reply (227, 229),
// or a line without a code (the inside of a reply of several lines).
bool names_a_port(const std::string& line) {
    if (line.size() < 3 || line.find_first_not_of("0123456789") < 3) return true;
    return line.compare(0, 3, "227") == 0 || line.compare(0, 3, "229") == 0;
}

// A stream of the input as sent: a line that is only a mark becomes its
// reply, and the digits of other lines that could name a port become zeros.
std::string ftp_stream(const std::string& text, int port, int closed_port) {
    auto epsv = [](int p) { return "229 Entering Extended Passive Mode (|||" + std::to_string(p) + "|)\r\n"; };
    auto pasv = [](int p) {
        return "227 Entering Passive Mode (127,0,0,1," + std::to_string(p >> 8) + "," + std::to_string(p & 255) +
               ")\r\n";
    };
    std::string out;
    for (size_t at = 0; at < text.size();) {
        const size_t nl = text.find('\n', at);
        const size_t end = nl == std::string::npos ? text.size() : nl + 1;
        std::string line = text.substr(at, end - at);
        at = end;
        const std::string bare = line.substr(0, line.find_first_of("\r\n"));
        if (bare == "@E" || bare == "@e") {
            out += epsv(bare[1] == 'E' ? port : closed_port);
        } else if (bare == "@A" || bare == "@a") {
            out += pasv(bare[1] == 'A' ? port : closed_port);
        } else {
            if (names_a_port(line))
                for (size_t i = 3; i < line.size(); ++i)
                    if (line[i] >= '1' && line[i] <= '9') line[i] = '0';
            out += line;
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kHead || size - kHead > 100000) return 0;
    ftp_server& srv = server();
    std::vector<std::string> streams = fuzz_split_streams(data + kHead, size - kHead);
    for (std::string& s : streams) s = ftp_stream(s, srv.loopback.port(), srv.closed_port);
    srv.loopback.serve(std::move(streams));
    const std::string url = "ftp://127.0.0.1:" + std::to_string(srv.loopback.port()) +
                            "/disk.img?connect_timeout=2&read_timeout=5";
    fuzz_curl_device("ftpbody_fuzz", url, data, kReads, g_reach);
    srv.loopback.finish();
    return 0;
}

// After the seeds: devices opened, and reads answered, clipped and refused.
extern "C" int fuzz_replay_done() {
    return fuzz_report_unreached("ftpbody_fuzz", g_reach, kFuzzCurlReachNames, FUZZ_CURL_REACH_COUNT);
}
