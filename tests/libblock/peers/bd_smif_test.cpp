// The smif back end against images made once for the suite by qemu-img
// (VMDK monolithicSparse and twoGbMaxExtentSparse, VHD, VHDX, QCOW2 compat
// 0.10 and 1.1), ewfacquire (E01 in four segments) and split (.001), each
// compared with the raw source; Expert Witness images it writes are judged
// by ewfverify, ewfinfo and ewfexport; a stub adapter shows what the back
// end asks of a library.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "libblock/bd_drivers.h"
#include "libblock/bd_ioctl.h"
#include "libblock/bd_smif2.h"
#include "libblock/peers/peer_util.h"
#include "libpal/basic/verr.h"
#include "libpal/hash/pl_md5.h"
#include "libpal/hash/pl_sha1.h"
#include "libpal/memory/mem_acct.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_hex.h"
#include "support/log_capture.h"
#include "support/text_oracle.h"

// Debian's libewf (20140813) keeps the chunk buffers of a read image after
// its close: the library's leak, not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libewf_chunk_data_initialize\n"; }

namespace {

using namespace text_oracle;

constexpr size_t kSize = 3u << 20;

std::string hex(const uint8_t* d, size_t n) {
    std::string s(2 * n + 1, '\0');
    s.resize(static_cast<size_t>(str_bin_encode_hex(d, static_cast<ssize_t>(n), s.data(), s.size())));
    return s;
}

// ---- a stub library: reads a fixed pattern, writes short, keeps what it is given ----

struct Stub {
    std::vector<uint32_t> read_lens;
    std::string hashes;  // "ID=value;" per stored hash value
    bool short_writes = true;
} g_stub;

smif_handle_t g_stub_handle;

int stub_init(smif_handle_t** h, smif_error_t**) {
    *h = &g_stub_handle;
    return 1;
}
int stub_free(smif_handle_t** h, smif_error_t**) {
    *h = nullptr;
    return 1;
}
int stub_open(smif_handle_t*, const char*, int, smif_error_t**) { return 1; }
int stub_open_list(smif_handle_t*, char* const[], int, int, smif_error_t**) { return 1; }
int stub_glob(const char* name, size_t, uint8_t, char*** names, int* count, smif_error_t**) {
    static char* one[1];
    one[0] = const_cast<char*>(name);
    *names = one;
    *count = 1;
    return 1;
}
int stub_glob_free(char**, int, smif_error_t**) { return 1; }
int stub_close(smif_handle_t*, smif_error_t**) { return 0; }
int stub_size(smif_handle_t*, uint64_t* out, smif_error_t**) {
    *out = 1u << 20;
    return 1;
}
ssize_t stub_read(smif_handle_t*, void* buf, size_t len, off64_t, smif_error_t**) {
    g_stub.read_lens.push_back(static_cast<uint32_t>(len));
    memset(buf, 's', len);
    return static_cast<ssize_t>(len);
}
ssize_t stub_write(smif_handle_t*, const void*, size_t len, off64_t, smif_error_t**) {
    return static_cast<ssize_t>(g_stub.short_writes ? len / 2 : len);
}
int stub_set_hash(smif_handle_t*, const uint8_t* id, size_t id_len, const uint8_t* v, size_t len, smif_error_t**) {
    g_stub.hashes += std::string(reinterpret_cast<const char*>(id), id_len) + "=" +
                     std::string(reinterpret_cast<const char*>(v), len) + ";";
    return 1;
}
const char* stub_version() { return "stub"; }

// Expert Witness writing (type 3) under "*.s01"; a read-only image under
// "*.qcow3". Later slots are scanned first, so these names reach the stubs.
constexpr smif_lib kStubEwf = {
    .type_id = SMIF_EWF, .name = "stubewf", .patterns = "*.s01", .get_version = stub_version,
    .initialize = stub_init, .free = stub_free, .glob_format = stub_glob, .glob_free = stub_glob_free,
    .open_list = stub_open_list, .close = stub_close, .get_media_size = stub_size,
    .read_buffer_at_offset = stub_read, .write_buffer_at_offset = stub_write, .set_utf8_hash_value = stub_set_hash,
};
constexpr smif_lib kStubRead = {
    .type_id = SMIF_QCOW, .name = "stubread", .patterns = "*.qcow3", .get_version = stub_version,
    .initialize = stub_init, .free = stub_free, .open = stub_open, .close = stub_close,
    .get_media_size = stub_size, .read_buffer_at_offset = stub_read,
};

// ---- path rules that record what they judge and refuse one name ----

struct Judge {
    std::vector<std::string> seen;
    std::string refuse;
};

int judge(void* arg, const char* path, os_file_flag_t, char* use, os_file_flag_t*, void**, pl_err_t* errp) {
    auto* j = static_cast<Judge*>(arg);
    j->seen.push_back(path);
    if (!j->refuse.empty() && std::string(path).find(j->refuse) != std::string::npos) {
        PL_ERR_SET(errp, VERR_ACCESS_DENIED, "refused [%s]", path);
        return -1;
    }
    return str_safecopy(use, PL_PATH_MAX, path) == 0 ? 0 : -1;
}

class SmifImages : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        bd_drivers_init(nullptr);
        bdrv_qemu_set_tool("");  // no qemu-nbd takes these names: the image libraries do
        smif_register(&kStubEwf);
        smif_register(&kStubRead);
        d_ = new TempDir();
        raw_ = random_bytes(kSize, 102);
        write_file(p("raw.img"), raw_);
        const std::string q = "qemu-img convert -f raw '" + p("raw.img") + "' ";
        tools_ok_ = run_status(q + "-O vmdk -o subformat=monolithicSparse '" + p("mono.vmdk") + "'") == 0 &&
                    run_status(q + "-O vmdk -o subformat=twoGbMaxExtentSparse '" + p("two.vmdk") + "'") == 0 &&
                    run_status(q + "-O vpc -o force_size=on '" + p("img.vhd") + "'") == 0 &&
                    run_status(q + "-O vhdx '" + p("img.vhdx") + "'") == 0 &&
                    run_status(q + "-O qcow2 -o compat=0.10 '" + p("v2.qcow2") + "'") == 0 &&
                    run_status(q + "-O qcow2 -o compat=1.1 '" + p("v3.qcow2") + "'") == 0 &&
                    run_status("split -b 1M --numeric-suffixes=1 -a 3 '" + p("raw.img") + "' '" + p("part.") + "'") ==
                        0 &&
                    run_status("ewfacquire -u -q -t '" + p("ACQ") + "' -S 1MiB '" + p("raw.img") + "' >/dev/null") == 0;
    }
    static void TearDownTestSuite() {
        delete d_;
        bd_exit();
    }

    static std::string p(const std::string& name) { return (d_->path() / name).string(); }

    static bd_dev* open(const std::string& path, os_file_flag_t flags, pl_err_t* err,
                        const bd_path_check_t* check = nullptr) {
        *err = {};
        return bd_open3s(path.c_str(), flags | BDEV, nullptr, check, err);
    }

    static void expect_equal_to_raw(bd_dev* dev, const std::string& name) {
        ASSERT_EQ(bd_size(dev), kSize) << name;
        std::string all;
        for (uint64_t off = 0; off < kSize; off += 1 << 18) all += dev_read(dev, off, 1 << 18);
        EXPECT_TRUE(all == raw_) << name << " differs from the source";
        EXPECT_EQ(dev_read(dev, 1000, 3000), raw_.substr(1000, 3000)) << name;
        EXPECT_EQ(dev_read(dev, kSize - 10, 10), raw_.substr(kSize - 10)) << name;
    }

    static inline TempDir* d_ = nullptr;
    static inline std::string raw_;
    static inline bool tools_ok_ = false;
};

// Every fixture reads back equal to its source, through the adapter its
// name picks.
TEST_F(SmifImages, EveryFormatReadsBackEqual) {
    ASSERT_TRUE(tools_ok_);
    for (const char* name : {"mono.vmdk", "two.vmdk", "img.vhd", "img.vhdx", "v2.qcow2", "v3.qcow2", "part.001",
                             "ACQ.E01"}) {
        pl_err_t err;
        bd_dev* dev = open(p(name), RO, &err);
        ASSERT_NE(dev, nullptr) << name << ": " << err.emsg;
        EXPECT_STREQ(bd_driver_name(dev), "smif") << name;
        expect_equal_to_raw(dev, name);
        os_file_info_t info;
        ASSERT_EQ(bd_ioctl(dev, BD_IOCTL_GET_INFO, &info, sizeof info), 0);
        EXPECT_EQ(info.type, BD_KIND_BDEV);
        EXPECT_EQ(bd_close(dev), 0);
    }
}

// Each segment of an E01 set and each extent of a VMDK passes the path
// rules before the library opens it; a refused one refuses the open.
TEST_F(SmifImages, SegmentsAndExtentsPassThePathRules) {
    ASSERT_TRUE(tools_ok_);
    struct Case {
        const char* name;
        const char* part;  // a name the rules must see besides the image's own
    } cases[] = {{"ACQ.E01", "ACQ.E04"}, {"two.vmdk", "two-s001.vmdk"}, {"part.001", "part.003"}};
    for (const Case& c : cases) {
        Judge j;
        const bd_path_check_t check = {.check = judge, .arg = &j};
        pl_err_t err;
        bd_dev* dev = open(p(c.name), RO, &err, &check);
        ASSERT_NE(dev, nullptr) << c.name << ": " << err.emsg;
        bd_close(dev);
        bool seen = false;
        for (const std::string& s : j.seen) seen |= s == p(c.part);
        EXPECT_TRUE(seen) << c.name << " did not show " << c.part;
        j.refuse = c.part;
        EXPECT_EQ(open(p(c.name), RO, &err, &check), nullptr) << c.name;
        EXPECT_EQ(err.eno, VERR_ACCESS_DENIED) << c.name << ": " << err.emsg;
    }
}

// Path rules as a session applies them: each judged file is held open
// (O_PATH) and the library is handed "/proc/self/fd/N", which reaches that
// file whatever its name becomes; a VMDK descriptor keeps its name (the
// library finds its extents beside it). Here each name is swapped for
// another file right after it is judged: what is read is what was judged.
TEST_F(SmifImages, LibrariesOpenTheJudgedFiles) {
    ASSERT_TRUE(tools_ok_);
    struct Held {
        std::string swap_dir;  // names judged in it are swapped for junk at once
        int swapped = 0;
    };
    bd_path_check_t check;
    Held held;
    check.arg = &held;
    check.check = [](void* arg, const char* path, os_file_flag_t, char* use, os_file_flag_t* add, void** keep,
                     pl_err_t* errp) {
        auto* h = static_cast<Held*>(arg);
        const int fd = ::open(path, O_PATH | O_CLOEXEC);
        if (fd < 0) {
            PL_ERR_SET(errp, VERR_FILE_NOT_FOUND, "[%s]", path);
            return -1;
        }
        snprintf(use, PL_PATH_MAX, "/proc/self/fd/%d", fd);
        *add = 0;
        *keep = reinterpret_cast<void*>(static_cast<intptr_t>(fd));
        if (strncmp(path, h->swap_dir.c_str(), h->swap_dir.size()) == 0) {
            const std::string p = path;
            if (rename(path, (p + ".judged").c_str()) == 0) {
                write_file(p, std::string(1 << 20, 'J'));
                ++h->swapped;
            }
        }
        return 0;
    };
    check.done = [](void*, void* keep) { close(static_cast<int>(reinterpret_cast<intptr_t>(keep))); };
    for (const char* name : {"img.vhd", "img.vhdx", "v3.qcow2", "part.001", "ACQ.E01"}) {
        SCOPED_TRACE(name);
        const std::string dir = p(std::string("held_") + name);
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        const std::string base = std::string(name).substr(0, std::string(name).find('.'));
        ASSERT_EQ(run_status("cp '" + d_->path().string() + "/" + base + "'.* '" + dir + "/'"), 0);
        held.swap_dir = dir + "/";
        held.swapped = 0;
        pl_err_t err;
        bd_dev* dev = open(dir + "/" + name, RO, &err, &check);
        ASSERT_NE(dev, nullptr) << err.emsg;
        EXPECT_GE(held.swapped, 1);
        expect_equal_to_raw(dev, name);
        EXPECT_EQ(bd_close(dev), 0);
    }
}

// Opens refused by flags or name, and images a hostile source made: each
// fails with a code and a message, never a crash.
TEST_F(SmifImages, RefusedAndBrokenImages) {
    ASSERT_TRUE(tools_ok_);
    pl_err_t err;
    EXPECT_EQ(open(p("img.vhd"), RW, &err), nullptr);
    EXPECT_STREQ(err.emsg, "Only read-only operations are supported");
    EXPECT_EQ(err.eno, VERR_GENERAL);
    EXPECT_EQ(open(p("ACQ.E01"), RW, &err), nullptr);
    EXPECT_STREQ(err.emsg, "Only supports creating and writing files");
    EXPECT_EQ(open(p("new.E01"), RW | CREAT | APPEND, &err), nullptr);
    EXPECT_STREQ(err.emsg, "This format does not support resume");
    const std::string garbage = random_bytes(65536, 7);
    const std::string vmdk_head = read_file(p("mono.vmdk")).substr(0, 4096);
    const std::string qcow_head = read_file(p("v3.qcow2")).substr(0, 70000);
    const std::string vhdx_head = read_file(p("img.vhdx")).substr(0, 1 << 20);
    const std::string ewf_head = read_file(p("ACQ.E01")).substr(0, 3000);
    const std::pair<const char*, std::string> broken[] = {
        {"g.vmdk", garbage}, {"g.vhd", garbage}, {"g.vhdx", garbage}, {"g.qcow2", garbage}, {"g.E01", garbage},
        {"g.001", ""},       {"t.vmdk", vmdk_head}, {"t.qcow2", qcow_head}, {"t.vhdx", vhdx_head}, {"t.E01", ewf_head},
        {"missing.vhd", ""}, {"missing.001", ""}, {"missing.E01", ""},
    };
    // A missing file is refused without a handle of the library left behind
    // (the leak check of the run sees one).
    for (const auto& [name, bytes] : broken) {
        if (strncmp(name, "missing.", 8) != 0) write_file(p(name), bytes);
        bd_dev* dev = open(p(name), RO, &err);
        if (!dev) {
            EXPECT_NE(err.eno, 0) << name;
            EXPECT_NE(err.emsg[0], '\0') << name;
            continue;
        }
        // A cut image may open: its reads end in data or an error.
        std::string buf(65536, '\0');
        for (uint64_t off = 0; off < bd_size(dev) && off < (4u << 20); off += buf.size())
            if (bd_pread(dev, buf.data(), static_cast<uint32_t>(buf.size()), off) < 0) break;
        bd_close(dev);
    }
}

// An E01 set whose chunks a flipped byte damaged: ewfverify names the
// sectors whose checksum fails and ends in FAILURE; a read that touches
// those sectors is refused with the device I/O code naming the same
// sectors, never answered with the damaged bytes; reads elsewhere, and the
// undamaged set, serve the source.
TEST_F(SmifImages, ChunksFailingTheirChecksumAreErrorsNotData) {
    ASSERT_TRUE(tools_ok_);
    const std::string dir = p("damaged");
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(run_status("cp '" + p("ACQ") + "'.E0* '" + dir + "/'"), 0);
    // The flipped bytes: raw offsets, each in its own 32 KiB chunk (and
    // segment), found in the segment files by the bytes around them.
    struct Flip {
        uint64_t off;
        uint64_t first, last;  // the chunk's sectors
    } flips[] = {{40000, 64, 127}, {(2u << 20) + 5, 4096, 4159}};
    for (const Flip& f : flips) {
        bool done = false;
        for (const char* seg : {"ACQ.E01", "ACQ.E02", "ACQ.E03", "ACQ.E04"}) {
            std::string bytes = read_file(dir + "/" + seg);
            const size_t at = bytes.find(raw_.substr(f.off, 64));
            if (at == std::string::npos) continue;
            bytes[at] = static_cast<char>(bytes[at] ^ 1);
            write_file(dir + "/" + seg, bytes);
            done = true;
            break;
        }
        ASSERT_TRUE(done) << "raw offset " << f.off << " not found stored plainly";
    }
    std::string out;
    EXPECT_NE(run_status("ewfverify -q '" + dir + "/ACQ.E01' 2>&1", {}, &out), 0) << out;
    EXPECT_NE(out.find("ewfverify: FAILURE"), std::string::npos) << out;
    for (const Flip& f : flips) {
        const std::string sectors = std::to_string(f.first) + " - " + std::to_string(f.last);
        EXPECT_NE(out.find("at sector(s): " + sectors), std::string::npos) << out;
    }
    pl_err_t err;
    bd_dev* dev = open(dir + "/ACQ.E01", RO, &err);
    ASSERT_NE(dev, nullptr) << err.emsg;
    for (const Flip& f : flips) {
        SCOPED_TRACE(f.off);
        // The damaged chunk itself, a read that ends in it and one across
        // its end: each refused, also when read again (the library keeps
        // the chunk it read).
        const uint64_t start = f.first * 512, end = (f.last + 1) * 512;
        const std::pair<uint64_t, uint32_t> reads[] = {
            {start, 32768}, {start - 4096, 8192}, {end - 512, 65536}, {start, 32768}};
        for (const auto& [off, len] : reads) {
            std::string buf(len, '\0');
            EXPECT_EQ(bd_pread(dev, buf.data(), len, off), -1) << off;
            EXPECT_EQ(bd_errno(dev), VERR_DEV_IO_ERROR);
            const std::string msg = bd_errstr(dev);
            EXPECT_NE(msg.find("sectors " + std::to_string(f.first) + " - " + std::to_string(f.last)),
                      std::string::npos) << msg;
            EXPECT_NE(msg.find("fail their checksum"), std::string::npos) << msg;
        }
        // Bytes on either side of the chunk are the source's.
        EXPECT_EQ(dev_read(dev, start - 4096, 4096), raw_.substr(start - 4096, 4096));
        EXPECT_EQ(dev_read(dev, end, 4096), raw_.substr(end, 4096));
    }
    // Read whole, the image fails exactly where ewfverify says it does.
    std::vector<uint64_t> failed;
    std::string buf(32768, '\0');
    for (uint64_t off = 0; off < kSize; off += buf.size())
        if (bd_pread(dev, buf.data(), static_cast<uint32_t>(buf.size()), off) < 0) failed.push_back(off / 512);
    EXPECT_EQ(failed, (std::vector<uint64_t>{flips[0].first, flips[1].first}));
    EXPECT_EQ(bd_close(dev), 0);
    // The untouched set reads whole, as ewfverify finds it.
    EXPECT_EQ(run_status("ewfverify -q '" + p("ACQ.E01") + "' >/dev/null 2>&1"), 0);
    dev = open(p("ACQ.E01"), RO, &err);
    ASSERT_NE(dev, nullptr) << err.emsg;
    expect_equal_to_raw(dev, "ACQ.E01");
    EXPECT_EQ(bd_close(dev), 0);
}

// A VMDK descriptor whose extent names a directory is refused before the
// library opens its extents (it would copy as many bytes of the extent's
// last name as the directory part is long, past the end of a short one);
// the same extent named plainly beside the descriptor opens.
// A read of an Expert Witness image whose memory the caller's bound
// refuses is answered -8, before libewf is touched: libewf keeps a chunk
// whose buffer it was refused and serves that chunk no more (it reads as
// damaged, or fails). Once she has room, the same read gives the image's
// bytes.
TEST_F(SmifImages, ReadRefusedForMemoryIsARefusalAndLeavesTheImageWhole) {
    ASSERT_TRUE(tools_ok_);
    mem_acct_t* user = mem_acct_of("smif-read-user");
    ASSERT_NE(user, nullptr);
    pl_err_t err;
    std::string buf(1 << 18, '\0');
    const mem_acct_scope work(user);
    bd_dev* dev = open(p("ACQ.E01"), RO, &err);
    ASSERT_NE(dev, nullptr) << err.emsg;
    mem_acct_set_bound(user, mem_acct_held(user) + 1);
    const int n = bd_pread(dev, buf.data(), static_cast<uint32_t>(buf.size()), 4096);
    const int eno = bd_errno(dev);
    mem_acct_set_bound(user, 0);
    EXPECT_EQ(n, -1);
    EXPECT_EQ(eno, VERR_NO_MEMORY) << bd_errstr(dev);
    EXPECT_EQ(dev_read(dev, 4096, 1 << 18), raw_.substr(4096, 1 << 18));
    EXPECT_EQ(dev_read(dev, 0, 1 << 18), raw_.substr(0, 1 << 18));
    EXPECT_EQ(bd_close(dev), 0);
}

// Memory refused inside the library during an open: libewf says so in its
// own words ("unable to create sessions array."), and the open is answered
// -8, the shortage it is. Each allocation of the opening thread is refused
// in turn (the allocator's test hook), n = 1, 2, ... until the open goes
// through, which reads the image; a refusal that an open survives changes
// nothing, and no refused open answers anything but -8.
namespace open_refusal {

thread_local bool t_opening = false;
thread_local long t_left = 0;       // allocations still let through, then one refused
thread_local bool t_refused = false;  // the one was refused

bool refuse(size_t) {
    if (!t_opening || t_left-- != 0) return false;
    t_refused = true;
    return true;
}

}  // namespace open_refusal

TEST_F(SmifImages, AnOpenRefusedMemoryInsideTheLibraryIsAShortage) {
    ASSERT_TRUE(tools_ok_);
    std::map<int, std::string> codes;  // the codes of the refused opens, with a message of each
    bool done = false;
    long n = 0;
    const std::string image = p("ACQ.E01");  // the test's own blocks are made before any refusal
    for (; !done && n < 100000; ++n) {
        pl_err_t err;
        open_refusal::t_left = n;
        open_refusal::t_refused = false;
        mem_acct_set_refuser(open_refusal::refuse);
        open_refusal::t_opening = true;
        bd_dev* dev = open(image, RO, &err);
        open_refusal::t_opening = false;
        mem_acct_set_refuser(nullptr);
        done = dev && !open_refusal::t_refused;
        if (!dev) codes.emplace(err.eno, err.emsg);
        if (done) expect_equal_to_raw(dev, "ACQ.E01");
        if (dev) {
            EXPECT_EQ(bd_close(dev), 0) << "n=" << n;
        }
    }
    ASSERT_TRUE(done) << "still refused after " << n << " allocations";
    EXPECT_GT(n, 10) << "the open asked for no memory of its own";
    EXPECT_FALSE(codes.empty());
    for (const auto& [code, text] : codes) EXPECT_EQ(code, VERR_NO_MEMORY) << text;
}

TEST_F(SmifImages, ExtentNamesWithADirectoryAreRefused) {
    ASSERT_TRUE(tools_ok_);
    ASSERT_EQ(mkdir(p("sub").c_str(), 0755), 0);
    write_file(p("x-flat.vmdk"), std::string(65536, 'x'));
    write_file(p("sub/x-flat.vmdk"), std::string(65536, 'x'));
    struct Case {
        const char* extent;
        bool opens;
    } cases[] = {{"x-flat.vmdk", true}, {"sub/x-flat.vmdk", false}, {"a-rather-long-directory/x", false},
                 {"../x-flat.vmdk", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extent);
        write_file(p("flat.vmdk"), std::string("# Disk DescriptorFile\nversion=1\nCID=fffffffe\nparentCID=ffffffff\n"
                                               "createType=\"monolithicFlat\"\n\n# Extent description\nRW 128 FLAT \"") +
                                       c.extent + "\" 0\n\n# The Disk Data Base\n#DDB\n\nddb.virtualHWVersion = \"4\"\n");
        pl_err_t err;
        bd_dev* dev = open(p("flat.vmdk"), RO, &err);
        EXPECT_EQ(dev != nullptr, c.opens) << err.emsg;
        if (dev) {
            std::string buf(512, '\0');
            EXPECT_EQ(bd_pread(dev, buf.data(), 512, 0), 512);
            EXPECT_EQ(buf, std::string(512, 'x'));
            bd_close(dev);
            continue;
        }
        EXPECT_EQ(err.eno, VERR_INVALID_FILE_DATA);
        EXPECT_EQ(std::string(err.emsg), "extent [" + std::string(c.extent) + "] of [" + p("flat.vmdk") +
                                             "] names a directory, refused");
    }
}

// The library opens a VMDK descriptor and its extents by name: a name that
// is a link (which it would follow) is refused; the same files by their own
// names open.
TEST_F(SmifImages, VmdkNamesThatAreLinksAreRefused) {
    write_file(p("l-flat.vmdk"), std::string(65536, 'l'));
    ASSERT_EQ(symlink(p("l-flat.vmdk").c_str(), p("l-link.vmdk").c_str()), 0);
    const auto descriptor = [](const std::string& extent) {
        return "# Disk DescriptorFile\nversion=1\nCID=fffffffe\nparentCID=ffffffff\ncreateType=\"monolithicFlat\"\n\n"
               "# Extent description\nRW 128 FLAT \"" + extent + "\" 0\n\n# The Disk Data Base\n#DDB\n\n"
               "ddb.virtualHWVersion = \"4\"\n";
    };
    write_file(p("l.vmdk"), descriptor("l-flat.vmdk"));
    write_file(p("lx.vmdk"), descriptor("l-link.vmdk"));
    ASSERT_EQ(symlink(p("l.vmdk").c_str(), p("ld.vmdk").c_str()), 0);
    struct Case {
        const char* name;
        std::string refusal;  // empty: it opens
    } cases[] = {
        {"l.vmdk", ""},
        {"lx.vmdk", "extent [l-link.vmdk] of [" + p("lx.vmdk") + "] is a link or was replaced, refused"},
        {"ld.vmdk", "[" + p("ld.vmdk") + "] is a link, refused: the image is read by its name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pl_err_t err;
        bd_dev* dev = open(p(c.name), RO, &err);
        EXPECT_EQ(dev != nullptr, c.refusal.empty()) << err.emsg;
        if (!dev) {
            EXPECT_EQ(err.eno, VERR_INVALID_FILE_DATA);
            EXPECT_EQ(std::string(err.emsg), c.refusal);
            continue;
        }
        EXPECT_EQ(dev_read(dev, 0, 512), std::string(512, 'l'));
        bd_close(dev);
    }
}

// An E01 written through the back end: the named file is replaced, the
// library gets the base name, the case fields and the MD5 and SHA1 of the
// bytes written are stored, and ewfverify, ewfinfo and ewfexport agree.
TEST_F(SmifImages, WritesExpertWitnessImages) {
    write_file(p("case1.e01"), "stale");
    const std::string data = raw_.substr(0, (1u << 20) + 1000);  // ends inside a sector
    pl_err_t err;
    bd_dev* dev = open("file://" + p("case1.e01") +
                           "?case_number=C-51&evidence_number=E7&description=disk%20one&examiner=Ann"
                           "&ewf_notes=n1&acquiry_os_ver=linux&acquiry_soft_ver=kxsd",
                       RW | CREAT, &err);
    ASSERT_NE(dev, nullptr) << err.emsg;
    os_file_info_t info;
    ASSERT_EQ(bd_ioctl(dev, BD_IOCTL_GET_INFO, &info, sizeof info), 0);
    EXPECT_EQ(info.type, BD_KIND_FILE);
    std::string chunk;
    for (size_t off = 0; off < data.size(); off += 65536) {
        chunk = data.substr(off, 65536);
        ASSERT_EQ(bd_pwrite(dev, chunk.data(), static_cast<uint32_t>(chunk.size()), off),
                  static_cast<int>(chunk.size()))
            << bd_errstr(dev);
    }
    // Only the tail can be written: the digests follow the bytes in order.
    EXPECT_EQ(bd_pwrite(dev, chunk.data(), 512, 0), -1);
    EXPECT_EQ(bd_errno(dev), VERR_INVALID_PARAMETER);
    EXPECT_EQ(bd_close(dev), 0);
    EXPECT_FALSE(std::filesystem::exists(p("case1.e01")));  // the stale file went; the library named its own
    std::string out;
    EXPECT_EQ(run_status("ewfverify -q '" + p("case1.E01") + "' 2>&1", {}, &out), 0) << out;
    EXPECT_NE(out.find("SUCCESS"), std::string::npos) << out;
    EXPECT_EQ(run_status("ewfinfo '" + p("case1.E01") + "' 2>&1", {}, &out), 0) << out;
    // The library keeps whole sectors: the last one is completed with zeros.
    const std::string stored = data + std::string(512 - data.size() % 512, '\0');
    uint8_t md5[PL_MD5_DIGEST_SIZE], sha1[PL_SHA1_DIGEST_SIZE];
    pl_md5(stored.data(), stored.size(), md5);
    pl_sha1(stored.data(), stored.size(), sha1);
    for (const std::string& want : {std::string("C-51"), std::string("E7"), std::string("disk one"), std::string("Ann"),
                                    std::string("n1"), std::string("linux"), std::string("kxsd"), hex(md5, sizeof md5)})
        EXPECT_NE(out.find(want), std::string::npos) << want << " not in:\n" << out;
    // Written as EnCase 6, whose files keep the SHA1 beside the MD5 (the
    // tools' columns are compared with each run of blanks as one).
    const auto has = [](const std::string& text, const std::string& want) {
        std::string flat;
        for (const char ch : text)
            if (!(ch == ' ' || ch == '\t') || flat.empty() || flat.back() != ' ') flat += ch == '\t' ? ' ' : ch;
        return flat.find(want) != std::string::npos;
    };
    EXPECT_TRUE(has(out, "File format: EnCase 6")) << out;
    EXPECT_TRUE(has(out, "SHA1: " + hex(sha1, sizeof sha1))) << out;
    // ewfverify checks both stored digests against the data.
    EXPECT_EQ(run_status("ewfverify -q -d sha1 '" + p("case1.E01") + "' 2>&1", {}, &out), 0) << out;
    for (const std::string& want : {"MD5 hash stored in file: " + hex(md5, sizeof md5),
                                    "MD5 hash calculated over data: " + hex(md5, sizeof md5),
                                    "SHA1 hash stored in file: " + hex(sha1, sizeof sha1),
                                    "SHA1 hash calculated over data: " + hex(sha1, sizeof sha1),
                                    std::string("ewfverify: SUCCESS")})
        EXPECT_TRUE(has(out, want)) << want << " not in:\n" << out;
    EXPECT_EQ(run_status("ewfexport -q -u -f raw -t '" + p("export") + "' '" + p("case1.E01") + "' >/dev/null 2>&1"), 0);
    EXPECT_TRUE(read_file(p("export.raw")) == stored);
    // Read back through the back end as well.
    dev = open(p("case1.E01"), RO, &err);
    ASSERT_NE(dev, nullptr) << err.emsg;
    EXPECT_EQ(bd_size(dev), stored.size());
    EXPECT_EQ(dev_read(dev, data.size() - 700, 700), data.substr(data.size() - 700));
    bd_close(dev);
}

// A name that holds a URL's login (a client's text with the "//" squeezed,
// or directories so named) is shown masked by every failure the back end
// and the libraries report: in the device's message and in the log.
TEST_F(SmifImages, FailuresShowNamesWithoutTheirPasswords) {
    ASSERT_TRUE(tools_ok_);
    const std::string secret = "Sq7Zk2Pw";
    const std::string dir = p("kxp:/u:" + secret + "@h");
    ASSERT_EQ(run_status("mkdir -p '" + dir + "'"), 0);
    write_file(dir + "/g.vhd", random_bytes(65536, 9));
    // qemu-nbd takes VHD images when it is there: these go to the libraries.
    const std::string tool = bdrv_qemu_tool();
    ASSERT_EQ(bdrv_qemu_set_tool(p("no-qemu-nbd").c_str()), 0);
    const struct {
        std::string path;
        os_file_flag_t flags;
    } cases[] = {
        {dir + "/missing.vhd", RO},           // the library's open names it
        {dir + "/g.vhd", RO},                 // a broken image
        {dir + "/missing.E01", RO},           // the segment look-up
        {dir + "/none/new.E01", RW | CREAT},  // the first segment cannot be made
        {"kxp:/u:" + secret + "@h/missing.vhd", RO},
        {"kxp:/u:" + secret + "@h/missing.E01", RO},
        {"KXPS:\\u:" + secret + "@h\\x.qcow2", RO},
    };
    for (const auto& c : cases) {
        LogCapture log;
        pl_err_t err;
        bd_dev* dev = open(c.path, c.flags, &err);
        EXPECT_EQ(dev, nullptr) << c.path;
        if (dev) bd_close(dev);
        EXPECT_NE(err.emsg[0], '\0') << c.path;
        EXPECT_EQ(std::string(err.emsg).find(secret), std::string::npos) << err.emsg;
        EXPECT_FALSE(log.contains(secret)) << log.text();
    }
    bdrv_qemu_set_tool(tool.c_str());
}

// A compression level above 2 is refused with the parameter named.
TEST_F(SmifImages, PackLevelAboveTwoIsRefused) {
    pl_err_t err;
    EXPECT_EQ(open("file://" + p("lv.e01") + "?pack_level=3", RW | CREAT, &err), nullptr);
    EXPECT_STREQ(err.emsg, "url param pack_level=3 invalid");
    EXPECT_EQ(err.eno, VERR_GENERAL);
}

// The digests stored cover the bytes the library reports written, in
// order, even when it writes fewer than asked.
TEST_F(SmifImages, DigestsCoverTheBytesTheLibraryWrote) {
    g_stub.hashes.clear();
    pl_err_t err;
    bd_dev* dev = open(p("stub.s01"), RW | CREAT, &err);
    ASSERT_NE(dev, nullptr) << err.emsg;
    const std::string a = random_bytes(1024, 1), b = random_bytes(1024, 2);
    EXPECT_EQ(dev->drv->bdrv_write(dev, dev->handle, 0, a.data(), 1024), 512);
    EXPECT_EQ(dev->drv->bdrv_write(dev, dev->handle, 1024, b.data(), 1024), -1);  // not at the tail (512)
    EXPECT_EQ(dev->drv->bdrv_write(dev, dev->handle, 512, b.data(), 1024), 512);
    bd_close(dev);
    const std::string written = a.substr(0, 512) + b.substr(0, 512);
    uint8_t md5[PL_MD5_DIGEST_SIZE], sha1[PL_SHA1_DIGEST_SIZE];
    pl_md5(written.data(), written.size(), md5);
    pl_sha1(written.data(), written.size(), sha1);
    EXPECT_EQ(g_stub.hashes, "MD5=" + hex(md5, sizeof md5) + ";SHA1=" + hex(sha1, sizeof sha1) + ";");
}

// A read 10 bytes before the end of a 1 MiB image asks the library for 10
// bytes; the layer's whole-sector reads see the image's bytes.
TEST_F(SmifImages, ReadsAreCutAtTheImageSize) {
    pl_err_t err;
    write_file(p("stub.qcow3"), "");
    bd_dev* dev = open(p("stub.qcow3"), RO, &err);
    ASSERT_NE(dev, nullptr) << err.emsg;
    g_stub.read_lens.clear();
    std::string buf(100, '\0');
    EXPECT_EQ(dev->drv->bdrv_read(dev, dev->handle, (1u << 20) - 10, buf.data(), 100), 10);
    EXPECT_EQ(dev->drv->bdrv_read(dev, dev->handle, 1u << 20, buf.data(), 100), 0);
    ASSERT_EQ(g_stub.read_lens.size(), 1u);
    EXPECT_EQ(g_stub.read_lens[0], 10u);
    EXPECT_EQ(dev_read(dev, (1u << 20) - 10, 10), std::string(10, 's'));
    bd_close(dev);
}

}  // namespace

namespace {

// A copy of the image with big-endian fields set: {offset, width, value}.
struct Field {
    int off;
    int width;
    uint64_t value;
};
std::string with_fields(std::string s, std::initializer_list<Field> fields) {
    for (const Field& f : fields)
        for (int i = 0; i < f.width; ++i)
            s[static_cast<size_t>(f.off + i)] = static_cast<char>(f.value >> (8 * (f.width - 1 - i)));
    return s;
}

}  // namespace

// What libqcow holds for an image (its whole first-level table, caches of
// 64 second-level tables and 128 clusters) is measured from the header
// before the library reads it and charged to the caller until the close;
// a header past what qemu allows is refused (-147) naming the field, and a
// charge past the budget is refused with its message.
TEST_F(SmifImages, QcowTablesAreMeasuredAndCharged) {
    ASSERT_TRUE(tools_ok_);
    ASSERT_EQ(run_status("qemu-img create -q -f qcow '" + p("v1.qcow") + "' 3M"), 0);
    const std::string v3 = read_file(p("v3.qcow2"));
    const uint64_t l1 = (static_cast<uint64_t>(static_cast<uint8_t>(v3[36])) << 24 |
                         static_cast<uint64_t>(static_cast<uint8_t>(v3[37])) << 16 |
                         static_cast<uint64_t>(static_cast<uint8_t>(v3[38])) << 8 | static_cast<uint8_t>(v3[39]));
    struct Case {
        std::string name;
        uint64_t held;        // charged while open
        int eno;              // of the open
        const char* field;    // named by a refusal
        uint64_t max = UINT64_MAX;
    };
    write_file(p("l1.qcow2"), with_fields(v3, {{24, 8, 1ull << 53}, {36, 4, 1u << 24}}));
    write_file(p("cb.qcow2"), with_fields(v3, {{20, 4, 22}}));
    std::string v1 = read_file(p("v1.qcow"));
    v1[32] = 17;
    write_file(p("cb.qcow"), v1);
    const Case cases[] = {
        {"v3.qcow2", l1 * 8 + 192 * 65536, 0, nullptr},
        {"v1.qcow", 2 * 8 + 64 * 4096 + 128 * 4096, 0, nullptr},
        {"l1.qcow2", 0, VERR_INVALID_FILE_HEAD, "l1_size=16777216"},
        {"cb.qcow2", 0, VERR_INVALID_FILE_HEAD, "cluster_bits=22"},
        {"cb.qcow", 0, VERR_INVALID_FILE_HEAD, "cluster_bits=17"},
        {"v3.qcow2", 0, VERR_NO_MEMORY, "over budget", 192 * 65536},
    };
    for (const Case& c : cases) {
        Budget b;
        b.max = c.max;
        const bd_path_check_t check = {.arg = &b, .driver = bd_reach_any, .mem = Budget::take, .mem_done = Budget::give};
        pl_err_t err;
        bd_dev* dev = open(p(c.name), RO, &err, &check);
        EXPECT_EQ(err.eno, c.eno) << c.name << ": " << err.emsg;
        if (c.field) {
            EXPECT_NE(strstr(err.emsg, c.field), nullptr) << c.name << ": " << err.emsg;
        }
        if (dev) {
            EXPECT_EQ(b.held, c.held) << c.name;
            if (c.name == "v3.qcow2") {
                expect_equal_to_raw(dev, c.name);
            }
            EXPECT_EQ(bd_close(dev), 0);
        }
        EXPECT_EQ(b.held, 0u) << c.name;
    }
}
