// Test helpers for sockets: a closing guard for socket handles, an
// address from its text and a connection over loopback.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "libpal/os/posix/os_socket.h"

namespace socket_test {

// A closing guard for handles made in a test.
struct Sock {
    os_socket_t h = 0;
    Sock() = default;
    explicit Sock(os_socket_t s) : h(s) {}
    ~Sock() {
        if (h) close(static_cast<int>(h - 1));
    }
    Sock(const Sock&) = delete;
    Sock& operator=(const Sock&) = delete;
    os_socket_t release() {
        const os_socket_t s = h;
        h = 0;
        return s;
    }
};

inline os_ipaddr_t addr_of(const char* text, uint16_t port) {
    os_ipaddr_t a;
    os_ipaddr_clear(&a);
    EXPECT_TRUE(os_ipaddr_set(&a, text, port, 0)) << text;
    return a;
}

// A TCP connection of this process over 127.0.0.1: the accepted end into
// server and the connecting end into client; false (both empty) when one
// of the calls failed.
inline bool loopback_pair(Sock* server, Sock* client) {
    const auto handle = [](int fd) { return fd < 0 ? os_socket_t{0} : static_cast<os_socket_t>(fd) + 1; };
    Sock listener(handle(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    const int l = static_cast<int>(listener.h) - 1;
    if (!listener.h || bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, 1) != 0 ||
        getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return false;
    Sock c(handle(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)));
    if (!c.h || connect(static_cast<int>(c.h) - 1, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    Sock s(handle(accept4(l, nullptr, nullptr, SOCK_CLOEXEC)));
    if (!s.h) return false;
    server->h = s.release();
    client->h = c.release();
    return true;
}

}  // namespace socket_test
