// What an open set holds between requests: the buffers a request needs (the
// blocks a degraded read rebuilds from, a write's parity and the member
// blocks it reads) are the request's and go back at its end, whatever the
// chunk the members' superblocks (or a description) name; a request whose
// memory is refused ends with -8 and leaves the set whole; the repair's
// bands are sized by the set.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "libpal/basic/verr.h"
#include "libraid/raid.h"
#include "libraid/raid_state.h"
#include "raid_support.h"
#include "support/alloc_hooks.h"

namespace {

using namespace raid_test;

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kChunk = 64 * kMiB;       // bytes: the largest md chunk mdadm makes is of this order
constexpr uint32_t kCount = 8 * kMiB / RAID_BLOCK;  // one request of 8 MiB
// What a set may keep between requests: some scratch and the parity sums of
// a stripe written in part when they are small (raid_kept_bytes).
constexpr size_t kSmall = 2 * kMiB;

// n random bytes, 8 at a time (megabytes of them in a build without
// optimisation).
std::string random_data(size_t n, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::string s(n, '\0');
    for (size_t i = 0; i + 8 <= n; i += 8) {
        const uint64_t v = rng();
        memcpy(s.data() + i, &v, 8);
    }
    return s;
}

class RaidBuffers : public ::testing::Test {
protected:
    // n sparse members of kChunk bytes each, the first 8 MiB of each random.
    std::vector<std::string> members(int n) {
        std::vector<std::string> paths;
        for (int i = 0; i < n; ++i) {
            const auto p = dir_.path() / ("m" + std::to_string(i) + ".img");
            write_file(p, random_data(8 * kMiB, static_cast<uint32_t>(i + 7)));
            std::filesystem::resize_file(p, kChunk);
            paths.push_back(p.string());
        }
        return paths;
    }
    raid_ctx* open(int level, std::vector<std::string> list, int missing, os_file_flag_t flags) {
        if (missing >= 0) list[static_cast<size_t>(missing)] = RAID_MISSING_PATH;
        return open_set(list, {.level = level, .layout = 2, .chunk = kChunk, .flags = flags}, &err_);
    }
    static std::string head(const std::string& path) {
        std::string s(8 * kMiB, '\0');
        std::ifstream f(path, std::ios::binary);
        f.read(s.data(), static_cast<std::streamsize>(s.size()));
        return s;
    }
    static std::string xored(const std::string& a, const std::string& b) {
        std::string x = a;
        for (size_t i = 0; i + 8 <= x.size(); i += 8) {
            uint64_t u, v;
            memcpy(&u, x.data() + i, 8);
            memcpy(&v, b.data() + i, 8);
            u ^= v;
            memcpy(x.data() + i, &u, 8);
        }
        return x;
    }

    TempDir dir_;
    EnvScope env_;
    pl_err_t err_ = {};
};

// Degraded reads of RAID 5 and 6 (a data member missing, rebuilt from P and
// the other data members) on a 64 MiB chunk: each read is right, and the set
// keeps no more than a little afterwards, nor do many such sets together.
TEST_F(RaidBuffers, ADegradedReadGivesItsRebuildBufferBack) {
    struct read_case {
        int level, n, missing;
        uint64_t block;              // where member `missing`'s first data chunk lies
        std::vector<int> sources;    // the members XORed into it (P and the other data)
    };
    // Left-symmetric stripe 0: RAID 5 on 3, P on 2, data 0 and 1; RAID 6 on
    // 4, P on 3, Q on 0, data 1 and 2.
    const read_case cases[] = {
        {5, 3, 1, kChunk / RAID_BLOCK, {0, 2}},
        {6, 4, 1, 0, {2, 3}},
    };
    for (const read_case& c : cases) {
        SCOPED_TRACE("raid" + std::to_string(c.level));
        const auto m = members(c.n);
        const std::string want = xored(head(m[c.sources[0]]), head(m[c.sources[1]]));
        std::vector<raid_ctx*> sets;
        for (int k = 0; k < 6; ++k) {
            raid_ctx* set = open(c.level, m, c.missing, RO);
            ASSERT_NE(set, nullptr) << err_.emsg;
            std::string got(8 * kMiB, '\0');
            ASSERT_EQ(raid_read(set, c.block, got.data(), kCount), 0) << err_.emsg;
            EXPECT_TRUE(got == want);
            EXPECT_LE(raid_kept_bytes(set), kSmall);
            sets.push_back(set);
        }
        size_t total = 0;
        for (raid_ctx* set : sets) total += raid_kept_bytes(set);
        EXPECT_LE(total, 6 * size_t{256} << 10);
        for (raid_ctx* set : sets) raid_close(set);
    }
}

// Writes through RAID 5 and 6 that fill a stripe in part (the other data
// read, the parity made): the set keeps at most a little afterwards, and the
// parity is on the members (a read without the written member gives the
// data back).
TEST_F(RaidBuffers, AParityWriteGivesItsBuffersBack) {
    for (const int level : {5, 6}) {
        SCOPED_TRACE("raid" + std::to_string(level));
        const int n = level == 5 ? 3 : 4;
        const int written = level == 5 ? 0 : 1;  // the member of stripe 0's first data chunk
        const auto m = members(n);
        const std::string data = random_data(8 * kMiB, 99);
        raid_ctx* set = open(level, m, -1, RW);
        ASSERT_NE(set, nullptr) << err_.emsg;
        ASSERT_EQ(raid_write(set, 0, kCount, data.data()), 0) << err_.emsg;
        EXPECT_LE(raid_kept_bytes(set), kSmall);
        ASSERT_EQ(raid_close(set), 0) << err_.emsg;
        raid_ctx* degraded = open(level, m, written, RO);
        ASSERT_NE(degraded, nullptr) << err_.emsg;
        std::string got(8 * kMiB, '\0');
        ASSERT_EQ(raid_read(degraded, 0, got.data(), kCount), 0) << err_.emsg;
        EXPECT_TRUE(got == data);
        raid_close(degraded);
    }
}

// Memory refused while a request works ends that request with -8 and
// nothing else: a degraded read answers -8 and reads right afterwards; a
// write answers -8 having written no stripe without its parity (a read
// without the first data member gives what a read with it gives).
TEST_F(RaidBuffers, RefusedMemoryEndsTheRequestOnly) {
    const auto m = members(3);
    const std::string want = xored(head(m[0]), head(m[2]));
    raid_ctx* set = open(5, m, 1, RO);
    ASSERT_NE(set, nullptr) << err_.emsg;
    std::string got(8 * kMiB, '\0');
    {
        alloc_hooks::AllocLimit none(0);
        EXPECT_EQ(raid_read(set, kChunk / RAID_BLOCK, got.data(), kCount), -1);
        EXPECT_TRUE(none.refused());
    }
    EXPECT_EQ(err_.eno, VERR_NO_MEMORY) << err_.emsg;
    ASSERT_EQ(raid_read(set, kChunk / RAID_BLOCK, got.data(), kCount), 0) << err_.emsg;
    EXPECT_TRUE(got == want);
    raid_close(set);

    // A write refused its memory at each of its first allocations in turn:
    // -8, or done when it needed no more; the stripe's rows hold their
    // parity either way.
    set = open(5, m, -1, RW);
    ASSERT_NE(set, nullptr) << err_.emsg;
    ASSERT_EQ(raid_write(set, 0, kCount, want.data()), 0) << err_.emsg;  // stripe 0's rows with their parity
    int refused = 0;
    for (long allowed = 0; allowed < 6; ++allowed) {
        SCOPED_TRACE("allocations allowed: " + std::to_string(allowed));
        const std::string data = random_data(8 * kMiB, static_cast<uint64_t>(allowed) + 50);
        int r;
        {
            alloc_hooks::AllocLimit some(allowed);
            r = raid_write(set, kMiB / RAID_BLOCK, kCount, data.data());
        }
        if (r != 0) {
            EXPECT_EQ(err_.eno, VERR_NO_MEMORY) << err_.emsg;
            ++refused;
        }
        std::string whole(8 * kMiB, '\0');
        ASSERT_EQ(raid_read(set, kMiB / RAID_BLOCK, whole.data(), kCount), 0) << err_.emsg;
        if (r == 0) {
            EXPECT_TRUE(whole == data);
        }
        EXPECT_LE(raid_kept_bytes(set), kSmall);
        raid_ctx* degraded = open(5, m, 0, RO);
        ASSERT_NE(degraded, nullptr) << err_.emsg;
        ASSERT_EQ(raid_read(degraded, kMiB / RAID_BLOCK, got.data(), kCount), 0) << err_.emsg;
        EXPECT_TRUE(got == whole);
        raid_close(degraded);
    }
    EXPECT_GT(refused, 0);
    ASSERT_EQ(raid_close(set), 0) << err_.emsg;
}

}  // namespace
