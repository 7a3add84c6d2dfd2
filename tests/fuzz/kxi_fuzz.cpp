// kxi images over memory disks: ".kxi" descriptions and write-cache files
// opened through the block layer, read and written, then opened again
// read-only and read whole. Only the file, memory-disk and kxi drivers are
// registered, and a check keeps every local path in the scratch directory
// (which is also the cache directory), so a description reaches nothing
// else. Input:
//   byte 0      bit 0: a description (else a "wcache" URL); bit 1: opened
//               for writing; bits 2-3: the memory disk's size (64 KiB,
//               96 KiB, 1.5 MiB, 4 KiB); bit 4: wcache_read=1; bit 5:
//               wcache_max_size=64K; bit 6: the cache is "memory"
//   byte 1      the number of transfers (up to 16)
//   bytes 2-3   the length L of the description text (LE16)
//   then        6 bytes per transfer: kind (bit 0 write, bit 1 at any byte
//               offset, bit 2 sync afterwards), offset (LE32, bytes, or
//               sectors of 512 unless bit 1), length (sectors of 512, 1-16)
//   then        L bytes of description text ("d.kxi"; "@m" stands for a
//               memory disk of 64 KiB, "@k" for a size-only one, each at
//               the end of its line or before a closing quote: a text that
//               names memory disks otherwise, whose sizes could reach most
//               of the machine's memory, is passed over), then the rest as
//               the cache file "c.cache".
// Over a "wcache" URL, what a write reports done must read back the same
// while the image is open.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "libblock/bd_drivers.h"
#include "libblock/bd_file.h"
#include "libblock/bd_ioctl.h"
#include "libblock/bd_kmem.h"
#include "libblock/bd_mem.h"
#include "libblock/c_seek.h"
#include "libpal/string/str_path.h"

namespace {

constexpr uint64_t kSizes[] = {64 << 10, 96 << 10, 3 << 19, 4 << 10};
constexpr size_t kMaxOps = 16;

const bd_driver_entry kDrivers[] = {
    {.init = bdrv_file_init, .exit = bdrv_file_exit},
    {.init = bdrv_mem_init, .exit = bdrv_mem_exit},
    {.init = bdrv_kmem_init},
    {.init = bdrv_kxi_init},
};

void remove_scratch();

const std::string& scratch() {
    static const std::string dir = [] {
        std::string d = fuzz_make_scratch("kxi");
        setenv("KX_CACHE", d.c_str(), 1);
        bd_set_driver_list(kDrivers, std::size(kDrivers));
        bd_init(nullptr);
        return d;
    }();
    // Registered once the text exists, so that it runs before the text goes.
    static const bool removed_at_exit = atexit(remove_scratch) == 0;
    (void)removed_at_exit;
    return dir;
}

void remove_scratch() { fuzz_remove_tree(scratch()); }

// Local paths stay in the scratch directory; names to be made get their
// directories, as a session's check makes them.
int keep_inside(void*, const char* path, os_file_flag_t flags, char* use, os_file_flag_t* add, void**,
                pl_err_t* errp) {
    char norm[PL_PATH_MAX];
    const std::string& root = scratch();
    if (!path_normalize_imp(norm, sizeof norm, path) || strncmp(norm, root.c_str(), root.size()) != 0 ||
        norm[root.size()] != '/') {
        PL_ERR_SET(errp, -10, "outside");
        return -1;
    }
    if (flags & CREAT) {
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(norm).parent_path(), ec);
    }
    snprintf(use, PL_PATH_MAX, "%s", norm);
    *add = 0;
    return 0;
}

// Every driver: the images here lie on memory disks whose sizes this
// target chooses.
int any_driver(void*, const bd_driver*, uint8_t, const char*, os_file_flag_t, pl_err_t*) { return 0; }

const bd_path_check_t kCheck = {.check = keep_inside, .driver = any_driver};

constexpr const char* kMemDisk = "dev://umem_disk/?size=65536";
constexpr const char* kSizeOnly = "net://kmem_disk/?size=65536";

// The description text with its marks expanded, or "" when it could name a
// memory disk of another size.
std::string expand_marks(const std::string& text) {
    std::string lower = text;
    for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (lower.find("mem_disk") != std::string::npos) return "";
    const std::string out = fuzz_expand(text, {{'m', kMemDisk}, {'k', kSizeOnly}});
    for (const std::string url : {kMemDisk, kSizeOnly}) {
        for (size_t at = out.find(url); at != std::string::npos; at = out.find(url, at + url.size())) {
            const size_t end = at + url.size();
            if (end < out.size() && out[end] != '\n' && out[end] != '\r' && out[end] != '"') return "";
        }
    }
    return out;
}

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

void put_file(const std::string& path, const uint8_t* data, size_t n) {
    if (FILE* f = fopen(path.c_str(), "wb")) {
        if (n) fwrite(data, 1, n, f);
        fclose(f);
    }
}

struct op {
    uint8_t kind;
    uint32_t off;
    uint32_t len;
};

// strict: what a write reports done must read back the same (images over
// one memory disk; a description may alias one file as two members).
void run_ops(bd_dev* dev, const std::vector<op>& ops, bool strict) {
    const uint64_t size = bd_size(dev);
    std::vector<uint8_t> buf, back;
    for (const op& o : ops) {
        const uint64_t off = (o.kind & 2) ? o.off % (size + 1024) : uint64_t{o.off % 8192} * 512;
        buf.assign(o.len, static_cast<uint8_t>(o.off ^ o.kind));
        if (o.kind & 1) {
            const int n = bd_pwrite(dev, buf.data(), o.len, off);
            if (n > 0 && strict) {
                back.assign(static_cast<size_t>(n), 0);
                std::vector<uint8_t> want(static_cast<size_t>(n), static_cast<uint8_t>(o.off ^ o.kind));
                if (bd_pread(dev, back.data(), static_cast<uint32_t>(n), off) == n && back != want) abort();
            }
        } else {
            bd_pread(dev, buf.data(), o.len, off);
        }
        if (o.kind & 4) bd_fsync(dev);
    }
}

void read_all(bd_dev* dev) {
    const uint64_t size = std::min<uint64_t>(bd_size(dev), 4 << 20);
    std::vector<uint8_t> buf(64 << 10);
    for (uint64_t at = 0; at < size; at += buf.size())
        if (bd_pread(dev, buf.data(), static_cast<uint32_t>(std::min<uint64_t>(buf.size(), size - at)), at) < 0) break;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_quiet_log();
    const std::string& dir = scratch();
    if (size < 4 || size > (4u << 20)) return 0;
    const uint8_t mode = data[0];
    const size_t nops = std::min<size_t>(data[1], kMaxOps);
    const size_t desc_len = data[2] | data[3] << 8;
    size_t at = 4;
    std::vector<op> ops;
    for (size_t i = 0; i < nops && at + 6 <= size; ++i, at += 6)
        ops.push_back({data[at], le32(data + at + 1), (data[at + 5] % 16 + 1) * 512u});
    const size_t n = std::min(desc_len, size - at);
    const std::string text = expand_marks(std::string(reinterpret_cast<const char*>(data + at), n));
    if (n && text.empty()) return 0;
    at += n;
    fuzz_remove_tree(dir);
    mkdir(dir.c_str(), 0700);
    const std::string desc = dir + "/d.kxi";
    put_file(desc, reinterpret_cast<const uint8_t*>(text.data()), text.size());
    put_file(dir + "/c.cache", data + at, size - at);

    const uint64_t dev_size = kSizes[(mode >> 2) & 3];
    std::string path;
    if (mode & 1) {
        path = desc;
    } else {
        path = "dev://umem_disk/?size=" + std::to_string(dev_size) + "&wcache=" +
               ((mode & 0x40) ? "memory" : "c.cache");
        if (mode & 0x10) path += "&wcache_read=1";
        if (mode & 0x20) path += "&wcache_max_size=64K";
    }
    const os_file_flag_t flags = BDEV | ((mode & 2) ? RW : RO);
    pl_err_t err = {};
    if (bd_dev* dev = bd_open3s(path.c_str(), flags, nullptr, &kCheck, &err)) {
        run_ops(dev, ops, !(mode & 1));
        bd_close(dev);
    }
    if (bd_dev* dev = bd_open3s(path.c_str(), BDEV | RO, nullptr, &kCheck, &err)) {
        read_all(dev);
        bd_close(dev);
    }
    return 0;
}
