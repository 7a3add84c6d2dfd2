// A net handle whose peer has already sent the input and closed its sending
// side: reads give the input, then the peer's close. The handle's writes
// land in the peer's receive buffer, which is dropped unless a caller takes
// it (written). The handle is closed with the peer unless a caller that
// closes it itself takes it (hand_over).
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "libnet/libnet.h"
#include "libpal/os/posix/os_socket.h"

class FuzzPeer {
public:
    // Inputs of up to max_input bytes fit the socket buffers.
    static constexpr size_t max_input = 100000;

    FuzzPeer(const uint8_t* data, size_t size, int read_timeout_ms) {
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd_) != 0) abort();
        const int buf = 1 << 18;
        setsockopt(fd_[1], SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
        setsockopt(fd_[0], SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
        setsockopt(fd_[1], SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
        for (size_t done = 0; done < size;) {
            const ssize_t n = write(fd_[1], data + done, size - done);
            if (n <= 0) abort();
            done += static_cast<size_t>(n);
        }
        shutdown(fd_[1], SHUT_WR);
        nc_.type = NET_TCP_TYPE;
        nc_.sock = fd_[0] + 1;  // a socket handle is the descriptor plus one
        nc_.read_timeout = read_timeout_ms;
    }
    ~FuzzPeer() {
        if (fd_[0] >= 0) close(fd_[0]);
        close(fd_[1]);
    }
    FuzzPeer(const FuzzPeer&) = delete;
    FuzzPeer& operator=(const FuzzPeer&) = delete;

    net_ctx_t* nc() { return &nc_; }
    // What the handle has written so far and the peer has not taken yet.
    std::string written() {
        std::string out;
        char buf[4096];
        for (ssize_t n; (n = recv(fd_[1], buf, sizeof buf, MSG_DONTWAIT)) > 0;) out.append(buf, static_cast<size_t>(n));
        return out;
    }
    // The handle for a caller that closes it (also when it fails).
    const net_ctx_t* hand_over() {
        fd_[0] = -1;
        return &nc_;
    }

private:
    int fd_[2] = {-1, -1};
    net_ctx_t nc_{};
};
