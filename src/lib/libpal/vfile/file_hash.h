// File hashing jobs: several hashes of a file, a device or any source with a
// positioned read function, computed in one pass, range by range.
//
// The caller opens a job with a set of algorithms, the source and a block
// size, then hands it ranges (offset and length) one call at a time; the job
// reads each range in blocks and hashes every block into every selected
// algorithm. A block larger than FILE_HASH_PIECE_MAX is read and hashed in
// pieces, so that a job keeps at most FILE_HASH_RING_BYTES of the source
// whatever its block size. Whole-file algorithms hash the bytes in order; per-block
// algorithms (names beginning with "p") digest each block alone and add the
// block digests into order-independent sums. With only per-block algorithms
// and the pool mode, blocks are hashed in parallel on a worker pool;
// otherwise lanes hash the blocks in order, the selected algorithms shared
// out among up to one lane per processor, while the caller's thread reads
// ahead (with helper readers beside it where the source allows reads on
// several threads at once). Lanes and blocks are tasks of the caller's pool, else of the
// process's shared "hash_thread_pool" (thread_pool_shared): a job starts no
// thread of its own, and it waits for its own tasks only.
//
// A job can be carried on anywhere: its saved-state text has one line per
// algorithm, "name state", and a new job opened with that text continues
// every algorithm where the old one stopped.
//
// One thread at a time drives a job. Errors go to the caller's error record
// given at open.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "libpal/basic/pl_err.h"
#include "libpal/hash/pl_md5.h"
#include "libpal/hash/pl_sha1.h"
#include "libpal/hash/pl_sha256.h"
#include "libpal/hash/pl_sha512.h"
#include "libpal/hash/pl_sm3.h"
#include "libpal/hash/pl_xxh3.h"
#include "libpal/memory/mbuf.h"
#include "libpal/memory/mbuf2.h"
#include "libpal/memory/mem_add.h"
#include "libpal/os/posix/os_thread.h"
#include "libpal/string/str_buf.h"
#include "libpal/string/str_vector.h"
#include "libpal/tframe/thread_pool.h"
#include "libpal/utils/readahead.h"

// Algorithm bits, listed here in the order every text and operation uses.
constexpr uint32_t FILE_HASH_CRC32C = 0x1000;
constexpr uint32_t FILE_HASH_MD5 = 0x1;
constexpr uint32_t FILE_HASH_SHA1 = 0x2;
constexpr uint32_t FILE_HASH_SHA256 = 0x10;
constexpr uint32_t FILE_HASH_SHA512 = 0x40;
constexpr uint32_t FILE_HASH_SM3 = 0x100;
constexpr uint32_t FILE_HASH_XXH3 = 0x400;
constexpr uint32_t FILE_HASH_PMD5 = 0x4;
constexpr uint32_t FILE_HASH_PSHA1 = 0x8;
constexpr uint32_t FILE_HASH_PSHA256 = 0x20;
constexpr uint32_t FILE_HASH_PSHA512 = 0x80;
constexpr uint32_t FILE_HASH_PSM3 = 0x200;
constexpr uint32_t FILE_HASH_PXXH3 = 0x800;
constexpr uint32_t FILE_HASH_ALL = 0x1FFF;
constexpr uint32_t FILE_HASH_PBLOCK =
    FILE_HASH_PMD5 | FILE_HASH_PSHA1 | FILE_HASH_PSHA256 | FILE_HASH_PSHA512 | FILE_HASH_PSM3 | FILE_HASH_PXXH3;

// Bounds on what a request may ask for: a block, a range and the blocks of
// a range when per-block digests are stored. Larger requests are refused
// with -2.
constexpr size_t FILE_HASH_MAX_BLOCK = 0x4000000;   // 64 MiB
constexpr size_t FILE_HASH_MAX_RANGE = 0x10000000;  // 256 MiB
constexpr size_t FILE_HASH_MAX_BLOCKS = 0x10000;
// What a job keeps of its source's data, whatever block size it names: the
// ring of sequential mode and the blocks of pool mode hold at most
// FILE_HASH_RING_BYTES together. A block larger than FILE_HASH_PIECE_MAX is
// read and hashed in pieces (its per-block digests are those of the whole
// block).
constexpr size_t FILE_HASH_RING_BYTES = 0x800000;  // 8 MiB
constexpr size_t FILE_HASH_PIECE_MAX = 0x200000;   // 2 MiB
// The block of a job without per-block digests that names none (0).
constexpr size_t FILE_HASH_DEFAULT_BLOCK = 0x200000;  // 2 MiB

// Default wait for the hashing thread or the pool, in ms.
constexpr int32_t FILE_HASH_DEFAULT_TIMEOUT = 120000;

// Positioned read: bytes read, 0 at the end, negative on failure.
typedef int64_t (*file_hash_read_fn)(void* handle, void* buf, size_t len, uint64_t off);
// Copies the source's last error into err.
typedef int (*file_hash_vperror_fn)(void* handle, pl_err_t* err);

struct file_hash_param_t {
    uint32_t algo;                  // algorithm bits, a non-empty subset of FILE_HASH_ALL
    void* handle;                   // handed to read and vperror
    file_hash_read_fn read;         // NULL: os_file_pread on an os_file_t
    file_hash_vperror_fn vperror;   // required when read is not NULL
    int32_t timeout_ms;             // 0: FILE_HASH_DEFAULT_TIMEOUT
    uint64_t size;                  // end of the source for read-ahead; 0: unknown
    size_t cache_size;              // read-ahead buffer; 0: 2 MiB
    size_t block_size;              // 1 to FILE_HASH_MAX_BLOCK; 0: FILE_HASH_DEFAULT_BLOCK without per-block digests
    uint32_t block_count;           // blocks per range; 0: decided by the first range
    uint8_t pool_mode;              // 1: hash blocks on a worker pool
    uint8_t parallel_read;          // 1: read may run on several threads at once; it must then record
                                    // nothing of its own (a failure is told by vperror afterwards, or by
                                    // errno when read is NULL)
    const char* saved;              // saved-state text of an earlier job, or NULL
    thread_pool_t* pool;            // the caller's pool, or NULL for the shared "hash_thread_pool"
    const os_thread_opt_t* thread_opt;  // kept for callers; the shared pool's workers have their own
};

struct file_hash_shared_t;
struct hash_ring_t;
struct hash_block_acc_t;

struct file_hash_t {
    uint32_t algo;
    void* handle;
    file_hash_read_fn read;
    file_hash_vperror_fn vperror;
    pl_err_t* errp;          // the caller's error record
    size_t block_size;
    uint32_t block_count;
    size_t max_len;          // block_size * block_count; 0 until decided
    char* saved;             // own copy of the saved-state text, or NULL
    uint8_t pool_mode;
    uint8_t parallel_read;   // blocks of a range may be read side by side
    uint64_t source_size;    // end of the source; 0: unknown
    int32_t timeout_ms;
    mem_add_t* psum[6];      // pmd5, psha1, psha256, psha512, psm3, pxxh3
    uint32_t crc32c;
    pl_md5_ctx_t* md5;
    pl_sha1_ctx_t* sha1;
    pl_sha256_ctx_t* sha256;
    pl_sha512_ctx_t* sha512;
    pl_sm3_ctx_t* sm3;
    pl_xxh3_128_t* xxh3;
    str_buf_t* text;         // result texts are built here
    os_thread_opt_t thread_opt;
    uint8_t has_thread_opt;
    pread_cache_t* reader;
    hash_ring_t* ring;       // sequential mode: the pieces and the lanes
    mbuf2_t* mbuf2;          // pool mode with blocks of at most a piece (owned by shared)
    uint8_t caller_pool;     // the pool is the caller's
    thread_pool_t* pool;     // the caller's or the shared one; never the job's own
    uint8_t* single_block;   // sequential mode without a ring: one piece
    uint8_t ready;           // set-up done
    file_hash_shared_t* shared;  // pool mode: what the pool's tasks use
    size_t piece;            // bytes read at once: the block, or FILE_HASH_PIECE_MAX of a larger one
    uint8_t cached;          // pieces are read through the read-ahead buffer (below half its size)
    hash_block_acc_t* acc;   // sequential mode without a ring: per-block digests of a block in pieces
};

// A job, or NULL with errp filled: algorithm bits outside FILE_HASH_ALL
// (-37, "flag=0x%x" logged), an empty set, a source size above INT64_MAX, a
// block size above FILE_HASH_MAX_BLOCK, or of 0 with per-block digests (-2,
// with a message that says so), no memory (-8), or a
// failed set-up (run at once when block_count is given). param and errp are
// required (fatal assertions).
file_hash_t* file_hash_open(const file_hash_param_t* param, pl_err_t* errp);

// Hashes the len bytes at off; 0, or -1 with the error record filled: -110
// when the source ends before the range's first byte or on a block boundary
// inside the range (a range that ends inside a block is fine), -40 when the
// hashing does not end within the wait, the source's error for a failed
// read, -138 while an earlier timed-out range is still being hashed. The
// first range of a job opened without a block count decides the longest
// range (len rounded up to whole blocks); a longer range later gives -1 and
// "len=%u > max_len=%u" without touching the error record.
int file_hash_cal(file_hash_t* job, uint64_t off, uint32_t len);
// file_hash_cal under the name the server and the block layer call.
int file_hash_cal_thread_pool(file_hash_t* job, uint64_t off, uint32_t len);

// Bytes the process's jobs hold now in mappings of their own (their rings,
// in huge pages where the system gives them), beside what the allocator
// counts. Each ring is charged to the account of the thread that set its
// job up (mem_acct_charge) while it is mapped, and a ring that account
// refuses fails the set-up with -8.
size_t file_hash_mapped_bytes();

// The saved-state text: one line per selected algorithm in table order,
// "crc32c %08x", "md5 <state>", ..., "xxh3 <1152 hex digits>", "pmd5 <sums>",
// ..., joined by "\n" without a final newline. The job can go on hashing.
// 0; -1 with out emptied before the first range has set the job up, while
// hashing is still running, or when out is too small.
int file_hash_get_str(file_hash_t* job, char* out, size_t size);

// The per-block text: one line "pmd5 d0|d1|..." per selected per-block
// algorithm with the block digests of the last range (empty without
// per-block algorithms), then the per-block record counts are cleared; out
// NULL only clears them. 0, or -1 with out emptied when out is too small or
// hashing is still running.
int file_hash_get_pstr(file_hash_t* job, char* out, size_t size);

// The digest of the first algorithm in table order that is selected and in
// flags: CRC-32C as a 32-bit word in host order, a whole-file digest of the
// bytes so far (the state itself is not finished and can go on), or, for a
// per-block algorithm, one CRC-8 byte per digest position of its sums. 0, or
// -1 when no algorithm matches, size is below the digest size, or the job
// is not set up yet.
int file_hash_get_result(file_hash_t* job, uint32_t flags, void* out, size_t size);

// Stops and releases everything the job made, then the job; 0. It waits at
// most for the block a lane or a helper reader has in hand; tasks of the job still queued on
// the pool end on their own without touching the job.
int file_hash_close(file_hash_t* job);

// Restores the selected algorithms of a set-up job from a saved-state text
// (per-block sums are zeroed first; algorithms without a line keep their
// state). 0, or the first failure (-1).
int file_hash_set_ctx(file_hash_t* job, const char* text);

// The names of the set bits joined by "|" in table order, in one static
// buffer shared by all callers ("" for 0). Not for concurrent use.
const char* file_hash_flags_str(uint32_t flags);

// The algorithm bits of a ","-separated list of names (exact names, unknown
// ones skipped); -1 when the text has no item or no known name.
int file_hash_names_flags(const char* text);

// Splits the value of one result line (after its first blank, up to its
// first newline; newlines after the blank become NULs in place) at "|" into
// v, whose items point into line. The split's result, or -1 when the line has
// no blank.
int file_hash_line_split(char* line, str_vector_t* v);
