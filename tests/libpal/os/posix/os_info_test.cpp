// System identity: the uname line and architecture (uname), the distribution
// over fixture release files, and user and group ids (getent).
#include "libpal/os/posix/os_info.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "libpal/os/file_test_util.h"
#include "libpal/os/posix/sys_root_fixture.h"
#include "support/text_oracle.h"

namespace {

using file_test::tool;

// uname prints its fields in a fixed order with one space between them. The sixth field is empty,
// so only its separator remains, and the expected text gains one trailing space.
TEST(OsGetInfo, UnameFieldsThenAnEmptySixth) {
    char buf[1024];
    ASSERT_EQ(os_get_info(buf, sizeof buf), 0);
    EXPECT_EQ(buf, tool("uname -s -n -r -v -m") + " ");
    // A buffer too small takes nothing, and says so.
    char small[8] = "x";
    // The buffer starts as "x", so the empty string read next shows that the failing call wrote a
    // terminator itself.
    EXPECT_EQ(os_get_info(small, sizeof small), -1);
    EXPECT_STREQ(small, "");
    EXPECT_EQ(os_get_info(nullptr, 0), -1);
    // Exactly the line and its terminator is enough.
    char exact[1024];
    ASSERT_LT(strlen(buf) + 1, sizeof exact);
    // The boundary from both sides: strlen + 1 bytes hold the line and its terminator, and one
    // byte less must fail rather than cut the line.
    EXPECT_EQ(os_get_info(exact, strlen(buf) + 1), 0);
    EXPECT_STREQ(exact, buf);
    EXPECT_EQ(os_get_info(exact, strlen(buf)), -1);
}

// Only an "i", one character and "86" become "x86": "ix86" shows that the character need not be a
// digit, while "i6866" and "i68" have the wrong length and pass through. The long name is cut to
// 15 characters, which with the terminator fill the 16 bytes of out.
TEST(OsGetArch, MachineNames) {
    struct Case {
        const char* machine;
        const char* arch;
    } cases[] = {
        {"i686", "x86"}, {"i386", "x86"}, {"i586", "x86"}, {"ix86", "x86"}, {"mips", "mips"},
        {"x86_64", "x86_64"}, {"aarch64", "aarch64"}, {"i6866", "i6866"}, {"i68", "i68"}, {"", ""},
        {"averyveryverylongmachinename", "averyveryverylo"},
    };
    for (const Case& c : cases) {
        char out[16];
        EXPECT_STREQ(os_arch_from_machine(c.machine, out, sizeof out), c.arch) << c.machine;
    }
    char expected[16];
    os_arch_from_machine(tool("uname -m").c_str(), expected, sizeof expected);
    const char* arch = os_get_arch();
    EXPECT_STREQ(arch, expected);
    // This compares pointers, not text: a second call must give the same storage.
    EXPECT_EQ(os_get_arch(), arch);  // kept
}

// The description in lsb-release wins over redhat-release, which serves when the first file is
// absent or has no description. Spaces around key and value go, as do quotes of either kind.
TEST(OsGetDistribution, ReleaseFiles) {
    struct Case {
        const char* lsb;     // NULL: no such file
        const char* redhat;  // NULL: no such file
        const char* name;
    } cases[] = {
        {"DISTRIB_ID=Ubuntu\nDISTRIB_RELEASE=22.04\nDISTRIB_DESCRIPTION=\"Ubuntu 22.04.3 LTS\"\n", nullptr,
         "Ubuntu 22.04.3 LTS"},
        {" DISTRIB_DESCRIPTION =  'OpenWrt 23.05'  ", "Fedora", "OpenWrt 23.05"},
        {"DISTRIB_ID=Ubuntu\n", "  CentOS Linux release 7.9.2009 (Core)\n\n", "CentOS Linux release 7.9.2009 (Core)"},
        {nullptr, "Rocky Linux release 9.2 (Blue Onyx)\n", "Rocky Linux release 9.2 (Blue Onyx)"},
        {nullptr, nullptr, "unkown linux"},
        // Kept to 63 characters.
        {"DISTRIB_DESCRIPTION=" "0123456789012345678901234567890123456789012345678901234567890123456789", nullptr,
         "012345678901234567890123456789012345678901234567890123456789012"},
    };
    for (const Case& c : cases) {
        // A new fixture for each row, so that a file put for one case cannot answer where the next
        // has NULL.
        SysRootFixture root;
        if (c.lsb) root.put("/etc/lsb-release", c.lsb);
        if (c.redhat) root.put("/etc/redhat-release", c.redhat);
        char out[64];
        EXPECT_STREQ(os_read_distribution(out, sizeof out), c.name);
    }
    // The kept value is the system's own.
    char own[64];
    os_read_distribution(own, sizeof own);
    const char* kept = os_get_distribution();
    EXPECT_STREQ(kept, own);
    EXPECT_EQ(os_get_distribution(), kept);
}

TEST(OsGetIdByName, MatchesGetent) {
    struct Db {
        const char* database;
        // A signed 64-bit result keeps -1 for "unknown" apart from every 32-bit id.
        int64_t (*lookup)(const char*);
    } dbs[] = {{"passwd", os_get_uid_by_name}, {"group", os_get_gid_by_name}};
    for (const Db& db : dbs) {
        const auto lines = text_oracle::split_lines(tool(std::string("getent ") + db.database + " | head -20"));
        ASSERT_FALSE(lines.empty()) << db.database;
        for (const std::string& line : lines) {
            // name:password:id:...
            const size_t c1 = line.find(':'), c2 = line.find(':', c1 + 1), c3 = line.find(':', c2 + 1);
            const std::string name = line.substr(0, c1);
            // For "root:x:0:0:" the colons are at 4, 6 and 8, so one character from position 7 is
            // taken: "0".
            const int64_t id = std::stoll(line.substr(c2 + 1, c3 - c2 - 1));
            EXPECT_EQ(db.lookup(name.c_str()), id) << db.database << " " << name;
        }
        // "root:x" is how root's line usually begins, so a lookup that merely compared prefixes
        // would wrongly find it.
        for (const char* unknown : {"no_such_name_kx", "", "root:x"}) EXPECT_EQ(db.lookup(unknown), -1) << unknown;
        EXPECT_EQ(db.lookup(nullptr), -1);
    }
    EXPECT_EQ(os_get_uid_by_name("root"), 0);
    EXPECT_EQ(os_get_gid_by_name("root"), 0);
}

TEST(OsAccountGet, MatchesId) {
    for (const char* user : {"root", "nobody"}) {
        os_account_t a;
        ASSERT_EQ(os_account_get(user, &a), 0) << user;
        EXPECT_EQ(std::to_string(a.uid), tool(std::string("id -u ") + user));
        EXPECT_EQ(std::to_string(a.gid), tool(std::string("id -g ") + user));
        std::string groups;
        // Groups 0 and 4 would give "0 4", the form id -G prints; the comparison therefore checks
        // order as well as membership.
        for (int i = 0; i < a.ngroups; ++i) groups += (i ? " " : "") + std::to_string(a.groups[i]);
        EXPECT_EQ(groups, tool(std::string("id -G ") + user));
        os_account_free(&a);
        EXPECT_EQ(a.groups, nullptr);
    }
    os_account_t a;
    // Cleared first, so that ENOENT can only come from the lookup below.
    errno = 0;
    EXPECT_EQ(os_account_get("no_such_name_kx", &a), -1);
    EXPECT_EQ(errno, ENOENT);
    // The struct was not initialised here, so the null pointer shows that a failed lookup sets it.
    EXPECT_EQ(a.groups, nullptr);
    EXPECT_EQ(os_account_get(nullptr, &a), -1);
}

}  // namespace
