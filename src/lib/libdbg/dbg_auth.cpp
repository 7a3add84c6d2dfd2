// Decides who gets into the debug shell and the web console, from one set of credentials behind a
// mutex. Without credentials, dbg_peer_admitted filters by address and dbg_peer_owner_ok by socket
// owner; once they are set, both let every peer through to the login. That login is slowed by
// dbg_auth_pace and judged by dbg_auth_check, through the user store if there is one. Store calls
// run on a pointer copied under the lock, so the store must outlive them.
#define LOG_TAG "dbg"
#include "libdbg/dbg_auth.h"

#include <cstring>

#include "liblog/liblog.h"
#include "libpal/network/os_ipaddr.h"
#include "libpal/os/posix/os_sock_owner.h"
#include "libpal/string/str_safe.h"
#include "libpwd/ipcheck.h"
#include "libpwd/libpwd.h"

namespace {

constexpr size_t kErrSize = 256;

// Volatile writes keep the compiler from dropping the zeroing as dead stores; clear() alone would
// leave the bytes in memory.
void wipe(std::string* s) {
    volatile char* p = s->data();
    for (size_t i = 0; i < s->size(); i++) p[i] = 0;
    s->clear();
}

bool has_creds_locked(const dbg_auth_t* auth) { return !auth->user.empty() && !auth->passwd.empty(); }

// The name the store checks: only the configured user has a right here,
// any other name is checked as the empty one.
const char* store_user(bool same_user, const char* user) { return same_user ? user : ""; }

}  // namespace

void dbg_auth_set(dbg_auth_t* auth, libpwd_ctx_t* pwd, const char* user, const char* passwd) {
    std::lock_guard<std::mutex> g(auth->mu);
    auth->pwd = pwd;
    auth->user = user ? user : "";
    // Wiped before the assignment, which may free the old buffer with the password still in it.
    wipe(&auth->passwd);
    auth->passwd = passwd ? passwd : "";
}

void dbg_auth_clear(dbg_auth_t* auth) {
    std::lock_guard<std::mutex> g(auth->mu);
    auth->pwd = nullptr;
    auth->user.clear();
    wipe(&auth->passwd);
}

int dbg_auth_has_creds(const dbg_auth_t* auth) {
    std::lock_guard<std::mutex> g(auth->mu);
    return has_creds_locked(auth);
}

int dbg_text_equal(const char* a, const char* b) {
    const size_t la = a ? strlen(a) : 0;
    const size_t lb = b ? strlen(b) : 0;
    unsigned diff = la != lb;
    // Runs over the length of b, so the configured text belongs there. "abc" against "ab" matches
    // in both rounds, yet diff began as 1 from the lengths.
    for (size_t i = 0; i < lb; i++) diff |= static_cast<unsigned char>(i < la ? a[i] : 0) ^ static_cast<unsigned char>(b[i]);
    return diff == 0;
}

int dbg_auth_check(const dbg_auth_t* auth, const char* ip, const char* user, const char* pwd, char* err) {
    char local[kErrSize] = "";
    char* text = err ? err : local;
    text[0] = '\0';
    std::unique_lock<std::mutex> g(auth->mu);
    if (!has_creds_locked(auth)) {
        str_safecopy(text, kErrSize, "no credentials are set");
        return -1;
    }
    const bool same_user = dbg_text_equal(user, auth->user.c_str());
    if (auth->pwd) {
        libpwd_ctx_t* store = auth->pwd;
        g.unlock();
        char store_err[4096] = "";
        const int r = libpwd_check_user_pwd(store, ip ? ip : "", store_user(same_user, user), pwd ? pwd : "", store_err);
        // The store's yes counts only for the configured name; any other was checked as the empty
        // one.
        if (r == 0 && same_user) return 0;
        str_safecopy_trunc(text, kErrSize, store_err[0] ? store_err : "authentication failed");
        return r == 2 ? 2 : -1;
    }
    // A plain & compares the password even when the name is wrong, so timing does not tell which
    // failed.
    const bool ok = same_user & dbg_text_equal(pwd, auth->passwd.c_str());
    if (ok) return 0;
    str_safecopy(text, kErrSize, "authentication failed");
    return -1;
}

int dbg_auth_locked(const dbg_auth_t* auth, const char* ip, char* err) {
    libpwd_ctx_t* store;
    {
        std::lock_guard<std::mutex> g(auth->mu);
        store = auth->pwd;
    }
    char text[LIBPWD_ERRTEXT_SIZE] = "";
    if (!store || ipcheck_check(store->hipchk, ip ? ip : "", text) != 2) return 0;
    if (err) str_safecopy_trunc(err, kErrSize, text);
    return 2;
}

int dbg_auth_pace(const dbg_auth_t* auth, const char* ip, const char* user, intptr_t sock) {
    libpwd_ctx_t* store;
    bool same_user;
    {
        std::lock_guard<std::mutex> g(auth->mu);
        store = auth->pwd;
        same_user = dbg_text_equal(user, auth->user.c_str());
    }
    // Called without the mutex, so a slowed login does not hold up other checks.
    return store ? libpwd_login_pace(store, ip ? ip : "", store_user(same_user, user), sock) : 0;
}

int dbg_peer_admitted(const dbg_auth_t* auth, const char* ip, const char* what) {
    if (os_ip_cstr_is_loopback(ip) || dbg_auth_has_creds(auth)) return 1;
    log_warn("%s: peer [%s] refused: only loopback peers are served while user and passwd are not set\n", what,
             ip ? ip : "");
    return 0;
}

int dbg_peer_owner_ok(const dbg_auth_t* auth, intptr_t sock, const char* ip, const char* what) {
    if (dbg_auth_has_creds(auth)) return 1;
    const std::string door = std::string(what ? what : "") + " without user and passwd";
    return os_tcp_peer_is_own_logged(static_cast<os_socket_t>(sock), door.c_str(), ip);
}
