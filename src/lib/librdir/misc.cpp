// What the listing and multi-file jobs share.
#define LOG_TAG "rdir"

#include "librdir/misc.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "libpal/basic/os_time.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/verr.h"
#include "libpal/env/os_env_sys.h"
#include "libpal/memory/qbuf.h"
#include "libpal/os/posix/os_file_stat.h"
#include "libpal/os/posix/os_stat.h"
#include "libpal/os/posix/os_verr.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
#include "liblog/liblog.h"

namespace {

// The wait between two tries at a full queue: it bounds how late a writer notices both freed room
// and the stop word.
constexpr int32_t kWriteSliceMs = 10;
constexpr int32_t kPassMs = 500;
constexpr int kDefaultTimeoutMs = 3000;
constexpr int kMaxTimeoutMs = 600000;

// Sleeps until end (os_time_ms) in short slices, or until *stop is set.
void nap_until(uint64_t end, const int* stop) {
    // The remainder is measured again on every turn, so a late wake-up shortens the next slice. A
    // set stop word is seen after one slice of at most 50 ms.
    for (uint64_t now = os_time_ms(); now < end && !rdir_stopped(stop); now = os_time_ms())
        os_msleep(static_cast<int32_t>(std::min<uint64_t>(end - now, 50)));
}

// Appends the NUL-separated items of tail (len bytes) to out at pos, each
// with its NUL, then the list's final NUL. false when they do not fit.
bool append_tail(char* out, size_t size, size_t pos, const char* tail, size_t len) {
    size_t i = 0;
    while (i < len) {
        const char* item = tail + i;
        const size_t n = strnlen(item, len - i);
        i += n + 1;
        // An empty item would read as the end of the list and hide whatever follows it, so it is
        // dropped.
        if (n == 0) continue;
        // Room is needed for the item, its NUL and the list's final NUL. With size 10 and pos 5, a
        // 3-byte item just fits: its NUL goes to 8 and the final one to 9.
        if (pos + n + 1 >= size) return false;
        memcpy(out + pos, item, n);
        pos += n;
        out[pos++] = '\0';
    }
    if (pos >= size) return false;
    out[pos] = '\0';
    return true;
}

}  // namespace

// ---- checks ------------------------------------------------------------------------------

int rdir_hooks_init(rdir_hooks_t* h, const rdir_check_t* check) {
    h->check = check ? *check : rdir_check_t{};
    h->detached = 0;
    h->lock = mutex_malloc();
    return h->lock ? 0 : -1;
}

void rdir_hooks_detach(rdir_hooks_t* h) {
    // The checks run their callbacks while holding this lock, so the detach waits for one in
    // progress. Once it returns, no locked check calls into the session again.
    os_mutex_guard g(h->lock);
    h->detached = 1;
}

void rdir_hooks_exit(rdir_hooks_t* h) {
    mutex_free(h->lock);
    h->lock = nullptr;
}

// Detaching does not change this answer: a checked listing goes on asking rdir_hooks_judge, which
// then refuses every entry.
int rdir_hooks_listing(const rdir_hooks_t* h) { return h->check.judge != nullptr; }

int rdir_hooks_judge(rdir_hooks_t* h, const char* real) {
    os_mutex_guard g(h->lock);
    if (h->detached) return 0;
    return h->check.judge ? h->check.judge(h->check.arg, real) : 1;
}

int rdir_hooks_path(rdir_hooks_t* h, const char* path, int flags, rdir_use_t* out) {
    // Cleared before any early return, so a refused caller can still pass the record to
    // rdir_hooks_done without effect.
    out->use[0] = '\0';
    out->created = 0;
    out->held = nullptr;
    os_mutex_guard g(h->lock);
    if (h->detached) return VERR_STOPPED;
    if (!h->check.path) return str_safecopy(out->use, sizeof out->use, path) == 0 ? 0 : VERR_INVALID_NAME;
    const int r = h->check.path(h->check.arg, path, flags, out);
    // Callers give back only successes, so whatever a refusing check left in held is released
    // here, or it would leak.
    if (r != 0 && out->held && h->check.done) h->check.done(out->held);
    if (r != 0) out->held = nullptr;
    return r;
}

// The record must not have been given back yet, because the check receives its held pointer. After
// a detach the answer is a refusal even when the slot is empty.
int rdir_hooks_link_target(rdir_hooks_t* h, const rdir_use_t* use, const char* target, int flags) {
    os_mutex_guard g(h->lock);
    if (h->detached) return VERR_STOPPED;
    return h->check.link_target ? h->check.link_target(h->check.arg, use->held, target, flags) : 0;
}

int rdir_hooks_attr(rdir_hooks_t* h, const char* list) {
    os_mutex_guard g(h->lock);
    if (h->detached) return VERR_STOPPED;
    return h->check.attr ? h->check.attr(h->check.arg, list) : 0;
}

int rdir_hooks_placed_link(rdir_hooks_t* h, const char* at, const rdir_use_t* to) {
    if (!h->check.link_target) return 0;
    char target[PL_PATH_MAX];
    // The link is read without being followed, and its text is judged as if a new link with that
    // target were made at the path of to.
    if (os_readlink(at, target, sizeof target) >= 0) return rdir_hooks_link_target(h, to, target, RDIR_CHECK_WRITE);
    if (errno == EINVAL || errno == ENOENT) return 0;  // no link there
    const int code = os_verr_get(errno);
    // An errno that maps to 0 must not pass for permission, so it becomes a general error.
    return code ? code : VERR_GENERAL;
}

void rdir_hooks_done(rdir_hooks_t* h, rdir_use_t* use) {
    // The slot is set once at the start and never touches the session: no
    // lock, and also after the detach.
    if (use->held && h->check.done) h->check.done(use->held);
    // Makes a second call on the same record do nothing.
    use->held = nullptr;
}

// The acquire load pairs with the release store in rdir_worker_close.
int rdir_stopped(const int* stop) { return stop && __atomic_load_n(stop, __ATOMIC_ACQUIRE) != 0 ? 1 : 0; }

// ---- workers -------------------------------------------------------------------------------

namespace {

// Passed as the queue's free procedure: it gives back the reference that rdir_worker_post took for
// the message, which may be the last one.
void worker_msg_free(void*, void* arg) { rdir_worker_release(static_cast<rdir_worker_t*>(arg)); }

// Every message of a worker: an allocation that fails in the job ends that
// message's work, not the process.
void worker_msg_proc(const char* name, void* data, cmder_state_t* state) {
    auto* w = static_cast<rdir_worker_t*>(state->arg);
    try {
        w->proc(name, data, state);
    } catch (const std::bad_alloc&) {
        log_error("[%s] out of memory: the job's work ends\n", name ? name : "");
        // rdir_worker_start leaves on_fail and fail_arg as they are, so the owner must have set or
        // cleared them before the first message.
        if (w->on_fail) w->on_fail(w->fail_arg, VERR_NO_MEMORY);
    }
}

}  // namespace

int rdir_worker_start(rdir_worker_t* w, void* job, void (*free_job)(void*), const char* name, cmder_msg_proc_t proc,
                      const rdir_check_t* check) {
    w->job = job;
    w->free_job = free_job;
    w->stop = 0;
    // Stands for the owner until rdir_worker_close. The failure returns below do not use it: the
    // caller still owns the job and frees it.
    w->refs.store(1);
    if (rdir_hooks_init(&w->hooks, check) != 0) return -1;
    cmder_conf_t conf{};
    conf.ctx = job;
    conf.timer_interval_ms = 1000;
    conf.queue_size = RDIR_WORKER_QUEUE;
    conf.name = name;
    w->proc = proc;
    conf.msg_proc = worker_msg_proc;
    conf.msg_free_proc = worker_msg_free;
    w->cmder = cmder_init(&conf);
    if (w->cmder) return 0;
    rdir_hooks_exit(&w->hooks);
    return -1;
}

int rdir_worker_post(rdir_worker_t* w, const char* name, const void* data, size_t len) {
    // Counted before the post, since the thread may finish and free the message before the post
    // returns. Counting afterwards could touch a job that is already gone.
    w->refs.fetch_add(1, std::memory_order_acq_rel);
    const int r = cmder_post_msg3(w->cmder, name, data, len, w, 1000);
    if (r != 0) {
        // A plain decrement is enough: the owner's reference is still held, so the count cannot
        // reach zero here.
        w->refs.fetch_sub(1, std::memory_order_acq_rel);
        log_error("cmder_post_msg3 failed\n");
    }
    return r;
}

void rdir_worker_close(rdir_worker_t* w) {
    // The stop word goes first, so that waiting loops end soon. The checks are then cut off before
    // the bounded wait, because a thread that outlasts it must not reach the session. The worker
    // may be gone after the final release and must not be used again.
    __atomic_store_n(&w->stop, 1, __ATOMIC_RELEASE);
    rdir_hooks_detach(&w->hooks);
    cmder_exit(w->cmder);
    rdir_worker_release(w);
}

void rdir_worker_release(rdir_worker_t* w) {
    // fetch_sub returns the value before the decrement, so 1 marks the last holder. With the owner
    // and two queued messages the count is 3: a close leaves 2, and whichever message is released
    // last frees the job.
    if (w->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    rdir_hooks_exit(&w->hooks);
    w->free_job(w->job);
}

// ---- queues --------------------------------------------------------------------------------

int rdir_qbuf_write(qbuf_t* q, const void* data, size_t len, const int* stop, const char* name) {
    for (;;) {
        // Tested before each try, so a stopped job queues nothing more even when there is room.
        if (rdir_stopped(stop)) return -1;
        if (qbuf_write(q, data, len) == 0) return 0;
        // Only a full limited queue is worth waiting for: without a limit
        // the write failed for memory, and a record above the limit never
        // fits.
        if (q->limit == 0 || len > q->limit) {
            log_error("qbuf_write_timeout %s failed\n", name);
            return -1;
        }
        os_msleep(kWriteSliceMs);
    }
}

int rdir_qbuf_printf(qbuf_t* q, const int* stop, const char* name, const char* fmt, ...) {
    char text[256];
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (n < 0) return -1;
    // vsnprintf returns the length the full text would have had: a 300-byte result is cut and
    // queued as 255 bytes. The NUL is not queued.
    return rdir_qbuf_write(q, text, std::min(static_cast<size_t>(n), sizeof text - 1), stop, name);
}

int64_t rdir_qbuf_pull(qbuf_t* q, char* out, size_t size, rdir_end_fn end, uint8_t* ended, int timeout_ms,
                       const int* stop) {
    const uint64_t start = os_time_ms();
    // The first pass only takes what is already queued; the later ones wait up to 500 ms each.
    for (int32_t wait = 0;; wait = kPassMs) {
        const uint64_t pass_end = os_time_ms() + static_cast<uint64_t>(wait);
        for (;;) {
            const uint64_t now = os_time_ms();
            // Worked out again after each wake-up, so early wake-ups cannot lengthen the pass.
            const auto left = static_cast<int32_t>(now < pass_end ? pass_end - now : 0);
            const int64_t n = qbuf_mread_wait_cb(q, out, size, end, ended, left);
            if (n > 0) return n;
            if (left == 0 || rdir_stopped(stop)) break;
            // A held record that does not fit comes back at once: the pass
            // still takes its time. A wake-up that found the queue empty
            // (one left over from records taken without a wait) waits on.
            if (q->held) {
                nap_until(pass_end, stop);
                break;
            }
        }
        // The time-out is looked at only between passes, so it is rounded up to a pass: with 700
        // ms and an empty queue, passes end near 0, 500 and 1000 ms, and the call returns at about
        // 1000.
        if (rdir_stopped(stop) || os_time_ms() - start >= static_cast<uint64_t>(timeout_ms)) return 0;
    }
}

int rdir_timeout_ms(int ms) { return ms <= 0 ? kDefaultTimeoutMs : std::min(ms, kMaxTimeoutMs); }

// ---- names ----------------------------------------------------------------------------------

size_t rdir_build_name(char* out, size_t size, const char* base, const char* escaped) {
    if (!out || size < 2) return 0;
    out[0] = '\0';
    std::string decoded(strlen(escaped) + 1, '\0');
    size_t n = 1;
    str_unescape_cstr_buf(escaped, decoded.data(), decoded.size(), &n);
    // The count includes the terminator. Without it, the search below finds only a NUL that
    // belongs to the name.
    n = n ? n - 1 : 0;
    const char* nul = static_cast<const char*>(memchr(decoded.data(), '\0', n));
    if (!nul) {
        // One byte is kept back for the second NUL that ends the list; the builder writes only the
        // first.
        path_build_unescape_name(out, size - 1, base, escaped);
        const size_t len = strlen(out);
        out[len + 1] = '\0';
        return len;
    }
    // The path part on its own, escaped again for the common builder.
    const size_t head = static_cast<size_t>(nul - decoded.data());
    // The builder unescapes its input, so handing it the decoded text would decode the name twice.
    char* part = str_escape_tab_alloc_n(decoded.data(), head);
    if (!part) return 0;
    path_build_unescape_name(out, size, base, part);
    os_free(part);
    const size_t len = strlen(out);
    // For a decoded name of "a", "X" and "user.k" parted by NULs, n is 10 and head 1, so the tail
    // is the 8 bytes after the first NUL. The items follow the built path directly.
    if (len == 0 || !append_tail(out, size, len + 1, nul + 1, n - head - 1)) {
        out[0] = '\0';
        return 0;
    }
    return len;
}

size_t rdir_split_name(char* out, size_t size, const char* name, size_t len) {
    if (!out || size < 2) return 0;
    out[0] = '\0';
    const size_t head = strnlen(name, len);
    if (head == 0 || head + 1 >= size) return 0;
    memcpy(out, name, head);
    out[head] = '\0';
    // A name without a NUL has head equal to len, and len - head - 1 would wrap to a huge size;
    // the tail is then given as empty.
    if (!append_tail(out, size, head + 1, name + head + 1, head < len ? len - head - 1 : 0)) {
        out[0] = '\0';
        return 0;
    }
    return head;
}

// ---- file-stat fields -------------------------------------------------------------------------

void rdir_stat_fill(os_file_stat_t* rec, uint32_t type, uint32_t mode, uint32_t attrib, uint64_t ctime,
                    uint64_t mtime, uint64_t atime, uint32_t uid, uint32_t gid) {
    rec->type = type;
    rec->mode = mode;
    // attrib lands in posix_mode, while mode has its own field. Both are plain uint32_t, so
    // swapped arguments would compile unnoticed.
    rec->posix_mode = attrib;
    rec->time_create = ctime;
    rec->time_write = mtime;
    rec->time_access = atime;
    rec->uid = uid;
    rec->gid = gid;
}

int rdir_mkdirs(const char* path) {
    std::string text = path ? path : "";
    // Starts at 1 so that a leading "/" is not cut to an empty path. "/a/b/c" tries "/a", then
    // "/a/b", and the whole path after the loop.
    for (size_t i = 1; i < text.size(); ++i) {
        if (text[i] != '/') continue;
        text[i] = '\0';
        // A failure here is not reported: the result of the last call decides.
        if (access(text.c_str(), F_OK) != 0) os_mkdir_owner(text.c_str(), 0755, OS_NO_OWNER, OS_NO_OWNER);
        text[i] = '/';
    }
    return os_mkdir_owner(text.c_str(), 0755, OS_NO_OWNER, OS_NO_OWNER);
}

int rdir_create_entry(const char* list, const os_file_stat_t* rec, uint32_t apply) {
    // Reads the byte after the path's NUL, so list must carry its second NUL. A further item there
    // means the entry is an attribute, not the file itself.
    const bool plain = list[strlen(list) + 1] == '\0';
    if (!plain || pl_ftype_code9(rec->type) != PL_FTYPE_DIR) return os_create_file_or_dir_zz(list, rec, apply);
    struct stat st;
    // lstat looks at the last name itself, so a link to a directory is refused instead of being
    // taken for the directory to rebuild.
    if (lstat(list, &st) == 0 && S_ISLNK(st.st_mode)) {
        errno = ELOOP;
        return -1;
    }
    if (rdir_mkdirs(list) != 0) return -1;
    // The record's fields are applied only once the directory is known to exist.
    return os_set_file_lstat(list, rec, apply);
}

uint32_t rdir_default_attr(uint32_t type) {
    // Tested before the type, so a directory without this bit gets 0x80 as well.
    if (!(type & OS_FSTAT_T_ATTRIB)) return 0x80;
    return pl_ftype_code9(type) == 1 ? 0x1ed : 0x1a4;
}
