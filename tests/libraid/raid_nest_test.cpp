// Sets inside sets (a member that is a kxi description of a RAID set),
// opened through the block layer as the daemon opens them: a file that a
// set and the sets inside it reach twice is refused at open, naming it; a
// set over a RAID 5 set inside it writes through it (the mirror, the inner
// set's copy and its parity agree); two sets that meet through a set
// inside one of them, written from two threads at once, answer every
// write, also when both were found active and are repaired at open.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "libblock/bd_drivers.h"
#include "libblock/block.h"
#include "libblock/c_seek.h"
#include "libpal/basic/verr.h"
#include "libraid/raid.h"
#include "libraid/raid_state.h"
#include "raid_support.h"
#include "support/watchdog.h"

namespace {

using namespace raid_test;

constexpr size_t kMiB = size_t{1} << 20;

class RaidNest : public ::testing::Test {
protected:
    // The block layer with every built-in driver (kxi descriptions among
    // them), whatever an earlier suite of this program started it with.
    static void SetUpTestSuite() {
        bd_exit();
        bd_drivers_init(nullptr);
    }
    static void TearDownTestSuite() { bd_exit(); }

    std::string path(const std::string& name) const { return (dir_.path() / name).string(); }
    void member(const std::string& name, size_t bytes, uint32_t seed) { write_file(path(name), random_bytes(bytes, seed)); }
    // A raw set's description (members relative to its folder).
    void describe(const std::string& name, const char* option, const std::vector<std::string>& entries) {
        std::string text = "[base]\ntype=raid_raw\n[raid_conf]\ntype=" + std::string(option) + "\nchunk=64K\n[raid_dlist]\n";
        for (size_t i = 0; i < entries.size(); ++i) text += std::to_string(i) + "=" + entries[i] + "\n";
        write_file(path(name), text);
    }
    // A state file that says the set was stopped in the middle of its
    // writes (as a killed daemon leaves it).
    void found_active(const std::string& desc) {
        const std::string state = path(desc) + RAID_STATE_SUFFIX;
        write_file(state, "state=active\nevents=7\nfailed=\n");
        chmod(state.c_str(), 0600);
    }
    bd_dev* open(const std::string& name, os_file_flag_t flags) {
        err_ = {};
        return bd_open3s(path(name).c_str(), flags | BDEV, nullptr, nullptr, &err_);
    }

    TempDir dir_;
    pl_err_t err_ = {};
};

// A file that the set and the sets inside it reach twice, by any path, is
// refused at open, naming the file: a set inside holds one of the set's
// own members (before or after it), two sets inside share a file, a set
// inside names it through a link, a set deeper down reaches it, one set is
// listed twice.
TEST_F(RaidNest, FileReachedTwiceIsRefusedAtOpen) {
    struct reach_case {
        const char* what;
        std::vector<std::pair<std::string, std::vector<std::string>>> descs;  // raid1 descriptions, the top one last
        const char* file;  // the file the refusal names
    };
    const reach_case cases[] = {
        {"a set inside holds a member of the set", {{"inner.kxi", {"m0.img", "m1.img"}}, {"top.kxi", {"inner.kxi", "m0.img"}}},
         "m0.img"},
        {"a member of the set is held by a set inside after it",
         {{"inner.kxi", {"m0.img", "m1.img"}}, {"top.kxi", {"m1.img", "inner.kxi"}}}, "m1.img"},
        {"two sets inside share a file",
         {{"inner.kxi", {"m0.img", "m1.img"}}, {"other.kxi", {"m2.img", "m1.img"}}, {"top.kxi", {"inner.kxi", "other.kxi"}}},
         "m1.img"},
        {"through a link", {{"inner.kxi", {"m0.img", "m1.img"}}, {"top.kxi", {"inner.kxi", "link0.img"}}}, "link0.img"},
        {"a set deeper down",
         {{"inner.kxi", {"m0.img", "m1.img"}}, {"mid.kxi", {"inner.kxi", "m2.img"}}, {"top.kxi", {"mid.kxi", "m0.img"}}},
         "m0.img"},
        {"one set listed twice", {{"one.kxi", {"m0.img"}}, {"top.kxi", {"one.kxi", "one.kxi"}}}, "m0.img"},
    };
    for (int i = 0; i < 3; ++i) member("m" + std::to_string(i) + ".img", kMiB, static_cast<uint32_t>(i + 1));
    std::filesystem::create_symlink(path("m0.img"), path("link0.img"));
    for (const reach_case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& [name, entries] : c.descs) describe(name, "raid1", entries);
        for (os_file_flag_t flags : {RO, RW}) {
            bd_dev* dev = open(c.descs.back().first, flags);
            EXPECT_EQ(dev, nullptr) << "opened";
            if (dev) {
                bd_close(dev);
                continue;
            }
            EXPECT_EQ(err_.eno, VERR_INVALID_PARAMETER) << err_.emsg;
            EXPECT_NE(strstr(err_.emsg, "reached twice"), nullptr) << err_.emsg;
            EXPECT_NE(strstr(err_.emsg, (std::string("/") + c.file + "]").c_str()), nullptr) << err_.emsg;
        }
    }
    // Apart, each of them opens.
    for (const char* name : {"inner.kxi", "mid.kxi", "other.kxi", "one.kxi"}) {
        bd_dev* dev = open(name, RW);
        EXPECT_NE(dev, nullptr) << name << ": " << err_.emsg;
        if (dev) bd_close(dev);
    }
}

// A mirror over a RAID 5 set inside it and a file: what it acknowledged
// reads back, its file holds it, and the inner set's members hold it with
// a parity that matches (the XOR of a raw left-symmetric set's members is
// zero over the rows the mirror uses: half of the inner set's), after
// writes of every size.
TEST_F(RaidNest, SetOverASetInsideWritesThrough) {
    for (int i = 0; i < 4; ++i) member("m" + std::to_string(i) + ".img", 2 * kMiB, static_cast<uint32_t>(i + 11));
    describe("inner.kxi", "raid5_ls", {"m0.img", "m1.img", "m3.img"});
    describe("top.kxi", "raid1", {"inner.kxi", "m2.img"});
    bd_dev* dev = open("top.kxi", RW);
    ASSERT_NE(dev, nullptr) << err_.emsg;
    const size_t size = bd_size(dev);
    ASSERT_EQ(size, 2 * kMiB);
    std::string model = random_bytes(size, 5);
    ASSERT_EQ(bd_pwrite(dev, model.data(), static_cast<uint32_t>(size), 0), static_cast<int>(size)) << bd_errstr(dev);
    std::mt19937 rng(7);
    for (int k = 0; k < 40; ++k) {
        const size_t len = 512 * (1 + rng() % 300), off = 512 * (rng() % ((size - len) / 512));
        std::string piece = random_bytes(len, 100 + static_cast<uint32_t>(k));
        model.replace(off, len, piece);
        ASSERT_EQ(bd_pwrite(dev, piece.data(), static_cast<uint32_t>(len), off), static_cast<int>(len)) << bd_errstr(dev);
    }
    std::string back(size, '\0');
    ASSERT_EQ(bd_pread(dev, back.data(), static_cast<uint32_t>(size), 0), static_cast<int>(size));
    EXPECT_TRUE(back == model);
    EXPECT_EQ(bd_close(dev), 0);
    EXPECT_TRUE(read_file(path("m2.img")) == model);
    const std::string a = read_file(path("m0.img")), b = read_file(path("m1.img")), p = read_file(path("m3.img"));
    size_t bad = 0;
    for (size_t i = 0; i < size / 2; ++i) bad += (a[i] ^ b[i] ^ p[i]) != 0;
    EXPECT_EQ(bad, 0u) << "bytes whose parity does not match";
    dev = open("inner.kxi", RO);
    ASSERT_NE(dev, nullptr) << err_.emsg;
    ASSERT_EQ(bd_pread(dev, back.data(), static_cast<uint32_t>(size), 0), static_cast<int>(size));
    EXPECT_TRUE(back == model) << "the inner set's copy";
    bd_close(dev);
}

// A set inside that fails while the set around it writes (a RAID 5 set
// with a member absent refuses writes) is left out and closed once the
// write lets go of the locks: the write is answered by the other mirror,
// the failure recorded in the set's state file, and the set closes.
TEST_F(RaidNest, SetInsideThatFailsIsClosedOnceLetGo) {
    Watchdog watchdog(240);
    for (int i = 0; i < 3; ++i) member("m" + std::to_string(i) + ".img", kMiB, static_cast<uint32_t>(i + 31));
    describe("inner.kxi", "raid5_ls", {"m0.img", "m1.img", RAID_MISSING_PATH});
    describe("top.kxi", "raid1", {"inner.kxi", "m2.img"});
    bd_dev* dev = open("top.kxi", RW);
    ASSERT_NE(dev, nullptr) << err_.emsg;
    const std::string data = random_bytes(256 * 1024, 6);
    std::string copy = data;
    ASSERT_EQ(bd_pwrite(dev, copy.data(), static_cast<uint32_t>(copy.size()), 4096), static_cast<int>(copy.size()))
        << bd_errstr(dev);
    std::string back(data.size(), '\0');
    ASSERT_EQ(bd_pread(dev, back.data(), static_cast<uint32_t>(back.size()), 4096), static_cast<int>(back.size()));
    EXPECT_TRUE(back == data);
    EXPECT_EQ(bd_close(dev), 0);
    EXPECT_TRUE(read_file(path("m2.img")).substr(4096, data.size()) == data);
    EXPECT_NE(read_file(path("top.kxi") + RAID_STATE_SUFFIX).find("failed=0\n"), std::string::npos);
}

// A = raid1 [inner.kxi, m2] and B = raid1 [m2, m0] with inner = RAID 1 or
// RAID 5 over m0 and others: A reaches m0 only through its set inside, so
// neither is refused; both written from two threads at once (B from
// before A's open until A's last write), every write is answered (a
// watchdog ends the program if one waits for ever). With both found
// active, A's open waits for inner's repair while B writes.
TEST_F(RaidNest, SetsThatMeetThroughASetInsideAnswerEveryWrite) {
    struct meet_case {
        const char* inner;
        std::vector<std::string> members;
        bool active;
    };
    const meet_case cases[] = {
        {"raid1", {"m0.img", "m1.img"}, false},
        {"raid5_ls", {"m0.img", "m1.img", "m3.img"}, false},
        {"raid1", {"m0.img", "m1.img"}, true},
        {"raid5_ls", {"m0.img", "m1.img", "m3.img"}, true},
    };
    constexpr size_t kPiece = 64 * 1024;
    constexpr int kWrites = 150;
    for (const meet_case& c : cases) {
        SCOPED_TRACE(std::string(c.inner) + (c.active ? ", found active" : ""));
        Watchdog watchdog(240);
        for (int i = 0; i < 4; ++i) member("m" + std::to_string(i) + ".img", 4 * kMiB, static_cast<uint32_t>(i + 21));
        // m0's identity sorts before m2's (the order the files are locked
        // in: B takes m0 first, A m2 before its set inside takes m0).
        struct stat s0 = {}, s2 = {};
        ASSERT_EQ(stat(path("m0.img").c_str(), &s0), 0);
        ASSERT_EQ(stat(path("m2.img").c_str(), &s2), 0);
        if (std::to_string(s0.st_ino) > std::to_string(s2.st_ino)) {
            std::filesystem::rename(path("m0.img"), path("swap.img"));
            std::filesystem::rename(path("m2.img"), path("m0.img"));
            std::filesystem::rename(path("swap.img"), path("m2.img"));
        }
        for (const char* d : {"inner.kxi", "a.kxi", "b.kxi"}) std::filesystem::remove(path(d) + RAID_STATE_SUFFIX);
        describe("inner.kxi", c.inner, c.members);
        describe("a.kxi", "raid1", {"inner.kxi", "m2.img"});
        describe("b.kxi", "raid1", {"m2.img", "m0.img"});
        if (c.active) {
            found_active("inner.kxi");
            found_active("a.kxi");
        }
        bd_dev* b = open("b.kxi", RW);
        ASSERT_NE(b, nullptr) << err_.emsg;
        std::atomic<bool> go{false};
        std::atomic<bool> a_done{false};
        int tried_b = 0;
        int answered_b = 0;
        std::thread writer_b([&] {
            std::mt19937 rng(3);
            std::string piece = random_bytes(kPiece, 9);
            while (!go.load()) std::this_thread::yield();
            for (; tried_b < kWrites || !a_done.load(); ++tried_b) {
                const uint64_t off = kPiece * (rng() % (4 * kMiB / kPiece));
                if (bd_pwrite(b, piece.data(), kPiece, off) == static_cast<int>(kPiece)) ++answered_b;
            }
        });
        go = true;  // B writes while A opens (and, found active, is repaired) and writes
        bd_dev* a = open("a.kxi", RW);
        EXPECT_NE(a, nullptr) << err_.emsg;
        int answered_a = 0;
        if (a) {
            std::mt19937 rng(4);
            std::string piece = random_bytes(kPiece, 8);
            for (int k = 0; k < kWrites; ++k) {
                const uint64_t off = kPiece * (rng() % (4 * kMiB / kPiece));
                if (bd_pwrite(a, piece.data(), kPiece, off) == static_cast<int>(kPiece)) ++answered_a;
            }
        }
        a_done = true;
        writer_b.join();
        EXPECT_EQ(answered_b, tried_b);
        if (a) {
            EXPECT_EQ(answered_a, kWrites);
            EXPECT_EQ(bd_close(a), 0);
        }
        EXPECT_EQ(bd_close(b), 0);
    }
}

}  // namespace
