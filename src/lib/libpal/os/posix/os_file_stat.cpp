// File status and creation on POSIX systems.
#define LOG_TAG "pal"
#include "libpal/os/posix/os_file_stat.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "liblog/liblog.h"
#include "libpal/basic/pl_err.h"
#include "libpal/basic/verr.h"
#include "libpal/memory/random.h"
#include "libpal/os/posix/os_verr.h"
#include "libpal/os/posix/os_xattr.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_vector.h"

namespace {

// Size of the path buffers in this file, terminator included, so the longest path that fits has
// 4095 characters.
constexpr size_t kPathMax = 4096;
constexpr int kUniqueTries = 256;
constexpr uint32_t kPermBits = 0777;
// Set-user-ID, set-group-ID and sticky. They reach a file from a record only when the caller
// passes OS_FSTAT_APPLY_SPECIAL.
constexpr uint32_t kSpecialBits = 07000;
constexpr uint32_t kSetIdBits = 0xc00;  // set-user-ID and set-group-ID

bool has_sep(const char* path) { return strpbrk(path, "/\\") != nullptr; }

// Makes the parent directories of a file path; a bare name needs none.
int make_parents(const char* path) {
    // A backslash counts as a separator here too, so "a\b" also goes to os_mkdirs_for_file. Its
    // nonzero result is handed back unchanged by the callers.
    if (!has_sep(path)) return 0;
    return os_mkdirs_for_file(path);
}

// The mode a record asks for, cut to what the caller lets it change.
uint32_t record_mode(const os_file_stat_t* rec, os_fstat_apply_t apply) {
    // In an attribute record the mode field holds attribute bits (os_file_stat_mode_str prints
    // them as such), so the permissions come from posix_mode. File type bits are always cut:
    // 0104755 gives 0755, or 04755 with OS_FSTAT_APPLY_SPECIAL.
    const uint32_t mode = (rec->type & OS_FSTAT_T_ATTRIB) ? rec->posix_mode : rec->mode;
    return mode & (kPermBits | ((apply & OS_FSTAT_APPLY_SPECIAL) ? kSpecialBits : 0));
}

// Record times are unsigned, the time fields signed. Values past INT64_MAX are clamped, since a
// plain cast would turn them into dates before 1970.
int64_t to_sec(uint64_t sec) { return sec > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(sec); }

// A unique-name failure that no other name can cure.
bool unique_give_up(int eno) {
    // Must run while errno still belongs to the failed open. A false result makes the caller draw
    // another random name, so a name that is already taken costs one try, not the whole call.
    const int v = os_verr_get(eno);
    return v == -152 || v == -149 || v == -103 || eno == EROFS;
}

bool lstat_ok(const char* path, struct stat* st) { return lstat(path, st) == 0; }

}  // namespace

// ---- status and changes by path ----------------------------------------------------------

int os_stat(const char* path, pl_stat_t* st) {
    PL_CHK_ASSERT(path && st, -1);
    struct stat s;
    if (stat(path, &s) != 0) return -1;
    pl_stat_from_os(&s, st);
    return 0;
}

int os_lstat(const char* path, pl_stat_t* st) {
    PL_CHK_ASSERT(path && st, -1);
    struct stat s;
    if (lstat(path, &s) != 0) return -1;
    pl_stat_from_os(&s, st);
    return 0;
}

int pl_stat(const char*, pl_stat_t*) {
    log_error("no imp!");
    errno = ENOSYS;
    return -1;
}

int pl_lstat(const char*, pl_stat_t*) {
    log_error("no imp!");
    errno = ENOSYS;
    return -1;
}

int os_is_same_file(const char* a, const char* b) {
    pl_stat_t sa = {}, sb = {};
    // Both paths are followed through symbolic links. A path that cannot be read gives 0, so 0
    // does not prove that two files differ.
    if (!a || !b || os_stat(a, &sa) != 0 || os_stat(b, &sb) != 0) return 0;
    // Inode numbers are unique only within one file system, hence the device comparison.
    return sa.st_ino == sb.st_ino && sa.st_dev == sb.st_dev ? 1 : 0;
}

int os_file_is_empty(const char* path) {
    pl_stat_t st = {};
    // A null, missing or unreadable path counts as empty, so a result of 1 does not prove that the
    // file exists.
    if (!path || os_stat(path, &st) != 0) return 1;
    return st.len == 0 ? 1 : 0;
}

int os_utime_imp(const char* path, const os_file_times_t* times, int flags) {
    PL_CHK_ASSERT(path && times, -1);
    // Order matters: utimensat takes the access time first and the write time second. The creation
    // time in the record has no slot here and is ignored.
    struct timespec ts[2];
    ts[0].tv_sec = times->access_sec;
    ts[0].tv_nsec = times->access_nsec;
    ts[1].tv_sec = times->write_sec;
    ts[1].tv_nsec = times->write_nsec;
    return utimensat(AT_FDCWD, path, ts, flags);
}

int os_utime(const char* path, const os_file_times_t* times) { return os_utime_imp(path, times, 0); }

int os_lutime(const char* path, const os_file_times_t* times) {
    return os_utime_imp(path, times, AT_SYMLINK_NOFOLLOW);
}

int os_chmod(const char* path, uint32_t mode) { return chmod(path, static_cast<mode_t>(mode)); }

int os_lchmod(const char* path, uint32_t mode) {
    // Linux keeps no changeable mode on symbolic links, so for a link this can fail with
    // EOPNOTSUPP; callers that restore links must expect that.
    return fchmodat(AT_FDCWD, path, static_cast<mode_t>(mode), AT_SYMLINK_NOFOLLOW);
}

int os_chown(const char* path, uint32_t uid, uint32_t gid) { return chown(path, uid, gid); }

int os_lchown(const char* path, uint32_t uid, uint32_t gid) { return lchown(path, uid, gid); }

// Returns the previous mask. The change affects every thread sharing the file-system context, so
// use os_umask_get just to read it.
uint32_t os_umask(uint32_t mask) { return umask(static_cast<mode_t>(mask)); }

int os_truncate(const char* path, uint64_t len) {
    // off_t is signed; without this check a larger length would reach truncate as a negative
    // number.
    if (len > static_cast<uint64_t>(INT64_MAX)) {
        errno = EFBIG;
        return -1;
    }
    return truncate(path, static_cast<off_t>(len));
}

int os_rename(const char* from, const char* to) { return rename(from, to); }

int os_rename2(const char* from, const char* to, int replace) {
    if (replace) return rename(from, to);
    // Atomic where the file system can; else look first.
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
    // These two errors mean that the kernel or file system may lack the no-replace flag. Any other
    // error, EEXIST among them, is a real answer and must not reach the fallback, which could
    // replace the target.
    if (errno != EINVAL && errno != ENOSYS) return -1;
    struct stat st;
    // lstat rather than stat, so that a dangling symbolic link at the target also counts as
    // existing.
    if (lstat_ok(to, &st)) {
        errno = EEXIST;
        return -1;
    }
    return rename(from, to);
}

int os_sync_dir_of(const char* path) {
    // Syncing a file does not by itself store its directory entry. Call this after creating or
    // renaming path to make the entry durable.
    char dir[kPathMax];
    if (str_safecopy(dir, sizeof dir, path) != 0) {
        errno = ENAMETOOLONG;
        return -1;
    }
    char* slash = strrchr(dir, '/');
    if (!slash) {
        snprintf(dir, sizeof dir, ".");
    } else {
        // Keeps the slash when it is the root: "/a" becomes "/", while "x/a" becomes "x". A name
        // without a slash uses "." above.
        slash[slash == dir ? 1 : 0] = '\0';
    }
    const int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    const int rc = fsync(fd);
    // close may overwrite errno, and the caller needs the one from fsync.
    const int saved = errno;
    close(fd);
    errno = saved;
    return rc == 0 ? 0 : -1;
}

int os_set_attrib(const char*, uint32_t) { return 0; }

char* os_realpath_buf(const char* path, char* out, size_t size) {
    // Failure shows as an empty string, not as a null return: out is emptied first and filled only
    // when the whole resolved path with its terminator fits. It is never cut short.
    if (!out || size == 0) return out;
    out[0] = '\0';
    char resolved[PATH_MAX];
    if (!path || !realpath(path, resolved)) return out;
    if (strlen(resolved) >= size) return out;
    memcpy(out, resolved, strlen(resolved) + 1);
    return out;
}

// No size is passed, so out must have room for kPathMax (4096) bytes.
char* os_realpath(const char* path, char* out) { return os_realpath_buf(path, out, kPathMax); }

int os_fd_realpath(int fd, char* out, size_t size) {
    if (fd < 0 || !out || size < 2) return -1;
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, out, size - 1);
    // readlink cuts silently and adds no terminator, so a result that fills the space may be
    // incomplete and is refused. With size 16 it may write 15 bytes, and at most 14 are accepted.
    // The slash test drops objects without a path, such as "pipe:[123]".
    if (n <= 0 || static_cast<size_t>(n) >= size - 1 || out[0] != '/') {
        out[0] = '\0';
        return -1;
    }
    out[n] = '\0';
    struct stat st;  // a removed object reads as "path (deleted)"
    // A link count of zero means that the last name is gone, so the text no longer names this
    // object.
    if (fstat(fd, &st) == 0 && st.st_nlink != 0) return 0;
    out[0] = '\0';
    return -1;
}

// ---- applying a file-stat record -------------------------------------------------------------

int os_set_file_fstat(os_file_t* h, const os_file_stat_t* rec, os_fstat_apply_t apply) {
    PL_CHK_ASSERT(h && rec, -1);
    // A failed step is logged and remembered, but the later steps still run, so -1 can mean a
    // partly applied record.
    int result = 0;
    const os_file_times_t times = {to_sec(rec->time_access), 0, to_sec(rec->time_write), 0,
                                   to_sec(rec->time_create), 0};
    // The os_file_ calls return nonzero on success, the reverse of the os_ path calls used in
    // os_set_file_lstat.
    if (!os_file_set_times(h, &times)) {
        log2_at(LOG_ERR | LOG_ERRNO, "futime err: ");
        result = -1;
    }
    uint32_t mode = record_mode(rec, apply);
    // The owner first: changing it clears set-user-ID and set-group-ID.
    if (apply & OS_FSTAT_APPLY_OWNER) {
        if (!os_file_chown(h, rec->uid, rec->gid)) {
            log2_at(LOG_ERR | LOG_ERRNO, "fchown uid=%u gid=%u err: ", rec->uid, rec->gid);
            result = -1;
            // Without the wanted owner, these bits would let the file run with the rights of
            // whoever owns it now. A mode of 04755 is therefore applied as 0755.
            mode &= ~kSetIdBits;
        }
    }
    if (!os_file_chmod(h, mode)) {
        log2_at(LOG_ERR | LOG_ERRNO, "fchmod mode=0x%x err: ", mode);
        return -1;
    }
    return result;
}

int os_set_file_lstat(const char* path, const os_file_stat_t* rec, os_fstat_apply_t apply) {
    PL_CHK_ASSERT(path && rec, -1);
    int result = 0;
    // The path-based counterpart of os_set_file_fstat, acting on a link itself rather than its
    // target. The creation time is left 0 because os_utime_imp sets only access and write times.
    const os_file_times_t times = {to_sec(rec->time_access), 0, to_sec(rec->time_write), 0, 0, 0};
    if (os_utime_imp(path, &times, AT_SYMLINK_NOFOLLOW) != 0) {
        log2_at(LOG_ERR | LOG_ERRNO, "lutime [%s] err: ", path);
        result = -1;
    }
    uint32_t mode = record_mode(rec, apply);
    if (apply & OS_FSTAT_APPLY_OWNER) {
        if (lchown(path, rec->uid, rec->gid) != 0) {
            log2_at(LOG_ERR | LOG_ERRNO, "lchown [%s] uid=%u gid=%u err: ", path, rec->uid, rec->gid);
            result = -1;
            // Same rule as in os_set_file_fstat: no set-ID bits on a file whose owner could not be
            // set.
            mode &= ~kSetIdBits;
        }
    }
    if (os_lchmod(path, mode) != 0) {
        log2_at(LOG_ERR | LOG_ERRNO, "lchmod [%s] mode=0x%x err: ", path, mode);
        return -1;
    }
    return result;
}

// ---- mode texts -----------------------------------------------------------------------------

char* os_mode_str(uint32_t mode, char* buf, size_t size) {
    if (!buf || size == 0) return buf;
    // One type letter, nine permission letters and the terminator.
    char s[11];
    switch (mode & S_IFMT) {
    case S_IFDIR: s[0] = 'd'; break;
    case S_IFBLK: s[0] = 'b'; break;
    case S_IFCHR: s[0] = 'c'; break;
    case S_IFIFO: s[0] = 'p'; break;
    case S_IFLNK: s[0] = 'l'; break;
    case S_IFSOCK: s[0] = 's'; break;
    default: s[0] = '-'; break;
    }
    static constexpr char kRwx[] = "rwx";
    // The tested bit moves from owner read (0400) down to others execute (0001), while i % 3
    // cycles through r, w and x. 0750 gives "rwxr-x---".
    for (int i = 0; i < 9; i++) s[1 + i] = (mode & (0400u >> i)) ? kRwx[i % 3] : '-';
    // Special bits take the execute positions: lower case with execute.
    struct special { uint32_t bit; int pos; char with_x; };
    static constexpr special kSpecial[] = {{S_ISUID, 3, 's'}, {S_ISGID, 6, 's'}, {S_ISVTX, 9, 't'}};
    for (const auto& sp : kSpecial) {
        if (!(mode & sp.bit)) continue;
        // An upper-case letter shows that the execute bit beneath is missing: 04755 gives
        // "rwsr-xr-x", 04644 gives "rwSr--r--". This must follow the loop above, which fills in
        // the execute positions.
        s[sp.pos] = s[sp.pos] == 'x' ? sp.with_x : static_cast<char>(sp.with_x - 'a' + 'A');
    }
    s[10] = '\0';
    str_safecopy_trunc(buf, size, s);
    return buf;
}

char* os_attrib_str(uint32_t attributes, char* buf, size_t size) {
    if (!buf || size == 0) return buf;
    struct row { uint32_t bit; char c; };
    // Row order is column order in the text, not bit order: 0x21 gives "ar-------". All ones is
    // treated as no attributes and prints nine dashes; otherwise it would show every letter.
    static constexpr row kRows[] = {{0x20, 'a'}, {0x1, 'r'},    {0x2, 'h'},   {0x4, 's'},  {0x10, 'd'},
                                    {0x800, 'c'}, {0x4000, 'e'}, {0x100, 't'}, {0x400, 'l'}};
    char s[10];
    for (size_t i = 0; i < 9; i++)
        s[i] = (attributes != 0xFFFFFFFFu && (attributes & kRows[i].bit)) ? kRows[i].c : '-';
    s[9] = '\0';
    str_safecopy_trunc(buf, size, s);
    return buf;
}

char* os_file_stat_mode_str(const os_file_stat_t* rec, char* buf, size_t size) {
    if (!rec) {
        if (buf && size) buf[0] = '\0';
        return buf;
    }
    // The same field has two meanings, and the type flag selects the reading.
    if (rec->type & OS_FSTAT_T_ATTRIB) return os_attrib_str(rec->mode, buf, size);
    return os_mode_str(rec->mode, buf, size);
}

// ---- creation -------------------------------------------------------------------------------

int os_touch(const char* path) {
    PL_CHK_ASSERT(path, -1);
    // An existing file is success and keeps its times; os_touch_now is the variant that updates
    // them. With the exclusive open below, a path that appears after this check makes the call
    // fail.
    if (os_is_file(path)) return 0;
    const int r = make_parents(path);
    if (r != 0) return r;
    os_file_t* f = os_file_open(path, WO | CREAT | OS_FILE_FLAG_EXCL);
    if (!f) return -1;
    os_file_close(f);
    return 0;
}

int os_touch_now(const char* path) {
    PL_CHK_ASSERT(path, -1);
    // A file created here gets current times anyway, so only an existing one needs them set.
    if (!os_is_file(path)) return os_touch(path);
    os_file_t* f = os_file_open(path, 0);
    if (!f) return -1;
    const int64_t now = time(nullptr);
    const os_file_times_t times = {now, 0, now, 0, now, 0};
    const int ok = os_file_set_times(f, &times);
    // Keeps the error of os_file_set_times across the close.
    const int eno = errno;
    os_file_close(f);
    errno = eno;
    return ok ? 0 : -1;
}

int os_file_create_empty(const char* path) {
    PL_CHK_ASSERT(path, -1);
    const int r = make_parents(path);
    if (r != 0) return r;
    // Unlike os_touch, this discards the content of an existing file.
    os_file_t* f = os_file_open(path, WO | CREAT | TRUNC);
    if (!f) return -1;
    os_file_close(f);
    return 0;
}

int os_mknod(const char* path, uint32_t mode, uint64_t dev) {
    return mknod(path, static_cast<mode_t>(mode), static_cast<dev_t>(dev));
}

int os_mkfifo(const char* path, uint32_t mode) { return mkfifo(path, static_cast<mode_t>(mode)); }

int os_symlink(const char* target, const char* path) { return symlink(target, path); }

int os_symlink_ex(const char* target, const char* path, int /*is_dir*/, const os_file_stat_t* rec,
                  os_fstat_apply_t apply) {
    const int r = symlink(target, path);
    if (r == 0 && rec) {
        // Once the link exists the call succeeds. A record that could not be applied is only
        // logged by os_set_file_lstat, and errno is restored so that no stale error shows.
        const int eno = errno;
        os_set_file_lstat(path, rec, apply);
        errno = eno;
    }
    return r;
}

int os_link(const char* from, const char* to) { return link(from, to); }

int os_create_file_or_dir(const char* path, const os_file_stat_t* rec, os_fstat_apply_t apply) {
    if (!path || !rec) {
        errno = EINVAL;
        return -1;
    }
    const uint32_t code = pl_ftype_code9(rec->type);
    struct stat st;
    if (code == PL_FTYPE_DIR) {
        // os_mkdirs could accept a link to a directory as an existing directory, so a link as the
        // last path component is refused first.
        if (lstat_ok(path, &st) && S_ISLNK(st.st_mode)) {
            errno = ELOOP;
            return -1;
        }
        if (os_mkdirs(path) != 0) return -1;
        return os_set_file_lstat(path, rec, apply);
    }
    if (rec->type & OS_FSTAT_T_LINK) {
        const char* target = rec->link_target ? rec->link_target : "";
        if (rec->type & OS_FSTAT_T_JUNCTION) {
            log_error("os_create_junction [%s]->[%s] error: not supported", path, target);
            verr_set_errno(VERR_NOT_SUPPORTED);
            return -1;
        }
        // symlink never replaces an existing entry, so the old one goes first. lstat makes a link
        // count as itself, not as the directory it points to. The removal results are not checked:
        // if something remains, symlink fails with EEXIST and that is reported.
        if (lstat_ok(path, &st)) {
            if (S_ISDIR(st.st_mode)) {
                os_rmdir(path);
            } else {
                os_remove(path);
            }
        }
        return os_symlink_ex(target, path, code == PL_FTYPE_DIR, rec, apply) == 0 ? 0 : -1;
    }
    // A regular file, created or truncated; a link planted at the path is
    // refused (ELOOP), never written through.
    os_file_t* f = os_file_open_posix(
        path, PL_O_WRONLY | PL_O_CREAT | PL_O_TRUNC | PL_O_NOFOLLOW | PL_O_NONBLOCK | PL_O_LARGEFILE | PL_O_CLOEXEC,
        0644 | OS_FILE_MODE_EXACT);
    if (!f) return -1;
    // Applied through the open handle, so the record lands on the file just opened even if the
    // path is renamed meanwhile. The 0644 from the open lasts only until this sets the record's
    // mode.
    const int r = os_set_file_fstat(f, rec, apply);
    const int eno = errno;
    os_file_close(f);
    errno = eno;
    return r;
}

int os_create_file_or_dir_zz(const char* list, const os_file_stat_t* rec, os_fstat_apply_t apply) {
    const char* items[3] = {};
    // One item is a plain path for os_create_file_or_dir. Three items are a path, a kind and a
    // name: "X" creates an empty extended attribute of that name on the path, and "S" is reported
    // as unsupported. A null list or any other shape is an invalid parameter.
    const int n = list ? str_split_zz(list, items, 3, nullptr) : -1;
    if (n == 1) return os_create_file_or_dir(items[0], rec, apply);
    if (n == 3 && strcmp(items[1], "S") == 0) {
        verr_set_errno(VERR_NOT_SUPPORTED);
        return -1;
    }
    if (n == 3 && strcmp(items[1], "X") == 0) return os_lsetxattr(items[0], items[2], nullptr, 0, 0);
    verr_set_errno(VERR_INVALID_PARAMETER);
    return -1;
}

namespace {

// prefix, "_" and 16 random letters and digits, opened by open_new until
// one is new (see os_file_open_unique).
template <typename Open>
os_file_t* open_unique(const char* prefix, char* out, size_t size, Open open_new) {
    if (!prefix) {
        errno = EINVAL;
        return nullptr;
    }
    constexpr size_t kRandLen = 16;
    // Counts the underscore and the random part; the terminator needs the last byte. The longest
    // prefix is 4078 characters: 4078 + 1 + 16 = 4095.
    if (strlen(prefix) + 1 + kRandLen >= kPathMax) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    char name[kPathMax];
    // open_new must create exclusively, since its success is the only proof that the name was new.
    // The caller owns the returned handle. When all tries fail, errno is that of the last one.
    for (int i = 0; i < kUniqueTries; i++) {
        char rnd[kRandLen + 1];
        pl_rand_alnum(rnd, sizeof rnd);
        snprintf(name, sizeof name, "%s_%s", prefix, rnd);
        os_file_t* f = open_new(name);
        if (f) {
            if (out && size) str_safecopy(out, size, name);
            return f;
        }
        if (unique_give_up(errno)) return nullptr;
    }
    return nullptr;
}

}  // namespace

os_file_t* os_file_open_unique(const char* prefix, char* out, size_t size) {
    return open_unique(prefix, out, size, [](const char* name) { return os_file_open(name, RW | CREAT | OS_FILE_FLAG_EXCL); });
}

os_file_t* os_file_open_unique_mode(const char* prefix, uint32_t mode, char* out, size_t size) {
    // Only the nine permission bits of mode are passed on; special bits are dropped.
    return open_unique(prefix, out, size, [mode](const char* name) {
        return os_file_open_posix(name, PL_O_RDWR | PL_O_CREAT | PL_O_EXCL | PL_O_NOFOLLOW,
                                  static_cast<int>(mode & 0777) | OS_FILE_MODE_EXACT);
    });
}

// The calling thread's mask: a thread may have a file-system context of its
// own (unshare CLONE_FS), which /proc/self would not show.
uint32_t os_umask_get() {
    // umask can be read only by setting it, which would briefly change the mask for other threads;
    // the status file avoids that. If it cannot be opened or has no Umask line, the result is 022.
    FILE* f = fopen("/proc/thread-self/status", "re");
    unsigned mask = 022;
    if (f) {
        char line[256];
        while (fgets(line, sizeof line, f))
            if (sscanf(line, "Umask: %o", &mask) == 1) break;
        fclose(f);
    }
    return mask & 0777;
}

int os_file_create_unique(const char* dir, const char* ext, char* out, size_t size) {
    if (!dir) {
        errno = EINVAL;
        return -1;
    }
    constexpr size_t kRandLen = 15;
    constexpr size_t kNameMax = 128;
    // Accepts the extension with or without its dot: "txt" and ".txt" both end the name in ".txt",
    // while null or empty adds nothing.
    const char* dot = (ext && ext[0] && ext[0] != '.') ? "." : "";
    const char* tail = ext ? ext : "";
    // Checked before the loop, so the two appends below always fit. "txt" needs 15 + 1 + 3 = 19
    // characters, and 127 is the limit.
    if (kRandLen + strlen(dot) + strlen(tail) >= kNameMax) {
        errno = ENAMETOOLONG;
        return -1;
    }
    for (int i = 0; i < kUniqueTries; i++) {
        char name[kNameMax];
        pl_rand_alnum(name, kRandLen + 1);
        str_safecat(name, sizeof name, dot);
        str_safecat(name, sizeof name, tail);
        char path[kPathMax];
        path_join(path, sizeof path, dir, name);
        // An empty result is taken to mean that the joined path did not fit; another random name
        // has the same length, so retrying is pointless.
        if (!path[0]) {
            errno = ENAMETOOLONG;
            return -1;
        }
        os_file_t* f = os_file_open(path, RW | CREAT | OS_FILE_FLAG_EXCL);
        if (f) {
            // The file stays on disk after the close and belongs to the caller. With a null out
            // its random name is not reported.
            if (out && size) str_safecopy(out, size, path);
            os_file_close(f);
            return 0;
        }
        if (unique_give_up(errno)) return -1;
    }
    return -1;
}
