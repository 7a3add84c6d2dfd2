// Host identity (a number taken from the machine's network hardware
// addresses, which becomes the host identifier of the application descriptor)
// and transfers that move a whole buffer over a socket.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/os/posix/os_socket.h"
#include "libpal/os/socket_select.h"

// The hardware addresses of the network interfaces as 48-bit numbers
// (os_mac_list_sys): order 1 ascending, 2 descending, any other value the
// listed order; the first one, or 0 when there is none.
uint64_t os_host_id_get(int order);
uint64_t os_host_id();       // os_host_id_get(0)
uint64_t os_host_id_asc();   // the smallest address
uint64_t os_host_id_desc();  // the largest address
// os_host_id as lowercase hex ("%llx") in a 256-byte buffer of the calling
// thread.
const char* os_host_id_cstr();
// 32 lowercase hex digits: the MD5 of text, a TAB and the MD5 hex of
// os_host_id_cstr, in a buffer of the calling thread. Empty when memory runs
// out.
const char* os_host_digest(const char* text);
// The first interface address that is IPv4 and not "127.0.0.1", as text;
// 0 or -1.
int os_get_active_ip(char* out, size_t size);

// Waits until sock is readable (mode OS_SOCKET_WAIT_READ) or writable
// (OS_SOCKET_WAIT_WRITE), at most timeout_ms (negative: no limit): above 0
// ready, 0 time-out, below 0 error.
int os_socket_wait(os_socket_t sock, unsigned mode, int timeout_ms);
// Receives / sends until all n bytes moved. Each wait for the peer (time
// without progress) lasts at most timeout_ms (negative: no limit). Result:
// 1 when all n bytes moved; -40 (timeout) when the peer stayed silent for
// timeout_ms; 0 on failure or when the peer closed. Test for == 1.
int os_socket_recv_all(os_socket_t sock, void* buf, size_t n, int timeout_ms);
int os_socket_send_all(os_socket_t sock, const void* data, size_t n, int timeout_ms);
