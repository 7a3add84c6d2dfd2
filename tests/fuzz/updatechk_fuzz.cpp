// The update check and the one-shot fetch against a hostile web server on
// loopback: the check of "update_check_url" (update_check), the version
// read with buffers of several sizes (update_get_new_ver) and the fetch of
// "if" into the file "of" (http_bcat_file). Each connection is sent the next
// stream of the input whatever it asks: status lines, lengths and bodies
// that lie, redirects, INI texts of any shape, sizes past the limits.
//
// Input: a mode byte (low two bits: 0 the check, 1 the version read, 2 the
// fetch; bits 2-3 pick the version buffer's size), then the streams,
// separated by the line "@@next@@".
//
// What must hold: the check gives 0, 1 or 2; the version read gives 0 or 1,
// writes nothing past the buffer's size, leaves a terminated text there
// (empty on failure) and never gives 0 for a buffer it could fill with
// nothing but an empty text while the server published none; the fetch
// writes the file "of" only (nothing else appears in the scratch directory
// that holds it), never with bytes when it failed (an empty body gives an
// empty file and the writer's -1), and never more than
// the largest file it takes. The replay checks that the inputs reach a
// newer, a same and a failed check, versions read and refused, and files
// fetched and refused.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_loopback.h"
#include "fuzz/fuzz_support.h"
#include "libnet/net_mcat.h"
#include "libnet/proxy_conf.h"
#include "libupdate/update.h"

namespace {

enum Reach { NEWER, NOT_NEWER, NO_ANSWER, VER_READ, VER_REFUSED, FETCHED, FETCH_REFUSED, REACH_COUNT };
constexpr const char* kReachNames[] = {"newer version", "not newer", "no answer",     "version read",
                                       "version refused", "file fetched", "fetch refused"};
unsigned g_reach[REACH_COUNT];

// The own version the check compares with.
constexpr char kOwnVer[] = "1.8.16.2";
// The largest file the fetch takes here: small, so that bodies pass it.
constexpr size_t kFetchMax = 4096;

struct update_server {
    FuzzLoopback loopback;
    std::string dir;  // scratch directory
};

update_server& server() {
    static update_server* s = [] {
        fuzz_quiet_log();
        for (const char* v : {"http_proxy", "HTTP_PROXY", KX_PROXY_FILE_ENV}) unsetenv(v);
        auto* srv = new update_server();
        srv->dir = fuzz_make_scratch("updatechk");
        atexit([] { fuzz_remove_tree(server().dir); });
        return srv;
    }();
    return *s;
}

[[noreturn]] void broke(const char* what, int r) {
    fprintf(stderr, "updatechk_fuzz: %s (result %d)\n", what, r);
    abort();
}

void check(const std::string& url) {
    const int r = update_check(url.c_str(), kOwnVer);
    if (r < 0 || r > 2) broke("the check's status is not 0, 1 or 2", r);
    ++g_reach[r == 2 ? NEWER : r == 0 ? NOT_NEWER : NO_ANSWER];
}

void version(const std::string& url, uint8_t sel) {
    static constexpr size_t kSizes[] = {32, 1, 2, 9};
    const size_t size = kSizes[(sel >> 2) & 3];
    char out[64];
    memset(out, 0x7e, sizeof out);
    const int r = update_get_new_ver(url.c_str(), UPDATE_FETCH_MS, out, size);
    for (size_t i = size; i < sizeof out; ++i)
        if (out[i] != 0x7e) broke("the version was written past its buffer", r);
    if (!memchr(out, 0, size)) broke("the version is not terminated in its buffer", r);
    if (r != 0 && r != 1) broke("the version read gives neither 0 nor 1", r);
    if (r == 1 && out[0]) broke("a failed version read left a text", r);
    if (r == 0 && size > 1 && !out[0]) broke("a version read gave an empty version", r);
    ++g_reach[r == 0 ? VER_READ : VER_REFUSED];
}

void fetch(const std::string& url, const std::string& dir) {
    const std::string path = dir + "/of/ver.bin";
    const int r = http_bcat_file(url.c_str(), path.c_str(), UPDATE_FETCH_MS, nullptr, kFetchMax);
    const auto tree = fuzz_tree_snapshot(dir);
    for (const auto& [name, data] : tree)
        if (name != dir && name != dir + "/of" && name != path) broke(("the fetch wrote " + name).c_str(), r);
    struct stat st = {};
    const bool written = stat(path.c_str(), &st) == 0;
    // An empty body is written as an empty file whose write reports -1 (the
    // file writer's rule); any other failure leaves no file.
    if (r < 0 && written && st.st_size > 0) broke("a failed fetch wrote its file", r);
    if (r >= 0 && !written) broke("a fetch said it wrote a file that is not there", r);
    if (written && static_cast<size_t>(st.st_size) > kFetchMax) broke("the fetch wrote more than it takes", r);
    ++g_reach[r >= 0 ? FETCHED : FETCH_REFUSED];
    remove(path.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size - 1 > 100000) return 0;
    update_server& srv = server();
    srv.loopback.serve(fuzz_split_streams(data + 1, size - 1));
    const std::string url = "http://127.0.0.1:" + std::to_string(srv.loopback.port()) + "/kxsd/update.ini";
    switch (data[0] & 3) {
    case 0: check(url); break;
    case 1: version(url, data[0]); break;
    default: fetch(url, srv.dir); break;
    }
    srv.loopback.finish();
    return 0;
}

// After the seeds: every status of the check, versions and files taken and
// refused.
extern "C" int fuzz_replay_done() {
    return fuzz_report_unreached("updatechk_fuzz", g_reach, kReachNames, REACH_COUNT);
}
