// A UDP socket connected to one destination.
#define LOG_TAG "pal"

#include "libpal/network/os_udp.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "liblog/liblog.h"

// Only a resolver failure is logged; when socket or connect fails, the handle simply stays 0.
int os_udp_open(const char* host, int port) {
    char service[16];
    snprintf(service, sizeof service, "%d", port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    const int rc = getaddrinfo(host, service, &hints, &res);
    if (rc != 0 || !res) {
        // The error text is the resolver's own (errno tells only for EAI_SYSTEM).
        const char* why = rc == EAI_SYSTEM ? strerror(errno) : rc ? gai_strerror(rc) : "no address";
        log_verb("failed to resolve name %s port %s error: %s\n", host ? host : "(null)", service, why);
        return 0;
    }
    int handle = 0;
    const int fd = socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol);
    if (fd >= 0) {
        // On a datagram socket connect sends nothing: it fixes the destination, so send needs no
        // address, and success does not show that a peer is listening.
        if (connect(fd, res->ai_addr, res->ai_addrlen) == 0)
            handle = fd + 1;
        else
            close(fd);
    }
    freeaddrinfo(res);
    return handle;
}

int os_udp_send(int udp, const void* data, size_t len) {
    // Null data with length 0 passes this test and goes out as an empty datagram.
    if (udp <= 0 || (!data && len)) {
        errno = EBADF;
        return -1;
    }
    // A refusal reported by the peer's host for an earlier datagram can surface here as the error
    // of a later send.
    const ssize_t r = send(udp - 1, data, len, MSG_NOSIGNAL);
    return r < 0 ? -1 : static_cast<int>(r);
}

int os_udp_close(int udp) {
    if (udp <= 0) {
        errno = EBADF;
        return -1;
    }
    return close(udp - 1);
}
