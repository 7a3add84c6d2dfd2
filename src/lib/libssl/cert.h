// The server's RSA key and self-signed certificate.
//
// The key: RSA 2048 bits, exponent 65537, from OpenSSL's generator, written
// as the DER of a PKCS#1 RSAPrivateKey, readable by its owner only (0600).
// The certificate: X.509 v3, serial 1, SHA-256 with RSA, subject and issuer
// "CN=CA,O=kexor,C=CN", valid from 1 January of the current local year to
// 31 December ten years later, basic constraints (not a CA), subject and
// authority key identifiers, and as subject alternative names the host's
// name, "localhost" and every address of the host's interfaces, so that a
// client that checks the host name against the certificate (a CA file of
// it) finds the name it used; PEM text. A clock before 2024 makes the
// certificate fail ("Please set the correct time for the system").
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>

// Makes a new key and its certificate and writes them to key_file (0600)
// and crt_file (0644) as the daemon's own files (libpal/os/posix/
// os_own_file.h): each folder is walked and judged once (missing ones
// made, the key's 0700, the certificate's 0755), and an entry at either
// name that is a link, another account's file, one group or others can
// write, or a second name of another file refuses the pair before
// anything is made; no link is followed. Each file is written whole under
// a new name made with O_EXCL in its judged folder, then renamed into
// place: the key first, then the certificate made from it (a certificate
// that cannot be made leaves the new key). 0; the creation's negative
// code; -1 when a name was refused or a file could not be written (one
// error line names it and why).
int ssl_create_key_x509_file(const char* key_file, const char* crt_file);
// The largest key or certificate file read.
inline constexpr size_t kOwnFileMax = 1024 * 1024;
// Reads the whole file path, of at most max bytes, as a file of the
// daemon's own (os_own_file_open: its folder walked and judged, no link at
// the name, of this uid, not writable by group or others, one name) into
// out, and its status into st. 0, or -1 with the reason, naming the file,
// in why (size bytes).
int ssl_own_file_read(const char* path, size_t max, std::string* out, struct stat* st, char* why, size_t size);
// The SHA-256 fingerprint of the first certificate of a PEM file (read
// as ssl_own_file_read reads it) as
// openssl x509 -noout -fingerprint -sha256 prints it after "sha256
// Fingerprint=" ("AB:CD:...", 95 characters) into out (size bytes): 0, or
// -1 when the file holds no certificate that can be read or out is too
// small.
int ssl_cert_file_fingerprint(const char* crt_file, char* out, size_t size);
// A new key: its PKCS#1 PEM text into pem (pem_size bytes, terminated) and
// DER bytes into der (*der_len bytes on entry). The DER length (also in
// *der_len), or a negative code.
int ssl_create_pem_der(char* pem, int pem_size, unsigned char* der, int* der_len);
// The certificate of the key given as PEM text, as PEM text into out
// (out_size bytes, terminated): 0 or a negative code.
int ssl_create_x509(const char* key_pem, char* out, int out_size);
// Decodes the first PEM block of text (length bytes) into buf (*len bytes
// on entry; the decoded length on return): 0, or -1 without both boundary
// lines, with an empty or non-Base64 body, or when it does not fit.
int pem_to_der(const char* text, size_t length, unsigned char* buf, unsigned* len);
// Random bytes from the kernel; 0, or -1 when the kernel refuses. ctx is
// not used.
int ssl_default_rng(void* ctx, unsigned char* buf, size_t len);
// The local year certificates are made in; NULL restores the clock's.
void ssl_cert_set_year_proc(int (*proc)());
