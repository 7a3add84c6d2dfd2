// The binary-log pipe server's entry points: the record type is registered,
// nothing is served.
#pragma once

// Registers the binary log record type; -1 (no server is started).
int debug_bsv_pipe_srv_init(const char* name);
// 0.
int debug_bsv_pipe_srv_exit();
