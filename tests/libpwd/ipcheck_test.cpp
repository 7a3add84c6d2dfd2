#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "libpal/basic/pl_map.h"
#include "liblog/logsum.h"
#include "libpwd/ipcheck.h"
#include "support/alloc_hooks.h"
#include "support/log_capture.h"
#include "support/text_oracle.h"

namespace {

constexpr uint64_t kMinute = 60000;

std::atomic<uint64_t> g_now{1000000};
uint64_t fake_now() { return g_now.load(); }

// The failures a login log tells of: a line each, and the counts of the
// lines that sum a client's failures within a second.
int failures_told(const std::string& text) {
    int told = 0;
    for (const std::string& line : text_oracle::split_lines(text)) {
        const size_t more = line.find(" more failed logins in the last ");
        if (more != std::string::npos) {
            const size_t colon = line.rfind(": ", more);
            told += std::stoi(line.substr(colon + 2, more - colon - 2));
        } else if (line.find("\tlogin failed form ") != std::string::npos) {
            told++;
        }
    }
    return told;
}

// A failed-login table on the test clock.
struct Table {
    ipcheck_t* t;
    char err[LIBPWD_ERRTEXT_SIZE] = {};
    explicit Table(int count, int wait_m = 0, int max_ip = 0, const char* log = nullptr, uint32_t admin_uid = 0) {
        libpwd_conf_t conf{};
        conf.login_fail_count = count;
        conf.login_fail_wait_m = wait_m;
        conf.max_ip_count = max_ip;
        conf.login_file = log;
        conf.admin_uid = admin_uid;
        t = ipcheck_init(&conf);
        EXPECT_NE(t, nullptr);
        t->now_ms = fake_now;
    }
    ~Table() { ipcheck_exit(t); }
    int check(const char* ip) { return ipcheck_check(t, ip, err); }
    void fail(const char* ip, int times = 1, const char* user = "u") {
        for (int i = 0; i < times; ++i) ipcheck_login_fail(t, ip, user);
    }
    void ok(const char* ip, const char* user = "u") { ipcheck_login_ok(t, ip, user); }
    const ipcheck_entry_t* entry(const char* ip) {
        char key[IPCHECK_KEY_SIZE];
        ipcheck_key(ip, key, sizeof key);
        return static_cast<const ipcheck_entry_t*>(pl_map_get_nolock(t->table, key));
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

// An attacker with an account of their own guesses at another one from the
// same address, logging in between the guesses.
TEST(Ipcheck, SuccessOfOneNameKeepsTheFailuresOfOthers) {
    Table tb(5);
    const char* ip = "192.0.2.8";
    int guesses = 0;
    for (int i = 0; i < 40 && tb.check(ip) == 0; ++i) {
        tb.fail(ip, 1, "victim");
        ++guesses;
        if (tb.check(ip) == 0) tb.ok(ip, "attacker");
    }
    EXPECT_EQ(guesses, 5);
    EXPECT_EQ(tb.check(ip), 2);
    EXPECT_STREQ(tb.err, "Login failed 5 times, Please try again in 60.00 minutes");
}

TEST(Ipcheck, SuccessClearsTheFailuresOfItsOwnName) {
    Table tb(5);
    const char* ip = "192.0.2.9";
    tb.check(ip);
    tb.fail(ip, 2, "alice");
    tb.fail(ip, 1, "bob");
    tb.fail(ip, 1, "alice");
    tb.ok(ip, "alice");
    ASSERT_TRUE(tb.tracked(ip));
    EXPECT_EQ(tb.entry(ip)->fail_count, 1);
    tb.ok(ip, "carol");  // no failures of its own: nothing changes
    EXPECT_EQ(tb.entry(ip)->fail_count, 1);
    tb.ok(ip, "bob");  // the last failures gone: the address is forgotten
    EXPECT_FALSE(tb.tracked(ip));
    // Names are compared exactly.
    tb.fail(ip, 1, "Alice");
    tb.ok(ip, "alice");
    EXPECT_EQ(tb.entry(ip)->fail_count, 1);
}

// The failures of names beyond those an address keeps apart are cleared by
// no success, only by the end of a lock.
TEST(Ipcheck, FailuresOfTooManyNamesAreNotCleared) {
    Table tb(100);
    const char* ip = "192.0.2.10";
    std::vector<std::string> names;
    for (int i = 0; i < IPCHECK_NAMES_MAX + 3; ++i) names.push_back("user" + std::to_string(i));
    for (const std::string& n : names) tb.fail(ip, 2, n.c_str());
    EXPECT_EQ(tb.entry(ip)->fail_count, 2 * (IPCHECK_NAMES_MAX + 3));
    tb.ok(ip, names.back().c_str());
    EXPECT_EQ(tb.entry(ip)->fail_count, 2 * (IPCHECK_NAMES_MAX + 3));
    for (int i = 0; i < IPCHECK_NAMES_MAX; ++i) tb.ok(ip, names[i].c_str());
    ASSERT_TRUE(tb.tracked(ip));
    EXPECT_EQ(tb.entry(ip)->fail_count, 6);
}

TEST(Ipcheck, LockHoldsAgainstSuccessAndItsEndClearsEveryName) {
    Table tb(3, 1);
    const char* ip = "192.0.2.11";
    tb.check(ip);
    tb.fail(ip, 2, "alice");
    tb.fail(ip, 1, "bob");
    // A success that raced with the locking failure leaves the lock.
    tb.ok(ip, "alice");
    EXPECT_EQ(tb.check(ip), 2);
    g_now += kMinute;
    EXPECT_EQ(tb.check(ip), 0);
    EXPECT_EQ(tb.entry(ip)->fail_count, 0);
    EXPECT_EQ(tb.entry(ip)->name_count, 0);
    tb.fail(ip, 1, "bob");
    tb.ok(ip, "bob");
    EXPECT_FALSE(tb.tracked(ip));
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

// A client tracked while memory runs out is tracked or not, never half:
// each allocation of its first check refused in turn, with as many
// clients tracked before it as make one of the checks grow the table, its
// failures then count as any tracked client's.
TEST(Ipcheck, ATrackWithoutMemoryLeavesTheEntryWholeOrOut) {
    bool kept_refused = false;  // a check whose refused allocation came after the entry went in
    for (int before = 1; before <= 16; ++before) {
        for (long nth = 1;; ++nth) {
            SCOPED_TRACE(testing::Message() << before << " clients before, allocation " << nth);
            Table tb(5);
            for (int i = 0; i < before; ++i) tb.check(("10.0.1." + std::to_string(i + 1)).c_str());
            const char* ip = "10.0.2.1";
            bool reached_all = false;
            {
                alloc_hooks::FailAlloc f(nth);
                EXPECT_EQ(tb.check(ip), 0);
                reached_all = !f.refused();
            }
            kept_refused = kept_refused || (tb.tracked(ip) && !reached_all);
            tb.fail(ip, 4);
            EXPECT_EQ(tb.entry(ip)->fail_count, 4);
            tb.fail(ip);
            EXPECT_EQ(tb.check(ip), 2);
            if (reached_all) break;
        }
    }
    EXPECT_TRUE(kept_refused) << "no check grew the table";
}

TEST(Ipcheck, KeysOfLoginIds) {
    const struct {
        const char* id;
        const char* key;
    } cases[] = {
        {"127.0.0.1 uid=65534", "local uid=65534"},
        {"127.8.9.10 uid=65534", "local uid=65534"},
        {"::1 uid=0", "local uid=0"},
        {"::ffff:127.0.0.1 uid=unknown", "local uid=unknown"},
        {"192.0.2.2 uid=65534", "local uid=65534"},  // another address of this host
        {"fd00::2 uid=0", "local uid=0"},
        {"127.0.0.1", "127.0.0.1"},
        {"2001:db8:5:6::1", "2001:db8:5:6::1"},
        {"2001:DB8:5:6:0::1", "2001:db8:5:6::1"},
        {"[2001:db8:5:6::1]", "2001:db8:5:6::1"},
        {"::ffff:192.0.2.1", "192.0.2.1"},
        {"192.0.2.1", "192.0.2.1"},
        {"never-failed-1", "never-failed-1"},
    };
    for (const auto& c : cases) {
        char key[IPCHECK_KEY_SIZE] = "x";
        ipcheck_key(c.id, key, sizeof key);
        EXPECT_STREQ(key, c.key) << c.id;
    }
}

// One local account's failures lock that account alone, over every address
// of this host, loopback or not, and never another account of the same
// address.
TEST(Ipcheck, LocalPeersAreCountedByAccount) {
    Table tb(5);
    const char* nobody[] = {"127.0.0.1 uid=65534", "192.0.2.2 uid=65534", "::1 uid=65534", "fd00::2 uid=65534",
                            "127.1.2.3 uid=65534"};
    for (const char* id : nobody) {
        ASSERT_EQ(tb.check(id), 0) << id;
        tb.fail(id, 1, "admin");
    }
    for (const char* id : {"127.0.0.1 uid=65534", "127.200.0.1 uid=65534", "::1 uid=65534", "192.0.2.2 uid=65534",
                           "fd00::2 uid=65534"})
        EXPECT_EQ(tb.check(id), 2) << id;
    for (const char* id : {"127.0.0.1 uid=0", "::1 uid=0", "192.0.2.2 uid=0", "fd00::2 uid=0", "127.0.0.1 uid=1000",
                           "192.0.2.2"})
        EXPECT_EQ(tb.check(id), 0) << id;
}

// IPv6 peers are counted by address: one address locks only itself. Of one
// /64 at most IPCHECK_NET_ADDRS_MAX addresses are tracked apart; the others
// count as the /64, so that rotating addresses gains a bounded number of
// guesses and then nothing.
TEST(Ipcheck, Ipv6AddressesAndTheirNetwork) {
    const auto addr = [](int i) { return "2001:db8:1:2::" + std::to_string(i); };
    {
        Table tb(5);
        tb.fail(addr(1).c_str(), 5);
        EXPECT_EQ(tb.check(addr(1).c_str()), 2);
        EXPECT_STREQ(tb.err, "Login failed 5 times, Please try again in 60.00 minutes");
        EXPECT_EQ(tb.check(addr(2).c_str()), 0) << "one address does not lock its network";
        EXPECT_EQ(tb.check("2001:db8:1:2:0::1"), 2) << "the same address in another form";
    }
    // Rotation: each address guesses until it is refused.
    struct Case {
        int count;
        int guesses;  // in all, from the whole /64
    };
    for (const Case& c : {Case{5, (IPCHECK_NET_ADDRS_MAX + 1) * 5}, Case{1, IPCHECK_NET_ADDRS_MAX + 1}}) {
        SCOPED_TRACE(c.count);
        Table tb(c.count);
        int guesses = 0;
        for (int i = 1; i <= 200; ++i)
            while (tb.check(addr(i).c_str()) == 0 && guesses < 10000) {
                tb.fail(addr(i).c_str());
                ++guesses;
            }
        EXPECT_EQ(guesses, c.guesses);
        const char* net = "2001:db8:1:2::/64";
        ASSERT_NE(tb.entry(net), nullptr);
        EXPECT_EQ(tb.entry(net)->addr_count, IPCHECK_NET_ADDRS_MAX);
        EXPECT_EQ(tb.entry(net)->fail_count, c.count);
        EXPECT_EQ(pl_map_count(tb.t->table), static_cast<uint64_t>(IPCHECK_NET_ADDRS_MAX + 1));
        EXPECT_EQ(tb.check("2001:db8:1:2:ffff:ffff:ffff:ffff"), 2);
        EXPECT_EQ(tb.check("2001:db8:1:3::1"), 0) << "the next network is another";
        g_now += 60 * kMinute;  // the locks end: the count starts again
        EXPECT_EQ(tb.check(addr(500).c_str()), 0);
        EXPECT_EQ(tb.check(addr(1).c_str()), 0);
    }
}

// A tracked address forgotten after its success makes room in its /64 for
// another; a success counted for the /64 clears its own failures only, and
// the /64 stays while it tracks addresses.
TEST(Ipcheck, Ipv6NetworkMakesRoomForAddressesAgain) {
    Table tb(5);
    const auto addr = [](int i) { return "2001:db8:9::" + std::to_string(i); };
    const char* net = "2001:db8:9::/64";
    // Addresses that only ask take no place: they are tracked from their
    // first failure.
    for (int i = 200; i < 220; ++i) EXPECT_EQ(tb.check(addr(i).c_str()), 0);
    EXPECT_EQ(pl_map_count(tb.t->table), 0u);
    for (int i = 1; i <= IPCHECK_NET_ADDRS_MAX; ++i) tb.fail(addr(i).c_str(), 1, "bob");
    tb.fail(addr(100).c_str(), 2, "alice");  // counted for the /64
    EXPECT_FALSE(tb.tracked(addr(100).c_str()));
    EXPECT_EQ(tb.entry(net)->fail_count, 2);
    tb.ok(addr(101).c_str(), "alice");  // another untracked address: the /64's success
    ASSERT_NE(tb.entry(net), nullptr);
    EXPECT_EQ(tb.entry(net)->fail_count, 0);
    tb.ok(addr(1).c_str(), "bob");
    EXPECT_FALSE(tb.tracked(addr(1).c_str()));
    EXPECT_EQ(tb.entry(net)->addr_count, IPCHECK_NET_ADDRS_MAX - 1);
    tb.fail(addr(100).c_str(), 1, "alice");
    EXPECT_TRUE(tb.tracked(addr(100).c_str()));
    EXPECT_EQ(tb.entry(addr(100).c_str())->fail_count, 1);
    // Every address forgotten: the /64 goes with the last.
    for (int i = 2; i <= IPCHECK_NET_ADDRS_MAX; ++i) tb.ok(addr(i).c_str(), "bob");
    tb.ok(addr(100).c_str(), "alice");
    EXPECT_EQ(tb.entry(net), nullptr);
    EXPECT_EQ(pl_map_count(tb.t->table), 0u);
    // An IPv4 peer seen through an IPv4-mapped address is the same client.
    tb.fail("192.0.2.7", 4);
    tb.fail("::ffff:192.0.2.7");
    EXPECT_EQ(tb.check("192.0.2.7"), 2);
}

// A full table drops a /64's addresses, never the /64 while it tracks
// some: its count of addresses stays right.
TEST(Ipcheck, EvictionKeepsTheNetworksCount) {
    Table tb(10, 0, 4);
    tb.fail("2001:db8:3::1");
    g_now += 10;
    tb.fail("2001:db8:3::2");
    g_now += 10;
    tb.fail("10.0.0.1");  // four entries: two addresses, their /64, 10.0.0.1
    g_now += 10;
    tb.check("10.0.0.2");  // full: 2001:db8:3::1 holds the oldest failure
    EXPECT_FALSE(tb.tracked("2001:db8:3::1"));
    ASSERT_NE(tb.entry("2001:db8:3::/64"), nullptr);
    EXPECT_EQ(tb.entry("2001:db8:3::/64")->addr_count, 1);
    tb.check("10.0.0.3");  // 10.0.0.2 never failed
    EXPECT_FALSE(tb.tracked("10.0.0.2"));
    tb.fail("10.0.0.3");
    tb.check("10.0.0.4");  // 2001:db8:3::2 goes, and with it its /64
    EXPECT_FALSE(tb.tracked("2001:db8:3::2"));
    EXPECT_EQ(tb.entry("2001:db8:3::/64"), nullptr);
    EXPECT_LE(pl_map_count(tb.t->table), 4u);
}

// A full table makes room from the entries without a lock in force: new
// addresses cannot set a locked client free. Only when every entry is
// locked does the lock that ends first go.
TEST(Ipcheck, LockedEntriesAreEvictedLast) {
    Table tb(2, 0, 4);
    tb.fail("10.9.0.1", 2);  // locked
    g_now += 10;
    for (int i = 0; i < 50; i++) {
        const std::string ip = "10.8.0." + std::to_string(i);
        tb.check(ip.c_str());
        tb.fail(ip.c_str());
        g_now += 10;
    }
    EXPECT_LE(pl_map_count(tb.t->table), 4u);
    EXPECT_EQ(tb.check("10.9.0.1"), 2);
    // Every entry locked: the one whose lock ends first goes.
    Table all(1, 0, 3);
    for (const char* ip : {"10.7.0.1", "10.7.0.2", "10.7.0.3"}) {
        all.fail(ip);
        g_now += 10;
    }
    EXPECT_EQ(all.check("10.7.0.4"), 0);
    EXPECT_FALSE(all.tracked("10.7.0.1"));
    EXPECT_EQ(all.check("10.7.0.2"), 2);
    EXPECT_EQ(all.check("10.7.0.3"), 2);
}

// One site spreading its guesses over the /64s of its /48 (a /64 each
// guessing below its own count): the /48, or the /56 where they crowd, locks
// every address of it for the lock time; its neighbours are not affected.
TEST(Ipcheck, Ipv6NetworksOfASiteLockTogether) {
    struct Case {
        const char* name;
        int nets;     // /64s guessing
        int stride;   // between their numbers: 1 keeps them in one /56, 257 spreads them over the /48's /56s
        int guesses;  // in all before every address is refused
    };
    const Case cases[] = {
        {"one /56", 100, 1, IPCHECK_NET56_CLIENTS * 5},
        {"every /56", 500, 257, IPCHECK_NET48_CLIENTS * 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Table tb(5);
        const auto addr = [&](int i) {
            char text[64];
            snprintf(text, sizeof text, "2001:db8:7:%x::%x", (i * c.stride) & 0xffff, i + 1);
            return std::string(text);
        };
        int guesses = 0;
        for (int i = 0; i < c.nets; ++i)
            for (int k = 0; k < 4 && tb.check(addr(i).c_str()) == 0; ++k) {
                tb.fail(addr(i).c_str(), 1, "admin");
                ++guesses;
            }
        EXPECT_EQ(guesses, c.guesses);
        EXPECT_EQ(tb.check("2001:db8:7:ffff::1234"), c.stride == 1 ? 0 : 2);
        EXPECT_EQ(tb.check(addr(1).c_str()), 2);
        EXPECT_THAT(tb.err, testing::StartsWith("Login failed "));
        EXPECT_EQ(tb.check("2001:db8:8::1"), 0) << "another /48";
        EXPECT_EQ(tb.check("192.0.2.1"), 0);
        g_now += 60 * kMinute;  // the lock ends: the count starts again
        EXPECT_EQ(tb.check(addr(1).c_str()), 0);
        tb.fail(addr(1).c_str());
        EXPECT_EQ(tb.check(addr(2).c_str()), 0);
    }
}

// New clients filling the table do not free a locked network nor a locked
// client: the networks have a table of their own, where locks go last.
TEST(Ipcheck, NetworkLocksOutlastAFullTable) {
    Table tb(5, 0, 20);
    tb.fail("10.3.0.1", 5);
    for (int i = 0; i < 200; ++i) tb.fail(("2001:db8:9:" + std::to_string(i) + "::1").c_str(), 4);
    EXPECT_EQ(tb.check("2001:db8:9:ffff::7"), 2);
    EXPECT_EQ(tb.check("10.3.0.1"), 2);
    // Other sites fill the networks' table: the lock stays.
    for (int i = 0; i < 100; ++i) tb.fail(("2001:db8:" + std::to_string(100 + i) + "::1").c_str());
    EXPECT_LE(pl_map_count(tb.t->nets), 20u);
    EXPECT_EQ(tb.check("2001:db8:9:ffff::7"), 2);
    EXPECT_EQ(tb.check("10.3.0.1"), 2);
}

// Root and the administrator's account on this host can read every
// password: their failures are written to the login log but never counted,
// slowed nor locked out, at any address of the host. Other accounts are.
TEST(Ipcheck, AdministratorsOnThisHostAreNeverLockedOut) {
    text_oracle::TempDir dir;
    const std::string log = (dir.path() / "login.log").string();
    Table tb(3, 0, 0, log.c_str(), 1000);
    const char* admins[] = {"127.0.0.1 uid=0", "::1 uid=0", "192.0.2.2 uid=0", "fd00::2 uid=1000",
                            "127.0.0.1 uid=1000"};
    for (const char* id : admins) {
        tb.fail(id, 100, "admin");
        EXPECT_EQ(tb.check(id), 0) << id;
        EXPECT_EQ(ipcheck_login_delay_ms(tb.t, id, "admin"), 0u) << id;
    }
    EXPECT_EQ(pl_map_count(tb.t->table), 0u);
    EXPECT_EQ(pl_map_count(tb.t->names), 0u);
    for (const char* id : {"127.0.0.1 uid=65534", "127.0.0.1 uid=unknown", "10.0.0.1"}) {
        tb.fail(id, 3, "admin");
        EXPECT_EQ(tb.check(id), 2) << id;
    }
    ipcheck_exit(tb.t);  // the last counts are written
    tb.t = nullptr;
    EXPECT_EQ(failures_told(text_oracle::read_file(log)), 5 * 100 + 9);
}

// A name guessed at from everywhere, each client within its own count: past
// its budget every login of that name waits before it is checked, longer
// as failures go on, never longer than the cap; other names, locked-out
// clients (refused at once) and the administrator do not wait. The
// slowing ends with the lock time.
TEST(Ipcheck, NameBudgetSlowsItsLogins) {
    LogCapture cap;
    Table tb(5);
    const int budget = IPCHECK_NAME_CLIENTS * 5;
    const auto client = [](int i) { return "10.5." + std::to_string(i / 256) + "." + std::to_string(i % 256); };
    int next = 0;
    const auto guess = [&](int n) {
        for (int i = 0; i < n; ++i) tb.fail(client(next++).c_str(), 1, "admin");
    };
    guess(budget - 1);
    EXPECT_EQ(ipcheck_login_delay_ms(tb.t, "10.6.0.1", "admin"), 0u);
    guess(1);
    EXPECT_TRUE(cap.contains("user [admin]: " + std::to_string(budget) + " failed logins from every client within 60 "
                             "minutes: its logins are slowed from now on"))
        << cap.text();
    EXPECT_EQ(ipcheck_login_delay_ms(tb.t, "10.6.0.1", "admin"), static_cast<uint32_t>(IPCHECK_NAME_DELAY_MS));
    guess(5);
    EXPECT_EQ(ipcheck_login_delay_ms(tb.t, "10.6.0.1", "admin"), 2u * IPCHECK_NAME_DELAY_MS);
    guess(1000);
    EXPECT_EQ(ipcheck_login_delay_ms(tb.t, "10.6.0.1", "admin"), static_cast<uint32_t>(IPCHECK_NAME_DELAY_MAX_MS));
    EXPECT_EQ(ipcheck_login_delay_ms(tb.t, "10.6.0.1", "alice"), 0u);
    EXPECT_EQ(ipcheck_login_delay_ms(tb.t, "127.0.0.1 uid=0", "admin"), 0u);
    tb.fail("10.6.0.2", 5, "alice");
    EXPECT_EQ(ipcheck_login_delay_ms(tb.t, "10.6.0.2", "admin"), 0u) << "locked out: refused at once";
    EXPECT_EQ(tb.check("10.6.0.1"), 0) << "slowed, not locked";
    g_now += 60 * kMinute;
    EXPECT_EQ(ipcheck_login_delay_ms(tb.t, "10.6.0.1", "admin"), 0u);
    guess(1);  // a new count
    EXPECT_EQ(ipcheck_login_delay_ms(tb.t, "10.6.0.1", "admin"), 0u);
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
    ipcheck_exit(tb.t);  // the last counts are written
    tb.t = nullptr;
    const std::string text = text_oracle::read_file(log);
    EXPECT_EQ(failures_told(text), 100);
    EXPECT_NE(text.find("\tinfo\tu\tlogin\tlogin from 10.1.1.1\n"), std::string::npos) << text;
}

// The failures of one client within a second after its first are summed:
// the first line in full, then one a second with the count, the user name
// and what the last one said; a client's success and other clients' lines
// are written as they come.
TEST(Ipcheck, FailuresOfOneClientAreSummedIntoALineASecond) {
    text_oracle::TempDir dir;
    const std::string log = (dir.path() / "login.log").string();
    {
        Table tb(5, 0, 0, log.c_str());
        tb.fail("10.2.2.2", 300, "root");  // locked after 5: the later ones refused before the check
        for (int i = 0; i < 300; ++i)
            ipcheck_login_locked(tb.t, "10.2.2.2", "admin", "Login failed 5 times, Please try again in 60.00 minutes");
        tb.fail("10.2.2.3", 1, "bob");
        tb.ok("10.2.2.4", "alice");
        g_now += 1000;
        tb.fail("10.2.2.2", 1, "eve");  // the next second: counted into its summary
        g_now += 1000;
        tb.check("10.2.2.9");  // nothing of a client's own: the summary waits for the summer's pass
        log_sum_tick_all(0);
        g_now += 1000;
        tb.fail("10.2.2.5", 1, "carol");  // another client's line passes the summer over the ended seconds
    }
    const auto lines = text_oracle::split_lines(text_oracle::read_file(log));
    ASSERT_EQ(lines.size(), 6u) << text_oracle::read_file(log);
    EXPECT_TRUE(lines[0].ends_with("\twarn\troot\tlogin\tlogin failed form 10.2.2.2")) << lines[0];
    EXPECT_TRUE(lines[1].ends_with("\twarn\tbob\tlogin\tlogin failed form 10.2.2.3")) << lines[1];
    EXPECT_TRUE(lines[2].ends_with("\tinfo\talice\tlogin\tlogin from 10.2.2.4")) << lines[2];
    EXPECT_TRUE(lines[3].ends_with("\twarn\tadmin\tlogin\tlogin failed form 10.2.2.2: 599 more failed logins in the "
                                   "last 1000 ms, not written one by one (the last: 10.2.2.2: locked out, Login "
                                   "failed 5 times, Please try again in 60.00 minutes)"))
        << lines[3];
    // One line counted alone is written as it was, late.
    EXPECT_TRUE(lines[4].ends_with("\twarn\teve\tlogin\tlogin failed form 10.2.2.2")) << lines[4];
    EXPECT_TRUE(lines[5].ends_with("\twarn\tcarol\tlogin\tlogin failed form 10.2.2.5")) << lines[5];
    EXPECT_EQ(failures_told(text_oracle::read_file(log)), 603);
}

TEST(Ipcheck, LoginLogLines) {
    text_oracle::TempDir dir;
    const std::string log = (dir.path() / "login.log").string();
    {
        Table tb(5, 0, 0, log.c_str());
        ipcheck_login_ok(tb.t, "127.0.0.1", "alice");
        ipcheck_login_fail(tb.t, "127.0.0.2", "bob");
        ipcheck_login_fail(tb.t, "127.0.0.3", "eve\n2024-01-01 00:00:00.000000 \tinfo\tadmin");
        ipcheck_login_locked(tb.t, "127.0.0.1 uid=65534", "admin",
                             "Login failed 5 times, Please try again in 59.50 minutes");
    }
    const auto lines = text_oracle::split_lines(text_oracle::read_file(log));
    ASSERT_EQ(lines.size(), 4u);
    const std::string time_prefix = "^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}.* ";
    EXPECT_THAT(lines[0], testing::ContainsRegex(time_prefix));
    EXPECT_TRUE(lines[0].ends_with(" \tinfo\talice\tlogin\tlogin from 127.0.0.1")) << lines[0];
    EXPECT_TRUE(lines[1].ends_with(" \twarn\tbob\tlogin\tlogin failed form 127.0.0.2")) << lines[1];
    // A name cannot start a line or a field of its own.
    EXPECT_NE(lines[2].find("\twarn\teve\\n2024-01-01 00:00:00.000000 \\tinfo\\tadmin\tlogin\t"), std::string::npos)
        << lines[2];
    EXPECT_TRUE(lines[3].ends_with(" \twarn\tadmin\tlogin\tlogin failed form 127.0.0.1 uid=65534: locked out, Login "
                                   "failed 5 times, Please try again in 59.50 minutes"))
        << lines[3];
}

// Names from peers without an account reach the login log in the logger's
// inert form: C0 and C1 controls (in UTF-8 and as lone bytes) and bytes
// that are no UTF-8 are escaped, well-formed UTF-8 stays, so the file holds
// valid UTF-8 lines that no terminal takes as commands.
TEST(Ipcheck, LoginLogNamesAreInert) {
    const struct {
        std::string name;
        std::string shown;
    } cases[] = {
        {"\x1b]0;owned\x07\x1b[2J", "\\x1b]0;owned\\x07\\x1b[2J"},
        {"csi\xc2\x9b" "31m", "csi\\xc2\\x9b31m"},
        {"nel\xc2\x85" "line", "nel\\xc2\\x85line"},
        {"raw\x9b" "2J", "raw\\x9b2J"},
        {"bad\xff\xfe", "bad\\xff\\xfe"},
        {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
    };
    text_oracle::TempDir dir;
    const std::string log = (dir.path() / "login.log").string();
    {
        Table tb(5, 0, 0, log.c_str());
        for (const auto& c : cases) {
            tb.fail("10.9.9.9", 1, c.name.c_str());
            g_now += 1001;  // a second apart: each is written
        }
        ipcheck_login_ok(tb.t, "10.9.9.8", cases[0].name.c_str());
    }
    const auto lines = text_oracle::split_lines(text_oracle::read_file(log));
    ASSERT_EQ(lines.size(), std::size(cases) + 1);
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_TRUE(lines[i].ends_with(" \twarn\t" + cases[i].shown + "\tlogin\tlogin failed form 10.9.9.9"))
            << lines[i];
    EXPECT_TRUE(lines.back().ends_with(" \tinfo\t" + cases[0].shown + "\tlogin\tlogin from 10.9.9.8")) << lines.back();
    // Python's codec: valid UTF-8, no control character but the tabs.
    const char* script = R"PY(
import sys, unicodedata
t = open(sys.argv[1], 'rb').read().decode('utf-8')
bad = [c for c in t if unicodedata.category(c) == 'Cc' and c not in '\t\n']
print(len(bad))
)PY";
    std::string out;
    ASSERT_EQ(text_oracle::run_python_status(script, "", &out, "'" + log + "'"), 0) << out;
    EXPECT_EQ(out, "0\n");
}

TEST(Ipcheck, UnopenableLogIsLeftOut) {
    Table tb(5, 0, 0, "/nonexistent-dir/login.log");
    EXPECT_EQ(tb.t->login_log, nullptr);
    tb.fail("10.2.2.2");
    EXPECT_EQ(tb.entry("10.2.2.2")->fail_count, 1);
}

}  // namespace
