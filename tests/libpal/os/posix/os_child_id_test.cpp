// Children's ids: the range's text, ids taken round the range past the ids
// running processes use (those no claim accounts for named in a warning)
// and the claims others hold, given back for the next child, and who owns
// an id of a range (accounts and groups, and the subordinate ranges that
// user namespaces hand out), checked with real processes under such ids.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "libpal/basic/pl_err.h"
#include "libpal/basic/verr.h"
#include "libpal/os/posix/os_child_id.h"
#include "support/log_capture.h"
#include "support/text_oracle.h"

namespace {

// Ids of the tests' own, away from the default range.
constexpr uint32_t kBase = 1900000000;

// A process that runs under id (uid, gid, no group) until it is ended.
struct id_process {
    pid_t pid = -1;
    explicit id_process(uint32_t id) {
        pid = fork();
        if (pid == 0) {
            if (setgroups(0, nullptr) != 0 || setresgid(id, id, id) != 0 || setresuid(id, id, id) != 0) _exit(1);
            for (;;) pause();
        }
    }
    ~id_process() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    // Waits (up to a minute) until the system shows it under id.
    bool runs_as(uint32_t id) const {
        const std::string want = "\nUid:\t" + std::to_string(id) + "\t";
        for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
             std::chrono::steady_clock::now() < end; usleep(1000))
            if (text_oracle::read_file("/proc/" + std::to_string(pid) + "/status").find(want) != std::string::npos)
                return true;
        return false;
    }
    id_process(const id_process&) = delete;
    id_process& operator=(const id_process&) = delete;
};

std::string name_of(pid_t pid) {
    std::string comm = text_oracle::read_file("/proc/" + std::to_string(pid) + "/comm");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    return comm;
}

class OsChildId : public ::testing::Test {
protected:
    void TearDown() override { os_child_id_set_range(OS_CHILD_ID_FIRST, OS_CHILD_ID_LAST); }
};

TEST_F(OsChildId, RangeTextsAreReadOrRefusedWithTheirFault) {
    const char* const kSyntax = "write its first and its last id, from 1 to 2147483646, as 2000000000-2000065535";
    const struct {
        const char* text;
        uint32_t first, last;  // 0 0: refused
        const char* why;
    } cases[] = {
        {"2000000000-2000065535", 2000000000, 2000065535, ""},
        {" 70000 - 70000 ", 70000, 70000, ""},
        {"1-65534", 1, 65534, ""},
        {"2147483646-2147483646", 2147483646, 2147483646, ""},
        {"", 0, 0, kSyntax},
        {"2000000000", 0, 0, kSyntax},
        {"2000000000-", 0, 0, kSyntax},
        {"a-b", 0, 0, kSyntax},
        {"-5-10", 0, 0, kSyntax},
        {"1 0-20", 0, 0, kSyntax},
        {"1-2147483647", 0, 0, kSyntax},
        {"10-5", 0, 0, "its first id is above its last"},
        {"0-10", 0, 0, "0 is root's id"},
        {"60000-70000", 0, 0, "it holds 65535, the 16-bit -1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        uint32_t first = 1, last = 1;
        char why[256] = "x";
        EXPECT_EQ(c.first ? 0 : -1, os_child_id_parse(c.text, &first, &last, why, sizeof why));
        EXPECT_STREQ(c.why, why);
        if (c.first) {
            EXPECT_EQ(c.first, first);
            EXPECT_EQ(c.last, last);
            EXPECT_EQ(0, os_child_id_set_range(first, last));
        } else {
            EXPECT_EQ(1u, first);
        }
    }
    EXPECT_EQ(-1, os_child_id_set_range(5, 2));
    uint32_t first = 0, last = 0;
    os_child_id_get_range(&first, &last);
    EXPECT_EQ(2147483646u, first);
}

// An id that a running process uses is skipped, and so is one a claim
// holds; with both taken the range has none (-52, the range named); an id
// given back serves the next child. A process of the range that no claim
// accounts for is named once in a warning (its pid and name), however
// often its id is skipped; one a claim accounts for (a child) is not. No
// running process is a user of the range at the start: only accounts and
// groups are.
TEST_F(OsChildId, IdsGoToChildrenThatNoProcessOrClaimHolds) {
    if (geteuid() != 0) GTEST_SKIP() << "ids are taken by the super-user: needs root";
    ASSERT_EQ(0, os_child_id_set_range(kBase, kBase + 1));
    id_process other(kBase);
    ASSERT_TRUE(other.runs_as(kBase));
    const std::string named = "process " + std::to_string(other.pid) + " [" + name_of(other.pid) + "] runs under uid " +
                              std::to_string(kBase) + " of the children's id range " + std::to_string(kBase) + "-" +
                              std::to_string(kBase + 1) + ", which no child's claim holds: that id is skipped";
    LogCapture log;
    pl_err_t err{};
    os_child_id_t a, b;
    ASSERT_EQ(0, os_child_id_take(&a, &err)) << err.emsg;
    EXPECT_EQ(kBase + 1, a.id);
    EXPECT_EQ(1u, log.count(named)) << log.text();
    EXPECT_EQ(-1, os_child_id_take(&b, &err));
    EXPECT_EQ(VERR_TRY_AGAIN, err.eno);
    EXPECT_STREQ("no id of the children's range 1900000000-1900000001 is free: each is held by a child or used by a "
                 "process (child_id_range sets the range)",
                 err.emsg);
    EXPECT_EQ(-1, b.fd);
    std::vector<std::string> users;
    {
        id_process child(kBase + 1);  // the claim's own child
        ASSERT_TRUE(child.runs_as(kBase + 1));
        EXPECT_EQ(-1, os_child_id_take(&b, &err));
        EXPECT_FALSE(log.contains("process " + std::to_string(child.pid) + " [")) << log.text();
        EXPECT_EQ(0, os_child_id_users(kBase, kBase + 1, &users, 8)) << ::testing::PrintToString(users);
    }
    os_child_id_give(&a);
    EXPECT_EQ(-1, a.fd);
    ASSERT_EQ(0, os_child_id_take(&b, &err)) << err.emsg;
    EXPECT_EQ(kBase + 1, b.id);
    os_child_id_give(&b);
    EXPECT_EQ(1u, log.count(named)) << log.text();
    // Without its claim a child is a stray like any other: skipped and
    // named, and still no user of the range.
    id_process stray(kBase + 1);
    ASSERT_TRUE(stray.runs_as(kBase + 1));
    EXPECT_EQ(-1, os_child_id_take(&b, &err));
    EXPECT_EQ(VERR_TRY_AGAIN, err.eno);
    EXPECT_TRUE(log.contains("process " + std::to_string(stray.pid) + " [")) << log.text();
    EXPECT_EQ(0, os_child_id_users(kBase, kBase + 1, &users, 8)) << ::testing::PrintToString(users);
}

// The claim of a holder that ended (its descriptor closed without the
// give-back, as a kill leaves it) is removed by the sweep and its id
// served again; a held claim stays.
TEST_F(OsChildId, ClaimsLeftByEndedHoldersAreSweptAway) {
    if (geteuid() != 0) GTEST_SKIP() << "ids are taken by the super-user: needs root";
    ASSERT_EQ(0, os_child_id_set_range(kBase + 10, kBase + 11));
    pl_err_t err{};
    os_child_id_t held, left;
    ASSERT_EQ(0, os_child_id_take(&held, &err)) << err.emsg;
    ASSERT_EQ(0, os_child_id_take(&left, &err)) << err.emsg;
    const std::string left_claim = std::string(OS_CHILD_ID_DIR) + "/" + std::to_string(left.id);
    const std::string held_claim = std::string(OS_CHILD_ID_DIR) + "/" + std::to_string(held.id);
    close(left.fd);
    EXPECT_EQ(0, access(left_claim.c_str(), F_OK));
    EXPECT_LE(1, os_child_id_sweep());
    EXPECT_NE(0, access(left_claim.c_str(), F_OK));
    EXPECT_EQ(0, access(held_claim.c_str(), F_OK));
    os_child_id_t again;
    ASSERT_EQ(0, os_child_id_take(&again, &err)) << err.emsg;
    EXPECT_EQ(left.id, again.id);
    os_child_id_give(&again);
    os_child_id_give(&held);
    EXPECT_NE(0, access(held_claim.c_str(), F_OK));
}

// Ids go round the range: one given back is the last of the free ones to
// be handed out again, whatever place the round starts from; an id held
// meanwhile is passed over and the round goes on after it.
TEST_F(OsChildId, IdsGoRoundTheRange) {
    if (geteuid() != 0) GTEST_SKIP() << "ids are taken by the super-user: needs root";
    constexpr uint32_t kCount = 4;
    ASSERT_EQ(0, os_child_id_set_range(kBase + 20, kBase + 20 + kCount - 1));
    pl_err_t err{};
    std::vector<uint32_t> order;
    for (uint32_t n = 0; n < 2 * kCount; ++n) {
        os_child_id_t id;
        ASSERT_EQ(0, os_child_id_take(&id, &err)) << err.emsg;
        order.push_back(id.id);
        os_child_id_give(&id);
    }
    for (uint32_t n = 0; n < kCount; ++n) {
        EXPECT_EQ(kBase + 20 + (order[0] - kBase - 20 + n) % kCount, order[n]) << n;
        EXPECT_EQ(order[n], order[n + kCount]) << n;
    }
    // One held across the round: the others go on in turn around it.
    os_child_id_t held;
    ASSERT_EQ(0, os_child_id_take(&held, &err)) << err.emsg;
    EXPECT_EQ(order[0], held.id);
    std::vector<uint32_t> around;
    for (uint32_t n = 0; n < kCount; ++n) {
        os_child_id_t id;
        ASSERT_EQ(0, os_child_id_take(&id, &err)) << err.emsg;
        around.push_back(id.id);
        os_child_id_give(&id);
    }
    EXPECT_EQ((std::vector<uint32_t>{order[1], order[2], order[3], order[1]}), around);
    os_child_id_give(&held);
}

// Accounts and groups whose ids lie in a range use it; the default range
// is free on a host that has no such account.
TEST_F(OsChildId, AccountsAndGroupsOfTheRangeUseIt) {
    const passwd* nobody = getpwuid(65534);
    const group* nogroup = getgrgid(65534);
    if (!nobody || !nogroup) GTEST_SKIP() << "no account or group 65534 here";
    const std::string account = "account [" + std::string(nobody->pw_name) + "] (uid 65534)";
    const std::string group = "group [" + std::string(nogroup->gr_name) + "] (gid 65534)";
    std::vector<std::string> users;
    EXPECT_LE(2, os_child_id_users(65530, 65534, &users, 16));
    EXPECT_NE(users.end(), std::find(users.begin(), users.end(), account));
    EXPECT_NE(users.end(), std::find(users.begin(), users.end(), group));
    users.clear();
    EXPECT_EQ(0, os_child_id_users(OS_CHILD_ID_FIRST, OS_CHILD_ID_LAST, &users, 16))
        << ::testing::PrintToString(users);
}

// The subordinate ranges of user namespaces whose ids meet a range are
// named with their owners, uids and gids each from its own file; lines
// that are no range, or hold no ids, are skipped with a warning naming the
// file and the line; a missing file holds none; one that cannot be read is
// said.
TEST_F(OsChildId, SubordinateRangesThatMeetTheRangeAreNamed) {
    text_oracle::TempDir dir;
    const std::string subuid = (dir.path() / "subuid").string();
    const std::string subgid = (dir.path() / "subgid").string();
    text_oracle::write_file(subuid,
                            "# the owners of ranges\n"
                            "alice:100000:65536\n"
                            "bob:1899999000:1001\n"     // ends at the range's first id
                            "\n"
                            "carol:1900000001:5\n"
                            "dave:1900000002\n"         // no count
                            "erin:x:65536\n"            // no first id
                            ":1900000000:1\n"           // no owner
                            "frank:1900000000:0\n"      // no ids
                            "grace:1900000000:1:9\n"    // a field more, which the tools do not read
                            "1001:1899999999:1\n");     // an owner by its uid, ending below the range
    text_oracle::write_file(subgid, "alice:1900000001:65536\n");
    os_child_id_set_sub_files(subuid.c_str(), subgid.c_str());
    struct Restore {
        ~Restore() { os_child_id_set_sub_files(nullptr, nullptr); }
    } restore;
    LogCapture log;
    std::vector<std::string> out;
    EXPECT_EQ(4, os_child_id_subordinates(kBase, kBase + 1, &out, 8)) << ::testing::PrintToString(out);
    EXPECT_EQ((std::vector<std::string>{subuid + " gives [bob] the uids 1899999000-1900000000",
                                        subuid + " gives [carol] the uids 1900000001-1900000005",
                                        subuid + " gives [grace] the uids 1900000000-1900000000",
                                        subgid + " gives [alice] the gids 1900000001-1900065536"}),
              out);
    for (const char* bad : {"dave:1900000002", "erin:x:65536", ":1900000000:1"})
        EXPECT_TRUE(log.contains("[" + std::string(bad) + "] is no subordinate range (owner:first:count), skipped"))
            << bad << "\n" << log.text();
    EXPECT_TRUE(log.contains(subuid + " (line 6): [dave:1900000002]")) << log.text();
    EXPECT_TRUE(log.contains(subuid + " (line 9): [frank:1900000000:0] holds no ids")) << log.text();
    // At most max texts, all counted; a range none meets.
    out.clear();
    EXPECT_EQ(4, os_child_id_subordinates(kBase, kBase + 1, &out, 1));
    EXPECT_EQ(1u, out.size());
    out.clear();
    EXPECT_EQ(0, os_child_id_subordinates(kBase + 100000, kBase + 100001, &out, 8))
        << ::testing::PrintToString(out);
    // Missing files hold no ranges; a folder in a file's place is said.
    os_child_id_set_sub_files((dir.path() / "none").c_str(), (dir.path() / "none2").c_str());
    EXPECT_EQ(0, os_child_id_subordinates(kBase, kBase + 1, &out, 8));
    os_child_id_set_sub_files(dir.path().c_str(), nullptr);
    EXPECT_EQ(-1, os_child_id_subordinates(kBase, kBase + 1, &out, 8));
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(dir.path().string() + ": Is a directory", out.back());
}

// One line of a subordinate uid file (the owner nobody, who has an account
// everywhere): the uids it gives when it meets kBase-kBase+1, else NULL; a
// line that is skipped says why.
struct SubLine {
    const char* text;
    const char* uids;
    const char* skipped;  // the warning's words after the line, or NULL
};

constexpr const char* kNoRange = "is no subordinate range (owner:first:count), skipped";
constexpr const char* kNoIds = "holds no ids (first + count - 1 comes before first), skipped";

// Numbers as the shadow tools read them (strtoul, base 0, the whole field):
// a sign, hexadecimal, octal, more than ten digits, blanks before a number,
// fields after the third; a range's last id first + count - 1 modulo 2^64.
const SubLine kSubLines[] = {
    {"nobody:1900000000:2", "1900000000-1900000001", nullptr},
    {"nobody:+1900000000:1", "1900000000-1900000000", nullptr},
    {"nobody:0x713fb300:0x10", "1900000000-1900000015", nullptr},
    {"nobody:1899999999:0X2", "1899999999-1900000000", nullptr},
    {"nobody:016117731400:1", "1900000000-1900000000", nullptr},
    {"nobody:100000:99999999999", "100000-100000099998", nullptr},
    {"nobody:1899999999:00000000000000000003", "1899999999-1900000001", nullptr},
    {"nobody: \t1900000001:1", "1900000001-1900000001", nullptr},
    {"nobody:1900000000:1:9", "1900000000-1900000000", nullptr},
    {"nobody:1900000001:1:", "1900000001-1900000001", nullptr},
    {"nobody:0:0", "0-18446744073709551615", nullptr},  // a count of 0 from 0: every id
    {"nobody:1:-1", "1-18446744073709551615", nullptr},
    {"nobody:1900000002:5", nullptr, nullptr},           // apart from the range
    {"nobody:-0x10:5", nullptr, nullptr},                // 2^64 - 16 on
    {"nobody:-1:10", nullptr, kNoIds},                   // wraps past 2^64
    {"nobody:1900000000:0", nullptr, kNoIds},
    {"nobody:2:-1", nullptr, kNoIds},
    {"nobody:1900000000 :1", nullptr, kNoRange},         // a blank after a number
    {"nobody:08:1", nullptr, kNoRange},                  // no octal digit
    {"nobody:1.9e9:1", nullptr, kNoRange},
    {"nobody:1900000000:18446744073709551616", nullptr, kNoRange},  // past 2^64 - 1
    {"nobody:1900000000:- 1", nullptr, kNoRange},
    {"nobody:1900000000", nullptr, kNoRange},
    {"nobody::1", nullptr, kNoRange},
    {"nobody:1900000000:", nullptr, kNoRange},
};

TEST_F(OsChildId, SubordinateLinesAreReadAsTheShadowToolsReadThem) {
    text_oracle::TempDir dir;
    const std::string subuid = (dir.path() / "subuid").string();
    os_child_id_set_sub_files(subuid.c_str(), (dir.path() / "none").c_str());
    struct Restore {
        ~Restore() { os_child_id_set_sub_files(nullptr, nullptr); }
    } restore;
    for (const SubLine& l : kSubLines) {
        SCOPED_TRACE(l.text);
        text_oracle::write_file(subuid, std::string("# ranges\n") + l.text + "\n");
        LogCapture log;
        std::vector<std::string> out;
        EXPECT_EQ(l.uids ? 1 : 0, os_child_id_subordinates(kBase, kBase + 1, &out, 8));
        if (l.uids) {
            EXPECT_EQ((std::vector<std::string>{subuid + " gives [nobody] the uids " + l.uids}), out);
        }
        if (l.skipped) {
            EXPECT_TRUE(log.contains(subuid + " (line 2): [" + l.text + "] " + l.skipped)) << log.text();
        } else {
            EXPECT_FALSE(log.contains("skipped")) << log.text();
        }
    }
}

// Which of the uids newuidmap (the shadow tool, setuid root) lets nobody
// map into a user namespace of its own with the line as /etc/subuid (bound
// over it in a mount namespace of the test's): one character each, '1'
// granted or '0' refused; empty when it cannot be asked here.
std::string newuidmap_grants(const std::string& script, const std::string& file, const std::string& line,
                             const std::vector<uint32_t>& uids) {
    text_oracle::write_file(file, line + "\n");
    std::string cmd = "sh '" + script + "' '" + file + "'";
    for (uint32_t uid : uids) cmd += " " + std::to_string(uid);
    std::string out;
    return text_oracle::run_status(cmd, {}, &out) == 0 && out.size() == uids.size() ? out : "";
}

// The tool that hands the ranges out is the judge: for each line, nobody
// may map an id of kBase-kBase+1 exactly when the line is read as meeting
// that range.
TEST_F(OsChildId, SubordinateLinesMeetTheRangeAsNewuidmapGrantsIt) {
    if (geteuid() != 0) GTEST_SKIP() << "binding a file over /etc/subuid needs root";
    for (const char* tool : {"/usr/bin/newuidmap", "/usr/bin/unshare", "/usr/bin/setpriv"})
        if (!text_oracle::tool_available(tool)) GTEST_SKIP() << tool << " is not installed (uidmap, util-linux)";
    text_oracle::TempDir dir;
    const std::string script = (dir.path() / "grants.sh").string();
    // The file ($1) over /etc/subuid; for each uid after it, nobody's
    // process in a user namespace of its own (waited for by its namespace
    // link), then nobody's newuidmap for that uid: 1 when it maps it, 0
    // when it refuses; status 2 when it cannot be asked.
    text_oracle::write_file(script, R"sh(
unshare -m sh -c '
mount --make-rprivate / 2>/dev/null && mount --bind "$0" /etc/subuid || exit 2
as_nobody="setpriv --reuid=65534 --regid=65534 --clear-groups"
own=$(readlink /proc/self/ns/user)
for uid in "$@"; do
    $as_nobody unshare -U sleep 60 &
    p=$!
    n=0
    while [ "$(readlink /proc/$p/ns/user)" = "$own" ]; do
        n=$((n + 1))
        if [ $n -gt 3000 ] || ! kill -0 $p 2>/dev/null; then kill $p 2>/dev/null; exit 2; fi
        sleep 0.01
    done
    $as_nobody newuidmap $p 0 "$uid" 1 >/dev/null 2>&1
    r=$?
    kill $p
    wait $p 2>/dev/null
    [ $r -le 1 ] || exit 2
    printf "%d" $((1 - r))
done' "$@"
)sh");
    const std::string file = (dir.path() / "subuid").string();
    if (newuidmap_grants(script, file, "nobody:" + std::to_string(kBase) + ":1", {kBase, kBase + 1}) != "10")
        GTEST_SKIP() << "newuidmap cannot be asked here (no mount or user namespace for nobody)";
    os_child_id_set_sub_files(file.c_str(), (dir.path() / "none").c_str());
    struct Restore {
        ~Restore() { os_child_id_set_sub_files(nullptr, nullptr); }
    } restore;
    for (const SubLine& l : kSubLines) {
        SCOPED_TRACE(l.text);
        const std::string granted = newuidmap_grants(script, file, l.text, {kBase, kBase + 1});
        ASSERT_EQ(granted.size(), 2u) << "newuidmap could not be asked";
        std::vector<std::string> out;
        EXPECT_EQ(granted != "00", os_child_id_subordinates(kBase, kBase + 1, &out, 8) == 1)
            << "newuidmap maps " << kBase << " and " << kBase + 1 << ": " << granted;
    }
}

}  // namespace
