// What the three rsync jobs share: the worker thread (librdir's worker:
// command server, stop word, references), the run's state words, the
// sliced queue waits of both sides, and the reader's answer once a queue is
// empty.
//
// A run: the request side opens the job (open 1), posts one message whose
// procedure runs librsync until the end, a failure or the stop word, and
// closes it (stop word, wait for idle). active is 1 from the post until the
// procedure has let go of everything; done is set only by a run that
// reached the end of its stream, result holds a failure's code.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include <librsync.h>

#include "librdir/misc.h"
#include "librsync2/librsync2.h"
#include "libpal/memory/mem_acct.h"

struct qbuf_t;

// librsync's allocator ends the process when malloc gives NULL: every call
// into librsync that may allocate runs with the thread's allocations served
// (mem_acct_served), counted to the user but never refused, so that a bound
// or a shortage made on purpose ends the request and not the daemon.
template <typename F>
auto rs_served(F call) {
    const mem_acct_served served;
    return call();
}

struct rsync2_job_t {
    rdir_worker_t w;           // thread, stop word, references
    rsync2_conf_t fn;          // functions and bs
    uint8_t open;              // between open and a close that completed (request side)
    uint8_t in_ended;          // the request side ended the run's input stream
    std::atomic<int> active;   // a run is posted and not finished
    std::atomic<int> done;     // the run reached the end
    std::atomic<int> result;   // 0, or the run's failure code
};

// Starts the job's thread; job is the whole job record (freed by free_job
// once the owner and every run let go of it). 0 or -1.
int rsync2_job_start(rsync2_job_t* j, void* job, void (*free_job)(void*), const char* name, cmder_msg_proc_t proc,
                     const rsync2_conf_t* conf);
// The owner's end: stop word, thread ended (bounded), reference given back.
void rsync2_job_close(rsync2_job_t* j);
// Posts a run (state cleared, active set). 0, or -1 (logged).
int rsync2_job_post(rsync2_job_t* j);
// Waits up to 20 s for the thread to be idle, with the stop word set first
// unless the run is to finish by itself (finish: its input is complete). 0,
// or -40 (logged) when it is still busy.
int rsync2_job_stop_wait(rsync2_job_t* j, bool finish = false);
// 1 once the stop word is set.
int rsync2_job_stopped(const rsync2_job_t* j);
// The end of a run: its result (0 keeps done's meaning), then active 0.
void rsync2_job_finish(rsync2_job_t* j, int result);

// Request side: ends the run with code (its result; the stop word set, so
// that the run lets go of what it holds within one slice).
void rsync2_job_fail(rsync2_job_t* j, int code);

// 1 when an allocation of size bytes can be had now (tried and given back
// at once): librsync ends the process when one of its own fails.
int rsync2_mem_try(size_t size);

// The streamed signatures of an owner (non-empty) counted together: charges
// more bytes unless that takes the owner past RSYNC2_SIG_MEM_MAX (*held,
// may be NULL: what the owner holds, before the charge). 0, or -8 (nothing
// charged).
int rsync2_owner_charge(const std::string& owner, uint64_t more, uint64_t* held);
// Gives back bytes charged to owner.
void rsync2_owner_give(const std::string& owner, uint64_t bytes);

// What librsync keeps of a file's blocks while a signature or delta job
// over blocks of block_len runs: it gathers up to two of them.
uint64_t rsync2_blocks_mem(uint32_t block_len);
// Charges them to owner (non-empty) with its streamed signatures: 0, or -8
// with errp (may be NULL) filled, naming the owner's bound.
int rsync2_blocks_charge(const std::string& owner, uint32_t block_len, pl_err_t* errp);
// n bytes in MiB, rounded up (a size) or down (what is held).
unsigned long long rsync2_mib_up(uint64_t n);
unsigned long long rsync2_mib_down(uint64_t n);

// Job side: one record into q, waiting while the queue is full until it is
// taken or the stop word is set. 0 or -1.
int rsync2_job_put(rsync2_job_t* j, qbuf_t* q, const void* data, size_t len, const char* name);
// Job side, once b's input is used up (else nothing is done): the next
// input into buf (bs bytes) and b, or the end of the input.
//   _file:  read from file; 0, or the file's error code (logged).
//   _queue: whole records from q, waiting at most 500 ms for the first (in
//           slices, so that an end marked meanwhile ends the wait); 0,
//           or 1 when nothing came yet (call again, after the stop test).
int rsync2_job_fill_file(rsync2_job_t* j, void* file, char* buf, rs_buffers_t* b);
int rsync2_job_fill_queue(rsync2_job_t* j, qbuf_t* q, char* buf, rs_buffers_t* b);

// Request side: appends data to q in records of at most bs bytes, waiting
// for room in slices up to 60 s. A run that has ended takes nothing more:
// after a successful end the bytes are dropped, after a failure its code
// is given. The length, or a negative code.
int64_t rsync2_job_feed(rsync2_job_t* j, qbuf_t* q, const void* data, size_t len, const char* name);
// Request side: input bytes of the run (len 0 ends the stream): -4 when the
// job is not open, -2 after the stream's end, else rsync2_job_feed.
int64_t rsync2_job_input(rsync2_job_t* j, qbuf_t* q, const void* data, size_t len, const char* name);
// Request side: what a reader gets for a read of n bytes (n from the queue,
// ended: whether the run had ended before the read): n when positive, -2
// when a record did not fit the buffer, else at the run's end 0 or its
// failure code, while it runs -52.
int64_t rsync2_job_read_result(const rsync2_job_t* j, qbuf_t* q, int64_t n, bool ended);
// 1 when the run has ended (to be sampled before a read).
bool rsync2_job_ended(const rsync2_job_t* j);
// Request side: whole records of q while they fit in size bytes, waiting
// at most ms for the first in slices that end once the run has ended (its
// end is marked without a record); the result as rsync2_job_read_result.
int64_t rsync2_job_read_wait(rsync2_job_t* j, qbuf_t* q, void* buf, size_t size, int32_t ms);
