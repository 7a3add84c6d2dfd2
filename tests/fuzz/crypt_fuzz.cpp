// Encrypted devices ("alg" and "key" of the open, AES-256-XTS sectors)
// over an image file in a scratch directory, opened as block devices
// (bd_open3s) with hostile parameters:
//   byte 0      bit 0 writable; bit 1 block-device transfers (BDEV);
//               bit 2 the parameter text is taken as it is (else
//               "alg=aes&key=" and a valid key come first)
//   byte 1      the number of transfers (at most 8)
//   bytes 2-3   the image size (LE16, in 512-byte sectors, the low 11 bits)
//   then the transfers, 7 bytes each: bit 0 of the first a write, offset
//   (LE32; bit 31: counted back from 4096 bytes past the end), length (LE16)
//   then the parameter text up to a newline ("?" is put before it), then
//   the image's first bytes
// After each input:
//   - every path judged and every descriptor the open left lies in the
//     scratch directory; a failed open leaves none, has a code and a
//     message, and the message never holds the key text; a close leaves
//     none
//   - on an opened device: reads never pass the sector of its end (beyond
//     the end they read as zeros); what a write put reads back the same
//     through the device, and a second open with the same parameters reads
//     the same bytes as the first
// The replay of the seeds (fuzz_replay_done) checks that encrypted devices
// were opened, read and written back, and that a bad key and an unknown
// algorithm were refused.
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
#include "libpal/string/url_query.h"

namespace {

enum { R_OPENED, R_READ, R_WRITTEN, R_BAD_KEY, R_BAD_ALG, R_COUNT };
const char* const kReachNames[R_COUNT] = {"encrypted device opened", "read", "written and read back",
                                          "bad key refused", "unknown algorithm refused"};
unsigned g_reach[R_COUNT];
constexpr const char* kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

[[noreturn]] void broke(const char* what, const std::string& detail = "") {
    fprintf(stderr, "crypt_fuzz: %s %s\n", what, detail.c_str());
    abort();
}

const std::string& scratch() { return fuzz_real_scratch("crypt"); }

const fuzz_scratch kScratch = {"crypt_fuzz", scratch, false};
bool in_scratch(const std::string& path) { return fuzz_in_scratch(kScratch, path); }

const bd_path_check_t kCheck = {.check = fuzz_judge_scratch, .arg = const_cast<fuzz_scratch*>(&kScratch)};


struct xfer {
    bool write;
    fuzz_read_op op;
};

uint64_t place(const fuzz_read_op& op, uint64_t size) {
    uint64_t off = op.off & 0x7FFFFFFF;
    if (op.off & 0x80000000) off = size + 4096 > off % 8192 ? size + 4096 - off % 8192 : 0;
    return off;
}

void run(const std::string& text, os_file_flag_t flags, const std::vector<xfer>& ops) {
    const std::set<int> before = fuzz_open_fds();
    pl_err_t err = {};
    bd_dev* dev = bd_open3s(text.c_str(), flags, nullptr, &kCheck, &err);
    char key[256] = "";
    url_get_query(text.c_str(), "key", "", key, sizeof key);
    if (!dev) {
        if (fuzz_open_fds() != before) broke("a failed open left a descriptor open");
        if (err.eno == 0 || !err.emsg[0]) broke("a failed open without a code or a message:", text);
        if (strlen(key) >= 6 && strstr(err.emsg, key)) broke("the message shows the key:", err.emsg);
        if (strstr(err.emsg, "invalid encryption key")) ++g_reach[R_BAD_KEY];
        if (strstr(err.emsg, "Unsupported encryption algorithm")) ++g_reach[R_BAD_ALG];
        return;
    }
    for (const int fd : fuzz_open_fds())
        if (!before.count(fd) && !in_scratch(fuzz_fd_target(fd)))
            broke("the open holds a descriptor outside the scratch directory:", fuzz_fd_target(fd));
    if (dev->cipher) ++g_reach[R_OPENED];
    const uint32_t ss = static_cast<uint32_t>(dev->sector_size);
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> reads;
    uint64_t written_end = 0;
    for (const xfer& x : ops) {
        // A non-empty file keeps its size at the open as the device's size,
        // while writes past it make the file longer.
        const uint64_t size = std::max(bd_size(dev), written_end);
        const uint64_t off = place(x.op, size);
        if (!x.write) {
            std::vector<uint8_t> got = fuzz_checked_read("crypt_fuzz", dev, size, ss, x.op);
            if (got.empty()) continue;
            ++g_reach[R_READ];
            reads.emplace_back(off, std::move(got));
            continue;
        }
        std::vector<uint8_t> buf(x.op.len);
        for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<uint8_t>(i * 7 + x.op.off);
        const std::vector<uint8_t> meant = buf;  // the write may encrypt its buffer in place
        const int n = bd_pwrite(dev, buf.data(), x.op.len, off);
        fuzz_check_count(n, x.op.len);
        reads.clear();  // what was read before may be overwritten
        if (n <= 0) continue;
        if (dev->kind == BD_KIND_FILE) written_end = std::max(written_end, off + static_cast<uint64_t>(n));
        std::vector<uint8_t> back(static_cast<size_t>(n));
        const int m = bd_pread(dev, back.data(), static_cast<uint32_t>(n), off);
        if (m != n || memcmp(back.data(), meant.data(), static_cast<size_t>(n)) != 0)
            broke("a write does not read back at", std::to_string(off) + "+" + std::to_string(n));
        if (dev->cipher) ++g_reach[R_WRITTEN];
    }
    bd_close(dev);
    if (fuzz_open_fds() != before) broke("a closed device left a descriptor open");
    if (reads.empty()) return;
    // The same parameters open the same device: the bytes read again agree.
    dev = bd_open3s(text.c_str(), (flags & ~(WO | RW | CREAT | TRUNC)) | RO, nullptr, &kCheck, &err);
    if (!dev) return;
    for (const auto& [off, bytes] : reads) {
        std::vector<uint8_t> again(bytes.size());
        const int n = bd_pread(dev, again.data(), static_cast<uint32_t>(bytes.size()), off);
        if (n == static_cast<int>(bytes.size()) && again != bytes) broke("a second open reads other bytes at", std::to_string(off));
    }
    bd_close(dev);
    if (fuzz_open_fds() != before) broke("a closed device left a descriptor open");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_quiet_log();
    static const bool started = [] {
        bd_drivers_init(nullptr);
        fuzz_cap_file_size(64u << 20);
        return true;
    }();
    (void)started;
    if (size < 4 || size > (1u << 20)) return 0;
    os_file_flag_t flags = (data[0] & 1) ? RW : RO;
    if (data[0] & 2) flags |= BDEV;
    const size_t nops = data[1] % 9;
    const uint64_t image = uint64_t{fuzz_le16(data + 2) & 0x7FFu} * 512;  // at most 1 MiB
    const uint8_t* p = data + 4;
    const uint8_t* const end = data + size;
    std::vector<xfer> ops;
    for (size_t i = 0; i < nops && end - p >= 7; ++i, p += 7) ops.push_back({(p[0] & 1) != 0, {fuzz_le32(p + 1), fuzz_le16(p + 5)}});
    const uint8_t* nl = static_cast<const uint8_t*>(memchr(p, '\n', static_cast<size_t>(end - p)));
    const uint8_t* stop = nl ? nl : end;
    const std::string params = std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(stop - p)).c_str();
    p = nl ? nl + 1 : end;
    const std::string path = scratch() + "/disk.img";
    fuzz_put_file(path, p, std::min<size_t>(static_cast<size_t>(end - p), image));
    if (truncate(path.c_str(), static_cast<off_t>(image)) != 0) abort();
    std::string text = path + "?" + ((data[0] & 4) ? params : "alg=aes&key=" + std::string(kKey) + "&" + params);
    if (text.size() < 4000) run(text, flags, ops);
    return 0;
}

extern "C" int fuzz_replay_done() { return fuzz_report_unreached("crypt_fuzz", g_reach, kReachNames, R_COUNT); }
