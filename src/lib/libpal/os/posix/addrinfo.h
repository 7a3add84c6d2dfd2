// Forward and reverse name resolution through the system's resolver. Both may
// block for as long as the resolver takes; failures are silent (the callers
// report them with the name).
#pragma once

#include "libpal/network/os_ipaddr.h"

// Resolves a host name or address text into addr, replacing the whole record:
// the family of addr (1 IPv4, 2 IPv6, else any) narrows the search, and its
// port, when not 0, is kept. 1 when addr was filled, else 0.
int os_addrinfo_addr(const char* name, os_ipaddr_t* addr);
// The host name of addr (a name is required; a numeric answer is refused)
// into name; name, or NULL.
char* os_addrinfo_name(const os_ipaddr_t* addr, char* name, int maxn);
