// The vdi back end against images qemu-img makes once for the suite from
// raw sources (dynamic and static VDI, and a sparse 5 GiB disk with data
// past 4 GiB), each read back equal to its source; headers patched with
// Python's struct show the faults an open refuses.
#include <gtest/gtest.h>

#include <string>

#include "libblock/bd_drivers.h"
#include "libblock/bd_ioctl.h"
#include "libblock/peers/peer_util.h"
#include "libpal/basic/verr.h"
#include "libvdi/vdi.h"
#include "support/text_oracle.h"

namespace {

using namespace text_oracle;

constexpr uint64_t kSize = 3u << 20;
constexpr uint64_t kBig = 5ull << 30;
constexpr uint64_t kFar = (9ull << 29) + 12345;  // 4.5 GiB and a bit

class VdiImages : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        bd_drivers_init(nullptr);
        bdrv_qemu_set_tool("");  // no qemu-nbd takes these names: the vdi back end does
        d_ = new TempDir();
        // Random, then a zero MiB (an unallocated block), then random.
        raw_ = random_bytes(1 << 20, 7) + std::string(1 << 20, '\0') + random_bytes(1 << 20, 8);
        write_file(p("raw.img"), raw_);
        far_ = random_bytes(70000, 9);
        const std::string q = "qemu-img convert -f raw -O vdi ";
        tools_ok_ = run_status(q + "'" + p("raw.img") + "' '" + p("dyn.vdi") + "'") == 0 &&
                    run_status(q + "-o static=on '" + p("raw.img") + "' '" + p("static.vdi") + "'") == 0 &&
                    run_status("truncate -s " + std::to_string(kBig) + " '" + p("big.img") + "'") == 0 &&
                    run_status("dd of='" + p("big.img") + "' bs=1 seek=" + std::to_string(kFar) +
                                   " conv=notrunc status=none",
                               far_) == 0 &&
                    run_status(q + "'" + p("big.img") + "' '" + p("big.vdi") + "'") == 0;
    }
    static void TearDownTestSuite() {
        delete d_;
        bd_exit();
    }

    static std::string p(const std::string& name) { return (d_->path() / name).string(); }

    static bd_dev* open(const std::string& path, os_file_flag_t flags, pl_err_t* err) {
        *err = {};
        return bd_open2s(path.c_str(), flags | BDEV, nullptr, err);
    }

    // A copy of the dynamic image with the header field at off set by the
    // struct format fmt to value.
    static std::string patched(const std::string& name, int off, const char* fmt, unsigned long long value) {
        const std::string out = p(name);
        const std::string script = "import struct,sys\nb=bytearray(open(sys.argv[1],'rb').read())\n"
                                   "struct.pack_into(sys.argv[3],b,int(sys.argv[4]),int(sys.argv[5]))\n"
                                   "open(sys.argv[2],'wb').write(b)\n";
        write_file(p("patch.py"), script);
        EXPECT_EQ(run_status("/usr/bin/python3 '" + p("patch.py") + "' '" + p("dyn.vdi") + "' '" + out + "' '" + fmt +
                             "' " + std::to_string(off) + " " + std::to_string(value)),
                  0);
        return out;
    }

    static inline TempDir* d_ = nullptr;
    static inline std::string raw_, far_;
    static inline bool tools_ok_ = false;
};

// Dynamic and static images read equal to their source in whole and in
// pieces that cross block edges, an unallocated block and the disk's end.
TEST_F(VdiImages, ReadsEqualTheSource) {
    ASSERT_TRUE(tools_ok_);
    for (const char* name : {"dyn.vdi", "static.vdi"}) {
        pl_err_t err;
        bd_dev* dev = open(p(name), RO, &err);
        ASSERT_NE(dev, nullptr) << name << ": " << err.emsg;
        EXPECT_STREQ(bd_driver_name(dev), "vdi");
        ASSERT_EQ(bd_size(dev), kSize);
        std::string all;
        for (uint64_t off = 0; off < kSize; off += 1 << 18) all += dev_read(dev, off, 1 << 18);
        EXPECT_TRUE(all == raw_) << name;
        const uint64_t edge = (2u << 20) - 5000;  // the zero block into the next
        EXPECT_EQ(dev_read(dev, edge, 10000), raw_.substr(edge, 10000)) << name;
        EXPECT_EQ(dev_read(dev, (1u << 20) - 512, 1024), raw_.substr((1u << 20) - 512, 1024)) << name;
        EXPECT_EQ(dev_read(dev, kSize - 100, 100), raw_.substr(kSize - 100)) << name;
        os_file_info_t info;
        ASSERT_EQ(bd_ioctl(dev, BD_IOCTL_GET_INFO, &info, sizeof info), 0);
        EXPECT_EQ(info.type, BD_KIND_BDEV);
        char buf[1] = {1};
        EXPECT_EQ(bd_pwrite(dev, buf, 1, 0), -1);
        EXPECT_EQ(bd_close(dev), 0);
    }
}

// Data past 4 GiB of a 5 GiB disk comes from its true offset; the rest is
// zeros.
TEST_F(VdiImages, ReadsPastFourGiB) {
    ASSERT_TRUE(tools_ok_);
    pl_err_t err;
    bd_dev* dev = open(p("big.vdi"), RO, &err);
    ASSERT_NE(dev, nullptr) << err.emsg;
    EXPECT_EQ(bd_size(dev), kBig);
    const uint64_t at = kFar / 512 * 512;
    const std::string got = dev_read(dev, at, 1 << 17);
    const std::string want = std::string(kFar - at, '\0') + far_ + std::string((1 << 17) - (kFar - at) - far_.size(), '\0');
    EXPECT_TRUE(got == want);
    EXPECT_EQ(dev_read(dev, 4ull << 30, 4096), std::string(4096, '\0'));
    bd_close(dev);
}

// Opens that are refused: not read-only, a short file, and headers that do
// not describe a readable image.
TEST_F(VdiImages, RefusedOpens) {
    ASSERT_TRUE(tools_ok_);
    pl_err_t err;
    EXPECT_EQ(open(p("dyn.vdi"), RW, &err), nullptr);
    EXPECT_NE(std::string(err.emsg).find("Only read-only open files are supported"), std::string::npos) << err.emsg;
    write_file(p("short.vdi"), std::string(300, 'v'));
    EXPECT_EQ(open(p("short.vdi"), RO, &err), nullptr);
    EXPECT_EQ(err.eno, VERR_INVALID_FILE_HEAD);
    const std::string file_size = std::to_string(read_file(p("dyn.vdi")).size());
    struct Case {
        const char* what;
        int off;
        const char* fmt;
        unsigned long long value;
    } cases[] = {
        {"signature", 64, "<I", 0xBEDA107E},
        {"block size 0", 376, "<I", 0},
        {"too few blocks", 384, "<I", 2},
        {"map past the end", 340, "<I", std::stoull(file_size) - 4},
        {"disk size past 64 bits signed", 368, "<Q", 1ull << 63},
        {"many blocks, small file", 384, "<I", 0xFFFFFFFF},
        {"more blocks than the disk needs", 384, "<I", 4},
    };
    for (const Case& c : cases) {
        const std::string bad = patched(std::string("bad_") + std::to_string(c.off) + ".vdi", c.off, c.fmt, c.value);
        EXPECT_EQ(open(bad, RO, &err), nullptr) << c.what;
        EXPECT_EQ(err.eno, VERR_INVALID_FILE_HEAD) << c.what;
    }
    // The message names the field.
    EXPECT_EQ(open(patched("blocks.vdi", 384, "<I", 4), RO, &err), nullptr);
    EXPECT_STREQ(err.emsg, "blocks=4: a disk of 3145728 bytes in blocks of 1048576 bytes has 3");
}

// A map of 2^28 blocks (1 GiB, a sparse file) is held page by page as it is
// read, each page charged to the caller: reads past the budget fail with
// its refusal (-8), and the close gives every page back.
TEST_F(VdiImages, MapIsHeldAsItIsReadAndCharged) {
    ASSERT_TRUE(tools_ok_);
    const std::string img = patched("huge.vdi", 368, "<Q", 1ull << 48);
    const std::string script = "import struct,sys\nf=open(sys.argv[1],'r+b')\nf.seek(384)\n"
                               "f.write(struct.pack('<I',1<<28))\nf.truncate(1<<31)\n";
    write_file(p("blocks.py"), script);
    ASSERT_EQ(run_status("/usr/bin/python3 '" + p("blocks.py") + "' '" + img + "'"), 0);
    for (const uint64_t max : {UINT64_MAX, uint64_t{3 * 4096}}) {
        Budget b;
        b.max = max;
        const bd_path_check_t check = {.arg = &b, .driver = bd_reach_any, .mem = Budget::take, .mem_done = Budget::give};
        pl_err_t err{};
        bd_dev* dev = bd_open3s(img.c_str(), RO | BDEV, nullptr, &check, &err);
        ASSERT_NE(dev, nullptr) << err.emsg;
        EXPECT_EQ(bd_size(dev), 1ull << 48);
        EXPECT_EQ(b.held, 0u);
        std::string buf(4096, 'x');
        int ok = 0;
        for (const uint64_t at : {uint64_t{0}, uint64_t{1} << 40, uint64_t{1} << 47, (uint64_t{1} << 48) - 4096})
            ok += bd_pread(dev, buf.data(), buf.size(), at) == static_cast<int>(buf.size());
        if (max == UINT64_MAX) {
            EXPECT_EQ(ok, 4);
            EXPECT_GT(b.held, 4u * 4096);
            EXPECT_LT(b.held, 4u * 8192);
        } else {
            EXPECT_EQ(ok, 2);
            EXPECT_EQ(bd_errno(dev), VERR_NO_MEMORY);
            EXPECT_STREQ(bd_errstr(dev), "over budget");
        }
        EXPECT_EQ(bd_close(dev), 0);
        EXPECT_EQ(b.held, 0u);
    }
}

// A map entry that points far past the file reads as zeros (a short read).
TEST_F(VdiImages, HostileMapEntries) {
    ASSERT_TRUE(tools_ok_);
    const std::string s = read_file(p("dyn.vdi"));
    const auto map_off = static_cast<int>(static_cast<uint8_t>(s[340]) | static_cast<uint8_t>(s[341]) << 8);
    pl_err_t err;
    bd_dev* dev = open(patched("far.vdi", map_off, "<I", 0xFFFFF000), RO, &err);
    ASSERT_NE(dev, nullptr) << err.emsg;
    EXPECT_EQ(dev_read(dev, 0, 4096), std::string(4096, '\0'));
    bd_close(dev);
}

// The library's write (the back end opens images read-only) gives an
// unallocated block a zeroed block of the header's size, written a piece
// at a time, then the bytes: qemu-img reads the image as the source with
// those bytes in place.
TEST_F(VdiImages, LibraryWriteZeroesANewBlock) {
    ASSERT_TRUE(tools_ok_);
    const std::string img = p("written.vdi"), out = p("written.raw");
    write_file(img, read_file(p("dyn.vdi")));
    const std::string bytes = random_bytes(100, 10);
    pl_err_t err{};
    vdi_image* v = vdi_open(img.c_str(), RW, &err);
    ASSERT_NE(v, nullptr) << err.emsg;
    ASSERT_EQ(vdi_seek(v, (1 << 20) + 70000, 0), (1 << 20) + 70000);
    EXPECT_EQ(vdi_write(v, bytes.data(), static_cast<uint32_t>(bytes.size())), 100);
    EXPECT_EQ(vdi_close(v), 0);
    ASSERT_EQ(run_status("qemu-img convert -f vdi -O raw '" + img + "' '" + out + "'"), 0);
    std::string want = raw_;
    want.replace((1 << 20) + 70000, bytes.size(), bytes);
    EXPECT_TRUE(read_file(out) == want);
}

}  // namespace
