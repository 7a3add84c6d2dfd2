// md superblocks: where they are looked for, which are accepted, how the
// members of a set must agree, and the version-1.2 superblocks the library
// writes, checked by mdadm --examine and the Python reference.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "libpal/hash/digest_endian.h"
#include "libraid/mdadm.h"
#include "libraid/raid.h"
#include "raid_support.h"

namespace {

using namespace raid_test;
using digest_endian::load_le;
using digest_endian::store_le;

class RaidMd : public ::testing::Test {
protected:
    std::vector<std::string> files(const std::vector<uint64_t>& blocks, const char* stem = "md") {
        std::vector<std::string> out;
        for (uint64_t b : blocks) {
            const auto p = dir_.path() / (std::string(stem) + std::to_string(next_++) + ".img");
            write_file(p, "");
            std::filesystem::resize_file(p, b * RAID_BLOCK);
            out.push_back(p.string());
        }
        return out;
    }
    int create(int level, int layout, const std::vector<std::string>& list, uint64_t chunk = 65536, int report = 0) {
        return create_md(list, {.level = level, .layout = layout, .chunk = chunk, .flags = RW}, &err_,
                         report ? &report_ : nullptr);
    }
    raid_ctx* open(const std::vector<std::string>& list, os_file_flag_t flags = RO) {
        return open_set(list, {.type = RAID_TYPE_MDADM, .flags = flags}, &err_);
    }
    // Changes a field of the 1.2 superblock of a member and fixes its checksum.
    void patch(const std::string& path, size_t off, const std::vector<uint8_t>& bytes) {
        patch_sb1(path, 4096, off, bytes);
    }
    std::string msg() const { return pl_err_msg(&err_); }

    TempDir dir_;
    EnvScope env_;
    pl_err_t err_ = {};
    std::string report_;
    int next_ = 0;
};

TEST_F(RaidMd, SuperblockLocations) {
    const auto m = files({1000000});
    EXPECT_EQ(open(m), nullptr);
    EXPECT_EQ(msg(), "[" + m[0] + "] idx=0 invalid mdadm superblock (support: 0.90, 1.0, 1.1, 1.2): no md superblock found");
    std::vector<uint64_t> offs;
    for (const call& c : env_->calls) offs.push_back(c.off);
    EXPECT_EQ(offs, (std::vector<uint64_t>{4096, 0, 511991808, 511901696}));
    EXPECT_EQ(mdadm_sb10_offset(1000000ull * 512), 511991808u);
    EXPECT_EQ(mdadm_sb90_offset(1000000ull * 512), 511901696u);
    EXPECT_EQ(mdadm_sb90_offset(65535), UINT64_MAX);
}

TEST_F(RaidMd, SpareAndFaultyRolesAreNoRoles) {
    const auto m = files({4096, 4096});
    ASSERT_EQ(create(1, 0, m), 0) << msg();
    for (auto [role, why] : {std::pair<uint16_t, const char*>{MD_ROLE_SPARE, "it is a spare"},
                             {MD_ROLE_FAULTY, "it records itself faulty"}}) {
        std::vector<uint8_t> r(2);
        store_le<uint16_t>(r.data(), role);
        patch(m[0], 256, r);
        const std::string want = "[" + m[0] + "] idx=0 invalid mdadm superblock (support: 0.90, 1.0, 1.1, 1.2): the "
                                 "1.2 one at byte 4096: " + why;
        EXPECT_EQ(open({m[0]}), nullptr);
        EXPECT_EQ(msg(), want);
        EXPECT_EQ(open(m), nullptr);  // one member that fails its probe fails the set, named
        EXPECT_EQ(msg(), want);
    }
}

// A listed member without a usable md superblock (empty, too short to hold
// one, overwritten, its checksum broken) fails the set, and the message
// names the member and what its probe found.
TEST_F(RaidMd, MemberWithoutASuperblockIsNamed) {
    struct bad_case {
        const char* what;
        std::function<void(const std::string&)> spoil;
        const char* why;
    };
    const bad_case cases[] = {
        {"empty", [](const std::string& p) { write_file(p, ""); }, "the member is too small to hold one (0 bytes)"},
        {"too short", [](const std::string& p) { write_file(p, std::string(4000, 'x')); },
         "the member is too small to hold one (3584 bytes)"},
        {"overwritten", [](const std::string& p) { write_file(p, random_bytes(8192 * 512, 4)); },
         "no md superblock found"},
        {"zeroed", [](const std::string& p) { write_file(p, std::string(8192 * 512, '\0')); },
         "no md superblock found"},
        {"checksum broken",
         [](const std::string& p) {
             std::string f = read_file(p);
             f[4096 + 100] ^= 1;
             write_file(p, f);
         },
         "the 1.2 one at byte 4096: its checksum is wrong"},
    };
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto m = files({8192, 8192, 8192});
        ASSERT_EQ(create(1, 0, m), 0) << msg();
        c.spoil(m[2]);
        EXPECT_EQ(open(m), nullptr);
        EXPECT_EQ(msg(), "[" + m[2] + "] idx=2 invalid mdadm superblock (support: 0.90, 1.0, 1.1, 1.2): " + c.why);
    }
    EXPECT_EQ(open({RAID_MISSING_PATH, RAID_MISSING_PATH}), nullptr);
    EXPECT_EQ(msg(), "invalid mdadm superblock (support: 0.90, 1.0, 1.1, 1.2): every listed member is absent");
}

// md's feature map: what a member's superblock carries beyond the fields the
// mapping reads. A write-intent bitmap and md's RAID 0 layout change nothing
// the set serves; a member being rebuilt (recovery offset) is left out; a
// reshape, a journal, a partial parity log, bad blocks, a replacement or a
// bit md has not named refuse the set, naming the member and the feature.
// mdadm --examine reads the same field (and the recovery offset) there.
TEST_F(RaidMd, FeatureMapBitsTheMappingCannotHonourAreRefused) {
    struct feature_case {
        int level;
        uint32_t bits;
        const char* result;  // "open", "left out" or the refusal after "[member] idx=1 "
    };
    const feature_case cases[] = {
        {5, MD_FEATURE_BITMAP_OFFSET, "open"},
        {0, MD_FEATURE_RAID0_LAYOUT, "open"},
        {5, MD_FEATURE_RECOVERY_OFFSET, "left out"},
        {1, MD_FEATURE_RECOVERY_OFFSET | MD_FEATURE_RECOVERY_BITMAP | MD_FEATURE_BITMAP_OFFSET, "left out"},
        {5, 0x4, "md feature reshape in progress (0x4) not supported (feature map 0x4)"},
        {6, 0x4 | 0x40, "md feature reshape in progress (0x4), new data offset (0x40) not supported (feature map 0x44)"},
        {5, 0x200, "md feature journal (0x200) not supported (feature map 0x200)"},
        {5, 0x400 | MD_FEATURE_BITMAP_OFFSET, "md feature partial parity log (0x400) not supported (feature map 0x401)"},
        {1, 0x8, "md feature bad blocks (0x8) not supported (feature map 0x8)"},
        {1, 0x10, "md feature replacement (0x10) not supported (feature map 0x10)"},
        {5, 0x10000, "md feature unknown (0x10000) not supported (feature map 0x10000)"},
    };
    const bool mdadm = text_oracle::tool_available("/usr/sbin/mdadm") || text_oracle::tool_available("/sbin/mdadm");
    for (const feature_case& c : cases) {
        SCOPED_TRACE(std::to_string(c.level) + " " + c.result);
        const auto m = files(std::vector<uint64_t>(c.level == 6 ? 4 : 3, 2048 + 512));
        ASSERT_EQ(create(c.level, c.level >= 5 ? 2 : 0, m), 0) << msg();
        raid_ctx* set = open(m, RW);
        ASSERT_NE(set, nullptr) << msg();
        const std::string image = random_bytes(raid_dev_size(set), 6);
        ASSERT_EQ(raid_dev_pwrite(set, image.data(), image.size(), 0), static_cast<int64_t>(image.size())) << msg();
        ASSERT_EQ(raid_close(set), 0) << msg();
        std::vector<uint8_t> v(4), r(8);
        store_le<uint32_t>(v.data(), c.bits);
        store_le<uint64_t>(r.data(), 100);
        patch(m[1], MD_SB1_FEATURE_MAP, v);
        if (c.bits & MD_FEATURE_RECOVERY_OFFSET) patch(m[1], MD_SB1_RECOVERY_OFFSET, r);
        if (mdadm) {
            std::string out;
            text_oracle::run_status("mdadm --examine '" + m[1] + "' 2>&1", {}, &out);
            // (mdadm shows the bitmap bit only where a bitmap lies at its
            // offset, which these members do not hold.)
            char hex[32];
            snprintf(hex, sizeof hex, "Feature Map : 0x%x\n", c.bits & ~MD_FEATURE_BITMAP_OFFSET);
            EXPECT_NE(out.find(hex), std::string::npos) << out;
            if (c.bits & MD_FEATURE_RECOVERY_OFFSET) {
                EXPECT_NE(out.find("Recovery Offset : 100 sectors"), std::string::npos) << out;
            }
        }
        set = open(m);
        if (strcmp(c.result, "open") == 0 || strcmp(c.result, "left out") == 0) {
            ASSERT_NE(set, nullptr) << msg();
            EXPECT_EQ(set->fail[1], strcmp(c.result, "open") == 0 ? 0 : -1);
            std::string got(image.size(), '\0');
            EXPECT_EQ(raid_dev_pread(set, got.data(), got.size(), 0), static_cast<int64_t>(got.size())) << msg();
            EXPECT_TRUE(got == image);
            raid_close(set);
            continue;
        }
        EXPECT_EQ(set, nullptr);
        EXPECT_EQ(err_.eno, VERR_NOT_SUPPORTED);
        EXPECT_EQ(msg(), "[" + m[1] + "] idx=1 " + c.result);
    }
}

TEST_F(RaidMd, FirstEntryMissingTakesTheSecond) {
    const auto m = files({4096, 4096});
    ASSERT_EQ(create(1, 0, m), 0) << msg();
    raid_ctx* set = open({RAID_MISSING_PATH, m[1]});
    ASSERT_NE(set, nullptr) << msg();
    EXPECT_EQ(set->level, 1);
    EXPECT_EQ(set->n, 2);
    EXPECT_EQ(set->map[0], -1);
    EXPECT_EQ(set->map[1], 1);
    EXPECT_EQ(set->fail[0], -1);
    EXPECT_EQ(raid_dev_size(set), (4096u - 2048) * 512);
    raid_close(set);
    // The list order does not matter: roles come from the superblocks.
    set = open({m[1], m[0]});
    ASSERT_NE(set, nullptr) << msg();
    EXPECT_EQ(set->map[0], 1);
    EXPECT_EQ(set->map[1], 0);
    raid_close(set);
}

TEST_F(RaidMd, MembersMustAgree) {
    struct field_case {
        size_t off;
        uint32_t value;
        const char* msg;  // and the member's value against the set's
    };
    const field_case cases[] = {
        {72, 5, "mdadm level not match: 5 != 0"},
        {76, 1, "mdadm layout not match: 1 != 0"},
        {92, 3, "mdadm ndisks not match: 3 != 2"},
        {88, 64, "mdadm chunk not match: 64 != 128"},
        {80, 100, "mdadm sb size not match: 100 != 6144"},
    };
    for (const field_case& c : cases) {
        SCOPED_TRACE(c.msg);
        const auto m = files({8192, 8192});
        ASSERT_EQ(create(0, 0, m), 0) << msg();
        std::vector<uint8_t> v(4);
        store_le<uint32_t>(v.data(), c.value);
        patch(m[1], c.off, v);
        EXPECT_EQ(open(m), nullptr);
        EXPECT_EQ(msg(), "[" + m[1] + "] idx=1 " + c.msg + " of [" + m[0] + "] idx=0");
    }
}

TEST_F(RaidMd, LinearOpensAsJbod) {
    const auto m = files({4096, 6144});
    ASSERT_EQ(create(RAID_LEVEL_JBOD, 0, m), 0) << msg();
    raid_ctx* set = open(m);
    ASSERT_NE(set, nullptr) << msg();
    raid_info info;
    raid_get_info(set, &info);
    EXPECT_STREQ(info.level, "jbod");
    EXPECT_STREQ(info.type, "mdadm_1.2");
    EXPECT_EQ(set->level, RAID_LEVEL_JBOD);
    EXPECT_EQ(info.size, 2u * (4096 - 2048) * 512);  // both members hold the smaller data size
    raid_close(set);
}

TEST_F(RaidMd, Version090Member) {
    RefPeer peer;
    const std::string cmd = "build " + dir_.path().string() + " 1 0 3 4096 1024000 0.90 1";
    ASSERT_EQ(peer.ask(cmd).substr(0, 3), "ok ");
    raid_ctx* set = open({(dir_.path() / "m1.img").string()});
    ASSERT_NE(set, nullptr) << msg();
    EXPECT_EQ(set->n, 3);
    EXPECT_EQ(set->map[1], 0);
    EXPECT_EQ(set->disk[0].data_offset, 0u);
    EXPECT_EQ(set->disk[0].blocks, 2000u);
    raid_info info;
    raid_get_info(set, &info);
    EXPECT_STREQ(info.type, "mdadm_0.90");
    raid_close(set);
}

// What the mapping cannot place is refused at open, naming the field and
// its value: RAID 5 and 6 layouts of md that it does not map (parity-first
// and parity-last, which a RAID 4 to 5 conversion leaves, and values of no
// layout), RAID 10 far copies, and chunks that are none or no power of two.
// Marked active (stopped uncleanly), such a set opened for writing is
// refused as well, never repaired; a raw set's chunk is judged the same,
// and no superblocks are made for such a geometry.
TEST_F(RaidMd, GeometryTheMappingCannotPlaceIsRefused) {
    struct geom_case {
        int level;
        size_t off;
        uint32_t value;
        const char* msg;
        const char* md_layout;  // what mdadm --examine names the layout (NULL: not checked)
    };
    const geom_case cases[] = {
        {5, MD_SB1_LAYOUT, 4, "raid5 layout=4 not supported", "parity-first"},
        {5, MD_SB1_LAYOUT, 5, "raid5 layout=5 not supported", "parity-last"},
        {5, MD_SB1_LAYOUT, 99, "raid5 layout=99 not supported", nullptr},
        {6, MD_SB1_LAYOUT, 4, "raid6 layout=4 not supported", "parity-first"},
        {6, MD_SB1_LAYOUT, 20, "raid6 layout=20 not supported", "parity-first-6"},
        {6, MD_SB1_LAYOUT, 99, "raid6 layout=99 not supported", nullptr},
        {10, MD_SB1_LAYOUT, 0x201, "raid10 layout=0x201 not supported", "far=2"},
        {5, MD_SB1_CHUNK, 3, "invalid chunk=3 for raid5: a power of two of 1 to 2097152 blocks is needed", nullptr},
        {6, MD_SB1_CHUNK, 24, "invalid chunk=24 for raid6: a power of two of 1 to 2097152 blocks is needed", nullptr},
        {5, MD_SB1_CHUNK, 0, "invalid chunk=0 for raid5: a power of two of 1 to 2097152 blocks is needed", nullptr},
        {0, MD_SB1_CHUNK, 0, "invalid chunk=0 for raid0: a power of two of 1 to 2097152 blocks is needed", nullptr},
    };
    const bool mdadm = text_oracle::tool_available("/usr/sbin/mdadm") || text_oracle::tool_available("/sbin/mdadm");
    for (const geom_case& c : cases) {
        SCOPED_TRACE(c.msg);
        const auto m = files({8192, 8192, 8192, 8192});
        ASSERT_EQ(create(c.level, c.level == 5 || c.level == 6 ? 2 : 0, m), 0) << msg();
        std::vector<uint8_t> v(4);
        store_le<uint32_t>(v.data(), c.value);
        for (const auto& f : m) {
            patch(f, c.off, v);
            patch(f, MD_SB1_RESYNC_OFFSET, std::vector<uint8_t>(8, 0));  // active: a repair is due
        }
        if (mdadm && c.md_layout) {
            std::string out;
            ASSERT_EQ(text_oracle::run_status("mdadm --examine '" + m[0] + "' 2>&1", {}, &out), 0) << out;
            EXPECT_NE(out.find(std::string("Layout : ") + c.md_layout + "\n"), std::string::npos) << out;
        }
        for (os_file_flag_t flags : {RO, RW}) {
            EXPECT_EQ(open(m, flags), nullptr);
            EXPECT_EQ(msg(), c.msg);
        }
    }
    EXPECT_EQ(open_set(files({64, 64, 64}), {.level = 5, .layout = 2, .chunk = 3 * 512, .flags = RW}, &err_), nullptr);
    EXPECT_EQ(msg(), "invalid chunk=3 for raid5: a power of two of 1 to 2097152 blocks is needed");
    env_->calls.clear();
    EXPECT_EQ(create(5, 4, files({4096, 4096, 4096})), -1);
    EXPECT_EQ(msg(), "raid5 layout=4 not supported");
    EXPECT_EQ(create(6, 2, files({4096, 4096, 4096, 4096}), 3 * 512), -1);
    EXPECT_EQ(msg(), "invalid chunk=3 for raid6: a power of two of 1 to 2097152 blocks is needed");
    for (const call& k : env_->calls) EXPECT_FALSE(k.write);
}

// A set is made only of its own members, as md assembles: a member whose
// superblock names another array uuid (a copied image, a renamed disk, a
// typo in the list) is left out, whatever its other fields say, and the set
// is refused, naming it, when too few of its own remain. Within the
// limit the set is served degraded from its own members, and the other
// set's member is never written. The set is the uuid most members carry.
TEST_F(RaidMd, MembersOfAnotherSetAreLeftOut) {
    const auto a = files({8192, 8192, 8192, 8192}, "a");
    const auto b = files({8192, 8192, 8192, 8192}, "b");
    ASSERT_EQ(create(5, 2, a), 0) << msg();
    ASSERT_EQ(create(5, 2, b), 0) << msg();
    raid_ctx* set = open(a, RW);
    ASSERT_NE(set, nullptr) << msg();
    const std::string image = random_bytes(raid_dev_size(set), 3);
    ASSERT_EQ(raid_dev_pwrite(set, image.data(), image.size(), 0), static_cast<int64_t>(image.size())) << msg();
    ASSERT_EQ(raid_close(set), 0) << msg();
    const std::string foreign = read_file(b[3]);
    auto uuid_of = [](const std::string& path) {
        std::string out;
        text_oracle::run_status("mdadm --examine '" + path + "' 2>&1", {}, &out);
        return out.find("Array UUID : ") == std::string::npos ? out : out.substr(out.find("Array UUID : ") + 13, 35);
    };
    const std::string own_uuid = uuid_of(a[0]), other_uuid = uuid_of(b[3]);
    ASSERT_NE(own_uuid, other_uuid);

    // One member of set B in set A's list (first or last): A degraded.
    for (const auto& list : {std::vector<std::string>{a[0], a[1], a[2], b[3]}, {b[3], a[1], a[2], a[0]}}) {
        set = open(list, RW);
        ASSERT_NE(set, nullptr) << msg();
        EXPECT_EQ(set->fail[3], -1);
        std::string got(image.size(), '\0');
        EXPECT_EQ(raid_dev_pread(set, got.data(), got.size(), 0), static_cast<int64_t>(got.size())) << msg();
        EXPECT_TRUE(got == image);
        EXPECT_EQ(raid_dev_pwrite(set, got.data(), 768 << 10, 0), -1);
        EXPECT_EQ(msg(), "raid5 degraded write not supported, missing disks=1");
        EXPECT_EQ(raid_close(set), 0) << msg();
    }
    EXPECT_TRUE(read_file(b[3]) == foreign);  // set B's member untouched, its superblock too

    // Two of B's: too few of A's own remain, and the message says why.
    EXPECT_EQ(open({a[0], a[1], b[2], b[3]}), nullptr);
    EXPECT_EQ(msg(), "missing disks=2 exceeds limit=1 for raid5 ([" + b[2] +
                         "] idx=2 is not a member of this set: its array uuid " + uuid_of(b[2]) + " is not the set's " +
                         own_uuid + "; [" + b[3] + "] idx=3 is not a member of this set: its array uuid " +
                         other_uuid + " is not the set's " + own_uuid + ")");
}

// The same for version-0.90 superblocks, whose uuid lies in four words.
TEST_F(RaidMd, MembersOfAnotherSetAreLeftOut090) {
    RefPeer peer;
    const std::string d = dir_.path().string();
    ASSERT_EQ(peer.ask("build " + d + " 5 2 3 4096 65536 0.90 1").substr(0, 3), "ok ");
    const std::string image = read_file(dir_.path() / "set.img");
    // Another set: m2's uuid word 3 changed.
    const std::string m2 = d + "/m2.img";
    patch_sb90(m2, [](uint8_t* sb) {
        store_le<uint32_t>(sb + MD_SB90_UUID1 + 8, load_le<uint32_t>(sb + MD_SB90_UUID1 + 8) ^ 0x01000000);
    });
    raid_ctx* set = open({d + "/m0.img", d + "/m1.img", m2});
    ASSERT_NE(set, nullptr) << msg();
    EXPECT_EQ(set->fail[2], -1);
    std::string got(image.size(), '\0');
    EXPECT_EQ(raid_dev_pread(set, got.data(), got.size(), 0), static_cast<int64_t>(got.size())) << msg();
    EXPECT_TRUE(got == image);
    raid_close(set);
    EXPECT_EQ(open({d + "/m0.img", m2, RAID_MISSING_PATH}), nullptr);
    EXPECT_EQ(msg(), "missing disks=2 exceeds limit=1 for raid5 ([" + m2 +
                         "] idx=1 is not a member of this set: its array uuid 03020100:07060504:0b0a0908:0e0e0d0c is "
                         "not the set's 03020100:07060504:0b0a0908:0f0e0d0c)");
}

// Two members that claim one role (an image and its copy, listed both) are
// neither taken: the set is served from the others when its level allows,
// else refused naming them.
TEST_F(RaidMd, TwoMembersOfOneRoleAreNeitherTaken) {
    const auto m = files({8192, 8192, 8192});
    ASSERT_EQ(create(1, 0, m), 0) << msg();
    raid_ctx* set = open(m, RW);
    ASSERT_NE(set, nullptr) << msg();
    const std::string image = random_bytes(4096, 8);
    ASSERT_EQ(raid_dev_pwrite(set, image.data(), image.size(), 0), 4096) << msg();
    ASSERT_EQ(raid_close(set), 0) << msg();
    const std::string copy = m[1] + ".copy";
    write_file(copy, read_file(m[1]));
    set = open({m[0], m[1], copy});
    ASSERT_NE(set, nullptr) << msg();
    EXPECT_EQ(set->map[0], 0);
    EXPECT_EQ(set->fail[1], -1);
    EXPECT_EQ(set->fail[2], -1);
    std::string got(4096, '\0');
    EXPECT_EQ(raid_dev_pread(set, got.data(), got.size(), 0), 4096) << msg();
    EXPECT_TRUE(got == image);
    raid_close(set);

    const auto r = files({8192, 8192, 8192, 8192});
    ASSERT_EQ(create(5, 2, r), 0) << msg();
    write_file(r[3], read_file(r[2]));  // member 3 now a copy of member 2
    EXPECT_EQ(open(r), nullptr);
    EXPECT_EQ(msg(), "missing disks=2 exceeds limit=1 for raid5 ([" + r[2] + "] idx=2 claims role 2, as [" + r[3] +
                         "] idx=3 does: neither is taken; [" + r[3] + "] idx=3 claims role 2, as [" + r[2] +
                         "] idx=2 does: neither is taken)");
}

// A member that cannot be opened, or whose superblock cannot be read, is
// named in the error with its own code and reason (not taken for a member
// without a superblock).
TEST_F(RaidMd, MemberFailuresNameTheMember) {
    const auto m = files({8192, 8192, 8192});
    ASSERT_EQ(create(5, 2, m), 0) << msg();
    const std::string gone = dir_.path().string() + "/gone.img";
    EXPECT_EQ(open({m[0], gone, m[2]}), nullptr);
    EXPECT_EQ(err_.eno, VERR_FILE_NOT_FOUND);
    EXPECT_EQ(msg().rfind("[" + gone + "] idx=1 open failed: ", 0), 0u) << msg();
    env_->faults.push_back({.name = "md1.img", .write = false, .from = 4096, .to = 8192, .code = VERR_DEV_IO_ERROR});
    EXPECT_EQ(open(m), nullptr);
    EXPECT_EQ(err_.eno, VERR_DEV_IO_ERROR);
    EXPECT_EQ(msg(), "[" + m[1] + "] idx=1 superblock read at byte 4096 failed: injected read fault");
}

TEST_F(RaidMd, DataAreaMustLieOnTheMember) {
    const auto m = files({4096, 4096});
    ASSERT_EQ(create(1, 0, m), 0) << msg();
    std::vector<uint8_t> v(8);
    store_le<uint64_t>(v.data(), 4000);  // data offset: past what the member holds after it
    patch(m[1], 128, v);
    EXPECT_EQ(open(m), nullptr);
    EXPECT_NE(msg().find("idx=1 data area off=4000 size=2048 exceeds disk blocks=4096"), std::string::npos) << msg();
}

TEST_F(RaidMd, CreateRefusals) {
    struct refusal {
        int level;
        std::vector<uint64_t> blocks;
        std::map<int, int> sectors;  // member index -> sector size
        const char* msg;
    };
    const refusal cases[] = {
        {10, {4096, 4096, 4096}, {}, "RAID10 requires even disks"},
        {5, {4096, 4096}, {}, "RAID5 requires at least 3 disks"},
        {4, {4096, 4096}, {}, "RAID4 requires at least 3 disks"},
        {6, {4096, 4096, 4096}, {}, "RAID6 requires at least 4 disks"},
        {3, {4096, 4096}, {}, "mdadm_create unsupported level=3"},
        {1, {2056, 4096}, {}, "disk too small for metadata1.2 idx=0"},
        {1, {4096, 4096}, {{1, 1000}}, "invalid sector size idx=1 ssize=1000"},
        {1, {4096, 4096}, {{1, 4096}}, "sector size mismatch idx=1 ssize=4096 != 512"},
        {1, {4096, 4096}, {{0, 8192}, {1, 8192}}, "unaligned metadata layout idx=0 ssize=8192"},
        {1, {0, 4096}, {}, "invalid disk size idx=0 size=0"},
    };
    for (const refusal& c : cases) {
        SCOPED_TRACE(c.msg);
        const auto m = files(c.blocks);
        for (auto [i, s] : c.sectors) env_->sector_of[std::filesystem::path(m[static_cast<size_t>(i)]).filename().string()] = s;
        env_->calls.clear();
        EXPECT_EQ(create(c.level, 0, m), -1);
        EXPECT_EQ(msg(), c.msg);
        for (const call& k : env_->calls) EXPECT_FALSE(k.write);
    }
    raid_param p;
    p.errp = &err_;
    EXPECT_EQ(mdadm_create(&p), -1);
    EXPECT_EQ(msg(), "invalid mdadm_create param");
    DiskList none({});
    p.disk_list = none.get();
    EXPECT_EQ(mdadm_create(&p), -1);
    EXPECT_EQ(msg(), "Disk count cannot be empty");
}

TEST_F(RaidMd, CreateWritesTheSmallestDataSize) {
    const auto m = files({10000, 12000});
    ASSERT_EQ(create(1, 0, m, 0, 1), 0) << msg();
    RefPeer peer;
    std::string uuid;
    for (int i = 0; i < 2; ++i) {
        const std::string words = peer.ask("sb1 " + m[static_cast<size_t>(i)]);
        SCOPED_TRACE(words);
        EXPECT_NE(words.find("level=1 layout=0 size=7952 chunk=64 raid_disks=2 data_offset=2048 data_size=7952 "
                             "super_offset=8 dev_number=" + std::to_string(i) + " role=" + std::to_string(i) +
                             " max_dev=128 pad3_zero=1"),
                  std::string::npos);
        const std::string u = words.substr(words.find("uuid="));
        if (i == 0) uuid = u;
        EXPECT_EQ(u, uuid);  // one set UUID and one name
    }
    EXPECT_NE(report_.find("\t512\ttdisk md0.img\tOK!\n"), std::string::npos) << report_;
}

// mdadm reads what the library writes: version, level, layout, chunk, role,
// checksum, one UUID and one name per set, and an empty bad-block log.
TEST_F(RaidMd, MdadmExaminesCreatedMembers) {
    if (!text_oracle::tool_available("/usr/sbin/mdadm") && !text_oracle::tool_available("/sbin/mdadm"))
        GTEST_SKIP() << "mdadm is not installed (scripts/install-deps installs it)";
    struct examine_case {
        int level;
        int layout;
        int n;
        const char* raid_level;
        const char* layout_text;  // NULL: no layout line
    };
    const examine_case cases[] = {
        {RAID_LEVEL_JBOD, 0, 2, "linear", nullptr},
        {0, 0, 3, "raid0", nullptr},
        {1, 0, 2, "raid1", nullptr},
        {10, 0, 4, "raid10", "near=2"},
        {4, 0, 3, "raid4", nullptr},
        {5, 0, 3, "raid5", "left-asymmetric"},
        {5, 1, 4, "raid5", "right-asymmetric"},
        {5, 2, 3, "raid5", "left-symmetric"},
        {5, 3, 3, "raid5", "right-symmetric"},
        {6, 0, 4, "raid6", "left-asymmetric"},
        {6, 2, 5, "raid6", "left-symmetric"},
        {6, 3, 4, "raid6", "right-symmetric"},
    };
    for (const examine_case& c : cases) {
        SCOPED_TRACE(c.raid_level + std::string(" ") + (c.layout_text ? c.layout_text : ""));
        const auto m = files(std::vector<uint64_t>(static_cast<size_t>(c.n), 8192));
        ASSERT_EQ(create(c.level, c.layout, m, 128 * 1024), 0) << msg();
        std::string uuid, name;
        for (int i = 0; i < c.n; ++i) {
            std::string out;
            ASSERT_EQ(text_oracle::run_status("mdadm --examine '" + m[static_cast<size_t>(i)] + "' 2>&1", {}, &out), 0)
                << out;
            EXPECT_NE(out.find("Version : 1.2"), std::string::npos) << out;
            EXPECT_NE(out.find(std::string("Raid Level : ") + c.raid_level + "\n"), std::string::npos) << out;
            EXPECT_NE(out.find("Raid Devices : " + std::to_string(c.n)), std::string::npos) << out;
            EXPECT_NE(out.find("- correct"), std::string::npos) << out;
            EXPECT_NE(out.find("Device Role : Active device " + std::to_string(i) + "\n"), std::string::npos) << out;
            EXPECT_NE(out.find("Data Offset : 2048 sectors"), std::string::npos) << out;
            if (c.layout_text) {
                EXPECT_NE(out.find(std::string("Layout : ") + c.layout_text + "\n"), std::string::npos) << out;
            }
            if (c.level != 1 && c.level != RAID_LEVEL_JBOD) {
                EXPECT_NE(out.find("Chunk Size : 128K"), std::string::npos) << out;
            }
            const std::string u = out.substr(out.find("Array UUID : "), 48);
            const std::string nm = out.substr(out.find("Name : "), 20);
            if (i == 0) uuid = u, name = nm;
            EXPECT_EQ(u, uuid);
            EXPECT_EQ(nm, name);
            ASSERT_EQ(text_oracle::run_status("mdadm --examine-badblocks '" + m[static_cast<size_t>(i)] + "' 2>&1", {},
                                              &out),
                      0);
            EXPECT_NE(out.find("Bad-blocks list is empty"), std::string::npos) << out;
        }
    }
}

// The reference's own superblock writer, which the layout tests and the fuzz
// seeds use, against mdadm.
TEST_F(RaidMd, ReferenceSuperblocksPassMdadm) {
    if (!text_oracle::tool_available("/usr/sbin/mdadm") && !text_oracle::tool_available("/sbin/mdadm"))
        GTEST_SKIP() << "mdadm is not installed (scripts/install-deps installs it)";
    RefPeer peer;
    for (const char* meta : {"0.90", "1.0", "1.1", "1.2"}) {
        SCOPED_TRACE(meta);
        ASSERT_EQ(peer.ask("build " + dir_.path().string() + " 6 18 5 4096 65536 " + meta + " 1").substr(0, 3), "ok ");
        std::string out;
        ASSERT_EQ(text_oracle::run_status("mdadm --examine '" + (dir_.path() / "m2.img").string() + "' 2>&1", {}, &out),
                  0)
            << out;
        EXPECT_NE(out.find(std::string("Version : ") + (strcmp(meta, "0.90") == 0 ? "0.90.00" : meta)),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("Raid Level : raid6"), std::string::npos) << out;
        EXPECT_NE(out.find("Layout : left-symmetric-6"), std::string::npos) << out;
        EXPECT_NE(out.find("- correct"), std::string::npos) << out;
    }
}

// Sets written here, opened from their new superblocks, read and written,
// and the members checked against the reference.
TEST_F(RaidMd, CreatedSetsMatchTheReference) {
    struct set_case {
        int level;
        int layout;
        int n;
    };
    RefPeer peer;
    for (const set_case& c : {set_case{5, 0, 3}, set_case{6, 2, 4}, set_case{6, 1, 5}, set_case{10, 0, 4},
                              set_case{0, 0, 3}}) {
        SCOPED_TRACE(c.level);
        TempDir d;
        std::vector<std::string> m;
        for (int i = 0; i < c.n; ++i) {
            const auto p = d.path() / ("m" + std::to_string(i) + ".img");
            write_file(p, "");
            std::filesystem::resize_file(p, (2048 + 4 * 64 + 3) * 512);
            m.push_back(p.string());
        }
        ASSERT_EQ(create(c.level, c.layout, m, 32 * 1024), 0) << msg();
        raid_ctx* set = open(m, RW);
        ASSERT_NE(set, nullptr) << msg();
        const uint64_t member_bytes = 4 * 32768;  // the data size rounded down to the chunk
        EXPECT_EQ(set->member_blocks * 512, member_bytes);
        const std::string image = random_bytes(raid_dev_size(set), 5);
        ASSERT_EQ(raid_dev_pwrite(set, image.data(), image.size(), 0), static_cast<int64_t>(image.size())) << msg();
        raid_close(set);
        write_file(d.path() / "set.img", image);
        const int layout = c.level == 10 ? RAID10_LAYOUT_NEAR2 : c.layout;
        EXPECT_EQ(peer.ask("check " + d.path().string() + " " + std::to_string(c.level) + " " + std::to_string(layout) +
                           " " + std::to_string(c.n) + " 32768 " + std::to_string(member_bytes) + " 1.2c"),
                  "ok");
    }
}

TEST(RaidMdParse, Checksums) {
    std::vector<uint8_t> sb(MD_SB_BYTES, 0);
    store_le<uint32_t>(sb.data(), MD_SB_MAGIC);
    store_le<uint32_t>(sb.data() + 4, 1);
    store_le<uint32_t>(sb.data() + 92, 2);
    store_le<uint32_t>(sb.data() + 220, 3);  // odd count of roles: a last 16-bit word
    store_le<uint16_t>(sb.data() + 256, 0);
    store_le<uint16_t>(sb.data() + 258, 1);
    store_le<uint16_t>(sb.data() + 260, 0xabcd);
    uint64_t sum = 0;
    for (size_t off = 0; off + 4 <= 260; off += 4) sum += load_le<uint32_t>(sb.data() + off);
    sum += 0xabcd;
    const auto want = static_cast<uint32_t>((sum & 0xffffffff) + (sum >> 32));
    EXPECT_EQ(mdadm_sb1_csum(sb.data(), sb.size()), want);
    store_le<uint32_t>(sb.data() + 216, want);
    mdadm_probe_info info;
    ASSERT_EQ(mdadm_parse_sb1(sb.data(), sb.size(), 12, 4096, &info), 0);
    EXPECT_EQ(info.role, 0);
    store_le<uint32_t>(sb.data() + 216, want + 1);
    EXPECT_EQ(mdadm_parse_sb1(sb.data(), sb.size(), 12, 4096, &info), -1);
    EXPECT_EQ(mdadm_parse_sb1(sb.data(), 100, 12, 4096, &info), -1);  // too short for its roles
}

}  // namespace
