// Client connections and logins: against our own server program (kxp and
// kxps, both codecs), against the stand-in server for what ours does not
// show (older versions, first-version logins, other platforms), and
// against openssl for the certificate pin.
#include "libkxsd/sd_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "libkxsd/client/cli_peers.h"
#include "libkxsd/sd_cli_comm.h"
#include "libnet/libnet.h"
#include "libnet/net_mcat.h"
#include "libpal/basic/verr.h"
#include "libkxcli/kx_conf.h"
#include "libssl/cert.h"
#include "libssl/polarssl.h"
#include "support/env_scope.h"
#include "support/flock_holder.h"
#include "support/log_capture.h"

using namespace cli_test;

namespace {

class ClientEnv : public ::testing::Environment {
public:
    void SetUp() override {
        unsetenv("http_proxy");
        libssl_init();
        libnet_init();
        kxsd_cli_init();
    }
    void TearDown() override { kxsd_cli_uninit(); }
};
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new ClientEnv);

class ClientConnect : public ServerSuite<ClientConnect> {};

TEST_F(ClientConnect, LogsInOverBothTransportsWithEitherCodec) {
    for (const Transport& k : kTransports) {
        SCOPED_TRACE(k.name());
        Conn c(server_->url(k.tls, k.query()));
        ASSERT_TRUE(c) << c.eno() << " " << c.msg();
        EXPECT_STREQ(c->srv_ver, "1.8.16.2");
        EXPECT_STREQ(c->pack.name, k.pack);
        EXPECT_EQ(c->reply_ver, 2);
        EXPECT_EQ(c->net.ssl != nullptr, k.tls);
        EXPECT_TRUE(c->has_stat2 && c->has_pread && c->has_args && c->has_opendir2 && c->has_gconf);
        EXPECT_FALSE(c->is_windows);
        EXPECT_EQ(c->allow_shell, 0);  // alice has no shell right
        EXPECT_TRUE(c->bs == 0x200000 || c->bs == 0x10000 || c->bs == 0x4000) << c->bs;
        int32_t os_type = 0;
        kxsd_cli_get_os_type(c.get(), &os_type);
        EXPECT_EQ(os_type, 2);
        EXPECT_EQ(strlen(c->session_key), 40u);
        ASSERT_NE(kxsd_cli_log_path(c.get()), nullptr);
    }
    // The time-outs went to the server once, a second less than the client's.
    EXPECT_TRUE(server_->wait_log("read_timeout_ms=14000 [14]"));
    EXPECT_TRUE(server_->wait_log("write_timeout_ms=7000 [7]"));
}

TEST_F(ClientConnect, RefusedLoginsAndCodecsFailTheConnect) {
    struct Case {
        std::string url;
        int eno;
        const char* msg;
    } cases[] = {
        // The other server's refusal, named as its own.
        {server_->url(false, {}, "alice:wrong"), VERR_PERMISSION_DENIED,
         "kxp server 127.0.0.1 port PORT refused the login of user [alice]: Wrong user or password"},
        {server_->url(true, {}, "nobody:pw"), VERR_PERMISSION_DENIED,
         "kxps server 127.0.0.1 port PORT refused the login of user [nobody]: Wrong user or password"},
        {server_->url(false, "pack=zstd"), VERR_NOT_SUPPORTED, nullptr},
        {"kxp://alice:pw@127.0.0.1:99999", VERR_INVALID_PARAMETER, nullptr},
        {server_->url(false, "cert_sha256=00"), VERR_INVALID_PARAMETER, nullptr},
        {server_->url(false, "cert_sha256=" + std::string(64, 'a')), VERR_PERMISSION_DENIED, nullptr},
        // Too long for the pin's text: refused, not taken as no pin.
        {server_->url(true, "cert_sha256=" + std::string(300, 'a')), VERR_INVALID_PARAMETER, nullptr},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.url);
        Conn c(k.url);
        EXPECT_FALSE(c);
        EXPECT_EQ(c.eno(), k.eno) << c.msg();
        if (k.msg) {
            std::string want = k.msg;
            if (const size_t at = want.find("PORT"); at != std::string::npos)
                want.replace(at, 4, k.url.substr(k.url.rfind(':') + 1));
            EXPECT_EQ(c.msg(), want);
        }
    }
}

// kxp:// to the kxps port: the server drops the connection without a
// reply, which the message says, with the scheme that port takes.
TEST_F(ClientConnect, PlainKxpToTheKxpsPortSaysWhatItMet) {
    const std::string url = "kxp://alice:pw@127.0.0.1:" + std::to_string(server_->tls_port()) + "?read_timeout=5";
    Conn c(url);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.eno(), VERR_NET_ERROR);
    EXPECT_EQ(c.msg(), "the server closed the connection before its first reply: no kxp server answers there (a kxps "
                       "port takes kxps://)");
}

TEST_F(ClientConnect, TimeoutsOutsideTheirRangeTakeTheDefault) {
    struct Case {
        const char* query;
        int read_ms, write_ms;
    } cases[] = {
        {"read_timeout=1&connect_timeout=601&write_timeout=601", 15000, 8000},
        {"read_timeout=2&write_timeout=600", 2000, 600000},
        {"read_timeout=30", 30000, 8000},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.query);
        Conn c(server_->url(false, k.query));
        ASSERT_TRUE(c) << c.msg();
        EXPECT_EQ(c->read_timeout, k.read_ms);
        EXPECT_EQ(c->net.read_timeout, k.read_ms);
        EXPECT_EQ(c->write_timeout, k.write_ms);
    }
}

// The probe: our server answers over kxp and kxps without a login taking
// place; a listener that never answers, one that hangs up at once and a
// port where nothing listens are no kxsd.
TEST_F(ClientConnect, ProbeTellsAServerFromOtherListeners) {
    const size_t logins = server_->logins();
    for (bool tls : {false, true}) EXPECT_EQ(kxsd_cli_probe(server_->url(tls, "read_timeout=2").c_str()), 1) << tls;
    EXPECT_EQ(server_->logins(), logins);

    // A loopback listener: its descriptor and the probe's address of it.
    auto listener = [](int* fd, std::string* at) {
        *fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t alen = sizeof a;
        ASSERT_EQ(bind(*fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(listen(*fd, 4), 0);
        ASSERT_EQ(getsockname(*fd, reinterpret_cast<sockaddr*>(&a), &alen), 0);
        *at = "127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "?connect_timeout=1&read_timeout=2";
    };
    int silent = -1, closing = -1;
    std::string silent_at, closing_at;
    listener(&silent, &silent_at);
    listener(&closing, &closing_at);
    // Nobody accepts: the connection stands, no reply comes.
    for (const char* scheme : {"kxp://", "kxps://"})
        EXPECT_EQ(kxsd_cli_probe((scheme + silent_at).c_str()), 0) << scheme;
    // Accepted and closed at once.
    std::thread closer([&] {
        for (int i = 0; i < 2; ++i) {
            const int s = accept(closing, nullptr, nullptr);
            if (s >= 0) close(s);
        }
    });
    for (const char* scheme : {"kxp://", "kxps://"})
        EXPECT_EQ(kxsd_cli_probe((scheme + closing_at).c_str()), 0) << scheme;
    closer.join();
    close(silent);
    close(closing);
    // Nothing listens any more.
    EXPECT_EQ(kxsd_cli_probe(("kxp://" + closing_at).c_str()), 0);
}

// A URL without a port goes to 6688, or 6686 for kxps: seen by an HTTP
// proxy of the test's own, which then refuses the tunnel.
TEST_F(ClientConnect, UrlWithoutPortTakesTheSchemesPort) {
    for (const char* scheme : {"kxp", "kxps", "tcp"}) {
        SCOPED_TRACE(scheme);
        const int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t alen = sizeof a;
        ASSERT_EQ(bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(listen(ls, 1), 0);
        getsockname(ls, reinterpret_cast<sockaddr*>(&a), &alen);
        std::string asked;
        std::thread proxy([&] {
            const int s = accept(ls, nullptr, nullptr);
            char buf[512];
            while (s >= 0 && asked.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = read(s, buf, sizeof buf);
                if (n <= 0) break;
                asked.append(buf, static_cast<size_t>(n));
            }
            const char no[] = "HTTP/1.1 403 Forbidden\r\n\r\n";
            if (s >= 0 && write(s, no, sizeof no - 1) < 0) asked += "(write failed)";
            if (s >= 0) close(s);
        });
        Conn c(std::string(scheme) +
               "://alice:pw@127.0.0.1/?proxy_url=http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
        proxy.join();
        close(ls);
        EXPECT_FALSE(c);
        const bool tls = strcmp(scheme, "kxps") == 0;
        EXPECT_NE(asked.find(tls ? "CONNECT 127.0.0.1:6686 " : "CONNECT 127.0.0.1:6688 "), std::string::npos) << asked;
    }
}

// The certificate pin: the fingerprint openssl prints (colons, capitals)
// lets the connection through; another certificate ends it before any
// request.
TEST_F(ClientConnect, CertificatePinIsCheckedBeforeAnyRequest) {
    const std::string fp = openssl_fingerprint(server_->crt());
    ASSERT_EQ(fp.size(), 95u) << fp;
    {
        Conn c(server_->url(true, "cert_sha256=" + fp));
        EXPECT_TRUE(c) << c.msg();
    }
    std::string lower;
    for (char ch : fp)
        if (ch != ':') lower += static_cast<char>(tolower(ch));
    {
        Conn c(server_->url(true, "cert_sha256=" + lower));
        EXPECT_TRUE(c) << c.msg();
    }
    std::string other = lower;
    other[0] = other[0] == '0' ? '1' : '0';
    const size_t logins = server_->logins();
    Conn c(server_->url(true, "cert_sha256=" + other));
    EXPECT_FALSE(c);
    EXPECT_EQ(c.eno(), VERR_PERMISSION_DENIED) << c.msg();
    EXPECT_NE(c.msg().find(fp), std::string::npos) << c.msg();  // the one shown
    EXPECT_EQ(server_->logins(), logins);
}

// openssl s_server with a certificate of its own: the pinned client ends
// the handshake's connection without sending one byte of application data.
TEST_F(ClientConnect, PinMismatchSendsNoApplicationData) {
    text_oracle::TempDir dir;
    const std::string crt = (dir.path() / "other.pem").string(), key = (dir.path() / "other.key").string();
    ASSERT_TRUE(openssl_cert(crt, key, "/CN=other"));
    const int port = net_get_free_port("127.0.0.1");
    ASSERT_GT(port, 0);
    PeerProcess srv({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", crt, "-key", key,
                     "-naccept", "1", "-ign_eof"});
    ASSERT_TRUE(srv.started());
    ASSERT_NE(srv.read_until("ACCEPT", 20000).find("ACCEPT"), std::string::npos);
    Conn c("kxps://alice:pw@127.0.0.1:" + std::to_string(port) + "?cert_sha256=" + std::string(64, 'b'));
    EXPECT_FALSE(c);
    EXPECT_EQ(c.eno(), VERR_PERMISSION_DENIED) << c.msg();
    // s_server prints what the client sent, then "CONNECTION CLOSED"; the
    // pin was checked, so the handshake had completed.
    std::string out = srv.read_until("CONNECTION CLOSED", 20000);
    EXPECT_NE(out.find("CONNECTION CLOSED"), std::string::npos) << out;
    // The session's parameters are printed in Base64, which may hold any
    // two letters: only the rest is what the client sent.
    const size_t from = out.find("-----BEGIN SSL SESSION PARAMETERS-----");
    const size_t to = out.find("-----END SSL SESSION PARAMETERS-----");
    if (from != std::string::npos && to != std::string::npos && to > from) out.erase(from, to - from);
    EXPECT_EQ(out.find("passwd"), std::string::npos) << out;
    EXPECT_EQ(out.find("KX"), std::string::npos) << out;
}

// ---- knowing the server

// Each case in a client settings folder of its own.
class ClientConnectKnown : public ::testing::Test {
protected:
    void SetUp() override { kx_set_conf_env(settings_.path().c_str()); }
    std::string known_file() const { return (settings_.path() / "kx_known_servers").string(); }
    std::string known() const { return text_oracle::read_file(known_file()); }
    static void expect_names(const Conn& c, const std::vector<std::string>& parts) {
        for (const std::string& part : parts) EXPECT_NE(c.msg().find(part), std::string::npos) << part << "\n" << c.msg();
    }
    text_oracle::TempDir settings_;
};

// socat between two addresses (its own terms), ready once it says it
// listens.
class Socat {
public:
    Socat(const std::string& listen, const std::string& target)
        : proc_({"/bin/sh", "-c", "exec socat -d -d " + quote(listen) + " " + quote(target) + " 2>&1"}) {
        ready_ = proc_.read_until("listening on", 20000).find("listening on") != std::string::npos;
    }
    bool ready() const { return ready_; }
    std::string output() { return proc_.output(); }

private:
    PeerProcess proc_;
    bool ready_ = false;
};

// The first connection to a host and port records its certificate, as
// openssl prints its fingerprint; a TLS relay with a certificate of its own
// (CN = mitm) that then takes that address is refused before the login,
// naming the server, both fingerprints and the file. The probe of a
// listener records nothing.
TEST_F(ClientConnectKnown, ForeignCertificateAtAKnownAddressIsRefused) {
    if (!text_oracle::tool_available("/usr/bin/socat")) GTEST_SKIP() << "no socat";
    RealServer server;
    ASSERT_TRUE(server.ok()) << server.log();
    EXPECT_EQ(kxsd_cli_probe(server.url(true, "read_timeout=2").c_str()), 1);
    EXPECT_FALSE(std::filesystem::exists(known_file()));

    const int port = net_get_free_port("127.0.0.1");
    ASSERT_GT(port, 0);
    const std::string at = "127.0.0.1:" + std::to_string(port);
    const std::string listen = ":" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork";
    const std::string target = "127.0.0.1:" + std::to_string(server.tls_port());
    const std::string url = "kxps://alice:pw@" + at;
    const std::string real_fp = openssl_fingerprint(server.crt());
    ASSERT_EQ(real_fp.size(), 95u);
    {
        Socat forward("TCP-LISTEN" + listen, "TCP:" + target);
        ASSERT_TRUE(forward.ready()) << forward.output();
        Conn c(url);
        ASSERT_TRUE(c) << c.msg();
        EXPECT_NE(known().find("\n" + at + " " + real_fp + "\n"), std::string::npos) << known();
        Conn again(url);
        EXPECT_TRUE(again) << again.msg();
    }
    text_oracle::TempDir dir;
    const std::string crt = (dir.path() / "mitm.pem").string(), key = (dir.path() / "mitm.key").string();
    ASSERT_TRUE(openssl_cert(crt, key, "/CN=mitm"));
    Socat mitm("OPENSSL-LISTEN" + listen + ",cert=" + crt + ",key=" + key + ",verify=0",
               "OPENSSL:" + target + ",verify=0");
    ASSERT_TRUE(mitm.ready()) << mitm.output();
    const size_t logins = server.logins();
    const std::string before = known();
    Conn c(url);
    EXPECT_FALSE(c);
    EXPECT_EQ(c.eno(), VERR_PERMISSION_DENIED) << c.msg();
    expect_names(c, {at, real_fp, openssl_fingerprint(crt), known_file()});
    EXPECT_EQ(known(), before);
    EXPECT_EQ(server.logins(), logins);  // nothing crossed the relay
    // The server itself, at its own address, is a server of its own.
    Conn direct(server.url(true));
    EXPECT_TRUE(direct) << direct.msg();
}

// A server whose certificate changed (a new one at the same port) is
// refused with both fingerprints; removing its line trusts it again.
TEST_F(ClientConnectKnown, ChangedCertificateIsRefusedUntilItsLineGoes) {
    int port = 0;
    std::string first_fp;
    {
        RealServer first;
        ASSERT_TRUE(first.ok()) << first.log();
        port = first.tls_port();
        first_fp = openssl_fingerprint(first.crt());
        Conn c(first.url(true));
        ASSERT_TRUE(c) << c.msg();
    }
    RealServer second({"-P", std::to_string(port)});
    ASSERT_TRUE(second.ok()) << second.log();
    ASSERT_EQ(second.tls_port(), port);
    const std::string second_fp = openssl_fingerprint(second.crt());
    Conn c(second.url(true));
    EXPECT_FALSE(c);
    EXPECT_EQ(c.eno(), VERR_PERMISSION_DENIED) << c.msg();
    expect_names(c, {"127.0.0.1:" + std::to_string(port), first_fp, second_fp, known_file()});
    std::filesystem::remove(known_file());
    Conn trusted(second.url(true));
    EXPECT_TRUE(trusted) << trusted.msg();
    EXPECT_NE(known().find(second_fp), std::string::npos) << known();
}

// Another process holding flock on the client settings folder (which the
// check once locked, for reading too) stalls no kxps open: the server is
// recorded and checked while the lock is held.
TEST_F(ClientConnectKnown, ALockOnTheSettingsFolderStallsNoOpen) {
    RealServer server;
    ASSERT_TRUE(server.ok()) << server.log();
    const auto holder = hold_flock(settings_.path().string());
    auto opens = std::async(std::launch::async, [&] {
        Conn first(server.url(true)), again(server.url(true));
        return std::string(first ? "" : first.msg()) + (again ? "" : again.msg());
    });
    const bool done = opens.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    holder->stop();  // lets an open that waits for the folder go on
    EXPECT_TRUE(done);
    EXPECT_EQ(opens.get(), "");
    EXPECT_NE(known().find(openssl_fingerprint(server.crt())), std::string::npos) << known();
}

// openssl s_server at 127.0.0.1 shows one certificate, is recorded, then
// shows another: every spelling of 127.0.0.1 a URL can hold is that server
// and is refused, naming it as recorded and both fingerprints; nothing is
// added to the file.
TEST_F(ClientConnectKnown, EverySpellingOfTheAddressIsRefusedAfterItsCertificateChanged) {
    text_oracle::TempDir dir;
    const std::string first = (dir.path() / "first.pem").string(), second = (dir.path() / "second.pem").string();
    const std::string key1 = (dir.path() / "first.key").string(), key2 = (dir.path() / "second.key").string();
    ASSERT_TRUE(openssl_cert(first, key1, "/CN=first") && openssl_cert(second, key2, "/CN=second"));
    const int port = net_get_free_port("127.0.0.1");
    ASSERT_GT(port, 0);
    const std::string at = ":" + std::to_string(port);
    auto serve = [&](const std::string& crt, const std::string& key) {
        auto srv = std::make_unique<PeerProcess>(
            std::vector<std::string>{"openssl", "s_server", "-accept", "127.0.0.1" + at, "-cert", crt, "-key", key});
        EXPECT_NE(srv->read_until("ACCEPT", 20000).find("ACCEPT"), std::string::npos) << srv->output();
        return srv;
    };
    {
        const auto srv = serve(first, key1);
        Conn c("kxps://alice:pw@127.0.0.1" + at + "?read_timeout=2");  // recorded; s_server speaks no kxp
    }
    const std::string recorded = known();
    ASSERT_NE(recorded.find("\n127.0.0.1" + at + " " + openssl_fingerprint(first) + "\n"), std::string::npos)
        << recorded;
    const auto srv = serve(second, key2);
    for (const std::string host : {"127.0.0.1", "127.1", "2130706433", "0x7f.0.0.1", "0177.0.0.1",
                                   "[::ffff:127.0.0.1]", "[::ffff:7f00:1]"}) {
        SCOPED_TRACE(host);
        Conn c("kxps://alice:pw@" + host + at + "?read_timeout=2");
        EXPECT_FALSE(c);
        EXPECT_EQ(c.eno(), VERR_PERMISSION_DENIED) << c.msg();
        expect_names(c, {"kxps server 127.0.0.1" + at + " showed", openssl_fingerprint(first),
                         openssl_fingerprint(second), known_file()});
    }
    EXPECT_EQ(known(), recorded);
}

// KX_ENV_CONF_DIR is the daemon's client settings folder whatever it
// holds: a missing folder is made (private) and the known-servers file
// recorded there; in an empty folder that holds only a known-servers file,
// that file decides.
TEST_F(ClientConnectKnown, TheSettingsFolderOfTheEnvironmentIsUsed) {
    RealServer remote;
    ASSERT_TRUE(remote.ok()) << remote.log();
    const std::string fp = openssl_fingerprint(remote.crt());
    const std::string url = remote.url(true) + remote.crt();  // a file there, opened as a device
    text_oracle::TempDir top;
    const std::string made = (top.path() / "made").string(), seeded = (top.path() / "seeded").string();
    std::filesystem::create_directory(seeded);
    std::string other;
    for (int i = 0; i < 32; ++i) other += i ? ":5E" : "5E";
    text_oracle::write_file(seeded + "/kx_known_servers", "127.0.0.1:" + std::to_string(remote.tls_port()) + " " +
                                                              other + "\n");
    struct Case {
        std::string folder;
        bool opens;
    } cases[] = {{made, true}, {seeded, false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.folder);
        std::unique_ptr<RealServer> daemon;
        {
            const EnvScope env("KX_ENV_CONF_DIR", k.folder);
            daemon = std::make_unique<RealServer>();
        }
        ASSERT_TRUE(daemon->ok()) << daemon->log();
        Conn c(daemon->url());
        ASSERT_TRUE(c) << c.msg();
        kxsd_cli_handle* f = kxsd_cli_open(c.get(), url.c_str(), RO | BDEV);
        EXPECT_EQ(f != nullptr, k.opens) << c.msg();
        if (f) {
            EXPECT_EQ(kxsd_cli_close(f), 0);
        }
        const std::string file = text_oracle::read_file(k.folder + "/kx_known_servers");
        if (k.opens) {
            struct stat st{};
            ASSERT_EQ(stat(k.folder.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0700u);
            EXPECT_NE(file.find("127.0.0.1:" + std::to_string(remote.tls_port()) + " " + fp), std::string::npos)
                << file;
        } else {
            EXPECT_EQ(c.eno(), VERR_PERMISSION_DENIED) << c.msg();
            EXPECT_NE(c.msg().find(k.folder + "/kx_known_servers"), std::string::npos) << c.msg();
            EXPECT_EQ(file.find(fp), std::string::npos) << file;
        }
    }
}

// With a CA file in kx_client.ini the chain and the host name decide, as
// openssl s_client -verify_hostname sees them: a certificate of the
// daemon's own making names 127.0.0.1 and localhost; one without those
// names, or another CA, is refused. The known-servers file is not used.
TEST_F(ClientConnectKnown, CaFileChecksTheChainAndTheHostName) {
    text_oracle::TempDir dir;
    const std::string own_crt = (dir.path() / "own.pem").string(), own_key = (dir.path() / "own.der").string();
    ASSERT_EQ(ssl_create_key_x509_file(own_key.c_str(), own_crt.c_str()), 0);
    RealServer own({"-c", own_crt, "-k", own_key});
    RealServer plain;  // CN = kxsd-client-test, no other name
    ASSERT_TRUE(own.ok() && plain.ok()) << own.log() << plain.log();
    const std::string own_at = std::to_string(own.tls_port()), plain_at = std::to_string(plain.tls_port());
    struct Case {
        std::string ca, url;
        const char* refusal;  // nullptr: let through
    } cases[] = {
        {own_crt, "kxps://alice:pw@127.0.0.1:" + own_at, nullptr},
        {own_crt, "kxps://alice:pw@localhost:" + own_at, nullptr},
        {plain.crt(), "kxps://alice:pw@127.0.0.1:" + plain_at, "IP address mismatch (verify error 64)"},
        {plain.crt(), "kxps://alice:pw@localhost:" + plain_at, "hostname mismatch (verify error 62)"},
        {plain.crt(), "kxps://alice:pw@127.0.0.1:" + own_at, "self-signed certificate (verify error 18)"},
        {(dir.path() / "none.pem").string(), "kxps://alice:pw@127.0.0.1:" + own_at, "cannot be read"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.ca + " " + k.url);
        ASSERT_EQ(kx_conf_set_str("ca_file", k.ca.c_str()), 0);
        Conn c(k.url);
        EXPECT_EQ(static_cast<bool>(c), k.refusal == nullptr) << c.msg();
        if (k.refusal) {
            EXPECT_EQ(c.eno(), VERR_PERMISSION_DENIED) << c.msg();
            expect_names(c, {k.refusal, k.ca});
        }
    }
    EXPECT_FALSE(std::filesystem::exists(known_file()));
    // openssl's own client agrees on the daemon's certificate.
    std::string out;
    text_oracle::run_status("openssl s_client -connect 127.0.0.1:" + own_at + " -CAfile " + quote(own_crt) +
                                " -verify_hostname localhost -verify_return_error </dev/null 2>&1",
                            "", &out);
    EXPECT_NE(out.find("Verify return code: 0 (ok)"), std::string::npos) << out;
    // Without the setting the known-servers file decides again.
    ASSERT_EQ(kx_conf_set_str("ca_file", ""), 0);
    Conn c(plain.url(true));
    EXPECT_TRUE(c) << c.msg();
    EXPECT_TRUE(std::filesystem::exists(known_file()));
}

// ---- the stand-in server

class ClientStub : public ::testing::Test {};

TEST_F(ClientStub, ServerThatAcceptsAnyoneGetsNoCredentials) {
    StubServer stub(R"({"open_login": true})");
    ASSERT_TRUE(stub.ok());
    Conn c(stub.url());
    ASSERT_TRUE(c) << c.msg();
    stub.requests(cmd(20));
    EXPECT_EQ(stub.count(1), 1u);
    EXPECT_NE(stub.seen().find(R"({"cmd": 1, "f": {"user": ":", "passwd": ""}})"), std::string::npos) << stub.seen();
    EXPECT_EQ(stub.count(90), 0u);
}

TEST_F(ClientStub, LoginFormFollowsTheReplyVersion) {
    struct Case {
        int reply_version;
        const char* user;
        const char* query;
        int eno;
        size_t inits, challenges;
    } cases[] = {
        {2, "alice:pw", "", 0, 1, 1},
        {2, "alice:bad", "", VERR_PERMISSION_DENIED, 1, 1},
        // A first-version server: the "{SHA}" form only when asked for.
        {1, "alice:pw", "", VERR_PERMISSION_DENIED, 1, 0},
        {1, "alice:pw", "sha_login=1", 0, 2, 0},
        {1, "alice:bad", "sha_login=1", VERR_PERMISSION_DENIED, 2, 0},
        // No password: nothing but the probe.
        {2, "alice", "", VERR_PERMISSION_DENIED, 1, 0},
        {1, "alice", "sha_login=1", VERR_PERMISSION_DENIED, 1, 0},
    };
    StubServer stub;
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.reply_version) + " " + k.user + " " + k.query);
        ASSERT_TRUE(stub.set(R"({"reply_version": )" + std::to_string(k.reply_version) + "}"));
        Conn c(stub.url(k.query, k.user));
        EXPECT_EQ(static_cast<bool>(c), k.eno == 0) << c.msg();
        if (k.eno) {
            EXPECT_EQ(c.eno(), k.eno) << c.msg();
        }
        c.close();
        stub.requests(k.eno ? "\n" : cmd(2).c_str());
        EXPECT_EQ(stub.count(1), k.inits) << stub.seen();
        EXPECT_EQ(stub.count(90), k.challenges) << stub.seen();
        EXPECT_EQ(stub.count(91), k.challenges) << stub.seen();
        if (k.inits == 2) {
            EXPECT_NE(stub.seen().find("\"passwd\": \"{SHA}"), std::string::npos);
        }
    }
}

// tshark on the loopback: a first-version server's password form "{SHA}"
// goes out on plain kxp only when the URL asks for it.
TEST_F(ClientStub, ShaFormCrossesPlainKxpOnlyWhenAsked) {
    if (!text_oracle::tool_available("/usr/bin/tshark")) GTEST_SKIP() << "no tshark";
    StubServer quiet(R"({"reply_version": 1})"), asked(R"({"reply_version": 1})");
    ASSERT_TRUE(quiet.ok() && asked.ok());
    const std::string qp = quiet.url().substr(quiet.url().rfind(':') + 1);
    const std::string ap = asked.url().substr(asked.url().rfind(':') + 1);
    PeerProcess cap({"/bin/sh", "-c",
                     "exec tshark -i lo -l -n -f 'tcp port " + qp + " or tcp port " + ap +
                         "' -Y 'frame contains \"{SHA}\"' -T fields -e tcp.dstport 2>&1"});
    if (cap.read_until("Capture started", 30000).find("Capture started") == std::string::npos)
        GTEST_SKIP() << "tshark cannot capture here: " << cap.output();
    Conn a(quiet.url());
    EXPECT_FALSE(a);
    EXPECT_EQ(a.eno(), VERR_PERMISSION_DENIED);
    Conn b(asked.url("sha_login=1"));
    EXPECT_TRUE(b) << b.msg();
    // Packets come in order: once the second server's is seen, the
    // first's would have been.
    const std::string out = cap.read_until("\n" + ap + "\n", 30000);
    EXPECT_NE(out.find("\n" + ap + "\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("\n" + qp + "\n"), std::string::npos) << out;
}

// Passwords, their "{SHA}" form and the session key never reach the log.
TEST_F(ClientStub, SecretsStayOutOfTheLog) {
    StubServer stub(R"({"users": {"carol": "Zq9-S3cr3t"}})");
    ASSERT_TRUE(stub.ok());
    LogCapture log;
    std::string key;
    {
        Conn c(stub.url({}, "carol:Zq9-S3cr3t"));
        ASSERT_TRUE(c) << c.msg();
        key = c->session_key;
    }
    Conn bad(stub.url({}, "carol:Zq9-Wr0ng"));
    EXPECT_FALSE(bad);
    Conn port(stub.url().substr(0, stub.url().rfind(':')) + ":1?proxy_url=http://u:Zq9-Pr0xy@127.0.0.1:1",
              0);
    EXPECT_FALSE(port);
    const std::string text = log.text();
    EXPECT_FALSE(text.empty());
    for (const std::string& secret : {std::string("Zq9-"), std::string("{SHA}"), key})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << "\n" << text;
}

TEST_F(ClientStub, TimeoutsGoOnceFromVersion1816) {
    StubServer stub;
    for (const char* ver : {"1.8.16.2", "1.8.16", "1.8.15"}) {
        SCOPED_TRACE(ver);
        ASSERT_TRUE(stub.set(std::string(R"({"ver": ")") + ver + "\"}"));
        Conn c(stub.url("pack=none"));
        ASSERT_TRUE(c) << c.msg();
        c.close();
        stub.requests(cmd(2));
        const std::string seen = stub.seen();
        // "none" with its NUL.
        EXPECT_NE(seen.find(R"("cmd": 10001, "len": 5, "data": "6e6f6e6500")"), std::string::npos) << seen;
        const std::string gconf = text_oracle::to_hex(std::string("read_timeout=14\nwrite_timeout=7") + '\0');
        EXPECT_EQ(seen.find("\"cmd\": 10003, \"len\": 32, \"data\": \"" + gconf + "\"") != std::string::npos,
                  strcmp(ver, "1.8.15") != 0)
            << seen;
    }
}

TEST_F(ClientStub, CapabilitiesFollowVersionAndPlatform) {
    struct Case {
        const char* ver;
        const char* plat;
        int shell_reported;
        int shell, stat2, pread, args, opendir2, gconf, windows;
    } cases[] = {
        {"1.8.7", "linux", 0, 0, 1, 1, 1, 1, 0, 0}, {"1.8.7", "linux", 1, 1, 1, 1, 1, 1, 0, 0},
        {"1.8.6", "linux", 1, 0, 1, 1, 1, 1, 0, 0}, {"1.6.4", "windows", 1, 0, 1, 1, 0, 0, 0, 1},
        {"1.6.3", "linux", 1, 0, 1, 0, 0, 0, 0, 0}, {"1.5.2", "linux", 1, 0, 0, 0, 0, 0, 0, 0},
    };
    StubServer stub;
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.ver) + " " + k.plat);
        ASSERT_TRUE(stub.set(std::string(R"({"ver": ")") + k.ver + R"(", "plat": ")" + k.plat +
                             R"(", "allow_shell": )" + std::to_string(k.shell_reported) + "}"));
        Conn c(stub.url());
        ASSERT_TRUE(c) << c.msg();
        EXPECT_EQ(kxsd_cli_allow_shell(c.get()), k.shell);
        EXPECT_EQ(c->has_stat2, k.stat2);
        EXPECT_EQ(c->has_pread, k.pread);
        EXPECT_EQ(kxsd_cli_has_args(c.get()), k.args);
        EXPECT_EQ(c->has_opendir2, k.opendir2);
        EXPECT_EQ(c->has_gconf, k.gconf);
        EXPECT_EQ(kxsd_cli_is_windows(c.get()), k.windows);
        EXPECT_EQ(kxsd_cli_log_path(c.get()) != nullptr, k.args == 1);
        if (!k.args) {
            EXPECT_EQ(kxsd_cli_get_last_errno(c.get()), VERR_NOT_IMPLEMENTED);
        }
    }
}

TEST_F(ClientStub, ProbeRefusedAsUnsupportedStillMeasures) {
    StubServer stub(R"({"no_echo": true})");
    Conn c(stub.url());
    ASSERT_TRUE(c) << c.msg();
    EXPECT_GT(c->bs, 0);
    c.close();
    stub.requests(cmd(2));
    EXPECT_EQ(stub.count(20), 5u);  // the codec, the time-outs and three probes
}

TEST_F(ClientStub, ReleaseClosesEveryHandleThenSaysExit) {
    StubServer stub(R"({"file": 10})");
    Conn c(stub.url());
    ASSERT_TRUE(c);
    ASSERT_NE(kxsd_cli_open(c.get(), "/a", RO), nullptr);
    ASSERT_NE(kxsd_cli_open(c.get(), "/b", RO), nullptr);
    ASSERT_NE(kxsd_cli_opendir(c.get(), "/d"), nullptr);
    EXPECT_EQ(kxsd_cli_exit(c.release()), 0);
    stub.requests(cmd(2));
    const std::string seen = stub.seen();
    EXPECT_EQ(stub.count(11), 2u);
    EXPECT_EQ(stub.count(43), 1u);
    EXPECT_LT(seen.rfind(cmd(11)), seen.find(cmd(2)));
    EXPECT_LT(seen.rfind(cmd(43)), seen.find(cmd(2)));

    // Without telling: nothing after the open.
    Conn d(stub.url());
    ASSERT_TRUE(d);
    ASSERT_NE(kxsd_cli_open(d.get(), "/c", RO), nullptr);
    const size_t closes = stub.count(11);
    stub.requests(R"("path": "/c")");
    EXPECT_EQ(kxsd_cli_exit_local(d.release()), 0);
    // The stub serves one connection at a time: a third connection gets
    // through only after the second one ended, and nothing came between.
    Conn e(stub.url());
    ASSERT_TRUE(e);
    EXPECT_EQ(stub.count(11), closes);
    EXPECT_EQ(stub.count(2), 1u);
}

}  // namespace
