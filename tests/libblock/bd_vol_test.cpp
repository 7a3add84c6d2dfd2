// Partition windows (vol_idx) and encrypted devices (alg, key) through the
// layer, judged by dd, the partitioning tools and python3-cryptography.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "libblock/bd_ioctl.h"
#include "libblock/block.h"
#include "libblock/c_seek.h"
#include "libpal/basic/verr.h"
#include "support/log_capture.h"
#include "support/text_oracle.h"
#include "tbuf_driver.h"

namespace {

using text_oracle::TempDir;
using text_oracle::random_bytes;
using text_oracle::run_status;
using text_oracle::to_hex;

const std::string kKey = "00112233445566778899aabbccddeeff0f1e2d3c4b5a69788796a5b4c3d2e1f0";

class Vol : public ::testing::Test {
protected:
    void SetUp() override { tbuf_setup(); }
    std::string image(const std::string& name, size_t size, unsigned seed) {
        const std::string p = (dir_.path() / name).string();
        text_oracle::write_file(p, random_bytes(size, seed));
        return p;
    }
    // Bytes of the image file, as dd gives them.
    static std::string dd(const std::string& img, uint64_t bs, uint64_t skip, uint64_t count) {
        std::string out;
        EXPECT_EQ(run_status("dd if='" + img + "' bs=" + std::to_string(bs) + " skip=" + std::to_string(skip) +
                             " count=" + std::to_string(count) + " status=none", {}, &out),
                  0);
        return out;
    }
    // What python3-cryptography's XTS decryptor makes of bytes at a device offset.
    static std::string py_decrypt(const std::string& key, uint64_t offset, const std::string& data) {
        std::string out;
        EXPECT_EQ(run_status("/usr/bin/python3 " CRYPT_TEST_DIR "/xts_oracle.py dec " + key + " " +
                                 std::to_string(offset), data, &out),
                  0);
        return out;
    }
    static std::string read_all(bd_dev* dev) {
        std::string s(bd_size(dev), '\0');
        EXPECT_EQ(bd_pread(dev, s.data(), static_cast<uint32_t>(s.size()), 0), static_cast<int>(s.size()));
        return s;
    }
    TempDir dir_;
};

// The windows of an MBR's primary and logical partitions hold the bytes dd
// finds at the partitions' places; a write lands there, a read stops at the
// window's end.
TEST_F(Vol, VolIdxOpensThePartitionWindow) {
    const std::string img = image("mbr.img", 16 << 20, 1);
    ASSERT_EQ(run_status("sfdisk -q '" + img + "' >/dev/null",
                         "label: dos\n2048,4096,83\n8192,16384,5\n10240,2048,83\n"),
              0);
    struct Case {
        int idx;
        uint64_t start, size;
    };
    for (const Case c : {Case{1, 2048, 4096}, Case{2, 10240, 2048}}) {
        pl_err_t err = {};
        bd_dev* dev = bd_open2s((img + "?vol_idx=" + std::to_string(c.idx)).c_str(), RW, nullptr, &err);
        ASSERT_NE(dev, nullptr) << err.emsg;
        EXPECT_EQ(bd_size(dev), c.size * 512);
        EXPECT_EQ(bd_tell(dev), 0u);
        bd_volume_rec vol = {};
        ASSERT_EQ(bd_get_volume(dev, &vol), 0);
        EXPECT_EQ(vol.start, c.start * 512);
        EXPECT_EQ(read_all(dev), dd(img, 512, c.start, c.size)) << c.idx;
        std::string w(1000, 'w');
        EXPECT_EQ(bd_pwrite(dev, w.data(), 1000, 0), 1000);
        std::string r(4096, '\0');
        EXPECT_EQ(bd_pread(dev, r.data(), 4096, c.size * 512 - 512), 512);
        bd_close(dev);
        EXPECT_EQ(dd(img, 512, c.start, 2).substr(0, 1000), w);
    }
    pl_err_t err = {};
    EXPECT_EQ(bd_open2s((img + "?vol_idx=3").c_str(), RO, nullptr, &err), nullptr);
    EXPECT_STREQ(pl_err_msg(&err), "vol_idx=3 valid values: 1-2");
    EXPECT_EQ(err.eno, VERR_INVALID_PARAMETER);
}

// A table written for 4096-byte sectors is read with sector_size=4096;
// without it the image holds no table the layer can read.
TEST_F(Vol, FourKiBSectorTablesNeedTheirSectorSize) {
    const std::string img = (dir_.path() / "4k.img").string();
    ASSERT_EQ(run_status("/usr/bin/python3 " PART_TEST_DIR "/craft.py ebr-chain-4k '" + img + "'"), 0);
    ASSERT_EQ(run_status("dd if=/dev/urandom of='" + img + "' bs=4096 seek=6063 count=50 conv=notrunc status=none"),
              0);
    pl_err_t err = {};
    bd_dev* dev = bd_open2s((img + "?vol_idx=2&sector_size=4096").c_str(), RO, nullptr, &err);
    ASSERT_NE(dev, nullptr) << err.emsg;
    EXPECT_EQ(bd_size(dev), 50u * 4096);
    EXPECT_EQ(read_all(dev), dd(img, 4096, 6063, 50));
    bd_close(dev);
    EXPECT_EQ(bd_open2s((img + "?vol_idx=2").c_str(), RO, nullptr, &err), nullptr);
    EXPECT_STREQ(pl_err_msg(&err), "vol_idx=2 valid values: 1-1");
}

// The table of an encrypted device is read through its cipher: an sgdisk
// table encrypted by the reference encryptor gives the window. Data written
// through it is XTS ciphertext at the device offsets, which python decrypts;
// the whole device opened with the same key reads it back at the
// partition's offset.
TEST_F(Vol, EncryptedPartitionDecryptsInPython) {
    const std::string img = image("gpt.img", 16 << 20, 2);
    ASSERT_EQ(run_status("sgdisk -o -n 1:2048:+1M -n 2:0:+2M '" + img + "' >/dev/null"), 0);
    ASSERT_EQ(run_status("/usr/bin/python3 " CRYPT_TEST_DIR "/xts_oracle.py ref-enc " + kKey +
                             " 0 | dd of='" + img + "' conv=notrunc status=none",
                         dd(img, 512, 0, 34)),
              0);
    const uint64_t part = 4096 * 512;  // the second partition's first byte
    const std::string plain = random_bytes(128 << 10, 3);  // above 64 KiB: the pool's path
    pl_err_t err = {};
    bd_dev* dev = bd_open2s((img + "?vol_idx=2&alg=aes&key=" + kKey).c_str(), RW, nullptr, &err);
    ASSERT_NE(dev, nullptr) << err.emsg;
    std::string buf = plain;
    ASSERT_EQ(bd_pwrite(dev, buf.data(), static_cast<uint32_t>(buf.size()), 4096), static_cast<int>(buf.size()));
    EXPECT_NE(buf, plain);  // the caller's buffer holds the ciphertext
    std::string back(plain.size(), '\0');
    ASSERT_EQ(bd_pread(dev, back.data(), static_cast<uint32_t>(back.size()), 4096), static_cast<int>(back.size()));
    EXPECT_EQ(back, plain);
    bd_close(dev);
    const std::string raw = dd(img, 512, (part + 4096) / 512, plain.size() / 512);
    EXPECT_EQ(raw, buf);
    EXPECT_EQ(to_hex(py_decrypt(kKey, part + 4096, raw)), to_hex(plain));
    dev = bd_open2s((img + "?alg=aes&key=" + kKey).c_str(), RO, nullptr, &err);
    ASSERT_NE(dev, nullptr) << err.emsg;
    ASSERT_EQ(bd_pread(dev, back.data(), static_cast<uint32_t>(back.size()), part + 4096),
              static_cast<int>(back.size()));
    EXPECT_EQ(back, plain);
    bd_close(dev);
}

// The key parameter: 64 digits are the key, fewer are padded with zeros,
// digits past the 64th are ignored; bad texts, a missing key and other
// algorithm names fail, and no message or log line carries the key.
TEST_F(Vol, KeysAreReadAndRefusedWithoutShowingThem) {
    const std::string img = image("k.img", 1 << 20, 4);
    struct Case {
        std::string query;
        std::string key;  // the key in effect; empty: the open fails
        const char* msg;
    };
    const std::string zeros(64, '0');
    const Case cases[] = {
        {"alg=aes&key=" + kKey, kKey, ""},
        {"alg=aes&key=ab", "ab" + std::string(62, '0'), ""},
        {"alg=aes&key=" + kKey + std::string(64, 'f'), kKey, ""},
        {"alg=aes&key=" + zeros, zeros, ""},
        {"alg=aes&key=" + kKey + std::string(64, 'f') + "ff", "", "invalid encryption key: 130 digits"},
        {"alg=aes&key=abc", "", "invalid encryption key: 3 digits"},
        {"alg=aes&key=zz", "", "invalid encryption key: 2 digits"},
        {"alg=aes&key=", "", "invalid encryption key: 0 digits"},
        {"alg=aes", "", "invalid encryption key: 0 digits"},
        {"alg=AES&key=" + kKey, "", "Unsupported encryption algorithm: AES"},
    };
    const std::string plain = random_bytes(1024, 5);
    for (const Case& c : cases) {
        LogCapture log;
        pl_err_t err = {};
        bd_dev* dev = bd_open2s((img + "?" + c.query).c_str(), RW, nullptr, &err);
        if (c.key.empty()) {
            EXPECT_EQ(dev, nullptr) << c.query;
            EXPECT_EQ(err.eno, VERR_INVALID_PARAMETER) << c.query;
            EXPECT_STREQ(pl_err_msg(&err), c.msg) << c.query;
        } else {
            ASSERT_NE(dev, nullptr) << c.query << " " << err.emsg;
            std::string buf = plain;
            EXPECT_EQ(bd_pwrite(dev, buf.data(), 1024, 512), 1024);
            bd_close(dev);
            EXPECT_EQ(to_hex(py_decrypt(c.key, 512, dd(img, 512, 1, 2))), to_hex(plain)) << c.query;
        }
        EXPECT_FALSE(log.contains(kKey.substr(0, 16))) << c.query;
    }
    // An empty algorithm leaves the device unencrypted; the key never reaches
    // a driver.
    bd_dev* dev = bd_open2s("tbuf://d?size=65536&alg=&key=00", RO, nullptr, nullptr);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->cipher, nullptr);
    bd_close(dev);
    dev = bd_open2s(("tbuf://d?size=65536&alg=aes&key=" + kKey).c_str(), RO, nullptr, nullptr);
    ASSERT_NE(dev, nullptr);
    EXPECT_NE(dev->cipher, nullptr);
    EXPECT_EQ(tbuf().url.find("key"), std::string::npos) << tbuf().url;
    bd_close(dev);
}

// Encrypted transfers move whole 512-byte units at unit boundaries.
TEST_F(Vol, EncryptedTransfersMustBeAligned) {
    const std::string img = image("a.img", 1 << 20, 6);
    bd_dev* dev = bd_open2s((img + "?alg=aes&key=" + kKey).c_str(), RW, nullptr, nullptr);
    ASSERT_NE(dev, nullptr);
    std::string buf(1024, 'x');
    EXPECT_EQ(bd_pread(dev, buf.data(), 100, 0), -1);
    EXPECT_STREQ(bd_errstr(dev), "len=100 crypt must 512 alignment");
    EXPECT_EQ(bd_pwrite(dev, buf.data(), 512, 100), -1);
    EXPECT_STREQ(bd_errstr(dev), "offset=100 crypt must 512 alignment");
    EXPECT_EQ(buf, std::string(1024, 'x'));  // nothing encrypted, nothing written
    EXPECT_EQ(bd_errno(dev), VERR_INVALID_PARAMETER);
    // At the current position (resolved by the layer).
    ASSERT_EQ(bd_seek(dev, 1024), 0);
    EXPECT_EQ(bd_write(dev, buf.data(), 512), 512);
    ASSERT_EQ(bd_seek(dev, 1024), 0);
    std::string back(512, '\0');
    EXPECT_EQ(bd_read(dev, back.data(), 512), 512);
    EXPECT_EQ(back, std::string(512, 'x'));
    EXPECT_EQ(bd_tell(dev), 1536u);
    bd_close(dev);
}

}  // namespace
