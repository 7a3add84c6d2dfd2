// The debug shell client (the -e option): connects to a running instance's
// debug pipe or debug shell port, sends commands one by one and prints the
// replies, or runs an interactive session through the line editor.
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
};

// The credentials the client logs in with over TCP ("login <user>
// <password>" as its first line) when both are set; NULL or empty texts
// send no login. Process-wide; the -e action sets the daemon's own.
void dbgcli_set_login(const char* user, const char* passwd);
// Runs the commands at url ("tcp://host:port" or "pipe://./name"); with buf,
// the first reply is copied into it (strict: emptied when it does not fit).
// The last reply's length, 0 after a used-up list, or -1 (logged, and told
// on standard error).
int dbgcli_exec_cmd(const char* url, const char* cmds, char* buf, size_t size);
// The -e action: the pipe when a name is given, else 127.0.0.1 at port.
int debug_shell_connet_cmd(const char* pipe_name, int port, const char* cmds);
// The exchange loop over an open handle, which it closes.
int debug_shell_exec_loop(net_ctx_t* nc, dbgcli_req_t* req);
