// Threads that carry one set's member transfers side by side: a request's
// transfers on different members need not wait for each other, and the
// copies through the page cache (most of a large transfer's cost) then run
// on several cores. A pool belongs to one set and serves one call at a time.
#pragma once

// A pool of `threads` threads besides the caller's; NULL when none can be
// started (or threads < 1).
struct raid_pool;
raid_pool* raid_pool_new(int threads);
// Stops and joins the threads. NULL does nothing.
void raid_pool_free(raid_pool* pool);
// The threads that work a run: the pool's and the caller's.
int raid_pool_lanes(const raid_pool* pool);
// Runs fn(arg, i) once for every i in [0, n), on the pool's threads and the
// caller's, and returns when every one has returned. fn must not throw.
void raid_pool_run(raid_pool* pool, int n, void (*fn)(void* arg, int i), void* arg);
