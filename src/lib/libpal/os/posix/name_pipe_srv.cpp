#define LOG_TAG "pal"
#include "libpal/os/posix/name_pipe_srv.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "liblog/liblog.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/string/str_safe.h"

namespace {

constexpr size_t kPathSize = 4096;
constexpr const char* kBaseDefault = "/tmp";
// Tries at taking the server lock when a stopping server removes the file
// between its open and its lock.
constexpr int kLockTries = 8;

std::string g_base = kBaseDefault;
std::string g_safe_base;  // empty: the default of runtime_base()
std::string g_own_base;   // empty: none

bool name_ok(const char* name) {
    return name && *name && strcmp(name, ".") != 0 && strcmp(name, "..") != 0 && !strchr(name, '/') &&
           strlen(name) <= OS_NAME_PIPE_NAME_MAX;
}

std::string user_dir(const std::string& base) { return base + "/kx_pipe_" + std::to_string(geteuid()); }

// A directory in which no other account can make entries: the
// super-user's /run, or this user's runtime directory.
std::string runtime_base() {
    if (!g_safe_base.empty()) return g_safe_base;
    return geteuid() == 0 ? "/run" : "/run/user/" + std::to_string(geteuid());
}

// The safe bases in the order they are tried: the runtime directory, then
// the program's own directory (system accounts have no runtime directory).
std::vector<std::string> safe_bases() {
    std::vector<std::string> bases = {runtime_base()};
    if (!g_own_base.empty() && g_own_base != bases[0]) bases.push_back(g_own_base);
    return bases;
}

// Whether dir is a real directory of the effective user that nobody else
// can enter: 0, or -1 with errno (ENOENT when missing, ELOOP for a link,
// EPERM otherwise) and what is wrong in *why.
int dir_state(const std::string& dir, std::string* why) {
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0) {
        *why = strerror(errno);
        return -1;
    }
    char text[96] = "";
    if (S_ISLNK(st.st_mode)) snprintf(text, sizeof text, "a symbolic link");
    else if (!S_ISDIR(st.st_mode)) snprintf(text, sizeof text, "not a directory");
    else if (st.st_uid != geteuid()) snprintf(text, sizeof text, "owned by uid %u", static_cast<unsigned>(st.st_uid));
    else if (st.st_mode & 077) snprintf(text, sizeof text, "open to others (mode %03o)", st.st_mode & 0777);
    if (!*text) return 0;
    *why = text;
    errno = S_ISLNK(st.st_mode) ? ELOOP : EPERM;
    return -1;
}

// The directory dir made when missing, then checked. 0, or -1 with errno
// and *why.
int dir_make(const std::string& dir, std::string* why) {
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        *why = strerror(errno);
        return -1;
    }
    return dir_state(dir, why);
}

// Whether the safe base holds no entries of other accounts: a real
// directory of the super-user or of this user that only its owner may
// write to. 0, or -1 with errno and *why.
int safe_base_state(const std::string& base, std::string* why) {
    struct stat st;
    if (lstat(base.c_str(), &st) != 0) {
        *why = strerror(errno);
        return -1;
    }
    if (S_ISDIR(st.st_mode) && (st.st_uid == 0 || st.st_uid == geteuid()) && (st.st_mode & 022) == 0) return 0;
    *why = "not a directory that only its owner (root or this user) may change";
    errno = EPERM;
    return -1;
}

// The server's channel directory: the usual one ("<base>/kx_pipe_<uid>"),
// made when missing. When that name is held by another account, or is no
// private directory of this user, nobody may rely on it: the channels go to
// the same name under the first safe base that serves instead. 0 with
// *dir, or -1 with errno (logged).
int server_dir(std::string* dir) {
    const std::string usual = user_dir(g_base);
    std::string why;
    if (dir_make(usual, &why) == 0) {
        *dir = usual;
        return 0;
    }
    const int usual_err = errno;
    std::string nor;
    for (const std::string& base : safe_bases()) {
        const std::string safe = user_dir(base);
        std::string safe_why;
        if (safe_base_state(base, &safe_why) == 0 && dir_make(safe, &safe_why) == 0) {
            log_error("[%s] is not a private directory of this user (%s), refused: the pipes go to [%s]\n",
                      usual.c_str(), why.c_str(), safe.c_str());
            *dir = safe;
            return 0;
        }
        nor += "; nor can [" + safe + "] serve (" + safe_why + ")";
    }
    log_error("[%s] is not a private directory of this user (%s), refused%s\n", usual.c_str(), why.c_str(),
              nor.c_str());
    errno = usual_err;
    return -1;
}

// The client's channel directory: the usual one when it is private and
// holds the channel, else the first private one under a safe base that
// holds it; otherwise the usual one's refusal (logged unless it is only
// missing). 0 with *dir, or -1 with errno.
int client_dir(const char* name, std::string* dir) {
    const std::string usual = user_dir(g_base);
    std::string why;
    const int usual_state = dir_state(usual, &why);
    const int usual_err = errno;
    struct stat st;
    if (usual_state == 0 && lstat((usual + "/" + name + "_0").c_str(), &st) == 0) {
        *dir = usual;
        return 0;
    }
    for (const std::string& base : safe_bases()) {
        const std::string safe = user_dir(base);
        std::string safe_why;
        if (safe_base_state(base, &safe_why) == 0 && dir_state(safe, &safe_why) == 0 &&
            lstat((safe + "/" + name + "_0").c_str(), &st) == 0) {
            *dir = safe;
            return 0;
        }
    }
    if (usual_state == 0) {
        *dir = usual;  // the channel is missing there: its open says so
        return 0;
    }
    if (usual_err != ENOENT) log_error("[%s] is not a private directory of this user (%s), refused\n", usual.c_str(), why.c_str());
    errno = usual_err;
    return -1;
}

// The path of FIFO N_<d> in dir.
int fifo_path(const std::string& dir, const char* name, int d, char* out, size_t size) {
    if (str_sprintf_s(out, size, "%s/%s_%d", dir.c_str(), name, d) < 0) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return 0;
}

// The file beside FIFO N_0 that holds the channel's name and suffix
// ("N.lock", "N.pid"), or "" when fifo0 is no such path.
std::string sibling(const char* fifo0, const char* suffix) {
    std::string path = fifo0 ? fifo0 : "";
    if (path.size() < 2 || path.compare(path.size() - 2, 2, "_0") != 0) return "";
    path.resize(path.size() - 2);
    return path + suffix;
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

// A write lock on the whole file, held by the open file description.
int owner_lock_take(int fd) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    return fcntl(fd, F_OFD_SETLK, &fl);
}

// The process id written in an owner file, 0 when none can be read.
long owner_pid(int fd) {
    char buf[32] = "";
    const ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
    return n > 0 ? strtol(buf, nullptr, 10) : 0;
}

// Takes the channel's server lock (N.pid, see os_name_pipe_srv_open). The
// descriptor, or -1 with errno (EBUSY when another process serves the
// channel; logged).
int owner_lock(const std::string& path) {
    for (int i = 0; i < kLockTries; i++) {
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            log2_at(LOG_ERR | LOG_ERRNO, "open [%s] error: ", path.c_str());
            return -1;
        }
        struct stat st, now;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
            close(fd);
            log_error("[%s] is not a file of this user, refused\n", path.c_str());
            errno = EPERM;
            return -1;
        }
        if (owner_lock_take(fd) != 0) {
            const int e = errno;
            const long pid = owner_pid(fd);
            close(fd);
            if (e != EAGAIN && e != EACCES) {
                errno = e;
                log2_at(LOG_ERR | LOG_ERRNO, "lock [%s] error: ", path.c_str());
                return -1;
            }
            const std::string channel = path.substr(0, path.size() - strlen(".pid"));
            log_error("debug pipe [%s] is served by another running process (pid %ld): not opened\n",
                      channel.c_str(), pid);
            errno = EBUSY;
            return -1;
        }
        // A server that stopped meanwhile removed the file it locked.
        if (lstat(path.c_str(), &now) != 0 || now.st_ino != st.st_ino || now.st_dev != st.st_dev) {
            close(fd);
            continue;
        }
        char text[32];
        const int n = snprintf(text, sizeof text, "%ld\n", static_cast<long>(getpid()));
        if (ftruncate(fd, 0) != 0 || pwrite(fd, text, static_cast<size_t>(n), 0) != n)
            log2_at(LOG_WARN | LOG_ERRNO, "write [%s] error: ", path.c_str());
        return not_zero(fd);
    }
    errno = EAGAIN;
    log_error("[%s] keeps changing, not opened\n", path.c_str());
    return -1;
}

// Closes each open descriptor (the channel's lock last) and frees the
// record.
void release(os_name_pipe_srv_t* ch) {
    os_free(ch->path_in);
    os_free(ch->path_out);
    if (ch->fd_in != 0) close(ch->fd_in);
    if (ch->fd_out != 0) close(ch->fd_out);
    if (ch->fd_lock != 0) close(ch->fd_lock);
    if (ch->fd_owner != 0) close(ch->fd_owner);
    os_free(ch);
}

}  // namespace

// ---- shared by both sides ------------------------------------------------------

void os_name_pipe_set_base(const char* dir) { g_base = dir ? dir : kBaseDefault; }

void os_name_pipe_set_safe_base(const char* dir) { g_safe_base = dir ? dir : ""; }

void os_name_pipe_set_own_base(const char* dir) { g_own_base = dir ? dir : ""; }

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
    std::string d;
    if ((create ? server_dir(&d) : client_dir(name, &d)) != 0) return -1;
    return fifo_path(d, name, dir, out, size);
}

pid_t os_name_pipe_server_pid(const char* name) {
    char fifo0[kPathSize];
    if (os_name_pipe_path(name, 0, 0, fifo0, sizeof fifo0) != 0) return 0;
    const std::string path = sibling(fifo0, ".pid");
    const int fd = path.empty() ? -1 : open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return 0;
    struct stat st;
    const long pid = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() ? owner_pid(fd) : 0;
    close(fd);
    return pid > 0 && pid <= INT_MAX ? static_cast<pid_t>(pid) : 0;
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
    const std::string path = sibling(fifo0, ".lock");
    if (path.empty()) {
        errno = EINVAL;
        return -1;
    }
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

int os_name_pipe_lock_current(int fd, const char* fifo0) {
    const std::string path = sibling(fifo0, ".lock");
    struct stat held, now;
    return fstat(fd, &held) == 0 && lstat(path.c_str(), &now) == 0 && held.st_ino == now.st_ino &&
           held.st_dev == now.st_dev;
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
    if (!name_ok(name)) {
        log_error("invalid pipe name [%s]\n", name ? name : "(null)");
        errno = EINVAL;
        return nullptr;
    }
    std::string dir;
    char in[kPathSize];
    char out[kPathSize];
    if (server_dir(&dir) != 0 || fifo_path(dir, name, 0, in, sizeof in) != 0 ||
        fifo_path(dir, name, 1, out, sizeof out) != 0)
        return nullptr;
    // One server per channel: the lock first, so that a second one never
    // touches the FIFOs of the first.
    const int owner = owner_lock(sibling(in, ".pid"));
    if (owner < 0) return nullptr;
    auto* ch = static_cast<os_name_pipe_srv_t*>(os_malloc0(sizeof(os_name_pipe_srv_t)));
    if (!ch) {
        close(owner);
        errno = ENOMEM;
        return nullptr;
    }
    ch->fd_owner = owner;
    ch->path_in = os_strdup(in);
    ch->path_out = os_strdup(out);
    if (!ch->path_in || !ch->path_out || fifo_make(in) != 0 || fifo_make(out) != 0) {
        const int e = ch->path_in && ch->path_out ? errno : ENOMEM;
        // What was there stays as it was; only the lock taken goes.
        unlink(sibling(in, ".pid").c_str());
        release(ch);
        errno = e;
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

void os_name_pipe_srv_remove(os_name_pipe_srv_t* ch) {
    // The channel's files go while its lock is still held, so that a next
    // server finds either this one or nothing; once only, since a next
    // server may have made them again after that.
    if (!ch || ch->removed || ch->fd_owner == 0 || !ch->path_in || !ch->path_out) return;
    ch->removed = 1;
    for (const char* path : {ch->path_in, ch->path_out})
        if (os_name_pipe_check(path) == 0) unlink(path);
    for (const char* suffix : {".lock", ".pid"}) unlink(sibling(ch->path_in, suffix).c_str());
}

void os_name_pipe_srv_close(os_name_pipe_srv_t* ch) {
    if (!ch) return;
    os_name_pipe_srv_remove(ch);
    release(ch);
}
