// The logger's syslog output: every line that reaches it is sent to one
// syslog server in the BSD syslog form "<%d>%.15s %.32s %.64s%s: %.800s",
// over UDP or, for a URL with the scheme "tcp", over TCP; facility user,
// severity from the log level. The name before the process id is the
// program's (log_net_set_ident: "kxsd" in the daemon). A message ends with
// one line feed and holds no other, nor a zero byte: one datagram over
// UDP, one line-feed framed message over TCP.
//
// Logging threads never wait for the network: the connection is made by a
// short-lived thread "syslognet" (name resolution and a connect bounded by
// LOG_NET_CONNECT_MS) outside the logger's lock, and messages are sent
// without waiting. What cannot be sent at once waits in a bounded queue of
// LOG_NET_QUEUE_MAX bytes and goes out with the next message or when the
// connection is made; a message that does not fit is dropped and counted.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "libpal/basic/os_lock.h"

struct log2_ctx_t;
struct log_net_link_t;

// Transports (bits of syslog_open).
enum : int32_t {
    LOG_NET_UDP = 2,
    LOG_NET_TCP = 4,
};

// States of a client.
enum : int32_t {
    LOG_NET_OFF = 0,        // no destination
    LOG_NET_SET = 1,        // destination set, not yet connected
    LOG_NET_CONNECTED = 2,  // a connection was attempted
};

inline constexpr size_t LOG_NET_URL_MAX = 8192;
inline constexpr int LOG_NET_CONNECT_MS = 1000;
inline constexpr int LOG_NET_RETRY_MS = 1000;
inline constexpr size_t LOG_NET_QUEUE_MAX = 65536;

struct log_net_t {
    char url[LOG_NET_URL_MAX];   // the destination as configured
    char host[LOG_NET_URL_MAX];  // host part of the URL
    int32_t port;                // 0: the service name is used
    int32_t transport;           // LOG_NET_UDP or LOG_NET_TCP
    int32_t state;               // LOG_NET_*
    log2_ctx_t* logger;          // the owning context (its flags tell the time prefix)
    os_mutex_t* mutex;           // guards the fields above and link against a new destination
    log_net_link_t* link;        // the connection: socket, unsent bytes, connecting thread
    std::atomic<uint64_t> dropped;  // messages that could not be sent
};

// Syslog codes by name: facilities and priorities; a table ends with a row
// whose name is NULL.
struct syslog_code_t {
    const char* name;
    int value;
};
extern const syslog_code_t g_syslog_facility_names[];
extern const syslog_code_t g_syslog_priority_names[];

// Prepares an off client owned by logger. 0, or -1 when memory is short.
int log_net_init(log_net_t* client, log2_ctx_t* logger);
// Closes the client and frees what log_net_init made.
void log_net_free(log_net_t* client);
// Sets the destination: a URL whose scheme "tcp" selects TCP, anything else
// UDP; without a port the service "syslog" (UDP) or "syslog-conn" (TCP) is
// used. The previous connection is closed. The URL parser's result (0 or
// more), or -1 when the URL does not parse (the client is then off).
int log_net_open(log_net_t* client, const char* url);
// Whether url names a syslog server as an administrator writes one:
// "udp://host[:port]" or "tcp://host[:port]".
bool log_net_url_usable(const char* url);
// Sends one log line as a syslog message without waiting. Called with the
// logger's lock held. The length of the message when it was sent or queued,
// 0 when the client is off, -1 when it was dropped.
int log_net_send(log_net_t* client, int level, const char* tag, const char* line);
// Closes the connection and turns the client off. 0.
int log_net_close(log_net_t* client);
// Starts a connection attempt when none is running. 0, or -1 when the client
// has no destination or the attempt cannot be started.
int log_net_connect(log_net_t* client);
const char* log_net_get_url(const log_net_t* client);
// The name the messages carry (at most 63 characters); NULL or empty: the
// program's name (program_invocation_short_name). Process-wide.
void log_net_set_ident(const char* ident);
// Messages dropped since the client was made.
uint64_t log_net_get_dropped(const log_net_t* client);
// Waits (at most ms) until no connection attempt runs and nothing waits in
// the queue; 1 when that was reached, else 0. For shut-down and tests.
int log_net_drain(log_net_t* client, int ms);

// Connects to host and port (decimal text, or NULL for the service name)
// with the transports of the bits, UDP tried first; each connect waits at
// most LOG_NET_CONNECT_MS. The non-blocking, close-on-exec socket, or -1
// (reported on standard error).
int syslog_open(const char* host, const char* port, int transport);
// Formats one message for the selector ("facility.priority" or
// "priority") with tag as its name and sends it without waiting. The
// result of send.
int syslog_write(log2_ctx_t* logger, int sock, const char* selector, const char* tag, const char* line);
int syslog_close(int sock);
// The value of a name of table (regardless of case), or of a decimal
// number that equals one of its values; -1 otherwise.
int syslog_decode(const char* text, const syslog_code_t* table);
// "crit", "error", "warn", "notice", "info", "debug" for levels 2 to 8,
// else NULL.
const char* log_net_prio_name(int level);
// The message text of syslog_write into buf (terminated): the line without
// its time prefix, cut at 800 characters, any line feed inside it turned
// into a blank, and one line feed at its end. Its length (the
// line feed counted, the terminator not), 0 when size is below 2.
size_t syslog_format(log2_ctx_t* logger, const char* selector, const char* tag, const char* line, char* buf,
                     size_t size);
