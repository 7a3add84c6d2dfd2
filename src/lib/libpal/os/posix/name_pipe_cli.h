// The client side of a named-pipe channel (name_pipe_srv.h): writes into
// N_0, reads from N_1, after the same checks of directory and FIFOs as the
// server makes.
#pragma once

#include <cstddef>

struct os_name_pipe_cli_t {
    int fd_out;   // writing N_0
    int fd_in;    // reading N_1
    int lock_fd;  // the channel's lock (os_name_pipe_cli_connect), 0 when none
};

// Opens N_0 for writing (blocks until the server has opened it for reading),
// then N_1 for reading (blocks until the server has opened it for writing).
// NULL with errno when the channel is missing or refused, an open fails
// ("open [%s] error: " logged at debug level with the error text; the first
// descriptor is closed when the second open fails), or on allocation
// failure.
os_name_pipe_cli_t* os_name_pipe_cli_open(const char* name);
// One read from N_1 / one write to N_0: the system call's result.
int os_name_pipe_cli_read(os_name_pipe_cli_t* ch, void* buf, size_t len, int unused = 0);
int os_name_pipe_cli_write(os_name_pipe_cli_t* ch, const void* data, size_t len, int unused = 0);
// Closes both descriptors (and the lock) and frees the record.
void os_name_pipe_cli_close(os_name_pipe_cli_t* ch);

// The client of a server that serves one client after another
// (os_name_pipe_srv_listen): takes the channel's lock first, the file
// D/N.lock, so that two clients never share the channel and mix their
// replies (a second client waits until the first has gone); opens N_0 for
// writing without waiting, which fails at once with ENXIO when no server
// holds the channel; then N_1 for reading, non-blocking (reads are waited
// for by the caller). NULL with errno (logged at debug level).
os_name_pipe_cli_t* os_name_pipe_cli_connect(const char* name);
// Leaves the channel: closes N_0, then reads and drops what comes on N_1
// until the server hangs up or ms pass (negative: no limit), so that no
// reply of this client is left for the next; then os_name_pipe_cli_close.
void os_name_pipe_cli_hangup(os_name_pipe_cli_t* ch, int ms);
