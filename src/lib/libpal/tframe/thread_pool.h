// Worker pool: a fixed set of named worker threads, each with its own
// unbounded queue, to which tasks (a function and an argument) are handed
// out in rotation, and a wait until every queued task has finished.
//
// Workers of the pool "bcount_thread_pool" are named "bcount_thread_pool_0",
// "bcount_thread_pool_1", ... Work is spread by rotation, not by load; tasks
// queued to one worker run in order, tasks of different workers in parallel.
// One thread at a time feeds a pool of its own; a shared pool (below) is fed
// by many, each waiting for its own tasks through a task group.
//
// Shared pools: one per name for the whole process ("hash_thread_pool" for
// hashing and byte counting, "cipher_thread_pool" for the sector cipher),
// one worker per online processor, started at first use and stopped by
// thread_pool_shared_exit. However many sessions, jobs and devices use one,
// it adds no thread: their tasks queue on it. A task on a shared pool never
// waits for another task of it (that could leave every worker waiting), and
// a caller that is itself one of the pool's workers runs its tasks in place
// (thead_ctx_create refuses to queue them). A shared pool's workers are the
// process's own, whoever needed the pool first: they work for no user's
// account (libpal/memory/mem_acct.h) between tasks.
//
// Every task, on any pool, works for the account its poster worked for
// while it runs: what a hashing task allocates counts to the user whose
// job it is, whichever worker runs it.
#pragma once

#include <cstdint>

#include "libpal/os/posix/os_thread.h"

// The request of thread_pool_init.
struct thread_pool_conf_t {
    uint32_t count;                // workers; 0: one per online processor (written back)
    const char* name;              // prefix of the worker names
    const os_thread_opt_t* option; // thread option of the workers, or NULL
};

// A task's body, called as func(arg) on a worker.
typedef void (*thread_pool_func_t)(void* arg);

struct thread_pool_t;

// A new pool with every worker started; NULL when an allocation fails
// ("malloc workq failed!\n" logged when the worker array cannot be
// allocated) or a worker thread cannot start (the workers already started
// are stopped and everything made is freed).
thread_pool_t* thread_pool_init(thread_pool_conf_t* conf);

// Queues func(arg) on the next worker in rotation: the first task goes to
// worker 1 (worker 0 when there is only one), then 2, ..., wrapping round.
// 0 when queued; -1 when the task cannot be allocated or queued ("Failed to
// push task to queue" logged), and, without a log, when the calling thread
// is one of the pool's own workers: the caller then runs func(arg) itself.
int thead_ctx_create(thread_pool_t* pool, thread_pool_func_t func, void* arg);

// Queues func(arg) as thead_ctx_create does, also from one of the pool's
// own workers: for a task that hands the rest of its work on to a new task
// (behind the tasks queued meanwhile) and returns, never waiting for it. 0,
// or -1 when it cannot be queued (logged).
int thread_pool_pass_on(thread_pool_t* pool, thread_pool_func_t func, void* arg);

// Tasks queued and not yet taken by a worker, over all workers.
uint32_t thread_pool_waiting(thread_pool_t* pool);

// How long a task that works through a stream and has caught up with it may
// keep its worker waiting for the stream's next piece, while no other task
// waits for a worker: a stream that comes faster than that then costs no
// hand-over to the pool per piece (a worker's wake-up can cost more than
// the piece's work).
inline constexpr int32_t THREAD_POOL_LINGER_MS = 1;

// Tasks the workers have run over the pool's life: what handing work to the
// pool has cost in wake-ups, for benchmarks and tests.
uint64_t thread_pool_run_count(thread_pool_t* pool);

// Turn-taking of a task that works through a long stream in pieces: when
// another task waits for a worker, queues func(arg) behind the tasks queued
// meanwhile (thread_pool_pass_on) and gives 1, and the caller returns at
// once without using arg again; when nothing waits (or it cannot be
// queued) gives 0 and the caller goes on, so that a task alone on the pool
// keeps its worker without a hand-over.
int thread_pool_take_turn(thread_pool_t* pool, thread_pool_func_t func, void* arg);

// 1 when the calling thread is one of the pool's workers, else 0.
int thread_pool_is_worker(const thread_pool_t* pool);

// Waits until no task is pending (queued or running): 0; -2 once ms have
// passed with tasks still pending (ms -1: no limit).
int thread_pool_wait_idle(thread_pool_t* pool, int32_t ms);

// Tasks queued and not yet finished, over all workers.
uint32_t thread_pool_pending(thread_pool_t* pool);

// Number of workers.
uint32_t thread_pool_get_count(thread_pool_t* pool);

// The names of the shared pools.
inline constexpr const char* THREAD_POOL_HASH = "hash_thread_pool";
inline constexpr const char* THREAD_POOL_CIPHER = "cipher_thread_pool";

// The process's shared pool of that name (at most 63 characters; at most 8
// names), started on first use with one worker per online processor; NULL
// when it cannot be started (logged).
thread_pool_t* thread_pool_shared(const char* name);
// Stops the shared pools (thread_ctx_exit of each); a later
// thread_pool_shared starts a new one. For the end of the process.
void thread_pool_shared_exit();

// A task group: one caller's tasks on a pool (a shared one never idles for
// long), counted so that the caller waits for them alone. The caller adds
// one before each task it queues (or runs itself) and the task's body marks
// itself done as its last use of what the group belongs to. Any thread may
// add and mark; one at a time waits.
struct thread_pool_group_t;
thread_pool_group_t* thread_pool_group_new();  // NULL when out of memory
void thread_pool_group_free(thread_pool_group_t* g);  // NULL is allowed
void thread_pool_group_add(thread_pool_group_t* g);
void thread_pool_group_done(thread_pool_group_t* g);
// Waits until none of the group's tasks is pending: 0; -2 once ms have
// passed without one of them finishing (ms -1: no limit).
int thread_pool_group_wait(thread_pool_group_t* g, int32_t ms);
// The same until at most most of them are pending: a caller that keeps few
// tasks on a shared pool at a time lets other callers' tasks in between.
int thread_pool_group_wait_most(thread_pool_group_t* g, uint32_t most, int32_t ms);
uint32_t thread_pool_group_pending(thread_pool_group_t* g);

// Stops every worker, worker by worker: its run flag is cleared and its
// thread waited for up to 1000 ms (a task still running then is left to end
// on a detached thread). Tasks still queued are dropped without running.
// Memory that a worker still running uses (its queue, the pool's records)
// is freed by that worker when it ends, not under it. NULL is allowed.
// Returns 0.
int thread_ctx_exit(thread_pool_t* pool);
