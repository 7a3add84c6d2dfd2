// Debug shell servers: the running daemon's shell offered over a TCP port
// (one thread and one shell context per connection) and over the named-pipe
// channel (one client at a time, one thread "pipe_srv").
//
// Protocol, the same over both: a request is one command line ended by a
// zero byte or "\n" ("\r" dropped; 8191 bytes or more end the connection);
// the reply is the output with every "\n" sent as "\r\n", then one zero
// byte per line run. "exit" asks the whole service to stop, "quit" (or "q")
// ends the connection, an empty line repeats the last one.
//
// Logins (dbg_auth.h): the TCP server binds 127.0.0.1 when no address is
// given. Once user and passwd are set, every peer (loopback included) must
// send "login <user> <password>" as its first line within 10 s (answered
// "login ok" or "login failed", each with its zero byte; a failure closes
// the connection); nothing runs before it. A client locked out by the
// failed-login table is answered DBGSRV_LOCKED_REPLY and the reason, "Login
// failed N times, Please try again in M minutes". While they are not set
// (protected mode) a peer on another address is closed at accept, and a
// loopback peer whose socket is neither the super-user's nor the daemon's
// user's gets "login failed" and is closed. The pipe keeps its own guard:
// its files are the daemon's user's alone. Until its login (or its owner)
// has passed, a TCP connection counts among the daemon's connections
// before the login (dbg_admit.h): one over its client's share is closed at
// accept. A server bound beyond loopback logs one warning that its login
// and commands cross the network in plain text.
//
// The pipe server keeps the channel open across clients: at the end of a
// client's input or its "quit" it drops what that client left unread,
// hangs up and waits for the next, and it ends only when closed.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "libnet/libnet.h"
#include "libsh/libsh.h"

struct libpwd_ctx_t;
struct os_name_pipe_srv_t;
struct os_thread_t;
struct sock_ctx_pool_t;
struct sock_server_t;

// The start of the answer to a login refused for the lockout.
#define DBGSRV_LOCKED_REPLY "login failed: locked out, "

enum : int {
    DBGSRV_TCP = 0,
    DBGSRV_PIPE = 1,
};

struct dbgsrv_t {
    int type;  // DBGSRV_TCP or DBGSRV_PIPE
    // TCP
    uint32_t port;  // the bound port
    sock_ctx_pool_t* pool;
    sock_server_t* set;
    // pipe
    libsh_ctx ctx;
    net_ctx_t nc;  // type 3 over the channel, for the current client
    os_thread_t* thread;
    os_name_pipe_srv_t* ch;
    std::atomic<int> stop;
    std::mutex mu;  // orders a client's start against the stop
};

// The login settings of the TCP servers (NULL texts count as empty), also
// while they run; 0.
int debug_shell_server_set_auth(libpwd_ctx_t* pwd, const char* user, const char* passwd);
// Checks a login line "login <user> <password>" (the password is the rest
// of the line) from the peer's login id (os_tcp_peer_login_id) against the
// login settings: 0 when admitted, 2 when the client is locked out, else -1
// (logged).
int dbgsrv_login_line(const char* line, const char* peer);
// Starts the process's TCP debug shell (addresses NULL or "": 127.0.0.1):
// 0, or -1 when the listener cannot be bound.
int debug_shell_server_init(const char* addrs, int port);
// Stops it: closes the listener, then stops every connection (each given
// 1000 ms) and frees the pool; 0.
int debug_shell_server_exit();
// The port the process's TCP debug shell is bound to, 0 when none.
int debug_shell_server_port();

// "tcp://host:port" (host empty: 127.0.0.1) or "pipe://./name" (the path
// without "\" and "/"; "stdio" is refused): a server record, or NULL.
dbgsrv_t* dbgsrv_open(const char* url);
// Stops and frees a record: 0, or -1 for an unknown type.
int dbgsrv_close(dbgsrv_t* srv);
// A TCP server; *port is the requested port and receives the bound one.
dbgsrv_t* dbgsrv_open_tcp(const char* addrs, uint32_t* port);
