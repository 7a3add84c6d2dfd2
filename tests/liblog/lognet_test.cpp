#define LOG_TAG "test"

#include "liblog/lognet.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "liblog/liblog.h"
#include "liblog/log_test_support.h"
#include "support/alloc_hooks.h"
#include "support/log_capture.h"
#include "support/free_port.h"
#include "support/peer_process.h"
#include "support/watchdog.h"

namespace {

using kx_test::free_port;

// True once something is bound to the loopback port (the peer is ready).
bool wait_bound(int type, int port) {
    for (int i = 0; i < 400; i++) {
        const int fd = socket(AF_INET, type, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        const bool taken = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == EADDRINUSE;
        close(fd);
        if (taken) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

std::string host_name() {
    char name[128] = {};
    gethostname(name, sizeof name - 1);
    std::string h = name;
    if (h.empty() || h == "(none)") h = "unknown";
    return h.substr(0, 32);
}

// The messages of a syslog byte stream: each ends with its line feed (kept),
// and no zero byte is sent.
std::vector<std::string> split_messages(const std::string& data) {
    EXPECT_EQ(data.find('\0'), std::string::npos);
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t z; (z = data.find('\n', start)) != std::string::npos; start = z + 1)
        out.push_back(data.substr(start, z + 1 - start));
    return out;
}

// The header of a message: priority, ctime month/day/time, host, tag, pid.
std::string head_re(int prio, const std::string& tag) {
    std::string host;
    for (char c : host_name()) {
        if (!isalnum(static_cast<unsigned char>(c))) host += '\\';
        host += c;
    }
    return "^<" + std::to_string(prio) + ">[A-Z][a-z]{2} [ 1-3][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} " + host + " " + tag +
           "\\[" + std::to_string(getpid()) + "\\]: ";
}

class LogNetTest : public PrivateLogTest {
protected:
    void SetUp() override {
        PrivateLogTest::SetUp();
        log_net_set_ident("kxsd");
    }
    void TearDown() override {
        log_net_set_ident(nullptr);
        PrivateLogTest::TearDown();
    }
    void start(const std::string& url) {
        ASSERT_GE(log2_ioctl(ctx_, LOG2_IOCTL_SYSLOG, url.c_str()), 0);
        log2_ioctl(ctx_, LOG2_IOCTL_SYSLOG_ON, 1);
    }
};

TEST_F(LogNetTest, UdpMessagesReachSocat) {
    const int port = free_port(SOCK_DGRAM);
    PeerProcess socat({"socat", "-u", "UDP4-RECV:" + std::to_string(port) + ",bind=127.0.0.1", "STDOUT"});
    ASSERT_TRUE(socat.started());
    ASSERT_TRUE(wait_bound(SOCK_DGRAM, port));
    start("udp://127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(ctx_->net.transport, LOG_NET_UDP);
    EXPECT_EQ(std::string(log_net_get_url(&ctx_->net)), "udp://127.0.0.1:" + std::to_string(port));

    const std::string long_msg(1000, 'L');
    struct {
        uint32_t flags;
        int level;
        const char* tag;
        std::string msg;
        int prio;
        std::string rest;  // the text after the header
    } cases[] = {
        // Default flags: the clock time is skipped, the thread id stays. The
        // name is the program's, whatever the module.
        {LOG_FLAGS_DEFAULT, LOG_WARN, "sdsrv", "disk ready", 12, "\\[[0-9]+\\] fn\\(\\): disk ready\n"},
        {0x44, LOG_ERR, "mod", "ms prefix", 11, "fn\\(\\): ms prefix\n"},
        {0x00, LOG_VERB, "mod", "verbose", 15, "verbose\n"},
        {0x00, LOG_DBG, "pwd", "debug", 15, "debug\n"},
        {0x00, LOG_CRIT | LOG_KEEP, "main", "critical", 10, "critical\n"},
        // A line feed inside a message is escaped by the logger: one message.
        {0x00, LOG_INFO, "mod", "two\nlines", 14, "two\\\\nlines\n"},
        // Cut at 800 characters, then ended by its line feed.
        {0x00, LOG_INFO, "mod", long_msg, 14, std::string(800, 'L') + "\n"},
    };
    ctx_->level = LOG_VERB;
    for (const auto& c : cases) {
        ctx_->flags = c.flags;
        log2_printf(ctx_, c.level, c.tag, "/src/x.cpp", 7, "fn", "%s", c.msg.c_str());
    }
    const std::string& out = socat.read_until(std::string(800, 'L') + "\n", 3000);
    const auto msgs = split_messages(out);
    ASSERT_EQ(msgs.size(), std::size(cases)) << out;
    for (size_t i = 0; i < msgs.size(); i++)
        EXPECT_TRUE(full_match(msgs[i], head_re(cases[i].prio, "kxsd") + cases[i].rest + "$")) << msgs[i];
    EXPECT_EQ(log_net_get_dropped(&ctx_->net), 0u);
}

TEST_F(LogNetTest, TcpMessagesReachSocatInOrder) {
    const int port = free_port(SOCK_STREAM);
    PeerProcess socat({"socat", "-u", "TCP4-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr", "STDOUT"});
    ASSERT_TRUE(socat.started());
    ASSERT_TRUE(wait_bound(SOCK_STREAM, port));
    start("tcp://127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(ctx_->net.transport, LOG_NET_TCP);
    ctx_->flags = 0;
    for (int i = 0; i < 50; i++) log2_printf(ctx_, LOG_INFO, "tcpmod", "f", 1, "fn", "message %02d", i);
    const std::string& out = socat.read_until("message 49\n", 3000);
    const auto msgs = split_messages(out);
    ASSERT_EQ(msgs.size(), 50u) << out;
    for (int i = 0; i < 50; i++) {
        char want[32];
        snprintf(want, sizeof want, "message %02d\n", i);
        EXPECT_TRUE(full_match(msgs[static_cast<size_t>(i)], head_re(14, "kxsd") + want + "$"))
            << msgs[static_cast<size_t>(i)];
    }
}

// The server goes away and comes back: the client connects again.
TEST_F(LogNetTest, TcpReconnectsAfterTheServerRestarts) {
    Watchdog dog(60);
    const int port = free_port(SOCK_STREAM);
    const std::vector<std::string> argv = {"socat", "-u",
                                           "TCP4-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr",
                                           "STDOUT"};
    start("tcp://127.0.0.1:" + std::to_string(port));
    ctx_->flags = 0;
    {
        PeerProcess first(argv);
        ASSERT_TRUE(wait_bound(SOCK_STREAM, port));
        log2_printf(ctx_, LOG_INFO, "mod", "f", 1, "fn", "before");
        EXPECT_NE(first.read_until("before\n", 3000).find("before"), std::string::npos);
    }
    PeerProcess second(argv);
    ASSERT_TRUE(wait_bound(SOCK_STREAM, port));
    bool seen = false;
    for (int i = 0; i < 300 && !seen; i++) {
        log2_printf(ctx_, LOG_INFO, "mod", "f", 1, "fn", "after %d", i);
        seen = second.read_until("after", 20).find("after") != std::string::npos;
    }
    EXPECT_TRUE(seen);
}

// A peer that accepts and never reads: the kernel buffers fill, then the
// queue, then messages are dropped; no log call waits for the peer.
TEST_F(LogNetTest, PeerThatNeverReadsDoesNotStallLogging) {
    Watchdog dog(60);
    const int lfd = socket(AF_INET, SOCK_STREAM, 0);
    const int small = 4096;
    setsockopt(lfd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    ASSERT_EQ(listen(lfd, 1), 0);
    start("tcp://127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
    ctx_->flags = 0;

    // The first message starts the connection.
    const std::string body(700, 'b');
    log2_printf(ctx_, LOG_INFO, "mod", "f", 1, "fn", "%s", body.c_str());
    const int afd = accept(lfd, nullptr, nullptr);
    ASSERT_GE(afd, 0);
    // 4 MiB is the most the sending kernel buffers; more must be dropped.
    for (int i = 0; i < 8000; i++) log2_printf(ctx_, LOG_INFO, "mod", "f", 1, "fn", "%s", body.c_str());
    EXPECT_GT(log_net_get_dropped(&ctx_->net), 0u);
    close(afd);
    close(lfd);
}

TEST_F(LogNetTest, UnreachableServerDropsWithoutWaiting) {
    Watchdog dog(60);
    const int port = free_port(SOCK_STREAM);  // nobody listens there
    start("tcp://127.0.0.1:" + std::to_string(port));
    ctx_->flags = 0;
    const std::string body(700, 'u');
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 200; i++) log2_printf(ctx_, LOG_INFO, "mod", "f", 1, "fn", "%s", body.c_str());
    EXPECT_GT(log_net_get_dropped(&ctx_->net), 0u);
    // Closing does not wait for a connection attempt in progress.
    log2_ioctl(ctx_, LOG2_IOCTL_SYSLOG_ON, 0);
    log_net_close(&ctx_->net);
    EXPECT_EQ(ctx_->net.state, LOG_NET_OFF);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::testing::internal::GetCapturedStderr();
}

// Memory that runs out on the thread that connects to the syslog server
// (each allocation refused in turn, the C++ ones of that thread by
// std::bad_alloc) costs that attempt at most: no exception leaves the
// thread (which would end the process with the link marked connecting),
// and a later line connects and arrives.
TEST_F(LogNetTest, MemoryShortWhileConnectingCostsThatAttempt) {
    Watchdog dog(120);
    const int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    ASSERT_EQ(listen(lfd, 8), 0);
    const std::string url = "tcp://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    // A connection of the client within ms, or -1.
    const auto accepted = [&](int ms) {
        pollfd p{lfd, POLLIN, 0};
        return poll(&p, 1, ms) == 1 ? accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    };
    // What the connection fd has received once it holds text, within 10 s.
    const auto received = [](int fd, const std::string& text) {
        std::string got;
        char buf[4096];
        for (int i = 0; i < 1000 && got.find(text) == std::string::npos; ++i) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 10) != 1) continue;
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    };
    ::testing::internal::CaptureStderr();
    ctx_->flags = 0;
    bool refused = false;
    bool reached_all = false;
    for (long n = 1; n <= 50 && !reached_all; ++n) {
        start(url);  // a new destination: its first line connects
        int fd = -1;
        {
            alloc_hooks::FailAlloc fail(n, alloc_hooks::Reallocs::counted);
            fail.count_news_of_threads("syslognet");
            log2_printf(ctx_, LOG_INFO, "mod", "f", 1, "fn", "first %ld", n);
            // The attempt is over: it connected, or met the refusal.
            for (int i = 0; i < 1000 && fd < 0 && !fail.refused(); ++i) fd = accepted(10);
            reached_all = !fail.refused();
        }
        refused = refused || fd < 0;
        // A failed attempt is tried again a while later, by a later line.
        const std::string after = "after " + std::to_string(n);
        for (int i = 0; i < 100 && fd < 0; ++i) {
            log2_printf(ctx_, LOG_INFO, "mod", "f", 1, "fn", "%s", after.c_str());
            fd = accepted(100);
        }
        ASSERT_GE(fd, 0) << "no connection after the allocation refused: " << n;
        log2_printf(ctx_, LOG_INFO, "mod", "f", 1, "fn", "%s", after.c_str());
        EXPECT_NE(received(fd, after).find(after), std::string::npos) << "the allocation refused: " << n;
        close(fd);
    }
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(refused) << "no attempt met a refusal";
    EXPECT_TRUE(reached_all) << "the attempt needs more allocations than the sweep refused";
    close(lfd);
}

TEST_F(LogNetTest, BadUrlLeavesTheClientOff) {
    LogCapture cap;
    EXPECT_EQ(log2_ioctl(ctx_, LOG2_IOCTL_SYSLOG, "udp://127.0.0.1:99999"), -1);
    EXPECT_EQ(ctx_->net.state, LOG_NET_OFF);
    EXPECT_EQ(log_net_send(&ctx_->net, LOG_ERR, "t", "line\n"), 0);
    EXPECT_TRUE(cap.contains("url_parser"));
}

TEST(SyslogCodes, Decode) {
    struct {
        const char* text;
        const syslog_code_t* table;
        int want;
    } cases[] = {
        {"user", g_syslog_facility_names, 8},     {"LOCAL3", g_syslog_facility_names, 152},
        {"security", g_syslog_facility_names, 32}, {"8", g_syslog_facility_names, 8},
        {"9", g_syslog_facility_names, -1},        {"8x", g_syslog_facility_names, -1},
        {"", g_syslog_facility_names, -1},         {nullptr, g_syslog_facility_names, -1},
        {"Warning", g_syslog_priority_names, 4},   {"error", g_syslog_priority_names, 3},
        {"none", g_syslog_priority_names, 16},     {"bogus", g_syslog_priority_names, -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(syslog_decode(c.text, c.table), c.want) << (c.text ? c.text : "(null)");
    EXPECT_STREQ(log_net_prio_name(3), "error");
    EXPECT_STREQ(log_net_prio_name(8), "debug");
    EXPECT_EQ(log_net_prio_name(9), nullptr);
    EXPECT_EQ(log_net_prio_name(1), nullptr);
}

TEST(SyslogCodes, Format) {
    struct {
        const char* selector;
        const char* tag;
        std::string want;
        const char* err;
        const char* line;
    } cases[] = {
        {"daemon.err", "mod", head_re(27, "mod") + "text\n$", "", "text\n"},
        {"info", nullptr, head_re(14, "<someone>") + "text\n$", "", "text\n"},
        {"bogus.info", "mod", head_re(-1, "mod") + "text\n$", "unknown facility name: bogus\n", "text\n"},
        {"user.loud", "mod", head_re(-1, "mod") + "text\n$", "unknown priority name: user.loud\n", "text\n"},
        // One line feed, at the end: added when missing, a blank inside.
        {"info", "kxsd", head_re(14, "kxsd") + "text\n$", "", "text"},
        {"info", "kxsd", head_re(14, "kxsd") + "one two\n$", "", "one\ntwo\n"},
    };
    for (const auto& c : cases) {
        char buf[1536];
        ::testing::internal::CaptureStderr();
        const size_t n = syslog_format(nullptr, c.selector, c.tag, c.line, buf, sizeof buf);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.err);
        EXPECT_EQ(n, strlen(buf));
        EXPECT_TRUE(full_match(buf, c.want)) << buf;
    }
}

TEST(SyslogCodes, TcpWithoutPortUsesTheConnectionService) {
    ::testing::internal::CaptureStderr();
    const int fd = syslog_open("127.0.0.1", nullptr, LOG_NET_TCP);
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (fd >= 0) {
        close(fd);  // a syslog server listens on this machine
    } else {
        EXPECT_NE(err.find("port [syslog-conn]"), std::string::npos) << err;
    }
}

// A destination that cannot be reached is said in one sentence that names
// the host, the port and the reason; a connection's attempts name its URL.
TEST(SyslogCodes, UnreachableDestinationsAreSaidInOneSentence) {
    const std::string closed = std::to_string(free_port(SOCK_STREAM));  // nobody listens there
    struct {
        const char* host;
        std::string port;
        int transport;
        std::string said;
    } cases[] = {
        {"", "514", LOG_NET_UDP, "syslog: no host is named, so no message can be sent\n"},
        {"127.0.0.1", "no-such-service", LOG_NET_UDP,
         "syslog: host [127.0.0.1] port [no-such-service] cannot be resolved: "},
        {"127.0.0.1", closed, LOG_NET_TCP,
         "syslog: cannot connect to host [127.0.0.1] port [" + closed + "]: Connection refused\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.said);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(syslog_open(c.host, c.port.c_str(), c.transport), -1);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.rfind(c.said, 0), 0u) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
}

}  // namespace
