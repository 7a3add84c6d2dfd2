// TLS of the kxps listener: the server configuration made once from the
// certificate and key files, the handshake on each accepted connection, and
// the move of a connection from one session record to another (its TLS
// session then reads and writes through the new record).
#pragma once

struct sd_ctx;
struct net_ctx_t;

// Logs the file names ("cert_file=[%s] key_file=[%s]\n") and makes the
// server configuration. 0; 1 (no TLS listener) when neither file is there
// (a notice names the command that makes them); -1 (no TLS listener) when
// a name is unset or empty (an error line names the key), when one of the
// two is missing (an error line: most often a name written
// wrong, so the command that would replace the other is named as such) or
// when the files do not load or are refused (ssl_srv_conf_new2: one error
// line names both files and why).
int srv_tls_init(const char* crt_file, const char* key_file);
// The same judgement and result without serving, for a check of the
// configuration (kxsd -p): 0 when kxps would start, 1 when neither file
// is there yet (the notice), -1 when it could not (the error line).
int srv_tls_check(const char* crt_file, const char* key_file);
// Frees the server configuration.
void srv_tls_exit();
// Server handshake on the session's connection: 0 with nc.ssl set, or -1.
int srv_tls_accept(sd_ctx* ctx);
// Moves the connection of src to dst (src is left without one).
void srv_nc_move(net_ctx_t* dst, net_ctx_t* src);
