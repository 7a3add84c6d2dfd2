// Conversion between os_ipaddr_t and the system's socket addresses.
//
// The IPv6 scope identifier is carried only for link-local unicast (fe80::/10)
// and link-local multicast addresses; for all others it is 0.
#pragma once

#include <sys/socket.h>

#include "libpal/network/os_ipaddr.h"

// Size of the buffer that os_sockaddr_load fills: large enough for every
// family (a struct sockaddr_storage).
#define OS_SOCKADDR_MAXN 128

// Reads a system address into ipaddr (emptied first): returns the length of
// the system address read (16 IPv4, 28 IPv6, 110 local) or 0. A family that
// no socket can have is fatal.
int os_sockaddr_save(os_ipaddr_t* ipaddr, const struct sockaddr* saddr);
// Fills the OS_SOCKADDR_MAXN-byte buffer saddr (zeroed first) from ipaddr and
// returns the length to pass to the system (16, 28, 110; for an abstract
// local name the length that covers the name exactly) or 0. A family other
// than 1, 2 and 3 is fatal.
int os_sockaddr_load(struct sockaddr* saddr, const os_ipaddr_t* ipaddr);
