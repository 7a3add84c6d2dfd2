// Puts local files, file attributes and device names behind one handle record and forwards
// operations to the function table chosen when it was opened. The openers prepare the name, let
// os_file_get_ops pick a table, and keep that table's handle together with a copy of the name; a
// name list marked "X" goes to the registered attribute table instead. The record also carries the
// end reached in sparse mode and a delete-on-close flag, both of which take effect in
// os_file_close, which then frees it. The matchers and the attribute table are process-wide and
// have no lock, so register them before other threads open files.
#define LOG_TAG "pal"
#include "libpal/os/os_file.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "liblog/liblog.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/verr.h"
#include "libpal/os/posix/os_dev_info.h"
#include "libpal/os/posix/os_file_posix.h"
#include "libpal/os/posix/os_verr.h"
#include "libpal/os/posix/os_xattr.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_vector.h"

namespace {

constexpr int kMatcherSlots = 4;
os_vdev_match_t g_matchers[kMatcherSlots];
const os_file_ops_t* g_xattr_ops = nullptr;

// Releases a handle record that never got an open handle, keeping errno.
void release_record(os_file_t* ctx) {
    const int saved = errno;
    os_free(ctx->name);
    os_free(ctx);
    errno = saved;
}

// Judged by the table registered now: a handle opened under an earlier attribute table no longer
// counts once another one is registered.
bool is_attr_handle(const os_file_t* ctx) { return g_xattr_ops && ctx->ops == g_xattr_ops; }

// What a delete-on-close handle has open (device, inode), taken before the
// close; false for a handle without a descriptor of its own.
bool opened_object(os_file_t* ctx, struct stat* st) {
    // Only the local table is known here to keep a descriptor in the handle; for other tables
    // os_file_fd would yield a meaningless number.
    if (ctx->ops != &g_os_local_file_ops) return false;
    const int fd = os_file_fd(ctx);
    return fd >= 0 && fstat(fd, st) == 0;
}

// Removes what a delete-on-close handle names: the attribute of an attribute
// handle (never its file), else the name, while it still names the object
// that was open (a name that now names something else is kept).
void remove_on_close(const os_file_t* ctx, const struct stat* opened) {
    if (!ctx->name) return;
    if (is_attr_handle(ctx)) {
        // The record of an attribute handle keeps the whole list as its name, so it can be split
        // again here: file, "X", attribute.
        const char* items[OS_FILE_NAME_ITEMS] = {};
        const int n = os_file_name_items(ctx->name, items, nullptr);
        // Our own table reaches the entry through the descriptor it holds;
        // another registered table by the list's path.
        const char* attr = n >= 3 ? items[2] : "";
        if (n >= 2 && ctx->ops == &g_os_xattr_file_ops)
            os_xattr_file_remove(ctx->handle, attr);
        else if (n >= 2)
            lremovexattr(items[0], attr);
        return;
    }
    // With an origin set, the base name is looked up in the directory held open, so a renamed
    // parent directory does not lead the removal astray.
    const int at = ctx->origin_dir >= 0 ? ctx->origin_dir : AT_FDCWD;
    const char* name = ctx->origin_dir >= 0 ? ctx->origin_base : ctx->name;
    struct stat now;
    // The name is examined without following links. If it has become a symbolic link to the opened
    // file, the link's own inode differs and it is kept. Without a known object nothing is removed
    // either.
    if (!opened || fstatat(at, name, &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != opened->st_dev ||
        now.st_ino != opened->st_ino) {
        log_warn("delete on close: [%s] no longer names the file that was open; kept\n", ctx->name);
        return;
    }
    // unlinkat refuses a directory unless it is given AT_REMOVEDIR.
    if (unlinkat(at, name, S_ISDIR(now.st_mode) ? AT_REMOVEDIR : 0) != 0)
        log2_at(LOG_ERR | LOG_ERRNO, "delete on close [%s] error: ", ctx->name);
}

// Sparse mode: the end reached by a write that ended at end.
void sparse_note_end(os_file_t* ctx, int64_t end) {
    // The end only grows: at 100, a write ending at 60 changes nothing and one ending at 150 moves
    // it to 150.
    if (ctx->sparse_mode && end > static_cast<int64_t>(ctx->sparse_end))
        ctx->sparse_end = static_cast<uint64_t>(end);
}

// Sparse mode: after a write through the descriptor's position.
void sparse_note_position(os_file_t* ctx) {
    // A table without an offset function cannot tell where the write ended, so the recorded end
    // stays as it was.
    if (!ctx->ops->offset) return;
    sparse_note_end(ctx, ctx->ops->offset(ctx->handle));
}

// Finishes an open: the record gets a copy of the name (len bytes).
os_file_t* finish_open(os_file_t* ctx, const char* name, size_t len) {
    ctx->name = static_cast<char*>(os_memdup(name, len));
    if (ctx->name) return ctx;
    // Here a handle is already open, so release_record is not enough: the table has to close it.
    // The record is gone when this returns NULL, and callers must not touch it again.
    if (ctx->ops->exit) ctx->ops->exit(ctx->handle);
    os_free(ctx);
    errno = ENOMEM;
    return nullptr;
}

// The name as the tables take it (os_file_name_prepare) into out; false
// with errno ENOMEM when memory ran out on the way (nothing is opened).
bool prepare_name(const char* name, int no_fmt, char* out) {
    // path_strip_file_scheme builds a std::string, which can throw; the exception is turned into
    // an error code so that it does not leave the open functions.
    try {
        os_file_name_prepare(name, no_fmt, out);
        return true;
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return false;
    }
}

os_file_t* new_record() {
    auto* ctx = static_cast<os_file_t*>(os_malloc0(sizeof(os_file_t)));
    if (!ctx) {
        errno = ENOMEM;
        return nullptr;
    }
    // The record is zeroed, but 0 is a valid descriptor: without the -1, os_file_close would close
    // descriptor 0.
    ctx->origin_dir = -1;
    return ctx;
}

// Takes over ctx: it is released on each failure here, so the caller only passes NULL on. len
// covers the complete list with its separators, because remove_on_close splits the stored name
// again.
os_file_t* open_attr(os_file_t* ctx, const char* list, const char* const* items, int n, size_t len,
                     os_file_flag_t flags) {
    if (!g_xattr_ops || !g_xattr_ops->open_attr) {
        release_record(ctx);
        verr_set_errno(VERR_NOT_SUPPORTED);
        return nullptr;
    }
    ctx->ops = g_xattr_ops;
    // The third item is optional; without it the attribute name is passed as an empty text.
    ctx->handle = g_xattr_ops->open_attr(items[0], "X", n >= 3 ? items[2] : "", flags);
    if (!ctx->handle) {
        release_record(ctx);
        return nullptr;
    }
    return finish_open(ctx, list, len);
}

}  // namespace

// ---- names and tables -------------------------------------------------------------------------

int os_file_register_vdev(const os_vdev_match_t* m) {
    if (!m) return -1;
    // Slots fill from the front and are not cleared here, which lets os_file_get_ops stop at the
    // first empty one. Earlier registrations are asked first, and a fifth is refused with -1.
    for (auto& slot : g_matchers) {
        if (slot.match) continue;
        slot = *m;
        return 0;
    }
    return -1;
}

const os_file_ops_t* os_file_register_xattr_ops(const os_file_ops_t* ops) {
    // The previous table is returned so that a caller can put it back later.
    const os_file_ops_t* previous = g_xattr_ops;
    g_xattr_ops = ops;
    return previous;
}

int os_file_is_attr(const os_file_t* ctx) { return ctx && is_attr_handle(ctx) ? 1 : 0; }

const os_file_ops_t* os_file_get_ops(const char* name) {
    if (!name) return &g_os_local_file_ops;
    // Registered matchers come first and can therefore claim a "/dev/" name ahead of the built-in
    // tables.
    for (const auto& slot : g_matchers) {
        if (!slot.match) break;
        if (const os_file_ops_t* ops = slot.match(name)) return ops;
    }
    // The prefix matches in any letter case and with either slash, but the rest must match
    // exactly: for a built-in table named "pmem", "/DEV/pmem" finds it, while "/dev/PMEM" goes to
    // the local table.
    if (strncasecmp(name, "/dev/", 5) == 0 || strncasecmp(name, "\\dev\\", 5) == 0) {
        for (os_file_ops_t* const* t = g_os_builtin_file_ops; *t; ++t) {
            if (strcmp(name + 5, (*t)->name) == 0) return *t;
        }
    }
    return &g_os_local_file_ops;
}

char* path_strip_file_scheme(const char* name, char* out, size_t size) {
    if (!out || size == 0) return out;
    if (!name) {
        out[0] = '\0';
        return out;
    }
    std::string work(name);
    std::replace(work.begin(), work.end(), '/', '\\');
    const char* p = work.c_str();
    if (strncmp(p, "file:\\\\", 7) == 0) {
        p += 7;
        if (strncmp(p, "\\?\\", 3) == 0) p += 3;
    }
    str_safecopy_trunc(out, size, p);
    // Applies to names without the scheme too, so "a\b" becomes "a/b". A caller that needs a
    // backslash kept has to use OS_FILE_MODE_EXACT.
    for (char* c = out; *c; ++c) {
        if (*c == '\\') *c = '/';
    }
    return out;
}

char* os_file_name_prepare(const char* name, int no_fmt, char* out) {
    if (!out) return out;
    out[0] = '\0';
    if (!name) return out;
    // Compared before normalizing, which could change the leading backslashes.
    if (strcmp(name, "\\\\.\\PhysicalMemory") == 0) {
        str_safecopy(out, OS_FILE_NAME_MAX, "/dev/pmem");
        return out;
    }
    char work[OS_FILE_NAME_MAX];
    str_safecopy(work, sizeof work, name);
    // no_fmt skips only the normalizing; the scheme is still removed and backslashes are still
    // turned around.
    if (!no_fmt) path_normalize(work);
    return path_strip_file_scheme(work, out, OS_FILE_NAME_MAX);
}

int os_file_name_items(const char* list, const char* items[OS_FILE_NAME_ITEMS], size_t* size) {
    return str_split_zz(list, items, OS_FILE_NAME_ITEMS, size);
}

// A single item is a plain name (0); the second item "S", "A" or "X" gives 1, 2 or 3. os_file_open
// accepts only the plain form and "X".
int os_file_name_kind(const char* list) {
    if (!list) return -1;
    const char* items[OS_FILE_NAME_ITEMS] = {};
    const int n = os_file_name_items(list, items, nullptr);
    if (n == 1) return 0;
    if (n < 2) return -1;
    if (strcmp(items[1], "S") == 0) return 1;
    if (strcmp(items[1], "A") == 0) return 2;
    if (strcmp(items[1], "X") == 0) return 3;
    return -1;
}

// ---- opening -------------------------------------------------------------------------------------

os_file_t* os_file_open(const char* name, os_file_flag_t flags) {
    if (!name) {
        errno = EINVAL;
        return nullptr;
    }
    os_file_t* ctx = new_record();
    if (!ctx) return nullptr;

    // With this flag the name is a list of zero-terminated items, so its length comes from the
    // split and not from strlen.
    if (flags & NAME_ZZ_END) {
        const char* items[OS_FILE_NAME_ITEMS] = {};
        size_t len = 0;
        const int n = os_file_name_items(name, items, &len);
        if (n <= 0) {
            release_record(ctx);
            verr_set_errno(VERR_INVALID_PARAMETER);
            return nullptr;
        }
        // A list of one item is an ordinary name and falls through to the plain opening below.
        if (n > 1) {
            if (strcmp(items[1], "X") != 0) {
                release_record(ctx);
                verr_set_errno(VERR_NOT_SUPPORTED);
                return nullptr;
            }
            ctx = open_attr(ctx, name, items, n, len, flags);
            if (!ctx) return nullptr;
        }
    }

    // Still empty unless the attribute branch has opened something; this is what separates the two
    // ways.
    if (!ctx->handle) {
        char prepared[OS_FILE_NAME_MAX];
        if (!prepare_name(name, (flags & NAME_NO_FMT) ? 1 : 0, prepared)) {
            release_record(ctx);
            return nullptr;
        }
        ctx->ops = os_file_get_ops(prepared);
        if (!ctx->ops->init) {
            pl_chk_assert_log(__FILE__, __LINE__, __func__, "ctx->ops->init");
            release_record(ctx);
            verr_set_errno(VERR_NOT_SUPPORTED);
            return nullptr;
        }
        ctx->handle = ctx->ops->init(prepared, flags);
        if (!ctx->handle) {
            release_record(ctx);
            return nullptr;
        }
        ctx = finish_open(ctx, prepared, strlen(prepared) + 1);
        if (!ctx) return nullptr;
    }

    // Sparse mode needs write access and a file that already is sparse. The end starts at the
    // current size, so closing without a write leaves the length alone.
    if ((flags & SPARSE_W) && (flags & (WO | RW)) && os_file_is_sparse(ctx)) {
        const int64_t size = os_file_size(ctx);
        if (size < 0) {
            // Closing may overwrite the errno of the failed size query, which is the one to
            // report.
            const int saved = errno;
            os_file_close(ctx);
            errno = saved;
            return nullptr;
        }
        ctx->sparse_end = static_cast<uint64_t>(size);
        ctx->sparse_mode = 1;
    }
    return ctx;
}

os_file_t* os_file_open2s(const char* name, os_file_flag_t flags, pl_err_t* errp) {
    os_file_t* ctx = os_file_open(name, flags);
    if (!ctx && errp) {
        // Saved first, because producing the text may change errno, and the caller should find it
        // in both places.
        const int eno = errno;
        char text[256];
        os_errno_cstr(eno, text, sizeof text);
        PL_ERR_SET(errp, os_verr_get(eno), "%s", text);
        errno = eno;
    }
    return ctx;
}

os_file_t* os_file_create(const char* name, uint32_t access, uint32_t share, uint32_t disposition,
                          uint32_t attributes) {
    char prepared[OS_FILE_NAME_MAX];
    if (!prepare_name(name, 0, prepared)) return nullptr;
    os_file_t* ctx = new_record();
    if (!ctx) return nullptr;
    ctx->ops = os_file_get_ops(prepared);
    // A table without its own create function is opened through init, with the access and
    // disposition translated. When neither exists, the handle stays NULL from the zeroed record
    // and the common failure path below runs.
    if (ctx->ops->create) {
        ctx->handle = ctx->ops->create(prepared, access, share, disposition, attributes);
    } else if (ctx->ops->init) {
        ctx->handle = ctx->ops->init(prepared, os_nt_flag2pf(access, disposition));
    } else {
        verr_set_errno(VERR_NOT_SUPPORTED);
    }
    if (!ctx->handle) {
        release_record(ctx);
        return nullptr;
    }
    return finish_open(ctx, prepared, strlen(prepared) + 1);
}

os_file_t* os_file_open_posix(const char* name, pl_oflag_t flags, int mode) {
    char prepared[OS_FILE_NAME_MAX];
    // The exact form copies the name byte for byte, without normalizing, scheme removal or slash
    // changes. A missing or overlong name goes on as an empty one.
    if (!(mode & OS_FILE_MODE_EXACT)) {
        if (!prepare_name(name, (mode & OS_FILE_MODE_NO_FMT) ? 1 : 0, prepared)) return nullptr;
    } else if (!name || str_safecopy(prepared, sizeof prepared, name) != 0) {
        prepared[0] = '\0';
    }
    os_file_t* ctx = new_record();
    if (!ctx) return nullptr;
    ctx->ops = os_file_get_ops(prepared);
    if (ctx->ops->open) {
        // The two OS_FILE_MODE bits are meant for this function only and are removed before the
        // table sees the permission bits.
        ctx->handle = ctx->ops->open(prepared, os_pl_oflag2oflag(flags), mode & ~(OS_FILE_MODE_NO_FMT | OS_FILE_MODE_EXACT));
    } else if (ctx->ops->init) {
        ctx->handle = ctx->ops->init(prepared, os_pl_oflag2pf(flags));
    } else {
        verr_set_errno(VERR_NOT_SUPPORTED);
    }
    if (!ctx->handle) {
        release_record(ctx);
        return nullptr;
    }
    return finish_open(ctx, prepared, strlen(prepared) + 1);
}

// ---- dispatch ---------------------------------------------------------------------------------------

// An empty slot is a failed check naming the slot.
#define FILE_SLOT(ctx, slot, ret)          \
    do {                                   \
        PL_CHK_ASSERT(ctx, ret);           \
        PL_CHK_ASSERT(ctx->ops->slot, ret); \
    } while (0)

int64_t os_file_read(os_file_t* ctx, void* buf, size_t len) {
    FILE_SLOT(ctx, read, -1);
    return ctx->ops->read(ctx->handle, buf, len);
}

int64_t os_file_write(os_file_t* ctx, const void* buf, size_t len) {
    FILE_SLOT(ctx, writ, -1);
    // A plain write does not go through os_file_sparse_pwrit and so makes no holes; it is logged,
    // carried out, and its end still recorded.
    if (ctx->sparse_mode) log_error("sparse_mode, maybe bug!");
    const int64_t n = ctx->ops->writ(ctx->handle, buf, len);
    if (n > 0 && ctx->sparse_mode) sparse_note_position(ctx);
    return n;
}

int64_t os_file_pread(os_file_t* ctx, void* buf, size_t len, uint64_t off) {
    FILE_SLOT(ctx, pread, -1);
    return ctx->ops->pread(ctx->handle, buf, len, off);
}

int64_t os_file_pwrit(os_file_t* ctx, const void* buf, size_t len, uint64_t off) {
    FILE_SLOT(ctx, pwrit, -1);
    if (!ctx->sparse_mode) return ctx->ops->pwrit(ctx->handle, buf, len, off);
    // The end is computed from the offset in sparse mode, so an offset of all ones, which is -1
    // when signed, cannot be used.
    if (off == UINT64_MAX) {
        log_error("sparse off=-1 not support!");
        return -1;
    }
    const int64_t n = os_file_sparse_pwrit(ctx, ctx->ops->pwrit, ctx->handle, buf, len, off);
    if (n < 0) return -1;
    // The recorded end includes a tail that was left as a hole, which the file's own size does not
    // show yet; os_file_close makes up the difference.
    sparse_note_end(ctx, static_cast<int64_t>(off) + n);
    return n;
}

// Repeats short writes: if 4 of 10 bytes go out, the next call writes the remaining 6 at off + 4.
// On -1 some bytes may already be in the file. A len of 0 returns 0 without a write.
int64_t os_file_pwrit_full(os_file_t* ctx, const void* buf, size_t len, uint64_t off) {
    const auto* p = static_cast<const uint8_t*>(buf);
    for (size_t done = 0; done < len;) {
        const int64_t n = os_file_pwrit(ctx, p + done, len - done, off + done);
        if (n < 0) return -1;
        // A write that moves nothing would keep the loop running for good, so it counts as an
        // error.
        if (n == 0) {
            errno = EIO;
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<int64_t>(len);
}

int64_t os_file_readv(os_file_t* ctx, const os_iovec_t* list, int count) {
    FILE_SLOT(ctx, readv, -1);
    return ctx->ops->readv(ctx->handle, list, count);
}

int64_t os_file_writv(os_file_t* ctx, const os_iovec_t* list, int count) {
    FILE_SLOT(ctx, writv, -1);
    if (ctx->sparse_mode) log_error("sparse_mode, maybe bug!");
    const int64_t n = ctx->ops->writv(ctx->handle, list, count);
    if (n > 0 && ctx->sparse_mode) sparse_note_position(ctx);
    return n;
}

int64_t os_file_preadv(os_file_t* ctx, const os_iovec_t* list, int count, uint64_t off) {
    FILE_SLOT(ctx, preadv, -1);
    return ctx->ops->preadv(ctx->handle, list, count, off);
}

int64_t os_file_pwritv(os_file_t* ctx, const os_iovec_t* list, int count, uint64_t off) {
    FILE_SLOT(ctx, pwritv, -1);
    if (ctx->sparse_mode) log_error("sparse_mode, maybe bug!");
    const int64_t n = ctx->ops->pwritv(ctx->handle, list, count, off);
    // No test of sparse_mode is needed here, since sparse_note_end makes it.
    if (n > 0) sparse_note_end(ctx, static_cast<int64_t>(off) + n);
    return n;
}

// Nonzero means success in the sync, truncate, control and close functions, so a failed slot check
// returns 0 here rather than -1.
int os_file_fsync(os_file_t* ctx) {
    FILE_SLOT(ctx, sync, 0);
    return ctx->ops->sync(ctx->handle);
}

int os_file_ftruncate(os_file_t* ctx, uint64_t len) {
    FILE_SLOT(ctx, truncate, 0);
    const int r = ctx->ops->truncate(ctx->handle, len);
    // Set even when the file shrinks; otherwise os_file_close would stretch it back to the old
    // end.
    if (r && ctx->sparse_mode) ctx->sparse_end = len;
    return r;
}

int64_t os_file_seek(os_file_t* ctx, int64_t off, int whence) {
    FILE_SLOT(ctx, seek, -1);
    return ctx->ops->seek(ctx->handle, off, whence);
}

int64_t os_file_offset(os_file_t* ctx) {
    FILE_SLOT(ctx, offset, -1);
    return ctx->ops->offset(ctx->handle);
}

int64_t os_file_size(os_file_t* ctx) {
    FILE_SLOT(ctx, size, -1);
    return ctx->ops->size(ctx->handle);
}

int os_file_ioctl(os_file_t* ctx, int code, void* rec, size_t size) {
    if (!ctx) return 0;
    PL_CHK_ASSERT(ctx->ops->ioctl, 0);
    const int r = ctx->ops->ioctl(ctx->handle, code, rec, size);
    // The model text of a local device node.
    if (code == OS_FILE_GET_INFO && r && ctx->ops == &g_os_local_file_ops && rec &&
        size >= sizeof(os_file_info_t)) {
        auto* info = static_cast<os_file_info_t*>(rec);
        if (info->type == OS_FILE_TYPE_BLK || info->type == OS_FILE_TYPE_CHR) {
            // The query itself has succeeded, so a failed model lookup must not disturb errno. The
            // text is emptied first, so it does not keep old bytes.
            const int saved = errno;
            info->model[0] = '\0';
            os_dev_get_model(os_file_fd(ctx), info->model, sizeof info->model, ctx->name);
            errno = saved;
        }
    }
    return r;
}

int os_file_close(os_file_t* ctx) {
    if (!ctx) return 0;
    PL_CHK_ASSERT(ctx->ops->exit, 0);
    if (ctx->sparse_mode) {
        // Extend the file over trailing holes; never cut what is there.
        const int64_t size = ctx->ops->size ? ctx->ops->size(ctx->handle) : -1;
        // With a size of 4096 and a recorded end of 8192 the file is extended to 8192; a size of
        // 10000 stays as it is.
        if (size < static_cast<int64_t>(ctx->sparse_end) && ctx->ops->truncate)
            ctx->ops->truncate(ctx->handle, ctx->sparse_end);
        if (ctx->ops->sync) ctx->ops->sync(ctx->handle);
    }
    struct stat opened;
    // The identity has to be read while the descriptor is still open; remove_on_close compares it
    // with what the name leads to afterwards.
    const bool known = ctx->delete_on_close && opened_object(ctx, &opened);
    const bool attr = ctx->delete_on_close && is_attr_handle(ctx);
    if (attr) remove_on_close(ctx, nullptr);  // through the attribute handle, before it goes
    const int r = ctx->ops->exit(ctx->handle);
    const int eno = errno;
    // Files go after the close, attributes before it. Without a known identity NULL is passed and
    // the name is kept.
    if (ctx->delete_on_close && !attr) remove_on_close(ctx, known ? &opened : nullptr);
    if (!r) {
        errno = eno;
        log2_at(LOG_ERR | LOG_ERRNO, "close [%s] error: ", ctx->name ? ctx->name : "");
    }
    // The record owns this descriptor, a duplicate made by os_file_set_origin, as well as both
    // name copies.
    if (ctx->origin_dir >= 0) close(ctx->origin_dir);
    os_free(ctx->origin_base);
    os_free(ctx->name);
    os_free(ctx);
    // The caller gets the errno of the exit call, not one left by the removal or the cleanup.
    errno = eno;
    return r;
}

// ---- control wrappers -----------------------------------------------------------------------------

int os_file_get_info(os_file_t* ctx, os_file_info_t* info) {
    return os_file_ioctl(ctx, OS_FILE_GET_INFO, info, sizeof *info);
}

// Turns the nonzero-is-success result into 0 or -1, as the other _status functions do.
int os_file_get_info_status(os_file_t* ctx, os_file_info_t* info) {
    return os_file_get_info(ctx, info) ? 0 : -1;
}

int os_file_sector_size(os_file_t* ctx) {
    os_file_info_t info = {};
    if (!os_file_get_info(ctx, &info)) return -1;
    return static_cast<int>(info.sector_size);
}

int os_file_get_stat(os_file_t* ctx, pl_stat_t* st) { return os_file_ioctl(ctx, OS_FILE_GET_STAT, st, 128); }

int os_file_get_sparse_ranges(os_file_t* ctx, void* rec) {
    return os_file_ioctl(ctx, OS_FILE_GET_SPARSE_RANGES, rec, 0);
}

int os_file_is_sparse(os_file_t* ctx) { return os_file_ioctl(ctx, OS_FILE_IS_SPARSE, nullptr, 0); }

int os_file_punch_hole(os_file_t* ctx, uint32_t mode, uint64_t off, uint64_t len) {
    os_file_range_t range = {mode, 0, off, len};
    return os_file_ioctl(ctx, OS_FILE_PUNCH_HOLE, &range, 0);
}

int os_file_set_times(os_file_t* ctx, const os_file_times_t* times) {
    return os_file_ioctl(ctx, OS_FILE_SET_TIMES, const_cast<os_file_times_t*>(times), sizeof *times);
}

int os_file_lock(os_file_t* ctx, uint32_t mode, uint64_t off, uint64_t len) {
    os_file_lock_t lock = {mode, 0, off, len};
    return os_file_ioctl(ctx, OS_FILE_LOCK, &lock, sizeof lock);
}

int os_file_set_read_timeout(os_file_t* ctx, int ms) { return os_file_read_write_timeout(ctx, 1, ms); }

int os_file_set_write_timeout(os_file_t* ctx, int ms) { return os_file_read_write_timeout(ctx, 0, ms); }

int os_file_read_write_timeout(os_file_t* ctx, int is_read, int ms) {
    constexpr int kMin = 2000;
    constexpr int kMax = 600000;
    // Limits the value before the cast to unsigned, so a negative one becomes 2000 and not a huge
    // timeout. 0 also becomes 2000 and does not switch the timeout off; 700000 becomes 600000.
    if (ms < kMin) {
        log_warn("timeout=%ds fix=%ds error: too short\n", ms / 1000, kMin / 1000);
        ms = kMin;
    } else if (ms > kMax) {
        log_warn("timeout=%ds fix=%ds error: too long\n", ms / 1000, kMax / 1000);
        ms = kMax;
    }
    uint32_t value = static_cast<uint32_t>(ms);
    return os_file_ioctl(ctx, is_read ? OS_FILE_SET_READ_TIMEOUT : OS_FILE_SET_WRITE_TIMEOUT, &value,
                         sizeof value);
}

int os_file_set_name(os_file_t* ctx, const char* name, uint32_t flag) {
    os_file_name_rec_t rec = {name, flag};
    return os_file_ioctl(ctx, OS_FILE_SET_NAME, &rec, sizeof rec);
}

int os_file_chmod(os_file_t* ctx, uint32_t mode) {
    // The mode travels in the pointer value itself, so a table must not dereference it for this
    // code.
    return os_file_ioctl(ctx, OS_FILE_CHMOD, reinterpret_cast<void*>(static_cast<uintptr_t>(mode)), 0);
}

int os_file_chown(os_file_t* ctx, uint32_t uid, uint32_t gid) {
    os_file_owner_t owner = {uid, gid};
    return os_file_ioctl(ctx, OS_FILE_CHOWN, &owner, sizeof owner);
}

// ---- other operations --------------------------------------------------------------------------------

int os_file_fsync_status(os_file_t* ctx) { return os_file_fsync(ctx) ? 0 : -1; }

int os_file_close_status(os_file_t* ctx) { return os_file_close(ctx) ? 0 : -1; }

int os_file_fd(os_file_t* ctx) {
    if (!ctx) return -1;
    // Handles of this kind hold the descriptor plus one, so that descriptor 0 differs from NULL: a
    // handle value of 4 is descriptor 3, and NULL gives -1.
    return static_cast<int>(reinterpret_cast<intptr_t>(ctx->handle) - 1);
}

os_fh_t os_file_handle(os_file_t* ctx) { return ctx ? ctx->handle : nullptr; }

int os_file_set_delete_on_close(os_file_t* ctx, int flag) {
    PL_CHK_ASSERT(ctx, 0);
    // Only recorded here; the removal happens in os_file_close, and the flag can be taken back
    // until then.
    ctx->delete_on_close = flag ? 1 : 0;
    return 1;
}

int os_file_set_origin(os_file_t* ctx, const char* name, int dir_fd, const char* base) {
    if (!ctx || !name || (dir_fd >= 0 && !base)) {
        errno = EINVAL;
        return -1;
    }
    // All copies are made before the record changes, so a failure leaves it as it was, and name
    // may even be the record's own name.
    char* copy = os_strdup(name);
    char* base_copy = dir_fd >= 0 ? os_strdup(base) : nullptr;
    // A duplicate of its own lets the caller close dir_fd afterwards. A negative dir_fd drops any
    // earlier origin.
    const int dir = dir_fd >= 0 ? fcntl(dir_fd, F_DUPFD_CLOEXEC, 0) : -1;
    if (!copy || (dir_fd >= 0 && (!base_copy || dir < 0))) {
        // If both copies exist, the failure came from fcntl and its errno counts; otherwise memory
        // ran out.
        const int eno = copy && base_copy ? errno : ENOMEM;
        os_free(copy);
        os_free(base_copy);
        if (dir >= 0) close(dir);
        errno = eno;
        return -1;
    }
    os_free(ctx->name);
    ctx->name = copy;
    if (ctx->origin_dir >= 0) close(ctx->origin_dir);
    os_free(ctx->origin_base);
    ctx->origin_dir = dir;
    ctx->origin_base = base_copy;
    return 0;
}

int os_file_swap_io(os_file_t* ctx, os_fh_t handle, os_file_read_fn read, os_file_writ_fn writ,
                    os_file_io_save_t* save) {
    PL_CHK_ASSERT(ctx, 0);
    // The read and write functions are changed in the table, which all handles using that table
    // share; only the handle value belongs to this record. The table must therefore be writable
    // memory.
    auto* ops = const_cast<os_file_ops_t*>(ctx->ops);
    // Saved before the changes; passing these values back in a second call undoes the swap.
    if (save) *save = {ctx->handle, ops->read, ops->writ};
    ctx->handle = handle;
    if (read) ops->read = read;
    if (writ) ops->writ = writ;
    return 1;
}

// Reads the calling thread's errno and ignores the handle, so it must directly follow the failing
// call.
int os_file_last_verr(os_file_t*) { return os_verr_get(errno); }

int os_file_last_vperror(os_file_t*, pl_err_t* errp) {
    const int eno = errno;
    if (!errp) return 0;
    char text[256];
    os_errno_cstr(eno, text, sizeof text);
    PL_ERR_SET(errp, os_verr_get(eno), "%s", text);
    errno = eno;
    return 0;
}

// Code 0 is class 0 for both kinds. The kinds number their errors differently: code 2 gives class
// 2 for kind 1, but class 3 otherwise, because there only ENXIO gives 2 and EIO gives 1.
int os_err_class(int kind, int code) {
    if (code == 0) return 0;
    if (kind == 1) {
        if (code == 55 || code == 2) return 2;
        if (code == 23 || code == 1117) return 1;
        return 3;
    }
    if (code == ENXIO) return 2;
    if (code == EIO) return 1;
    return 3;
}

// ---- removal by path --------------------------------------------------------------------------------

int os_unlink(const char* path) { return unlink(path); }

// Unlike os_unlink, this also removes an empty directory.
int os_remove(const char* path) { return remove(path); }

int os_remove2(const char* path) { return os_remove(path); }
