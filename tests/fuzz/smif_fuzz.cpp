// Forensic and virtual-disk images (Expert Witness, VMDK, VHD, VHDX, QCOW,
// split raw) opened as block devices through the image-library adapters
// (bd_open3s, "smif" back end) from files in a scratch directory, then read
// at chosen offsets:
//   byte 0      the format: 0 E01, 1 VMDK, 2 VHD, 3 VHDX, 4 QCOW2, 5 split
//               raw (taken modulo 6); it names the files (kFormats)
//   byte 1      the number of reads (at most 8)
//   byte 2      the number of files (1 + the byte modulo the format's names)
//   then a read list, 6 bytes per read: offset (LE32; bit 31: counted back
//   from 4096 bytes past the end) and length (LE16)
//   then each file: its length (LE32, at most 64 MiB), the number of its
//   extents (LE16) and each extent: offset (LE32), length (LE16) and its
//   bytes; the rest of the file reads as zeros (images are mostly holes).
// The open's path check records every local path the back end judges.
// After each input:
//   - every judged path and every descriptor the open left lies in the
//     scratch directory; a failed open and a close leave no descriptor open
//   - an opened device has a valid sector size and a size within off64_t
//   - a read gives its count or -1, never more than asked, never past the
//     sector that holds the device's end, and bytes past the end read as
//     zeros; the first read repeated gives the same bytes (or fails)
// The replay of the seeds (fuzz_replay_done) checks that every format was
// opened and read through the adapter and that a broken image was refused.
#include <dirent.h>
#include <fcntl.h>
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
#include "libblock/c_seek.h"

// The libraries' own leaks, not ours: Debian's libewf (20140813) keeps the
// chunk buffers of a read image after its close, and libvhdi drops a
// metadata table entry when a VHDX's metadata table is damaged (its open
// fails; the file handle itself is freed).
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libewf_chunk_data_initialize\nleak:libvhdi_metadata_table_entry_initialize\n";
}

namespace {

struct format {
    const char* name;
    std::vector<const char*> files;  // the first is the one opened
};

const format kFormats[] = {
    {"ewf", {"img.E01", "img.E02"}},
    {"vmdk", {"img.vmdk", "img-flat.vmdk", "img-s001.vmdk"}},
    {"vhd", {"img.vhd"}},
    {"vhdx", {"img.vhdx"}},
    {"qcow", {"img.qcow2"}},
    {"smraw", {"img.001", "img.002", "img.003"}},
};
constexpr size_t kFormatCount = sizeof kFormats / sizeof kFormats[0];
constexpr uint32_t kMaxFile = 64u << 20;

struct reach {
    unsigned opened = 0, read = 0, refused = 0;
};
reach g_reach[kFormatCount];


[[noreturn]] void broke(const char* what, const std::string& detail = "") {
    fprintf(stderr, "smif_fuzz: %s %s\n", what, detail.c_str());
    abort();
}

const std::string& scratch() { return fuzz_real_scratch("smif"); }

const fuzz_scratch kScratch = {"smif_fuzz", scratch, true};
bool in_scratch(const std::string& path) { return fuzz_in_scratch(kScratch, path); }

const bd_path_check_t kCheck = {.check = fuzz_judge_scratch, .arg = const_cast<fuzz_scratch*>(&kScratch)};

// Writes one file of the input; false when the input ends too early.
bool put_file(const std::string& path, const uint8_t*& p, const uint8_t* end) {
    if (end - p < 6) return false;
    const uint32_t length = std::min(fuzz_le32(p), kMaxFile);
    const uint16_t extents = fuzz_le16(p + 4);
    p += 6;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) abort();
    for (uint16_t i = 0; i < extents && end - p >= 6; ++i) {
        const uint32_t off = fuzz_le32(p);
        const size_t len = std::min<size_t>(fuzz_le16(p + 4), static_cast<size_t>(end - p - 6));
        p += 6;
        if (off < length) {
            const size_t keep = std::min<size_t>(len, length - off);
            if (pwrite(fd, p, keep, off) != static_cast<ssize_t>(keep)) abort();
        }
        p += len;
    }
    if (ftruncate(fd, length) != 0) abort();
    close(fd);
    return true;
}

void run(size_t fi, const std::vector<fuzz_read_op>& ops) {
    const std::string path = scratch() + "/" + kFormats[fi].files[0];
    const std::set<int> before = fuzz_open_fds();
    pl_err_t err = {};
    bd_dev* dev = bd_open3s(path.c_str(), BDEV | RO, nullptr, &kCheck, &err);
    if (!dev) {
        if (fuzz_open_fds() != before) broke("a failed open left a descriptor open");
        if (err.eno == -1) ++g_reach[fi].refused;  // refused by the library
        return;
    }
    for (const int fd : fuzz_open_fds())
        if (!before.count(fd) && !in_scratch(fuzz_fd_target(fd)))
            broke("the open holds a descriptor outside the image's directory:", fuzz_fd_target(fd));
    if (strcmp(bd_driver_name(dev), "smif") != 0) broke("not opened by the adapter:", bd_driver_name(dev));
    ++g_reach[fi].opened;
    if (!bd_is_valid_sector_size(dev->sector_size)) broke("sector size", std::to_string(dev->sector_size));
    const uint64_t size = bd_size(dev);
    if (size > static_cast<uint64_t>(INT64_MAX)) broke("size beyond off64_t:", std::to_string(size));
    os_file_info_t info = {};
    if (bd_get_info(dev, &info) != 0 || info.type != BD_KIND_BDEV || info.size != size)
        broke("file information gives kind", std::to_string(info.type) + " size " + std::to_string(info.size));
    const uint32_t ss = static_cast<uint32_t>(dev->sector_size);
    for (size_t i = 0; i < ops.size(); ++i) {
        const std::vector<uint8_t> got = fuzz_checked_read("smif_fuzz", dev, size, ss, ops[i]);
        if (!got.empty()) ++g_reach[fi].read;
        if (i != 0 || got.empty()) continue;
        // A library may fail the same read later (libewf does for a chunk
        // it found damaged); when it gives bytes, they are the same.
        const std::vector<uint8_t> again = fuzz_checked_read("smif_fuzz", dev, size, ss, ops[0]);
        if (!again.empty() && again != got) broke("the same read gave other bytes");
    }
    bd_close(dev);
    if (fuzz_open_fds() != before) broke("a closed image left a descriptor open");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_quiet_log();
    static const bool started = [] {
        bd_drivers_init(nullptr);
        bdrv_qemu_set_tool("");  // no qemu-nbd takes these names: the adapter does
        return true;
    }();
    (void)started;
    if (size < 3 || size > (4u << 20)) return 0;
    const size_t fi = data[0] % kFormatCount;
    const format& f = kFormats[fi];
    const size_t nreads = data[1] % 9;
    const size_t nfiles = 1 + data[2] % f.files.size();
    const uint8_t* p = data + 3;
    const uint8_t* const end = data + size;
    std::vector<fuzz_read_op> ops;
    for (size_t i = 0; i < nreads && end - p >= 6; ++i, p += 6) ops.push_back({fuzz_le32(p), fuzz_le16(p + 4)});
    for (const format& g : kFormats)
        for (const char* name : g.files) remove((scratch() + "/" + name).c_str());
    for (size_t i = 0; i < nfiles; ++i)
        if (!put_file(scratch() + "/" + f.files[i], p, end)) break;
    run(fi, ops);
    return 0;
}

// After the seeds: every format was opened and read through the adapter,
// and a broken image was refused by its library.
extern "C" int fuzz_replay_done() {
    int missing = 0, refused = 0;
    for (size_t i = 0; i < kFormatCount; ++i) {
        refused += g_reach[i].refused != 0;
        if (g_reach[i].opened && g_reach[i].read) continue;
        fprintf(stderr, "smif_fuzz: %s opened %u times, read %u times\n", kFormats[i].name, g_reach[i].opened,
                g_reach[i].read);
        missing = 1;
    }
    if (!refused) {
        fprintf(stderr, "smif_fuzz: no broken image was refused\n");
        missing = 1;
    }
    return missing;
}
