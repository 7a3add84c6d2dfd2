// An "http://" device whose server is hostile: the curl back end opens it
// through the block layer against a scripted server on loopback and reads
// from it, and each connection libcurl makes is sent the next reply of the
// input, whatever it asked (lengths and ranges that lie, short and long
// bodies, chunked bodies, redirects, errors).
//
// Input: four (place, length) pairs of reads, then the replies, one per
// connection, separated by the line "@@next@@".
//
// What must hold: a read gives -1 or at most the bytes asked for, into a
// buffer of exactly that size, and none of the server's bytes past the size
// the device has (the rest of its last sector reads as zeros); every input
// ends (a reply's end is the connection's end, and the transfers have a
// time limit). The replay checks that the inputs open devices and that
// reads give data, reach the device's end and are refused.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_curl.h"
#include "fuzz/fuzz_loopback.h"
#include "fuzz/fuzz_support.h"
#include "libblock/bd_drivers.h"

namespace {

constexpr size_t kReads = 4;
constexpr size_t kHead = 2 * kReads;

unsigned g_reach[FUZZ_CURL_REACH_COUNT];

FuzzLoopback& server() {
    static FuzzLoopback* s = [] {
        fuzz_quiet_log();
        for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            unsetenv(v);
        bd_drivers_init(nullptr);
        return new FuzzLoopback();
    }();
    return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kHead || size - kHead > 100000) return 0;
    FuzzLoopback& srv = server();
    srv.serve(fuzz_split_streams(data + kHead, size - kHead));
    const std::string url =
        "http://127.0.0.1:" + std::to_string(srv.port()) + "/disk.img?connect_timeout=2&read_timeout=5";
    fuzz_curl_device("curlbody_fuzz", url, data, kReads, g_reach);
    srv.finish();
    return 0;
}

// After the seeds: devices opened, and reads answered, clipped and refused.
extern "C" int fuzz_replay_done() {
    return fuzz_report_unreached("curlbody_fuzz", g_reach, kFuzzCurlReachNames, FUZZ_CURL_REACH_COUNT);
}
