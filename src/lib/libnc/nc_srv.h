// Remote shell sessions: a file RPC connection handed over to a shell
// process, on a pseudo-terminal or on three pipes, with a small framed
// protocol relaying bytes both ways until the connection ends.
//
// Frames: one type byte, a 4-byte little-endian length, that many bytes.
// Server to client: 1 the start result ("OK" or why not, with its NUL),
// 2 the shell's exit code as "%x" text with its NUL (pipes only), 3 the
// shell's output (on a pseudo-terminal everything the terminal shows), 4
// its standard error (pipes only). Client to server: 16 input for the
// shell, 17 a window size (a length field that is not read, then columns
// and rows, u32 little-endian each), 18 a command run as the shell's last
// ("\nexit\n" follows it), 19 a heartbeat (the byte alone); any other byte
// starts the legacy raw mode, in which bytes go to the shell unframed until
// the client pauses for the connection's read time-out.
//
// The shell's child process is made ready before the fork (argument
// vector, program path, account, directory): it gets a session of its own,
// the default action of every signal, an empty signal mask and descriptors
// 0-2 only. The session ends when the connection does: the shell's process
// group then gets SIGTERM and, when the shell has not ended 500 ms later,
// SIGKILL; the shell alone is waited for.
//
// Threads: the caller's thread reads the connection; "pty_reader" (one
// pseudo-terminal) or "sh_stdout", "sh_stderr" and "sh_wait" (pipes) send
// frames, one at a time under the session's lock. On a TLS connection the
// lock also covers every read of the session; the reader waits for the
// socket outside it.
#pragma once

#include <sys/types.h>

#include <cstdint>

struct net_ctx_t;
struct nc_pty_t;
struct os_exec_try_t;
struct os_exec_opt_t;

enum : uint8_t {
    NC_TYPE_STATUS = 1,
    NC_TYPE_EXIT = 2,
    NC_TYPE_STDOUT = 3,
    NC_TYPE_STDERR = 4,
    NC_TYPE_STDIN = 16,
    NC_TYPE_RESIZE = 17,
    NC_TYPE_EXEC_CLOSE = 18,
    NC_TYPE_HEARTBEAT = 19,
};

// Largest client payload the session takes (input, or a last command with
// the 65 bytes the server adds to it); a longer one ends the session.
inline constexpr uint32_t NC_IN_BUF_MAX = 64u << 20;

// A sink for the server's messages instead of the connection: type 1 only
// when it is not "OK", type 2 with length 0, the others as they are. 0 or
// -1.
typedef int (*nc_write_cb_t)(void* arg, int type, const void* data, int len);

// What starts a session. Texts may be NULL (empty).
struct libnc_start_t {
    net_ctx_t* nc = nullptr;            // the connection
    nc_write_cb_t write_cb = nullptr;   // NULL: messages go to nc
    void* write_arg = nullptr;
    int denied = 0;                     // the user may not run a shell
    const char* denied_text = nullptr;  // the status of a denial; NULL: "Shell execution is denied."
    const char* shell = nullptr;        // program, path or name; empty: "sh"
    const char* wdir = nullptr;         // working directory; empty: the server's
    const char* user = nullptr;         // account; empty: the server's own
    int use_pty = 0;                    // non-zero: a pseudo-terminal, else pipes
    const char* cmd = nullptr;          // a command for the shell (pipes only)
};

// Starts the shell and its relays and sends the type-1 message in every
// case. The session, or NULL after a denial or a failure (nothing is left
// to release).
nc_pty_t* libnc_pty_open(const libnc_start_t* start);
// Relays the client's frames to the shell until the connection ends (a
// failed read, a cut frame, a payload beyond NC_IN_BUF_MAX, a failed write
// to the shell), then closes the session. 0.
int socket_reader_proc(nc_pty_t* session);
// libnc_pty_open, then socket_reader_proc on the calling thread: 0, or -1
// when the session did not open.
int libnc_srv_run(const libnc_start_t* start);

// The terminal's window size, then SIGWINCH to the shell. 0, or -1 (no
// terminal: pipes mode).
int libnc_pty_resize(nc_pty_t* session, uint32_t cols, uint32_t rows);
// Writes every byte to the shell's input, waiting while it is full: len, or
// -1 when the write fails, the connection's peer hangs up or the server
// stops it.
int libnc_pty_write(nc_pty_t* session, const void* data, int len);
// Ends the relays and the shell (as above) and frees the session.
void libnc_pty_close(nc_pty_t* session);

// One message under the session's lock, to the sink or as a frame; len -1
// sends a text with its NUL. 0 or -1.
int nc_send(nc_pty_t* session, int type, const void* data, int len);
// One frame: the 5-byte head in one write, then the bytes (when len is not
// 0) in a second. 0, or -1 unless both were complete.
int nc_send_frame(net_ctx_t* nc, int type, const void* data, int len);
// The client's window-size frame (type 17, length 8, columns, rows).
int nc_send_resize(net_ctx_t* nc, uint32_t cols, uint32_t rows);

// What starts the shell's process: os_fork_exec2 (os_popen.h), with its
// arguments and result. The session treats the pid it gives as its
// shell's: it signals that pid's process group and waits for the pid.
typedef pid_t (*libnc_spawn_fn)(const os_exec_try_t* tries, int ntries, char* const* envp, const int fds[3],
                                int fail_status, const os_exec_opt_t* opt);
// Replaces it for tests (a child that is not a shell); NULL restores it.
void libnc_set_spawn(libnc_spawn_fn fn);
