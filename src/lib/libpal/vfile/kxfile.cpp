// Buffered streams: the stream object, opening by name and by handle, the
// mode grammar, closing and flushing, the list of writable streams, the
// driver registry, the archive volume hooks and the standard streams.
#include "libpal/vfile/kxfile.h"

#include <atomic>
#include <cctype>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_array.h"
#include "libpal/basic/verr.h"
#include "libpal/os/os_fd.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_url.h"
#include "libpal/string/url_query.h"
#include "libpal/vfile/kxfile_drv.h"
#include "libpal/vfile/kxfile_imp.h"

#define LOG_TAG "pal"
#include "liblog/liblog.h"

// The three slots are filled by open_std_streams and emptied by kxfile_std_forget when their
// stream is closed, so a later call of open_std_streams makes a new stream for an empty slot.
kxfile_t* kx_stdin = nullptr;
kxfile_t* kx_stdout = nullptr;
kxfile_t* kx_stderr = nullptr;

namespace {

// The push-back area of the stream's own buffer is the header's last field.
static_assert(offsetof(kxfile_t, pushback) + KXFILE_PUSHBACK == sizeof(kxfile_t),
              "the push-back area must end the header");

// Every stream that may be written, in creation order. Streams are opened
// and closed from any thread, so the list has its own lock. Lock order: the
// list lock first, then a stream lock; nothing takes the list lock while
// holding a stream lock. The list runs through the streams themselves:
// adding or removing one allocates nothing (an allocation that fails logs),
// since the logger opens and closes its file's stream under its own lock.
std::mutex g_list_lock;
// Guarded by g_list_lock. Both are null when the list is empty; otherwise they name the oldest and
// the newest listed stream.
kxfile_t* g_write_head = nullptr;
kxfile_t* g_write_tail = nullptr;

// Archive mounts: a mount's index is its volume number. Changed only by the
// mount calls, which run at start-up.
pl_ptr_array_t* g_vfs_mount_array = nullptr;
// Null until kxfile_vfs_set_drv is called, which insists on mount and umount but not on open; this
// is why open is tested before it is called.
const kxfile_drv_t* g_vfs_drv = nullptr;

// Read when a stream is made or opened, which then keeps its own copy in drv; changing the default
// affects later streams only.
std::atomic<const kxfile_drv_t*> g_default_drv{&kxfile_drv_os_file};
std::atomic<uint32_t> g_bsize{KXFILE_DEFAULT_BSIZE};

// The driver-type registry, in its stored order, ended by type -1.
struct drv_reg_t {
    int type;
    const kxfile_drv_t* drv;
};
constexpr drv_reg_t kRegistry[] = {
    {KXFILE_TYPE_OS_FILE, &kxfile_drv_os_file}, {KXFILE_TYPE_TMP, &kxfile_drv_tmp},
    {KXFILE_TYPE_MEM, &kxfile_drv_mem},         {KXFILE_TYPE_STR, &kxfile_drv_str},
    {KXFILE_TYPE_POPEN, &kxfile_drv_popen},     {KXFILE_TYPE_FD, &kxfile_drv_fd},
    {-1, nullptr},
};

// Size of the texts of names, paths and query values.
constexpr size_t kNameMax = 4096;

// With g_list_lock held.
void list_add_locked(kxfile_t* f) {
    // The listed flag makes a second add harmless, as when kxfile_reopen goes from one writable
    // mode to another.
    if (f->listed) return;
    f->list_prev = g_write_tail;
    f->list_next = nullptr;
    if (g_write_tail) g_write_tail->list_next = f;
    else g_write_head = f;
    g_write_tail = f;
    f->listed = 1;
}

// With g_list_lock held.
void list_remove_locked(kxfile_t* f) {
    if (!f->listed) return;
    if (f->list_prev) f->list_prev->list_next = f->list_next;
    else g_write_head = f->list_next;
    if (f->list_next) f->list_next->list_prev = f->list_prev;
    else g_write_tail = f->list_prev;
    f->list_prev = f->list_next = nullptr;
    f->listed = 0;
}

// Does nothing for a stream that is not listed, so kxclose can call it for read-only streams too.
void write_list_remove(kxfile_t* f) {
    std::lock_guard<std::mutex> guard(g_list_lock);
    list_remove_locked(f);
}

// Puts f into the list, or takes it out, after its mode changed.
void write_list_update(kxfile_t* f, bool writable) {
    std::lock_guard<std::mutex> guard(g_list_lock);
    if (writable) list_add_locked(f);
    else list_remove_locked(f);
}

// True for one digit and a colon, as in "3:dir/a.txt". An empty name stops at the first test,
// before name[1] is read. Only volumes 0 to 9 can be named this way.
bool is_volume_name(const char* name) {
    return isdigit(static_cast<unsigned char>(name[0])) && name[1] == ':';
}

// Closes a handle whose stream could not be made.
void drop_handle(const kxfile_drv_t* drv, void* h, void* vfs) {
    // The handle goes before the mount because it was opened from it.
    if (drv->close) drv->close(h);
    if (vfs && drv->umount) drv->umount(vfs);
}

kxfile_t** std_slot(int index) {
    switch (index) {
    case 0: return &kx_stdin;
    case 1: return &kx_stdout;
    case 2: return &kx_stderr;
    default: return nullptr;
    }
}

// Opens the standard streams that do not exist; a new kx_stderr is made
// unbuffered unless keep_default.
void open_std_streams(bool keep_default) {
    // Each slot is tested on its own, so repeated calls keep the streams that exist. The streams
    // borrow the process's handles (owns is 0): closing one flushes it but leaves the handle open.
    if (!kx_stdin) {
        kx_stdin = kxfile_open_handle(g_pl_stdin, KXFILE_TYPE_OS_FILE, 0, "r");
        PL_ASSERT(kx_stdin!=NULL);
    }
    if (!kx_stdout) {
        kx_stdout = kxfile_open_handle(g_pl_stdout, KXFILE_TYPE_OS_FILE, 0, "w");
        PL_ASSERT(kx_stdout!=NULL);
    }
    if (!kx_stderr) {
        kx_stderr = kxfile_open_handle(g_pl_stderr, KXFILE_TYPE_OS_FILE, 0, "w");
        PL_ASSERT(kx_stderr!=NULL);
        if (!keep_default) kxfile_setvbuf(kx_stderr, nullptr, 2, 0);
    }
}

}  // namespace

// ---- the object ------------------------------------------------------------------------------

void kxfile_check(const kxfile_t* f) {
    PL_ASSERT(f!=NULL);
    PL_ASSERT(f->magic==VFILE_MAGIC);
}

KxLock::KxLock(kxfile_t* f) : f_(f) {
    // The pointer is checked before its mutex is touched. The lock is held until the KxLock leaves
    // its scope, so callers may use the functions that expect a locked stream.
    kxfile_check(f);
    mutex_lock(f->lock);
}

KxLock::~KxLock() { mutex_unlock(f_->lock); }

uint32_t kxfile_bsize() { return g_bsize.load(); }

// Makes a stream without a handle; the caller fills in handle, drv and the rest. A writable stream
// takes g_list_lock here, so no stream lock may be held by the caller. Returns null when memory or
// the mutex cannot be had.
kxfile_t* kxfile_new(uint32_t flags, uint32_t buf_size, int lbf) {
    auto* f = static_cast<kxfile_t*>(os_malloc0(sizeof(kxfile_t) + buf_size));
    if (!f) return nullptr;
    f->lock = mutex_malloc();
    if (!f->lock) {
        os_free(f);
        return nullptr;
    }
    f->magic = VFILE_MAGIC;
    f->flags = flags;
    f->drv = g_default_drv.load();
    // Header and buffer are one allocation. The buffer starts right after the header, whose last
    // field is the push-back area, so the bytes just before buf are the push-back bytes.
    f->buf = reinterpret_cast<uint8_t*>(f) + sizeof(kxfile_t);
    f->buf_size = buf_size;
    f->lbf = lbf;
    // Owning is the default; kxfile_open_handle overrides it for borrowed handles.
    f->owns_handle = 1;
    f->code_page = KXFILE_CP_UTF8;
    if (!(flags & KXFILE_F_NO_WRITE)) {
        std::lock_guard<std::mutex> guard(g_list_lock);
        list_add_locked(f);
    }
    return f;
}

// ---- drivers ----------------------------------------------------------------------------------

const kxfile_drv_t* kxfile_drv_by_type(int type) {
    for (const drv_reg_t* r = kRegistry; r->type != -1; r++)
        if (r->type == type) return r->drv;
    return nullptr;
}

const kxfile_drv_t* kxfile_drv_default() { return g_default_drv.load(); }

// Null brings back the plain file driver, so the default is never null and needs no test where it
// is loaded.
void kxfile_set_default_drv(const kxfile_drv_t* drv) { g_default_drv = drv ? drv : &kxfile_drv_os_file; }

int kxfile_drv_is_os_file() { return g_default_drv.load() == &kxfile_drv_os_file ? 1 : 0; }

int kxfile_set_rw_bsize(uint32_t bs) {
    // A small size is only warned about and still takes effect. Streams already open keep the
    // buffer they were allocated with.
    if (bs < KXFILE_DEFAULT_BSIZE) log_warn("bs=%d error: may too small", static_cast<int>(bs));
    g_bsize = bs;
    return 0;
}

// ---- opening ----------------------------------------------------------------------------------

int kxfile_mode_parse(const char* mode, int share, os_file_flag_t* os_flags, uint32_t* stream_flags) {
    // The outputs are written only on success. The first letter must be r, w or a; parsing of the
    // rest stops at the first letter that is unknown or repeated, without an error.
    if (!mode) return -1;
    os_file_flag_t of = 0;
    uint32_t sf = 0;
    switch (mode[0]) {
    case 'r':
        of = RO;
        sf = KXFILE_F_NO_WRITE;
        break;
    case 'w':
        of = WO | CREAT | TRUNC;
        sf = KXFILE_F_NO_READ;
        break;
    case 'a':
        of = WO | CREAT | APPEND;
        sf = KXFILE_F_NO_READ | KXFILE_F_APPEND;
        break;
    default: return -1;
    }
    bool seen_b = false;
    bool seen_plus = false;
    for (const char* p = mode + 1; *p; p++) {
        if (*p == 'b') {
            // This leaves the loop, so what follows is ignored: "rbb+" stays read-only, while
            // "rb+" is read and write.
            if (seen_b) break;
            seen_b = true;
            sf |= KXFILE_F_BINARY;
        } else if (*p == '+') {
            if (seen_plus) break;
            seen_plus = true;
            // Only the access part is replaced: "w+" becomes RW with CREAT and TRUNC kept, and
            // "a+" keeps APPEND. Clearing both stream flags opens both directions.
            of = (of & ~(RO | WO)) | RW;
            sf &= ~(KXFILE_F_NO_READ | KXFILE_F_NO_WRITE);
        } else if (*p == 't') {
            // A "t" changes no flag, but after a "b" it ends the parsing: "rt+" gets read and
            // write, "rbt+" does not.
            if (seen_b) break;
        } else {
            break;
        }
    }
    switch (share) {
    // The comparison is with RO exactly, so "r" and "rb" share everything, while "r+", now RW,
    // shares reading only.
    case 0: of |= of == RO ? (SHREAD | SHWRIT | SHDEL) : SHREAD; break;
    case 16: break;
    case 32: of |= SHREAD; break;
    case 48: of |= SHWRIT; break;
    case 64: of |= SHREAD | SHWRIT | SHDEL; break;
    case 128:
        if (of == RO) of |= SHREAD;
        break;
    // An unknown share value also sets the error number; a bad mode returns -1 without doing so.
    default: verr_set_errno(VERR_INVALID_PARAMETER); return -1;
    }
    *os_flags = of;
    *stream_flags = sf;
    return 0;
}

kxfile_t* kxfile_open_ex(const char* name, const char* mode, int share, const kxfile_drv_t* drv) {
    os_file_flag_t of = 0;
    uint32_t sf = 0;
    if (!name || kxfile_mode_parse(mode, share, &of, &sf) != 0) return nullptr;
    // Room for a "type" query put back into the path.
    char path[PL_URL_MAX];
    // The path gets at most kNameMax bytes of the larger buffer, which leaves room for the "type"
    // query added below.
    if (url_get_path(name, path, kNameMax) != 0) return nullptr;

    void* h = nullptr;
    void* vfs = nullptr;
    int code_page = KXFILE_CP_UTF8;
    // A driver named by the caller gets the path without its query, apart from "type", and is not
    // run through the archive lookup. The "cp" query is read on this branch only.
    if (drv) {
        char type[kNameMax];
        url_get_query_buf(name, "type", "", type, sizeof type);
        if (type[0]) {
            url_set_query_esc(path, "type", type);
            of |= ARGS;
        }
        code_page = url_get_query_int(name, "cp", KXFILE_CP_UTF8);
        h = drv->open ? drv->open(drv->user, path, of) : nullptr;
    } else {
        drv = g_default_drv.load();
        // May replace drv and set vfs when the file lies in an archive. The -1 result means "no
        // archive, open it normally" and has to be told apart from null, which is a final failure.
        h = kxfile_vfs_open(name, of, &drv, &vfs);
        if (h == reinterpret_cast<void*>(-1))
            h = drv->open ? drv->open(drv->user, drv == &kxfile_drv_os_file ? path : name, of) : nullptr;
    }
    if (!h) return nullptr;

    kxfile_t* f = kxfile_new(sf, kxfile_bsize(), -1);
    if (!f) {
        // A numbered volume's mount belongs to the mount table and must outlive this failure, so
        // it is not passed on for unmounting.
        drop_handle(drv, h, is_volume_name(name) ? nullptr : vfs);
        return nullptr;
    }
    f->handle = h;
    f->drv = drv;
    f->vfs_handle = vfs;
    f->code_page = code_page;
    // Tells kxclose to leave the mount alone, since other streams may use the same volume.
    if (is_volume_name(name)) f->flags |= KXFILE_F_VOL;
    // From here the stream holds its handle, driver and mount, so kxclose does the whole clean-up
    // instead of drop_handle.
    if (kxfile_crypt_open_query(f, name) != 0) {
        kxclose(f);
        return nullptr;
    }
    // Only text streams that can be read look for a byte order mark: "r", "r+" and "w+" do, "rb"
    // and "w" do not.
    if (!(sf & (KXFILE_F_BINARY | KXFILE_F_NO_READ))) kxfile_skip_bom(f);
    return f;
}

kxfile_t* kxfile_open(const char* name, const char* mode, int share) {
    return kxfile_open_ex(name, mode, share, nullptr);
}

kxfile_t* kxfile_open_drv(const char* name, const char* mode, const kxfile_drv_t* drv) {
    return kxfile_open_ex(name, mode, 0, drv);
}

kxfile_t* kxfile_fopen(const char* name, const char* mode) { return kxfile_open_ex(name, mode, 0, nullptr); }

// Opens straight through a registered driver: the name is handed over untouched, with no URL
// parsing, archive lookup or encryption query. For the string driver it is the text itself.
kxfile_t* kxfile_open_type(int type, const char* name, const char* mode) {
    const kxfile_drv_t* drv = kxfile_drv_by_type(type);
    if (!drv || !drv->open) return nullptr;
    os_file_flag_t of = 0;
    uint32_t sf = 0;
    if (kxfile_mode_parse(mode, 32, &of, &sf) != 0) return nullptr;
    void* h = drv->open(drv->user, name, of);
    if (!h) return nullptr;
    kxfile_t* f = kxfile_new(sf, kxfile_bsize(), -1);
    if (!f) {
        drop_handle(drv, h, nullptr);
        return nullptr;
    }
    f->handle = h;
    f->drv = drv;
    if (!(sf & (KXFILE_F_BINARY | KXFILE_F_NO_READ))) kxfile_skip_bom(f);
    return f;
}

kxfile_t* kxfile_open_str(const char* text) { return kxfile_open_type(KXFILE_TYPE_STR, text, "r"); }

kxfile_t* kxfile_open_tmp() { return kxfile_open_type(KXFILE_TYPE_TMP, "", "w+"); }

kxfile_t* kxfile_open_mem() { return kxfile_open_type(KXFILE_TYPE_MEM, "", "w+"); }

kxfile_t* kxfile_popen(const char* command, const char* mode) {
    return kxfile_open_type(KXFILE_TYPE_POPEN, command, mode);
}

// Wraps a handle that is already open; the mode must describe what it allows. When null is
// returned the handle has not been closed, whatever owns says.
kxfile_t* kxfile_open_handle(void* handle, int type, int owns, const char* mode) {
    const kxfile_drv_t* drv = kxfile_drv_by_type(type);
    if (!drv) return nullptr;
    os_file_flag_t of = 0;
    uint32_t sf = 0;
    if (kxfile_mode_parse(mode, 32, &of, &sf) != 0) return nullptr;
    kxfile_t* f = kxfile_new(sf, kxfile_bsize(), -1);
    if (!f) return nullptr;
    f->handle = handle;
    f->drv = drv;
    f->owns_handle = owns ? 1 : 0;
    // Looking for a byte order mark means reading, which on standard input could wait for typing
    // before the program has asked for any.
    if (!(sf & (KXFILE_F_BINARY | KXFILE_F_NO_READ)) && handle != g_pl_stdin) kxfile_skip_bom(f);
    return f;
}

kxfile_t* kxfile_fdopen(int fd, const char* mode) {
    if (fd < 0) return nullptr;
    return kxfile_open_handle(kxfile_fd_to_handle(fd), KXFILE_TYPE_FD, 1, mode);
}

kxfile_t* kxfile_open_fdno(int index, const char* mode) {
    void* h = pl_fd_get(index);
    if (!h) {
        verr_set_errno(VERR_INVALID_HANDLE);
        return nullptr;
    }
    // The numbered table owns its handles: the stream only borrows this one.
    return kxfile_open_handle(h, KXFILE_TYPE_OS_FILE, 0, mode);
}

// Gives f a new file while its address stays valid for all holders. A new stream g is opened, the
// two trade handles, and g is closed with the old one. On failure, or with a null name, f is
// closed and null returned, so f must not be used after that.
kxfile_t* kxfile_reopen(const char* name, const char* mode, kxfile_t* f) {
    {
        KxLock lock(f);
        // Flushed before the new open, which may truncate or read the very file f was writing.
        kxflush_unlock(f, 1);
    }
    if (!name) {
        kxclose(f);
        return nullptr;
    }
    // Opened without f's lock held: making a stream takes the list lock.
    kxfile_t* g = kxfile_open_ex(name, mode, 0, nullptr);
    if (!g) {
        kxclose(f);
        return nullptr;
    }
    bool writable = false;
    {
        KxLock lock(f);
        // Flushed again because the lock was free during the open, and another thread may have
        // written to f meanwhile.
        kxflush_unlock(f, 1);
        // A driver may return the handle f already has. Clearing g's copy makes kxclose skip it,
        // so the handle f goes on using stays open.
        if (f->handle == g->handle)
            g->handle = nullptr;
        else
            std::swap(f->handle, g->handle);
        // The old mount travels with the old handle, so closing g unmounts it after the handle is
        // closed.
        std::swap(f->vfs_handle, g->vfs_handle);
        std::swap(f->vfs_extra, g->vfs_extra);
        // g leaves with f's old handle and what closing it needs.
        std::swap(f->flags, g->flags);
        std::swap(f->drv, g->drv);
        // A borrowed handle, such as that of kx_stdout, stays open when g is closed.
        g->owns_handle = f->owns_handle;
        // Read under the stream lock but used after it is released, since the list lock must not
        // be taken while a stream lock is held.
        writable = !(f->flags & KXFILE_F_NO_WRITE);
    }
    // The list of writable streams follows f's new mode.
    write_list_update(f, writable);
    kxclose(g);
    return f;
}

// ---- closing and flushing -----------------------------------------------------------------------

int kxclose(kxfile_t* f) {
    kxfile_check(f);
    // Out of the list first, before the stream lock (lock order).
    write_list_remove(f);
    int rc = 0;
    mutex_lock(f->lock);
    // The handle is null for the spare stream of kxfile_reopen when both had the same one; then
    // there is nothing to flush or close.
    if (f->handle) {
        // Buffered output reaches the handle even when the handle stays open.
        if (kxflush_unlock(f, 1) != 0) {
            log_debug("kxflush_unlock fail");
            rc = -1;
        }
        // Runs even after a failed flush, so the handle is released either way; each failure turns
        // the result into -1.
        if (f->owns_handle && f->drv->close && f->drv->close(f->handle) < 0) {
            log_debug("close fail");
            rc = -1;
        }
    }
    // A mount made for this one stream ends with it, after the handle opened from it is closed. A
    // numbered volume stays mounted.
    if (f->vfs_handle && !(f->flags & KXFILE_F_VOL)) {
        if (f->drv->umount) f->drv->umount(f->vfs_handle);
        f->vfs_handle = nullptr;
    }
    mutex_unlock(f->lock);
    kxfile_crypt_close(f);
    // Empties the kx_stdin, kx_stdout or kx_stderr slot that points here before the memory is
    // freed.
    kxfile_std_forget(f);
    mutex_free(f->lock);
    f->lock = nullptr;
    f->magic = 0;
    os_free(f);
    return rc;
}

int kxfile_close(kxfile_t* f) { return kxclose(f); }

int kxfile_flush(kxfile_t* f) {
    if (!f) {
        std::lock_guard<std::mutex> guard(g_list_lock);
        // The list lock is held for the whole walk. As kxclose must take it to unlist a stream
        // before freeing it, no stream seen here can vanish. Failures of single streams are not
        // reported: the result is 0.
        for (kxfile_t* s = g_write_head; s; s = s->list_next) {
            KxLock lock(s);
            kxflush_unlock(s, 1);
        }
        return 0;
    }
    KxLock lock(f);
    return kxflush_unlock(f, 1);
}

// ---- layer start and end, standard streams ----------------------------------------------------------

int kxfile_init() {
    // The array may exist already, because kxfile_vfs_mount makes it on demand.
    if (!g_vfs_mount_array) g_vfs_mount_array = pl_ptr_array_new(8);
    PL_ASSERT(g_vfs_mount_array!=NULL);
    open_std_streams(false);
    return 0;
}

int kxfile_exit() {
    // Flushes the streams that are still open and will not be closed here.
    kxfile_flush(nullptr);
    // The loop runs over copies of the three pointers, so kxclose may clear the globals as it
    // goes.
    for (kxfile_t* f : {kx_stdin, kx_stdout, kx_stderr})
        if (f) kxclose(f);
    {
        // Streams still open leave the list; their own close finds them
        // out of it.
        std::lock_guard<std::mutex> guard(g_list_lock);
        while (g_write_head) list_remove_locked(g_write_head);
    }
    pl_ptr_array_free(g_vfs_mount_array);
    g_vfs_mount_array = nullptr;
    return 0;
}

void kxfile_init_std_env() {
    // Makes the missing streams but leaves a new kx_stderr with default buffering. All three exist
    // afterwards, which the loop below relies on.
    open_std_streams(true);
    for (kxfile_t* f : {kx_stdin, kx_stdout, kx_stderr}) {
        KxLock lock(f);
        f->flags &= ~(KXFILE_F_EOF | KXFILE_F_ERR);
    }
    // Held to the end of the function, as kxfile_seek_unlocked leaves locking to its caller.
    KxLock lock(kx_stdin);
    kxfile_seek_unlocked(kx_stdin, 0, 0);
}

// Replaces the handle only: driver, mode and ownership stay, so the new handle must suit the
// stream's driver. An index outside 0 to 2 gives -1; a slot without a stream gives 0 and changes
// nothing.
int kxfile_std_set_handle(int index, void* handle) {
    kxfile_t** slot = std_slot(index);
    if (!slot) return -1;
    if (kxfile_t* f = *slot) {
        KxLock lock(f);
        f->handle = handle;
    }
    return 0;
}

int kxfile_set_std_handle(int index, void* handle) { return kxfile_std_set_handle(index, handle); }

void kxfile_std_forget(const kxfile_t* f) {
    for (int i = 0; i < 3; i++) {
        kxfile_t** slot = std_slot(i);
        if (*slot == f) *slot = nullptr;
    }
}

// ---- archive volumes --------------------------------------------------------------------------------

void kxfile_vfs_set_drv(const kxfile_drv_t* drv) {
    // These checks let the archive code call mount and umount without testing them.
    PL_ASSERT(drv != NULL);
    PL_ASSERT(drv->mount != NULL);
    PL_ASSERT(drv->umount != NULL);
    g_vfs_drv = drv;
}

// Has three results: a handle, null for a failure that must not be retried, or -1 when the name is
// not in an archive. drv and vfs_handle are changed only when an archive file was opened.
void* kxfile_vfs_open(const char* name, os_file_flag_t flags, const kxfile_drv_t** drv, void** vfs_handle) {
    void* const kNoArchive = reinterpret_cast<void*>(-1);
    if (is_volume_name(name)) {
        // For "3:dir/a.txt" the index is 3, which needs at least four entries in the table, and
        // the driver is asked for "dir/a.txt".
        const int idx = name[0] - '0';
        const int count = g_vfs_mount_array ? static_cast<int>(g_vfs_mount_array->count) : 0;
        if (idx >= count) {
            log_error("vol_idx=%d > max_vol_count=%d", idx, count);
            return nullptr;
        }
        void* mount = g_vfs_mount_array->data[idx];
        // An entry is null after kxfile_vfs_umount_all, so opening on that volume fails here.
        if (!mount || !g_vfs_drv || !g_vfs_drv->open) return nullptr;
        void* h = g_vfs_drv->open(mount, name + 2, flags);
        if (!h) return nullptr;
        *drv = g_vfs_drv;
        *vfs_handle = mount;
        return h;
    }
    // Other kinds of URL go whole to the driver passed in and are not searched for archive names.
    if (url_get_proto_class(name) != URL_CLASS_FILE) {
        const kxfile_drv_t* d = *drv;
        return d->open ? d->open(d->user, name, flags) : nullptr;
    }
    if (!g_vfs_drv) return kNoArchive;

    char text[kNameMax];
    str_safecopy_trunc(text, sizeof text, name);
    // The search runs on a lower-case copy of equal length, so a position found in it also fits
    // text, whose original case is what gets mounted.
    char lower[kNameMax];
    for (size_t i = 0;; i++) {
        lower[i] = static_cast<char>(tolower(static_cast<unsigned char>(text[i])));
        if (!text[i]) break;
    }
    size_t cut = 0;
    for (const char* ext : {".zip", ".7z"}) {
        const char* p = strstr(lower, ext);
        const size_t n = strlen(ext);
        // The extension must be followed by a separator: "a.zip/x" is a file inside the archive,
        // while "a.zip" alone is opened as an ordinary file.
        if (p && (p[n] == '/' || p[n] == '\\')) {
            // For "d/A.ZIP/x.txt" the extension is found at 3, so cut is 3 + 4 = 7: text becomes
            // "d/A.ZIP" and rest is "x.txt".
            cut = static_cast<size_t>(p - lower) + n;
            break;
        }
    }
    // Zero can mean "none found" because a match is at least as long as its extension.
    if (!cut) return kNoArchive;
    text[cut] = '\0';
    const char* rest = text + cut + 1;
    pl_err_t err = {};
    // Each open of this kind makes its own mount, which is handed to the stream and released by
    // kxclose.
    void* mount = g_vfs_drv->mount(text, &err);
    if (!mount) return nullptr;
    void* h = g_vfs_drv->open ? g_vfs_drv->open(mount, rest, flags) : nullptr;
    if (!h) {
        // No stream will take over the mount, so it is released here.
        g_vfs_drv->umount(mount);
        return nullptr;
    }
    *drv = g_vfs_drv;
    *vfs_handle = mount;
    return h;
}

int kxfile_vfs_mount(const char* path, char* index_out) {
    if (!g_vfs_drv) return -1;
    pl_err_t err = {};
    void* mount = g_vfs_drv->mount(path, &err);
    if (!mount) {
        log_error("mount [%s] error: %s", path, pl_err_msg(&err));
        return -1;
    }
    // Made on demand, so that volumes can be mounted before kxfile_init has run.
    if (!g_vfs_mount_array) g_vfs_mount_array = pl_ptr_array_new(8);
    if (!g_vfs_mount_array || pl_ptr_array_push(g_vfs_mount_array, mount) != 0) {
        g_vfs_drv->umount(mount);
        return -1;
    }
    // The new entry is the last one, so its index is count - 1: the first mount writes "0" and its
    // files are then opened as "0:name".
    str_sprintf_s(index_out, kNameMax, "%d", static_cast<int>(g_vfs_mount_array->count - 1));
    return 0;
}

int kxfile_vfs_umount(const char* index_text) {
    if (!index_text || !g_vfs_mount_array) return -1;
    char* end = nullptr;
    const long idx = strtol(index_text, &end, 10);
    // Rejects text that does not start with a number and indexes outside the table; characters
    // after the number are ignored, so "2x" means 2.
    if (end == index_text || idx < 0 || idx >= static_cast<long>(g_vfs_mount_array->count)) return -1;
    void* mount = g_vfs_mount_array->data[idx];
    if (mount && g_vfs_drv) g_vfs_drv->umount(mount);
    pl_ptr_array_erase(g_vfs_mount_array, static_cast<uint32_t>(idx));
    return 0;
}

void kxfile_vfs_umount_all() {
    if (!g_vfs_mount_array) return;
    for (uint32_t i = 0; i < g_vfs_mount_array->count; i++) {
        void* mount = g_vfs_mount_array->data[i];
        if (mount && g_vfs_drv) g_vfs_drv->umount(mount);
        // The entry is cleared but stays in the table, so count does not fall: a second call skips
        // it, and the next mount gets a new number after the old ones.
        g_vfs_mount_array->data[i] = nullptr;
    }
}
