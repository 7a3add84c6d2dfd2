// Direct connects: refused, timed out against a listener whose queue is
// full, stopped by the caller's stop control, started without waiting.
#include "libnet/sock_cli.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "libpal/basic/pl_err.h"
#include "libpal/basic/verr.h"
#include "net_test_util.h"
#include "support/log_capture.h"
#include "support/watchdog.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A listener with backlog 1 that never accepts, filled until the kernel
// drops further connection requests.
class FullListener {
public:
    FullListener() {
        fd_ = net_test::listen_raw(1, &port_);
        for (int i = 0; i < 16; i++) {
            const int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<uint16_t>(port_));
            connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
            clients_.push_back(c);
            pollfd p{c, POLLOUT, 0};
            if (poll(&p, 1, 300) == 0) {
                full_ = true;
                break;
            }
        }
    }
    ~FullListener() {
        for (int c : clients_) close(c);
        if (fd_ >= 0) close(fd_);
    }
    int port() const { return port_; }
    bool full() const { return full_; }

private:
    int fd_ = -1;
    int port_ = 0;
    bool full_ = false;
    std::vector<int> clients_;
};

TEST(SockConnect, RefusedWellBeforeTheTimeout) {
    LogCapture quiet;
    sock_connect_opt_t o{};
    o.connect_timeout = 10000;
    pl_err_t err{};
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(0, sock_tcp_connect("127.0.0.1", net_test::closed_port(), &o, &err));
    EXPECT_EQ(VERR_CONN_REFUSED, err.eno) << err.emsg;
    EXPECT_LT(seconds_since(t0), 5.0);
}

TEST(SockConnect, TimeoutAndStopControl) {
    LogCapture quiet;
    Watchdog dog(60);
    FullListener full;
    if (!full.full()) GTEST_SKIP() << "the kernel accepted every connection request";
    sock_connect_opt_t o{};
    o.connect_timeout = 500;
    pl_err_t err{};
    EXPECT_EQ(0, sock_tcp_connect("127.0.0.1", full.port(), &o, &err));
    EXPECT_EQ(VERR_TIMEOUT, err.eno);
    EXPECT_STREQ("connection timeout", err.emsg);

    stop_ctl_t ctl{};
    o.connect_timeout = 30000;
    o.stop = &ctl;
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        __atomic_store_n(&ctl.stop, 1, __ATOMIC_RELEASE);
    });
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(0, sock_tcp_connect("127.0.0.1", full.port(), &o, &err));
    EXPECT_EQ(VERR_CANCELLED, err.eno);
    EXPECT_STREQ("connection aborted", err.emsg);
    EXPECT_LT(seconds_since(t0), 10.0);
    stopper.join();

    // Without waiting, the socket comes back while the connect is under way.
    o.stop = nullptr;
    o.no_wait = 1;
    const os_socket_t s = sock_tcp_connect("127.0.0.1", full.port(), &o, &err);
    EXPECT_NE(0, s);
    sock_tcp_close(s);
}

TEST(SockConnect, NamesAndOptions) {
    LogCapture quiet;
    int port = 0;
    const int l = net_test::listen_raw(4, &port);
    sock_connect_opt_t o{};
    o.connect_timeout = 2000;
    o.buf_size = 1 << 20;
    pl_err_t err{};
    const os_socket_t s = sock_tcp_connect("localhost", port, &o, &err);
    // "localhost" may resolve to ::1 first, where nothing listens.
    if (s) {
        int v = 0;
        socklen_t len = sizeof v;
        getsockopt(net_test::fd_of(s), SOL_SOCKET, SO_RCVBUF, &v, &len);
        EXPECT_GE(v, 1 << 20);
        sock_tcp_close(s);
    }
    EXPECT_EQ(0, sock_tcp_connect("", port, &o, &err));
    EXPECT_EQ(VERR_INVALID_PARAMETER, err.eno);
    EXPECT_STREQ("addrinfo_addr  failed", err.emsg);
    EXPECT_EQ(0, sock_tcp_connect("127.0.0.1", 70000, &o, &err));
    close(l);
}

}  // namespace
