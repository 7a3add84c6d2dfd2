// Threads that carry member transfers and parity work side by side: a
// request's transfers on different members need not wait for each other,
// and the copies through the page cache (most of a large transfer's cost)
// then run on several cores.
//
// One pool serves the whole process, every set and every open: its threads
// (one per core besides the caller's, at most RAID_POOL_LANES_MAX in all)
// are started once, at its first use, as the process's own, and stay. So
// however many sets a user opens and reads, they add no thread: their runs
// share the pool, several at once. A run is worked by its caller and by the
// threads that are free; while a thread works an item of a run it works for
// the account (libpal/memory/mem_acct.h) of the thread that posted the run,
// and for none again after it.
#pragma once

// The threads that may work one run at most, the caller's included.
inline constexpr int RAID_POOL_LANES_MAX = 8;

struct raid_pool;
// The process's pool, started on its first call; NULL when it has no
// thread (one core, or none could be started: the next try is made a
// second later).
raid_pool* raid_pool_shared();
// The threads that may work a run: the pool's and the caller's.
int raid_pool_lanes(const raid_pool* pool);
// Runs fn(arg, i) once for every i in [0, n), on the caller's thread and
// at most lanes - 1 of the pool's threads that are free (a set's run is
// worked by no more threads than it has members, as many as its own pool
// would have had), and returns when every one has returned. Items are
// handed out in order: an item may wait for an item before it, which is
// under way. fn must not throw; it may post a run of its own (a set inside
// a set).
void raid_pool_run(raid_pool* pool, int n, void (*fn)(void* arg, int i), void* arg, int lanes);
// The threads the pool has started (0 before its first use).
int raid_pool_threads();
