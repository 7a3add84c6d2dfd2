// Around net handles: the stream kinds that are not sockets (the in-memory
// stream of URL net://mem and the standard streams), byte and line reads,
// formatted writes, the one-shot HTTP fetch of a whole file, the round-trip
// probe and the free-port finder.
//
// Line reads go one byte at a time through net_read. Their results: the
// text's length; 1 for an empty line (the text stays empty); 0 when nothing
// came (a time-out with nothing read; also a line of only "\r\n", whose
// carriage return is removed); -1 for a failed read and for a line that does
// not fit (the whole line is still consumed). A line ended by a time-out or
// by the peer's close is returned as it is; after a close the next read
// gives -1.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libnet/libnet.h"
#include "libpal/memory/mem_buf.h"

// The in-memory stream of a type-6 handle, owned by the handle. No lock:
// writer and reader are one thread or take turns.
struct net_mem_t {
    mem_buf_t buf;
    uint32_t pos;  // read position
};

// A new, empty stream, or NULL when memory runs out.
net_mem_t* net_mem_new();
// min(n, unread) bytes from the position; 0 when nothing is unread (never
// waits).
int net_mem_read(net_ctx_t* nc, void* buf, int n);
// Empties the stream first when something was read since the last write,
// then appends: n, or -1 when memory runs out.
int net_mem_write(net_ctx_t* nc, const void* buf, int n);
// Frees the stream of the handle; 0.
int net_mem_free(net_ctx_t* nc);

// Standard input (buffered read of up to n bytes; at its end 0 once with
// peer_closed set, then -1 with -452) and standard output (buffered write,
// then flush; n).
int net_std_read(net_ctx_t* nc, void* buf, int n);
int net_std_write(net_ctx_t* nc, const void* buf, int n);

// One byte: its value (0-255) with *got 1; 0 with *got 0 when nothing came;
// -1 on failure.
int net_getc(net_ctx_t* nc, int* got);
// The first byte with the handle's read_timeout, the rest of n with
// short_ms: the bytes read, 0 when the first did not come, -1 on failure.
int net_read_wait_first(net_ctx_t* nc, void* buf, int n, int short_ms);
// One line ended by "\n" or a NUL byte into buf (size bytes, the NUL
// included), every "\r" removed. On a named-pipe server handle the client
// is waited for first (0 when it does not come).
int net_gets(net_ctx_t* nc, char* buf, int size);
// The same, ended only by a NUL byte ("\n" is kept as data).
int net_gets_nul(net_ctx_t* nc, char* buf, int size);
// Formats into 8192 bytes (cut to 8191 characters) and writes the text:
// net_write's result; -1 for a format error (nothing written).
int net_printf(net_ctx_t* nc, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Writes one NUL byte: net_write's result.
int net_put_nul(net_ctx_t* nc);

// ---- HTTP fetch -------------------------------------------------------------

// Largest body http_bcat_text takes.
inline constexpr size_t HTTP_BCAT_TEXT_MAX = size_t{1} << 20;

// GETs url (net_open_timeout with timeout_ms for the connect; each read
// waits the handle's read_timeout) and returns the body in a new buffer
// (os_free), NUL-terminated, its length through len. The reply must be
// "HTTP/1.1 200 OK" with a Content-Length of at most max_len; the body must
// be complete within timeout_ms of its start. NULL (*len 0) on any failure,
// logged. With *progress non-zero a speed meter shows the transfer.
char* http_bcat(const char* url, int* len, int timeout_ms, int* progress, size_t max_len);
// The same exchange over nc, a handle already open to the server of url
// (left open).
char* http_bcat_nc(net_ctx_t* nc, const char* url, int* len, int timeout_ms, int* progress, size_t max_len);
// The body as text, at most HTTP_BCAT_TEXT_MAX bytes.
char* http_bcat_text(const char* url, int* len, int timeout_ms);
// Writes the body to path (parent directories made): os_file_write_bin's
// result, or -1 when the fetch failed.
int http_bcat_file(const char* url, const char* path, int timeout_ms, int* progress, size_t max_len);

// ---- round-trip probe and free ports ------------------------------------------

// Times probe(arg) three times, 100 ms apart; the mean in ms through rtt_ms
// (may be NULL). Block size: 2 MiB below 2 ms, 64 KiB up to 100 ms, 16 KiB
// above; -1 when a probe fails.
int net_measure_rtt_bs(int (*probe)(void* arg), void* arg, double* rtt_ms);
// A TCP port free on the IPv4 address when the call returns, or -1.
int net_get_free_port(const char* ipv4_text);
