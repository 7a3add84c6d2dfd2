// Connections before the login. Until a client has logged in, its
// connection holds a thread and a session for nothing anyone vouched for,
// so the listeners admit such connections only within shares of their
// own, and only while the process has more free descriptors than a reserve
// kept for the sessions already logged in, and for anyone but the
// administrator's accounts (root, and the owner of the configuration file)
// more than twice it: the second reserve is kept for their logins, and the
// handles of other sessions leave it too (sd_admit_fds_spare).
//
// Who holds a connection (sd_admit_who): a peer on this host (over
// loopback or any other address of the host) is its local account, the
// owner of its socket (os_tcp_peer_account), whatever address it uses; any
// other peer is its address, and an IPv6 one also belongs to its /64.
// The shares (sd_conf):
// - one client (an account or an address) holds at most max_unauth_per_ip
//   connections; over its share it is refused, by its own connections only;
// - one /64 holds at most SD_ADMIT_NET_SHARES times that; when it is full,
//   a new connection of one of its addresses that holds fewer than another
//   address of the /64 takes the place of that address's oldest
//   connection, else it is refused;
// - all of them together hold at most max_unauth_clients; when the table
//   is full, a new connection takes the place of the oldest connection of
//   the holder with the most (a /64 counts as one holder, and within it the
//   address with the most gives), provided that holder has more than the
//   newcomer's own; the administrator's accounts (root, and the owner of
//   the configuration file) take the place of any other account's or
//   address's connection whatever they hold, and their own connections
//   give their places to no one but the other administrator's account
//   holding fewer. So one account or a handful of addresses can fill the
//   table, but never keep the administrator or a client with fewer
//   connections out.
// A connection that gives its place is closed by the caller, unless it has
// logged in meanwhile (a session that logged in is never closed for it).
// Connections over a share are closed at accept, before a session or a
// thread is taken, and counted; the counts are logged at most once a
// second.
//
// A connection is counted from its admission until its session logs in,
// its connection ends or it gives its place. The listen thread admits;
// connection threads release; one lock guards the counts.
//
// The daemon's doors share these counts: kxp's and kxps's listeners
// (SD_ADMIT_DOOR_KXP, the door of sd_admit_take), the web console (a
// request counts until its login has passed) and the TCP debug shell (until
// its login line, or its peer's account, has passed). A client's shares
// hold for all of them together, and a connection of one door may take the
// place of another door's. A door that sets its closer
// (sd_admit_set_closer) closes the connections whose places are taken;
// without one, they go back to the caller of sd_admit_take.
#pragma once

#include <cstdint>

#include "libpal/os/posix/os_socket.h"

struct sd_conf;

enum : uint32_t {
    SD_ADMIT_KEY_SIZE = 80,   // a client's or a /64's text with its NUL
    SD_ADMIT_NET_SHARES = 4,  // a /64 holds this many clients' shares
};

// Reasons of a refusal, and the admission.
enum : int {
    SD_ADMIT_OK = 0,
    SD_ADMIT_PER_CLIENT = 1,  // the client holds max_unauth_per_ip connections before login
    SD_ADMIT_ALL = 2,         // the table holds max_unauth_clients, none of them for the taking
    SD_ADMIT_FDS = 3,         // fewer free descriptors than the reserve (or none at all)
    SD_ADMIT_PER_NET = 4,     // the /64 holds its shares, none of them for the taking
    SD_ADMIT_THREADS = 5,     // fewer tasks left than the reserve (sd_admit_threads_spare)
    SD_ADMIT_REASONS = 6,
};

// The doors.
enum : int {
    SD_ADMIT_DOOR_KXP = 0,
    SD_ADMIT_DOOR_WEB = 1,
    SD_ADMIT_DOOR_SHELL = 2,
    SD_ADMIT_DOORS = 3,
};

// Closes the connection of a ticket of its door whose place another
// connection took (the ticket is no longer counted), unless it has logged
// in meanwhile. Called on the admitting thread, without the counts' lock.
typedef void (*sd_admit_close_proc_t)(uint64_t ticket);

// Who a connection is counted as.
struct sd_admit_who {
    char key[SD_ADMIT_KEY_SIZE];  // "uid=<uid>" ("uid=unknown": a loopback peer whose owner is not found), or the address
    char net[SD_ADMIT_KEY_SIZE];  // an IPv6 address's /64 ("2001:db8::/64"), else empty
    uint8_t admin;                // root or the owner of the configuration file
    uint32_t uid;                 // the local account of a peer on this host, else OS_UID_UNKNOWN
    uint64_t own;                 // the peer is this daemon's own client, connecting on behalf of the
                                  // session with this id (os_sock_own_mark); 0 for any other peer
};

// Who the peer at ip of the accepted socket sock is. A peer that is this
// daemon's own client has its session's id in own (the caller then counts
// the connection as that session's client, sd_ctx.h).
void sd_admit_who_of(os_socket_t sock, const char* ip, sd_admit_who* who);
// The login id (os_tcp_peer_login_id's form) of the peer at ip that is
// who: "<ip> uid=<uid>" for a peer on this host, else ip. out holds
// OS_LOGIN_ID_SIZE bytes.
char* sd_admit_login_id(const sd_admit_who* who, const char* ip, char* out, size_t size);
// Whether a new connection of who may wait for its login: SD_ADMIT_OK, the
// connection is counted under a new ticket (*ticket, never 0), and
// *evicted is 0 or the ticket of the connection whose place it took, which
// is no longer counted and which the caller closes unless it has logged in;
// otherwise the reason, and nothing is counted (the caller closes the new
// connection and reports it with sd_admit_refused). Memory that runs out
// (the counts' records) throws std::bad_alloc with nothing counted and no
// place taken: the caller closes the new connection.
int sd_admit_take(const sd_conf* conf, const sd_admit_who* who, uint64_t* ticket, uint64_t* evicted);
// The same at a door (SD_ADMIT_DOOR_*): the connection whose place it took
// is closed by its door's closer when that door has one, and is *evicted
// otherwise.
int sd_admit_take_at(int door, const sd_conf* conf, const sd_admit_who* who, uint64_t* ticket, uint64_t* evicted);
// Sets (NULL: clears) the closer of a door; kept across sd_admit_reset.
void sd_admit_set_closer(int door, sd_admit_close_proc_t proc);
// The connection of a ticket has logged in or ended; a ticket no longer
// counted (it gave its place, or 0) changes nothing.
void sd_admit_release(uint64_t ticket);
// A connection refused at accept for the reason (SD_ADMIT_PER_CLIENT ..
// SD_ADMIT_PER_NET); logs the counts once the first refusal not yet logged
// lies a second back.
void sd_admit_refused(int why);
// Logs the refusals and the places taken not yet logged once the first of
// them lies a second back (all of them when force is set). Called at least
// once a second.
void sd_admit_tick(int force);
// Forgets every count (server start) and takes the administrator's
// accounts: root, and the owner of conf->conf_file when conf names one
// that exists; finds where the daemon's tasks are counted (sd_admit_tasks).
void sd_admit_reset(const sd_conf* conf);
// The connections counted for who's client, for its /64 and in all.
void sd_admit_held(const sd_admit_who* who, uint32_t* client, uint32_t* net, uint32_t* all);

// The descriptors kept free for the logged-in sessions under a limit of
// limit descriptors: a sixteenth of it, at least 8 and at most 256.
uint64_t sd_admit_fd_reserve(uint64_t limit);
// 1 when the process has descriptors to spare for a connection before
// login, or for a handle of a session, of a client that is (admin) or is
// not the administrator's account: more free than the reserve, and for
// anyone else more than twice it. A count that fails answers 0.
int sd_admit_fds_spare(int admin);

// The tasks (threads and processes) the daemon may still start, and the
// limit they are counted against: the least that the system leaves
// (pid_max and threads-max against the tasks that exist, /proc/loadavg)
// and that the daemon's pids control groups leave (pids.max against
// pids.current, the daemon's group and those above it, cgroup v2 or v1;
// which groups and the system's limit are found at the server start,
// sd_admit_reset, or at the first call). 0, or -1 when nothing could be
// read (*left and *limit then UINT64_MAX).
int sd_admit_tasks(uint64_t* left, uint64_t* limit);
// 1 when the daemon may start a thread (a connection, a job) for a client
// that is (admin) or is not the administrator's account: more tasks left
// than the reserve of their limit (sd_admit_fd_reserve), and for anyone
// else more than twice it, so that root and the configuration's owner get
// their logins' threads whatever the others hold. Counts that cannot be
// read answer 1. n: the tasks to be started (a child process and its
// threads), which must all fit above the reserve.
int sd_admit_threads_spare(int admin, uint64_t n = 1);
// Why a thread may not start for anyone but the administrator's accounts,
// into out (size bytes): "too many threads: the daemon may start N more of
// its M tasks, and keeps the last K for logins". Returns out.
char* sd_admit_threads_words(char* out, size_t size);

// The tightest limit the system sets on the daemon's memory: the memory
// control groups that hold it (memory.max in cgroup v2, memory.limit_in_bytes
// in v1; its own group and those above it), its address-space limit
// (RLIMIT_AS) and the machine's memory (MemTotal of /proc/meminfo). Its
// bytes, with what sets it in source (size bytes); 0 when none is known.
uint64_t sd_admit_mem_limit(char* source, size_t size);
