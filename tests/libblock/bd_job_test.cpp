// Device jobs: hashing and byte counts over window ranges (judged by
// sha256sum, xxhsum and a python histogram), pattern writes, the remote
// routing of the kxsd driver's jobs, and the choice of compressed transfer.
#include "libblock/bd_job.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "libblock/bd_ioctl.h"
#include "libblock/c_seek.h"
#include "libpack/zcomp.h"
#include "libpal/basic/verr.h"
#include "libpal/vfile/file_bcount.h"
#include "libpal/vfile/file_hash.h"
#include "libpal/vfile/pwritex.h"
#include "support/text_oracle.h"
#include "tbuf_driver.h"

namespace {

using text_oracle::TempDir;
using text_oracle::random_bytes;
using text_oracle::run_status;
using text_oracle::to_hex;

const std::string kKey = "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a000102030405060708090a0b0c0d0e0f";

// A device of the test's file behind a window starting at 1 MiB.
class Jobs : public ::testing::Test {
protected:
    void SetUp() override {
        tbuf_setup();
        img_ = (dir_.path() / "j.img").string();
        text_oracle::write_file(img_, random_bytes(4 << 20, 11));
    }
    bd_dev* open(const std::string& query = "") {
        pl_err_t err = {};
        bd_dev* dev = bd_open2s((img_ + "?sector_offset=2048" + query).c_str(), RW, nullptr, &err);
        EXPECT_NE(dev, nullptr) << err.emsg;
        return dev;
    }
    // The first word a tool prints for the bytes at [off, off + len) of the image.
    std::string tool(const std::string& cmd, uint64_t off, uint64_t len) {
        std::string out;
        EXPECT_EQ(run_status("dd if='" + img_ + "' iflag=skip_bytes,count_bytes bs=65536 skip=" + std::to_string(off) +
                                 " count=" + std::to_string(len) + " status=none | " + cmd,
                             {}, &out),
                  0);
        return out.substr(0, out.find_first_of(" \n"));
    }
    std::string result(bd_dev* dev, uint32_t algo, size_t size) {
        std::vector<uint8_t> out(size);
        EXPECT_EQ(bd_hash_get(dev, algo, out.data(), static_cast<uint32_t>(size)), 0);
        return to_hex(std::string(out.begin(), out.end()));
    }
    TempDir dir_;
    std::string img_;
};

// Hashing [0, len) of the window hashes the device bytes from 1 MiB on.
TEST_F(Jobs, HashesWindowRangesAsTheToolsDo) {
    for (uint8_t parallel : {0, 1}) {
        bd_dev* dev = open();
        ASSERT_NE(dev, nullptr);
        bd_hash_req req = {};
        req.algo = FILE_HASH_SHA256 | FILE_HASH_XXH3;
        req.block_len = 65536;
        req.parallel = parallel;
        ASSERT_EQ(bd_hash_open(dev, &req), 0) << bd_errstr(dev);
        std::string text(16384, '\0');
        ASSERT_EQ(bd_hash_cal(dev, 0, 300000, text.data(), static_cast<uint32_t>(text.size())), 0) << bd_errstr(dev);
        EXPECT_NE(text.find("sha256 "), std::string::npos);
        ASSERT_EQ(bd_hash_cal(dev, 300000, 100000 + 112, nullptr, 0), 0) << bd_errstr(dev);
        EXPECT_EQ(result(dev, FILE_HASH_SHA256, 32), tool("sha256sum", 1 << 20, 400112));
        EXPECT_EQ(result(dev, FILE_HASH_XXH3, 16), tool("xxhsum -H2", 1 << 20, 400112));
        EXPECT_EQ(bd_hash_close(dev, nullptr, 0), 0);
        EXPECT_EQ(bd_hash_cal(dev, UINT64_MAX, 512, nullptr, 0), -1);
        EXPECT_EQ(bd_errno(dev), VERR_INVALID_PARAMETER);
        bd_close(dev);
    }
}

// The byte counts of a window range are those of a python histogram of the
// same bytes, and they grow over ranges and from saved counters.
TEST_F(Jobs, CountsWindowRangesAsPythonDoes) {
    std::string expect;
    ASSERT_EQ(run_status("dd if='" + img_ + "' bs=512 skip=2048 count=1024 status=none | /usr/bin/python3 -c '"
                         "import sys,collections\n"
                         "c=collections.Counter(sys.stdin.buffer.read())\n"
                         "print(\",\".join(\"%x\" % c[i] for i in range(256)), end=\"\")'",
                         {}, &expect),
              0);
    bd_dev* dev = open();
    ASSERT_NE(dev, nullptr);
    bd_count_req req = {};
    req.block_len = 65536;
    req.parallel = 1;
    ASSERT_EQ(bd_count_open(dev, &req), 0) << bd_errstr(dev);
    std::string text(FILE_BCOUNT_TEXT_SIZE, '\0');
    ASSERT_EQ(bd_count_cal(dev, 0, 200 * 1024, nullptr, 0), 0);
    ASSERT_EQ(bd_count_cal(dev, 200 * 1024, 312 * 1024, text.data(), static_cast<uint32_t>(text.size())), 0);
    EXPECT_EQ(std::string(text.c_str()), expect);
    // A new job continues from saved counters.
    std::string half(FILE_BCOUNT_TEXT_SIZE, '\0');
    bd_count_req req2 = {};
    ASSERT_EQ(bd_count_open(dev, &req2), 0);
    ASSERT_EQ(bd_count_cal(dev, 0, 256 * 1024, half.data(), static_cast<uint32_t>(half.size())), 0);
    snprintf(req2.text, sizeof req2.text, "%s", half.c_str());
    ASSERT_EQ(bd_count_open(dev, &req2), 0);
    ASSERT_EQ(bd_count_cal(dev, 256 * 1024, 256 * 1024, text.data(), static_cast<uint32_t>(text.size())), 0);
    EXPECT_EQ(std::string(text.c_str()), expect);
    EXPECT_EQ(bd_count_cal(dev, UINT64_MAX, 512, nullptr, 0), -1);
    memset(req2.text, 'a', sizeof req2.text);  // no terminator
    EXPECT_EQ(bd_count_open(dev, &req2), -1);
    bd_close(dev);
}

// Pattern writes land in the window: byte values fill every block, 256
// writes fresh random data per block, and on an encrypted device every
// block carries the pattern.
TEST_F(Jobs, PatternWritesFillWindowRanges) {
    struct Case {
        uint32_t value;
        std::string query;
    };
    for (const Case& c : {Case{0xAB, ""}, Case{0, ""}, Case{256, ""}, Case{0x5A, "&alg=aes&key=" + kKey}}) {
        bd_dev* dev = open(c.query);
        ASSERT_NE(dev, nullptr);
        ASSERT_EQ(bd_pwritex_init(dev, c.value, 4096), 0) << bd_errstr(dev);
        EXPECT_EQ(bd_pwritex(dev, 0, 16384, 8192), 16384) << bd_errstr(dev);
        std::string back(16384, '\0');
        ASSERT_EQ(bd_pread(dev, back.data(), 16384, 8192), 16384);
        if (c.value < 256) {
            EXPECT_EQ(back, std::string(16384, static_cast<char>(c.value))) << c.value << c.query;
        } else {
            EXPECT_NE(back.substr(0, 4096), back.substr(4096, 4096));
        }
        bd_close(dev);
        if (c.query.empty()) {
            std::string raw;
            ASSERT_EQ(run_status("dd if='" + img_ + "' bs=512 skip=" + std::to_string((1 << 20) / 512 + 16) +
                                     " count=32 status=none",
                                 {}, &raw),
                      0);
            EXPECT_EQ(raw, back);
        }
    }
    bd_dev* dev = open();
    EXPECT_EQ(bd_pwritex(dev, 0, 512, UINT64_MAX), -1);
    EXPECT_EQ(bd_pwritex(dev, 0, 512, 0), -1);  // no pattern block yet
    EXPECT_EQ(bd_pwritex_init(dev, 257, 4096), -1);
    EXPECT_EQ(bd_errno(dev), VERR_INVALID_PARAMETER);
    bd_close(dev);
}

// The largest block sizes: a hash job's digests over a block of 64 MiB
// (cut by the device's end) are the tools', and a pattern block of 128 MiB
// on an encrypted device keeps one piece of 1 MiB (and its copy to
// encrypt) while every byte written carries the pattern. Freeing a job
// gives back what it holds; the device serves on, and a later job opens
// again.
TEST_F(Jobs, LargestBlocksAndFreedJobs) {
    bd_dev* dev = open("&alg=aes&key=" + kKey);
    ASSERT_NE(dev, nullptr);
    const uint32_t len = 3u << 20;  // the window to the image's end
    bd_hash_req req = {};
    req.algo = FILE_HASH_SHA256 | FILE_HASH_PSHA256;
    req.block_len = FILE_HASH_MAX_BLOCK;
    req.parallel = 0;
    ASSERT_EQ(bd_hash_open(dev, &req), 0) << bd_errstr(dev);
    ASSERT_EQ(bd_hash_cal(dev, 0, len, nullptr, 0), 0) << bd_errstr(dev);
    std::string window(len, '\0');
    ASSERT_EQ(bd_pread(dev, window.data(), len, 0), static_cast<int>(len));
    const std::string plain = (dir_.path() / "plain").string();
    text_oracle::write_file(plain, window);
    std::string sum;
    ASSERT_EQ(run_status("sha256sum '" + plain + "'", {}, &sum), 0);
    EXPECT_EQ(result(dev, FILE_HASH_SHA256, 32), sum.substr(0, 64));
    std::string pstr(4096, '\0');
    ASSERT_EQ(bd_hash_close(dev, pstr.data(), static_cast<uint32_t>(pstr.size())), 0);
    EXPECT_EQ(std::string(pstr.c_str()), "psha256 " + sum.substr(0, 64));
    EXPECT_EQ(bd_hash_free(dev), 0);
    EXPECT_EQ(dev->hash, nullptr);
    EXPECT_EQ(bd_hash_cal(dev, 0, 4096, nullptr, 0), -1);
    ASSERT_EQ(bd_hash_open(dev, &req), 0) << bd_errstr(dev);

    ASSERT_EQ(bd_pwritex_init(dev, 0x3C, PWRITEX_MAX_SIZE), 0) << bd_errstr(dev);
    EXPECT_LE(dev->pwx.size, PWRITEX_PIECE_MAX);
    EXPECT_EQ(bd_pwritex(dev, 0, len - 8192, 8192), static_cast<int>(len - 8192)) << bd_errstr(dev);
    ASSERT_EQ(bd_pread(dev, window.data(), len, 0), static_cast<int>(len));
    EXPECT_EQ(window.substr(8192), std::string(len - 8192, '\x3C'));
    EXPECT_EQ(bd_pwritex_free(dev), 0);
    EXPECT_EQ(dev->pwx.buf, nullptr);
    EXPECT_EQ(dev->pwx_copy, nullptr);
    EXPECT_EQ(bd_pwritex(dev, 0, 512, 0), -1);

    bd_count_req creq = {};
    creq.block_len = 0x7fffffff;
    ASSERT_EQ(bd_count_open(dev, &creq), 0) << bd_errstr(dev);
    std::string text(FILE_BCOUNT_TEXT_SIZE, '\0');
    ASSERT_EQ(bd_count_cal(dev, 8192, len - 8192, text.data(), static_cast<uint32_t>(text.size())), 0);
    char want[64];
    snprintf(want, sizeof want, ",%x,", len - 8192);
    EXPECT_NE(std::string(text.c_str()).find(want), std::string::npos);
    EXPECT_EQ(bd_count_free(dev), 0);
    EXPECT_EQ(dev->bcount, nullptr);
    EXPECT_EQ(bd_count_cal(dev, 0, 4096, nullptr, 0), -1);
    bd_close(dev);
}

// A test copy of a driver whose control entry records the codes it gets.
struct Recorder {
    static inline std::vector<int> codes;
    static inline const bd_driver* base = nullptr;
    static inline bd_zparam zparam = {};
    static inline bd_zparam set = {};
    static inline uint32_t block_len = 0;
    static int ioctl(bd_dev* dev, void* h, int code, void* buf, uint32_t len) {
        codes.push_back(code);
        switch (code) {
        case BD_IOCTL_GET_BLOCK_LEN:
            memcpy(buf, &block_len, sizeof block_len);
            return 0;
        case BD_IOCTL_GET_ZPARAM:
            memcpy(buf, &zparam, sizeof zparam);
            return 0;
        case BD_IOCTL_SET_ZPARAM:
            memcpy(&set, buf, sizeof set);
            return 0;
        case BD_IOCTL_HASH_OPEN:
        case BD_IOCTL_HASH_CAL:
        case BD_IOCTL_COUNT_OPEN:
        case BD_IOCTL_COUNT_CAL:
        case BD_IOCTL_PWRITEX_INIT:
        case BD_IOCTL_PWRITEX:
            return 0;
        default:
            return base->bdrv_ioctl(dev, h, code, buf, len);
        }
    }
    static int readz(bd_dev*, void*, uint64_t off, void*, uint32_t len, void*) {
        codes.push_back(static_cast<int>(off));
        return static_cast<int>(len);
    }
    static int writez(bd_dev*, void*, uint64_t, const void*, uint32_t len, void*) { return static_cast<int>(len); }
};

bd_driver as_driver(const bd_dev* dev, int id, bool z) {
    Recorder::base = dev->drv;
    bd_driver d = *dev->drv;
    d.id = id;
    d.bdrv_ioctl = Recorder::ioctl;
    if (z) {
        d.bdrv_readz = Recorder::readz;
        d.bdrv_writez = Recorder::writez;
    }
    return d;
}

// On a kxsd device a job goes to the server unless its local flag is set;
// the hash and count flags are kept apart.
TEST_F(Jobs, KxsdJobsGoToTheServerUnlessLocal) {
    bd_dev* dev = open();
    ASSERT_NE(dev, nullptr);
    const bd_driver kxsd = as_driver(dev, BD_DRV_KXSD, false);
    const bd_driver* own = dev->drv;
    dev->drv = &kxsd;
    Recorder::codes.clear();
    bd_hash_req hreq = {};
    hreq.algo = FILE_HASH_MD5;
    hreq.block_len = 4096;
    hreq.local = 1;
    ASSERT_EQ(bd_hash_open(dev, &hreq), 0);
    ASSERT_EQ(bd_hash_cal(dev, 0, 4096, nullptr, 0), 0);
    EXPECT_TRUE(Recorder::codes.empty());
    bd_count_req creq = {};
    ASSERT_EQ(bd_count_open(dev, &creq), 0);
    ASSERT_EQ(bd_count_cal(dev, 512, 4096, nullptr, 0), 0);
    EXPECT_EQ(bd_pwritex_init(dev, 1, 512), 0);
    EXPECT_EQ(bd_pwritex(dev, 7, 512, 0), 0);
    EXPECT_EQ(Recorder::codes, (std::vector<int>{BD_IOCTL_COUNT_OPEN, BD_IOCTL_COUNT_CAL, BD_IOCTL_PWRITEX_INIT,
                                                 BD_IOCTL_PWRITEX}));
    hreq.local = 0;
    Recorder::codes.clear();
    ASSERT_EQ(bd_hash_open(dev, &hreq), 0);
    ASSERT_EQ(bd_hash_cal(dev, 0, 4096, nullptr, 0), 0);
    EXPECT_EQ(Recorder::codes, (std::vector<int>{BD_IOCTL_HASH_OPEN, BD_IOCTL_HASH_CAL}));
    dev->drv = own;
    bd_close(dev);
}

// Compressed transfer is chosen by the block lengths and kxz parameters, and
// only between drivers that move stored blocks, never with a cipher.
TEST_F(Jobs, CompressedTransferNeedsBothSlotsAndNoCipher) {
    bd_dev* src = bd_open2s("tbuf://s?size=65536", RW, nullptr, nullptr);
    bd_dev* dst = bd_open2s("tbuf://d?size=65536", RW, nullptr, nullptr);
    ASSERT_TRUE(src && dst);
    const bd_driver* own = src->drv;
    struct Case {
        int src_id, dst_id;
        bool slots;
        uint32_t block_len;  // both devices'
        bd_zparam z;         // of the kxz side(s)
        uint32_t on;
        uint32_t block_len2;  // the pair's afterwards
    };
    const Case cases[] = {
        {TBUF_ID, TBUF_ID, true, 65536, {}, 1, 9},
        {TBUF_ID, TBUF_ID, false, 65536, {}, 0, 9},
        {TBUF_ID, TBUF_ID, true, 0, {}, 0, 9},
        // A new image keeps its pack type against a source that is no image:
        // that source's code-13 answer is a block size.
        {TBUF_ID, BD_DRV_KXZ, true, 65536, {1, 1, 0, 0}, 0, 9},
        {TBUF_ID, BD_DRV_KXZ, true, 65536, {0, 65536, 512, 77}, 1, 77},
        {TBUF_ID, BD_DRV_KXZ, true, 65536, {0, 4096, 512, 77}, 0, 77},
        {BD_DRV_KXZ, TBUF_ID, true, 65536, {0, 65536, 512, 55}, 1, 55},
        {BD_DRV_KXZ, BD_DRV_KXZ, true, 65536, {1, 65536, 512, 33}, 1, 33},
        // A remote disk's pack type is its connection's codec (zpack, lz4
        // here), whatever its code 13 answers.
        {BD_DRV_KXSD, BD_DRV_KXZ, true, 65536, {1, 0, 0, 0}, 1, 9},
        {BD_DRV_KXSD, BD_DRV_KXZ, true, 65536, {0, 1, 512, 77}, 1, 77},
        {BD_DRV_KXSD, BD_DRV_KXZ, true, 1, {0, 0, 512, 77}, 0, 77},
        {BD_DRV_KXZ, BD_DRV_KXSD, true, 65536, {0, 1, 512, 55}, 1, 55},
        {BD_DRV_KXSD, BD_DRV_KXSD, true, 65536, {}, 1, 9},
    };
    src->zpack = dst->zpack = ZCOMP_ID_LZ4;
    for (const Case& c : cases) {
        const bd_driver s = c.src_id == TBUF_ID && !c.slots ? *own : as_driver(src, c.src_id, c.slots);
        const bd_driver d = as_driver(dst, c.dst_id, c.slots);
        src->drv = c.slots || c.src_id != TBUF_ID ? &s : own;
        dst->drv = c.slots || c.dst_id != TBUF_ID ? &d : own;
        Recorder::block_len = c.block_len;
        Recorder::zparam = c.z;
        Recorder::set = {};
        bd_zcopy_pair pair = {0, 4096, 9};
        ASSERT_EQ(bd_pair_zcopy(src, dst, &pair), 0);
        EXPECT_EQ(pair.on, c.on) << c.src_id << "->" << c.dst_id;
        EXPECT_EQ(pair.block_len2, c.block_len2) << c.src_id << "->" << c.dst_id;
        EXPECT_EQ(src->readz, c.on);
        EXPECT_EQ(dst->writez, c.on);
        if (c.dst_id == BD_DRV_KXZ && c.z.settable) {
            const uint32_t took = c.src_id == BD_DRV_KXZ ? 65536u : c.src_id == BD_DRV_KXSD ? 1u : c.z.block_len;
            EXPECT_EQ(Recorder::set.block_len, took);
            EXPECT_EQ(Recorder::set.sector_size, 4096u);
        }
        src->drv = own;
        dst->drv = own;
    }
    // Turned on, reads go to the stored form and move the position.
    const bd_driver z = as_driver(src, TBUF_ID, true);
    src->drv = &z;
    dst->drv = &z;
    Recorder::block_len = 4096;
    bd_zcopy_pair pair = {0, 512, 0};
    ASSERT_EQ(bd_pair_zcopy(src, dst, &pair), 0);
    ASSERT_EQ(pair.on, 1u);
    Recorder::codes.clear();
    char buf[100];
    EXPECT_EQ(bd_readz(src, buf, 100, nullptr), 100);
    EXPECT_EQ(bd_readz(src, buf, 100, nullptr), 100);
    EXPECT_EQ(Recorder::codes, (std::vector<int>{0, 100}));
    EXPECT_EQ(bd_tell(src), 200u);
    EXPECT_EQ(bd_writez(dst, buf, 100, nullptr), 100);
    EXPECT_EQ(bd_zcopy_clear(src, dst), 0);
    EXPECT_EQ(src->readz, 0);
    EXPECT_EQ(dst->writez, 0);
    src->drv = own;
    dst->drv = own;
    bd_close(src);
    bd_close(dst);
    // Two plain files: no preferred length, no compressed transfer.
    bd_dev* a = open();
    bd_dev* b = open();
    bd_zcopy_pair p2 = {1, 512, 0};
    ASSERT_EQ(bd_pair_zcopy(a, b, &p2), 0);
    EXPECT_EQ(p2.on, 0u);
    bd_close(a);
    bd_close(b);
    // A cipher keeps stored blocks away.
    bd_dev* enc = bd_open2s(("tbuf://e?size=65536&alg=aes&key=" + kKey).c_str(), RW, nullptr, nullptr);
    bd_dev* plain = bd_open2s("tbuf://p?size=65536", RW, nullptr, nullptr);
    ASSERT_TRUE(enc && plain);
    const bd_driver ze = as_driver(enc, TBUF_ID, true);
    enc->drv = &ze;
    plain->drv = &ze;
    bd_zcopy_pair p3 = {0, 512, 0};
    ASSERT_EQ(bd_pair_zcopy(enc, plain, &p3), 0);
    EXPECT_EQ(p3.on, 0u);
    enc->drv = own;
    plain->drv = own;
    bd_close(enc);
    bd_close(plain);
}

}  // namespace
