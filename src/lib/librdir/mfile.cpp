// Multi-file jobs: the job, its commands and the collection of results.
#define LOG_TAG "rdir"

#include "librdir/mfile.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "libpal/basic/os_time.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/verr.h"
#include "libpal/memory/qbuf.h"
#include "libpal/os/os_file.h"
#include "libpal/os/posix/os_dir.h"
#include "libpal/os/posix/os_file_posix.h"
#include "libpal/os/posix/os_file_stat.h"
#include "libpal/os/posix/os_thread.h"
#include "libpal/os/posix/os_verr.h"
#include "libpal/os/posix/os_xattr.h"
#include "libpal/string/base64.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_path.h"
#include "libpal/value/str_num.h"
#include "libpal/value/tsv.h"
#include "liblog/liblog.h"

namespace {

// A joined name: a path and the tail of an attribute name.
constexpr size_t kNameMax = PL_PATH_MAX + 1024;
constexpr const char* kCmdNames[] = {nullptr,
                                     "mfile_read_file_list",
                                     "mfile_create_dir_list.",
                                     "mfile_write_file_list",
                                     "mfile_del_file_list",
                                     "mfile_del_dir_files",
                                     "mfile_del_dir_list",
                                     "mfile_del_dir_dirs",
                                     "mfile_init_sync_list",
                                     "mfile_create_hardlink_list"};
constexpr int kCmdCount = static_cast<int>(sizeof kCmdNames / sizeof kCmdNames[0]);

// The tail of a line's work, done by the job's second thread ("finisher")
// in the order the lines came, while the job's thread goes on with the
// names of the next lines: the bytes of a file read (small reads only) and
// the record of a file written, its close, and the line's result. Every
// result of a command goes through the finisher once it takes part, so the
// results keep the order of the lines; the command waits for it before its
// end record, and before anything that touches names in another way.
struct mfile_tail_t {
    enum class kind : uint8_t { result, read, written } what = kind::result;
    os_file_t* f = nullptr;
    os_file_stat_t rec{};
    uint32_t want = 0;   // read: bytes asked
    int64_t n = 0;       // written: bytes written
    std::string shown;   // the path for the logs
    std::string text;    // result: the record
};

// A file a line opened, until it is handed to the finisher or to
// read_out, or closed: a thrown std::bad_alloc closes it too.
using open_file = std::unique_ptr<os_file_t, decltype(&os_file_close)>;

// A small read's room in the finisher, header included.
constexpr uint32_t kTailRead = 64u << 10;
constexpr size_t kTails = 64;
constexpr size_t kTailsWake = 16;

struct mfile_fin_t {
    std::mutex m;
    std::condition_variable work, room;
    mfile_tail_t ring[kTails];
    size_t head = 0, count = 0;  // the slots given and not done yet
    size_t tail = 0;             // the slot the job's thread fills next (its own)
    bool room_known = true;      // that slot is free (the job's thread's own)
    bool sleeping = false;  // the finisher waits for work
    bool waiting = false;   // the job's thread waits for room or for the end
    bool quit = false;
    std::vector<char> buf = std::vector<char>(kTailRead + 4);
    os_thread_t* th = nullptr;
};

// The lists handed to the job's thread, in blocks kept from command to
// command and from job to job: a fresh block of megabytes costs a page
// fault for every page it touches. A job owns the blocks it took (a
// command dropped at the close leaves its block to the job's end); idle
// blocks are kept up to kKeepBytes by a job, and as many by the process
// between jobs.
constexpr size_t kKeepBytes = 24u << 20;

// A block serves a list up to this many times smaller (a short list takes
// a small block of its own and leaves the large ones to large lists).
constexpr size_t kFitFactor = 4;
constexpr size_t kSmallList = 1u << 20;

bool fits(size_t cap, size_t len) { return cap >= len && cap <= std::max(len * kFitFactor, kSmallList); }

struct list_pool_t {
    struct block {
        char* p;
        size_t cap;
        bool busy;
        size_t len;  // of the list it holds while busy
    };
    std::mutex m;
    std::condition_variable given;  // a busy block was given back
    std::vector<block> blocks;
    uint32_t busy = 0;              // lists held (posted, not done)
    size_t busy_bytes = 0;
};

// Idle blocks between jobs.
struct idle_lists_t {
    std::mutex m;
    std::vector<list_pool_t::block> blocks;
    size_t bytes = 0;
};

idle_lists_t& idle_lists() {
    static idle_lists_t* idle = new idle_lists_t;  // never destroyed: jobs may end during the exit
    return *idle;
}

// Keeps an idle block for a later job, or frees it.
void idle_keep(const list_pool_t::block& b) {
    idle_lists_t& idle = idle_lists();
    {
        std::lock_guard<std::mutex> g(idle.m);
        if (idle.bytes + b.cap <= kKeepBytes) {
            try {
                idle.blocks.push_back({b.p, b.cap, false, 0});
                idle.bytes += b.cap;
                return;
            } catch (...) {
            }
        }
    }
    os_free(b.p);
}

// An idle block of at least len bytes kept by an earlier job (the smallest
// that fits), or {} when none.
list_pool_t::block idle_take(size_t len) {
    idle_lists_t& idle = idle_lists();
    std::lock_guard<std::mutex> g(idle.m);
    size_t best = idle.blocks.size();
    for (size_t i = 0; i < idle.blocks.size(); ++i)
        if (fits(idle.blocks[i].cap, len) && (best == idle.blocks.size() || idle.blocks[i].cap < idle.blocks[best].cap))
            best = i;
    if (best == idle.blocks.size()) return {};
    const list_pool_t::block b = idle.blocks[best];
    idle.blocks.erase(idle.blocks.begin() + static_cast<std::ptrdiff_t>(best));
    idle.bytes -= b.cap;
    return b;
}

// What a command's message carries: the block that holds its base and its
// list, each NUL-terminated.
struct list_ref_t {
    char* block;
};

}  // namespace

struct mfile_job_t {
    char* buf = nullptr;  // work buffer of buf_size bytes (the job's thread)
    uint32_t buf_size = 0;
    int result_timeout = 0;
    int remove_flag = 1;
    uint32_t uid = 0xffffffffu;
    uint32_t gid = 0xffffffffu;
    uint32_t file_mode = 0644;
    uint32_t dir_mode = 0755;
    uint32_t apply = 0;
    std::string base;     // the base directory (the job's thread)
    std::string subdir;   // command 9: the new names' subdirectory
    qbuf_t* rq = nullptr;  // results
    qbuf_batch_t batch;    // results gathered by the job's thread, not queued yet
    uint64_t batch_since = 0;
    bool defer_writes = false;  // written files may be finished on the second thread
    mfile_fin_t* fin = nullptr; // the second thread, made at the first list that reads or writes
    bool fin_on = false;        // the current command's results go through it
    list_pool_t lists;          // the session takes blocks, the job's thread gives them back
    rdir_worker_t w{};     // the thread "mfile_cmder", the stop word, the checks
};

namespace {

void job_free(void* arg) {
    auto* job = static_cast<mfile_job_t*>(arg);
    if (job->fin) {
        {
            std::lock_guard<std::mutex> g(job->fin->m);
            job->fin->quit = true;
        }
        job->fin->work.notify_one();
        os_thread_wait(job->fin->th, -1, nullptr);
        os_thread_release(job->fin->th);
        delete job->fin;
    }
    for (const list_pool_t::block& b : job->lists.blocks) {
        if (b.busy) {
            os_free(b.p);
        } else {
            idle_keep(b);
        }
    }
    if (job->rq) {
        qbuf_batch_drop(job->rq, &job->batch);
        qbuf_exit(job->rq);
    }
    os_free(job->buf);
    delete job;
}

bool stopped(const mfile_job_t* job) { return rdir_stopped(&job->w.stop) != 0; }

// The portable code of the failure that left errno (never 0).
int errno_code() {
    const int code = os_verr_get(errno);
    return code ? code : VERR_GENERAL;
}

// Results go to the queue in batches: the reader is woken once per batch
// and takes many lines per reply. A batch is queued once it holds enough,
// once its first result has waited a few milliseconds, when the queue has
// no room left, and at the end of every command.
constexpr int32_t kBatchRecords = 64;
constexpr size_t kBatchBytes = 256u << 10;
constexpr uint64_t kBatchMs = 5;

bool flush(mfile_job_t* job) { return qbuf_batch_flush(job->rq, &job->batch) == 0; }

bool put(mfile_job_t* job, const void* data, size_t len) {
    if (stopped(job)) return false;
    const bool first = job->batch.count == 0;
    if (qbuf_batch_add(job->rq, &job->batch, data, len) != 0) {
        // No room (or no memory): what was gathered goes first, then the
        // record waits for room on its own.
        flush(job);
        return rdir_qbuf_write(job->rq, data, len, &job->w.stop, "hqbuf_ret") == 0;
    }
    const uint64_t now = os_time_ms();
    if (first) job->batch_since = now;
    if (job->batch.count >= kBatchRecords || job->batch.bytes >= kBatchBytes || now - job->batch_since >= kBatchMs)
        return flush(job);
    return true;
}

// A short text result (at most 255 bytes) handed to out (put or emit).
using out_fn = bool (*)(mfile_job_t*, const void*, size_t);
bool out_printf(mfile_job_t* job, out_fn out, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
bool out_printf(mfile_job_t* job, out_fn out, const char* fmt, ...) {
    char text[256];
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    return n >= 0 && out(job, text, std::min(static_cast<size_t>(n), sizeof text - 1));
}

// One text result of a command.
#define MFILE_PUT(job, ...) out_printf((job), put, __VA_ARGS__)

// A checked name: the text the operation uses (the path the check gave,
// then the tail of an attribute name and the list's end), backed by what
// the check holds until the operation is over.
struct checked_path {
    rdir_hooks_t* hooks;
    rdir_use_t u;       // its text is set by the check (not zeroed for every line)
    std::string zz;     // the name list to use
    std::string shown;  // its path as built from the client's names (for logs)

    explicit checked_path(mfile_job_t* job) : hooks(&job->w.hooks) {
        u.use[0] = '\0';
        u.created = 0;
        u.held = nullptr;
    }
    checked_path(const checked_path&) = delete;
    checked_path& operator=(const checked_path&) = delete;
    ~checked_path() { rdir_hooks_done(hooks, &u); }
    const char* use() const { return zz.c_str(); }
    // The list has a tail: an extended attribute of the path.
    bool attr() const { return zz.size() > strlen(zz.c_str()) + 1 && zz[strlen(zz.c_str()) + 1] != '\0'; }
    bool created() const { return u.created != 0; }
};

// The checked form of a built name list (path part len bytes) into out. A
// name with an attribute tail is taken as the name itself (the attribute
// operations never follow a last link), its attribute judged first when it
// is written; only one to be written may be missing with its directories,
// which the attribute table makes. 0 or the code.
int checked(const char* built, size_t len, int flags, checked_path* out) {
    if (built[len + 1] != '\0')
        flags = (flags & RDIR_CHECK_WRITE) | RDIR_CHECK_LINK | ((flags & RDIR_CHECK_CREATE) ? RDIR_CHECK_PARENTS : 0);
    rdir_hooks_done(out->hooks, &out->u);
    out->shown.assign(built);
    out->zz.clear();
    if (built[len + 1] != '\0' && (flags & RDIR_CHECK_WRITE)) {
        if (const int a = rdir_hooks_attr(out->hooks, built)) return a;
    }
    const int r = rdir_hooks_path(out->hooks, built, flags, &out->u);
    if (r != 0) return r;
    out->zz.assign(out->u.use);
    out->zz.push_back('\0');
    for (const char* t = built + len + 1; *t; t += strlen(t) + 1) {
        out->zz.append(t);
        out->zz.push_back('\0');
    }
    out->zz.push_back('\0');
    return 0;
}

// A name of a list joined to the base directory and checked.
int job_path(const char* base, const char* name, int flags, checked_path* out) {
    char built[kNameMax];
    const size_t len = rdir_build_name(built, sizeof built, base, name);
    if (len == 0) return VERR_FILENAME_TOO_LONG;
    return checked(built, len, flags, out);
}

// A plain path (not escaped) checked.
int plain_path(const std::string& path, int flags, checked_path* out) {
    if (path.empty() || path.size() >= PL_PATH_MAX) return VERR_FILENAME_TOO_LONG;
    std::string built = path;
    built.append(2, '\0');
    return checked(built.data(), path.size(), flags, out);
}

// Calls fn(line) for every line of the list (split at LF, empty lines
// kept) until it answers false or the job stops.
template <typename F>
void each_line(mfile_job_t* job, char* list, F fn) {
    for (char* line = list;;) {
        char* lf = strchr(line, '\n');
        if (lf) *lf = '\0';
        if (stopped(job) || !fn(line) || !lf) return;
        line = lf + 1;
    }
}

// Splits a line in place at its TABs into exactly want fields (field i
// at f[i]); the number of fields the line has. A line with another number
// is left as it was.
int split_fields(char* line, char** f, int want) {
    char* tabs[16];
    int n = 1;
    for (char* p = line; (p = strchr(p, '\t')) != nullptr; ++p) {
        if (n < want) tabs[n - 1] = p;
        ++n;
    }
    if (n != want) return n;
    f[0] = line;
    for (int i = 0; i + 1 < want; ++i) {
        *tabs[i] = '\0';
        f[i + 1] = tabs[i] + 1;
    }
    return n;
}

// The eight stat fields of a line (type word, mode, attributes, three
// times, uid, gid) as the "x32|x32|x32|x64|x64|x64|u32|u32" fields read.
void fill_stat_fields(os_file_stat_t* rec, char* const* f) {
    rdir_stat_fill(rec, str_ato32x(f[0]), str_ato32x(f[1]), str_ato32x(f[2]), str_ato64x(f[3]), str_ato64x(f[4]),
                   str_ato64x(f[5]), str_ato32u(f[6]), str_ato32u(f[7]));
}

int fields_in(const char* line) {
    int n = 1;
    for (; *line; ++line) n += *line == '\t';
    return n;
}

// Opens a checked name: a plain path byte for byte (a backslash is part of
// a name), exclusively when the check found it missing; an attribute's
// name list through the attribute table; never waiting on a FIFO.
os_file_t* open_name(const checked_path& p, bool write) {
    if (p.attr())
        return os_file_open(p.zz.c_str(), (write ? WO | CREAT | TRUNC | FORCE_OPEN : RO | POPEN | SEQUENTIAL) |
                                              NAME_ZZ_END | NAME_NO_FMT);
    pl_oflag_t flags = (write ? PL_O_WRONLY | PL_O_CREAT | PL_O_TRUNC : PL_O_RDONLY) | PL_O_NONBLOCK | PL_O_LARGEFILE;
    if (write && p.created()) flags |= PL_O_EXCL;
    return os_file_open_posix(p.use(), flags, (write ? 0644 : 0) | OS_FILE_MODE_EXACT);
}

// The 8-byte record of a line that could not be read.
void read_error_rec(uint8_t* rec, uint32_t bit, int code) {
    libmfile_read_set_data_len_err(rec, 4, bit);
    const uint32_t c = static_cast<uint32_t>(code);
    rec[4] = static_cast<uint8_t>(c >> 24);
    rec[5] = static_cast<uint8_t>(c >> 16);
    rec[6] = static_cast<uint8_t>(c >> 8);
    rec[7] = static_cast<uint8_t>(c);
}

// Reads up to want bytes of f into buf (room for them and the 4-byte
// header), closes f and queues the line's record: the bytes, or the read
// error.
bool read_out(mfile_job_t* job, os_file_t* f, uint32_t want, const char* shown, char* buf) {
    const int64_t n = os_file_pread(f, buf + 4, want, 0);
    const int code = n < 0 ? errno_code() : 0;
    os_file_close(f);
    if (n < 0) {
        log2_at(LOG_ERR | LOG_ERRNO, "o_read [%s] eno=%d error: ", shown, code);
        uint8_t rec[8];
        read_error_rec(rec, MFILE_REC_READ_ERR, code);
        return put(job, rec, sizeof rec);
    }
    libmfile_read_set_data_len_err(reinterpret_cast<uint8_t*>(buf), static_cast<uint32_t>(n), 0);
    return put(job, buf, static_cast<size_t>(n) + 4);
}

// ---- the finisher

// The job's own thread may leave the tail of a written file to the
// finisher only when no pending record can change what the next lines
// meet: a later line that opens the same file for writing must not be
// refused by a mode or owner not applied yet. A process that overrides
// file modes (CAP_DAC_OVERRIDE) is never refused for them.
bool overrides_modes() {
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    return syscall(SYS_capget, &hdr, data) == 0 && (data[0].effective & (1u << CAP_DAC_OVERRIDE)) != 0;
}

void tail_run(mfile_job_t* job, mfile_fin_t* fin, const mfile_tail_t& t) {
    switch (t.what) {
    case mfile_tail_t::kind::result:
        put(job, t.text.data(), t.text.size());
        return;
    case mfile_tail_t::kind::read:
        read_out(job, t.f, t.want, t.shown.c_str(), fin->buf.data());
        return;
    case mfile_tail_t::kind::written:
        if (os_set_file_fstat(t.f, &t.rec, job->apply) != 0)
            log2_at(LOG_ERR | LOG_ERRNO, "[%s] set_stat err: ", t.shown.c_str());
        os_file_close(t.f);
        MFILE_PUT(job, "0\t%ld\n", static_cast<long>(t.n));
        return;
    }
}

// Takes what is there at once: one lock for all the slots it then does.
int fin_loop(void* arg) {
    auto* job = static_cast<mfile_job_t*>(arg);
    mfile_fin_t* fin = job->fin;
    std::unique_lock<std::mutex> lk(fin->m);
    for (;;) {
        while (fin->count == 0 && !fin->quit) {
            fin->sleeping = true;
            fin->work.wait(lk);
            fin->sleeping = false;
        }
        if (fin->count == 0) return 0;
        const size_t first = fin->head, n = fin->count;
        lk.unlock();
        for (size_t i = 0; i < n; ++i) tail_run(job, fin, fin->ring[(first + i) % kTails]);
        lk.lock();
        fin->head = (first + n) % kTails;
        fin->count -= n;
        if (fin->waiting) fin->room.notify_one();
    }
}

// The finisher of the job, started at its first use (one of the job's two
// threads its session counts). false: none (the job's thread does all the
// work).
bool fin_start(mfile_job_t* job) {
    if (job->fin) return true;
    mfile_fin_t* fin = nullptr;
    try {
        fin = new mfile_fin_t;
    } catch (const std::bad_alloc&) {
        return false;
    }
    job->fin = fin;
    fin->th = os_thread_init("mfile_fin", fin_loop, job, 0);
    if (fin->th) return true;
    job->fin = nullptr;
    delete fin;
    return false;
}

// The next free slot (waiting for one), filled by the job's thread and
// handed over with tail_post.
mfile_tail_t* tail_slot(mfile_job_t* job) {
    mfile_fin_t* fin = job->fin;
    if (!fin->room_known) {
        std::unique_lock<std::mutex> lk(fin->m);
        while (fin->count == kTails) {
            fin->waiting = true;
            fin->room.wait(lk);
            fin->waiting = false;
        }
    }
    fin->room_known = false;
    return &fin->ring[fin->tail];
}

// A sleeping finisher is woken for a few slots at once (or by the drain):
// a wake-up per line would cost more than the work it hands over.
void tail_post(mfile_job_t* job) {
    mfile_fin_t* fin = job->fin;
    bool wake;
    {
        std::lock_guard<std::mutex> g(fin->m);
        ++fin->count;
        wake = fin->sleeping && fin->count >= kTailsWake;
        fin->room_known = fin->count < kTails;
    }
    fin->tail = (fin->tail + 1) % kTails;
    if (wake) fin->work.notify_one();
}

// Waits until the finisher has done all it was given: the results are
// queued and the files it finishes are closed.
void tail_drain(mfile_job_t* job) {
    if (!job->fin_on) return;
    mfile_fin_t* fin = job->fin;
    std::unique_lock<std::mutex> lk(fin->m);
    if (fin->count > 0 && fin->sleeping) fin->work.notify_one();
    while (fin->count > 0) {
        fin->waiting = true;
        fin->room.wait(lk);
        fin->waiting = false;
    }
}

// A result of the current command, in the order of its lines: through the
// finisher once it takes part. false once the job stops.
bool emit(mfile_job_t* job, const void* data, size_t len) {
    if (!job->fin_on) return put(job, data, len);
    mfile_tail_t* t = tail_slot(job);
    t->what = mfile_tail_t::kind::result;
    t->f = nullptr;
    t->text.assign(static_cast<const char*>(data), len);
    tail_post(job);
    return !stopped(job);
}

// One text result of the current command, in the order of its lines.
#define MFILE_EMIT(job, ...) out_printf((job), emit, __VA_ARGS__)

bool emit_read_error(mfile_job_t* job, uint32_t bit, int code) {
    uint8_t rec[8];
    read_error_rec(rec, bit, code);
    return emit(job, rec, sizeof rec);
}

// Rebuilds one entry from a record (commands 2 and 3): the name itself,
// a directory with its missing parents, a link only to a target the checks
// allow. 0 or the code.
int create_entry(mfile_job_t* job, const char* base, const char* name, const os_file_stat_t& rec, bool log) {
    const bool dir = pl_ftype_code9(rec.type) == PL_FTYPE_DIR;
    checked_path p(job);
    int r = job_path(base, name, RDIR_CHECK_WRITE | RDIR_CHECK_LINK | (dir ? RDIR_CHECK_PARENTS : 0), &p);
    if (r != 0) return r;
    if (!dir && !p.attr() && (rec.type & OS_FSTAT_T_LINK) &&
        (r = rdir_hooks_link_target(&job->w.hooks, &p.u, rec.link_target ? rec.link_target : "", RDIR_CHECK_WRITE)) != 0)
        return r;
    if (rdir_create_entry(p.zz.data(), &rec, job->apply) == 0) return 0;
    r = errno_code();
    if (log) log2_at(LOG_ERR | LOG_ERRNO, "mkdirs %s eno=%d error: ", p.shown.c_str(), r);
    return r;
}

// ---- commands

// 1: "name TAB length": the first bytes of each file. The names are
// opened in order; small reads are left to the finisher.
void libmfile_read_list(mfile_job_t* job, const char* base, char* list) {
    job->fin_on = fin_start(job);
    each_line(job, list, [&](char* line) {
        char* tab = strchr(line, '\t');
        if (!tab) {
            log_error("invalid name_list\n");
            return false;
        }
        *tab = '\0';
        const uint32_t want = static_cast<uint32_t>(str_atoi(tab + 1));
        if (want > job->buf_size - 4) return emit_read_error(job, MFILE_REC_OPEN_ERR, VERR_INVALID_PARAMETER);
        checked_path p(job);
        const int r = job_path(base, line, 0, &p);
        if (r != 0) return emit_read_error(job, MFILE_REC_OPEN_ERR, r);
        open_file f(open_name(p, false), os_file_close);
        if (!f) return emit_read_error(job, MFILE_REC_OPEN_ERR, errno_code());
        if (job->fin_on && want <= kTailRead) {
            mfile_tail_t* t = tail_slot(job);
            t->shown.assign(p.shown);
            t->what = mfile_tail_t::kind::read;
            t->want = want;
            t->f = f.release();
            tail_post(job);
            return !stopped(job);
        }
        tail_drain(job);
        return read_out(job, f.release(), want, p.shown.c_str(), job->buf);
    });
}

// The base directory made with its parents (result not looked at).
void make_base(mfile_job_t* job, const char* base) {
    checked_path p(job);
    if (job_path(base, "", RDIR_CHECK_WRITE | RDIR_CHECK_LINK | RDIR_CHECK_PARENTS, &p) == 0) rdir_mkdirs(p.use());
}

// 2: entries from listing fields.
void libmfile_create_dir(mfile_job_t* job, const char* base, char* list) {
    make_base(job, base);
    each_line(job, list, [&](char* line) {
        char* name = nullptr;
        os_file_stat_t rec{};
        if (libmfile_dir_scanf(line, &name, &rec) != 0) return false;
        return MFILE_PUT(job, "%d\t", create_entry(job, base, name, rec, true));
    });
}

// 3: files from Base64 data, or entries without data. A file is created
// exclusively when the check found its name missing; when someone made it
// in the meantime the name is checked once more. Names are opened and
// written in order; the record, the close and the result of a file may be
// left to the finisher, which is waited for before an entry is rebuilt or
// a record is applied by name.
void libmfile_write_list(mfile_job_t* job, const char* base, char* list) {
    make_base(job, base);
    job->fin_on = fin_start(job);
    each_line(job, list, [&](char* line) {
        char* name = nullptr;
        char* data = nullptr;
        os_file_stat_t rec{};
        if (libmfile_write_scanf(line, &name, &rec, &data) != 0) return false;
        if (!data || !*data) {
            tail_drain(job);
            const int r = create_entry(job, base, name, rec, false);
            return r != 0 ? MFILE_EMIT(job, "1\t%d\n", r) : MFILE_EMIT(job, "0\t0\n");
        }
        constexpr int kFlags = RDIR_CHECK_WRITE | RDIR_CHECK_CREATE | RDIR_CHECK_CONTENT;
        checked_path p(job);
        int r = job_path(base, name, kFlags, &p);
        if (r != 0) return MFILE_EMIT(job, "1\t%d\n", r);
        const long n = str_base64_decode(data, job->buf, job->buf_size);
        if (n <= 0) {
            log_error("file_data base64 decode error");
            return false;
        }
        open_file f(open_name(p, true), os_file_close);
        if (!f && p.created() && errno == EEXIST) {
            if ((r = job_path(base, name, kFlags, &p)) != 0) return MFILE_EMIT(job, "1\t%d\n", r);
            f.reset(open_name(p, true));
        }
        if (!f) {
            const int code = errno_code();
            log2_at(LOG_ERR | LOG_ERRNO, "o_open [%s] eno=%d error: ", p.shown.c_str(), code);
            return MFILE_EMIT(job, "1\t%d\n", code);
        }
        const int fd = f->ops == &g_os_local_file_ops ? os_file_fd(f.get()) : -1;
        if (const auto room = job->w.hooks.check.write_room; room && (r = room(fd, n)) != 0) {
            f.reset();
            return MFILE_EMIT(job, "2\t%d\n", r);
        }
        const int64_t w = os_file_write(f.get(), job->buf, static_cast<size_t>(n));
        const int code = w != n ? errno_code() : 0;
        if (w != n) {
            log2_at(LOG_ERR | LOG_ERRNO, "o_write [%s] eno=%d error: ", p.shown.c_str(), code);
            f.reset();
            return MFILE_EMIT(job, "2\t%d\n", code);
        }
        // The record goes to the file written, through its handle (an
        // attribute's to the name that holds it, never through a link).
        if (job->fin_on && job->defer_writes && !p.attr()) {
            mfile_tail_t* t = tail_slot(job);
            t->shown.assign(p.shown);
            t->what = mfile_tail_t::kind::written;
            t->rec = rec;
            t->rec.link_target = nullptr;
            t->n = n;
            t->f = f.release();
            tail_post(job);
            return !stopped(job);
        }
        tail_drain(job);
        const int set =
            p.attr() ? os_set_file_lstat(p.use(), &rec, job->apply) : os_set_file_fstat(f.get(), &rec, job->apply);
        if (set != 0) log2_at(LOG_ERR | LOG_ERRNO, "[%s] set_stat err: ", p.shown.c_str());
        f.reset();
        return MFILE_EMIT(job, "0\t%ld\n", n);
    });
}

// 4 and 6: names removed, plainly or as trees.
void libmfile_del_list(mfile_job_t* job, const char* base, char* list, bool tree) {
    each_line(job, list, [&](char* line) {
        checked_path p(job);
        int r = job_path(base, line, RDIR_CHECK_WRITE | RDIR_CHECK_LINK, &p);
        if (r == 0) {
            const int done = tree ? os_rmdir_recursive(p.use(), 0, 0) : os_remove_list_item(p.zz.data(), job->remove_flag);
            if (done != 0) r = errno_code();
        }
        return MFILE_PUT(job, "%d\t", r);
    });
}

// 5 and 7: the base directory cleared of its non-directories or of its
// directory trees. It is listed through the directory that was judged;
// each entry is named from the base as the client gave it and judged on
// its own.
void libmfile_del_dir_items(mfile_job_t* job, const char* base, bool dirs) {
    char top[kNameMax];
    const size_t len = rdir_build_name(top, sizeof top, base, "");
    checked_path dir(job);
    int r = len == 0 ? VERR_FILENAME_TOO_LONG : checked(top, len, RDIR_CHECK_WRITE, &dir);
    std::unique_ptr<os_dir_t, decltype(&os_closedir)> d(r == 0 ? os_opendir(dir.use()) : nullptr, os_closedir);
    if (!d) {
        (void)MFILE_PUT(job, "D\t%d\t$", r ? r : errno_code());
        return;
    }
    const std::string prefix = strcmp(top, "/") == 0 ? "" : top;
    put(job, "F\t", 2);
    while (const os_dirent_t* e = os_readdir(d.get())) {
        if (stopped(job)) break;
        if (strcmp(e->name, ".") == 0 || strcmp(e->name, "..") == 0) continue;
        if ((pl_ftype_code9(e->status.type) == PL_FTYPE_DIR) != dirs) continue;
        checked_path p(job);
        r = plain_path(prefix + "/" + e->name, RDIR_CHECK_WRITE | RDIR_CHECK_LINK, &p);
        if (r == 0) {
            const int done = dirs ? os_rmdir_recursive(p.use(), 0, 0) : os_remove_list_item(p.zz.data(), job->remove_flag);
            if (done != 0) r = errno_code();
        }
        (void)MFILE_PUT(job, "%d\t", r);
    }
    d.reset();
    put(job, "$", 1);
}

// 8: "D name", "F name", "C name".
void libmfile_sync_init_list(mfile_job_t* job, const char* base, char* list) {
    each_line(job, list, [&](char* line) {
        const char cmd = line[0];
        if (strlen(line) < 2 || (cmd != 'D' && cmd != 'F' && cmd != 'C')) {
            log_error("cmd=%c invalid\n", cmd ? cmd : ' ');
            return false;
        }
        checked_path p(job);
        int r = job_path(base, line + 2, RDIR_CHECK_WRITE | RDIR_CHECK_LINK, &p);
        if (r == 0) {
            int done = 0;
            if (cmd == 'D') {
                done = os_rmdir_recursive(p.use(), 0, 0);
            } else if (cmd == 'F') {
                done = os_remove_list_item(p.zz.data(), job->remove_flag);
            } else {
                const uint32_t mode = (job->apply & OS_FSTAT_APPLY_SPECIAL) ? job->dir_mode : job->dir_mode & 0777;
                done = os_mkdir_owner(p.use(), mode, static_cast<int>(job->uid), static_cast<int>(job->gid));
            }
            if (done != 0) r = errno_code();
        }
        return MFILE_PUT(job, "%d\t", r);
    });
}

// 9: "new TAB existing" hard links, both names taken as they are (a link
// is linked itself, never what it points to).
void libmfile_create_hardlink_list(mfile_job_t* job, const char* base, char* list) {
    std::string dir = base;
    if (!job->subdir.empty()) {
        char built[kNameMax];
        char* escaped = str_escape_tab_alloc(job->subdir.c_str());
        dir = escaped && rdir_build_name(built, sizeof built, base, escaped) ? built : "";
        os_free(escaped);
    }
    each_line(job, list, [&](char* line) {
        char* tab = strchr(line, '\t');
        if (!tab) {
            log_error("invalid name_list\n");
            return false;
        }
        *tab = '\0';
        checked_path from(job), to(job);
        const int flags = RDIR_CHECK_WRITE | RDIR_CHECK_LINK;
        int r = job_path(base, tab + 1, flags, &from);
        if (r == 0) r = dir.empty() ? VERR_FILENAME_TOO_LONG : job_path(dir.c_str(), line, flags, &to);
        // A link linked gets a new place: its target must pass from there,
        // also when one was swapped in under the existing name meanwhile.
        if (r == 0) r = rdir_hooks_placed_link(&job->w.hooks, from.use(), &to.u);
        if (r == 0) {
            if (os_remove(to.use()) != 0 && errno != ENOENT)
                log2_at(LOG_WARN | LOG_ERRNO, "remove [%s] error: ", to.shown.c_str());
            if (os_link(from.use(), to.use()) != 0) {
                r = errno_code();
                log2_at(LOG_ERR | LOG_ERRNO, "link [%s] <- [%s] eno=%d error: ", from.shown.c_str(), to.shown.c_str(), r);
            } else if ((r = rdir_hooks_placed_link(&job->w.hooks, to.use(), &to.u)) != 0 && os_unlink(to.use()) != 0) {
                log2_at(LOG_ERR | LOG_ERRNO, "[%s] refused link not removed: ", to.shown.c_str());
            }
        }
        return MFILE_PUT(job, "%d\t", r);
    });
}

// The base of a command: kept when empty; command 9's carries the new
// names' subdirectory after a NUL (escaped).
void take_base(mfile_job_t* job, int cmd, const char* base) {
    if (!*base) return;
    job->subdir.clear();
    if (cmd != MFILE_CMD_HARDLINK) {
        job->base = base;
        return;
    }
    std::string decoded(strlen(base) + 1, '\0');
    size_t n = 1;
    str_unescape_cstr_buf(base, decoded.data(), decoded.size(), &n);
    decoded.resize(n ? n - 1 : 0);
    const size_t nul = decoded.find('\0');
    job->base = decoded.substr(0, nul);
    if (nul != std::string::npos) job->subdir = decoded.substr(nul + 1).c_str();
}

int cmd_of(const char* name) {
    for (int cmd = 1; name && cmd < kCmdCount; ++cmd)
        if (strcmp(name, kCmdNames[cmd]) == 0) return cmd;
    return 0;
}

// Whether the job may take one more list of len bytes (pool locked).
bool list_room(const list_pool_t& pool, size_t len) {
    return pool.busy == 0 || (pool.busy < MFILE_QUEUE_LISTS && pool.busy_bytes + len <= MFILE_QUEUE_BYTES);
}

// A block of at least len bytes, marked busy, once the job may hold one
// more list (waiting up to MFILE_POST_WAIT_MS for it to finish one, in
// slices that end once *stop is set): NULL without memory, or *full set
// when the job stayed full.
char* list_take(mfile_job_t* job, size_t len, const int* stop, bool* full) {
    constexpr auto kSlice = std::chrono::milliseconds(50);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(MFILE_POST_WAIT_MS);
    list_pool_t& pool = job->lists;
    std::unique_lock<std::mutex> g(pool.m);
    while (!list_room(pool, len)) {
        if (std::chrono::steady_clock::now() >= end || rdir_stopped(stop)) {
            *full = true;
            return nullptr;
        }
        pool.given.wait_for(g, kSlice);
    }
    list_pool_t::block* best = nullptr;
    for (list_pool_t::block& b : pool.blocks)
        if (!b.busy && fits(b.cap, len) && (!best || b.cap < best->cap)) best = &b;
    if (!best) {
        list_pool_t::block b = idle_take(len);
        if (!b.p) b = {static_cast<char*>(os_malloc(len)), len, false, 0};
        if (!b.p) return nullptr;
        try {
            pool.blocks.push_back(b);
        } catch (...) {
            os_free(b.p);
            return nullptr;
        }
        best = &pool.blocks.back();
    }
    best->busy = true;
    best->len = len;
    ++pool.busy;
    pool.busy_bytes += len;
    return best->p;
}

// Gives a block back: kept while the idle ones stay within kKeepBytes.
void list_give(mfile_job_t* job, char* p) {
    list_pool_t& pool = job->lists;
    std::lock_guard<std::mutex> g(pool.m);
    size_t idle = 0;
    for (const list_pool_t::block& b : pool.blocks)
        if (!b.busy) idle += b.cap;
    for (size_t i = 0; i < pool.blocks.size(); ++i) {
        if (pool.blocks[i].p != p) continue;
        if (pool.blocks[i].busy) {
            --pool.busy;
            pool.busy_bytes -= pool.blocks[i].len;
            pool.given.notify_all();
        }
        if (idle + pool.blocks[i].cap > kKeepBytes) {
            os_free(p);
            pool.blocks.erase(pool.blocks.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            pool.blocks[i].busy = false;
        }
        return;
    }
}

void cmder_msg_func(const char* name, void* data, cmder_state_t* state) {
    auto* job = static_cast<mfile_job_t*>(state->ctx);
    const int cmd = cmd_of(name);
    list_ref_t ref{};
    if (data) memcpy(&ref, data, sizeof ref);
    char* base = ref.block;
    if (!base || cmd < 1 || cmd >= kCmdCount) {
        log_error("invalid cmd=%d\n", cmd);
        if (base) list_give(job, base);
        return;
    }
    // The block goes back however the command ends (an allocation that
    // fails in it ends it early): a list held for good would take a place
    // of the job's for good.
    struct give_back {
        mfile_job_t* job;
        char* block;
        ~give_back() {
            if (block) list_give(job, block);
        }
    } held{job, base};
    char* list = base + strlen(base) + 1;
    take_base(job, cmd, base);
    const char* b = job->base.c_str();
    switch (cmd) {
    case MFILE_CMD_READ: libmfile_read_list(job, b, list); break;
    case MFILE_CMD_CREATE_DIR: libmfile_create_dir(job, b, list); break;
    case MFILE_CMD_WRITE: libmfile_write_list(job, b, list); break;
    case MFILE_CMD_DEL: libmfile_del_list(job, b, list, false); break;
    case MFILE_CMD_DEL_DIR: libmfile_del_list(job, b, list, true); break;
    case MFILE_CMD_DEL_DIR_FILES: libmfile_del_dir_items(job, b, false); break;
    case MFILE_CMD_DEL_DIR_DIRS: libmfile_del_dir_items(job, b, true); break;
    case MFILE_CMD_SYNC_INIT: libmfile_sync_init_list(job, b, list); break;
    case MFILE_CMD_HARDLINK: libmfile_create_hardlink_list(job, b, list); break;
    }
    tail_drain(job);
    job->fin_on = false;
    list_give(job, base);
    held.block = nullptr;
    put(job, "\n", 1);
    flush(job);
}

int is_end_record(const uint8_t* data, size_t len) { return len == 1 && data[0] == '\n'; }

}  // namespace

mfile_job_t* libmfile_open(const mfile_open_t* opt) {
    auto* job = new (std::nothrow) mfile_job_t;
    if (!job) {
        PL_ERR_SET(opt->errp, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return nullptr;
    }
    job->buf_size = opt->buf_size;
    job->result_timeout = rdir_timeout_ms(opt->result_timeout);
    job->remove_flag = opt->remove_flag;
    job->uid = opt->uid;
    job->gid = opt->gid;
    job->file_mode = opt->file_mode;
    job->dir_mode = opt->dir_mode;
    job->apply = opt->apply;
    job->defer_writes = overrides_modes();
    job->buf = static_cast<char*>(os_malloc(opt->buf_size));
    if (!job->buf) log_debug("max_mfile_size=%u alloc failed\n", opt->buf_size);
    // Room for two of the largest records: a command never waits long for
    // a reader that takes whole records.
    job->rq = qbuf_init(2 * static_cast<size_t>(opt->buf_size) + (1u << 20));
    if (!job->rq) log_error("qbuf_init failed\n");
    if (!job->buf || !job->rq ||
        rdir_worker_start(&job->w, job, job_free, "mfile_cmder", cmder_msg_func, &opt->check) != 0) {
        PL_ERR_SET(opt->errp, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        job_free(job);
        return nullptr;
    }
    return job;
}

int libmfile_call_cmd(mfile_job_t* job, int cmd, const char* base, const char* list, const int* stop) {
    if (!base) base = "";
    if (!list) list = "";
    const size_t base_len = strlen(base) + 1, list_len = strlen(list) + 1;
    bool full = false;
    list_ref_t ref{list_take(job, base_len + list_len, stop, &full)};
    if (full) {
        log_warn("[%s] the job holds lists not done yet: refused\n", libmfile_cmd_name(cmd));
        return VERR_TRY_AGAIN;
    }
    if (!ref.block) {
        log_error("cmder_post_msg3 failed\n");
        return -4;
    }
    memcpy(ref.block, base, base_len);
    memcpy(ref.block + base_len, list, list_len);
    const int r = rdir_worker_post(&job->w, libmfile_cmd_name(cmd), &ref, sizeof ref);
    if (r != 0) list_give(job, ref.block);
    return r;
}

int libmfile_get_list_ret(mfile_job_t* job, char* out, size_t size, const char* text, const int* stop) {
    const uint64_t start = os_time_ms();
    for (;;) {
        const uint64_t spent = os_time_ms() - start;
        const int left = spent >= static_cast<uint64_t>(job->result_timeout)
                             ? 0
                             : job->result_timeout - static_cast<int>(spent);
        uint8_t ended = 0;
        const int64_t n = left > 0 ? rdir_qbuf_pull(job->rq, out, size, is_end_record, &ended, left, stop) : 0;
        if (n <= 0) {
            log_debug("[%s] readlist timeout=%d\n", text ? text : "", job->result_timeout);
            return 0;
        }
        if (!ended) return static_cast<int>(n);
        if (n == 1) continue;  // a command's end alone
        out[n - 1] = '\0';
        return static_cast<int>(n - 1);
    }
}

int libmfile_close(mfile_job_t* job) {
    if (!job) return 0;
    rdir_worker_close(&job->w);
    return 0;
}

const char* libmfile_cmd_name(int cmd) { return cmd >= 1 && cmd < kCmdCount ? kCmdNames[cmd] : nullptr; }

// ---- line and result fields ----------------------------------------------------------------

int libmfile_dir_sprintf(char* out, size_t size, const char* name, const os_file_stat_t* rec) {
    const int n = snprintf(out, size, "%s\t%x\t%x\t%x\t%llx\t%llx\t%llx\t%u\t%u", name ? name : "", rec->type, rec->mode,
                           rec->posix_mode, static_cast<unsigned long long>(rec->time_create),
                           static_cast<unsigned long long>(rec->time_write),
                           static_cast<unsigned long long>(rec->time_access), rec->uid, rec->gid);
    if (n < 0 || static_cast<size_t>(n) >= size) {
        if (size) out[0] = '\0';
        return -1;
    }
    return n;
}

int libmfile_write_sprintf(char* out, size_t size, const char* name, const os_file_stat_t* rec, const char* data) {
    const int n = snprintf(out, size, "%s\t%s\t%x\t%x\t%x\t%llx\t%llx\t%llx\t%u\t%u\t%s", name ? name : "",
                           rec->link_target ? rec->link_target : "", rec->type, rec->mode, rec->posix_mode,
                           static_cast<unsigned long long>(rec->time_create),
                           static_cast<unsigned long long>(rec->time_write),
                           static_cast<unsigned long long>(rec->time_access), rec->uid, rec->gid, data ? data : "");
    if (n < 0 || static_cast<size_t>(n) >= size) {
        if (size) out[0] = '\0';
        return -1;
    }
    return n;
}

int libmfile_dir_scanf(char* line, char** name, os_file_stat_t* rec) {
    char* f[9];
    const int ret = split_fields(line, f, 9);
    if (ret != 9) {
        log_error("ret=%d error: ret!=9", ret);
        return -1;
    }
    *name = f[0];
    fill_stat_fields(rec, f + 1);
    rec->link_target = "";
    return 0;
}

int libmfile_write_scanf(char* line, char** name, os_file_stat_t* rec, char** data) {
    char* f[11];
    const int ret = split_fields(line, f, 11);
    if (ret != 11) {
        log_error("ret=%d error: ret!=11", ret);
        return -1;
    }
    *name = f[0];
    fill_stat_fields(rec, f + 2);
    rec->link_target = str_unescape_cstr(f[1], nullptr);
    *data = f[10];
    return 0;
}

void libmfile_read_set_data_len_err(uint8_t* out, uint32_t len, uint32_t err_bits) {
    const uint32_t v = (len & RDIR_MAX_MLEN) | (err_bits & (MFILE_REC_OPEN_ERR | MFILE_REC_READ_ERR));
    out[0] = static_cast<uint8_t>(v >> 24);
    out[1] = static_cast<uint8_t>(v >> 16);
    out[2] = static_cast<uint8_t>(v >> 8);
    out[3] = static_cast<uint8_t>(v);
}

int64_t libmfile_read_get_data_len_err(const uint8_t* rec, size_t avail, uint32_t* err_bits, int32_t* code,
                                       const uint8_t** data, uint32_t* len) {
    if (avail < 4) return -1;
    const uint32_t v = (uint32_t{rec[0]} << 24) | (uint32_t{rec[1]} << 16) | (uint32_t{rec[2]} << 8) | rec[3];
    const uint32_t bits = v & (MFILE_REC_OPEN_ERR | MFILE_REC_READ_ERR);
    const uint32_t n = v & RDIR_MAX_MLEN;
    if (err_bits) *err_bits = bits;
    if (n > avail - 4 || (bits && n != 4)) return -1;
    if (bits) {
        if (code)
            *code = static_cast<int32_t>((uint32_t{rec[4]} << 24) | (uint32_t{rec[5]} << 16) | (uint32_t{rec[6]} << 8) |
                                         rec[7]);
        return 8;
    }
    if (data) *data = rec + 4;
    if (len) *len = n;
    return static_cast<int64_t>(n) + 4;
}

int libmfile_write_get_info(const char* text, size_t avail, int* status, int* value) {
    const char* lf = static_cast<const char*>(memchr(text, '\n', avail));
    if (!lf) return -1;
    std::string line(text, static_cast<size_t>(lf - text));
    int s = 0, v = 0;
    const int ret = fields_in(line.c_str()) == 2 ? str_scanf_sep_val(line.data(), "\t", 0, "int|int", &s, &v) : 0;
    if (ret != 2) {
        log_error("ret=%d error: ret!=2", ret);
        return -1;
    }
    if (status) *status = s;
    if (value) *value = v;
    return static_cast<int>(lf - text) + 1;
}
