// The delta job: loads a signature streamed in by the request side, then
// computes the delta of a file against it on the thread "delta_cmder" into
// a queue that the request side drains.
#pragma once

#include <cstddef>
#include <cstdint>

#include "librsync2/librsync2.h"

// Delta run states.
enum : int {
    RSYNC2_DELTA_LOADING = 0,
    RSYNC2_DELTA_RUNNING = 1,
    RSYNC2_DELTA_DONE = 2,
    RSYNC2_DELTA_FAILED = 3,
};

rsync2_delta_t* rsync2_delta_new(const rsync2_conf_t* conf);
void rsync2_delta_free(rsync2_delta_t* delta);

// Starts the delta of file (the new file, taken over). 0, -2 (job open) or
// -1 (post refused; the file is closed).
int rsync_delta_open(rsync2_delta_t* delta, void* file);
// Signature bytes (len 0: its end). The length, -2 for a header out of
// range or bytes after the end, -8 (errp filled, may be NULL) for a
// signature that would hold more than its owner may (the run ends), or the
// run's failure.
int64_t rsync_delta_write(rsync2_delta_t* delta, const void* data, size_t len, pl_err_t* errp);
// The next delta bytes (whole records): their count, 0 at the end, or a
// negative code.
int64_t rsync_delta_read(rsync2_delta_t* delta, void* buf, size_t size);
int rsync_delta_close(rsync2_delta_t* delta);
