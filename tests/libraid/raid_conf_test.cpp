// RAID descriptions: the type, the raw option and chunk, the member list and
// the directory relative member paths count from; writing descriptions.
#include <gtest/gtest.h>

#include <string>

#include "libconf/conf.h"
#include "libraid/conf.h"
#include "libraid/raid.h"
#include "raid_support.h"

namespace {

using namespace raid_test;

// Each test writes description text to a scratch file, parses it into one raid_param and checks
// the fields or the error text. apply() parses a given text under a given type; SaveAndLoad
// instead lets the library write the file and read it back. Both routes fill the same p_, whose
// errp points at err_, so a failed call's message can be read from err_.
class RaidConf : public ::testing::Test {
protected:
    conf_t* load(const std::string& text) {
        const auto p = dir_.path() / "set.kxi";
        write_file(p, text);
        return conf_load(p.c_str());
    }
    int apply(const std::string& text, const char* type) {
        conf_t* c = load(text);
        // -2 marks text the conf parser itself refused, so it can't be mistaken for the -1 of a
        // rejected description.
        if (!c) return -2;
        const int r = raid_init_type_conf(c, (dir_.path() / "set.kxi").c_str(), type, &p_);
        conf_free(c);
        return r;
    }
    void TearDown() override { raid_free_disk_list(p_.disk_list); }
    std::vector<std::string> list() const {
        std::vector<std::string> out;
        for (char** q = p_.disk_list; q && *q; ++q) out.push_back(*q);
        return out;
    }

    TempDir dir_;
    pl_err_t err_ = {};
    raid_param p_ = [this] {
        raid_param p;
        p.errp = &err_;
        return p;
    }();
};

TEST_F(RaidConf, TypesOptionsAndChunks) {
    // The type is matched by case: the upper-case name is unknown, while raid_raw on the next try
    // is accepted and fails later, on the option it lacks.
    EXPECT_EQ(apply("[base]\ntype=RAID_RAW\n", "RAID_RAW"), -1);
    EXPECT_STREQ(pl_err_msg(&err_), "unknown raid type [RAID_RAW]");
    EXPECT_EQ(apply("[base]\ntype=raid_raw\n", "raid_raw"), -1);
    EXPECT_STREQ(pl_err_msg(&err_), "invalid raid option: []");
    ASSERT_EQ(apply("[raid_conf]\ntype=raid5_la\nchunk=64K\n", "raid_raw"), 0);
    EXPECT_EQ(p_.type, RAID_TYPE_RAW);
    EXPECT_EQ(p_.level, 5);
    EXPECT_EQ(p_.layout, 0);
    EXPECT_EQ(p_.chunk_size / RAID_BLOCK, 128u);
    // No chunk is given, so the default applies: 1024 blocks of 512 bytes, 512 KiB.
    ASSERT_EQ(apply("[raid_conf]\ntype=raid0\n", "raid_raw"), 0);
    EXPECT_EQ(p_.chunk_size / RAID_BLOCK, 1024u);
    ASSERT_EQ(apply("[raid_dlist]\n0=a.img\n", "raid_mdadm"), 0);
    EXPECT_EQ(p_.type, RAID_TYPE_MDADM);
    EXPECT_EQ(p_.work_dir, dir_.path().string());
}

// Entries in the order of their numbers, repeated placeholders kept: each
// stands for its own member position.
TEST_F(RaidConf, MemberListKeepsPositions) {
    // Keys sort as numbers, so 10 comes after 3 and not between 1 and 2. The gap closes up (10
    // becomes the fifth entry) and the non-numeric key name is left out.
    ASSERT_EQ(apply("[raid_conf]\ntype=raid10\n[raid_dlist]\n2=raid://slot/missing\n0=raid://slot/missing\n"
                    "1=b.img\n3=d.img\nname=x\n10=k.img\n",
                    "raid_raw"),
              0);
    EXPECT_EQ(list(), (std::vector<std::string>{RAID_MISSING_PATH, "b.img", RAID_MISSING_PATH, "d.img", "k.img"}));
}

TEST_F(RaidConf, RelativeMembersCountFromTheDescription) {
    write_file(dir_.path() / "disk1.img", std::string(64 * RAID_BLOCK, 'a'));
    ASSERT_EQ(apply("[raid_conf]\ntype=jbod\n[raid_dlist]\n0=disk1.img\n", "raid_raw"), 0);
    EnvScope env;
    p_.ops = kTestOps;
    raid_ctx* set = raid_open(&p_);
    ASSERT_NE(set, nullptr) << pl_err_msg(&err_);
    EXPECT_EQ(env->opened[0], (dir_.path() / "disk1.img").string());
    raid_close(set);
}

TEST_F(RaidConf, SaveAndLoad) {
    const std::string path = (dir_.path() / "new.kxi").string();
    std::string a = (dir_.path() / "a.img").string(), b = "/elsewhere/b.img";
    std::string near = dir_.path().string() + "x/c.img";  // same prefix, another directory
    DiskList dl({a, b, near});
    ASSERT_EQ(raid_save_raw_conf(path.c_str(), "raid0", "128K", dl.get(), &err_), 0) << pl_err_msg(&err_);
    // Saving rewrites the caller's list in place: a path inside the description's directory
    // becomes relative. near shares only the leading characters of that directory, so it must stay
    // absolute.
    EXPECT_STREQ(dl.get()[0], "a.img");
    EXPECT_EQ(dl.get()[2], near);
    ASSERT_EQ(raid_load_conf(path.c_str(), "raid_raw", &p_), 0) << pl_err_msg(&err_);
    EXPECT_EQ(p_.level, 0);
    EXPECT_EQ(p_.chunk_size, 128u * 1024);
    EXPECT_EQ(list(), (std::vector<std::string>{"a.img", b, near}));
    raid_free_disk_list(p_.disk_list);
    // The next load is meant to fail; with the pointer cleared, TearDown can't free the old list a
    // second time.
    p_.disk_list = nullptr;
    EXPECT_EQ(raid_load_conf(path.c_str(), "raid_mdadm", &p_), -1);
    EXPECT_EQ(err_.eno, VERR_INVALID_PARAMETER);
    EXPECT_STREQ(pl_err_msg(&err_), "Unsupported type=[raid_raw]");
    ASSERT_EQ(raid_save_mdadm_conf(path.c_str(), dl.get(), &err_), 0);
    ASSERT_EQ(raid_load_conf(path.c_str(), "raid_mdadm", &p_), 0) << pl_err_msg(&err_);
    EXPECT_EQ(raid_load_conf((dir_.path() / "none.kxi").c_str(), "raid_raw", &p_), -1);
}

}  // namespace
