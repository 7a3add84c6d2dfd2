// Hardware (MAC) addresses of the network interfaces as numbers: the bytes
// read as one big-endian unsigned 64-bit number (00:11:22:33:44:55 is
// 0x001122334455). Numbers of 0xFFFFFF or less (all-zero addresses and the
// like) never enter a list.
#pragma once

#include <cstdint>

#include "libpal/basic/pl_array.h"

// The big-endian number of n bytes; n outside 6-8 gives 0.
uint64_t os_mac_to_u64(const void* bytes, unsigned n);
// Reads "%02x:%02x:%02x:%02x:%02x:%02x" into out; bytes not matched stay 0.
void os_mac_parse(const char* text, unsigned char out[6]);
// For each entry of "/sys/class/net" (under the system root of
// os_sys_root.h) in directory order whose "address" file can be read, the
// number of its address; a new list (capacity 8) that the caller frees, or
// NULL when the directory cannot be listed.
pl_u64_array_t* os_mac_list_sys();
// The same kind of list from the kernel's interface table (SIOCGIFCONF, at
// most 16 records; only interfaces with an IPv4 address are listed), walked
// from the last record to the first: interfaces that are down or whose
// address or hardware address cannot be read are skipped. Every step is
// logged at verb level. NULL when the table cannot be read or is empty.
pl_u64_array_t* os_mac_get_all2();
