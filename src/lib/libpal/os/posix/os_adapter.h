// Network adapters: the machine's usable IPv4 address.
#pragma once

#include <cstddef>

// The first interface address, in the order the system lists them, that is
// a dotted IPv4 address other than "127.0.0.1", into out (emptied first).
// 0, or -1 when there is none or the addresses cannot be listed (logged
// "getifaddrs error: ").
int os_adapter_get_active_ip(char* out, size_t size);
