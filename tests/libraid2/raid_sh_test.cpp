// The raid command: its result text for shown and created sets, its
// refusals, and its argument handling. Members are files opened through the
// block device layer.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "libblock/block.h"
#include "libconf/conf.h"
#include "libpal/string/str_buf.h"
#include "libpal/string/str_safe.h"
#include "libraid/raid.h"
#include "libraid/raid_support.h"
#include "libraid2/raid_sh.h"
#include "support/log_capture.h"

namespace {

using namespace raid_test;

// Drives raid_cmd over real files: describe() writes the member images and a set.ini naming them,
// run() hands that path to raid_cmd and returns the printed text, and the tests pick out its
// RESULT, DISK_INFO and RAID_INFO sections. Two tests go past run(), to raid_main for the argument
// vector and to kxi_raid_open for the path check. State between calls lives in the files under
// dir_, which is how a set created by one call can be shown by the next.
class RaidCmd : public ::testing::Test {
protected:
    void SetUp() override { bd_init(nullptr); }

    // A description with the given base type, raw option and members (files
    // of blocks blocks made in the directory; "" entries stay as given).
    std::string describe(const std::string& type, const std::string& option, const std::vector<std::string>& names,
                         uint64_t blocks = 8192) {
        std::string text = "[base]\ntype=" + type + "\n\n[raid_conf]\n";
        // An empty option leaves [raid_conf] without type and chunk; create_mdadm gets level and
        // chunk from its params instead.
        if (!option.empty()) text += "type=" + option + "\nchunk=64K\n";
        text += "\n[raid_dlist]\n";
        for (size_t i = 0; i < names.size(); ++i) {
            // A skipped name is still listed below under its index, so the set keeps its member
            // count and the open meets a member that is not there.
            if (names[i] != RAID_MISSING_PATH && names[i].find("absent") == std::string::npos)
                write_file(dir_.path() / names[i], std::string(blocks * RAID_BLOCK, '\0'));
            text += std::to_string(i) + "=" + names[i] + "\n";
        }
        const auto path = dir_.path() / "set.ini";
        // A second describe() in the same test overwrites set.ini and zeroes members of the same
        // name, so a path returned earlier then leads to the new description.
        write_file(path, text);
        return path.string();
    }
    std::string run(const std::string& path, const char* params, const char* mode) {
        str_buf_t* out = str_buf_new();
        raid_cmd(path.c_str(), params, mode, out);
        const char* c = str_buf_cstr(out);
        // Copied before str_buf_free, with null turned into "" because a std::string must not be
        // built from a null pointer.
        std::string text = c ? c : "";
        str_buf_free(out);
        return text;
    }

    TempDir dir_;
};

TEST_F(RaidCmd, ShowsARawSet) {
    const std::string text = run(describe("raid_raw", "raid5_ls", {"a.img", "b.img", "c.img"}), nullptr, "show_info");
    EXPECT_EQ(text.substr(0, 12), "RESULT\n0\tOK\n") << text;
    // Members of 8192 blocks of 512 bytes are 4 MiB each; raid5 spends one of the three on parity,
    // leaving 2 x 4 MiB = 8M. The 128 is the 64K chunk counted in 512-byte blocks.
    EXPECT_NE(text.find("\nRAID_INFO\nraw\traid5_ls\t128\t3\t8M\n"), std::string::npos) << text;
    const size_t at = text.find("\nDISK_INFO\n");
    ASSERT_NE(at, std::string::npos) << text;
    int rows = 0;
    // Starts behind the 11 characters of the heading and steps from newline to newline to the end
    // of the text. DISK_INFO must therefore be the last section and its last row must end in a
    // newline.
    for (size_t p = at + 11; p < text.size(); p = text.find('\n', p) + 1, ++rows)
        EXPECT_EQ(text.substr(text.find('\n', p) - 3, 3), "\tOK") << text;
    EXPECT_EQ(rows, 3);
}

TEST_F(RaidCmd, ShowsWhyAMemberFailed) {
    const std::string text = run(describe("raid_raw", "raid5_ls", {"a.img", "absent.img", "c.img"}), nullptr,
                                 "show_info");
    EXPECT_EQ(text.substr(0, 10), "RESULT\n-1\t") << text;
    const size_t at = text.find("\nDISK_INFO\n");
    ASSERT_NE(at, std::string::npos) << text;
    const std::string rows = text.substr(at + 11);
    const std::string second = rows.substr(rows.find('\n') + 1);
    // The second row is absent.img, as rows follow the order of the member list: size 0, block
    // size 0 and an empty third field.
    EXPECT_EQ(second.substr(0, 5), "0\t0\t\t") << text;
    EXPECT_EQ(text.find("RAID_INFO"), std::string::npos);
}

TEST_F(RaidCmd, CreatesAnMdSetAndShowsIt) {
    const std::string path = describe("raid_mdadm", "", {"a.img", "b.img"});
    const std::string text = run(path, "1.2|raid1|64K", "create_mdadm");
    EXPECT_EQ(text.substr(0, 12), "RESULT\n0\tOK\n") << text;
    EXPECT_NE(text.find("\nDISK_INFO\n4194304\t512\t"), std::string::npos) << text;
    EXPECT_NE(text.find("\tOK!\n"), std::string::npos) << text;
    // A mirror holds one member's worth, not the sum: 4 MiB less the room the 1.2 metadata takes
    // shows as 3M.
    EXPECT_NE(text.find("\nRAID_INFO\nmdadm_1.2\traid1\t128\t2\t3M\n"), std::string::npos) << text;
    // And shown again from the superblocks just written, which mdadm reads.
    EXPECT_NE(run(path, nullptr, "show_info").find("RAID_INFO\nmdadm_1.2\traid1\t128\t2\t3M\n"), std::string::npos);
    // Skipping leaves the test at this point, so the checks that need no mdadm stand above it.
    if (!text_oracle::tool_available("/usr/sbin/mdadm") && !text_oracle::tool_available("/sbin/mdadm"))
        GTEST_SKIP() << "mdadm is not installed (scripts/install-deps installs it)";
    std::string out;
    ASSERT_EQ(text_oracle::run_status("mdadm --examine '" + (dir_.path() / "b.img").string() + "' 2>&1", {}, &out), 0);
    EXPECT_NE(out.find("Raid Level : raid1"), std::string::npos) << out;
    // b.img is entry 1 of the list, and md counts device roles from 0.
    EXPECT_NE(out.find("Device Role : Active device 1"), std::string::npos) << out;
}

TEST_F(RaidCmd, CreateParametersAndModes) {
    const std::string path = describe("raid_mdadm", "", {"a.img", "b.img", "c.img"});
    struct refusal {
        const char* params;
        const char* text;
    };
    // Each row spoils one thing: the metadata version, the number of fields (two, then none), the
    // level, and for raid10 the member count, since the set above has three.
    const refusal cases[] = {
        {"1.1|raid1|64K", "RESULT\n-1\tmdadm 1.2 only support\n"},
        {"raid1|64K", "RESULT\n-1\tneed 3 args\n"},
        {nullptr, "RESULT\n-1\tneed 3 args\n"},
        {"1.2|raid9|64K", "RESULT\n-1\tinvalid raid option: [raid9]\n"},
        {"1.2|raid10|64K", "RESULT\n-1\tRAID10 requires even disks\n"},
    };
    for (const refusal& c : cases) EXPECT_EQ(run(path, c.params, "create_mdadm").substr(0, strlen(c.text)), c.text);
    LogCapture log;
    // An unknown mode prints no RESULT block; the error goes to the log alone.
    EXPECT_EQ(run(path, nullptr, "other"), "");
    EXPECT_TRUE(log.contains("error: invalid mode=[other]")) << log.text();
    const std::string missing = (dir_.path() / "nothing.ini").string();
    EXPECT_EQ(run(missing, nullptr, "show_info"), "RESULT\n-1\tconf_load [" + missing + "] failed");
    // Types are matched by case: ShowsARawSet opens raid_raw, while RAID_RAW is unknown.
    EXPECT_EQ(run(describe("RAID_RAW", "raid1", {"a.img"}), nullptr, "show_info"),
              "RESULT\n-1\tunknown raid type [RAID_RAW]");
}

TEST_F(RaidCmd, MainArguments) {
    // raid_main takes a char**, so the arguments are writable arrays; each vector ends in a null
    // that the count leaves out.
    char prog[] = "raid", h[] = "-h", m[] = "-m", mode[] = "other";
    char* help[] = {prog, h, nullptr};
    EXPECT_EQ(raid_main(2, help), 1);
    char* none[] = {prog, m, mode, nullptr};
    EXPECT_EQ(raid_main(3, none), 1);
    std::string path = describe("raid_raw", "jbod", {"a.img"});
    char* ok[] = {prog, m, mode, path.data(), nullptr};
    // The status is 0 even though "other" is no mode the command knows; here 1 answers help and a
    // missing path.
    EXPECT_EQ(raid_main(4, ok), 0);
}

// Members opened for a caller pass its path rules, with write intent when
// the set opens for writing.
TEST_F(RaidCmd, MembersPassTheCallersPathCheck) {
    const std::string path = describe("raid_raw", "raid1", {"a.img", "b.img"});
    struct seen {
        std::vector<std::string> paths;
        std::vector<os_file_flag_t> flags;
    } s;
    bd_path_check_t check;
    check.arg = &s;
    // Captures nothing, so what it sees travels through arg to s, which must outlive the open. It
    // allows a member by copying the path into use and returning 0, and refuses b.img with -1 and
    // an error.
    check.check = [](void* arg, const char* p, os_file_flag_t f, char* use, os_file_flag_t*, void**, pl_err_t* errp) {
        auto* st = static_cast<seen*>(arg);
        st->paths.push_back(p);
        st->flags.push_back(f);
        if (std::string(p).find("b.img") == std::string::npos) return str_safecopy(use, PL_PATH_MAX, p) == 0 ? 0 : -1;
        PL_ERR_SET(errp, VERR_ACCESS_DENIED, "denied [%s]", p);
        return -1;
    };
    conf_t* conf = conf_load(path.c_str());
    ASSERT_NE(conf, nullptr);
    pl_err_t err = {};
    EXPECT_EQ(kxi_raid_open("raid_raw", conf, path.c_str(), RW | BDEV, nullptr, &err, &check), nullptr);
    EXPECT_EQ(err.eno, VERR_ACCESS_DENIED);
    // Stops before the indexing below if a member was not asked about.
    ASSERT_EQ(s.paths.size(), 2u);
    // The ini says only "a.img": the check sees the name already joined to the ini's directory.
    EXPECT_EQ(s.paths[0], (dir_.path() / "a.img").string());
    EXPECT_TRUE(s.flags[1] & RW);
    conf_free(conf);
}

}  // namespace
