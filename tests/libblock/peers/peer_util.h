// Helpers of the suites that start real peers once (servers on loopback,
// image tools): free ports, waiting for a listener, device reads compared
// with the source bytes (text_oracle.h gives the files, tools and bytes).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "libblock/block.h"
#include "libblock/c_seek.h"
#include "libpal/basic/pl_err.h"
#include "libpal/basic/verr.h"
#include "support/free_port.h"

// A port of 127.0.0.1 that nothing listens on right now.
inline int free_port() { return kx_test::free_port(SOCK_STREAM); }

// True once a connection to 127.0.0.1:port is accepted, within ms.
inline bool wait_port(int port, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool up = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(s);
        if (up) return true;
        poll(nullptr, 0, 20);  // the listener is not there yet: try again shortly
    }
    return false;
}

// Reads len bytes at off through the layer; the bytes, or "<error: ...>".
inline std::string dev_read(bd_dev* dev, uint64_t off, uint32_t len) {
    std::string buf(len, '\0');
    const int n = bd_pread(dev, buf.data(), len, off);
    if (n < 0) return "<error: " + std::string(bd_errstr(dev)) + ">";
    buf.resize(static_cast<size_t>(n));
    return buf;
}

// A caller's budget: what the devices charge, refused past max.
struct Budget {
    uint64_t max = UINT64_MAX;
    uint64_t held = 0;
    static int take(void* arg, uint64_t n, pl_err_t* errp) {
        auto* b = static_cast<Budget*>(arg);
        if (n > b->max - b->held) {
            PL_ERR_SET(errp, VERR_NO_MEMORY, "over budget");
            return -1;
        }
        b->held += n;
        return 0;
    }
    static void give(void* arg, uint64_t n) { static_cast<Budget*>(arg)->held -= n; }
};
