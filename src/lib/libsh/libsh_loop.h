// Read-execute loops: a shell context driven by one source of lines until the
// user leaves or the source fails. The console (the process's standard input,
// or the command list of the -x option), one debug shell TCP connection, and
// the named-pipe channel of the debug pipe server.
#pragma once

#include <cstdint>

#include "libsh/libsh.h"

struct net_ctx_t;

// Fills a zeroed context and handle for a mode: the handle's type and stream
// (the accepted socket, the open pipe channel os_name_pipe_srv_t; unused on
// the console), a read time-out of 1000 ms, the output callbacks of the byte
// streams, the handle as the context's io, and the context marked the
// administrator's shell (libsh_ctx::admin). The console without a command
// list prints its banner after 300 ms. 0, or -1 for the capture mode, an
// unknown mode or no handle ("mode=%d invalid\n").
int libsh_loop_ctx_init(libsh_ctx* ctx, net_ctx_t* nc, int mode, intptr_t stream);
// Runs the loop of the context's mode; 0, or -1 for an unknown mode.
int libsh_loop_imp(libsh_ctx* ctx);
// The read-execute loop; closes the context's handle when it stops (a
// socket is closed, the standard streams and a pipe channel stay open). A
// network or pipe line of 8191 bytes or more, a closed or failed source, or
// a stop request on the handle (req_stop) ends it; a read time-out does not.
// Network and pipe loops answer LIBSH_HELLO (below). 0.
int libsh_loop_read_exec(libsh_ctx* ctx);
// The debug shell client's greeting (NET_MODE and PIPE_MODE loops): the
// line LIBSH_HELLO is answered by LIBSH_HELLO, a blank and the program's
// configuration file (app_conf_ident; neither without one), followed by a
// TAB and the file as it was named (app_conf_named) when that differs,
// then the end mark; from then on the
// reply to each line of the connection ends with LIBSH_STATUS_MARK and the
// line's result in decimal (the result of libsh_exec_line: 0, -12 for an
// unknown command, another value for a command's error) before its end mark,
// so that the client can tell what became of each command. Other clients
// never send it and see the replies unchanged.
#define LIBSH_HELLO "\x01status"
#define LIBSH_STATUS_MARK '\x01'

// A context and handle on the stack, initialised, then the loop.
int libsh_loop_run(int mode, intptr_t stream);
// The interactive console.
int libsh_stdio_loop();
// The -x option: runs the ";"-separated commands on the console, then calls
// the exit hook and ends the process with status 0; never returns.
int libsh_stdio_loop_cmds(const char* cmds);
// One console line into buf through the line editor (libsh_line_read with
// the prompt): its length (0 for an empty line, a cancelled one or an end
// of input on a terminal), or -1 once the program is stopping
// (app_set_stopped). At the end of an input that is not a terminal it waits
// for the stop.
int libsh_gets(const char* prompt, char* buf, int size);
