// rsync jobs on threads of their own: the signature of a file, the delta of
// a file against a streamed signature, and a file patched from a streamed
// delta, each computed by librsync on a command-server thread ("sig_cmder",
// "delta_cmder", "patch_cmder") and connected to its callers through
// byte-record queues.
//
// A context (rsync2_t) holds the three jobs. It is reference-counted (its
// creator and every session that borrows it); the last reference stops the
// threads and frees it. One mutex of the context serialises every caller of
// the rsync2_* operations, so that two sessions may drive one context.
//
// A job's buffers are made when it opens and go at its close, and none is
// larger than RSYNC2_BUF_MAX whatever buffer size the context was made
// with: records move through the queues in pieces of at most that, so that
// an idle context holds no buffer and an open job a few of them at most.
// Queues are byte-limited (RSYNC2_QUEUE_BLOCKS buffers); producers wait for
// room in short slices. Every wait of a job thread is sliced and watches
// the job's stop word, so that a close is seen within one slice. A close
// waits up to 20 s for its thread; a thread still busy after that keeps the
// job's files and librsync state, which are freed only once the thread has
// let go of them (the context's last reference, or a later close).
//
// Values a client chooses are bounded before librsync sees them: block
// lengths 1 to RSYNC2_BLOCK_LEN_MAX, strong-sum lengths 0 to
// RSYNC2_STRONG_LEN_MAX, and the same for the header of a streamed
// signature.
//
// A streamed signature is kept whole by librsync (a table of its entries,
// then an index of them): what it will hold is estimated from the entries
// streamed in (rsync2_sig_mem) before they are queued, and the signatures
// of one owner (the context's, a user) hold at most RSYNC2_SIG_MEM_MAX
// together (a context without an owner: each on its own), with the blocks
// of the file that librsync gathers for each signature and delta job of
// the owner (two of its block length, charged at the job's open and at
// its signature's header). A write past
// that is answered -8 and ends the delta run, whose table goes back at
// once; its charge goes back at the delta's close. librsync ends the
// process when its table cannot grow: the delta run offers it the bytes
// that make it grow only after an allocation of the new size has
// succeeded, and fails the run with -8 otherwise.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/basic/pl_err.h"

struct os_file_stat_t;
struct os_file_t;
struct rsync2_sig_t;
struct rsync2_delta_t;
struct rsync2_patch_t;

inline constexpr uint32_t RSYNC2_BLOCK_LEN_MAX = 16u << 20;
inline constexpr uint32_t RSYNC2_STRONG_LEN_MAX = 32;
inline constexpr uint32_t RSYNC2_QUEUE_BLOCKS = 4;
inline constexpr uint32_t RSYNC2_BUF_MAX = 256u << 10;
inline constexpr uint32_t RSYNC2_SIG_HEADER_LEN = 12;
inline constexpr uint64_t RSYNC2_SIG_MEM_MAX = 128ull << 20;

// File functions of the jobs (file is what the caller opened).
typedef int64_t (*rsync2_read_fn)(void* file, void* buf, size_t len);  // count, 0 at the end, < 0
typedef int64_t (*rsync2_pread_fn)(void* file, void* buf, size_t len, uint64_t off);
typedef int64_t (*rsync2_write_fn)(void* file, const void* buf, size_t len, uint64_t off);
typedef int (*rsync2_close_fn)(void* file);
typedef int (*rsync2_chmod_fn)(void* file, uint32_t mode);  // 0 or -1 with errno
typedef int (*rsync2_sync_fn)(void* file);                   // flushed to the medium: 0 or -1 with errno
// The file's last error (errno) into errp as a portable code and its text.
typedef int (*rsync2_vperror_fn)(void* file, pl_err_t* errp);

// Creation parameters. Without read_func all seven functions are the
// operating-system layer's on os_file_t handles (whose writes go on after
// a short write, so that a full disk fails with its own error), but for a
// write_func given, which then writes on such handles.
struct rsync2_conf_t {
    uint32_t strong_len = 0;  // strong-sum length of signatures (0: the longest)
    uint32_t bs = 0;          // size of every job buffer and the largest queue record (cut to RSYNC2_BUF_MAX)
    uint32_t reserved = 0;
    pl_err_t* errp = nullptr;  // failures of rsync_sig_init
    rsync2_read_fn read_func = nullptr;
    rsync2_pread_fn pread_func = nullptr;
    rsync2_write_fn write_func = nullptr;
    rsync2_close_fn close_func = nullptr;
    rsync2_vperror_fn vperror_func = nullptr;
    rsync2_chmod_fn chmod_func = nullptr;
    rsync2_sync_fn sync_func = nullptr;  // none: the patched file is not flushed before its commit
    // Whose streamed signatures are counted together (a user name, copied);
    // none: the context's alone.
    const char* owner = nullptr;
};

struct rsync2_t;

// A new context (one reference) with its three job threads idle; NULL
// (errp filled) when a part cannot be made or strong_len or bs is out of
// range (bs 1 to 2^30).
rsync2_t* rsync_sig_init(const rsync2_conf_t* conf);
// Takes one more reference; returns ctx.
rsync2_t* rsync2_ref(rsync2_t* ctx);
// Gives one reference back; the last stops the three threads and frees the
// jobs (a thread still busy frees its job when it ends) and the context.
void rsync2_free(rsync2_t* ctx);

// The operations, each under the context's mutex. Results: 0, a count or
// a length, or a negative portable code:
//   -2  a bad value, a job opened twice, a buffer smaller than the next
//       record, a streamed signature whose header is out of range;
//   -4  the job is not open;
//   -40 a close whose thread is still busy after 20 s (the job stays open);
//   -52 no output yet (retry);
//   -70 a patch closed before its delta was complete;
//   or the job's own failure (a file's error code, -1 for librsync's).
// The open operations take over the files (closed by the close, also on
// failure).
// -8 also when librsync's blocks (twice block_len) would take the owner's
// rsync jobs past RSYNC2_SIG_MEM_MAX (_2 fills errp, which may be NULL).
int rsync2_sig_open(rsync2_t* ctx, void* file, int block_len);
int rsync2_sig_open2(rsync2_t* ctx, void* file, int block_len, pl_err_t* errp);
int64_t rsync2_sig_read(rsync2_t* ctx, void* buf, size_t size);  // 0: the end of the signature
int rsync2_sig_close(rsync2_t* ctx);
int rsync2_delta_open(rsync2_t* ctx, void* file);
// len 0: the end of the signature; -8 when the signature would hold more
// than its owner may (the run ends; _2 fills errp, which may be NULL).
int64_t rsync2_delta_write(rsync2_t* ctx, const void* data, size_t len);
int64_t rsync2_delta_write2(rsync2_t* ctx, const void* data, size_t len, pl_err_t* errp);
int64_t rsync2_delta_read(rsync2_t* ctx, void* buf, size_t size);        // 0: the end of the delta
int rsync2_delta_close(rsync2_t* ctx);
// basis is read, tmp written; on a complete patch the close sets the mode of
// rec (else new_mode) through the open temporary file, flushes it, renames
// tmp_path over target and flushes the directory (so that after a crash the
// target is the old file or the whole new one), then sets rec's times (and,
// as apply allows, owner) on the target without following a link there.
// Otherwise the temporary file is removed. A failed step gives its system
// error (-152 for a full disk). hold (or -1) is a descriptor that target and tmp_path reach
// their directory through; the job keeps it open until it ends.
int rsync2_patch_open(rsync2_t* ctx, void* basis, void* tmp, const char* target, const char* tmp_path, int hold);
int64_t rsync2_patch_write(rsync2_t* ctx, const void* data, size_t len);  // len 0: the end of the delta
int rsync2_patch_close(rsync2_t* ctx, const os_file_stat_t* rec, uint32_t apply, uint32_t new_mode);
// The temporary file of a patch of target: a new file of mode 0600 named
// target, "_" and 16 letters and digits (its name into tmp_path, size
// bytes), locked (a write lock of its own open file) while it is open, so
// that no other patch takes it for a left-over. The temporary files that
// earlier patches of the same target left behind (their daemon killed) go
// on the way: regular files named exactly so, beside the target, that no
// open temporary file holds. NULL with errno.
os_file_t* rsync2_patch_tmp_open(const char* target, char* tmp_path, size_t size);

// The header of a signature stream: magic, block length and strong-sum
// length, each 4 bytes big-endian.
struct rsync2_sig_header_t {
    uint32_t magic;
    uint32_t block_len;
    uint32_t strong_len;
};
// Checks the first bytes of a signature stream (data, len bytes; out may be
// NULL): 0 for a whole header in range (out filled), 1 when more bytes are
// needed to tell, -2 for an unknown magic or a length out of range.
int rsync2_sig_header_parse(const uint8_t* data, size_t len, rsync2_sig_header_t* out);

// What librsync holds for a signature of entries entries with strong sums
// of strong_len bytes once it is loaded and indexed, from above: its table
// grows by doubling, its index has a power of two of slots, loaded to 0.7
// at most (librsync 2.3).
uint64_t rsync2_sig_mem(uint64_t entries, uint32_t strong_len);
// What the streamed signatures of owner hold now (rsync2_sig_mem of each).
uint64_t rsync2_sig_held(const char* owner);

// A suggested block length for a file of size bytes: the integer part of
// 0.999999 * sqrt(size), at least 700.
uint32_t rsync2_block_len(uint64_t size);
