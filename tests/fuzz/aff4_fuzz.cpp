// ".aff4" images opened as block devices (bd_open3s, "aff4" back end) from
// a scratch directory, through a stand-in AFF4 library (aff4_fuzzlib.cpp:
// the real one is not on this system) whose answers the container decides:
// what the back end makes of a hostile library's sizes, failures and read
// counts is what is checked.
//   byte 0      the open: bit 0 writable (refused), bit 1 the layer's query
//               text follows, bit 2 under no path check
//   byte 1      the number of reads (at most 8)
//   then a read list, 6 bytes per read: offset (LE32; bit 31: counted back
//   from 4096 bytes past the end) and length (LE16)
//   then (bit 1) the query text up to a newline ("?" is put before it):
//   sector_offset, sector_size, vol_idx, alg and key reach the layer (an
//   input with a "wcache" key is passed over)
//   then the container (see aff4_fuzzlib.cpp)
// After each input:
//   - every path judged and every descriptor the open left lies in the
//     scratch directory; a failed open leaves no descriptor and no handle
//     of the library, with a code and a message; a close leaves none either
//   - an opened device has a size within off64_t, no larger than the
//     object, and its file information agrees; reads never pass the
//     sector of its end (past the end they read as zeros)
// The replay of the seeds (fuzz_replay_done) checks that opens succeeded
// and were read, and that the library's refusal, a write open, a read
// failure and a window were reached.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "fuzz/fuzz_image.h"
#include "fuzz/fuzz_support.h"
#include "libblock/bd_drivers.h"
#include "libblock/bd_ioctl.h"
#include "libpal/string/url_query.h"

extern "C" int aff4_fuzz_open_handles();

namespace {

enum { R_OPENED, R_READ, R_LIB_REFUSED, R_WRITE_REFUSED, R_READ_FAILED, R_WINDOW, R_COUNT };
const char* const kReachNames[R_COUNT] = {"opened", "read", "refused by the library", "write refused",
                                          "read failure", "window"};
unsigned g_reach[R_COUNT];

[[noreturn]] void broke(const char* what, const std::string& detail = "") {
    fprintf(stderr, "aff4_fuzz: %s %s\n", what, detail.c_str());
    abort();
}

const std::string& scratch() { return fuzz_real_scratch("aff4"); }

const fuzz_scratch kScratch = {"aff4_fuzz", scratch, false};
bool in_scratch(const std::string& path) { return fuzz_in_scratch(kScratch, path); }

const bd_path_check_t kCheck = {.check = fuzz_judge_scratch, .arg = const_cast<fuzz_scratch*>(&kScratch)};

uint64_t le64(const uint8_t* p) { return fuzz_le32(p) | static_cast<uint64_t>(fuzz_le32(p + 4)) << 32; }

void no_leftovers(const std::set<int>& before, const char* when) {
    if (fuzz_open_fds() != before) broke(when, "left a descriptor open");
    if (aff4_fuzz_open_handles() != 0) broke(when, "left a handle of the library open");
}

// What the container tells the stand-in: the object's size, whether the
// open fails, how reads answer.
struct container {
    uint64_t object = 0;
    bool open_fails = true;
    uint8_t read_mode = 0;
};

void run(const std::string& text, os_file_flag_t flags, bool checked, const std::vector<fuzz_read_op>& ops,
         const container& c) {
    const uint64_t object = c.object;
    const std::set<int> before = fuzz_open_fds();
    pl_err_t err = {};
    bd_dev* dev = bd_open3s(text.c_str(), flags, nullptr, checked ? &kCheck : nullptr, &err);
    if (!dev) {
        no_leftovers(before, "a failed open");
        if (err.eno == 0 || !err.emsg[0]) broke("a failed open without a code or a message:", text);
        if (flags & RW) ++g_reach[R_WRITE_REFUSED];
        else if (c.open_fails) ++g_reach[R_LIB_REFUSED];
        return;
    }
    for (const int fd : fuzz_open_fds())
        if (!before.count(fd) && !in_scratch(fuzz_fd_target(fd)))
            broke("the open holds a descriptor outside the scratch directory:", fuzz_fd_target(fd));
    if (strcmp(bd_driver_name(dev), "aff4") != 0) {  // a query key may send the text elsewhere
        bd_close(dev);
        no_leftovers(before, "a close");
        return;
    }
    ++g_reach[R_OPENED];
    if (flags & RW) broke("a writable open succeeded:", text);
    if (c.open_fails) broke("an open the library refused succeeded:", text);
    const uint64_t size = bd_size(dev);
    if (size > static_cast<uint64_t>(INT64_MAX)) broke("size beyond off64_t:", std::to_string(size));
    if (size > object) broke("the device is larger than the object:", std::to_string(size) + " > " + std::to_string(object));
    if (dev->vol_start != 0 || size != object) ++g_reach[R_WINDOW];
    os_file_info_t info = {};
    if (bd_get_info(dev, &info) != 0 || info.size != size)
        broke("file information gives size", std::to_string(info.size) + " for " + std::to_string(size));
    if (!bd_is_valid_sector_size(dev->sector_size)) broke("sector size", std::to_string(dev->sector_size));
    const uint32_t ss = static_cast<uint32_t>(dev->sector_size);
    for (const fuzz_read_op& op : ops) {
        const std::vector<uint8_t> got = fuzz_checked_read("aff4_fuzz", dev, size, ss, op);
        if (!got.empty()) ++g_reach[R_READ];
        else if (op.len && size > 0 && (c.read_mode == 2 || c.read_mode == 7)) ++g_reach[R_READ_FAILED];
    }
    bd_close(dev);
    no_leftovers(before, "a close");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_quiet_log();
    static const bool started = [] {
        bd_drivers_init(nullptr);
        return true;
    }();
    (void)started;
    if (size < 2 || size > (1u << 20)) return 0;
    const os_file_flag_t flags = BDEV | ((data[0] & 1) ? RW : RO);
    const size_t nreads = data[1] % 9;
    const uint8_t* p = data + 2;
    const uint8_t* const end = data + size;
    std::vector<fuzz_read_op> ops;
    for (size_t i = 0; i < nreads && end - p >= 6; ++i, p += 6) ops.push_back({fuzz_le32(p), fuzz_le16(p + 4)});
    const std::string path = scratch() + "/img.aff4";
    std::string text = path;
    if (data[0] & 2) {
        const uint8_t* nl = static_cast<const uint8_t*>(memchr(p, '\n', static_cast<size_t>(end - p)));
        const uint8_t* stop = nl ? nl : end;
        const std::string query(reinterpret_cast<const char*>(p), static_cast<size_t>(stop - p));
        text += "?" + std::string(query.c_str());
        p = nl ? nl + 1 : end;
    }
    // A write cache (its file in the daemon's cache folder) is another
    // layer, not this back end's: the wcache targets drive it.
    if (url_has_query(text.c_str(), "wcache")) return 0;
    fuzz_put_file(path, p, static_cast<size_t>(end - p));
    container c;
    if (end - p >= 11) c = {le64(p), p[8] != 0, static_cast<uint8_t>(p[9] & 7)};
    if (text.size() < 4000) run(text, flags, !(data[0] & 4), ops, c);
    return 0;
}

extern "C" int fuzz_replay_done() { return fuzz_report_unreached("aff4_fuzz", g_reach, kReachNames, R_COUNT); }
