// kxz images and their side files opened as block devices (bd_open2s) from
// files in memory (/dev/shm when there), then read at chosen offsets and,
// when asked, appended, finished and read again:
//   byte 0      bit 0: the append pass; bit 1: it opens with APPEND; bit 2:
//               it first copies the first block to the tail in stored form
//   byte 1      the number of reads (at most 16)
//   bytes 2-3   the side file's length (LE16), 0xFFFF for none
//   then a read list, 6 bytes per read: offset (LE32, taken modulo the
//   logical size plus 64) and length (LE16; bit 15: one block in stored
//   form at the block under the offset, into a buffer of the rest)
//   then the side file, then the image.
// Every transfer must stay within its buffer and give its count or -1.
// The append pass keeps a model of the logical bytes: what the image held
// before and every block the device took. After finishing, closing and
// reopening, an image that took blocks, whose older data could all be read
// before, alike by a reader and by the writer (an index that misleads the
// reader is taken as it is), and on which an append is defined
// (append_defined) must open,
// have the model's length and read back the model's bytes: appended
// blocks as written, the older data unchanged.
// The replay's reach check (fuzz_replay_done) asks that the seeds reach
// each kind of append.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "libblock/bd_drivers.h"
#include "libblock/bd_ioctl.h"
#include "libblock/bd_job.h"
#include "libblock/c_seek.h"

namespace {

struct read_op {
    uint32_t off;
    uint16_t len;
};

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

uint32_t block_len_of(bd_dev* dev) {
    bd_zparam z = {};
    if (bd_get_zparam(dev, &z) != 0) abort();
    return z.block_len2;
}

void run_reads(bd_dev* dev, const std::vector<read_op>& ops) {
    const uint64_t size = bd_size(dev);
    const uint32_t b = block_len_of(dev);
    for (const read_op& op : ops) {
        const uint64_t off = op.off % (size + 64);
        if (op.len & 0x8000) {
            // Stored form: the driver's own slot, as a paired copy uses it.
            const uint32_t len = op.len & 0x7FFF;
            std::vector<uint8_t> buf(len);
            uint32_t zlen = 0;
            const uint64_t at = b ? off / b * b : 0;
            const int n = dev->drv->bdrv_readz(dev, dev->handle, at, buf.data(), len, &zlen);
            fuzz_check_count(n, b);
            if (n > 0 && zlen > len) abort();
            continue;
        }
        std::vector<uint8_t> buf(op.len);
        fuzz_check_count(bd_pread(dev, buf.data(), op.len, off), op.len);
    }
}

// Reads the whole device (at most 1 MiB) in pieces.
void read_all(bd_dev* dev) {
    std::vector<uint8_t> buf(65536);
    const uint64_t size = bd_size(dev);
    for (uint64_t off = 0; off < size && off < (1u << 20); off += buf.size()) {
        const int n = bd_pread(dev, buf.data(), static_cast<uint32_t>(buf.size()), off);
        fuzz_check_count(n, static_cast<uint32_t>(buf.size()));
        if (n <= 0) break;
    }
}

// The logical length as the driver has it now (the layer's window keeps the
// size at the open).
uint64_t tail_of(bd_dev* dev) { return dev->drv->bdrv_size(dev, dev->handle); }

enum reach { R_PLAIN_APPEND, R_STORED_APPEND, R_OLDER_KEPT, R_COUNT };
const char* const kReachNames[R_COUNT] = {"plain block appended and read back", "stored block appended and read back",
                                          "older data read back after an append"};
unsigned g_reached[R_COUNT];

[[noreturn]] void broke(const char* what) {
    fprintf(stderr, "kxz_fuzz: %s\n", what);
    abort();
}

// The logical bytes [off, off + len) into out: true when every read gave
// its whole count.
bool read_range(bd_dev* dev, uint64_t off, uint64_t len, std::vector<uint8_t>* out) {
    out->assign(len, 0);
    for (uint64_t at = 0; at < len;) {
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(len - at, 65536));
        const int r = bd_pread(dev, out->data() + at, n, off + at);
        fuzz_check_count(r, n);
        if (r != static_cast<int>(n)) return false;
        at += n;
    }
    return true;
}

// What the image must hold after the append pass: bytes, and whether each
// is known (older bytes that could not be read, and a stored block whose
// logical bytes could not be read, are not).
struct image_model {
    std::vector<uint8_t> bytes;
    std::vector<bool> known;
    void add(const uint8_t* p, size_t n, bool sure) {
        bytes.insert(bytes.end(), p, p + n);
        known.insert(known.end(), n, sure);
    }
};

constexpr uint64_t kModelMax = 1u << 20;

// Whether an append to the image is held to reading back: the records that
// hold its logical length must end where the file ends (or where its index
// trailer starts), since blocks go at the end of the file; and the index
// the image carries, its trailer or a side file of its guid, must name
// those records (entry c stands for the record of logical offset
// (c + 1) × interval, below the length), since the writer takes the
// entries over as they are. An image that breaks these is written as the
// format says, but what it then reads back is not defined.
bool append_defined(const uint8_t* img, size_t n, const uint8_t* side, size_t side_n) {
    if (n < 64) return true;  // a new image
    const bool big = memcmp(img, "KXZ1", 4) == 0;
    auto word = [big](const uint8_t* p, int k) {
        uint64_t v = 0;
        for (int i = 0; i < k; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * (big ? k - 1 - i : i));
        return v;
    };
    const uint64_t b = word(img + 12, 4), file_len = word(img + 24, 8), interval = word(img + 32, 4);
    const uint64_t off_cache = word(img + 40, 8);
    std::vector<uint64_t> record;  // file offset of each block's record
    uint64_t at = 64;
    for (uint64_t logical = 0; logical < file_len; logical += b) {
        if (!b || at + 4 > n || record.size() > n) return false;
        const uint64_t len = word(img + at, 4);
        if (len & 0x80000000u) return false;
        record.push_back(at);
        at += ((len + 3) & ~uint64_t{3}) + 8;
    }
    if (at != n && at != off_cache) return false;
    auto names_records = [&](const uint8_t* e, uint64_t count) {
        for (uint64_t c = 0; c < count; ++c) {
            const uint64_t logical = (c + 1) * interval;
            if (!interval || !b || logical >= file_len || logical % b || word(e + 8 * c, 8) != record[logical / b])
                return false;
        }
        return true;
    };
    if (off_cache && at == off_cache) {
        if (off_cache + 4 > n) return false;
        const uint64_t t = word(img + off_cache, 4) & 0x7FFFFFFFu;
        if (off_cache + 8 + t > n || !names_records(img + off_cache + 4, t / 8)) return false;
    }
    if (!side || side_n < 16 || memcmp(side, img + 48, 16) != 0) return true;
    return names_records(side + 16, (side_n - 16) / 8);
}

void append_pass(const std::string& path, uint8_t opt, const std::vector<uint8_t>* before, bool defined) {
    pl_err_t err = {};
    bd_dev* dev = bd_open2s(path.c_str(), BDEV | RW | ((opt & 2) ? APPEND : 0), nullptr, &err);
    if (!dev) return;
    const uint32_t b = block_len_of(dev);
    const uint64_t tail0 = tail_of(dev);
    image_model m;
    bool older = false;
    if (tail0 <= kModelMax) {
        std::vector<uint8_t> old;
        older = read_range(dev, 0, tail0, &old) && defined && before && *before == old;
        m.add(old.data(), old.size(), older);
    }
    bool stored = false, plain = false;
    if ((opt & 4) && b && b <= 65536) {
        // The first block copied to the tail in stored form.
        std::vector<uint8_t> buf(2 * size_t{b});
        uint32_t zlen = 0;
        const int n = dev->drv->bdrv_readz(dev, dev->handle, 0, buf.data(), 2 * b, &zlen);
        fuzz_check_count(n, b);
        if (n > 0) {
            std::vector<uint8_t> logical;
            const bool sure = read_range(dev, 0, static_cast<uint64_t>(n), &logical);
            dev->writez = 1;
            const int w = bd_pwritez(dev, buf.data(), static_cast<uint32_t>(n), &zlen, tail_of(dev));
            dev->writez = 0;
            fuzz_check_count(w, b);
            if (w == n) {
                m.add(logical.data(), logical.size(), sure);
                stored = sure;
            }
        }
    }
    uint8_t small[100];
    for (size_t i = 0; i < sizeof small; ++i) small[i] = static_cast<uint8_t>(i * 7 + 3);
    const uint32_t n = b && b < sizeof small ? b - 1 : sizeof small;
    if (n) {
        const int w = bd_pwrite(dev, small, n, tail_of(dev));
        fuzz_check_count(w, n);
        if (w == static_cast<int>(n)) {
            m.add(small, n, true);
            plain = true;
        }
    }
    bd_ioctl(dev, BD_IOCTL_FINISH, nullptr, 0);
    bd_close(dev);
    dev = bd_open2s(path.c_str(), BDEV | RO, nullptr, &err);
    if (!dev) {
        if ((plain || stored) && older) {
            fprintf(stderr, "kxz_fuzz: %s\n", pl_err_msg(&err));
            broke("an image that took blocks does not open again");
        }
        return;
    }
    read_all(dev);
    if ((plain || stored) && older) {
        if (bd_size(dev) != m.bytes.size()) broke("the reopened image's length is not the length written");
        std::vector<uint8_t> got;
        if (!read_range(dev, tail0, m.bytes.size() - tail0, &got)) broke("appended blocks do not read back");
        for (size_t i = 0; i < got.size(); ++i)
            if (m.known[tail0 + i] && got[i] != m.bytes[tail0 + i]) broke("appended bytes read back changed");
        if (!read_range(dev, 0, tail0, &got)) broke("older data no longer reads after an append");
        if (memcmp(got.data(), m.bytes.data(), tail0) != 0) broke("an append changed older data");
        if (plain) g_reached[R_PLAIN_APPEND]++;
        if (stored) g_reached[R_STORED_APPEND]++;
        if (tail0) g_reached[R_OLDER_KEPT]++;
    }
    bd_close(dev);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_small_streams();
    static const bool started = (bd_drivers_init(nullptr), true);
    (void)started;
    if (size < 4 || size > (1u << 20)) return 0;
    const uint8_t opt = data[0];
    const size_t nreads = data[1] % 17;
    const uint16_t side_len = le16(data + 2);
    size_t at = 4;
    std::vector<read_op> ops;
    for (size_t i = 0; i < nreads && at + 6 <= size; ++i, at += 6) ops.push_back({le32(data + at), le16(data + at + 4)});
    const std::string path = fuzz_temp_path("kxz", ".kxz"), side = path + "_off";
    remove(side.c_str());
    const uint8_t* side_bytes = nullptr;
    size_t side_n = 0;
    if (side_len != 0xFFFF) {
        side_n = std::min<size_t>(side_len, size - at);
        side_bytes = data + at;
        fuzz_put_file(side, side_bytes, side_n);
        at += side_n;
    }
    fuzz_put_file(path, data + at, size - at);
    pl_err_t err = {};
    bd_dev* dev = bd_open2s(path.c_str(), BDEV | RO, nullptr, &err);
    // What a reader sees of the image before the append (its index
    // trailer or side file included).
    std::vector<uint8_t> before;
    bool readable = false;
    if (dev) {
        run_reads(dev, ops);
        readable = bd_size(dev) <= kModelMax && read_range(dev, 0, bd_size(dev), &before);
        bd_close(dev);
    }
    if (opt & 1)
        append_pass(path, opt, readable ? &before : nullptr,
                    append_defined(data + at, size - at, side_bytes, side_n));
    remove(path.c_str());
    remove(side.c_str());
    return 0;
}

extern "C" int fuzz_replay_done() { return fuzz_report_unreached("kxz_fuzz", g_reached, kReachNames, R_COUNT); }
