#include "libblock/bd_ioctl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "libblock/bd_drivers.h"
#include "libblock/c_seek.h"
#include "libpal/basic/verr.h"
#include "libpal/hash/hash_crc.h"
#include "support/text_oracle.h"
#include "tbuf_driver.h"

namespace {

using text_oracle::TempDir;

class Ioctl : public ::testing::Test {
protected:
    void SetUp() override { tbuf_setup(); }
    bd_dev* open_file(const std::string& data, const std::string& query = "") {
        path_ = (dir_.path() / "f.img").string();
        text_oracle::write_file(path_, data);
        // The query is glued to the path, so a test can place a window over the file. A failed
        // open is only recorded here, since a fatal assertion needs a void function; callers must
        // check for null themselves.
        bd_dev* dev = bd_open_errp((path_ + query).c_str(), RW, nullptr);
        EXPECT_NE(dev, nullptr);
        return dev;
    }
    TempDir dir_;
    std::string path_;
};

TEST_F(Ioctl, LayerAnswersWithoutTheDriver) {
    bd_dev* dev = bd_open_errp("tbuf://d?size=1048576&sector_offset=8", RW, nullptr);
    ASSERT_NE(dev, nullptr);
    // The 7 and the 9 are preset so that the expected zeros below prove the calls really wrote
    // their answers.
    uint32_t ss = 0, type = 0, has = 7;
    uint64_t off = 9, mask = 0;
    bd_volume_rec vol = {};
    EXPECT_EQ(bd_ioctl(dev, BD_IOCTL_GET_SECTOR_SIZE, &ss, sizeof ss), 0);
    EXPECT_EQ(ss, 512u);
    EXPECT_EQ(bd_ioctl(dev, BD_IOCTL_GET_OFFSET, &off, sizeof off), 0);
    // The position counts from the window start, so a fresh device reports 0 although its window
    // begins at byte 4096.
    EXPECT_EQ(off, 0u);
    EXPECT_EQ(bd_ioctl(dev, BD_IOCTL_GET_SIZE_TYPE, &type, sizeof type), 0);
    EXPECT_EQ(type, BLOCK_SIZE_FIXED);
    EXPECT_EQ(bd_get_volume(dev, &vol), 0);
    // 8 sectors of 512 bytes give the start 4096, and the size is what remains: 1048576 - 4096 =
    // 1044480.
    EXPECT_EQ(vol.start, 4096u);
    EXPECT_EQ(vol.size, 1044480u);
    EXPECT_EQ(bd_ioctl(dev, BD_IOCTL_HASH_MAX, &mask, sizeof mask), 0);
    EXPECT_EQ(mask, 8191u);
    EXPECT_EQ(bd_ioctl(dev, BD_IOCTL_HAS_ARGS, &has, sizeof has), 0);
    EXPECT_EQ(has, 0u);
    const char* path = nullptr;
    EXPECT_EQ(bd_ioctl(dev, BD_IOCTL_GET_PATH, &path, sizeof path), 0);
    EXPECT_STREQ(path, "tbuf://d?size=1048576&sector_offset=8");
    bd_dev_info info;
    EXPECT_EQ(bd_get_dev_info(dev, &info), 0);
    EXPECT_EQ(info.kind, BD_KIND_DISK);
    EXPECT_STREQ(info.kind_name, "disk");
    EXPECT_STREQ(info.driver_name, "tbuf");
    EXPECT_STREQ(info.size_type_name, "fixed size type");
    EXPECT_EQ(info.size, 1044480u);
    EXPECT_EQ(info.vol_start, 4096u);
    // A code nobody knows, and the error record afterwards.
    EXPECT_EQ(bd_ioctl(dev, 99, nullptr, 0), -1);
    pl_err_t err = {};
    EXPECT_EQ(bd_get_error(dev, &err), 0);
    EXPECT_EQ(err.eno, VERR_NOT_SUPPORTED);
    // Reading the record with bd_get_error does not clear it, so the code is still there for
    // bd_errno.
    EXPECT_EQ(bd_errno(dev), VERR_NOT_SUPPORTED);
    EXPECT_EQ(bd_ioctl(dev, BD_IOCTL_GET_OFFSET, nullptr, 8), -1);
    EXPECT_EQ(bd_get_block_len(dev), 0);
    bd_close(dev);
}

TEST_F(Ioctl, SizeTypesAndNames) {
    struct Case {
        uint32_t kind;
        uint32_t type;
        const char* name;
    };
    const Case cases[] = {{5, 1, "fixed size type"}, {6, 1, "fixed size type"}, {2, 2, "extensible size type"},
                          {3, 3, "unlimited size type"}, {1, 3, "unlimited size type"}};
    for (const Case& c : cases) {
        EXPECT_EQ(bd_size_type_of_kind(c.kind), c.type);
        EXPECT_STREQ(bd_size_type_name(c.type), c.name);
    }
    EXPECT_STREQ(bd_size_type_name(0), "error size type");
}

// The cache name needs no handle: the CRC-32 of the text in hexadecimal.
TEST_F(Ioctl, CacheNameWithoutAHandle) {
    char name[64];
    ASSERT_EQ(bd_get_cache_name("/img/a.raw", name, sizeof name), 0);
    char expect[64];
    // The 10 is the length of the path without its terminator. Plain %x means leading zeros of the
    // checksum are dropped.
    snprintf(expect, sizeof expect, "%x.cache", hash_crc32("/img/a.raw", 10, 0));
    EXPECT_STREQ(name, expect);
    char tiny[4];
    // Even a one-digit checksum needs 8 bytes with ".cache" and the terminator, so 4 must fail
    // whatever the hash is.
    EXPECT_EQ(bd_get_cache_name("/img/a.raw", tiny, sizeof tiny), -1);
}

TEST_F(Ioctl, FileDriverInformationAndArgs) {
    bd_dev* dev = open_file(std::string(8192, 'x'));
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(bd_has_args(dev), 1);
    EXPECT_EQ(bd_get_block_len(dev), 0);
    char buf[100];
    EXPECT_EQ(bd_read(dev, buf, 100), 100);
    os_file_info_t info;
    EXPECT_EQ(bd_get_info(dev, &info), 0);
    // The offset follows the 100 bytes just read, so the read has to come before this query.
    EXPECT_EQ(info.offset, 100u);
    EXPECT_EQ(info.type, 2u);
    EXPECT_EQ(info.size, 8192u);
    EXPECT_EQ(info.sector_size, 512u);
    os_file_t* f = nullptr;
    EXPECT_EQ(bd_ioctl(dev, BD_IOCTL_GET_OS_FILE, &f, sizeof f), 0);
    EXPECT_NE(f, nullptr);
    uint32_t ms = 500;
    EXPECT_EQ(bd_ioctl(dev, BD_IOCTL_SET_READ_TIMEOUT, &ms, sizeof ms), 0);
    EXPECT_EQ(bd_ioctl(dev, BD_IOCTL_SET_WRITE_TIMEOUT, &ms, sizeof ms), 0);
    EXPECT_EQ(bd_fsync(dev), 0);
    EXPECT_EQ(bd_ioctl(dev, 99, buf, 0), -1);
    EXPECT_EQ(bd_errno(dev), VERR_NOT_SUPPORTED);
    bd_close(dev);
}

// FINISH cuts the file after the last byte written; without a write it
// leaves the file alone. Writes at the position count with their end.
TEST_F(Ioctl, FinishCutsAfterTheLastWrite) {
    struct Case {
        std::vector<std::pair<uint64_t, uint32_t>> writes;  // offset (-1: the position), length
        uintmax_t size;
    };
    const Case cases[] = {
        {{{0, 4096}, {8192, 512}}, 8704},
        {{}, 65536},
        {{{UINT64_MAX, 1000}, {UINT64_MAX, 24}}, 1024},
        {{{20000, 10}, {UINT64_MAX, 100}}, 20010},
    };
    for (const Case& c : cases) {
        bd_dev* dev = open_file(std::string(65536, 'o'));
        ASSERT_NE(dev, nullptr);
        std::vector<uint8_t> data(4096, 'w');
        for (const auto& [off, len] : c.writes) {
            // UINT64_MAX is this table's own mark for a write at the position. In the last case
            // the positioned write ends at 20010 and leaves the position at 0, so the next write
            // ends at 100 and the higher end decides the size.
            const int n = off == UINT64_MAX ? bd_write(dev, data.data(), len) : bd_pwrite(dev, data.data(), len, off);
            EXPECT_EQ(n, static_cast<int>(len));
        }
        EXPECT_EQ(bd_ioctl(dev, BD_IOCTL_FINISH, nullptr, 0), 0);
        bd_close(dev);
        EXPECT_EQ(std::filesystem::file_size(path_), c.size);
    }
}

// A truncate is volume-relative: the window start is added.
TEST_F(Ioctl, TruncateAddsTheWindowStart) {
    bd_dev* dev = open_file(std::string(8192, 't'), "?sector_offset=4");
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(bd_ftruncate(dev, 1000), 0);
    bd_close(dev);
    // 4 sectors are 2048 bytes, plus the 1000 asked for.
    EXPECT_EQ(std::filesystem::file_size(path_), 3048u);
}

// bd_extend_test: a regular file grows and is cut back to its size, never
// below it; a character device is unlimited; other drivers are not tested.
TEST_F(Ioctl, ExtendTestByKind) {
    bd_dev* dev = open_file(std::string(4096, 'e'), "?sector_offset=2");
    ASSERT_NE(dev, nullptr);
    std::vector<uint8_t> more(1000, 'm');
    // The window starts at 1024 and held 3072 bytes, so offset 3584 lies beyond it. The data lands
    // at file byte 4608 and ends at 5608, the size the trial extension must restore.
    ASSERT_EQ(bd_pwrite(dev, more.data(), 1000, 3584), 1000);  // the file grows past its window
    ASSERT_EQ(bd_seek(dev, 7), 0);
    EXPECT_EQ(bd_extend_test(dev, 1 << 20, 4096), 0);
    EXPECT_EQ(std::filesystem::file_size(path_), 5608u);
    EXPECT_EQ(bd_tell(dev), 7u);
    // A target below the current size must not shorten the file; the read after closing would miss
    // the 1000 bytes if it did.
    EXPECT_EQ(bd_extend_test(dev, 0, 100), 0);
    bd_close(dev);
    EXPECT_EQ(text_oracle::read_file(path_).substr(4608), std::string(1000, 'm'));

    dev = bd_open_errp("/dev/null", RW, nullptr);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(bd_extend_test(dev, 1ull << 40, 1), 0);
    bd_close(dev);
    dev = bd_open_errp("tbuf://d?size=4096", RW, nullptr);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(bd_extend_test(dev, 1ull << 40, 1), 0);  // "not support": not tested
    bd_close(dev);
}

}  // namespace
