// Helpers of the NBD tests: an nbdkit server on a free port of 127.0.0.1,
// the scripted server nbd_peer.py (one port per scenario, with a record of
// what the client sent), and the pattern of the scripted servers' disks.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libnet/sock_cli.h"
#include "libpal/basic/pl_err.h"
#include "libpal/os/posix/os_socket.h"
#include "support/free_port.h"
#include "support/peer_process.h"
#include "support/text_oracle.h"

namespace nbd_test {

// A port of 127.0.0.1 where nothing listens.
inline int free_port() { return kx_test::free_port(SOCK_STREAM); }

// Polls until a connection to the port is accepted, at most ms.
inline bool wait_accepting(int port, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        pl_err_t err{};
        sock_connect_opt_t o{};
        o.connect_timeout = 500;
        if (const os_socket_t s = sock_tcp_connect("127.0.0.1", port, &o, &err)) {
            sock_tcp_close(s);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// nbdkit in the foreground on a free port of 127.0.0.1 with the given
// filters, plugin and parameters; ended with the object (and with the test
// process).
class Nbdkit {
public:
    explicit Nbdkit(const std::vector<std::string>& args) : port_(free_port()) {
        std::vector<std::string> argv = {"nbdkit", "-f", "--exit-with-parent", "-i", "127.0.0.1",
                                         "-p", std::to_string(port_)};
        argv.insert(argv.end(), args.begin(), args.end());
        proc_ = std::make_unique<PeerProcess>(argv);
    }
    // Waits for the server to accept (call once every server of a suite is started).
    bool ready() { return ok_ = ok_ || (proc_->started() && wait_accepting(port_, 15000)); }
    int port() const { return port_; }
    std::string url(const std::string& path = "/", const std::string& query = "") const {
        return "nbd://127.0.0.1:" + std::to_string(port_) + path + (query.empty() ? "" : "?" + query);
    }

private:
    int port_;
    bool ok_ = false;
    std::unique_ptr<PeerProcess> proc_;
};

// The scripted server nbd_peer.py serving the named scenarios.
class ScenarioPeer {
public:
    ScenarioPeer(const std::string& logdir, const std::vector<std::string>& names) : logdir_(logdir) {
        std::vector<std::string> argv = {"/usr/bin/python3", std::string(NBD_TEST_DIR) + "/nbd_peer.py", logdir};
        argv.insert(argv.end(), names.begin(), names.end());
        proc_ = std::make_unique<PeerProcess>(argv);
        std::istringstream lines(proc_->read_until("ready\n", 15000));
        std::string name;
        int port = 0;
        while (lines >> name && name != "ready" && lines >> port) ports_[name] = port;
        ok_ = name == "ready";
    }
    bool ok() const { return ok_; }
    int port(const std::string& name) const { return ports_.at(name); }
    std::string url(const std::string& name, const std::string& path = "/") const {
        return "nbd://127.0.0.1:" + std::to_string(port(name)) + path;
    }
    // What the client sent on connection n of the scenario, once that
    // connection has ended (waits at most ms); empty when it does not come.
    std::string sent(const std::string& name, int n, int ms = 10000) const {
        const std::string path = logdir_ + "/" + name + "." + std::to_string(n) + ".bin";
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (access(path.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return text_oracle::read_file(path);
    }

private:
    std::string logdir_;
    std::unique_ptr<PeerProcess> proc_;
    std::map<std::string, int> ports_;
    bool ok_ = false;
};

// Byte i of the scripted servers' disks.
inline uint8_t disk_byte(uint64_t i) { return static_cast<uint8_t>(i * 7 + 3); }

inline std::string disk_bytes(uint64_t off, size_t len) {
    std::string s(len, '\0');
    for (size_t i = 0; i < len; ++i) s[i] = static_cast<char>(disk_byte(off + i));
    return s;
}

// Big-endian integers of expected wire bytes.
inline std::string be(uint64_t v, int n) {
    std::string s(static_cast<size_t>(n), '\0');
    for (int i = n; i-- > 0; v >>= 8) s[static_cast<size_t>(i)] = static_cast<char>(v & 0xff);
    return s;
}

}  // namespace nbd_test
