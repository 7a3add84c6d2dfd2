// Byte-value histogram: how often each of the 256 byte values occurs in
// ranges of a file or device read through a caller's positioned read. A count
// context reads a range block by block on the caller's thread and counts the
// blocks on the process's shared "hash_thread_pool" (thread_pool_shared):
// in pool mode one task per block, side by side; otherwise one counting lane
// at a time, fed in order through a block queue. A context starts no thread
// of its own and waits for its own blocks only; its tasks hold it, so a
// close does not wait for them. The counters grow
// over any number of ranges and travel between contexts as text: 256
// lowercase hexadecimal numbers separated by ",". Text functions turn such a
// text into a printable table and into percentages.
//
// Blocks live in a bounded ring (at most FILE_BCOUNT_RING_BYTES, at least
// one block, sized by the first range): a range of any length is read
// through it, a block being refilled only once its count has been taken.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "libpal/basic/os_lock.h"
#include "libpal/basic/pl_err.h"
#include "libpal/memory/mbuf.h"
#include "libpal/memory/mbuf2.h"
#include "libpal/os/posix/os_thread.h"
#include "libpal/tframe/thread_pool.h"

// Positioned read (the shape of os_file_pread): bytes read, 0 at the end of
// the source, negative on failure.
typedef int64_t (*file_bcount_pread_fn)(void* handle, void* buf, size_t len, uint64_t off);
// Copies the handle's last error into an error record (the shape of
// os_file_last_vperror); its result is not used.
typedef int (*file_bcount_vperror_fn)(void* handle, pl_err_t* errp);

// Block size of a request of 0.
inline constexpr uint32_t FILE_BCOUNT_DEFAULT_BLOCK = 0x200000;
// Largest block size; a larger request is cut to it (the counts do not
// depend on the block size), so that whatever block size a client names a
// context reads pieces of at most this much.
inline constexpr uint32_t FILE_BCOUNT_MAX_BLOCK = 0x200000;
// Most bytes the blocks of one context take together.
inline constexpr size_t FILE_BCOUNT_RING_BYTES = 0x800000;
// Longest wait for the counting side, in milliseconds.
inline constexpr int32_t FILE_BCOUNT_WAIT_MS = 120000;
// Room for the counter text: 256 numbers of up to 16 digits, 255 commas, NUL.
inline constexpr size_t FILE_BCOUNT_TEXT_SIZE = 4352;

// Settings of file_bcount_open.
struct file_bcount_conf_t {
    void* handle;                          // passed to pread and vperror
    file_bcount_pread_fn pread;            // NULL: os_file_pread on handle as an os_file_t
    file_bcount_vperror_fn vperror;        // required when pread is set
    int32_t block_size;                    // bytes per block; 0: FILE_BCOUNT_DEFAULT_BLOCK
    uint8_t use_pool;                      // blocks side by side; 0: one counting lane
    const char* counters;                  // initial counters text, or NULL
    const os_thread_opt_t* thread_option;  // kept for callers; the shared pool's workers have their own
};

// The count context. Made by file_bcount_open, used by one thread at a time.
struct file_bcount_t {
    void* handle;
    file_bcount_pread_fn pread;
    file_bcount_vperror_fn vperror;
    pl_err_t* errp;              // every failure of a counting call is written here
    uint8_t use_pool;
    uint32_t block_size;
    uint64_t count[256];         // the histogram, indexed by byte value
    os_mutex_t* lock;            // guards count while pool tasks merge, and lane_queued
    mbuf2_t* store;              // pool mode: the ring of blocks
    mbuf_t* queue;               // counting-lane mode: the block queue
    thread_pool_t* pool;         // the shared pool
    uint8_t lane_queued;         // counting-lane mode: its task is queued or running
    std::atomic<uint8_t> stop;   // set by close: tasks count no more
    uint8_t* single;             // counting-lane mode without a queue: one block
    // Inner state.
    uint32_t ring_blocks;        // blocks of store or queue
    uint32_t* busy;              // pool mode: per block of the store, 1 while its task runs
    pcond_t* freed;              // pool mode: signalled when a task frees its block
    std::atomic<int32_t> refs;   // the caller's, plus one per task queued or running
};

// Filled by the percentage functions.
struct file_bcount_stat_t {
    double percent[256];  // count / total x 100
    double min;           // smallest percentage
    double max;           // largest percentage
    double max_nonzero;   // largest percentage among byte values 1 to 255
};

// A new context, or NULL: conf or a negative block size gives -2 in errp; a
// pool that does not start logs "thread_pool_init failed\n" (errp -1).
// The counters text is taken when it holds exactly 256 numbers.
file_bcount_t* file_bcount_open(const file_bcount_conf_t* conf, pl_err_t* errp);

// Counts the length bytes at offset into the counters (which keep what was
// added before a failure). 0, or -1 with errp filled: -2 for a negative
// offset or a range past the largest offset, -8 when the blocks cannot be
// allocated, -40 when the counting side does not keep up within
// FILE_BCOUNT_WAIT_MS, -110 when the source ends inside the range (after the
// bytes before the end have been counted), or the read's own error.
int file_bcount_cal_thread_pool(file_bcount_t* ctx, int64_t offset, uint32_t length);

// The 256 counters as "%llx" separated by ",". 0; -1 (text emptied) when
// size cannot hold them (FILE_BCOUNT_TEXT_SIZE always can).
int file_bcount_get_str(file_bcount_t* ctx, char* text, size_t size);

// Ends the counting side and drops the caller's hold: the context is freed
// by the last of its tasks (at once when none is queued). NULL is accepted.
// 0.
int file_bcount_close(file_bcount_t* ctx);

// Table of 257 counters (the total last): a header line and one line per byte
// value (hex, decimal, the character or ".", count, percentage). Allocated
// (os_free); NULL when it cannot be. A total of 0 shows 0.00%.
char* file_bcount_table_str(const uint64_t counts[257]);

// The table of a counter text; NULL unless it holds exactly 256 numbers.
char* file_bcount_text_table(const char* text);

// 257 counts (the sum last) and the percentages of a counter text; -1
// unless it holds exactly 256 numbers. stat may be NULL.
int file_bcount_text_stat(const char* text, uint64_t counts[257], file_bcount_stat_t* stat);

// Counts a whole file by path (block size 0: the default) on a counting
// thread: 257 counts (the file size last) and the percentages. 0 or -1.
int file_bcount_file(const char* path, int32_t block_size, uint64_t counts[257], file_bcount_stat_t* stat);

// Adds the bytes of one block to 256 counters.
void file_bcount_block(uint64_t counts[256], const uint8_t* bytes, size_t length);

// The pool task: counts one block (an mbuf2_block_t whose owner is the
// context) and merges the result under the context's lock.
void file_bcount_task(void* block);
