// The patch job.
#define LOG_TAG "rsync2"

#include "librsync2/patch.h"

#include <librsync.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/verr.h"
#include "libpal/memory/qbuf.h"
#include "libpal/os/os_file.h"
#include "libpal/os/posix/os_file_stat.h"
#include "libpal/os/posix/os_verr.h"
#include "libpal/string/str_safe.h"
#include "librsync2/rsync2_job.h"
#include "liblog/liblog.h"

struct rsync2_patch_t {
    rsync2_job_t j;
    char target[4096] = {};
    char tmp_path[4096] = {};
    void* basis = nullptr;
    void* tmp = nullptr;
    int hold = -1;        // what target and tmp_path reach their directory through
    qbuf_t* q = nullptr;  // delta (in)
    rs_job_t* rs = nullptr;
    char* in = nullptr;
    char* out = nullptr;
    char* copy = nullptr;  // basis bytes when librsync gives no buffer (bs bytes)
    uint64_t offset = 0;
};

namespace {

void close_file(rsync2_patch_t* p, void** f) {
    if (*f) p->j.fn.close_func(*f);
    *f = nullptr;
}

// Frees the run's librsync state and files; a temporary file that is left
// (not renamed) is removed.
void patch_release(rsync2_patch_t* p) {
    if (p->rs) rs_job_free(p->rs);
    p->rs = nullptr;
    close_file(p, &p->basis);
    close_file(p, &p->tmp);
    if (p->tmp_path[0]) os_unlink(p->tmp_path);
    p->tmp_path[0] = '\0';
    if (p->hold >= 0) close(p->hold);
    p->hold = -1;
    os_free(p->in);
    os_free(p->out);
    os_free(p->copy);
    p->in = p->out = p->copy = nullptr;
    qbuf_reset(p->q);
}

void patch_destroy(void* arg) {
    auto* p = static_cast<rsync2_patch_t*>(arg);
    patch_release(p);
    qbuf_exit(p->q);
    p->~rsync2_patch_t();
    os_free(p);
}

rs_result patch_copy_cb(void* arg, rs_long_t pos, size_t* len, void** buf) {
    auto* p = static_cast<rsync2_patch_t*>(arg);
    void* to = *buf;
    if (!to) {
        to = p->copy;
        if (*len > p->j.fn.bs) *len = p->j.fn.bs;
    }
    if (pos < 0) return RS_CORRUPT;
    const int64_t n = p->j.fn.pread_func(p->basis, to, *len, static_cast<uint64_t>(pos));
    if (n < 0) {
        log_error("pread_func offset=%lld len=%zu failed\n", static_cast<long long>(pos), *len);
        return RS_IO_ERROR;
    }
    if (n == 0 && *len > 0) {
        // A copy past the basis's end: librsync would ask again for ever.
        log_error("pread_func offset=%lld len=%zu: past the end of the basis\n", static_cast<long long>(pos), *len);
        return RS_INPUT_ENDED;
    }
    *len = static_cast<size_t>(n);
    *buf = to;
    return RS_DONE;
}

int patch_run(rsync2_patch_t* p) {
    const size_t bs = p->j.fn.bs;
    rs_buffers_t b{};
    for (;;) {
        const int wait = rsync2_job_fill_queue(&p->j, p->q, p->in, &b);
        if (rsync2_job_stopped(&p->j)) return 0;
        if (wait) continue;
        b.next_out = p->out;
        b.avail_out = bs;
        const rs_result r = rs_served([&] { return rs_job_iter(p->rs, &b); });
        const size_t made = bs - b.avail_out;
        if (made) {
            const int64_t w = p->j.fn.write_func(p->tmp, p->out, made, p->offset);
            if (w != static_cast<int64_t>(made)) {
                pl_err_t err{};
                p->j.fn.vperror_func(p->tmp, &err);
                log_error("write_func offset=%llu len=%zu failed: %d %s\n", static_cast<unsigned long long>(p->offset),
                          made, err.eno, err.emsg);
                return err.eno ? err.eno : VERR_GENERAL;
            }
            p->offset += made;
        }
        if (r == RS_DONE) {
            p->j.done.store(1, std::memory_order_release);
            return 0;
        }
        if (r != RS_BLOCKED && r != RS_RUNNING) {
            log_error("rs_job_iter failed: %d\n", r);
            return VERR_GENERAL;
        }
        if (b.eof_in && b.avail_in == 0 && !made && r == RS_BLOCKED) {
            log_error("EOF reached but patch job not done: %d\n", r);
            return VERR_GENERAL;
        }
    }
}

void cmd_patch_func(const char*, void*, cmder_state_t* state) {
    auto* p = static_cast<rsync2_patch_t*>(state->ctx);
    rsync2_job_finish(&p->j, patch_run(p));
}

// A commit step that failed: the portable code of its system error, logged
// with the error's text.
int step_failed(const rsync2_patch_t* p, const char* step) {
    const int eno = errno;
    const int code = os_verr_get(eno);
    log_error("%s [%s] -> [%s] failed: %d %s\n", step, p->tmp_path, p->target, code, os_errno2cstr(eno));
    return code ? code : VERR_GENERAL;
}

// Commits a complete patch: the mode first, through the still open
// temporary file (never through its name, which a link may have replaced);
// the new content flushed, the rename, the directory flushed, so that a
// crash leaves the old file or the whole new one; then times and owner on
// the target. The temporary file stays open (and locked) until the rename.
// 0 or a portable code.
int commit(rsync2_patch_t* p, const os_file_stat_t* rec, uint32_t apply, uint32_t new_mode) {
    uint32_t mode = new_mode;
    if (rec) mode = ((rec->type & OS_FSTAT_T_ATTRIB) ? rec->posix_mode : rec->mode) & 07777;
    if (!(apply & OS_FSTAT_APPLY_SPECIAL)) mode &= 0777;
    const int moded = p->j.fn.chmod_func ? p->j.fn.chmod_func(p->tmp, mode) : -1;
    if (moded != 0) return step_failed(p, "chmod");
    if (p->j.fn.sync_func && p->j.fn.sync_func(p->tmp) != 0) return step_failed(p, "fsync");
    if (os_rename(p->tmp_path, p->target) != 0) return step_failed(p, "rename");
    p->tmp_path[0] = '\0';
    close_file(p, &p->tmp);
    if (os_sync_dir_of(p->target) != 0) return step_failed(p, "sync dir");
    if (rec && os_set_file_lstat(p->target, rec, apply) != 0) {
        const int code = os_verr_get(errno);
        return code ? code : VERR_GENERAL;
    }
    return 0;
}

// ---- temporary files

// A temporary file is made and locked under it, so that a sweep never sees
// one unlocked.
std::mutex g_tmp_lock;

// name is base, "_" and 16 letters and digits.
bool tmp_name_of(const char* name, const std::string& base) {
    constexpr size_t kRandLen = 16;
    if (strncmp(name, base.c_str(), base.size()) != 0 || name[base.size()] != '_') return false;
    const char* rnd = name + base.size() + 1;
    size_t n = 0;
    for (; rnd[n]; ++n)
        if (!isalnum(static_cast<unsigned char>(rnd[n]))) return false;
    return n == kRandLen;
}

// Takes the lock of an open temporary file: a write lock of the whole file
// owned by the open file itself (an OFD lock), which conflicts with every
// other open of the file, in this process too and on network file systems.
bool lock_tmp(int fd) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// Removes the entry name of dir when it is a regular file that no open
// temporary file holds (its lock can be taken), the same file from the test
// to the removal.
void remove_left_over(int dir, const char* name, const char* target) {
    struct stat named, opened;
    if (fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode)) return;
    const int fd = openat(dir, name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return;
    if (fstat(fd, &opened) == 0 && opened.st_dev == named.st_dev && opened.st_ino == named.st_ino &&
        lock_tmp(fd)) {
        if (unlinkat(dir, name, 0) == 0)
            log_warn("[%s] removed: left by an earlier patch of [%s]\n", name, target);
        else
            log2_at(LOG_ERR | LOG_ERRNO, "unlink [%s] error: ", name);
    }
    close(fd);
}

// The left-over temporary files of patches of target, but for mine.
void sweep(const char* target, const char* mine) {
    const std::string path(target);
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    const char* mine_name = strrchr(mine, '/') ? strrchr(mine, '/') + 1 : mine;
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!d) {
        if (fd >= 0) close(fd);
        log2_at(LOG_DBG | LOG_ERRNO, "opendir [%s] error: ", dir.c_str());
        return;
    }
    while (const dirent* e = readdir(d))
        if (strcmp(e->d_name, mine_name) != 0 && tmp_name_of(e->d_name, base))
            remove_left_over(dirfd(d), e->d_name, target);
    closedir(d);
}

}  // namespace

os_file_t* rsync2_patch_tmp_open(const char* target, char* tmp_path, size_t size) {
    std::lock_guard<std::mutex> g(g_tmp_lock);
    os_file_t* f = os_file_open_unique_mode(target, 0600, tmp_path, size);
    if (!f) return nullptr;
    if (!lock_tmp(os_file_fd(f))) {
        const int saved = errno;
        os_file_close(f);
        os_unlink(tmp_path);
        errno = saved;
        return nullptr;
    }
    const int saved = errno;
    sweep(target, tmp_path);
    errno = saved;
    return f;
}

rsync2_patch_t* rsync2_patch_new(const rsync2_conf_t* conf) {
    void* mem = os_malloc0(sizeof(rsync2_patch_t));
    if (!mem) return nullptr;
    auto* p = new (mem) rsync2_patch_t{};
    p->q = qbuf_init(static_cast<size_t>(conf->bs) * RSYNC2_QUEUE_BLOCKS);
    if (!p->q ||
        rsync2_job_start(&p->j, p, patch_destroy, "patch_cmder", cmd_patch_func, conf) != 0) {
        patch_destroy(p);
        return nullptr;
    }
    return p;
}

void rsync2_patch_free(rsync2_patch_t* patch) {
    if (patch) rsync2_job_close(&patch->j);
}

int rsync_patch_open(rsync2_patch_t* p, void* basis, void* tmp, const char* target, const char* tmp_path, int hold) {
    if (p->j.open) {
        p->j.fn.close_func(basis);
        p->j.fn.close_func(tmp);
        os_unlink(tmp_path);
        if (hold >= 0) close(hold);
        return VERR_INVALID_PARAMETER;
    }
    p->basis = basis;
    p->tmp = tmp;
    p->hold = hold;
    if (str_safecopy(p->tmp_path, sizeof p->tmp_path, tmp_path) != 0 ||
        str_safecopy(p->target, sizeof p->target, target) != 0) {
        patch_release(p);
        return VERR_INVALID_PARAMETER;
    }
    p->offset = 0;
    qbuf_reset(p->q);
    p->in = static_cast<char*>(os_malloc(p->j.fn.bs));
    p->out = static_cast<char*>(os_malloc(p->j.fn.bs));
    p->copy = static_cast<char*>(os_malloc(p->j.fn.bs));
    if (!p->in || !p->out || !p->copy) {
        log_error("no memory for the buffers of %u bytes\n", p->j.fn.bs);
        patch_release(p);
        return VERR_NO_MEMORY;
    }
    p->rs = rs_served([&] { return rs_patch_begin(patch_copy_cb, p); });
    if (!p->rs || rsync2_job_post(&p->j) != 0) {
        log_error("rsync_patch_open failed\n");
        patch_release(p);
        return VERR_GENERAL;
    }
    p->j.open = 1;
    return 0;
}

int64_t rsync_patch_write(rsync2_patch_t* p, const void* data, size_t len) {
    return rsync2_job_input(&p->j, p->q, data, len, "patch");
}

int rsync_patch_close(rsync2_patch_t* p, const os_file_stat_t* rec, uint32_t apply, uint32_t new_mode) {
    if (!p->j.open) return VERR_INVALID_HANDLE;
    // A complete delta is applied to its end; an incomplete one is stopped.
    const int r = rsync2_job_stop_wait(&p->j, p->j.in_ended != 0);
    if (r != 0) return r;
    int rc = 0;
    if (p->j.done.load(std::memory_order_acquire)) {
        rs_job_free(p->rs);
        p->rs = nullptr;
        close_file(p, &p->basis);
        rc = commit(p, rec, apply, new_mode);
    } else {
        rc = p->j.result.load();
        if (rc == 0) rc = VERR_STOPPED;
    }
    patch_release(p);
    p->j.open = 0;
    return rc;
}
