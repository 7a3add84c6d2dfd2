// A scripted server on loopback for targets whose code under test connects
// by itself (a URL names the server): a listener on an ephemeral port of
// 127.0.0.1, made once per process, and per input a list of byte streams,
// one for each connection in the order they come (connections past the
// list get none). Each connection is sent its stream whatever the client
// sends, then the server ends its sending side and reads (and drops) what
// the client sends until the client closes or the input's run ends. No
// wait is unbounded; the connections run side by side.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

// A non-blocking listener on an ephemeral port of 127.0.0.1; its port in
// *port. Aborts when the machine gives none.
inline int fuzz_loopback_listener(int* port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0)
        abort();
    *port = ntohs(a.sin_port);
    return fd;
}

// The byte streams of data[0, size), separated by the line "@@next@@":
// one per connection of a FuzzLoopback.
inline std::vector<std::string> fuzz_split_streams(const uint8_t* data, size_t size) {
    static constexpr char kNext[] = "@@next@@\n";
    std::vector<std::string> out;
    const std::string all(reinterpret_cast<const char*>(data), size);
    size_t at = 0;
    for (size_t next; (next = all.find(kNext, at)) != std::string::npos; at = next + sizeof kNext - 1)
        out.push_back(all.substr(at, next - at));
    out.push_back(all.substr(at));
    return out;
}

class FuzzLoopback {
public:
    FuzzLoopback() { listener_ = fuzz_loopback_listener(&port_); }
    FuzzLoopback(const FuzzLoopback&) = delete;
    FuzzLoopback& operator=(const FuzzLoopback&) = delete;

    int port() const { return port_; }

    // Serves the streams to the connections that come until finish().
    void serve(std::vector<std::string> streams) {
        if (pipe2(stop_, O_CLOEXEC | O_NONBLOCK) != 0) abort();
        streams_ = std::move(streams);
        accepted_ = 0;
        thread_ = std::thread([this] { run(); });
    }

    // Ends the connections (the client has closed its side or given up),
    // and drops connections left waiting, so that none reaches the next
    // input. The number of connections the client made.
    int finish() {
        if (write(stop_[1], "x", 1) != 1) abort();
        thread_.join();
        close(stop_[0]);
        close(stop_[1]);
        for (int fd; (fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
            close(fd);
            ++accepted_;
        }
        return accepted_;
    }

private:
    struct conn {
        int fd;
        size_t stream;  // index into streams_, or streams_.size() for none
        size_t sent;
    };

    size_t left(const conn& c) const { return c.stream < streams_.size() ? streams_[c.stream].size() - c.sent : 0; }

    void take_connection(std::vector<conn>* conns) {
        const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        conn c{fd, static_cast<size_t>(accepted_), 0};
        ++accepted_;
        if (c.stream > streams_.size()) c.stream = streams_.size();
        if (left(c) == 0) shutdown(fd, SHUT_WR);
        conns->push_back(c);
    }

    // Sends more of c's stream and drops what came in: false once the
    // client has closed.
    bool pump(conn* c, short revents) {
        if ((revents & POLLOUT) && left(*c) > 0) {
            const std::string& s = streams_[c->stream];
            const ssize_t n = send(c->fd, s.data() + c->sent, s.size() - c->sent, MSG_NOSIGNAL);
            if (n > 0) c->sent += static_cast<size_t>(n);
            if (n < 0 && errno != EAGAIN && errno != EINTR) c->sent = s.size();  // the client is gone
            if (left(*c) == 0) shutdown(c->fd, SHUT_WR);
        }
        if (revents & (POLLIN | POLLHUP | POLLERR)) {
            char sink[65536];
            const ssize_t n = recv(c->fd, sink, sizeof sink, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return false;
        }
        return true;
    }

    void run() {
        std::vector<conn> conns;
        std::vector<pollfd> p;
        for (;;) {
            p.assign({{stop_[0], POLLIN, 0}, {listener_, POLLIN, 0}});
            for (const conn& c : conns)
                p.push_back({c.fd, static_cast<short>(POLLIN | (left(c) > 0 ? POLLOUT : 0)), 0});
            const int r = poll(p.data(), p.size(), 30000);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0 || p[0].revents) break;
            for (size_t i = conns.size(); i-- > 0;)
                if (p[i + 2].revents && !pump(&conns[i], p[i + 2].revents)) {
                    close(conns[i].fd);
                    conns.erase(conns.begin() + static_cast<long>(i));
                }
            if (p[1].revents) take_connection(&conns);
        }
        for (const conn& c : conns) close(c.fd);
    }

    int listener_ = -1;
    int port_ = 0;
    int stop_[2] = {-1, -1};
    std::vector<std::string> streams_;
    int accepted_ = 0;
    std::thread thread_;
};
