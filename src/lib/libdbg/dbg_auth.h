// Who may use the debug shell and the web console.
//
// Protected mode: a peer on a loopback address is always served; a peer on
// any other address only when both the user name and the password are set
// (it must then log in), else it is closed at accept and that is logged.
// Logins go through the user store when one is given (so its per-address
// lockout applies), else they are compared with the configured name and
// password in constant time.
#pragma once

#include <string>

struct libpwd_ctx_t;

struct dbg_auth_t {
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
// A login from ip: 0 when admitted, else -1 with the reason in err (256
// bytes, may be NULL).
int dbg_auth_check(const dbg_auth_t* auth, const char* ip, const char* user, const char* pwd, char* err);
// Protected mode at accept: 1 to serve the peer, 0 to close it (logged with
// what, the server's name).
int dbg_peer_admitted(const dbg_auth_t* auth, const char* ip, const char* what);
// Equal texts, compared in a time that does not depend on where they differ.
int dbg_text_equal(const char* a, const char* b);
