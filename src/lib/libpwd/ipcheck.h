// The failed-login table: counts failed logins per client, refuses logins
// from a client that failed too often until its lock time has passed,
// slows the logins of a user name that fails too often from everywhere,
// and writes every login outcome to the login log.
//
// A client is named by its login id: the peer's address text, or for a
// peer on this host (loopback or any other address of the host) the
// address and the local account that owns the peer's socket,
// "<address> uid=<uid>" (os_tcp_peer_login_id). The table counts
// - a peer on this host with an account by the account alone, whatever
//   address of the host it comes from ("local uid=<uid>"), so that one
//   local account locks only itself and cannot step around its lock by
//   another address of the host; root and the administrator's account
//   (admin_uid of the settings: the configuration file's owner) are never
//   counted, slowed nor locked out there: they can read the passwords;
// - any other peer by its address (an IPv4-mapped one as its IPv4
//   address). Of one IPv6 /64 at most IPCHECK_NET_ADDRS_MAX addresses are
//   tracked apart; while that many are, every further address of the /64
//   counts as the /64 itself, one client for all of them. One address thus
//   locks only itself, and rotating through the 2^64 addresses of a network
//   buys no more than IPCHECK_NET_ADDRS_MAX + 1 clients' failures.
// - Every failure of an IPv6 peer also counts for its /56 and its /48
//   network (the allocations of one site): IPCHECK_NET56_CLIENTS and
//   IPCHECK_NET48_CLIENTS times login_fail_count failures within the lock
//   time lock every address of that network for the lock time, so that
//   spreading over the 256 /64s of a /56 or the 65,536 of a /48 buys a
//   bounded number of guesses too. Networks are kept in a table of their
//   own, which new addresses do not empty.
//
// Failures of every user name count towards the lock of their client; a
// successful login clears only the failures of its own user name, so that
// an account of one's own cannot reset the count of guesses at another.
//
// Each user name also has a budget across all clients:
// IPCHECK_NAME_CLIENTS times login_fail_count failures within the lock
// time. Past it, every login of that name is slowed rather than refused:
// ipcheck_login_delay_ms gives the wait before it is checked
// (IPCHECK_NAME_DELAY_MS, one more for each login_fail_count failures
// further, at most IPCHECK_NAME_DELAY_MAX_MS), which the doors wait with
// the connection held, so that guesses spread over many clients come no
// faster than the connections waiting for their login allow.
//
// Login log lines (after the local time and a blank), with the login id:
//   "\tinfo\t<user>\tlogin\tlogin from <id>\n"
//   "\twarn\t<user>\tlogin\tlogin failed form <id>\n"
//   "\twarn\t<user>\tlogin\tlogin failed form <id>: <reason>\n"
// the last for a login refused before its password was checked (not
// counted), "locked out, <reason>" for a client locked out. The user name
// is written in the logger's inert form (str_escape_ctl).
//
// The failure lines of one client are summed (logsum.h): the first is
// written, those that follow within a second are counted, and one line a
// second says how many there were, with the user name of the last:
//   "\twarn\t<user>\tlogin\tlogin failed form <id>: N more failed logins
//    in the last M ms, not written one by one (the last: <what it said>)\n"
// (for the clients beyond those that a second writes in full, "<id>" is
// "K other clients"). So a client that guesses as fast as it can writes
// about one line a second, and cannot push the lines of earlier logins
// out of the file at its cap. Successful logins are always written.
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
    IPCHECK_NET56_CLIENTS = 16,  // clients' failures (x login_fail_count) that lock an IPv6 /56
    IPCHECK_NET48_CLIENTS = 32,  // the same for an IPv6 /48
    IPCHECK_NAME_CLIENTS = 64,   // clients' failures (x login_fail_count) of a name past which its logins are slowed
    IPCHECK_NAME_DELAY_MS = 1000,      // the first wait of a slowed login
    IPCHECK_NAME_DELAY_MAX_MS = 8000,  // the longest (below a client's read time-out)
};

// The failures of one user name from an address; the name is kept as its
// hash under the table's random key.
struct ipcheck_name_fail_t {
    uint64_t name_hash;
    int32_t fail_count;
};

// One tracked address, IPv6 network or user name (zero-filled when made).
// Times are ms of the clock.
struct ipcheck_entry_t {
    uint64_t first_seen_ms;    // when the address entered the table; of a network or name: its first failure within the lock time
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

struct log_sum_t;

struct ipcheck_t {
    log_text_file_t* login_log;  // NULL without a login log
    log_sum_t* fail_sum;         // sums the failure lines of the login log; NULL without one
    pl_map_t* table;             // client key (or an IPv6 /64) -> ipcheck_entry_t; used only under `lock`
    pl_map_t* nets;              // IPv6 /56 or /48 -> ipcheck_entry_t; the same
    pl_map_t* names;             // a user name's hash -> ipcheck_entry_t; the same
    os_mutex_t* lock;
    int32_t max_ip_count;        // entries of each table at most
    uint32_t admin_uid;          // besides root, the account never locked out on this host
    int32_t login_fail_count;    // 0: tracking off (no table, no mutex)
    int32_t login_fail_wait_m;
    uint8_t name_key[16];        // key of the user names' hashes, from the kernel
    uint64_t (*now_ms)();        // the clock: os_time_ms (tests may set another)
};

// A new table from the store's settings (login_file, login_file_size,
// login_fail_count, login_fail_wait_m, max_ip_count, admin_uid); with
// login_fail_count 0 it logs "login_fail_count=0 stop ipcheck!\n" (at
// debug level: the start names the setting) and tracks nothing. NULL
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
// 0 when a login from ip (a login id) may go on; 2 when its client, or
// its IPv6 /56 or /48, is locked, with "Login failed %d times, Please try
// again in %0.2f minutes" in errtext (LIBPWD_ERRTEXT_SIZE bytes). An ended
// lock resets the count (of every name). An unknown client is added
// (evicting first when the table is full), except an IPv6 address, which
// is added by its first failure.
int ipcheck_check(ipcheck_t* t, const char* ip, char* errtext);
// The ms a login of user from ip waits before it is checked: 0 while the
// name is within its budget, and for the administrator and a locked-out
// client (refused at once).
uint32_t ipcheck_login_delay_ms(ipcheck_t* t, const char* ip, const char* user);
// Writes the line of a login by user refused before its password was
// checked, with the reason; counts nothing. 0.
int ipcheck_login_refused(ipcheck_t* t, const char* ip, const char* user, const char* reason);
// The same for a client locked out: the reason ipcheck_check gave after
// "locked out, ". 0.
int ipcheck_login_locked(ipcheck_t* t, const char* ip, const char* user, const char* reason);
// Writes the success line and clears the failures of user from ip; the
// address is forgotten once no failures of other names remain. A locked
// address stays locked. 0.
int ipcheck_login_ok(ipcheck_t* t, const char* ip, const char* user);
// Writes the failure line and counts a failure of user (adding the address
// when it is not tracked yet); at login_fail_count failures of any names the
// address is locked for login_fail_wait_m minutes. The failure counts for
// the IPv6 peer's /56 and /48 and for the user name too. The
// administrator's failures on this host get their line only. 0.
int ipcheck_login_fail(ipcheck_t* t, const char* ip, const char* user);
// Drops every entry holding the oldest last failure (never-failed entries
// first) among the entries not locked now; only when every entry is locked,
// those whose lock ends first. The entry of an IPv6 /64 with addresses
// tracked apart is never dropped (its addresses are). The table's lock
// must be held.
void ipcheck_evict_oldest(ipcheck_t* t);
