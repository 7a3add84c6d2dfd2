// Opening raw sets, their limits and mapping, member transfers with larger
// sectors, degraded reads and writes, failing members and the byte
// operations.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "libblock/block.h"
#include "libraid/raid.h"
#include "libraid/raid_bd.h"
#include "libraid/raid_map.h"
#include "raid_support.h"
#include "support/alloc_hooks.h"
#include "support/log_capture.h"

namespace {

using namespace raid_test;

class RaidSet : public ::testing::Test {
protected:
    // Member files of the given sizes in blocks, random contents.
    std::vector<std::string> members(const std::vector<uint64_t>& blocks) {
        std::vector<std::string> paths;
        for (size_t i = 0; i < blocks.size(); ++i) {
            const auto p = dir_.path() / ("d" + std::to_string(next_++) + ".img");
            write_file(p, random_bytes(blocks[i] * RAID_BLOCK, static_cast<uint32_t>(next_)));
            paths.push_back(p.string());
        }
        return paths;
    }
    raid_ctx* open(int level, int layout, const std::vector<std::string>& list, uint64_t chunk = 4096,
                   os_file_flag_t flags = RW) {
        return open_set(list, {.level = level, .layout = layout, .chunk = chunk, .flags = flags}, &err_);
    }
    std::string block_of(const std::string& path, uint64_t block, uint32_t count = 1) {
        return read_file(path).substr(block * RAID_BLOCK, size_t{count} * RAID_BLOCK);
    }
    std::string msg() const { return pl_err_msg(&err_); }

    TempDir dir_;
    EnvScope env_;
    pl_err_t err_ = {};
    int next_ = 0;
};

TEST_F(RaidSet, PlaceholderInAnyCaseAndMissingLimits) {
    const auto m = members({64});
    raid_ctx* set = open(1, 0, {"RAID://Slot/Missing", m[0], "raid://slot/MISSING"});
    ASSERT_NE(set, nullptr) << msg();
    std::string buf(RAID_BLOCK, '\0');
    EXPECT_EQ(raid_read(set, 3, buf.data(), 1), 0);
    EXPECT_EQ(buf, block_of(m[0], 3));
    raid_close(set);
    EXPECT_EQ(open(1, 0, {RAID_MISSING_PATH, RAID_MISSING_PATH, RAID_MISSING_PATH}), nullptr);
    EXPECT_EQ(msg(), "missing disks=3 exceeds limit=2 for raid1");
}

TEST_F(RaidSet, Raid5RebuildsTheMissingMemberAndRefusesWrites) {
    const auto m = members({64, 64});
    raid_ctx* set = open(5, 2, {m[0], RAID_MISSING_PATH, m[1]}, 4096);
    ASSERT_NE(set, nullptr) << msg();
    // Stripe 0 of left-symmetric on 3: parity on member 2, data on 0 and 1.
    std::string buf(8 * RAID_BLOCK, '\0');
    ASSERT_EQ(raid_read(set, 8, buf.data(), 8), 0) << msg();
    std::string want = block_of(m[0], 0, 8);
    const std::string p = block_of(m[1], 0, 8);
    for (size_t i = 0; i < want.size(); ++i) want[i] = static_cast<char>(want[i] ^ p[i]);
    EXPECT_EQ(buf, want);
    EXPECT_EQ(raid_write(set, 0, 1, buf.data()), -1);
    EXPECT_EQ(msg(), "raid5 degraded write not supported, missing disks=1");
    raid_close(set);
}

TEST_F(RaidSet, Raid10PairsAndMapping) {
    const auto m = members({32, 32, 32, 32});
    EXPECT_EQ(open(10, 0, {RAID_MISSING_PATH, RAID_MISSING_PATH, m[2], m[3]}), nullptr);
    EXPECT_EQ(msg(), "raid10 degraded invalid, mirror pair 0 lost 2 disks");
    EXPECT_EQ(open(10, 0, {m[0], m[1], m[2]}), nullptr);
    EXPECT_EQ(msg(), "RAID10 requires even disks");
    raid_ctx* set = open(10, 0, {RAID_MISSING_PATH, m[1], RAID_MISSING_PATH, m[3]});
    ASSERT_NE(set, nullptr) << msg();
    std::string buf(RAID_BLOCK, '\0');
    ASSERT_EQ(raid_read(set, 4, buf.data(), 1), 0);  // pair 0, member block 2, from entry 1
    EXPECT_EQ(buf, block_of(m[1], 2));
    ASSERT_EQ(raid_read(set, 5, buf.data(), 1), 0);  // pair 1, member block 2, from entry 3
    EXPECT_EQ(buf, block_of(m[3], 2));
    raid_close(set);
    raid_loc loc;
    ASSERT_EQ(raid_map_block({10, 0, 4, 8, nullptr}, 5, &loc), 0);
    EXPECT_EQ(loc.member, 2);
    EXPECT_EQ(loc.parity, 3);
    EXPECT_EQ(loc.mblock, 2u);
}

TEST_F(RaidSet, JbodRangesAndTheEnd) {
    const auto m = members({100, 50});
    raid_ctx* set = open(RAID_LEVEL_JBOD, 0, m);
    ASSERT_NE(set, nullptr) << msg();
    EXPECT_EQ(raid_dev_size(set), 150u * RAID_BLOCK);
    std::string buf(2 * RAID_BLOCK, '\0');
    ASSERT_EQ(raid_read(set, 120, buf.data(), 1), 0);
    EXPECT_EQ(buf.substr(0, RAID_BLOCK), block_of(m[1], 20));
    ASSERT_EQ(raid_read(set, 99, buf.data(), 2), 0);  // across the members
    EXPECT_EQ(buf, block_of(m[0], 99) + block_of(m[1], 0));
    env_->calls.clear();
    EXPECT_EQ(raid_read(set, 150, buf.data(), 1), -1);
    EXPECT_EQ(err_.eno, VERR_INVALID_PARAMETER);
    EXPECT_EQ(raid_read(set, 149, buf.data(), 2), -1);  // nothing moves for a request past the end
    EXPECT_EQ(raid_write(set, UINT64_MAX, 2, buf.data()), -1);
    EXPECT_EQ(err_.eno, VERR_INVALID_PARAMETER);
    EXPECT_TRUE(env_->calls.empty());
    raid_close(set);
}

TEST_F(RaidSet, SizesFromSmallestMemberAndChunk) {
    const auto m = members({1000, 1100});
    raid_ctx* set = open(0, 0, m, 32 * 1024);
    ASSERT_NE(set, nullptr) << msg();
    EXPECT_EQ(raid_dev_size(set), 1920u * RAID_BLOCK);
    raid_close(set);
    set = open(0, 0, m, 100);  // below a block: 64 blocks
    ASSERT_NE(set, nullptr) << msg();
    EXPECT_EQ(set->chunk, 64u);
    raid_close(set);
}

TEST_F(RaidSet, LargeSectorsReadHeadMiddleTail) {
    const auto m = members({64});
    env_->sector = 4096;
    raid_ctx* set = open(RAID_LEVEL_JBOD, 0, m);
    ASSERT_NE(set, nullptr) << msg();
    std::string buf(16 * RAID_BLOCK, '\0');
    env_->calls.clear();
    ASSERT_EQ(raid_read(set, 1, buf.data(), 1), 0);
    ASSERT_EQ(env_->calls.size(), 1u);
    EXPECT_EQ(env_->calls[0].off, 0u);
    EXPECT_EQ(env_->calls[0].len, 4096u);
    EXPECT_EQ(buf.substr(0, RAID_BLOCK), block_of(m[0], 1));
    env_->calls.clear();
    ASSERT_EQ(raid_read(set, 4, buf.data(), 16), 0);
    ASSERT_EQ(env_->calls.size(), 3u);  // head 4 blocks, middle 8, tail 4
    EXPECT_EQ(env_->calls[0].off, 0u);
    EXPECT_EQ(env_->calls[1].off, 4096u);
    EXPECT_EQ(env_->calls[1].len, 4096u);
    EXPECT_EQ(env_->calls[2].off, 8192u);
    EXPECT_EQ(buf, block_of(m[0], 4, 16));
    const std::string data = random_bytes(3 * RAID_BLOCK, 9);
    ASSERT_EQ(raid_write(set, 7, 3, data.data()), 0) << msg();
    EXPECT_EQ(block_of(m[0], 7, 3), data);
    EXPECT_EQ(env_->misaligned, 0);
    raid_close(set);
}

TEST_F(RaidSet, SectorSizesOfMembers) {
    const auto m = members({64, 64});
    env_->sector_of[std::filesystem::path(m[1]).filename().string()] = 4096;
    EXPECT_EQ(open(1, 0, m), nullptr);
    EXPECT_EQ(msg(), "[" + m[1] + "] idx=1 sector_size mismatch: 512 != 4096");
    raid_ctx* set = open(RAID_LEVEL_JBOD, 0, m);
    EXPECT_NE(set, nullptr) << msg();
    raid_close(set);
    // A sector size the transfers cannot work with is refused at open.
    for (int bad : {0, 1000, 8192}) {
        env_->sector_of[std::filesystem::path(m[1]).filename().string()] = bad;
        EXPECT_EQ(open(RAID_LEVEL_JBOD, 0, m), nullptr) << bad;
        EXPECT_EQ(msg(), "[" + m[1] + "] idx=1 invalid sector_size=" + std::to_string(bad));
    }
}

TEST_F(RaidSet, DeviceByteOperations) {
    const auto m = members({64});
    raid_ctx* set = open(RAID_LEVEL_JBOD, 0, m);
    ASSERT_NE(set, nullptr) << msg();
    char buf[10];
    ASSERT_EQ(raid_dev_pread(set, buf, 10, 100), 10);
    EXPECT_EQ(std::string(buf, 10), read_file(m[0]).substr(100, 10));
    ASSERT_EQ(raid_dev_pwrite(set, "0123456789", 10, 1020), 10);
    EXPECT_EQ(read_file(m[0]).substr(1020, 10), "0123456789");
    EXPECT_EQ(raid_dev_pread(set, buf, 10, 64 * RAID_BLOCK - 5), -1);
    char info[128];
    raid_dev_info(set, info, sizeof info);
    EXPECT_STREQ(info, "raw jbod chunk=4K disks=1");
    EXPECT_EQ(raid_dev_sector_size(set), 512);
    EXPECT_EQ(raid_dev_sync(set), 0);
    raid_close(set);
}

TEST_F(RaidSet, ReadOnlySetRefusesWrites) {
    const auto m = members({64, 64});
    raid_ctx* set = open(1, 0, m, 4096, RO);
    ASSERT_NE(set, nullptr) << msg();
    EXPECT_EQ(raid_write(set, 0, 1, std::string(RAID_BLOCK, 'x').data()), -1);
    EXPECT_EQ(err_.eno, VERR_WRITE_PROTECT);
    EXPECT_EQ(set->fail[0] | set->fail[1], 0);
    raid_close(set);
}

// Failing members: a read that ends with a device-gone code fails the
// member; a write that fails or falls short fails it at every level, and so
// does a write whose sector read (members with 4096-byte sectors: a one-block
// write reads its sector first) fails or falls short.
struct fail_case {
    const char* what;
    int level;
    bool write;        // the request
    bool fault_write;  // the member transfer that fails
    int code;
    int64_t result;
    bool member_failed;
    int sector = 512;
};

TEST_F(RaidSet, FailingMembers) {
    const fail_case cases[] = {
        {"raid1 read gone", 1, false, false, -258, -1, true},
        {"raid1 read path gone", 1, false, false, -103, -1, true},
        {"raid1 read io error", 1, false, false, -250, -1, false},
        {"raid1 read short", 1, false, false, 0, 100, false},
        {"raid1 write error", 1, true, true, -250, -1, true},
        {"raid1 write short", 1, true, true, 0, 100, true},
        {"raid1 write, its sector read errs", 1, true, false, -250, -1, true, 4096},
        {"raid1 write, its sector read short", 1, true, false, 0, 100, true, 4096},
        {"raid1 read io error, 4096-byte sectors", 1, false, false, -250, -1, false, 4096},
        {"raid0 write error", 0, true, true, -250, -1, true},
        {"raid0 write, its sector read errs", 0, true, false, -250, -1, true, 4096},
        {"raid5 read gone", 5, false, false, -102, -1, true},
    };
    for (const fail_case& c : cases) {
        SCOPED_TRACE(c.what);
        env_->sector = c.sector;
        const auto m = members({64, 64, 64});
        raid_ctx* set = open(c.level, 2, c.level == 1 ? std::vector<std::string>{m[0], m[1]} : m);
        ASSERT_NE(set, nullptr) << msg();
        env_->faults = {
            {std::filesystem::path(m[0]).filename().string(), c.fault_write, 0, UINT64_MAX, c.code, c.result, 1}};
        std::string buf(RAID_BLOCK, 'w');
        const int r = c.write ? raid_write(set, 0, 1, buf.data()) : raid_read(set, 0, buf.data(), 1);
        EXPECT_EQ(set->fail[0] != 0, c.member_failed);
        EXPECT_EQ(set->disk[0].handle == nullptr, c.member_failed);
        if (c.level == 1) {
            EXPECT_EQ(r, 0) << msg();  // served by the other member
            if (!c.write) {
                EXPECT_EQ(buf, block_of(m[1], 0));
            }
            // Later reads skip a failed member (it missed the write).
            env_->calls.clear();
            ASSERT_EQ(raid_read(set, 0, buf.data(), 1), 0);
            EXPECT_EQ(env_->calls[0].name, std::filesystem::path(c.member_failed ? m[1] : m[0]).filename().string());
            if (c.write) {
                EXPECT_EQ(buf, std::string(RAID_BLOCK, 'w'));
            }
        } else {
            EXPECT_EQ(r, -1);
            if (c.code) {
                EXPECT_EQ(err_.eno, c.code);
            }
        }
        if (c.level == 5) {
            EXPECT_EQ(raid_write(set, 0, 1, buf.data()), -1);  // degraded now
            EXPECT_EQ(msg(), "raid5 degraded write not supported, missing disks=1");
            ASSERT_EQ(raid_read(set, 0, buf.data(), 1), 0) << msg();  // rebuilt
        }
        if (c.level == 0) {
            EXPECT_EQ(raid_read(set, 0, buf.data(), 1), -1);
        }
        raid_close(set);
        env_->faults.clear();
    }
}

// A description that names one member file twice (through any spelling
// of its path: a query after it, a link, a linked folder, a second name) is
// refused: the second naming is compared by what its opened descriptor
// holds, closed, and never read or written; placeholders may repeat, and so
// may a URL that opens a new disk each time.
TEST_F(RaidSet, MemberFileNamedTwice) {
    const auto m = members({64, 64});
    const std::string name0 = std::filesystem::path(m[0]).filename().string();
    const std::string dir = dir_.path().string();
    std::filesystem::create_symlink(m[0], dir_.path() / "link.img");
    std::filesystem::create_hard_link(m[0], dir_.path() / "second.img");
    std::filesystem::create_directory(dir_.path() / "sub");
    std::filesystem::create_directory_symlink(dir_.path(), dir_.path() / "sub" / "up");
    // A member path with a query opens the file before it (as the block
    // layer's local file driver does).
    const std::string queried = m[0] + "?read_timeout=15";
    env_->open_as[queried] = m[0];
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{m[0], m[1], m[0]}, m[0] + "] idx=2 names the same disk as idx=0"},
        {{m[0], name0}, m[0] + "] idx=1 names the same disk as idx=0"},  // relative to the work directory
        {{m[0], dir + "/./" + name0}, dir + "/./" + name0 + "] idx=1 names the same disk as idx=0"},
        {{m[0], (dir_.path() / "link.img").string()}, dir + "/link.img] idx=1 names the same disk as idx=0"},
        {{m[0], queried}, queried + "] idx=1 names the same disk as idx=0"},
        {{queried, m[1], m[0]}, m[0] + "] idx=2 names the same disk as idx=0"},
        {{m[0], dir + "/second.img"}, dir + "/second.img] idx=1 names the same disk as idx=0"},
        {{m[0], dir + "/sub/up/" + name0}, dir + "/sub/up/" + name0 + "] idx=1 names the same disk as idx=0"},
    };
    for (const auto& [list, tail] : cases) {
        env_->opened.clear();
        env_->calls.clear();
        DiskList dl(list);
        raid_param p;
        fill_param(&p, &dl, {.level = 0}, &err_);
        snprintf(p.work_dir, sizeof p.work_dir, "%s", dir.c_str());
        EXPECT_EQ(raid_open(&p), nullptr) << list[1];
        EXPECT_EQ(err_.eno, VERR_INVALID_PARAMETER);
        EXPECT_EQ(msg(), "[" + tail);
        EXPECT_EQ(env_->opened.size(), list.size());
        EXPECT_TRUE(env_->calls.empty()) << "a member was read or written";
    }
    // With the report flag every entry is tried; the repeated one's row
    // carries the refusal, which never shows a key.
    const std::string keyed = m[1] + "?alg=aes&key=0123456789abcdef";
    env_->open_as[keyed] = m[1];
    DiskList dl({m[0], m[0], m[1], keyed, keyed});
    raid_param p;
    fill_param(&p, &dl, {.level = 0}, &err_);
    p.report = 1;
    EXPECT_EQ(raid_open(&p), nullptr);
    ASSERT_NE(p.report_text, nullptr);
    const std::string text = p.report_text;
    os_free(p.report_text);
    EXPECT_NE(text.find("\t[" + m[0] + "] idx=1 names the same disk as idx=0\n"), std::string::npos) << text;
    EXPECT_NE(text.find("tdisk " + std::filesystem::path(m[1]).filename().string() + "\tOK"), std::string::npos);
    EXPECT_NE(text.find("\t[" + m[1] + "?alg=_&key=_] idx=3 names the same disk as idx=2\n"), std::string::npos);
    EXPECT_NE(text.find("\t[" + m[1] + "?alg=_&key=_] idx=4 names the same disk as idx=2\n"), std::string::npos);
    EXPECT_EQ(text.find("0123456789abcdef"), std::string::npos);
    raid_ctx* set = open(1, 0, {RAID_MISSING_PATH, m[0], RAID_MISSING_PATH});
    EXPECT_NE(set, nullptr) << msg();
    raid_close(set);
}

TEST_F(RaidSet, FailAndRecoverDisk) {
    const auto m = members({64, 64});
    raid_ctx* set = open(1, 0, m);
    ASSERT_NE(set, nullptr) << msg();
    EXPECT_EQ(disk_array_fail_disk(set, 5), -1);
    EXPECT_EQ(msg(), "idx=5 invalid disk");
    ASSERT_EQ(disk_array_fail_disk(set, 1), 0);
    EXPECT_EQ(disk_array_fail_disk(set, 1), -1);
    ASSERT_EQ(disk_array_recover_disk(set, 1), 0);
    EXPECT_EQ(set->fail[1], 0);
    EXPECT_NE(set->disk[1].handle, nullptr);
    raid_close(set);
}

// A member whose close fails (an image that writes its tables then) makes
// the set's close fail, naming the first such member; every member is
// closed all the same.
TEST_F(RaidSet, CloseReportsAMemberThatFailsToClose) {
    const auto m = members({64, 64, 64});
    raid_ctx* set = open(5, 2, m);
    ASSERT_NE(set, nullptr) << msg();
    EXPECT_EQ(raid_close(set), 0) << msg();
    set = open(5, 2, m);
    ASSERT_NE(set, nullptr) << msg();
    env_->close_fails = {"d1.img", "d2.img"};
    EXPECT_EQ(raid_close(set), -1);
    EXPECT_EQ(msg(), "idx=1 path=[" + m[1] + "] close failed");
}

// A member reopened into a slot (here a placeholder's, whose path the test
// open turns into a file) is read and checked as at open: its sector size
// and size must serve the set, else it stays absent.
TEST_F(RaidSet, RecoverChecksTheReopenedMember) {
    struct recover_case {
        const char* what;
        uint64_t blocks;
        int sector;
        std::string error;  // empty: recovered
    };
    const recover_case cases[] = {
        {"usable", 64, 512, ""},
        {"larger", 80, 512, ""},
        {"no sector size", 64, 0, "[raid://slot/missing] idx=1 invalid sector_size=0"},
        {"odd sector size", 64, 520, "[raid://slot/missing] idx=1 invalid sector_size=520"},
        {"other sector size", 64, 4096, "[raid://slot/missing] idx=1 sector_size mismatch: 512 != 4096"},
        {"too small", 32, 512, "[raid://slot/missing] idx=1 data area off=0 size=64 exceeds disk blocks=32"},
    };
    for (const recover_case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto m = members({64, c.blocks});
        const std::string name1 = std::filesystem::path(m[1]).filename().string();
        env_->open_as[RAID_MISSING_PATH] = m[1];
        env_->sector_of[name1] = c.sector;
        raid_ctx* set = open(1, 0, {m[0], RAID_MISSING_PATH});
        ASSERT_NE(set, nullptr) << msg();
        const int r = disk_array_recover_disk(set, 1);
        if (!c.error.empty()) {
            EXPECT_EQ(r, -1);
            EXPECT_EQ(msg(), c.error);
            EXPECT_EQ(set->disk[1].handle, nullptr);
            EXPECT_EQ(set->fail[1], -1);
            raid_close(set);
            continue;
        }
        ASSERT_EQ(r, 0) << msg();
        EXPECT_EQ(set->disk[1].sector_size, 512);
        EXPECT_EQ(set->disk[1].blocks, c.blocks);
        // The recovered member serves the set once the other one fails.
        ASSERT_EQ(disk_array_fail_disk(set, 0), 0);
        std::string buf(2 * RAID_BLOCK, '\0');
        ASSERT_EQ(raid_read(set, 62, buf.data(), 2), 0) << msg();
        EXPECT_EQ(buf, block_of(m[1], 62, 2));
        raid_close(set);
    }
}

TEST_F(RaidSet, OpenErrors) {
    const auto m = members({64});
    DiskList none({});
    raid_param p;
    p.errp = &err_;
    p.ops = kTestOps;
    EXPECT_EQ(raid_open(&p), nullptr);
    EXPECT_EQ(msg(), "no disk list");
    std::vector<std::string> many(129, m[0]);
    EXPECT_EQ(open(RAID_LEVEL_JBOD, 0, many), nullptr);
    EXPECT_EQ(msg(), "max number of disks 128");
    EXPECT_EQ(open(7, 0, m), nullptr);
    EXPECT_EQ(msg(), "unknown raid level=7");
    EXPECT_EQ(open(RAID_LEVEL_JBOD, 0, {m[0], (dir_.path() / "nothing.img").string()}), nullptr);
    EXPECT_EQ(err_.eno, VERR_FILE_NOT_FOUND);
}

TEST_F(RaidSet, ReportRowsOfEveryMember) {
    const auto m = members({64, 64});
    DiskList dl({m[0], "missing.img", RAID_MISSING_PATH, m[1]});
    raid_param p;
    p.level = RAID_LEVEL_JBOD;
    p.report = 1;
    p.disk_list = dl.get();
    p.ops = kTestOps;
    p.errp = &err_;
    snprintf(p.work_dir, sizeof p.work_dir, "%s", dir_.path().c_str());
    EXPECT_EQ(raid_open(&p), nullptr);
    ASSERT_NE(p.report_text, nullptr);
    const std::string text = p.report_text;
    os_free(p.report_text);
    const std::string name0 = std::filesystem::path(m[0]).filename().string();
    EXPECT_EQ(text.substr(0, text.find('\n')), "32768\t512\ttdisk " + name0 + "\tOK");
    EXPECT_NE(text.find("\n0\t0\t\t"), std::string::npos);
    EXPECT_NE(text.find("\t\tMISSING\t\n"), std::string::npos);
    // The relative entry was taken in the work directory.
    EXPECT_EQ(env_->opened[1], (dir_.path() / "missing.img").string());
}

// An encrypting member (a memory disk of the block layer with a key) is
// written from a copy, in pieces for a large write: the caller's buffer
// stays plain and the set reads back what was written. A copy that cannot
// be had fails the write with -8 and fails the member.
TEST(RaidBdMember, EncryptingMemberWritesFromACopy) {
    bd_init(nullptr);
    const std::string key = "00112233445566778899aabbccddeeff0f1e2d3c4b5a69788796a5b4c3d2e1f0";
    LogCapture log;  // the member's key is never logged
    pl_err_t err = {};
    raid_ctx* set = open_set({"dev://umem_disk/?size=8M&alg=aes&key=" + key},
                             {.level = RAID_LEVEL_JBOD, .flags = RW, .ops = &g_raid_bd_ops}, &err);
    ASSERT_NE(set, nullptr) << pl_err_msg(&err);
    const std::string plain = random_bytes((5 << 20) + 3 * RAID_BLOCK, 21);  // more than one piece
    std::string buf = plain;
    const auto count = static_cast<uint32_t>(buf.size() / RAID_BLOCK);
    ASSERT_EQ(raid_write(set, 1, count, buf.data()), 0) << pl_err_msg(&err);
    EXPECT_TRUE(buf == plain);
    std::string back(buf.size(), '\0');
    ASSERT_EQ(raid_read(set, 1, back.data(), count), 0) << pl_err_msg(&err);
    EXPECT_TRUE(back == plain);
    {
        alloc_hooks::FailAlloc no_copy(1, alloc_hooks::Reallocs::let_through);
        EXPECT_EQ(raid_write(set, 0, 8, buf.data()), -1);
    }
    EXPECT_EQ(err.eno, VERR_NO_MEMORY);
    EXPECT_EQ(set->fail[0], -1);
    raid_close(set);
    EXPECT_TRUE(log.contains("key=_"));
    EXPECT_FALSE(log.contains(key.substr(0, 16)));
}

TEST(RaidOptions, TableNamesAndInfo) {
    raid_param p;
    pl_err_t err = {};
    p.errp = &err;
    ASSERT_EQ(raid_init_option("RAID6_RA", &p), 0);
    EXPECT_EQ(p.level, 6);
    EXPECT_EQ(p.layout, 1);
    EXPECT_STREQ(p.desc, "raid6_right-asymmetric");
    EXPECT_EQ(raid_init_option("raid7", &p), -1);
    EXPECT_EQ(p.level, -1);
    EXPECT_EQ(p.layout, 2);
    EXPECT_STREQ(pl_err_msg(&err), "invalid raid option: [raid7]");
    EXPECT_EQ(raid_init_option(nullptr, &p), -1);
    EXPECT_STREQ(pl_err_msg(&err), "invalid raid option: []");
    EXPECT_STREQ(raid_canonical_name("raid5_left-asymmetric"), "raid5_la");
    EXPECT_STREQ(raid_canonical_name("other"), "other");
    EXPECT_STREQ(raid_option_names(),
                 "jbod|raid0|raid1|raid10|raid4|raid5_ls|raid5_la|raid5_ra|raid5_rs|raid6_ls|raid6_la|raid6_ra|raid6_rs");
    EXPECT_EQ(std::string(raid_option_descs()).substr(0, 40), "jbod|raid0|raid1|raid10|raid4|raid5_left");
    char name[32];
    EXPECT_STREQ(raid_level_name(6, 16, name, sizeof name), "raid6_ls");
    EXPECT_STREQ(raid_level_name(5, 3, name, sizeof name), "raid5_rs");
    EXPECT_STREQ(raid_level_name(3, 0, name, sizeof name), "raidX");
}

TEST(RaidMap, Raid6SyndromeOrderOfMd) {
    // n = 5, left-asymmetric, stripe 2: P on 2, Q on 3; md walks 4, 0, 1.
    const raid_geom g = {6, 0, 5, 1, nullptr};
    int want[5] = {1, 2, -1, -1, 0};
    for (uint64_t b = 6; b < 9; ++b) {
        raid_loc loc;
        ASSERT_EQ(raid_map_block(g, b, &loc), 0);
        EXPECT_EQ(loc.parity, 2);
        EXPECT_EQ(loc.q, 3);
        EXPECT_EQ(loc.qk, want[loc.member]) << loc.member;
    }
    raid_loc loc;
    ASSERT_EQ(raid_map_block({6, 4, 5, 1, nullptr}, 0, &loc), 0);
    EXPECT_EQ(loc.member, -1);  // a layout the mapping does not know
    ASSERT_EQ(raid_map_block({5, 4, 4, 1, nullptr}, 0, &loc), 0);
    EXPECT_EQ(loc.member, -1);
}

TEST(RaidMap, GaloisField) {
    EXPECT_EQ(gf_mul(0x80, 2), 0x1d);
    EXPECT_EQ(gf_pow2(8), 0x1d);
    EXPECT_EQ(gf_mul(0x53, 0xca), gf_mul(0xca, 0x53));
    const std::string src = random_bytes(37, 3);
    for (int c : {0, 1, 2, 0x1d, 0x8e, 0xff}) {
        std::string dst = random_bytes(37, 4), want = dst;
        for (size_t i = 0; i < want.size(); ++i)
            want[i] = static_cast<char>(want[i] ^ gf_mul(static_cast<uint8_t>(src[i]), static_cast<uint8_t>(c)));
        gf_mul_xor(reinterpret_cast<uint8_t*>(dst.data()), reinterpret_cast<const uint8_t*>(src.data()), 37,
                   static_cast<uint8_t>(c));
        EXPECT_EQ(dst, want) << c;
    }
}

}  // namespace
