// The memory the users' work holds, as the server bounds it. Every block
// that a session of a user without the administrator's rights allocates,
// with its jobs, its devices, the libraries they call, the threads they
// start (their stacks), the mappings they make and the image children they
// start (the room reserved for the children, or their memory as the
// kernel counts it where that is more), counts to that
// user's account (libpal/memory/mem_acct.h), in all her sessions together:
// within max_user_mem, past which an allocation is refused (the request
// that asked for it answers -8).
//
// The daemon keeps below its limit (max_mem, at most the tightest bound the
// system sets; unset: 15/16 of that bound), judged on the figure the
// kernel ends it on (libpal/os/posix/os_mem_use.h: its memory group's
// usage that the kernel cannot reclaim by itself, its address space under
// an address-space limit, or its and its children's resident memory), or
// on what the allocator counts when that is larger. A watcher thread keeps
// the figure fresh (and every admission looks again), samples the image
// children, reads the system's bounds again (the limit and the marks
// follow a bound changed while the daemon runs), and gives back to the
// system what the allocator keeps of freed memory when the figure runs
// ahead of the count. From three quarters of the limit on, the new work of
// confined users (an open, a job, a child) is refused with -8; from seven
// eighths on, their allocations are; at the limit, everyone's growth is,
// root's and the daemon's own included, so that the kernel never has to
// end the daemon. A write into a file whose pages are held in memory (a
// tmpfs), which grows the kernel's figure with no allocation, is judged at
// the same marks before it starts (sd_mem_write_room).
//
// The marks judge what someone holds: where the kernel's figure passes a
// mark that the count (the accounts' blocks and charges, the daemon's own)
// stays below, the daemon first gives back what it can (at most once in
// 100 ms, whoever asks) and judges the kernel's figure after it. What the
// kernel still counts past the count then is memory held by no account
// (sd_mem_unheld), which the administrator sees apart.
#pragma once

#include <cstddef>
#include <cstdint>

struct mem_acct_t;
struct pl_err_t;
struct sd_conf;

// The least max_mem the daemon can serve with.
inline constexpr uint64_t SD_MEM_MIN = 64ull << 20;
// The least max_user_mem a user's session can serve its largest request
// with: a packed write of 8 MiB (its body in a lent receive buffer) beside
// its unpacked bytes, the last reply the session keeps (8 MiB), the
// session's own receive buffer (1 MiB) and its thread's stack (256 KiB),
// some 26 MiB, and room for her handles and what the libraries keep.
inline constexpr uint64_t SD_USER_MEM_MIN = 32ull << 20;
// One user's bound where the file writes no max_user_mem: 1 GiB, at most
// the daemon's limit.
inline constexpr uint64_t SD_USER_MEM_DEFAULT = 1ull << 30;

// Judges the memory settings against the system: a max_mem above the
// tightest bound the system sets, or below SD_MEM_MIN, or a max_user_mem
// (other than 0) below SD_USER_MEM_MIN, is a fault (1, why filled: the
// line begins with the key's name and names the bound and the fix); a
// max_user_mem above the limit is a warning (0, warn filled, naming the
// daemon's limit and where it comes from); else 0 with both empty. why and
// warn hold size bytes each.
int sd_mem_judge(const sd_conf* conf, char* why, char* warn, size_t size);
// The bound of one user's work where the file writes no max_user_mem:
// SD_USER_MEM_DEFAULT, taken down to the daemon's limit (sd_mem_limit_of)
// when that is lower.
uint64_t sd_mem_user_default(const sd_conf* conf);
// The limit the settings give (max_mem, else 15/16 of the tightest bound
// the system sets; 0: none), its source in words (size bytes).
uint64_t sd_mem_limit_of(const sd_conf* conf, char* source, size_t size);
// The limit that follows a bound the system changed while the daemon runs:
// max_mem (0: unset) while the tightest bound (system, 0: none; what: its
// words) is none or at least max_mem, else 15/16 of that bound (a max_mem
// the bound has come below is not kept, since the kernel would end the
// daemon first); its source in words (size bytes).
uint64_t sd_mem_limit_for(uint64_t max_mem, uint64_t system, const char* what, char* source, size_t size);

// The server's start: finds the limit, gives the allocator its ceiling and
// limit, says them in a line and starts the watcher.
void sd_mem_start(const sd_conf* conf);
// The server's stop: the watcher ends.
void sd_mem_stop();
// The limit now (0 before the start), its source in words (size bytes),
// and the mark past which confined users' new work is refused.
uint64_t sd_mem_limit();
void sd_mem_limit_source(char* out, size_t size);
uint64_t sd_mem_high_mark();
// Looks at the kernel's figure now (and at the children), at most once in
// a few milliseconds; the process's figure that the marks judge after it
// (mem_acct_figure).
uint64_t sd_mem_refresh();

// Gives back what the daemon can (as before a refusal made on the kernel's
// figure) and says what the kernel counts past the count after it: memory
// that no account holds and no give-back frees (the allocator's own, the
// kernel's for the daemon beyond what the count sees).
uint64_t sd_mem_unheld();

// For tests: the kernel's figure is taken as bytes (0: read again from the
// system at every look), and as given_back once the daemon has given back
// what it can (0: bytes still).
void sd_mem_pin_kernel(uint64_t bytes, uint64_t given_back = 0);

// The account of a user's sessions, bounded by conf->max_user_mem; NULL
// when the process can count no more users.
mem_acct_t* sd_mem_account(const sd_conf* conf, const char* user);

// Whether new work of account acct fits: its bound leaves room and the
// daemon's figure is below its high mark (for an account with a bound) and
// below its limit (for anyone, the administrator's sessions and the
// daemon's own threads included). 1, or 0 with errp filled (-8, naming the
// user, the bound and its key).
int sd_mem_room(const mem_acct_t* acct, pl_err_t* errp);
// The admission of child processes that serve a device of acct (an
// image's qemu-nbd, its qemu-img runs; bd_path_check_t::child_mem), and
// the room they may hold, which is reserved for them. The room there is:
// what acct's bound leaves (her bound less what she holds, her children
// and their reservations included) and what the daemon has below the high
// mark (an account with a bound) or the limit (anyone else), the smaller.
// Half of it is granted, at least floor (all of it when less than twice
// floor is left), so that children started together share the room
// rather than each taking all of it: the grant in *room, with what sets it
// in words in why (size bytes). The grant is reserved from now on until
// sd_mem_child_release gives it back: charged to acct (its bound judges
// it) and counted in the daemon's figure, whatever the children hold of
// it yet. 1; or 0 with errp filled (-8, naming the user and the room) when
// new work of acct is stopped (as by sd_mem_room) or the room is below
// floor. No bound at all (no limit, an account without one): 1 with *room
// UINT64_MAX, nothing reserved.
int sd_mem_child_room(mem_acct_t* acct, uint64_t floor, uint64_t* room, char* why, size_t size, pl_err_t* errp);
// Gives back bytes of what sd_mem_child_room reserved for a child of acct
// (the child was reaped, or its bound was lowered).
void sd_mem_child_release(mem_acct_t* acct, uint64_t bytes);
// What the children's reservations hold now.
uint64_t sd_mem_children_reserved();
// After a step for acct by the calling thread that failed: when the
// allocator refused the thread a block since refused_before
// (mem_acct_refused), errp says so (-8, naming the user and the bound) in
// place of the step's own words.
void sd_mem_refusal(const mem_acct_t* acct, uint64_t refused_before, pl_err_t* errp);
// The words of a -8 answer to a request of acct's (errp filled, -8): the
// refusal of sd_mem_refusal when the allocator refused the calling thread a
// block since refused_before; else text, when it says more than the
// generic "Memory allocation failed." (a mark's or a budget's refusal,
// which names its user and bound already); else the daemon's state: the
// system refused the memory, with what the daemon holds of its limit.
// Allocates nothing.
void sd_mem_words(const mem_acct_t* acct, uint64_t refused_before, const char* text, pl_err_t* errp);
// Whether the pages written into the file of descriptor fd are memory's
// own (a tmpfs, ramfs or shared memory): they count in the kernel's figure
// and no reclaim frees them, so each write into such a file is judged
// (sd_mem_write_room). Looked at once per open.
bool sd_mem_backed_fd(int fd);
// Whether a write of bytes into memory-backed file pages fits, for the
// account the calling thread works for: the daemon's figure, looked at
// afresh, with the writes under way and these bytes, stays at or below the
// ceiling (an account with a bound) or the limit (anyone). 1, the bytes
// then counted as under way until sd_mem_write_done; or 0 with errp filled
// (-152, the answer of a full disk, naming the user and the mark).
int sd_mem_write_room(uint64_t bytes, pl_err_t* errp);
void sd_mem_write_done(uint64_t bytes);
// The same for a job's write of bytes into the file of descriptor fd, made
// at once after: 0 when the file's pages are not memory's or the write
// fits; else VERR_DISK_FULL, the refusal said in a warning line.
int sd_mem_file_write_room(int fd, uint64_t bytes);
// After a step for acct that went through: whether it left acct past its
// bound, or the daemon past its high mark (errp then filled as by
// sd_mem_room), so that the caller undoes it.
bool sd_mem_past(const mem_acct_t* acct, pl_err_t* errp);
