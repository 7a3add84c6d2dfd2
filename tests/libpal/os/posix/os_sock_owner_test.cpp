// Socket owners by four-tuple, against connections the test makes itself
// (IPv4, IPv6, IPv4 through a dual-stack listener) and one that socat
// makes under another account (setpriv, as root).
#include "libpal/os/posix/os_sock_owner.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "libpal/basic/verr.h"
#include "libpal/os/posix/socket_test_util.h"
#include "support/log_capture.h"
#include "support/peer_process.h"

namespace {

constexpr uint32_t kNobody = 65534;

using socket_test::addr_of;
using socket_test::Sock;

os_socket_t handle_of(int fd) { return fd < 0 ? 0 : static_cast<os_socket_t>(fd) + 1; }
int fd_of(const Sock& s) { return static_cast<int>(s.h - 1); }

// A listener on host (an IPv6 one serves IPv4 too unless v6only) with a
// port the system chose; 0 when the family is missing here.
os_socket_t listen_on(const char* host, bool v6only, uint16_t* port) {
    const bool v6 = std::string(host).find(':') != std::string::npos;
    const int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
        const int only = v6only ? 1 : 0;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        inet_pton(AF_INET6, host, &a->sin6_addr);
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        inet_pton(AF_INET, host, &a->sin_addr);
        len = sizeof *a;
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd, 8) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
        close(fd);
        return 0;
    }
    *port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    return handle_of(fd);
}

// A connection to host:port; with a token its socket is marked with it
// first (os_sock_own_mark).
os_socket_t connect_to(const char* host, uint16_t port, uint64_t token = 0) {
    const bool v6 = std::string(host).find(':') != std::string::npos;
    const int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && token && os_sock_own_mark(fd, token) != 0) {
        close(fd);
        return 0;
    }
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        inet_pton(AF_INET6, host, &a->sin6_addr);
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        inet_pton(AF_INET, host, &a->sin_addr);
        len = sizeof *a;
    }
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        close(fd);
        return 0;
    }
    return handle_of(fd);
}

// The next connection of the listener within ms, or 0.
os_socket_t accept_within(const Sock& listener, int ms) {
    pollfd p{fd_of(listener), POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return 0;
    return handle_of(accept4(fd_of(listener), nullptr, nullptr, SOCK_CLOEXEC));
}

// Inside a LogCapture: lines below the warning level are dropped.
void warnings_only() { log2_get_ctx(nullptr)->level = LOG_WARN; }

int failing_lookup(const os_ipaddr_t*, const os_ipaddr_t*, uint32_t*, pl_err_t* err) {
    PL_ERR_SET(err, VERR_NOT_SUPPORTED, "no socket diagnostics");
    return -1;
}

TEST(OsSockOwner, OwnConnectionsOfEachFamily) {
    const uid_t self = geteuid();
    const struct {
        const char* listen;
        bool v6only;
        const char* connect;
    } cases[] = {
        {"127.0.0.1", false, "127.0.0.1"},
        {"::1", true, "::1"},
        {"::", false, "127.0.0.1"},  // the accepted peer is ::ffff:127.0.0.1
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.listen) + " <- " + c.connect);
        uint16_t port = 0;
        Sock l(listen_on(c.listen, c.v6only, &port));
        if (!l.h) {
            GTEST_LOG_(INFO) << "no listener on " << c.listen << " here";
            continue;
        }
        Sock client(connect_to(c.connect, port));
        ASSERT_NE(client.h, 0);
        Sock server(accept_within(l, 5000));
        ASSERT_NE(server.h, 0);
        uint32_t uid = 0;
        pl_err_t err{};
        ASSERT_EQ(os_tcp_peer_owner_uid(server.h, &uid, &err), 0) << pl_err_msg(&err);
        EXPECT_EQ(uid, static_cast<uint32_t>(self));
        EXPECT_EQ(os_tcp_peer_is_own(server.h, &uid, &err), 1);
        // The same socket by its own tuple, from the client's side.
        os_ipaddr_t mine, theirs;
        ASSERT_TRUE(os_socket_local(client.h, &mine));
        ASSERT_TRUE(os_socket_peer(client.h, &theirs));
        ASSERT_EQ(os_tcp_owner_uid(&mine, &theirs, &uid, &err), 0) << pl_err_msg(&err);
        EXPECT_EQ(uid, static_cast<uint32_t>(self));
    }
}

TEST(OsSockOwner, NoHeldSocketIsNotFound) {
    uint16_t port = 0;
    Sock l(listen_on("127.0.0.1", false, &port));
    ASSERT_NE(l.h, 0);
    Sock client(connect_to("127.0.0.1", port));
    ASSERT_NE(client.h, 0);
    Sock server(accept_within(l, 5000));
    ASSERT_NE(server.h, 0);
    uint32_t uid = 0;
    pl_err_t err{};
    // A peer that has closed: its socket is orphaned (or in TIME-WAIT), and
    // the refusal is only worth a debug line (a port probe).
    close(fd_of(client));
    client.release();
    EXPECT_EQ(os_tcp_peer_owner_uid(server.h, &uid, &err), -1);
    EXPECT_EQ(err.eno, VERR_NET_RESET) << pl_err_msg(&err);
    EXPECT_EQ(uid, OS_UID_UNKNOWN);
    EXPECT_EQ(os_tcp_peer_is_own(server.h, &uid, &err), 0);
    {
        LogCapture log;
        EXPECT_EQ(os_tcp_peer_is_own_logged(server.h, "door", "127.0.0.1"), 0);
        EXPECT_TRUE(log.contains("door: peer [127.0.0.1] uid=unknown (the peer has closed the connection) "
                                 "refused: only root"))
            << log.text();
        log.clear();
        warnings_only();
        EXPECT_EQ(os_tcp_peer_is_own_logged(server.h, "door", "127.0.0.1"), 0);
        EXPECT_EQ(log.text(), "");
    }
    // A tuple no connection has; the kernel's fallback to the listener of
    // its port does not count.
    const struct {
        os_ipaddr_t local, remote;
        int eno;
    } cases[] = {
        {addr_of("127.0.0.1", port), addr_of("127.0.0.1", 9), VERR_NOT_FOUND},
        {addr_of("127.0.0.1", 1), addr_of("127.0.0.1", port), VERR_NOT_FOUND},
        {addr_of("::1", 1), addr_of("::1", port), VERR_NOT_FOUND},
        {addr_of("127.0.0.1", 1), addr_of("::1", port), VERR_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        err = {};
        EXPECT_EQ(os_tcp_owner_uid(&c.local, &c.remote, &uid, &err), -1);
        EXPECT_EQ(err.eno, c.eno) << pl_err_msg(&err);
        EXPECT_EQ(uid, OS_UID_UNKNOWN);
    }
    // Not a connected socket.
    EXPECT_EQ(os_tcp_peer_owner_uid(l.h, &uid, &err), -1);
}

TEST(OsSockOwner, AnotherAccountThroughSetpriv) {
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0 || access("/usr/bin/socat", X_OK) != 0)
        GTEST_SKIP() << "needs root, setpriv and socat";
    for (const char* host : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(host);
        uint16_t port = 0;
        Sock l(listen_on(host, true, &port));
        if (!l.h) continue;
        const std::string target = std::string(host).find(':') != std::string::npos
                                       ? "TCP6:[" + std::string(host) + "]:" + std::to_string(port)
                                       : "TCP4:" + std::string(host) + ":" + std::to_string(port);
        PeerProcess peer({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "socat", "-", target});
        ASSERT_TRUE(peer.started());
        Sock server(accept_within(l, 30000));
        ASSERT_NE(server.h, 0);
        uint32_t uid = 0;
        pl_err_t err{};
        ASSERT_EQ(os_tcp_peer_owner_uid(server.h, &uid, &err), 0) << pl_err_msg(&err);
        EXPECT_EQ(uid, kNobody);
        EXPECT_EQ(os_tcp_peer_is_own(server.h, &uid, &err), 0);
        EXPECT_EQ(uid, kNobody);
        LogCapture log;
        warnings_only();
        EXPECT_EQ(os_tcp_peer_is_own_logged(server.h, "door", host), 0);
        ASSERT_EQ(log.lines().size(), 1u);
        // The daemon of root names root once.
        EXPECT_NE(log.lines()[0].find("door: peer [" + std::string(host) + "] uid=65534 refused: only root is served\n"),
                  std::string::npos)
            << log.lines()[0];
    }
}

// A socket marked before it connects names its token to the listener that
// accepts it (IPv4 and IPv6); an unmarked one, a forgotten mark and a
// socket closed through os_socket_exit name none; what is not a socket,
// or no token, cannot be marked.
TEST(OsSockOwner, MarkedConnectionsNameTheirToken) {
    for (const char* host : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(host);
        uint16_t port = 0;
        Sock l(listen_on(host, true, &port));
        if (!l.h) continue;
        const bool v6 = std::string(host).find(':') != std::string::npos;
        // (token, forgotten before the lookup)
        const struct {
            uint64_t token;
            bool forget;
        } cases[] = {{0x1234567890abcdefull, false}, {0, false}, {7, true}};
        for (const auto& c : cases) {
            SCOPED_TRACE(c.token);
            Sock client(connect_to(host, port, c.token));
            ASSERT_NE(client.h, 0);
            Sock server(accept_within(l, 5000));
            ASSERT_NE(server.h, 0);
            if (c.forget) os_sock_own_forget(fd_of(client));
            uint32_t uid = 0;
            uint64_t token = 99;
            EXPECT_EQ(os_tcp_peer_account(server.h, host, &uid, &token), 1);
            EXPECT_EQ(uid, static_cast<uint32_t>(geteuid()));
            EXPECT_EQ(token, c.forget ? 0 : c.token);
            // A connection made on another's behalf is not the process's
            // own at a door kept for it.
            pl_err_t err{};
            const bool marked = c.token && !c.forget;
            EXPECT_EQ(os_tcp_peer_is_own(server.h, &uid, &err), marked ? 0 : 1);
            if (marked) {
                EXPECT_EQ(err.eno, VERR_PERMISSION_DENIED);
                LogCapture log;
                warnings_only();
                EXPECT_EQ(os_tcp_peer_is_own_logged(server.h, "door", host), 0);
                EXPECT_TRUE(log.contains("door: peer [" + std::string(host) +
                                         "] is this process's own client, connecting on another's behalf: refused"))
                    << log.text();
            }
            os_sock_own_forget(fd_of(client));
        }
        // os_socket_exit forgets the mark of what it closes.
        const int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        struct stat st;
        ASSERT_EQ(fstat(fd, &st), 0);
        ASSERT_EQ(os_sock_own_mark(fd, 5), 0);
        EXPECT_EQ(os_sock_own_token(st.st_ino), 5u);
        os_socket_exit(handle_of(fd));
        EXPECT_EQ(os_sock_own_token(st.st_ino), 0u);
    }
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    EXPECT_EQ(os_sock_own_mark(pipe_fds[0], 5), -1);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(os_sock_own_mark(fd, 0), -1);
    close(fd);
}

TEST(OsSockOwner, AFailingLookupRefuses) {
    uint16_t port = 0;
    Sock l(listen_on("127.0.0.1", false, &port));
    ASSERT_NE(l.h, 0);
    Sock client(connect_to("127.0.0.1", port));
    Sock server(accept_within(l, 5000));
    ASSERT_NE(server.h, 0);
    os_tcp_owner_set_lookup(failing_lookup);
    uint32_t uid = 0;
    pl_err_t err{};
    EXPECT_EQ(os_tcp_peer_is_own(server.h, &uid, &err), 0);
    EXPECT_EQ(uid, OS_UID_UNKNOWN);
    EXPECT_EQ(err.eno, VERR_NOT_SUPPORTED);
    {
        LogCapture log;
        warnings_only();
        EXPECT_EQ(os_tcp_peer_is_own_logged(server.h, "door", "127.0.0.1"), 0);
        EXPECT_TRUE(log.contains("door: peer [127.0.0.1] uid=unknown (no socket diagnostics) refused")) << log.text();
    }
    os_tcp_owner_set_lookup(nullptr);
    EXPECT_EQ(os_tcp_peer_is_own(server.h, &uid, &err), 1);
}

}  // namespace
