/*
 * Tests opening, sending on and closing UDP handles over loopback, with real sockets and outside
 * programs as judges. One test has socat print the datagrams it receives, another compares the
 * connected peer with the first address Python's resolver gives, and the rest cover refused names
 * and bad handles. The helpers look behind a handle by taking it as the socket descriptor plus
 * one, which leaves 0 free to mean a failed open.
 */
#include "libpal/network/os_udp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "support/log_capture.h"
#include "support/peer_process.h"
#include "support/text_oracle.h"
#include "support/watchdog.h"

namespace {

// A UDP port that was free a moment ago (bound with port 0 and read back).
uint16_t free_udp_port(int domain) {
    const int fd = socket(domain, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (domain == AF_INET6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
        in6->sin6_family = AF_INET6;
        in6->sin6_addr = in6addr_loopback;
        len = sizeof *in6;
    } else {
        auto* in = reinterpret_cast<sockaddr_in*>(&ss);
        in->sin_family = AF_INET;
        in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof *in;
    }
    bind(fd, reinterpret_cast<sockaddr*>(&ss), len);
    // getsockname reads len as the room available and overwrites it with the size used, so it is
    // reset to the whole buffer first.
    len = sizeof ss;
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    // Closing frees the port for the peer to bind, but also for any other process, so the number
    // is a good guess and not a reservation.
    close(fd);
    return ntohs(domain == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                    : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

// Stays -1 when the option can't be read, which matches neither AF_INET nor AF_INET6.
int sock_domain(int udp) {
    int v = -1;
    socklen_t len = sizeof v;
    getsockopt(udp - 1, SOL_SOCKET, SO_DOMAIN, &v, &len);
    return v;
}

std::string peer_text(int udp) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getpeername(udp - 1, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "none";
    char host[64] = "";
    if (ss.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
        inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
        return std::string("[") + host + "]:" + std::to_string(ntohs(in6->sin6_port));
    }
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
}

}  // namespace

TEST(OsUdp, DatagramsReachSocat) {
    Watchdog dog(20);
    struct Case {
        const char* host;
        int domain;
        const char* recv;
    } const cases[] = {{"127.0.0.1", AF_INET, "UDP4-RECV:"}, {"::1", AF_INET6, "UDP6-RECV:"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        const uint16_t port = free_udp_port(c.domain);
        PeerProcess sink({"socat", "-u", std::string(c.recv) + std::to_string(port), "-"});
        const int udp = os_udp_open(c.host, port);
        ASSERT_GT(udp, 0);
        EXPECT_EQ(sock_domain(udp), c.domain);  // any family: the text decides
        // socat may not be listening yet: send until it prints the datagram.
        const std::string msg = std::string("<14>kxsd test via ") + c.host + "|";
        // The closing "|" of the message marks a complete print. Each round looks for it before
        // sending, so sending stops once one copy has come through.
        for (int i = 0; i < 100 && sink.read_until("|", 30).find('|') == std::string::npos; ++i) {
            const int r = os_udp_send(udp, msg.data(), msg.size());
            EXPECT_TRUE(r == static_cast<int>(msg.size()) || r == -1);  // -1: refused until socat binds
        }
        EXPECT_NE(sink.output().find(msg), std::string::npos) << sink.output();
        EXPECT_EQ(os_udp_close(udp), 0);
    }
}

TEST(OsUdp, FirstResolverResultAndPortZero) {
    std::string oracle;
    ASSERT_TRUE(text_oracle::run_python(
        "import socket\n"
        "f, t, p, c, a = socket.getaddrinfo('localhost', 5140, 0, socket.SOCK_DGRAM)[0]\n"
        "print(('[%s]:%d' if f == socket.AF_INET6 else '%s:%d') % (a[0], a[1]))\n",
        "", &oracle));
    while (!oracle.empty() && oracle.back() == '\n') oracle.pop_back();
    // Connecting a UDP socket sends no packet, so nothing has to listen on 5140.
    const int udp = os_udp_open("localhost", 5140);
    ASSERT_GT(udp, 0);
    EXPECT_EQ(peer_text(udp), oracle);
    EXPECT_EQ(os_udp_close(udp), 0);

    // Port 0 goes to the resolver and to connect like any other port.
    const int zero = os_udp_open("127.0.0.1", 0);
    ASSERT_GT(zero, 0);
    EXPECT_EQ(os_udp_close(zero), 0);
}

TEST(OsUdp, UnresolvableNameLogsNameAndPort) {
    LogCapture cap;
    // A service the resolver refuses by itself, without asking a name server.
    EXPECT_EQ(os_udp_open("localhost", -1), 0);
    // The match stops before the resolver's own error text, which differs between systems.
    EXPECT_TRUE(cap.contains("failed to resolve name localhost port -1 error: ")) << cap.text();
}

TEST(OsUdp, BadHandles) {
    EXPECT_EQ(os_udp_send(0, "x", 1), -1);
    EXPECT_EQ(os_udp_close(0), -1);
    const int udp = os_udp_open("127.0.0.1", 9);
    ASSERT_GT(udp, 0);
    // A null buffer with a non-zero length must fail without spoiling the handle, which still
    // closes with 0 below.
    EXPECT_EQ(os_udp_send(udp, nullptr, 1), -1);
    EXPECT_EQ(os_udp_close(udp), 0);
}
