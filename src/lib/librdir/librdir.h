// Listing jobs: a command-server thread "rdir_cmder" lists a directory tree
// as records (one text line per entry: name, link target, type word, mode,
// attributes, size, times, owner, links, identity, extended attributes and
// an optional content hash) and queues them; the session pulls the queued
// text in chunks as large as its reply buffer.
//
// Single-directory mode: every listed directory gives a file stream and a
// directory stream, each ended by "\r%d" with the listing's result code; a
// chunk is 'F' or 'D' followed by records of one stream. Tree mode: one
// breadth-first, name-sorted walk from the root into one stream of "O "
// (a directory, relative to the root, escaped), "D " and "F " records and
// the ends "R %d\r" (a directory that cannot be opened), "E %d\r" (a
// directory done), "X %lld\r" (directories dropped for length) and "\r".
//
// The job opens its root once and holds it; every directory it lists is
// opened below that descriptor, component by component, never through a
// symbolic link (a directory swapped for a link gives the open's error in
// the stream). Include and exclude rules (filter.h) choose what is listed;
// with checks (rdir_check_t) every entry is judged as the real path of the
// directory descriptor it was read from and its name, and what is refused
// is neither listed nor descended. A job ends its walk promptly once
// closed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/basic/pl_err.h"
#include "librdir/misc.h"

// Request flag word of a listing.
enum : uint32_t {
    RDIR_FLAG_XATTR = 0x2,     // extended attributes of every entry
    RDIR_FLAG_HASH = 0x10,     // content hashes (extended attributes with theirs)
    RDIR_FLAG_TREE = 0x200,    // tree mode
    RDIR_FLAG_DEBUG = 0x20000, // every filter decision logged
};

// The largest record: two escaped texts of a name and a link target, the
// numbers, the attribute text (bounded by the queue, see librdir.cpp).
struct rdir_open_t {
    uint32_t flag;
    int read_timeout;        // ms; rdir_timeout_ms applies
    uint32_t hash_max_size;  // a file (or attribute value) above this gets no hash
    const char* hash_algo;   // "crc32c", "crc32c_s", "md5", "xxh3"
    const char* fil;         // rule texts (TAB-separated rules), NULL for none
    const char* fel;
    const char* dil;
    const char* del;
    const char* fifth;       // carried, no effect
    const char* root_use;    // the text that reaches the judged root (opened once), NULL: the root itself
    rdir_check_t check;
    pl_err_t* errp;          // the open's failure
};

struct rdir_job_t;

// Opens the job on root (the directory as it is to be listed: its real
// path, which the records' directory paths are cut from) and posts the
// listing of the root. NULL with errp filled: the root cannot be opened
// (the portable code of errno), or no memory (-8).
rdir_job_t* librdir_open(const char* root, const rdir_open_t* opt);
// The root the job lists (one trailing separator removed).
const char* librdir_root(const rdir_job_t* job);
// Posts a single-directory listing (also in tree mode) or a tree walk of
// path, the root or a path below it by whole components (another gives an
// end record of -10). 0, or the negative post result.
int librdir_enum_dir(rdir_job_t* job, const char* path);
int librdir_enum_dir2(rdir_job_t* job, const char* path);
// The next chunk of listing output into out (size bytes): its length, 0
// when nothing came within the read time-out (or once *stop is set).
int librdir_read_item_list(rdir_job_t* job, char* out, size_t size, const int* stop);
// Stops the walk, waits a bounded time for the thread and frees the job
// (a thread that is still busy frees it when it ends). 0.
int librdir_close(rdir_job_t* job);
