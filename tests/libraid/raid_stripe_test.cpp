// Writes of the parity levels by stripe: a whole stripe takes its parity from
// the new data without reading a member, a part of one from whichever needs
// fewer reads (the data it leaves, or the old data and parity), with caller
// buffers at any address; members must then match the Python reference, and
// degraded reads into buffers at odd addresses must give the set's bytes.
// Failing member transfers in the middle of a stripe write.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <tuple>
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
        if (reads) *reads = member_reads();
        if (r == 0) image_.replace(block * RAID_BLOCK, data.size(), data);
        EXPECT_TRUE(buf.str() == data);  // the caller's bytes stay as they were
        return r;
    }
    std::string msg() const { return pl_err_msg(&err_); }
    int member_reads() {
        int reads = 0;
        for (const call& c : env_->calls) reads += c.write ? 0 : 1;
        return reads;
    }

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
// (the data the write leaves). The parity is on the members when the write
// returns: the reference finds them right at once, and the close has
// nothing left to read or write.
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
        {5, 20, 36, 5},  // rows 0-3: the three chunks left; rows 4-7: the two chunks left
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
        EXPECT_EQ(check(), "ok");
        env_->calls.clear();
        EXPECT_EQ(raid_close(set), 0) << msg();
        EXPECT_TRUE(env_->calls.empty());
    }
}

// Writes that cut stripes, on members of chunks of 8 blocks with three data
// members (RAID 5 on 4, RAID 6 on 5): a band filled in part reads the data
// it leaves (fewer reads than the old data and parity) and writes its
// parity at once; a band that brings the other data members' blocks of the
// same rows as the band written just before takes its parity from that
// band's kept sums and reads nothing; reads between writes change nothing.
// The members match the reference after every write.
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
        {24, 8, 2},   // index 0 of stripe 1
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
            EXPECT_EQ(check(), "ok");
            shift = (shift * 7 + 5) % 64;
        }
        raid_close(set);
        EXPECT_EQ(check(), "ok");
    }
    // The whole set written in pieces of four chunks (a stripe and a third),
    // as a sequential writer does: the part of a stripe that ends a piece
    // reads the data it leaves and writes its parity; the next piece brings
    // the rest of those rows and takes their parity from the kept sums, so it
    // reads nothing there. Every data block is written once, the parity of a
    // stripe that a piece ends in twice, the others once; the members match
    // the reference after every piece.
    const layout_case whole_rows[] = {{5, 2, 4, 512}, {5, 1, 4, 4096}, {6, 2, 5, 512}, {6, 18, 5, 4096}};
    for (const layout_case& lc : whole_rows) {
        SCOPED_TRACE("sequential level=" + std::to_string(lc.level) + " layout=" + std::to_string(lc.layout));
        raid_ctx* set = build_open(lc, c * RAID_BLOCK, 12);
        ASSERT_NE(set, nullptr) << msg();
        std::vector<call> all;
        for (uint64_t block = 0; block < 12 * 3 * c; block += 4 * c) {
            int reads = -1;
            ASSERT_EQ(write(set, block, 4 * c, 0, &reads), 0) << msg();
            // Pieces 0, 1, 2 end with one, two and three data chunks of a stripe.
            const int pieces = static_cast<int>(block / (4 * c)) % 3;
            EXPECT_EQ(reads, pieces == 2 ? 0 : 2 - pieces) << "block=" << block;
            EXPECT_EQ(check(), "ok") << "block=" << block;
            all.insert(all.end(), env_->calls.begin(), env_->calls.end());
        }
        env_->calls.clear();
        EXPECT_EQ(raid_close(set), 0) << msg();
        EXPECT_TRUE(env_->calls.empty());
        std::map<std::pair<std::string, uint64_t>, int> writes;  // member block -> writes
        for (const call& w : all) {
            if (!w.write) continue;
            for (uint64_t b = w.off / RAID_BLOCK; b < (w.off + w.len) / RAID_BLOCK; ++b) ++writes[{w.name, b}];
        }
        EXPECT_EQ(writes.size(), size_t(lc.n) * 12 * c);
        // The parity members of a stripe (md's layouts 1, 2 and 18).
        auto parity_of = [&](int stripe, int m) {
            if (lc.layout == 18) return m == lc.n - 1 || m == lc.n - 2 - stripe % (lc.n - 1);
            const int p = lc.layout == 1 ? stripe % lc.n : lc.n - 1 - stripe % lc.n;
            return m == p || (lc.level == 6 && m == (p + 1) % lc.n);
        };
        // Three pieces make four stripes: stripes 1 and 2 of every four are
        // cut by a piece's end.
        for (const auto& [at, times] : writes) {
            const int stripe = static_cast<int>(at.second / c);
            const bool twice = parity_of(stripe, at.first[1] - '0') && (stripe % 4 == 1 || stripe % 4 == 2);
            EXPECT_EQ(times, twice ? 2 : 1) << at.first << " block " << at.second;
        }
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
        uint64_t block;
        uint32_t count;
        int member;        // the member whose transfer fails
        bool fault_write;
        int code;
        bool member_failed;
        int writes;        // member writes made
    };
    // Left-symmetric, stripe 0, chunks of 8 blocks: RAID 5 on 3: P on 2, data
    // on 0 and 1; RAID 6 on 4: P on 3, Q on 0, data on 1 and 2; RAID 6 on 7
    // (a one-block write reads old data, P and Q there): P on 6, Q on 0. A
    // write that ends inside a stripe fails like any other: its parity is
    // never left for later.
    const fault_case cases[] = {
        {"raid6 whole stripe, Q write errs", 6, 4, 0, 16, 0, true, -250, true, 4},
        {"raid6 whole stripe, P write errs", 6, 4, 0, 16, 3, true, -250, true, 4},
        {"raid6 whole stripe, data write errs", 6, 4, 0, 16, 2, true, -250, true, 4},
        {"raid5 reconstruct-write, read of the other data errs", 5, 3, 8, 24, 0, false, -250, false, 0},
        {"raid5 reconstruct-write, other data gone", 5, 3, 8, 24, 0, false, -258, true, 0},
        {"raid6 read-modify-write, Q read errs", 6, 7, 0, 1, 0, false, -250, false, 0},
        {"raid6 read-modify-write, P gone", 6, 7, 0, 1, 6, false, -102, true, 0},
        {"raid5 write ending in its stripe, read of the data it leaves errs", 5, 3, 0, 8, 1, false, -250, false, 0},
        {"raid5 write ending in its stripe, data it leaves gone", 5, 3, 0, 8, 1, false, -258, true, 0},
        {"raid6 write ending in its stripe, read of the data it leaves errs", 6, 4, 0, 8, 2, false, -250, false, 0},
        {"raid5 write ending in its stripe, P write errs", 5, 3, 0, 8, 2, true, -250, true, 2},
    };
    for (const fault_case& fc : cases) {
        SCOPED_TRACE(fc.what);
        build(fc.level, 2, fc.n, 4096, 4096 * 2);
        const std::string before = image_;
        raid_ctx* set = open();
        ASSERT_NE(set, nullptr) << msg();
        env_->faults = {{"m" + std::to_string(fc.member) + ".img", fc.fault_write, 0, UINT64_MAX, fc.code, -1, 1}};
        EXPECT_EQ(write(set, fc.block, fc.count, 7), -1);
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

// The same in a write of many stripes, whose member writes are made
// together: every stripe is written whole by the members whose writes
// succeed, the write fails with the failing member's error and that member
// is failed, and the set read without it gives every new byte (the failed
// member's blocks rebuilt from the others); a member whose read fails
// leaves every member as it was.
TEST_F(RaidStripe, FailingTransfersInALargeWrite) {
    for (int level : {5, 6}) {
        SCOPED_TRACE("level=" + std::to_string(level));
        build(level, 2, 5, 4096, 4096 * 48);
        const uint32_t count = 48 * 8 * (level == 6 ? 3 : 4);
        raid_ctx* set = open();
        ASSERT_NE(set, nullptr) << msg();
        env_->faults = {{"m2.img", true, 4096 * 20, 4096 * 21, -250, -1, -1}};
        EXPECT_EQ(write(set, 0, count, 5), -1);
        EXPECT_EQ(err_.eno, -250);
        EXPECT_NE(set->fail[2], 0);
        env_->faults.clear();
        OddBuffer back(size_t{count} * RAID_BLOCK, 9);
        ASSERT_EQ(raid_read(set, 0, back.data(), count), 0) << msg();
        EXPECT_TRUE(back.str() == random_bytes(size_t{count} * RAID_BLOCK, 5));
        raid_close(set);
        // The last two chunks of 128 KiB of stripe 0, then stripe 1: the
        // parity of stripe 0 needs its first data chunks read (RAID 5: members
        // 0 and 1; RAID 6: member 1), and m1 is gone.
        build(level, 2, 5, 131072, 131072 * 2);
        set = open();
        ASSERT_NE(set, nullptr) << msg();
        env_->faults = {{"m1.img", false, 0, UINT64_MAX, -258, -1, 1}};
        EXPECT_EQ(write(set, level == 6 ? 256 : 512, level == 6 ? 512 + 768 : 512 + 1024, 0), -1);
        EXPECT_EQ(err_.eno, -258);
        EXPECT_NE(set->fail[1], 0);
        int writes = 0;
        for (const call& c : env_->calls) writes += c.write ? 1 : 0;
        EXPECT_EQ(writes, 0);
        raid_close(set);
        env_->faults.clear();
        EXPECT_EQ(check(), "ok");
    }
}


// The parity of a write that ends inside a stripe (chunks of 8 blocks, three
// data members: stripe 1 is set blocks 24-47) is on the members when the
// write returns: the reference finds them right at once, a sync and the
// close have nothing to read, and the set read without any one member gives
// its bytes.
TEST_F(RaidStripe, ParityIsOnTheMembersWhenAWriteReturns) {
    constexpr uint32_t c = 8;
    const layout_case sets[] = {{5, 2, 4, 512}, {5, 1, 4, 4096}, {6, 2, 5, 512}, {6, 18, 5, 4096}};
    for (const layout_case& lc : sets) {
        SCOPED_TRACE("level=" + std::to_string(lc.level) + " layout=" + std::to_string(lc.layout));
        raid_ctx* set = build_open(lc, c * RAID_BLOCK, 4);
        ASSERT_NE(set, nullptr) << msg();
        int reads = -1;
        ASSERT_EQ(write(set, 24, c, 3, &reads), 0) << msg();  // stripe 1, index 0
        EXPECT_EQ(reads, 2);                                    // indexes 1 and 2
        EXPECT_EQ(check(), "ok");
        env_->calls.clear();
        ASSERT_EQ(raid_dev_sync(set), 0) << msg();
        EXPECT_EQ(member_reads(), 0);
        // Stripe 2: index 1 and rows 0-2 of index 2.
        ASSERT_EQ(write(set, 48 + c, c + 3, 9, &reads), 0) << msg();
        EXPECT_EQ(check(), "ok");
        env_->calls.clear();
        EXPECT_EQ(raid_close(set), 0) << msg();
        EXPECT_TRUE(env_->calls.empty());
        for (int missing = 0; missing < lc.n; ++missing) {
            set = open(missing, RO);
            ASSERT_NE(set, nullptr) << msg();
            std::string got(image_.size(), '\0');
            ASSERT_EQ(raid_read(set, 0, got.data(), static_cast<uint32_t>(image_.size() / RAID_BLOCK)), 0) << msg();
            EXPECT_TRUE(got == image_) << "missing=" << missing;
            raid_close(set);
        }
    }
}

// A member that fails after a write that ended inside a stripe (stripe 1,
// index 0 written): degraded reads give the set's bytes, the members match
// the reference after the close, and a reopen without that member rebuilds
// it. The member is failed by disk_array_fail_disk or by a read of stripes 2
// and 3 that finds it gone.
TEST_F(RaidStripe, MemberFailingAfterAWriteInsideAStripe) {
    struct fail_case {
        const char* what;
        int level;
        int n;
        int member;
        bool by_read;
    };
    // Left-symmetric, stripe 1, chunks of 8 blocks: RAID 5 on 4: index 0 on
    // m3, indexes 1 and 2 on m0 and m1, P on m2; RAID 6 on 5: index 0 on m0,
    // indexes 1 and 2 on m1 and m2, P on m3, Q on m4.
    const fail_case cases[] = {
        {"raid5, the member written", 5, 4, 3, false},
        {"raid5, a member the band left", 5, 4, 0, false},
        {"raid5, P", 5, 4, 2, false},
        {"raid5, the member written, gone on a read", 5, 4, 3, true},
        {"raid5, a member the band left, gone on a read", 5, 4, 1, true},
        {"raid6, the member written", 6, 5, 0, false},
        {"raid6, a member the band left", 6, 5, 2, false},
        {"raid6, P", 6, 5, 3, false},
        {"raid6, Q", 6, 5, 4, false},
        {"raid6, a member the band left, gone on a read", 6, 5, 1, true},
    };
    constexpr uint32_t c = 8;
    for (const fail_case& fc : cases) {
        SCOPED_TRACE(fc.what);
        raid_ctx* set = build_open({fc.level, 2, fc.n, 512}, c * RAID_BLOCK, 4);
        ASSERT_NE(set, nullptr) << msg();
        ASSERT_EQ(write(set, 24, c, 1), 0) << msg();
        const uint32_t width = 3 * c;
        if (fc.by_read) {
            env_->faults = {{"m" + std::to_string(fc.member) + ".img", false, 0, UINT64_MAX, -258, -1, 1}};
            std::string part(size_t{2 * width} * RAID_BLOCK, '\0');
            EXPECT_EQ(raid_read(set, 2 * width, part.data(), 2 * width), -1);
            EXPECT_EQ(err_.eno, -258);
            env_->faults.clear();
        } else {
            ASSERT_EQ(disk_array_fail_disk(set, fc.member), 0) << msg();
        }
        ASSERT_NE(set->fail[fc.member], 0);
        std::string got(image_.size(), '\0');
        ASSERT_EQ(raid_read(set, 0, got.data(), static_cast<uint32_t>(image_.size() / RAID_BLOCK)), 0) << msg();
        EXPECT_TRUE(got == image_);
        EXPECT_EQ(raid_close(set), 0) << msg();
        EXPECT_EQ(check(), "ok");
        set = open(fc.member, RO);
        ASSERT_NE(set, nullptr) << msg();
        got.assign(image_.size(), '\0');
        ASSERT_EQ(raid_read(set, 0, got.data(), static_cast<uint32_t>(image_.size() / RAID_BLOCK)), 0) << msg();
        EXPECT_TRUE(got == image_);
        raid_close(set);
    }
}

// Degraded reads take the missing member's blocks from P read straight into
// the caller's buffer and the other data members' blocks that the request
// reads: each member is read once, Q never (stripe 1 of chunks of 8 blocks:
// RAID 5 on 4 without m0, index 1; RAID 6 on 5 without m1, index 1).
TEST_F(RaidStripe, DegradedReadsReadEachMemberOnce) {
    struct read_case {
        int level;
        int n;
        int missing;
        uint64_t block;
        uint32_t count;
        int reads;
    };
    const read_case cases[] = {
        {5, 4, 0, 24, 24, 3},  // the stripe: indexes 0 and 2, P
        {5, 4, 0, 32, 8, 3},   // index 1 alone: P, indexes 0 and 2
        {5, 4, 0, 28, 8, 4},   // rows 4-7 of index 0; for rows 0-3 of index 1: P, index 0's rows
                               // 0-3, index 2's
        {6, 5, 1, 24, 24, 3},
        {6, 5, 1, 32, 8, 3},
    };
    for (const read_case& rc : cases) {
        SCOPED_TRACE("level=" + std::to_string(rc.level) + " block=" + std::to_string(rc.block) +
                     " count=" + std::to_string(rc.count));
        build(rc.level, 2, rc.n, 8 * RAID_BLOCK, 8 * RAID_BLOCK * 4);
        raid_ctx* set = open(rc.missing, RO);
        ASSERT_NE(set, nullptr) << msg();
        OddBuffer buf(size_t{rc.count} * RAID_BLOCK, 7);
        env_->calls.clear();
        ASSERT_EQ(raid_read(set, rc.block, buf.data(), rc.count), 0) << msg();
        EXPECT_EQ(member_reads(), rc.reads);
        for (const call& cl : env_->calls) EXPECT_NE(cl.name, rc.level == 6 ? "m4.img" : "") << "Q read";
        EXPECT_TRUE(buf.str() == image_.substr(rc.block * RAID_BLOCK, size_t{rc.count} * RAID_BLOCK));
        raid_close(set);
    }
}


// A write of more bands than one batch of member writes holds (small
// chunks, many stripes), from the middle of a chunk to the middle of
// another: the members match the reference, and the set read degraded gives
// the new bytes.
TEST_F(RaidStripe, WritesOfMoreBandsThanOneBatch) {
    for (int level : {5, 6}) {
        SCOPED_TRACE("level=" + std::to_string(level));
        build(level, 2, 5, 4096, 4096 * 120);
        const uint32_t count = 110 * 8 * (level == 6 ? 3 : 4) + 5;
        raid_ctx* set = open();
        ASSERT_NE(set, nullptr) << msg();
        ASSERT_EQ(write(set, 3, count, 11), 0) << msg();
        raid_close(set);
        EXPECT_EQ(check(), "ok");
        set = open(2, RO);
        ASSERT_NE(set, nullptr) << msg();
        OddBuffer back(size_t{count} * RAID_BLOCK, 3);
        ASSERT_EQ(raid_read(set, 3, back.data(), count), 0) << msg();
        EXPECT_TRUE(back.str() == image_.substr(3 * RAID_BLOCK, size_t{count} * RAID_BLOCK));
        raid_close(set);
    }
}

// Reads large enough that the members' transfers go side by side, with the
// rebuilds of a missing member's chunks cut in slices beside them: a member
// whose read fails fails the request with its error (a member that is gone
// is failed, one with a read error is kept), and the set read again gives
// its bytes, rebuilt from the others where a member is missing or failed.
TEST_F(RaidStripe, FailingReadsInALargeRequest) {
    struct fail_case {
        int level;
        int missing;        // -1: healthy
        const char* fails;  // the member whose read fails
        int code;
        bool member_failed;
    };
    const fail_case cases[] = {
        {5, -1, "m2.img", -258, true},
        {5, -1, "m3.img", -250, false},
        {5, 0, "m2.img", -250, false},  // degraded: its reads for rebuilds too
        {6, -1, "m3.img", -258, true},
        {6, 1, "m3.img", -250, false},
    };
    constexpr uint32_t chunk = 262144;
    for (const fail_case& fc : cases) {
        SCOPED_TRACE("level=" + std::to_string(fc.level) + " missing=" + std::to_string(fc.missing) + " " + fc.fails);
        build(fc.level, 2, 5, chunk, uint64_t{chunk} * 8);
        raid_ctx* set = open(fc.missing, RO);
        ASSERT_NE(set, nullptr) << msg();
        const uint32_t count = 4096;  // 2 MiB over several stripes, from the middle of one
        const uint64_t block = 3 * chunk / RAID_BLOCK + 40;
        OddBuffer buf(size_t{count} * RAID_BLOCK, 5);
        const int slot = fc.fails[1] - '0';
        env_->faults = {{fc.fails, false, 0, UINT64_MAX, fc.code, -1, -1}};
        EXPECT_EQ(raid_read(set, block, buf.data(), count), -1);
        EXPECT_EQ(err_.eno, fc.code) << msg();
        EXPECT_EQ(set->fail[slot] != 0, fc.member_failed);
        env_->faults.clear();
        ASSERT_EQ(raid_read(set, block, buf.data(), count), 0) << msg();
        EXPECT_TRUE(buf.str() == image_.substr(block * RAID_BLOCK, size_t{count} * RAID_BLOCK));
        raid_close(set);
    }
}

// A member that fails its k-th write or read and every one after it (a disk
// that fills up, a device that goes away), for every k that a write of many
// stripes or a degraded read reaches on it. The requests go one transfer
// after another (members of 4096-byte sectors, requests that start and end
// inside one, batches too small to hand to the set's threads) or side by
// side (512-byte sectors, chunks of 64 KiB). The request fails with the
// member's error, no transfer of a member follows the one that failed it,
// and the set goes on serving: a write whose member write fails has that
// member failed and every other member's blocks written, so the set read
// without it gives every new byte; otherwise every block reads as it was or
// as written, the same from every set of members.
struct fault_path {
    const char* name;
    int level;
    int sector;
    uint32_t chunk;  // bytes
    uint64_t stripes;
    bool side_by_side;
};
void PrintTo(const fault_path& p, std::ostream* os) { *os << p.name; }

class RaidStripeFault : public RaidStripe, public ::testing::WithParamInterface<fault_path> {};

TEST_P(RaidStripeFault, MemberFailingItsKthTransfer) {
    const fault_path& pc = GetParam();
    const int level = pc.level;
    const int n = level == 6 ? 5 : 4;
    env_->sector = pc.sector;
    build(level, 2, n, pc.chunk, uint64_t{pc.chunk} * pc.stripes);
    const std::string old_image = image_;
    std::vector<std::string> saved;
    for (int i = 0; i < n; ++i) saved.push_back(read_file(member(i)));
    auto restore = [&] {
        for (int i = 0; i < n; ++i) write_file(member(i), saved[i]);
        image_ = old_image;
    };
    const auto total = static_cast<uint32_t>(image_.size() / RAID_BLOCK);
    const uint64_t block = 5;
    const uint32_t count = total - 5 - 11;
    const std::string neu = random_bytes(size_t{count} * RAID_BLOCK, 77);
    std::string written = old_image;
    written.replace(block * RAID_BLOCK, neu.size(), neu);
    // Transfers of each member in a request without faults, and the
    // threads that made them.
    auto tally = [&](const std::string& name, bool write) {
        int k = 0;
        for (const call& c : env_->calls) k += c.name == name && c.write == write ? 1 : 0;
        return k;
    };
    // How often a thread's next write goes to another member: one
    // after another, the writes go band by band, nearly each to
    // another member; side by side, each member's go in one run on
    // one thread (the caller's too, when the set's threads are slow
    // to wake), so no more often than there are members.
    auto member_changes = [&] {
        std::map<std::thread::id, std::string> last;
        int changes = 0;
        for (const call& c : env_->calls) {
            if (!c.write) continue;
            std::string& l = last[c.thread];
            changes += !l.empty() && l != c.name ? 1 : 0;
            l = c.name;
        }
        return changes;
    };
    // The member's transfers that the fault failed (its k-th of the
    // kind on), and whether any of its transfers came after the last.
    auto faulted = [&](const std::string& name, bool write, int k, bool* after) {
        int seen = 0, failed = 0;
        *after = false;
        for (const call& c : env_->calls) {
            if (c.name != name) continue;
            *after = failed > 0;
            if (c.write == write && ++seen >= k) ++failed, *after = false;
        }
        return failed;
    };
    auto read_all = [&](raid_ctx* set) {
        std::string got(image_.size(), '\0');
        EXPECT_EQ(raid_read(set, 0, got.data(), total), 0) << msg();
        return got;
    };
    std::map<std::string, std::pair<int, int>> kinds;  // member -> (writes, reads) of the write
    {
        raid_ctx* set = open();
        ASSERT_NE(set, nullptr) << msg();
        env_->calls.clear();
        ASSERT_EQ(raid_write(set, block, count, neu.data()), 0) << msg();
        for (int i = 0; i < n; ++i) {
            const std::string name = "m" + std::to_string(i) + ".img";
            kinds[name] = {tally(name, true), tally(name, false)};
        }
        if (pc.side_by_side && std::thread::hardware_concurrency() > 1) {
            EXPECT_LE(member_changes(), n);
        } else {
            EXPECT_GT(member_changes(), 2 * n);
        }
        raid_close(set);
        restore();
    }
    for (const auto& [name, ks] : kinds) {
        const int slot = name[1] - '0';
        for (const bool on_write : {true, false}) {
            const int kmax = on_write ? ks.first : ks.second;
            for (int k = 1; k <= kmax; ++k) {
                SCOPED_TRACE(name + (on_write ? " write " : " read ") + std::to_string(k));
                raid_ctx* set = open();
                ASSERT_NE(set, nullptr) << msg();
                const int code = on_write ? VERR_DISK_FULL : VERR_DEV_IO_ERROR;
                env_->faults = {{name, on_write, 0, UINT64_MAX, code, -1, -1, k - 1}};
                env_->calls.clear();
                EXPECT_EQ(raid_write(set, block, count, neu.data()), -1);
                EXPECT_EQ(err_.eno, code) << msg();
                // A member failed sees nothing more: a failed write is
                // its last transfer. (A read error alone ends the
                // request's planning, and the bands collected before it
                // are still written: their sector reads fail it then.)
                bool after = false;
                const int failures = faulted(name, on_write, k, &after);
                EXPECT_GE(failures, 1);
                if (on_write) {
                    EXPECT_EQ(failures, 1);
                }
                if (set->fail[slot]) {
                    EXPECT_FALSE(after);
                }
                env_->faults.clear();
                const std::string got = read_all(set);
                if (on_write) {
                    EXPECT_NE(set->fail[slot], 0);
                    EXPECT_TRUE(got == written);
                } else {
                    for (size_t at = 0; at < got.size(); at += RAID_BLOCK)
                        ASSERT_TRUE(got.compare(at, RAID_BLOCK, old_image, at, RAID_BLOCK) == 0 ||
                                    got.compare(at, RAID_BLOCK, written, at, RAID_BLOCK) == 0)
                            << "block " << at / RAID_BLOCK;
                }
                const bool whole = set->fail[slot] == 0;
                raid_close(set);
                for (int missing = 0; whole && missing < n; ++missing) {
                    raid_ctx* part = open(missing, RO);
                    ASSERT_NE(part, nullptr) << msg();
                    EXPECT_TRUE(read_all(part) == got) << "missing=" << missing;
                    raid_close(part);
                }
                restore();
            }
        }
    }
    // Degraded reads without m0: each other member fails its k-th read.
    raid_ctx* set = open(0, RO);
    ASSERT_NE(set, nullptr) << msg();
    std::map<std::string, int> reads;
    env_->calls.clear();
    std::string got(size_t{count} * RAID_BLOCK, '\0');
    ASSERT_EQ(raid_read(set, block, got.data(), count), 0) << msg();
    EXPECT_TRUE(got == image_.substr(block * RAID_BLOCK, got.size()));
    for (int i = 1; i < n; ++i) reads["m" + std::to_string(i) + ".img"] = tally("m" + std::to_string(i) + ".img", false);
    raid_close(set);
    for (const auto& [name, kmax] : reads) {
        for (int k = 1; k <= kmax; ++k) {
            SCOPED_TRACE(name + " degraded read " + std::to_string(k));
            set = open(0, RO);
            ASSERT_NE(set, nullptr) << msg();
            env_->faults = {{name, false, 0, UINT64_MAX, VERR_DEV_IO_ERROR, -1, -1, k - 1}};
            env_->calls.clear();
            EXPECT_EQ(raid_read(set, block, got.data(), count), -1);
            EXPECT_EQ(err_.eno, VERR_DEV_IO_ERROR) << msg();
            bool after = false;
            EXPECT_EQ(faulted(name, false, k, &after), 1);  // the first failure ends a read
            EXPECT_FALSE(after);
            env_->faults.clear();
            ASSERT_EQ(raid_read(set, block, got.data(), count), 0) << msg();
            EXPECT_TRUE(got == image_.substr(block * RAID_BLOCK, got.size()));
            raid_close(set);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, RaidStripeFault,
                         ::testing::Values(fault_path{"raid5_one_by_one", 5, 4096, 4096, 8, false},
                                           fault_path{"raid5_side_by_side", 5, 512, 65536, 4, true},
                                           fault_path{"raid6_one_by_one", 6, 4096, 4096, 8, false},
                                           fault_path{"raid6_side_by_side", 6, 512, 65536, 4, true}),
                         [](const ::testing::TestParamInfo<fault_path>& info) { return std::string(info.param.name); });

}  // namespace
