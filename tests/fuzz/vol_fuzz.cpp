// Partition windows ("vol_idx") of a disk image in a scratch directory,
// opened as block devices (bd_open3s) with hostile partition tables:
//   byte 0      bit 0 writable; bits 1-3 the partition asked for (1-8);
//               bit 4 "sector_size=4096"; bit 5 "sector_offset=" byte 2
//   byte 1      the number of transfers (at most 8)
//   byte 2      the sector offset (with bit 5)
//   bytes 3-6   the image size (LE32, at most 4 MiB; the rest reads as
//               zeros)
//   then the transfers, 7 bytes each: bit 0 of the first a write, offset
//   (LE32; bit 31: counted back from 4096 bytes past the end), length (LE16)
//   then the image's first bytes (its partition tables)
// After each input:
//   - every path judged and every descriptor the open left lies in the
//     scratch directory; a failed open leaves none and has a code and a
//     message; a close leaves none
//   - an opened window lies inside the image, its file information agrees
//     with its size; reads never pass the sector of its end (beyond the
//     end they read as zeros) and give the image's bytes at the window's
//     start plus the offset; writes change no byte of the image outside the
//     window
// The replay of the seeds (fuzz_replay_done) checks that windows of MBR,
// extended and GPT tables were opened, read and written, and that a
// partition number past the table was refused.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

namespace {

enum { R_OPENED, R_READ, R_WRITTEN, R_REFUSED, R_SECOND, R_COUNT };
const char* const kReachNames[R_COUNT] = {"window opened", "window read", "window written", "index refused",
                                          "second partition or later opened"};
unsigned g_reach[R_COUNT];
constexpr uint32_t kMaxImage = 4u << 20;

[[noreturn]] void broke(const char* what, const std::string& detail = "") {
    fprintf(stderr, "vol_fuzz: %s %s\n", what, detail.c_str());
    abort();
}

const std::string& scratch() { return fuzz_real_scratch("vol"); }

const fuzz_scratch kScratch = {"vol_fuzz", scratch, false};
bool in_scratch(const std::string& path) { return fuzz_in_scratch(kScratch, path); }

const bd_path_check_t kCheck = {.check = fuzz_judge_scratch, .arg = const_cast<fuzz_scratch*>(&kScratch)};


struct xfer {
    bool write;
    fuzz_read_op op;
};

std::string image_bytes(const std::string& path, uint64_t off, size_t len) {
    std::string s(len, '\0');
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) abort();
    const ssize_t n = pread(fd, s.data(), len, static_cast<off_t>(off));
    close(fd);
    s.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return s;
}

// A checksum of the image's bytes outside [start, start + size).
uint64_t outside_sum(const std::string& path, uint64_t start, uint64_t size, uint64_t total) {
    const std::string all = image_bytes(path, 0, total);
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < all.size(); ++i) {
        if (i >= start && i - start < size) continue;
        h = (h ^ static_cast<uint8_t>(all[i])) * 1099511628211ull;
    }
    return h;
}

void run(const std::string& path, const std::string& text, os_file_flag_t flags, int idx,
         const std::vector<xfer>& ops, uint64_t image) {
    const std::set<int> before = fuzz_open_fds();
    pl_err_t err = {};
    bd_dev* dev = bd_open3s(text.c_str(), flags, nullptr, &kCheck, &err);
    if (!dev) {
        if (fuzz_open_fds() != before) broke("a failed open left a descriptor open");
        if (err.eno == 0 || !err.emsg[0]) broke("a failed open without a code or a message:", text);
        if (strstr(err.emsg, "valid values")) ++g_reach[R_REFUSED];
        return;
    }
    for (const int fd : fuzz_open_fds())
        if (!before.count(fd) && !in_scratch(fuzz_fd_target(fd)))
            broke("the open holds a descriptor outside the scratch directory:", fuzz_fd_target(fd));
    const uint64_t size = bd_size(dev);
    const uint64_t start = dev->vol_start;
    if (start > image || size > image - start)
        broke("the window passes the image's end:", std::to_string(start) + "+" + std::to_string(size) + " of " +
                                                        std::to_string(image));
    os_file_info_t info = {};
    if (bd_get_info(dev, &info) != 0 || info.size != size)
        broke("file information gives size", std::to_string(info.size) + " for " + std::to_string(size));
    if (dev->vol_idx == idx) ++g_reach[R_OPENED];
    if (dev->vol_idx >= 2) ++g_reach[R_SECOND];
    const uint32_t ss = static_cast<uint32_t>(dev->sector_size);
    const uint64_t outside = (flags & RW) ? outside_sum(path, start, size, image) : 0;
    for (const xfer& x : ops) {
        if (x.write) {
            uint64_t off = x.op.off & 0x7FFFFFFF;
            if (x.op.off & 0x80000000) off = size + 4096 > off % 8192 ? size + 4096 - off % 8192 : 0;
            std::vector<uint8_t> buf(x.op.len, static_cast<uint8_t>(x.op.off));
            const int n = bd_pwrite(dev, buf.data(), x.op.len, off);
            fuzz_check_count(n, x.op.len);
            if (n > 0 && (flags & RW)) ++g_reach[R_WRITTEN];
            continue;
        }
        const std::vector<uint8_t> got = fuzz_checked_read("vol_fuzz", dev, size, ss, x.op);
        if (got.empty()) continue;
        ++g_reach[R_READ];
        uint64_t off = x.op.off & 0x7FFFFFFF;
        if (x.op.off & 0x80000000) off = size + 4096 > off % 8192 ? size + 4096 - off % 8192 : 0;
        const size_t inside = off >= size ? 0 : static_cast<size_t>(std::min<uint64_t>(got.size(), size - off));
        const std::string raw = image_bytes(path, start + off, inside);
        if (raw.size() != inside || memcmp(raw.data(), got.data(), inside) != 0)
            broke("a read gave other bytes than the image holds at", std::to_string(start + off));
    }
    bd_close(dev);
    if (fuzz_open_fds() != before) broke("a closed window left a descriptor open");
    if ((flags & RW) && outside_sum(path, start, size, image) != outside) broke("a write changed bytes outside the window");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_quiet_log();
    static const bool started = [] {
        bd_drivers_init(nullptr);
        fuzz_cap_file_size(kMaxImage + (1 << 20));
        return true;
    }();
    (void)started;
    if (size < 7 || size > (1u << 20)) return 0;
    const os_file_flag_t flags = BDEV | ((data[0] & 1) ? RW : RO);
    const int idx = 1 + ((data[0] >> 1) & 7);
    const size_t nops = data[1] % 9;
    const uint32_t image = std::min(fuzz_le32(data + 3), kMaxImage);
    const uint8_t* p = data + 7;
    const uint8_t* const end = data + size;
    std::vector<xfer> ops;
    for (size_t i = 0; i < nops && end - p >= 7; ++i, p += 7) ops.push_back({(p[0] & 1) != 0, {fuzz_le32(p + 1), fuzz_le16(p + 5)}});
    const std::string path = scratch() + "/disk.img";
    const size_t head = std::min<size_t>(static_cast<size_t>(end - p), image);
    fuzz_put_file(path, p, head);
    if (truncate(path.c_str(), image) != 0) abort();
    std::string text = path + "?vol_idx=" + std::to_string(idx);
    if (data[0] & 0x10) text += "&sector_size=4096";
    if (data[0] & 0x20) text += "&sector_offset=" + std::to_string(data[2]);
    run(path, text, flags, idx, ops, image);
    return 0;
}

extern "C" int fuzz_replay_done() { return fuzz_report_unreached("vol_fuzz", g_reach, kReachNames, R_COUNT); }
