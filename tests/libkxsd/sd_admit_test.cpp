// Connections before the login: who holds them, the shares per client, per
// IPv6 /64 and in all, the places a client holding fewer (or the
// administrator) takes, the descriptor reserve, and the lines that count
// the refusals.
#include "libkxsd/sd_admit.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "libkxsd/sd_conf.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/verr.h"
#include "libpal/os/posix/os_sock_owner.h"
#include "libpal/os/posix/os_system.h"
#include "libpal/os/posix/socket_test_util.h"
#include "support/alloc_hooks.h"
#include "support/death_test.h"
#include "support/log_capture.h"
#include "support/text_oracle.h"

namespace {

sd_admit_who who_is(const char* key, const char* net = "", bool admin = false) {
    sd_admit_who w{};
    snprintf(w.key, sizeof w.key, "%s", key);
    snprintf(w.net, sizeof w.net, "%s", net);
    w.admin = admin ? 1 : 0;
    return w;
}

// One step of a script: a take of who, with the answer and the step whose
// connection gives its place (-1: none); or the release of the connection
// a step took.
struct Step {
    sd_admit_who who;
    int want = SD_ADMIT_OK;
    int evicts = -1;
    int release = -1;  // >= 0: release that step's ticket instead
};

class AdmitTest : public ::testing::Test {
protected:
    void SetUp() override {
        kxsd_conf_init(&conf_);
        sd_admit_reset(nullptr);
    }
    void TearDown() override {
        sd_admit_reset(nullptr);
        kxsd_conf_free(&conf_);
    }
    uint32_t held(const sd_admit_who& w, uint32_t* net = nullptr, uint32_t* all = nullptr) {
        uint32_t c = 0, n = 0, a = 0;
        sd_admit_held(&w, &c, &n, &a);
        if (net) *net = n;
        if (all) *all = a;
        return c;
    }

    void run(const std::vector<Step>& steps) {
        std::vector<uint64_t> tickets(steps.size(), 0);
        for (size_t i = 0; i < steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i) + " " + steps[i].who.key);
            const Step& s = steps[i];
            if (s.release >= 0) {
                sd_admit_release(tickets[static_cast<size_t>(s.release)]);
                continue;
            }
            uint64_t evicted = 0;
            ASSERT_EQ(sd_admit_take(&conf_, &s.who, &tickets[i], &evicted), s.want);
            EXPECT_EQ(tickets[i] != 0, s.want == SD_ADMIT_OK);
            EXPECT_EQ(evicted, s.evicts < 0 ? 0 : tickets[static_cast<size_t>(s.evicts)]);
        }
    }
    sd_conf conf_{};
};

Step take(const sd_admit_who& w, int want = SD_ADMIT_OK, int evicts = -1) { return {w, want, evicts, -1}; }
Step release(int step) { return {who_is("-"), SD_ADMIT_OK, -1, step}; }

// Network addresses: a share each; a full table gives a newcomer the place
// of the oldest connection of the client holding the most, when that
// client holds more than the newcomer.
TEST_F(AdmitTest, SharesPerClientAndPlacesInAFullTable) {
    conf_.max_unauth_per_ip = 2;
    conf_.max_unauth_clients = 3;
    const auto a = who_is("10.0.0.1"), b = who_is("10.0.0.2"), c = who_is("10.0.0.3"), d = who_is("10.0.0.4");
    run({
        take(a),                           // 0
        take(a),                           // 1
        take(a, SD_ADMIT_PER_CLIENT),      // 2: a holds its share
        take(b),                           // 3: the table is full
        take(c, SD_ADMIT_OK, 0),           // 4: a holds the most: its oldest goes
        take(d, SD_ADMIT_OK, 1),           // 5: a, b and c hold one each: the oldest of them goes
        take(b, SD_ADMIT_ALL),             // 6: b holds one, as many as any other
        release(0),                        // 7: given away already: nothing changes
        take(b, SD_ADMIT_ALL),             // 8
        release(3),                        // 9: b logged in
        take(b),                           // 10
        take(a, SD_ADMIT_OK, 4),           // 11: a holds nothing now: b, c or d gives (c, the oldest)
    });
    uint32_t all = 0;
    EXPECT_EQ(held(a, nullptr, &all), 1u);
    EXPECT_EQ(all, 3u);
    EXPECT_EQ(held(c), 0u);
    EXPECT_EQ(held(d), 1u);
}

// One local account, whatever address it comes from, is one client: it
// holds its share and no more, and fills no table that root needs.
TEST_F(AdmitTest, TheAdministratorIsNeverKeptOutByOthers) {
    const auto nobody = who_is("uid=65534"), root = who_is("uid=0", "", true), owner = who_is("uid=1000", "", true);
    const auto net = who_is("10.0.0.1");
    struct Case {
        int share, all;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        // The default shares: nobody stops at its own.
        {32, 256, [&] {
             std::vector<Step> s(32, take(nobody));
             s.push_back(take(nobody, SD_ADMIT_PER_CLIENT));
             s.push_back(take(root));
             return s;
         }()},
        // No share per client: nobody fills the table, root takes its places.
        {0, 4,
         {take(nobody), take(nobody), take(nobody), take(nobody),  // 0-3
          take(root, SD_ADMIT_OK, 0),                              // 4
          take(root, SD_ADMIT_OK, 1),                              // 5: root holds as many: still its turn
          take(nobody, SD_ADMIT_ALL),                              // 6: root's places are not for the taking
          take(net, SD_ADMIT_OK, 2),                               // 7: a client holding fewer
          take(root, SD_ADMIT_OK, 3),                              // 8
          take(net, SD_ADMIT_ALL),                                 // 9: only root's left, and its own
          take(owner, SD_ADMIT_OK, 7),                             // 10: the owner of the configuration too
          take(owner, SD_ADMIT_OK, 4),                             // 11: then from root, which holds more
          take(owner, SD_ADMIT_ALL)}},                             // 12: not from root holding as many
        // A share per client: root is refused by its own connections only.
        {2, 4,
         {take(root), take(root), take(root, SD_ADMIT_PER_CLIENT), take(nobody), take(nobody),
          take(root, SD_ADMIT_PER_CLIENT)}},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        sd_admit_reset(nullptr);
        conf_.max_unauth_per_ip = cases[i].share;
        conf_.max_unauth_clients = cases[i].all;
        run(cases[i].steps);
    }
}

// IPv6: a share per address and SD_ADMIT_NET_SHARES shares per /64. In a
// full /64 an address holding fewer takes the place of the address of the
// /64 holding the most; in a full table a /64 is one holder.
TEST_F(AdmitTest, Ipv6AddressesAndTheirNetworks) {
    conf_.max_unauth_per_ip = 2;
    conf_.max_unauth_clients = 100;
    const auto v6 = [](const char* addr) { return who_is(addr, "2001:db8:7:7::/64"); };
    std::vector<Step> steps;
    for (int i = 1; i <= 8; ++i)  // 0-7: eight addresses fill the /64's eight places
        steps.push_back(take(v6(("2001:db8:7:7::" + std::to_string(i)).c_str())));
    const std::vector<Step> more = {
        take(v6("2001:db8:7:7::1"), SD_ADMIT_PER_NET),      // 8: every address holds as many
        take(v6("2001:db8:7:7::9"), SD_ADMIT_OK, 0),        // 9: one each: the oldest gives
        take(v6("2001:db8:7:7::9"), SD_ADMIT_PER_NET),      // 10
        release(1),                                         // 11: ::2 logged in
        take(v6("2001:db8:7:7::3")),                        // 12: ::3 holds two now
        take(v6("2001:db8:7:7::3"), SD_ADMIT_PER_CLIENT),   // 13
        take(v6("2001:db8:7:7::a"), SD_ADMIT_OK, 2),        // 14: ::3 holds the most
        take(who_is("2001:db8:7:8::1", "2001:db8:7:8::/64")),  // 15: another /64
    };
    steps.insert(steps.end(), more.begin(), more.end());
    run(steps);
    uint32_t net = 0, all = 0;
    EXPECT_EQ(held(v6("2001:db8:7:7::9"), &net, &all), 1u);
    EXPECT_EQ(net, 8u);
    EXPECT_EQ(all, 9u);
    EXPECT_EQ(held(v6("2001:db8:7:7::3")), 1u);

    // A full table: the /64 with the most gives, from its address with the most.
    sd_admit_reset(nullptr);
    conf_.max_unauth_per_ip = 4;
    conf_.max_unauth_clients = 6;
    const auto x = who_is("192.0.2.9"), y = who_is("192.0.2.10");
    run({
        take(v6("2001:db8:7:7::1")), take(v6("2001:db8:7:7::2")), take(v6("2001:db8:7:7::2")),  // 0-2
        take(v6("2001:db8:7:7::3")), take(x), take(x),                                          // 3-5
        take(y, SD_ADMIT_OK, 1),  // 6: the /64 holds four, ::2 two of them
        take(y, SD_ADMIT_OK, 0),  // 7: three against x's two; its addresses one each, ::1 first
        take(y, SD_ADMIT_ALL),    // 8: the /64 and x hold two, as y does
    });
}

// The closer of the tests' web console door: the tickets it was given.
std::vector<uint64_t> g_closed;
void record_close(uint64_t ticket) { g_closed.push_back(ticket); }

// The doors share one count: a client's share holds for all of them, and
// a connection of one door takes the place of another's, which that
// door's closer closes (or, for a door without one, the caller). A ticket
// is released whatever its door.
TEST_F(AdmitTest, DoorsShareTheCountsAndCloseTheirOwn) {
    g_closed.clear();
    sd_admit_set_closer(SD_ADMIT_DOOR_WEB, record_close);
    conf_.max_unauth_per_ip = 2;
    conf_.max_unauth_clients = 3;
    const auto nobody = who_is("uid=65534"), root = who_is("uid=0", "", true), b = who_is("10.0.0.2");
    const struct {
        int door;
        const sd_admit_who& who;
        int want;
        int closed;   // the step whose ticket the web door's closer gets, -1: none
        int evicted;  // the step whose ticket the caller gets, -1: none
    } steps[] = {
        {SD_ADMIT_DOOR_WEB, nobody, SD_ADMIT_OK, -1, -1},           // 0
        {SD_ADMIT_DOOR_SHELL, nobody, SD_ADMIT_OK, -1, -1},         // 1
        {SD_ADMIT_DOOR_KXP, nobody, SD_ADMIT_PER_CLIENT, -1, -1},   // 2: its share, over every door
        {SD_ADMIT_DOOR_KXP, b, SD_ADMIT_OK, -1, -1},                // 3: the table is full
        {SD_ADMIT_DOOR_KXP, root, SD_ADMIT_OK, 0, -1},              // 4: nobody's oldest, at the web door
        {SD_ADMIT_DOOR_WEB, root, SD_ADMIT_OK, -1, 1},              // 5: the shell has no closer: the caller's
        {SD_ADMIT_DOOR_WEB, b, SD_ADMIT_ALL, -1, -1},               // 6: root's places are not for the taking
    };
    std::vector<uint64_t> tickets;
    for (size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        const auto& s = steps[i];
        g_closed.clear();
        uint64_t t = 0, e = 0;
        EXPECT_EQ(sd_admit_take_at(s.door, &conf_, &s.who, &t, &e), s.want);
        tickets.push_back(t);
        EXPECT_EQ(g_closed, s.closed < 0 ? std::vector<uint64_t>{} : std::vector<uint64_t>{tickets[s.closed]});
        EXPECT_EQ(e, s.evicted < 0 ? 0 : tickets[s.evicted]);
    }
    uint32_t all = 0;
    EXPECT_EQ(held(root, nullptr, &all), 2u);
    EXPECT_EQ(held(nobody), 0u);
    sd_admit_release(tickets[5]);  // the web door's login passed
    EXPECT_EQ(held(root, nullptr, &all), 1u);
    EXPECT_EQ(all, 2u);
    sd_admit_tick(1);
    sd_admit_set_closer(SD_ADMIT_DOOR_WEB, nullptr);
}

TEST_F(AdmitTest, ZeroMeansNoLimit) {
    conf_.max_unauth_per_ip = 0;
    conf_.max_unauth_clients = 0;
    const auto a = who_is("2001:db8::1", "2001:db8::/64");
    for (int i = 0; i < 1000; ++i) {
        uint64_t t = 0, e = 0;
        ASSERT_EQ(sd_admit_take(&conf_, &a, &t, &e), SD_ADMIT_OK);
        ASSERT_EQ(e, 0u);
    }
    uint32_t net = 0, all = 0;
    EXPECT_EQ(held(a, &net, &all), 1000u);
    EXPECT_EQ(net, 1000u);
    EXPECT_EQ(all, 1000u);
}

// The owner lookup of the tests: the uid it answers, or a failure.
uint32_t g_owner = OS_UID_UNKNOWN;
int fake_lookup(const os_ipaddr_t*, const os_ipaddr_t*, uint32_t* uid, pl_err_t* err) {
    if (g_owner == OS_UID_UNKNOWN) {
        PL_ERR_SET(err, VERR_NOT_FOUND, "no such socket");
        return -1;
    }
    *uid = g_owner;
    return 0;
}

// Who a peer is: an account when a socket of this host has the
// connection, whatever the address; an address (and an IPv6 one's /64)
// otherwise, except on loopback, where an owner not found is "unknown".
TEST_F(AdmitTest, WhoThePeerIs) {
    socket_test::Sock server, client;
    ASSERT_TRUE(socket_test::loopback_pair(&server, &client));
    const os_socket_t sock = server.h;

    // The configuration file's owner: another account when the test may
    // give it one, else the test's own.
    const uint32_t owner = geteuid() == 0 ? 1000 : static_cast<uint32_t>(geteuid());
    const std::string owner_key = "uid=" + std::to_string(owner);
    const uint32_t other = owner == 65534 ? 65533 : 65534;  // neither root nor the owner
    const std::string other_key = "uid=" + std::to_string(other);
    text_oracle::TempDir dir;
    const std::string conf_file = (dir.path() / "kxsd.ini").string();
    text_oracle::write_file(conf_file, "[kxsd]\n");
    if (geteuid() == 0) {
        ASSERT_EQ(chown(conf_file.c_str(), owner, owner), 0);
    }
    os_free(conf_.conf_file);
    conf_.conf_file = os_strdup(conf_file.c_str());
    sd_admit_reset(&conf_);

    os_tcp_owner_set_lookup(fake_lookup);
    const struct {
        const char* ip;
        uint32_t owner;
        std::string key;
        const char* net;
        bool admin;
    } cases[] = {
        {"127.0.0.1", 0, "uid=0", "", true},
        {"127.0.1.7", other, other_key, "", false},
        {"::1", owner, owner_key, "", true},
        {"192.0.2.2", other, other_key, "", false},  // an address of this host
        {"fd00::2", 0, "uid=0", "", true},
        {"127.0.0.1", OS_UID_UNKNOWN, "uid=unknown", "", false},
        {"::ffff:127.0.0.3", OS_UID_UNKNOWN, "uid=unknown", "", false},
        {"192.0.2.2", OS_UID_UNKNOWN, "192.0.2.2", "", false},
        {"::ffff:192.0.2.2", OS_UID_UNKNOWN, "192.0.2.2", "", false},
        {"2001:DB8:1:2::5", OS_UID_UNKNOWN, "2001:db8:1:2::5", "2001:db8:1:2::/64", false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.ip) + " " + std::to_string(k.owner));
        g_owner = k.owner;
        sd_admit_who w;
        sd_admit_who_of(sock, k.ip, &w);
        EXPECT_EQ(w.key, k.key);
        EXPECT_STREQ(w.net, k.net);
        EXPECT_EQ(w.admin != 0, k.admin);
    }
    // Without a configuration file, root alone.
    sd_admit_reset(nullptr);
    sd_admit_who w;
    g_owner = owner;
    sd_admit_who_of(sock, "127.0.0.1", &w);
    os_tcp_owner_set_lookup(nullptr);
    EXPECT_EQ(w.key, owner_key);
    EXPECT_EQ(w.admin != 0, owner == 0);
    // The kernel's own answer for a connection of this process.
    sd_admit_who_of(sock, "127.0.0.1", &w);
    EXPECT_EQ(std::string(w.key), "uid=" + std::to_string(geteuid()));
}

TEST_F(AdmitTest, ReserveFollowsTheDescriptorLimit) {
    const std::vector<std::pair<uint64_t, uint64_t>> cases = {
        {0, 8}, {64, 8}, {128, 8}, {1024, 64}, {4096, 256}, {20000, 256}, {UINT64_MAX, 256}};
    for (const auto& [limit, reserve] : cases) EXPECT_EQ(sd_admit_fd_reserve(limit), reserve) << limit;
}

// With a limit that leaves the reserve and no more free, a new connection
// is refused; with room above the reserve the administrator's is admitted,
// anyone else's only with room above twice the reserve (the second is kept
// for the administrator's logins).
TEST_F(AdmitTest, TheDescriptorReserveRefusesNewConnections) {
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    uint64_t used = 0, limit = 0;
    ASSERT_EQ(os_fd_usage(&used, &limit), 0);
    EXPECT_EQ(limit, saved.rlim_cur == RLIM_INFINITY ? UINT64_MAX : saved.rlim_cur);
    const rlim_t reserve = sd_admit_fd_reserve(used + 8);
    const auto a = who_is("10.0.0.1"), root = who_is("uid=0", "", true);
    const struct {
        const sd_admit_who& who;
        rlim_t room;
        int want;
    } cases[] = {
        {a, reserve, SD_ADMIT_FDS}, {a, 2 * reserve, SD_ADMIT_FDS}, {a, 2 * reserve + 4, SD_ADMIT_OK},
        {root, reserve, SD_ADMIT_FDS}, {root, reserve + 4, SD_ADMIT_OK},
    };
    for (const auto& c : cases) {
        rlimit low = saved;
        low.rlim_cur = used + c.room;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
        uint64_t t = 0, e = 0;
        EXPECT_EQ(sd_admit_take(&conf_, &c.who, &t, &e), c.want) << c.who.key << " " << c.room;
        EXPECT_EQ(sd_admit_fds_spare(c.who.admin), c.want == SD_ADMIT_OK ? 1 : 0) << c.who.key << " " << c.room;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    }
    uint32_t all = 0;
    EXPECT_EQ(held(a, nullptr, &all), 1u);
    EXPECT_EQ(held(root), 1u);
    EXPECT_EQ(all, 2u) << "a refusal counts nothing";
}

// Memory that runs out while a connection is admitted (each allocation of
// the take refused in turn, C++ ones by std::bad_alloc) refuses that
// connection with nothing of it counted, and the connection whose place it
// was to take keeps it: what every client, /64 and the table hold is as
// before, and with memory back the connection is admitted.
TEST_F(AdmitTest, AConnectionThatFindsNoMemoryHoldsNoPlace) {
    const auto v6 = [](const char* addr) { return who_is(addr, "2001:db8:7:7::/64"); };
    const auto a = who_is("192.0.2.1"), b = who_is("192.0.2.2"), c = who_is("192.0.2.3");
    const struct {
        const char* what;
        int all;
        std::vector<sd_admit_who> before;  // admitted first
        sd_admit_who who;
    } cases[] = {
        {"a first connection", 8, {}, who_is("uid=65534")},
        {"a client's second connection", 8, {a}, a},
        {"a new /64", 100, {}, v6("2001:db8:7:7::5")},
        {"a second address of a /64", 100, {v6("2001:db8:7:7::1")}, v6("2001:db8:7:7::2")},
        {"an address's second connection in a /64", 100, {v6("2001:db8:7:7::1"), v6("2001:db8:7:7::2")},
         v6("2001:db8:7:7::1")},
        {"the place of the client holding the most", 3, {a, a, b}, c},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        std::vector<sd_admit_who> everyone = k.before;
        everyone.push_back(k.who);
        const auto holdings = [&] {
            std::vector<uint32_t> h;
            for (const sd_admit_who& w : everyone) {
                uint32_t net = 0, all = 0;
                h.push_back(held(w, &net, &all));
                h.push_back(net);
                h.push_back(all);
            }
            return h;
        };
        bool refused = false;
        bool admitted = false;
        for (long n = 1; n <= 200 && !admitted; ++n) {
            sd_admit_reset(nullptr);
            conf_.max_unauth_per_ip = 4;
            conf_.max_unauth_clients = k.all;
            for (const sd_admit_who& w : k.before) {
                uint64_t t = 0, e = 0;
                ASSERT_EQ(sd_admit_take(&conf_, &w, &t, &e), SD_ADMIT_OK);
            }
            const std::vector<uint32_t> before = holdings();
            uint64_t t = 0, e = 0;
            int why = -1;
            bool thrown = false;
            {
                alloc_hooks::FailAlloc fail(n, alloc_hooks::Reallocs::counted, alloc_hooks::News::counted);
                try {
                    why = sd_admit_take(&conf_, &k.who, &t, &e);
                } catch (const std::bad_alloc&) {
                    thrown = true;
                }
            }
            if (thrown) {
                refused = true;
                EXPECT_EQ(holdings(), before) << "the allocation refused: " << n;
                EXPECT_EQ(t, 0u);
                EXPECT_EQ(e, 0u);
            } else {
                ASSERT_EQ(why, SD_ADMIT_OK) << n;
                admitted = true;
            }
        }
        EXPECT_TRUE(refused) << "no allocation of the take was refused";
        EXPECT_TRUE(admitted) << "the take needs more allocations than the sweep refused";
    }
}

TEST_F(AdmitTest, RefusalsAndPlacesGivenAreLoggedTogether) {
    LogCapture log;
    for (int why : std::vector<int>{SD_ADMIT_PER_CLIENT, SD_ADMIT_PER_CLIENT, SD_ADMIT_ALL, SD_ADMIT_FDS,
                                    SD_ADMIT_PER_NET, SD_ADMIT_OK, 7})
        sd_admit_refused(why);
    conf_.max_unauth_per_ip = 0;
    conf_.max_unauth_clients = 1;
    const auto a = who_is("10.0.0.1"), b = who_is("10.0.0.2");
    uint64_t t = 0, e = 0;
    ASSERT_EQ(sd_admit_take(&conf_, &a, &t, &e), SD_ADMIT_OK);
    ASSERT_EQ(sd_admit_take(&conf_, &a, &t, &e), SD_ADMIT_ALL);
    ASSERT_EQ(sd_admit_take(&conf_, &b, &t, &e), SD_ADMIT_OK);
    ASSERT_NE(e, 0u);
    sd_admit_tick(0);
    EXPECT_FALSE(log.contains("refused")) << "not before a second has passed";
    sd_admit_tick(1);
    EXPECT_TRUE(log.contains("refused 5 connections before login in the last ")) << log.text();
    EXPECT_TRUE(log.contains(" ms (per client 2, per /64 1, in all 1, descriptors 1)")) << log.text();
    EXPECT_TRUE(log.contains("closed 1 connections before login in the last ")) << log.text();
    EXPECT_TRUE(log.contains(" ms for clients holding fewer")) << log.text();
    log.clear();
    sd_admit_tick(1);
    EXPECT_EQ(log.text(), "") << "nothing more to log";
}

}  // namespace

TEST_F(AdmitTest, TasksLeftAreCountedAgainstTheSystemsLimit) {
    uint64_t left = 0;
    uint64_t limit = 0;
    ASSERT_EQ(sd_admit_tasks(&left, &limit), 0) << "pid_max, threads-max and /proc/loadavg are read";
    EXPECT_GT(left, 0u);
    EXPECT_LT(left, limit) << "this process's own tasks count";
    // This machine is far from its limit: anyone may start a thread.
    EXPECT_EQ(sd_admit_threads_spare(0), 1);
    EXPECT_EQ(sd_admit_threads_spare(1), 1);
}

// Where the daemon's tasks are counted is found at the first look. Memory
// that runs out during that look (every allocation refused from the nth
// on, C++ ones by std::bad_alloc) leaves it to the next look, which then
// counts as a look with memory enough does. In a process of its own, whose
// first look this is.
class AdmitTasksDeathTest : public ThreadsafeDeathTest {};

TEST_F(AdmitTasksDeathTest, AFirstLookShortOfMemoryIsMadeAgain) {
    EXPECT_EXIT(
        {
            uint64_t left = 0;
            uint64_t limit = 0;
            bool reached_all = false;
            long refused = 0;
            for (long n = 0; n <= 200 && !reached_all; ++n) {
                alloc_hooks::AllocLimit short_of(n, alloc_hooks::Reallocs::counted, alloc_hooks::News::counted);
                try {
                    sd_admit_tasks(&left, &limit);
                } catch (const std::bad_alloc&) {
                    refused++;
                }
                reached_all = !short_of.refused();
            }
            const int rc = sd_admit_tasks(&left, &limit);
            sd_admit_reset(nullptr);  // looks again, with memory
            uint64_t fresh_left = 0;
            uint64_t fresh_limit = 0;
            const int fresh_rc = sd_admit_tasks(&fresh_left, &fresh_limit);
            fprintf(stderr, "looks short of memory %ld; after them %d limit %llu; a new look %d limit %llu\n",
                    refused, rc, static_cast<unsigned long long>(limit), fresh_rc,
                    static_cast<unsigned long long>(fresh_limit));
            exit(reached_all && refused > 0 && fresh_rc == 0 && rc == fresh_rc && limit == fresh_limit ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
