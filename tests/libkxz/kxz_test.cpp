#include "libkxz/kxz.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kxz_sample.h"
#include "libkxz/kxz_fmt.h"
#include "libpal/basic/verr.h"
#include "support/peer_process.h"
#include "support/text_oracle.h"

namespace {

using kxz_sample::exists;
using kxz_sample::file_size;
using kxz_sample::mixed;
using kxz_sample::ok_sha;
using kxz_sample::py_check;
using kxz_sample::py_write;
using text_oracle::read_file;
using text_oracle::TempDir;
using text_oracle::write_file;

constexpr uint64_t kAll = UINT64_MAX;

// The bytes with a little-endian field of `width` bytes (4 or 8) at `at`.
std::string patch(std::string s, size_t at, uint64_t v, int width = 4) {
    auto* p = reinterpret_cast<uint8_t*>(s.data()) + at;
    if (width == 8) {
        kxz_put64(KXZ_LITTLE, p, v);
    } else {
        kxz_put32(KXZ_LITTLE, p, static_cast<uint32_t>(v));
    }
    return s;
}

uint64_t field(const std::string& s, size_t at, int width = 4) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data()) + at;
    return width == 8 ? kxz_get64(KXZ_LITTLE, p) : kxz_get32(KXZ_LITTLE, p);
}

class Kxz : public ::testing::Test {
protected:
    std::string path(const std::string& name) const { return (dir_.path() / name).string(); }

    kxz_handle* open(const std::string& p, os_file_flag_t flags) {
        err_ = {};
        return kxz_open(p.c_str(), flags, &err_);
    }

    // Appends data in blocks of the image's length.
    static void append(kxz_handle* h, const std::string& data) {
        const size_t b = kxz_get_block_len(h);
        for (size_t at = 0; at < data.size(); at += b) {
            const size_t n = std::min(b, data.size() - at);
            ASSERT_EQ(kxz_pwrite(h, kAll, data.data() + at, n), static_cast<int64_t>(n)) << at;
        }
    }

    // A new image of block length b holding data, closed without finishing.
    void make(const std::string& p, const std::string& data, uint32_t b, bool finish = false) {
        kxz_handle* h = open(p, RW | CREAT);
        ASSERT_NE(h, nullptr) << err_.emsg;
        ASSERT_EQ(kxz_set_block_len(h, b), 0);
        append(h, data);
        if (finish) {
            ASSERT_EQ(kxz_woff_cache_write_to_file(h), 0);
        }
        ASSERT_EQ(kxz_close(h), 0);
    }

    // The image bytes at p, with the side file given (none when it is empty).
    static void place(const std::string& p, const std::string& bytes, const std::string& side) {
        write_file(p, bytes);
        std::filesystem::remove(p + "_off");
        if (!side.empty()) write_file(p + "_off", side);
    }

    // A read-only open without the side file, what its index and buffers
    // hold charged through mem.
    kxz_handle* open_charged(const std::string& p, mem_charge_t* mem) {
        err_ = {};
        return kxz_open4(p.c_str(), "", RO, &err_, KXZ_OPEN_NO_SIDE_FILE, mem);
    }

    std::string read_all(kxz_handle* h) {
        std::string got(kxz_size(h), '\0');
        EXPECT_EQ(kxz_pread(h, 0, got.data(), got.size()), static_cast<int64_t>(got.size())) << err_.emsg;
        return got;
    }

    TempDir dir_;
    pl_err_t err_ = {};
};

// A 0-byte file is a new image: nothing is written before the first block,
// blocks are refused until B is set, and a short block finishes it at once.
TEST_F(Kxz, NewImageIsWrittenBlockByBlockAndFinishedByAShortBlock) {
    const std::string p = path("new.kxz");
    kxz_handle* h = open(p, RW | CREAT);
    ASSERT_NE(h, nullptr) << err_.emsg;
    EXPECT_EQ(kxz_is_new(h), 1);
    EXPECT_EQ(kxz_get_pack_type(h), 1u);
    EXPECT_EQ(kxz_get_block_len(h), 0u);
    EXPECT_EQ(kxz_get_kind(h), KXZ_KIND_EXTENSIBLE);
    EXPECT_EQ(kxz_pwrite(h, kAll, "abc", 3), -1);
    EXPECT_EQ(err_.eno, VERR_INVALID_PARAMETER);
    EXPECT_EQ(kxz_set_block_len(h, KXZ_SET_BLOCK_LEN_END), -1);
    EXPECT_EQ(file_size(p), 0u);
    EXPECT_FALSE(exists(p + "_off"));

    ASSERT_EQ(kxz_set_block_len(h, 4096), 0);
    const std::string data = mixed(3 * 4096 + 1000, 1);
    append(h, data);
    EXPECT_EQ(kxz_is_new(h), 0);
    EXPECT_EQ(kxz_get_kind(h), KXZ_KIND_FIXED);
    EXPECT_EQ(kxz_size(h), data.size());
    // The length is in the header before the handle is closed.
    const std::string head = read_file(p).substr(0, 64);
    EXPECT_EQ(field(head, 24, 8), data.size());
    EXPECT_EQ(head.substr(0, 4), "KXZ0");
    EXPECT_EQ(kxz_pwrite(h, kAll, "x", 1), -1);
    EXPECT_EQ(err_.eno, VERR_WRITE_PROTECT);
    EXPECT_EQ(kxz_sync(h), 1) << err_.emsg;  // a finished image syncs as any other
    EXPECT_EQ(read_all(h), data);
    EXPECT_EQ(kxz_close(h), 0);
    // Closed unfinished: the side file stays, and the reader agrees with it.
    EXPECT_TRUE(exists(p + "_off"));
    EXPECT_EQ(py_check(p), ok_sha(data));
}

// The block parameters freeze with the header; a pack type changed before
// the first block applies to every record, even after a read opened the
// codec.
TEST_F(Kxz, BlockParametersFreezeWithTheHeader) {
    const std::string p = path("params.kxz");
    kxz_handle* h = open(p, RW | CREAT);
    ASSERT_NE(h, nullptr);
    char c;
    EXPECT_EQ(kxz_pread(h, 0, &c, 1), 0);
    ASSERT_EQ(kxz_set_pack_type(h, 0), 0);
    ASSERT_EQ(kxz_set_block_len(h, 512), 0);
    ASSERT_EQ(kxz_set_sector_size(h, 4096), 0);
    const std::string data = mixed(2048, 2);
    append(h, data);
    struct Setter {
        const char* name;
        int (*set)(kxz_handle*, uint32_t);
    };
    for (const Setter& s : {Setter{"pack", kxz_set_pack_type}, Setter{"block", kxz_set_block_len},
                            Setter{"sector", kxz_set_sector_size}}) {
        err_ = {};
        EXPECT_EQ(s.set(h, 1), -1) << s.name;
        EXPECT_EQ(err_.eno, VERR_INVALID_PARAMETER) << s.name;
    }
    EXPECT_EQ(kxz_get_pack_type(h), 0u);
    EXPECT_EQ(kxz_get_block_len(h), 512u);
    ASSERT_EQ(kxz_close(h), 0);
    const std::string img = read_file(p);
    EXPECT_EQ(field(img, 8), 0u);
    EXPECT_EQ(field(img, 16), 4096u);
    EXPECT_EQ(py_check(p), ok_sha(data));
}

// Written, finished, reopened for writing, appended and finished again: the
// trailer's entries move into a fresh side file and the trailer is cut, so
// the records go on where it began; the reader finds every record and entry.
TEST_F(Kxz, FinishedIndexSurvivesAppendAndFinishAgain) {
    const std::string src = path("a.bin"), p = path("grow.kxz");
    const std::string a = mixed(10 * 4096, 3), b = mixed(7 * 4096, 4), c = mixed(3 * 4096 + 77, 5);
    write_file(src, a);
    // The Python writer's image with an index entry every 8 KiB.
    ASSERT_TRUE(py_write(src, p, 4096, "--interval 8192"));
    ASSERT_EQ(py_check(p), ok_sha(a));
    kxz_handle* h = open(p, RW);
    ASSERT_NE(h, nullptr) << err_.emsg;
    EXPECT_EQ(kxz_has_off_cache(h), 0);
    EXPECT_TRUE(exists(p + "_off"));
    append(h, b);
    ASSERT_EQ(kxz_woff_cache_write_to_file(h), 0);
    EXPECT_FALSE(exists(p + "_off"));
    EXPECT_EQ(kxz_has_off_cache(h), 1);
    // Written again on the same handle after finishing.
    append(h, b);
    ASSERT_EQ(kxz_woff_cache_write_to_file(h), 0);
    EXPECT_EQ(kxz_woff_cache_write_to_file(h), 0);  // nothing left to finish
    ASSERT_EQ(kxz_close(h), 0);
    ASSERT_EQ(py_check(p), ok_sha(a + b + b));
    h = open(p, RW | APPEND);
    ASSERT_NE(h, nullptr) << err_.emsg;
    append(h, c);
    ASSERT_EQ(kxz_woff_cache_write_to_file(h), 0);
    ASSERT_EQ(kxz_close(h), 0);
    EXPECT_EQ(py_check(p), ok_sha(a + b + b + c));
    // A reader takes the index from the trailer.
    h = open(p, RO);
    ASSERT_NE(h, nullptr) << err_.emsg;
    EXPECT_EQ(kxz_off_cache_verify(h), 0);
    EXPECT_EQ(kxz_off_cache_test(h), 4096);
    EXPECT_EQ(read_all(h), a + b + b + c);
    kxz_close(h);
}

// Random byte ranges, read through the index of a trailer, of a side file,
// or of none (walking), agree with the source; so do big-endian images and
// an interval that is no multiple of B (S = 65536 for I = 100000).
TEST_F(Kxz, RandomReadsAgreeWithTheSource) {
    struct Case {
        const char* name;
        uint32_t block_len;
        const char* opts;
        bool side;  // keep an unfinished image's side file
    };
    const Case cases[] = {
        {"trailer", 4096, "--interval 8192", false},   {"side file", 4096, "--interval 8192 --open", true},
        {"walk", 4096, "--interval 8192 --open", false}, {"big-endian", 4096, "--big --interval 12288", false},
        {"stored", 1000, "--none --interval 3000", false}, {"I=100000", 65536, "--interval 100000", false},
    };
    const std::string src = path("src.bin");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string data = mixed(c.block_len * 23 + 333, 6);
        write_file(src, data);
        const std::string p = path(std::string("r") + c.name + ".kxz");
        ASSERT_TRUE(py_write(src, p, c.block_len, c.opts));
        if (!c.side) std::filesystem::remove(p + "_off");
        kxz_handle* h = open(p, RO);
        ASSERT_NE(h, nullptr) << err_.emsg;
        std::mt19937 rng(9);
        std::string got;
        for (int i = 0; i < 60; ++i) {
            const uint64_t off = rng() % (data.size() + 10);
            const size_t len = rng() % (3 * c.block_len);
            got.assign(len, '\0');
            const int64_t n = kxz_pread(h, off, got.data(), len);
            const size_t want = off >= data.size() ? 0 : std::min(len, data.size() - off);
            ASSERT_EQ(n, static_cast<int64_t>(want)) << off << "+" << len << ": " << err_.emsg;
            ASSERT_EQ(got.substr(0, want), data.substr(std::min<size_t>(off, data.size()), want)) << off;
            if (want) {
                EXPECT_EQ(kxz_tell(h), off + want);
            }
        }
        // Sequential reads from the position.
        ASSERT_EQ(kxz_set_offset(h, 100), 0);
        got.assign(5000, '\0');
        ASSERT_EQ(kxz_pread(h, kAll, got.data(), 2500), 2500);
        ASSERT_EQ(kxz_pread(h, kAll, got.data() + 2500, 2500), 2500);
        EXPECT_EQ(got, data.substr(100, 5000));
        kxz_close(h);
    }
}

// An existing big-endian image is appended in its own byte order: length
// words, side-file entries, the trailer and the length in the header.
TEST_F(Kxz, BigEndianImageIsAppendedInItsOrder) {
    const std::string src = path("b.bin"), p = path("big.kxz");
    const std::string a = mixed(5 * 2048, 7), b = mixed(4 * 2048 + 5, 8);
    write_file(src, a);
    ASSERT_TRUE(py_write(src, p, 2048, "--big --interval 4096 --open"));
    kxz_handle* h = open(p, RW | APPEND);
    ASSERT_NE(h, nullptr) << err_.emsg;
    append(h, b);
    ASSERT_EQ(kxz_close(h), 0);
    const std::string img = read_file(p);
    EXPECT_EQ(img.substr(0, 4), "KXZ1");
    EXPECT_EQ(kxz_get64(KXZ_BIG, reinterpret_cast<const uint8_t*>(img.data()) + 24), a.size() + b.size());
    EXPECT_EQ(py_check(p), ok_sha(a + b));  // with the side file
    h = open(p, RW | APPEND);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(kxz_pwrite(h, kAll, "x", 1), -1);  // finished by the short block
    ASSERT_EQ(kxz_woff_cache_write_to_file(h), 0);
    kxz_close(h);
    EXPECT_FALSE(exists(p + "_off"));
    EXPECT_EQ(py_check(p), ok_sha(a + b));  // with the trailer
}

// Blocks copied in stored form make byte-identical records; a buffer too
// small for a record is refused without being written past.
TEST_F(Kxz, StoredBlocksCopyWithoutRepacking) {
    const std::string a = path("z1.kxz"), b = path("z2.kxz");
    const std::string data = mixed(9 * 4096 + 100, 10);
    make(a, data, 4096, true);
    kxz_handle* in = open(a, RO);
    ASSERT_NE(in, nullptr);
    pl_err_t out_err = {};
    kxz_handle* out = kxz_open(b.c_str(), RW | CREAT, &out_err);
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(kxz_set_block_len(out, 4096), 0);
    uint32_t zlen = 0;
    std::vector<char> tiny(7);
    EXPECT_EQ(kxz_preadz(in, 4096, tiny.data(), tiny.size(), &zlen), -1);
    EXPECT_EQ(err_.eno, VERR_INVALID_PARAMETER);
    EXPECT_EQ(kxz_preadz(in, 100, tiny.data(), tiny.size(), &zlen), -1);  // not block-aligned
    std::vector<char> buf(2 * 4096);
    ASSERT_EQ(kxz_preadz(in, 0, buf.data(), buf.size(), &zlen), 4096);
    ASSERT_EQ(kxz_pwritez(out, kAll, buf.data(), 4096, zlen), 4096);
    // Then block after block from the cursor.
    for (int64_t n; (n = kxz_preadz(in, kAll, buf.data(), buf.size(), &zlen)) > 0;)
        ASSERT_EQ(kxz_pwritez(out, kAll, buf.data(), static_cast<size_t>(n), zlen), n) << out_err.emsg;
    ASSERT_EQ(kxz_size(out), data.size());
    ASSERT_EQ(kxz_close(out), 0);
    kxz_close(in);
    const std::string ia = read_file(a), ib = read_file(b);
    const size_t records = ia.size() - 64;  // no trailer: one index interval holds everything
    EXPECT_EQ(ib.substr(64), ia.substr(64, records));
    EXPECT_EQ(py_check(b), ok_sha(data));
}

TEST_F(Kxz, StoredWritesAreCheckedBeforeAnythingIsWritten) {
    const std::string p = path("w.kxz");
    kxz_handle* h = open(p, RW | CREAT);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(kxz_set_block_len(h, 1024), 0);
    std::vector<char> big(2 * 1024 + 1, 'a');
    struct Case {
        const char* name;
        uint64_t off;
        size_t len;
        uint32_t zlen;
        int eno;
        const char* msg;
    };
    const Case cases[] = {
        {"stored length above 2B", kAll, 1024, 2049, VERR_INVALID_PARAMETER, nullptr},
        {"block above B", kAll, 1025, 10, VERR_INVALID_PARAMETER, nullptr},
        {"not at the tail", 1024, 1024, 10, VERR_INVALID_PARAMETER, "Only supports tail write data"},
    };
    for (const Case& c : cases) {
        err_ = {};
        EXPECT_EQ(kxz_pwritez(h, c.off, big.data(), c.len, c.zlen), -1) << c.name;
        EXPECT_EQ(err_.eno, c.eno) << c.name;
        if (c.msg) {
            EXPECT_STREQ(err_.emsg, c.msg) << c.name;
        }
    }
    EXPECT_EQ(file_size(p), 0u);
    EXPECT_EQ(kxz_is_new(h), 1);
    // Stored length 0: the bytes are packed here.
    const std::string data = mixed(1024, 11);
    ASSERT_EQ(kxz_pwritez(h, 0, data.data(), data.size(), 0), 1024);
    EXPECT_EQ(kxz_set_offset(h, 1025), -1);
    EXPECT_STREQ(err_.emsg, "Offset cannot be greater than file length");
    kxz_close(h);
    EXPECT_EQ(py_check(p), ok_sha(data));
}

// Truncation to 0 makes a new image of the handle: header pending,
// parameters settable, side file gone; other lengths are not supported.
TEST_F(Kxz, TruncateToZeroStartsANewImage) {
    const std::string p = path("t.kxz");
    kxz_handle* h = open(p, RW | CREAT);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(kxz_set_block_len(h, 1024), 0);
    append(h, mixed(3000, 12));
    EXPECT_EQ(kxz_truncate(h, 10), 0);
    EXPECT_EQ(err_.eno, VERR_NOT_IMPLEMENTED);
    ASSERT_EQ(kxz_truncate(h, 0), 1);
    EXPECT_EQ(file_size(p), 0u);
    EXPECT_FALSE(exists(p + "_off"));
    EXPECT_EQ(kxz_size(h), 0u);
    EXPECT_EQ(kxz_is_new(h), 1);
    EXPECT_EQ(kxz_get_kind(h), KXZ_KIND_EXTENSIBLE);
    ASSERT_EQ(kxz_set_block_len(h, 2048), 0);
    const std::string data = mixed(5 * 2048, 13);
    append(h, data);
    ASSERT_EQ(kxz_woff_cache_write_to_file(h), 0);
    EXPECT_EQ(read_all(h), data);
    kxz_close(h);
    EXPECT_EQ(py_check(p), ok_sha(data));
}

// Crafted images give their codes and nothing worse. Each case patches a
// valid image (B 1024, entries every 2048 bytes, trailer) or replaces it.
TEST_F(Kxz, CraftedImagesGiveTheirCodes) {
    const std::string src = path("c.bin"), good = path("good.kxz");
    // Random bytes: records of about a block each, so that a file cut after
    // the second record can still hold what the header claims.
    const std::string data = text_oracle::random_bytes(8 * 1024, 14);
    write_file(src, data);
    ASSERT_TRUE(py_write(src, good, 1024, "--interval 2048"));
    const std::string img = read_file(good);
    const uint64_t trailer = field(img, 40, 8);
    const uint64_t l0 = field(img, 64);
    const size_t rec1 = 64 + kxz_record_size(static_cast<uint32_t>(l0));
    const uint64_t l1 = field(img, rec1);
    auto put32 = [](const std::string& s, size_t at, uint64_t v) { return patch(s, at, v); };
    auto put64 = [](const std::string& s, size_t at, uint64_t v) { return patch(s, at, v, 8); };
    enum Stage { kOpen, kRead };
    struct Case {
        const char* name;
        std::string bytes;
        Stage stage;  // where it fails; kRead: reading block 1 or everything
        int eno;
        const char* text = "";  // found in the message
    };
    const std::string no_trailer = put64(img.substr(0, trailer), 40, 0);
    const Case cases[] = {
        {"magic", "KXZ2" + img.substr(4), kOpen, VERR_INVALID_MAGIC},
        {"block_len 0", put32(img, 12, 0), kOpen, VERR_INVALID_FILE_HEAD},
        {"block_len 0x40000001", put32(img, 12, 0x40000001), kOpen, VERR_INVALID_FILE_HEAD},
        {"negative file_len", put64(img, 24, 1ull << 63), kOpen, VERR_INVALID_FILE_HEAD},
        {"off_blksize 1, file_len 2^62", put32(put32(put64(img, 24, 1ull << 62), 32, 1), 12, 1), kOpen,
         VERR_INVALID_FILE_HEAD},
        // A damaged index trailer is told as such, not as a lack of memory.
        {"trailer words differ", put32(img, img.size() - 4, 0x80000011), kOpen, VERR_INVALID_FILE_DATA,
         "the index trailer is damaged"},
        {"trailer bit 31 clear", put32(put32(img, trailer, 0x10), img.size() - 4, 0x10), kOpen,
         VERR_INVALID_FILE_DATA, "the index trailer is damaged"},
        {"trailer length beyond the limit", put32(put32(img, trailer, 0x86400008), img.size() - 4, 0x86400008),
         kOpen, VERR_INVALID_FILE_DATA, "the index trailer is damaged"},
        {"trailer length 0", put32(put32(img, trailer, 0x80000000), img.size() - 4, 0x80000000), kOpen,
         VERR_INVALID_FILE_DATA, "the index trailer is damaged"},
        {"trailer entries past the length", put64(img, 24, 2048), kOpen, VERR_INVALID_FILE_DATA,
         "the index trailer is damaged"},
        // Records end only at the logical length: an end mark or the end of
        // the file below it is damage, never the end of the data.
        {"end mark where block 1 begins", put32(no_trailer, rec1, 0xFFFFFFFF), kRead, VERR_DEV_IO_ERROR,
         "its records at logical offset 1024 of 8192"},
        {"end mark with a length", put32(no_trailer, rec1, 0x80000000 | l1), kRead, VERR_DEV_IO_ERROR,
         "an end mark"},
        {"end mark walked over", put32(no_trailer, 64, 0x80000000 | l0), kRead, VERR_DEV_IO_ERROR,
         "its records at logical offset 0 of 8192"},
        {"file ends where block 1 begins", no_trailer.substr(0, rec1), kRead, VERR_DEV_IO_ERROR,
         "the end of the file"},
        {"L = 0", put32(no_trailer, rec1, 0), kRead, VERR_DEV_IO_ERROR},
        {"L > 2B", put32(no_trailer, rec1, 2049), kRead, VERR_INVALID_FILE_DATA},
        {"cut in a length word", no_trailer.substr(0, rec1 + 2), kRead, VERR_DEV_IO_ERROR},
        {"cut in the data", no_trailer.substr(0, rec1 + 4 + l1 / 2), kRead, VERR_DEV_IO_ERROR},
        {"2B record, no room", put32(no_trailer, rec1, 2048).substr(0, rec1 + 100), kRead, VERR_DEV_IO_ERROR},
    };
    const std::string p = path("bad.kxz");
    for (size_t n = 1; n < 64; ++n) {
        write_file(p, img.substr(0, n));
        EXPECT_EQ(open(p, RO), nullptr) << n;
        EXPECT_EQ(err_.eno, VERR_INVALID_FILE_HEAD) << n;
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(p, c.bytes);
        kxz_handle* h = open(p, RO);
        if (c.stage == kOpen) {
            EXPECT_EQ(h, nullptr);
            EXPECT_EQ(err_.eno, c.eno);
            EXPECT_NE(std::string(err_.emsg).find(c.text), std::string::npos) << err_.emsg;
            kxz_close(h);
            continue;
        }
        ASSERT_NE(h, nullptr) << err_.emsg;
        std::string got(data.size(), '\0');
        EXPECT_EQ(kxz_pread(h, 1024, got.data(), 1024), -1);
        EXPECT_EQ(err_.eno, c.eno);
        EXPECT_NE(std::string(err_.emsg).find(c.text), std::string::npos) << err_.emsg;
        kxz_close(h);
    }
}

// One writer per image: while a handle holds it for writing, a second
// writable open (plain, CREAT, APPEND, TRUNC, write-only; of a new image or
// of one with blocks) fails with -114 before it reads or changes anything,
// so the image and its side file stay as the writer left them and its
// appends land alone; readers open beside it and read what it synced. Once
// the writer closes the image takes a writer again. Another process holds
// it the same way (flock), until it ends, also by SIGKILL.
TEST_F(Kxz, AnImageHasOneWriter) {
    const std::string p = path("one.kxz");
    const std::string data = mixed(6 * 1024, 40);
    const os_file_flag_t seconds[] = {RW, RW | CREAT, RW | APPEND, RW | TRUNC, WO};
    auto refused = [&](const char* when) {
        const std::string image = read_file(p), side = exists(p + "_off") ? read_file(p + "_off") : "";
        for (os_file_flag_t flags : seconds) {
            SCOPED_TRACE(testing::Message() << when << ", flags 0x" << std::hex << flags);
            kxz_handle* h = open(p, flags);
            EXPECT_EQ(h, nullptr);
            kxz_close(h);
            EXPECT_EQ(err_.eno, VERR_SHARING_VIOLATION) << err_.emsg;
            EXPECT_NE(std::string(err_.emsg).find(p), std::string::npos) << err_.emsg;
            EXPECT_TRUE(read_file(p) == image);
            EXPECT_EQ(exists(p + "_off") ? read_file(p + "_off") : "", side);
        }
    };
    kxz_handle* first = open(p, RW | CREAT);
    ASSERT_NE(first, nullptr) << err_.emsg;
    refused("a new image");
    ASSERT_EQ(kxz_set_block_len(first, 1024), 0);
    append(first, data.substr(0, 4096));
    ASSERT_EQ(kxz_sync(first), 1);
    refused("an image with blocks");
    kxz_handle* reader = open(p, RO);
    ASSERT_NE(reader, nullptr) << err_.emsg;
    EXPECT_TRUE(read_all(reader) == data.substr(0, 4096));
    kxz_close(reader);
    append(first, data.substr(4096));
    ASSERT_EQ(kxz_close(first), 0);
    EXPECT_EQ(py_check(p), ok_sha(data));

    kxz_handle* again = open(p, RW | APPEND);
    ASSERT_NE(again, nullptr) << err_.emsg;
    kxz_close(again);
    PeerProcess holder({"/usr/bin/python3", "-c",
                        "import fcntl, sys\nf = open(sys.argv[1], 'r+b')\nfcntl.flock(f, fcntl.LOCK_EX)\n"
                        "print('locked', flush=True)\nsys.stdin.read()\n",
                        p});
    ASSERT_NE(holder.read_until("locked", 20000).find("locked"), std::string::npos);
    refused("another process holding it");
    reader = open(p, RO);
    ASSERT_NE(reader, nullptr) << err_.emsg;
    EXPECT_TRUE(read_all(reader) == data);
    kxz_close(reader);
    kill(holder.pid(), SIGKILL);
    holder.stop();
    again = open(p, RW | APPEND);
    ASSERT_NE(again, nullptr) << err_.emsg;
    kxz_close(again);
    EXPECT_EQ(py_check(p), ok_sha(data));
}

// A read-only handle opened beside the writer follows what it syncs: a read
// that reaches the known end finds the blocks appended and synced since
// (plain and stored-form reads alike), the length grows with it and the
// index entries the writer made since are used (of the side file, or of
// the trailer a finish wrote); blocks not synced yet are not read. So for
// an image with a side file (also without using it), with a trailer the
// writer's open removed, big-endian, and one that was empty when the reader
// opened it; a short block finishes the image for the reader too.
TEST_F(Kxz, ReaderFollowsTheWritersSyncedAppends) {
    struct Case {
        const char* name;
        const char* opts;  // of the Python writer's first image; nullptr: an empty file
        uint32_t reader_opts;
    };
    const Case cases[] = {
        {"side file", "--interval 2048 --open", 0},
        {"side file not used", "--interval 2048 --open", KXZ_OPEN_NO_SIDE_FILE},
        {"trailer", "--interval 2048", 0},
        {"big-endian", "--interval 2048 --open --big", 0},
        {"empty", nullptr, 0},
    };
    const std::string src = path("a.bin"), p = path("follow.kxz");
    const std::string a = mixed(4 * 1024, 50), b = mixed(6 * 1024, 51), c = mixed(3 * 1024, 52);
    const std::string d = mixed(2 * 1024, 53), e = mixed(700, 54);
    write_file(src, a);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::filesystem::remove(p);
        std::filesystem::remove(p + "_off");
        std::string have;  // what the image holds, synced
        if (k.opts) {
            ASSERT_TRUE(py_write(src, p, 1024, k.opts));
            have = a;
        } else {
            write_file(p, "");
        }
        pl_err_t rerr = {};
        kxz_handle* r = kxz_open2(p.c_str(), RO, &rerr, k.reader_opts);
        ASSERT_NE(r, nullptr) << rerr.emsg;
        EXPECT_EQ(read_all(r), have);
        kxz_handle* w = open(p, RW | APPEND);
        ASSERT_NE(w, nullptr) << err_.emsg;
        if (!k.opts) {
            ASSERT_EQ(kxz_set_block_len(w, 1024), 0);
        }
        std::vector<char> buf(8 * 1024);
        // Appended, not synced: not there for the reader.
        append(w, b);
        EXPECT_EQ(kxz_pread(r, have.size(), buf.data(), buf.size()), 0) << rerr.emsg;
        EXPECT_EQ(kxz_size(r), have.size());
        ASSERT_EQ(kxz_sync(w), 1) << err_.emsg;
        // Synced: a read at the end finds it, far reads go through the new
        // index entries, and the length follows.
        EXPECT_EQ(kxz_pread(r, have.size() + 5 * 1024 + 10, buf.data(), 100), 100) << rerr.emsg;
        EXPECT_EQ(std::string(buf.data(), 100), b.substr(5 * 1024 + 10, 100));
        have += b;
        EXPECT_EQ(kxz_size(r), have.size());
        EXPECT_EQ(kxz_get_kind(r), KXZ_KIND_EXTENSIBLE);
        EXPECT_TRUE(read_all(r) == have) << rerr.emsg;
        // A stored-form read at the end finds the next synced block.
        append(w, c);
        ASSERT_EQ(kxz_sync(w), 1) << err_.emsg;
        uint32_t zlen = 0;
        EXPECT_EQ(kxz_preadz(r, have.size(), buf.data(), buf.size(), &zlen), 1024) << rerr.emsg;
        EXPECT_EQ(kxz_refresh(r), 0);  // nothing more to find
        have += c;
        EXPECT_TRUE(read_all(r) == have) << rerr.emsg;
        // Finished (the side file's entries become a trailer) and closed (a
        // close syncs): the reader takes the trailer's entries.
        append(w, d);
        ASSERT_EQ(kxz_woff_cache_write_to_file(w), 0) << err_.emsg;
        ASSERT_EQ(kxz_close(w), 0) << err_.emsg;
        EXPECT_EQ(kxz_refresh(r), 1) << rerr.emsg;
        EXPECT_EQ(kxz_has_off_cache(r), k.opts ? 1 : 0);  // the empty one's interval is the default: no entries
        have += d;
        EXPECT_TRUE(read_all(r) == have) << rerr.emsg;
        // Then a short block that finishes the image.
        w = open(p, RW | APPEND);
        ASSERT_NE(w, nullptr) << err_.emsg;
        append(w, e);
        EXPECT_EQ(kxz_refresh(r), 1) << rerr.emsg;
        have += e;
        EXPECT_EQ(kxz_size(r), have.size());
        EXPECT_EQ(kxz_get_kind(r), KXZ_KIND_FIXED);
        EXPECT_TRUE(read_all(r) == have) << rerr.emsg;
        ASSERT_EQ(kxz_close(w), 0) << err_.emsg;
        kxz_close(r);
        EXPECT_EQ(py_check(p), ok_sha(have));
    }
}

// After a reader looked, an image made again (emptied and written with
// another block length) or cut shorter is not taken for more of the same:
// the reader keeps what it knew and reads nothing past it.
TEST_F(Kxz, ReaderKeepsItsViewOfAnImageMadeAgain) {
    const std::string p = path("again.kxz");
    const std::string a = mixed(5 * 1024, 55), b = mixed(8 * 2048, 56);
    make(p, a, 1024);
    kxz_handle* r = open(p, RO);
    ASSERT_NE(r, nullptr) << err_.emsg;
    EXPECT_EQ(read_all(r), a);
    kxz_handle* w = open(p, RW | TRUNC);
    ASSERT_NE(w, nullptr) << err_.emsg;
    ASSERT_EQ(kxz_set_block_len(w, 2048), 0);
    append(w, b);
    ASSERT_EQ(kxz_close(w), 0);
    EXPECT_EQ(kxz_refresh(r), 0);
    std::vector<char> buf(1024);
    EXPECT_EQ(kxz_pread(r, a.size(), buf.data(), buf.size()), 0);
    EXPECT_EQ(kxz_size(r), a.size());
    kxz_close(r);
}

// A short block finishes the image: its length goes to the header at once,
// after the records it counts are flushed, and a sync of the finished image
// succeeds (so does the close, which syncs what was appended); a block
// appended after it is refused (-113) and changes nothing, plain or stored.
TEST_F(Kxz, FinishedImageSyncsAndRefusesMoreBlocks) {
    struct Case {
        const char* name;
        bool stored;  // the blocks appended in stored form
        bool sync;    // synced before the close
    };
    const Case cases[] = {
        {"plain, synced", false, true},
        {"stored, synced", true, true},
        {"plain, closed unsynced", false, false},
    };
    const std::string p = path("fin.kxz");
    const std::string data = mixed(3 * 1024 + 300, 57);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::filesystem::remove(p);
        std::filesystem::remove(p + "_off");
        kxz_handle* h = open(p, RW | CREAT);
        ASSERT_NE(h, nullptr) << err_.emsg;
        ASSERT_EQ(kxz_set_block_len(h, 1024), 0);
        ASSERT_EQ(kxz_set_pack_type(h, 0), 0);  // "none": a block's stored form is its bytes
        for (size_t at = 0; at < data.size(); at += 1024) {
            const size_t n = std::min<size_t>(1024, data.size() - at);
            const int64_t got = k.stored ? kxz_pwritez(h, kAll, data.data() + at, n, static_cast<uint32_t>(n))
                                         : kxz_pwrite(h, kAll, data.data() + at, n);
            ASSERT_EQ(got, static_cast<int64_t>(n)) << err_.emsg;
        }
        EXPECT_EQ(kxz_get_kind(h), KXZ_KIND_FIXED);
        EXPECT_EQ(field(read_file(p).substr(0, 64), 24, 8), data.size());
        const std::string image = read_file(p);
        for (int i = 0; i < 2; ++i) {
            err_ = {};
            const int64_t more = i ? kxz_pwritez(h, kAll, "xy", 2, 2) : kxz_pwrite(h, kAll, "x", 1);
            EXPECT_EQ(more, -1);
            EXPECT_EQ(err_.eno, VERR_WRITE_PROTECT);
        }
        EXPECT_TRUE(read_file(p) == image);
        if (k.sync) {
            EXPECT_EQ(kxz_sync(h), 1) << err_.emsg;
            EXPECT_EQ(kxz_sync(h), 1) << err_.emsg;
        }
        EXPECT_EQ(kxz_close(h), 0) << err_.emsg;
        EXPECT_EQ(py_check(p), ok_sha(data));
        // Reopened for writing, it stays finished.
        h = open(p, RW | APPEND);
        ASSERT_NE(h, nullptr) << err_.emsg;
        EXPECT_EQ(kxz_get_kind(h), KXZ_KIND_FIXED);
        EXPECT_EQ(kxz_pwrite(h, kAll, "x", 1), -1);
        EXPECT_EQ(err_.eno, VERR_WRITE_PROTECT);
        EXPECT_EQ(kxz_sync(h), 1) << err_.emsg;
        EXPECT_EQ(kxz_close(h), 0);
        EXPECT_TRUE(read_file(p) == image);
    }
}

// The file offsets of the records of an image of block length b, in order.
std::vector<size_t> records_of(const std::string& img, size_t blocks) {
    std::vector<size_t> at{64};
    while (at.size() < blocks) at.push_back(at.back() + kxz_record_size(static_cast<uint32_t>(field(img, at.back()))));
    return at;
}

// An index entry (of the trailer or of a side file) is believed where the
// chain of whole records from the record it names runs over its interval
// to the next entry's record (the last one's to where the records end), or
// where a walk from a believed record reaches its offset. One that names
// another record, or no record, makes its interval damaged (-250), never
// read as another block's bytes, however the blocks are reached (far ones
// first, or one after the other); the other intervals read right, also
// where a last interval's chain runs on past the length (a killed writer's
// records) and the walk has to judge it.
TEST_F(Kxz, IndexEntriesNamingOtherRecordsAreDamage) {
    const std::string src = path("i.bin"), done = path("done.kxz"), open_img = path("open.kxz");
    const std::string data = text_oracle::random_bytes(8 * 1024, 30);
    write_file(src, data);
    // B 1024, S 2048: entries for logical 2048, 4096 and 6144.
    ASSERT_TRUE(py_write(src, done, 1024, "--interval 2048"));
    ASSERT_TRUE(py_write(src, open_img, 1024, "--interval 2048 --open"));
    const std::string img = read_file(done), plain = read_file(open_img), side = read_file(open_img + "_off");
    const std::vector<size_t> rec = records_of(img, 8);
    const size_t trailer = field(img, 40, 8) + 4;  // its first entry
    auto entries = [&](std::string s, size_t at, std::vector<uint64_t> v) {
        for (size_t i = 0; i < v.size(); ++i) s = patch(s, at + 8 * i, v[i], 8);
        return s;
    };
    const struct {
        const char* name;
        std::string bytes, side;   // side empty: none
        std::vector<int> damaged;  // 2 KiB intervals
    } cases[] = {
        {"trailer entry names the next record", entries(img, trailer + 8, {rec[5]}), "", {2}},
        {"trailer entry names the record before", entries(img, trailer + 8, {rec[3]}), "", {2}},
        {"trailer entry names the first record", entries(img, trailer, {rec[0]}), "", {1}},
        {"trailer entry inside a record", entries(img, trailer + 8, {rec[4] + 8}), "", {2}},
        {"two trailer entries moved alike", entries(img, trailer + 8, {rec[5], rec[7]}), "", {2, 3}},
        {"side file entry names another record", plain, entries(side, 16 + 16, {rec[7]}), {3}},
        {"sound trailer", img, "", {}},
        {"sound side file, a record past the length", plain + plain.substr(64, rec[1] - 64), side, {}},
    };
    const std::string p = path("moved.kxz");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        place(p, c.bytes, c.side);
        for (bool far_first : {true, false}) {
            kxz_handle* h = open(p, RO);
            ASSERT_NE(h, nullptr) << err_.emsg;
            for (int i = 0; i < 8; ++i) {
                const int k = far_first ? 7 - (i * 3) % 8 : i;  // 7 4 1 6 3 0 5 2
                const bool bad = std::find(c.damaged.begin(), c.damaged.end(), k / 2) != c.damaged.end();
                std::string got(1024, '\0');
                err_ = {};
                const int64_t n = kxz_pread(h, static_cast<uint64_t>(k) * 1024, got.data(), got.size());
                if (bad) {
                    EXPECT_EQ(n, -1) << "block " << k;
                    EXPECT_EQ(err_.eno, VERR_DEV_IO_ERROR) << "block " << k;
                    EXPECT_NE(std::string(err_.emsg).find("index entry"), std::string::npos) << err_.emsg;
                } else {
                    ASSERT_EQ(n, 1024) << "block " << k << ": " << err_.emsg;
                    EXPECT_TRUE(got == data.substr(static_cast<size_t>(k) * 1024, 1024)) << "block " << k;
                }
            }
            kxz_close(h);
        }
    }
}

// Damage the reader steps over or ignores: negative or misplaced trailer
// pointers, I below B, a repeated length cut off, malformed side files.
TEST_F(Kxz, ForgivenDamageStillReads) {
    const std::string src = path("f.bin"), good = path("good.kxz"), open_img = path("open.kxz");
    const std::string data = mixed(8 * 1024, 15);
    write_file(src, data);
    ASSERT_TRUE(py_write(src, good, 1024, "--interval 2048"));
    ASSERT_TRUE(py_write(src, open_img, 1024, "--interval 2048 --open"));
    const std::string img = read_file(good), plain = read_file(open_img), side = read_file(open_img + "_off");
    const uint64_t trailer = field(img, 40, 8);
    struct Case {
        const char* name;
        std::string bytes;
        std::string side;  // empty: none
        int eno;           // left in the error record by the open
    };
    std::string foreign = side;
    foreign[0] ^= 1;
    const Case cases[] = {
        {"negative off_cache", patch(img, 40, 1ull << 63, 8), "", VERR_INVALID_FILE_HEAD},
        {"trailer pointer not 8-aligned from the end", patch(img, 40, trailer + 4, 8), "", 0},
        {"trailer pointer past the end", patch(img, 40, img.size() + 64, 8), "", 0},
        {"trailer pointer into the header", patch(img, 40, 8, 8), "", 0},
        {"I below B", patch(plain, 32, 100), side, 0},
        {"repeated length cut", plain.substr(0, plain.size() - 2), "", 0},
        {"side file of 15 bytes", plain, side.substr(0, 15), 0},
        {"side file of 17 bytes", plain, side.substr(0, 17), 0},
        {"side file of 24 bytes", plain, side.substr(0, 24), 0},
        {"side file of another image", plain, foreign, 0},
    };
    const std::string p = path("forgiven.kxz");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        place(p, c.bytes, c.side);
        kxz_handle* h = open(p, RO);
        ASSERT_NE(h, nullptr) << err_.emsg;
        EXPECT_EQ(err_.eno, c.eno);
        std::string got(data.size(), '\0');
        for (uint64_t off : {5000u, 1024u, 0u}) {
            const size_t n = data.size() - off;
            ASSERT_EQ(kxz_pread(h, off, got.data(), n), static_cast<int64_t>(n)) << off << " " << err_.emsg;
            ASSERT_EQ(got.substr(0, n), data.substr(off)) << off;
        }
        kxz_close(h);
    }
}

// A writer needs a sound side file; S = 0 adds no entries.
TEST_F(Kxz, AppendNeedsASoundSideFile) {
    const std::string src = path("s.bin"), p = path("side.kxz");
    const std::string data = mixed(4 * 1024, 16);
    write_file(src, data);
    ASSERT_TRUE(py_write(src, p, 1024, "--interval 2048 --open"));
    const std::string side = read_file(p + "_off");
    std::string foreign = side;
    foreign[3] ^= 0x40;
    for (const std::string& bad : {side.substr(0, 15), side.substr(0, 17), foreign}) {
        write_file(p + "_off", bad);
        EXPECT_EQ(open(p, RW | APPEND), nullptr);
        EXPECT_EQ(err_.eno, VERR_INVALID_FILE_HEAD);
    }
    // Interval below B: no entries, the side file keeps the guid alone.
    write_file(p, patch(read_file(p), 32, 512));
    kxz_handle* h = open(p, RW);
    ASSERT_NE(h, nullptr) << err_.emsg;
    append(h, data);
    ASSERT_EQ(kxz_close(h), 0);
    EXPECT_EQ(file_size(p + "_off"), 16u);
    h = open(p, RO);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(read_all(h), data + data);
    kxz_close(h);
}

// A stored length of 0 is a bad block, its length word alone: the cursor
// moves past the word, so that the next read at the cursor meets what
// follows it (here a second bad block, then a record).
TEST_F(Kxz, EmptyRecordMovesTheCursorPastItsWord) {
    kxz_head head;
    kxz_head_default(&head);
    head.pack_type = 0;
    head.block_len = 16;
    head.file_len = 64;
    std::string img(64, '\0');
    kxz_head_encode(&head, reinterpret_cast<uint8_t*>(img.data()));
    const std::string block(16, 'k');
    std::string word(4, '\0');
    kxz_put32(KXZ_LITTLE, reinterpret_cast<uint8_t*>(word.data()), 16);
    const std::string rec = word + block + word;
    img += rec + std::string(8, '\0') + rec;
    const std::string p = path("zero.kxz");
    write_file(p, img);
    kxz_handle* h = open(p, RO);
    ASSERT_NE(h, nullptr);
    char buf[64];
    uint32_t zlen = 0;
    const int64_t expect[] = {16, -1, -1, 16, 0};
    for (int64_t e : expect) {
        err_ = {};
        EXPECT_EQ(kxz_preadz(h, kAll, buf, sizeof buf, &zlen), e);
        if (e < 0) {
            EXPECT_EQ(err_.eno, VERR_DEV_IO_ERROR);
        }
        if (e > 0) {
            EXPECT_EQ(std::string(buf, 16), block);
        }
    }
    kxz_close(h);
}

// Pieces of hand-made images of "none" blocks (stored bytes = logical
// bytes): a length word, a whole record, a header of block length b and
// logical length len.
std::string word_of(uint32_t v) { return patch(std::string(4, '\0'), 0, v); }

std::string record_of(const std::string& z) {
    const auto n = static_cast<uint32_t>(z.size());
    return word_of(n) + z + std::string(kxz_record_size(n) - 8 - n, '\0') + word_of(n);
}

std::string none_head(uint32_t b, uint64_t len) {
    kxz_head head;
    kxz_head_default(&head);
    head.pack_type = 0;
    head.block_len = b;
    head.file_len = len;
    std::string img(64, '\0');
    kxz_head_encode(&head, reinterpret_cast<uint8_t*>(img.data()));
    return img;
}

// The stored bytes of the first `blocks` records of an image.
std::vector<std::string> stored_of(const std::string& img, size_t blocks) {
    std::vector<std::string> out;
    for (size_t at : records_of(img, blocks)) out.push_back(img.substr(at + 4, field(img, at)));
    return out;
}

// A block is read only where an unbroken chain of whole records (both length
// words alike, inside the file) and bad-block words (a stored length of 0,
// four bytes) leads to it from the first record, or from an index entry
// that checks out. A length word that is not what was written, or a record
// cut by the end of the file, breaks the chain: its block and every block
// after it up to the next entry that checks out fail with -250 however they
// are asked for (one after the other, where the cursor moved past the bad
// record; each alone, where a walk passes it; in stored form at the cursor,
// which stays at the bad record), with or without an index, and are never
// read as another block's bytes. Bad-block words keep the chain.
TEST_F(Kxz, DamageIsNeverReadAsAnotherBlock) {
    const std::string a(16, 'a'), b(16, 'b'), c(16, 'c'), d(16, 'd'), x(16, 'x');
    // Block 1's bytes hold a length word at 8, where a length of 4 ends.
    const std::string b_word = "bbbbbbbb" + word_of(16) + "bbbb";
    // B 1024, 8 blocks; block 5 packs small, so that a length of record 4
    // can reach exactly to record 6.
    const std::string src = path("l.bin"), plain = path("plain.kxz"), done = path("done.kxz");
    std::string data = text_oracle::random_bytes(8 * 1024, 41);
    data.replace(5 * 1024, 1024, std::string(1024, '\0'));
    write_file(src, data);
    ASSERT_TRUE(py_write(src, plain, 1024));
    ASSERT_TRUE(py_write(src, done, 1024, "--interval 2048"));
    std::filesystem::remove(plain + "_off");
    const std::string img = read_file(plain), indexed = read_file(done);
    const std::vector<size_t> rec = records_of(img, 8);
    // Record 4's length made to end where record 6 begins.
    const uint64_t later = rec[6] - rec[4] - 8;
    ASSERT_LE(later, 2048u);
    ASSERT_EQ(kxz_record_size(static_cast<uint32_t>(later)), rec[6] - rec[4]);
    const struct {
        const char* name;
        std::string image, data;
        std::vector<std::string> stored;  // empty: as the data ("none" blocks)
        uint32_t block;
        const char* readable;  // per block: 'o' reads its own bytes, 'x' fails with -250
        const char* at_cursor = nullptr;  // the same for reads at the cursor, where they differ
    } cases[] = {
        {"a cut last record whose bytes look like a record",
         none_head(16, 48) + record_of(a) + word_of(32) + word_of(16) + x, a + b + c, {}, 16, "oxx"},
        {"a length word damaged into its record's bytes",
         none_head(16, 64) + record_of(a) + word_of(4) + b_word + word_of(16) + record_of(c) + record_of(d),
         a + b_word + c + d, {}, 16, "oxxx"},
        {"bad-block words keep the chain", none_head(16, 64) + record_of(a) + word_of(0) + word_of(0) + record_of(d),
         a + b + c + d, {}, 16, "oxxo"},
        {"a length word naming a later record", patch(img, rec[4], later), data, stored_of(img, 8), 1024,
         "ooooxxxx"},
        {"the same within an index interval, the next entry checking out", patch(indexed, rec[4], later), data,
         stored_of(img, 8), 1024, "ooooxxoo", "ooooxxxx"},
        {"the same without an index", patch(patch(img, rec[4], later), 32, 100), data, stored_of(img, 8), 1024,
         "ooooxxxx"},
    };
    const std::string p = path("damaged.kxz");
    enum Mode { kInOrder, kAlone, kStoredAtCursor };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        place(p, t.image, "");
        const size_t blocks = strlen(t.readable);
        for (Mode mode : {kInOrder, kAlone, kStoredAtCursor}) {
            kxz_handle* h = nullptr;
            for (size_t k = 0; k < blocks; ++k) {
                SCOPED_TRACE(testing::Message() << "mode " << mode << " block " << k);
                if (!h || mode == kAlone) {
                    kxz_close(h);
                    h = open(p, RO);
                    ASSERT_NE(h, nullptr) << err_.emsg;
                }
                std::string got(2 * t.block, '\0');
                uint32_t zlen = 0;
                err_ = {};
                const int64_t n = mode == kStoredAtCursor ? kxz_preadz(h, kAll, got.data(), got.size(), &zlen)
                                                          : kxz_pread(h, k * t.block, got.data(), t.block);
                const char* readable = mode == kStoredAtCursor && t.at_cursor ? t.at_cursor : t.readable;
                if (readable[k] == 'x') {
                    EXPECT_EQ(n, -1) << "read " << got.substr(0, n > 0 ? static_cast<size_t>(n) : 0);
                    EXPECT_EQ(err_.eno, VERR_DEV_IO_ERROR) << err_.emsg;
                    continue;
                }
                if (n != t.block) {
                    ADD_FAILURE() << "read " << n << ": " << err_.emsg;
                    continue;
                }
                const std::string want = mode != kStoredAtCursor ? t.data.substr(k * t.block, t.block)
                                         : t.stored.empty()     ? t.data.substr(k * t.block, t.block)
                                                                : t.stored[k];
                EXPECT_TRUE(got.substr(0, mode == kStoredAtCursor ? zlen : t.block) == want);
            }
            kxz_close(h);
        }
    }
}

// An end mark where a record below the length should begin is damage: the
// read fails; the repair cuts the file there and the length with it.
TEST_F(Kxz, EndMarkBelowTheLengthFailsAndIsCutByTheRepair) {
    const std::string p = path("mark.kxz");
    const std::string data = mixed(3 * 1024, 17);
    make(p, data, 1024);
    std::string img = read_file(p);
    const size_t records = img.size();
    img += std::string("\x08\x00\x00\x80", 4) + std::string(8, 'x') + std::string("\x08\x00\x00\x80", 4);
    write_file(p, patch(img, 24, 4 * 1024, 8));
    std::filesystem::remove(p + "_off");
    pl_err_t e = {};
    kxz_handle* h = kxz_open(p.c_str(), RW | APPEND, &e);
    ASSERT_NE(h, nullptr) << e.emsg;
    char buf[1024];
    EXPECT_EQ(kxz_pread(h, 3 * 1024, buf, sizeof buf), -1);
    EXPECT_EQ(e.eno, VERR_DEV_IO_ERROR);
    ASSERT_EQ(kxz_off_cache_fix_del(h), 0);
    EXPECT_EQ(file_size(p), records);
    // The length ends at the cut, so the next block lands where it is read.
    EXPECT_EQ(kxz_size(h), 3 * 1024u);
    const std::string more = mixed(1024, 18);
    ASSERT_EQ(kxz_pwrite(h, kAll, more.data(), more.size()), 1024) << e.emsg;
    ASSERT_EQ(kxz_close(h), 0);
    EXPECT_EQ(py_check(p), ok_sha(data + more));
}

// A writer's open walks the records of the length and judges the index
// against them. Where the records do not reach the length whole (a repeated
// length that differs, an end mark or the end of the file below it, the
// trailer where records should be) or an entry of the trailer or kept side
// file names another record, the image is damaged: the writer takes no
// block and writes no trailer (a block at the end of the file would not be
// where readers look for it, or would read as another block), the image
// stays as it was (a reader fails where the records break), and the repair
// cuts it where the damage begins, after which blocks land and read back at
// their own offsets. What is no damage
// (records and a trailer past the length, a side file started afresh) is
// cut or replaced at the open, and blocks land at once.
TEST_F(Kxz, WriterTakesNoBlockUntilTheDamageIsCutAway) {
    const std::string src = path("d.bin"), done = path("done.kxz"), open_img = path("open.kxz");
    const std::string data = mixed(6 * 1024, 28), extra = mixed(2 * 1024, 31), more = mixed(1024, 29);
    // B 1024, S 2048: index entries for logical 2048 and 4096.
    write_file(src, data);
    ASSERT_TRUE(py_write(src, done, 1024, "--interval 2048"));
    ASSERT_TRUE(py_write(src, open_img, 1024, "--interval 2048 --open"));
    write_file(src, data + extra);
    ASSERT_TRUE(py_write(src, path("longer.kxz"), 1024, "--interval 2048"));
    const std::string img = read_file(done), plain = read_file(open_img), side = read_file(open_img + "_off");
    const std::vector<size_t> rec = records_of(img, 6);
    const size_t trailer = field(img, 40, 8) + 4;  // its first entry
    const std::string word("\x08\x00\x00\x80", 4), mark = word + std::string(8, 'm') + word;
    struct Case {
        const char* name;
        std::string bytes, side;  // side empty: none
        os_file_flag_t flags;
        const char* refused;  // in the refusal's message; NULL: blocks land at once
        bool reads;           // a reader reads the length whole
        size_t kept;          // logical bytes left by the repair
    };
    const Case cases[] = {
        {"repeated length differs", patch(plain, rec[2] - 4, 7) + std::string(8, 'j'), side, RW | APPEND,
         "do not reach its length", false, 1024},
        {"records stop below the length", patch(plain, 24, 7 * 1024, 8), side, RW | APPEND,
         "do not reach its length", false, 6144},
        {"an end mark below the length", patch(plain + mark, 24, 7 * 1024, 8), side, RW | APPEND,
         "do not reach its length", false, 6144},
        {"the trailer below the length", patch(img, 24, 7 * 1024, 8), "", RW, "do not reach its length", false,
         6144},
        {"side file entry names the record before", plain, patch(side, 24, rec[3], 8), RW | APPEND, "index entry",
         false, 4096},
        {"side file entry names the next record", plain, patch(side, 24, rec[5], 8), RW | APPEND, "index entry",
         false, 4096},
        {"trailer entry names another record", patch(img, trailer + 8, rec[5], 8), "", RW | APPEND, "index entry",
         false, 4096},
        {"side file started afresh", plain, patch(side, 24, rec[5], 8), RW, nullptr, false, 6144},
        {"records and a trailer past the length", patch(read_file(path("longer.kxz")), 24, 6144, 8), "", RW,
         nullptr, true, 6144},
    };
    const std::string p = path("damaged.kxz");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        place(p, c.bytes, c.side);
        kxz_handle* h = open(p, c.flags);
        ASSERT_NE(h, nullptr) << err_.emsg;
        if (c.refused) {
            EXPECT_EQ(kxz_pwrite(h, kAll, more.data(), more.size()), -1);
            EXPECT_EQ(err_.eno, VERR_DEV_IO_ERROR);
            EXPECT_NE(std::string(err_.emsg).find(c.refused), std::string::npos) << err_.emsg;
            EXPECT_EQ(kxz_woff_cache_write_to_file(h), -1);
            EXPECT_EQ(err_.eno, VERR_DEV_IO_ERROR);
            EXPECT_EQ(kxz_sync(h), 1);
            EXPECT_TRUE(read_file(p) == c.bytes);
            pl_err_t rerr = {};
            kxz_handle* r = kxz_open(p.c_str(), RO, &rerr);
            ASSERT_NE(r, nullptr) << rerr.emsg;
            std::string got(kxz_size(r), '\0');
            EXPECT_EQ(kxz_pread(r, 0, got.data(), got.size()), c.reads ? static_cast<int64_t>(got.size()) : -1);
            kxz_close(r);
            ASSERT_EQ(kxz_off_cache_fix_del(h), 0) << err_.emsg;
        }
        EXPECT_EQ(kxz_size(h), c.kept);
        ASSERT_EQ(kxz_pwrite(h, kAll, more.data(), more.size()), 1024) << err_.emsg;
        ASSERT_EQ(kxz_close(h), 0);
        EXPECT_EQ(py_check(p), ok_sha(data.substr(0, c.kept) + more));
        h = open(p, RO);
        ASSERT_NE(h, nullptr) << err_.emsg;
        EXPECT_TRUE(read_all(h) == data.substr(0, c.kept) + more);
        kxz_close(h);
    }
}

// A writer killed with SIGKILL leaves what its files hold at that moment
// (the page cache outlives the process): a copy taken then stands for the
// image that the next process opens.
void snapshot(const std::string& p, const std::string& to) {
    write_file(to, read_file(p));
    std::filesystem::remove(to + "_off");
    if (exists(p + "_off")) write_file(to + "_off", read_file(p + "_off"));
}

// A sync makes every block written so far part of the image: a writer killed
// after it leaves an image whose length counts them, index entries and all.
// Blocks appended after the last sync lie past the length; the next writer's
// open cuts them, so that its blocks follow the synced ones.
TEST_F(Kxz, SyncedBlocksSurviveAKillAndTheRestIsCut) {
    struct Case {
        const char* name;
        const char* opts;  // of the Python writer's first image
        os_file_flag_t flags;
    };
    const Case cases[] = {
        {"side file kept", "--interval 2048 --open", RW | APPEND},
        {"side file afresh", "--open", RW},
        {"trailer taken into the side file", "--interval 2048", RW | APPEND},
    };
    const std::string src = path("a.bin"), p = path("live.kxz");
    const std::string synced = path("synced.kxz"), killed = path("killed.kxz");
    const std::string a = mixed(4 * 1024, 21), b = mixed(3 * 1024, 22), c = mixed(3 * 1024, 23);
    const std::string d = mixed(2 * 1024 + 100, 24);
    write_file(src, a);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_TRUE(py_write(src, p, 1024, k.opts));
        kxz_handle* h = open(p, k.flags);
        ASSERT_NE(h, nullptr) << err_.emsg;
        append(h, b);
        ASSERT_EQ(kxz_sync(h), 1) << err_.emsg;
        snapshot(p, synced);
        append(h, c);
        snapshot(p, killed);
        ASSERT_EQ(kxz_close(h), 0);
        EXPECT_EQ(py_check(synced), ok_sha(a + b));
        EXPECT_EQ(py_check(killed).substr(0, 4), "bad ");
        // A reader sees what was synced and leaves the file alone.
        h = open(killed, RO);
        ASSERT_NE(h, nullptr) << err_.emsg;
        EXPECT_EQ(read_all(h), a + b);
        kxz_close(h);
        EXPECT_GT(file_size(killed), file_size(synced));
        // A writer cuts the rest and appends where the length ends.
        h = open(killed, k.flags);
        ASSERT_NE(h, nullptr) << err_.emsg;
        EXPECT_EQ(kxz_size(h), a.size() + b.size());
        EXPECT_EQ(file_size(killed), file_size(synced));
        append(h, d);
        ASSERT_EQ(kxz_close(h), 0);
        EXPECT_EQ(py_check(killed), ok_sha(a + b + d));
    }
}

// Whatever follows the records of the length goes at a writer's open: whole
// records, a torn record, a trailer the header never came to point at (a
// finish killed halfway), zeros. Records that do not reach the length are
// another matter (see the end mark).
TEST_F(Kxz, WriterOpenCutsWhatFollowsTheLength) {
    const std::string src = path("t.bin"), p = path("tail.kxz"), more = path("more.kxz");
    const std::string a = mixed(4 * 1024, 25), c = mixed(2 * 1024, 26), d = mixed(1024, 27);
    make(p, a, 1024);
    const std::string base = read_file(p), side = read_file(p + "_off");
    make(more, a + c, 1024);
    const std::string records = read_file(more).substr(base.size());
    write_file(src, a);
    ASSERT_TRUE(py_write(src, more, 1024, "--interval 2048"));
    const std::string finished = read_file(more);
    const std::string trailer = finished.substr(field(finished, 40, 8));
    const struct {
        const char* name;
        std::string tail;
    } cases[] = {
        {"whole records", records},
        {"a torn record", records.substr(0, records.size() / 3)},
        {"a length word alone", records.substr(0, 4)},
        {"an index trailer", trailer},
        {"zeros", std::string(100, '\0')},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        write_file(p, base + k.tail);
        write_file(p + "_off", side);
        kxz_handle* h = open(p, RW | APPEND);
        ASSERT_NE(h, nullptr) << err_.emsg;
        EXPECT_EQ(file_size(p), base.size());
        EXPECT_EQ(kxz_size(h), a.size());
        append(h, d);
        ASSERT_EQ(kxz_close(h), 0);
        EXPECT_EQ(py_check(p), ok_sha(a + d));
    }
}

// A writer's open of an image whose length is negative fails before it
// touches the trailer or the side file.
TEST_F(Kxz, NegativeLengthLeavesTheImageAsItWas) {
    const std::string src = path("n.bin"), p = path("n.kxz");
    write_file(src, mixed(4 * 4096, 19));
    ASSERT_TRUE(py_write(src, p, 4096, "--interval 4096"));
    const std::string img = patch(read_file(p), 24, 1ull << 63, 8);
    write_file(p, img);
    EXPECT_EQ(open(p, RW), nullptr);
    EXPECT_EQ(err_.eno, VERR_INVALID_FILE_HEAD);
    EXPECT_EQ(read_file(p), img);
    EXPECT_FALSE(exists(p + "_off"));
}

}  // namespace

namespace {

// A caller's budget: what the handles charge, refused past max.
struct budget {
    uint64_t max = UINT64_MAX;
    uint64_t held = 0;
    uint64_t most = 0;  // the most held at once
    static int take(void* arg, uint64_t n, pl_err_t* errp) {
        auto* b = static_cast<budget*>(arg);
        if (n > b->max - b->held) {
            PL_ERR_SET(errp, VERR_NO_MEMORY, "budget of %llu bytes", static_cast<unsigned long long>(b->max));
            return -1;
        }
        b->held += n;
        b->most = std::max(b->most, b->held);
        return 0;
    }
    static void give(void* arg, uint64_t n) { static_cast<budget*>(arg)->held -= n; }
    mem_charge_t charge() { return {.take = take, .give = give, .arg = this}; }
};

}  // namespace

// The index is held as far as it is known: a header whose length a sparse
// file makes room for (one-byte blocks, an entry for each) holds a few
// slots, the entries of a trailer and the slots a walk reaches are charged
// to the caller as they are held, a charge refused fails the open (-8,
// the caller's message) or leaves a walk's slots unheld, and the close
// gives everything back.
TEST_F(Kxz, IndexIsHeldAsFarAsItIsKnownAndCharged) {
    // A length of 2^30 one-byte blocks with an entry each: 9 GiB of slots
    // by the header's count.
    const std::string sparse = path("sparse.kxz");
    kxz_head hd{};
    kxz_head_default(&hd);
    hd.block_len = 1;
    hd.off_blksize = 1;
    hd.file_len = 1ull << 30;
    uint8_t raw[KXZ_HEAD_SIZE];
    kxz_head_encode(&hd, raw);
    write_file(sparse, std::string(reinterpret_cast<char*>(raw), sizeof raw));
    std::filesystem::resize_file(sparse, KXZ_DATA_START + KXZ_RECORD_MIN * hd.file_len);
    budget b;
    mem_charge_t mem = b.charge();
    kxz_handle* h = kxz_open4(sparse.c_str(), "", RO, &err_, KXZ_OPEN_NO_SIDE_FILE, &mem);
    ASSERT_NE(h, nullptr) << err_.emsg;
    EXPECT_LT(b.held, 4096u);
    EXPECT_EQ(kxz_close(h), 0);
    EXPECT_EQ(b.held, 0u);

    // 4096 blocks of 16 bytes with an entry for each in the trailer.
    const std::string src = path("src"), img = path("idx.kxz");
    const std::string data = mixed(4096 * 16, 5);
    write_file(src, data);
    ASSERT_TRUE(py_write(src, img, 16, "--interval 16"));
    const uint64_t trailer = 4095 * 8;
    struct Case {
        uint64_t max;
        int eno;  // of the open
    } cases[] = {{UINT64_MAX, 0}, {trailer + 4096 * 9 - 1, VERR_NO_MEMORY}, {trailer - 1, VERR_NO_MEMORY}};
    for (const Case& c : cases) {
        budget cb{c.max};
        mem_charge_t cm = cb.charge();
        kxz_handle* r = open_charged(img, &cm);
        EXPECT_EQ(err_.eno, c.eno) << c.max << ": " << err_.emsg;
        if (c.eno) {
            EXPECT_EQ(r, nullptr);
            EXPECT_STREQ(err_.emsg, ("budget of " + std::to_string(c.max) + " bytes").c_str());
        } else {
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(cb.most, trailer + 4096 * 9);
            EXPECT_EQ(cb.held, 4096u * 9);
            EXPECT_TRUE(read_all(r) == data);
            EXPECT_EQ(kxz_close(r), 0);
        }
        EXPECT_EQ(cb.held, 0u);
    }

    // Without a trailer a walk fills the slots it reaches, charged; past
    // the budget they are not held and the blocks are walked to.
    const std::string walked = path("walk.kxz");
    ASSERT_TRUE(py_write(src, walked, 16, "--interval 16 --open"));
    for (const uint64_t max : {UINT64_MAX, uint64_t{4096}}) {
        budget wb{max};
        mem_charge_t wm = wb.charge();
        kxz_handle* r = open_charged(walked, &wm);
        ASSERT_NE(r, nullptr) << err_.emsg;
        EXPECT_TRUE(read_all(r) == data) << max;
        std::string tail(16, '\0');
        EXPECT_EQ(kxz_pread(r, 4000 * 16, tail.data(), tail.size()), 16);
        EXPECT_TRUE(tail == data.substr(4000 * 16, 16));
        EXPECT_LE(wb.held, max);
        if (max == UINT64_MAX) {
            EXPECT_GE(wb.held, 4096u * 9);
        }
        EXPECT_EQ(kxz_close(r), 0);
        EXPECT_EQ(wb.held, 0u);
    }
}

// A read's buffers (the block unpacked last and its packed record) are
// charged as the index is: the packed one as large as the record (a few
// KiB for a block that packs well, not twice the block length), the
// unpacked one as its block. A budget they do not fit fails the read
// (-8, the caller's message); what was taken goes back at the close.
TEST_F(Kxz, BlockBuffersAreChargedAsTheRecordNeeds) {
    const std::string src = path("src"), img = path("blocks.kxz");
    const uint32_t b = 1u << 20;
    std::string data;
    for (int i = 0; data.size() < 3 * b; ++i) data += "block " + std::to_string(i) + " of some words that repeat. ";
    write_file(src, data);
    ASSERT_TRUE(py_write(src, img, b, ""));
    struct Case {
        uint64_t max;
        int eno;  // of the read
    } cases[] = {{UINT64_MAX, 0}, {b - 1, VERR_NO_MEMORY}};
    for (const Case& c : cases) {
        budget cb{c.max};
        mem_charge_t cm = cb.charge();
        kxz_handle* r = open_charged(img, &cm);
        ASSERT_NE(r, nullptr) << err_.emsg;
        std::string got(4096, '\0');
        const int64_t n = kxz_pread(r, b + 100, got.data(), got.size());
        if (c.eno) {
            EXPECT_EQ(n, -1);
            EXPECT_EQ(err_.eno, c.eno) << err_.emsg;
            EXPECT_STREQ(err_.emsg, ("budget of " + std::to_string(c.max) + " bytes").c_str());
        } else {
            EXPECT_EQ(n, 4096) << err_.emsg;
            EXPECT_TRUE(got == data.substr(b + 100, 4096));
            EXPECT_GE(cb.most, uint64_t{b});
            EXPECT_LT(cb.most, uint64_t{b} + (256u << 10)) << "the packed buffer grew past its record";
        }
        EXPECT_EQ(kxz_close(r), 0);
        EXPECT_EQ(cb.held, 0u);
    }
}
