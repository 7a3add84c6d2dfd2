// The memory the users' work holds, as the server bounds it. Every block
// that a session of a user without the administrator's rights allocates,
// with its jobs, its devices, the libraries they call and the threads they
// start, counts to that user's account (libpal/memory/mem_acct.h), in all
// her sessions together: within max_user_mem, past which an allocation is
// refused (the request that asked for it answers -8). The daemon keeps
// below its limit (max_mem, else the tightest the system sets:
// sd_admit_mem_limit): from three quarters of it on, the new work of such
// users (an open, a job, a child) is refused with -8, and from seven
// eighths on their allocations are, while root's and the configuration
// owner's sessions go on, as the daemon's own threads do.
#pragma once

#include <cstdint>

struct mem_acct_t;
struct pl_err_t;
struct sd_conf;

// The server's start: finds the limit, gives the allocator its ceiling and
// says both in a line.
void sd_mem_start(const sd_conf* conf);
// The limit found at the start (0 before), its source, and the mark past
// which confined users' new work is refused.
uint64_t sd_mem_limit();
const char* sd_mem_limit_source();
uint64_t sd_mem_high_mark();

// The account of a user's sessions, bounded by conf->max_user_mem; NULL
// when the process can count no more users.
mem_acct_t* sd_mem_account(const sd_conf* conf, const char* user);

// Whether new work of account acct fits: its bound leaves room and the
// daemon holds less than its high mark. No account, or one without a
// bound (the administrator's sessions, the daemon's own threads), always
// fits. 1, or 0 with errp filled (-8, naming the bound and its key).
int sd_mem_room(const mem_acct_t* acct, pl_err_t* errp);
// After a step for acct by the calling thread that failed: when the
// allocator refused the thread a block since refused_before
// (mem_acct_refused), errp says so (-8, naming the bound) in place of the
// step's own words.
void sd_mem_refusal(const mem_acct_t* acct, uint64_t refused_before, pl_err_t* errp);
// After a step for acct that went through: whether it left acct past its
// bound, or the daemon past its high mark (errp then filled as by
// sd_mem_room), so that the caller undoes it.
bool sd_mem_past(const mem_acct_t* acct, pl_err_t* errp);
