// The one-shot HTTP fetch against Python's http.server (HTTP/1.1) and a
// server of canned faulty replies; the round-trip probe and free ports.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "libnet/net_inter.h"
#include "libnet/net_mcat.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/os/file_test_util.h"
#include "net_test_util.h"
#include "support/log_capture.h"
#include "support/peer_process.h"

namespace {

const bool g_no_proxy = [] {
    unsetenv("http_proxy");
    return true;
}();

using Body = std::unique_ptr<char, decltype(&os_free)>;

Body fetch(const std::string& url, int* len, int timeout_ms = 3000, size_t max = 1 << 20) {
    return Body(http_bcat(url.c_str(), len, timeout_ms, nullptr, max), os_free);
}

// python3 -m http.server serving a directory over HTTP/1.1, started once.
class HttpServer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new file_test::TempDir;
        file_test::write_file(dir_->file("big.bin"), file_test::pattern(300000));
        file_test::write_file(dir_->file("ver.ini"), "[update]\nver=1.8.16.3\n");
        file_test::write_file(dir_->file("empty"), "");
        port_ = net_get_free_port("127.0.0.1");
        server_ = new PeerProcess({"/bin/sh", "-c",
                                   "exec /usr/bin/python3 -u -m http.server --protocol HTTP/1.1 --bind 127.0.0.1 "
                                   "--directory '" + dir_->path() + "' " + std::to_string(port_) + " 2>/dev/null"});
        server_->read_until("Serving HTTP", 10000);
    }
    static void TearDownTestSuite() {
        delete server_;
        delete dir_;
    }
    static std::string url(const std::string& path) {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    static inline file_test::TempDir* dir_ = nullptr;
    static inline PeerProcess* server_ = nullptr;
    static inline int port_ = 0;
};

TEST_F(HttpServer, FetchesWholeFiles) {
    LogCapture quiet;
    int len = -1;
    Body text(http_bcat_text(url("/ver.ini").c_str(), &len, 3000), os_free);
    ASSERT_NE(nullptr, text.get());
    EXPECT_STREQ("[update]\nver=1.8.16.3\n", text.get());
    EXPECT_EQ(22, len);

    Body big = fetch(url("/big.bin"), &len);
    ASSERT_NE(nullptr, big.get());
    EXPECT_EQ(file_test::pattern(300000), std::string(big.get(), len));

    Body empty = fetch(url("/empty"), &len);
    ASSERT_NE(nullptr, empty.get());
    EXPECT_EQ(0, len);
    EXPECT_STREQ("", empty.get());

    int progress = 1;
    const std::string out = dir_->file("sub/dir/copy.bin");
    EXPECT_EQ(0, http_bcat_file(url("/big.bin").c_str(), out.c_str(), 3000, &progress, 1 << 20));
    EXPECT_EQ(file_test::pattern(300000), file_test::read_file(out));
}

TEST_F(HttpServer, RefusesWhatItCannotTake) {
    LogCapture log;
    int len = -1;
    EXPECT_EQ(nullptr, fetch(url("/big.bin"), &len, 3000, 299999).get());  // longer than allowed
    EXPECT_EQ(0, len);
    EXPECT_TRUE(log.contains("bad Content-Length [ 300000] (at most 299999)")) << log.text();
    EXPECT_EQ(nullptr, fetch(url("/missing"), &len).get());
    EXPECT_TRUE(log.contains("HTTP/1.1 404 File not found")) << log.text();
    EXPECT_EQ(-1, http_bcat_file(url("/missing").c_str(), dir_->file("none").c_str(), 3000, nullptr, 100));
    EXPECT_FALSE(file_test::run("test -e " + dir_->file("none")) == 0);
    const std::string closed = "http://127.0.0.1:" + std::to_string(net_test::closed_port()) + "/x";
    EXPECT_EQ(nullptr, fetch(closed, &len).get());
}

struct FaultCase {
    const char* path;
    const char* body;  // NULL: the fetch fails
    const char* log;   // a line the failure logs
};

TEST(HttpFaults, CannedReplies) {
    LogCapture log;
    PeerProcess peer({"/usr/bin/python3", NET_TEST_DIR "/http_peer.py"});
    const std::string& first = peer.read_until("\n", 5000);
    ASSERT_EQ(0u, first.rfind("port ", 0)) << first;
    const std::string base = "http://127.0.0.1:" + std::to_string(atoi(first.c_str() + 5));
    const FaultCase cases[] = {
        {"/404", nullptr, "HTTP/1.1 404 Not Found"},
        {"/http10", nullptr, "HTTP/1.0 200 OK"},
        {"/nolen", nullptr, "Don't know file length"},
        {"/lower", "hello", ""},
        {"/nospace", "hello", ""},
        {"/short", nullptr, "net_read error=-1"},
        {"/huge", nullptr, "bad Content-Length [ 99999999999]"},
        {"/neg", nullptr, "bad Content-Length [ -5]"},
        {"/nan", nullptr, "bad Content-Length [ 12abc]"},
        {"/endless", nullptr, "header line 1000 failed"},
    };
    for (const auto& c : cases) {
        log.clear();
        int len = -1;
        Body body = fetch(base + c.path, &len);
        if (c.body) {
            ASSERT_NE(nullptr, body.get()) << c.path << log.text();
            EXPECT_EQ(std::string(c.body), std::string(body.get(), len)) << c.path;
        } else {
            EXPECT_EQ(nullptr, body.get()) << c.path;
            EXPECT_EQ(0, len) << c.path;
        }
        EXPECT_TRUE(log.contains(c.log)) << c.path << ": " << log.text();
    }
    EXPECT_TRUE(peer.read_until("req GET /lower HTTP/1.1", 2000).find("req GET /lower HTTP/1.1") != std::string::npos);
}

// A body that stops short on a connection that stays open ends at the
// fetch's time-out after a read time-out.
TEST(HttpFaults, SilentShortBody) {
    LogCapture quiet;
    PeerProcess peer({"/usr/bin/python3", NET_TEST_DIR "/http_peer.py"});
    const std::string& first = peer.read_until("\n", 5000);
    ASSERT_EQ(0u, first.rfind("port ", 0)) << first;
    const std::string url = "http://127.0.0.1:" + std::to_string(atoi(first.c_str() + 5)) + "/silent?read_timeout=2";
    int len = -1;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(nullptr, fetch(url, &len, 100).get());
    EXPECT_EQ(0, len);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(9));
}

TEST(NetProbe, RoundTripChoosesTheBlockSize) {
    struct Case {
        int sleep_ms;
        int rc;
    };
    for (const Case& c : {Case{0, 2 << 20}, Case{50, 64 << 10}, Case{150, 16 << 10}, Case{-1, -1}}) {
        double rtt = -1;
        int ms = c.sleep_ms;
        const int bs = net_measure_rtt_bs(
            [](void* arg) {
                const int v = *static_cast<int*>(arg);
                if (v < 0) return -1;
                std::this_thread::sleep_for(std::chrono::milliseconds(v));
                return 0;
            },
            &ms, &rtt);
        EXPECT_EQ(c.rc, bs) << c.sleep_ms;
        if (c.rc > 0) {
            EXPECT_GE(rtt, c.sleep_ms) << c.sleep_ms;
        }
    }
}

TEST(NetProbe, FreePortsAndAddressTexts) {
    LogCapture quiet;
    const int port = net_get_free_port("127.0.0.1");
    ASSERT_GT(port, 0);
    unsigned bound = 0;
    const os_socket_t s = sock_server2("127.0.0.1", static_cast<unsigned>(port), &bound, 0, 0, 1);
    EXPECT_NE(0u, s);  // still free
    os_ipaddr_t a{}, b{};
    ASSERT_TRUE(os_socket_local(s, &a));
    net_addr_copy(&b, &a);
    char buf[OS_IPADDR_CSTR_MAXN];
    EXPECT_EQ("127.0.0.1:" + std::to_string(port), std::string(net_addr_cstr(&b, buf, sizeof buf)));
    EXPECT_STREQ("127.0.0.1", net_addr_ip_cstr(&b, buf, sizeof buf));
    os_socket_exit(s);
    EXPECT_EQ(-1, net_get_free_port("::1"));
    EXPECT_EQ(-1, net_get_free_port("not an address"));
    EXPECT_EQ(-1, net_get_free_port(nullptr));
}

}  // namespace
