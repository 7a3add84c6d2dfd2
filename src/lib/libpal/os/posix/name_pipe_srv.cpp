#define LOG_TAG "pal"
#include "libpal/os/posix/name_pipe_srv.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "liblog/liblog.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/string/str_safe.h"

namespace {

constexpr size_t kPathSize = 4096;
constexpr const char* kBaseDefault = "/tmp";

std::string g_base = kBaseDefault;

bool name_ok(const char* name) {
    return name && *name && strcmp(name, ".") != 0 && strcmp(name, "..") != 0 && !strchr(name, '/');
}

// The channel directory must be a real directory of the effective user that
// nobody else can enter.
int dir_check(const char* dir) {
    struct stat st;
    if (lstat(dir, &st) != 0) return -1;
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        log_error("[%s] is not a private directory of this user, refused\n", dir);
        errno = S_ISLNK(st.st_mode) ? ELOOP : EPERM;
        return -1;
    }
    return 0;
}

bool fifo_of_user(const struct stat& st) { return S_ISFIFO(st.st_mode) && st.st_uid == geteuid(); }

// Makes one FIFO of the channel, or checks the one that is there.
int fifo_make(const char* path) {
    if (mkfifo(path, 0600) == 0) return 0;
    if (errno != EEXIST) {
        // Reported by the open that follows.
        log2_at(LOG_DBG | LOG_ERRNO, "mkfifo [%s] error: ", path);
        return 0;
    }
    if (os_name_pipe_check(path) != 0) return -1;
    // A FIFO left by an older start may be open to others.
    chmod(path, 0600);
    return 0;
}

// Keeps descriptor 0 free: a record holds 0 for "not open".
int not_zero(int fd) {
    if (fd != 0) return fd;
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    const int e = errno;
    close(fd);
    errno = e;
    return moved;
}

int io_len(size_t len) { return static_cast<int>(len > INT_MAX ? INT_MAX : len); }

}  // namespace

// ---- shared by both sides ------------------------------------------------------

void os_name_pipe_set_base(const char* dir) { g_base = dir ? dir : kBaseDefault; }

int os_name_pipe_path(const char* name, int dir, int create, char* out, size_t size) {
    if (!out || size == 0) {
        errno = EINVAL;
        return -1;
    }
    out[0] = '\0';
    if (!name_ok(name)) {
        log_error("invalid pipe name [%s]\n", name ? name : "(null)");
        errno = EINVAL;
        return -1;
    }
    char d[kPathSize];
    if (str_sprintf_s(d, sizeof d, "%s/kx_pipe_%u", g_base.c_str(), static_cast<unsigned>(geteuid())) < 0) {
        errno = ENAMETOOLONG;
        return -1;
    }
    if (create && mkdir(d, 0700) != 0 && errno != EEXIST) {
        log2_at(LOG_ERR | LOG_ERRNO, "mkdir [%s] error: ", d);
        return -1;
    }
    if (dir_check(d) != 0) return -1;
    if (str_sprintf_s(out, size, "%s/%s_%d", d, name, dir) < 0) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return 0;
}

int os_name_pipe_check(const char* path) {
    struct stat st;
    if (lstat(path, &st) != 0) return -1;
    if (fifo_of_user(st)) return 0;
    log_error("[%s] is not a fifo of this user, refused\n", path);
    errno = S_ISLNK(st.st_mode) ? ELOOP : EPERM;
    return -1;
}

int os_name_pipe_lock_open(const char* fifo0) {
    std::string path = fifo0 ? fifo0 : "";
    if (path.size() < 2 || path.compare(path.size() - 2, 2, "_0") != 0) {
        errno = EINVAL;
        return -1;
    }
    path.resize(path.size() - 2);
    path += ".lock";
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        log2_at(LOG_DBG | LOG_ERRNO, "open [%s] error: ", path.c_str());
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        close(fd);
        log_error("[%s] is not a file of this user, refused\n", path.c_str());
        errno = EPERM;
        return -1;
    }
    return not_zero(fd);
}

int os_name_pipe_open_checked(const char* path, int flags) {
    int fd = open(path, flags | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !fifo_of_user(st)) {
        close(fd);
        log_error("[%s] is not a fifo of this user, refused\n", path);
        errno = EPERM;
        return -1;
    }
    return not_zero(fd);
}

// ---- server side ------------------------------------------------------------------

os_name_pipe_srv_t* os_name_pipe_srv_open(const char* name) {
    char in[kPathSize];
    char out[kPathSize];
    if (os_name_pipe_path(name, 0, 1, in, sizeof in) != 0 || os_name_pipe_path(name, 1, 1, out, sizeof out) != 0)
        return nullptr;
    if (fifo_make(in) != 0 || fifo_make(out) != 0) return nullptr;
    auto* ch = static_cast<os_name_pipe_srv_t*>(os_malloc0(sizeof(os_name_pipe_srv_t)));
    if (!ch) return nullptr;
    ch->path_in = os_strdup(in);
    ch->path_out = os_strdup(out);
    if (!ch->path_in || !ch->path_out) {
        os_name_pipe_srv_close(ch);
        errno = ENOMEM;
        return nullptr;
    }
    return ch;
}

int os_name_pipe_srv_wait_connect(os_name_pipe_srv_t* ch) {
    if (!ch) return -1;
    const int in = os_name_pipe_open_checked(ch->path_in, O_RDONLY);
    if (in < 0) {
        log2_at(LOG_ERR | LOG_ERRNO, "open [%s] error: ", ch->path_in);
        return -1;
    }
    const int out = os_name_pipe_open_checked(ch->path_out, O_WRONLY);
    if (out < 0) {
        log2_at(LOG_ERR | LOG_ERRNO, "open [%s] error: ", ch->path_out);
        close(in);
        return -1;
    }
    ch->fd_in = in;
    ch->fd_out = out;
    return 0;
}

int os_name_pipe_srv_accept(os_name_pipe_srv_t* ch) {
    if (!ch) return 0;
    if (ch->fd_in == 0) os_name_pipe_srv_wait_connect(ch);
    return ch->fd_in != 0 ? 1 : 0;
}

int os_name_pipe_srv_read(os_name_pipe_srv_t* ch, void* buf, size_t len, int /*unused*/) {
    if (!ch || ch->fd_in == 0) {
        errno = EBADF;
        return -1;
    }
    return static_cast<int>(read(ch->fd_in, buf, static_cast<size_t>(io_len(len))));
}

int os_name_pipe_srv_write(os_name_pipe_srv_t* ch, const void* data, size_t len, int /*unused*/) {
    if (!ch || ch->fd_out == 0) {
        errno = EBADF;
        return -1;
    }
    return static_cast<int>(write(ch->fd_out, data, static_cast<size_t>(io_len(len))));
}

int os_name_pipe_srv_eof(os_name_pipe_srv_t* /*ch*/) { return 0; }

int os_name_pipe_flush(void* /*ch*/) { return -1; }

// ---- serving one client after another ------------------------------------------

int os_name_pipe_srv_listen(os_name_pipe_srv_t* ch) {
    if (!ch) return -1;
    if (ch->fd_in != 0) return 0;
    const int fd = os_name_pipe_open_checked(ch->path_in, O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
        log2_at(LOG_ERR | LOG_ERRNO, "open [%s] error: ", ch->path_in);
        return -1;
    }
    ch->fd_in = fd;
    return 0;
}

int os_name_pipe_srv_wait_client(os_name_pipe_srv_t* ch) {
    if (!ch) return -1;
    if (ch->fd_out != 0) return 0;
    const int fd = os_name_pipe_open_checked(ch->path_out, O_WRONLY);
    if (fd < 0) {
        log2_at(LOG_ERR | LOG_ERRNO, "open [%s] error: ", ch->path_out);
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    ch->fd_out = fd;
    return 0;
}

int os_name_pipe_srv_wake(os_name_pipe_srv_t* ch) {
    if (!ch) return -1;
    return os_name_pipe_open_checked(ch->path_out, O_RDONLY | O_NONBLOCK);
}

int os_name_pipe_srv_client_locked(os_name_pipe_srv_t* ch) {
    if (!ch) return 0;
    if (ch->fd_lock == 0) {
        const int fd = os_name_pipe_lock_open(ch->path_in);
        if (fd < 0) return 0;
        ch->fd_lock = fd;
    }
    if (flock(ch->fd_lock, LOCK_EX | LOCK_NB) != 0) return errno == EWOULDBLOCK ? 1 : 0;
    flock(ch->fd_lock, LOCK_UN);
    return 0;
}

int os_name_pipe_srv_hangup(os_name_pipe_srv_t* ch) {
    if (!ch) return -1;
    // The next reader of N_0 is in place before the client sees the hang-up
    // on N_1: a FIFO reader is told of a writer's close (POLLHUP) only for
    // writers that opened after it, so a next client that opened N_0 before
    // this reader would never be seen to leave.
    const int old = ch->fd_in;
    ch->fd_in = 0;
    const int r = os_name_pipe_srv_listen(ch);
    if (old != 0) close(old);
    if (ch->fd_out != 0) close(ch->fd_out);
    ch->fd_out = 0;
    return r;
}

void os_name_pipe_srv_close(os_name_pipe_srv_t* ch) {
    if (!ch) return;
    os_free(ch->path_in);
    os_free(ch->path_out);
    if (ch->fd_in != 0) close(ch->fd_in);
    if (ch->fd_out != 0) close(ch->fd_out);
    if (ch->fd_lock != 0) close(ch->fd_lock);
    os_free(ch);
}
