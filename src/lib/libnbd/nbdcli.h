// NBD client: the client side of the Network Block Device protocol over one
// TCP connection of the network transport (net_open3), or one connection to
// a local socket (net_open_unix). It negotiates one
// export with the fixed newstyle handshake and NBD_OPT_GO (an oldstyle
// server is taken as it stands), then carries read, write, flush, trim and
// write-zeroes requests with simple replies, one request at a time. It also
// lists the exports of a server (NBD_OPT_LIST, then NBD_OPT_INFO for each).
//
// Everything a server sends is bounded before it is used: at most
// NBDCLI_MAX_REPLIES replies per option, at most NBDCLI_MAX_REPLY_DATA bytes
// of data per reply (read whole into the record's buffer and parsed through
// a bounds-checked cursor), export names of the listing at most
// NBDCLI_MAX_NAME bytes (longer ones are skipped). A server that breaks
// these limits fails the negotiation with an error code.
//
// Flush, trim and write-zeroes are sent only when the export advertises
// them; a flush of an export without flush support is a success that sends
// nothing. A request that fails in the transport (time-out, short read,
// wrong reply magic) leaves the connection out of step with the server: the
// record is then no longer connected and later requests are refused.
//
// A server answers a write once it has it, not once it is on its disk
// (qemu-nbd keeps a qcow2 image's tables in its memory until a flush): what
// was written is on the server once a flush answered. nbdcli_close_errp
// therefore flushes before it disconnects and answers whether the flush
// answered; nbdcli_close only disconnects.
//
// Wire integers are big-endian. Errors go to the caller's error record with
// code -1 and the texts below, except the listing's allocation failure (-8)
// and a server's error value, which is answered under the daemon's code of
// that error with words that name it (ENOSPC -152 as a local full disk,
// EIO -250, ENOMEM -8, EINVAL -2, EPERM -113, EOVERFLOW -42, ENOTSUP -37,
// ESHUTDOWN -452; a value the protocol does not define -250); connection
// failures keep the network layer's own record, but a connection the
// server's end closed under a flush (EPIPE, ECONNRESET) is -452, as any
// close by the server. A record has no lock: one call at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libnet/libnet.h"
#include "libpal/os/os_file.h"

struct pl_err_t;
struct str_buf_t;
struct stop_ctl_t;

// Wire values.
inline constexpr uint64_t NBD_OLDSTYLE_MAGIC = 0x00420281861253ull;
inline constexpr uint64_t NBD_OPT_MAGIC = 0x49484156454F5054ull;  // "IHAVEOPT"
inline constexpr uint64_t NBD_REP_MAGIC = 0x0003E889045565A9ull;
inline constexpr uint32_t NBD_REQUEST_MAGIC = 0x25609513;
inline constexpr uint32_t NBD_SIMPLE_REPLY_MAGIC = 0x67446698;
inline constexpr uint32_t NBD_CLIENT_FLAGS = 3;  // fixed newstyle, no zeroes

enum : uint32_t {
    NBD_OPT_LIST = 3,
    NBD_OPT_INFO = 6,
    NBD_OPT_GO = 7,
};
enum : uint32_t {
    NBD_REP_ACK = 1,
    NBD_REP_SERVER = 2,
    NBD_REP_INFO = 3,
    NBD_REP_FLAG_ERROR = 0x80000000u,
    NBD_REP_ERR_UNKNOWN = 0x80000006u,  // the server has no export of that name
};
enum : uint16_t {
    NBD_INFO_EXPORT = 0,
    NBD_INFO_BLOCK_SIZE = 3,
};
enum : uint16_t {
    NBD_CMD_READ = 0,
    NBD_CMD_WRITE = 1,
    NBD_CMD_DISC = 2,
    NBD_CMD_FLUSH = 3,
    NBD_CMD_TRIM = 4,
    NBD_CMD_WRITE_ZEROES = 6,
};
// Transmission flags.
enum : uint16_t {
    NBD_FLAG_HAS_FLAGS = 0x1,
    NBD_FLAG_READ_ONLY = 0x2,
    NBD_FLAG_SEND_FLUSH = 0x4,
    NBD_FLAG_SEND_TRIM = 0x20,
    NBD_FLAG_SEND_WRITE_ZEROES = 0x40,
};

inline constexpr int NBDCLI_DEFAULT_PORT = 10809;
inline constexpr int NBDCLI_SEND_BUF_SIZE = 65536;
inline constexpr uint32_t NBDCLI_MAX_REPLIES = 256;
inline constexpr uint32_t NBDCLI_MAX_REPLY_DATA = 65536;
inline constexpr uint32_t NBDCLI_MAX_NAME = 4096;
// Longest request sent; longer transfers go in pieces (also of at most the
// server's maximum block size when it gave a smaller one).
inline constexpr uint32_t NBDCLI_MAX_REQUEST = 32u << 20;
// Largest NBD_OPT_INFO data: export names of the listing longer than
// NBDCLI_INFO_DATA_MAX - 8 bytes are not queried.
inline constexpr uint32_t NBDCLI_INFO_DATA_MAX = 512;

// One connection; allocated zeroed, released by nbdcli_close.
struct nbdcli_ctx {
    char* host;              // "127.0.0.1" when the URL has none; a local socket's name
    int port;                // 10809 when the URL has none
    char* export_name;
    net_ctx_t nc;            // the TCP (or local socket) connection
    int connected;           // 1 once negotiation has finished; requests need it
    uint64_t export_size;
    uint16_t trans_flags;    // as the server sent them
    int readonly;            // RO open flag, or the export flagged read-only
    int open_ro;             // the RO open flag (the refusal of a write says which it was)
    uint32_t min_block;      // NBD_INFO_BLOCK_SIZE, recorded and logged
    uint32_t pref_block;
    uint32_t max_block;
    int send_buf_size;       // NBDCLI_SEND_BUF_SIZE
    uint8_t* send_buf;       // option messages are built here and reply data read here
    int nc_open;             // the net handle is open
    uint32_t rep_error;      // the error reply that ended the negotiation, 0 for none
};

// The first 20 bytes of an option reply.
struct nbdcli_opt_reply {
    uint64_t magic;
    uint32_t option;
    uint32_t type;
    uint32_t length;
};

// Export names gathered by a listing (own copies).
struct nbdcli_names {
    char** items;
    uint32_t count;
    uint32_t alloc;
};

// ---- connections -------------------------------------------------------------------

// Connects to the export a URL names: host "127.0.0.1" when empty, port 10809
// when 0; the export is the URL path ("/" alone: the empty default export;
// "/X:/..." drops its leading "/"). A server that answers the path, slash
// included, with NBD_REP_ERR_UNKNOWN is asked once more, on a new
// connection, for the name without its leading "/" (what other clients ask
// for with the same URL); the second attempt is logged. The URL's query
// (connect_timeout, read_timeout, proxy, proxy_url) applies. The RO bit of
// flags makes the connection read-only. A connected record, or NULL with
// errp filled.
nbdcli_ctx* nbdcli_connect(const char* url, os_file_flag_t flags, pl_err_t* errp);
// The same with a stop control that ends the connect and every later wait.
nbdcli_ctx* nbdcli_connect2(const char* url, os_file_flag_t flags, stop_ctl_t* stop, pl_err_t* errp);
// Connects to the export served on the local (Unix) stream socket named
// path (the record's host is the path, its port 0), with a stop control as
// nbdcli_connect2; the read and connect time-outs are net_open_unix's. For
// a server that the program starts itself: the name never comes from a
// client. A connected record, or NULL with errp filled.
nbdcli_ctx* nbdcli_connect_unix(const char* path, const char* export_name, os_file_flag_t flags, stop_ctl_t* stop,
                                pl_err_t* errp);
// Negotiates the export over nc, a handle already open to the server, which
// the record takes over (it is closed on failure too). As nbdcli_connect.
nbdcli_ctx* nbdcli_attach(const net_ctx_t* nc, const char* export_name, os_file_flag_t flags, pl_err_t* errp);

// A fresh record over nc, a handle already open to a server, which it takes
// over (closed with the record, also when this fails); nothing is read or
// sent. NULL (nc closed) when memory runs out.
nbdcli_ctx* nbdcli_adopt(const net_ctx_t* nc, const char* export_name, pl_err_t* errp);

// len bytes at off: len, or -1 with errp filled.
int nbdcli_read(nbdcli_ctx* ctx, void* buf, size_t len, uint64_t off, pl_err_t* errp);
int nbdcli_write(nbdcli_ctx* ctx, const void* buf, size_t len, uint64_t off, pl_err_t* errp);
// 0 when the server answers with error 0, else -1 (no error record). A flush
// of an export without flush support answers 0 and sends nothing; a trim or
// write-zeroes the export does not advertise fails without a request.
int nbdcli_flush(nbdcli_ctx* ctx);
// nbdcli_flush that says why it failed, naming the server, in errp: its
// close of the connection (-452, also when the system reports it as EPIPE
// or ECONNRESET), no answer within the read time-out (-40), a reply out of
// step (-466), another failure of the connection (the net handle's code),
// its refusal (the code of its error value, -250 for EIO, with the value),
// or a connection an earlier request broke (no flush is then sent).
int nbdcli_flush_errp(nbdcli_ctx* ctx, pl_err_t* errp);
int nbdcli_trim(nbdcli_ctx* ctx, uint64_t off, uint32_t len);
int nbdcli_write_zeroes(nbdcli_ctx* ctx, uint64_t off, uint32_t len);
// Sends NBD_CMD_DISC and clears connected: 0, or -1 when not connected.
int nbdcli_disconnect(nbdcli_ctx* ctx);
// Disconnects when connected, closes the connection, frees the record. -1
// for NULL, else 0. Sends no flush: for a connection that wrote nothing, or
// whose writes its caller flushed (or gave up).
int nbdcli_close(nbdcli_ctx* ctx);
// The close that answers for what was written: on a writable connection a
// flush (nbdcli_flush_errp) where the export offers one, waited for; where
// it offers none, a check that the connection is as the last answer left
// it (the server has not closed it, sent nothing unasked), since every
// write answered is then on the server as far as the protocol says. Then
// it disconnects and frees the record, on every way out. 0, or -1 with
// errp filled (a connection that broke, a flush that failed): what was
// written may not be on the server. A read-only connection answers 0.
int nbdcli_close_errp(nbdcli_ctx* ctx, pl_err_t* errp);

uint64_t nbdcli_get_size(const nbdcli_ctx* ctx);     // 0 for NULL
int nbdcli_is_readonly(const nbdcli_ctx* ctx);       // 1 for NULL
int nbdcli_get_sector_size(const nbdcli_ctx* ctx);   // 512
uint16_t nbdcli_get_flags(const nbdcli_ctx* ctx);    // transmission flags, 0 for NULL

// Appends a line per export of the server to out: "%s\t%lli\t %d\n" (name,
// size, 1 for a read-only export else 0), or "%s\t?\t?\n" when the export
// cannot be queried. host NULL: "127.0.0.1"; a port below 1: 10809. 0, or -1
// with errp filled.
int nbdcli_list(const char* host, int port, str_buf_t* out, pl_err_t* errp);

// ---- steps -------------------------------------------------------------------------

// The host, port and export name a URL names (see nbdcli_connect). 0, or -1
// when the URL does not parse or an output is too small.
int nbdcli_url_target(const char* url, char* host, size_t host_size, int* port, char* export_name,
                      size_t export_size);
// A fresh record with the empty export name, connected to "nbd://host:port"
// and past the handshake; oldstyle servers are refused.
nbdcli_ctx* nbdcli_open(const char* host, int port, pl_err_t* errp);
// Reads the server's greeting: 0 (oldstyle set when asked for and the server
// is oldstyle, its export then known), -1.
int nbdcli_handshake(nbdcli_ctx* ctx, int* oldstyle);
// Sends the client flags and NBD_OPT_GO, then reads the replies up to
// NBD_REP_ACK. 0, or -1.
int nbdcli_negotiate(nbdcli_ctx* ctx);
// Client flags, then one option with its data (at most 64 KiB - 20). 0, or -1.
int nbdcli_send_option(nbdcli_ctx* ctx, uint32_t option, const void* data, uint32_t length);
// One option reply header (a wrong magic fails) and its data, which must
// fit NBDCLI_MAX_REPLY_DATA, into send_buf. 0, or -1.
int nbdcli_recv_opt_reply(nbdcli_ctx* ctx, nbdcli_opt_reply* header);
int nbdcli_send_request(nbdcli_ctx* ctx, uint16_t type, uint64_t off, uint32_t len);
// One simple reply: 0 with the server's error value, -1 on a short read or a
// wrong magic.
int nbdcli_recv_reply(nbdcli_ctx* ctx, uint32_t* error);
// The LIST exchange on a record past its handshake: the names into names.
// 0, or -1 with errp filled.
int nbdcli_list_names(nbdcli_ctx* ctx, nbdcli_names* names, pl_err_t* errp);
void nbdcli_names_free(nbdcli_names* names);
// One NBD_OPT_INFO exchange for name on a record past its handshake. 0 with
// size and flags, or -1 with errp filled.
int nbdcli_query_info(nbdcli_ctx* ctx, const char* name, uint64_t* size, uint16_t* flags, pl_err_t* errp);
// nbdcli_query_info on a connection of its own.
int nbdcli_query_export_info(const char* host, int port, const char* name, uint64_t* size, uint16_t* flags,
                             pl_err_t* errp);
// Closes the net handle when open, frees the texts and buffer, zeroes the
// record.
void nbdcli_free_conn(nbdcli_ctx* ctx);
// Moves exactly n bytes: n, or the first result of 0 or less.
int nbdcli_read_full(net_ctx_t* nc, void* buf, int n);
int nbdcli_write_full(net_ctx_t* nc, const void* buf, int n);
