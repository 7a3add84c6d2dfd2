// The owner of a TCP socket of this machine, found by its four-tuple
// through the kernel's socket diagnostics (NETLINK_SOCK_DIAG, one inet_diag
// request for the exact socket, IPv4 or IPv6): the user id that created
// the socket. The servers use it to tell which local account is at the
// other end of a connection, over loopback or over any other address of
// this host.
//
// Only a connected socket that a process still holds counts: a peer that
// has closed (its socket orphaned, in TIME-WAIT or gone), a socket still
// connecting, a kernel without the diagnostics module, a refused netlink
// socket or no answer within a second make the lookup fail, and callers
// refuse on a failure.
//
// Connections this process makes on another's behalf: a socket of ours
// marked with a token (os_sock_own_mark, before it connects) is known by
// its inode, which the same lookup reports for the other end of a
// connection we accepted (os_tcp_peer_account's token). So a listener of
// this process tells a connection its own client makes for one of its
// sessions (a remote disk that leads back here) from one the account the
// process runs as makes itself; the kernel vouches for the socket, and no
// other process can hold one of ours.
#pragma once

#include <cstdint>

#include "libpal/basic/pl_err.h"
#include "libpal/os/posix/os_socket.h"

// The owner of a lookup that failed.
#define OS_UID_UNKNOWN 0xFFFFFFFFu

// A lookup: the owner of the socket whose own address is local and whose
// peer is remote; 0 and *uid, or -1 with the reason in err.
typedef int (*os_tcp_owner_fn)(const os_ipaddr_t* local, const os_ipaddr_t* remote, uint32_t* uid,
                               pl_err_t* err);

// The kernel's lookup. Both addresses IPv4 or IPv4-mapped: an IPv4
// request, else IPv6. -1 with VERR_NOT_FOUND when no held socket has the
// tuple, VERR_TIMEOUT without an answer, VERR_INVALID_PARAMETER for
// addresses of different or non-IP families, the system's code when the
// netlink socket cannot be used.
int os_tcp_owner_uid(const os_ipaddr_t* local, const os_ipaddr_t* remote, uint32_t* uid, pl_err_t* err);
// The owner of the other end of a connected TCP socket of ours (the lookup
// with our peer as local and our own address as remote), through the
// lookup in use.
int os_tcp_peer_owner_uid(os_socket_t sock, uint32_t* uid, pl_err_t* err);
// 1 when the other end of the connection belongs to the super-user or to
// this process's effective user; 0 when it belongs to another user or its
// owner cannot be found, and for a socket of this process marked as made
// on another's behalf (os_sock_own_mark: err VERR_PERMISSION_DENIED, *uid
// the process's own). *uid receives the owner, OS_UID_UNKNOWN when it was
// not found (the reason in err: VERR_NET_RESET when the peer had already
// closed the connection).
int os_tcp_peer_is_own(os_socket_t sock, uint32_t* uid, pl_err_t* err);

// os_tcp_peer_is_own with its refusal logged: "<what>: peer [<ip>]
// uid=<uid> refused: only root and uid <ours> are served" ("only root is
// served" when ours is root) at warning level
// (uid=unknown and the reason when no owner was found; at debug level when
// the peer had already closed the connection, as a port probe does).
int os_tcp_peer_is_own_logged(os_socket_t sock, const char* what, const char* ip);

// The account at the other end of a connected TCP socket of ours whose
// peer has the address text ip: 1 when the peer is a socket of this host
// (of the network namespace the daemon runs in), whatever address of the
// host it uses, with its owner in *uid; 1 with OS_UID_UNKNOWN for a
// loopback peer whose owner cannot be found; 0 for a peer elsewhere (no
// socket of this host has the connection's four-tuple), *uid then
// OS_UID_UNKNOWN. A peer at a non-loopback address of this host whose
// socket is already gone is thus counted by its address, as a peer
// elsewhere is.
// token (may be NULL) receives the mark of the peer's socket when it is a
// socket of this process marked by os_sock_own_mark, else 0.
int os_tcp_peer_account(os_socket_t sock, const char* ip, uint32_t* uid, uint64_t* token = nullptr);

// Marks the socket fd (not yet connected) as made on behalf of token (not
// 0) until os_sock_own_forget: 0, or -1 when it cannot be told (fstat) or
// the mark cannot be kept.
int os_sock_own_mark(int fd, uint64_t token);
// Forgets the mark of the socket fd (none: nothing), before it is closed;
// os_socket_exit does so for every socket it closes.
void os_sock_own_forget(int fd);
// The token of the socket of this process with the inode ino; 0 when none
// is marked.
uint64_t os_sock_own_token(uint64_t ino);

// Bytes of a login id with its NUL.
#define OS_LOGIN_ID_SIZE 128
// The login id of a connection's peer, under which the failed-login table
// counts its logins (libpwd/ipcheck.h): its address text ip; for a peer on
// this host (os_tcp_peer_account) followed by the owner of the peer's
// socket, "<ip> uid=<uid>", or "<ip> uid=unknown" on loopback when the
// owner cannot be found. out holds OS_LOGIN_ID_SIZE bytes (a longer text
// is cut); returns out.
char* os_tcp_peer_login_id(os_socket_t sock, const char* ip, char* out, size_t size);

// Replaces the lookup for tests and benchmarks; NULL restores the kernel's.
void os_tcp_owner_set_lookup(os_tcp_owner_fn fn);
