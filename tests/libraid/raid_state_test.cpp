// What a set records of itself: the active mark before its first write and
// the clean mark once idle and at close (read by mdadm --examine), the
// repair of a set stopped in the middle of its writes (checked against the
// Python reference), the refusal of such a set with a parity member
// missing, failed and stale members left out, absurd superblock fields
// refused, and a raw set's state file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libpal/hash/digest_endian.h"
#include "libraid/mdadm.h"
#include "libraid/raid.h"
#include "libraid/raid_state.h"
#include "raid_support.h"
#include "support/alloc_hooks.h"

namespace {

using namespace raid_test;
using digest_endian::load_le;
using digest_endian::store_le;

bool have_mdadm() { return text_oracle::tool_available("/usr/sbin/mdadm") || text_oracle::tool_available("/sbin/mdadm"); }

// The "name : value" lines of mdadm --examine on a member.
std::map<std::string, std::string> examine(const std::string& path) {
    std::string out;
    std::map<std::string, std::string> fields;
    if (text_oracle::run_status("mdadm --examine '" + path + "' 2>&1", {}, &out) != 0) {
        fields["error"] = out;
        return fields;
    }
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        const size_t at = line.find(" : ");
        if (at == std::string::npos) continue;
        std::string name = line.substr(0, at);
        name.erase(0, name.find_first_not_of(' '));
        fields[name] = line.substr(at + 3);
    }
    return fields;
}

std::string state_of(const std::string& path) {
    auto f = examine(path);
    if (f.count("error")) return "error: " + f["error"];
    if (f["Checksum"].find("correct") == std::string::npos) return "bad checksum: " + f["Checksum"];
    return f["State"];
}

// Polls fn until it is true or the deadline passes.
template <typename Fn>
bool wait_for(Fn fn, int seconds = 20) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!fn()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

class RaidState : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_mdadm()) GTEST_SKIP() << "mdadm is not installed (scripts/install-deps installs it)";
    }
    std::string dir() const { return dir_.path().string(); }
    std::string member(int i) const { return (dir_.path() / ("m" + std::to_string(i) + ".img")).string(); }
    std::vector<std::string> members(int n, int missing = -1, int missing2 = -1) const {
        std::vector<std::string> out;
        for (int i = 0; i < n; ++i) out.push_back(i == missing || i == missing2 ? RAID_MISSING_PATH : member(i));
        return out;
    }
    // A set of the reference (random data, superblocks of meta); its bytes.
    size_t build(int level, int layout, int n, const char* meta, uint32_t seed = 3) {
        const std::string a = peer_.ask("build " + dir() + " " + std::to_string(level) + " " + std::to_string(layout) +
                                        " " + std::to_string(n) + " " + std::to_string(kChunk) + " " +
                                        std::to_string(member_bytes_) + " " + meta + " " + std::to_string(seed));
        EXPECT_EQ(a.substr(0, 3), "ok ") << a;
        return a.size() > 3 ? std::stoul(a.substr(3)) : 0;
    }
    std::string check(int level, int layout, int n, const char* meta) {
        return peer_.ask("check " + dir() + " " + std::to_string(level) + " " + std::to_string(layout) + " " +
                         std::to_string(n) + " " + std::to_string(kChunk) + " " + std::to_string(member_bytes_) + " " +
                         meta);
    }
    raid_ctx* open(const std::vector<std::string>& list, os_file_flag_t flags, int force = 0,
                   int type = RAID_TYPE_MDADM, int level = -1, int layout = 0, const char* desc = nullptr) {
        return open_set(list, {.type = type, .level = level, .layout = layout, .chunk = kChunk, .flags = flags,
                               .desc = desc, .force = force},
                        &err_);
    }
    std::string read_all(raid_ctx* set) {
        std::string out(raid_dev_size(set), '\0');
        if (raid_dev_pread(set, out.data(), out.size(), 0) != static_cast<int64_t>(out.size())) return "read failed: " + msg();
        return out;
    }
    // A field of a member's version-1.2 superblock changed, its checksum made right.
    void patch_sb1(const std::string& path, size_t off, const std::vector<uint8_t>& bytes) {
        raid_test::patch_sb1(path, 4096, off, bytes);
    }
    // Every member's superblock says active, as a writer killed mid-write leaves it.
    void mark_active(int n, const char* meta) {
        for (int i = 0; i < n; ++i) {
            if (strcmp(meta, "0.90") != 0) {
                patch_sb1(member(i), MD_SB1_RESYNC_OFFSET, std::vector<uint8_t>(8, 0));
                continue;
            }
            patch_sb90(member(i), [](uint8_t* sb) {
                store_le<uint32_t>(sb + MD_SB90_STATE, load_le<uint32_t>(sb + MD_SB90_STATE) & ~MD_SB90_CLEAN);
            });
        }
    }
    // Bytes of a member's data area (data offset off) overwritten: what a
    // write torn by a kill leaves.
    void tear(int i, uint64_t off, size_t at, size_t len) {
        patch_file(member(i), off + at, len, [len](uint8_t* p) {
            for (size_t k = 0; k < len; ++k) p[k] ^= 0x5a;
        });
    }
    // A member's mark as a stop between the members' marks leaves it: its
    // events and its clean or active state.
    void set_mark(int i, const char* meta, uint64_t events, bool clean) {
        if (strcmp(meta, "0.90") != 0) {
            std::vector<uint8_t> e(8), r(8, clean ? 0xff : 0);
            store_le<uint64_t>(e.data(), events);
            patch_sb1(member(i), MD_SB1_EVENTS, e);
            patch_sb1(member(i), MD_SB1_RESYNC_OFFSET, r);
            return;
        }
        patch_sb90(member(i), [&](uint8_t* sb) {
            const uint32_t state = load_le<uint32_t>(sb + MD_SB90_STATE);
            store_le<uint32_t>(sb + MD_SB90_STATE, clean ? state | MD_SB90_CLEAN : state & ~MD_SB90_CLEAN);
            store_le<uint32_t>(sb + MD_SB90_EVENTS_LO, static_cast<uint32_t>(events));
            store_le<uint32_t>(sb + MD_SB90_EVENTS_HI, static_cast<uint32_t>(events >> 32));
        });
    }
    std::string msg() const { return pl_err_msg(&err_); }

    static constexpr uint64_t kChunk = 16384;
    uint64_t member_bytes_ = 8 * 16384;
    TempDir dir_;
    EnvScope env_;
    RefPeer peer_;
    pl_err_t err_ = {};
};

// Two writable opens of one parity set in this process, writing the two
// data chunks of the same stripes side by side: each write's parity takes
// the other's data into account, so that the members hold the parity of
// what both wrote (else a degraded read would rebuild a chunk from a parity
// that never saw it).
TEST_F(RaidState, WritersOfOneSetKeepItsParityWhole) {
    build(5, 2, 3, "1.2");
    raid_ctx* a = open(members(3), RW);
    ASSERT_NE(a, nullptr) << msg();
    raid_ctx* b = open(members(3), RW);
    ASSERT_NE(b, nullptr) << msg();
    std::string image(raid_dev_size(a), '\0');
    ASSERT_EQ(raid_dev_pread(a, image.data(), image.size(), 0), static_cast<int64_t>(image.size())) << msg();
    const uint64_t row = 2 * kChunk, pieces = image.size() / row * (kChunk / 4096);
    std::atomic<bool> failed{false};
    std::barrier together(2);
    // Each member read takes a while, as a disk's does: a writer's read of
    // the old blocks and its parity write lie well apart.
    env_->set_on_call([](const call& c) {
        if (!c.write) std::this_thread::sleep_for(std::chrono::microseconds(200));
    });
    // Writer half 0 writes the first chunk of each row, 1 the second, each
    // 4 KiB piece at the same time as the other's beside it.
    auto writer = [&](raid_ctx* set, int half) {
        std::mt19937 rng(static_cast<uint32_t>(half) + 11);
        for (uint64_t k = 0; k < pieces; ++k) {
            const uint64_t off = k / (kChunk / 4096) * row + static_cast<uint64_t>(half) * kChunk + k % (kChunk / 4096) * 4096;
            std::string data(4096, '\0');
            for (char& ch : data) ch = static_cast<char>(rng());
            together.arrive_and_wait();
            if (raid_dev_pwrite(set, data.data(), data.size(), off) != 4096) failed = true;
            memcpy(image.data() + off, data.data(), data.size());  // the halves never meet
        }
    };
    std::thread ta(writer, a, 0), tb(writer, b, 1);
    ta.join();
    tb.join();
    env_->set_on_call(nullptr);
    ASSERT_FALSE(failed) << msg();
    EXPECT_EQ(raid_close(a), 0) << msg();
    EXPECT_EQ(raid_close(b), 0) << msg();
    write_file((dir_.path() / "set.img").string(), image);
    EXPECT_EQ(check(5, 2, 3, "1.2"), "ok");
}

// Before the first write every member's superblock says active (and the
// member was synced); once idle and after close, clean, with events
// advanced and checksums right. A level without redundancy keeps no marks.
TEST_F(RaidState, ActiveWhileWrittenCleanWhenIdleAndClosed) {
    struct mark_case {
        int level;
        int layout;
        int n;
        const char* meta;
        bool marks;
    };
    const mark_case cases[] = {
        {5, 2, 4, "1.2c", true}, {6, 2, 5, "1.2c", true}, {1, 0, 3, "1.2c", true},
        {10, 0x102, 4, "1.2c", true}, {5, 0, 3, "0.90", true}, {0, 0, 3, "1.2c", false},
    };
    for (const mark_case& c : cases) {
        SCOPED_TRACE(std::to_string(c.level) + " " + c.meta);
        const size_t bytes = build(c.level, c.layout, c.n, c.meta);
        const std::string before = examine(member(0))["Events"];
        raid_ctx* set = open(members(c.n), RW);
        ASSERT_NE(set, nullptr) << msg();
        for (int i = 0; i < c.n; ++i) EXPECT_EQ(state_of(member(i)), "clean");
        {
            std::lock_guard<std::mutex> hold(env_->lock);
            env_->syncs.clear();
        }
        std::vector<std::string> seen;
        std::atomic<bool> first{true};
        const uint64_t data_from = strcmp(c.meta, "0.90") == 0 ? 0 : 1 << 20;
        env_->set_on_call([&](const call& k) {
            if (!k.write || k.off < data_from || k.off >= data_from + member_bytes_ || !first.exchange(false)) return;
            for (int i = 0; i < c.n; ++i)
                seen.push_back(state_of(member(i)) + " syncs=" + std::to_string(env_->syncs_of("m" + std::to_string(i) + ".img")));
        });
        const std::string data = random_bytes(3 * kChunk, 9);
        ASSERT_EQ(raid_dev_pwrite(set, data.data(), data.size(), kChunk / 2), static_cast<int64_t>(data.size())) << msg();
        env_->set_on_call(nullptr);
        for (const std::string& s : seen) EXPECT_EQ(s, c.marks ? "active syncs=1" : "clean syncs=0");
        EXPECT_EQ(seen.size(), static_cast<size_t>(c.n));
        EXPECT_TRUE(wait_for([&] {
            for (int i = 0; i < c.n; ++i)
                if (state_of(member(i)) != "clean") return false;
            return true;
        }));
        ASSERT_EQ(raid_dev_pwrite(set, data.data(), data.size(), 0), static_cast<int64_t>(data.size())) << msg();
        EXPECT_EQ(raid_close(set), 0) << msg();
        for (int i = 0; i < c.n; ++i) {
            auto f = examine(member(i));
            EXPECT_EQ(state_of(member(i)), "clean");
            EXPECT_EQ(f["Events"], examine(member(0))["Events"]);
            if (c.marks) EXPECT_NE(f["Events"], before);
            else EXPECT_EQ(f["Events"], before);
        }
        EXPECT_GT(bytes, 0u);
    }
}

// A set whose members say active was stopped in the middle of its writes:
// its redundancy may not match its data. With a parity member missing the
// open is refused unless forced; read-only it is served as it stands;
// opened for writing with every member it is repaired (reads go on
// meanwhile), after which every member may be missing in turn.
TEST_F(RaidState, ActiveSetIsRepairedOrRefused) {
    struct dirty_case {
        int level;
        int layout;
        int n;
        const char* meta;
        int torn;  // member whose blocks a kill tore (stripe 1's parity, or a copy)
    };
    const dirty_case cases[] = {
        {5, 2, 4, "1.2c", 2}, {6, 2, 5, "1.2c", 4}, {6, 18, 5, "1.2c", 2},
        {5, 3, 3, "0.90", 1}, {1, 0, 3, "1.2c", 2}, {10, 0x102, 4, "1.2c", 1},
    };
    for (const dirty_case& c : cases) {
        SCOPED_TRACE(std::to_string(c.level) + "/" + std::to_string(c.layout) + " " + c.meta);
        build(c.level, c.layout, c.n, c.meta);
        const std::string image = read_file(dir_.path() / "set.img");
        const bool parity = c.level >= 4 && c.level <= 6;
        const uint64_t off = strcmp(c.meta, "0.90") == 0 ? 0 : 1 << 20;
        tear(c.torn, off, kChunk + 4096, 8192);  // the second stripe's row
        mark_active(c.n, c.meta);
        ASSERT_NE(check(c.level, c.layout, c.n, c.meta), "ok");

        raid_ctx* set = open(members(c.n, 0), RO);
        if (parity) {
            EXPECT_EQ(set, nullptr);
            EXPECT_NE(msg().find("cannot start dirty degraded array"), std::string::npos) << msg();
            EXPECT_NE(msg().find("force=1"), std::string::npos) << msg();
            set = open(members(c.n, 0), RO, 1);
        }
        ASSERT_NE(set, nullptr) << msg();
        EXPECT_EQ(raid_close(set), 0);
        set = open(members(c.n), RO);  // read-only: served as it stands, nothing written
        ASSERT_NE(set, nullptr) << msg();
        EXPECT_TRUE(read_all(set) == image);
        EXPECT_EQ(raid_close(set), 0);
        EXPECT_EQ(state_of(member(0)), "active");

        set = open(members(c.n), RW);
        ASSERT_NE(set, nullptr) << msg();
        EXPECT_TRUE(read_all(set) == image);  // during or after the repair
        EXPECT_TRUE(wait_for([&] { return raid_state_get(set).repaired; }));
        EXPECT_EQ(raid_close(set), 0) << msg();
        EXPECT_EQ(check(c.level, c.layout, c.n, c.meta), "ok");
        for (int i = 0; i < c.n; ++i) {
            EXPECT_EQ(state_of(member(i)), "clean");
            set = open(members(c.n, i), RO);
            ASSERT_NE(set, nullptr) << msg();
            EXPECT_TRUE(read_all(set) == image) << "member " << i << " missing";
            raid_close(set);
        }
    }
}

// The repair's bands are sized by the set: on members of 128 KiB its two
// bands a member (and the new P and Q) take no more than the members hold,
// not the 2 MiB a member that a large set's bands take; the set holds none
// of it once the repair has ended.
TEST_F(RaidState, RepairBandsAreSizedByTheSet) {
    build(5, 2, 4, "1.2c");
    tear(2, 1 << 20, kChunk + 4096, 8192);
    mark_active(4, "1.2c");
    raid_ctx* set = open(members(4), RW);
    ASSERT_NE(set, nullptr) << msg();
    EXPECT_TRUE(wait_for([&] { return raid_state_get(set).repaired; }));
    EXPECT_LE(raid_state_get(set).repair_bytes, (2 * 4 + 2) * member_bytes_);
    EXPECT_GT(raid_state_get(set).repair_bytes, 0u);
    EXPECT_LE(raid_kept_bytes(set), size_t{256} << 10);
    EXPECT_EQ(raid_close(set), 0) << msg();
    EXPECT_EQ(check(5, 2, 4, "1.2c"), "ok");
}

// A write to a set whose repair runs waits for its end; the repair reads
// the members side by side and leaves a set of several bands consistent,
// each band's parity checked in slices while the next band is read
// (members of 6 MiB: three bands of 2 MiB rows, torn in the first slice of
// the first and third, the last slice of the second, and the last row).
TEST_F(RaidState, WriteWaitsForTheRepair) {
    member_bytes_ = 6 << 20;
    build(6, 2, 5, "1.2c");
    // Parity only (left-symmetric over 5: stripe s has P on member 4 - s % 5, Q after it).
    tear(0, 1 << 20, 0, 4096);                 // stripe 0's Q
    tear(4, 1 << 20, (4 << 20) - 8192, 4096);  // stripe 255's P: the second band's last slice
    tear(3, 1 << 20, (4 << 20) + 16384, 512);  // stripe 257's Q: the third band's first slice
    tear(2, 1 << 20, (6 << 20) - 4096, 4096);  // stripe 383's Q: the set's last row
    mark_active(5, "1.2c");
    raid_ctx* set = open(members(5), RW);
    ASSERT_NE(set, nullptr) << msg();
    std::string image = read_file(dir_.path() / "set.img");
    const std::string data = random_bytes(5000, 4);
    ASSERT_EQ(raid_dev_pwrite(set, data.data(), data.size(), 777), static_cast<int64_t>(data.size())) << msg();
    EXPECT_TRUE(raid_state_get(set).repaired);
    image.replace(777, data.size(), data);
    EXPECT_EQ(raid_close(set), 0) << msg();
    write_file(dir_.path() / "set.img", image);
    EXPECT_EQ(check(6, 2, 5, "1.2c"), "ok");
}

// A set found active by a second writable open, while the first still
// writes it: the repair makes the copies match while no write of the
// first lands between its read of a band and its writes (else a copy read
// before a write would be written back over it).
TEST_F(RaidState, RepairAndTheWritesOfAnotherOpenTakeTurns) {
    member_bytes_ = 8 << 20;
    build(1, 0, 2, "1.2c");
    raid_ctx* a = open(members(2), RW);
    ASSERT_NE(a, nullptr) << msg();
    std::string image(raid_dev_size(a), '\0');
    ASSERT_EQ(raid_dev_pread(a, image.data(), image.size(), 0), static_cast<int64_t>(image.size())) << msg();
    ASSERT_EQ(raid_dev_pwrite(a, image.data(), 4096, 0), 4096) << msg();  // marked active
    // The repair's reads take a while, as a disk's do.
    env_->set_on_call([](const call& c) {
        if (!c.write && c.len > 4096) std::this_thread::sleep_for(std::chrono::microseconds(300));
    });
    std::atomic<bool> stop{false}, failed{false};
    std::thread writer([&] {
        std::mt19937 rng(5);
        std::string data(4096, '\0');
        while (!stop) {
            const uint64_t off = rng() % (image.size() / 4096) * 4096;
            for (char& ch : data) ch = static_cast<char>(rng());
            if (raid_dev_pwrite(a, data.data(), data.size(), off) != 4096) failed = true;
            memcpy(image.data() + off, data.data(), data.size());
        }
    });
    raid_ctx* b = open(members(2), RW);
    EXPECT_NE(b, nullptr) << msg();
    EXPECT_TRUE(b && wait_for([&] { return raid_state_get(b).repaired; }));
    stop = true;
    writer.join();
    env_->set_on_call(nullptr);
    ASSERT_FALSE(failed) << msg();
    if (b) {
        EXPECT_EQ(raid_close(b), 0) << msg();
    }
    EXPECT_EQ(raid_close(a), 0) << msg();
    write_file(dir_.path() / "set.img", image);
    EXPECT_EQ(check(1, 0, 2, "1.2c"), "ok");
}

// A member whose read fails while the repair reads the band after the one
// it checks fails the repair: the set stays marked active, and with the
// member now missing a write is refused rather than made on parity that
// may not match.
TEST_F(RaidState, MemberFailingDuringTheRepairFailsIt) {
    member_bytes_ = 6 << 20;
    build(5, 2, 4, "1.2c");
    tear(3, 1 << 20, 0, 4096);  // stripe 0's P
    mark_active(4, "1.2c");
    // The third band's rows of member 2 (data from 1 MiB on).
    env_->set_faults({{.name = "m2.img", .write = false, .from = (1 << 20) + (4 << 20)}});
    raid_ctx* set = open(members(4), RW);
    ASSERT_NE(set, nullptr) << msg();
    EXPECT_TRUE(wait_for([&] { return !raid_state_get(set).repairing; }));
    EXPECT_FALSE(raid_state_get(set).repaired);
    EXPECT_EQ(set->fail[2], -1);
    const std::string data = random_bytes(4096, 7);
    EXPECT_EQ(raid_dev_pwrite(set, data.data(), data.size(), 0), -1);
    EXPECT_NE(msg().find("cannot start dirty degraded array"), std::string::npos) << msg();
    env_->set_faults({});
    raid_close(set);
    for (int i : {0, 1, 3}) EXPECT_EQ(state_of(member(i)), "active") << "member " << i;
}

// A member whose write fails is recorded faulty in the other members
// (events advanced); a later open leaves it out, also once only its events
// tell (stale), and a set then missing one more member than its level
// allows is refused rather than rebuilt from the stale member.
TEST_F(RaidState, FailedMemberIsRecordedAndLeftOut) {
    build(5, 2, 4, "1.2c");
    std::string image = read_file(dir_.path() / "set.img");
    raid_ctx* set = open(members(4), RW);
    ASSERT_NE(set, nullptr) << msg();
    const std::string acked = random_bytes(4096, 5);
    ASSERT_EQ(raid_dev_pwrite(set, acked.data(), acked.size(), 0), 4096) << msg();
    image.replace(0, acked.size(), acked);
    ASSERT_EQ(raid_dev_sync(set), 0);
    // Stripe 0 of left-symmetric: parity on member 3, data on 0, 1, 2. A
    // write to data index 1 (member 1) fails on member 1.
    env_->set_faults({{.name = "m1.img", .write = true, .from = 1 << 20, .code = VERR_DISK_FULL}});
    const std::string lost = random_bytes(4096, 6);
    EXPECT_EQ(raid_dev_pwrite(set, lost.data(), lost.size(), kChunk), -1);
    env_->set_faults({});
    EXPECT_EQ(raid_close(set), 0) << msg();
    const auto m1 = examine(member(1));
    for (int i : {0, 2, 3}) {
        auto f = examine(member(i));
        EXPECT_EQ(f["State"], "clean");
        EXPECT_EQ(f["Array State"], "A.AA ('A' == active, '.' == missing, 'R' == replacing)");
        EXPECT_GT(std::stoull(f["Events"]), std::stoull(m1.at("Events")));
    }
    // Listed, the failed member is left out: the set reads degraded and
    // gives what was acknowledged.
    set = open(members(4), RO);
    ASSERT_NE(set, nullptr) << msg();
    EXPECT_EQ(set->fail[1], -1);
    EXPECT_TRUE(read_all(set).substr(0, kChunk) == image.substr(0, kChunk));
    raid_close(set);
    // The refusal names the failed member and why it is left out.
    for (int gone : {0, 2, 3}) {
        EXPECT_EQ(open(members(4, gone), RO), nullptr) << "member " << gone << " missing";
        const int by = gone == 0 ? 2 : 0;
        EXPECT_EQ(msg(), "missing disks=2 exceeds limit=1 for raid5 ([" + member(1) +
                             "] idx=1 is recorded faulty (absent) in the superblock of [" + member(by) + "] idx=" +
                             std::to_string(by) + ")");
    }
    // Its role restored in the others' superblocks, its events still tell.
    for (int i : {0, 2, 3}) patch_sb1(member(i), MD_SB1_DEV_ROLES + 2, {1, 0});
    EXPECT_EQ(open(members(4, 0), RO), nullptr);
    EXPECT_EQ(msg(), "missing disks=2 exceeds limit=1 for raid5 ([" + member(1) + "] idx=1 is stale (events " +
                         examine(member(1))["Events"] + ", the newest " + examine(member(2))["Events"] + "))");
}

// A stop between the members' marks leaves their events one apart: that
// is no staleness (md takes members one event apart as current). The set
// is taken as active: read whole as it stands, refused degraded (its
// parity may not match), repaired at a writable open, after which any
// member may be missing. A member two marks behind is stale and left out.
TEST_F(RaidState, TornMarkIsNotStaleness) {
    struct torn_case {
        const char* meta;
        const char* what;
        int marked;          // members 0 .. marked - 1 took the new mark
        uint64_t before;     // the events of the others
        bool new_clean;      // the new mark is a clean one (else active)
    };
    const torn_case cases[] = {
        {"1.2c", "active mark on m0 only", 1, 1, false},
        {"1.2c", "active mark on m0-m2", 3, 1, false},
        {"1.2c", "clean mark on m0 only", 1, 2, true},
        {"0.90", "clean mark on m0-m2", 3, 2, true},
        {"0.90", "active mark on m0 only", 1, 1, false},
    };
    for (const torn_case& c : cases) {
        SCOPED_TRACE(std::string(c.meta) + ": " + c.what);
        build(5, 2, 4, c.meta);
        const std::string image = read_file(dir_.path() / "set.img");
        auto took = [&](int i) { return i < c.marked; };
        for (int i = 0; i < 4; ++i)
            set_mark(i, c.meta, took(i) ? c.before + 1 : c.before, took(i) ? c.new_clean : !c.new_clean);
        raid_ctx* set = open(members(4), RO);
        ASSERT_NE(set, nullptr) << msg();
        for (int i = 0; i < 4; ++i) EXPECT_EQ(set->fail[i], 0) << "member " << i;
        EXPECT_TRUE(read_all(set) == image);
        raid_close(set);
        // Without a member, the others' marks tell: any of them active, or
        // theirs apart, is an unclean stop.
        for (int gone = 0; gone < 4; ++gone) {
            bool split = false, active = false;
            for (int i = 0; i < 4; ++i) {
                if (i == gone) continue;
                split = split || took(i) != took(gone == 0 ? 1 : 0);
                active = active || (took(i) ? !c.new_clean : c.new_clean);
            }
            set = open(members(4, gone), RO);
            if (split || active) {
                EXPECT_EQ(set, nullptr) << "member " << gone << " missing";
                EXPECT_NE(msg().find("cannot start dirty degraded array"), std::string::npos) << msg();
                continue;
            }
            ASSERT_NE(set, nullptr) << msg();
            EXPECT_TRUE(read_all(set) == image) << "member " << gone << " missing";
            raid_close(set);
        }
        set = open(members(4), RW);
        ASSERT_NE(set, nullptr) << msg();
        EXPECT_TRUE(wait_for([&] { return raid_state_get(set).repaired; }));
        EXPECT_EQ(raid_close(set), 0) << msg();
        EXPECT_EQ(check(5, 2, 4, c.meta), "ok");
        const std::string events = examine(member(0))["Events"];
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(state_of(member(i)), "clean");
            EXPECT_EQ(examine(member(i))["Events"], events);
            set = open(members(4, i), RO);
            ASSERT_NE(set, nullptr) << msg();
            EXPECT_TRUE(read_all(set) == image) << "member " << i << " missing";
            raid_close(set);
        }
    }
    // Two marks behind: stale, left out (the others clean: served degraded).
    build(5, 2, 4, "1.2c");
    for (int i = 0; i < 4; ++i) set_mark(i, "1.2c", i == 3 ? 1 : 3, true);
    raid_ctx* set = open(members(4), RO);
    ASSERT_NE(set, nullptr) << msg();
    EXPECT_EQ(set->fail[3], -1);
    EXPECT_TRUE(read_all(set) == read_file(dir_.path() / "set.img"));
    raid_close(set);
}

// The members' files as a kill leaves them when the mark writer reaches
// its first member's clean mark (a fault point copies them aside then).
struct kill_snapshot {
    std::vector<std::string> files;
    std::string dir;
    std::atomic<bool> taken{false};
};
kill_snapshot g_snapshot;

void snapshot_at_clean_mark(bool clean, int i, int) {
    if (!clean || i != 0 || g_snapshot.taken.load()) return;
    for (const std::string& f : g_snapshot.files)
        std::filesystem::copy_file(f, g_snapshot.dir + "/" + std::filesystem::path(f).filename().string(),
                                   std::filesystem::copy_options::overwrite_existing);
    g_snapshot.taken = true;
}

// mdadm --examine's words for a role of a version-0.90 member: the state
// column of the device table's row with that RaidDevice (not the member's
// own "this" row).
std::string role_state_090(const std::string& path, int role) {
    std::string out;
    text_oracle::run_status("mdadm --examine '" + path + "' 2>&1", {}, &out);
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        std::istringstream row(line);
        std::string at, number, major, minor, raid_device, state, word;
        if (!(row >> at >> number >> major >> minor >> raid_device) ||
            at.find_first_not_of("0123456789") != std::string::npos || raid_device != std::to_string(role))
            continue;
        while (row >> word && word[0] != '/') state += (state.empty() ? "" : " ") + word;
        return state;
    }
    return "no row for role " + std::to_string(role) + " in: " + out;
}

// A mirror written while one member is absent records that absence in the
// present members before the first write lands (mdadm --examine shows the
// role missing, or faulty removed for 0.90), also when it was found active
// (stopped uncleanly before: no new active mark would be due). Killed
// before its first clean mark (the members' files as they stood then), the
// set's full list opens with the absent member left out, whatever its
// events: read-only and writable opens give every acknowledged byte, the
// repair never copies the absent member's blocks over them, and the absent
// member is never written.
TEST_F(RaidState, AbsentMirrorMemberIsRecordedAndNeverServed) {
    struct absent_case {
        int level;
        int layout;
        int n;
        const char* meta;
        int absent;
        bool found_active;
    };
    const absent_case cases[] = {
        {1, 0, 2, "1.2", 0, false},       {1, 0, 3, "1.2c", 0, false},      {1, 0, 2, "1.0", 0, false},
        {1, 0, 3, "1.1", 0, false},       {1, 0, 2, "0.90", 0, false},      {10, 0x102, 4, "1.2c", 0, false},
        {10, 0x102, 4, "0.90", 2, false}, {10, 0x102, 4, "1.1", 2, false},  {1, 0, 2, "1.2", 0, true},
        {1, 0, 3, "0.90", 0, true},       {10, 0x102, 4, "1.2c", 2, true},
    };
    for (const absent_case& c : cases) {
        SCOPED_TRACE(std::to_string(c.level) + " of " + std::to_string(c.n) + " " + c.meta + ", member " +
                     std::to_string(c.absent) + " absent" + (c.found_active ? ", found active" : ""));
        const bool v090 = strcmp(c.meta, "0.90") == 0;
        build(c.level, c.layout, c.n, c.meta);
        if (c.found_active) mark_active(c.n, c.meta);
        std::string image = read_file(dir_.path() / "set.img");
        const std::string absent_before = read_file(member(c.absent));
        raid_ctx* set = open(members(c.n, c.absent), RW);
        ASSERT_NE(set, nullptr) << msg();
        // Acknowledged: the whole set rewritten, then small writes; synced.
        const std::string fresh = random_bytes(image.size(), 21);
        ASSERT_EQ(raid_dev_pwrite(set, fresh.data(), fresh.size(), 0), static_cast<int64_t>(fresh.size())) << msg();
        image = fresh;
        for (uint64_t off : {uint64_t{0}, uint64_t{4096} + 512, image.size() - 8192}) {
            const std::string piece = random_bytes(3000, static_cast<uint32_t>(off));
            ASSERT_EQ(raid_dev_pwrite(set, piece.data(), piece.size(), off), 3000) << msg();
            image.replace(off, piece.size(), piece);
        }
        ASSERT_EQ(raid_dev_sync(set), 0) << msg();
        // Killed before the first clean mark.
        const std::string snap = dir() + "/snap";
        std::filesystem::create_directories(snap);
        g_snapshot.files.clear();
        for (int i = 0; i < c.n; ++i)
            if (i != c.absent) g_snapshot.files.push_back(member(i));
        g_snapshot.dir = snap;
        g_snapshot.taken = false;
        raid_set_mark_hook(snapshot_at_clean_mark);
        EXPECT_TRUE(wait_for([] { return g_snapshot.taken.load(); }));
        raid_set_mark_hook(nullptr);
        EXPECT_EQ(raid_close(set), 0) << msg();
        for (const std::string& f : g_snapshot.files)
            std::filesystem::copy_file(snap + "/" + std::filesystem::path(f).filename().string(), f,
                                       std::filesystem::copy_options::overwrite_existing);
        EXPECT_TRUE(read_file(member(c.absent)) == absent_before);
        for (int i = 0; i < c.n; ++i) {
            if (i == c.absent) continue;
            auto f = examine(member(i));
            EXPECT_EQ(f["State"], "active") << "member " << i;
            if (v090) {
                EXPECT_EQ(role_state_090(member(i), c.absent), "faulty removed") << "member " << i;
            } else {
                std::string want(static_cast<size_t>(c.n), 'A');
                want[static_cast<size_t>(c.absent)] = '.';
                EXPECT_EQ(f["Array State"].substr(0, want.size()), want) << "member " << i;
            }
        }
        // The full list: the absent member is left out, read-only and writable.
        set = open(members(c.n), RO);
        ASSERT_NE(set, nullptr) << msg();
        EXPECT_EQ(set->fail[c.absent], -1);
        EXPECT_TRUE(read_all(set) == image) << "read-only open";
        raid_close(set);
        set = open(members(c.n), RW);
        ASSERT_NE(set, nullptr) << msg();
        EXPECT_EQ(set->fail[c.absent], -1);
        EXPECT_TRUE(read_all(set) == image) << "writable open";
        EXPECT_TRUE(wait_for([&] { return raid_state_get(set).repaired; }));
        EXPECT_EQ(raid_close(set), 0) << msg();
        set = open(members(c.n), RO);
        ASSERT_NE(set, nullptr) << msg();
        EXPECT_EQ(set->fail[c.absent], -1);
        EXPECT_TRUE(read_all(set) == image) << "after the repair";
        raid_close(set);
        EXPECT_TRUE(read_file(member(c.absent)) == absent_before);
        for (int i = 0; i < c.n; ++i) {
            if (i == c.absent) continue;
            EXPECT_EQ(state_of(member(i)), "clean") << "member " << i;
        }
    }
}

// Members of a mirror one event apart are all current, but where their
// copies differ (a write in flight at a kill), reads and the repair take
// the member the judge finds freshest, never merely the first listed: the
// set reads the same before and after its repair.
TEST_F(RaidState, MirrorReadsAndRepairTakeTheFreshestMember) {
    struct fresh_case {
        int level;
        int layout;
        int n;
        const char* meta;
        int behind;  // one event behind the others, its copy torn
    };
    const fresh_case cases[] = {
        {1, 0, 3, "1.2c", 0}, {1, 0, 2, "0.90", 0}, {10, 0x102, 4, "1.2c", 2}, {10, 0x102, 4, "1.2", 0},
    };
    for (const fresh_case& c : cases) {
        SCOPED_TRACE(std::to_string(c.level) + " of " + std::to_string(c.n) + " " + c.meta + ", member " +
                     std::to_string(c.behind) + " behind");
        build(c.level, c.layout, c.n, c.meta);
        const std::string image = read_file(dir_.path() / "set.img");
        // Where the reference lays the data: from 1 MiB on ("1.2c"), 12 KiB on (1.2), at 0 (0.90).
        const uint64_t off = strcmp(c.meta, "0.90") == 0 ? 0 : strcmp(c.meta, "1.2") == 0 ? 12 << 10 : 1 << 20;
        tear(c.behind, off, 0, 2 * kChunk);
        for (int i = 0; i < c.n; ++i) set_mark(i, c.meta, i == c.behind ? 4 : 5, false);
        raid_ctx* set = open(members(c.n), RO);
        ASSERT_NE(set, nullptr) << msg();
        EXPECT_EQ(set->fail[c.behind], 0);
        EXPECT_TRUE(read_all(set) == image) << "read-only open";
        raid_close(set);
        set = open(members(c.n), RW);
        ASSERT_NE(set, nullptr) << msg();
        EXPECT_TRUE(wait_for([&] { return raid_state_get(set).repaired; }));
        EXPECT_TRUE(read_all(set) == image) << "after the repair";
        EXPECT_EQ(raid_close(set), 0) << msg();
        EXPECT_EQ(check(c.level, c.layout, c.n, c.meta), "ok");
    }
}

// Every open of the same members in this process shares what any of them
// learns: a read-only open made before a writer fails a member (a write
// error on it) or writes with it absent from its list reads what the
// writer acknowledged, never the member's old blocks; so does a writer
// opened before another writer (on the other list) left the member out.
// The member is recorded absent on the others (mdadm --examine), and a
// raw set, whether or not it keeps a state file, does the same.
TEST_F(RaidState, OpensOfOneProcessShareAMembersFault) {
    struct share_case {
        int level;
        int layout;
        int n;
        const char* meta;  // "raw": a raw set
        bool absent;       // the writer lists member 0 absent (else its writes to it fail)
        bool desc;         // a raw set with a description (its state file)
    };
    const share_case cases[] = {
        {1, 0, 2, "1.2c", false, false},     {1, 0, 2, "1.2c", true, false},   {1, 0, 3, "0.90", false, false},
        {1, 0, 2, "0.90", true, false},      {1, 0, 2, "1.0", true, false},    {10, 0x102, 4, "1.2c", false, false},
        {10, 0x102, 4, "1.2c", true, false}, {10, 0x102, 4, "0.90", false, false}, {10, 0x102, 4, "1.1", true, false},
        {1, 0, 2, "raw", false, true},       {1, 0, 2, "raw", true, false},    {10, 0, 4, "raw", true, true},
        {10, 0, 4, "raw", false, false},
    };
    for (const share_case& c : cases) {
        SCOPED_TRACE(std::to_string(c.level) + " of " + std::to_string(c.n) + " " + c.meta +
                     (c.absent ? ", member 0 absent" : ", member 0 failing") + (c.desc ? ", described" : ""));
        const bool raw = strcmp(c.meta, "raw") == 0, v090 = strcmp(c.meta, "0.90") == 0;
        build(c.level, c.layout, c.n, c.meta);
        const std::string desc = dir() + "/set.kxi";
        std::filesystem::remove(desc + RAID_STATE_SUFFIX);
        const int type = raw ? RAID_TYPE_RAW : RAID_TYPE_MDADM;
        const char* d = c.desc ? desc.c_str() : nullptr;
        const std::string image = read_file(dir_.path() / "set.img");
        raid_ctx* reader = open(members(c.n), RO, 0, type, c.level, c.layout, d);
        ASSERT_NE(reader, nullptr) << msg();
        ASSERT_TRUE(read_all(reader) == image);
        // A second writer of the full list, opened before the first write.
        raid_ctx* other = c.absent ? open(members(c.n), RW, 0, type, c.level, c.layout, d) : nullptr;
        if (c.absent) {
            ASSERT_NE(other, nullptr) << msg();
        }
        raid_ctx* writer = open(members(c.n, c.absent ? 0 : -1), RW, 0, type, c.level, c.layout, d);
        ASSERT_NE(writer, nullptr) << msg();
        // Member 0's data area refuses writes (its superblock takes them).
        const uint64_t data_at = writer->disk[0].handle ? writer->disk[0].data_offset * RAID_BLOCK : 0;
        if (!c.absent) env_->set_faults({{.name = "m0.img", .write = true, .from = data_at, .to = data_at + 65536, .code = VERR_DISK_FULL}});
        const std::string fresh = random_bytes(image.size(), 31);
        ASSERT_EQ(raid_dev_pwrite(writer, fresh.data(), fresh.size(), 0), static_cast<int64_t>(fresh.size())) << msg();
        ASSERT_EQ(raid_dev_sync(writer), 0) << msg();
        env_->set_faults({});
        EXPECT_EQ(writer->fail[0], -1);
        EXPECT_TRUE(read_all(reader) == fresh) << "the read-only open read the member left out";
        EXPECT_EQ(reader->fail[0], -1);
        if (other) {
            EXPECT_TRUE(read_all(other) == fresh) << "the other writer read the member left out";
            EXPECT_EQ(other->fail[0], -1);
            const std::string piece = random_bytes(4096, 32);
            ASSERT_EQ(raid_dev_pwrite(other, piece.data(), piece.size(), 8192), 4096) << msg();
            std::string now = fresh;
            now.replace(8192, piece.size(), piece);
            EXPECT_TRUE(read_all(reader) == now);
            EXPECT_EQ(raid_close(other), 0) << msg();
        }
        // An open made now leaves the member out from the start.
        raid_ctx* late = open(members(c.n), RO, 0, type, c.level, c.layout, d);
        ASSERT_NE(late, nullptr) << msg();
        EXPECT_EQ(late->fail[0], -1);
        raid_close(late);
        EXPECT_EQ(raid_close(writer), 0) << msg();
        raid_close(reader);
        if (raw) {
            if (c.desc) {
                EXPECT_NE(read_file(desc + RAID_STATE_SUFFIX).find("failed=0\n"), std::string::npos);
            }
            continue;
        }
        for (int i = 1; i < c.n; ++i) {
            if (v090) {
                EXPECT_EQ(role_state_090(member(i), 0), "faulty removed") << "member " << i;
                continue;
            }
            std::string want(static_cast<size_t>(c.n), 'A');
            want[0] = '.';
            EXPECT_EQ(examine(member(i))["Array State"].substr(0, want.size()), want) << "member " << i;
        }
    }
}

// What an open learns of a member is shared by every open of the same
// file, however its list spells the member's path: a read-only open that
// names member 0 with a query after its path (as the block layer's local
// file driver takes it), through a link, a linked folder or a second name
// of the file, made before a writer whose one write request fails that
// member, reads what the writer wrote, never the member's old blocks.
TEST_F(RaidState, OpensShareAMemberHoweverItIsSpelled) {
    struct level_case {
        int level;
        int layout;
        int n;
        const char* meta;  // "raw": a raw set
    };
    const level_case levels[] = {{1, 0, 2, "1.2c"}, {10, 0x102, 4, "0.90"}, {1, 0, 2, "raw"}};
    const auto d = dir_.path();
    std::filesystem::create_directory(d / "sub");
    std::filesystem::create_directory_symlink(d, d / "sub" / "up");
    const std::string queried = member(0) + "?read_timeout=15";
    env_->open_as[queried] = member(0);
    const std::pair<const char*, std::string> spellings[] = {
        {"query", queried},
        {"link", (d / "link0.img").string()},
        {"linked folder", (d / "sub" / "up" / "m0.img").string()},
        {"second name", (d / "hard0.img").string()},
    };
    for (const level_case& c : levels) {
        for (const auto& [how, spelled] : spellings) {
            SCOPED_TRACE(std::to_string(c.level) + " " + c.meta + ", member 0 named by " + how);
            const bool raw = strcmp(c.meta, "raw") == 0;
            const int type = raw ? RAID_TYPE_RAW : RAID_TYPE_MDADM;
            build(c.level, c.layout, c.n, c.meta);
            std::filesystem::remove(d / "link0.img");
            std::filesystem::remove(d / "hard0.img");
            std::filesystem::create_symlink(member(0), d / "link0.img");
            std::filesystem::create_hard_link(member(0), d / "hard0.img");
            const std::string image = read_file(d / "set.img");
            std::vector<std::string> list = members(c.n);
            list[0] = spelled;
            raid_ctx* reader = open(list, RO, 0, type, c.level, c.layout);
            ASSERT_NE(reader, nullptr) << msg();
            ASSERT_TRUE(read_all(reader) == image);
            raid_ctx* writer = open(members(c.n), RW, 0, type, c.level, c.layout);
            ASSERT_NE(writer, nullptr) << msg();
            // Member 0's data area refuses the writer's writes.
            const uint64_t data_at = writer->disk[0].data_offset * RAID_BLOCK;
            env_->set_faults({{.name = "m0.img", .write = true, .from = data_at, .to = data_at + 65536,
                               .code = VERR_DISK_FULL}});
            const std::string fresh = random_bytes(image.size(), 41);
            ASSERT_EQ(raid_dev_pwrite(writer, fresh.data(), fresh.size(), 0), static_cast<int64_t>(fresh.size()))
                << msg();
            ASSERT_EQ(raid_dev_sync(writer), 0) << msg();
            env_->set_faults({});
            EXPECT_EQ(writer->fail[0], -1);
            EXPECT_TRUE(read_all(reader) == fresh) << "the open read the member the writer left out";
            EXPECT_EQ(reader->fail[0], -1);
            EXPECT_EQ(raid_close(writer), 0) << msg();
            raid_close(reader);
        }
    }
}

// Opens in this process beside a writer of the same set never read a mark
// it is writing (a fault point slows the writer between its members'
// marks): every read-only open sees every member, while the writer flips
// the set active and clean again and again.
void slow_marks(bool, int, int) { std::this_thread::sleep_for(std::chrono::milliseconds(2)); }

TEST_F(RaidState, OpensBesideAWriterNeverReadAHalfMark) {
    build(5, 2, 4, "1.2c");
    raid_ctx* writer = open(members(4), RW);
    ASSERT_NE(writer, nullptr) << msg();
    raid_set_mark_hook(slow_marks);
    std::atomic<bool> done{false};
    std::atomic<int> opens{0}, refused{0}, degraded{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&] {
            while (!done.load()) {
                pl_err_t err = {};
                raid_ctx* set = open_set(members(4), {.type = RAID_TYPE_MDADM, .chunk = kChunk, .flags = RO}, &err);
                ++opens;
                if (!set) {
                    ++refused;
                    continue;
                }
                for (int i = 0; i < 4; ++i) degraded += set->fail[i] ? 1 : 0;
                raid_close(set);
            }
        });
    }
    const std::string data = random_bytes(4096, 2);
    for (int k = 0; k < 6; ++k) {
        ASSERT_EQ(raid_dev_pwrite(writer, data.data(), data.size(), 4096 * static_cast<uint64_t>(k)), 4096) << msg();
        EXPECT_TRUE(wait_for([&] { return !raid_state_get(writer).active; }));
    }
    done = true;
    for (auto& t : readers) t.join();
    raid_set_mark_hook(nullptr);
    EXPECT_EQ(raid_close(writer), 0) << msg();
    EXPECT_GT(opens.load(), 0);
    EXPECT_EQ(refused.load(), 0);
    EXPECT_EQ(degraded.load(), 0);
}

// Superblock fields that cannot describe a set of the members' size are
// refused at open, naming the field (a 1 GiB chunk opened as an empty disk).
TEST_F(RaidState, AbsurdFieldsAreRefused) {
    struct field_case {
        int level;
        size_t off;
        uint64_t value;
        int width;
        const char* msg;
    };
    const field_case cases[] = {
        {5, MD_SB1_CHUNK, 1u << 21, 4,
         "invalid mdadm superblock: chunksize=2097152 blocks exceeds the members' size of 256 blocks"},
        {0, MD_SB1_CHUNK, 1u << 21, 4,
         "invalid mdadm superblock: chunksize=2097152 blocks exceeds the members' data_size of 256 blocks"},
        {1, MD_SB1_SIZE, 0, 8, "invalid mdadm superblock: size=0 leaves no data on the members"},
    };
    for (const field_case& c : cases) {
        SCOPED_TRACE(c.msg);
        build(c.level, 0, 3, "1.2c");
        for (int i = 0; i < 3; ++i) {
            std::vector<uint8_t> v(static_cast<size_t>(c.width));
            for (int k = 0; k < c.width; ++k) v[static_cast<size_t>(k)] = static_cast<uint8_t>(c.value >> (8 * k));
            patch_sb1(member(i), c.off, v);
        }
        EXPECT_EQ(open(members(3), RO), nullptr);
        EXPECT_EQ(msg(), c.msg);
    }
}

// A raw set keeps its state in a file beside its description: active while
// written, clean after, the failed members listed and left out later; one
// found active is repaired. Without a description it keeps none.
TEST_F(RaidState, RawSetKeepsItsStateBesideItsDescription) {
    build(5, 2, 4, "raw");
    const std::string desc = dir() + "/set.kxi", state = desc + RAID_STATE_SUFFIX;
    std::string image = read_file(dir_.path() / "set.img");
    auto text = [&] { return std::filesystem::exists(state) ? read_file(state).substr(0, read_file(state).find("\n\n")) : "none"; };
    raid_ctx* set = open(members(4), RW, 0, RAID_TYPE_RAW, 5, 2, desc.c_str());
    ASSERT_NE(set, nullptr) << msg();
    std::string seen;
    env_->set_on_call([&](const call& k) {
        if (k.write && seen.empty()) seen = text();
    });
    const std::string data = random_bytes(6000, 7);
    ASSERT_EQ(raid_dev_pwrite(set, data.data(), data.size(), 100), static_cast<int64_t>(data.size())) << msg();
    env_->set_on_call(nullptr);
    image.replace(100, data.size(), data);
    EXPECT_EQ(seen, "state=active\nevents=1\nfailed=");
    EXPECT_EQ(raid_close(set), 0) << msg();
    EXPECT_EQ(text(), "state=clean\nevents=2\nfailed=");

    set = open(members(4), RW, 0, RAID_TYPE_RAW, 5, 2, desc.c_str());
    ASSERT_NE(set, nullptr) << msg();
    // Data index 2 of stripe 0 lies on member 2, whose writes fail (the
    // bytes written are those there: whatever the failed write left reads
    // the same).
    env_->set_faults({{.name = "m2.img", .write = true}});
    const std::string same = image.substr(2 * kChunk, 4096);
    EXPECT_EQ(raid_dev_pwrite(set, same.data(), same.size(), 2 * kChunk), -1);
    env_->set_faults({});
    EXPECT_EQ(raid_close(set), 0) << msg();
    EXPECT_EQ(text().substr(text().find("failed=")), "failed=2");
    set = open(members(4), RO, 0, RAID_TYPE_RAW, 5, 2, desc.c_str());
    ASSERT_NE(set, nullptr) << msg();
    EXPECT_EQ(set->fail[2], -1);
    EXPECT_TRUE(read_all(set) == image);
    raid_close(set);
    EXPECT_EQ(open(members(4, 0), RO, 0, RAID_TYPE_RAW, 5, 2, desc.c_str()), nullptr);
    EXPECT_EQ(msg(), "missing disks=2 exceeds limit=1 for raid5");

    // Found active with every member (and no member failed): marked active
    // by this open before its repair writes, repaired, then clean.
    write_file(state, "state=active\nevents=9\nfailed=\n");
    tear(3, 0, 0, 512);
    set = open(members(4), RW, 0, RAID_TYPE_RAW, 5, 2, desc.c_str());
    ASSERT_NE(set, nullptr) << msg();
    EXPECT_TRUE(wait_for([&] { return raid_state_get(set).repaired; }));
    const std::string now = read_all(set);
    EXPECT_EQ(raid_close(set), 0) << msg();
    write_file(dir_.path() / "set.img", now);
    EXPECT_EQ(check(5, 2, 4, "raw"), "ok");
    EXPECT_EQ(text(), "state=clean\nevents=11\nfailed=");

    // No description: no state.
    std::filesystem::remove(state);
    set = open(members(4), RW, 0, RAID_TYPE_RAW, 5, 2);
    ASSERT_NE(set, nullptr) << msg();
    ASSERT_EQ(raid_dev_pwrite(set, data.data(), data.size(), 0), static_cast<int64_t>(data.size())) << msg();
    EXPECT_FALSE(raid_state_get(set).kept);
    EXPECT_EQ(raid_close(set), 0);
    EXPECT_FALSE(std::filesystem::exists(state));
}

// A raw mirror found active (stopped uncleanly before) and opened for
// writing with a member absent lists that member in its state file before
// its first write lands, as a clean one does; a later open of the full
// list leaves it out and reads what was written.
TEST_F(RaidState, RawMirrorFoundActiveRecordsItsAbsentMember) {
    for (int level : {1, 10}) {
        SCOPED_TRACE(level);
        const int n = level == 1 ? 2 : 4;
        build(level, 0, n, "raw");
        const std::string desc = dir() + "/set.kxi", state = desc + RAID_STATE_SUFFIX;
        write_file(state, "state=active\nevents=5\nfailed=\n");
        raid_ctx* set = open(members(n, 0), RW, 0, RAID_TYPE_RAW, level, 0, desc.c_str());
        ASSERT_NE(set, nullptr) << msg();
        std::string seen;
        env_->set_on_call([&](const call& k) {
            if (k.write && seen.empty()) seen = read_file(state).substr(0, read_file(state).find("\n\n"));
        });
        const std::string data = random_bytes(raid_dev_size(set), 12);
        ASSERT_EQ(raid_dev_pwrite(set, data.data(), data.size(), 0), static_cast<int64_t>(data.size())) << msg();
        env_->set_on_call(nullptr);
        EXPECT_EQ(seen.substr(0, 13), "state=active\n");
        EXPECT_EQ(seen.substr(seen.find("failed=")), "failed=0");
        EXPECT_EQ(raid_close(set), 0) << msg();
        set = open(members(n), RO, 0, RAID_TYPE_RAW, level, 0, desc.c_str());
        ASSERT_NE(set, nullptr) << msg();
        EXPECT_EQ(set->fail[0], -1);
        EXPECT_TRUE(read_all(set) == data);
        raid_close(set);
        std::filesystem::remove(state);
    }
}

// A raw set's state file is the daemon's own: a link or a file that
// another account planted at its name (in a folder every account may write)
// is refused, naming the path and its owner; nothing is written through it
// and nothing it says is taken.
TEST_F(RaidState, StateFileNotTheDaemonsOwnIsRefused) {
    build(5, 2, 4, "raw");
    const auto shared = dir_.path() / "shared";
    std::filesystem::create_directory(shared);
    std::filesystem::permissions(shared, std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
    const std::string desc = (shared / "set.kxi").string(), state = desc + RAID_STATE_SUFFIX;
    const std::string secret = dir() + "/secret";
    write_file(secret, "root's own bytes\n");
    struct planted_case {
        const char* what;
        std::function<bool()> plant;  // false: this account cannot plant it
        const char* why;
    };
    const planted_case cases[] = {
        {"a link to a file of this account's",
         [&] { return symlink(secret.c_str(), state.c_str()) == 0; }, "it is a symbolic link"},
        {"a file of uid 65534",
         [&] {
             write_file(state, "state=clean\nevents=999\nfailed=1\n");
             return chown(state.c_str(), 65534, 65534) == 0;
         },
         "it is owned by uid 65534"},
        {"a file every account may write",
         [&] {
             write_file(state, "state=clean\nevents=999\nfailed=1\n");
             return chmod(state.c_str(), 0666) == 0;
         },
         "it is writable by every account (mode 0666)"},
    };
    for (const planted_case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(state);
        if (!c.plant()) {
            ADD_FAILURE() << "cannot plant " << c.what << " (tests run as root)";
            continue;
        }
        for (os_file_flag_t flags : {RO, RW}) {
            EXPECT_EQ(open(members(4), flags, 0, RAID_TYPE_RAW, 5, 2, desc.c_str()), nullptr);
            EXPECT_EQ(err_.eno, VERR_ACCESS_DENIED);
            EXPECT_EQ(msg().rfind("raid5 set [" + desc + "]: its state file [" + state + "] is refused: " + c.why, 0), 0u)
                << msg();
        }
        EXPECT_EQ(read_file(secret), "root's own bytes\n");
    }
    // Its own file, made by the set, is taken.
    std::filesystem::remove(state);
    raid_ctx* set = open(members(4), RW, 0, RAID_TYPE_RAW, 5, 2, desc.c_str());
    ASSERT_NE(set, nullptr) << msg();
    const std::string data = random_bytes(4096, 1);
    ASSERT_EQ(raid_dev_pwrite(set, data.data(), data.size(), 0), 4096) << msg();
    EXPECT_EQ(raid_close(set), 0) << msg();
    EXPECT_EQ(std::filesystem::status(state).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// The folders on the way to a raw set's state file are judged as well: a
// folder that another account owns (which it could swap for a link to a
// root-only folder, where the state would then be written) or that every
// account can write refuses the set, naming the folder and its owner, and
// nothing is made below it.
TEST_F(RaidState, StateFileInAFolderOfAnotherAccountIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "another account's folder needs root";
    build(5, 2, 4, "raw");
    struct folder_case {
        const char* what;
        uid_t owner;
        std::filesystem::perms mode;
        const char* why;
    };
    using std::filesystem::perms;
    const folder_case cases[] = {
        {"another account's folder", 65534, perms::owner_all | perms::group_read | perms::group_exec |
                                                perms::others_read | perms::others_exec,
         "is owned by uid 65534 (nobody), not by root"},
        {"a folder every account may write", 0, perms::all, "is writable by every account (mode 0777)"},
    };
    for (const folder_case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto way = dir_.path() / "way";
        std::filesystem::remove_all(way);
        std::filesystem::create_directories(way / "sets");
        std::filesystem::permissions(way, c.mode);
        ASSERT_EQ(chown(way.c_str(), c.owner, c.owner), 0);
        const std::string desc = (way / "sets" / "set.kxi").string(), state = desc + RAID_STATE_SUFFIX;
        for (os_file_flag_t flags : {RO, RW}) {
            EXPECT_EQ(open(members(4), flags, 0, RAID_TYPE_RAW, 5, 2, desc.c_str()), nullptr);
            EXPECT_EQ(err_.eno, VERR_ACCESS_DENIED);
            EXPECT_EQ(msg().rfind("raid5 set [" + desc + "]: its state file [" + state + "] is refused: its folder [" +
                                      way.string() + "] " + c.why,
                                  0),
                      0u)
                << msg();
        }
        EXPECT_FALSE(std::filesystem::exists(state));
    }
}

// A set's close marks it clean without allocating: with every allocation
// refused from the close's start (operator new fails, the platform's
// allocator gives NULL), a set written just before closes without an
// exception, its members marked clean as mdadm --examine reads them (a raw
// set: its state file says clean). A set whose clean mark cannot be written
// then stays marked active, as after a crash: its next writable open
// repairs it.
TEST_F(RaidState, CloseMarksCleanWithoutMemory) {
    struct close_case {
        int level;
        int layout;
        int n;
        const char* meta;  // "raw": a raw set with a description (its state file)
        bool marks_fail;   // every member's superblock write fails at the close
    };
    const close_case cases[] = {
        {1, 0, 2, "1.2c", false}, {5, 2, 4, "1.2c", false}, {10, 0x102, 4, "0.90", false},
        {1, 0, 2, "raw", false},  {5, 2, 4, "1.2c", true},
    };
    for (const close_case& c : cases) {
        SCOPED_TRACE(std::to_string(c.level) + " " + c.meta + (c.marks_fail ? ", marks fail" : ""));
        const bool raw = strcmp(c.meta, "raw") == 0;
        build(c.level, c.layout, c.n, c.meta);
        const std::string desc = dir() + "/set.kxi";
        std::filesystem::remove(desc + RAID_STATE_SUFFIX);
        raid_ctx* set = open(members(c.n), RW, 0, raw ? RAID_TYPE_RAW : RAID_TYPE_MDADM, c.level, c.layout,
                             raw ? desc.c_str() : nullptr);
        ASSERT_NE(set, nullptr) << msg();
        const std::string data = random_bytes(3 * kChunk, 7);
        // Written until the close finds the set active (the keeper marks it
        // clean once idle for a while).
        for (int k = 0; k < 10 && !raid_state_get(set).active; ++k)
            ASSERT_EQ(raid_dev_pwrite(set, data.data(), data.size(), 0), static_cast<int64_t>(data.size())) << msg();
        if (c.marks_fail) {
            std::vector<fault> f;
            for (int i = 0; i < c.n; ++i)
                f.push_back({.name = "m" + std::to_string(i) + ".img", .write = true, .from = 0, .to = 1 << 20,
                             .code = VERR_DISK_FULL});
            env_->set_faults(f);
        }
        int r = 1;
        {
            alloc_hooks::AllocLimit none(0);
            raid_test::g_refuse_new = true;
            EXPECT_NO_THROW(r = raid_close(set));
            raid_test::g_refuse_new = false;
        }
        env_->set_faults({});
        EXPECT_EQ(r, c.marks_fail ? -1 : 0) << msg();
        const std::string want = c.marks_fail ? "active" : "clean";
        if (raw) {
            EXPECT_EQ(read_file(desc + RAID_STATE_SUFFIX).rfind("state=" + want + "\n", 0), 0u);
            continue;
        }
        for (int i = 0; i < c.n; ++i) EXPECT_EQ(state_of(member(i)), want) << "member " << i;
        if (!c.marks_fail) continue;
        raid_ctx* again = open(members(c.n), RW);
        ASSERT_NE(again, nullptr) << msg();
        EXPECT_TRUE(wait_for([&] { return raid_state_get(again).repaired; }));
        std::string got(data.size(), '\0');
        EXPECT_EQ(raid_dev_pread(again, got.data(), got.size(), 0), static_cast<int64_t>(got.size())) << msg();
        EXPECT_TRUE(got == data);
        EXPECT_EQ(raid_close(again), 0) << msg();
        for (int i = 0; i < c.n; ++i) EXPECT_EQ(state_of(member(i)), "clean") << "member " << i;
    }
}

}  // namespace
