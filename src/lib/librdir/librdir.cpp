// Listing jobs: the job, its walks and the pulls of its output.
#define LOG_TAG "rdir"

#include "librdir/librdir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "libpal/basic/verr.h"
#include "libpal/memory/qbuf.h"
#include "libpal/os/posix/os_dir.h"
#include "libpal/os/posix/os_file_stat.h"
#include "libpal/os/posix/os_verr.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_path.h"
#include "librdir/filter.h"
#include "liblog/liblog.h"

namespace {

// Bytes of listing output the file (and tree) stream holds before the walk
// waits for the reader. Records are far smaller: names and link targets
// are bounded, attribute texts hold names and sizes only.
constexpr size_t kStreamLimit = 16u << 20;
constexpr const char* kLsdir = "lsdir";    // message type 1
constexpr const char* kLsdir2 = "lsdir2";  // message type 2

}  // namespace

struct rdir_job_t {
    std::string root;       // one trailing separator removed
    int root_fd = -1;       // the root, open for the job's lifetime: every listing is opened below it
    std::string hash_algo;  // empty without hashing
    uint32_t options = 0;   // listing flags of os_opendir_hash
    uint32_t flag = 0;
    uint32_t hash_max = 0;
    int read_timeout = 0;
    size_t root_len = 0;    // bytes of the root cut from directory paths
    qbuf_t* dq = nullptr;   // directory stream (single-directory mode)
    qbuf_t* fq = nullptr;   // file stream, the only one in tree mode
    filter_rule_t* filter = nullptr;
    std::string text;       // one record being formatted
    uint8_t fend = 0;       // stream ends seen by the reader (session thread)
    uint8_t dend = 0;
    uint8_t debug = 0;
    rdir_worker_t w{};      // the thread "rdir_cmder", the stop word, the checks
    // Walk state (the job's thread).
    int cur_fd = -1;        // the directory being listed (the listing's own descriptor)
    std::string cur_real;   // the real path of that descriptor when entries are judged
    bool cur_ok = true;     // false: its entries are all refused
};

namespace {

void job_free(void* arg) {
    auto* job = static_cast<rdir_job_t*>(arg);
    if (job->dq) qbuf_exit(job->dq);
    if (job->fq) qbuf_exit(job->fq);
    filter_rule_free(job->filter);
    if (job->root_fd >= 0) close(job->root_fd);
    delete job;
}

bool stopped(const rdir_job_t* job) { return rdir_stopped(&job->w.stop) != 0; }

uint32_t listing_options(uint32_t flag) {
    if (!(flag & 0x1F)) return 0x1;
    uint32_t o = flag & 0x1;
    if (flag & 0x2) o |= OS_DIR_XATTR;
    if (flag & 0x4) o |= 0x8;
    if (flag & 0x8) o |= 0x10;
    if (flag & RDIR_FLAG_HASH) o |= OS_DIR_HASH;
    return o;
}

bool is_dir_type(uint32_t type) { return pl_ftype_code9(type) == PL_FTYPE_DIR; }

void append_escaped(std::string* out, const char* text) {
    const size_t len = strlen(text);
    if (len == 0) return;
    const size_t need = str_escape_tab_imp(text, len, nullptr, 0);
    const size_t at = out->size();
    out->resize(at + need);
    const size_t n = str_escape_tab_imp(text, len, out->data() + at, 0);
    out->resize(at + n);
}

void append_printf(std::string* out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void append_printf(std::string* out, const char* fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n > 0) out->append(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
}

// The directory path below the root ("" for the root itself).
const char* rel_dir(const rdir_job_t* job, const char* dir) {
    return job->root == dir ? "" : dir + job->root_len;
}

// A record into job->text: "%c " in tree mode, the 17 fields, LF. The mode
// of a link is its target's, reached through the listed directory.
const std::string& format_stat(rdir_job_t* job, const os_dirent_t* e, char prefix) {
    const pl_stat_t& s = e->status;
    uint32_t mode = s.attrib_mode;
    if (s.type & PL_FTYPE_F_LINK) {  // a dangling link keeps its own
        struct stat target;
        if (job->cur_fd >= 0 && fstatat(job->cur_fd, e->name, &target, 0) == 0) mode = target.st_mode;
    }
    std::string& t = job->text;
    t.clear();
    if (prefix) {
        t += prefix;
        t += ' ';
    }
    append_escaped(&t, e->name);
    t += '\t';
    append_escaped(&t, e->link);
    append_printf(&t, "\t%x\t%x\t%x\t%lld\t%llx\t%llx\t%llx\t%u\t%u", s.type, mode, rdir_default_attr(s.type),
                  static_cast<long long>(s.len), static_cast<unsigned long long>(s.time_create),
                  static_cast<unsigned long long>(s.time_write), static_cast<unsigned long long>(s.time_access), s.uid,
                  s.gid);
    append_printf(&t, "\t%lld\t%llx\t%llx\t%llx\t", static_cast<long long>(s.st_nlink), 0ull,
                  static_cast<unsigned long long>(s.st_ino), static_cast<unsigned long long>(s.st_dev));
    if (e->xattr) append_escaped(&t, e->xattr);
    t += '\t';
    t += e->hash;
    t += '\n';
    return t;
}

// The directory whose entries come next (NULL: it could not be opened):
// with checks its entries are judged by the real path of the very
// directory that was opened.
void enter_dir(rdir_job_t* job, const os_dir_t* d) {
    job->cur_fd = d ? d->fd : -1;
    job->cur_ok = d != nullptr;
    job->cur_real.clear();
    if (!d || !rdir_hooks_listing(&job->w.hooks)) return;
    char real[PL_PATH_MAX];
    job->cur_ok = os_fd_realpath(d->fd, real, sizeof real) == 0;
    if (job->cur_ok) job->cur_real = real;
}

// The entry test: "." and "..", the filter, the checks; a kept link gets
// size 0.
bool item_is_need(rdir_job_t* job, const char* dir, os_dirent_t* e) {
    if (strcmp(e->name, ".") == 0 || strcmp(e->name, "..") == 0) return false;
    const bool is_dir = is_dir_type(e->status.type);
    std::string path = rel_dir(job, dir);
    path.append("/").append(e->name);
    if (is_dir) path += '/';
    for (char& c : path)
        if (c == '\\') c = '/';
    if (!filter_rule_match_item(job->filter, path.c_str(), is_dir, job->debug)) return false;
    if (rdir_hooks_listing(&job->w.hooks)) {
        if (!job->cur_ok) return false;
        const std::string real = (job->cur_real == "/" ? "" : job->cur_real) + "/" + e->name;
        if (!rdir_hooks_judge(&job->w.hooks, real.c_str())) {
            if (job->debug) log_debug("[%s] refused by the path rules", real.c_str());
            return false;
        }
    }
    if (e->status.type & PL_FTYPE_F_LINK) e->status.len = 0;
    return true;
}

int put(rdir_job_t* job, qbuf_t* q, const std::string& rec, const char* name) {
    return rdir_qbuf_write(q, rec.data(), rec.size(), &job->w.stop, name);
}

const char* algo_of(const rdir_job_t* job) { return (job->options & OS_DIR_HASH) ? job->hash_algo.c_str() : nullptr; }

// A directory of the job opened as a listing below its root, never
// following a link; a path outside the root is not listed (-10). NULL with
// the code.
os_dir_t* open_listing(rdir_job_t* job, const char* path, int* code) {
    const int fd = os_openat_dir_below(job->root_fd, job->root.c_str(), path);
    if (fd < 0) {
        *code = errno == EXDEV ? VERR_PERMISSION_DENIED : os_verr_get(errno);
        return nullptr;
    }
    os_dir_opt_t opt{job->options, path, nullptr, algo_of(job), job->hash_max};
    opt.dir_fd = fd;
    os_dir_t* d = os_opendir_imp(&opt);
    *code = d ? 0 : os_verr_get(errno);
    close(fd);
    return d;
}

// Message type 1: one directory into the two streams.
void librdir_cmd_lsdir(rdir_job_t* job, const char* path) {
    log_verb("dir=%s\n", path);
    int code = 0;
    os_dir_t* d = open_listing(job, path, &code);
    if (!d) {
        log_error("opendir [%s] veno=%d %s\n", path, code, verr2str(code));
    } else {
        enter_dir(job, d);
        errno = 0;
        while (os_dirent_t* e = os_readdir(d)) {
            if (stopped(job)) break;
            if (!item_is_need(job, path, e)) continue;
            const bool dir = is_dir_type(e->status.type);
            if (put(job, dir ? job->dq : job->fq, format_stat(job, e, 0), dir ? "hqbuf_dir" : "hqbuf_file") != 0)
                break;
            errno = 0;
        }
        code = os_verr_get(errno);
        if (code != 0) log_error("os_readdir [%s] veno=%d %s\n", path, code, verr2str(code));
        enter_dir(job, nullptr);
        os_closedir(d);
    }
    if (stopped(job)) return;
    rdir_qbuf_printf(job->fq, &job->w.stop, "hqbuf_file", "\r%d", code);
    rdir_qbuf_printf(job->dq, &job->w.stop, "hqbuf_dir", "\r%d", code);
}

// The tree walk's visitor.
int pl_lsdir_func(const char* dir, int event, int value, void* data, void* user) {
    auto* job = static_cast<rdir_job_t*>(user);
    switch (event) {
    case OS_DIR_EV_ENTER: {
        std::string rec = "O ";
        const char* rel = rel_dir(job, dir);
        append_escaped(&rec, *rel ? rel : "/");
        rec += '\n';
        put(job, job->fq, rec, "hqbuf_file");
        enter_dir(job, static_cast<const os_dir_t*>(data));
        return 0;
    }
    case OS_DIR_EV_OPEN_ERR:
        rdir_qbuf_printf(job->fq, &job->w.stop, "hqbuf_file", "R %d\r", value);
        return 0;
    case OS_DIR_EV_ENTRY: {
        auto* e = static_cast<os_dirent_t*>(data);
        const bool is_dir = is_dir_type(e->status.type);
        if (!item_is_need(job, dir, e)) return is_dir ? OS_DIR_SKIP : 0;
        put(job, job->fq, format_stat(job, e, is_dir ? 'D' : 'F'), "hqbuf_file");
        return 0;
    }
    case OS_DIR_EV_LEAVE:
        enter_dir(job, nullptr);
        rdir_qbuf_printf(job->fq, &job->w.stop, "hqbuf_file", "E %d\r", value);
        return 0;
    case OS_DIR_EV_DONE:
        rdir_qbuf_printf(job->fq, &job->w.stop, "hqbuf_file", "X %lld\r", static_cast<long long>(*static_cast<const uint64_t*>(data)));
        rdir_qbuf_printf(job->fq, &job->w.stop, "hqbuf_file", "\r");
        return 0;
    default:
        return 0;
    }
}

// Message type 2: the tree walk from the message's directory.
void librdir_cmd_lsdir2(rdir_job_t* job, const char* root) {
    log_verb("==> [%s]", root);
    const int r = os_lsdir_iterative_sort_at(job->root_fd, root, job->options, algo_of(job), job->hash_max,
                                             pl_lsdir_func, job, &job->w.stop);
    log_verb("<== [%s]%s", root, r == VERR_STOPPED ? " stopped" : "");
}

void librdir_msg_proc(const char* name, void* data, cmder_state_t* state) {
    auto* job = static_cast<rdir_job_t*>(state->ctx);
    const char* text = data ? static_cast<const char*>(data) : "";
    if (name && strcmp(name, kLsdir) == 0)
        librdir_cmd_lsdir(job, text);
    else if (name && strcmp(name, kLsdir2) == 0)
        librdir_cmd_lsdir2(job, text);
}

int is_end_record(const uint8_t* data, size_t len) { return len > 0 && data[0] == '\r'; }

int post(rdir_job_t* job, const char* type, const char* path) {
    return rdir_worker_post(&job->w, type, path, strlen(path) + 1);
}

// Single-directory mode: a chunk of the file stream until its end, then of
// the directory stream.
int librdir_read_item_list1(rdir_job_t* job, char* out, size_t size, const int* stop) {
    if (job->fend && job->dend) job->fend = job->dend = 0;
    if (size < 2) return 0;
    const bool files = !job->fend;
    uint8_t ended = 0;
    const int64_t n = rdir_qbuf_pull(files ? job->fq : job->dq, out + 1, size - 1, is_end_record, &ended,
                                     job->read_timeout, stop);
    if (n <= 0) return 0;
    if (ended) (files ? job->fend : job->dend) = 1;
    out[0] = files ? 'F' : 'D';
    return static_cast<int>(n + 1);
}

// librdir_open's work; may throw std::bad_alloc, having given back what it
// took.
rdir_job_t* open_job(const char* root, const rdir_open_t* opt) {
    std::string dir = root ? root : "";
    if (dir.size() > 1 && (dir.back() == '/' || dir.back() == '\\')) dir.pop_back();
    log_debug("dir=[%s] flag=%d hash_max_size=%d hash_algo=[%s] FIL=[%s] FEL=[%s] DIL=[%s] DEL=[%s]", dir.c_str(),
              static_cast<int>(opt->flag), static_cast<int>(opt->hash_max_size), opt->hash_algo ? opt->hash_algo : "",
              opt->fil ? opt->fil : "", opt->fel ? opt->fel : "", opt->dil ? opt->dil : "", opt->del ? opt->del : "");
    // The root is opened once, by the text that reaches it; the job lists
    // through that descriptor for its whole life. Until the job's thread
    // holds the job, the job (with the root) is freed on every way out.
    const int root_fd = open(opt->root_use ? opt->root_use : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root_fd < 0) {
        const int eno = errno;
        PL_ERR_SET(opt->errp, os_verr_get(eno), "%s", strerror(eno));
        return nullptr;
    }
    std::unique_ptr<rdir_job_t, void (*)(void*)> job(new (std::nothrow) rdir_job_t, job_free);
    if (!job) {
        close(root_fd);
        PL_ERR_SET(opt->errp, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return nullptr;
    }
    job->root_fd = root_fd;
    job->root = dir;
    job->root_len = dir == "/" ? 0 : dir.size();
    job->hash_algo = opt->hash_algo ? opt->hash_algo : "";
    job->flag = opt->flag;
    job->options = listing_options(opt->flag);
    job->hash_max = opt->hash_max_size;
    job->read_timeout = rdir_timeout_ms(opt->read_timeout);
    job->debug = (opt->flag & RDIR_FLAG_DEBUG) ? 1 : 0;
    job->filter = filter_rule_new(opt->fil, opt->fel, opt->dil, opt->del);
    job->fq = qbuf_init(kStreamLimit);
    job->dq = qbuf_init(0);
    if (!job->fq || !job->dq) log_error("qbuf_init failed\n");
    if (!job->filter || !job->fq || !job->dq ||
        rdir_worker_start(&job->w, job.get(), job_free, "rdir_cmder", librdir_msg_proc, &opt->check) != 0) {
        PL_ERR_SET(opt->errp, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return nullptr;
    }
    rdir_job_t* const started = job.release();  // the job's thread's from now on
    if (opt->flag & RDIR_FLAG_TREE)
        librdir_enum_dir2(started, started->root.c_str());
    else
        librdir_enum_dir(started, started->root.c_str());
    return started;
}

}  // namespace

rdir_job_t* librdir_open(const char* root, const rdir_open_t* opt) {
    try {
        return open_job(root, opt);
    } catch (const std::bad_alloc&) {
        PL_ERR_SET(opt->errp, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return nullptr;
    }
}

const char* librdir_root(const rdir_job_t* job) { return job->root.c_str(); }

int librdir_enum_dir(rdir_job_t* job, const char* path) { return post(job, kLsdir, path); }
int librdir_enum_dir2(rdir_job_t* job, const char* path) { return post(job, kLsdir2, path); }

int librdir_read_item_list(rdir_job_t* job, char* out, size_t size, const int* stop) {
    int n;
    if (job->flag & RDIR_FLAG_TREE) {
        uint8_t ended = 0;
        n = static_cast<int>(rdir_qbuf_pull(job->fq, out, size, is_end_record, &ended, job->read_timeout, stop));
    } else {
        n = librdir_read_item_list1(job, out, size, stop);
    }
    if (n == 0) log_debug("readdir data timeout=%d\n", job->read_timeout);
    return n;
}

int librdir_close(rdir_job_t* job) {
    if (!job) return 0;
    rdir_worker_close(&job->w);
    return 0;
}
