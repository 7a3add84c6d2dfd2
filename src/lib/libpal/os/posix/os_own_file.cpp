#include "libpal/os/posix/os_own_file.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "libpal/basic/pl_err.h"
#include "libpal/basic/verr.h"
#include "libpal/os/posix/os_verr.h"

namespace {

// " (name)" of uid, or "" when the account has no entry.
std::string account_of(uid_t uid) {
    struct passwd pw{}, *found = nullptr;
    char buf[1024];
    if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found) return std::string(" (") + found->pw_name + ")";
    return {};
}

// -1 with errp filled from errno (kept for the caller).
int from_errno(pl_err_t* errp, const char* what, const char* path) {
    const int eno = errno;
    PL_ERR_SET(errp, os_verr_get(eno), "%s [%s] failed: %s", what, path, strerror(eno));
    errno = eno;
    return -1;
}

int refused(pl_err_t* errp, const char* path, const char* why) {
    PL_ERR_SET(errp, VERR_ACCESS_DENIED, "[%s] is refused: %s", path, why);
    errno = EACCES;
    return -1;
}

// The descriptor, or -1 with errno, closing fd on failure.
int checked(int fd, const char* path, bool dir, pl_err_t* errp) {
    if (os_own_check_fd(fd, path, dir, errp) == 0) return fd;
    const int eno = errno;
    close(fd);
    errno = eno;
    return -1;
}

}  // namespace

int os_own_check_fd(int fd, const char* path, bool dir, pl_err_t* errp) {
    struct stat st{};
    if (fstat(fd, &st) != 0) return from_errno(errp, "fstat", path);
    if (dir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
        return refused(errp, path, dir ? "it is not a folder" : "it is not a regular file");
    const uid_t me = geteuid();
    if (st.st_uid != me) {
        const std::string why = "it is owned by uid " + std::to_string(st.st_uid) + account_of(st.st_uid) +
                                ", not by this daemon's uid " + std::to_string(me) + account_of(me);
        return refused(errp, path, why.c_str());
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        char why[96];
        snprintf(why, sizeof why, "it is writable by %s (mode %04o)",
                 (st.st_mode & S_IWOTH) ? "every account" : "its group", static_cast<unsigned>(st.st_mode & 07777));
        return refused(errp, path, why);
    }
    if (!dir && st.st_nlink > 1) return refused(errp, path, "it has another name (a hard link)");
    return 0;
}

int os_own_file_open(const char* path, int flags, mode_t mode, pl_err_t* errp) {
    const int access = flags & O_ACCMODE;
    const int keep = flags & O_APPEND;
    const int base = access | keep | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
    // A few rounds: the entry may vanish between a refused O_EXCL and the
    // open of the existing one.
    for (int round = 0; round < 8; ++round) {
        if (flags & O_CREAT) {
            const int fd = open(path, base | O_CREAT | O_EXCL, mode);
            if (fd >= 0) return checked(fd, path, false, errp);
            if (errno != EEXIST) return from_errno(errp, "create", path);
        }
        // O_NONBLOCK: a FIFO planted at the name must not stall the open.
        const int fd = open(path, base | O_NONBLOCK);
        if (fd < 0) {
            if (errno == ENOENT && (flags & O_CREAT)) continue;
            if (errno == ELOOP) return refused(errp, path, "it is a symbolic link");
            return from_errno(errp, "open", path);
        }
        if (checked(fd, path, false, errp) < 0) return -1;
        const int fl = fcntl(fd, F_GETFL);
        if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0 || ((flags & O_TRUNC) && ftruncate(fd, 0) != 0)) {
            const int eno = errno;
            close(fd);
            errno = eno;
            return from_errno(errp, "open", path);
        }
        return fd;
    }
    errno = EAGAIN;
    return from_errno(errp, "open", path);
}

int os_own_dir_open(const char* path, mode_t mode, pl_err_t* errp) {
    if (mkdir(path, mode) != 0 && errno != EEXIST) return from_errno(errp, "mkdir", path);
    const int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP || errno == ENOTDIR) return refused(errp, path, "it is not a folder (a link or a file)");
        return from_errno(errp, "open", path);
    }
    return checked(fd, path, true, errp);
}

int os_own_dir_make(const char* path, mode_t mode, bool* made, pl_err_t* errp) {
    if (made) *made = false;
    if (!path || !*path) {
        errno = ENOENT;
        return from_errno(errp, "open", path ? path : "");
    }
    const std::string text = path;
    int at = open(text[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (at < 0) return from_errno(errp, "open", path);
    bool making = false;  // a folder was made: every later one is ours to make
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t end = std::min(text.find('/', pos), text.size());
        const std::string name = text.substr(pos, end - pos);
        const std::string upto = text.substr(0, end);
        pos = end + 1;
        if (name.empty() || name == ".") continue;
        int next = making ? -1 : openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (next < 0 && (making || errno == ENOENT)) {
            if (mkdirat(at, name.c_str(), mode) != 0 && !(errno == EEXIST && !making)) {
                const int rc = from_errno(errp, "mkdir", upto.c_str());
                close(at);
                return rc;
            }
            making = true;
            if (made) *made = true;
            next = openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (next < 0) {
                const int rc = errno == ELOOP || errno == ENOTDIR
                                   ? refused(errp, upto.c_str(), "it is not a folder (a link or a file)")
                                   : from_errno(errp, "open", upto.c_str());
                close(at);
                return rc;
            }
            if (checked(next, upto.c_str(), true, errp) < 0) {
                close(at);
                return -1;
            }
        } else if (next < 0) {
            const int rc = from_errno(errp, "open", upto.c_str());
            close(at);
            return rc;
        }
        close(at);
        at = next;
    }
    if (making) return at;  // made here, opened and judged through its parent
    close(at);
    // A folder that was there: opened and judged as os_own_dir_open does.
    return os_own_dir_open(path, mode, errp);
}

int os_own_lock(int fd, int op, int timeout_ms, const char* path, pl_err_t* errp) {
    timespec start{}, now{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        if (flock(fd, op | LOCK_NB) == 0) return 0;
        if (errno != EWOULDBLOCK && errno != EINTR) return from_errno(errp, "flock", path);
        clock_gettime(CLOCK_MONOTONIC, &now);
        const long long waited =
            (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000LL;
        if (waited >= timeout_ms) {
            PL_ERR_SET(errp, VERR_TIMEOUT, "[%s] is held locked by another process (waited %d ms)", path,
                       timeout_ms);
            errno = ETIMEDOUT;
            return -2;
        }
        const timespec step{0, 5 * 1000 * 1000};
        nanosleep(&step, nullptr);
    }
}
