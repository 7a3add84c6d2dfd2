// Test helpers for sockets: a closing guard for socket handles and an
// address from its text.
#pragma once

#include <gtest/gtest.h>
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

}  // namespace socket_test
