// File chain: many ranges of a file read or written in one call, and the
// chain job built on it.
//
// The file chain list (little-endian) describes ranges relative to one base:
//   read list   u64 base, then entries {i32 offset from base, u32 length}
//   write list  u64 base, then entries {i32 offset, u32 length, length data bytes}
// Read output: per entry served, an i32 result (bytes read) and that many
// bytes; the call ends after the first short read. Write output: an i32
// result per entry served; it ends after the first short write.
// file_chain_cpread_buf and file_chain_cpwrite_buf carry a list out against
// a handle through a caller's positioned transfers, in the caller's buffers.
//
// The chain job gathers byte ranges of a file (or the same ranges of two
// files), keeps one entry with its own data buffer per range in one entry
// array per file, moves the ranges one by one or in batched list transfers
// and can compare the data of the two files.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/basic/pl_array.h"
#include "libpal/basic/pl_err.h"

struct mem_diff_t;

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

// Transfers of the list functions; error copies the handle's last error into
// errp (may be NULL). A NULL ops record measures only: no I/O, every entry
// counts as fully served.
struct file_chain_ops_t {
    file_chain_read_fn pread;
    file_chain_write_fn pwrite;
    int (*error)(void* handle, pl_err_t* errp);
};

// Size of the list header (the base) and of one entry header.
inline constexpr size_t FILE_CHAIN_BASE_LEN = 8;
inline constexpr size_t FILE_CHAIN_ENTRY_LEN = 8;

// Reads every entry of a read list into out (out_size bytes). The total
// output bytes, or -1 (logged; errp code -1 with "invalid param lbs=%d <8"
// for a list or a trailing entry under 8 bytes, "Data may be incorrect" when
// an entry's result and full length do not fit the output or its length is
// above INT32_MAX, "invalid offset" when base + offset leaves 0..INT64_MAX;
// a failed read leaves errp to ops->error). Entries before a failure stay in
// out.
int file_chain_cpread_buf(void* handle, const file_chain_ops_t* ops, const void* list, size_t list_len,
                          void* out, size_t out_size, pl_err_t* errp);
// Writes every entry of a write list; one result per entry into res
// (res_size bytes). 4 x entries served, or -1 as for reads ("olen=%d error:
// Data may be incorrect" when res has no room for another result; an entry
// whose data runs past the list fails like a short list).
int file_chain_cpwrite_buf(void* handle, const file_chain_ops_t* ops, const void* list, size_t list_len,
                           void* res, size_t res_size, pl_err_t* errp);

// ---- the chain job ----------------------------------------------------------------

// Allocates the file contexts that are missing (fctx, and fctx2 when
// two_files) and gives each its list and data buffers of block_size zeroed
// bytes. 0, or -1 when memory runs out (what was made stays for
// file_chain_buf_free).
int file_chain_buf_init(file_chain_t* job);
// Gives each file context an empty entry array (capacity 8). 0 or -1.
int file_chain_list_init(file_chain_t* job);
// Adds a range: one that starts where the pending range ends extends it;
// another first turns the pending range into an entry on each file, then
// becomes the pending range. A length of 0 ends the gathering: the pending
// range becomes entries and each array is sorted by length, shortest first.
// 0, or -1 when memory runs out or a merged length would pass INT32_MAX.
int file_chain_add(file_chain_t* job, int32_t off, uint32_t len);
// Releases the entry arrays with their entries.
void file_chain_list_free(file_chain_t* job);
// Releases the buffers and the file contexts.
void file_chain_buf_free(file_chain_t* job);

// Reads every entry of the first file (file_chain_pread) or of the second
// (file_chain_pread2, fatal without one) at base + offset; writes every
// entry's bytes read to the first file (file_chain_pwrite). Ranges of
// block_size + 4 bytes or more (reads) or that do not fit one list (writes)
// go piece by piece under the rate limit; with batch_read / batch_write the
// others go in lists through cpread / cpwrite. A non-zero progress answer
// ends a run with success. 0, or job->error (-1 when 0) after on_error;
// *bytes gets the bytes moved.
int file_chain_pread(void* handle, file_chain_t* job, int64_t base, uint64_t* bytes);
int file_chain_pread2(void* handle, file_chain_t* job, int64_t base, uint64_t* bytes);
int file_chain_pwrite(void* handle, file_chain_t* job, int64_t base, uint64_t* bytes);
// Sorts both entry arrays by offset and adds each pair (first file's entry
// at its length, second file's at its bytes read) to diff at base + offset.
// 0, or the first failure of mem_diff_add_bytes (-1, -4).
int file_chain_diff(file_chain_t* job, mem_diff_t* diff);
// Logs the entries of the second file (side 1) or of the first at debug
// level.
void file_chain_buf_dump(file_chain_t* job, int side);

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
