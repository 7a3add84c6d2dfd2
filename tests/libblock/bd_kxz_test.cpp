// The kxz back end through the block layer: probing, block parameters,
// appends, the control codes, the position, stored-form copies and the path
// rules on the side file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "libblock/bd_drivers.h"
#include "libblock/bd_ioctl.h"
#include "libblock/bd_job.h"
#include "libblock/c_seek.h"
#include "libkxz/kxz_fmt.h"
#include "libkxz/kxz_sample.h"
#include "libpal/basic/verr.h"
#include "libpal/string/str_safe.h"
#include "support/text_oracle.h"
#include "tbuf_driver.h"

namespace {

using kxz_sample::mixed;
using kxz_sample::ok_sha;
using kxz_sample::py_check;
using kxz_sample::py_write;
using text_oracle::read_file;
using text_oracle::TempDir;
using text_oracle::write_file;

constexpr os_file_flag_t kNew = BDEV | RW | CREAT;
constexpr uint32_t kB = 65536;

class KxzDev : public ::testing::Test {
protected:
    void SetUp() override { tbuf_setup(); }
    std::string path(const std::string& name) const { return (dir_.path() / name).string(); }

    bd_dev* open(const std::string& p, os_file_flag_t flags, const bd_path_check_t* check = nullptr) {
        err_ = {};
        return bd_open3s(p.c_str(), flags, nullptr, check, &err_);
    }

    static bd_zparam zparam(bd_dev* dev) {
        bd_zparam z = {9, 9, 9, 9};
        EXPECT_EQ(bd_get_zparam(dev, &z), 0);
        return z;
    }

    static uint32_t code13(bd_dev* dev) { return static_cast<uint32_t>(bd_get_block_len(dev)); }

    static os_file_info_t info(bd_dev* dev) {
        os_file_info_t i = {};
        EXPECT_EQ(bd_get_info(dev, &i), 0);
        return i;
    }

    TempDir dir_;
    pl_err_t err_ = {};
};

// Files ending in ".kxz" in any case; not the same names behind other schemes.
TEST_F(KxzDev, ProbeTakesLocalKxzFilesOnly) {
    const struct {
        const char* path;
        const char* driver;
    } cases[] = {
        {"/d/x.KXZ", "kxz"}, {"file:///d/x.Kxz", "kxz"}, {"/d/x.kxz.raw", "file"},
        {"kxp://h:1/d/x.kxz", "kxsd"}, {"http://h/d/x.kxz", "curl"},
    };
    for (const auto& c : cases) {
        const bd_driver* d = bd_probe_driver(c.path, BDEV | RO);
        ASSERT_NE(d, nullptr) << c.path;
        EXPECT_STREQ(d->name, c.driver) << c.path;
    }
}

// A new image takes its block parameters by code 15, then whole blocks at
// its tail; the control codes report and refuse as the image stands.
TEST_F(KxzDev, NewImageTakesParametersThenBlocks) {
    const std::string p = path("n.kxz");
    bd_dev* dev = open(p, kNew);
    ASSERT_NE(dev, nullptr) << err_.emsg;
    EXPECT_EQ(code13(dev), 1u);
    bd_zparam z = zparam(dev);
    EXPECT_EQ(z.settable, 1u);
    EXPECT_EQ(z.block_len, 1u);
    EXPECT_EQ(z.sector_size, 512u);
    EXPECT_EQ(z.block_len2, 0u);
    // A block length of 0x8000000 is refused; the pack type stays changed.
    bd_zparam set = {0, 0, 4096, 0x8000000};
    EXPECT_EQ(bd_ioctl(dev, BD_IOCTL_SET_ZPARAM, &set, sizeof set), -1);
    EXPECT_EQ(code13(dev), 0u);
    set = {0, 1, 4096, kB};
    ASSERT_EQ(bd_ioctl(dev, BD_IOCTL_SET_ZPARAM, &set, sizeof set), 0);
    EXPECT_EQ(bd_get_sector_size(dev), 4096);
    const std::string data = mixed(3 * kB + 5000, 21);
    for (size_t at = 0; at < 3 * kB; at += kB) {
        std::string block = data.substr(at, kB);
        ASSERT_EQ(bd_write(dev, block.data(), kB), static_cast<int>(kB)) << bd_errstr(dev);
    }
    os_file_info_t i = info(dev);
    EXPECT_EQ(i.type, 2u);
    EXPECT_EQ(i.offset, 3 * kB);
    EXPECT_EQ(zparam(dev).settable, 0u);
    EXPECT_EQ(bd_ioctl(dev, BD_IOCTL_SET_ZPARAM, &set, sizeof set), -1);
    EXPECT_EQ(bd_errno(dev), VERR_INVALID_PARAMETER);
    std::string again = data.substr(0, kB);
    EXPECT_EQ(bd_pwrite(dev, again.data(), kB, 0), -1);
    EXPECT_STREQ(bd_errstr(dev), "Only supports tail write data");
    EXPECT_EQ(bd_fsync(dev), 0);
    std::string tail = data.substr(3 * kB);
    ASSERT_EQ(bd_write(dev, tail.data(), static_cast<uint32_t>(tail.size())), 5000);
    EXPECT_EQ(info(dev).type, 5u);
    EXPECT_EQ(bd_fsync(dev), 0) << bd_errstr(dev);  // finished: synced all the same
    // Codes the back end does not know, also those the layer answers itself.
    for (int code : {7, 10, 16, 30}) {
        uint64_t scratch[8] = {};
        EXPECT_EQ(dev->drv->bdrv_ioctl(dev, dev->handle, code, scratch, sizeof scratch), -1) << code;
        EXPECT_EQ(bd_errno(dev), VERR_NOT_SUPPORTED) << code;
    }
    ASSERT_EQ(bd_ioctl(dev, BD_IOCTL_FINISH, nullptr, 0), 0);
    EXPECT_EQ(bd_close(dev), 0);
    EXPECT_EQ(py_check(p), ok_sha(data));
    // Reopened, it is of fixed size and reads back.
    dev = open(p, BDEV | RO);
    ASSERT_NE(dev, nullptr) << err_.emsg;
    EXPECT_EQ(bd_size(dev), data.size());
    std::string got(data.size(), '\0');
    EXPECT_EQ(bd_pread(dev, got.data(), static_cast<uint32_t>(got.size()), 0), static_cast<int>(got.size()));
    EXPECT_EQ(got, data);
    bd_close(dev);
}

// Reads at -1 go on where the previous read, stored-form read or write
// left the image's position.
TEST_F(KxzDev, SequentialTransfersFollowThePosition) {
    const std::string src = path("s.bin"), p = path("s.kxz");
    const std::string data = mixed(4 * 4096, 22);
    write_file(src, data);
    ASSERT_TRUE(py_write(src, p, 4096));
    bd_dev* dev = open(p, BDEV | RO);
    ASSERT_NE(dev, nullptr) << err_.emsg;
    dev->readz = 1;  // as bd_pair_zcopy turns it on
    std::vector<char> buf(2 * 4096);
    uint32_t zlen = 0;
    ASSERT_EQ(bd_readz(dev, buf.data(), static_cast<uint32_t>(buf.size()), &zlen), 4096);
    EXPECT_GT(zlen, 0u);
    std::string got(100, '\0');
    ASSERT_EQ(bd_read(dev, got.data(), 100), 100);
    EXPECT_EQ(got, data.substr(4096, 100));
    EXPECT_EQ(bd_readz(dev, buf.data(), static_cast<uint32_t>(buf.size()), &zlen), -1);  // not at a block
    ASSERT_EQ(bd_seek(dev, 2 * 4096), 0);
    ASSERT_EQ(bd_readz(dev, buf.data(), static_cast<uint32_t>(buf.size()), &zlen), 4096);
    ASSERT_EQ(bd_read(dev, got.data(), 100), 100);
    EXPECT_EQ(got, data.substr(3 * 4096, 100));
    EXPECT_EQ(info(dev).offset, 3 * 4096 + 100u);
    bd_close(dev);
    // After a write the position is the tail.
    dev = open(p, BDEV | RW);
    ASSERT_NE(dev, nullptr) << err_.emsg;
    std::string more = mixed(4096, 23);
    ASSERT_EQ(bd_pwrite(dev, more.data(), 4096, 4 * 4096), 4096);
    EXPECT_EQ(bd_read(dev, got.data(), 100), 0);
    EXPECT_EQ(info(dev).offset, 5 * 4096u);
    bd_close(dev);
    EXPECT_EQ(py_check(p), ok_sha(data + more));
}

// A writable device tells the length its appends made: "finfo"'s size,
// bd_size and the end a seek counts from follow every block (plain or in
// stored form), so that blocks written at the size told land at the tail,
// and an emptying brings them back to 0.
TEST_F(KxzDev, SizeFollowsTheAppends) {
    const std::string src = path("g.bin"), p = path("g.kxz");
    const std::string data = mixed(2 * 4096, 24), more = mixed(4 * 4096, 25);
    write_file(src, data);
    ASSERT_TRUE(py_write(src, p, 4096));
    bd_dev* dev = open(p, BDEV | RW);
    ASSERT_NE(dev, nullptr) << err_.emsg;
    for (size_t at = 0; at < more.size(); at += 4096) {
        SCOPED_TRACE(at);
        const uint64_t told = info(dev).size;
        EXPECT_EQ(told, data.size() + at);
        EXPECT_EQ(bd_size(dev), told);
        EXPECT_EQ(bd_seek2(dev, 0, 2), told);
        std::string block = more.substr(at, 4096);
        if (at % 8192 == 0) {
            ASSERT_EQ(bd_pwrite(dev, block.data(), 4096, told), 4096) << bd_errstr(dev);
        } else {
            uint32_t zlen = 0;  // the bytes as they are
            dev->writez = 1;
            ASSERT_EQ(bd_pwritez(dev, block.data(), 4096, &zlen, told), 4096) << bd_errstr(dev);
            dev->writez = 0;
        }
    }
    EXPECT_EQ(info(dev).size, data.size() + more.size());
    EXPECT_EQ(bd_close(dev), 0);
    EXPECT_EQ(py_check(p), ok_sha(data + more));
    dev = open(p, BDEV | RW);
    ASSERT_NE(dev, nullptr) << err_.emsg;
    EXPECT_EQ(info(dev).size, data.size() + more.size());
    ASSERT_EQ(bd_ftruncate(dev, 0), 0) << bd_errstr(dev);
    EXPECT_EQ(info(dev).size, 0u);
    EXPECT_EQ(bd_size(dev), 0u);
    bd_close(dev);
}

// Devices opened read-only beside a writer follow what it syncs: the size
// ("finfo", the layer's size, a seek to the end) once "finfo" or a read
// that reaches the end has looked, and the bytes past the old end; never
// blocks not synced yet. A sync after the short block that finishes the
// image succeeds, and the readers see the fixed-size kind.
TEST_F(KxzDev, ReadersFollowTheWritersSyncs) {
    const std::string src = path("f.bin"), p = path("f.kxz");
    const std::string data = mixed(2 * 4096, 26), more = mixed(3 * 4096 + 500, 27);
    write_file(src, data);
    ASSERT_TRUE(py_write(src, p, 4096, "--open"));
    bd_dev* by_info = open(p, BDEV | RO);
    bd_dev* by_read = open(p, BDEV | RO);
    bd_dev* w = open(p, BDEV | RW);
    ASSERT_TRUE(by_info && by_read && w) << err_.emsg;
    auto put = [&](size_t from, size_t to) {
        for (size_t at = from; at < to; at += 4096) {
            std::string block = more.substr(at, std::min<size_t>(4096, to - at));
            ASSERT_EQ(bd_pwrite(w, block.data(), static_cast<uint32_t>(block.size()), data.size() + at),
                      static_cast<int>(block.size()))
                << bd_errstr(w);
        }
    };
    put(0, 3 * 4096);
    std::string buf(more.size(), '\0');
    EXPECT_EQ(info(by_info).size, data.size());  // not synced yet
    EXPECT_EQ(bd_pread(by_read, buf.data(), 4096, data.size()), 0);
    put(3 * 4096, more.size());  // the short block: the length goes to the header at once
    ASSERT_EQ(bd_ioctl(w, BD_IOCTL_SYNC, nullptr, 0), 0) << bd_errstr(w);
    const os_file_info_t i = info(by_info);
    EXPECT_EQ(i.size, data.size() + more.size());
    EXPECT_EQ(i.type, 5u);
    EXPECT_EQ(bd_size(by_info), data.size() + more.size());
    EXPECT_EQ(bd_seek2(by_info, 0, 2), data.size() + more.size());
    ASSERT_EQ(bd_pread(by_read, buf.data(), static_cast<uint32_t>(buf.size()), data.size()),
              static_cast<int>(more.size()))
        << bd_errstr(by_read);
    EXPECT_TRUE(buf == more);
    EXPECT_EQ(bd_size(by_read), data.size() + more.size());
    EXPECT_EQ(bd_close(w), 0);
    EXPECT_EQ(bd_close(by_info), 0);
    EXPECT_EQ(bd_close(by_read), 0);
    EXPECT_EQ(py_check(p), ok_sha(data + more));
}

// raw -> new kxz (parameters from the pair, blocks packed here) -> new kxz
// (stored form, records byte for byte) -> raw, compared by cmp.
TEST_F(KxzDev, CopiesRawToKxzToKxzToRaw) {
    const std::string raw = path("in.raw"), a = path("a.kxz"), b = path("b.kxz"), out = path("out.raw");
    const std::string data = mixed(10 * kB + 1234, 24);
    write_file(raw, data);
    std::vector<char> buf(2 * kB);
    {
        bd_dev* src = open(raw, RO);
        bd_dev* dst = open(a, kNew);
        ASSERT_TRUE(src && dst) << err_.emsg;
        bd_zcopy_pair pair = {1, 512, kB};
        ASSERT_EQ(bd_pair_zcopy(src, dst, &pair), 0);
        EXPECT_EQ(pair.on, 0u);
        EXPECT_EQ(code13(dst), 1u);
        EXPECT_EQ(zparam(dst).block_len2, kB);
        for (int n; (n = bd_read(src, buf.data(), kB)) > 0;)
            ASSERT_EQ(bd_write(dst, buf.data(), static_cast<uint32_t>(n)), n) << bd_errstr(dst);
        ASSERT_EQ(bd_ioctl(dst, BD_IOCTL_FINISH, nullptr, 0), 0);
        bd_close(src);
        ASSERT_EQ(bd_close(dst), 0);
    }
    ASSERT_EQ(py_check(a), ok_sha(data));
    {
        bd_dev* src = open(a, BDEV | RO);
        bd_dev* dst = open(b, kNew);
        ASSERT_TRUE(src && dst) << err_.emsg;
        bd_zcopy_pair pair = {0, 512, 0};
        ASSERT_EQ(bd_pair_zcopy(src, dst, &pair), 0);
        EXPECT_EQ(pair.on, 1u);
        EXPECT_EQ(pair.block_len2, kB);
        uint32_t zlen = 0;
        for (int n; (n = bd_readz(src, buf.data(), static_cast<uint32_t>(buf.size()), &zlen)) > 0;)
            ASSERT_EQ(bd_writez(dst, buf.data(), static_cast<uint32_t>(n), &zlen), n) << bd_errstr(dst);
        ASSERT_EQ(bd_ioctl(dst, BD_IOCTL_FINISH, nullptr, 0), 0);
        bd_close(src);
        ASSERT_EQ(bd_close(dst), 0);
    }
    EXPECT_EQ(read_file(b).substr(64), read_file(a).substr(64));
    ASSERT_EQ(py_check(b), ok_sha(data));
    {
        bd_dev* src = open(b, BDEV | RO);
        bd_dev* dst = open(out, RW | CREAT);
        ASSERT_TRUE(src && dst) << err_.emsg;
        for (int n; (n = bd_read(src, buf.data(), 100000)) > 0;) ASSERT_EQ(bd_write(dst, buf.data(), n), n);
        bd_close(src);
        bd_close(dst);
    }
    EXPECT_EQ(text_oracle::run_status("cmp '" + raw + "' '" + out + "'"), 0);
}

// The side file is judged by the session's rules like the image: a writer
// needs it, a reader does without it.
TEST_F(KxzDev, SideFileFollowsThePathRules) {
    const bd_path_check_t no_side = {
        .check = [](void*, const char* p, os_file_flag_t, char* use, os_file_flag_t*, void**, pl_err_t* errp) {
            const size_t n = strlen(p);
            if (n < 4 || strcmp(p + n - 4, "_off") != 0) return str_safecopy(use, PL_PATH_MAX, p) == 0 ? 0 : -1;
            PL_ERR_SET(errp, VERR_PERMISSION_DENIED, "blocked");
            return -1;
        },
    };
    const std::string src = path("r.bin"), p = path("r.kxz");
    const std::string data = mixed(6 * 4096, 25);
    write_file(src, data);
    ASSERT_TRUE(py_write(src, p, 4096, "--interval 4096 --open"));
    // Entries that point nowhere: a reader that used them would fail.
    std::string side = read_file(p + "_off");
    for (size_t at = 16; at < side.size(); at += 8) kxz_put64(KXZ_LITTLE, reinterpret_cast<uint8_t*>(side.data()) + at, 64 + 8);
    write_file(p + "_off", side);
    EXPECT_EQ(open(p, BDEV | RW, &no_side), nullptr);
    EXPECT_EQ(err_.eno, VERR_PERMISSION_DENIED);
    std::string got(data.size(), '\0');
    for (const bd_path_check_t* check : {&no_side, static_cast<const bd_path_check_t*>(nullptr)}) {
        bd_dev* dev = open(p, BDEV | RO, check);
        ASSERT_NE(dev, nullptr) << err_.emsg;
        const int n = bd_pread(dev, got.data(), 4096, 4 * 4096);
        if (check) {
            EXPECT_EQ(n, 4096);
            EXPECT_EQ(got.substr(0, 4096), data.substr(4 * 4096, 4096));
        } else {
            EXPECT_LE(n, 0);  // the damaged side file was used
        }
        bd_close(dev);
    }
}

// A link in place of the side file is never followed: the writer's open
// fails and the file it points at stays as it was.
TEST_F(KxzDev, SideFileLinkIsNotFollowed) {
    const std::string src = path("l.bin"), p = path("l.kxz"), victim = path("victim");
    const std::string data = mixed(3 * 4096, 27);
    write_file(src, data);
    ASSERT_TRUE(py_write(src, p, 4096, "--interval 4096 --open"));
    write_file(victim, "keep");
    ASSERT_EQ(unlink((p + "_off").c_str()), 0);
    ASSERT_EQ(symlink(victim.c_str(), (p + "_off").c_str()), 0);
    EXPECT_EQ(open(p, BDEV | RW), nullptr);
    EXPECT_EQ(read_file(victim), "keep");
}

// A record whose length word was damaged is never passed over into other
// blocks' bytes: through the device, its block and the blocks after it fail
// (-250) by offset, one after the other and in stored form at the position.
TEST_F(KxzDev, DamagedRecordFailsTheBlocksAfterIt) {
    const std::string src = path("d.bin"), p = path("d.kxz");
    // Block 2 packs small, so that record 1's length can end where record
    // 3 begins.
    std::string data = text_oracle::random_bytes(4 * 4096, 27);
    data.replace(2 * 4096, 4096, std::string(4096, '\0'));
    write_file(src, data);
    ASSERT_TRUE(py_write(src, p, 4096));
    std::string img = read_file(p);
    auto word = [&img](size_t at) { return kxz_get32(KXZ_LITTLE, reinterpret_cast<const uint8_t*>(img.data()) + at); };
    const size_t rec1 = 64 + kxz_record_size(word(64));
    const size_t rec2 = rec1 + kxz_record_size(word(rec1));
    const size_t rec3 = rec2 + kxz_record_size(word(rec2));
    kxz_put32(KXZ_LITTLE, reinterpret_cast<uint8_t*>(img.data()) + rec1, static_cast<uint32_t>(rec3 - rec1 - 8));
    write_file(p, img);
    bd_dev* dev = open(p, BDEV | RO);
    ASSERT_NE(dev, nullptr) << err_.emsg;
    std::string got(4096, '\0');
    ASSERT_EQ(bd_pread(dev, got.data(), 4096, 0), 4096);
    EXPECT_EQ(got, data.substr(0, 4096));
    for (uint64_t k : {1, 2, 3}) {
        SCOPED_TRACE(k);
        EXPECT_EQ(bd_pread(dev, got.data(), 4096, k * 4096), -1);
        EXPECT_EQ(dev->err.eno, VERR_DEV_IO_ERROR) << dev->err.emsg;
    }
    dev->readz = 1;
    std::vector<char> buf(2 * 4096);
    uint32_t zlen = 0;
    ASSERT_EQ(bd_seek(dev, 2 * 4096), 0);
    EXPECT_EQ(bd_readz(dev, buf.data(), static_cast<uint32_t>(buf.size()), &zlen), -1);
    EXPECT_EQ(dev->err.eno, VERR_DEV_IO_ERROR) << dev->err.emsg;
    bd_close(dev);
}

// A header whose length is negative fails the open with -147.
TEST_F(KxzDev, NegativeLengthFailsTheOpen) {
    const std::string src = path("g.bin"), p = path("g.kxz");
    write_file(src, mixed(4096, 26));
    ASSERT_TRUE(py_write(src, p, 4096));
    std::string img = read_file(p);
    kxz_put64(KXZ_LITTLE, reinterpret_cast<uint8_t*>(img.data()) + 24, ~uint64_t{0});
    write_file(p, img);
    for (os_file_flag_t flags : {BDEV | RO, BDEV | RW}) {
        EXPECT_EQ(open(p, flags), nullptr) << flags;
        EXPECT_EQ(err_.eno, VERR_INVALID_FILE_HEAD) << flags;
    }
}

}  // namespace
