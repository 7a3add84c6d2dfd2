// kxz images and their side files opened as block devices (bd_open2s) from
// files in the process's own scratch folder (in memory, /dev/shm, when
// there), then read at chosen offsets and, when asked, appended, finished
// and read again:
//   byte 0      bit 0: the append pass; bit 1: it opens with APPEND; bit 2:
//               it first copies the first block to the tail in stored form
//   byte 1      the number of reads (at most 16)
//   bytes 2-3   the side file's length (LE16), 0xFFFF for none
//   then a read list, 6 bytes per read: offset (LE32, taken modulo the
//   logical size plus 64) and length (LE16; bit 15: one block in stored
//   form at the block under the offset, into a buffer of the rest)
//   then the side file, then the image.
// Every transfer must stay within its buffer and give its count or -1.
// A read that the image's index serves gives what a reader that walks the
// records finds there (the same image without its trailer or side file)
// wherever that reader reads, or fails: an index entry never makes another
// block's bytes read as its own. Past damage that stops the walking reader
// a believed entry may read on, and an index that names another record
// somewhere (a reader that reads in order says so) may also hold entries
// that link up among themselves, as a run shifted by a record does: a
// reader believes those, as only a walk from the first record could tell
// them from a sound index. The append pass keeps a model of the logical bytes: what the image
// held before and every block the device took. After finishing, closing
// and reopening, an image that took blocks and whose older data could all
// be read before, alike by a reader and by the writer, must open, have the
// model's length and read back the model's bytes: appended blocks as
// written, the older data unchanged (a writer takes no block where its
// index or records would place it elsewhere).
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

[[noreturn]] void broke(const char* what) {
    fprintf(stderr, "kxz_fuzz: %s\n", what);
    abort();
}

// One read of the list: its count, the bytes into *buf (and the stored
// length of a stored-form read into *zlen).
int read_one(bd_dev* dev, const read_op& op, uint64_t size, uint32_t b, std::vector<uint8_t>* buf, uint32_t* zlen) {
    const uint64_t off = op.off % (size + 64);
    if (op.len & 0x8000) {
        // Stored form: the driver's own slot, as a paired copy uses it.
        const uint32_t len = op.len & 0x7FFF;
        buf->assign(len, 0);
        *zlen = 0;
        const uint64_t at = b ? off / b * b : 0;
        const int n = dev->drv->bdrv_readz(dev, dev->handle, at, buf->data(), len, zlen);
        fuzz_check_count(n, b);
        if (n > 0 && *zlen > len) abort();
        return n;
    }
    buf->assign(op.len, 0);
    const int n = bd_pread(dev, buf->data(), op.len, off);
    fuzz_check_count(n, op.len);
    return n;
}

// Whether a reader of the image at path that reads its blocks in order up to
// off finds an index entry naming another record (a read fails saying so).
bool index_names_other_records(const std::string& path, uint64_t off, uint32_t b) {
    pl_err_t err = {};
    bd_dev* dev = b ? bd_open2s(path.c_str(), BDEV | RO, nullptr, &err) : nullptr;
    if (!dev) return false;
    std::vector<uint8_t> buf(b);
    bool found = false;
    for (uint64_t at = 0; at <= off && !found; at += b)
        found = bd_pread(dev, buf.data(), b, at) < 0 && strstr(pl_err_msg(&dev->err), "index entry");
    bd_close(dev);
    return found;
}

// The reads through the image's index (dev, opened from path), each
// compared with the same read by a reader that walks the records (walk,
// when it opens), which makes every read the other does so that their
// block cursors agree.
void run_reads(const std::string& path, bd_dev* dev, bd_dev* walk, const std::vector<read_op>& ops) {
    const uint64_t size = bd_size(dev);
    const uint32_t b = block_len_of(dev);
    std::vector<uint8_t> got, want;
    for (const read_op& op : ops) {
        uint32_t zlen = 0, wzlen = 0;
        const int n = read_one(dev, op, size, b, &got, &zlen);
        if (!walk) continue;
        const int w = read_one(walk, op, size, b, &want, &wzlen);
        if (n <= 0 || w <= 0) continue;
        const size_t bytes = (op.len & 0x8000) ? zlen : static_cast<size_t>(n);
        if ((w != n || zlen != wzlen || memcmp(got.data(), want.data(), bytes) != 0) &&
            !index_names_other_records(path, op.off % (size + 64), b))
            broke("a read through the index gives other bytes than the records hold there");
    }
}

// A reader of the image without its index: a copy whose header names no
// trailer, without a side file. NULL when it does not open.
bd_dev* open_walker(const std::string& path, const uint8_t* img, size_t n) {
    if (n < 48) return nullptr;
    std::vector<uint8_t> copy(img, img + n);
    memset(copy.data() + 40, 0, 8);
    fuzz_put_file(path, copy.data(), copy.size());
    pl_err_t err = {};
    return bd_open2s(path.c_str(), BDEV | RO, nullptr, &err);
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

void append_pass(const std::string& path, uint8_t opt, const std::vector<uint8_t>* before) {
    pl_err_t err = {};
    bd_dev* dev = bd_open2s(path.c_str(), BDEV | RW | ((opt & 2) ? APPEND : 0), nullptr, &err);
    if (!dev) return;
    const uint32_t b = block_len_of(dev);
    const uint64_t tail0 = tail_of(dev);
    image_model m;
    bool older = false;
    if (tail0 <= kModelMax) {
        std::vector<uint8_t> old;
        older = read_range(dev, 0, tail0, &old) && before && *before == old;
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
    const std::string walk_path = fuzz_temp_path("kxzwalk", ".kxz");
    remove(side.c_str());
    remove((walk_path + "_off").c_str());
    if (side_len != 0xFFFF) {
        const size_t side_n = std::min<size_t>(side_len, size - at);
        fuzz_put_file(side, data + at, side_n);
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
        bd_dev* walk = open_walker(walk_path, data + at, size - at);
        run_reads(path, dev, walk, ops);
        if (walk) bd_close(walk);
        readable = bd_size(dev) <= kModelMax && read_range(dev, 0, bd_size(dev), &before);
        bd_close(dev);
    }
    if (opt & 1) append_pass(path, opt, readable ? &before : nullptr);
    remove(path.c_str());
    remove(side.c_str());
    remove(walk_path.c_str());
    return 0;
}

extern "C" int fuzz_replay_done() { return fuzz_report_unreached("kxz_fuzz", g_reached, kReachNames, R_COUNT); }
