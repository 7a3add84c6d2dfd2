// What the listing and multi-file jobs share: the stop word and the checks
// a job's thread makes in the name of the session that opened it, queue
// writes that wait for room instead of dropping a record, the pull of whole
// records into a reply buffer, names joined to a base directory (a
// NUL-separated name addressing an extended attribute included), and the
// file-stat fields of the request texts.
#pragma once

#include <cstddef>
#include <cstdint>

#include <atomic>

#include "libpal/basic/os_lock.h"
#include "libpal/string/str_path.h"
#include "libpal/tframe/cmder.h"

struct os_file_stat_t;
struct qbuf_t;

// Flags of a path check (the same values as the session's own checks).
enum : int {
    RDIR_CHECK_WRITE = 0x2,      // the job writes there: the write check first
    RDIR_CHECK_LINK = 0x20,      // the operation acts on the last name itself (a link is not followed)
    RDIR_CHECK_CREATE = 0x40,    // followed when it exists, else the name is to be created (exclusively)
    RDIR_CHECK_PARENTS = 0x80,   // missing directories above the last name are made once it is judged
    RDIR_CHECK_CONTENT = 0x100,  // the job writes into what exists there (the session prepares it)
};

// What a path check hands over: the text the operation is to use, and what
// keeps that text leading to the judged object. The text is good until the
// job gives the record back (rdir_hooks_done), once the operation on that
// path is over.
struct rdir_use_t {
    char use[PL_PATH_MAX];
    int created;  // RDIR_CHECK_CREATE: the name does not exist: create it exclusively
    void* held;   // the check's own, given back to its done slot
};

// The checks a job's thread makes on the paths it touches. Every slot may
// be left empty: nothing is checked then.
struct rdir_check_t {
    // Listings: 1 when an entry, named by the real path of the directory
    // that was listed and its name, may be listed.
    int (*judge)(void* arg, const char* real) = nullptr;
    // Multi-file jobs: 0 with out filled, or the refusal's portable code.
    int (*path)(void* arg, const char* path, int flags, rdir_use_t* out) = nullptr;
    // Multi-file jobs: 0 when a symbolic link made at the path of held (a
    // check's record) may point to target, or the refusal's code.
    int (*link_target)(void* arg, void* held, const char* target, int flags) = nullptr;
    // Multi-file jobs: 0 when the extended attribute a written name list
    // (path, kind, attribute name, NUL-separated, ended by an empty item)
    // addresses may be set or removed, or the refusal's code.
    int (*attr)(void* arg, const char* list) = nullptr;
    // Multi-file jobs: 0 when n bytes may be written into the file of
    // descriptor fd now, or the refusal's code (pages held in memory that
    // the process has no room for). Never touches arg.
    int (*write_room)(int fd, uint64_t n) = nullptr;
    // Gives back what a path check held. Called when the operation is over,
    // also once the job is cut off from the session: it never touches arg.
    void (*done)(void* held) = nullptr;
    void* arg = nullptr;
};

// The checks of a running job, cut off when the session lets go of the job
// (the thread may outlive the session's wait for it).
struct rdir_hooks_t {
    rdir_check_t check;
    os_mutex_t* lock;
    int detached;
};

int rdir_hooks_init(rdir_hooks_t* h, const rdir_check_t* check);
// From now on every check refuses (a listing lists nothing, a path check
// answers -70).
void rdir_hooks_detach(rdir_hooks_t* h);
void rdir_hooks_exit(rdir_hooks_t* h);
// 1 when listings are checked at all.
int rdir_hooks_listing(const rdir_hooks_t* h);
int rdir_hooks_judge(rdir_hooks_t* h, const char* real);
// 0 with out filled (the path itself, nothing held, when there is no
// check), or a code (out then holds nothing). Every success is given back
// with rdir_hooks_done.
int rdir_hooks_path(rdir_hooks_t* h, const char* path, int flags, rdir_use_t* out);
// 0 when a link made at the checked path of use may point to target (also
// without a check), or a code.
int rdir_hooks_link_target(rdir_hooks_t* h, const rdir_use_t* use, const char* target, int flags);
// A symbolic link that an operation puts at the checked path of to (a hard
// link) from the name at (a text the system resolves): 0 when at names no
// link (or nothing), or its target may be at to as a new link's target
// (rdir_hooks_link_target, write intent); else the code.
int rdir_hooks_placed_link(rdir_hooks_t* h, const char* at, const rdir_use_t* to);
// 0 when the attribute of a written name list may be set or removed
// (also without a check), or a code.
int rdir_hooks_attr(rdir_hooks_t* h, const char* list);
// Gives back what use holds (detached or not); use holds nothing after.
void rdir_hooks_done(rdir_hooks_t* h, rdir_use_t* use);

// 1 once the word is set (atomic read).
int rdir_stopped(const int* stop);

// The thread of a job: a command server (its message procedure gets the job
// as its context) whose every queued message holds a reference to the job,
// so that a thread still busy after the close frees the job when it ends.
struct rdir_worker_t {
    cmder_t* cmder;
    int stop;                   // set by the close (atomic)
    std::atomic<int> refs;      // the owner's and one per queued message
    rdir_hooks_t hooks;
    void* job;
    void (*free_job)(void* job);
    cmder_msg_proc_t proc;      // the job's message procedure
    // Told when a message's procedure ran out of memory (std::bad_alloc,
    // caught on the worker's thread, which serves on); NULL for none.
    void (*on_fail)(void* arg, int code);
    void* fail_arg;
};

// Messages a worker holds queued at most: a post beyond waits up to 1000 ms
// for the thread to take one, then fails with -2.
inline constexpr uint32_t RDIR_WORKER_QUEUE = 64;

// Starts the worker of job (refs 1, held by the owner): its checks and its
// thread (its queue bounded by RDIR_WORKER_QUEUE). -1 (the worker's parts
// released, the job not) when one of them cannot be made.
int rdir_worker_start(rdir_worker_t* w, void* job, void (*free_job)(void*), const char* name, cmder_msg_proc_t proc,
                      const rdir_check_t* check);
// Queues a message for the thread (a copy of len bytes); 0 or the negative
// post result (logged "cmder_post_msg3 failed"): -2 when the queue stayed
// full, -3 when the thread is not serving, -4 without memory.
int rdir_worker_post(rdir_worker_t* w, const char* name, const void* data, size_t len);
// The owner's end: the stop word, the checks cut off, a bounded wait for the
// thread, the owner's reference given back.
void rdir_worker_close(rdir_worker_t* w);
// Gives one reference back; the last frees the worker's parts and the job.
void rdir_worker_release(rdir_worker_t* w);

// Queues one record, waiting in short slices while the queue is full,
// until it is taken or *stop is set. 0, or -1 (stopped, no memory, or a
// record larger than the queue's limit: logged with the queue's name).
int rdir_qbuf_write(qbuf_t* q, const void* data, size_t len, const int* stop, const char* name);

// rdir_qbuf_write of a short formatted text (at most 255 bytes).
int rdir_qbuf_printf(qbuf_t* q, const int* stop, const char* name, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

// Stop test of the pulls: a record that is the end of a stream.
typedef int (*rdir_end_fn)(const uint8_t* data, size_t len);

// Pulls whole records from q into out (size bytes), concatenated, up to and
// including the first one that end accepts (*ended is then 1). Waits in
// passes (0 ms first, then 500 ms) until something came or timeout_ms
// passed since the call, giving up early when *stop (may be NULL) is set.
// The byte count, 0 when nothing came.
int64_t rdir_qbuf_pull(qbuf_t* q, char* out, size_t size, rdir_end_fn end, uint8_t* ended, int timeout_ms,
                       const int* stop);

// A read or result time-out of a request: 3000 ms for 0 and below, at most
// 600 s.
int rdir_timeout_ms(int ms);

// Builds a path from the base directory and an escaped name into out
// (size bytes) as a name list: the path, then the items of a NUL-separated
// tail the decoded name may carry (a kind and an attribute name), each
// ended by a NUL, then one more NUL. The path part is built like any name
// (path_build_unescape_name: no "..", no overlong result); an empty name
// gives the base directory. The length of the path part; 0 (out empty)
// when the name is refused or does not fit.
size_t rdir_build_name(char* out, size_t size, const char* base, const char* escaped);
// The same for a name list that is already decoded (len bytes, NUL
// separated), without a base directory: the first item is the path.
size_t rdir_split_name(char* out, size_t size, const char* name, size_t len);

// Fills a file-stat record from the fields of a request text; the link
// target stays as the caller set it.
void rdir_stat_fill(os_file_stat_t* rec, uint32_t type, uint32_t mode, uint32_t attrib, uint64_t ctime,
                    uint64_t mtime, uint64_t atime, uint32_t uid, uint32_t gid);

// Makes a directory and its missing parents (mode 0755), only "/"
// separating: a backslash is part of a name. 0 when the path is a directory
// at the end, else -1 with errno.
int rdir_mkdirs(const char* path);
// Rebuilds one entry of a name list from a file-stat record, as
// os_create_file_or_dir_zz does, a directory made with rdir_mkdirs (a
// symbolic link at the path refused with ELOOP). 0, or -1 with errno.
int rdir_create_entry(const char* list, const os_file_stat_t* rec, uint32_t apply);

// The attribute field of a record: 0x1ed for a directory and 0x1a4 for
// anything else when the type word has 0x800, else 0x80.
uint32_t rdir_default_attr(uint32_t type);
