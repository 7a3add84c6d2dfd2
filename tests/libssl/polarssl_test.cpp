// TLS over net handles: our client against openssl s_server, openssl
// s_client against our server, both of ours together (time-outs, partial
// reads, the closing alert, large writes to slow readers), and the
// handshakes and configurations that fail.
#include "libssl/polarssl.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libnet/net_mcat.h"
#include "libnet/net_sock.h"
#include "libnet/net_test_util.h"
#include "libpal/basic/os_time.h"
#include "libpal/basic/verr.h"
#include "ssl_test_util.h"
#include "support/log_capture.h"
#include "support/peer_process.h"
#include "support/watchdog.h"

namespace {

const bool g_init = [] {
    unsetenv("http_proxy");
    libssl_init();
    return true;
}();

using net_test::TcpPair;
using net_test::tcp_handle;

// Reads until the peer closes or the time-out; everything read.
std::string read_all(net_ctx_t* nc) {
    std::string out;
    char buf[4096];
    for (int r; (r = net_read(nc, buf, sizeof buf)) > 0;) out.append(buf, r);
    return out;
}

// One TLS connection served on a thread: accepts it, runs the server
// handshake and hands the handle to the script.
class TlsServer {
public:
    explicit TlsServer(std::function<void(net_ctx_t*)> script, int read_timeout = 5000) {
        const auto& kp = ssl_test::key_pair();
        conf_ = ssl_srv_conf_new(kp.crt.c_str(), kp.key.c_str());
        listen_ = net_test::listen_raw(4, &port_);
        thread_ = std::thread([this, script, read_timeout] {
            const int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) return;
            net_ctx_t nc = tcp_handle(fd + 1, read_timeout);
            nc.ssl = ssl_srv_new(conf_, &nc);
            handshake_ok_ = nc.ssl != nullptr;
            if (nc.ssl) script(&nc);
            net_close(&nc);
        });
    }
    ~TlsServer() {
        shutdown(listen_, SHUT_RDWR);
        join();
        close(listen_);
        ssl_srv_conf_free(conf_);
    }
    TlsServer(const TlsServer&) = delete;
    TlsServer& operator=(const TlsServer&) = delete;
    int port() const { return port_; }
    bool ok() const { return conf_ && listen_ >= 0; }
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    bool handshake_ok() const { return handshake_ok_; }

private:
    ssl_srv_conf_t* conf_ = nullptr;
    int listen_ = -1;
    int port_ = 0;
    std::atomic<bool> handshake_ok_{false};
    std::thread thread_;
};

// Upper-cases every line until the peer leaves.
void shout_lines(net_ctx_t* nc) {
    char line[256];
    for (int r; (r = net_gets(nc, line, sizeof line)) >= 0;) {
        if (r == 0) continue;
        for (char* p = line; *p; p++) *p = static_cast<char>(toupper(*p));
        if (net_printf(nc, "%s\n", line) < 0) break;
    }
}

std::string common_ciphers(const std::string& page) {
    const std::string head = "Ciphers common between both SSL end points:\n";
    const size_t b = page.find(head);
    const size_t e = page.find("\nSignature Algorithms", b);
    return b == std::string::npos || e == std::string::npos ? "" : page.substr(b + head.size(), e - b - head.size());
}

TEST(TlsPeers, OurClientAgainstSServer) {
    Watchdog dog(60);
    const auto& kp = ssl_test::key_pair();
    ASSERT_TRUE(kp.ok());
    const int port = net_get_free_port("127.0.0.1");
    PeerProcess srv({"/bin/sh", "-c",
                     "exec openssl s_server -accept 127.0.0.1:" + std::to_string(port) + " -cert " + kp.crt + " -key " +
                         kp.key + " -keyform DER -www -naccept 3 2>&1"});
    ASSERT_NE(std::string::npos, srv.read_until("ACCEPT", 10000).find("ACCEPT")) << srv.output();
    const std::string url = "tcps://127.0.0.1:" + std::to_string(port);
    const char* ciphers[] = {nullptr, "AES_256_ecb", "RC4-SHA"};
    for (const char* cipher : ciphers) {
        LogCapture log;
        net_ctx_t nc{};
        pl_err_t err{};
        if (!cipher) {
            ASSERT_EQ(0, net_open3(&nc, url.c_str(), nullptr, &err)) << err.emsg;  // the hook
        } else {
            const std::string plain = "tcp://127.0.0.1:" + std::to_string(port);
            ASSERT_EQ(0, net_open3(&nc, plain.c_str(), nullptr, &err)) << err.emsg;
            int code = 0;
            nc.ssl = ssl_cli_connect2(nullptr, &nc, cipher, 0, &code);
            ASSERT_NE(nullptr, nc.ssl) << cipher << " " << code;
        }
        EXPECT_EQ(18, net_printf(&nc, "GET / HTTP/1.0\r\n\r\n"));
        const std::string page = read_all(&nc);
        EXPECT_EQ(0u, page.find("HTTP/1.0 200 ok")) << page;
        const std::string common = common_ciphers(page);
        if (cipher && std::string(cipher) == "AES_256_ecb") {
            EXPECT_EQ("AES256-SHA", common) << page;
            EXPECT_NE(std::string::npos, page.find("Protocol  : TLSv1.2")) << page;
            EXPECT_TRUE(log.contains("force_ciphersuite=53")) << log.text();
        } else {
            EXPECT_GT(common.size(), 100u) << page;
            EXPECT_NE(std::string::npos, page.find("New, TLSv1.3, Cipher is")) << log.text();
        }
        EXPECT_EQ(0, net_close(&nc));
    }
}

// TLS 1.3, and TLS 1.2 with ECDHE and an AEAD cipher only: the suite 0x35
// (static RSA, CBC) that the client offers on request finds none here.
TEST(TlsPeers, SClientAgainstOurServer) {
    Watchdog dog(30);
    struct Case {
        const char* opts;
        const char* want;  // nullptr: no handshake
    } cases[] = {
        {"", "Proto=[TLSv1.3]"},
        {" -tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256", "Proto=[TLSv1.2] Cipher=[ECDHE-RSA-AES128-GCM-SHA256]"},
        {" -tls1_2 -cipher ECDHE-RSA-CHACHA20-POLY1305", "Proto=[TLSv1.2] Cipher=[ECDHE-RSA-CHACHA20-POLY1305]"},
        {" -tls1_2 -cipher AES256-SHA:@SECLEVEL=0", nullptr},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.opts);
        LogCapture log;
        TlsServer server(shout_lines);
        ASSERT_TRUE(server.ok());
        PeerProcess cli({"/bin/sh", "-c",
                         "exec openssl s_client -connect 127.0.0.1:" + std::to_string(server.port()) + k.opts +
                             " -quiet -no_ign_eof 2>/dev/null"});
        ASSERT_TRUE(cli.write("hello tls\nagain\n"));
        if (k.want) {
            EXPECT_NE(std::string::npos, cli.read_until("AGAIN\n", 5000).find("HELLO TLS\nAGAIN\n"))
                << cli.output() << log.text();
        }
        cli.close_input();
        server.join();
        EXPECT_EQ(server.handshake_ok(), k.want != nullptr) << log.text();
        if (k.want) {
            EXPECT_TRUE(log.contains(k.want)) << log.text();
        } else {
            EXPECT_TRUE(log.contains("no shared cipher")) << log.text();
        }
    }
}

// The 64 KiB read of which 10 KiB came returns those at the time-out and
// the session goes on; closing sends the alert the server reads as the end.
TEST(TlsOurs, PartialReadsBulkAndTheClosingAlert) {
    Watchdog dog(60);
    LogCapture log;
    std::atomic<int> server_end{1};
    const std::string bulk = file_test::pattern(1 << 20);
    std::mutex m;
    std::condition_variable cv;
    bool ten_sent = false;
    TlsServer server([&](net_ctx_t* nc) {
        const std::string ten(10 << 10, 't');
        EXPECT_EQ((int)ten.size(), net_write(nc, ten.data(), (int)ten.size()));
        {
            std::lock_guard<std::mutex> g(m);
            ten_sent = true;
        }
        cv.notify_all();
        char line[16];
        EXPECT_EQ(2, net_gets(nc, line, sizeof line));  // "go"
        nc->bs = 65536;
        EXPECT_EQ((int)bulk.size(), net_write_all(nc, bulk.data(), bulk.size()));
        std::string back(bulk.size(), '\0');
        EXPECT_EQ((int)back.size(), net_read_all(nc, back.data(), back.size()));
        EXPECT_TRUE(back == bulk);
        char c;
        server_end = net_read(nc, &c, 1);
    });
    ASSERT_TRUE(server.ok());
    net_ctx_t nc{};
    pl_err_t err{};
    const std::string url = "kxps://127.0.0.1:" + std::to_string(server.port());
    // The handshake with the default time-out: the short one bounds the
    // read, and on a busy machine (or under a sanitizer) a handshake can
    // take longer than that; the 10 KiB are all sent before the read.
    ASSERT_EQ(0, net_open3(&nc, url.c_str(), nullptr, &err)) << err.emsg;
    {
        std::unique_lock<std::mutex> lk(m);
        cv.wait(lk, [&] { return ten_sent; });  // the watchdog bounds it
    }
    nc.read_timeout = 500;
    std::string buf(64 << 10, '\0');
    EXPECT_EQ(10 << 10, net_read(&nc, buf.data(), (int)buf.size()));
    EXPECT_EQ(0, net_read(&nc, buf.data(), (int)buf.size()));  // nothing more: still a session
    EXPECT_EQ(3, net_printf(&nc, "go\n"));
    nc.read_timeout = 10000;
    nc.bs = 65536;
    std::string got(bulk.size(), '\0');
    EXPECT_EQ((int)got.size(), net_read_all(&nc, got.data(), got.size()));
    EXPECT_TRUE(got == bulk);
    EXPECT_EQ((int)got.size(), net_write_all(&nc, got.data(), got.size()));
    EXPECT_EQ(0, net_close(&nc));
    EXPECT_EQ(nullptr, nc.ssl);
    server.join();
    EXPECT_EQ(-1, server_end.load());
    EXPECT_TRUE(log.contains("SSL_read = 6")) << log.text();  // the peer's closing alert
}

// On the wire: the ClientHello of cipher "aes_256_ecb" offers suite 0x35
// and nothing else (beside the renegotiation signal 0x00ff), as tshark on
// the loopback device reads it.
TEST(TlsPeers, Aes256EcbOffersOnly0x35OnTheWire) {
    Watchdog dog(60);
    LogCapture quiet;
    int port = 0;
    const int l = net_test::listen_raw(4, &port);
    ASSERT_GE(l, 0);
    const std::string p = std::to_string(port);
    PeerProcess shark({"/bin/sh", "-c",
                       "exec tshark -i lo -f 'tcp port " + p + "' -d tcp.port==" + p +
                           ",tls -Y tls.handshake.type==1 -T fields -e tls.handshake.ciphersuite -l -a duration:20 2>&1"});
    if (shark.read_until("Capture started", 10000).find("Capture started") == std::string::npos)
        GTEST_SKIP() << "tshark cannot capture here: " << shark.output();
    net_ctx_t nc{};
    nc.read_timeout = 300;
    pl_err_t err{};
    ASSERT_EQ(0, net_open3(&nc, ("tcp://127.0.0.1:" + p).c_str(), nullptr, &err)) << err.emsg;
    int code = 0;
    EXPECT_EQ(nullptr, ssl_cli_connect2(nullptr, &nc, "aes_256_ecb", 0, &code));  // nobody answers
    EXPECT_EQ(VERR_TRY_AGAIN, code);
    const std::string& out = shark.read_until("0x", 10000);
    shark.read_until("\n", 2000);
    EXPECT_NE(std::string::npos, out.find("\n0x0035,0x00ff\n")) << out;
    net_close(&nc);
    close(l);
}

// Bytes that came before the peer's closing alert are read; the next read
// fails.
TEST(TlsOurs, BytesBeforeTheCloseAreKept) {
    LogCapture quiet;
    TlsServer server([](net_ctx_t* nc) { EXPECT_EQ(100, net_write(nc, std::string(100, 'b').data(), 100)); });
    ASSERT_TRUE(server.ok());
    net_ctx_t nc{};
    pl_err_t err{};
    const std::string url = "tcps://127.0.0.1:" + std::to_string(server.port());
    ASSERT_EQ(0, net_open3(&nc, url.c_str(), nullptr, &err)) << err.emsg;
    server.join();
    char buf[4096];
    // One record of 100 bytes: what a short read leaves is pending in the session.
    EXPECT_EQ(0, net_pending(&nc));
    EXPECT_EQ(1, net_read(&nc, buf, 1));
    EXPECT_EQ(99, net_pending(&nc));
    EXPECT_EQ(99, net_read(&nc, buf, sizeof buf));
    EXPECT_EQ(0, net_pending(&nc));
    EXPECT_EQ(-1, net_read(&nc, buf, sizeof buf));
    net_close(&nc);
    EXPECT_EQ(0, net_pending(&nc));
}

// ---- large writes to readers that read late or not at all

// Both ends of a connection hold little, so a reader that does not read
// soon leaves the writer's socket full.
void small_buffers(const net_ctx_t* nc) {
    const int size = 64 << 10;
    const int fd = static_cast<int>(nc->sock) - 1;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

bool connect_client(net_ctx_t* nc, int port, int read_timeout) {
    nc->read_timeout = read_timeout;
    nc->bs = 256 << 10;
    pl_err_t err{};
    const std::string url = "kxps://127.0.0.1:" + std::to_string(port);
    if (net_open3(nc, url.c_str(), nullptr, &err) != 0) return false;
    small_buffers(nc);
    return true;
}

// One large write to a client that reads only when told to: the server's
// result, its error code and how long the write took.
class BulkWriter {
public:
    BulkWriter(const std::string& bulk, int read_timeout, std::function<void(net_ctx_t*, int)> after = nullptr)
        : server_([this, &bulk, after](net_ctx_t* nc) {
                      small_buffers(nc);
                      nc_ = nc;
                      const uint64_t t0 = os_time_ms();
                      const int r = net_write(nc, bulk.data(), static_cast<int>(bulk.size()));
                      ms_ = os_time_ms() - t0;
                      eno_ = nc->err.eno;
                      {
                          std::lock_guard<std::mutex> g(m_);
                          wrote_ = r;
                      }
                      written_.notify_all();
                      if (after && r > 0) after(nc, r);
                      char c;
                      while (net_read(nc, &c, 1) == 0) {  // until the client leaves
                      }
                      nc_ = nullptr;
                  },
                  read_timeout) {}
    int port() const { return server_.port(); }
    bool ok() const { return server_.ok(); }
    // Waits until the write has filled the connection: the server's socket
    // holds bytes it cannot send.
    bool wait_full() const {
        for (uint64_t t0 = os_time_ms(); os_time_ms() - t0 < 20000;) {
            net_ctx_t* nc = nc_.load();
            int queued = 0;
            const bool read = nc && ioctl(static_cast<int>(nc->sock) - 1, SIOCOUTQ, &queued) == 0;
            if (read && queued >= (32 << 10)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    void stop() const {
        if (net_ctx_t* nc = nc_.load()) net_stop(nc);
    }
    int wrote() const { return wrote_.load(); }
    // Waits until the write has returned (at most 60 s); its result.
    int wait_written() {
        std::unique_lock<std::mutex> lk(m_);
        written_.wait_for(lk, std::chrono::seconds(60), [this] { return wrote_.load() != -2; });
        return wrote_.load();
    }
    int eno() const { return eno_.load(); }
    uint64_t ms() const { return ms_.load(); }
    void join() { server_.join(); }

private:
    std::atomic<net_ctx_t*> nc_{nullptr};
    std::atomic<int> wrote_{-2};  // -2: still writing
    std::atomic<int> eno_{0};
    std::atomic<uint64_t> ms_{0};
    std::mutex m_;
    std::condition_variable written_;
    TlsServer server_;
};

TEST(TlsBulk, BytesKeepTheirOrderUnderASlowReader) {
    Watchdog dog(60);
    LogCapture quiet;
    const std::string bulk = file_test::pattern(6 << 20, 7);
    BulkWriter writer(bulk, 10000);
    ASSERT_TRUE(writer.ok());
    net_ctx_t nc{};
    ASSERT_TRUE(connect_client(&nc, writer.port(), 10000));
    ASSERT_TRUE(writer.wait_full());
    std::string got(bulk.size(), '\0');
    nc.bs = 16 << 10;  // small reads: the writer meets a full socket again and again
    EXPECT_EQ((int)got.size(), net_read_all(&nc, got.data(), got.size()));
    EXPECT_TRUE(got == bulk);
    net_close(&nc);
    writer.join();
    EXPECT_EQ((int)bulk.size(), writer.wrote());
}

// Many connections wait for readers that do not read (more than the
// machine has processors); the others' writes still go through, and the
// waiting ones complete once their readers read.
TEST(TlsBulk, ManyConnectionsAtOnce) {
    Watchdog dog(120);
    LogCapture quiet;
    const std::string bulk = file_test::pattern(2 << 20, 3);
    const int stalled = static_cast<int>(std::thread::hardware_concurrency()) + 2, flowing = 4;
    std::vector<std::unique_ptr<BulkWriter>> writers;
    std::vector<net_ctx_t> clients(stalled + flowing);
    for (int i = 0; i < stalled + flowing; i++) {
        writers.push_back(std::make_unique<BulkWriter>(bulk, 60000));
        ASSERT_TRUE(writers.back()->ok());
        ASSERT_TRUE(connect_client(&clients[i], writers.back()->port(), 30000));
    }
    for (int i = 0; i < stalled; i++) ASSERT_TRUE(writers[i]->wait_full()) << i;
    auto read_one = [&](int i) {
        std::string got(bulk.size(), '\0');
        EXPECT_EQ((int)got.size(), net_read_all(&clients[i], got.data(), got.size())) << i;
        EXPECT_TRUE(got == bulk) << i;
        net_close(&clients[i]);
        writers[i]->join();
        EXPECT_EQ((int)bulk.size(), writers[i]->wrote()) << i;
    };
    std::vector<std::thread> readers;
    for (int i = stalled; i < stalled + flowing; i++) readers.emplace_back(read_one, i);
    for (auto& t : readers) t.join();
    readers.clear();
    for (int i = 0; i < stalled; i++) EXPECT_EQ(-2, writers[i]->wrote()) << i;  // still waiting
    for (int i = 0; i < stalled; i++) readers.emplace_back(read_one, i);
    for (auto& t : readers) t.join();
}

// A large write whose reader goes away, stops reading until the time-out,
// or whose writer is asked to stop: fewer bytes than asked (or -1), soon,
// with the cause in the handle's error. After the time-out the records
// already taken go out first, so the stream goes on where it stood.
TEST(TlsBulk, WritesCutShort) {
    Watchdog dog(90);
    LogCapture quiet;
    const std::string bulk = file_test::pattern(16 << 20, 5);
    const int n = static_cast<int>(bulk.size());
    {
        SCOPED_TRACE("the reader closes");
        BulkWriter writer(bulk, 10000);
        ASSERT_TRUE(writer.ok());
        net_ctx_t nc{};
        ASSERT_TRUE(connect_client(&nc, writer.port(), 10000));
        std::string got(256 << 10, '\0');
        EXPECT_EQ((int)got.size(), net_read_all(&nc, got.data(), got.size()));
        net_close(&nc);
        writer.join();
        EXPECT_LT(writer.wrote(), n);
        EXPECT_LT(writer.ms(), 5000u);
        EXPECT_NE(0, writer.eno());
        EXPECT_NE(VERR_TIMEOUT, writer.eno());
    }
    {
        SCOPED_TRACE("a stop request, no time-out");
        BulkWriter writer(bulk, -1);
        ASSERT_TRUE(writer.ok());
        net_ctx_t nc{};
        ASSERT_TRUE(connect_client(&nc, writer.port(), 10000));
        ASSERT_TRUE(writer.wait_full());
        writer.stop();
        EXPECT_LT(writer.wait_written(), n);
        EXPECT_EQ(VERR_STOPPED, writer.eno());
        net_close(&nc);
        writer.join();
    }
    {
        SCOPED_TRACE("the time-out, then the rest");
        std::atomic<int> rest{-2};
        BulkWriter writer(bulk, 300, [&](net_ctx_t* nc, int wrote) {
            char line[16];
            EXPECT_EQ(2, net_gets(nc, line, sizeof line));  // "go"
            nc->read_timeout = 10000;
            nc->bs = 1 << 20;
            rest = net_write_all(nc, bulk.data() + wrote, static_cast<unsigned>(n - wrote));
        });
        ASSERT_TRUE(writer.ok());
        net_ctx_t nc{};
        ASSERT_TRUE(connect_client(&nc, writer.port(), 10000));
        EXPECT_GT(writer.wait_written(), 0);
        EXPECT_LT(writer.wrote(), n);
        EXPECT_EQ(VERR_TIMEOUT, writer.eno());
        EXPECT_EQ(3, net_printf(&nc, "go\n"));
        std::string got(bulk.size(), '\0');
        EXPECT_EQ(n, net_read_all(&nc, got.data(), got.size()));
        EXPECT_TRUE(got == bulk);
        net_close(&nc);
        writer.join();
        EXPECT_EQ(n - writer.wrote(), rest.load());
    }
}

// A plain server that closes at once: -52, one more connect, then the
// failure.
TEST(TlsFailures, ClosingPeerIsTriedTwice) {
    LogCapture log;
    int port = 0;
    const int l = net_test::listen_raw(8, &port);
    ASSERT_GE(l, 0);
    std::atomic<int> accepted{0};
    std::thread closer([&] {
        for (int i = 0; i < 2; i++) {
            const int fd = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            accepted++;
            close(fd);
        }
    });
    net_ctx_t nc{};
    pl_err_t err{};
    const std::string url = "tcps://127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(-1, net_open3(&nc, url.c_str(), nullptr, &err));
    EXPECT_STREQ("ssl connection failed", err.emsg);
    EXPECT_EQ(0, nc.sock);
    closer.join();
    EXPECT_EQ(2, accepted.load());
    EXPECT_TRUE(log.contains("ssl_cli_connect aggin ...")) << log.text();
    close(l);
}

TEST(TlsFailures, ClientHandshakeResults) {
    LogCapture log;
    struct Case {
        const char* name;
        std::string peer_says;  // sent before the peer goes quiet
        bool peer_closes;
        int code;
    };
    const Case cases[] = {
        {"silent peer", "", false, VERR_TRY_AGAIN},
        {"peer closes", "", true, VERR_TRY_AGAIN},
        {"not TLS", "HTTP/1.1 400 Bad Request\r\n\r\n", false, VERR_GENERAL},
    };
    for (const auto& c : cases) {
        TcpPair p;
        ASSERT_TRUE(p.ok());
        net_ctx_t nc = tcp_handle(p.ours, 300);
        if (!c.peer_says.empty()) p.send_peer(c.peer_says);
        if (c.peer_closes) shutdown(p.peer, SHUT_WR);
        int code = 0;
        EXPECT_EQ(nullptr, ssl_cli_connect2(nullptr, &nc, nullptr, 0, &code)) << c.name;
        EXPECT_EQ(c.code, code) << c.name;
        EXPECT_EQ(nullptr, ssl_cli_connect(nullptr, &nc, nullptr, 0)) << c.name;
    }
    EXPECT_TRUE(log.contains("SSL_do_handshake eno=")) << log.text();
}

TEST(TlsFailures, ServerHandshakeResults) {
    Watchdog dog(30);
    LogCapture log;
    const auto& kp = ssl_test::key_pair();
    ssl_srv_conf_t* conf = ssl_srv_conf_new(kp.crt.c_str(), kp.key.c_str());
    ASSERT_NE(nullptr, conf);
    for (const char* says : {"", "GET / HTTP/1.0\r\n\r\n"}) {
        TcpPair p;
        ASSERT_TRUE(p.ok());
        net_ctx_t nc = tcp_handle(p.ours, 300);
        p.send_peer(says);
        EXPECT_EQ(nullptr, ssl_srv_new(conf, &nc)) << says;
    }
    EXPECT_TRUE(log.contains("SSL_do_handshake eno=")) << log.text();
    // A refused handshake names its peer.
    EXPECT_TRUE(log.contains("] peer=[127.0.0.1:")) << log.text();
    ssl_srv_conf_free(conf);
}

TEST(TlsFailures, ServerConfigurations) {
    const auto& kp = ssl_test::key_pair();
    ASSERT_TRUE(kp.ok());
    file_test::TempDir dir;
    const std::string other_key = dir.file("other.der"), other_crt = dir.file("other.crt");
    ASSERT_EQ(0, ssl_create_key_x509_file(other_key.c_str(), other_crt.c_str()));
    struct Case {
        std::string crt, key;
        const char* log;  // empty: the configuration is made
        const char* why;  // the start of the reason ssl_srv_conf_new2 gives
    };
    const Case cases[] = {
        {kp.crt, kp.key, "", ""},
        {kp.crt, kp.key_pem, "", ""},
        {dir.file("missing.crt"), kp.key, "SSL_CTX_use_certificate_chain_file ", "the certificate cannot be read"},
        {kp.crt, dir.file("missing.key"), "SSL_CTX_use_PrivateKey_file ", "the key cannot be read: open ["},
        {kp.crt, other_key, "SSL_CTX_use_PrivateKey_file ", "the key does not match the certificate"},
        {kp.crt, other_crt, "SSL_CTX_use_PrivateKey_file ", "the key file holds a certificate, not a private key"},
        {kp.key, kp.key, "SSL_CTX_use_certificate_chain_file ", "the certificate cannot be read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.crt + " " + c.key);
        LogCapture log;
        ssl_srv_conf_t* conf = ssl_srv_conf_new(c.crt.c_str(), c.key.c_str());
        EXPECT_EQ(*c.log == 0, conf != nullptr);
        if (*c.log) {
            EXPECT_TRUE(log.contains(c.log)) << log.text();
        }
        ssl_srv_conf_free(conf);
        char why[1024] = "x";
        conf = ssl_srv_conf_new2(c.crt.c_str(), c.key.c_str(), why, sizeof why);
        EXPECT_EQ(*c.why == 0, conf != nullptr);
        EXPECT_EQ(std::string(why).rfind(c.why, 0), 0u) << why;
        ssl_srv_conf_free(conf);
    }
    EXPECT_EQ(nullptr, ssl_srv_conf_new(nullptr, nullptr));
}

// The key and certificate are read as the daemon's own files, and a
// private key that group or others can read is refused as sshd refuses
// such host keys; a file that holds no key is judged by what it holds.
TEST(TlsFailures, KeysOthersHoldAreRefused) {
    const auto& kp = ssl_test::key_pair();
    ASSERT_TRUE(kp.ok());
    file_test::TempDir dir;
    const std::string key = dir.file("k.der"), crt = dir.file("c.pem"), link_key = dir.file("link.der");
    ASSERT_EQ(0, ssl_create_key_x509_file(key.c_str(), crt.c_str()));
    ASSERT_EQ(0, symlink(key.c_str(), link_key.c_str()));
    struct Case {
        const char* name;
        mode_t key_mode;
        uid_t key_owner;  // -1: as made
        std::string crt, key;
        const char* why;  // empty: served
    };
    const uid_t as_made = static_cast<uid_t>(-1);
    const Case cases[] = {
        {"own 0600", 0600, as_made, crt, key, ""},
        {"own 0400", 0400, as_made, crt, key, ""},
        {"every account reads", 0644, as_made, crt, key, "it holds a private key that every account can read (mode 0644)"},
        {"its group reads", 0640, as_made, crt, key, "it holds a private key that its group can read (mode 0640)"},
        {"others write", 0602, as_made, crt, key, "it is writable by every account (mode 0602)"},
        {"link at the name", 0600, as_made, crt, link_key, "it is a symbolic link"},
        {"another's", 0600, 65534, crt, key, "it is owned by uid 65534"},
        {"certificate as key, 0644", 0600, as_made, crt, crt, "the key file holds a certificate, not a private key"},
    };
    for (const Case& c : cases) {
        if (c.key_owner != as_made && geteuid() != 0) continue;
        SCOPED_TRACE(c.name);
        ASSERT_EQ(0, chmod(key.c_str(), c.key_mode));
        ASSERT_EQ(0, chown(key.c_str(), c.key_owner, as_made));
        char why[1024] = "x";
        ssl_srv_conf_t* conf = ssl_srv_conf_new2(c.crt.c_str(), c.key.c_str(), why, sizeof why);
        EXPECT_EQ(*c.why == 0, conf != nullptr) << why;
        if (*c.why) {
            EXPECT_NE(std::string(why).find(c.why), std::string::npos) << why;
        }
        ssl_srv_conf_free(conf);
        ASSERT_EQ(0, chown(key.c_str(), geteuid(), as_made));
    }
}

TEST(TlsConf, ClientConfigurationsAndInit) {
    ssl_cli_conf_t* conf = ssl_cli_conf_new();
    ASSERT_NE(nullptr, conf);
    EXPECT_EQ(0, ssl_cli_conf_free(conf));
    EXPECT_EQ(0, ssl_cli_conf_free(nullptr));
    EXPECT_EQ(0, libssl_exit());
    EXPECT_EQ(0, libnet_init());  // the hook makes the configuration again
    EXPECT_EQ(0, libssl_init());
    EXPECT_EQ(0, ssl_context_free(nullptr));
}

}  // namespace
