// The logger's sender of binary log records: messages whose level word has
// bit 0x400 (or 0x800) reach it as "bsv" packets (libbsv/bsv_net.h) through
// the record layer's network hook, and it sends each as one UDP datagram to
// the host and port of a URL ("udp://host[:port]", default port 514).
//
// "udps://host[:port]?key=<32 hexadecimal digits>" adds the RC4 layer of
// bsv_net.h under that 16-byte key; "udps" without a valid key is refused.
// The layer only obscures the packets (one keystream serves every packet);
// it protects neither their content nor their integrity.
//
// Logging threads never wait for the network: the socket is opened by a
// short-lived thread "bsvnet" (name resolution may take long). While it runs
// the first packet is kept and sent as soon as the socket exists; later
// packets of that time are dropped. The thread works on a link object of its
// own, shared with the sender and released by whichever lets go last, so
// closing never waits for a resolution in progress and the thread never
// touches a released sender.
//
// Lock order: the logger's mutex, the record layer's hook lock, the sender's
// lock, the link's lock. Open and close take the hook lock only while
// holding no lock of the sender.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "libpal/string/str_url.h"

struct log_bsv_link_t;
struct os_thread_t;

inline constexpr int LOG_BSV_DEFAULT_PORT = 514;
inline constexpr size_t LOG_BSV_KEPT_MAX = 8192;

// One inside every logger context.
struct log_bsv_udp_t {
    char url[PL_URL_MAX];   // the URL in its safe form (key value as "_"); empty when closed
    char host[PL_URL_MAX];  // host part of the URL
    int32_t port;           // LOG_BSV_DEFAULT_PORT unless the URL has a port
    os_thread_t* opener;    // the "bsvnet" thread's handle while the link is being opened
    log_bsv_link_t* link;   // socket and kept packet, shared with the opener thread
    std::mutex lock;        // guards the fields above
};

// Defaults of a new sender (no URL, port 514).
void log_bsv_udp_init(log_bsv_udp_t* s);
// Starts the stream to url, replacing an open one: 0, or -1 (logged) when
// the URL does not parse, "udps" has no valid key, or the thread cannot
// start.
int log_bsv_udp_open(log_bsv_udp_t* s, const char* url);
// Whether url names a record stream log_bsv_udp_open can start: "udp://"
// or "udps://" (any case) with a host, "udps" with its query key "key" of
// 32 hexadecimal digits.
bool log_bsv_url_usable(const char* url);
// The record layer's network hook: sends one packet (obj is the sender).
void log_bsv_udp_send(uint32_t level, const void* packet, size_t len, void* obj);
// Stops the stream: removes the hook when it is this sender's, closes the
// socket, clears the URL. 0.
int log_bsv_udp_close(log_bsv_udp_t* s);
// The URL text for the logger's status (safe form).
const char* log_bsv_udp_get_url(log_bsv_udp_t* s);

// Test seam: when set, the "bsvnet" thread calls it before opening its
// socket.
extern std::atomic<void (*)()> g_log_bsv_before_open;
