// The curl back end against real servers on loopback, started once for the
// suite: python's file server (ignores Range) with hostile variants beside
// it, the same over TLS, lighttpd (honours Range, logs it), pyftpdlib and
// sshd (sftp and scp, with host and client keys made here).
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "libblock/bd_curl.h"
#include "libblock/bd_drivers.h"
#include "libblock/bd_ioctl.h"
#include "libpal/basic/verr.h"
#include "libpal/env/os_env.h"
#include "libblock/peers/peer_util.h"
#include "libnet/proxy_conf.h"
#include "support/env_scope.h"
#include "support/log_capture.h"
#include "support/peer_process.h"
#include "support/text_oracle.h"

namespace {

using namespace text_oracle;

constexpr size_t kSize = 300123;  // not a whole number of sectors

struct Peer {
    PeerProcess* proc = nullptr;
    int port = -1;
};

class CurlPeers : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        bd_drivers_init(nullptr);
        d_ = new TempDir();
        const auto& d = d_->path();
        root_ = (d / "www").string();
        std::filesystem::create_directories(root_);
        data_ = random_bytes(kSize, 51);
        write_file(root_ + "/data.bin", data_);
        make_cert();
        http_ = start_python({(d / "http.log").string()});
        https_ = start_python({(d / "https.log").string(), "--tls", (d / "cert.pem").string(),
                               (d / "key.pem").string()});
        start_lighttpd();
        start_ftp();
        start_sshd();
    }
    static void TearDownTestSuite() {
        for (PeerProcess* p : {http_.proc, https_.proc, lighttpd_, ftp_.proc, sshd_}) delete p;
        delete d_;
        bd_exit();
    }

    // python's server prints its port first.
    static Peer start_python(std::vector<std::string> args) {
        std::vector<std::string> argv = {"/usr/bin/python3", KX_PEERS_DIR "/http_peer.py", root_};
        argv.insert(argv.end(), args.begin(), args.end());
        Peer p;
        p.proc = new PeerProcess(argv);
        const std::string out = p.proc->read_until("\n", 20000);
        p.port = atoi(out.c_str());
        return p;
    }

    static void make_cert() {
        const auto& d = d_->path();
        run_status("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -addext "
                   "subjectAltName=IP:127.0.0.1 -keyout '" + (d / "key.pem").string() + "' -out '" +
                   (d / "cert.pem").string() + "' 2>/dev/null");
    }

    static void start_lighttpd() {
        const auto& d = d_->path();
        lighttpd_port_ = free_port();
        const std::string conf = (d / "lighttpd.conf").string();
        write_file(conf, "server.document-root = \"" + root_ + "\"\nserver.port = " + std::to_string(lighttpd_port_) +
                             "\nserver.bind = \"127.0.0.1\"\nserver.modules = (\"mod_accesslog\")\n"
                             "accesslog.filename = \"" + (d / "lighttpd.log").string() +
                             "\"\naccesslog.format = \"%r range=%{Range}i %s\"\nserver.errorlog = \"" +
                             (d / "lighttpd.err").string() + "\"\n");
        lighttpd_ = new PeerProcess({"/usr/sbin/lighttpd", "-D", "-f", conf});
        wait_port(lighttpd_port_, 20000);
    }

    static void start_ftp() {
        const std::string script =
            "import sys\n"
            "from pyftpdlib.authorizers import DummyAuthorizer\n"
            "from pyftpdlib.handlers import FTPHandler\n"
            "from pyftpdlib.servers import FTPServer\n"
            "a = DummyAuthorizer()\n"
            "a.add_user('ftpu', 'ftp-secret', sys.argv[1], perm='elr')\n"
            "FTPHandler.authorizer = a\n"
            "s = FTPServer(('127.0.0.1', 0), FTPHandler)\n"
            "print(s.address[1], flush=True)\n"
            "s.serve_forever()\n";
        ftp_.proc = new PeerProcess({"/usr/bin/python3", "-c", script, root_});
        ftp_.port = atoi(ftp_.proc->read_until("\n", 20000).c_str());
    }

    // sshd on a loopback port with a host key and a client key made here;
    // HOME points into the suite's directory, where the back end finds its
    // known_hosts and libcurl the client key.
    static void start_sshd() {
        const auto d = d_->path();
        const auto home = d / "home";
        std::filesystem::create_directories(home / ".ssh");
        saved_home_ = getenv("HOME") ? getenv("HOME") : "";
        setenv("HOME", home.c_str(), 1);
        const std::string hk = (d / "host_key").string();
        const std::string ck = (home / ".ssh" / "id_rsa").string();
        run_status("ssh-keygen -q -t ed25519 -N '' -f '" + hk + "' && ssh-keygen -q -t rsa -b 2048 -m PEM -N '' -f '" +
                   ck + "' && cp '" + ck + ".pub' '" + (d / "authorized_keys").string() + "'");
        sshd_port_ = free_port();
        const std::string conf = (d / "sshd_config").string();
        write_file(conf, "Port " + std::to_string(sshd_port_) + "\nListenAddress 127.0.0.1\nHostKey " + hk +
                             "\nPidFile " + (d / "sshd.pid").string() + "\nAuthorizedKeysFile " +
                             (d / "authorized_keys").string() +
                             "\nStrictModes no\nUsePAM no\nPasswordAuthentication no\n"
                             "KbdInteractiveAuthentication no\nPubkeyAuthentication yes\n"
                             "PubkeyAcceptedAlgorithms +ssh-rsa\nPermitRootLogin yes\n"
                             "Subsystem sftp internal-sftp\nLogLevel ERROR\n");
        mkdir("/run/sshd", 0755);  // sshd's privilege separation directory
        sshd_ = new PeerProcess({"/usr/sbin/sshd", "-D", "-e", "-f", conf});
        if (!wait_port(sshd_port_, 20000)) return;
        std::string pub = read_file(hk + ".pub");
        pub = pub.substr(0, pub.find(' ', pub.find(' ') + 1));
        known_hosts_ok_ = "[127.0.0.1]:" + std::to_string(sshd_port_) + " " + pub + "\n";
        write_file(home / ".ssh" / "known_hosts", known_hosts_ok_);
    }

    static std::string user() {
        const passwd* pw = getpwuid(geteuid());
        return pw ? pw->pw_name : "root";
    }

    static std::string url(const char* scheme, int port, const std::string& path) {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + path;
    }

    static bd_dev* open(const std::string& u, pl_err_t* err, os_file_flag_t flags = RO) {
        *err = {};
        return bd_open2s(u.c_str(), flags | BDEV, nullptr, err);
    }

    // Reads at the edges that matter equal the source bytes, and the whole
    // file read in 64 KiB steps does too.
    static void expect_reads_right(bd_dev* dev) {
        ASSERT_EQ(bd_size(dev), kSize);
        const struct {
            uint64_t off;
            uint32_t len;
        } cases[] = {{0, 4096}, {511, 3}, {1000, 70000}, {kSize - 10, 10}, {kSize - 700, 700}, {kSize - 1, 1},
                     {4096, 512}};
        for (const auto& c : cases)
            EXPECT_EQ(dev_read(dev, c.off, c.len), data_.substr(c.off, c.len)) << "offset " << c.off;
        std::string all;
        for (uint64_t off = 0; off < kSize; off += 65536)
            all += dev_read(dev, off, static_cast<uint32_t>(std::min<uint64_t>(65536, kSize - off)));
        EXPECT_TRUE(all == data_) << "whole file differs";
    }

    static inline TempDir* d_ = nullptr;
    static inline std::string root_, data_, saved_home_, known_hosts_ok_;
    static inline Peer http_, https_, ftp_;
    static inline PeerProcess* lighttpd_ = nullptr;
    static inline PeerProcess* sshd_ = nullptr;
    static inline int lighttpd_port_ = -1, sshd_port_ = -1;
};

// lighttpd honours ranges: every read is one ranged request, and the bytes
// are right at every offset.
TEST_F(CurlPeers, ReadsRangesFromLighttpd) {
    LogCapture logs;
    pl_err_t err;
    bd_dev* dev = open(url("http", lighttpd_port_, "/data.bin"), &err);
    ASSERT_NE(dev, nullptr) << err.emsg;
    EXPECT_STREQ(bd_driver_name(dev), "curl");
    expect_reads_right(dev);
    os_file_info_t info;
    ASSERT_EQ(bd_ioctl(dev, BD_IOCTL_GET_INFO, &info, sizeof info), 0);
    EXPECT_EQ(info.type, BD_KIND_BDEV);
    bd_close(dev);
    EXPECT_FALSE(logs.contains("server ignores ranges")) << logs.text();
    // lighttpd's log shows a Range header on every GET, up to the last two
    // of the whole-file read: its whole sectors, then the part of the last
    // one that lies in the file (the log is written a little later).
    const std::string last = "range=bytes=262144-300031 206\nGET /data.bin HTTP/1.1 range=bytes=300032-" +
                             std::to_string(kSize - 1) + " 206\n";
    std::string log;
    for (int i = 0; i < 500 && log.find(last) == std::string::npos; ++i) {
        poll(nullptr, 0, 20);
        log = read_file(d_->path() / "lighttpd.log");
    }
    EXPECT_NE(log.find(last), std::string::npos) << log;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("GET ", 0) == 0) {
            EXPECT_NE(line.find(" range=bytes="), std::string::npos) << line;
        }
    }
}

// python's server answers a range request with the whole file (200): the
// back end skips to the offset instead of taking the first bytes as the
// bytes asked for.
TEST_F(CurlPeers, ServerIgnoringRangesIsReadFromTheStart) {
    pl_err_t err;
    bd_dev* dev = open(url("http", http_.port, "/plain/data.bin"), &err);
    ASSERT_NE(dev, nullptr) << err.emsg;
    expect_reads_right(dev);
    bd_close(dev);
}

// The length of a redirect's own body is not the file's size.
TEST_F(CurlPeers, RedirectHopLengthDoesNotCount) {
    pl_err_t err;
    bd_dev* dev = open(url("http", http_.port, "/redirect/data.bin"), &err);
    ASSERT_NE(dev, nullptr) << err.emsg;
    EXPECT_EQ(bd_size(dev), kSize);
    EXPECT_EQ(dev_read(dev, 8192, 100), data_.substr(8192, 100));
    bd_close(dev);
}

// A partial reply that starts elsewhere than the offset is a failed read.
TEST_F(CurlPeers, PartialReplyFromAnotherOffsetFails) {
    pl_err_t err;
    bd_dev* dev = open(url("http", http_.port, "/badrange/data.bin"), &err);
    ASSERT_NE(dev, nullptr) << err.emsg;
    std::string buf(512, '\0');
    EXPECT_EQ(bd_pread(dev, buf.data(), 512, 4096), -1);
    EXPECT_NE(std::string(bd_errstr(dev)).find("range reply starts at 4097, not at 4096"), std::string::npos)
        << bd_errstr(dev);
    bd_close(dev);
}

// Failures of the open: a server that answers every request with an error
// leaves the size unknown; write access is refused.
TEST_F(CurlPeers, OpenFailures) {
    pl_err_t err;
    EXPECT_EQ(open(url("http", http_.port, "/fail/data.bin"), &err), nullptr);
    EXPECT_STREQ(err.emsg, "Unknown file size");
    EXPECT_EQ(open(url("http", http_.port, "/plain/data.bin"), &err, RW), nullptr);
    EXPECT_STREQ(err.emsg, "Only read-only operations are supported");
    EXPECT_EQ(err.eno, VERR_GENERAL);
    EXPECT_EQ(open(url("http", free_port(), "/x"), &err), nullptr);
    EXPECT_NE(err.eno, 0);
}

// A read-only device: every write fails with -37.
TEST_F(CurlPeers, WritesAreRefused) {
    pl_err_t err;
    bd_dev* dev = open(url("http", lighttpd_port_, "/data.bin"), &err);
    ASSERT_NE(dev, nullptr) << err.emsg;
    std::string buf(512, 'w');
    EXPECT_EQ(bd_pwrite(dev, buf.data(), 512, 0), -1);
    EXPECT_EQ(bd_errno(dev), VERR_NOT_SUPPORTED);
    bd_close(dev);
}

// An http URL keeps its query in the transfers, without the keys of the
// back end and of the block layer; credentials of the URL are used for
// Basic authentication; no password reaches the log, even with debug on.
TEST_F(CurlPeers, QueryAndCredentials) {
    LogCapture logs;
    pl_err_t err;
    bd_dev* dev = open("http://u:p@127.0.0.1:" + std::to_string(http_.port) +
                           "/auth/data.bin?token=t1&cookie=c-secret&debug=1&read_timeout=9&ssl_verify=1",
                       &err);
    ASSERT_NE(dev, nullptr) << err.emsg;
    EXPECT_EQ(dev_read(dev, 100, 10), data_.substr(100, 10));
    bd_close(dev);
    const std::string log = read_file(d_->path() / "http.log");
    EXPECT_NE(log.find("/auth/data.bin?token=t1 "), std::string::npos) << log;
    for (const char* secret : {"c-secret", "debug=", "read_timeout", "ssl_verify"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    const std::string text = logs.text();
    EXPECT_NE(text.find("Authorization: _"), std::string::npos) << text;  // the debug output was on
    for (const char* secret : {"c-secret", "dTpw" /* base64 of u:p */, ":p@"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    EXPECT_EQ(open(url("http", http_.port, "/auth/data.bin"), &err), nullptr);
}

// A proxy setting of the query that cannot be used as it stands (a proxy
// URL that is no Base64, a proxy name longer than 256 bytes) fails the open
// instead of letting the transfers go direct or through another proxy.
TEST_F(CurlPeers, ProxySettingsTakenWholeOrRefused) {
    const std::string proxies = (d_->path() / "proxies.ini").string();
    const std::string name256(256, 'p');
    // The entry a name cut to 256 bytes would find: a proxy where nothing listens.
    write_file(proxies, "[" + name256 + "]\nproto=http\nip=127.0.0.1\nport=" + std::to_string(free_port()) + "\n");
    EnvScope file(KX_PROXY_FILE_ENV, proxies);
    const std::string base = url("http", http_.port, "/plain/data.bin");
    const struct {
        const char* name;
        std::string query;
        int eno;
        const char* msg;
    } cases[] = {
        {"undecodable proxy url", "?proxy_url=%21%21%21", VERR_INVALID_PARAMETER, "proxy url invalid"},
        {"proxy name of 257 bytes", "?proxy=" + name256 + "x", VERR_INVALID_PARAMETER, "proxy value too long"},
    };
    for (const auto& c : cases) {
        pl_err_t err{};
        bd_dev* dev = open(base + c.query, &err);
        EXPECT_EQ(dev, nullptr) << c.name;
        if (dev) bd_close(dev);
        EXPECT_EQ(err.eno, c.eno) << c.name << ": " << err.emsg;
        EXPECT_STREQ(err.emsg, c.msg) << c.name;
    }
    // The 256-byte name itself is taken: its proxy refuses the connection.
    pl_err_t err{};
    EXPECT_EQ(open(base + "?proxy=" + name256, &err), nullptr);
    EXPECT_NE(err.eno, 0);
    EXPECT_STRNE(err.emsg, "proxy value too long");
}

// TLS checks are on: a self-signed server is refused unless the bundle
// beside the executable vouches for it or the URL turns the checks off.
TEST_F(CurlPeers, TlsPeerChecks) {
    pl_err_t err;
    const std::string u = url("https", https_.port, "/plain/data.bin");
    EXPECT_EQ(open(u, &err), nullptr);
    bd_dev* dev = open(u + "?ssl_verify=0", &err);
    ASSERT_NE(dev, nullptr) << err.emsg;
    EXPECT_EQ(dev_read(dev, 70000, 1000), data_.substr(70000, 1000));
    bd_close(dev);
    char dir[4096];
    ASSERT_EQ(os_exe_get_dir(dir, sizeof dir), 0);
    const std::string bundle = std::string(dir) + "curl-ca-bundle.crt";
    std::filesystem::copy_file(d_->path() / "cert.pem", bundle, std::filesystem::copy_options::overwrite_existing);
    dev = open(u, &err);
    EXPECT_NE(dev, nullptr) << err.emsg;
    if (dev) {
        EXPECT_EQ(dev_read(dev, 5, 5), data_.substr(5, 5));
        bd_close(dev);
    }
    std::filesystem::remove(bundle);
}

// ftp with the password in the URL; the query of an ftp URL is not part of
// the file name.
TEST_F(CurlPeers, Ftp) {
    LogCapture logs;
    pl_err_t err;
    bd_dev* dev = open("ftp://ftpu:ftp-secret@127.0.0.1:" + std::to_string(ftp_.port) + "/data.bin?debug=1&x=1", &err);
    ASSERT_NE(dev, nullptr) << err.emsg;
    expect_reads_right(dev);
    bd_close(dev);
    EXPECT_EQ(logs.text().find("ftp-secret"), std::string::npos);
    EXPECT_NE(logs.text().find("PASS _"), std::string::npos) << logs.text();
}

// sftp and scp against sshd: host keys are checked against known_hosts,
// an unknown or changed key refuses the open.
TEST_F(CurlPeers, SftpAndScp) {
    ASSERT_FALSE(known_hosts_ok_.empty()) << "sshd did not start";
    const std::string path = "@127.0.0.1:" + std::to_string(sshd_port_) + root_ + "/data.bin";
    for (const char* scheme : {"sftp", "scp"}) {
        pl_err_t err;
        bd_dev* dev = open(std::string(scheme) + "://" + user() + path, &err);
        ASSERT_NE(dev, nullptr) << scheme << ": " << err.emsg;
        EXPECT_EQ(bd_size(dev), kSize) << scheme;
        EXPECT_EQ(dev_read(dev, 0, 4096), data_.substr(0, 4096)) << scheme;
        EXPECT_EQ(dev_read(dev, kSize - 10, 10), data_.substr(kSize - 10, 10)) << scheme;
        bd_close(dev);
    }
    const auto kh = std::filesystem::path(getenv("HOME")) / ".ssh" / "known_hosts";
    std::string wrong = known_hosts_ok_;
    wrong[wrong.size() - 5] = wrong[wrong.size() - 5] == 'A' ? 'B' : 'A';
    for (const std::string& text : {wrong, std::string()}) {
        write_file(kh, text);
        pl_err_t err;
        EXPECT_EQ(open("sftp://" + user() + path, &err), nullptr) << text;
    }
    write_file(kh, known_hosts_ok_);
}

}  // namespace
