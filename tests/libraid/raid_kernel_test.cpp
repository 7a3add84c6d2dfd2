// The real peer: Linux md over loop devices. Sets made by mdadm --create for
// every level and layout, with data written through /dev/mdX, must read the
// same through the library from the member files; sets written here must
// assemble in md, read the same through /dev/mdX and pass md's own parity
// check (mismatch_cnt 0). Needs root, loop devices and the md driver; without
// them the tests skip (the Python reference carries the layout checks).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "libraid/mdadm.h"
#include "libblock/block.h"
#include "libraid/raid.h"
#include "libraid/raid_bd.h"
#include "raid_support.h"

namespace {

using namespace raid_test;
using text_oracle::run_status;

// Checks the library against Linux md in both directions, and against a reference peer on loop
// devices with 4096-byte sectors. for_md_cases runs a test body over the table of levels and
// layouts, with a fresh directory for each case. MdArray owns the member files, their loop devices
// and the running array, and drives mdadm through sh(). The library works on the member files
// directly, so the two sides must take turns: the array is stopped and its loops detached before
// the library reads, and the library closes its set before the loops are attached.
std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// Standard error is merged into the result, so when a command fails the returned text is also its
// message. The trimmed end lets callers compare with plain words such as "idle".
std::string sh(const std::string& cmd, int* status = nullptr) {
    std::string out;
    const int st = run_status(cmd + " 2>&1", {}, &out);
    if (status) *status = st;
    return trim(out);
}

// Why loop devices cannot be used here, or "" when they can.
std::string loop_missing() {
    if (geteuid() != 0) return "not root";
    if (sh("command -v losetup").empty()) return "losetup is not installed";
    int st = 0;
    const std::string dev = sh("losetup -f", &st);
    if (st != 0 || dev.empty()) return "no free loop device";
    return "";
}

// Why md cannot be used here, or "" when it can.
std::string md_missing() {
    if (geteuid() != 0) return "not root";
    if (sh("command -v mdadm").empty()) return "mdadm is not installed";
    if (sh("command -v losetup").empty()) return "losetup is not installed";
    // The driver may be a module not loaded yet. modprobe's own result is ignored; the second look
    // at /proc/mdstat decides.
    if (access("/proc/mdstat", R_OK) != 0) sh("modprobe md_mod");
    if (access("/proc/mdstat", R_OK) != 0) return "the kernel has no md driver (/proc/mdstat)";
    int st = 0;
    const std::string dev = sh("losetup -f", &st);
    if (st != 0 || dev.empty()) return "no free loop device";
    return "";
}

// Member files on loop devices and an md array over them, all released at
// the end.
class MdArray {
public:
    // The files are grown from empty, so they read as zeros. The process id in the name keeps test
    // programs running at the same time apart; arrays within one process share the name and so
    // can't run together.
    MdArray(const std::filesystem::path& dir, int n, uint64_t bytes) {
        for (int i = 0; i < n; ++i) {
            const auto f = dir / ("k" + std::to_string(i) + ".img");
            write_file(f, "");
            std::filesystem::resize_file(f, bytes);
            files.push_back(f.string());
        }
        name = "/dev/md/kx47_" + std::to_string(getpid());
    }
    // The files on loop devices (after anything written to them directly, so
    // that no loop device holds older blocks in its cache).
    bool attach() {
        for (const auto& f : files) {
            int st = 0;
            const std::string loop = sh("losetup -f --show '" + f + "'", &st);
            // The output must begin with a loop device's path, since it could also hold a warning.
            // Loops attached before a failure stay in the list for the destructor to detach.
            if (st != 0 || loop.rfind("/dev/loop", 0) != 0) {
                error = "losetup: " + loop;
                return false;
            }
            loops.push_back(loop);
        }
        return true;
    }
    // The array goes first, because md holds the loop devices for as long as it runs.
    ~MdArray() {
        stop();
        for (const auto& l : loops) sh("losetup -d " + l);
    }
    std::string devs() const {
        std::string s;
        for (const auto& l : loops) s += " " + l;
        return s;
    }
    bool create(const std::string& args) {
        if (!attach()) return false;
        int st = 0;
        // --run keeps mdadm from asking for confirmation. --assume-clean skips the first resync,
        // which is sound here because members full of zeros already have matching mirrors and
        // parity.
        const std::string out = sh("mdadm --create " + name + " --run --assume-clean --metadata=1.2 " + args +
                                   " --raid-devices=" + std::to_string(loops.size()) + devs(), &st);
        if (st != 0) error = out;
        // Set before settle(), so the destructor stops the array even when settle() fails.
        running = st == 0;
        return running && settle();
    }
    bool assemble() {
        if (!attach()) return false;
        int st = 0;
        const std::string out = sh("mdadm --assemble --run " + name + devs(), &st);
        if (st != 0) error = out;
        running = st == 0;
        return running && settle();
    }
    // The name under /dev/md is a link that udev makes, hence the wait for its queue. The real
    // node behind it is kept because check() builds its sysfs path from the last part: /dev/md127
    // gives /sys/block/md127/md/.
    bool settle() {
        sh("udevadm settle");
        node = sh("realpath " + name);
        return !node.empty();
    }
    void stop() {
        if (!running) return;
        sh("mdadm --stop " + name);
        running = false;
    }
    // The leading "0" turns empty or non-numeric output into 0 where stoull would throw; a real
    // size such as 25165824 is unchanged, as the base is 10.
    uint64_t size() const { return std::stoull("0" + sh("blockdev --getsize64 " + node)); }
    // md's parity check of the whole array: its mismatch count, -1 on failure.
    long check() const {
        const std::string sys = "/sys/block/" + std::filesystem::path(node).filename().string() + "/md/";
        if (sh("echo check > " + sys + "sync_action; echo ok") != "ok") return -1;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            // Both files are polled, every 50 ms for up to 120 seconds: the check counts as over
            // when no action runs and no progress is shown.
            if (sh("cat " + sys + "sync_action") == "idle" && sh("cat " + sys + "sync_completed") == "none") break;
        }
        return std::stol("0" + sh("cat " + sys + "mismatch_cnt"));
    }

    // loops[i] lies over files[i]; mdadm gets the devices in this order, which gives the members
    // their positions.
    std::vector<std::string> files, loops;
    std::string name, node, error;
    bool running = false;
};

struct md_case {
    const char* level;  // mdadm's name
    const char* layout; // NULL: none
    int n;
    int our_level;
    // In this table the "-6" layouts are 16 plus the number of the layout they are named after:
    // left-symmetric is 2, left-symmetric-6 is 18.
    int our_layout;
};

const md_case kCases[] = {
    {"linear", nullptr, 3, RAID_LEVEL_JBOD, 0},
    {"0", nullptr, 3, 0, 0},
    {"1", nullptr, 2, 1, 0},
    {"10", "n2", 4, 10, 0},
    {"4", nullptr, 3, 4, 0},
    {"5", "left-asymmetric", 3, 5, 0},
    {"5", "right-asymmetric", 4, 5, 1},
    {"5", "left-symmetric", 4, 5, 2},
    {"5", "right-symmetric", 3, 5, 3},
    {"6", "left-asymmetric", 5, 6, 0},
    {"6", "right-asymmetric", 4, 6, 1},
    {"6", "left-symmetric", 5, 6, 2},
    {"6", "right-symmetric", 4, 6, 3},
    {"6", "left-asymmetric-6", 5, 6, 16},
    {"6", "right-asymmetric-6", 4, 6, 17},
    {"6", "left-symmetric-6", 5, 6, 18},
    {"6", "right-symmetric-6", 5, 6, 19},
};

constexpr uint64_t kMemberBytes = 8ull << 20;

// No level, layout or chunk is passed, so they have to come from the superblocks.
raid_ctx* open_files(const std::vector<std::string>& files, os_file_flag_t flags, pl_err_t* err) {
    return open_set(files, {.type = RAID_TYPE_MDADM, .flags = flags}, err);
}

// Runs body(case, directory) for every level and layout md makes, or skips
// without md.
template <typename Body>
void for_md_cases(Body body) {
    const std::string why = md_missing();
    if (!why.empty()) GTEST_SKIP() << "md over loop devices not available: " << why;
    EnvScope env;
    for (const md_case& c : kCases) {
        SCOPED_TRACE(std::string(c.level) + " " + (c.layout ? c.layout : ""));
        TempDir dir;
        body(c, dir);
        // A failed ASSERT in the body returns from the body alone; without this test the loop
        // would go on to the next case.
        if (::testing::Test::HasFatalFailure()) return;
    }
}

TEST(RaidKernelMd, SetsMadeByMdadmReadTheSame) {
    for_md_cases([](const md_case& c, const TempDir& dir) {
        std::string data;
        {
            // The inner scope ends the array's life: its destructor detaches the loops before the
            // library opens the files.
            MdArray md(dir.path(), c.n, kMemberBytes);
            std::string args = std::string("--level=") + c.level + " --chunk=64";
            if (c.layout) args += std::string(" --layout=") + c.layout;
            ASSERT_TRUE(md.create(args)) << md.error;
            data = random_bytes(md.size(), 47);
            write_file(md.node, data);
            // Pushes out what the node's cache still holds before the array stops.
            sh("blockdev --flushbufs " + md.node);
            md.stop();
        }
        pl_err_t err = {};
        std::vector<std::string> files;
        for (int i = 0; i < c.n; ++i) files.push_back((dir.path() / ("k" + std::to_string(i) + ".img")).string());
        raid_ctx* set = open_files(files, RO, &err);
        ASSERT_NE(set, nullptr) << pl_err_msg(&err);
        EXPECT_EQ(set->level, c.our_level);
        if (c.our_level == 5 || c.our_level == 6) {
            EXPECT_EQ(set->layout, c.our_layout);
        }
        ASSERT_GE(raid_dev_size(set), data.size());
        // A linear set may come out larger in the library than in md; the comparison below covers
        // md's size only.
        if (c.our_level != RAID_LEVEL_JBOD) {
            EXPECT_EQ(raid_dev_size(set), data.size());
        }
        std::string got(data.size(), '\0');
        ASSERT_EQ(raid_dev_pread(set, got.data(), got.size(), 0), static_cast<int64_t>(got.size())) << pl_err_msg(&err);
        EXPECT_TRUE(got == data);
        raid_close(set);
    });
}

TEST(RaidKernelMd, SetsWrittenHereAssembleAndCheckClean) {
    for_md_cases([](const md_case& c, const TempDir& dir) {
        // This only makes the files. The loops are attached in assemble(), once the library has
        // written and closed the set.
        MdArray md(dir.path(), c.n, kMemberBytes);
        pl_err_t err = {};
        ASSERT_EQ(create_md(md.files, {.level = c.our_level, .layout = c.our_layout, .chunk = 64 * 1024, .flags = RW},
                            &err),
                  0)
            << pl_err_msg(&err);
        raid_ctx* set = open_files(md.files, RW, &err);
        ASSERT_NE(set, nullptr) << pl_err_msg(&err);
        const std::string data = random_bytes(raid_dev_size(set), 11);
        ASSERT_EQ(raid_dev_pwrite(set, data.data(), data.size(), 0), static_cast<int64_t>(data.size()))
            << pl_err_msg(&err);
        raid_close(set);
        ASSERT_TRUE(md.assemble()) << md.error;
        ASSERT_LE(md.size(), data.size());
        const std::string got = read_file(md.node).substr(0, md.size());
        EXPECT_TRUE(got == data.substr(0, got.size()));
        // Linear and RAID 0 have no redundancy, so there is nothing for md to compare.
        if (c.our_level != RAID_LEVEL_JBOD && c.our_level != 0) {
            EXPECT_EQ(md.check(), 0);
        }
    });
}

// Real block devices with 4096-byte sectors (loop devices), opened through
// the block layer: superblocks written, a set written in odd pieces, and
// the members then checked against the reference.
TEST(RaidKernelLoop, MembersWith4096ByteSectors) {
    const std::string why = loop_missing();
    if (!why.empty()) GTEST_SKIP() << "loop devices not available: " << why;
    bd_init(nullptr);
    TempDir dir;
    std::vector<std::string> files, loops;
    // Detaches the loops when an ASSERT leaves the test early. Being declared after dir, it runs
    // before the directory is removed.
    struct detach {
        std::vector<std::string>* loops;
        ~detach() {
            for (const auto& l : *loops) sh("losetup -d " + l);
        }
    } guard{&loops};
    for (int i = 0; i < 4; ++i) {
        const auto f = dir.path() / ("m" + std::to_string(i) + ".img");
        write_file(f, "");
        // 2568 blocks of 512 bytes are 1314816 bytes, exactly 321 sectors of 4096, so no part of a
        // sector is left at the end.
        std::filesystem::resize_file(f, (2048 + 512 + 8) * 512);
        int st = 0;
        const std::string loop = sh("losetup -f --show --sector-size 4096 '" + f.string() + "'", &st);
        ASSERT_EQ(st, 0) << loop;
        loops.push_back(loop);
    }
    pl_err_t err = {};
    set_spec spec{.level = 6, .layout = 0, .chunk = 64 * 1024, .flags = RW | BDEV, .ops = &g_raid_bd_ops};
    ASSERT_EQ(create_md(loops, spec, &err), 0) << pl_err_msg(&err);
    spec.type = RAID_TYPE_MDADM;
    raid_ctx* set = open_set(loops, spec, &err);
    ASSERT_NE(set, nullptr) << pl_err_msg(&err);
    EXPECT_EQ(set->disk[0].sector_size, 4096);
    // Taken while the set is open, as the peer needs it after the close.
    const uint64_t member_bytes = set->member_blocks * RAID_BLOCK;
    std::string image = random_bytes(raid_dev_size(set), 3);
    ASSERT_EQ(raid_dev_pwrite(set, image.data(), image.size(), 0), static_cast<int64_t>(image.size()))
        << pl_err_msg(&err);
    // No piece starts or ends on a sector boundary. The second crosses the chunk boundary at
    // 65536, with 100 bytes before it and 200 after; the third runs over 262144, where a stripe of
    // two 64 KiB data chunks ends.
    for (auto [off, len] : {std::pair<size_t, size_t>{1000, 7000}, {65536 - 100, 300}, {200000, 70000}}) {
        const std::string part = random_bytes(len, static_cast<uint32_t>(off));
        ASSERT_EQ(raid_dev_pwrite(set, part.data(), len, off), static_cast<int64_t>(len)) << pl_err_msg(&err);
        image.replace(off, len, part);
    }
    std::string back(image.size(), '\0');
    ASSERT_EQ(raid_dev_pread(set, back.data(), back.size(), 0), static_cast<int64_t>(back.size()));
    EXPECT_TRUE(back == image);
    raid_close(set);
    for (const auto& l : loops) sh("losetup -d " + l);
    // Emptied so that the guard doesn't detach the same devices again, by which time others could
    // be using them.
    loops.clear();
    write_file(dir.path() / "set.img", image);
    RefPeer peer;
    // The peer gets level 6, layout 0, four members and 64 KiB chunks, and finds the expected
    // contents in set.img beside the members.
    EXPECT_EQ(peer.ask("check " + dir.path().string() + " 6 0 4 65536 " + std::to_string(member_bytes) + " 1.2c"),
              "ok");
}

}  // namespace
