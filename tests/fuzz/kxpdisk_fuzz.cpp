// A remote disk ("kxp://") whose server is hostile: the device is opened
// through the block layer against a scripted server on loopback that
// answers the connect (login, info text, codec, time-outs and the three
// round-trip probes) as our own server does and then sends the input's
// bytes as its replies to whatever follows: the open, the file record, and
// the transfers and queries the input picks.
//
// Input: an option byte (bit 0: the lz4 codec, else "none"; bit 1: a server
// before 1.6.4, so no positional requests and no time-out request at
// connect; bit 2: the open is read-only), six operation pairs (what, where;
// the what modulo 16), then the replies.
//
// What must hold: a read gives at most the bytes asked for into a buffer of
// exactly that size, and with the codec "none" every byte it gives is one
// the server sent (no bytes of the client's own or of an earlier buffer);
// a stored-form read gives at most the length asked for, its packed form
// included; the server's counts past what was asked are refused, never
// taken; a write reports at most what it wrote; a seek never gives a
// negative position; a hash job's texts and digests, a byte count's text
// and a chained transfer's output stay within their buffers (texts
// terminated there) and a chained transfer gives at most its capacity; a
// stored-form or pattern write reports at most its length; every input
// ends (each wait of the client is bounded by the server's end) and the
// client makes one connection only. The replay checks that the inputs open
// devices and reach the read, stored-form read and write, write, size,
// seek, hash, byte count, pattern write, chained transfer and file-record
// paths, and that reads, writes and chained transfers are also refused.
#include <climits>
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
#include "libblock/bd_job.h"
#include "libblock/block.h"
#include "libblock/c_seek.h"
#include "libpack/blobmsg.h"
#include "libpal/os/os_file.h"

namespace {

constexpr size_t kOps = 6;
constexpr size_t kHead = 1 + 2 * kOps;

enum Reach {
    OPENED, READ_DATA, READ_REFUSED, WROTE, WRITE_REFUSED, SIZED, INFO, READZ, SOUGHT, HASHED,
    WROTEZ, CHAINED, CHAIN_REFUSED, PATTERN, HASH_RESULT, COUNTED, REACH_COUNT
};
constexpr const char* kReachNames[] = {"open",          "read with data", "read refused",      "write",
                                       "write refused", "size query",     "file record",       "stored-form read",
                                       "seek",          "hash range",     "stored-form write", "chained transfer",
                                       "chain refused", "pattern write",  "hash result",       "byte count"};
unsigned g_reach[REACH_COUNT];

FuzzLoopback& server() {
    static FuzzLoopback* s = [] {
        fuzz_quiet_log();
        unsetenv("http_proxy");
        bd_drivers_init(nullptr);
        return new FuzzLoopback();
    }();
    return *s;
}

// One reply frame as our own server sends it: "errno", "errno_str", then
// an optional text field, or the login's "os_type".
std::string reply(const char* key = nullptr, const char* text = nullptr) {
    blob_buf_t b{};
    if (blob_buf_init(&b, BLOBMSG_TYPE_TABLE) != 0 || blobmsg_add_u32(&b, "errno", 0) != 0 ||
        blobmsg_add_string(&b, "errno_str", "") != 0 || (key && !text && blobmsg_add_u32(&b, key, 2) != 0) ||
        (key && text && blobmsg_add_string(&b, key, text) != 0))
        abort();
    const auto* root = static_cast<const blob_attr_t*>(b.buf);
    std::string out("KX\x02\xff", 4);
    out.append(static_cast<const char*>(b.buf), blob_pad_len(root));
    blob_buf_free(&b);
    return out;
}

// The replies to a connect: login, info, codec, (time-outs), three probes.
std::string handshake(bool old_server) {
    std::string s = reply("os_type");
    s += reply("info", old_server ? "ver=[1.6.3]\nplat=[linux]\n" : "ver=[1.8.16.2]\nplat=[linux]\nallow_shell=[0]\n");
    s += reply();
    if (!old_server) s += reply();
    for (int i = 0; i < 3; ++i) s += reply();
    return s;
}

constexpr uint32_t kLens[] = {512, 4096, 1, 70000};

// A buffer of a given size with guard bytes after it: what a call wrote
// past the size shows.
class Guarded {
public:
    explicit Guarded(uint32_t size) : size_(size), bytes_(size + kGuard, 'x') {}
    char* data() { return bytes_.data(); }
    uint32_t size() const { return size_; }
    void check(const char* what) const {
        for (size_t i = size_; i < bytes_.size(); ++i)
            if (bytes_[i] != 'x') {
                fprintf(stderr, "kxpdisk_fuzz: %s for a %u-byte buffer wrote byte %zu\n", what, size_, i);
                abort();
            }
    }

private:
    static constexpr size_t kGuard = 64;
    uint32_t size_;
    std::vector<char> bytes_;
};

// A chained transfer: a result of at most the output's capacity, nothing
// written past it.
void chained(bd_dev* dev, int code, uint8_t arg) {
    static constexpr uint32_t kCaps[] = {0, 1, 16, 4096};
    static const char kList[] = "0\t512\n512\t512\n";
    Guarded out(kCaps[(arg >> 3) & 3]);
    bd_chain_rec rec{kList, sizeof kList, out.size() ? out.data() : nullptr, out.size()};
    const int n = dev->drv->bdrv_ioctl(dev, dev->handle, code, &rec, sizeof rec);
    if (n < -1 || (n > 0 && static_cast<uint32_t>(n) > out.size())) {
        fprintf(stderr, "kxpdisk_fuzz: a chained transfer into %u bytes gave %d\n", out.size(), n);
        abort();
    }
    out.check("a chained transfer");
    ++g_reach[n >= 0 ? CHAINED : CHAIN_REFUSED];
}

// A hash job opened on the server, its digest of one algorithm and its
// closing text: each within its buffer, the text terminated.
void hash_results(bd_dev* dev, uint8_t arg) {
    static bd_hash_req req;  // large: kept off the stack
    memset(&req, 0, sizeof req);
    req.algo = 1u << (arg & 3);
    req.block_len = 4096;
    if (dev->drv->bdrv_ioctl(dev, dev->handle, BD_IOCTL_HASH_OPEN, &req, sizeof req) != 0) return;
    Guarded digest(1 + (arg >> 2) % 32);
    bd_hash_get_rec get{req.algo, digest.data(), digest.size()};
    const int got = dev->drv->bdrv_ioctl(dev, dev->handle, BD_IOCTL_HASH_GET, &get, sizeof get);
    digest.check("a hash digest");
    Guarded text(1 + arg % 48);
    bd_hash_get_rec close{0, text.data(), text.size()};
    if (dev->drv->bdrv_ioctl(dev, dev->handle, BD_IOCTL_HASH_CLOSE, &close, sizeof close) == 0 &&
        !memchr(text.data(), 0, text.size())) {
        fprintf(stderr, "kxpdisk_fuzz: a hash job's closing text is not terminated in its buffer\n");
        abort();
    }
    text.check("a hash job's closing text");
    if (got == 0) ++g_reach[HASH_RESULT];
}

void check_read(const char* what, int n, const std::vector<uint8_t>& buf, uint32_t len, bool plain,
                const std::string& stream) {
    if (n < 0) {
        ++g_reach[READ_REFUSED];
        return;
    }
    if (static_cast<uint32_t>(n) > len) {
        fprintf(stderr, "kxpdisk_fuzz: %s of %u bytes gave %d\n", what, len, n);
        abort();
    }
    if (n == 0) return;
    ++g_reach[READ_DATA];
    if (plain && !memmem(stream.data(), stream.size(), buf.data(), static_cast<size_t>(n))) {
        fprintf(stderr, "kxpdisk_fuzz: %s gave %d bytes the server never sent\n", what, n);
        abort();
    }
}

void run(bd_dev* dev, uint8_t op, uint8_t arg, bool plain, const std::string& stream) {
    const uint64_t size = dev->size;
    switch (op % 16) {
    case 0:
    case 1: {  // a read at an offset, or at the position
        const uint32_t len = kLens[(arg >> 3) & 3];
        std::vector<uint8_t> buf(len);
        const uint64_t off = fuzz_pick_offset(arg, size);
        const int n = op % 16 == 0 && off != UINT64_MAX ? bd_pread(dev, buf.data(), len, off)
                                                       : bd_read(dev, buf.data(), len);
        check_read("read", n, buf, len, plain, stream);
        break;
    }
    case 2: {
        const uint32_t len = kLens[(arg >> 3) & 3];
        std::vector<uint8_t> buf(len, 0x5a);
        const uint64_t off = fuzz_pick_offset(arg, size);
        const int n = bd_pwrite(dev, buf.data(), len, off == UINT64_MAX ? 0 : off);
        if (n > static_cast<int>(len)) {
            fprintf(stderr, "kxpdisk_fuzz: write of %u bytes reported %d\n", len, n);
            abort();
        }
        ++g_reach[n >= 0 ? WROTE : WRITE_REFUSED];
        break;
    }
    case 3:  // the back end's own size query (the layer answers from the window)
        if (dev->drv->bdrv_size(dev, dev->handle) != UINT64_MAX) ++g_reach[SIZED];
        break;
    case 4: {
        os_file_info_t info{};
        if (bd_ioctl(dev, BD_IOCTL_GET_INFO, &info, sizeof info) == 0) {
            ++g_reach[INFO];
            if (!memchr(info.model, 0, sizeof info.model)) {
                fprintf(stderr, "kxpdisk_fuzz: the file record's text is not terminated\n");
                abort();
            }
        }
        break;
    }
    case 5: {
        uint64_t mask = 0;
        bd_ioctl(dev, BD_IOCTL_HASH_MAX, &mask, sizeof mask);
        break;
    }
    case 6: bd_ioctl(dev, BD_IOCTL_SYNC, nullptr, 0); break;
    case 7: {  // a transfer in the stored form, through the back end's own slot
        const uint32_t len = kLens[(arg >> 3) & 3];
        std::vector<uint8_t> buf(len);
        uint32_t plen = UINT32_MAX;
        const uint64_t off = fuzz_pick_offset(arg, size);
        const int n = dev->drv->bdrv_readz(dev, dev->handle, off, buf.data(), len, &plen);
        if (n > static_cast<int>(len) || (n >= 0 && plen > len)) {
            fprintf(stderr, "kxpdisk_fuzz: stored-form read of %u bytes gave %d (packed %u)\n", len, n, plen);
            abort();
        }
        ++g_reach[n >= 0 ? READZ : READ_REFUSED];
        break;
    }
    case 8: {  // a seek of the back end: the result is the server's, never below 0
        bd_seek_rec rec{};
        rec.offset = fuzz_pick_offset(arg, size);
        rec.whence = (arg >> 3) % 3;
        if (dev->drv->bdrv_ioctl(dev, dev->handle, BD_IOCTL_SEEK, &rec, sizeof rec) == 0) {
            ++g_reach[SOUGHT];
            if (rec.result > static_cast<uint64_t>(INT64_MAX)) {
                fprintf(stderr, "kxpdisk_fuzz: a seek gave the position %llu\n",
                        static_cast<unsigned long long>(rec.result));
                abort();
            }
        }
        break;
    }
    case 10: {  // a write in the stored form: the packed bytes travel as they are
        const uint32_t len = kLens[(arg >> 3) & 3];
        std::vector<uint8_t> buf(len, 0x33);
        uint32_t plen = (arg & 0x40) ? len / 2 + 1 : len;
        const uint64_t off = fuzz_pick_offset(arg, size);
        const int n = dev->drv->bdrv_writez(dev, dev->handle, off, buf.data(), len, &plen);
        if (n < -1 || n > static_cast<int>(len)) {
            fprintf(stderr, "kxpdisk_fuzz: stored-form write of %u bytes reported %d\n", len, n);
            abort();
        }
        ++g_reach[n >= 0 ? WROTEZ : WRITE_REFUSED];
        break;
    }
    case 11:
    case 12:  // a chained read or write: its output stays within the capacity given
        chained(dev, op % 16 == 11 ? BD_IOCTL_CPREAD_BUF : BD_IOCTL_CPWRITE_BUF, arg);
        break;
    case 13: {  // a pattern write reports at most its length
        bd_pwritex_init_rec init{arg, 4096};
        dev->drv->bdrv_ioctl(dev, dev->handle, BD_IOCTL_PWRITEX_INIT, &init, sizeof init);
        bd_pwritex_rec rec{};
        rec.word = arg;
        rec.offset = fuzz_pick_offset(arg, size) == UINT64_MAX ? 0 : fuzz_pick_offset(arg, size);
        rec.len = kLens[(arg >> 3) & 3];
        const int n = dev->drv->bdrv_ioctl(dev, dev->handle, BD_IOCTL_PWRITEX, &rec, sizeof rec);
        if (n < -1 || n > static_cast<int>(rec.len)) {
            fprintf(stderr, "kxpdisk_fuzz: a pattern write of %u bytes reported %d\n", rec.len, n);
            abort();
        }
        if (n >= 0) ++g_reach[PATTERN];
        break;
    }
    case 14:
        hash_results(dev, arg);
        break;
    case 15: {  // a byte count's text fits the buffer
        bd_count_req req{};
        req.word = arg;
        req.block_len = 4096;
        if (dev->drv->bdrv_ioctl(dev, dev->handle, BD_IOCTL_COUNT_OPEN, &req, sizeof req) != 0) break;
        Guarded out(1 + arg % 64);
        bd_job_cal_rec rec{0, 4096, out.data(), out.size()};
        if (dev->drv->bdrv_ioctl(dev, dev->handle, BD_IOCTL_COUNT_CAL, &rec, sizeof rec) == 0) ++g_reach[COUNTED];
        out.check("a byte count's text");
        break;
    }
    default: {  // a hash job's range on the server: its text fits the buffer
        char out[64];
        memset(out, 'x', sizeof out);
        bd_job_cal_rec rec{};
        rec.offset = 0;
        rec.len = 4096;
        rec.out = out;
        rec.size = 1 + arg % sizeof out;
        if (dev->drv->bdrv_ioctl(dev, dev->handle, BD_IOCTL_HASH_CAL, &rec, sizeof rec) == 0) {
            ++g_reach[HASHED];
            for (size_t i = rec.size; i < sizeof out; ++i)
                if (out[i] != 'x') {
                    fprintf(stderr, "kxpdisk_fuzz: a hash result of a %u-byte buffer wrote byte %zu\n", rec.size, i);
                    abort();
                }
        }
        break;
    }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kHead || size - kHead > 100000) return 0;
    FuzzLoopback& srv = server();
    const uint8_t opt = data[0];
    const bool plain = !(opt & 1);
    std::string stream = handshake(opt & 2);
    const size_t canned = stream.size();
    stream.append(reinterpret_cast<const char*>(data + kHead), size - kHead);
    srv.serve({stream});
    const std::string url = "kxp://u:p@127.0.0.1:" + std::to_string(srv.port()) + "/disk?pack=" +
                            (plain ? "none" : "lz4") + "&connect_timeout=2&read_timeout=5";
    pl_err_t err{};
    bd_dev* dev = bd_open_errp(url.c_str(), (opt & 4) ? RO : RW, &err);
    if (dev) {
        ++g_reach[OPENED];
        const std::string replies = stream.substr(canned);
        for (size_t i = 0; i < kOps; ++i) run(dev, data[1 + 2 * i], data[2 + 2 * i], plain, replies);
        bd_close(dev);
    }
    const int connections = srv.finish();
    if (connections != 1) {
        fprintf(stderr, "kxpdisk_fuzz: the client made %d connections\n", connections);
        abort();
    }
    return 0;
}

// After the seeds: devices opened, and every path answered and refused.
extern "C" int fuzz_replay_done() { return fuzz_report_unreached("kxpdisk_fuzz", g_reach, kReachNames, REACH_COUNT); }
