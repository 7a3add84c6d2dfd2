// A scripted server on loopback for targets whose code under test connects
// by itself (a URL names the server): a listener on an ephemeral port of
// 127.0.0.1, made once per process, and per input one connection that gets
// a fixed stream of bytes whatever it sends. The server sends the stream,
// then ends its sending side, and reads (and drops) what the client sends
// until the client closes or the input's run ends; no wait is unbounded.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>

class FuzzLoopback {
public:
    FuzzLoopback() {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            listen(listener_, 16) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &n) != 0)
            abort();
        port_ = ntohs(a.sin_port);
    }
    FuzzLoopback(const FuzzLoopback&) = delete;
    FuzzLoopback& operator=(const FuzzLoopback&) = delete;

    int port() const { return port_; }

    // Serves stream to the next connection (at most one) until finish().
    void serve(std::string stream) {
        if (pipe2(stop_, O_CLOEXEC | O_NONBLOCK) != 0) abort();
        stream_ = std::move(stream);
        connections_ = 0;
        thread_ = std::thread([this] { run(); });
    }

    // Ends the connection (the client has closed its side or given up),
    // and drops connections nobody was meant to make, so that none reaches
    // the next input. The connections the client made during the run.
    int finish() {
        if (write(stop_[1], "x", 1) != 1) abort();
        thread_.join();
        close(stop_[0]);
        close(stop_[1]);
        for (int fd; (fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
            close(fd);
            ++connections_;
        }
        return connections_;
    }

private:
    // A wait on fd and the stop pipe: true when fd is ready for events.
    bool wait(int fd, short events) {
        pollfd p[2] = {{fd, events, 0}, {stop_[0], POLLIN, 0}};
        for (;;) {
            const int r = poll(p, 2, 30000);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0 || p[1].revents) return false;
            return true;
        }
    }

    void run() {
        if (!wait(listener_, POLLIN)) return;
        const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        ++connections_;
        size_t sent = 0;
        bool open_in = true;
        char sink[65536];
        if (stream_.empty()) shutdown(fd, SHUT_WR);
        while (open_in) {
            const bool out = sent < stream_.size();
            pollfd p[2] = {{fd, static_cast<short>(POLLIN | (out ? POLLOUT : 0)), 0}, {stop_[0], POLLIN, 0}};
            const int r = poll(p, 2, 30000);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0 || p[1].revents) break;
            if (p[0].revents & POLLOUT) {
                const ssize_t n = send(fd, stream_.data() + sent, stream_.size() - sent, MSG_NOSIGNAL);
                if (n > 0) sent += static_cast<size_t>(n);
                if (n < 0 && errno != EAGAIN && errno != EINTR) sent = stream_.size();  // the client is gone
                if (sent == stream_.size()) shutdown(fd, SHUT_WR);
            }
            if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
                const ssize_t n = recv(fd, sink, sizeof sink, 0);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) open_in = false;
            }
        }
        close(fd);
    }

    int listener_ = -1;
    int port_ = 0;
    int stop_[2] = {-1, -1};
    std::string stream_;
    int connections_ = 0;
    std::thread thread_;
};
