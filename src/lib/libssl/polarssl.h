// TLS over net handles, client and server, with OpenSSL 3.
//
// The TLS records travel through the socket transfers of the handle
// (net_sock_read / net_sock_write) by a BIO of our own, so TLS connections
// keep the handle's time-outs, stop requests and peer-close detection. Once
// a handshake has succeeded the handle's TLS procedures make net_read and
// net_write move plaintext; net_close sends the closing alert and frees the
// session. Neither side verifies the peer's certificate: kxps uses a
// self-signed certificate and authenticates users inside the RPC protocol;
// a client that needs to know its server checks the certificate the
// handshake brought (ssl_peer_cert_sha256, ssl_peer_verify) before it
// sends anything.
//
// The server speaks TLS 1.3 and TLS 1.2, the latter with ECDHE key
// exchange and AEAD ciphers only (AES-GCM, ChaCha20-Poly1305): every
// session has forward secrecy. Renegotiation is refused.
//
// libssl_init makes the process-wide client configuration and hands the
// client handshake to net handles (net_tls_set_ops), so that "tcps",
// "https" and "kxps" URLs speak TLS.
#pragma once

#include <cstddef>

struct net_ctx_t;
typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

// A client configuration: the default context (the library's suites and
// versions) and the one of cipher "aes_256_ecb" (AES256-SHA, 0x35, alone,
// TLS 1.2 at most). Both are made once and only read afterwards.
struct ssl_cli_conf_t {
    SSL_CTX* ctx;
    SSL_CTX* ctx_aes256;
};

// A server configuration: the context holding certificate chain and key.
struct ssl_srv_conf_t {
    SSL_CTX* ctx;
};

// The process-wide client configuration (once; later calls do nothing) and
// the TLS hook of net handles. 0 always; a failure is logged.
int libssl_init();
// Frees the process-wide client configuration and removes the hook; 0.
int libssl_exit();

ssl_cli_conf_t* ssl_cli_conf_new();
int ssl_cli_conf_free(ssl_cli_conf_t* conf);

// Client handshake on the connected handle, bounded by its read_timeout
// (timeout is not used). conf NULL: the process-wide configuration. cipher
// "aes_256_ecb" (any case) offers only suite 0x35. The session, or NULL
// with *err (when given) -52 when the peer closed or stayed silent, else -1.
// The caller stores the session in nc->ssl.
SSL* ssl_cli_connect2(ssl_cli_conf_t* conf, net_ctx_t* nc, const char* cipher, int timeout, int* err);
SSL* ssl_cli_connect(ssl_cli_conf_t* conf, net_ctx_t* nc, const char* cipher, int timeout);

// From the certificate file (PEM, the chain after the first) and the key
// file (DER or PEM, without passphrase): the configuration, or NULL (logged).
// Both are read as files of the daemon's own (ssl_own_file_read, cert.h):
// no link at the name, no file of another account or that group or others
// can write, no folder on the way that another account could swap; and a
// private key that group or others can read is refused too, as sshd
// refuses such host keys.
ssl_srv_conf_t* ssl_srv_conf_new(const char* crt_file, const char* key_file);
// The same for a caller that tells the failure itself: the reason ("the
// key does not match the certificate (...)", "the key file holds a
// certificate, not a private key", a refusal naming the file, ...), goes
// into why (size bytes) and the library's lines to the debug level.
ssl_srv_conf_t* ssl_srv_conf_new2(const char* crt_file, const char* key_file, char* why, size_t size);
int ssl_srv_conf_free(ssl_srv_conf_t* conf);
// Server handshake on the accepted handle, retried while the library waits
// for the peer within the handle's read_timeout. The session, with the
// handle's TLS procedures installed, or NULL (logged).
SSL* ssl_srv_new(ssl_srv_conf_t* conf, net_ctx_t* nc);

// Sends the closing alert and frees the session; 0.
int ssl_context_free(SSL* session);

// The SHA-256 of the peer's certificate (its DER form) on a handle that
// speaks TLS: 0, or -1 when the handle has no session or the peer sent no
// certificate.
int ssl_peer_cert_sha256(const net_ctx_t* nc, unsigned char out[32]);
// Checks the peer's certificate on a handle that speaks TLS as OpenSSL
// checks a TLS server's: a chain to a certificate of ca_file (PEM), dates,
// purpose, and host (a name, or an IPv4 or IPv6 address) among its names.
// 0, or -1 with the reason in why (size bytes, terminated).
int ssl_peer_verify(const net_ctx_t* nc, const char* ca_file, const char* host, char* why, size_t size);
int ssl_free(SSL* session);

// The handle's TLS transfers: n bytes, or fewer when the read_timeout
// passed; -1 at the end of the connection, the peer's closing alert or any
// TLS error.
int ssl_recv_proc(net_ctx_t* nc, void* buf, int n);
int ssl_send_proc(net_ctx_t* nc, const void* buf, int n);
