// Helpers of the network tests: loopback TCP pairs whose far end the test
// drives by hand, the scripted proxy peer, and a line echo server made of a
// listener set and a context pool.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libnet/libnet.h"
#include "libnet/sock_ctx.h"
#include "libnet/sock_srv.h"
#include "support/peer_process.h"
#include "support/thread_probe.h"

namespace net_test {

inline int fd_of(os_socket_t s) { return static_cast<int>(s - 1); }

// A raw listening socket on 127.0.0.1 with a port the system chose.
inline int listen_raw(int backlog, int* port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, backlog) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

// A port on 127.0.0.1 where nothing listens (bound, then closed).
inline int closed_port() {
    int port = 0;
    const int fd = listen_raw(1, &port);
    if (fd >= 0) close(fd);
    return port;
}

// A connected loopback pair: a handle of ours (non-blocking, as the library
// makes them) and the peer's blocking descriptor, which the test drives.
struct TcpPair {
    os_socket_t ours = 0;
    int peer = -1;
    TcpPair() {
        int port = 0;
        const int l = listen_raw(1, &port);
        if (l < 0) return;
        const int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            peer = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
            fcntl(c, F_SETFL, fcntl(c, F_GETFL) | O_NONBLOCK);
            ours = c + 1;
        } else {
            close(c);
        }
        close(l);
    }
    ~TcpPair() {
        if (ours) close(fd_of(ours));
        if (peer >= 0) close(peer);
    }
    TcpPair(const TcpPair&) = delete;
    TcpPair& operator=(const TcpPair&) = delete;
    bool ok() const { return ours && peer >= 0; }
    void send_peer(const std::string& s) const { ASSERT_EQ(write(peer, s.data(), s.size()), (ssize_t)s.size()); }
};

// A TCP net handle over a socket, with a read time-out.
inline net_ctx_t tcp_handle(os_socket_t s, int read_timeout) {
    net_ctx_t nc{};
    nc.type = NET_TCP_TYPE;
    nc.sock = s;
    nc.read_timeout = read_timeout;
    return nc;
}

// Open descriptors of this process (the one that lists them counted).
inline int fd_count() { return dir_entry_count("/proc/self/fd"); }

// The descriptor count once two reads 20 ms apart agree: a thread that has just
// started may still hold a descriptor it opens for a moment (its name file).
inline int fd_count_steady() {
    int n = fd_count();
    for (int i = 0; i < 500; i++) {
        usleep(20000);
        const int m = fd_count();
        if (m == n) break;
        n = m;
    }
    return n;
}

// The descriptor count once it has settled at `want`, or what it is after 10 s:
// a connection thread that missed its stop wait closes its socket a little later
// on a loaded machine.
inline int fd_count_settled(int want) {
    int n = fd_count();
    for (int i = 0; i < 1000 && n != want; i++) {
        usleep(10000);
        n = fd_count();
    }
    return n;
}

// The scripted proxy peer (proxy_peer.py): its port and the requests it
// recorded.
class ScriptPeer {
public:
    explicit ScriptPeer(const std::vector<std::string>& args) : proc_(argv(args)) {
        const std::string& out = proc_.read_until("\n", 5000);
        if (out.rfind("port ", 0) == 0) port_ = atoi(out.c_str() + 5);
    }
    int port() const { return port_; }
    // The n-th recorded request as bytes (waits up to ms for it), or "".
    std::string request(size_t n, int ms = 3000) {
        for (int waited = 0;; waited += 100) {
            std::vector<std::string> reqs;
            const std::string& out = proc_.output();
            for (size_t p = 0; (p = out.find("req ", p)) != std::string::npos;) {
                const size_t e = out.find('\n', p);
                if (e == std::string::npos) break;
                reqs.push_back(unhex(out.substr(p + 4, e - p - 4)));
                p = e;
            }
            if (reqs.size() > n) return reqs[n];
            if (waited >= ms) return "";
            proc_.read_until("\x01", 100);  // reads whatever comes within 100 ms
        }
    }

private:
    static std::vector<std::string> argv(const std::vector<std::string>& args) {
        std::vector<std::string> v = {"/usr/bin/python3", NET_TEST_DIR "/proxy_peer.py"};
        v.insert(v.end(), args.begin(), args.end());
        return v;
    }
    static std::string unhex(const std::string& h) {
        std::string out;
        for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
        return out;
    }
    PeerProcess proc_;
    int port_ = 0;
};

// A line echo server: a listener set on the listen thread hands each
// connection to a context pool whose threads echo every line.
class LineEcho {
public:
    explicit LineEcho(const char* addrs = "127.0.0.1;::1") {
        sock_ctx_conf_t pc;
        pc.name = "echo_cli";
        pc.item_size = sizeof(sock_ctx_t);
        pc.thread_proc = serve;
        pool_ = sock_tcp_ctx_init(&pc);
        sock_server_conf_t c;
        c.name = "echo";
        c.accept_proc = accept;
        c.arg = pool_;
        set_ = sock_tcp_server_bind(addrs, 0, &c);
        port_ = static_cast<int>(c.port);
    }
    ~LineEcho() {
        sock_server_close(set_);
        sock_tcp_ctx_exit(pool_);
    }
    LineEcho(const LineEcho&) = delete;
    LineEcho& operator=(const LineEcho&) = delete;
    int port() const { return port_; }
    sock_ctx_pool_t* pool() const { return pool_; }
    bool ok() const { return set_ && pool_; }

private:
    static int accept(os_socket_t s, const os_ipaddr_t*, void* arg) {
        if (sock_tcp_ctx_open(static_cast<sock_ctx_pool_t*>(arg), s)) return 0;
        sock_tcp_close(s);
        return -1;
    }
    static int serve(void* arg) {
        auto* ctx = static_cast<sock_ctx_t*>(arg);
        ctx->nc.read_timeout = 200;
        std::string line;
        for (;;) {
            char c;
            const int r = net_read(&ctx->nc, &c, 1);
            if (r < 0 || (r == 0 && ctx->nc.peer_closed)) break;
            if (r == 0) continue;
            line.push_back(c);
            if (c == '\n') {
                if (net_write(&ctx->nc, line.data(), static_cast<int>(line.size())) != static_cast<int>(line.size())) break;
                line.clear();
            }
        }
        sock_tcp_ctx_close(ctx->pool, ctx);
        return 0;
    }
    sock_ctx_pool_t* pool_ = nullptr;
    sock_server_t* set_ = nullptr;
    int port_ = 0;
};

// Sends a line through the handle and reads the echo; the echo, or "".
inline std::string echo_line(net_ctx_t* nc, const std::string& line) {
    if (net_write(nc, line.data(), static_cast<int>(line.size())) != static_cast<int>(line.size())) return "";
    std::string back(line.size(), '\0');
    const int r = net_read(nc, back.data(), static_cast<int>(back.size()));
    back.resize(r > 0 ? static_cast<size_t>(r) : 0);
    return back;
}

}  // namespace net_test
