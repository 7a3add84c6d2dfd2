// VDI images and VMDK images reopened for resuming, opened as block devices
// (bd_open2s) from files in memory (/dev/shm when there):
//   byte 0      bit 0: VMDK (else VDI); bit 1: the VMDK pass writes across a
//               grain boundary
//   byte 1      the number of reads (VDI, at most 16)
//   then a read list, 6 bytes per read: offset (LE32, in 512-byte units,
//   taken modulo the disk size plus 64 sectors) and length (LE16)
//   then the image.
// A VDI is read at the chosen offsets; a VMDK is reopened with the size its
// header gives, takes a write at its tail and is closed (tables and header
// written back) and reopened once more. Every transfer must stay within its
// buffer and give its count or -1.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "libblock/bd_drivers.h"
#include "libblock/c_seek.h"

namespace {

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint64_t le64(const uint8_t* p) { return le32(p) | static_cast<uint64_t>(le32(p + 4)) << 32; }


void vdi_pass(const std::string& path, const uint8_t* list, size_t nreads) {
    pl_err_t err = {};
    bd_dev* dev = bd_open2s(path.c_str(), BDEV | RO, nullptr, &err);
    if (!dev) return;
    const uint64_t sectors = bd_size(dev) / 512 + 64;
    for (size_t i = 0; i < nreads; ++i, list += 6) {
        const uint64_t off = le32(list) % sectors * 512;
        const uint16_t len = le16(list + 4);
        std::vector<uint8_t> buf(len);
        fuzz_check_count(bd_pread(dev, buf.data(), len, off), len);
    }
    bd_close(dev);
}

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_quiet_log();
    static const bool started = (bd_drivers_init(nullptr), true);
    (void)started;
    if (size < 2 || size > (1u << 20)) return 0;
    const uint8_t opt = data[0];
    const size_t nreads = std::min<size_t>(data[1] % 17, (size - 2) / 6);
    const uint8_t* list = data + 2;
    const size_t at = 2 + 6 * nreads;
    const std::string path = fuzz_temp_path("vdisk", (opt & 1) ? ".vmdk" : ".vdi");
    fuzz_put_file(path, data + at, size - at);
    if (opt & 1)
        vmdk_pass(path, data + at, size - at, opt);
    else
        vdi_pass(path, list, nreads);
    remove(path.c_str());
    return 0;
}
