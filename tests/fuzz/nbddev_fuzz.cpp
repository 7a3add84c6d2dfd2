// An "nbd://" device whose server is hostile: the nbd back end opens it
// through the block layer against a scripted server on loopback (the whole
// path of the open: URL, connect, negotiation, the retry under the export
// name without its slash) and moves data through the layer and through the
// back end's own slots. Each connection the client makes is sent the next
// stream of the input whatever it asks.
//
// Input: an option byte (bit 0: the open is read-only; bit 1: the URL names
// the export "/disk", else none), six operation pairs (what, where), then
// the streams, separated by the line "@@next@@".
//
// What must hold: a read gives -1 or at most the bytes asked for into a
// buffer of exactly that size, and past the export's size only zeros; a
// write reports at most what it was given, and one whose bytes past the
// export's end are not zeros is refused; the file record and the size
// query give the export's size; every input ends (the server's streams
// end with its side of each connection). The replay checks that the inputs
// open devices and that reads, writes, flushes and the file record are
// answered, and that reads and writes are also refused.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_loopback.h"
#include "fuzz/fuzz_support.h"
#include "libblock/bd_drivers.h"
#include "libblock/bd_ioctl.h"
#include "libblock/block.h"
#include "libblock/c_seek.h"
#include "libpal/os/os_file.h"

namespace {

constexpr size_t kOps = 6;
constexpr size_t kHead = 1 + 2 * kOps;

enum Reach { OPENED, READ_DATA, READ_REFUSED, WROTE, WRITE_REFUSED, SYNCED, INFO, REACH_COUNT };
constexpr const char* kReachNames[] = {"open",          "read with data", "read refused", "write",
                                       "write refused", "flush",          "file record"};
unsigned g_reach[REACH_COUNT];

FuzzLoopback& server() {
    static FuzzLoopback* s = [] {
        fuzz_quiet_log();
        bd_drivers_init(nullptr);
        return new FuzzLoopback();
    }();
    return *s;
}

constexpr uint32_t kLens[] = {512, 4096, 1, 70000, 100, 1000, 513, 65536};

[[noreturn]] void broke(const char* what, uint64_t off, uint32_t len, long n) {
    fprintf(stderr, "nbddev_fuzz: %s of %u bytes at %llu gave %ld\n", what, len, static_cast<unsigned long long>(off), n);
    abort();
}

// A read's count and the zeros past the export's end.
void check_read(const char* what, int n, const std::vector<uint8_t>& buf, uint64_t off, uint32_t len, uint64_t size) {
    if (n < 0) {
        ++g_reach[READ_REFUSED];
        return;
    }
    if (static_cast<uint32_t>(n) > len) broke(what, off, len, n);
    for (uint64_t i = size > off ? size - off : 0; i < static_cast<uint64_t>(n); ++i)
        if (buf[i] != 0) broke(what, off, len, -1000 - static_cast<long>(i));
    if (n > 0) ++g_reach[READ_DATA];
}

void run(bd_dev* dev, uint8_t op, uint8_t arg) {
    const uint64_t size = dev->size;
    const uint32_t len = kLens[(arg >> 3) & 7];
    const uint64_t picked = fuzz_pick_offset(arg, size);
    const uint64_t off = picked == UINT64_MAX ? 0 : picked;
    switch (op % 8) {
    case 0: {  // through the layer (whole sectors)
        std::vector<uint8_t> buf(len);
        check_read("read", bd_pread(dev, buf.data(), len, off), buf, off, len, size);
        break;
    }
    case 1: {  // the back end's own slot: any offset and length
        std::vector<uint8_t> buf(len, 0xa5);
        const uint64_t at = off + (arg & 0x40 ? 100 : 0);
        check_read("slot read", dev->drv->bdrv_read(dev, dev->handle, at, buf.data(), len), buf, at, len, size);
        break;
    }
    case 2:
    case 3: {  // a write through the layer, or through the slot with bytes past the end
        std::vector<uint8_t> buf(len, op % 8 == 2 ? 0x5a : 0);
        const uint64_t at = op % 8 == 2 ? off : off + (arg & 0x40 ? 100 : 0);
        if (op % 8 == 3 && (arg & 0x80)) buf.back() = 1;
        const int n = op % 8 == 2 ? bd_pwrite(dev, buf.data(), len, at)
                                  : dev->drv->bdrv_write(dev, dev->handle, at, buf.data(), len);
        if (n < -1 || n > static_cast<int>(len)) broke("write", at, len, n);
        // A byte that is not zero past the export's end is never taken.
        if (op % 8 == 3 && n >= 0 && buf.back() && at + len > size) broke("write past the end", at, len, n);
        ++g_reach[n >= 0 ? WROTE : WRITE_REFUSED];
        break;
    }
    case 4:
        if (bd_ioctl(dev, BD_IOCTL_SYNC, nullptr, 0) == 0) ++g_reach[SYNCED];
        break;
    case 5: {
        uint64_t want = arg & 0x40 ? size : size + 512;
        bd_ioctl(dev, BD_IOCTL_TRUNCATE, &want, sizeof want);
        break;
    }
    case 6: {
        os_file_info_t info{};
        if (dev->drv->bdrv_ioctl(dev, dev->handle, BD_IOCTL_GET_INFO, &info, sizeof info) == 0) {
            ++g_reach[INFO];
            if (info.size != size) broke("file record", 0, 0, static_cast<long>(info.size));
        }
        break;
    }
    default:
        if (dev->drv->bdrv_size(dev, dev->handle) != size) broke("size query", 0, 0, 0);
        break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kHead || size - kHead > 100000) return 0;
    FuzzLoopback& srv = server();
    srv.serve(fuzz_split_streams(data + kHead, size - kHead));
    const std::string url = "nbd://127.0.0.1:" + std::to_string(srv.port()) + ((data[0] & 2) ? "/disk" : "") +
                            "?connect_timeout=2&read_timeout=5";
    pl_err_t err{};
    if (bd_dev* dev = bd_open_errp(url.c_str(), (data[0] & 1) ? RO : RW, &err)) {
        ++g_reach[OPENED];
        for (size_t i = 0; i < kOps; ++i) run(dev, data[1 + 2 * i], data[2 + 2 * i]);
        bd_close(dev);
    }
    srv.finish();
    return 0;
}

// After the seeds: devices opened, and every path answered and refused.
extern "C" int fuzz_replay_done() { return fuzz_report_unreached("nbddev_fuzz", g_reach, kReachNames, REACH_COUNT); }
