// Virtual test devices: loading a description and where it stops, the four
// device types through the file layer, and bad and plain devices opened
// through the block layer.
#include "libvdev/vdev.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "libblock/block.h"
#include "libblock/bd_ioctl.h"
#include "libblock/c_seek.h"
#include "libpal/os/posix/os_verr.h"
#include "support/log_capture.h"
#include "support/vdev_scope.h"

namespace {

std::vector<std::string> names() {
    std::vector<std::string> v;
    for (int i = 0; const char* n = vdev_get_name(i); i++) v.emplace_back(n);
    return v;
}

const std::string kAllTypes = R"({"ver": "1.0", "dev": [
    {"name": "/vdev/zero", "type": "zero", "size": "1M", "info": "Zero Disk"},
    {"name": "/vdev/rand", "type": "random", "size": 8192, "sector_bytes": "4096"},
    {"name": "/vdev/bad", "type": "bad_zero", "size": "64K",
     "bad_sector_ranges": ["100-8", "0x10-1", "010-1"]},
    {"name": "{dir}/backing.img", "type": "file", "info": "slow", "args": "read_random_delay_max_second=1"}]})";

class Vdev : public ::testing::Test {
protected:
    Vdev() : devs_(kAllTypes, {{"backing.img", std::string(5000, 'k')}}) {}
    std::string backing() const { return devs_.dir() + "/backing.img"; }
    VdevScope devs_;
};

// One device of each type loads, opens by name through the file layer and
// reports itself as a block device.
TEST_F(Vdev, EachTypeOpensAsABlockDevice) {
    EXPECT_EQ(names(), (std::vector<std::string>{backing(), "/vdev/bad", "/vdev/rand", "/vdev/zero"}));
    struct Case {
        std::string name;
        uint64_t size;
        uint32_t sector;
        const char* model;
    };
    const Case cases[] = {
        {"/vdev/zero", 1 << 20, 512, "Zero Disk"},
        {"//vdev//rand", 8192, 4096, ""},  // names are normalised
        {"/vdev/bad", 65536, 512, ""},
        {backing(), 5000, 512, "slow"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        os_file_t* f = os_file_open(c.name.c_str(), RO);
        ASSERT_NE(f, nullptr);
        os_file_info_t info = {};
        ASSERT_EQ(os_file_ioctl(f, OS_FILE_GET_INFO, &info, sizeof info), 1);
        EXPECT_EQ(info.type, OS_FILE_TYPE_BLK);
        EXPECT_EQ(info.size, c.size);
        EXPECT_EQ(info.sector_size, c.sector);
        EXPECT_STREQ(info.model, c.model);
        EXPECT_EQ(os_file_size(f), static_cast<int64_t>(c.size));
        EXPECT_EQ(os_file_ioctl(f, OS_FILE_GET_STAT, &info, sizeof info), 0);  // no other control code
        EXPECT_EQ(os_file_fsync(f), 1);
        os_file_close(f);
    }
    // A name that is no device is an ordinary local file.
    EXPECT_EQ(vdev_match("/vdev/other"), nullptr);
    EXPECT_EQ(os_file_open("/vdev/other", RO), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

// Bad sectors fail through bd_pread with EIO's portable code and leave the
// buffer as it was; sectors outside the ranges read as zeros.
TEST_F(Vdev, BadSectorsFailThroughTheBlockLayer) {
    pl_err_t err = {};
    bd_dev* dev = bd_open2s("/vdev/bad", RO, nullptr, &err);
    ASSERT_NE(dev, nullptr) << err.emsg;
    EXPECT_EQ(bd_size(dev), 65536u);
    EXPECT_EQ(bd_get_sector_size(dev), 512);
    struct Case {
        uint64_t off;
        uint32_t len;
        bool bad;
    };
    const Case cases[] = {
        {51200, 4096, true},   // sectors 100-107
        {55296, 512, false},   // sector 108
        {50688, 512, false},   // sector 99
        {50688, 1024, true},   // sectors 99-100
        {16 * 512, 512, true}, {15 * 512, 512, false}, {17 * 512, 512, false},  // 0x10-1
        {8 * 512, 512, true},  {9 * 512, 1024, false},                          // 010-1
        {8 * 512 + 100, 10, true},  // the layer reads the whole sector
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.off);
        std::vector<uint8_t> buf(c.len, 0xAB);
        const int n = bd_pread(dev, buf.data(), c.len, c.off);
        if (c.bad) {
            EXPECT_EQ(n, -1);
            EXPECT_EQ(bd_errno(dev), os_verr_get(EIO));
            EXPECT_EQ(buf, std::vector<uint8_t>(c.len, 0xAB));
        } else {
            EXPECT_EQ(n, static_cast<int>(c.len));
            EXPECT_EQ(buf, std::vector<uint8_t>(c.len, 0));
        }
    }
    uint8_t block[512] = {1};
    EXPECT_EQ(bd_pwrite(dev, block, sizeof block, 51200), 512);  // writes are discarded
    bd_close(dev);

    // Unaligned requests through the file layer fail when any of their
    // bytes lie in a bad sector.
    os_file_t* f = os_file_open("/vdev/bad", RO);
    ASSERT_NE(f, nullptr);
    const Case unaligned[] = {
        {8 * 512 + 100, 10, true},   {7 * 512 + 500, 20, true},  {7 * 512 + 500, 12, false},
        {9 * 512 + 1, 511, false},   {99 * 512 + 1, 512, true},  {108 * 512 + 1, 600, false},
    };
    for (const Case& c : unaligned) {
        SCOPED_TRACE(c.off);
        std::vector<uint8_t> buf(c.len, 0xAB);
        EXPECT_EQ(os_file_pread(f, buf.data(), c.len, c.off), c.bad ? -1 : static_cast<int64_t>(c.len));
        EXPECT_EQ(buf, std::vector<uint8_t>(c.len, c.bad ? 0xAB : 0));
    }
    os_file_close(f);
}

// Sequential transfers of "bad_zero": reads advance the position, writes and
// seeks from the current position or the end do not.
TEST_F(Vdev, BadZeroPosition) {
    os_file_t* f = os_file_open("/vdev/bad", RW);
    ASSERT_NE(f, nullptr);
    char buf[512];
    EXPECT_EQ(os_file_read(f, buf, sizeof buf), 512);
    EXPECT_EQ(os_file_offset(f), 512);
    EXPECT_EQ(os_file_write(f, buf, sizeof buf), 512);
    EXPECT_EQ(os_file_offset(f), 512);
    EXPECT_EQ(os_file_seek(f, 100, SEEK_END), 0);
    EXPECT_EQ(os_file_seek(f, 100, SEEK_CUR), 0);
    EXPECT_EQ(os_file_offset(f), 512);
    EXPECT_EQ(os_file_seek(f, 16 * 512, SEEK_SET), 0);
    EXPECT_EQ(os_file_read(f, buf, sizeof buf), -1);  // sector 16 is bad
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(os_file_offset(f), 16 * 512);
    os_file_info_t info;
    ASSERT_EQ(os_file_ioctl(f, OS_FILE_GET_INFO, &info, sizeof info), 1);
    EXPECT_EQ(info.offset, 16u * 512);
    os_file_close(f);
}

TEST_F(Vdev, ZeroAndRandomContents) {
    pl_err_t err = {};
    bd_dev* zero = bd_open2s("/vdev/zero", RW, nullptr, &err);
    bd_dev* rand = bd_open2s("/vdev/rand", RO, nullptr, &err);
    ASSERT_TRUE(zero && rand) << err.emsg;
    std::vector<uint8_t> a(4096, 1), b(4096, 1);
    EXPECT_EQ(bd_pread(zero, a.data(), 4096, 8192), 4096);
    EXPECT_EQ(a, std::vector<uint8_t>(4096, 0));
    EXPECT_EQ(bd_pwrite(zero, b.data(), 4096, 0), 4096);
    EXPECT_EQ(bd_pread(zero, b.data(), 4096, 0), 4096);
    EXPECT_EQ(b, a);
    EXPECT_EQ(bd_pread(rand, a.data(), 4096, 4096), 4096);
    EXPECT_EQ(bd_pread(rand, b.data(), 4096, 4096), 4096);
    EXPECT_NE(a, b);
    bd_close(zero);
    bd_close(rand);
}

// A file device reads its backing file; sequential reads wait 0, 1, 0 s
// with a largest delay of 1, positioned reads never.
TEST_F(Vdev, FileDeviceAndItsReadDelay) {
    os_file_t* f = os_file_open(backing().c_str(), RW);
    ASSERT_NE(f, nullptr);
    char buf[16];
    using clock = std::chrono::steady_clock;
    std::vector<double> waited;
    for (int i = 0; i < 3; i++) {
        const auto t0 = clock::now();
        ASSERT_EQ(os_file_read(f, buf, sizeof buf), 16);
        waited.push_back(std::chrono::duration<double>(clock::now() - t0).count());
    }
    EXPECT_GE(waited[1], 1.0);
    EXPECT_EQ(std::string(buf, 16), std::string(16, 'k'));
    EXPECT_EQ(os_file_offset(f), 48);
    EXPECT_EQ(os_file_pwrit(f, "xyz", 3, 4999), 3);
    EXPECT_EQ(os_file_size(f), 5002);  // the size is the backing file's, live
    EXPECT_EQ(os_file_pread(f, buf, 3, 4999), 3);
    EXPECT_EQ(std::string(buf, 3), "xyz");
    os_file_close(f);

    pl_err_t err = {};
    bd_dev* dev = bd_open2s(backing().c_str(), RO, nullptr, &err);
    ASSERT_NE(dev, nullptr) << err.emsg;
    os_file_info_t info;
    ASSERT_EQ(bd_get_info(dev, &info), 0);
    EXPECT_EQ(info.type, OS_FILE_TYPE_BLK);
    EXPECT_STREQ(info.model, "slow");
    bd_close(dev);
}

// A slot called without a handle or buffer logs the failed check and fails.
TEST_F(Vdev, SlotsCheckTheirArguments) {
    const os_file_ops_t* ops = vdev_match("/vdev/zero");
    ASSERT_NE(ops, nullptr);
    LogCapture log;
    char buf[4];
    EXPECT_EQ(ops->read(nullptr, buf, 4), -1);
    EXPECT_EQ(ops->pwrit(nullptr, buf, 4, 0), -1);
    EXPECT_EQ(ops->size(nullptr), 0);
    EXPECT_EQ(ops->ioctl(nullptr, OS_FILE_GET_INFO, buf, 4), 0);
    EXPECT_TRUE(log.contains("expr[file && buf]: chk_assert failed")) << log.text();
    EXPECT_TRUE(log.contains("expr[file && data]: chk_assert failed")) << log.text();
    EXPECT_TRUE(log.contains("expr[file]: chk_assert failed")) << log.text();
}

// Loading stops at a device it cannot take; the devices before it stay.
TEST(VdevLoad, StopsAtTheFirstBadDevice) {
    struct Case {
        const char* third;  // the third device of a list of four
        std::vector<std::string> loaded;
        const char* logged;
    };
    const std::vector<std::string> two = {"/d/a", "/d/b"};
    const std::vector<std::string> all = {"/d/a", "/d/b", "/d/c", "/d/d"};
    const Case cases[] = {
        {R"({"name": "/d/a", "type": "zero", "size": 512})", two, "add [/d/a] error: name exists"},
        {R"({"name": "/d/c", "type": "zero"})", two, "get [$.dev[2].size] error: Cannot be null"},
        {R"({"name": "/d/c", "size": 512})", two, "get [$.dev[2].type] error: Cannot be null"},
        {R"({"name": "/d/c", "type": "disk", "size": 512})", two, "get [$.dev[2].type] error: Invalid type"},
        {R"({"name": "/d/c", "type": "zero", "size": "0"})", two, "get [$.dev[2].size] error: size = 0"},
        {R"({"name": "/d/c", "type": "zero", "size": 512, "sector_bytes": 0})", two, "sector_bytes = 0"},
        {R"({"name": "/d/c", "type": "zero", "size": 512, "sector_bytes": "-512"})", two, "sector_bytes = -512"},
        {R"({"name": "/d/c", "type": "bad_zero", "size": 512, "bad_sector_ranges": ["1-1", "7"]})", two,
         "Invalid range [7]"},
        {R"({"name": "/d/c", "type": "bad_zero", "size": 512, "bad_sector_ranges": ["1-x"]})", two,
         "Invalid range [1-x]"},
        {R"({"name": "/d/missing", "type": "file"})", {"/d/a", "/d/b", "/d/d"}, "open [/d/missing] error:"},
        {R"({"name": "/d/c", "type": "random", "size": "2k", "sector_bytes": null})", all, "sector_bytes] failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.third);
        LogCapture log;
        VdevScope devs(std::string(R"({"dev": [{"name": "/d/a", "type": "zero", "size": 512},)") +
                       R"({"name": "/d/b", "type": "zero", "size": 512},)" + c.third +
                       R"(, {"name": "/d/d", "type": "zero", "size": 512}]})");
        EXPECT_EQ(names(), c.loaded);
        EXPECT_TRUE(log.contains(c.logged)) << log.text();
    }
}

TEST(VdevLoad, UnreadableOrNonJsonDescriptions) {
    text_oracle::TempDir dir;
    const auto bad = dir.path() / "bad.json";
    text_oracle::write_file(bad, "{\"dev\": [");
    EXPECT_EQ(vdev_init_form_file(bad.c_str()), -1);
    EXPECT_EQ(vdev_init_form_file((dir.path() / "none.json").c_str()), -1);
    EXPECT_EQ(vdev_init(bad.c_str()), 0);
    EXPECT_EQ(vdev_get_name(0), nullptr);
    EXPECT_EQ(vdev_exit(), 0);
    // Sizes take the size parser's suffixes.
    VdevScope devs(R"({"dev": [{"name": "/d/k", "type": "zero", "size": "2kB"}]})");
    ASSERT_NE(vdev_find("/d/k"), nullptr);
    EXPECT_EQ(vdev_find("/d/k")->size, 2000);
}

}  // namespace
