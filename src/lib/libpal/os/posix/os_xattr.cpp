// Extended attributes on POSIX systems, the "xattr" operation table and the
// removal entry points.
#define LOG_TAG "pal"
#include "libpal/os/posix/os_xattr.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "liblog/liblog.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_err.h"
#include "libpal/basic/verr.h"
#include "libpal/memory/mem_buf.h"
#include "libpal/os/posix/os_file_stat.h"
#include "libpal/os/posix/os_stat.h"
#include "libpal/string/str_vector.h"

namespace {

// The largest value the system stores (XATTR_SIZE_MAX).
constexpr size_t kValueMax = 65536;
// The longest removal list has three strings: path, kind and attribute name.
constexpr int kNameListMax = 3;

os_xattr_file_t* handle_of(os_fh_t h) { return static_cast<os_xattr_file_t*>(h); }

// Also used on half-built handles in the failure paths of the open. It keeps errno, so those paths
// can free first and still report the call that failed.
void free_handle(os_xattr_file_t* x) {
    if (!x) return;
    const int eno = errno;
    if (x->fd >= 0) close(x->fd);
    os_free(x->name);
    mem_buf_free(x->value);
    os_free(x);
    errno = eno;
}

size_t value_len(const os_xattr_file_t* x) { return x->value ? x->value->len : 0; }

// The value of a read handle, as it is now.
int load_value(os_xattr_file_t* x, const char* path, const char* name) {
    // The first call asks for the size, the second fetches the value. If the value grows in
    // between, the second fails with ERANGE; if it shrinks, len takes the smaller count. On
    // failure the buffer stays in the handle, and free_handle releases it.
    const ssize_t size = getxattr(path, name, nullptr, 0);
    if (size < 0) return -1;
    x->value = mem_buf_new(static_cast<size_t>(size));
    if (!x->value) {
        errno = ENOMEM;
        return -1;
    }
    const ssize_t n = getxattr(path, name, x->value->data, static_cast<size_t>(size));
    if (n < 0) return -1;
    x->value->len = static_cast<size_t>(n);
    return 0;
}

int64_t refuse_offset() {
    log_error("Must be written from scratch and completed in one go.");
    errno = EINVAL;
    return -1;
}

// Stores a new value of len bytes: the gathered one replaced by buf.
int64_t store_fresh(os_xattr_file_t* x, const void* buf, size_t len) {
    // The new buffer replaces the gathered one only after the system has accepted it, so a failed
    // store leaves the handle's value as it was.
    mem_buf_t* next = mem_buf_new(len);
    if (!next || mem_buf_append(next, buf, len) != 0) {
        mem_buf_free(next);
        errno = ENOMEM;
        return -1;
    }
    if (setxattr(x->path, x->name, next->data, next->len, 0) != 0) {
        mem_buf_free(next);
        return -1;
    }
    mem_buf_free(x->value);
    x->value = next;
    return static_cast<int64_t>(len);
}

// Adds buf to the gathered value and stores the whole of it.
int64_t store_append(os_xattr_file_t* x, const void* buf, size_t len) {
    // Needs a gathered value: the write path comes here only with a position above 0 that equals
    // its length. An attribute cannot be extended in place, so adding 5 bytes to 10 stores all 15;
    // if that fails, the length goes back to 10 to match what is stored.
    const size_t old = x->value->len;
    if (mem_buf_append(x->value, buf, len) != 0) {
        errno = ENOMEM;
        return -1;
    }
    if (setxattr(x->path, x->name, x->value->data, x->value->len, 0) != 0) {
        x->value->len = old;
        return -1;
    }
    return static_cast<int64_t>(len);
}

int64_t xattr_seek(os_fh_t, int64_t, int) {
    errno = ESPIPE;
    return -1;
}

int xattr_sync(os_fh_t) {
    errno = EINVAL;
    return 0;
}

// To shorten a value, write it anew from offset 0.
int xattr_truncate(os_fh_t, uint64_t) {
    errno = EINVAL;
    return 0;
}

}  // namespace

// ---- attribute calls -----------------------------------------------------------------------

int pl_setxattr_flag_2_os(int flags) {
    switch (flags) {
    case PL_XATTR_SET_ANY: return 0;
    case PL_XATTR_SET_CREATE: return XATTR_CREATE;
    case PL_XATTR_SET_REPLACE: return XATTR_REPLACE;
    default:
        // An unlisted flag is logged and then handled as 0, which lets the call create or replace.
        log_error("flag=%d error: unspport\n", flags);
        return 0;
    }
}

int os_setxattr_flag_2_pl(int flags) {
    switch (flags) {
    case 0: return PL_XATTR_SET_ANY;
    case XATTR_CREATE: return PL_XATTR_SET_CREATE;
    case XATTR_REPLACE: return PL_XATTR_SET_REPLACE;
    default:
        log_error("flag=%d error: unspport\n", flags);
        return 0;
    }
}

// Acts on a symbolic link itself, not on its target. Without a buffer the size passed on is 0,
// which makes the system return the value's length.
int64_t os_lgetxattr(const char* path, const char* name, void* value, size_t size) {
    return lgetxattr(path, name, value, value ? size : 0);
}

int os_lsetxattr(const char* path, const char* name, const void* value, size_t size, int flags) {
    return lsetxattr(path, name, value, size, pl_setxattr_flag_2_os(flags));
}

int os_lremovexattr(const char* path, const char* name) { return lremovexattr(path, name); }

int64_t os_llistxattr(const char* path, char* list, size_t size) {
    return llistxattr(path, list, list ? size : 0);
}

// ---- the "xattr" table ---------------------------------------------------------------------

os_fh_t os_xattr_file_init(const char* path, const char* /*kind*/, const char* name, os_file_flag_t flags) {
    if (!path || !name) {
        errno = EINVAL;
        return nullptr;
    }
    auto* x = static_cast<os_xattr_file_t*>(os_malloc0(sizeof(os_xattr_file_t)));
    if (!x) {
        errno = ENOMEM;
        return nullptr;
    }
    // Must come before the first free_handle: the zeroed block would otherwise name descriptor 0,
    // which would be closed.
    x->fd = -1;
    x->flags = flags;
    if (!(flags & RO)) {  // an existing entry of any kind stays; a missing one becomes an empty file
        struct stat st;
        if (lstat(path, &st) != 0) os_mkdirs_for_file(path);
        // O_EXCL makes any existing entry, even a dangling link, fail with EEXIST, which is
        // accepted; another process creating the file after the lstat does no harm either. If the
        // directories could not be made, this open fails and gives the reason.
        const int made = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (made < 0 && errno != EEXIST) {
            free_handle(x);
            return nullptr;
        }
        if (made >= 0) close(made);
    }
    // O_PATH needs no read permission on the file and does not block on a FIFO. The descriptor
    // holds on to the inode, so renaming or replacing path later does not redirect the handle.
    x->fd = open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (x->fd < 0) {
        free_handle(x);
        return nullptr;
    }
    // The calls that take a descriptor refuse an O_PATH one with EBADF, so the attribute is
    // reached through this /proc name, which is valid while fd stays open.
    snprintf(x->path, sizeof x->path, "/proc/self/fd/%d", x->fd);
    x->name = os_strdup(name);
    if (!x->name) {
        free_handle(x);
        errno = ENOMEM;
        return nullptr;
    }
    // A read handle takes its copy of the value here and does not see later changes. A write
    // handle starts empty, with size 0, even when the attribute already exists.
    if ((flags & RO) && load_value(x, x->path, name) != 0) {
        free_handle(x);
        return nullptr;
    }
    return x;
}

int os_xattr_file_remove(os_fh_t h, const char* name) {
    PL_CHK_ASSERT(h && name, -1);
    // The name may differ from the handle's own. The value and position kept in the handle do not
    // change.
    return removexattr(handle_of(h)->path, name);
}

int os_xattr_file_exit(os_fh_t h) {
    free_handle(handle_of(h));
    return 1;
}

int64_t os_xattr_file_read(os_fh_t h, void* buf, size_t len) {
    PL_CHK_ASSERT(h && buf, -1);
    os_xattr_file_t* x = handle_of(h);
    const size_t have = value_len(x);
    // With 10 bytes, position 8 and len 5, this call gives 2 bytes and the next gives 0.
    if (x->pos >= have) return 0;
    const size_t n = std::min(len, have - x->pos);
    memcpy(buf, x->value->data + x->pos, n);
    x->pos += static_cast<uint32_t>(n);
    return static_cast<int64_t>(n);
}

int64_t os_xattr_file_pread(os_fh_t h, void* buf, size_t len, uint64_t off) {
    PL_CHK_ASSERT(h && buf, -1);
    // Moves the handle's own position, unlike pread(2). The offset is capped because a plain cast
    // would turn 0x100000005 into 5 and read from the start; capped, it lies beyond the value and
    // the read gives 0.
    handle_of(h)->pos = off > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(off);
    return os_xattr_file_read(h, buf, len);
}

int64_t os_xattr_file_writ(os_fh_t h, const void* buf, size_t len) {
    PL_CHK_ASSERT(h && buf, -1);
    if (len == 0) return 0;
    os_xattr_file_t* x = handle_of(h);
    if (x->flags & RO) {
        errno = EBADF;
        return -1;
    }
    const size_t have = value_len(x);
    // Only a fresh start at 0 or a continuation at the end is possible, because each store sends
    // the whole value.
    if (x->pos != 0 && x->pos != have) return refuse_offset();
    // The subtraction cannot wrap: the position is 0 or the gathered length, which this check
    // keeps within kValueMax. At position 65000, 536 bytes still fit and 600 are refused.
    if (len > kValueMax - x->pos) {
        errno = E2BIG;
        return -1;
    }
    const int64_t n = x->pos == 0 ? store_fresh(x, buf, len) : store_append(x, buf, len);
    // Placed at the new end, so that the next sequential write appends instead of replacing.
    if (n > 0) x->pos = static_cast<uint32_t>(x->value->len);
    return n;
}

int64_t os_xattr_file_pwrit(os_fh_t h, const void* buf, size_t len, uint64_t off) {
    PL_CHK_ASSERT(h && buf, -1);
    os_xattr_file_t* x = handle_of(h);
    // Compared in 64 bits before the cast below narrows it. With 100 bytes gathered, offset 0
    // starts over, 100 appends and 50 is refused.
    if (off != 0 && off != value_len(x)) return refuse_offset();
    x->pos = static_cast<uint32_t>(off);
    return os_xattr_file_writ(h, buf, len);
}

int64_t os_xattr_file_offset(os_fh_t h) {
    PL_CHK_ASSERT(h, -1);
    return handle_of(h)->pos;
}

int64_t os_xattr_file_size(os_fh_t h) {
    PL_CHK_ASSERT(h, -1);
    return static_cast<int64_t>(value_len(handle_of(h)));
}

int os_xattr_file_ioctl(os_fh_t h, int code, void* rec, size_t size) {
    PL_CHK_ASSERT(h, 0);
    const os_xattr_file_t* x = handle_of(h);
    // Returns 1 when handled, else 0. A record that is missing or too small leaves the switch and
    // sets EINVAL, while an unknown code leaves errno as it was.
    switch (code) {
    case OS_FILE_GET_INFO: {
        if (!rec || size < sizeof(os_file_info_t)) break;
        auto* info = static_cast<os_file_info_t*>(rec);
        memset(info, 0, sizeof *info);
        info->type = OS_FILE_TYPE_REG;
        info->size = value_len(x);
        info->offset = x->pos;
        info->sector_size = 512;
        return 1;
    }
    case OS_FILE_GET_ERR_TYPE:
        // Classifies the thread's errno as it stands, so it must be asked right after the failed
        // call.
        if (!rec || size < sizeof(uint32_t)) break;
        *static_cast<uint32_t*>(rec) = static_cast<uint32_t>(os_err_class(2, errno));
        return 1;
    default:
        return 0;
    }
    errno = EINVAL;
    return 0;
}

// The initializers must follow the order in which os_file_ops_t declares its members, as C++
// requires.
os_file_ops_t g_os_xattr_file_ops = {
    .name = "xattr",
    .open_attr = os_xattr_file_init,
    .exit = os_xattr_file_exit,
    .read = os_xattr_file_read,
    .writ = os_xattr_file_writ,
    .pread = os_xattr_file_pread,
    .pwrit = os_xattr_file_pwrit,
    .sync = xattr_sync,
    .truncate = xattr_truncate,
    .seek = xattr_seek,
    .offset = os_xattr_file_offset,
    .size = os_xattr_file_size,
    .ioctl = os_xattr_file_ioctl,
};

const os_file_ops_t* os_xattr_register() { return os_file_register_xattr_ops(&g_os_xattr_file_ops); }

// ---- removal ------------------------------------------------------------------------------

int os_remove_any(const char* path) {
    if (os_remove(path) == 0) return 0;
    return os_rmdir2(path);
}

int os_remove_zz(const char* list) {
    const char* items[kNameListMax] = {};
    // A NULL list counts as -1 and is refused like an empty one. One string removes that path;
    // path, "X" and a name remove just that attribute and leave the file.
    const int n = list ? str_split_zz(list, items, kNameListMax, nullptr) : -1;
    if (n <= 0) {
        verr_set_errno(VERR_INVALID_PARAMETER);
        return -1;
    }
    if (n == 1) return os_remove(items[0]);
    if (strcmp(items[1], "X") != 0) {  // "S", "A" and anything else
        verr_set_errno(VERR_NOT_SUPPORTED);
        return -1;
    }
    return os_lremovexattr(items[0], n >= 3 ? items[2] : "");
}

// With plain set, the name is taken as one path and is not split.
int os_remove_name(const char* name, int plain) { return plain ? os_remove(name) : os_remove_zz(name); }

int os_remove_list_item(const char* name, int plain) {
    const char* items[kNameListMax] = {};
    const int count = name ? str_split_zz(name, items, kNameListMax, nullptr) : -1;
    if (count <= 0) {
        verr_set_errno(VERR_INVALID_PARAMETER);
        return -1;
    }
    // The split is done only for its count. With several strings plain is overridden, since
    // os_remove would see just the first one and delete the file instead of its attribute.
    return os_remove_name(name, count == 1 ? plain : 0);
}
