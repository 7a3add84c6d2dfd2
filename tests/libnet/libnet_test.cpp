// Net handles: opening from URLs, socket transfers against a peer the test
// drives (partial data, time-outs, closes, stop requests), the other handle
// types, and the TLS hook.
#include "libnet/libnet.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "libnet/net_sock.h"
#include "libpal/basic/verr.h"
#include "libpal/os/file_test_util.h"
#include "net_test_util.h"
#include "support/death_test.h"
#include "support/env_scope.h"
#include "support/log_capture.h"
#include "support/watchdog.h"

namespace {

// Connections of these tests go direct unless a test names a proxy.
const bool g_no_proxy = [] {
    unsetenv("http_proxy");
    unsetenv(KX_PROXY_FILE_ENV);
    return true;
}();

using net_test::TcpPair;
using net_test::tcp_handle;

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct OpenCase {
    const char* url;
    int preset_timeout;  // the handle's read_timeout before the open
    int rc;
    int eno;
    const char* msg;
    int read_timeout;  // after the open
};

TEST(NetOpen, UrlCases) {
    LogCapture quiet;
    const int closed = net_test::closed_port();
    const std::string refused = "tcp://127.0.0.1:" + std::to_string(closed) + "?read_timeout=";
    const OpenCase cases[] = {
        {"net://mem", 0, 0, 0, "", 0},
        {"net://mem:80/x?read_timeout=5", 0, 0, 0, "", 0},
        {"NET://mem", 0, -1, VERR_NOT_SUPPORTED, "unkouwn protocol", 15000},
        {"ftp://127.0.0.1:21", 0, -1, VERR_NOT_SUPPORTED, "unkouwn protocol", 15000},
        {"HTTPS://127.0.0.1", 0, -1, VERR_NOT_SUPPORTED, "unkouwn protocol", 15000},
        {"tcp://127.0.0.1/x", 0, -1, VERR_INVALID_PARAMETER, "needs to specify the port", 15000},
        {"kxp://127.0.0.1", 0, -1, VERR_INVALID_PARAMETER, "needs to specify the port", 15000},
        {"tcp://127.0.0.1:70000", 0, -1, VERR_INVALID_PARAMETER, "url syntax error", 0},
        {"tcps://127.0.0.1:1", 0, -1, VERR_NOT_SUPPORTED, "TLS is not available", 15000},
        {"kxps://127.0.0.1:1", 0, -1, VERR_NOT_SUPPORTED, "TLS is not available", 15000},
        {"tcp://127.0.0.1?read_timeout=1", 0, -1, VERR_INVALID_PARAMETER, "needs to specify the port", 15000},
        {"tcp://127.0.0.1?read_timeout=600", 0, -1, VERR_INVALID_PARAMETER, "needs to specify the port", 600000},
        {"tcp://127.0.0.1?read_timeout=601", 0, -1, VERR_INVALID_PARAMETER, "needs to specify the port", 15000},
        {"tcp://127.0.0.1?read_timeout=abc", 0, -1, VERR_INVALID_PARAMETER, "needs to specify the port", 15000},
        {"tcp://127.0.0.1?read_timeout=7", 3000, -1, VERR_INVALID_PARAMETER, "needs to specify the port", 3000},
        {"tcp://127.0.0.1:1?proxy=x", 0, -1, VERR_INVALID_PARAMETER, "%KX_ENV_PROXY_FILE% Is NULL", 15000},
    };
    EnvScope no_file(KX_PROXY_FILE_ENV, std::nullopt);
    for (const auto& c : cases) {
        net_ctx_t nc{};
        nc.read_timeout = c.preset_timeout;
        pl_err_t err{};
        EXPECT_EQ(c.rc, net_open3(&nc, c.url, nullptr, &err)) << c.url;
        EXPECT_EQ(c.eno, err.eno) << c.url;
        EXPECT_STREQ(c.msg, err.emsg) << c.url;
        EXPECT_EQ(c.read_timeout, nc.read_timeout) << c.url;
        if (c.rc == 0) {
            EXPECT_EQ(NET_MEM_TYPE, nc.type);
            EXPECT_EQ(0, net_close(&nc));
        } else {
            EXPECT_EQ(0, nc.sock) << c.url;
        }
    }
}

// A login written into the proxy= value of a URL, in place of a proxy
// name, reaches no log line and no message in the clear, whatever its form,
// with a proxy file or without; the refusal is a warning (a client's URL
// asked for it), not an error.
TEST(NetOpen, AProxyNameHoldingALoginIsShownWithoutIt) {
    file_test::TempDir dir;
    const std::string file = dir.file("proxies.ini");
    file_test::write_file(file, "[corp]\nproto=http\nip=h\nport=1\n");
    struct Case {
        const char* proxy;
        const char* shown;
    } const cases[] = {
        {"ftp://v:Sq7Zk2Pw@127.0.0.1:1/p", "ftp://v@127.0.0.1:1/p"},
        {"kxp://v:Sq7Zk2Pw@h", "kxp://v@h/"},
        {"u:Sq7Zk2Pw@h", "***@h"},
        {"alice:Sq7Zk2Pw@proxy.example:3128", "***@proxy.example:3128"},
        {"missing", "missing"},
    };
    for (const bool with_file : {false, true}) {
        EnvScope f(KX_PROXY_FILE_ENV, with_file ? std::optional<std::string>(file) : std::nullopt);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.proxy) + (with_file ? " (a proxy file)" : ""));
            LogCapture log;
            const std::string url = "tcp://127.0.0.1:1?proxy=" + std::string(c.proxy);
            net_ctx_t nc{};
            pl_err_t err{};
            EXPECT_EQ(-1, net_open3(&nc, url.c_str(), nullptr, &err));
            EXPECT_EQ(VERR_INVALID_PARAMETER, err.eno) << err.emsg;
            EXPECT_EQ(nullptr, strstr(err.emsg, "Sq7Zk2Pw")) << err.emsg;
            EXPECT_FALSE(log.contains("Sq7Zk2Pw")) << log.text();
            EXPECT_EQ(1u, log.count("conf_proxy_get [" + std::string(c.shown) + "] error: ")) << log.text();
            EXPECT_EQ(std::vector<int>{LOG_WARN}, log.levels_of("conf_proxy_get")) << log.text();
            if (with_file) {
                EXPECT_EQ("proxy name [" + std::string(c.shown) + "] does not exist", std::string(err.emsg));
            }
        }
    }
}

TEST(NetOpen, HttpWithoutPortGoesToPort80) {
    LogCapture log;
    net_ctx_t nc{};
    pl_err_t err{};
    const int r = net_open3(&nc, "http://127.0.0.1/x?connect_timeout=1", nullptr, &err);
    if (r == 0) {
        net_close(&nc);
        return;  // something listens on port 80 here
    }
    EXPECT_NE(VERR_INVALID_PARAMETER, err.eno) << err.emsg;
    EXPECT_TRUE(log.contains("tcp_connect http://127.0.0.1/x?connect_timeout=1 error:")) << log.text();
}

TEST(NetOpen, RefusedAndLoggedWithoutSecrets) {
    LogCapture log;
    const std::string url = "kxp://admin:hunter2@127.0.0.1:" + std::to_string(net_test::closed_port()) +
                            "/x?password=hunter3&cookie=c00kie";
    net_ctx_t nc{};
    pl_err_t err{};
    EXPECT_EQ(-1, net_open3(&nc, url.c_str(), nullptr, &err));
    EXPECT_EQ(VERR_CONN_REFUSED, err.eno) << err.emsg;
    EXPECT_EQ(0, nc.sock);
    EXPECT_TRUE(log.contains("tcp_connect kxp://admin@127.0.0.1:")) << log.text();
    EXPECT_FALSE(log.contains("hunter")) << log.text();
    EXPECT_FALSE(log.contains("c00kie")) << log.text();
}

TEST(NetOpen, OpenTimeoutSetsTheConnectTimeout) {
    LogCapture log;
    net_ctx_t nc{};
    const std::string url = "tcp://127.0.0.1:" + std::to_string(net_test::closed_port()) + "?connect_timeout=9";
    EXPECT_EQ(-1, net_open_timeout(&nc, url.c_str(), 2500));
    EXPECT_EQ(0, nc.sock);
}

TEST(NetOpen, EchoThroughTheListenerDirect) {
    LogCapture quiet;
    net_test::LineEcho echo;
    ASSERT_TRUE(echo.ok());
    for (const char* host : {"127.0.0.1", "[::1]"}) {
        net_ctx_t nc{};
        pl_err_t err{};
        const std::string url = std::string("tcp://") + host + ":" + std::to_string(echo.port());
        ASSERT_EQ(0, net_open3(&nc, url.c_str(), nullptr, &err)) << err.emsg;
        EXPECT_EQ(15000, nc.read_timeout);
        EXPECT_EQ("hello " + std::string(host) + "\n", net_test::echo_line(&nc, "hello " + std::string(host) + "\n"));
        EXPECT_EQ(0, net_close(&nc));
        EXPECT_EQ(0, nc.sock);
    }
}

// A socat echo peer: bytes written with net_write_all come back whole.
TEST(NetTransfer, SocatEchoMovesAMebibyte) {
    LogCapture quiet;
    const int port = net_test::closed_port();
    PeerProcess socat({"socat", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr",
                       "EXEC:cat"});
    ASSERT_TRUE(socat.started());
    net_ctx_t nc{};
    nc.bs = 65536;
    pl_err_t err{};
    const std::string url = "tcp://127.0.0.1:" + std::to_string(port) + "?read_timeout=10";
    for (int i = 0; i < 100 && net_open3(&nc, url.c_str(), nullptr, &err) != 0; i++) usleep(50000);
    ASSERT_NE(0, nc.sock) << err.emsg;
    const std::string data = file_test::pattern(1 << 20);
    std::string back(data.size(), '\0');
    std::thread writer([&] { EXPECT_EQ((int)data.size(), net_write_all(&nc, data.data(), data.size())); });
    EXPECT_EQ((int)back.size(), net_read_all(&nc, back.data(), back.size()));
    writer.join();
    EXPECT_TRUE(back == data);
    net_close(&nc);
}

TEST(NetTransfer, PartialReadAtTheTimeout) {
    TcpPair p;
    ASSERT_TRUE(p.ok());
    net_ctx_t nc = tcp_handle(p.ours, 300);
    p.send_peer(std::string(40, 'a'));
    char buf[100];
    EXPECT_EQ(40, net_read(&nc, buf, 100));
    EXPECT_EQ(VERR_TIMEOUT, nc.err.eno);
    EXPECT_STREQ("Timeout.", net_get_error(&nc));
    p.send_peer(std::string(10, 'b'));
    EXPECT_EQ(10, net_read(&nc, buf, 100));
    EXPECT_EQ(0, nc.peer_closed);
}

TEST(NetTransfer, SingleAttemptWithoutWaiting) {
    TcpPair p;
    ASSERT_TRUE(p.ok());
    net_ctx_t nc = tcp_handle(p.ours, 0);
    char buf[8];
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(0, net_read(&nc, buf, 8));
    EXPECT_EQ(VERR_TIMEOUT, nc.err.eno);
    EXPECT_LT(seconds_since(t0), 1.0);
}

TEST(NetTransfer, PeerCloseThenReset) {
    TcpPair p;
    ASSERT_TRUE(p.ok());
    net_ctx_t nc = tcp_handle(p.ours, 5000);
    p.send_peer("12345");
    shutdown(p.peer, SHUT_WR);  // half-close: the peer still reads
    char buf[100];
    EXPECT_EQ(5, net_read(&nc, buf, 100));
    EXPECT_EQ(1, nc.peer_closed);
    EXPECT_EQ(-1, net_read(&nc, buf, 100));
    EXPECT_EQ(VERR_NET_RESET, nc.err.eno);
    EXPECT_STREQ("Network dropped connection on reset.", net_get_error(&nc));
    EXPECT_EQ(-1, net_write(&nc, "x", 1));
    net_reset_state(&nc);  // the sending side is still open
    EXPECT_EQ(3, net_write(&nc, "abc", 3));
    char got[3];
    EXPECT_EQ(3, read(p.peer, got, 3));
    EXPECT_EQ(0, memcmp(got, "abc", 3));
}

TEST(NetTransfer, SilentPeerClosesWithNothingSent) {
    TcpPair p;
    ASSERT_TRUE(p.ok());
    net_ctx_t nc = tcp_handle(p.ours, 5000);
    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        shutdown(p.peer, SHUT_RDWR);
    });
    char buf[16];
    EXPECT_EQ(0, net_read(&nc, buf, 16));
    EXPECT_EQ(1, nc.peer_closed);
    closer.join();
}

int stop_now(void* arg, int) { return static_cast<std::atomic<int>*>(arg)->load(); }

// A blocked read ends within a slice of a stop request, a stop flag or a
// stop query (timing asserted loosely).
TEST(NetTransfer, StopsEndABlockedRead) {
    Watchdog dog(30);
    for (int kind = 0; kind < 3; kind++) {
        TcpPair p;
        ASSERT_TRUE(p.ok());
        net_ctx_t nc = tcp_handle(p.ours, -1);
        std::atomic<int> query_answer{0};
        stop_ctl_t ctl{0, kind == 2 ? stop_now : nullptr, &query_answer};
        nc.stop = &ctl;
        std::thread stopper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (kind == 0) net_stop(&nc);
            if (kind == 1) __atomic_store_n(&ctl.stop, 1, __ATOMIC_RELEASE);
            if (kind == 2) query_answer = 1;
        });
        const auto t0 = std::chrono::steady_clock::now();
        char buf[8];
        EXPECT_EQ(-1, net_read(&nc, buf, 8)) << kind;
        EXPECT_EQ(VERR_STOPPED, nc.err.eno) << kind;
        EXPECT_LT(seconds_since(t0), 5.0);
        stopper.join();
    }
}

TEST(NetTransfer, WriteToAPeerThatDoesNotRead) {
    Watchdog dog(30);
    TcpPair p;
    ASSERT_TRUE(p.ok());
    net_ctx_t nc = tcp_handle(p.ours, 300);
    const std::string big(64 << 20, 'z');
    const int sent = net_write(&nc, big.data(), static_cast<int>(big.size()));
    EXPECT_GT(sent, 0);
    EXPECT_LT(sent, static_cast<int>(big.size()));
    EXPECT_EQ(VERR_TIMEOUT, nc.err.eno);
    // With no time-out, a stop request ends the blocked write.
    nc.read_timeout = -1;
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        net_stop(&nc);
    });
    EXPECT_EQ(-1, net_write(&nc, big.data(), static_cast<int>(big.size())));
    EXPECT_EQ(VERR_STOPPED, nc.err.eno);
    stopper.join();
}

TEST(NetTransfer, WriteAfterThePeerDropped) {
    LogCapture quiet;
    TcpPair p;
    ASSERT_TRUE(p.ok());
    net_ctx_t nc = tcp_handle(p.ours, 1000);
    p.send_peer("unread");
    usleep(50000);
    close(p.peer);  // unread data: the peer resets the connection
    p.peer = -1;
    usleep(50000);
    const std::string data(1 << 20, 'q');
    EXPECT_EQ(-1, net_write(&nc, data.data(), static_cast<int>(data.size())));
    EXPECT_NE(0, nc.err.eno);
}

TEST(NetTransfer, ReadAllAndPieceSizes) {
    TcpPair p;
    ASSERT_TRUE(p.ok());
    net_ctx_t nc = tcp_handle(p.ours, 1000);
    p.send_peer("abcdefghij");
    char buf[10];
    EXPECT_EQ(-1, net_read_all_bs(&nc, buf, 10, 0));
    EXPECT_EQ(-1, net_read_all(&nc, buf, 10));  // bs 0
    EXPECT_EQ(10, net_read_all_bs(&nc, buf, 10, 3));
    EXPECT_EQ(0, memcmp(buf, "abcdefghij", 10));
    // A piece that moves nothing fails the whole call.
    nc.read_timeout = 100;
    EXPECT_EQ(-1, net_read_all_bs(&nc, buf, 10, 4));
    EXPECT_EQ(6, net_write_all_bs(&nc, "uvwxyz", 6, 4));
    char got[6];
    EXPECT_EQ(6, recv(p.peer, got, 6, MSG_WAITALL));
}

TEST(NetHandle, OtherTypes) {
    net_ctx_t bad{};
    bad.type = 9;
    char buf[4];
    EXPECT_EQ(0, net_write(&bad, "x", 0));
    EXPECT_EQ(-1, net_write(&bad, "x", 1));
    EXPECT_EQ(-1, net_read(&bad, buf, 4));
    EXPECT_EQ(-1, net_close(&bad));
    EXPECT_EQ(-1, net_shutdown(&bad, 2));

    net_ctx_t std_nc{};
    std_nc.type = NET_STD_TYPE;
    net_stop(&std_nc);
    EXPECT_EQ(0, net_close(&std_nc));
    EXPECT_EQ(0, std_nc.req_stop);
    EXPECT_NE(-1, fcntl(1, F_GETFD));  // standard output stays open

    int chan = 0;
    net_ctx_t pipe_nc{};
    pipe_nc.type = NET_PIPE_SRV_TYPE;
    pipe_nc.sock = reinterpret_cast<intptr_t>(&chan);
    EXPECT_EQ(0, net_close(&pipe_nc));
    EXPECT_EQ(reinterpret_cast<intptr_t>(&chan), pipe_nc.sock);  // the channel belongs to its opener

    net_ctx_t serial{};
    serial.type = NET_SERIAL_TYPE;
    EXPECT_EQ(-1, net_close(&serial));
}

TEST(NetHandle, MemoryStream) {
    net_ctx_t nc{};
    pl_err_t err{};
    ASSERT_EQ(0, net_open3(&nc, "net://mem", nullptr, &err));
    EXPECT_EQ(10, net_write(&nc, "0123456789", 10));
    char buf[16];
    EXPECT_EQ(4, net_read(&nc, buf, 4));
    EXPECT_EQ(3, net_write(&nc, "abc", 3));  // drops the 6 unread bytes
    EXPECT_EQ(3, net_read(&nc, buf, 16));
    EXPECT_EQ(0, memcmp(buf, "abc", 3));
    EXPECT_EQ(0, net_read(&nc, buf, 16));
    EXPECT_EQ(-1, net_shutdown(&nc, 2));
    EXPECT_EQ(0, net_close(&nc));
    EXPECT_EQ(0, nc.sock);
}

TEST(NetHandle, ShutdownOfATcpHandle) {
    TcpPair p;
    ASSERT_TRUE(p.ok());
    net_ctx_t nc = tcp_handle(p.ours, 1000);
    EXPECT_EQ(1, net_shutdown(&nc, 1));
    char c;
    EXPECT_EQ(0, read(p.peer, &c, 1));  // the peer sees the end
}

// ---- the TLS hook -------------------------------------------------------------------

struct FakeTls {
    static inline std::atomic<int> connects{0};
    static inline std::atomic<int> frees{0};
    static inline int answer = 0;
    static int cli_connect(net_ctx_t* nc) {
        connects++;
        if (answer != 0) return answer;
        nc->ssl = &answer;
        net_sock_set_ssl_proc(nc, read_upper, net_sock_write);
        return 0;
    }
    static int free_session(net_ctx_t*) { return frees++, 0; }
    static int read_upper(net_ctx_t* nc, void* buf, int n) {
        const int r = net_sock_read(nc, buf, n);
        for (int i = 0; i < r; i++) static_cast<char*>(buf)[i] = static_cast<char>(toupper(static_cast<char*>(buf)[i]));
        return r;
    }
};

class NetTls : public ::testing::Test {
protected:
    void SetUp() override {
        FakeTls::connects = 0;
        FakeTls::frees = 0;
        ops_.cli_connect = FakeTls::cli_connect;
        ops_.free = FakeTls::free_session;
        net_tls_set_ops(&ops_);
    }
    void TearDown() override { net_tls_set_ops(nullptr); }
    net_tls_ops_t ops_;
};

TEST_F(NetTls, DroppedHandshakeIsTriedOnceMore) {
    LogCapture log;
    int port = 0;
    const int l = net_test::listen_raw(8, &port);
    ASSERT_GE(l, 0);
    for (int answer : {VERR_TRY_AGAIN, VERR_GENERAL}) {
        FakeTls::connects = 0;
        FakeTls::answer = answer;
        net_ctx_t nc{};
        pl_err_t err{};
        const std::string url = "kxps://127.0.0.1:" + std::to_string(port);
        EXPECT_EQ(-1, net_open3(&nc, url.c_str(), nullptr, &err));
        EXPECT_STREQ("ssl connection failed", err.emsg);
        EXPECT_EQ(answer == VERR_TRY_AGAIN ? 2 : 1, FakeTls::connects.load());
        EXPECT_EQ(0, nc.sock);
    }
    EXPECT_TRUE(log.contains("ssl_cli_connect aggin ..."));
    close(l);
}

TEST_F(NetTls, SessionCarriesTheTransfersAndIsFreedOnClose) {
    LogCapture quiet;
    net_test::LineEcho echo;
    ASSERT_TRUE(echo.ok());
    FakeTls::answer = 0;
    net_ctx_t nc{};
    pl_err_t err{};
    const std::string url = "tcps://127.0.0.1:" + std::to_string(echo.port());
    ASSERT_EQ(0, net_open3(&nc, url.c_str(), nullptr, &err)) << err.emsg;
    EXPECT_EQ("SHOUT\n", net_test::echo_line(&nc, "shout\n"));
    EXPECT_EQ(0, net_close(&nc));
    EXPECT_EQ(1, FakeTls::frees.load());
    EXPECT_EQ(nullptr, nc.ssl);
}

using NetDeathTest = ThreadsafeDeathTest;

TEST_F(NetDeathTest, ProgrammingErrorsStop) {
    net_ctx_t nc{};
    EXPECT_FATAL(net_open3(&nc, "net://mem", nullptr, nullptr), "errp!=NULL");
    nc.type = NET_TCP_TYPE;
    nc.ssl = &nc;
    char c;
    EXPECT_FATAL(net_read(&nc, &c, 1), "g_ssl_read_proc!=NULL");
    EXPECT_FATAL(net_write(&nc, "x", 1), "g_ssl_write_proc!=NULL");
}

}  // namespace
