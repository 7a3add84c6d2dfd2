// Sets read and written through the library against the independent Python
// reference (raid_ref.py): member files built from a known set image for
// every level and layout, n = 3-6 (RAID 6 from 4), chunks of 4 KiB and
// 64 KiB, members with 512- and 4096-byte sectors. Reads, reads with each
// member missing, and writes (members byte-identical afterwards, P and Q
// included) must agree with it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "libraid/raid.h"
#include "raid_support.h"

namespace {

using namespace raid_test;

struct cfg {
    int level;
    int layout;
    int n;
    uint32_t chunk;   // bytes
    // Goes to the library through env_, not to the reference: neither the build nor the check
    // command carries it, so the expected bytes do not depend on it.
    int sector;
    const char* meta;  // "raw", "0.90", "1.0", "1.1", "1.2"
};

std::string name_of(const cfg& c) {
    char b[128];
    snprintf(b, sizeof b, "level=%d layout=%d n=%d chunk=%u sector=%d meta=%s", c.level, c.layout, c.n, c.chunk,
             c.sector, c.meta);
    return b;
}

// Levels that still read back in full with one member gone. JBOD (RAID_LEVEL_JBOD) and RAID 0 keep
// no second copy or parity, so run() reads them with all members present only.
bool can_miss(int level) { return level == 1 || level == 10 || level == 4 || level == 5 || level == 6; }

// One object serves a whole list of configurations: each build reuses the same directory, and
// open() names just the first n members, so files left by a larger set are not opened.
class RefRun {
public:
    explicit RefRun(RefPeer* peer) : peer_(peer) {}

    void run(const cfg& c) {
        SCOPED_TRACE(name_of(c));
        c_ = c;
        // Each member gets n chunks, so the set has n stripes and RAID 5 parity lands on each
        // member once. With n = 5 and 4096-byte chunks that is 20480 bytes.
        member_bytes_ = uint64_t{c.chunk} * static_cast<uint64_t>(c.n);
        const std::string dir = dir_.path().string();
        char cmd[512];
        // The seed grows before use, so configurations get different images, and write_some()
        // draws its ranges from the same number.
        snprintf(cmd, sizeof cmd, "build %s %d %d %d %u %llu %s %d", dir.c_str(), c.level, c.layout, c.n, c.chunk,
                 static_cast<unsigned long long>(member_bytes_), c.meta, ++seed_);
        ASSERT_EQ(peer_->ask(cmd).substr(0, 3), "ok ");
        image_ = read_file(dir_.path() / "set.img");
        ASSERT_FALSE(image_.empty());
        // Must be set before the first open(), as the library takes the sector size of its members
        // when it opens them.
        env_->sector = c.sector;
        read_all(-1);
        if (can_miss(c.level))
            for (int i = 0; i < c.n; ++i) read_all(i);
        write_some();
        snprintf(cmd, sizeof cmd, "check %s %d %d %d %u %llu %s", dir.c_str(), c.level, c.layout, c.n, c.chunk,
                 static_cast<unsigned long long>(member_bytes_), c.meta);
        EXPECT_EQ(peer_->ask(cmd), "ok");
        EXPECT_EQ(env_->misaligned, 0);
    }

private:
    raid_ctx* open(int missing, os_file_flag_t flags) {
        std::vector<std::string> list;
        // With missing = -1 no index matches and the full set opens.
        for (int i = 0; i < c_.n; ++i)
            list.push_back(i == missing ? RAID_MISSING_PATH : (dir_.path() / ("m" + std::to_string(i) + ".img")).string());
        const int type = strcmp(c_.meta, "raw") == 0 ? RAID_TYPE_RAW : RAID_TYPE_MDADM;
        return open_set(list, {.type = type, .level = c_.level, .layout = c_.layout, .chunk = c_.chunk, .flags = flags},
                        &err_);
    }

    // The whole set and a few odd ranges, with member `missing` absent.
    void read_all(int missing) {
        SCOPED_TRACE("missing=" + std::to_string(missing));
        raid_ctx* set = open(missing, RO);
        ASSERT_NE(set, nullptr) << pl_err_msg(&err_);
        ASSERT_EQ(raid_dev_size(set), image_.size());
        std::string got(image_.size(), '\0');
        ASSERT_EQ(raid_dev_pread(set, got.data(), got.size(), 0), static_cast<int64_t>(got.size()))
            << pl_err_msg(&err_);
        // Compared as a bool so that a mismatch does not print the whole binary image.
        EXPECT_TRUE(got == image_);
        // Seeds run from 6 (nothing missing) upwards, so each absent member gets its own ranges,
        // the same on every run.
        std::mt19937 rng(static_cast<uint32_t>(missing + 7));
        for (int k = 0; k < 6; ++k) {
            const size_t off = rng() % image_.size();
            // off is below the image size, so the modulus is at least 1. Up to three chunks lets a
            // range cross chunk and stripe borders; 100 bytes before the end, len is 1 to 100.
            const size_t len = 1 + rng() % std::min<size_t>(image_.size() - off, 3 * size_t{c_.chunk});
            std::string part(len, '\0');
            ASSERT_EQ(raid_dev_pread(set, part.data(), len, off), static_cast<int64_t>(len)) << pl_err_msg(&err_);
            EXPECT_TRUE(part == image_.substr(off, len)) << "off=" << off << " len=" << len;
        }
        raid_close(set);
    }

    // Writes of odd ranges, the same applied to the image.
    void write_some() {
        // Opened with every member, since RAID 5 refuses writes to a degraded set.
        raid_ctx* set = open(-1, RW);
        ASSERT_NE(set, nullptr) << pl_err_msg(&err_);
        std::mt19937 rng(static_cast<uint32_t>(seed_));
        for (int k = 0; k < 8; ++k) {
            const bool aligned = k % 2 == 0;
            size_t off = rng() % image_.size();
            size_t len = 1 + rng() % std::min<size_t>(image_.size() - off, 3 * size_t{c_.chunk});
            if (aligned) {
                // With 512-byte blocks, off 1000 and len 700 become 512 and 512; a len of 300
                // would round to 0 and is raised to one block. On 4096-byte sectors such a write
                // can still cover part of a sector.
                off -= off % RAID_BLOCK;
                len = std::max<size_t>(RAID_BLOCK, len - len % RAID_BLOCK);
                len = std::min(len, image_.size() - off);
            }
            const std::string data = random_bytes(len, rng());
            ASSERT_EQ(raid_dev_pwrite(set, data.data(), len, off), static_cast<int64_t>(len)) << pl_err_msg(&err_);
            // Applied in the order of the writes, so where ranges overlap the later data wins in
            // both places.
            image_.replace(off, len, data);
        }
        raid_close(set);
        // The check command passes only the directory, so the updated image has to be on disk, and
        // the set closed, before run() sends it.
        write_file(dir_.path() / "set.img", image_);
    }

    RefPeer* peer_;
    TempDir dir_;
    EnvScope env_;
    cfg c_{};
    uint64_t member_bytes_ = 0;
    std::string image_;
    pl_err_t err_ = {};
    int seed_ = 0;
};

void run_all(const std::vector<cfg>& cfgs) {
    RefPeer peer;
    ASSERT_TRUE(peer.started());
    RefRun run(&peer);
    for (const cfg& c : cfgs) {
        run.run(c);
        // An ASSERT leaves only the function it is in, so the loop has to look for the failure
        // itself.
        if (::testing::Test::HasFatalFailure()) return;
    }
}

// Every n from 3 to 6 (from 4 for RAID 6) on each chunk and sector size.
std::vector<cfg> matrix(const std::vector<std::pair<int, int>>& levels, int min_n, bool even_only = false,
                        const char* meta = "raw") {
    std::vector<cfg> out;
    for (auto [level, layout] : levels)
        for (int n = min_n; n <= 6; ++n) {
            // RAID 10 here mirrors in pairs and an odd count is refused at open, so from 2 this
            // leaves 2, 4 and 6.
            if (even_only && n % 2) continue;
            // Chunks of 4 KiB on both sector sizes, 64 KiB on 512-byte sectors.
            for (auto [chunk, sector] : {std::pair{4096u, 512}, {4096u, 4096}, {65536u, 512}})
                out.push_back({level, layout, n, chunk, sector, meta});
        }
    return out;
}

TEST(RaidReference, JbodStripesAndMirrors) {
    run_all(matrix({{RAID_LEVEL_JBOD, 0}, {0, 0}, {1, 0}}, 3));
}

TEST(RaidReference, Raid10OwnAndMdNearLayouts) {
    // Layout 0 stripes single blocks over the pairs: on four members, block 5 lies on members 2
    // and 3 at member block 2.
    std::vector<cfg> all = matrix({{10, 0}}, 2, true);
    for (const cfg& c : matrix({{10, RAID10_LAYOUT_NEAR2}}, 2, true, "1.2")) all.push_back(c);
    run_all(all);
}

TEST(RaidReference, Raid4And5Layouts) {
    run_all(matrix({{4, 0}, {5, 0}, {5, 1}, {5, 2}, {5, 3}}, 3));
}

TEST(RaidReference, Raid6LayoutsAndSyndrome) {
    // Two members' worth of each stripe is P and Q, so 4 is the least that leaves two for data.
    // Eight layouts, three sizes and three chunk and sector pairs make 72 sets.
    run_all(matrix({{6, 0}, {6, 1}, {6, 2}, {6, 3}, {6, 16}, {6, 17}, {6, 18}, {6, 19}}, 4));
}

// The same placement behind md superblocks of every version the library
// reads.
TEST(RaidReference, MdSuperblockVersions) {
    std::vector<cfg> all;
    for (const char* meta : {"0.90", "1.0", "1.1", "1.2"}) {
        all.push_back({RAID_LEVEL_JBOD, 0, 3, 4096, 512, meta});
        // 64 KiB chunks on 4096-byte sectors, a pair that matrix() does not produce.
        all.push_back({0, 0, 4, 65536, 4096, meta});
        all.push_back({1, 0, 3, 4096, 512, meta});
        all.push_back({5, 2, 4, 4096, 4096, meta});
        all.push_back({6, 0, 5, 65536, 512, meta});
        all.push_back({6, 18, 6, 4096, 512, meta});
    }
    run_all(all);
}

}  // namespace
