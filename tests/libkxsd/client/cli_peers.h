// The peers of the client's tests: our own server program on loopback (kxp
// and kxps, its log at verbose level in a file), the Python stand-in server
// that plays other versions and broken replies (kxstub.py), and a client
// connection that is released at the end of its scope.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "libkxcli/kx_conf.h"
#include "libkxsd/sd_client.h"
#include "libpal/basic/pl_err.h"
#include "support/peer_process.h"
#include "support/text_oracle.h"

namespace cli_test {

inline std::string quote(const std::string& s) { return "'" + s + "'"; }

// A self-signed certificate and its key (PEM) made by openssl req: true
// when both were written.
inline bool openssl_cert(const std::string& crt, const std::string& key, const std::string& subject,
                         const std::string& more = {}) {
    return text_oracle::run_status("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + quote(key) + " -out " +
                                   quote(crt) + " -subj " + quote(subject) + " -days 2 " + more +
                                   " >/dev/null 2>&1") == 0;
}

// The SHA-256 fingerprint openssl x509 prints for a certificate file (the
// text after "sha256 Fingerprint="); empty when it prints none.
inline std::string openssl_fingerprint(const std::string& crt) {
    std::string out;
    if (!text_oracle::run_tool("openssl x509 -noout -fingerprint -sha256 -in " + quote(crt), "", &out)) return {};
    const size_t eq = out.find('=');
    if (eq == std::string::npos) return {};
    out = out.substr(eq + 1);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// Waits until pred() holds or ms passed; the last value of pred().
template <class Pred>
bool wait_for(Pred pred, int ms = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

inline constexpr const char* kDefaultUsers = "[alice]\npasswd=pw\nwrite_enable=1\n[bob]\npasswd=pw\nwrite_enable=1\n";
inline constexpr const char* kDefaultMain = "user=admin\npasswd=adminpw\n";

// Our server program with the main user "admin" ("adminpw") and the users
// alice and bob ("pw", may write), listening on kxp and kxps; or with the
// rights file and the main keys given.
class RealServer {
public:
    explicit RealServer(const std::vector<std::string>& extra = {}, const std::string& users = kDefaultUsers,
                        const std::string& main = kDefaultMain) {
        const auto d = dir_.path();
        crt_ = (d / "crt.pem").string();
        const std::string pem = (d / "key.pem").string(), key = (d / "key.der").string();
        if (!openssl_cert(crt_, pem, "/CN=kxsd-client-test") ||
            text_oracle::run_status("openssl rsa -in " + quote(pem) + " -outform DER -traditional -out " + quote(key) +
                                    " >/dev/null 2>&1") != 0)
            return;
        const std::string users_ini = (d / "users.ini").string(), conf = (d / "kxsd.ini").string();
        text_oracle::write_file(users_ini, users);
        conf_ = conf;
        text_oracle::write_file(conf, "[kxsd]\n" + main + "user_conf=" + users_ini + "\n");
        log_ = (d / "server.log").string();
        std::string cmd = "KX_LOG_LEVEL=verb exec " + quote(KXSD_TEST_SERVER) + " -f " + quote(conf) + " -P 1 -c " +
                          quote(crt_) + " -k " + quote(key);
        for (const auto& a : extra) cmd += " " + quote(a);
        cmd += " 2>" + quote(log_);
        proc_ = std::make_unique<PeerProcess>(std::vector<std::string>{"/bin/sh", "-c", cmd});
        const std::string& line = proc_->read_until("\n", 30000);
        if (sscanf(line.c_str(), "kxp=%d kxps=%d", &port_, &tls_port_) != 2) port_ = tls_port_ = 0;
    }
    ~RealServer() { stop(); }

    bool ok() const { return port_ > 0 && tls_port_ > 0; }
    int port() const { return port_; }
    int tls_port() const { return tls_port_; }
    const std::string& crt() const { return crt_; }
    const std::string& conf() const { return conf_; }
    std::string log() const { return text_oracle::read_file(log_); }
    bool wait_log(const std::string& text, int ms = 10000) const {
        return wait_for([&] { return log().find(text) != std::string::npos; }, ms);
    }
    // The logins the server has let in so far.
    size_t logins() const { return count_log("kxsd init request ok") + count_log("login_ok"); }
    // Occurrences of text in the log.
    size_t count_log(const std::string& text) const {
        const std::string all = log();
        size_t n = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
        return n;
    }
    // SIGTERM; the exit status (0 unless the server ended badly or a
    // sanitizer reported).
    int stop() {
        if (!proc_) return status_;
        status_ = proc_->stop();
        proc_.reset();
        if (status_ != 0) {
            const std::string all = log();
            ADD_FAILURE() << "server exit status " << status_ << "; the end of its log:\n"
                          << all.substr(all.size() > 6000 ? all.size() - 6000 : 0);
        }
        return status_;
    }
    // "kxp://alice:pw@127.0.0.1:<port>" (kxps with tls) and the query.
    std::string url(bool tls = false, const std::string& query = {}, const std::string& user = "alice:pw") const {
        return std::string(tls ? "kxps" : "kxp") + "://" + user +
               "@127.0.0.1:" + std::to_string(tls ? tls_port_ : port_) + (query.empty() ? "" : "?" + query);
    }
    std::string dir() const { return dir_.path().string(); }
    // Makes the server's folder the client's settings folder, which holds
    // the known-servers file: a later server on a port this one had is
    // then not taken for this one.
    void client_settings_here() const { kx_set_conf_env(dir().c_str()); }

private:
    text_oracle::TempDir dir_;
    std::unique_ptr<PeerProcess> proc_;
    std::string crt_, log_, conf_;
    int port_ = 0, tls_port_ = 0, status_ = 0;
};

// The transports and codecs a transfer is tried over.
struct Transport {
    bool tls;
    const char* pack;
    std::string name() const { return std::string(tls ? "kxps " : "kxp ") + pack; }
    std::string query() const { return std::string("pack=") + pack; }
};
inline constexpr Transport kTransports[] = {{false, "lz4"}, {false, "none"}, {true, "lz4"}, {true, "none"}};

// A suite of tests sharing one server program (Suite: the suite's class).
template <class Suite>
class ServerSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new RealServer();
        server_->client_settings_here();
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(server_->ok()) << server_->log(); }
    static inline RealServer* server_ = nullptr;
};

// The stand-in server with its settings (JSON); it reports the requests it
// received as JSON lines.
class StubServer {
public:
    explicit StubServer(const std::string& settings = "{}")
        : proc_({"/usr/bin/env", "PYTHONPATH=" KX_PYTHON_DIR, "PYTHONDONTWRITEBYTECODE=1", "/usr/bin/python3",
                 KX_STUB_PY, settings}) {
        const std::string& out = proc_.read_until("\n", 20000);
        if (sscanf(out.c_str(), "port=%d", &port_) != 1) port_ = 0;
    }
    bool ok() const { return port_ > 0; }
    // New settings for the connections that follow; what seen() and
    // count() report starts again after them.
    bool set(const std::string& settings) {
        const std::string done = "settings " + std::to_string(++sets_) + "\n";
        if (!proc_.write(settings + "\n")) return false;
        const std::string& out = proc_.read_until(done, 20000);
        const size_t at = out.find(done);
        if (at == std::string::npos) return false;
        from_ = at + done.size();
        return true;
    }
    std::string url(const std::string& query = {}, const std::string& user = "alice:pw") const {
        return "kxp://" + user + "@127.0.0.1:" + std::to_string(port_) + (query.empty() ? "" : "?" + query);
    }
    // What seen() reports, after waiting (at most ms) for needle in it.
    std::string requests(const std::string& needle, int ms = 10000) {
        std::string got;
        wait_for([&] { return (got = seen()).find(needle) != std::string::npos; }, ms);
        return got;
    }
    // The reported requests after the port line: the stub reports a
    // request before it answers, so every request the client has had its
    // reply to is in the pipe already.
    std::string seen() {
        const std::string& all = proc_.read_until("\x01", 50);
        const size_t nl = all.find('\n');
        if (nl == std::string::npos) return std::string();
        return all.substr(std::max(nl + 1, from_));
    }
    // Number of requests of a command code reported so far.
    size_t count(int cmd) {
        const std::string needle = "{\"cmd\": " + std::to_string(cmd) + ",";
        const std::string all = seen();
        size_t n = 0;
        for (size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) ++n;
        return n;
    }

private:
    PeerProcess proc_;
    int port_ = 0;
    int sets_ = 0;
    size_t from_ = 0;
};

// A reported request line's prefix.
inline std::string cmd(int code) { return "{\"cmd\": " + std::to_string(code) + ","; }

// A connection that is released (telling the server) when it leaves scope.
class Conn {
public:
    Conn() = default;
    explicit Conn(const std::string& url, int login = 1, stop_ctl_t* stop = nullptr) { open(url, login, stop); }
    ~Conn() { close(); }
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;
    kxsd_cli_ctx* open(const std::string& url, int login = 1, stop_ctl_t* stop = nullptr) {
        close();
        c_ = kxsd_cli_connect_imp(url.c_str(), stop, login, &err_);
        return c_;
    }
    void close() {
        if (c_) kxsd_cli_exit(c_);
        c_ = nullptr;
    }
    // Gives the connection up without releasing it (the caller does).
    kxsd_cli_ctx* release() {
        kxsd_cli_ctx* c = c_;
        c_ = nullptr;
        return c;
    }
    kxsd_cli_ctx* get() const { return c_; }
    kxsd_cli_ctx* operator->() const { return c_; }
    explicit operator bool() const { return c_ != nullptr; }
    const pl_err_t& err() const { return err_; }
    int eno() const { return err_.eno; }
    std::string msg() const { return pl_err_msg(&err_); }

private:
    // The connection keeps a pointer to the record for its whole life.
    pl_err_t err_{};
    kxsd_cli_ctx* c_ = nullptr;
};

}  // namespace cli_test
