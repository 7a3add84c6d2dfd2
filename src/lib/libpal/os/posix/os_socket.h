// Thin wrapper over BSD sockets. Sockets are handles (descriptor plus one,
// 0 = none), created close-on-exec and non-blocking; every transfer has
// three outcomes: a count of bytes moved, 0 when nothing can move now (or
// the peer closed, for a receive), -1 on failure with the cause in errno
// (convert it with os_verr_get). No function keeps state or takes a lock.
//
// Refused calls (a zero handle, a null buffer ...) log a failed check and
// give the failure value.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "libpal/network/os_ipaddr.h"

// Socket handle: the descriptor plus one; 0 means no socket.
typedef intptr_t os_socket_t;

// The descriptor of a handle (-1 for none), for a caller that waits on it
// beside other descriptors.
int os_socket_get_fd(os_socket_t sock);

// Kind codes: the socket type in the high part, the protocol in the low byte.
enum : int {
    OS_SOCKET_TYPE_STREAM = 0x100,
    OS_SOCKET_TYPE_DGRAM = 0x200,
    OS_SOCKET_TYPE_RAW = 0x300,
    OS_SOCKET_PROTO_TCP = 1,
    OS_SOCKET_PROTO_UDP = 2,
    OS_SOCKET_PROTO_ICMP = 3,
    OS_SOCKET_TCP = 0x101,
    OS_SOCKET_UDP = 0x202,
};

// Families: the numbers of os_ipaddr_t.
enum : int {
    OS_SOCKET_AF_INET = 1,
    OS_SOCKET_AF_INET6 = 2,
    OS_SOCKET_AF_UNIX = 3,
};

// Control codes of os_socket_ctrl; the comment names the variadic argument.
enum : unsigned long {
    OS_SOCKET_CTRL_SET_BLOCK = 0,           // int: non-zero blocking, 0 non-blocking
    OS_SOCKET_CTRL_GET_BLOCK = 1,           // uint8_t*: 1 when blocking
    OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE = 2,  // int bytes
    OS_SOCKET_CTRL_GET_RECV_BUFF_SIZE = 3,  // int*
    OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE = 4,  // int bytes
    OS_SOCKET_CTRL_GET_SEND_BUFF_SIZE = 5,  // int*
    OS_SOCKET_CTRL_SET_TCP_NODELAY = 6,     // int 0 or 1
    OS_SOCKET_CTRL_GET_TCP_NODELAY = 7,     // uint8_t*
    OS_SOCKET_CTRL_SET_KEEPINTVL = 8,       // int seconds
    OS_SOCKET_CTRL_SET_KEEPALIVE = 9,       // int 0 or 1
    OS_SOCKET_CTRL_SET_OPTION_4000 = 10,    // int; no such option on Linux: always 0
    OS_SOCKET_CTRL_SET_KEEPIDLE = 11,       // int seconds
    OS_SOCKET_CTRL_SET_KEEPCNT = 12,        // int count
    OS_SOCKET_CTRL_ADD_MEMBERSHIP = 13,     // const char* IPv4 group address
};

// Start of the socket layer: SIGPIPE is ignored, so that writing to a closed
// connection fails with EPIPE. Returns 1.
int os_socket_init_env();

// A new non-blocking socket of the kind (0x101 TCP, 0x202 UDP, 0x3xx raw)
// and family (1 IPv4, 2 IPv6, 3 local), or 0.
os_socket_t os_socket_init(int kind, int family);
// A connected local pair of the kind's type, both ends non-blocking; 1 or 0.
int os_socket_pair(int kind, os_socket_t pair[2]);
// 1 or 0; one variadic argument whose type the code sets.
int os_socket_ctrl(os_socket_t sock, unsigned long code, ...);

// 1 connected, 0 under way (wait for writability and call again), -1 failed.
int os_socket_connect(os_socket_t sock, const os_ipaddr_t* addr);
// SO_REUSEADDR and SO_REUSEPORT to 1; failures are logged at debug level.
void os_socket_reuse_addr_port(os_socket_t sock);
// SO_REUSEADDR alone; a failure is logged at debug level.
void os_socket_reuse_addr(os_socket_t sock);
// 1 or 0; an IPv6 address makes the socket IPv6-only first.
int os_socket_bind(os_socket_t sock, const os_ipaddr_t* addr);
int os_socket_listen(os_socket_t sock, int backlog);
// The new connection (non-blocking, close-on-exec, TCP_NODELAY) or 0, also
// when nothing is waiting; the peer's address into peer when not NULL.
os_socket_t os_socket_accept(os_socket_t sock, os_ipaddr_t* peer);
// 1 and the socket's own / its peer's address; 0 when the call fails.
int os_socket_local(os_socket_t sock, os_ipaddr_t* addr);
int os_socket_peer(os_socket_t sock, os_ipaddr_t* addr);
// Shuts down: how 0 receiving, 1 sending, anything else both. 1 or 0.
int os_socket_kill(os_socket_t sock, unsigned how);
// Closes the socket; 1 or 0.
int os_socket_exit(os_socket_t sock);
// Waits at most ms for the connection to end, not for data: the peer closes
// it (or its sending half) or this process shuts it down (os_socket_kill).
// 1 when it ended, 0 when the time passed, -1 when the socket cannot be
// polled.
int os_socket_wait_hangup(os_socket_t sock, int ms);

// One receive / send with flags 0: bytes moved; 0 when nothing can move now
// (or the peer closed, for a receive) or len is 0; -1 on failure (errno).
int os_socket_recv(os_socket_t sock, void* data, size_t len);
int os_socket_send(os_socket_t sock, const void* data, size_t len);
// One datagram, the sender into from when not NULL / to the address.
int os_socket_urecv(os_socket_t sock, os_ipaddr_t* from, void* data, size_t len);
int os_socket_usend(os_socket_t sock, const os_ipaddr_t* to, const void* data, size_t len);
// Vectored forms over count scatter/gather elements.
int os_socket_recvv(os_socket_t sock, const struct iovec* list, int count);
int os_socket_sendv(os_socket_t sock, const struct iovec* list, int count);
int os_socket_urecvv(os_socket_t sock, os_ipaddr_t* from, const struct iovec* list, int count);
int os_socket_usendv(os_socket_t sock, const os_ipaddr_t* to, const struct iovec* list, int count);
