#include "libblock/bd_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "libblock/bd_drivers.h"
#include "libblock/bd_ioctl.h"
#include "libblock/bd_job.h"
#include "libblock/c_seek.h"
#include "libnbd/nbd_test_util.h"
#include "libpal/basic/verr.h"
#include "support/text_oracle.h"
#include "support/vdev_scope.h"
#include "tbuf_driver.h"

namespace {

using text_oracle::TempDir;
using text_oracle::read_file;
using text_oracle::run_status;
using text_oracle::write_file;

std::string bytes(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 131 + seed) >> 3);
    return s;
}

class FileDriver : public ::testing::Test {
protected:
    void SetUp() override { tbuf_setup(); }
    std::string path(const char* name) const { return (dir_.path() / name).string(); }
    TempDir dir_;
};

// A create opens in an existing directory; in a missing one it fails as a
// file open there does (nothing is made), and a directory is no device:
// refused at the open, not at its first read.
TEST_F(FileDriver, CreatesOnlyInExistingDirectoriesAndRefusesDirectories) {
    const std::string p = path("new.img");
    pl_err_t err = {};
    bd_dev* dev = bd_open2s(p.c_str(), RW | CREAT, nullptr, &err);
    ASSERT_NE(dev, nullptr) << err.emsg;
    EXPECT_EQ(dev->size, 0u);
    char data[] = "hello";
    EXPECT_EQ(bd_pwrite(dev, data, 5, 0), 5);
    bd_close(dev);
    EXPECT_EQ(read_file(p), "hello");

    std::filesystem::create_directory(path("dir"));
    struct refused_case {
        std::string path;
        os_file_flag_t flags;
        int eno;
        const char* text;
    };
    const refused_case cases[] = {
        {path("none/sub/new.img"), RW | CREAT, VERR_FILE_NOT_FOUND, "No such file or directory"},
        {path("none/x.img"), WO | CREAT, VERR_FILE_NOT_FOUND, "No such file or directory"},
        {path("none/x.img"), RO, VERR_FILE_NOT_FOUND, "No such file or directory"},
        {path("dir"), RO, -127, "Is a directory"},
        {path("dir"), RO | BDEV, -127, "Is a directory"},
        {path("dir") + "?sector_size=4096", RO | BDEV, -127, "Is a directory"},
        {path("dir"), RW | BDEV, -127, "Is a directory"},
    };
    for (const refused_case& c : cases) {
        SCOPED_TRACE(c.path + " flags " + std::to_string(c.flags));
        err = {};
        EXPECT_EQ(bd_open2s(c.path.c_str(), c.flags, nullptr, &err), nullptr);
        EXPECT_EQ(err.eno, c.eno);
        EXPECT_STREQ(err.emsg, c.text);
    }
    EXPECT_FALSE(std::filesystem::exists(path("none")));
}

// A path whose query holds a URL opens that path, not what the text after
// the query's "://" would name.
TEST_F(FileDriver, QueryHoldingAUrlKeepsThePath) {
    write_file(path("img"), "the image");
    for (const std::string q : {"?note=http://host/x", "?u=ftp://[\\]rel/name", "?a=b&c=kxp://u:p@h:1/d"}) {
        SCOPED_TRACE(q);
        pl_err_t err = {};
        bd_dev* dev = bd_open2s((path("img") + q).c_str(), RO, nullptr, &err);
        ASSERT_NE(dev, nullptr) << err.emsg;
        char buf[9] = {};
        EXPECT_EQ(bd_pread(dev, buf, 9, 0), 9);
        EXPECT_EQ(std::string(buf, 9), "the image");
        bd_close(dev);
    }
}

// Windows at odd offsets, both ways, judged by dd.
TEST_F(FileDriver, SectorOffsetWindowMatchesDd) {
    const std::string img = path("w.img");
    write_file(img, bytes(1 << 20, 3));
    const uint64_t so = 37;  // sectors
    bd_dev* dev = bd_open_errp((img + "?sector_offset=" + std::to_string(so)).c_str(), RW, nullptr);
    ASSERT_NE(dev, nullptr);
    std::string got(4321, '\0');
    ASSERT_EQ(bd_pread(dev, got.data(), 4321, 1000), 4321);
    const std::string out = path("dd.out");
    ASSERT_EQ(run_status("dd if='" + img + "' of='" + out + "' bs=1 skip=" + std::to_string(so * 512 + 1000) +
                         " count=4321 status=none"),
              0);
    EXPECT_EQ(got, read_file(out));
    // Written through the window, read back by dd at the device offset.
    std::string w = bytes(3000, 9);
    ASSERT_EQ(bd_pwrite(dev, w.data(), 3000, 777), 3000);
    bd_close(dev);
    ASSERT_EQ(run_status("dd if='" + img + "' of='" + out + "' bs=1 skip=" + std::to_string(so * 512 + 777) +
                         " count=3000 status=none"),
              0);
    EXPECT_EQ(read_file(out), w);
    // Written by dd, read through the window.
    const std::string in = path("dd.in");
    write_file(in, bytes(2000, 5));
    ASSERT_EQ(run_status("dd if='" + in + "' of='" + img + "' bs=1 seek=" + std::to_string(so * 512 + 5) +
                         " conv=notrunc status=none"),
              0);
    dev = bd_open_errp((img + "?sector_offset=" + std::to_string(so)).c_str(), RO, nullptr);
    ASSERT_NE(dev, nullptr);
    std::string back(2000, '\0');
    ASSERT_EQ(bd_pread(dev, back.data(), 2000, 5), 2000);
    EXPECT_EQ(back, read_file(in));
    bd_close(dev);
}

// A disk with 4096-byte sectors over img: the driver reports its kind,
// sector size and size, and the aligned path moves unaligned ranges
// correctly through a window of 3 sectors. Returns the opened device's
// error text, or "" when it opened.
std::string check_disk(const std::string& disk, const std::string& img, uint64_t size) {
    pl_err_t err = {};
    bd_dev* dev = bd_open2s((disk + "?sector_offset=3").c_str(), RW, nullptr, &err);
    if (!dev) return err.emsg[0] ? err.emsg : "open failed";
    EXPECT_EQ(dev->kind, BD_KIND_DISK);
    EXPECT_EQ(dev->sector_size, 4096);
    EXPECT_EQ(dev->size, size);
    EXPECT_EQ(dev->vol_start, 3u * 4096);
    bd_dev_info info;
    EXPECT_EQ(bd_get_dev_info(dev, &info), 0);
    EXPECT_STREQ(info.kind_name, "disk");
    EXPECT_EQ(bd_extend_test(dev, dev->size, 1), 1);  // fixed size
    std::string w = bytes(5000, 17);
    EXPECT_EQ(bd_pwrite(dev, w.data(), 5000, 100), 5000);
    EXPECT_EQ(bd_seek(dev, 90), 0);
    std::string r(5020, '\0');
    EXPECT_EQ(bd_read(dev, r.data(), 5020), 5020);
    EXPECT_EQ(r.substr(10, 5000), w);
    EXPECT_EQ(bd_tell(dev), 5110u);
    EXPECT_EQ(bd_fsync(dev), 0);
    bd_close(dev);
    EXPECT_EQ(read_file(img).substr(3 * 4096 + 100, 5000), w);
    return "";
}

// A loop device with 4096-byte sectors: the driver reports what blockdev
// reports.
TEST_F(FileDriver, LoopDeviceMatchesBlockdev) {
    const std::string img = path("loop.img");
    write_file(img, bytes(1 << 20, 11));
    std::string loop;
    if (getuid() != 0 || run_status("losetup --find --show --sector-size 4096 '" + img + "'", "", &loop) != 0) {
        GTEST_SKIP() << "no loop device available (needs root and /dev/loop-control)";
    }
    while (!loop.empty() && loop.back() == '\n') loop.pop_back();
    std::string ss, size;
    run_status("blockdev --getss " + loop, "", &ss);
    run_status("blockdev --getsize64 " + loop, "", &size);
    EXPECT_EQ(ss, "4096\n");
    const std::string failed = check_disk(loop, img, std::stoull(size));
    run_status("losetup -d " + loop);
    EXPECT_EQ(failed, "");
}

// Where loop devices are missing, a virtual "file" device over an image
// stands in for the disk: it reports itself as one.
TEST_F(FileDriver, VirtualDiskStandsInForALoopDevice) {
    const std::string img = path("vdisk.img");
    write_file(img, bytes(1 << 20, 11));
    VdevScope disk(R"({"dev": [{"name": ")" + img + R"(", "type": "file", "sector_bytes": 4096}]})");
    EXPECT_EQ(check_disk(img, img, 1 << 20), "");
}

// Chained reads and writes of the file driver go through the window.
TEST_F(FileDriver, ChainedTransfersUseTheWindow) {
    const std::string img = path("c.img");
    write_file(img, bytes(16384, 1));
    bd_dev* dev = bd_open_errp((img + "?sector_offset=2").c_str(), RW, nullptr);
    ASSERT_NE(dev, nullptr);
    // Write list: base 4096, {-4096, 3 bytes}, {100, 5 bytes}.
    std::vector<uint8_t> list = {0, 0x10, 0, 0, 0, 0, 0, 0};
    auto add = [&list](int32_t off, const std::string& data) {
        for (int i = 0; i < 4; i++) list.push_back(static_cast<uint8_t>(static_cast<uint32_t>(off) >> (8 * i)));
        for (int i = 0; i < 4; i++) list.push_back(static_cast<uint8_t>(data.size() >> (8 * i)));
        list.insert(list.end(), data.begin(), data.end());
    };
    add(-4096, "abc");
    add(100, "defgh");
    ASSERT_EQ(list.size(), 32u);
    uint8_t res[8];
    EXPECT_EQ(bd_cpwrite_buf(dev, list.data(), list.size(), res, sizeof res), 8);
    EXPECT_EQ(read_file(img).substr(1024, 3), "abc");
    EXPECT_EQ(read_file(img).substr(1024 + 4196, 5), "defgh");
    // Read list: base 4196, one entry {0, 5}.
    const uint8_t rlist[] = {0x64, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0};
    uint8_t out[16] = {};
    EXPECT_EQ(bd_cpread_buf(dev, rlist, sizeof rlist, out, sizeof out), 9);
    EXPECT_EQ(out[0], 5);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out + 4), 5), "defgh");
    // A cut list fails with the list's message in the device's record.
    EXPECT_EQ(bd_cpread_buf(dev, rlist, 12, out, sizeof out), -1);
    EXPECT_STREQ(dev->err.emsg, "invalid param lbs=4 <8");
    bd_close(dev);
}

// The contract of every registered driver: it claims a path of its own, and
// either serves it (read after write, size, a read past the end refused or
// empty), stores nothing (the size-only device: writes fail, its one sector
// reads as zeros) or refuses the open for writing: with -37 until it is
// built, with its own code once it is.
struct Row {
    const char* name;
    const char* path;  // "%s": the test's directory (the port of the row's nbdkit)
    const char* file;  // a file the path names, made empty first; NULL for none
    bool serves;
    bool size_only = false;
    bool appends = false;  // takes 4 KiB blocks at its tail once code 15 set them
    const char* make = nullptr;  // a command that makes the file ("%s": the directory)
    bool nbdkit = false;         // served by an nbdkit memory disk of its own
    int refusal = VERR_NOT_SUPPORTED;
    bool without_qemu = false;  // reached where no qemu-nbd takes its paths first
};

const Row kRows[] = {
    {"file", "%s/c.raw", "c.raw", true},
    {"mem", "dev://umem_disk/?size=1M", nullptr, true},
    {"kmem", "net://kmem_disk/?size=1M", nullptr, false, true},
    // No server listens on port 1: the connect's own refusal.
    {"kxsd", "kxp://127.0.0.1:1/x", nullptr, false, false, false, nullptr, false, VERR_CONN_REFUSED},
    {"kxz", "%s/c.kxz", "c.kxz", true, false, true},
    {"kxi", "%s/c.raw?wcache=memory", nullptr, true, false, false, "truncate -s 1M '%s/c.raw'"},
    {"curl", "http://127.0.0.1:1/x", nullptr, false, false, false, nullptr, false, VERR_GENERAL},  // read only
    // Its paths (and their file:// URLs) go to qemu first where qemu-nbd is
    // there; read-only, so the write open is refused.
    {"vdi", "%s/c.vdi", "c.vdi", false, false, false, nullptr, false, VERR_GENERAL, true},
    // E01 is written only as a new image.
    {"smif", "%s/c.e01", "c.e01", false, false, false, nullptr, false, VERR_GENERAL},
    {"vmdk2", "%s/c.vmdk", "c.vmdk", false, false, false, nullptr, false, VERR_INVALID_PARAMETER},  // no "fsize"
    {"aff4", "%s/c.aff4", "c.aff4", false, false, false, nullptr, false, VERR_GENERAL},  // read only
    {"nbd", "nbd://127.0.0.1:%s/", nullptr, true, false, false, nullptr, true},
    {"qemu", "%s/c.qcow2", nullptr, true, false, false, "qemu-img create -q -f qcow2 '%s/c.qcow2' 1M"},
    {"tbuf", "tbuf://c?size=65536", nullptr, true},
};

class DriverContract : public ::testing::TestWithParam<size_t> {
protected:
    void SetUp() override { tbuf_setup(); }
    TempDir dir_;
};

TEST_P(DriverContract, ClaimsItsPathsAndServesOrRefuses) {
    const bd_driver* drv = bd_get_driver(GetParam());
    ASSERT_NE(drv, nullptr);
    const Row* row = nullptr;
    for (const Row& r : kRows)
        if (strcmp(r.name, drv->name) == 0) row = &r;
    ASSERT_NE(row, nullptr) << "no contract row for driver " << drv->name;
    std::unique_ptr<nbd_test::Nbdkit> kit;
    if (row->nbdkit) {
        kit = std::make_unique<nbd_test::Nbdkit>(std::vector<std::string>{"memory", "1M"});
        ASSERT_TRUE(kit->ready());
    }
    char path[512];
    snprintf(path, sizeof path, row->path, kit ? std::to_string(kit->port()).c_str() : dir_.path().c_str());
    if (row->file) write_file(dir_.path() / row->file, "");
    if (row->make) {
        char cmd[1024];
        snprintf(cmd, sizeof cmd, row->make, dir_.path().c_str());
        ASSERT_EQ(run_status(cmd), 0) << cmd;
    }
    struct tool_kept {
        std::string tool = bdrv_qemu_tool();
        ~tool_kept() { bdrv_qemu_set_tool(tool.c_str()); }
    } kept;
    if (row->without_qemu) bdrv_qemu_set_tool((dir_.path() / "no-qemu-nbd").c_str());
    os_file_flag_t flags = RW | BDEV | (strcmp(drv->name, "vmdk2") == 0 ? CREAT : 0);
    const bd_driver* chosen = bd_probe_driver(path, flags);
    ASSERT_NE(chosen, nullptr);
    EXPECT_STREQ(chosen->name, drv->name) << path;
    pl_err_t err = {};
    bd_dev* dev = bd_open2s(path, flags, nullptr, &err);
    if (row->size_only) {
        ASSERT_NE(dev, nullptr) << err.emsg;
        std::string r(512, 'x');
        EXPECT_EQ(bd_pwrite(dev, r.data(), 512, 0), -1);
        EXPECT_EQ(bd_pread(dev, r.data(), 512, 0), 512);
        EXPECT_EQ(r, std::string(512, '\0'));
        EXPECT_EQ(bd_size(dev), 1u << 20);
        EXPECT_EQ(bd_close(dev), 0);
        return;
    }
    if (!row->serves) {
        EXPECT_EQ(dev, nullptr);
        EXPECT_EQ(err.eno, row->refusal) << err.emsg;
        return;
    }
    ASSERT_NE(dev, nullptr) << err.emsg;
    std::string w = bytes(8192, 4);
    if (row->appends) {
        bd_zparam z = {0, 1, 512, 4096};
        ASSERT_EQ(bd_ioctl(dev, BD_IOCTL_SET_ZPARAM, &z, sizeof z), 0);
        std::string first = bytes(4096, 5);
        ASSERT_EQ(bd_pwrite(dev, first.data(), 4096, 0), 4096);
        EXPECT_EQ(bd_pwrite(dev, first.data(), 4096, 0), -1);  // not at the tail
        EXPECT_EQ(bd_errno(dev), VERR_INVALID_PARAMETER);
        for (uint32_t at = 0; at < 8192; at += 4096) EXPECT_EQ(bd_pwrite(dev, w.data() + at, 4096, 4096 + at), 4096);
    } else {
        EXPECT_EQ(bd_pwrite(dev, w.data(), 8192, 4096), 8192);
    }
    std::string r(8192, '\0');
    EXPECT_EQ(bd_pread(dev, r.data(), 8192, 4096), 8192);
    EXPECT_EQ(r, w);
    const uint64_t size = bd_size(dev);
    EXPECT_GE(size, 12288u);
    const int past = bd_pread(dev, r.data(), 512, size);
    EXPECT_TRUE(past == 0 || past == -1) << past;
    EXPECT_EQ(bd_close(dev), 0);
}

INSTANTIATE_TEST_SUITE_P(EveryDriver, DriverContract, ::testing::Range<size_t>(0, std::size(kRows)),
                         [](const ::testing::TestParamInfo<size_t>& i) { return kRows[i.param].name; });

}  // namespace
