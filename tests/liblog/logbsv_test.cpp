/*
 * Checks that marked log messages leave as binary packets over UDP. A Sender opens a stream to a
 * loopback Sink, log_msg writes to the null context, and the received datagram is parsed back to
 * its message text. The socket is opened by a separate opener, which some tests hold back through
 * a global hook to see what happens to messages logged in the meantime. Encryption changes state
 * for the whole process and is therefore tested in a child.
 */
#include "liblog/logbsv.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "libbsv/bsv_log.h"
#include "libbsv/bsv_net.h"
#include "libbsv/bsv_type.h"
#include "liblog/liblog.h"
#include "libpal/hash/hash_crc.h"
#include "libpal/memory/mem_str.h"
#include "support/death_test.h"
#include "support/log_capture.h"
#include "support/text_oracle.h"
#include "support/watchdog.h"

namespace {

// A UDP socket on the loopback address that receives the stream.
class Sink {
public:
    Sink() {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the system pick a free port, which getsockname then reads back for the URL.
        bind(fd_, reinterpret_cast<sockaddr*>(&in), sizeof in);
        socklen_t len = sizeof in;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&in), &len);
        port_ = ntohs(in.sin_port);
    }
    ~Sink() { close(fd_); }
    std::string url(const char* scheme = "udp", const std::string& query = "") const {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + query;
    }
    // The next datagram, or "" when none comes within ms.
    std::string recv(int ms) {
        // Waits at most ms, so a test can also show that nothing was sent. The global recv needs
        // its :: below because this method hides it.
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, ms) != 1) return "";
        char buf[2048];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// Closes the stream on every way out of a test, including an assertion that returns early. A test
// may close it first, as a second close also succeeds.
struct Sender {
    log_bsv_udp_t s;
    Sender() { log_bsv_udp_init(&s); }
    ~Sender() { log_bsv_udp_close(&s); }
};

void log_msg(uint32_t level, const char* msg) {
    // The message goes through "%s", so a percent sign in it is not read as a format.
    log2_printf(nullptr, level, "sdsrv", "src/x.cpp", 7, "serve", "%s", msg);
}

// The log record carried by a checked plain packet.
std::string carried_msg(std::string pkt) {
    // Works on its own copy of the packet, because parsing an encrypted one decrypts the bytes in
    // place. The two error texts tell a bad packet from a bad record.
    auto* p = reinterpret_cast<uint8_t*>(pkt.data());
    if (bsv_parse_net_type(p, pkt.size()) != 5) return "bad packet";
    bsv_value_t* net = bsv_type_open_value(BSV_TYPE_NET);
    bsv_value_t* log = bsv_type_open_value(BSV_TYPE_LOG);
    bsv_net_head_t head{};
    bsv_log_record_t rec{};
    std::string msg = "bad record";
    if (bsv_net_parse_head(p, pkt.size(), net, &head) == 0 &&
        bsv_log_record_parse(head.data, head.data_len, log, &rec) == 0)
        msg = rec.msg;
    // The text is already copied into msg, so both values can be released here whether or not
    // parsing succeeded.
    bsv_value_exit(net);
    bsv_value_exit(log);
    return msg;
}

}  // namespace

TEST(LogBsv, MarkedMessagesTravelAsPackets) {
    Watchdog dog(20);
    LogCapture cap;
    Sink sink;
    Sender sender;
    ASSERT_EQ(log_bsv_udp_open(&sender.s, sink.url().c_str()), 0);
    EXPECT_EQ(std::string(log_bsv_udp_get_url(&sender.s)), sink.url() + "/");
    log_msg(LOG_DBG | LOG_BSV, "first");
    const std::string pkt = sink.recv(5000);
    ASSERT_FALSE(pkt.empty());
    EXPECT_EQ(pkt.substr(0, 4), std::string("bsv\x02", 4));
    // The 16-bit field at offset 4 holds the size of the whole packet, checksum byte included.
    EXPECT_EQ(mem_get_u16(0, pkt.data(), 4), pkt.size());
    EXPECT_EQ(mem_get_u16(0, pkt.data(), 6), 5);
    EXPECT_EQ(mem_get_u16(0, pkt.data(), 40), 1);
    // The checksum skips the first three bytes and itself: in a packet of 100 bytes it covers
    // bytes 3 to 98 and is stored in byte 99.
    EXPECT_EQ(static_cast<uint8_t>(pkt.back()), hash_crc8(pkt.data() + 3, pkt.size() - 4, 0));
    EXPECT_EQ(carried_msg(pkt), "first");

    // Now the socket is open: every marked message is sent at once, others
    // never.
    log_msg(LOG_DBG, "plain");
    log_msg(LOG_DBG | LOG_BSV_ONLY, "second");
    // The unmarked message was logged first, so receiving "second" next shows that it was not
    // sent.
    EXPECT_EQ(carried_msg(sink.recv(5000)), "second");
    EXPECT_EQ(sink.recv(50), "");
    EXPECT_FALSE(cap.contains("second"));

    EXPECT_EQ(log_bsv_udp_close(&sender.s), 0);
    EXPECT_EQ(std::string(log_bsv_udp_get_url(&sender.s)), "");
    // Logging after the close must neither fail nor send anything.
    log_msg(LOG_DBG | LOG_BSV, "closed");
    EXPECT_EQ(sink.recv(50), "");
    EXPECT_EQ(log_bsv_udp_close(&sender.s), 0);
}

namespace {
// Shared by the test and the opener's thread, hence atomic.
std::atomic<bool> g_release{false};
void hold_opener() {
    while (!g_release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}
}  // namespace

TEST(LogBsv, OnlyTheFirstPacketWaitsForTheSocket) {
    Watchdog dog(20);
    LogCapture cap;
    Sink sink;
    Sender sender;
    // The gate is shut and the hook set before the open, so the opener cannot slip past them.
    g_release = false;
    g_log_bsv_before_open = hold_opener;
    ASSERT_EQ(log_bsv_udp_open(&sender.s, sink.url().c_str()), 0);
    log_msg(LOG_DBG | LOG_BSV, "kept");
    log_msg(LOG_DBG | LOG_BSV, "lost 1");
    log_msg(LOG_DBG | LOG_BSV, "lost 2");
    // While the opener is held nothing goes out. One message is kept for later, and those after it
    // are dropped, not queued.
    EXPECT_EQ(sink.recv(20), "");
    g_release = true;
    EXPECT_EQ(carried_msg(sink.recv(5000)), "kept");
    EXPECT_EQ(sink.recv(50), "");
    // The hook is global, so it is removed for the tests that follow.
    g_log_bsv_before_open = nullptr;
}

TEST(LogBsv, CloseDoesNotWaitForTheOpener) {
    Watchdog dog(20);
    LogCapture cap;
    Sink sink;
    g_release = false;
    g_log_bsv_before_open = hold_opener;
    {
        // The end of this block closes the stream while the gate is still shut. A close that
        // waited for the opener would never get to the release below.
        Sender sender;
        ASSERT_EQ(log_bsv_udp_open(&sender.s, sink.url().c_str()), 0);
        log_msg(LOG_DBG | LOG_BSV, "never sent");
    }  // closed and released while the opener still waits
    g_release = true;
    // The opener now runs on, but its stream is closed, so the waiting message must not appear.
    EXPECT_EQ(sink.recv(100), "");
    g_log_bsv_before_open = nullptr;
}

TEST(LogBsv, ReopeningReplacesTheStream) {
    Watchdog dog(20);
    LogCapture cap;
    Sink first, second;
    Sender sender;
    ASSERT_EQ(log_bsv_udp_open(&sender.s, first.url().c_str()), 0);
    log_msg(LOG_DBG | LOG_BSV, "to first");
    EXPECT_EQ(carried_msg(first.recv(5000)), "to first");
    // Opens again without a close in between: the new URL takes over, and the first sink gets
    // nothing more.
    ASSERT_EQ(log_bsv_udp_open(&sender.s, second.url().c_str()), 0);
    log_msg(LOG_DBG | LOG_BSV, "to second");
    EXPECT_EQ(carried_msg(second.recv(5000)), "to second");
    EXPECT_EQ(first.recv(50), "");
}

TEST(LogBsv, BadUrlsAreRefused) {
    LogCapture cap;
    Sender sender;
    // The key rows fail for different reasons: one has no key, one only 8 digits, and one the full
    // 32 characters but with "zz" in front. The upper-case row shows that the scheme is matched in
    // either case.
    struct Case {
        const char* url;
        const char* message;
    } const cases[] = {
        {"udp://127.0.0.1:70000", "url_parser"},
        {"udps://127.0.0.1:514", "\"udps\" needs the query key \"key\" with 32 hexadecimal digits"},
        {"UDPS://127.0.0.1:514?key=00112233", "needs the query key"},
        {"udps://127.0.0.1:514?key=zz112233445566778899aabbccddeeff", "needs the query key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        cap.clear();
        EXPECT_EQ(log_bsv_udp_open(&sender.s, c.url), -1);
        EXPECT_TRUE(cap.contains(c.message)) << cap.text();
        EXPECT_EQ(std::string(log_bsv_udp_get_url(&sender.s)), "");
    }
    // A refused URL must not leave encryption switched on for the whole process.
    EXPECT_EQ(bsv_net_get_udps(), 0);
}

class LogBsvChild : public ThreadsafeDeathTest {};

// The RC4 flag is process-wide and never cleared: "udps" runs in a child.
TEST_F(LogBsvChild, UdpsEncryptsWithTheConfiguredKey) {
    EXPECT_EXIT(
        {
            LogCapture cap;
            Sink sink;
            Sender sender;
            const char* hex = "000102030405060708090a0b0c0d0e0f";
            int bad = log_bsv_udp_open(&sender.s, sink.url("udps", std::string("?key=") + hex).c_str()) != 0;
            // The key never shows in the status text.
            bad |= (std::string(log_bsv_udp_get_url(&sender.s)).find(hex) != std::string::npos) << 1;
            log_msg(LOG_DBG | LOG_BSV, "hidden text");
            std::string pkt = sink.recv(5000);
            bad |= (pkt.substr(0, 4) != std::string("bsv\x06", 4)) << 2;
            bad |= (pkt.find("hidden text") != std::string::npos) << 3;
            std::string plain;
            const bool have_rc4 = text_oracle::run_tool(
                std::string("openssl enc -rc4 -K ") + hex + " -nosalt -provider legacy -provider default 2>/dev/null",
                pkt.substr(4), &plain);
            bad |= (have_rc4 && plain.find("hidden text") == std::string::npos) << 4;
            bad |= (carried_msg(pkt) != "hidden text") << 5;
            std::string dec = pkt;
            bad |= (bsv_parse_net_type(reinterpret_cast<uint8_t*>(dec.data()), dec.size()) != 5) << 6;
            bad |= (have_rc4 && plain != dec.substr(4)) << 7;
            log_bsv_udp_close(&sender.s);
            _exit(bad);
        },
        ::testing::ExitedWithCode(0), "");
}
