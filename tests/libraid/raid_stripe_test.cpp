// Writes of the parity levels by stripe: a whole stripe takes its parity from
// the new data without reading a member, a part of one from whichever needs
// fewer reads (the data it leaves, or the old data and parity), with caller
// buffers at any address; members must then match the Python reference, and
// degraded reads into buffers at odd addresses must give the set's bytes.
// Failing member transfers in the middle of a stripe write.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "libraid/raid.h"
#include "raid_support.h"

namespace {

using namespace raid_test;

// A buffer whose data starts `shift` bytes past a 64-byte boundary.
class OddBuffer {
public:
    OddBuffer(size_t len, size_t shift) : store_(len + 128, '\0'), len_(len) {
        const auto mis = reinterpret_cast<uintptr_t>(store_.data()) & 63;
        p_ = store_.data() + ((64 - mis) & 63) + shift;
    }
    char* data() { return p_; }
    std::string str() const { return std::string(p_, len_); }

private:
    std::string store_;
    char* p_;
    size_t len_;
};

struct layout_case {
    int level;
    int layout;
    int n;
    int sector;
};

class RaidStripe : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(peer_.started()); }

    // Members laid out by the reference from a random set image.
    void build(int level, int layout, int n, uint32_t chunk, uint64_t member_bytes) {
        level_ = level, layout_ = layout, n_ = n, chunk_ = chunk, member_bytes_ = member_bytes;
        ASSERT_EQ(peer_.ask(cmd("build") + " raw " + std::to_string(++seed_)).substr(0, 3), "ok ");
        image_ = read_file(dir_.path() / "set.img");
    }
    // The members of a set of `stripes` stripes of chunks of `chunk` bytes,
    // opened.
    raid_ctx* build_open(const layout_case& lc, uint32_t chunk, uint64_t stripes) {
        env_->sector = lc.sector;
        build(lc.level, lc.layout, lc.n, chunk, uint64_t{chunk} * stripes);
        return open();
    }
    raid_ctx* open(int missing = -1, os_file_flag_t flags = RW) {
        std::vector<std::string> list;
        for (int i = 0; i < n_; ++i)
            list.push_back(i == missing ? RAID_MISSING_PATH : member(i));
        return open_set(list, {.level = level_, .layout = layout_, .chunk = chunk_, .flags = flags}, &err_);
    }
    std::string member(int i) const { return (dir_.path() / ("m" + std::to_string(i) + ".img")).string(); }
    // The reference's verdict on the members after the image's changes.
    std::string check() {
        write_file(dir_.path() / "set.img", image_);
        return peer_.ask(cmd("check") + " raw");
    }
    std::string cmd(const char* verb) const {
        char b[512];
        snprintf(b, sizeof b, "%s %s %d %d %d %u %llu", verb, dir_.path().c_str(), level_, layout_, n_, chunk_,
                 static_cast<unsigned long long>(member_bytes_));
        return b;
    }
    // Writes new bytes over set blocks [block, block + count) from a buffer
    // at `shift`; the member reads it took.
    int write(raid_ctx* set, uint64_t block, uint32_t count, size_t shift, int* reads = nullptr) {
        OddBuffer buf(size_t{count} * RAID_BLOCK, shift);
        const std::string data = random_bytes(size_t{count} * RAID_BLOCK, static_cast<uint32_t>(block * 7 + shift));
        memcpy(buf.data(), data.data(), data.size());
        env_->calls.clear();
        const int r = raid_write(set, block, count, buf.data());
        if (reads) {
            *reads = 0;
            for (const call& c : env_->calls) *reads += c.write ? 0 : 1;
        }
        if (r == 0) image_.replace(block * RAID_BLOCK, data.size(), data);
        EXPECT_TRUE(buf.str() == data);  // the caller's bytes stay as they were
        return r;
    }
    std::string msg() const { return pl_err_msg(&err_); }

    RefPeer peer_;
    TempDir dir_;
    EnvScope env_;
    pl_err_t err_ = {};
    int level_ = 0, layout_ = 0, n_ = 0, seed_ = 0;
    uint32_t chunk_ = 0;
    uint64_t member_bytes_ = 0;
    std::string image_;
};

TEST_F(RaidStripe, WritesAndDegradedReadsAtOddAddresses) {
    const layout_case cases[] = {
        {5, 0, 3, 512}, {5, 1, 4, 4096}, {5, 2, 5, 512}, {5, 3, 4, 512}, {4, 0, 4, 512},
        {6, 0, 5, 512}, {6, 1, 4, 4096}, {6, 2, 6, 512}, {6, 3, 5, 512}, {6, 17, 5, 4096}, {6, 18, 4, 512},
    };
    constexpr uint32_t kChunkBytes = 8192;
    constexpr uint32_t c = kChunkBytes / RAID_BLOCK;
    constexpr uint32_t kStripes = 16;
    for (const layout_case& lc : cases) {
        SCOPED_TRACE("level=" + std::to_string(lc.level) + " layout=" + std::to_string(lc.layout) +
                     " n=" + std::to_string(lc.n) + " sector=" + std::to_string(lc.sector));
        const uint32_t width = c * static_cast<uint32_t>(lc.n - (lc.level == 6 ? 2 : 1));
        raid_ctx* set = build_open(lc, kChunkBytes, kStripes);
        ASSERT_NE(set, nullptr) << msg();
        // Whole stripes read nothing.
        int reads = -1;
        ASSERT_EQ(write(set, width, 2 * width, 1, &reads), 0) << msg();
        EXPECT_EQ(reads, 0);
        // Parts of stripes, odd ranges across stripe ends, a whole set.
        const std::pair<uint64_t, uint32_t> ranges[] = {
            {0, 1}, {3, c + 2}, {c - 1, 2}, {width - 3, 7}, {width + c / 2, width}, {5, 3 * width - 9},
            {2 * width + 1, c}, {0, kStripes * width}, {7 * width + 3, 9 * width},
        };
        size_t shift = 3;
        for (auto [block, count] : ranges) {
            if (block + count > kStripes * width) count = static_cast<uint32_t>(kStripes * width - block);
            ASSERT_EQ(write(set, block, count, shift, nullptr), 0) << msg() << " block=" << block << " count=" << count;
            shift = (shift * 7 + 5) % 64;
        }
        raid_close(set);
        EXPECT_EQ(check(), "ok");
        EXPECT_EQ(env_->misaligned, 0);
        // Each member missing in turn: reads of odd ranges into odd addresses.
        for (int missing = 0; missing < lc.n; ++missing) {
            set = open(missing, RO);
            ASSERT_NE(set, nullptr) << msg();
            for (auto [block, count] : {std::pair<uint64_t, uint32_t>{0, kStripes * width}, {1, 2 * c + 3}, {width - 2, c}}) {
                OddBuffer buf(size_t{count} * RAID_BLOCK, (block + static_cast<uint64_t>(missing)) % 64);
                ASSERT_EQ(raid_read(set, block, buf.data(), count), 0) << msg();
                EXPECT_TRUE(buf.str() == image_.substr(block * RAID_BLOCK, size_t{count} * RAID_BLOCK))
                    << "missing=" << missing << " block=" << block;
            }
            raid_close(set);
        }
    }
}

// Member reads of partial stripes on 8 members with chunks of 8 blocks: the
// cheaper of read-modify-write (old data and parity) and reconstruct-write
// (the data the write leaves).
TEST_F(RaidStripe, PartialStripesReadTheFewerBlocks) {
    struct read_case {
        int level;
        uint64_t block;
        uint32_t count;
        int reads;
    };
    const read_case cases[] = {
        {5, 3, 1, 2},    // old data and P
        {5, 8, 16, 3},   // two chunks: their old data and P (four chunks left)
        {5, 0, 48, 1},   // six chunks: the seventh
        {5, 0, 56, 0},   // the stripe
        {5, 60, 56, 3},  // parts of two stripes: the data left in rows 0-3; old data and P
        {6, 3, 1, 3},    // old data, P and Q
        {6, 0, 32, 2},   // four chunks: the other two
        {6, 0, 48, 0},
    };
    for (const read_case& rc : cases) {
        SCOPED_TRACE("level=" + std::to_string(rc.level) + " block=" + std::to_string(rc.block) +
                     " count=" + std::to_string(rc.count));
        build(rc.level, 2, 8, 4096, 4096 * 4);
        raid_ctx* set = open();
        ASSERT_NE(set, nullptr) << msg();
        int reads = -1;
        ASSERT_EQ(write(set, rc.block, rc.count, 0, &reads), 0) << msg();
        EXPECT_EQ(reads, rc.reads);
        raid_close(set);
        EXPECT_EQ(check(), "ok");
    }
}

// Writes that cut stripes, on members of chunks of 8 blocks with three data
// members (RAID 5 on 4, RAID 6 on 5): a band that brings the other data
// members' blocks of the same rows as the band written just before takes its
// parity from that band's kept sums and reads nothing; any other band reads
// what it needs as before, and reads between writes change nothing. The
// members must match the reference after every sequence.
TEST_F(RaidStripe, BandsThatCompleteTheLastOneReadNothing) {
    struct step {
        uint64_t block;
        uint32_t count;
        int reads;  // member reads of the write; -1: a read of the set instead
    };
    constexpr uint32_t c = 8;
    // Stripe 1 holds set blocks 24-47: data index d at 24 + 8d.
    const step steps[] = {
        {24, 8, 2},   // index 0: indexes 1 and 2 read
        {24, 8, 2},   // index 0 again: not the rest of the last band
        {32, 16, 0},  // indexes 1 and 2: the rest of it
        {24, 4, 2},   // index 0, rows 0-3
        {32, 8, 2},   // index 1, rows 0-7: not the rows of the last band
        {40, 8, 2},   // index 2: not the rest of the last band (index 0 is missing)
        {24, 16, 0},  // indexes 0 and 1: the rest of it
        {48, 8, 2},   // stripe 2, index 0
        {0, 96, -1},  // a read of the whole set
        {56, 16, 0},  // the rest of stripe 2
        {72, 4, 2},   // stripe 3, index 0, rows 0-3
        {76, 20, 0},  // the rest of stripe 3: rows 0-3 of indexes 1 and 2 complete the
                      // last band, rows 4-7 are whole
    };
    // Members of 512-byte sectors here: rows that share a larger sector
    // with others read it besides.
    const layout_case sets[] = {{5, 2, 4, 512}, {5, 1, 4, 512}, {6, 2, 5, 512}, {6, 18, 5, 512}};
    for (const layout_case& lc : sets) {
        SCOPED_TRACE("level=" + std::to_string(lc.level) + " layout=" + std::to_string(lc.layout));
        raid_ctx* set = build_open(lc, c * RAID_BLOCK, 4);
        ASSERT_NE(set, nullptr) << msg();
        size_t shift = 5;
        for (const step& st : steps) {
            SCOPED_TRACE("block=" + std::to_string(st.block) + " count=" + std::to_string(st.count));
            if (st.reads < 0) {
                std::string got(size_t{st.count} * RAID_BLOCK, '\0');
                ASSERT_EQ(raid_read(set, st.block, got.data(), st.count), 0) << msg();
                EXPECT_TRUE(got == image_.substr(st.block * RAID_BLOCK, got.size()));
                continue;
            }
            int reads = -1;
            ASSERT_EQ(write(set, st.block, st.count, shift, &reads), 0) << msg();
            EXPECT_EQ(reads, st.reads);
            shift = (shift * 7 + 5) % 64;
        }
        raid_close(set);
        EXPECT_EQ(check(), "ok");
    }
    // The whole set written in pieces of four chunks (a stripe and a third),
    // as a sequential writer does: every second stripe's first band reads the
    // data it leaves, its second reads nothing.
    const layout_case whole_rows[] = {{5, 2, 4, 512}, {5, 1, 4, 4096}, {6, 2, 5, 512}, {6, 18, 5, 4096}};
    for (const layout_case& lc : whole_rows) {
        SCOPED_TRACE("sequential level=" + std::to_string(lc.level) + " layout=" + std::to_string(lc.layout));
        raid_ctx* set = build_open(lc, c * RAID_BLOCK, 12);
        ASSERT_NE(set, nullptr) << msg();
        int total = 0;
        for (uint64_t block = 0; block < 12 * 3 * c; block += 4 * c) {
            int reads = -1;
            ASSERT_EQ(write(set, block, 4 * c, 0, &reads), 0) << msg();
            total += reads;
        }
        EXPECT_EQ(total, 9);  // without the kept sums: 18
        raid_close(set);
        EXPECT_EQ(check(), "ok");
    }
}

// A member transfer that fails inside a stripe write. The members' blocks
// that the parity needs are read first: a failed read ends the write before
// anything is written, and fails its member only when the device is gone.
// Then every member writes its new data or parity; a failed write fails its
// member, the other members still write theirs (the member that missed its
// write is rebuilt from them), and the write ends there.
TEST_F(RaidStripe, FailingTransfersInAStripeWrite) {
    struct fault_case {
        const char* what;
        int level;
        int n;
        uint32_t count;    // blocks from set block 0
        int member;        // the member whose transfer fails
        bool fault_write;
        int code;
        bool member_failed;
        int writes;        // member writes made
    };
    // Left-symmetric, stripe 0, chunks of 8 blocks: RAID 5 on 3: P on 2, data
    // on 0 and 1; RAID 6 on 4: P on 3, Q on 0, data on 1 and 2; RAID 6 on 7
    // (a one-block write reads old data, P and Q there): P on 6, Q on 0.
    const fault_case cases[] = {
        {"raid6 whole stripe, Q write errs", 6, 4, 16, 0, true, -250, true, 4},
        {"raid6 whole stripe, P write errs", 6, 4, 16, 3, true, -250, true, 4},
        {"raid6 whole stripe, data write errs", 6, 4, 16, 2, true, -250, true, 4},
        {"raid5 reconstruct-write, read of the other data errs", 5, 3, 8, 1, false, -250, false, 0},
        {"raid5 reconstruct-write, other data gone", 5, 3, 8, 1, false, -258, true, 0},
        {"raid6 read-modify-write, Q read errs", 6, 7, 1, 0, false, -250, false, 0},
        {"raid6 read-modify-write, P gone", 6, 7, 1, 6, false, -102, true, 0},
    };
    for (const fault_case& fc : cases) {
        SCOPED_TRACE(fc.what);
        build(fc.level, 2, fc.n, 4096, 4096 * 2);
        const std::string before = image_;
        raid_ctx* set = open();
        ASSERT_NE(set, nullptr) << msg();
        env_->faults = {{"m" + std::to_string(fc.member) + ".img", fc.fault_write, 0, UINT64_MAX, fc.code, -1, 1}};
        EXPECT_EQ(write(set, 0, fc.count, 7), -1);
        EXPECT_EQ(err_.eno, fc.code);
        EXPECT_EQ(set->fail[fc.member] != 0, fc.member_failed);
        int writes = 0;
        for (const call& c : env_->calls) writes += c.write ? 1 : 0;
        EXPECT_EQ(writes, fc.writes);
        env_->faults.clear();
        if (fc.member_failed) {
            EXPECT_EQ(write(set, 0, 1, 0), -1);
            EXPECT_EQ(msg(), "raid" + std::to_string(fc.level) + " degraded write not supported, missing disks=1");
        }
        raid_close(set);
        if (!fc.writes) {
            image_ = before;
            EXPECT_EQ(check(), "ok");  // nothing was written
        }
    }
}

// The same in a write of many stripes: the stripe where a member's write
// fails is written whole by the others and ends the write, and the set read
// without that member gives the new bytes up to that stripe and the old
// after it; a member whose read fails leaves every member as it was.
TEST_F(RaidStripe, FailingTransfersInALargeWrite) {
    for (int level : {5, 6}) {
        SCOPED_TRACE("level=" + std::to_string(level));
        build(level, 2, 5, 4096, 4096 * 48);
        const uint32_t count = 48 * 8 * (level == 6 ? 3 : 4);
        raid_ctx* set = open();
        ASSERT_NE(set, nullptr) << msg();
        env_->faults = {{"m2.img", true, 4096 * 20, UINT64_MAX, -250, -1, 1}};
        EXPECT_EQ(write(set, 0, count, 5), -1);
        EXPECT_EQ(err_.eno, -250);
        EXPECT_NE(set->fail[2], 0);
        for (const call& c : env_->calls) {
            EXPECT_LE(c.off, 4096u * 20) << c.name << " went on after the failure";
        }
        env_->faults.clear();
        OddBuffer back(size_t{count} * RAID_BLOCK, 9);
        ASSERT_EQ(raid_read(set, 0, back.data(), count), 0) << msg();
        const size_t done = 21 * size_t{count / 48} * RAID_BLOCK;  // stripes 0 to 20
        std::string want = random_bytes(size_t{count} * RAID_BLOCK, 5).substr(0, done) + image_.substr(done);
        EXPECT_TRUE(back.str() == want);
        raid_close(set);
        // Two chunks of 128 KiB (RAID 6: one) of stripe 0: the parity needs
        // members 2 and 3 read, and m3 is gone.
        build(level, 2, 5, 131072, 131072 * 2);
        set = open();
        ASSERT_NE(set, nullptr) << msg();
        env_->faults = {{"m3.img", false, 0, UINT64_MAX, -258, -1, 1}};
        EXPECT_EQ(write(set, 0, level == 6 ? 256 : 512, 0), -1);
        EXPECT_EQ(err_.eno, -258);
        EXPECT_NE(set->fail[3], 0);
        int writes = 0;
        for (const call& c : env_->calls) writes += c.write ? 1 : 0;
        EXPECT_EQ(writes, 0);
        raid_close(set);
        env_->faults.clear();
        EXPECT_EQ(check(), "ok");
    }
}

}  // namespace
