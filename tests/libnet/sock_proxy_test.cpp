// Proxy handshakes against scripted peers (exact request bytes, every reply
// the handshakes tell apart) and against real proxies from Debian
// (tinyproxy, microsocks, dante) in front of the line echo server.
#include "libnet/sock_proxy.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "libnet/libnet.h"
#include "libpal/basic/verr.h"
#include "libpal/os/file_test_util.h"
#include "net_test_util.h"
#include "support/env_scope.h"
#include "support/log_capture.h"

namespace {

using net_test::ScriptPeer;

// Options for a connect through a proxy on 127.0.0.1. snprintf terminates each field and cuts what
// does not fit, so the overlong-field test needs user and password fields that hold 256
// characters: a field of 256 bytes would cut the text to 255, which a SOCKS5 length byte can still
// carry.
sock_connect_opt_t proxy_opt(int id, int port, const char* user = "", const char* password = "") {
    sock_connect_opt_t o{};
    o.connect_timeout = 2000;
    o.proxy.id = id;
    snprintf(o.proxy.ip, sizeof o.proxy.ip, "127.0.0.1");
    o.proxy.port = port;
    snprintf(o.proxy.user, sizeof o.proxy.user, "%s", user);
    snprintf(o.proxy.password, sizeof o.proxy.password, "%s", password);
    return o;
}

// Connects through the peer; on success checks that the tunnel carries bytes
// (the peer echoes after its handshake) and closes it.
os_socket_t tunnel(const char* host, int port, sock_connect_opt_t* o, pl_err_t* err) {
    // A zero socket means the connect or the handshake failed, and err then holds the reason.
    const os_socket_t s = sock_tcp_connect(host, port, o, err);
    if (s) {
        net_ctx_t nc = net_test::tcp_handle(s, 2000);
        EXPECT_EQ("ping\n", net_test::echo_line(&nc, "ping\n"));
        sock_tcp_close(s);
    }
    // The socket is already closed when its value is returned. Callers may compare it with zero to
    // learn whether the tunnel stood, but must not use it as a socket.
    return s;
}

// Turns a reply into the hex text that the scripted HTTP peer takes as an argument, two lowercase
// digits a byte: "\r\n" becomes "0d0a". The loop variable is unsigned because a plain char above
// 0x7f could be negative and would print as more than two digits, which b cannot hold.
std::string hex(const std::string& reply) {
    std::string h;
    char b[3];
    for (unsigned char c : reply) snprintf(b, sizeof b, "%02x", c), h += b;
    return h;
}

// An IPv6 literal has colons of its own, so both the request target and the Host header must put
// it in brackets before ":443".
TEST(ProxyHttp, ConnectRequestForAnIpv6TargetWithBasicAuth) {
    LogCapture log;
    ScriptPeer peer({"http", hex("HTTP/1.1 200 Connection established\r\nVia: x\r\n\r\n")});
    ASSERT_GT(peer.port(), 0);
    sock_connect_opt_t o = proxy_opt(PROXY_HTTP, peer.port(), "alice", "s3cret");
    pl_err_t err{};
    EXPECT_NE(0, tunnel("2001:db8::1", 443, &o, &err)) << err.emsg;
    EXPECT_EQ(PROXY_HTTP, o.proxy.id);  // restored
    EXPECT_EQ("CONNECT [2001:db8::1]:443 HTTP/1.1\r\nHost: [2001:db8::1]:443\r\n"
              "Proxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n\r\n",
              peer.request(0));
    // The log shows the header with an underscore in place of the credentials, while the bytes
    // sent to the peer carry them in full. Both checks are needed: one that the request is logged,
    // the other that the encoded credentials are not.
    EXPECT_TRUE(log.contains("Proxy-Authorization: Basic _")) << log.text();
    EXPECT_FALSE(log.contains("YWxpY2U6czNjcmV0"));
}

TEST(ProxyHttp, Replies) {
    LogCapture quiet;
    // The cases differ in status and in how the header ends. A blank line after CRLF endings
    // completes it, and so does a bare line feed there, but bare line feeds throughout do not. A
    // reply that breaks off inside the status line has a message of its own.
    struct {
        const char* reply;
        bool ok;
        const char* msg;
    } cases[] = {
        {"HTTP/1.0 200 OK\r\n\r\n", true, ""},
        {"HTTP/1.1 200 OK\r\nX: y\r\n\n", true, ""},  // a line feed right after a line ending
        {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", false, "proxy user or pwd error"},
        {"HTTP/1.1 502 Bad Gateway\r\n\r\n", false, "proxy read return error"},
        {"HTTP/1.1 200 OK\nX: y\n\n", false, "proxy read return error"},  // never ends: the read times out
        {"HTTP/1.1", false, "proxy recv len error"},
    };
    for (const auto& c : cases) {
        ScriptPeer peer({"http", hex(c.reply)});
        sock_connect_opt_t o = proxy_opt(PROXY_HTTP, peer.port());
        // The reply that does not complete its header is given up only by this timeout, so it is
        // kept short.
        o.connect_timeout = 500;
        pl_err_t err{};
        const os_socket_t s = sock_tcp_connect("example.org", 80, &o, &err);
        EXPECT_EQ(c.ok, s != 0) << c.reply;
        if (s) sock_tcp_close(s);
        if (!c.ok) {
            EXPECT_EQ(VERR_GENERAL, err.eno) << c.reply;
            EXPECT_STREQ(c.msg, err.emsg) << c.reply;
            EXPECT_STREQ("proxy_http_init", err.func);
        }
        // Checked for refused replies too: the request is sent before the reply is known, so its
        // bytes are the same in every case. Without a user there is no Proxy-Authorization header.
        EXPECT_EQ("CONNECT example.org:80 HTTP/1.1\r\nHost: example.org:80\r\n\r\n", peer.request(0));
    }
}

TEST(ProxySocks5, ReplyCodes) {
    LogCapture quiet;
    // Indexed by code - 1. The table has a text for each of the codes 1 to 8; code 9 is the first
    // without one and must produce the fallback that carries the number.
    const char* texts[] = {"General SOCKS server failure!",     "Connection not allowed by ruleset!",
                           "Network unreachable!",              "Host unreachable!",
                           "Connection refused!",               "TTL (packet time to live) expired!",
                           "SOCKS Command not supported!",      "Address type not supported!",
                           "proxy unkown error: 9"};
    for (int code = 1; code <= 9; code++) {
        // After the protocol name come the method the peer selects, its reply code to the connect
        // request, the type of the bound address and the status of the password exchange. Method 0
        // skips that exchange, so the last value has no effect here.
        ScriptPeer peer({"socks5", "0", std::to_string(code), "1", "0"});
        sock_connect_opt_t o = proxy_opt(PROXY_SOCKS5, peer.port());
        pl_err_t err{};
        EXPECT_EQ(0, sock_tcp_connect("127.0.0.1", 8080, &o, &err)) << code;
        EXPECT_EQ(VERR_GENERAL, err.eno);
        EXPECT_STREQ(texts[code - 1], err.emsg);
    }
}

TEST(ProxySocks5, RequestsAndBoundAddresses) {
    LogCapture quiet;
    // The length goes on the wire as one byte, and the expected request below spells it as 0x14,
    // which is 20. Changing the name means changing that byte.
    const std::string name20 = "abcdefghij.localtest";
    ASSERT_EQ(20u, name20.size());
    // The request is version 5, command 1, a zero, the address type, the address and the port in
    // network order: 8080 is 0x1f90. An IPv4 target gives 4 + 4 + 2 = 10 bytes and IPv6 gives 4 +
    // 16 + 2 = 22. The strings need explicit lengths, since a zero byte would otherwise end them.
    struct {
        const char* host;
        const char* atyp;  // of the bound address in the reply
        bool ok;
        std::string request;
    } cases[] = {
        {"127.0.0.1", "1", true, std::string("\x05\x01\x00\x01\x7f\x00\x00\x01\x1f\x90", 10)},
        {"::1", "4", true, std::string("\x05\x01\x00\x04", 4) + std::string(15, '\0') + "\x01\x1f\x90"},
        {name20.c_str(), "3", true, std::string("\x05\x01\x00\x03\x14", 5) + name20 + "\x1f\x90"},
        {"127.0.0.1", "5", false, std::string("\x05\x01\x00\x01\x7f\x00\x00\x01\x1f\x90", 10)},
    };
    for (const auto& c : cases) {
        // The type of the bound address decides how many bytes the client still has to read before
        // the tunnel starts. If it read too few or too many, the echoed line in tunnel() would not
        // match. Type 5 is not a SOCKS5 address type and must fail although the reply code is 0.
        ScriptPeer peer({"socks5", "0", "0", c.atyp, "0"});
        sock_connect_opt_t o = proxy_opt(PROXY_SOCKS5, peer.port());
        pl_err_t err{};
        EXPECT_EQ(c.ok, tunnel(c.host, 8080, &o, &err) != 0) << c.host << " " << err.emsg;
        // Without a user the greeting offers a single method, 0 (no authentication).
        EXPECT_EQ(std::string("\x05\x01\x00", 3), peer.request(0));
        EXPECT_EQ(c.request, peer.request(1)) << c.host;
    }
}

TEST(ProxySocks5, Authentication) {
    LogCapture quiet;
    {
        ScriptPeer peer({"socks5", "2", "0", "1", "0"});
        sock_connect_opt_t o = proxy_opt(PROXY_SOCKS5, peer.port(), "alice", "s3cret");
        pl_err_t err{};
        EXPECT_NE(0, tunnel("127.0.0.1", 80, &o, &err)) << err.emsg;
        // With a user the greeting offers two methods, 0 and 2, and leaves the choice to the
        // proxy.
        EXPECT_EQ(std::string("\x05\x02\x00\x02", 4), peer.request(0));
        // The password exchange is version 1, then user and password, each after its length byte.
        // The literal is split after \x05 because the "a" of alice is a hex digit and would be
        // taken into the escape.
        EXPECT_EQ(std::string("\x01\x05" "alice\x06s3cret"), peer.request(1));
    }
    // A refused password and an unacceptable method have different messages. Method 1 is not
    // offered in any case, 255 is the proxy's answer that no offered method suits it, and method 2
    // is acceptable only after it was offered.
    struct {
        const char* method;
        const char* auth;
        const char* user;
        int eno;
        const char* msg;
    } refusals[] = {
        {"2", "1", "alice", VERR_INVALID_PARAMETER, "Proxy password or user name error"},
        {"2", "0", "", VERR_INVALID_PARAMETER, "Proxy read return error"},  // method 2 not offered
        {"1", "0", "alice", VERR_INVALID_PARAMETER, "Proxy read return error"},
        {"255", "0", "", VERR_INVALID_PARAMETER, "Proxy read return error"},
    };
    for (const auto& c : refusals) {
        ScriptPeer peer({"socks5", c.method, "0", "1", c.auth});
        // The password is set in every row, also where the user is empty: the user alone decides
        // whether method 2 is offered.
        sock_connect_opt_t o = proxy_opt(PROXY_SOCKS5, peer.port(), c.user, "pw");
        pl_err_t err{};
        EXPECT_EQ(0, sock_tcp_connect("127.0.0.1", 80, &o, &err)) << c.method << c.user;
        EXPECT_EQ(c.eno, err.eno);
        EXPECT_STREQ(c.msg, err.emsg) << c.method << c.user;
    }
}

TEST(ProxySocks5, OverlongFieldsAreRefusedBeforeSending) {
    LogCapture quiet;
    // One character more than the 255 that a SOCKS5 length byte can express. Cut to a byte, 256
    // would become 0 and the proxy would misread everything after it.
    const std::string long_text(256, 'u');
    // Round 0 makes the user too long, round 1 the password and round 2 the target host. The other
    // two fields stay at one character, so just one field can cause the refusal.
    for (int field = 0; field < 3; field++) {
        ScriptPeer peer({"socks5", "2", "0", "1", "0"});
        sock_connect_opt_t o = proxy_opt(PROXY_SOCKS5, peer.port(), field == 0 ? long_text.c_str() : "u",
                                         field == 1 ? long_text.c_str() : "p");
        pl_err_t err{};
        EXPECT_EQ(0, sock_tcp_connect(field == 2 ? long_text.c_str() : "h", 80, &o, &err));
        EXPECT_EQ(VERR_INVALID_PARAMETER, err.eno) << field;
        // Not even the greeting may arrive, although the peer is ready to accept method 2: the
        // lengths are checked before the first byte goes out.
        EXPECT_EQ("", peer.request(0, 300)) << field;
    }
}

TEST(ProxySocks4, RequestsAndReplies) {
    LogCapture quiet;
    struct {
        const char* host;
        const char* cd;
        bool ok;
        // The literals below are split after escapes on purpose: "b" is a hex digit that \x01
        // would take in, and the digits of 255 would extend \0 to a longer octal escape.
        std::string request;
    } cases[] = {
        {"127.0.0.1", "90", true, std::string("\x04\x01\x1f\x90\x7f\x00\x00\x01" "bob\0", 12)},
        {"255.255.255.255", "90", true,
         std::string("\x04\x01\x1f\x90\x00\x00\x00\x01" "bob\0" "255.255.255.255\0", 28)},
        {"127.0.0.1", "91", false, std::string("\x04\x01\x1f\x90\x7f\x00\x00\x01" "bob\0", 12)},
    };
    for (const auto& c : cases) {
        ScriptPeer peer({"socks4", c.cd});
        // The protocol has a user field but no password, so only the user is given. Reply code 90
        // grants the request and 91 rejects it.
        sock_connect_opt_t o = proxy_opt(PROXY_SOCKS4, peer.port(), "bob");
        pl_err_t err{};
        EXPECT_EQ(c.ok, tunnel(c.host, 8080, &o, &err) != 0) << c.host;
        if (!c.ok) {
            EXPECT_STREQ("proxy read return error", err.emsg);
        }
        EXPECT_EQ(c.request, peer.request(0)) << c.host;
    }
}

TEST(ProxySocks4, Ipv6TargetsAreRefused) {
    LogCapture quiet;
    std::vector<std::string> hosts = {"::1"};
    // The literal is recognised without a lookup, while this name has to be resolved first. It is
    // tried just where the hosts file defines it, because elsewhere the lookup itself would fail
    // with another message.
    if (file_test::read_file("/etc/hosts").find("ip6-localhost") != std::string::npos) hosts.push_back("ip6-localhost");
    for (const auto& host : hosts) {
        ScriptPeer peer({"socks4", "90"});
        sock_connect_opt_t o = proxy_opt(PROXY_SOCKS4, peer.port());
        pl_err_t err{};
        EXPECT_EQ(0, sock_tcp_connect(host.c_str(), 80, &o, &err));
        EXPECT_STREQ("SOCK4 does not support IPv6", err.emsg) << host;
        EXPECT_EQ("", peer.request(0, 200));
    }
}

TEST(Proxy, UnreachableProxyAndUnknownType) {
    LogCapture log;
    // Nothing listens on this port, so the failure is that of the connect to the proxy, and its
    // own error code must reach the caller instead of a general handshake error.
    sock_connect_opt_t o = proxy_opt(PROXY_SOCKS5, net_test::closed_port());
    pl_err_t err{};
    EXPECT_EQ(0, sock_tcp_connect("127.0.0.1", 80, &o, &err));
    EXPECT_EQ(VERR_CONN_REFUSED, err.eno);
    EXPECT_TRUE(log.contains("connect proxy server 127.0.0.1:"));
    int port = 0;
    // No one accepts on this socket, but the kernel completes connects from the backlog. A connect
    // error therefore cannot hide the message about the type.
    const int l = net_test::listen_raw(4, &port);
    o = proxy_opt(7, port);
    EXPECT_EQ(0, sock_tcp_connect("127.0.0.1", 80, &o, &err));
    EXPECT_STREQ("Unsupported proxy type=7", err.emsg);
    close(l);
}

// ---- real proxies --------------------------------------------------------------------

// The Debian proxies, each started once for the suite, in front of one line
// echo server.
class RealProxies : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new file_test::TempDir;
        echo_ = new net_test::LineEcho;
        // Each port is picked first and then written into the proxy's configuration or command
        // line, so the tests know it without asking the process.
        tiny_port_ = net_test::closed_port();
        const std::string tiny_conf = dir_->file("tinyproxy.conf");
        file_test::write_file(tiny_conf, "Port " + std::to_string(tiny_port_) +
                                             "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nAllow 127.0.0.1\n"
                                             "BasicAuth alice s3cret\nLogLevel Error\nUser nobody\nGroup nogroup\n");
        tiny_ = start({"tinyproxy", "-d", "-c", tiny_conf});
        socks_port_ = net_test::closed_port();
        socks_ = start({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(socks_port_)});
        socks_auth_port_ = net_test::closed_port();
        socks_auth_ = start({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(socks_auth_port_), "-u", "alice",
                             "-P", "s3cret"});
        dante_port_ = net_test::closed_port();
        const std::string dante_conf = dir_->file("danted.conf");
        file_test::write_file(dante_conf, "logoutput: stderr\ninternal: 127.0.0.1 port = " +
                                              std::to_string(dante_port_) +
                                              "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: none\n"
                                              "user.privileged: root\nuser.unprivileged: nobody\n"
                                              "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                                              "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect }\n");
        dante_ = start({"danted", "-f", dante_conf});
        // A proxy that does not come up is no failure here; each test asks listening() for the
        // proxies it needs, so one missing program does not stop the others' tests.
        for (int port : {tiny_port_, socks_port_, socks_auth_port_, dante_port_}) wait_listening(port);
    }
    static void TearDownTestSuite() {
        // The proxies go before the echo server they connect to and before the directory that
        // holds their configuration files.
        for (PeerProcess* p : {tiny_, socks_, socks_auth_, dante_}) delete p;
        delete echo_;
        delete dir_;
    }
    static PeerProcess* start(const std::vector<std::string>& argv) { return new PeerProcess(argv); }
    static void wait_listening(int port) {
        // Up to 100 tries with 50 ms between them, about five seconds of pauses plus the time of
        // the connects. It returns at the first success and gives no sign when the tries run out.
        for (int i = 0; i < 100; i++) {
            pl_err_t err{};
            sock_connect_opt_t o{};
            o.connect_timeout = 200;
            if (const os_socket_t s = sock_tcp_connect("127.0.0.1", port, &o, &err)) {
                sock_tcp_close(s);
                return;
            }
            usleep(50000);
        }
    }
    static bool listening(int port) {
        pl_err_t err{};
        sock_connect_opt_t o{};
        o.connect_timeout = 500;
        const os_socket_t s = sock_tcp_connect("127.0.0.1", port, &o, &err);
        if (s) sock_tcp_close(s);
        return s != 0;
    }
    // Opens url through the proxy named in the proxy file and echoes a line.
    static std::string echo_via(const std::string& host, const char* proxy, pl_err_t* err) {
        net_ctx_t nc{};
        // The host is pasted into the URL as it is, so an IPv6 address must be passed with its
        // brackets. The proxy is given by name only; its address and credentials come from the
        // file.
        const std::string url = "tcp://" + host + ":" + std::to_string(echo_->port()) + "/?proxy=" + proxy;
        // An empty string stands for a failed open and cannot be mistaken for an echoed line,
        // which has at least its line feed.
        if (net_open3(&nc, url.c_str(), nullptr, err) != 0) return "";
        const std::string back = net_test::echo_line(&nc, "through " + std::string(proxy) + "\n");
        net_close(&nc);
        return back;
    }
    void SetUp() override {
        file_ = dir_->file("kx_proxy.ini");
        // tiny_bad differs from tiny just in the password, so its failure can only come from the
        // proxy's check. The two dante entries share one port, where the server must tell SOCKS4
        // from SOCKS5 by the request.
        const struct {
            const char* name;
            int id;
            int port;
            const char* user;
            const char* pwd;
        } entries[] = {
            {"tiny", PROXY_HTTP, tiny_port_, "alice", "s3cret"},   {"tiny_bad", PROXY_HTTP, tiny_port_, "alice", "x"},
            {"ms", PROXY_SOCKS5, socks_port_, "", ""},             {"ms_auth", PROXY_SOCKS5, socks_auth_port_, "alice", "s3cret"},
            {"dante4", PROXY_SOCKS4, dante_port_, "", ""},         {"dante5", PROXY_SOCKS5, dante_port_, "", ""},
        };
        for (const auto& e : entries) {
            proxy_conf_t p{};
            p.id = e.id;
            snprintf(p.ip, sizeof p.ip, "127.0.0.1");
            p.port = e.port;
            snprintf(p.user, sizeof p.user, "%s", e.user);
            snprintf(p.password, sizeof p.password, "%s", e.pwd);
            // A fatal failure in SetUp keeps the test's body from running, so no test works with a
            // half-written file.
            ASSERT_EQ(0, conf_proxy_save(file_.c_str(), e.name, &p));
        }
    }

    // Static because the suite's setup runs before a fixture object exists and each test gets a
    // new one. Pointers let the suite's setup and teardown decide when the processes start and
    // end.
    static inline file_test::TempDir* dir_ = nullptr;
    static inline net_test::LineEcho* echo_ = nullptr;
    static inline PeerProcess *tiny_ = nullptr, *socks_ = nullptr, *socks_auth_ = nullptr, *dante_ = nullptr;
    static inline int tiny_port_ = 0, socks_port_ = 0, socks_auth_port_ = 0, dante_port_ = 0;
    std::string file_;
    LogCapture quiet_;
};

TEST_F(RealProxies, TinyproxyConnectWithBasicAuth) {
    ASSERT_TRUE(listening(tiny_port_)) << "tinyproxy did not start";
    // The name after proxy= is looked up in the file that this variable gives.
    EnvScope env(KX_PROXY_FILE_ENV, file_);
    pl_err_t err{};
    EXPECT_EQ("through tiny\n", echo_via("[::1]", "tiny", &err)) << err.emsg;
    EXPECT_EQ("", echo_via("[::1]", "tiny_bad", &err));
    EXPECT_STREQ("proxy user or pwd error", err.emsg);
}

TEST_F(RealProxies, MicrosocksWithAndWithoutAuth) {
    ASSERT_TRUE(listening(socks_port_) && listening(socks_auth_port_)) << "microsocks did not start";
    EnvScope env(KX_PROXY_FILE_ENV, file_);
    pl_err_t err{};
    EXPECT_EQ("through ms\n", echo_via("localhost", "ms", &err)) << err.emsg;
    EXPECT_EQ("through ms_auth\n", echo_via("localhost", "ms_auth", &err)) << err.emsg;
    EXPECT_EQ("through ms\n", echo_via("127.0.0.1", "ms", &err)) << err.emsg;
    // A proxy_url in the query (escaped) stands for the file's entry.
    net_ctx_t nc{};
    // The colons, slashes and the at sign of the inner URL are percent-escaped so that they are
    // not read as parts of the outer one. The port is digits only and needs no escape.
    const std::string url = "tcp://127.0.0.1:" + std::to_string(echo_->port()) +
                            "/?proxy_url=socks5%3A%2F%2Falice%3As3cret%40127.0.0.1%3A" +
                            std::to_string(socks_auth_port_);
    ASSERT_EQ(0, net_open3(&nc, url.c_str(), nullptr, &err)) << err.emsg;
    EXPECT_EQ("url\n", net_test::echo_line(&nc, "url\n"));
    net_close(&nc);
}

TEST_F(RealProxies, DanteSocks4And5) {
    // Skips where the tests of the other proxies fail.
    if (!listening(dante_port_)) GTEST_SKIP() << "danted does not run here (it may need privileges)";
    EnvScope env(KX_PROXY_FILE_ENV, file_);
    pl_err_t err{};
    EXPECT_EQ("through dante4\n", echo_via("127.0.0.1", "dante4", &err)) << err.emsg;
    EXPECT_EQ("through dante5\n", echo_via("127.0.0.1", "dante5", &err)) << err.emsg;
}

}  // namespace
