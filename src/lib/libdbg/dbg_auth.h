// Who may use the debug shell and the web console.
//
// Protected mode, while the user name or the password is not set: a peer
// on a loopback address is served only when its socket belongs to the
// super-user or to the daemon's own user (its effective uid), as the kernel
// reports the owner (os_sock_owner.h; an owner that cannot be found is
// refused); a peer on any other address is closed at accept. Each refusal
// is logged; none is a failed login. Once both are set, every peer must log
// in, loopback included. Logins go through the user store when one is given
// (so its lockout applies, by the peer's login id: its address, with its
// account for a peer on this host, os_tcp_peer_login_id), else they are
// compared with the configured name and password in constant time.
//
// The settings may be replaced while the servers run (the credentials set
// by a client); a lock orders that against the checks.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

struct libpwd_ctx_t;

struct dbg_auth_t {
    mutable std::mutex mu;
    libpwd_ctx_t* pwd = nullptr;  // the daemon's user store, may be NULL
    std::string user;
    std::string passwd;
};

// Copies the settings (NULL texts count as empty).
void dbg_auth_set(dbg_auth_t* auth, libpwd_ctx_t* pwd, const char* user, const char* passwd);
// Wipes the password and forgets the store.
void dbg_auth_clear(dbg_auth_t* auth);
// 1 when both the user name and the password are set.
int dbg_auth_has_creds(const dbg_auth_t* auth);
// A login from the login id ip: 0 when admitted; 2 when the client is
// locked out; else -1. The reason in err (256 bytes, may be NULL): for a
// lockout the store's text, "Login failed %d times, Please try again in
// %0.2f minutes".
int dbg_auth_check(const dbg_auth_t* auth, const char* ip, const char* user, const char* pwd, char* err);
// Whether the login id ip is locked out now, without a login: 2 with the
// store's text in err (256 bytes), else 0 (also without a store).
int dbg_auth_locked(const dbg_auth_t* auth, const char* ip, char* err);
// Before dbg_auth_check on the connection sock (an os_socket_t): waits as
// long as the store slows the logins of user (libpwd_login_pace). 0 to go
// on (also without a store), -1 when the peer left meanwhile: the login is
// dropped.
int dbg_auth_pace(const dbg_auth_t* auth, const char* ip, const char* user, intptr_t sock);
// Protected mode at accept: 1 to serve the peer, 0 to close it (logged with
// what, the server's name).
int dbg_peer_admitted(const dbg_auth_t* auth, const char* ip, const char* what);
// Protected mode on an accepted connection (sock, an os_socket_t, from the
// peer address text ip): 1 to serve it (credentials are set, or its owner
// is the super-user or the daemon's user), else 0 (logged with what and the
// owner's uid).
int dbg_peer_owner_ok(const dbg_auth_t* auth, intptr_t sock, const char* ip, const char* what);
// Equal texts, compared in a time that does not depend on where they differ.
int dbg_text_equal(const char* a, const char* b);
