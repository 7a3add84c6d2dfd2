// The signature job: the rsync signature of a file, computed on the thread
// "sig_cmder" into a queue that the request side drains.
#pragma once

#include <cstddef>
#include <cstdint>

#include "librsync2/librsync2.h"

// A job with its buffers, queue and thread; NULL when a part cannot be made.
rsync2_sig_t* rsync2_sig_new(const rsync2_conf_t* conf);
// The owner's end (the thread frees the job when it still runs).
void rsync2_sig_free(rsync2_sig_t* sig);

// Starts the signature of file (taken over) with block_len (1 to
// RSYNC2_BLOCK_LEN_MAX). 0, -2 (bad length, job open), -8 (no memory for
// librsync's block buffer, or its blocks would take the owner's rsync jobs
// past RSYNC2_SIG_MEM_MAX: errp, which may be NULL, filled) or -1 (librsync
// or the post refused; the file is closed).
int rsync_sig_open(rsync2_sig_t* sig, void* file, int block_len, pl_err_t* errp);
// The next record of the signature (at most bs bytes): its length, 0 at
// the end, or a negative code (see rsync2_sig_read).
int64_t rsync_sig_read(rsync2_sig_t* sig, void* buf, size_t size);
// 0, -4 when not open, or -40 when the run does not stop within 20 s.
int rsync_sig_close(rsync2_sig_t* sig);
