#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "libpal/basic/pl_map.h"
#include "libpwd/ipcheck.h"
#include "support/log_capture.h"
#include "support/text_oracle.h"

namespace {

constexpr uint64_t kMinute = 60000;

std::atomic<uint64_t> g_now{1000000};
uint64_t fake_now() { return g_now.load(); }

// A failed-login table on the test clock.
struct Table {
    ipcheck_t* t;
    char err[LIBPWD_ERRTEXT_SIZE] = {};
    explicit Table(int count, int wait_m = 0, int max_ip = 0, const char* log = nullptr) {
        libpwd_conf_t conf{};
        conf.login_fail_count = count;
        conf.login_fail_wait_m = wait_m;
        conf.max_ip_count = max_ip;
        conf.login_file = log;
        t = ipcheck_init(&conf);
        EXPECT_NE(t, nullptr);
        t->now_ms = fake_now;
    }
    ~Table() { ipcheck_exit(t); }
    int check(const char* ip) { return ipcheck_check(t, ip, err); }
    void fail(const char* ip, int times = 1) {
        for (int i = 0; i < times; ++i) ipcheck_login_fail(t, ip, "u");
    }
    const ipcheck_entry_t* entry(const char* ip) {
        return static_cast<const ipcheck_entry_t*>(pl_map_get_nolock(t->table, ip));
    }
    bool tracked(const char* ip) { return entry(ip) != nullptr; }
};

TEST(Ipcheck, LocksAtTheCountForTheWaitTime) {
    struct Case {
        int wait_m;          // setting
        uint64_t minutes;    // lock time
        const char* text;    // right after the lock
    };
    static const Case cases[] = {
        {5, 5, "Login failed 5 times, Please try again in 5.00 minutes"},
        {0, 60, "Login failed 5 times, Please try again in 60.00 minutes"},
        {40000, 40000, "Login failed 5 times, Please try again in 40000.00 minutes"},  // above a signed 32-bit product
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wait_m);
        Table tb(5, c.wait_m);
        const char* ip = "10.0.0.1";
        ASSERT_EQ(tb.check(ip), 0);
        tb.fail(ip, 4);
        EXPECT_EQ(tb.check(ip), 0);
        tb.fail(ip);
        EXPECT_EQ(tb.check(ip), 2);
        EXPECT_STREQ(tb.err, c.text);
        g_now += c.minutes * kMinute - kMinute;
        EXPECT_EQ(tb.check(ip), 2);
        EXPECT_STREQ(tb.err, "Login failed 5 times, Please try again in 1.00 minutes");
        g_now += kMinute;
        EXPECT_EQ(tb.check(ip), 0);  // the lock ended: the count starts again
        EXPECT_EQ(tb.entry(ip)->fail_count, 0);
        tb.fail(ip, 4);
        EXPECT_EQ(tb.check(ip), 0);
        tb.fail(ip);
        EXPECT_EQ(tb.check(ip), 2);
        EXPECT_EQ(tb.check("10.0.0.2"), 0);  // other addresses are not affected
    }
}

TEST(Ipcheck, SuccessForgetsTheAddress) {
    Table tb(5);
    const char* ip = "192.0.2.7";
    tb.check(ip);
    tb.fail(ip, 4);
    ipcheck_login_ok(tb.t, ip, "u");
    EXPECT_FALSE(tb.tracked(ip));
    tb.fail(ip, 4);
    EXPECT_EQ(tb.check(ip), 0);
    EXPECT_EQ(tb.entry(ip)->fail_count, 4);
}

TEST(Ipcheck, FailureOfAnUncheckedAddressCounts) {
    Table tb(2);
    tb.fail("198.51.100.1");
    ASSERT_TRUE(tb.tracked("198.51.100.1"));
    EXPECT_EQ(tb.entry("198.51.100.1")->fail_count, 1);
    EXPECT_EQ(tb.entry("198.51.100.1")->first_seen_ms, g_now.load());
    tb.fail("198.51.100.1");
    EXPECT_EQ(tb.check("198.51.100.1"), 2);
}

TEST(Ipcheck, FullTableDropsTheOldestLastFailures) {
    Table tb(10, 0, 3);
    tb.check("never-failed-1");
    g_now += 10;
    tb.fail("failed-early");
    g_now += 10;
    tb.fail("failed-late");
    tb.check("new-1");  // full: the entry that never failed goes
    EXPECT_FALSE(tb.tracked("never-failed-1"));
    EXPECT_TRUE(tb.tracked("failed-early") && tb.tracked("failed-late") && tb.tracked("new-1"));
    tb.fail("new-1");  // now failed-early holds the oldest failure
    tb.check("new-2");
    EXPECT_FALSE(tb.tracked("failed-early"));
    EXPECT_EQ(pl_map_count(tb.t->table), 3u);
    // Entries sharing the oldest value all go at once.
    Table tie(10, 0, 3);
    tie.check("a");
    tie.check("b");
    tie.fail("c");
    tie.check("d");
    EXPECT_FALSE(tie.tracked("a") || tie.tracked("b"));
    EXPECT_EQ(pl_map_count(tie.t->table), 2u);
}

TEST(Ipcheck, CountZeroTracksNothingButStillLogs) {
    text_oracle::TempDir dir;
    const std::string log = (dir.path() / "login.log").string();
    LogCapture cap;
    Table tb(0, 0, 0, log.c_str());
    EXPECT_TRUE(cap.contains("login_fail_count=0 stop ipcheck!\n")) << cap.text();
    EXPECT_EQ(tb.t->table, nullptr);
    tb.fail("10.1.1.1", 100);
    EXPECT_EQ(tb.check("10.1.1.1"), 0);
    ipcheck_login_ok(tb.t, "10.1.1.1", "u");
    const auto lines = text_oracle::split_lines(text_oracle::read_file(log));
    EXPECT_EQ(lines.size(), 101u);
}

TEST(Ipcheck, LoginLogLines) {
    text_oracle::TempDir dir;
    const std::string log = (dir.path() / "login.log").string();
    {
        Table tb(5, 0, 0, log.c_str());
        ipcheck_login_ok(tb.t, "127.0.0.1", "alice");
        ipcheck_login_fail(tb.t, "127.0.0.2", "bob");
        ipcheck_login_fail(tb.t, "127.0.0.3", "eve\n2024-01-01 00:00:00.000000 \tinfo\tadmin");
    }
    const auto lines = text_oracle::split_lines(text_oracle::read_file(log));
    ASSERT_EQ(lines.size(), 3u);
    const std::string time_prefix = "^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}.* ";
    EXPECT_THAT(lines[0], testing::ContainsRegex(time_prefix));
    EXPECT_TRUE(lines[0].ends_with(" \tinfo\talice\tlogin\tlogin from 127.0.0.1")) << lines[0];
    EXPECT_TRUE(lines[1].ends_with(" \twarn\tbob\tlogin\tlogin failed form 127.0.0.2")) << lines[1];
    // A name cannot start a line of its own.
    EXPECT_NE(lines[2].find("\twarn\teve?2024-01-01"), std::string::npos) << lines[2];
}

TEST(Ipcheck, UnopenableLogIsLeftOut) {
    Table tb(5, 0, 0, "/nonexistent-dir/login.log");
    EXPECT_EQ(tb.t->login_log, nullptr);
    tb.fail("10.2.2.2");
    EXPECT_EQ(tb.entry("10.2.2.2")->fail_count, 1);
}

}  // namespace
