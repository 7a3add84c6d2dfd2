// The failed-login table: counts failed logins per client, refuses logins
// from a client that failed too often until its lock time has passed, and
// writes every login outcome to the login log.
//
// A client is named by its login id: the peer's address text, or for a
// peer on this host (loopback or any other address of the host) the
// address and the local account that owns the peer's socket,
// "<address> uid=<uid>" (os_tcp_peer_login_id). The table counts
// - a peer on this host with an account by the account alone, whatever
//   address of the host it comes from ("local uid=<uid>"), so that one
//   local account locks only itself and cannot step around its lock by
//   another address of the host;
// - any other peer by its address (an IPv4-mapped one as its IPv4
//   address). Of one IPv6 /64 at most IPCHECK_NET_ADDRS_MAX addresses are
//   tracked apart; while that many are, every further address of the /64
//   counts as the /64 itself, one client for all of them. One address thus
//   locks only itself, and rotating through the 2^64 addresses of a network
//   buys no more than IPCHECK_NET_ADDRS_MAX + 1 clients' failures.
//
// Failures of every user name count towards the lock of their client; a
// successful login clears only the failures of its own user name, so that
// an account of one's own cannot reset the count of guesses at another.
//
// Login log lines (after the local time and a blank), with the login id:
//   "\tinfo\t<user>\tlogin\tlogin from <id>\n"
//   "\twarn\t<user>\tlogin\tlogin failed form <id>\n"
//   "\twarn\t<user>\tlogin\tlogin failed form <id>: locked out, <reason>\n"
// the last for a login refused because its client is locked out (not
// counted again). Control characters of the user name are written as "?".
#pragma once

#include <cstddef>
#include <cstdint>

#include "liblog/logfile.h"
#include "libpal/basic/os_lock.h"
#include "libpal/basic/pl_map.h"
#include "libpwd/libpwd.h"

enum : int32_t {
    IPCHECK_MAX_IP_DEFAULT = 10000,
    IPCHECK_WAIT_M_DEFAULT = 60,
    IPCHECK_NAMES_MAX = 8,  // user names whose failures an address keeps apart
    IPCHECK_KEY_SIZE = 128,  // a table key with its NUL
    IPCHECK_NET_ADDRS_MAX = 8,  // addresses of one IPv6 /64 tracked apart
};

// The failures of one user name from an address; the name is kept as its
// hash under the table's random key.
struct ipcheck_name_fail_t {
    uint64_t name_hash;
    int32_t fail_count;
};

// One tracked address (zero-filled when made). Times are ms of the clock.
struct ipcheck_entry_t {
    uint64_t first_seen_ms;    // when the address entered the table
    uint64_t last_fail_ms;     // latest failure; 0 when none
    uint64_t locked_until_ms;  // end of the latest lock; 0 when never locked
    int32_t fail_count;        // failures of every name since the last reset
    int32_t name_count;        // names in use below
    int32_t addr_count;        // of an IPv6 /64's entry: its addresses tracked apart
    // The failures of the first names that failed since the last reset; the
    // failures of further names count in fail_count only, and only a reset
    // clears them.
    ipcheck_name_fail_t names[IPCHECK_NAMES_MAX];
};

struct ipcheck_t {
    log_text_file_t* login_log;  // NULL without a login log
    pl_map_t* table;             // client key (or an IPv6 /64) -> ipcheck_entry_t; used only under `lock`
    os_mutex_t* lock;
    int32_t max_ip_count;
    int32_t login_fail_count;    // 0: tracking off (no table, no mutex)
    int32_t login_fail_wait_m;
    uint8_t name_key[16];        // key of the user names' hashes, from the kernel
    uint64_t (*now_ms)();        // the clock: os_time_ms (tests may set another)
};

// A new table from the store's settings (login_file, login_file_size,
// login_fail_count, login_fail_wait_m, max_ip_count); with login_fail_count
// 0 it logs "login_fail_count=0 stop ipcheck!\n" and tracks nothing. NULL
// without memory or random bytes.
ipcheck_t* ipcheck_init(const libpwd_conf_t* conf);
// Closes the login log and frees the entries, the mutex and the table.
void ipcheck_exit(ipcheck_t* t);
// The table's key of a login id (see above) into out (IPCHECK_KEY_SIZE
// bytes; a longer one is cut): "local uid=<uid>", or the address. An IPv6
// address's /64 holds the entry of the /64 ("2001:db8:1:2::/64"), which
// counts the addresses tracked apart and, once they are
// IPCHECK_NET_ADDRS_MAX, the failures of the others.
void ipcheck_key(const char* ip, char* out, size_t size);
// 0 when a login from ip (a login id) may go on; 2 when its client is
// locked, with "Login failed %d times, Please try again in %0.2f minutes"
// in errtext (LIBPWD_ERRTEXT_SIZE bytes). An ended lock resets the count
// (of every name). An unknown client is added (evicting first when the
// table is full), except an IPv6 address, which is added by its first
// failure.
int ipcheck_check(ipcheck_t* t, const char* ip, char* errtext);
// Writes the line of a login by user refused because ip is locked out, with
// the reason ipcheck_check gave; counts nothing. 0.
int ipcheck_login_locked(ipcheck_t* t, const char* ip, const char* user, const char* reason);
// Writes the success line and clears the failures of user from ip; the
// address is forgotten once no failures of other names remain. A locked
// address stays locked. 0.
int ipcheck_login_ok(ipcheck_t* t, const char* ip, const char* user);
// Writes the failure line and counts a failure of user (adding the address
// when it is not tracked yet); at login_fail_count failures of any names the
// address is locked for login_fail_wait_m minutes. 0.
int ipcheck_login_fail(ipcheck_t* t, const char* ip, const char* user);
// Drops every entry holding the oldest last failure (never-failed entries
// first) among the entries not locked now; only when every entry is locked,
// those whose lock ends first. The entry of an IPv6 /64 with addresses
// tracked apart is never dropped (its addresses are). The table's lock
// must be held.
void ipcheck_evict_oldest(ipcheck_t* t);
