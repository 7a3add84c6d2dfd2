// Named-pipe channels: a local, two-way byte channel between one server
// process and one client process of the same user, made of two FIFOs.
//
// For a channel name N the FIFOs are D/N_0 (client to server) and D/N_1
// (server to client), where D is the channel directory of the effective
// user, "/tmp/kx_pipe_<uid>": a directory that only that user can enter
// (mode 0700). The server creates the directory and the FIFOs (mode 0600);
// both sides open them with O_NOFOLLOW and refuse a FIFO that belongs to
// another user and anything that is not a FIFO (a symbolic link, a regular
// file): logged, errno EPERM (ELOOP for a link). A name is one path
// component: empty names, "." and "..", and names holding "/" are refused
// (EINVAL), and so are names longer than OS_NAME_PIPE_NAME_MAX.
//
// Anyone can make "/tmp/kx_pipe_<uid>" before the user does. When that
// name is no private directory of the user (another account's, open to
// others, a link, no directory), it is refused with a log line and the
// server makes D under the first safe base that serves instead, a
// directory in which no other account can make entries: "/run" for the
// super-user ("/run/kx_pipe_0"), "/run/user/<uid>" for others, then the
// program's own directory (os_name_pipe_set_own_base: the configuration
// file's), which is where an account without a runtime directory (a system
// account) keeps its channels. A client looks for the channel in the usual
// D first, then in the safe ones in the same order.
//
// One server per channel: the server holds the file D/N.pid (its process
// id, mode 0600) under an open file description lock for as long as the
// channel is open; a second server is refused (EBUSY, logged with the
// holder's process id) before it touches anything. Closing the server
// removes the FIFOs, D/N.lock and D/N.pid; the directory stays.
//
// The channel has no framing and no locking: one reader thread and one
// writer thread per side at most. Descriptor fields hold 0 when not open.
#pragma once

#include <sys/types.h>

#include <cstddef>

// The longest channel name: its files "N_0", "N_1", "N.lock" and "N.pid"
// are names of at most 255 bytes.
inline constexpr size_t OS_NAME_PIPE_NAME_MAX = 250;

struct os_name_pipe_srv_t {
    char* path_in;   // own copy: D/N_0, read by the server
    char* path_out;  // own copy: D/N_1, written by the server
    int fd_in;       // reading N_0, 0 when not open
    int fd_out;      // writing N_1, 0 when not open
    int fd_lock;     // the channel's lock file, 0 when not open
    int fd_owner;    // D/N.pid under the server's lock
    int removed;     // the files are removed (os_name_pipe_srv_remove)
};

// Takes the channel (D/N.pid), then creates the channel record, the
// channel directory and both FIFOs (an existing FIFO of this user is reused
// and narrowed to 0600). Opens no FIFO. NULL with errno set when the name
// or an existing entry is refused, another server holds the channel
// (EBUSY), or on allocation failure.
os_name_pipe_srv_t* os_name_pipe_srv_open(const char* name);
// Opens N_0 for reading (blocks until a client opens it for writing), then
// N_1 for writing (blocks until the client opens it for reading). 0 with
// both descriptors stored, or -1: "open [%s] error: " logged at err level
// with the error text; the first descriptor is closed again when the second
// open fails.
int os_name_pipe_srv_wait_connect(os_name_pipe_srv_t* ch);
// os_name_pipe_srv_wait_connect when the inbound descriptor is still 0; 1
// when the channel is connected afterwards, else 0.
int os_name_pipe_srv_accept(os_name_pipe_srv_t* ch);
// One read from N_0 / one write to N_1: the system call's result (bytes
// moved, 0 at end of file, -1 with errno). The fourth argument is ignored.
int os_name_pipe_srv_read(os_name_pipe_srv_t* ch, void* buf, size_t len, int unused = 0);
int os_name_pipe_srv_write(os_name_pipe_srv_t* ch, const void* data, size_t len, int unused = 0);
// Always 0 (never at end).
int os_name_pipe_srv_eof(os_name_pipe_srv_t* ch);
// Does nothing; -1. Also the no-op flush of other handle kinds.
int os_name_pipe_flush(void* ch);
// Removes the channel's FIFOs and files, frees the paths, closes each open
// descriptor (the channel's lock last) and frees the record.
void os_name_pipe_srv_close(os_name_pipe_srv_t* ch);
// Removes the channel's FIFOs and files (once) and keeps the record, its
// descriptors and its lock: for a server whose thread still uses them while
// the program ends.
void os_name_pipe_srv_remove(os_name_pipe_srv_t* ch);

// ---- serving one client after another -------------------------------------------
//
// A server that outlives its clients keeps N_0 open for reading at all
// times, so that a client's non-blocking open of N_0 finds a reader while
// the server runs and fails with ENXIO at once when none does. N_1 is opened
// for writing per client, when the client has opened it for reading; both
// descriptors of the server are then non-blocking. When the client closes
// N_0, reads give the end of file and poll reports it; the server hangs up
// (closes N_1) and replaces its N_0 descriptor by a fresh one, which shows no
// end of file until the next client has come and gone.

// Opens N_0 for reading without waiting for a writer. 0, or -1 (logged).
int os_name_pipe_srv_listen(os_name_pipe_srv_t* ch);
// Waits until a client opens N_1 for reading (os_name_pipe_srv_wake ends
// the wait early), then holds it open for writing. 0, or -1 (logged).
int os_name_pipe_srv_wait_client(os_name_pipe_srv_t* ch);
// Ends os_name_pipe_srv_wait_client of another thread: a reader of N_1
// held by the caller, which closes it once that thread has gone on. The
// descriptor, or -1.
int os_name_pipe_srv_wake(os_name_pipe_srv_t* ch);
// 1 while a client holds the channel's lock (os_name_pipe_cli_connect), so
// it is still there (it lets go of the lock last), else 0.
int os_name_pipe_srv_client_locked(os_name_pipe_srv_t* ch);
// The client has gone: closes N_1 and opens a fresh N_0 before the old one
// is closed, so a reader stays throughout. 0, or -1 (logged; N_0 is then
// closed).
int os_name_pipe_srv_hangup(os_name_pipe_srv_t* ch);

// ---- shared by both sides ------------------------------------------------------

// Directory under which channel directories are made, "/tmp" by default;
// tests point it elsewhere. NULL restores the default.
void os_name_pipe_set_base(const char* dir);
// The runtime safe base (above); tests point it elsewhere. NULL restores
// the default.
void os_name_pipe_set_safe_base(const char* dir);
// The program's own directory, the last safe base (above); NULL or "" for
// none (the default).
void os_name_pipe_set_own_base(const char* dir);
// The path of FIFO N_<dir> (dir 0 or 1) of the channel name into out (4096
// bytes). When create is set, the server's channel directory is made when
// missing; otherwise the directory is the client's choice (above). 0, or -1
// with errno (name refused, directory refused or missing).
int os_name_pipe_path(const char* name, int dir, int create, char* out, size_t size);
// The process id the server of the channel wrote in its N.pid (a file of
// the effective user, found where a client looks for the channel), 0 when
// none can be read.
pid_t os_name_pipe_server_pid(const char* name);
// Checks an existing entry: a FIFO of the effective user. 0, or -1 with
// errno (ENOENT when missing, ELOOP for a link, EPERM otherwise; the
// refusals are logged).
int os_name_pipe_check(const char* path);
// Opens the lock file of the channel whose FIFO N_0 is fifo0 ("N.lock"
// beside it; made when missing, mode 0600): a regular file of the effective
// user, opened without following links. The descriptor (never 0), or -1
// with errno (logged).
int os_name_pipe_lock_open(const char* fifo0);
// 1 while the lock file fd (os_name_pipe_lock_open) is still the one of the
// channel whose FIFO N_0 is fifo0 (a stopping server removes it), else 0.
int os_name_pipe_lock_current(int fd, const char* fifo0);
// Opens a FIFO with flags | O_NOFOLLOW | O_CLOEXEC and checks the opened
// object as os_name_pipe_check does; never gives descriptor 0. The
// descriptor, or -1 with errno.
int os_name_pipe_open_checked(const char* path, int flags);
