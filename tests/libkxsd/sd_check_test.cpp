// Rights, path rules, the loopback test of client addresses and the
// transfer-rate limiter on an injected clock; nested opens of the block
// layer under a session's rules through a stub driver.
#include "libkxsd/sd_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "libblock/bd_ioctl.h"
#include "libblock/block.h"
#include "libblock/c_seek.h"
#include "libkxsd/sd_comm.h"
#include "libkxsd/sd_conf.h"
#include "libkxsd/sd_ctx.h"
#include "libkxsd/sd_vfile.h"
#include "libnet/net_sock.h"
#include "libpal/basic/os_time.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/verr.h"
#include "libpal/string/str_url.h"
#include "liblog/liblog.h"
#include "libkxsd/pool_session.h"
#include "support/text_oracle.h"

namespace {

using text_oracle::write_file;

// A logged-in session whose rights record lives in the fixture. The session holds a pointer to it,
// so a test changes a field of rights_ and the next check sees it. With rules left null the user
// has no rules.
class CheckTest : public PoolSessionTest {
protected:
    void SetUp() override {
        PoolSessionTest::SetUp();
        // Must come after the base SetUp, which allocates ctx_.
        ctx_->rights = &rights_;
    }
    void TearDown() override {
        // The fixture owns whatever rule set a test leaves in rights_.rules. Tests that set none
        // leave it null, and the free takes that too.
        rule_set_free(rights_.rules);
        PoolSessionTest::TearDown();
    }

    // Zeroed, so write, shell and device list rights are off and both rates are 0 (no limit) until
    // a test sets them.
    sd_rights rights_{};
};

TEST_F(CheckTest, RuleSetSortsItemsIntoFileAndDirectoryLists) {
    // Commas separate items, blanks around an item are trimmed and empty items are dropped. A
    // trailing slash or backslash makes an item a directory rule; "|" stays inside one item as
    // alternatives of the same rule.
    rule_set* r = rule_set_new(" \\srv\\ , /data//, *.TXT|*.md ,, /, *.TXT", "*.key, /srv/tmp/");
    ASSERT_NE(r, nullptr);
    char* dump = rule_set_dump(r, "u");
    ASSERT_NE(dump, nullptr);
    EXPECT_STREQ(dump,
                 "[u_file_include_rule]\n0=[*.TXT|*.md]\n1=[*.TXT]\n\n"
                 "[u_file_exclude_rule]\n0=[*.key]\n\n"
                 "[u_dir_include_rule]\n0=[/srv]\n1=[/data]\n2=[]\n\n"
                 "[u_dir_exclude_rule]\n0=[/srv/tmp]\n\n");
    // Files and directories have an include and an exclude list with items here, and both report
    // 3.
    EXPECT_EQ(r->file.flags, 3u);
    EXPECT_EQ(r->dir.flags, 3u);
    os_free(dump);
    rule_set_free(r);
    EXPECT_EQ(rule_set_dump(nullptr, "u"), nullptr);
}

// The decisions of the views, on paths below a temporary root that hold no
// links (so their real form is the text itself).
TEST_F(CheckTest, RuleDecisionsAndTheWriteCheck) {
    // In allow and deny a '$' stands for the temporary root, while path is always put below it.
    // The decision therefore runs on real absolute paths.
    struct Case {
        const char* allow;
        const char* deny;
        const char* path;  // below the root
        // 3 marks the rows that ask to write, 1 those that do not: with 1, neither readonly nor a
        // missing write_enable matters.
        int flags;
        bool readonly;
        bool write_enable;
        int eno;  // 0 allowed
        const char* msg;
    };
    const char* kRule = "Permission denied (blocked by rule)";
    const char* kConfig = "Permission denied (blocked by config): write_enable=1 is not set for this user";
    const std::string R = root();
    // A deny match wins over an allow match: /srv/a.tmp lies in the allowed /srv/ but meets *.tmp.
    // A directory rule ends at a path component, so /data/ covers /data itself and /data/x/y but
    // not /database/x. Paths that climb out of /data with ".." are refused. A rule refusal gives
    // -10, a refusal for lack of write access -113.
    const std::vector<Case> cases = {
        {"$/srv/*", "", "/srv/a", 1, false, true, 0, ""},
        {"$/srv/*", "", "/etc/passwd", 1, false, true, -10, kRule},
        {"", "*.key", "/srv/x.key", 1, false, true, -10, kRule},
        {"", "*.key", "/srv/X.KEY", 1, false, true, -10, kRule},
        {"", "*.key", "/srv/x.txt", 1, false, true, 0, ""},
        {"$/srv/", "*.tmp", "/srv/a.tmp", 1, false, true, -10, kRule},
        {"$/srv/", "*.tmp", "/srv/a.txt", 1, false, true, 0, ""},
        {"$/srv/", "*.tmp", "/opt/a.txt", 1, false, true, -10, kRule},
        {"$/data/", "", "/data", 1, false, true, 0, ""},
        {"$/data/", "", "/data/x/y", 1, false, true, 0, ""},
        // Allow rules compare with case, deny rules without.
        {"$/data/", "", "/DATA/x", 1, false, true, -10, kRule},
        {"$/data/", "", "/Data", 1, false, true, -10, kRule},
        {"$/srv/*.txt", "", "/srv/a.TXT", 1, false, true, -10, kRule},
        {"$/srv/*.txt", "", "/SRV/a.txt", 1, false, true, -10, kRule},
        {"$/srv/*.txt|$/srv/*.TXT", "", "/srv/a.TXT", 1, false, true, 0, ""},
        {"$/data/", "$/data/secret/", "/data/SECRET/k", 1, false, true, -10, kRule},
        {"$/data/", "*.KEY", "/data/x.key", 1, false, true, -10, kRule},
        {"$/data/", "", "/database/x", 1, false, true, -10, kRule},
        {"$/data/", "$/data/secret/", "/data/secret/k", 1, false, true, -10, kRule},
        {"/", "", "/anything/at/all", 1, false, true, 0, ""},
        {"$/data/", "", "/data/../etc/x", 1, false, true, -10, kRule},
        {"$/data/", "", "/data/new/../../etc/x", 1, false, true, -10, kRule},
        {"$/data/", "", "/data/x", 3, false, true, 0, ""},
        {"$/data/", "", "/data/x", 3, false, false, -113, kConfig},
        {"$/data/", "", "/data/x", 3, true, true, -113, "kxsd config is in read-only mode"},
        {"$/data/", "", "/data/x", 1, true, false, 0, ""},
        {"", "", "/etc/passwd", 1, false, true, 0, ""},
    };
    // The search starts at the front again after each replacement, so it ends only because the
    // root itself holds no '$'.
    auto expand = [&](std::string s) {
        for (size_t at; (at = s.find('$')) != std::string::npos;) s.replace(at, 1, R);
        return s;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.allow) + " | " + c.deny + " | " + c.path);
        // The previous row's set is freed before its pointer is overwritten; TearDown frees the
        // last one.
        rule_set_free(rights_.rules);
        rights_.rules = rule_set_new(expand(c.allow).c_str(), expand(c.deny).c_str());
        rights_.write_enable = c.write_enable;
        conf_.readonly = c.readonly;
        std::string path = R + c.path;
        pl_err_t err{};
        // The answer is 1 for allowed and 0 for refused, and the reason is in err, which starts
        // zeroed for each row so that nothing carries over.
        EXPECT_EQ(check_rule_allowed_2(ctx_, path.data(), c.flags, &err), c.eno == 0 ? 1 : 0);
        EXPECT_EQ(err.eno, c.eno);
        EXPECT_EQ(std::string(err.eno ? err.emsg : ""), c.msg);
    }
}

// Real forms: existing paths as realpath(3) gives them; a link itself keeps
// its own name under its parent's real form; the missing rest as written.
TEST_F(CheckTest, RealPaths) {
    const std::string R = root();
    mkdir((R + "/d").c_str(), 0700);
    // The links: d/etc leads out to /etc, d/up to the root (".." is taken from d, where the link
    // lies), d/up2 passes through d/up twice and ends at the root as well, and d/loop points at
    // itself.
    ASSERT_EQ(symlink("/etc", (R + "/d/etc").c_str()), 0);
    ASSERT_EQ(symlink("..", (R + "/d/up").c_str()), 0);
    ASSERT_EQ(symlink((R + "/d/up/d/up").c_str(), (R + "/d/up2").c_str()), 0);
    ASSERT_EQ(symlink("loop", (R + "/d/loop").c_str()), 0);
    char real_etc[4096], real_root[4096];
    // /etc and the temporary directory may be links on the host, so the expected texts are built
    // from their real forms.
    ASSERT_NE(realpath("/etc", real_etc), nullptr);
    ASSERT_NE(realpath(R.c_str(), real_root), nullptr);
    const std::string E = real_etc, T = real_root;
    struct Case {
        std::string path;
        // 1 leaves a link in the last component unresolved, even with a slash after it; links
        // before it are still followed.
        int link_itself;
        int ret;
        std::string want;
    };
    // Components are resolved from left to right, links before "..": in d/etc/../d the ".." leaves
    // the real /etc, which gives /d and not the d below the root. Missing names may follow the
    // last existing directory, as in etc/new/file, but a ".." after a missing name fails, since
    // what it would leave is unknown. A loop fails too, and ".." at the top stays at "/".
    const std::vector<Case> cases = {
        {R + "/d/etc/hostname", 0, 0, E + "/hostname"},
        {R + "/d/etc", 1, 0, T + "/d/etc"},
        {R + "/d/etc/", 1, 0, T + "/d/etc"},
        {R + "/d/up/d/./etc/new/file", 0, 0, E + "/new/file"},
        {R + "/d/up2/x", 0, 0, T + "/x"},
        {R + "/d/etc/../d", 0, 0, "/d"},  // ".." of the real /etc
        {R + "/d/new/../x", 0, -1, ""},
        {R + "/d/loop/x", 0, -1, ""},
        {"/", 0, 0, "/"},
        {"/..", 0, 0, "/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        char out[4096] = "";
        EXPECT_EQ(sd_path_real(c.path.c_str(), c.link_itself, out, sizeof out), c.ret);
        if (c.ret == 0) {
            EXPECT_EQ(std::string(out), c.want);
        }
    }
    // The 13 characters of /etc/hostname do not fit in 8 bytes; the call must fail and not hand
    // back a shortened path, which would name another file.
    char tiny[8];
    EXPECT_EQ(sd_path_real("/etc/hostname", 0, tiny, sizeof tiny), -1);
}

// A request's trace line: what the client caused (a refusal, a wrong
// handle, a missing path) is a warning at most, what went wrong in the
// daemon an error; quiet path codes stay verbose unless tracing, and so
// does a refusal for memory, which its answer's own warning line names.
TEST_F(CheckTest, TraceLevelsTellTheClientsFaultsFromTheDaemons) {
    // Tracing raises a success from verbose to debug and a missing path from verbose to a warning.
    // It never lowers a line: a refusal is a warning and a daemon error an error with or without
    // it.
    struct {
        int tracing;
        int code;
        // Selects srv_trace_level_path, for which a missing file is an ordinary answer.
        bool path;
        int want;
    } cases[] = {
        {0, VERR_PERMISSION_DENIED, false, LOG_WARN}, {0, VERR_WRITE_PROTECT, false, LOG_WARN},
        {0, VERR_INVALID_HANDLE, false, LOG_WARN},    {0, VERR_INVALID_PARAMETER, false, LOG_WARN},
        {1, VERR_PERMISSION_DENIED, false, LOG_WARN}, {0, VERR_NO_MEMORY, false, LOG_VERB},
        {0, VERR_DEV_IO_ERROR, false, LOG_ERR},       {1, VERR_GENERAL, false, LOG_ERR},
        {0, 0, false, LOG_VERB},                      {1, 0, false, LOG_DBG},
        {0, VERR_FILE_NOT_FOUND, true, LOG_VERB},     {1, VERR_FILE_NOT_FOUND, true, LOG_WARN},
        {0, VERR_PERMISSION_DENIED, true, LOG_WARN},  {0, VERR_DISK_FULL, true, LOG_ERR},
    };
    for (const auto& c : cases) {
        conf_.trace_file_access_enable = c.tracing;
        char tt[32];
        const uint64_t now = os_time_ms();
        const int got = c.path ? srv_trace_level_path(ctx_, c.code, now, tt, sizeof tt)
                               : srv_trace_level(ctx_, c.code, now, tt, sizeof tt);
        EXPECT_EQ(got, c.want) << "tracing=" << c.tracing << " code=" << c.code << " path=" << c.path;
    }
    conf_.trace_file_access_enable = 0;
    // Without a failure the code is 0, whatever the error record holds.
    EXPECT_EQ(srv_fail_code(false, &ctx_->err), 0);
    pl_err_clear(&ctx_->err);
    // A failure that recorded no code still gets one, so it cannot be taken for a success.
    EXPECT_EQ(srv_fail_code(true, &ctx_->err), VERR_GENERAL);
    PL_ERR_SET(&ctx_->err, VERR_PERMISSION_DENIED, "refused");
    EXPECT_EQ(srv_fail_code(true, &ctx_->err), VERR_PERMISSION_DENIED);
}

TEST_F(CheckTest, DeviceListAndShellFollowTheirFlags) {
    // The refusing round comes first, so the allowing round starts with an error already in
    // ctx_->err.
    for (int on : {0, 1}) {
        rights_.lsblk_enable = static_cast<uint8_t>(on);
        rights_.shell_enable = static_cast<uint8_t>(on);
        // A refusal names the key that would allow it.
        EXPECT_EQ(check_lsblk_allowed(ctx_), on);
        // In the second round this also shows that a passed check leaves no error behind, as the
        // shell refusal of the first round had set one.
        EXPECT_EQ(ctx_->err.eno, on ? 0 : -10);
        EXPECT_EQ(std::string(on ? "" : ctx_->err.emsg),
                  on ? "" : "Permission denied (blocked by config): lsblk_enable=1 is not set for this user");
        EXPECT_EQ(check_shell_allowed(ctx_), on);
        EXPECT_EQ(std::string(on ? "" : ctx_->err.emsg),
                  on ? "" : "Permission denied (blocked by config): shell_enable=1 is not set for this user");
    }
    // For these checks missing rights mean refusal, unlike the mode and attribute checks below,
    // which let a session without rights pass.
    ctx_->rights = nullptr;  // not logged in
    EXPECT_EQ(check_write_allowed(ctx_), 0);
    EXPECT_EQ(check_shell_allowed(ctx_), 0);
}

// What a user with rules makes and sets; a user without rules keeps all.
TEST_F(CheckTest, ModesAndAttributeNamesOfUsersWithRules) {
    // made is the type of the file being created, or 0 when nothing is created and a mode is just
    // set.
    struct mode_case {
        uint32_t made, mode;
        int ok;
        uint32_t use;  // the mode to use (with rules)
    };
    // On creation the set-id and sticky bits are dropped quietly: 06755 becomes 0755, and 03775
    // for a directory 0775. A mode that is only set is refused for the same bits, so 0755 passes
    // and 04755 does not. Devices, pipes and sockets are refused whatever their permission bits; a
    // file type inside the mode is kept.
    constexpr mode_case kModes[] = {
        {S_IFREG, 06755, 1, 0755},          {S_IFREG, 07777, 1, 0777},
        {S_IFDIR, 03775, 1, 0775},          {S_IFREG, 0x400000 | 0644, 1, 0644},  // bits beyond the mode
        {S_IFREG, S_IFREG | 04644, 1, S_IFREG | 0644},
        {S_IFCHR, S_IFCHR | 0600, 0, 0},    {S_IFBLK, S_IFBLK | 0600, 0, 0},
        {S_IFIFO, 0644, 0, 0},              {S_IFSOCK, S_IFSOCK | 0644, 0, 0},
        {0, 0755, 1, 0755},                 {0, 04755, 0, 0},
        {0, 02755, 0, 0},                   {0, 01777, 0, 0},
    };
    // Names must start with "user." in lower case; nothing is needed after the dot.
    constexpr struct {
        const char* name;
        int ok;
    } kNames[] = {{"user.x", 1}, {"user.", 1}, {"security.capability", 0}, {"trusted.x", 0},
                  {"system.posix_acl_access", 0}, {"User.x", 0}, {"", 0}, {"usr.x", 0}};
    rights_.rules = rule_set_new("/", "");
    for (const bool rules : {true, false}) {
        ctx_->rights = rules ? &rights_ : nullptr;
        for (const mode_case& c : kModes) {
            SCOPED_TRACE(testing::Message() << rules << " made " << std::oct << c.made << " mode " << c.mode);
            uint32_t mode = c.mode;
            pl_err_t err{};
            EXPECT_EQ(sd_mode_allowed(ctx_, c.made, &mode, &err), rules ? c.ok : 1);
            // The mode is rewritten only when a user with rules is allowed; a refusal leaves the
            // caller's value as it was.
            EXPECT_EQ(mode, !rules ? c.mode : c.ok ? c.use : c.mode);
            EXPECT_EQ(err.eno, rules && !c.ok ? -10 : 0);
            EXPECT_EQ(std::string(err.eno ? err.emsg : ""),
                      rules && !c.ok ? "Permission denied (blocked by rule)" : "");
        }
        for (const auto& n : kNames) {
            SCOPED_TRACE(testing::Message() << rules << " " << n.name);
            pl_err_t err{};
            EXPECT_EQ(sd_xattr_allowed(ctx_, n.name, &err), rules ? n.ok : 1);
            EXPECT_EQ(err.eno, rules && !n.ok ? -10 : 0);
            // As the attribute of a name list; the path alone and other kinds pass.
            std::string list = std::string("/p") + '\0' + "X" + '\0' + n.name + '\0' + '\0';
            // The list is path, kind and name, each ended by a NUL, with one more NUL at the end.
            // For the empty name this is the same as an "X" without a name, which is refused. The
            // error argument may be null.
            EXPECT_EQ(sd_name_list_allowed(ctx_, list.c_str(), nullptr), rules ? n.ok : 1);
        }
        // The kind starts at offset 3, after "/p" and its NUL. For the path alone that offset
        // holds the closing NUL and reads as an empty text.
        for (const char* list : {"/p\0\0", "/p\0X\0\0", "/p\0S\0stream\0\0"}) {
            const int want = !rules || strcmp(list + 3, "X") != 0 ? 1 : 0;  // "X" without a name
            EXPECT_EQ(sd_name_list_allowed(ctx_, list, nullptr), want) << list + 3;
        }
    }
}

// A write of a user with rules leaves what the kernel leaves an
// unprivileged writer; the opens that write into a file say so.
TEST_F(CheckTest, WritesOfUsersWithRulesDropSetIdBits) {
    // Set-uid always goes from a regular file. Set-gid goes only if the group may execute: 06755
    // becomes 0755, but 06745 keeps it and becomes 02745. The sticky bit stays, and directories
    // and devices are not touched.
    constexpr struct {
        uint32_t mode, left;  // 0: unchanged
    } kModes[] = {
        {S_IFREG | 04755, S_IFREG | 0755},  {S_IFREG | 02755, S_IFREG | 0755},
        {S_IFREG | 06755, S_IFREG | 0755},  {S_IFREG | 06745, S_IFREG | 02745},  // group may not execute
        {S_IFREG | 04700, S_IFREG | 0700},  {S_IFREG | 02745, 0},
        {S_IFREG | 01755, 0},               {S_IFREG | 0755, 0},
        {S_IFDIR | 06755, 0},               {S_IFCHR | 04755, 0},
    };
    rights_.rules = rule_set_new("/", "");
    for (const bool rules : {true, false}) {
        ctx_->rights = rules ? &rights_ : nullptr;
        for (const auto& c : kModes) {
            SCOPED_TRACE(testing::Message() << rules << " mode " << std::oct << c.mode);
            uint32_t mode = c.mode;
            // 1 tells the caller that the mode changed and has to be stored; 0 leaves mode as
            // passed.
            EXPECT_EQ(sd_write_mode(ctx_, &mode), rules && c.left ? 1 : 0);
            EXPECT_EQ(mode, rules && c.left ? c.left : c.mode);
        }
    }
    // Truncation counts as writing content even in a read-only open, while creating a file alone
    // does not. RO set together with RW wins, so that open does not count.
    constexpr struct {
        os_file_flag_t flags;
        bool content;
    } kOpens[] = {
        {RO, false},     {RO | CREAT, false}, {RO | TRUNC, true}, {WO, true},  {RW, true},
        {RW | RO, false}, {CREAT, false},     {WO | APPEND, true}, {TRUNC, true}, {RO | BDEV, false},
    };
    for (const auto& o : kOpens)
        EXPECT_EQ((check_open_flags(o.flags) & SD_CHECK_CONTENT) != 0, o.content) << std::hex << o.flags;
    // The same question for Windows-style opens: write access counts, and so do the dispositions
    // that empty an existing file, even with read access. OPEN_ALWAYS keeps what is there and does
    // not.
    constexpr uint32_t kRead = 0x80000000u, kWrite = 0x40000000u;
    constexpr struct {
        uint32_t access, disposition;
        bool content;
    } kWopens[] = {
        {kRead, OS_NT_OPEN_EXISTING, false},  {kWrite, OS_NT_OPEN_EXISTING, true},
        {kRead, OS_NT_TRUNCATE_EXISTING, true}, {kRead, OS_NT_CREATE_ALWAYS, true},
        {kRead, OS_NT_OPEN_ALWAYS, false},    {0x10000u, OS_NT_OPEN_EXISTING, false},  // delete access alone
    };
    for (const auto& w : kWopens)
        EXPECT_EQ((check_wopen_flags(w.access, w.disposition, 0) & SD_CHECK_CONTENT) != 0, w.content)
            << std::hex << w.access << " " << w.disposition;
}

TEST(LoopbackTest, AddressTexts) {
    const std::vector<std::pair<const char*, int>> cases = {
        {"127.0.0.1", 1},     {"127.1.2.3", 1},      {"127.255.255.255", 1}, {"126.0.0.1", 0},
        {"128.0.0.1", 0},     {"10.0.0.1", 0},       {"::1", 1},             {"[::1]", 1},
        {"::ffff:127.0.0.9", 1}, {"::ffff:10.0.0.1", 0}, {"::2", 0},         {"fe80::1%lo", 0},
        {"::1%lo", 1},        {"0.0.0.0", 0},        {"", 0},                {"localhost", 0},
        {"127.0.0.1x", 0},    {"[::1", 0},
    };
    for (const auto& [ip, want] : cases) EXPECT_EQ(sd_ip_is_loopback(ip), want) << ip;
    EXPECT_EQ(sd_ip_is_loopback(nullptr), 0);
}

// ---- the limiter on an injected clock

uint64_t g_now_us = 0;
// The clock's hooks are plain functions without a context of their own, so the fake time and the
// recorded pauses are globals that SetUp resets.
std::vector<uint64_t> g_pauses;

uint64_t fake_now() { return g_now_us; }
// Moves the clock on instead of sleeping (750 ms add 750000 us), so the limiter sees time pass as
// after a real pause.
void fake_pause(sd_ctx*, uint64_t ms) {
    g_pauses.push_back(ms);
    g_now_us += ms * 1000;
}
constexpr sd_speed_clock kFakeClock = {.now_us = fake_now, .pause_ms = fake_pause};

class LimiterTest : public CheckTest {
protected:
    void SetUp() override {
        CheckTest::SetUp();
        srv_speed_set_clock(&kFakeClock);
        // Any start but 0 would do: a last_xfer_us of 0 means that no transfer has been made yet.
        g_now_us = 1000000000;
        g_pauses.clear();
    }
    void TearDown() override {
        // The clock is shared by the whole process; the null brings back the real one, which
        // PauseEndsWhenTheSessionIsAskedToStop needs.
        srv_speed_set_clock(nullptr);
        CheckTest::TearDown();
    }
};

TEST_F(LimiterTest, PausesStretchFastTransfersToTheLimit) {
    struct Case {
        uint32_t upload, download;
        int direction;
        uint64_t bytes;
        uint64_t interval_us;  // from the previous transfer's end
        uint64_t pause_ms;
    };
    constexpr uint64_t MiB = 1 << 20;
    // The factor is the measured rate over the limit, rounded down, and the pause is factor minus
    // one intervals. 1 MiB in 250 ms is 4 MiB/s, factor 4, so 3 x 250 = 750 ms; in 600 ms it is
    // 1.67 times the limit, factor 1, no pause. 8 GiB in 1024 us is 8000000 times the limit:
    // 7999999 x 1024 us is 8191998.976 ms, cut to whole milliseconds.
    const std::vector<Case> cases = {
        {1 << 20, 0, 1, MiB, 250000, 750},       // 4x the limit: three more intervals
        {1 << 20, 0, 1, MiB, 600000, 0},         // under twice the limit: not slowed
        {1 << 20, 0, 1, MiB, 400000, 400},       // 2.5x: factor 2
        {1 << 20, 0, 0, MiB, 250000, 0},         // direction 0 reads the download limit
        {0, 1 << 20, 0, MiB, 250000, 750},
        {0, 0, 1, MiB, 1, 0},                    // no limit
        {1 << 20, 0, 1, MiB, 2000000, 0},        // slow
        {1000, 0, 1, 1000000, 500000, 999500},   // 2000x: 1999 more intervals
        {1 << 20, 0, 1, 8ull << 30, 1024, 8191998},  // 8 TB/s: the rate is not cut to 32 bits
        {1 << 20, 0, 1, MiB, 0, 0},              // no time passed: nothing to measure
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bytes << " bytes after " << c.interval_us << " us");
        rights_.upload_max_rate = c.upload;
        rights_.download_max_rate = c.download;
        // The previous transfer ends at the current fake time, so the step on the next line is
        // exactly the interval measured.
        ctx_->last_xfer_us = g_now_us;
        g_now_us += c.interval_us;
        g_pauses.clear();
        srv_speed_limit(ctx_, c.bytes, c.direction);
        EXPECT_EQ(g_pauses.empty() ? 0 : g_pauses[0], c.pause_ms);
        // If the end were taken before the pause, the pause would count into the next interval and
        // make the next transfer look slow.
        EXPECT_EQ(ctx_->last_xfer_us, g_now_us) << "the end is taken after the pause";
    }
}

TEST_F(LimiterTest, FirstTransferAndSessionsWithoutRightsAreNotSlowed) {
    rights_.upload_max_rate = 1 << 20;
    // With no earlier transfer there is no interval to measure a rate over.
    ctx_->last_xfer_us = 0;
    srv_speed_limit(ctx_, 1 << 20, 1);
    ctx_->rights = nullptr;
    srv_speed_limit(ctx_, 1 << 30, 1);
    EXPECT_TRUE(g_pauses.empty());
}

TEST_F(CheckTest, PauseEndsWhenTheSessionIsAskedToStop) {
    // At 1 byte per second, 1 MiB after one second is 1048576 times the limit, which asks for
    // 1048575 seconds. This test runs on the real clock, so a pause that ignored the stop would
    // hang it.
    rights_.upload_max_rate = 1;
    ctx_->last_xfer_us = os_time_us() - 1000000;  // 1 s ago: the pause would be about 12 days
    // Set before the call, so the pause finds the request already there.
    net_req_stop_set(&ctx_->nc, SD_REQ_STOP_SERVER);
    srv_speed_limit(ctx_, 1 << 20, 1);  // returns: the stop word is set
    SUCCEED();
}

// ---- nested opens of the block layer

// A stub image driver: "<file>.stub" names a text file holding the path of
// a member, which it opens through the block layer with the open's check
// (so it reaches judged local files only).
void* stub_open(const char* url, bd_open_args* args) {
    char path[4096];
    if (url_get_path(url, path, sizeof path) < 0) return nullptr;
    const std::string member = text_oracle::read_file(path);
    // Passing args->check on is what puts the member under the session's rules. The error goes
    // into the outer device's record, so a refused member shows as the refusal of the image.
    bd_dev* dev = bd_open3s(member.c_str(), RO, nullptr, args->check, &args->dev->err);
    if (dev) args->dev->size = bd_size(dev);
    // The member's device is the driver's handle, which the functions below read, measure and
    // close; null makes the outer open fail.
    return dev;
}
int stub_close(void* h) { return bd_close(static_cast<bd_dev*>(h)); }
int stub_read(bd_dev*, void* h, uint64_t off, void* buf, uint32_t len) {
    return bd_pread(static_cast<bd_dev*>(h), buf, len, off);
}
uint64_t stub_size(bd_dev*, void* h) { return bd_size(static_cast<bd_dev*>(h)); }
int stub_ioctl(bd_dev*, void* h, int code, void* buf, uint32_t len) {
    return bd_ioctl(static_cast<bd_dev*>(h), code, buf, len);
}
// Whatever follows a '?' in the url is cut off before the suffix is compared, and a name of
// nothing but ".stub" does not match. 0 claims the image.
int stub_probe(const char* url, os_file_flag_t, void*) {
    const std::string path = std::string(url).substr(0, std::string(url).find('?'));
    return path.size() > 5 && path.compare(path.size() - 5, 5, ".stub") == 0 ? 0 : -1;
}
constexpr bd_driver kStub = {.id = 99, .name = "stub", .bdrv_probe = stub_probe, .bdrv_open = stub_open,
                             .bdrv_close = stub_close, .bdrv_read = stub_read, .bdrv_size = stub_size,
                             .bdrv_ioctl = stub_ioctl, .reach = BD_REACH_LOCAL};

TEST_F(CheckTest, NestedOpensOfADeviceFollowTheSessionsRules) {
    vf_init();
    // Registered before the first open, since the block layer recognises a .stub image through
    // this driver's probe.
    ASSERT_EQ(bd_register_driver(&kStub), 0);
    const std::string R = root();
    mkdir((R + "/pub").c_str(), 0700);
    mkdir((R + "/priv").c_str(), 0700);
    write_file(R + "/pub/member", std::string(4096, 'p'));
    write_file(R + "/priv/member", std::string(4096, 's'));
    write_file(R + "/pub/ok.stub", R + "/pub/member");
    write_file(R + "/pub/escape.stub", R + "/priv/member");
    // Both images lie in the allowed /pub, so a refusal of escape.stub can come only from its
    // member in /priv.
    rights_.rules = rule_set_new((R + "/pub/").c_str(), "");
    struct Case {
        const char* image;
        bool rules;
        int eno;
    };
    // The third case opens the refused image without rules, which shows that the image itself
    // works and that the rules caused the -10.
    for (const Case& c : {Case{"/pub/ok.stub", true, 0}, Case{"/pub/escape.stub", true, -10},
                          Case{"/pub/escape.stub", false, 0}}) {
        SCOPED_TRACE(c.image);
        rule_set* rules = rights_.rules;
        if (!c.rules) rights_.rules = nullptr;
        pl_err_t err{};
        vf_t* h = vf_open(ctx_, (R + c.image).c_str(), RO | BDEV, &err);
        // Put back before the assertions: ASSERT_EQ may leave the test here, and TearDown must
        // still find the set to free it.
        rights_.rules = rules;
        EXPECT_EQ(err.eno, c.eno) << err.emsg;
        ASSERT_EQ(h != nullptr, c.eno == 0);
        if (h) {
            EXPECT_EQ(h->kind, VF_KIND_BDEV);
            EXPECT_EQ(vf_close2(ctx_, h, nullptr), 0);
        }
    }
    bd_exit();
}

}  // namespace
