// File chain: the records of a chain job, which gathers byte ranges of a file
// (or the same ranges of two files), keeps one entry with its own data buffer
// per range in one entry array per file, moves the ranges one by one or in
// batched list transfers and can compare the data of the two files. This unit
// holds the records and the helpers every run uses: the progress and stop
// check, the two orders of an entry array and the release of an entry array
// with everything it holds.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/basic/pl_array.h"

// One range. off is relative to the file context's base offset (sign-extended
// when added to it); buf holds len bytes from os_malloc, or is NULL when that
// allocation failed. An entry is allocated zeroed.
struct file_chain_entry_t {
    int32_t off;   // start of the range, relative to the base offset
    int32_t len;   // bytes in the range
    int32_t rlen;  // bytes read into buf
    int32_t wlen;  // bytes written from buf
    uint8_t* buf;  // data buffer of len bytes
};

struct file_chain_t;
struct file_chain_fctx_t;

// Positioned transfer (the shapes of os_file_pread and os_file_pwrit): bytes
// moved, negative on failure.
typedef int64_t (*file_chain_read_fn)(void* handle, void* buf, size_t len, uint64_t off);
typedef int64_t (*file_chain_write_fn)(void* handle, const void* buf, size_t len, uint64_t off);
// List transfers in the file chain list format: bytes of output (results),
// negative on failure.
typedef int (*file_chain_list_read_fn)(void* handle, const void* list, size_t list_len, void* out,
                                       size_t out_size);
typedef int (*file_chain_list_write_fn)(void* handle, const void* list, size_t list_len, void* res,
                                        size_t res_size);
// Asked between transfer steps; non-zero asks the run to stop.
typedef int (*file_chain_progress_fn)(file_chain_t* job, file_chain_fctx_t* fctx);
// Told about a failed transfer once fctx holds its record.
typedef void (*file_chain_error_fn)(file_chain_t* job, file_chain_fctx_t* fctx);

// State of one file in a run.
struct file_chain_fctx_t {
    uint8_t* list_buf;          // block_size bytes: the list being built
    uint8_t* data_buf;          // block_size bytes: output of a list transfer
    uint64_t base;              // base offset of the ranges
    uint32_t batch_out;         // output bytes the pending list will produce
    uint32_t batch_len;         // bytes of the pending list
    uint32_t batch_first;       // index of the pending list's first entry
    uint32_t batch_count;       // entries in the pending list
    const char* fail_op;        // "pread", "pwrite", "cpread" or "cpwrite"
    void* handle;               // handle of the run
    uint64_t fail_off;          // offset reported with the failure
    int32_t fail_read;          // 1 read, 0 write
    uint64_t bytes;             // bytes moved by the current run
    uint64_t read_blocks;       // statistics of the job
    uint64_t read_bytes;
    uint64_t write_blocks;
    uint64_t write_bytes;
    pl_ptr_array_t* entries;    // file_chain_entry_t pointers, owned
};

// The chain job.
struct file_chain_t {
    uint8_t two_files;                   // a second file context exists
    uint8_t no_transfer;                 // transfers are not performed and count as complete
    uint8_t batch_read;                  // read runs pack small entries into list reads
    uint8_t batch_write;                 // write runs pack small entries into list writes
    file_chain_read_fn pread;
    file_chain_write_fn pwrite;
    file_chain_list_read_fn cpread;
    file_chain_list_write_fn cpwrite;
    file_chain_progress_fn progress;
    file_chain_error_fn on_error;
    uint32_t block_size;                 // largest single transfer; size of each list and data buffer
    int32_t rate;                        // bytes per second of chunked transfers, 0: no limit
    int32_t stop;                        // last answer of progress
    int32_t error;                       // code a failed run reports (0: -1)
    int32_t pending_off;                 // start of the range being gathered
    uint32_t pending_len;                // its length, 0 when none is pending
    file_chain_fctx_t* fctx;             // first (or only) file
    file_chain_fctx_t* fctx2;            // second file, NULL in a one-file job
};

// Asks progress (when set) with the same two pointers and keeps its answer in
// job->stop; returns job->stop. Without progress nothing is called and stop
// is returned as it is.
int file_chain_check_stop(file_chain_t* job, file_chain_fctx_t* fctx);

// Comparators for pl_ptr_array_sort_by: a and b are addresses of two slots of
// an entry array. They compare len (ascending length) or off (ascending
// offset) as signed 32-bit values and give exactly -1, 0 or 1.
int file_chain_entry_cmp_len(const void* a, const void* b);
int file_chain_entry_cmp_off(const void* a, const void* b);

// Frees every entry's buffer and the entry, slot by slot from index 0 (NULL
// slots are passed over), then the array itself. NULL is accepted. The
// caller clears its own pointer to the array afterwards.
void file_chain_entries_free(pl_ptr_array_t* entries);
