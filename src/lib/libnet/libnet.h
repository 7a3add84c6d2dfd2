// Net handles: the one byte-stream object of the system. A handle hides
// whether the bytes travel over a TCP socket (plain or TLS), the process's
// standard streams, a named-pipe channel, a serial line or an in-memory
// buffer; net_read, net_write and net_close choose the implementation from
// the handle's type. net_open3 opens a handle from a URL with time-outs, an
// optional proxy and TLS.
//
// Socket transfers wait for readiness in short slices (300 ms for reads,
// 500 ms for writes), so that a time-out, a stop request from another thread
// (req_stop) or the owner's stop control ends them within a slice. A read or
// write at its time-out or at a peer close returns the bytes moved so far;
// -1 is kept for failures and stop requests. The reason is in the handle's
// err (-40 time-out, -70 stopped, -452 peer had closed) or in peer_closed.
//
// A handle is used by one thread at a time for transfers; req_stop and the
// stop control may be written by any thread.
#pragma once

#include <cstdint>

#include "libnet/sock_cli.h"
#include "libpal/basic/pl_err.h"

// Handle types.
enum : int {
    NET_TCP_TYPE = 0,       // TCP socket, plain or TLS; a local stream socket (net_open_unix)
    NET_TCP1_TYPE = 1,      // the same as 0
    NET_STD_TYPE = 2,       // standard input / output
    NET_PIPE_SRV_TYPE = 3,  // named-pipe channel, server side
    NET_PIPE_CLI_TYPE = 4,  // named-pipe channel, client side
    NET_SERIAL_TYPE = 5,    // serial line (a descriptor in sock)
    NET_MEM_TYPE = 6,       // in-memory stream
};

// req_stop value of a context pool that shuts down.
inline constexpr int NET_REQ_STOP_POOL_EXIT = 2;

struct net_ctx_t;
typedef int (*net_read_proc_t)(net_ctx_t* nc, void* buf, int n);
typedef int (*net_write_proc_t)(net_ctx_t* nc, const void* buf, int n);

// Allocated by its owner and zeroed before first use.
struct net_ctx_t {
    int type;                       // NET_*_TYPE
    intptr_t sock;                  // os_socket_t, pipe channel, serial descriptor or memory stream
    void* ssl;                      // TLS session, NULL on a plain connection
    int read_timeout;               // ms of every socket read and write; negative no limit, 0 one attempt
    int bs;                         // piece size of net_read_all / net_write_all
    pl_err_t err;                   // error of the last failed transfer
    uint8_t peer_closed;            // the peer closed; transfers then fail with -452
    int req_stop;                   // non-zero: the next wait fails with -70 (written by other threads)
    stop_ctl_t* stop;               // the owner's stop control, may be NULL
    net_read_proc_t ssl_read_proc;   // TLS procedures installed by the TLS layer
    net_write_proc_t ssl_write_proc;
};

// The TLS layer's entry points as net handles use them. The TLS library
// hands its table over with net_tls_set_ops before libnet_init; without it,
// "tcps", "https" and "kxps" fail with -37.
struct net_tls_ops_t {
    int (*init)() = nullptr;   // the process-wide client configuration
    int (*exit)() = nullptr;
    // Client handshake on the connected handle: 0 with nc->ssl set and the
    // handle's TLS procedures installed; -52 when the peer closed or stayed
    // silent (net_open3 then connects once more); other negative: failure.
    int (*cli_connect)(net_ctx_t* nc) = nullptr;
    // Sends the closing alert through nc and frees nc->ssl.
    int (*free)(net_ctx_t* nc) = nullptr;
    // Plaintext bytes the session holds that a read gives without waiting.
    int (*pending)(net_ctx_t* nc) = nullptr;
};
void net_tls_set_ops(const net_tls_ops_t* ops);

// Opens nc from url: 0, or negative with errp (required) filled. opt NULL:
// the connect options come from the URL ("connect_timeout" in seconds,
// 1-600, default 6) and the handle's stop control. "read_timeout" (seconds,
// 2-600, default 15) applies only when nc->read_timeout is 0. The URL's
// "proxy" and "proxy_url" keys choose a proxy (conf_proxy_get).
int net_open3(net_ctx_t* nc, const char* url, sock_connect_opt_t* opt, pl_err_t* errp);
// Opens nc on the local (Unix) stream socket named path: a handle of type
// NET_TCP_TYPE without TLS, whose transfers and close are a TCP handle's.
// opt NULL: a connect time-out of 6 s and the handle's stop control; a
// read_timeout of 0 becomes 15 s. No URL, no proxy: only the program's own
// code names such sockets. 0, or -1 with errp (required) filled as by
// sock_unix_connect.
int net_open_unix(net_ctx_t* nc, const char* path, sock_connect_opt_t* opt, pl_err_t* errp);
// net_open3 on a copy of url whose "connect_timeout" is ms / 1000.
int net_open_timeout(net_ctx_t* nc, const char* url, int ms);

int net_read(net_ctx_t* nc, void* buf, int n);
int net_write(net_ctx_t* nc, const void* buf, int n);
// 0, or -1 for a serial handle or an unknown type.
int net_close(net_ctx_t* nc);
// Exactly n bytes in pieces of at most bs: n, or -1 at the first piece
// that moves nothing (bytes of earlier pieces stay moved); bs 0 gives -1.
int net_read_all_bs(net_ctx_t* nc, void* buf, unsigned n, unsigned bs);
int net_write_all_bs(net_ctx_t* nc, const void* buf, unsigned n, unsigned bs);
int net_read_all(net_ctx_t* nc, void* buf, unsigned n);
int net_write_all(net_ctx_t* nc, const void* buf, unsigned n);

// Bytes a read of the handle gives at once without touching the socket:
// what its TLS session has decrypted and not handed out yet; 0 on a plain
// connection. A reader that waits for the socket outside a lock around
// its TLS reads looks here first.
int net_pending(net_ctx_t* nc);

const char* net_get_error(net_ctx_t* nc);
// Clears peer_closed and req_stop.
void net_reset_state(net_ctx_t* nc);
// req_stop = 1; returns 1.
int net_stop(net_ctx_t* nc);
// Shuts the socket of a TCP handle down (0 receive, 1 send, other both):
// 1 or 0; -1 for other types.
int net_shutdown(net_ctx_t* nc, unsigned how);

// Network library start (the TLS client configuration) and stop (TLS, then
// the event engine); 0.
int libnet_init();
int libnet_exit();
