// The smallest socket interface: a UDP socket connected to one destination,
// through which datagrams are sent. A handle is the descriptor plus one, so
// that 0 means no socket. A handle may be used by one thread at a time.
#pragma once

#include <cstddef>

// A handle connected to host (name or address text, any family) and port,
// through the first resolver result; 0 on failure.
int os_udp_open(const char* host, int port);
// Sends one datagram; the bytes sent, or -1 (the handle stays usable).
int os_udp_send(int udp, const void* data, size_t len);
// Closes the socket; the system's result (0, or -1 with errno).
int os_udp_close(int udp);
