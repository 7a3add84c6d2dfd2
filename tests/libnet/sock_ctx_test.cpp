// The per-connection context pool: the line echo server end to end, the
// pool's exit with threads that end and threads that do not, and thread
// starts that fail.
#include "libnet/sock_ctx.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "libnet/net_sock.h"
#include "libnet/sock_event.h"
#include "libpal/basic/verr.h"
#include "net_test_util.h"
#include "support/alloc_hooks.h"
#include "support/log_capture.h"
#include "support/watchdog.h"

namespace {

TEST(SockCtx, EchoServerServesSeveralClients) {
    LogCapture quiet;
    Watchdog dog(60);
    // The event engine keeps its descriptors until the library stops: start it
    // before counting, so only what the server and its clients hold is compared.
    ASSERT_EQ(0, sock_env_init());
    const int fds = net_test::fd_count_steady();
    {
        std::optional<net_test::LineEcho> echo;
        echo.emplace();
        ASSERT_TRUE(echo->ok());
        net_ctx_t clients[3] = {};
        for (auto& nc : clients) {
            pl_err_t err{};
            const std::string url = "tcp://127.0.0.1:" + std::to_string(echo->port());
            ASSERT_EQ(0, net_open3(&nc, url.c_str(), nullptr, &err)) << err.emsg;
            EXPECT_EQ("one line\n", net_test::echo_line(&nc, "one line\n"));
        }
        EXPECT_EQ(3u, sock_tcp_ctx_count(echo->pool()));
        net_close(&clients[0]);
        for (int i = 0; i < 300 && sock_tcp_ctx_count(echo->pool()) != 2; i++) usleep(10000);
        EXPECT_EQ(2u, sock_tcp_ctx_count(echo->pool()));
        // The other two are still connected when the server goes: its exit
        // stops their threads.
        const auto t0 = std::chrono::steady_clock::now();
        echo.reset();
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 5.0);
        char c;
        for (int i = 1; i < 3; i++) {
            EXPECT_EQ(0, net_read(&clients[i], &c, 1));
            EXPECT_EQ(1, clients[i].peer_closed);
            net_close(&clients[i]);
        }
    }
    EXPECT_EQ(fds, net_test::fd_count_settled(fds));
    EXPECT_EQ(0, sock_env_exit());
}

struct Stuck {
    static inline std::atomic<int> release{0};
    static inline std::atomic<int> done{0};
    static inline std::atomic<int> closes{0};
    static int proc(void* arg) {
        auto* ctx = static_cast<sock_ctx_t*>(arg);
        while (!release) usleep(1000);  // ignores req_stop
        sock_tcp_ctx_close(ctx->pool, ctx);
        done++;
        return 0;
    }
    static void close_proc(sock_ctx_t*) { closes++; }
    // A pool of such contexts.
    static sock_ctx_pool_t* pool(const char* name, size_t extra, bool with_close) {
        sock_ctx_conf_t conf;
        conf.name = name;
        conf.item_size = sizeof(sock_ctx_t) + extra;
        conf.thread_proc = proc;
        conf.close_proc = with_close ? close_proc : nullptr;
        return sock_tcp_ctx_init(&conf);
    }
};

TEST(SockCtx, ExitLeavesLateThreadsToFreeThemselves) {
    LogCapture quiet;
    Watchdog dog(60);
    Stuck::release = 0;
    Stuck::done = 0;
    Stuck::closes = 0;
    sock_ctx_pool_t* pool = Stuck::pool("stuck", 64, true);
    ASSERT_NE(nullptr, pool);
    net_test::TcpPair pairs[3];
    sock_ctx_t* ctxs[3];
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(pairs[i].ok());
        ctxs[i] = sock_tcp_ctx_open(pool, pairs[i].ours);
        ASSERT_NE(nullptr, ctxs[i]);
        pairs[i].ours = 0;  // the context owns it now
    }
    EXPECT_EQ(3u, sock_tcp_ctx_count(pool));
    const auto t0 = std::chrono::steady_clock::now();
    sock_tcp_ctx_exit(pool);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GT(took, 2.5);
    EXPECT_LT(took, 10.0);
    EXPECT_EQ(0, Stuck::done.load());
    Stuck::release = 1;
    while (Stuck::done < 3) usleep(1000);
    usleep(20000);
    EXPECT_EQ(0, Stuck::closes.load());  // the close procedure's owner may be gone
    char c;
    for (auto& p : pairs) EXPECT_EQ(0, read(p.peer, &c, 1));  // each connection was closed
}

TEST(SockCtx, CloseProcedureOnANormalClose) {
    Stuck::closes = 0;
    sock_ctx_pool_t* pool = Stuck::pool("plain", 0, true);
    net_test::TcpPair p;
    ASSERT_TRUE(p.ok());
    sock_ctx_t* ctx = sock_tcp_ctx_alloc(pool, p.ours);
    ASSERT_NE(nullptr, ctx);
    p.ours = 0;
    EXPECT_EQ(1u, sock_tcp_ctx_count(pool));
    sock_tcp_ctx_close(pool, ctx);
    EXPECT_EQ(1, Stuck::closes.load());
    EXPECT_EQ(0u, sock_tcp_ctx_count(pool));
    // A context without a thread is freed by the exit.
    net_test::TcpPair q;
    ASSERT_NE(nullptr, sock_tcp_ctx_alloc(pool, q.ours));
    q.ours = 0;
    sock_tcp_ctx_exit(pool);
    char c;
    EXPECT_EQ(0, read(q.peer, &c, 1));
}

TEST(SockCtx, ThreadThatCannotStart) {
    LogCapture quiet;
    sock_ctx_pool_t* pool = Stuck::pool("nothread", 0, false);
    net_test::TcpPair p;
    ASSERT_TRUE(p.ok());
    sock_ctx_t* ctx = sock_tcp_ctx_alloc(pool, p.ours);
    ASSERT_NE(nullptr, ctx);
    {
        alloc_hooks::AllocLimit none(0);
        EXPECT_EQ(-1, sock_tcp_ctx_thread(pool, ctx));
        EXPECT_EQ(nullptr, sock_tcp_ctx_open(pool, p.ours));
    }
    EXPECT_EQ(1u, sock_tcp_ctx_count(pool));
    ctx->nc.sock = 0;  // the test's pair closes the socket
    sock_tcp_ctx_close(pool, ctx);
    EXPECT_EQ(0u, sock_tcp_ctx_count(pool));
    sock_tcp_ctx_exit(pool);
    sock_ctx_conf_t bad;
    EXPECT_EQ(nullptr, sock_tcp_ctx_init(&bad));
}

}  // namespace
