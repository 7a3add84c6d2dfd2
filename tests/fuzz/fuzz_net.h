// A net handle whose peer has already sent the input and closed its sending
// side: reads give the input, then the peer's close. The handle's writes
// land in the peer's receive buffer, which is dropped unless a caller takes
// it (written). The handle is closed with the peer unless a caller that
// closes it itself takes it (hand_over).
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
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
    // Drops what the handle wrote so far (replies), so that a long dialogue
    // never fills the peer's receive buffer.
    void drain() { written(); }
    // The handle for a caller that closes it (also when it fails).
    const net_ctx_t* hand_over() {
        fd_[0] = -1;
        return &nc_;
    }

private:
    int fd_[2] = {-1, -1};
    net_ctx_t nc_{};
};

// A connection whose server end a listener's accept procedure (or a session)
// takes and whose client end the target drives as it goes: it sends a
// request, reads the reply, then decides what to send next.
class FuzzLink {
public:
    FuzzLink() {
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd_) != 0) abort();
        const int buf = 1 << 18;
        for (int fd : fd_) {
            setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
        }
    }
    ~FuzzLink() {
        if (fd_[0] >= 0) close(fd_[0]);
        close(fd_[1]);
    }
    FuzzLink(const FuzzLink&) = delete;
    FuzzLink& operator=(const FuzzLink&) = delete;

    // The server end as a socket handle (the descriptor plus one); whoever
    // takes it closes it.
    os_socket_t take_server_end() {
        const int fd = fd_[0];
        fd_[0] = -1;
        return fd + 1;
    }
    // Sends all bytes; false once the server end is closed.
    bool send(const void* data, size_t len) {
        const auto* p = static_cast<const uint8_t*>(data);
        for (size_t done = 0; done < len;) {
            const ssize_t n = ::send(fd_[1], p + done, len - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    // The client sends nothing more (the server reads the end).
    void end_sending() { shutdown(fd_[1], SHUT_WR); }
    // Reads len bytes, waiting at most timeout_ms for each: len, fewer when
    // the server end closed first, -1 when nothing came in time.
    long read(void* buf, size_t len, int timeout_ms) {
        auto* p = static_cast<uint8_t*>(buf);
        size_t got = 0;
        while (got < len) {
            pollfd pfd = {fd_[1], POLLIN, 0};
            const int w = poll(&pfd, 1, timeout_ms);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return -1;
            const ssize_t n = ::recv(fd_[1], p + got, len - got, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;  // closed (a reset counts as a close)
            got += static_cast<size_t>(n);
        }
        return static_cast<long>(got);
    }

private:
    int fd_[2] = {-1, -1};
};
