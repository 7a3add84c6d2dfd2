// VDI images and VMDK images, opened as block devices (bd_open2s) from files
// in the process's own scratch folder (in memory, /dev/shm, when there):
//   byte 0      bit 0: VMDK (else VDI); bit 1: the VMDK pass writes across a
//               grain boundary; bit 2: the target writes the image itself
//               (below), else the rest of the input is the image
//   byte 1      the number of reads (VDI, at most 16)
//   then a read list, 6 bytes per read: offset (LE32, in 512-byte units,
//   taken modulo the disk size plus 64 sectors) and length (LE16)
//   then the image, or what the target writes.
// A VDI is read at the chosen offsets; a VMDK is reopened with the size its
// header gives, takes a write at its tail and is closed (tables and header
// written back) and reopened once more. Every transfer must stay within its
// buffer and give its count or -1. Reads of a VDI stay within the disk and,
// where the image's own block map says so, give zeros (a block not
// allocated, or data past the end of the file) or the file's bytes.
//
// Images the target writes (bit 2), from a model of the disk's bytes:
// - VDI: disk size (LE32 at byte 2, modulo 1 MiB, in whole sectors, plus
//   one sector), block size
//   512 << (byte 6 modulo 8), then a byte per block (cycled) whose bit 0
//   allocates it; the data area holds the allocated blocks in reverse
//   order; bit 3 of byte 0 cuts the file in the last block of the data
//   area. The whole disk read back in pieces of 512 × (1 + byte 1 modulo 8)
//   + 61 × (byte 1 / 8) bytes must equal the model, the last partial block
//   included, and bytes never stored read as zeros.
// - VMDK: fsize (LE32 at byte 1, modulo 1 MiB, plus 1), bit 3 of byte 0
//   deflate level 1 (else 0), bit 4 leaves the image unfinished; from byte
//   5 on, 5 bytes per step (at most 32): gap (LE16), length (LE16, plus 1;
//   times 16 when bit 0 of the flag byte is set) and flags (bit 1: close
//   and reopen before the step). The image is written in steps at the tail; a reopened
//   one (its fsize then its capacity in whole sectors, which a reopen must
//   give) goes on from the tail it reports (a grain boundary: the partial
//   grain is written again). Unless left unfinished the rest up to fsize is
//   written. The file is then decoded here (header, grain directory and
//   tables, deflated grains) and must give the model's bytes, the last
//   partial grain included, and zeros where nothing was written.
// The replay's reach check (fuzz_replay_done) asks that the seeds reach
// each of these read-backs.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "libblock/bd_drivers.h"
#include "libblock/c_seek.h"

namespace {

enum reach {
    R_VDI_HOSTILE_READ,
    R_VDI_HOSTILE_ZEROS,
    R_VDI_WRITTEN,
    R_VDI_WRITTEN_CUT,
    R_VMDK_WRITTEN,
    R_VMDK_REOPENED,
    R_VMDK_UNFINISHED,
    R_COUNT
};
const char* const kReachNames[R_COUNT] = {
    "hostile VDI read as its block map says", "hostile VDI block read as zeros", "written VDI read back",
    "written VDI cut in a block read back",   "written VMDK decoded",            "written VMDK reopened and decoded",
    "unfinished VMDK decoded"};
unsigned g_reached[R_COUNT];

[[noreturn]] void broke(const char* what) {
    fprintf(stderr, "vdisk_fuzz: %s\n", what);
    abort();
}

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint64_t le64(const uint8_t* p) { return le32(p) | static_cast<uint64_t>(le32(p + 4)) << 32; }
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put64(uint8_t* p, uint64_t v) {
    put32(p, static_cast<uint32_t>(v));
    put32(p + 4, static_cast<uint32_t>(v >> 32));
}

// ---- VDI ------------------------------------------------------------------------------

constexpr uint32_t kVdiSignature = 0xBEDA107F;
constexpr uint32_t kVdiFree = 0xFFFFFFFF;

// The byte at disk position p of a VDI file as its header and block map
// say: 1 with *v set from the file (zero past its end), 2 with *v zero for
// a block not allocated, or 0 when the image does not say (block map entry
// not in the file, block beyond the map, no block size).
int vdi_byte(const uint8_t* img, size_t n, uint64_t p, uint8_t* v) {
    const uint64_t map = le32(img + 340), data = le32(img + 344);
    const uint32_t bs = le32(img + 376), blocks = le32(img + 384);
    if (!bs || p / bs >= blocks) return 0;
    const uint64_t b = p / bs, at = map + 4 * b;
    if (at + 4 > n) return 0;
    const uint32_t e = le32(img + at);
    if (e == kVdiFree) {
        *v = 0;
        return 2;
    }
    const uint64_t off = data + static_cast<uint64_t>(e) * bs + (p - b * bs);
    *v = off < n ? img[off] : 0;  // past the end of the file: zeros
    return 1;
}

void vdi_pass(const std::string& path, const uint8_t* list, size_t nreads, const uint8_t* img, size_t n) {
    pl_err_t err = {};
    bd_dev* dev = bd_open2s(path.c_str(), BDEV | RO, nullptr, &err);
    if (!dev) return;
    const uint64_t size = bd_size(dev);
    if (n < 512 || le32(img + 64) != kVdiSignature || size != le64(img + 368))
        broke("a VDI opened with another size than its header gives");
    const uint64_t sectors = size / 512 + 64;
    for (size_t i = 0; i < nreads; ++i, list += 6) {
        const uint64_t off = le32(list) % sectors * 512;
        const uint16_t len = le16(list + 4);
        std::vector<uint8_t> buf(len);
        const int r = bd_pread(dev, buf.data(), len, off);
        fuzz_check_count(r, len);
        if (r < 0) continue;
        const uint64_t within = off >= size ? 0 : std::min<uint64_t>(len, size - off);
        if (static_cast<uint64_t>(r) > within) broke("a VDI read went past the end of the disk");
        bool zeros = false;
        for (int k = 0; k < r; ++k) {
            uint8_t v = 0;
            const int says = vdi_byte(img, n, off + k, &v);
            if (says && buf[k] != v) broke("a VDI read gave other bytes than the image's block map names");
            zeros = zeros || says == 2;
        }
        if (r > 0) g_reached[zeros ? R_VDI_HOSTILE_ZEROS : R_VDI_HOSTILE_READ]++;
    }
    bd_close(dev);
}

// Reads the whole device in pieces of the given length (the last one cut at
// the end: the layer reads a fixed-size device in whole sectors and fails a
// read across its end) and compares it with the model; a read at the end
// gives no bytes.
void read_back(bd_dev* dev, const std::vector<uint8_t>& model, uint32_t piece, const char* what) {
    if (bd_size(dev) != model.size()) broke(what);
    std::vector<uint8_t> buf(piece);
    for (uint64_t off = 0; off < model.size(); off += piece) {
        const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(piece, model.size() - off));
        const int r = bd_pread(dev, buf.data(), want, off);
        if (r != static_cast<int>(want) || memcmp(buf.data(), model.data() + off, want) != 0) {
            size_t k = 0;
            while (k < want && buf[k] == model[off + k]) ++k;
            fprintf(stderr, "vdisk_fuzz: at %llu (piece of %u): got %d, first difference at %zu [%s]\n",
                    static_cast<unsigned long long>(off), want, r, k, pl_err_msg(&dev->err));
            broke(what);
        }
    }
    if (bd_pread(dev, buf.data(), piece, model.size()) > 0) broke("a read at the end of the disk gave bytes");
}

void vdi_written(const std::string& path, uint8_t opt, uint32_t piece, const uint8_t* in, size_t n) {
    if (n < 6) return;
    // Whole sectors: the block layer reads a VDI (a fixed-size device) in
    // sectors, and a last partial sector is a short read it refuses.
    const uint64_t size = (le32(in) % (1u << 20) / 512 + 1) * 512;
    const uint32_t bs = 512u << (in[4] % 8);
    const uint32_t blocks = static_cast<uint32_t>((size + bs - 1) / bs);
    const uint8_t* pick = in + 5;
    const size_t npick = n - 5;
    std::vector<uint8_t> model(size, 0);
    std::vector<uint32_t> map(blocks, kVdiFree);
    uint32_t stored = 0;
    for (uint32_t b = 0; b < blocks; ++b)
        if (pick[b % npick] & 1) map[b] = stored++;
    // The data area in reverse order: the last allocated block first.
    for (uint32_t b = 0; b < blocks; ++b)
        if (map[b] != kVdiFree) map[b] = stored - 1 - map[b];
    const uint64_t map_off = 512, data_off = (512 + 4ull * blocks + 511) / 512 * 512;
    std::vector<uint8_t> file(data_off + static_cast<uint64_t>(stored) * bs, 0);
    uint8_t* h = file.data();
    put32(h + 64, kVdiSignature);
    put32(h + 340, static_cast<uint32_t>(map_off));
    put32(h + 344, static_cast<uint32_t>(data_off));
    put64(h + 368, size);
    put32(h + 376, bs);
    put32(h + 384, blocks);
    put32(h + 388, stored);
    for (uint32_t b = 0; b < blocks; ++b) {
        put32(h + map_off + 4 * b, map[b]);
        if (map[b] == kVdiFree) continue;
        uint8_t* blk = h + data_off + static_cast<uint64_t>(map[b]) * bs;
        for (uint32_t k = 0; k < bs; ++k) blk[k] = static_cast<uint8_t>(pick[(b + k) % npick] ^ (k >> 8) ^ b);
        const uint64_t start = static_cast<uint64_t>(b) * bs;
        memcpy(model.data() + start, blk, std::min<uint64_t>(bs, size - start));
    }
    size_t len = file.size();
    const bool cut = (opt & 8) && stored;
    if (cut) {
        // The file ends inside the last block of the data area, whose
        // missing bytes read as zeros.
        const uint64_t slot = stored - 1;
        len = static_cast<size_t>(data_off + slot * bs + bs / 3);
        for (uint32_t b = 0; b < blocks; ++b) {
            if (map[b] != slot) continue;
            const uint64_t start = static_cast<uint64_t>(b) * bs;
            for (uint64_t k = bs / 3; k < bs && start + k < size; ++k) model[start + k] = 0;
        }
    }
    fuzz_put_file(path, file.data(), len);
    pl_err_t err = {};
    bd_dev* dev = bd_open2s(path.c_str(), BDEV | RO, nullptr, &err);
    if (!dev) broke("a VDI the target wrote does not open");
    read_back(dev, model, piece, "a VDI the target wrote does not read back as written");
    // The back end's read that starts 100 bytes before the end gives those
    // 100 bytes.
    if (size > 100) {
        std::vector<uint8_t> buf(4096);
        if (dev->drv->bdrv_read(dev, dev->handle, size - 100, buf.data(), 4096) != 100 ||
            memcmp(buf.data(), model.data() + size - 100, 100))
            broke("a VDI read across the end of the disk is wrong");
    }
    bd_close(dev);
    g_reached[cut ? R_VDI_WRITTEN_CUT : R_VDI_WRITTEN]++;
}

// ---- VMDK -----------------------------------------------------------------------------

void vmdk_pass(const std::string& path, const uint8_t* img, size_t size, uint8_t opt) {
    if (size < 20) return;
    const uint64_t capacity = le64(img + 12);
    if (!capacity || capacity > (1ull << 40)) return;
    const std::string url = path + "?fsize=" + std::to_string(capacity * 512);
    for (int round = 0; round < 2; ++round) {
        pl_err_t err = {};
        bd_dev* dev = bd_open2s(url.c_str(), BDEV | RW, nullptr, &err);
        if (!dev) return;
        const uint64_t tail = dev->drv->bdrv_size(dev, dev->handle);
        std::vector<uint8_t> buf((opt & 2) ? 70000 : 3000);
        for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
        const int n = dev->drv->bdrv_write(dev, dev->handle, tail, buf.data(), static_cast<uint32_t>(buf.size()));
        fuzz_check_count(n, static_cast<uint32_t>(buf.size()));
        bd_close(dev);
    }
}

// The logical bytes of a VMDK file as its header, grain directory, grain
// tables and grain markers give them (fsize bytes); empty when the file is
// not a well-formed streamOptimized image of that size.
std::vector<uint8_t> vmdk_decode(const std::vector<uint8_t>& f, uint64_t fsize) {
    auto fail = [](const char* what) -> std::vector<uint8_t> {
        fprintf(stderr, "vdisk_fuzz: VMDK written: %s\n", what);
        broke("a VMDK the target wrote does not decode");
    };
    if (f.size() < 512) return fail("no header");
    const uint8_t* h = f.data();
    const uint32_t magic = le32(h);
    if (magic != 0x564D444B && magic != 0x766D646B) return fail("magic");
    const uint64_t capacity = le64(h + 12), grain = le64(h + 20), gd = le64(h + 56);
    const uint32_t entries = le32(h + 44);
    if (capacity != (fsize + 511) / 512 || grain != 128 || entries != 512) return fail("header fields");
    const uint64_t gbytes = grain * 512, grains = (capacity + grain - 1) / grain;
    std::vector<uint8_t> out(fsize, 0);
    std::vector<uint8_t> g(gbytes);
    for (uint64_t i = 0; i < grains; ++i) {
        const uint64_t gde = gd * 512 + 4 * (i / entries);
        if (gde + 4 > f.size()) return fail("grain directory past the file");
        const uint64_t gte = static_cast<uint64_t>(le32(h + gde)) * 512 + 4 * (i % entries);
        if (gte + 4 > f.size()) return fail("grain table past the file");
        const uint64_t at = static_cast<uint64_t>(le32(h + gte)) * 512;
        if (!at) continue;  // never stored: zeros
        if (at + 12 > f.size()) return fail("grain marker past the file");
        if (le64(h + at) != i * grain) return fail("grain marker LBA");
        const uint32_t zlen = le32(h + at + 8);
        if (at + 12 + zlen > f.size()) return fail("grain data past the file");
        uLongf glen = static_cast<uLongf>(gbytes);
        if (uncompress(g.data(), &glen, h + at + 12, zlen) != Z_OK) return fail("grain does not inflate");
        const uint64_t start = i * gbytes, want = std::min<uint64_t>(gbytes, capacity * 512 - start);
        if (glen != want) return fail("grain length");
        memcpy(out.data() + start, g.data(), std::min<uint64_t>(glen, fsize - start));
    }
    return out;
}

std::vector<uint8_t> read_file(const std::string& path) {
    std::vector<uint8_t> out;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return out;
    uint8_t buf[65536];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.insert(out.end(), buf, buf + n);
    fclose(f);
    return out;
}

// Steps of a written VMDK: each may write up to 1 MiB and reopen the image.
constexpr size_t kMaxSteps = 32;

void vmdk_written(const std::string& path, uint8_t opt, const uint8_t* in, size_t n) {
    if (n < 4) return;
    uint64_t fsize = le32(in) % (1u << 20) + 1;
    auto url_of = [&] { return path + "?fsize=" + std::to_string(fsize) + ((opt & 8) ? "&pack_level=1" : ""); };
    std::string url = url_of();
    std::vector<uint8_t> model(fsize, 0);
    fuzz_put_file(path, nullptr, 0);  // an empty file: a new image
    pl_err_t err = {};
    bd_dev* dev = bd_open2s(url.c_str(), BDEV | RW, nullptr, &err);
    if (!dev) {
        fprintf(stderr, "vdisk_fuzz: %s\n", pl_err_msg(&err));
        broke("a new VMDK does not open");
    }
    uint64_t tail = 0;
    bool reopened = false;
    static std::vector<uint8_t> buf;  // kept from input to input: no page faults on every write
    auto write = [&](uint64_t off, uint64_t len) {
        if (buf.size() < len) buf.resize(len);
        for (uint64_t k = 0; k < len; ++k) buf[k] = static_cast<uint8_t>((off + k) * 31 + ((off + k) >> 11));
        const int r = dev->drv->bdrv_write(dev, dev->handle, off, buf.data(), static_cast<uint32_t>(len));
        const uint64_t take = off >= fsize ? 0 : std::min(len, fsize - off);
        if (r < 0 || static_cast<uint64_t>(r) != take) {
            fprintf(stderr, "vdisk_fuzz: write of %llu at %llu (fsize %llu) gave %d: %s\n",
                    static_cast<unsigned long long>(len), static_cast<unsigned long long>(off),
                    static_cast<unsigned long long>(fsize), r, pl_err_msg(&dev->err));
            broke("a VMDK write at the tail did not take its bytes");
        }
        memcpy(model.data() + std::min(off, fsize), buf.data(), take);
        if (take) tail = off + take;
    };
    for (size_t at = 4; at + 5 <= n && at < 4 + 5 * kMaxSteps && tail < fsize; at += 5) {
        const uint8_t flags = in[at + 4];
        if (flags & 2) {
            bd_close(dev);
            // An image reopens with its capacity in bytes (whole sectors).
            fsize = (fsize + 511) / 512 * 512;
            model.resize(fsize, 0);
            url = url_of();
            dev = bd_open2s(url.c_str(), BDEV | RW, nullptr, &err);
            if (!dev) {
                fprintf(stderr, "vdisk_fuzz: %s (tail %llu)\n", pl_err_msg(&err),
                        static_cast<unsigned long long>(tail));
                broke("an unfinished VMDK does not open again");
            }
            const uint64_t back = dev->drv->bdrv_size(dev, dev->handle);
            if (back > tail || back % 65536)
                broke("a reopened VMDK's tail is not a grain boundary at or before the last");
            // The partial grain was dropped: its bytes are written again.
            std::fill(model.begin() + static_cast<std::ptrdiff_t>(back), model.end(), 0);
            tail = back;
            reopened = true;
        }
        const uint64_t len = (le16(in + at + 2) + 1ull) * ((flags & 1) ? 16 : 1);
        write(std::min(tail + le16(in + at), fsize), len);
    }
    const bool unfinished = (opt & 0x10) && tail < fsize;
    if (!unfinished && tail < fsize) write(tail, fsize - tail);
    bd_close(dev);
    if (unfinished) {
        // Only whole grains are kept: the partial one is dropped at close.
        std::fill(model.begin() + static_cast<std::ptrdiff_t>(tail / 65536 * 65536), model.end(), 0);
    }
    const std::vector<uint8_t> file = read_file(path);
    const std::vector<uint8_t> got = vmdk_decode(file, fsize);
    if (le32(file.data()) != (unfinished ? 0x766D646Bu : 0x564D444Bu))
        broke("a VMDK's magic does not say whether it is finished");
    if (got != model) broke("a VMDK the target wrote does not decode to the bytes written");
    g_reached[unfinished ? R_VMDK_UNFINISHED : reopened ? R_VMDK_REOPENED : R_VMDK_WRITTEN]++;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_small_streams();
    static const bool started = (bd_drivers_init(nullptr), bdrv_qemu_set_tool(""), true);  // no qemu-nbd: the own readers
    (void)started;
    if (size < 2 || size > (1u << 20)) return 0;
    const uint8_t opt = data[0];
    const std::string path = fuzz_temp_path("vdisk", (opt & 1) ? ".vmdk" : ".vdi");
    if (opt & 4) {
        if (opt & 1)
            vmdk_written(path, opt, data + 1, size - 1);
        else
            vdi_written(path, opt, 512 * (1 + data[1] % 8) + (data[1] >> 3) * 61, data + 2, size - 2);
        remove(path.c_str());
        return 0;
    }
    const size_t nreads = std::min<size_t>(data[1] % 17, (size - 2) / 6);
    const uint8_t* list = data + 2;
    const size_t at = 2 + 6 * nreads;
    fuzz_put_file(path, data + at, size - at);
    if (opt & 1)
        vmdk_pass(path, data + at, size - at, opt);
    else
        vdi_pass(path, list, nreads, data + at, size - at);
    remove(path.c_str());
    return 0;
}

extern "C" int fuzz_replay_done() { return fuzz_report_unreached("vdisk_fuzz", g_reached, kReachNames, R_COUNT); }
