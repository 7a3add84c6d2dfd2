// The client side of a named-pipe channel (name_pipe_srv.h): writes into
// N_0, reads from N_1, after the same checks of directory and FIFOs as the
// server makes.
#pragma once

#include <cstddef>

struct os_name_pipe_cli_t {
    int fd_out;  // writing N_0
    int fd_in;   // reading N_1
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
// Closes both descriptors and frees the record.
void os_name_pipe_cli_close(os_name_pipe_cli_t* ch);
