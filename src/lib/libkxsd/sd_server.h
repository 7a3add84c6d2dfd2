// The file RPC server: the kxp and kxps listeners, one thread per
// connection running the request loop, and the dispatch table of the
// request commands.
//
// A dispatch row carries its command's policy: the fields its body must
// hold, whether it is served before the login, whether it writes, whether
// it moves packed data. The loop
// asks one gate, srv_cmd_permitted, then calls the handler; handlers never
// repeat the gate's checks. A handler parses its body with
// srv_parse_request, answers through the reply builder of sd_comm.h and
// returns 0 when it handled the request; any other value is a failure it
// has logged (no reply was sent).
#pragma once

#include <cstdint>

#include "libpack/blobmsg.h"
#include "libpal/os/posix/os_socket.h"

struct sd_conf;
struct sd_ctx;
struct os_ipaddr_t;
struct sock_server_t;

struct srv_cmd_row {
    const char* name = nullptr;
    int code = -1;                             // -1 ends a table
    int (*handler)(sd_ctx* ctx) = nullptr;
    const blobmsg_policy_t* policy = nullptr;  // the body's fields, all required
    int policy_len = 0;
    bool pre_login = false;                    // served before the session is certified
    bool writes = false;                       // changes files: refused without the write right
    bool refused_len = false;                  // a refusal also answers "len" 0 (the write commands)
    bool packs = false;                        // moves packed data: refused until the session has a codec
};

// The row of a code, NULL when none.
const srv_cmd_row* srv_cmd_find(int code);

// Verdicts of the gate.
enum : int {
    SRV_CMD_OK = 0,
    SRV_CMD_NEED_LOGIN = 1,  // not certified and not a login row (or no row): the connection ends
    SRV_CMD_REFUSED = 2,     // refused with the reason in ctx->err: answered with the error reply
};
// The one gate before every handler: certification, the write right, then
// the session's codec for the commands that move packed data (refused with
// -22 and a text that names ioctl 10001, logged at warning level).
int srv_cmd_permitted(sd_ctx* ctx, const srv_cmd_row* row);

// srv_call_handler's result when the handler ran out of memory and not
// even the answer could be sent: the connection ends.
inline constexpr int SRV_HANDLER_NO_MEMORY = -1000;
// Serves one request with its row's handler: the handler's result. A
// handler that runs out of memory (std::bad_alloc, or
// SRV_HANDLER_UNANSWERED with nothing sent) has its request answered with
// the error reply -8, naming the user and the bound that refused it
// (srv_send_refusal, which needs no memory; result -8, the connection
// serves on), or SRV_HANDLER_NO_MEMORY when that answer could not be sent
// (the connection failed). The buffers lent for the request go back after
// it (srv_request_done).
int srv_call_handler(sd_ctx* ctx, const srv_cmd_row* row);

// The per-connection loop; the thread function of every connection.
int sd_srv_thread(void* arg);
// Starts the loop on a session without a connection thread ("kxps_cli"
// over TLS, else "kxp_cli"). 0, or -1.
int srv_start_thread_work(sd_ctx* ctx);

// A listener: its TLS flag and its listener set.
struct sd_server_t {
    int tls;
    int reserved;
    sock_server_t* set;
    uint32_t port;  // the port bound
};

// Library start: the configuration's built-in defaults. 0.
int libkxsd_init();
// Library end: the configuration (its texts, the user store), the device
// report's skip patterns, the virtual test devices, the TLS server
// configuration, the process-wide TLS client configuration. 0.
int libkxsd_exit();
// Block layer, session pool and its timer, the kxp listener, then the TLS
// configuration and the kxps listener. A listener serves every address it
// was given or fails (an address family the host lacks is skipped): -1
// when either listener fails (what started stays for kxsd_stop_server).
// Without the key or the certificate file kxps is not started (a notice
// names the command that makes them); files that do not load are an error
// in the log, and kxp runs alone, or -1 in a daemon (-d), whose error
// line no console shows; with no kxp it then warns that no client can
// connect (kxsd_no_listener_warn), which the check of the settings says
// for the rest.
int kxsd_start_server();
// The warning that no client can connect, for settings that start neither
// kxp (kxp_server_port 0) nor kxps (kxps_server_port 0, or no key or
// certificate).
void kxsd_no_listener_warn(const sd_conf* conf);
// The listeners, then every session: devices start no child process once
// the listeners are closed, and the children of devices still open when
// the sessions have been stopped (a thread that did not end holds them)
// are ended (bd_stop). 0.
int kxsd_stop_server();
// The port a started listener bound (tls 0 kxp, 1 kxps), 0 when none.
uint32_t kxsd_server_port(int tls);

sd_server_t* sd_server_start(const char* addrs, int port, int tls);
int sd_server_stop(sd_server_t* srv);
// The listeners' accept callback (on the "listen" thread). 0 taken, -1
// refused and closed.
int accept_proc(os_socket_t sock, const os_ipaddr_t* peer, void* arg);
