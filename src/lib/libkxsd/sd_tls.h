// TLS of the kxps listener: the server configuration made once from the
// certificate and key files, the handshake on each accepted connection, and
// the move of a connection from one session record to another (its TLS
// session then reads and writes through the new record).
#pragma once

struct sd_ctx;
struct net_ctx_t;

// Logs the file names ("cert_file=[%s] key_file=[%s]\n") and makes the
// server configuration. 0, or -1 (no TLS listener) when a name is unset,
// when a file is missing (a notice names the command that makes them) or
// when the files do not load (errors of the TLS layer).
int srv_tls_init(const char* crt_file, const char* key_file);
// Frees the server configuration.
void srv_tls_exit();
// Server handshake on the session's connection: 0 with nc.ssl set, or -1.
int srv_tls_accept(sd_ctx* ctx);
// Moves the connection of src to dst (src is left without one).
void srv_nc_move(net_ctx_t* dst, net_ctx_t* src);
