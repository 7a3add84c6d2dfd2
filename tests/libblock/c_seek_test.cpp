#include "libblock/c_seek.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "libblock/bd_ioctl.h"
#include "libpal/basic/verr.h"
#include "support/text_oracle.h"
#include "tbuf_driver.h"

namespace {

using text_oracle::TempDir;

std::vector<uint8_t> pattern(size_t n, uint8_t seed = 1) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(i * 7 + seed);
    return v;
}

class Seek : public ::testing::Test {
protected:
    void SetUp() override { tbuf_setup(); }
    void TearDown() override {
        if (dev_) bd_close(dev_);
    }
    bd_dev* open(const std::string& url, os_file_flag_t flags = RW) {
        pl_err_t err = {};
        dev_ = bd_open2s(url.c_str(), flags, nullptr, &err);
        EXPECT_NE(dev_, nullptr) << err.emsg;
        if (dev_) {
            tbuf().data = pattern(tbuf().data.size());
            tbuf().calls.clear();
        }
        return dev_;
    }
    bd_dev* dev_ = nullptr;
};

// The aligned path of a fixed-sector device: which driver calls a transfer
// makes, and that it moves exactly the caller's bytes.
TEST_F(Seek, AlignedPathSplitsIntoHeadMiddleAndTail) {
    struct Case {
        int ss;
        uint64_t off;
        uint32_t len;
        bool write;
        std::vector<tbuf_call> calls;
    };
    const Case cases[] = {
        {512, 100, 1000, false, {{false, 0, 512}, {false, 512, 512}, {false, 1024, 512}}},
        {512, 0, 1024, false, {{false, 0, 1024}}},
        {512, 0, 100, false, {{false, 0, 512}}},
        {512, 600, 10, false, {{false, 512, 512}}},
        {4096, 4095, 2, false, {{false, 0, 4096}, {false, 4096, 4096}}},
        {512, 510, 10, true, {{false, 0, 512}, {true, 0, 512}, {false, 512, 512}, {true, 512, 512}}},
        {512, 512, 1536, true, {{true, 512, 1536}}},
        {2048, 100, 4096, true,
         {{false, 0, 2048}, {true, 0, 2048}, {true, 2048, 2048}, {false, 4096, 2048}, {true, 4096, 2048}}},
        // Empty transfers inside a sector, with no buffer at all: nothing.
        {512, 100, 0, false, {}},
        {512, 100, 0, true, {}},
    };
    for (const Case& c : cases) {
        ASSERT_NE(open("tbuf://d?size=65536&ss=" + std::to_string(c.ss)), nullptr);
        const std::vector<uint8_t> before = tbuf().data;
        std::vector<uint8_t> buf = c.write ? pattern(c.len, 99) : std::vector<uint8_t>(c.len);
        const std::vector<uint8_t> data = buf;
        const int n = c.write ? bd_pwrite(dev_, buf.data(), c.len, c.off) : bd_pread(dev_, buf.data(), c.len, c.off);
        EXPECT_EQ(n, static_cast<int>(c.len)) << c.off;
        EXPECT_EQ(tbuf().calls, c.calls) << c.ss << " " << c.off << " " << c.len;
        std::vector<uint8_t> expect = before;
        if (c.write) std::copy(data.begin(), data.end(), expect.begin() + static_cast<long>(c.off));
        if (c.write) {
            EXPECT_EQ(tbuf().data, expect);
        } else {
            EXPECT_TRUE(std::equal(buf.begin(), buf.end(), before.begin() + static_cast<long>(c.off)));
        }
        bd_close(dev_);
        dev_ = nullptr;
    }
}

// A driver that answers one sector short fails the transfer with the step's
// message; the other bytes stay as they were.
TEST_F(Seek, ShortDriverAnswersFailTheAlignedPath) {
    struct Case {
        uint64_t off;
        uint32_t len;
        bool write;
        int short_call;
        const char* msg;
    };
    const Case cases[] = {
        {100, 1000, false, 0, "head read failed: offset=0 exp=512 got=511"},
        {100, 1000, false, 1, "middle read failed: offset=512 exp=512 got=511"},
        {100, 1000, false, 2, "tail read failed: offset=1024 exp=512 got=511"},
        {510, 10, true, 0, "head r-m-w read failed: offset=0 exp=512 got=511"},
        {510, 10, true, 1, "head r-m-w write failed: offset=0 exp=512 got=511"},
        {510, 10, true, 2, "tail r-m-w read failed: offset=512 exp=512 got=511"},
        {510, 10, true, 3, "tail r-m-w write failed: offset=512 exp=512 got=511"},
        {0, 1024, true, 0, "middle write failed: offset=0 exp=1024 got=1023"},
    };
    for (const Case& c : cases) {
        ASSERT_NE(open("tbuf://d?size=8192"), nullptr);
        tbuf().short_call = c.short_call;
        std::vector<uint8_t> buf(c.len, 0xee);
        const int n = c.write ? bd_pwrite(dev_, buf.data(), c.len, c.off) : bd_pread(dev_, buf.data(), c.len, c.off);
        EXPECT_EQ(n, -1);
        EXPECT_EQ(dev_->err.eno, VERR_GENERAL);
        EXPECT_STREQ(dev_->err.emsg, c.msg);
        bd_close(dev_);
        dev_ = nullptr;
    }
}

// Kind 2 goes straight to the driver: a read past the end is short.
TEST_F(Seek, OtherKindsGoStraightToTheDriver) {
    ASSERT_NE(open("tbuf://d?size=1000&kind=2"), nullptr);
    std::vector<uint8_t> buf(600);
    EXPECT_EQ(bd_pread(dev_, buf.data(), 600, 700), 300);
    EXPECT_EQ(bd_pread(dev_, buf.data(), 600, 1000), 0);
    EXPECT_EQ(tbuf().calls, (std::vector<tbuf_call>{{false, 700, 600}, {false, 1000, 600}}));
}

// Offsets are relative to the window; the position follows reads and seeks.
TEST_F(Seek, WindowMapsOffsetsAndPositions) {
    ASSERT_NE(open("tbuf://d?size=4194304&sector_offset=2048"), nullptr);
    std::vector<uint8_t> buf(512);
    EXPECT_EQ(bd_pread(dev_, buf.data(), 512, 0), 512);
    EXPECT_EQ(tbuf().calls.back(), (tbuf_call{false, 1048576, 512}));
    EXPECT_EQ(bd_seek(dev_, 4096), 0);
    EXPECT_EQ(bd_read(dev_, buf.data(), 512), 512);
    EXPECT_EQ(tbuf().calls.back(), (tbuf_call{false, 1052672, 512}));
    EXPECT_EQ(bd_tell(dev_), 4608u);
    std::vector<uint8_t> w = pattern(512, 5);
    EXPECT_EQ(bd_write(dev_, w.data(), 512), 512);
    EXPECT_EQ(tbuf().calls.back(), (tbuf_call{true, 1053184, 512}));
    EXPECT_EQ(bd_tell(dev_), 5120u);
    EXPECT_EQ(bd_to_rel_offset(dev_, 100), 0u);
    EXPECT_EQ(bd_to_abs_offset(dev_, UINT64_MAX), 1048576u + 5120u);
}

TEST_F(Seek, Seek2MovesWithinTheWindow) {
    ASSERT_NE(open("tbuf://d?size=11534336&sector_offset=2048"), nullptr);  // a 10 MiB window
    struct Case {
        uint64_t off;
        int whence;
        uint64_t expect;  // UINT64_MAX: refused
    };
    const Case cases[] = {
        {0, 2, 10485760},  {1, 2, UINT64_MAX}, {100, 0, 100},
        {50, 1, 150},      {static_cast<uint64_t>(-150), 1, 0},
        {static_cast<uint64_t>(-1) - 1, 1, UINT64_MAX},  // before the window start
        {0, 3, UINT64_MAX}, {UINT64_MAX, 0, UINT64_MAX},
    };
    for (const Case& c : cases) {
        const uint64_t before = bd_tell(dev_);
        EXPECT_EQ(bd_seek2(dev_, c.off, c.whence), c.expect) << c.off << " " << c.whence;
        if (c.expect == UINT64_MAX) {
            EXPECT_EQ(dev_->err.eno, VERR_INVALID_PARAMETER);
            EXPECT_EQ(bd_tell(dev_), before);
        } else {
            EXPECT_EQ(bd_tell(dev_), c.expect);
        }
    }
    EXPECT_EQ(bd_set_offset(dev_, UINT64_MAX), -1);
}

// bd_pread_buf reads whole sectors and copies exactly the range; a sector
// that ends early fails the call instead of handing out bytes not read.
TEST_F(Seek, PreadBufCopiesExactlyTheRange) {
    ASSERT_NE(open("tbuf://d?size=8192&kind=2"), nullptr);
    std::vector<uint8_t> buf(1000, 0);
    EXPECT_EQ(bd_pread_buf(dev_, buf.data(), 1000, 0), 1000);
    EXPECT_EQ(tbuf().calls, (std::vector<tbuf_call>{{false, 0, 512}, {false, 512, 512}}));
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), tbuf().data.begin()));
    std::vector<uint8_t> odd(700, 0);
    EXPECT_EQ(bd_pread_buf(dev_, odd.data(), 700, 300), 700);
    EXPECT_TRUE(std::equal(odd.begin(), odd.end(), tbuf().data.begin() + 300));
    // The last 100 bytes of the device suffice for a range ending there ...
    EXPECT_EQ(bd_pread_buf(dev_, odd.data(), 100, 8092), 100);
    // ... but not for one that goes past it.
    std::vector<uint8_t> tail(200, 0xee);
    EXPECT_EQ(bd_pread_buf(dev_, tail.data(), 200, 8092), -1);
    EXPECT_EQ(dev_->err.eno, VERR_EOF);
    EXPECT_EQ(tail[199], 0xee);
    EXPECT_EQ(bd_pread_buf(dev_, tail.data(), 10, UINT64_MAX), -1);
    EXPECT_EQ(dev_->err.eno, VERR_INVALID_PARAMETER);
}

// -1 on a fixed-sector device is the handle's position, resolved by the
// layer (the aligned path needs a real offset).
TEST_F(Seek, CurrentPositionOnFixedSectorsIsResolved) {
    ASSERT_NE(open("tbuf://d?size=8192&sector_offset=2"), nullptr);
    ASSERT_EQ(bd_seek(dev_, 100), 0);
    std::vector<uint8_t> buf(20);
    EXPECT_EQ(bd_pread(dev_, buf.data(), 20, UINT64_MAX), 20);
    EXPECT_EQ(tbuf().calls.back(), (tbuf_call{false, 1024, 512}));
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), tbuf().data.begin() + 1124));
    EXPECT_EQ(bd_tell(dev_), 100u);  // a positioned read does not move it
    EXPECT_EQ(bd_read(dev_, buf.data(), 20), 20);
    EXPECT_EQ(bd_tell(dev_), 120u);
}

// A partition window ends at the partition end: transfers stop there and an
// offset past it fails.
TEST_F(Seek, PartitionWindowsStopAtTheirEnd) {
    ASSERT_NE(open("tbuf://d?size=8192&sector_offset=2"), nullptr);
    dev_->vol_idx = 1;
    dev_->vol_size = 2048;
    std::vector<uint8_t> buf(1024, 0);
    EXPECT_EQ(bd_pread(dev_, buf.data(), 1024, 1536), 512);
    EXPECT_EQ(tbuf().calls.back(), (tbuf_call{false, 2560, 512}));
    EXPECT_EQ(bd_pwrite(dev_, buf.data(), 1024, 1536), 512);
    EXPECT_EQ(bd_pread(dev_, buf.data(), 1024, 2048), 0);
    EXPECT_EQ(bd_pread(dev_, buf.data(), 1024, 2049), -1);
    EXPECT_EQ(dev_->err.eno, VERR_EOF);
    EXPECT_EQ(bd_ftruncate(dev_, 100), -1);
    EXPECT_EQ(dev_->err.eno, VERR_NOT_SUPPORTED);
}

TEST_F(Seek, RefusalsOfTheTransferCalls) {
    ASSERT_NE(open("tbuf://d?size=8192"), nullptr);
    std::vector<uint8_t> buf(16);
    EXPECT_EQ(bd_pread(dev_, buf.data(), 0x80000000u, 0), -1);
    EXPECT_EQ(dev_->err.eno, VERR_INVALID_PARAMETER);
    EXPECT_EQ(bd_crypt_check(dev_, 100, 0), -1);
    EXPECT_STREQ(dev_->err.emsg, "len=100 crypt must 512 alignment");
    EXPECT_EQ(bd_crypt_check(dev_, 512, UINT64_MAX), -1);
    EXPECT_STREQ(dev_->err.emsg, "offset=-1 crypt must 512 alignment");
    EXPECT_EQ(bd_crypt_check(dev_, 4096, 1024), 0);
    // A driver without a write slot makes the device read-only.
    bd_driver read_only = *dev_->drv;
    read_only.bdrv_write = nullptr;
    const bd_driver* saved = dev_->drv;
    dev_->drv = &read_only;
    EXPECT_EQ(bd_pwrite(dev_, buf.data(), 16, 0), -1);
    EXPECT_EQ(dev_->err.eno, VERR_NOT_IMPLEMENTED);
    dev_->drv = saved;
}

TEST(SeekValues, SectorSizesAndClipping) {
    for (int v : {512, 1024, 2048, 4096}) EXPECT_EQ(bd_is_valid_sector_size(v), 1);
    for (int v : {0, 256, 513, 8192, -512}) EXPECT_EQ(bd_is_valid_sector_size(v), 0);
    const int by_index[] = {0, 512, 1024, 2048, 4096, 0};
    for (int i = 0; i < 6; i++) EXPECT_EQ(bd_sector_size_by_index(i), by_index[i]);
    EXPECT_STREQ(bd_sector_size_list(), "512 1024 2048 4096");
    EXPECT_EQ(bd_clip_volume(1000, 1000, 10), 0u);
    EXPECT_EQ(bd_clip_volume(1000, 900, 500), 100u);
    EXPECT_EQ(bd_clip_volume(1000, 0, 0), 0u);
    EXPECT_EQ(bd_clip_volume(1000, 2000, 10), 0u);
}

// A non-empty file keeps the size it had at the open as its window; an
// empty one reports the driver's current size.
TEST_F(Seek, FileWindowsKeepTheirSizeAtOpen) {
    TempDir dir;
    const auto p = dir.path() / "f.img";
    text_oracle::write_file(p, std::string(1000, 'a'));
    bd_dev* dev = bd_open_errp(p.c_str(), RW, nullptr);
    ASSERT_NE(dev, nullptr);
    std::vector<uint8_t> buf(100, 'b');
    EXPECT_EQ(bd_pwrite(dev, buf.data(), 100, 1000), 100);
    EXPECT_EQ(bd_size(dev), 1000u);
    bd_close(dev);
    text_oracle::write_file(p, "");
    dev = bd_open_errp(p.c_str(), RW, nullptr);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(bd_write(dev, buf.data(), 100), 100);
    EXPECT_EQ(bd_size(dev), 100u);
    bd_close(dev);
}

}  // namespace
