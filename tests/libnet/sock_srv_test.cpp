// Listener sets on the listen thread: binding address lists and wildcard
// pairs, the work-thread path, closing while a dispatch runs, restarting
// the engine, the one-connection listener and UDP sets.
#include "libnet/sock_srv.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "libnet/sock_cli.h"
#include "libnet/sock_event.h"
#include "libpal/basic/os_lock.h"
#include "libpal/basic/thread_name.h"
#include "libpal/basic/verr.h"
#include "libpal/os/file_test_util.h"
#include "net_test_util.h"
#include "support/alloc_hooks.h"
#include "support/log_capture.h"
#include "support/watchdog.h"

namespace {

// Returns 0 when the connect fails; the reason is dropped, so callers that need it connect by
// themselves.
os_socket_t connect_to(const char* host, unsigned port) {
    sock_connect_opt_t o{};
    o.connect_timeout = 2000;
    pl_err_t err{};
    return sock_tcp_connect(host, static_cast<int>(port), &o, &err);
}

// Threads of this process whose kernel name is name, "_" and four hex
// digits.
int threads_named(const std::string& name) {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            // A thread that ends meanwhile leaves no name to read: it is not counted.
            std::string comm = file_test::read_file(std::string("/proc/self/task/") + e->d_name + "/comm");
            // The file ends with a line feed, so the part after the name is "_", four characters
            // and that line feed, six in all: "listen_1a2b\n" has 6 + 6 = 12. The kernel keeps 15
            // characters of a thread name, so this works for names of up to ten. rfind from
            // position 0 is a prefix test.
            if (comm.rfind(name + "_", 0) == 0 && comm.size() == name.size() + 6) n++;
        }
        closedir(d);
    }
    return n;
}

// arg must point to an atomic counter that outlives the set. Tests that leave arg unset make no
// connection. The count goes up on the listen thread, so the tests wait for it.
int take(os_socket_t s, const os_ipaddr_t*, void* arg) {
    static_cast<std::atomic<int>*>(arg)->fetch_add(1);
    sock_tcp_close(s);
    return 0;
}

TEST(SockServer, WildcardPairOnOneChosenPort) {
    Watchdog dog(60);
    LogCapture log;
    std::atomic<int> accepted{0};
    // Port 1 is treated like 0 here: both ask for a chosen port, which is why the result must be
    // above 1.
    for (unsigned port : {0u, 1u}) {
        sock_server_conf_t conf;
        conf.name = "pair";
        conf.log_bind = 1;
        conf.accept_proc = take;
        conf.arg = &accepted;
        // A null address asks for the IPv4 and IPv6 wildcards, two listeners in one set. They must
        // share one port, and the bind writes it back to conf.port.
        sock_server_t* set = sock_tcp_server_bind(nullptr, port, &conf);
        ASSERT_NE(nullptr, set);
        EXPECT_EQ(2, set->count);
        ASSERT_GT(conf.port, 1u);
        const std::string ss = file_test::tool("ss -ltnH sport = :" + std::to_string(conf.port));
        EXPECT_NE(std::string::npos, ss.find("0.0.0.0:" + std::to_string(conf.port))) << ss;
        EXPECT_NE(std::string::npos, ss.find("[::]:" + std::to_string(conf.port))) << ss;
        EXPECT_TRUE(log.contains("name=[pair] bind=tcp://0.0.0.0:" + std::to_string(conf.port)));
        // The three colons are the address "::" followed by the separator before the port.
        EXPECT_TRUE(log.contains("name=[pair] bind=tcp6://:::" + std::to_string(conf.port)));
        // The counter runs on through both rounds, so the expected value is relative to this one.
        const int before = accepted;
        for (const char* host : {"127.0.0.1", "::1"}) sock_tcp_close(connect_to(host, conf.port));
        while (accepted < before + 2) usleep(1000);  // the watchdog of the suite bounds it
        EXPECT_EQ(before + 2, accepted.load());
        EXPECT_EQ(0, sock_server_close(set));
    }
}

TEST(SockServer, AddressLists) {
    LogCapture log;
    std::string forty;
    for (int i = 1; i <= 40; i++) forty += "127.0.0." + std::to_string(i) + (i % 2 ? ";" : ",");
    struct {
        std::string addrs;
        int count;
    } cases[] = {
        {"127.0.0.1;;::1", 2},
        {forty, 32},
        {"nonsense,127.0.0.1", 1},
        {"nonsense;also bad", 0},
    };
    for (const auto& c : cases) {
        pl_err_t err{};
        sock_server_conf_t conf;
        conf.name = "list";
        conf.accept_proc = take;
        conf.errp = &err;
        sock_server_t* set = sock_tcp_server_bind(c.addrs.c_str(), 0, &conf);
        // An empty entry between two separators is skipped without a listener. A bad address is
        // logged and passed over while another can be bound; when none is left there is no set,
        // which counts as 0 here.
        EXPECT_EQ(c.count, set ? set->count : 0) << c.addrs;
        if (c.addrs.find("nonsense") != std::string::npos) {
            EXPECT_TRUE(log.contains("addr [nonsense]:0 error")) << log.text();
            if (!set) {
                EXPECT_EQ(VERR_INVALID_PARAMETER, err.eno);
            }
        }
        sock_server_close(set);
    }
}

// all_or_none: one address that cannot be bound fails the whole set with
// one line; reuse_addr lets a restart bind past a connection in TIME-WAIT
// but never shares a port that a socket listens on (no SO_REUSEPORT).
TEST(SockServer, AllOrNoneAndReuseAddr) {
    Watchdog dog(60);
    LogCapture log;
    std::atomic<int> accepted{0};
    auto bind_set = [&](const char* addrs, unsigned port, int strict) {
        sock_server_conf_t conf;
        conf.name = "strict";
        conf.accept_proc = take;
        conf.arg = &accepted;
        conf.reuse_addr = 1;
        conf.all_or_none = strict;
        sock_server_t* set = sock_tcp_server_bind(addrs, port, &conf);
        // conf ends with the lambda, so the chosen port has to be handed out together with the
        // set.
        return std::make_pair(set, conf.port);
    };
    auto [held, port] = bind_set("127.0.0.2", 0, 1);
    ASSERT_NE(nullptr, held);
    const std::string p = std::to_string(port);
    struct {
        const char* addrs;
        int strict;
        int count;  // -1: no set
    } cases[] = {
        {"127.0.0.1;127.0.0.2", 1, -1},
        {"127.0.0.1;127.0.0.2", 0, 1},  // without: what could be bound
        {"127.0.0.2", 0, -1},           // a listening port is never shared
        {"nonsense;127.0.0.1", 1, -1},
    };
    for (const auto& c : cases) {
        auto [set, got] = bind_set(c.addrs, port, c.strict);
        EXPECT_EQ(c.count, set ? set->count : -1) << c.addrs << " strict=" << c.strict;
        sock_server_close(set);
    }
    EXPECT_TRUE(log.contains("strict listener: cannot bind 127.0.0.2 port " + p + ": Address already in use"))
        << log.text();
    EXPECT_TRUE(log.contains("strict listener: cannot bind nonsense port " + p + ": invalid address")) << log.text();
    sock_server_close(held);

    // A connection the server side closes first stays in TIME-WAIT on the
    // port; the next set binds it at once.
    auto [first, tw_port] = bind_set("127.0.0.1", 0, 1);
    ASSERT_NE(nullptr, first);
    const os_socket_t c = connect_to("127.0.0.1", tw_port);
    ASSERT_NE(0u, c);
    while (accepted.load() == 0) usleep(1000);  // take() closes it at once
    char byte;
    net_ctx_t nc = net_test::tcp_handle(c, 60000);
    // The side that closes first is the one that enters TIME-WAIT. Closing the client before this
    // read returns could put that state on the client's port, and the rebind below would then
    // prove nothing.
    EXPECT_LE(net_read(&nc, &byte, 1), 0);  // the server's close reached us
    sock_tcp_close(c);
    // The listener must be gone before the rebind, otherwise the listening socket would block the
    // port and not the old connection.
    sock_server_close(first);
    // Confirms the condition under test: the old connection really is in TIME-WAIT on the server's
    // port.
    const std::string tw = file_test::tool("ss -tanH state time-wait sport = :" + std::to_string(tw_port));
    EXPECT_NE(std::string::npos, tw.find("127.0.0.1:" + std::to_string(tw_port))) << tw;
    auto [again, again_port] = bind_set("127.0.0.1", tw_port, 1);
    EXPECT_NE(nullptr, again);
    EXPECT_EQ(tw_port, again_port);
    sock_server_close(again);
}

TEST(SockServer, PortsAboveTheRangeAreRefused) {
    LogCapture quiet;
    pl_err_t err{};
    sock_server_conf_t conf;
    conf.accept_proc = take;
    conf.errp = &err;
    // The first value that does not fit 16 bits. Cut down, 65536 would be 0 and bind a chosen
    // port, and 70000 would be 4464, so both must be refused before the conversion.
    EXPECT_EQ(nullptr, sock_tcp_server_bind("127.0.0.1", 65536, &conf));
    EXPECT_EQ(VERR_INVALID_PARAMETER, err.eno);
    EXPECT_EQ(0, sock_bind("127.0.0.1", 70000, SOCKET_TYPE_TCP_LISTEN, nullptr, &conf));
}

// Raised as the last step of work(). The test reads the plain string g_work_thread only after it
// has seen this counter change, and that order is what keeps the two threads from using the string
// at once.
std::atomic<int> g_worked{0};
std::string g_work_thread;

int work(void* arg) {
    // The connection arrives as the pointer value itself, not as a pointer to it. The work
    // procedure owns the socket and has to close it.
    const os_socket_t s = reinterpret_cast<os_socket_t>(arg);
    char name[256];
    g_work_thread = os_thread_name_get(name, sizeof name);
    net_ctx_t nc = net_test::tcp_handle(s, 2000);
    net_write(&nc, "hi\n", 3);
    sock_tcp_close(s);
    g_worked++;
    return 0;
}

TEST(SockServer, WorkThreadPerConnection) {
    LogCapture quiet;
    Watchdog dog(30);
    sock_server_conf_t conf;
    conf.name = "wtest";
    conf.work_proc = work;
    sock_server_t* set = sock_tcp_server_bind("127.0.0.1", 0, &conf);
    ASSERT_NE(nullptr, set);
    const os_socket_t c = connect_to("127.0.0.1", conf.port);
    net_ctx_t nc = net_test::tcp_handle(c, 3000);
    char buf[3];
    EXPECT_EQ(3, net_read(&nc, buf, 3));
    while (g_worked.load() == 0) usleep(1000);
    EXPECT_EQ(0u, g_work_thread.rfind("wtest_work_", 0)) << g_work_thread;
    sock_tcp_close(c);
    // A thread that cannot start: the connection is closed.
    {
        // With no allocation allowed, the work thread cannot be started. The kernel has already
        // accepted the connection, so the client's connect still succeeds and the failure shows as
        // an end of file on its first read.
        alloc_hooks::AllocLimit none(0);
        const os_socket_t c2 = connect_to("127.0.0.1", conf.port);
        net_ctx_t nc2 = net_test::tcp_handle(c2, 3000);
        EXPECT_EQ(0, net_read(&nc2, buf, 1));
        EXPECT_EQ(1, nc2.peer_closed);
        none.disarm();
        sock_tcp_close(c2);
    }
    sock_server_close(set);
}

struct SlowAccept {
    std::atomic<int> entered{0};
    std::atomic<int> finished{0};
    sock_server_t* self = nullptr;  // closed from inside the callback when set
};

int slow_accept(os_socket_t s, const os_ipaddr_t*, void* arg) {
    auto* a = static_cast<SlowAccept*>(arg);
    a->entered = 1;
    // Closed before the wait below, so the connection holds no descriptor when the test counts
    // them.
    sock_tcp_close(s);
    if (a->self) {
        // Runs on the listen thread inside the dispatch that a close normally waits for. Waiting
        // here would be waiting for itself, so the close has to return at once.
        sock_server_close(a->self);
    } else {
        // Long enough for the test's thread to call close while this dispatch still runs.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    a->finished = 1;
    return 0;
}

// A set on 127.0.0.1 whose accept procedure is slow_accept.
class SlowSet : public ::testing::Test {
protected:
    void SetUp() override {
        sock_server_conf_t conf;
        conf.accept_proc = slow_accept;
        // The accept procedure uses a_ on the listen thread, so each test has to have the set
        // closed before the fixture goes.
        conf.arg = &a_;
        set_ = sock_tcp_server_bind("127.0.0.1", 0, &conf);
        port_ = conf.port;
        ASSERT_NE(nullptr, set_);
    }
    LogCapture quiet_;
    Watchdog dog_{30};
    SlowAccept a_;
    unsigned port_ = 0;
    sock_server_t* set_ = nullptr;
};

TEST_F(SlowSet, CloseWaitsOutADispatch) {
    // Counted while the set is open. The expected value afterwards is one less, for the listening
    // socket.
    const int fds = net_test::fd_count_steady();
    sock_tcp_close(connect_to("127.0.0.1", port_));
    while (!a_.entered) usleep(1000);
    sock_server_close(set_);
    // Read without polling: the close may return only after the accept procedure has ended. If it
    // returned early, this would still be 0, as the procedure sleeps for 300 ms.
    EXPECT_EQ(1, a_.finished.load());
    EXPECT_EQ(fds - 1, net_test::fd_count_settled(fds - 1));
}

TEST_F(SlowSet, ClosedByItsOwnAcceptProcedure) {
    // A plain pointer that the listen thread reads, so it must be set before the connect that
    // starts the dispatch.
    a_.self = set_;
    sock_tcp_close(connect_to("127.0.0.1", port_));
    while (!a_.finished) usleep(1000);
    // finished is set before the callback returns, so the listen thread gets a moment to complete
    // the close after it.
    usleep(50000);
    pl_err_t err{};
    sock_connect_opt_t o{};
    o.connect_timeout = 1000;
    EXPECT_EQ(0, sock_tcp_connect("127.0.0.1", static_cast<int>(port_), &o, &err));  // nothing listens
}

TEST(SockServer, EngineRestartsAfterExit) {
    LogCapture quiet;
    std::atomic<int> accepted{0};
    sock_server_conf_t conf;
    conf.accept_proc = take;
    conf.arg = &accepted;
    sock_server_t* old_set = sock_tcp_server_bind("127.0.0.1", 0, &conf);
    ASSERT_NE(nullptr, old_set);
    EXPECT_EQ(1, threads_named("listen"));
    EXPECT_EQ(0, sock_env_exit());
    EXPECT_EQ(0, threads_named("listen"));
    // A bind after the exit starts the engine again, with a new listen thread. old_set is still
    // open at this point and belongs to the engine before.
    sock_server_t* set = sock_tcp_server_bind("127.0.0.1", 0, &conf);
    ASSERT_NE(nullptr, set);
    EXPECT_EQ(1, threads_named("listen"));
    sock_tcp_close(connect_to("127.0.0.1", conf.port));
    for (int i = 0; i < 200 && accepted == 0; i++) usleep(10000);
    EXPECT_EQ(1, accepted.load());
    sock_server_close(old_set);  // a set of the stopped engine
    sock_server_close(set);
}

// The engine stops while its thread is still in an accept procedure: the
// stop gives up after a second, the late thread finishes the dispatch, and
// the set (closed afterwards) and the engine are freed by whoever is last.
TEST(SockServer, StopWhileTheListenThreadIsBusy) {
    LogCapture quiet;
    Watchdog dog(30);
    struct Busy {
        std::atomic<int> entered{0};
        std::atomic<int> release{0};
        std::atomic<int> finished{0};
    } busy;
    sock_server_conf_t conf;
    // A lambda without captures converts to the plain function pointer that conf needs; its state
    // comes in through arg instead.
    conf.accept_proc = [](os_socket_t s, const os_ipaddr_t*, void* arg) {
        auto* b = static_cast<Busy*>(arg);
        b->entered = 1;
        while (!b->release) usleep(1000);
        sock_tcp_close(s);
        b->finished = 1;
        return 0;
    };
    conf.arg = &busy;
    sock_server_t* set = sock_tcp_server_bind("127.0.0.1", 0, &conf);
    ASSERT_NE(nullptr, set);
    const os_socket_t c = connect_to("127.0.0.1", conf.port);
    while (!busy.entered) usleep(1000);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(0, sock_env_exit());
    // The accept procedure cannot end before release is set, so an exit that comes back sooner has
    // not waited for the thread. The bound is a little under the second to allow for timing.
    EXPECT_GT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 0.9);
    // A second thread has to do the release, because the test's own thread is blocked in the close
    // below until the dispatch ends.
    std::thread releaser([&] {
        usleep(200000);
        busy.release = 1;
    });
    sock_server_close(set);  // waits out the late dispatch
    EXPECT_EQ(1, busy.finished.load());
    // The thread uses busy by reference and must be joined before busy goes out of scope.
    releaser.join();
    sock_tcp_close(c);
    // The listen thread outlived the exit and ends by itself after the dispatch, so its end is
    // polled for, up to five seconds.
    for (int i = 0; i < 500 && threads_named("listen") > 0; i++) usleep(10000);
    EXPECT_EQ(0, threads_named("listen"));
}

TEST(SockServer, OneConnectionListener) {
    LogCapture quiet;
    sock_server_conf_t conf;
    sock_accept_t* rec = sock_server_accept_open("127.0.0.1", 0, &conf);
    ASSERT_NE(nullptr, rec);
    EXPECT_NE(0, sock_server_first_sock(rec->set));
    // Nothing has connected yet, so the wait runs out and returns 0, the same value as for no
    // socket.
    EXPECT_EQ(0, sock_server_accept_wait(rec, 10));
    const os_socket_t a = connect_to("127.0.0.1", conf.port);
    // The accepted socket now belongs to the caller, which closes it apart from the record.
    const os_socket_t got = sock_server_accept_wait(rec, 3000);
    EXPECT_NE(0, got);
    const os_socket_t b = connect_to("127.0.0.1", conf.port);  // a later one is closed
    net_ctx_t nb = net_test::tcp_handle(b, 3000);
    char c;
    EXPECT_EQ(0, net_read(&nb, &c, 1));
    EXPECT_EQ(1, nb.peer_closed);
    sock_tcp_close(got);
    sock_tcp_close(a);
    sock_tcp_close(b);
    sock_server_accept_close(rec);

    sock_accept_t* ranged = sock_server_accept_open_range("127.0.0.1", 0, 0, &conf);
    ASSERT_NE(nullptr, ranged);
    sock_server_accept_close(ranged);
}

// What the listen thread received, read by the test's thread.
struct Received {
    std::mutex mu;
    std::string text;
    // Returns a copy made under the lock, so the caller can look at it while the listen thread
    // stores the next datagram.
    std::string get() {
        std::lock_guard<std::mutex> g(mu);
        return text;
    }
};

// Called when the socket has something to read; the procedure takes the datagram itself. One
// longer than 64 bytes is cut, an empty one or an error is ignored, and each new one replaces the
// text before it.
int udp_recv(os_socket_t s, void*, void* arg, sock_server_t*) {
    char buf[64];
    const int n = os_socket_urecv(s, nullptr, buf, sizeof buf);
    if (n > 0) {
        auto* got = static_cast<Received*>(arg);
        std::lock_guard<std::mutex> g(got->mu);
        got->text.assign(buf, static_cast<size_t>(n));
    }
    return 0;
}

TEST(SockServer, UdpSetReceives) {
    LogCapture quiet;
    Received got;
    sock_server_conf_t conf;
    conf.recv_proc = udp_recv;
    conf.arg = &got;
    sock_server_t* set = sock_udp_server_bind("127.0.0.1", 0, &conf);
    ASSERT_NE(nullptr, set);
    pl_err_t err{};
    const os_socket_t u = sock_udp_open("127.0.0.1", static_cast<int>(conf.port), &err);
    ASSERT_NE(0, u);
    EXPECT_EQ(5, os_socket_send(u, "dgram", 5));
    // UDP gives no sign of delivery, so the text is polled for, up to two seconds.
    for (int i = 0; i < 200 && got.get().empty(); i++) usleep(10000);
    EXPECT_EQ("dgram", got.get());
    os_socket_exit(u);
    sock_server_close(set);
}

TEST(SockServer, StandaloneListener) {
    LogCapture quiet;
    unsigned port = 0;
    // Without a set the caller owns the listening socket and closes it directly. Port 0 asks for a
    // chosen port, which comes back through the pointer.
    const os_socket_t s = sock_server2("127.0.0.1", 0, &port, 1, 65536, 0);
    ASSERT_NE(0, s);
    EXPECT_GT(port, 0u);
    EXPECT_EQ(0, sock_server2("::1", 0, &port, 1, 0, 0));
    os_socket_exit(s);
}

}  // namespace
