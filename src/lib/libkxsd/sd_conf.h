// The server configuration record: one process-wide instance that the
// listeners, the session pool and the request loop read. libkxsd_init sets
// the built-in defaults; the configuration loader fills it from "kxsd.ini"
// before the server starts, and nothing changes it while connections run.
#pragma once

#include <cstdint>

struct sd_conf {
    int32_t kxp_server_port;        // plain listener port, 0 = none
    char* kxp_server_addr;          // its addresses (os_malloc), NULL or "" = all
    int32_t kxps_server_port;       // TLS listener port, 0 = none
    char* kxps_server_addr;
    char* kxps_crt_file;            // certificate (PEM); NULL = no TLS listener
    char* kxps_key_file;            // key; NULL = no TLS listener
    char* vdev_conf_file;           // virtual test devices, NULL = none
    int32_t read_timeout;           // ms of every read and write of a connection
    int32_t max_clients;            // live sessions at most, kept ones included; 0 = no limit
    int32_t idle_session_timeout;   // ms without a request that end a connection; 0 = none
    int32_t trace_file_access_enable;
    // Timings of the session pool, fixed by the protocol (not read from a
    // file; tests shorten them).
    uint32_t ctx_check_ms;          // period of the kept-session check, 5000
    uint32_t ctx_keep_ms;           // idle time after which a kept session is freed, 60000
    uint32_t login_wait_ms;         // time from accept within which a client must log in, 60000
};

extern sd_conf g_sd_conf;

// Built-in defaults: ports 6688 and 6686, read time-out 10000 ms, idle
// time-out 600000 ms, the pool timings above; everything else zero or unset.
void kxsd_conf_init(sd_conf* conf);
// Releases the record's texts and unsets them.
void kxsd_conf_free(sd_conf* conf);
