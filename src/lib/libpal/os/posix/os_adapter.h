// Network adapters: the machine's usable IPv4 address and a listing of its
// interface addresses.
#pragma once

#include <cstddef>

// The first interface address, in the order the system lists them, that is
// a dotted IPv4 address other than "127.0.0.1", into out (emptied first).
// An address that cannot be made numeric logs "getnameinfo() failed: %s" at
// err level and is passed over. 0, or -1 when there is none, it does not
// fit out, or the addresses cannot be listed (logged "getifaddrs error: ").
int os_adapter_get_active_ip(char* out, size_t size);

// Calls fn(arg, family, addr) for every IPv4 (AF_INET, 4 bytes) and IPv6
// (AF_INET6, 16 bytes) interface address, loopback included, in the order
// the system lists them. 0, or -1 after logging "getifaddrs error: ".
int os_adapter_walk_addrs(void (*fn)(void* arg, int family, const void* addr), void* arg);

// Prints to standard output one line "%-8s %s (%d)\n" per interface address
// entry (name, family "AF_PACKET", "AF_INET", "AF_INET6" or "???", family
// number), followed for IPv4 and IPv6 entries by "\t\taddress: <%s>\n" with
// the numeric address. 0, or -1 after logging "getifaddrs error: ".
int os_adapter_show();
