// Sessions: one context (sd_ctx) per connection, taken from a process-wide
// pool and, when the client asked for it, kept after its connection broke so
// that a new connection of the same client can re-attach to it with its
// handles, jobs and last reply.
//
// Identity: a session is named to clients by a random non-zero 64-bit id,
// unique among the live sessions; ids are looked up in the pool, never
// dereferenced.
//
// Locking: the pool lock guards the pool's membership, every session's
// thread handle, dispose flag, pin count and attach mark, and the
// connection of a session while another thread may look at it (server
// stop, re-attach). A session
// found by id is pinned under that lock; the check timer and the server stop
// free only unpinned sessions, and a session whose end came while it was
// pinned is freed by its last unpin. The connection thread owns everything
// else of its session.
#pragma once

#include <cstdint>

#include "libblock/block.h"
#include "libkxsd/sd_admit.h"
#include "libkxsd/sd_buf.h"
#include "libnet/libnet.h"
#include "libpack/blob.h"
#include "libpack/zcomp.h"
#include "libpal/basic/pl_array.h"
#include "libpal/basic/pl_err.h"
#include "libpal/os/posix/os_thread.h"
#include "libpal/vfile/pwritex.h"

struct sd_conf;
struct sd_rights;
struct srv_cmd_row;
struct sd_jobs;
struct rdir_job_t;
struct mfile_job_t;
struct rsync2_t;
struct mem_acct_t;

// Stop words of a session's connection (nc.req_stop).
enum : int {
    SD_REQ_STOP_SERVER = 2,  // the server stops: the session is freed by the stop
    SD_REQ_STOP_CLIENT = 3,  // a client ended the connection (ioctl2 107): kept or freed as usual
    SD_REQ_STOP_EVICTED = 4,  // its place before login went to another connection: freed
    SD_REQ_STOP_ENDED = 5,    // the administrator ended its user's sessions (ctx_end_user): freed
};

// What the tables of one user's images hold together at most.
inline constexpr uint64_t SD_IMAGE_MEM_MAX = 128ull << 20;

enum : uint32_t {
    SD_USER_SIZE = 4096,
    SD_IP_SIZE = 80,
    SD_LOGIN_KEY_SIZE = 41,
    SD_RECV_BUF_SIZE = SD_BUF_NORMAL,  // receive buffer from the login on; a larger body borrows one (sd_buf.h)
    SD_QHASH_PARAM = 14000,
    SD_REFUSAL_SIZE = 1024,  // the reserve of a refusal's answer (srv_send_refusal)
};

struct sd_ctx {
    net_ctx_t nc;                 // the connection; first member
    uint8_t is_tls;               // came in on the kxps listener
    char ip[SD_IP_SIZE];          // client address without port
    char user[SD_USER_SIZE];      // user name of the last login
    char login_user[SD_USER_SIZE];  // the user of the last challenge (init2)
    char login_key[SD_LOGIN_KEY_SIZE];  // its expected answer; empty when there is none
    int32_t read_timeout_ms;      // the client's time-outs for the handles it opens
    int32_t write_timeout_ms;
    int32_t qhash_param;
    uint8_t certified;            // a login succeeded
    uint8_t shell_mode;           // the remote shell took the connection over
    sd_conf* conf;
    sd_rights* rights;            // the user's rights record, none before login (pool lock)
    bd_path_check_t path_check;   // the block layer's check of the user's paths (sd_bd_check)
    blob_buf_t reply;             // the last reply, kept until the next one
    // The answer of a refusal that found no memory for the reply: built
    // here, it needs none (srv_send_refusal). reply_reserve: the last reply
    // went from here. refusal_said: reply_count + 1 of the request whose
    // refusal has had its warning line.
    uint8_t refusal[SD_REFUSAL_SIZE];
    uint8_t reply_reserve;
    uint64_t refusal_said;
    uint8_t* recv_buf;            // the session's receive buffer (os_malloc); none until the first head
    int32_t recv_buf_size;
    int32_t recv_len;             // padded length of the last body
    uint8_t* big_buf;             // a body too large for recv_buf, lent for its request (sd_buf.h)
    uint32_t big_size;
    zcomp_ctx_t pack;
    uint8_t dispose;              // 1: freed when the connection ends; 0: kept for re-attach (pool lock)
    uint64_t last_active_ms;      // os_time_ms of the last request or transfer (atomic access)
    uint64_t last_xfer_us;        // end of the last limited transfer, us of the limiter's clock
    uint64_t reply_count;         // reply frames attempted (atomic access)
    ptr_vector_t files;           // open file and device handles (vf_t*)
    ptr_vector_t dirs;            // open directory handles (vf_t*)
    pwritex_t px;                 // the pattern block of pwritex and the pattern-write sub-codes
    os_thread_t* thread;          // the connection thread; none while kept (pool lock)
    pl_err_t err;                 // error of the last failed step, copied into replies
    sd_jobs* jobs;                // hash, count and pattern-write jobs (sd_job.h); none until used
    rdir_job_t* rdir;             // the listing job (sd_rdir.h), none until opened
    mfile_job_t* mfile;           // the multi-file job (sd_rdir.h), none until opened
    rsync2_t* rsync;              // the rsync context, own or borrowed (sd_rsync.h): one reference
    // The session's own current directory and file-creation mask: its
    // connection thread does not share them with the rest of the daemon
    // (ctx_own_fs). cwd_fd is the directory set by the session (O_PATH, -1
    // none) and umask its mask (-1 none), kept for a thread that re-attaches.
    int cwd_fd;
    int32_t umask;
    // The pool's own fields.
    uint64_t id;                  // the id clients see; 0 until the pool named it
    uint64_t accept_ms;           // os_time_ms of the accept
    const srv_cmd_row* cmd;       // the dispatch row being served
    uint64_t cmd_refused;         // its thread's refused allocations when it began (mem_acct_refused)
    int32_t pins;                 // lookups under way (pool lock)
    uint8_t dead;                 // ended; freed by its last unpin (pool lock)
    uint8_t attaching;            // a re-attach to it is under way (pool lock)
    int32_t job_threads;          // threads of its jobs (rdir, mfile, rsync, remote shell) (pool lock)
    int32_t shell_threads;        // threads of the remote shell it runs now
    uint64_t admit_ticket;        // counted before login under it (sd_admit.h); 0 when not (pool lock)
    uint8_t admin;                // its connection's peer is root or the owner of the configuration file
                                  // (sd_admit_who), set at the accept and by a re-attach (pool lock)
    // Whom the connection counts as, set at the accept and by a re-attach
    // (pool lock): its peer (who, the address as_ip), or for a connection
    // of this daemon's own client (own_client) the session it was made for
    // (that session's who and address, and its user in charge).
    sd_admit_who who;
    char as_ip[SD_IP_SIZE];
    uint8_t own_client;
    const sd_rights* charge;      // own_client: the user its sessions, threads and handles count for
    int32_t child_tasks;          // tasks of the child processes its devices hold (ctx_tasks_take) (pool lock)
    uint64_t image_mem;           // bytes its devices' tables hold, charged to mem_user (ctx_mem_take) (pool lock)
    char mem_user[SD_USER_SIZE];  // the user they are charged to (a later login leaves them there)
    int32_t member_files;         // files its devices opened inside them (ctx_files_take) (pool lock)
    // The account its user's work counts to (sd_mem.h), set at the login;
    // a connection of this daemon's own client counts to the account of
    // the session it was made for (charge_acct, set at the accept).
    mem_acct_t* acct;
    mem_acct_t* charge_acct;
};

// Creates the pool and starts its check timer (every conf->ctx_check_ms).
// 0; a pool that cannot be made ends the process; a timer that cannot be
// started is logged and kept sessions then wait for the server stop.
int ctx_init(sd_conf* conf);
// Server stop: no new sessions or threads from now on; every connection is
// asked to stop (req_stop 2) and shut down, each thread waited for (1000 ms),
// every session freed. No thread is cancelled: a session whose thread does
// not end is left allocated (logged), and so is the pool then. 0.
int ctx_exit();
// Whether every session's thread ended at the last ctx_exit (true before
// any): when not, what such a thread may still read (the configuration,
// the TLS context) is not to be freed.
bool ctx_all_ended();

// A new session (constructor run, id assigned), or none (no memory, or the
// server stops).
sd_ctx* malloc_ctx();
// What the accept found of a new session's connection.
struct sd_ctx_accept {
    intptr_t sock;                 // the accepted TCP connection (os_socket_t)
    int read_timeout;              // ms of its reads and writes
    const char* ip;                // its address without port (SD_IP_SIZE bytes)
    uint64_t admit_ticket;         // counted before login under it (sd_admit.h)
    const sd_admit_who* who;       // its peer, or the session an own client's connection works for (who->own)
    const char* as_ip;             // the address it counts as (SD_IP_SIZE bytes)
    const sd_rights* charge;       // who->own: the user it counts for
    mem_acct_t* charge_acct;       // who->own: the account its work counts to
    sd_conf* conf;
    uint8_t is_tls;                // came in on the kxps listener
};
// Gives a new session (malloc_ctx, its thread not started) what the accept
// found, under the pool lock: the session is in the pool already, where
// the other sessions' logins, the admission's evictions, the console's
// list and the stop read it.
void ctx_accept(sd_ctx* ctx, const sd_ctx_accept* a);
// End of a connection, called by its thread: during a server stop nothing
// (-1: the stop frees it); a session with dispose 0 and stop word 0 or 3 is
// kept without its connection and thread (-1); otherwise it is freed (0).
// Throws nothing: a step of the end that throws (memory ran out while a job
// stopped or a device closed) is logged and skipped, what it held left as
// after a crash (a RAID set not marked clean is resynced at its next open),
// and the rest of the session is freed all the same.
int ctx_free_fix(sd_ctx* ctx);
void ctx_touch(sd_ctx* ctx);
// Live sessions, kept ones included.
uint64_t ctx_count();
// Logged-in sessions, kept ones included: what max_clients bounds.
uint64_t ctx_count_certified();
// 1 when id names a live session, else 0.
int ctx_is_valid(uint64_t id);
// "ctx[%d].ip=[%s]\n" and "ctx[%d].user=[%s]\n" (empty before its login)
// per session and "ctx[%d][%d].file=[%s]\n" per open file handle, the
// texts in their inert form (str_escape_ctl: a client's
// name cannot drive a terminal or forge a line), made under the pool lock
// (os_malloc; the caller frees it);
// "no sessions\n" when there is none, so that the console never answers
// with nothing.
char* ctx_dump();
// The check timer's round: frees every kept session (no thread, dispose 0,
// not pinned) idle for more than conf->ctx_keep_ms. 0.
int os_timer_task_func();

// Ends every session logged in as user, kept ones included, as their end
// would: a session with a connection is asked to stop
// (SD_REQ_STOP_ENDED) and its connection shut down, so that its loop ends
// at its next wait, or a request in flight at its next read or write of
// the connection (a step that does not touch it, such as a device's read,
// runs to its end first), and its end frees it whatever its dispose flag;
// a kept one is freed as the check
// timer frees it (by the last unpin when a lookup or a re-attach holds it:
// a re-attach then starts no thread and closes its connection). Their
// jobs, handles and children go back as at any session's end. The number
// of sessions ended; *kept (may be NULL) the kept ones among them. None
// while the server stops.
int ctx_end_user(const char* user, int* kept);
// The sessions logged in as user that the pool holds, those whose end is
// under way included (0 once each has ended and what it held is back).
uint32_t ctx_user_sessions(const char* user);

// What the live logged-in sessions hold for an account (ctx_acct_use).
struct ctx_acct_use_t {
    uint32_t sessions;  // whose work counts to it (sd_ctx::acct), kept ones included
    uint32_t admin;     // of them, the administrator's (ctx->admin), whose work counts to no account
    uint32_t kept;      // of them, kept without a connection
    uint32_t threads;   // their connection threads, their jobs' threads and their image children's tasks
};
// For each of the n accounts of accts, what the sessions whose work counts
// to it hold (its user's sessions, whatever their peer; a connection of
// this daemon's own client counts for the session it was made for): one
// walk under the pool lock, out holds n records. Zeros before the start.
void ctx_acct_use(mem_acct_t* const* accts, uint32_t n, ctx_acct_use_t* out);

// Marks the session logged in as user (cut to SD_USER_SIZE - 1 bytes); it
// no longer counts among the connections before login. 0; or -1 when a
// limit refuses it, unless the session's peer is the administrator's
// account (ctx->admin), who passes them all: the configuration's
// max_clients sessions are logged in already ("too many connected, please
// try later [max_clients=%d]"), its user (ctx->rights) holds
// max_user_sessions sessions, kept ones included, or max_user_threads
// threads with this session's, or the system and the daemon's control
// group leave no more tasks than those kept for the administrator's logins
// (sd_admit_threads_spare). The refusal names the limit and its key; it is
// logged ("cli_ip=[%s] error: %s") and copied into why (size bytes; may
// be NULL), and the session stays as it was.
int ctx_login(sd_ctx* ctx, const char* user, char* why, size_t size);
// ctx_login as user with the rights record rights, which the session takes
// (ctx->rights) under the pool lock, where the other sessions' logins count
// it, and only when the login passes: a refused one keeps the rights it
// had.
int ctx_login_as(sd_ctx* ctx, const char* user, sd_rights* rights, char* why, size_t size);
// Whether the session may open one more handle (file, device or listing):
// it holds fewer than max_session_handles, its user fewer than
// max_user_handles in all the sessions whose peer is not the
// administrator's account, and the process has descriptors to spare
// beyond those kept for logins (sd_admit_fds_spare). What a session holds
// counts its handles and every file its devices opened inside them (the
// members of a set, at any depth: ctx_files_take). A session whose peer
// is the administrator's account passes. 1; or 0 with errp filled (-106,
// the message naming the limit and its key).
int ctx_handle_room(sd_ctx* ctx, pl_err_t* errp);
// ctx_handle_room for n files that one of the session's devices opens
// inside itself (the block layer's bd_path_check_t::files, before each
// such open), which are counted as the session's from then on (atomically
// with the judgement): 0, or -1 with errp filled. ctx_files_give gives them
// back.
int ctx_files_take(sd_ctx* ctx, int32_t n, pl_err_t* errp);
void ctx_files_give(sd_ctx* ctx, int32_t n);
// Whether the session may start a job that adds more threads: its user's
// threads (connection threads, job threads and the tasks of image children
// of all its sessions whose peer is not the administrator's account) stay
// within max_user_threads, and the system and the daemon's control group
// leave tasks beyond those kept for the administrator's logins. A session
// whose peer is the administrator's account passes. 1; or 0 with errp
// filled (-52, the message naming the limit and its key).
int ctx_thread_room(sd_ctx* ctx, int32_t more, pl_err_t* errp);
// ctx_thread_room for n tasks of a child process one of the session's
// devices starts (the block layer's bd_path_check_t::tasks), which are
// counted as the session's from then on (atomically with the judgement):
// 0, or -1 with errp filled. ctx_tasks_give gives them back.
int ctx_tasks_take(sd_ctx* ctx, int32_t n, pl_err_t* errp);
void ctx_tasks_give(sd_ctx* ctx, int32_t n);

// The memory the session's devices keep for it (an image's tables: a VDI's
// block map, a kxz index, what an image library loads of a header's
// tables; the block layer's bd_path_check_t::mem), charged to its user as
// it grows: the tables of all the user's sessions hold at most
// SD_IMAGE_MEM_MAX together. A session whose peer is the administrator's
// account is not counted. 0, or -1 with errp filled (-8, naming the
// bound). ctx_mem_give gives bytes back at the device's close.
int ctx_mem_take(sd_ctx* ctx, uint64_t n, pl_err_t* errp);
void ctx_mem_give(sd_ctx* ctx, uint64_t n);

// Connections of this daemon's own client (a disk of a kxp or kxps URL that
// leads back to this daemon, opened for a session): such a connection is
// counted as the client of the session it was made for, whose id marks its
// socket (sd_admit_who::own), and its sessions, threads and handles as
// that session's user's, whatever user the URL logs in as: its peer is the
// daemon's own account, but the connection is no more the administrator's
// than the session that asked for it. Fills who (that session's who),
// ip (its address, SD_IP_SIZE bytes) and *charge (its user) from the
// session id: 0, or -1 when no live session has the id.
int ctx_own_client_as(uint64_t id, sd_admit_who* who, char* ip, const sd_rights** charge, mem_acct_t** acct);
// The account the session's work counts to now: its user's, or none for a
// session whose peer is the administrator's account.
mem_acct_t* ctx_mem_acct(const sd_ctx* ctx);
// After a request that changed the session's account (a login): what the
// session made before it for no one, or for the user it was logged in as
// before (its receive buffer, its last reply, its pack context's work
// buffer), becomes the account's, or, when her bound refuses a block, is
// given back (freed; made anew by the next request that needs it); the
// session's thread and its stack are hers from then on. By the session's
// thread, between requests.
void ctx_take_account(sd_ctx* ctx);
// The login id the failed-login table counts the session's logins under:
// its peer's (os_tcp_peer_login_id), or for a connection of the daemon's
// own client the client's it counts as. out holds OS_LOGIN_ID_SIZE bytes.
char* ctx_login_id(const sd_ctx* ctx, char* out, size_t size);
// The session's jobs changed (opened, closed, a remote shell started or
// ended): its count of job threads follows them.
void ctx_jobs_changed(sd_ctx* ctx);
// A session counted among the connections before login (admit_ticket) no
// longer is: it logged in, or its connection ends. By the connection's
// thread.
void ctx_admit_done(sd_ctx* ctx);
// The session counted before login under ticket gave its place to another
// connection: unless it has logged in meanwhile, its connection is shut
// down (stop word SD_REQ_STOP_EVICTED) and its loop ends. By the listen
// thread.
void ctx_evict_unauth(uint64_t ticket);
// dispose := 1 (freed when its connection ends) or 0 (kept for re-attach).
void ctx_set_dispose(sd_ctx* ctx, int dispose);
// Adds or removes a handle of the session's files or dirs list, under the
// pool lock so that ctx_dump never sees a handle being closed. 0 or -1.
int ctx_handle_add(sd_ctx* ctx, ptr_vector_t* list, void* h);
int ctx_handle_remove(sd_ctx* ctx, ptr_vector_t* list, void* h);

// Starts func(ctx) as the session's connection thread, unless the session
// has one or the server stops: 0, or -1 (the thread could not be started:
// logged "os_thread_init error: ").
int ctx_start_thread(sd_ctx* ctx, os_thread_func_t func);
// Called last by every connection thread (after ctx_free_fix).
void ctx_thread_done();
// Called first by every connection thread: the thread's current directory
// and file-creation mask become its own (shared with the threads it starts,
// not with the rest of the daemon), set to the session's when it has them.
// 0, or -1 (logged) when the system cannot give the thread its own.
int ctx_own_fs(sd_ctx* ctx);
// The session changed directory to dir (an O_PATH descriptor, taken over)
// or its mask to mask (-1: unchanged).
void ctx_set_fs(sd_ctx* ctx, int dir, int32_t mask);

// The live, certified session of id logged in as cur's user, pinned
// (unless it is cur itself). None
// (error -2 recorded in cur->err, logged "error: invalid ctx=0x%zx\n")
// otherwise: another user's session answers like a dead one. *running (may
// be NULL) tells whether it has a thread.
sd_ctx* ctx_lookup(sd_ctx* cur, uint64_t id, int* running);
// Ends a pin of ctx_lookup (cur itself and NULL are ignored).
void ctx_unpin(sd_ctx* cur, sd_ctx* ctx);
// Sets the stop word of a session's connection (its loop ends at its next
// wait).
void ctx_req_stop(sd_ctx* ctx, int word);

// Re-attach of cur's connection to the kept session id: refused (-1, error
// -2 in cur->err) unless id names another session of cur's user over the
// same transport that has no thread and no other attach under way. On
// success the session is reserved (pinned) for srv_attach_ctx_reply.
int srv_attach_ctx_check(sd_ctx* cur, uint64_t id, sd_ctx** kept);
// Completes the re-attach: cur's connection goes to the kept session, the
// hand-over reply (cur's reply for a plain attach, the kept session's last
// reply with resend) is written on it and counted in cur's reply_count,
// then the kept session's thread starts. cur is left without a connection,
// so its loop ends. 0, or -1 when the thread could not be started (the
// connection is then closed and the session stays kept).
int srv_attach_ctx_reply(sd_ctx* cur, sd_ctx* kept, int resend);
// Gives up a reservation of srv_attach_ctx_check.
void srv_attach_ctx_cancel(sd_ctx* cur, sd_ctx* kept);
