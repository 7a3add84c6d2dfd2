/*
 * Checks os_socket_wait_impl, which waits until one socket is ready. Bit 0x1 asks for readable and
 * 0x2 for writable; the result holds the bits that are ready, 0 when the time runs out or a signal
 * interrupts, and -1 with errno set on failure. The tests use socket pairs and loopback TCP
 * connections, and close them through the raw descriptor that fd_of takes out of a handle.
 */
#include "libpal/os/socket_select.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "support/log_capture.h"
#include "support/watchdog.h"

namespace {

// A handle is the descriptor plus one, which leaves 0 free to mean no socket.
int fd_of(os_socket_t s) { return static_cast<int>(s - 1); }

// Owns both ends. A test that closes an end itself must set its handle to 0, or the destructor
// closes that descriptor number a second time.
struct Pair {
    os_socket_t h[2] = {0, 0};
    Pair() { EXPECT_EQ(os_socket_pair(0x101, h), 1); }
    ~Pair() {
        for (os_socket_t s : h)
            if (s) close(fd_of(s));
    }
};

os_ipaddr_t loopback(uint16_t port) {
    os_ipaddr_t a;
    os_ipaddr_clear(&a);
    EXPECT_TRUE(os_ipaddr_set(&a, "127.0.0.1", port, 1));
    return a;
}

// A listening loopback TCP socket and its port.
os_socket_t listener(uint16_t* port) {
    const os_socket_t l = os_socket_init(OS_SOCKET_TCP, 1);
    // Port 0 lets the system pick a free port, which os_socket_local reads back after the bind.
    const os_ipaddr_t a = loopback(0);
    os_ipaddr_t local;
    EXPECT_EQ(os_socket_bind(l, &a), 1);
    EXPECT_EQ(os_socket_listen(l, 4), 1);
    EXPECT_EQ(os_socket_local(l, &local), 1);
    *port = os_ipaddr_port(&local);
    return l;
}

// The empty handler is needed: by default SIGUSR2 ends the process, and an ignored signal would
// not interrupt the wait.
void on_signal(int) {}

}  // namespace

TEST(SocketWait, ReadyBits) {
    Pair p;
    EXPECT_EQ(os_socket_wait_impl(p.h[0], 0x1, 0), 0);    // idle: not readable
    EXPECT_EQ(os_socket_wait_impl(p.h[0], 0x3, 0), 0x2);  // but writable
    EXPECT_EQ(os_socket_wait_impl(p.h[0], 0x1, 20), 0);   // the time runs out
    ASSERT_EQ(os_socket_send(p.h[1], "x", 1), 1);
    EXPECT_EQ(os_socket_wait_impl(p.h[0], 0x1, -1), 0x1);
    EXPECT_EQ(os_socket_wait_impl(p.h[0], 0x3, 1000), 0x3);
    // A closed peer makes the socket readable (the receive then sees the end).
    char c;
    // Takes the byte out, so that the readiness seen below can come from the close alone.
    ASSERT_EQ(os_socket_recv(p.h[0], &c, 1), 1);
    close(fd_of(p.h[1]));
    p.h[1] = 0;
    EXPECT_EQ(os_socket_wait_impl(p.h[0], 0x1, 1000), 0x1);
}

TEST(SocketWait, RefusedConnectIsReported) {
    uint16_t port = 0;
    close(fd_of(listener(&port)));  // nobody listens there any more
    const os_socket_t c = os_socket_init(OS_SOCKET_TCP, 1);
    const os_ipaddr_t a = loopback(port);
    errno = 0;
    const int r = os_socket_connect(c, &a);
    // The refusal may come from the connect itself or, when that returns 0, from the wait; errno
    // must be the same either way.
    if (r == 0) {
        EXPECT_EQ(os_socket_wait_impl(c, 0x2, 1000), -1);
    } else {
        EXPECT_EQ(r, -1);
    }
    EXPECT_EQ(errno, ECONNREFUSED);
    close(fd_of(c));
}

TEST(SocketWait, PendingErrorIsTheCause) {
    uint16_t port = 0;
    const os_socket_t l = listener(&port);
    const os_socket_t c = os_socket_init(OS_SOCKET_TCP, 1);
    const os_ipaddr_t a = loopback(port);
    if (os_socket_connect(c, &a) == 0) {
        ASSERT_GT(os_socket_wait_impl(c, 0x2, 2000), 0);
    }
    ASSERT_GT(os_socket_wait_impl(l, 0x1, 2000), 0);
    const os_socket_t s = os_socket_accept(l, nullptr);
    ASSERT_NE(s, 0);
    // The peer resets the connection.
    linger lg{1, 0};
    // Lingering with a time of zero makes the close send a reset instead of an orderly end.
    ASSERT_EQ(setsockopt(fd_of(s), SOL_SOCKET, SO_LINGER, &lg, sizeof lg), 0);
    close(fd_of(s));
    errno = 0;
    EXPECT_EQ(os_socket_wait_impl(c, 0x1, 2000), -1);
    EXPECT_EQ(errno, ECONNRESET);
    close(fd_of(c));
    close(fd_of(l));
}

// An fd_set of select ends at descriptor 1023, so a wait built on it could not take 1500.
TEST(SocketWait, DescriptorsAbove1024) {
    rlimit lim{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    const int high = 1500;
    if (lim.rlim_cur <= static_cast<rlim_t>(high)) {
        rlimit more = lim;
        // dup2 accepts numbers below the soft limit only, so it is raised first, as far as the
        // hard limit allows.
        more.rlim_cur = std::min<rlim_t>(lim.rlim_max, 4096);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &more), 0);
    }
    Pair p;
    ASSERT_EQ(dup2(fd_of(p.h[0]), high), high);
    const os_socket_t h = high + 1;
    EXPECT_EQ(os_socket_wait_impl(h, 0x1, 0), 0);
    ASSERT_EQ(os_socket_send(p.h[1], "y", 1), 1);
    EXPECT_EQ(os_socket_wait_impl(h, 0x3, 1000), 0x3);
    close(high);
    setrlimit(RLIMIT_NOFILE, &lim);
}

TEST(SocketWait, InterruptedWaitGivesZero) {
    Watchdog dog(10);
    struct sigaction sa {}, old{};
    sa.sa_handler = on_signal;  // no SA_RESTART
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR2, &sa, &old), 0);
    Pair p;
    std::atomic<int> result{99};
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        result = os_socket_wait_impl(p.h[0], 0x1, 5000);
        done = true;
    });
    const pthread_t t = waiter.native_handle();
    // The signal is repeated because one that arrives before the thread has entered the wait
    // interrupts nothing.
    while (!done) {
        pthread_kill(t, SIGUSR2);
        usleep(10000);
    }
    waiter.join();
    EXPECT_EQ(result, 0);
    sigaction(SIGUSR2, &old, nullptr);
}

// Each handle fails at a different check: 0 as a handle, -5 as a negative descriptor, and the
// closed one in the system call.
TEST(SocketWait, BadHandles) {
    LogCapture cap;
    EXPECT_EQ(os_socket_wait_impl(0, 0x1, 0), -1);
    EXPECT_TRUE(cap.contains("expr[sock]: chk_assert failed"));
    EXPECT_EQ(os_socket_wait_impl(-5, 0x1, 0), -1);
    EXPECT_TRUE(cap.contains("expr[fd >= 0]: chk_assert failed"));
    // A descriptor that is not open.
    Pair p;
    const os_socket_t h = p.h[0];
    close(fd_of(h));
    p.h[0] = 0;
    errno = 0;
    EXPECT_EQ(os_socket_wait_impl(h, 0x1, 0), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_TRUE(cap.contains("expr[r >= 0]: chk_assert failed"));
}
