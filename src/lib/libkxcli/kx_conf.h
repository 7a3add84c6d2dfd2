// The client's configuration: "kx_client.ini" (time-outs, the write-cache
// directory and saved sessions) and "kx_proxy.ini" (named proxies, read by
// the network layer) in one configuration directory, chosen once per process.
//
// A saved session gives a server a short name: a device path
// "///name/dir/file?query" stands for the session's URL with the path
// "/dir/file" and the query appended. Sessions live in the sections
// "session/<name>" of "kx_client.ini":
//   prot         "kxp" a server, "net" a named stream, "loc" this machine
//   ip           the server's host (an IPv6 address with "_" for ":")
//   use_ssl      non-zero: kxps
//   port         empty, "KXP_DEF_PORT" or "KXPS_DEF_PORT": the default
//   user, pwd    the login (the password is kept in plain text; the file is
//                made private to its owner before one is written)
//   bs, fmod, dmod, proxy, cert_sha256 (the kxps server's certificate pin)
//
// "kx_client.ini" is read at its first use and again whenever it changed
// (its size, times or inode, as stat tells; a read within 100 ms of its
// last change, two seconds on a file system that keeps whole seconds, is
// not trusted and the file is read again at the next use), so changes by
// other programs are seen at once while a stream of device opens, each of
// which adds the time-outs, reads it once. A missing or empty file reads
// as the session "localhost" ("loc") alone; nothing writes it but the
// writers of client programs below (the daemon never does). The directory
// is chosen at the block layer's start, before other threads; the file as
// read is shared under a lock.
// Passwords never reach a log line: URLs are logged in their safe form.
#pragma once

#include <cstddef>
#include <cstdint>

struct pl_err_t;

// Protocols of a saved session.
enum : uint8_t {
    KX_CONF_PROT_LOC = 2,  // this machine: the path is local
    KX_CONF_PROT_NET = 3,  // a named stream, "net://<name>"
    KX_CONF_PROT_KXP = 4,  // a kxsd server
};

// One saved session; texts are cut to their fields.
struct kx_conf_client_info_t {
    uint8_t prot;
    char name[256];
    uint8_t use_ssl;
    char host[256];
    char port[32];
    char user[256];
    char pwd[256];
    char bs[8];
    char fmod[4];
    char dmod[4];
    char proxy[256];
    char cert_sha256[72];
};

// ---- what the block layer uses ------------------------------------------------------

// Chooses the configuration directory once: KX_ENV_CONF_DIR when it is set
// (made with mode 0700 when missing, whether or not it holds
// "kx_client.ini"); else the current directory or the executable's
// directory, the first that holds "kx_client.ini", else the executable's
// directory anyway. 0.
int kx_conf_init();
// The configuration directory into buf (chosen first with kx_conf_init when
// none is): 0, or -1 when it does not fit.
int kx_conf_get_dir(char* buf, size_t size);
// Makes dir the configuration directory: sets both paths, KX_PROXY_FILE and
// (when configured) KX_CACHE. Writes nothing: a missing or empty
// "kx_client.ini" reads as the session "localhost" ("loc") alone. 0.
int kx_set_conf_env(const char* dir);
// Expands a "///name/path?query" reference into out (PL_URL_MAX bytes);
// other paths are copied normalised. 0, or -1 with errp filled: -2 for a
// path too long or a session whose login a URL cannot carry, -1 for a
// session that cannot be read.
int kx_conf_resolve_url(const char* path, char* out, pl_err_t* errp);
// The same in place (url in a PL_URL_MAX-byte buffer).
int kx_conf_resolve_url_inplace(char* url, pl_err_t* errp);
// Sets "connect_timeout", "read_timeout" and "write_timeout" (in this
// order) where the URL has none, from the "conf" section (6, 15, 8 by
// default). 0.
int kx_conf_url_add_timeouts(char* url);
// The write-cache directory: KX_CACHE, else "var/cache/" under the
// executable's directory. 0.
int kx_conf_get_cache_dir(char* buf, size_t size);
// The directory of one daemon user's write caches: the write-cache
// directory joined with the user's name as one path component, in which
// ASCII letters, digits, "_", "-" and "." (but a leading one) stand as they
// are and every other byte is written "%XX" (so "", "." and ".." are "%",
// "%2E" and "%2E."; names map to distinct components). 0, or -1 when the
// component would be longer than 248 bytes (its mark, below, must fit one
// component) or the result does not fit.
int kx_conf_get_user_cache_dir(const char* user, char* buf, size_t size);
// A user's directory is that user's only when marked: the mark is the file
// beside it named "." + the directory's name + ".owner" (no user directory's
// name begins with "."), holding the directory's name and a LF. A
// directory of such a name without its mark was left by an older version,
// which kept every user's caches in the write-cache directory itself.
// The mark's path for dir (as kx_conf_get_user_cache_dir gives it) into
// buf: 0, or -1 when it does not fit.
int kx_conf_user_cache_mark(const char* dir, char* buf, size_t size);
// 1 when dir's mark names it; 0 when there is no mark or it holds another
// text; -1 with errno (and errp, when given, filled) when it cannot be read
// or is not the daemon's own: a link, a file of another account, one that
// group or others can write or with a second name (EACCES; the message
// names the mark and its owner).
int kx_conf_user_cache_marked(const char* dir, pl_err_t* errp);

// ---- client programs -------------------------------------------------------------------

// Like kx_set_conf_env without creating anything (KX_ENV_CONF_DIR wins).
int kx_conf_set_path(const char* dir);
// "connect_timeout", "read_timeout", "write_timeout" of section "conf";
// other names give 0.
int kx_conf_get_int(const char* name);
// A value of section "conf" (for "cache_dir" KX_CACHE wins), normalised as
// a path. 0.
int kx_conf_get_str(const char* name, char* buf, size_t size);
// Writes a value of section "conf" (creating the file, mode 0600, with the
// session "localhost" when it was missing or empty). 0 or -1.
int kx_conf_set_int(const char* name, int value);
int kx_conf_set_str(const char* name, const char* value);

// Reads a session. 0, or -1 with errp filled (-1: "conf_load [%s] failed",
// "'%s' does not exist", "Unsupported protocol [%s]", "Failed to get ip";
// -2 when the host, port, login, proxy or pin does not fit its field; -8
// "conf_load [%s] failed" when memory ran out reading the file).
int kx_conf_client_get_info(const char* name, kx_conf_client_info_t* info, pl_err_t* errp);
// Writes a session (creating the file; made private first when it holds a
// password). 0, or -1.
int kx_conf_client_set_info(const kx_conf_client_info_t* info);
int kx_conf_client_is_exist(const char* name);  // 1 or 0
int kx_conf_client_del(const char* name);        // 0 or -1
int kx_conf_client_copy_move(const char* old_name, const char* new_name);  // 0 or -1
// Calls fn(arg, name, protocol) for each readable session but "network"
// and "_Quick_Connection". 0, or -1 when the file does not load.
int kx_conf_walk_item(void (*fn)(void* arg, const char* name, int prot), void* arg);

// The session's URL into out (PL_URL_MAX bytes; may be NULL to only check
// the session). 0, or -1 with errp filled.
int kx_conf_session_url(const char* name, char* out, pl_err_t* errp);
// The same; an empty name gives an empty URL.
int kx_conf_get_session_url(const char* name, char* out, pl_err_t* errp);
// The URL of a session record into out (size bytes, at most PL_URL_MAX).
// 0, or -1 (out empty) when a user, password, host or port cannot travel
// in a URL unchanged (a user with ":"; "/", "?", "#", a backslash or a
// control character; a host with "@", "[", "]", "&" or a blank; a port
// that is not a number) or the text does not fit.
int kx_conf_info_to_url(const kx_conf_client_info_t* info, char* out, size_t size);
