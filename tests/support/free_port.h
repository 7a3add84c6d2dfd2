// A loopback port where nothing listens, for a peer server a test starts.
// Ports the kernel hands out for bind(0) come from the ephemeral range,
// where an outgoing connection of a test running beside this one may take
// the port before the server binds it; so the port is drawn below that
// range when the range leaves room, and checked free on every address.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>

namespace kx_test {

// Whether type's port can be bound on the IPv4 wildcard (which clashes with
// any socket of that port).
inline bool port_bindable(int type, int port) {
    const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// A free port of the socket type (SOCK_STREAM or SOCK_DGRAM); -1 if none.
inline int free_port(int type = SOCK_STREAM) {
    int low = 0;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
    if (low > 11000) {
        std::random_device rd;
        std::uniform_int_distribution<int> pick(10000, low - 1);
        for (int i = 0; i < 200; ++i) {
            const int port = pick(rd);
            if (port_bindable(type, port)) return port;
        }
    }
    const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    if (fd >= 0) close(fd);
    return port;
}

}  // namespace kx_test
