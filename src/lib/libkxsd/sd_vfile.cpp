// The server's handle layer: one operation table per handle kind, the
// handles of a session and their wire values.
#define LOG_TAG "sdsrv"

#include "libkxsd/sd_vfile.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <exception>
#include <new>
#include <vector>

#include "libblock/bd_ioctl.h"
#include "libblock/block.h"
#include "libblock/c_seek.h"
#include "libkxsd/sd_check.h"
#include "libkxsd/sd_conf.h"
#include "libkxsd/sd_ctx.h"
#include "libkxsd/sd_job.h"
#include "libkxsd/sd_mem.h"
#include "libkxsd/sd_path.h"
#include "libpal/basic/os_time.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_scope.h"
#include "libpal/basic/verr.h"
#include "libpal/memory/mem_acct.h"
#include "libpal/memory/random.h"
#include "libpal/os/posix/os_dir.h"
#include "libpal/os/posix/os_file_posix.h"
#include "libpal/os/posix/os_file_stat.h"
#include "libpal/os/posix/os_verr.h"
#include "libpal/string/str_kv.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_url.h"
#include "liblog/liblog.h"

namespace {

std::atomic<int> g_block_mode{0};

// ---- one table per kind ------------------------------------------------------------
// Each slot returns 0 or more on success and a negative value on failure;
// fail records the failure of the kind in the handle. An empty slot is an
// operation the kind does not offer (-37).

struct vf_ops {
    const char* name = nullptr;
    int64_t (*read)(void* obj, void* buf, size_t len) = nullptr;
    int64_t (*pread)(void* obj, void* buf, size_t len, uint64_t off) = nullptr;
    int64_t (*write)(void* obj, const void* buf, size_t len) = nullptr;
    int64_t (*pwrite)(void* obj, const void* buf, size_t len, uint64_t off) = nullptr;
    int64_t (*seek)(void* obj, int64_t off, int mode) = nullptr;
    int64_t (*size)(void* obj) = nullptr;
    int (*fsync)(void* obj) = nullptr;
    int (*ftruncate)(void* obj, uint64_t len) = nullptr;
    int (*flock)(void* obj, uint32_t type, uint64_t off, uint64_t len) = nullptr;
    int (*finfo)(void* obj, os_file_info_t* info) = nullptr;
    int (*fstat)(void* obj, pl_stat_t* st) = nullptr;
    int (*futime)(void* obj, const os_file_times_t* times) = nullptr;
    int (*set_fstat)(void* obj, const os_file_stat_t* rec, uint32_t apply) = nullptr;
    int (*set_timeout)(void* obj, int is_read, int ms) = nullptr;
    const char* (*fh_path)(void* obj) = nullptr;
    const char* (*path)(void* obj) = nullptr;
    int (*close)(void* obj, pl_err_t* errp) = nullptr;  // 0, or -1 with errp filled (released either way)
    void (*fail)(vf_t* h, const char* func) = nullptr;
};

// Portable code of errno (0 counts as EPERM, so a failure never reads as
// success) and the system's text.
void record_errno(pl_err_t* errp, const char* func) {
    const int eno = errno ? errno : EPERM;
    int code = os_verr_get(eno);
    if (code == 0) code = VERR_GENERAL;
    char text[256];
    pl_err_set(errp, __FILE__, __LINE__, func, code, "%s", os_errno_cstr(eno, text, sizeof text));
}

// ---- block devices

bd_dev* dev_of(void* obj) { return static_cast<bd_dev*>(obj); }
// A device transfer moves at most INT32_MAX bytes per call.
uint32_t dev_len(size_t len) { return len > INT32_MAX ? INT32_MAX : static_cast<uint32_t>(len); }

int64_t bdev_read(void* o, void* buf, size_t len) { return bd_read(dev_of(o), buf, dev_len(len)); }
int64_t bdev_pread(void* o, void* buf, size_t len, uint64_t off) {
    return bd_pread(dev_of(o), buf, dev_len(len), off);
}
// The block layer encrypts the data of an encrypted device in place: such a
// device writes a copy, so a buffer written again (the session's pattern
// block) still holds its plain bytes. Others write the caller's buffer.
int64_t bdev_put(void* o, const void* buf, size_t len, const uint64_t* off) {
    bd_dev* dev = dev_of(o);
    const uint32_t n = dev_len(len);
    std::vector<uint8_t> copy;
    void* data = const_cast<void*>(buf);
    if (!bd_is_invalid_handle(dev) && dev->cipher && n) {
        copy.assign(static_cast<const uint8_t*>(buf), static_cast<const uint8_t*>(buf) + n);
        data = copy.data();
    }
    return off ? bd_pwrite(dev, data, n, *off) : bd_write(dev, data, n);
}
int64_t bdev_write(void* o, const void* buf, size_t len) { return bdev_put(o, buf, len, nullptr); }
int64_t bdev_pwrite(void* o, const void* buf, size_t len, uint64_t off) { return bdev_put(o, buf, len, &off); }
int64_t bdev_seek(void* o, int64_t off, int) {
    return bd_seek(dev_of(o), static_cast<uint64_t>(off)) < 0 ? -1 : off;
}
int64_t bdev_size(void* o) { return static_cast<int64_t>(bd_size(dev_of(o))); }
int bdev_fsync(void* o) { return bd_fsync(dev_of(o)); }
int bdev_ftruncate(void* o, uint64_t len) { return bd_ftruncate(dev_of(o), len); }
int bdev_finfo(void* o, os_file_info_t* info) {
    return bd_ioctl(dev_of(o), BD_IOCTL_GET_INFO, info, sizeof *info);
}
int bdev_set_timeout(void* o, int is_read, int ms) {
    uint32_t v = static_cast<uint32_t>(ms);
    return bd_ioctl(dev_of(o), is_read ? BD_IOCTL_SET_READ_TIMEOUT : BD_IOCTL_SET_WRITE_TIMEOUT, &v, sizeof v);
}
const char* bdev_path(void* o) {
    const char* path = nullptr;
    return bd_ioctl(dev_of(o), BD_IOCTL_GET_PATH, &path, sizeof path) == 0 ? path : nullptr;
}
int bdev_close(void* o, pl_err_t* errp) { return bd_close_errp(dev_of(o), errp) < 0 ? -1 : 0; }
void bdev_fail(vf_t* h, const char*) { bd_get_error(dev_of(h->obj), &h->err); }

const vf_ops kBdevOps = {
    .name = "bdev", .read = bdev_read, .pread = bdev_pread, .write = bdev_write, .pwrite = bdev_pwrite,
    .seek = bdev_seek, .size = bdev_size, .fsync = bdev_fsync, .ftruncate = bdev_ftruncate,
    .finfo = bdev_finfo, .set_timeout = bdev_set_timeout, .path = bdev_path, .close = bdev_close,
    .fail = bdev_fail,
};

// ---- operating-system files

os_file_t* file_of(void* obj) { return static_cast<os_file_t*>(obj); }
int done(int ok) { return ok ? 0 : -1; }

int64_t file_read(void* o, void* buf, size_t len) { return os_file_read(file_of(o), buf, len); }
int64_t file_pread(void* o, void* buf, size_t len, uint64_t off) { return os_file_pread(file_of(o), buf, len, off); }
int64_t file_write(void* o, const void* buf, size_t len) { return os_file_write(file_of(o), buf, len); }
int64_t file_pwrite(void* o, const void* buf, size_t len, uint64_t off) {
    return os_file_pwrit(file_of(o), buf, len, off);
}
int64_t file_seek(void* o, int64_t off, int mode) { return os_file_seek(file_of(o), off, mode); }
int64_t file_size(void* o) { return os_file_size(file_of(o)); }
int file_fsync(void* o) { return done(os_file_fsync(file_of(o))); }
int file_ftruncate(void* o, uint64_t len) { return done(os_file_ftruncate(file_of(o), len)); }
int file_flock(void* o, uint32_t type, uint64_t off, uint64_t len) {
    return done(os_file_lock(file_of(o), type, off, len));
}
int file_finfo(void* o, os_file_info_t* info) {
    return done(os_file_ioctl(file_of(o), OS_FILE_GET_INFO, info, sizeof *info));
}
int file_fstat(void* o, pl_stat_t* st) { return done(os_file_get_stat(file_of(o), st)); }
int file_futime(void* o, const os_file_times_t* t) { return done(os_file_set_times(file_of(o), t)); }
int file_set_fstat(void* o, const os_file_stat_t* rec, uint32_t apply) {
    return os_set_file_fstat(file_of(o), rec, apply) < 0 ? -1 : 0;
}
int file_set_timeout(void* o, int is_read, int ms) {
    if (is_read)
        os_file_set_read_timeout(file_of(o), ms);
    else
        os_file_set_write_timeout(file_of(o), ms);
    return 0;
}
const char* file_path(void* o) { return file_of(o)->name; }
int file_close(void* o, pl_err_t* errp) {
    errno = 0;
    if (os_file_close(file_of(o))) return 0;
    record_errno(errp, "vf_close");
    return -1;
}
void file_fail(vf_t* h, const char* func) { record_errno(&h->err, func); }

const vf_ops kFileOps = {
    .name = "file", .read = file_read, .pread = file_pread, .write = file_write, .pwrite = file_pwrite,
    .seek = file_seek, .size = file_size, .fsync = file_fsync, .ftruncate = file_ftruncate, .flock = file_flock,
    .finfo = file_finfo, .fstat = file_fstat, .futime = file_futime, .set_fstat = file_set_fstat,
    .set_timeout = file_set_timeout, .fh_path = file_path, .path = file_path, .close = file_close,
    .fail = file_fail,
};

// ---- directory listings

const char* dir_path(void* o) { return os_dir_path(static_cast<os_dir_t*>(o)); }
int dir_close(void* o, pl_err_t* errp) {
    errno = 0;
    if (os_closedir(static_cast<os_dir_t*>(o)) >= 0) return 0;
    record_errno(errp, "vf_closedir");
    return -1;
}

const vf_ops kDirOps = {.name = "dir", .path = dir_path, .close = dir_close};

const vf_ops* ops_of(const vf_t* h) {
    switch (h->kind) {
    case VF_KIND_BDEV:
        return &kBdevOps;
    case VF_KIND_FILE:
        return &kFileOps;
    case VF_KIND_DIR:
        return &kDirOps;
    default:
        return nullptr;
    }
}

// ---- calls through the tables

// The table of a valid file or device handle whose slot is set; otherwise
// the refusal is recorded (nothing for an invalid handle) and NULL given.
template <typename Slot>
const vf_ops* io_ops(vf_t* h, Slot vf_ops::*slot, const char* func) {
    if (vf_is_invalid_handle(h)) return nullptr;
    const vf_ops* ops = ops_of(h);
    if (!ops || h->kind == VF_KIND_DIR) {
        pl_err_set(&h->err, __FILE__, __LINE__, func, VERR_INVALID_HANDLE, "%s", verr2str(VERR_INVALID_HANDLE));
        return nullptr;
    }
    if (!(ops->*slot)) {
        pl_err_set(&h->err, __FILE__, __LINE__, func, VERR_NOT_SUPPORTED, "%s", verr2str(VERR_NOT_SUPPORTED));
        return nullptr;
    }
    return ops;
}

// The result of a slot, the failure recorded in the handle.
template <typename R>
R checked(vf_t* h, const vf_ops* ops, const char* func, R r) {
    if (r < 0) ops->fail(h, func);
    return r;
}

#define VF_CALL(h, slot, ...)                                                                     \
    do {                                                                                          \
        const vf_ops* ops_ = io_ops((h), &vf_ops::slot, __func__);                                \
        return ops_ ? checked((h), ops_, __func__, ops_->slot((h)->obj __VA_OPT__(, ) __VA_ARGS__)) : -1; \
    } while (0)

// ---- handles of a session

bool id_taken(ptr_vector_t* list, uint32_t id) {
    for (uint32_t i = 0; i < list->count; ++i)
        if (static_cast<vf_t*>(list->items[i])->id == id) return true;
    return false;
}

// A random non-zero value that no handle of the session has.
int new_id(sd_ctx* ctx, uint32_t* out) {
    for (int tries = 0; tries < 64; ++tries) {
        uint32_t id = 0;
        if (pl_rand_bytes_kernel(&id, sizeof id) != 0) return -1;
        if (id && !id_taken(&ctx->files, id) && !id_taken(&ctx->dirs, id)) {
            *out = id;
            return 0;
        }
    }
    return -1;
}

// A record for a new handle of the session (read_only: opened without
// write access), or NULL with errp filled: the session may hold no more
// (ctx_handle_room), or no memory.
vf_t* new_handle(sd_ctx* ctx, uint32_t kind, bool read_only, pl_err_t* errp) {
    if (!ctx_handle_room(ctx, errp)) return nullptr;
    auto* h = static_cast<vf_t*>(os_malloc0(sizeof(vf_t)));
    if (!h) {
        PL_ERR_SET(errp, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return nullptr;
    }
    h->magic = VF_MAGIC;
    h->kind = kind;
    h->guard_fd = -1;
    h->read_only = read_only ? 1 : 0;
    return h;
}

// A write or truncation that the system refused on a handle opened for
// reading only (a bad descriptor to a write, an invalid argument to a
// truncation) is told as that.
template <typename R>
R write_result(vf_t* h, R r, int refusal = VERR_INVALID_HANDLE) {
    if (r < 0 && h && h->magic == VF_MAGIC && h->read_only && h->err.eno == refusal)
        PL_ERR_SET(&h->err, VERR_WRITE_PROTECT, "%s",
                   "the handle was opened for reading only: open it for writing (RW) to write");
    return r;
}

// The descriptor of a local file of the file layer, -1 for other tables
// (attributes, standard streams, virtual devices).
int local_fd(os_file_t* f) { return f && f->ops == &g_os_local_file_ops ? os_file_fd(f) : -1; }

// A file handle that a user with path rules opened for writing has its
// writes guarded (vf_write_guard); a device's files are gathered by its
// open (sd_write_gather).
void arm_guard(sd_ctx* ctx, vf_t* h) {
    if (!h->obj || !sd_has_rules(ctx)) return;
    const int fd = local_fd(file_of(h->obj));
    const int fl = fd < 0 ? -1 : fcntl(fd, F_GETFL);
    if (fl != -1 && (fl & O_ACCMODE) != O_RDONLY) h->guard_fd = fd;
}

// Whether the handle's writes land in pages held in memory: a file on a
// tmpfs, or a device whose file (or one of the files it writes into) lies
// on one. Judged once, at the open.
void note_backing(vf_t* h) {
    if (!h->obj || h->read_only) return;
    int fd = -1;
    if (h->kind == VF_KIND_FILE) {
        fd = local_fd(file_of(h->obj));
    } else if (h->kind == VF_KIND_BDEV) {
        // Asked of any device: one that is no file answers -37, which is
        // not left as its last error.
        bd_dev* dev = dev_of(h->obj);
        const pl_err_t had = dev->err;
        os_file_t* f = nullptr;
        if (bd_ioctl(dev, BD_IOCTL_GET_OS_FILE, &f, sizeof f) == 0) fd = local_fd(f);
        dev->err = had;
    }
    bool backed = sd_mem_backed_fd(fd);
    for (uint32_t i = 0; i < h->nguards && !backed; ++i) backed = sd_mem_backed_fd(h->guards[i]);
    h->mem_backed = backed ? 1 : 0;
}

// A write of len bytes: into pages held in memory, judged at the marks
// first, its bytes counted as under way until it is over.
template <typename Write>
int64_t judged_write(vf_t* h, size_t len, Write&& write) {
    if (!h || h->magic != VF_MAGIC || !h->mem_backed || len == 0) return write();
    if (!sd_mem_write_room(len, &h->err)) return -1;
    const pl_scope_exit done([len] { sd_mem_write_done(len); });
    return write();
}

void release(vf_t* h) {
    h->magic = 0;
    for (uint32_t i = 0; i < h->nguards; ++i) close(h->guards[i]);
    os_free(h->guards);
    os_free(h->shown);
    os_free(h);
}

// The guard of one file the handle writes into: what a write takes away
// goes first. shown names it in the log (NULL: the file's own path).
int guard_file(vf_t* h, int fd, const char* shown) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        record_errno(&h->err, "vf_write_guard");
        return -1;
    }
    // A write sets ctime and mtime alike; a mode or attribute change since
    // (chmod, setcap) moves ctime alone.
    uint32_t mode = st.st_mode;
    const bool changed = st.st_ctim.tv_sec != st.st_mtim.tv_sec || st.st_ctim.tv_nsec != st.st_mtim.tv_nsec;
    if (!sd_setid_drop(&mode) && !changed) return 0;
    char real[PL_PATH_MAX] = "";
    if (!shown) shown = sd_fd_real(fd, real, sizeof real) == 0 ? real : "";
    return sd_drop_privs(fd, st, shown, &h->err) ? 0 : -1;
}

// Lists an opened handle in the session; on any failure the object is
// closed, the record released and errp filled.
vf_t* adopt(sd_ctx* ctx, vf_t* h, const char* func, pl_err_t* errp) {
    if (!h->obj) {
        release(h);
        return nullptr;
    }
    ptr_vector_t* list = h->kind == VF_KIND_DIR ? &ctx->dirs : &ctx->files;
    if (new_id(ctx, &h->id) == 0 && ctx_handle_add(ctx, list, h) == 0) return h;
    pl_err_set(errp, __FILE__, __LINE__, func, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
    ops_of(h)->close(h->obj, nullptr);
    release(h);
    return nullptr;
}

vf_t* find_in(ptr_vector_t* list, uint64_t value) {
    const auto id = static_cast<uint32_t>(value);
    if (id == 0) return nullptr;
    for (uint32_t i = 0; i < list->count; ++i) {
        auto* h = static_cast<vf_t*>(list->items[i]);
        if (h->id == id) return vf_is_invalid_handle(h) ? nullptr : h;
    }
    // A client's wrong handle: the request's own line says so (a warning,
    // summed when it repeats).
    log_verb("invalid_handle=%zx\n", static_cast<size_t>(value));
    return nullptr;
}

// Closes the object of a live handle of the kind and releases the record: 0;
// -1 for an invalid handle or another kind (nothing released, -4 in errp),
// or for a close that failed (released all the same, its failure logged and
// in errp).
int close_kind(vf_t* h, bool dir, pl_err_t* errp) {
    if (vf_is_invalid_handle(h) || (h->kind == VF_KIND_DIR) != dir || !ops_of(h)) {
        PL_ERR_SET(errp, VERR_INVALID_HANDLE, "%s", verr2str(VERR_INVALID_HANDLE));
        return -1;
    }
    const char* shown = vf_get_path(h);  // taken while the object is there
    pl_err_t err{};
    int rc = -1;
    try {
        rc = ops_of(h)->close(h->obj, &err);
    } catch (const std::exception& e) {
        // Memory ran out in the close: what the object held stays as after
        // a crash (not written again; a RAID set not marked clean is
        // resynced at its next open), and the handle goes.
        log_error("[%s] close: %s: left as after a crash\n", shown, e.what());
        const int code = dynamic_cast<const std::bad_alloc*>(&e) ? VERR_NO_MEMORY : VERR_GENERAL;
        PL_ERR_SET(&err, code, "%s", verr2str(code));
    }
    if (rc < 0) {
        if (err.eno == 0) PL_ERR_SET(&err, VERR_GENERAL, "%s", verr2str(VERR_GENERAL));
        log_error("h=0x%zx close error\n", static_cast<size_t>(h->id));
        log_error("[%s] eno=%d %s\n", shown, err.eno, pl_err_msg(&err));
        pl_err_copy(errp, &err);
    }
    release(h);
    return rc < 0 ? -1 : 0;
}

int close_listed(sd_ctx* ctx, ptr_vector_t* list, vf_t* h, char* path_buf, bool dir) {
    if (!h || ptr_vector_find(list, h) < 0) {
        PL_ERR_SET(&ctx->err, VERR_INVALID_HANDLE, "%s", verr2str(VERR_INVALID_HANDLE));
        return -1;
    }
    if (path_buf) str_safecopy(path_buf, OS_FILE_NAME_MAX, vf_get_path(h));
    sd_job_drop_handle(ctx, h);
    ctx_handle_remove(ctx, list, h);
    return close_kind(h, dir, &ctx->err);
}

// A device's open; one that runs out of memory at any depth fails with -8,
// and what it took by then (descriptors, members, children) is given back
// by the block layer, which throws nothing (caught here all the same).
bd_dev* open_device(const char* path, os_file_flag_t flags, const bd_path_check_t* check, pl_err_t* errp) {
    try {
        return bd_open3s(path, flags, nullptr, check, errp);
    } catch (const std::exception& e) {
        log_error("[%s] open: %s\n", url_safe_text(path).text, e.what());
        const int code = dynamic_cast<const std::bad_alloc*>(&e) ? VERR_NO_MEMORY : VERR_GENERAL;
        PL_ERR_SET(errp, code, "%s", verr2str(code));
        return nullptr;
    }
}

// The object of a valid handle of that kind; otherwise NULL and the thread's
// error -4 (object_of2: also recorded in the session's err).
void* object_of(vf_t* h, uint32_t kind) {
    if (!vf_is_invalid_handle(h) && h->kind == kind) return h->obj;
    verr_set_errno(VERR_INVALID_HANDLE);
    return nullptr;
}

void* object_of2(sd_ctx* ctx, vf_t* h, uint32_t kind, const char* func) {
    void* obj = object_of(h, kind);
    if (!obj) pl_err_set(&ctx->err, __FILE__, __LINE__, func, VERR_INVALID_HANDLE, "%s", verr2str(VERR_INVALID_HANDLE));
    return obj;
}

}  // namespace

int vf_init() {
    char conf[8192] = "";
    str_set_key_val_mode_escape(conf, sizeof conf, "&", KV_SET_ALWAYS, KV_ESC_URL, "mdev_static", "1");
    if (g_sd_conf.vdev_conf_file && *g_sd_conf.vdev_conf_file)
        str_set_key_val_mode_escape(conf, sizeof conf, "&", KV_SET_ALWAYS, KV_ESC_URL, "vdev_conf",
                                    g_sd_conf.vdev_conf_file);
    log_verb("conf=[%s]\n", conf);
    int expected = 0;
    if (g_block_mode.compare_exchange_strong(expected, 1)) bd_init(conf);
    return 0;
}

int vf_block_mode() { return g_block_mode.load(); }

vf_t* vf_open(sd_ctx* ctx, const char* path, os_file_flag_t flags, pl_err_t* errp) {
    const bool dev = vf_block_mode() && (flags & BDEV);
    vf_t* h = new_handle(ctx, dev ? VF_KIND_BDEV : VF_KIND_FILE, !(flags & (WO | RW)), errp);
    if (!h) return nullptr;
    if (dev) {
        sd_write_gather gather;
        // What the open left the user holding is judged once it is over:
        // the tables an image library keeps are known only then.
        mem_acct_t* acct = ctx_mem_acct(ctx);
        const uint64_t refused = mem_acct_refused();
        h->obj = open_device(path, flags, sd_bd_check(ctx), &h->err);
        if (!h->obj) sd_mem_refusal(acct, refused, &h->err);
        if (h->obj && sd_mem_past(acct, &h->err)) {
            bd_close(dev_of(h->obj));
            h->obj = nullptr;
        }
        if (!h->obj) pl_err_copy(errp, &h->err);
        h->shown = os_strdup(url_safe_text(path).text);
        if (h->obj && gather.take(&h->guards, &h->nguards) != 0) {
            PL_ERR_SET(errp, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
            bd_close(dev_of(h->obj));
            h->obj = nullptr;
        }
    } else {
        os_file_open_prepare();
        h->obj = os_file_open(path, flags);
        if (!h->obj) record_errno(errp, __func__);
    }
    arm_guard(ctx, h);
    note_backing(h);
    return adopt(ctx, h, __func__, errp);
}

vf_t* vf_open2(sd_ctx* ctx, const char* path, pl_oflag_t flags, int mode, pl_err_t* errp) {
    vf_t* h = new_handle(ctx, VF_KIND_FILE, (flags & PL_O_ACCMODE) == PL_O_RDONLY, errp);
    if (!h) return nullptr;
    // Never waits in the open: a FIFO without a writer would hold the
    // session's thread until one came (and past the client's leaving); one
    // without a reader refuses a writer at once (ENXIO). Reads and writes
    // block again afterwards unless the client asked otherwise.
    h->obj = os_file_open_posix(path, flags | PL_O_NONBLOCK, mode);
    if (!h->obj) {
        record_errno(errp, __func__);
    } else if (!(flags & PL_O_NONBLOCK)) {
        const int fd = os_file_fd(static_cast<os_file_t*>(h->obj));
        const int fl = fcntl(fd, F_GETFL);
        if (fl != -1) (void)fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    }
    arm_guard(ctx, h);
    note_backing(h);
    return adopt(ctx, h, __func__, errp);
}

vf_t* vf_wopen(sd_ctx* ctx, const char* path, uint32_t access, uint32_t share, const char*, uint32_t disposition,
               uint32_t flags_attrs, pl_err_t* errp) {
    vf_t* h = new_handle(ctx, VF_KIND_FILE, !(access & (OS_NT_GENERIC_WRITE | OS_NT_GENERIC_ALL)), errp);
    if (!h) return nullptr;
    h->obj = os_file_create(path, access, share, disposition, flags_attrs);
    if (!h->obj) record_errno(errp, __func__);
    arm_guard(ctx, h);
    note_backing(h);
    return adopt(ctx, h, __func__, errp);
}

vf_t* vf_opendir(sd_ctx* ctx, const char* path, const char* pattern, uint32_t flags, pl_err_t* errp) {
    vf_t* h = new_handle(ctx, VF_KIND_DIR, false, errp);  // no writes at all: refused as a wrong handle
    if (!h) return nullptr;
    h->obj = os_opendir_pattern(path, pattern, flags);
    if (!h->obj) record_errno(errp, __func__);
    return adopt(ctx, h, __func__, errp);
}

vf_t* vf_find(sd_ctx* ctx, uint64_t value) { return find_in(&ctx->files, value); }
vf_t* vf_find_dir(sd_ctx* ctx, uint64_t value) { return find_in(&ctx->dirs, value); }

int vf_is_invalid_handle(const vf_t* h) {
    if (!h) return 1;
    if (h->magic == VF_MAGIC) return 0;
    log_warn("invalid_handle=%zx\n", static_cast<size_t>(h->id));
    return 1;
}

int vf_close(vf_t* h) { return close_kind(h, false, nullptr); }
int vf_closedir(vf_t* h) { return close_kind(h, true, nullptr); }

int vf_close2(sd_ctx* ctx, vf_t* h, char* path_buf) { return close_listed(ctx, &ctx->files, h, path_buf, false); }
int vf_closedir2(sd_ctx* ctx, vf_t* h, char* path_buf) { return close_listed(ctx, &ctx->dirs, h, path_buf, true); }

int64_t vf_read(vf_t* h, void* buf, size_t len) { VF_CALL(h, read, buf, len); }
int64_t vf_pread(vf_t* h, void* buf, size_t len, uint64_t off) { VF_CALL(h, pread, buf, len, off); }
int64_t vf_write(vf_t* h, const void* buf, size_t len) {
    if (vf_write_guard(h) != 0) return -1;
    return write_result(h, judged_write(h, len, [&]() -> int64_t { VF_CALL(h, write, buf, len); }));
}
int64_t vf_pwrite(vf_t* h, const void* buf, size_t len, uint64_t off) {
    if (vf_write_guard(h) != 0) return -1;
    return write_result(h, judged_write(h, len, [&]() -> int64_t { VF_CALL(h, pwrite, buf, len, off); }));
}

int vf_write_guard(vf_t* h) {
    if (!h || h->magic != VF_MAGIC) return 0;
    if (h->guard_fd >= 0 && guard_file(h, h->guard_fd, vf_get_path(h)) != 0) return -1;
    for (uint32_t i = 0; i < h->nguards; ++i)
        if (guard_file(h, h->guards[i], nullptr) != 0) return -1;
    return 0;
}

int64_t vf_seek(vf_t* h, int64_t off, int mode) {
    if (!vf_is_invalid_handle(h) && h->kind == VF_KIND_BDEV && mode != 0) {
        PL_ERR_SET(&h->err, VERR_INVALID_PARAMETER, "Unsupported bd_seek mode=%d", mode);
        return -1;
    }
    VF_CALL(h, seek, off, mode);
}

int64_t vf_size(vf_t* h) { VF_CALL(h, size); }
int vf_fsync(vf_t* h) { VF_CALL(h, fsync); }
int vf_ftruncate(vf_t* h, uint64_t len) {
    if (vf_write_guard(h) != 0) return -1;
    return write_result(h, [&]() -> int { VF_CALL(h, ftruncate, len); }(), VERR_INVALID_PARAMETER);
}
int vf_flock(vf_t* h, uint32_t type, uint64_t off, uint64_t len) { VF_CALL(h, flock, type, off, len); }
int vf_finfo(vf_t* h, os_file_info_t* info) { VF_CALL(h, finfo, info); }
int vf_fstat(vf_t* h, pl_stat_t* st) { VF_CALL(h, fstat, st); }
int vf_futime(vf_t* h, const os_file_times_t* times) { VF_CALL(h, futime, times); }
int vf_set_file_fstat(vf_t* h, const os_file_stat_t* rec, uint32_t apply) { VF_CALL(h, set_fstat, rec, apply); }
int vf_set_read_timeout(vf_t* h, int ms) { VF_CALL(h, set_timeout, 1, ms); }
int vf_set_write_timeout(vf_t* h, int ms) { VF_CALL(h, set_timeout, 0, ms); }

const char* vf_get_fh_path(vf_t* h) {
    const vf_ops* ops = io_ops(h, &vf_ops::fh_path, __func__);
    return ops ? ops->fh_path(h->obj) : nullptr;
}

const char* vf_get_path(vf_t* h) {
    if (!h || h->magic != VF_MAGIC || !ops_of(h)) return "";
    if (h->shown) return h->shown;
    // The client's name as log lines show it, taken once the open is done
    // (the session's open names an OS file after the client's path).
    const char* path = ops_of(h)->path(h->obj);
    h->shown = os_strdup(url_safe_text(path ? path : "").text);
    return h->shown ? h->shown : "";
}

void vf_record_errno(pl_err_t* errp, const char* func) { record_errno(errp, func); }

int vf_vperror(vf_t* h, pl_err_t* errp) {
    if (vf_is_invalid_handle(h))
        PL_ERR_SET(errp, VERR_INVALID_HANDLE, "%s", verr2str(VERR_INVALID_HANDLE));
    else
        pl_err_copy(errp, &h->err);
    return 0;
}

os_file_t* vf_get_os_handle(vf_t* h) { return file_of(object_of(h, VF_KIND_FILE)); }
os_file_t* vf_get_os_handle2(sd_ctx* ctx, vf_t* h) { return file_of(object_of2(ctx, h, VF_KIND_FILE, __func__)); }
os_dir_t* vf_get_dir_handle(vf_t* h) { return static_cast<os_dir_t*>(object_of(h, VF_KIND_DIR)); }
os_dir_t* vf_get_dir_handle2(sd_ctx* ctx, vf_t* h) {
    return static_cast<os_dir_t*>(object_of2(ctx, h, VF_KIND_DIR, __func__));
}
