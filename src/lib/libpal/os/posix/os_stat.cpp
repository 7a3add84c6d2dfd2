// The portable file status record and directory operations on POSIX systems.
#include "libpal/os/posix/os_stat.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "libpal/string/str_safe.h"

namespace {

// Size of the working copy in os_mkdirs, terminator included.
constexpr size_t kPathMax = 4096;

// Lets the unique_ptr close the stream on each way out of os_dir_is_has_subdir; a failed opendir
// leaves it null, and a null pointer is not passed to the deleter.
struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

bool is_sep(char c) { return c == '/' || c == '\\'; }

}  // namespace

// Looks at the file-type bits alone: mode 0x41FD masks to 0x4000 and gives PL_FTYPE_DIR. A link
// gives 258 (0x102), whose low byte equals PL_FTYPE_FILE, so code that masks with 0xFF cannot tell
// a link from a regular file.
uint32_t os_stat_type(uint32_t mode) {
    switch (mode & S_IFMT) {
    case S_IFDIR: return PL_FTYPE_DIR;
    case S_IFCHR:
    case S_IFIFO:
    case S_IFSOCK: return PL_FTYPE_CHAR;
    case S_IFBLK: return PL_FTYPE_BLOCK;
    case S_IFLNK: return PL_FTYPE_LINK;
    default: return PL_FTYPE_FILE;
    }
}

// The type word gets the bare code; flags such as PL_FTYPE_F_SPARSE are left for the caller to
// add. `reserved` keeps what the caller had there, so clear the record first if its bytes are
// written out whole.
void pl_stat_from_os(const struct stat* st, pl_stat_t* out) {
    out->type = os_stat_type(st->st_mode);
    out->attrib_mode = st->st_mode;
    out->uid = st->st_uid;
    out->gid = st->st_gid;
    out->len = static_cast<uint64_t>(st->st_size);
    out->time_access = st->st_atim.tv_sec;
    out->time_access_ns = static_cast<uint32_t>(st->st_atim.tv_nsec);
    out->time_write = st->st_mtim.tv_sec;
    out->time_write_ns = static_cast<uint32_t>(st->st_mtim.tv_nsec);
    // ctime moves on chmod, chown or rename as well, so this is no birth time.
    out->time_create = st->st_ctim.tv_sec;
    out->time_create_ns = static_cast<uint32_t>(st->st_ctim.tv_nsec);
    out->st_nlink = st->st_nlink;
    out->st_dev = st->st_dev;
    out->st_rdev = st->st_rdev;
    out->st_ino = st->st_ino;
    out->st_blksize = st->st_blksize;
    out->st_blocks = static_cast<uint64_t>(st->st_blocks);
}

void pl_stat_to_os(const pl_stat_t* rec, struct stat* out) {
    // Members and padding without a counterpart in the record must read as zero.
    std::memset(out, 0, sizeof(*out));
    if (rec->type & PL_FTYPE_F_NO_MODE) {
        // Only the low byte is compared, so other flags do not disturb the test: 0x1801 is still a
        // directory.
        out->st_mode = (rec->type & 0xFF) == PL_FTYPE_DIR ? 0x41FD : 0x81FD;
    } else {
        out->st_mode = rec->attrib_mode;
    }
    out->st_uid = rec->uid;
    out->st_gid = rec->gid;
    out->st_size = static_cast<off_t>(rec->len);
    out->st_atim.tv_sec = static_cast<time_t>(rec->time_access);
    out->st_atim.tv_nsec = rec->time_access_ns;
    out->st_mtim.tv_sec = static_cast<time_t>(rec->time_write);
    out->st_mtim.tv_nsec = rec->time_write_ns;
    out->st_ctim.tv_sec = static_cast<time_t>(rec->time_create);
    out->st_ctim.tv_nsec = rec->time_create_ns;
    out->st_nlink = static_cast<nlink_t>(rec->st_nlink);
    out->st_dev = rec->st_dev;
    out->st_rdev = rec->st_rdev;
    out->st_ino = rec->st_ino;
    out->st_blksize = static_cast<blksize_t>(rec->st_blksize);
    out->st_blocks = static_cast<blkcnt_t>(rec->st_blocks);
}

// stat follows links, so PL_FTYPE_LINK cannot come back from here, and a dangling link counts as
// missing.
uint32_t os_get_path_type(const char* path) {
    struct stat st;
    if (stat(path, &st) != 0) return PL_FTYPE_NONE;
    return os_stat_type(st.st_mode);
}

int os_is_file(const char* path) { return os_get_path_type(path) == PL_FTYPE_FILE ? 1 : 0; }

int os_is_dir(const char* path) { return os_get_path_type(path) == PL_FTYPE_DIR ? 1 : 0; }

int os_mkdir_owner(const char* path, uint32_t mode, int uid, int gid) {
    // An existing directory is accepted as it is: neither its mode nor its owner is changed.
    if (os_is_dir(path)) return 0;
    if (mkdir(path, static_cast<mode_t>(mode)) != 0) {
        // Someone else may have made it between the test and the creation.
        if (errno == EEXIST && os_is_dir(path)) return 0;
        return -1;
    }
    // mkdir has already cut the mode by the process umask. If chown fails, the result is -1 but
    // the new directory stays.
    if (uid != OS_NO_OWNER && gid != OS_NO_OWNER) {
        return chown(path, static_cast<uid_t>(uid), static_cast<gid_t>(gid));
    }
    return 0;
}

int os_mkdir(const char* path, uint32_t mode) { return os_mkdir_owner(path, mode, OS_NO_OWNER, OS_NO_OWNER); }

int os_mkdir_default(const char* path) { return os_mkdir(path, 0755); }

int os_mkdirs(const char* path) {
    char text[kPathMax];
    if (str_safecopy(text, sizeof(text), path) != 0) {
        errno = ENAMETOOLONG;
        return -1;
    }
    // Starts after the first character so that a leading "/" is not cut to an empty path. For
    // "/a/b" the loop makes "/a" and the call after it makes "/a/b".
    for (char* p = text + (text[0] ? 1 : 0); *p; ++p) {
        if (!is_sep(*p)) continue;
        *p = '\0';
        // The result is ignored on purpose of order: a parent that could not be made lets the last
        // call fail, and that call sets the errno the caller sees.
        if (access(text, F_OK) != 0) os_mkdir_owner(text, 0755, OS_NO_OWNER, OS_NO_OWNER);
        *p = '/';
    }
    return os_mkdir_owner(text, 0755, OS_NO_OWNER, OS_NO_OWNER);
}

int os_mkdirs_for_file(const char* path) {
    const char* last = nullptr;
    for (const char* p = path; *p; ++p) {
        if (is_sep(*p)) last = p;
    }
    if (!last) {
        errno = EINVAL;
        return -1;
    }
    // A file directly under the root: its directory is the root itself.
    std::string dir = last == path ? std::string("/") : std::string(path, static_cast<size_t>(last - path));
    return os_mkdirs(dir.c_str());
}

int os_rmdir(const char* path) { return rmdir(path); }

int os_rmdir2(const char* path) { return rmdir(path); }

int os_dir_is_has_subdir(const char* path) {
    DirPtr dir(opendir(path));
    if (!dir) return -1;
    const int dfd = dirfd(dir.get());
    for (;;) {
        // readdir returns null both at the end and on error; only an errno cleared before each
        // call tells them apart.
        errno = 0;
        const dirent* ent = readdir(dir.get());
        if (!ent) return errno ? -1 : 0;
        const char* name = ent->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        // The type in the entry saves a stat. A link is DT_LNK here, so it is passed over.
        if (ent->d_type != DT_UNKNOWN) {
            if (ent->d_type == DT_DIR) return 1;
            continue;
        }
        // Some file systems leave the type unknown. The lookup is relative to the open directory,
        // and an entry that vanished meanwhile is skipped.
        struct stat st;
        if (fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && os_stat_type(st.st_mode) == PL_FTYPE_DIR) {
            return 1;
        }
    }
}
