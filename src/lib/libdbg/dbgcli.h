// The debug shell client (the -e option): connects to a running instance's
// debug pipe or debug shell port, sends commands one by one and prints the
// replies, or runs an interactive session through the line editor.
//
// Before anything is sent over TCP, the listener's end of the connection
// must belong to the super-user or to the account that owns the client's
// configuration file (its own account without one), as the kernel reports
// the socket's owner (os_sock_owner.h, the lookup the daemon's loopback
// doors use): a port held by another account gets neither the login nor a
// command. Then the client logs in when it has credentials, and greets the
// shell (LIBSH_HELLO, libsh_loop.h): the answer names the daemon's
// configuration file, which must be the client's own (else nothing is run),
// and turns on the result of each command in its reply.
//
// The outcome of a run (dbgcli_status), the -e option's exit status:
//   0 every command ran and reported success
//   1 no debug shell was reached, the port or pipe belongs to someone else
//     (another account, or the daemon of another configuration file), or
//     the exchange broke (a closed connection, a reply's time-out)
//   2 no debugging interface is defined
//   3 the login was refused
//   4 the login was refused because the client is locked out
//   5 a command of the list is unknown (the first failure counts)
//   6 a command of the list reported an error
//   7 the list cannot be split: a quote is not closed (nothing was sent)
//   8 a command stopped the daemon ("exit"), which had not ended 60 s later
// An interactive session ("sh") ends with 0 unless it cannot start (1 to 4).
//
// A run whose command stops the daemon ("exit", also through an alias such
// as "e") ends once the daemon's process has ended (its ports, its pipe and
// its instance are then free for the next start), as the process id of
// the port's listener or the pipe's server names it; when that cannot be
// found (a daemon of another account), a note says that it did not wait.
//
// The list is split at ";" as the shell splits a line: a ";" between
// quotes belongs to its command. A reply is waited for up to the reply
// time-out, and for as long as the command runs when the shell ends every
// reply with its result (LIBSH_HELLO answered: it answers every line), which
// it says on standard error once the time-out has passed; a stop of this
// program (Ctrl-C) ends the wait (1).
#pragma once

#include <cstddef>

struct net_ctx_t;

// Reads one typed line into buf: its length, 0 to read again, -1 to end.
typedef int (*dbgcli_input_fn)(const char* prompt, char* buf, int size);
// Prints one piece of a reply; last is set for the reply's final piece (a
// newline follows it).
typedef int (*dbgcli_output_fn)(const char* text, size_t len, int last);

struct dbgcli_req_t {
    char prompt[128];        // the application's name and ">", or ">"
    const char* cmds;        // ";"-separated commands, or NULL (interactive)
    int timeout_ms;          // reply time-out, 0 for 60,000 ms
    int line_edit;           // interactive lines through the line editor
    dbgcli_input_fn input;   // NULL: the line editor or standard input
    dbgcli_output_fn output; // NULL: standard output
    char* buf;               // the caller's reply buffer, or NULL: replies are printed
    size_t size;
    int state;               // 0 idle, 1 reading input, 2 waiting for a reply
    int statuses;            // 1: each reply ends with its line's result (LIBSH_HELLO answered)
};

// The outcomes of a run (above).
enum : int {
    DBGCLI_OK = 0,
    DBGCLI_UNREACHED = 1,
    DBGCLI_NO_DOOR = 2,
    DBGCLI_LOGIN = 3,
    DBGCLI_LOCKED = 4,
    DBGCLI_UNKNOWN_CMD = 5,
    DBGCLI_CMD_FAILED = 6,
    DBGCLI_BAD_LIST = 7,
    DBGCLI_STOPPING = 8,
};

// The credentials the client logs in with over TCP ("login <user>
// <password>" as its first line) when both are set; NULL or empty texts
// send no login. Process-wide; the -e action sets the daemon's own.
void dbgcli_set_login(const char* user, const char* passwd);
// What is added to the message of a login the debug shell at port (0:
// through a pipe) refused (not a lockout's): why it may have been refused
// and what to do, written into out (size bytes; left empty: nothing).
typedef void (*dbgcli_hint_fn)(int port, char* out, size_t size);
// Sets that function (NULL for none), asked at the refusal only.
// Process-wide.
void dbgcli_set_login_hint(dbgcli_hint_fn hint);
// The reply time-out of later runs in ms (0: 60,000), process-wide.
void dbgcli_set_timeout(int ms);
// Runs the commands at url ("tcp://host:port" or "pipe://./name"); with buf,
// the first reply is copied into it (strict: emptied when it does not fit).
// The last reply's length, 0 after a used-up list, or -1 (logged, and told
// on standard error).
int dbgcli_exec_cmd(const char* url, const char* cmds, char* buf, size_t size);
// The -e action: the pipe when a name is given, else 127.0.0.1 at port;
// with both, the port when the pipe is not there (none where this process
// looks, as for a daemon whose /tmp is its own, or none a daemon holds);
// with neither, "No debugging interface defined" and the keys that define
// one on standard error, and -1.
int debug_shell_connet_cmd(const char* pipe_name, int port, const char* cmds);
// The outcome of the latest dbgcli_exec_cmd or debug_shell_connet_cmd
// (DBGCLI_*).
int dbgcli_status();
// The exchange loop over an open handle, which it closes.
int debug_shell_exec_loop(net_ctx_t* nc, dbgcli_req_t* req);
