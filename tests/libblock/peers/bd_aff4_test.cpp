// The aff4 back end with its outside library present (the tests' stand-in
// libaff4.dll on the loader's path) and, in a process of its own, missing:
// the library is looked for once per process, so each case runs apart.
#include <gtest/gtest.h>

#include <string>

#include "libblock/bd_drivers.h"
#include "libblock/bd_ioctl.h"
#include "libblock/peers/peer_util.h"
#include "libpal/basic/verr.h"
#include "support/text_oracle.h"

namespace {

using namespace text_oracle;

class Aff4 : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        bd_drivers_init(nullptr);
        d_ = new TempDir();
        raw_ = random_bytes(300000, 11);
        write_file(p("img.aff4"), raw_);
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
    static inline TempDir* d_ = nullptr;
    static inline std::string raw_;
};

#ifdef AFF4_PRESENT

// Images read through the library, read-only, fixed-size.
TEST_F(Aff4, ReadsThroughTheLibrary) {
    pl_err_t err;
    bd_dev* dev = open(p("img.aff4"), RO, &err);
    ASSERT_NE(dev, nullptr) << err.emsg;
    EXPECT_STREQ(bd_driver_name(dev), "aff4");
    EXPECT_EQ(bd_size(dev), raw_.size());
    EXPECT_EQ(dev_read(dev, 0, 4096), raw_.substr(0, 4096));
    EXPECT_EQ(dev_read(dev, 299520, 480), raw_.substr(299520));
    os_file_info_t info;
    ASSERT_EQ(bd_ioctl(dev, BD_IOCTL_GET_INFO, &info, sizeof info), 0);
    EXPECT_EQ(info.type, BD_KIND_BDEV);
    char b[512] = {};
    EXPECT_EQ(bd_pwrite(dev, b, sizeof b, 0), -1);
    EXPECT_EQ(bd_close(dev), 0);

    EXPECT_EQ(open(p("img.aff4"), RW, &err), nullptr);
    EXPECT_STREQ(err.emsg, "Only read-only operations are supported");
    EXPECT_EQ(open(p("none.aff4"), RO, &err), nullptr);
    EXPECT_EQ(err.eno, VERR_FILE_NOT_FOUND) << err.emsg;
}

// The last sector of an image whose size is no whole number of sectors
// (300000 bytes: 480 of them in it) reads as its bytes followed by zeros,
// also through a cipher: its bytes deciphered as those of the same image
// filled to the sector's end, and zeros after them.
TEST_F(Aff4, LastSectorEndsInZeros) {
    write_file(p("filled.aff4"), raw_ + std::string(32, '\0'));
    for (const std::string& query : {std::string(), "?alg=aes&key=" + std::string(64, 'a')}) {
        pl_err_t err;
        bd_dev* dev = open(p("img.aff4") + query, RO, &err);
        ASSERT_NE(dev, nullptr) << err.emsg;
        bd_dev* filled = open(p("filled.aff4") + query, RO, &err);
        ASSERT_NE(filled, nullptr) << err.emsg;
        const std::string last = dev_read(dev, 299520, 512);
        ASSERT_EQ(last.size(), 512u) << query << ": " << last;
        EXPECT_EQ(last.substr(0, 480), dev_read(filled, 299520, 512).substr(0, 480)) << query;
        EXPECT_EQ(last.substr(480), std::string(32, '\0')) << query;
        if (query.empty()) {
            EXPECT_EQ(last.substr(0, 480), raw_.substr(299520));
        }
        EXPECT_EQ(bd_close(filled), 0);
        EXPECT_EQ(bd_close(dev), 0);
    }
}

// The object size the library reports bounds the device: an empty object
// reads nothing whatever the library gives, and one beyond a signed 64-bit
// offset is refused (and the library's handle closed).
TEST_F(Aff4, ObjectSizeBoundsTheDevice) {
    write_file(p("empty.aff4"), "size:0\n" + std::string(4096, 'x'));  // bytes the library still gives
    pl_err_t err;
    bd_dev* dev = open(p("empty.aff4"), RO, &err);
    ASSERT_NE(dev, nullptr) << err.emsg;
    EXPECT_EQ(bd_size(dev), 0u);
    char b[512];
    EXPECT_LE(bd_pread(dev, b, sizeof b, 0), 0);
    EXPECT_EQ(bd_close(dev), 0);
    write_file(p("huge.aff4"), "size:9223372036854775808\n");
    EXPECT_EQ(open(p("huge.aff4"), RO, &err), nullptr);
    EXPECT_EQ(err.eno, VERR_INVALID_FILE_DATA);
    EXPECT_EQ(std::string(err.emsg), "[" + p("huge.aff4") + "]: object size 9223372036854775808 too large");
    write_file(p("largest.aff4"), "size:9223372036854775807\n");
    dev = open(p("largest.aff4"), RO, &err);
    ASSERT_NE(dev, nullptr) << err.emsg;
    EXPECT_EQ(bd_size(dev), 9223372036854775807u);
    EXPECT_EQ(bd_close(dev), 0);
}

#else

// Without the library every open fails the same way.
TEST_F(Aff4, MissingLibraryRefusesEveryOpen) {
    for (int i = 0; i < 2; ++i) {
        pl_err_t err;
        EXPECT_EQ(open(p("img.aff4"), RO, &err), nullptr);
        EXPECT_STREQ(err.emsg, "libaff4 init failed\n");
    }
}

#endif

}  // namespace
