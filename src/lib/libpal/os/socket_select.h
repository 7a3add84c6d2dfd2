// Readiness wait on one socket, on which every time-out of the network layer
// rests.
#pragma once

#include "libpal/os/posix/os_socket.h"

enum : unsigned {
    OS_SOCKET_WAIT_READ = 0x1,
    OS_SOCKET_WAIT_WRITE = 0x2,
};

// Waits until the socket is readable (flags 0x1) and/or writable (0x2), at
// most ms milliseconds (0 polls, negative waits without limit). Result: the
// ready bits (0x1 readable, 0x2 writable); 0 when the time ran out or the wait
// was interrupted; -1 on failure, the cause in errno. A connection refused
// while connecting gives -1 with errno ECONNREFUSED.
int os_socket_wait_impl(os_socket_t sock, unsigned flags, int ms);
