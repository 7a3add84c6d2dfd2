#include "libblock/bd_mem.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "libblock/bd_ioctl.h"
#include "libblock/c_seek.h"
#include "libpal/basic/verr.h"
#include "libpal/os/os_cpu_mem.h"
#include "support/log_capture.h"
#include "tbuf_driver.h"

namespace {

class MemDisk : public ::testing::Test {
protected:
    void SetUp() override { tbuf_setup(); }
    static bd_dev* open(const std::string& url, pl_err_t* err = nullptr) {
        pl_err_t local = {};
        return bd_open2s(url.c_str(), RW | BDEV, nullptr, err ? err : &local);
    }
};

// A memory disk reads zeros until written, keeps what is written, and a
// transfer running past its end fails after the driver wrote what fits.
TEST_F(MemDisk, ReadsZerosKeepsWritesAndStopsAtItsEnd) {
    bd_dev* dev = open("dev://umem_disk/?size=64M");
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(bd_size(dev), 64u << 20);
    EXPECT_EQ(bd_get_sector_size(dev), 512);
    EXPECT_EQ(dev->kind, BD_KIND_BDEV);
    std::string buf(4096, 'x');
    EXPECT_EQ(bd_pread(dev, buf.data(), 4096, 32u << 20), 4096);
    EXPECT_EQ(buf, std::string(4096, '\0'));
    std::string data(1000, 'd');
    EXPECT_EQ(bd_pwrite(dev, data.data(), 1000, 100), 1000);
    std::string back(1200, 'x');
    EXPECT_EQ(bd_pread(dev, back.data(), 1200, 0), 1200);
    EXPECT_EQ(back, std::string(100, '\0') + data + std::string(100, '\0'));
    // 1024 bytes starting 512 before the end: the last sector is written, then
    // the aligned path sees the short count.
    const uint64_t end = 64u << 20;
    std::string tail(1024, 't');
    EXPECT_EQ(bd_pwrite(dev, tail.data(), 1024, end - 512), -1);
    EXPECT_STREQ(bd_errstr(dev), ("middle write failed: offset=" + std::to_string(end - 512) + " exp=1024 got=512").c_str());
    EXPECT_EQ(bd_pread(dev, back.data(), 512, end - 512), 512);
    EXPECT_EQ(back.substr(0, 512), std::string(512, 't'));
    // Codes the driver does not know.
    uint32_t word = 7;
    EXPECT_EQ(bd_ioctl(dev, BD_IOCTL_HAS_ARGS, &word, sizeof word), 0);
    EXPECT_EQ(word, 0u);
    EXPECT_EQ(bd_fsync(dev), -1);
    EXPECT_EQ(bd_errno(dev), VERR_NOT_SUPPORTED);
    EXPECT_EQ(bd_ftruncate(dev, 4096), -1);
    EXPECT_EQ(bd_ioctl(dev, 99, nullptr, 0), -1);
    EXPECT_EQ(bd_errno(dev), VERR_NOT_SUPPORTED);
    // Another open is another disk.
    bd_dev* other = open("net://umem_disk/?size=64M");
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(bd_pread(other, back.data(), 1200, 0), 1200);
    EXPECT_EQ(back, std::string(1200, '\0'));
    bd_close(other);
    bd_close(dev);
}

// Sizes from 1 to 99 are percentages of the available memory.
TEST_F(MemDisk, SmallSizesArePercentagesOfTheAvailableMemory) {
    for (const char* host : {"umem_disk", "kmem_disk"}) {
        const uint64_t before = os_mem_available();
        bd_dev* dev = open(std::string("dev://") + host + "/?size=50");
        ASSERT_NE(dev, nullptr) << host;
        const uint64_t after = os_mem_available();
        const uint64_t lo = std::min(before, after) / 2 * 9 / 10, hi = std::max(before, after) / 2 * 11 / 10;
        EXPECT_GE(bd_size(dev), lo) << host;
        EXPECT_LE(bd_size(dev), hi) << host;
        bd_close(dev);
    }
}

TEST_F(MemDisk, RefusedSizesNameTheirReason) {
    struct Case {
        const char* url;
        int eno;
        const char* msg;
    };
    const Case cases[] = {
        {"dev://umem_disk/?size=0", VERR_GENERAL, "failed to get mem disk size"},
        {"dev://umem_disk/", VERR_GENERAL, "failed to get mem disk size"},
        {"dev://kmem_disk/", VERR_GENERAL, "failed to get mem disk size"},
        {"dev://kmem_disk/?size=1P", VERR_NO_MEMORY, "Memory allocation failed."},
        {"dev://kmem_disk/?size=1G&alg=aes&key=00", VERR_INVALID_PARAMETER, "KMEM_DISK Unsupported encryption"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        pl_err_t err = {};
        EXPECT_EQ(open(c.url, &err), nullptr) << c.url;
        EXPECT_EQ(err.eno, c.eno) << c.url;
        EXPECT_STREQ(pl_err_msg(&err), c.msg) << c.url;
        if (c.eno == VERR_NO_MEMORY) {
            EXPECT_TRUE(log.contains("size need <= avail")) << log.text();
        }
    }
}

// The size-only device: one sector at 0 reads as zeros (whatever the buffer
// held), any other read and every write fail.
TEST_F(MemDisk, SizeOnlyDeviceStoresNothing) {
    bd_dev* dev = open("dev://kmem_disk/?size=2G");
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(bd_size(dev), 2ull << 30);
    std::string buf(512, 'x');
    EXPECT_EQ(bd_pread(dev, buf.data(), 512, 0), 512);
    EXPECT_EQ(buf, std::string(512, '\0'));
    EXPECT_EQ(bd_pread(dev, buf.data(), 512, 512), -1);
    EXPECT_EQ(bd_pread(dev, buf.data(), 256, 0), 256);  // the layer reads the whole sector
    std::string two(1024, 'x');
    EXPECT_EQ(bd_pread(dev, two.data(), 1024, 0), -1);
    EXPECT_EQ(bd_pwrite(dev, buf.data(), 512, 0), -1);
    bd_dev_info info;
    ASSERT_EQ(bd_get_dev_info(dev, &info), 0);
    EXPECT_STREQ(info.kind_name, "bdev");
    EXPECT_EQ(info.size_type, BLOCK_SIZE_FIXED);
    bd_close(dev);
}

}  // namespace
