#include "libpal/os/posix/os_own_file.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "libpal/basic/pl_err.h"
#include "libpal/basic/verr.h"
#include "libpal/memory/random.h"
#include "libpal/os/posix/os_verr.h"

namespace {

// A path through a descriptor the process holds: this prefix, the number,
// then "/" or the end.
constexpr char kHeldPrefix[] = "/proc/self/fd/";

// "uid N (name)" of uid into out (size bytes), without the name when the
// account has no entry. Allocates nothing: the check of a descriptor that
// is held says whose it is whatever memory is left.
void uid_text_to(uid_t uid, char* out, size_t size) {
    struct passwd pw{}, *found = nullptr;
    char buf[1024];
    if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found)
        snprintf(out, size, "uid %u (%s)", static_cast<unsigned>(uid), found->pw_name);
    else
        snprintf(out, size, "uid %u", static_cast<unsigned>(uid));
}

std::string uid_text(uid_t uid) {
    char text[320];
    uid_text_to(uid, text, sizeof text);
    return text;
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

// The descriptor, or -1 with errno, closing fd on failure (the check
// throws nothing).
int checked(int fd, const char* path, bool dir, pl_err_t* errp) {
    if (os_own_check_fd(fd, path, dir, errp) == 0) return fd;
    const int eno = errno;
    close(fd);
    errno = eno;
    return -1;
}

// The folder of a file's path: "/" for "/name", "." for a bare name.
std::string folder_of(const char* path) {
    const char* slash = strrchr(path, '/');
    if (!slash) return ".";
    if (slash == path) return "/";
    return std::string(path, static_cast<size_t>(slash - path));
}

// One step of a walk: a component to open, or the check that the walk
// ended at the folder a held descriptor has open.
struct step {
    std::string name;
    bool is_check = false;
    dev_t dev = 0;
    ino_t ino = 0;
};

// Pushes the components of text onto todo so that the first is taken
// first.
void push_components(std::vector<step>* todo, const std::string& text) {
    std::vector<std::string> parts;
    size_t at = 0;
    while (at <= text.size()) {
        const size_t end = std::min(text.find('/', at), text.size());
        if (end > at) parts.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) todo->push_back(step{*it});
}

// The length of a held descriptor's prefix at the start of text
// (kHeldPrefix and its number, followed by "/" or the end), 0 when none.
size_t held_prefix(const std::string& text) {
    if (text.rfind(kHeldPrefix, 0) != 0) return 0;
    const size_t digits = strlen(kHeldPrefix);
    size_t end = digits;
    while (end < text.size() && isdigit(static_cast<unsigned char>(text[end]))) ++end;
    if (end == digits || (end < text.size() && text[end] != '/')) return 0;
    return end;
}

// The real path that a held descriptor's prefix of path stands for, for
// messages; path itself otherwise.
std::string shown_path(const char* path) {
    const std::string text = path;
    const size_t end = held_prefix(text);
    if (!end) return text;
    char real[4096];
    const ssize_t n = readlink(text.substr(0, end).c_str(), real, sizeof real);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof real || real[0] != '/') return text;
    return std::string(real, static_cast<size_t>(n)) + text.substr(end);
}

// The walk of one path (what subject names in messages; dir: subject is
// the folder walked itself, else a file in it).
class walker {
public:
    // follow: a symbolic link on the way that root or this uid owns is
    // followed (its folder was judged on the way, so no other account made
    // or can change it), its target walked and judged the same way; any
    // other link refuses the path.
    walker(const char* subject, bool dir, mode_t make, pl_err_t* errp, bool follow = false)
        : subject_(subject), dir_(dir), make_(make), errp_(errp), me_(geteuid()), follow_(follow) {}

    int walk(const std::string& text) {
        std::string full = text.empty() ? std::string(".") : text;
        if (full[0] != '/') {
            char cwd[4096];
            if (!getcwd(cwd, sizeof cwd)) return from_errno(errp_, "getcwd", subject_);
            full = std::string(cwd) + "/" + full;
        }
        std::vector<step> todo;
        if (held(&full, &todo) != 0) return -1;
        last_ = normal(full + rest_);
        std::vector<step> first;
        push_components(&first, full);
        todo.insert(todo.end(), first.begin(), first.end());
        struct stat st{};
        if (from_root() != 0) return -1;
        int links = 0;
        while (!todo.empty()) {
            const step s = std::move(todo.back());
            todo.pop_back();
            if (s.is_check) {
                if (fstat(cur_.fd, &st) != 0) return from_errno(errp_, "fstat", where_.c_str());
                if (st.st_dev != s.dev || st.st_ino != s.ino) return refuse(where_, "was moved while it was judged");
                continue;
            }
            if (s.name == ".") continue;
            const std::string next = s.name == ".." ? parent(where_) : join(where_, s.name);
            os_held_fd fd(openat(cur_.fd, s.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
            if (fd.fd < 0 && errno == ENOENT && make_ && s.name != "..") {
                if (mkdirat(cur_.fd, s.name.c_str(), make_) != 0 && errno != EEXIST)
                    return from_errno(errp_, "mkdir", next.c_str());
                fd.reset(openat(cur_.fd, s.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
            }
            if (fd.fd < 0 || fstat(fd.fd, &st) != 0) return from_errno(errp_, "open", next.c_str());
            if (S_ISLNK(st.st_mode)) {
                if (!follow_) return refuse(next, "is a symbolic link, owned by " + uid_text(st.st_uid));
                if (st.st_uid != 0 && st.st_uid != me_)
                    return refuse(next, "is a symbolic link in the folder [" + where_ + "], owned by " +
                                            uid_text(st.st_uid) + ", not by root" +
                                            (me_ != 0 ? " or this program's " + uid_text(me_) : std::string()));
                char target[4096];
                const ssize_t n = ++links > kWayLinksMax ? (errno = ELOOP, -1)
                                                         : readlinkat(fd.fd, "", target, sizeof target);
                if (n <= 0 || static_cast<size_t>(n) >= sizeof target) {
                    if (n > 0) errno = ENAMETOOLONG;
                    return from_errno(errp_, "readlink", next.c_str());
                }
                // Read from the link that was judged, then walked from where
                // it stands (or from "/").
                if (target[0] == '/' && from_root() != 0) return -1;
                push_components(&todo, std::string(target, static_cast<size_t>(n)));
                continue;
            }
            if (!S_ISDIR(st.st_mode)) {
                errno = ENOTDIR;
                return from_errno(errp_, "open", next.c_str());
            }
            if (judge(st, next) != 0) return -1;
            cur_.reset(fd.release());
            where_ = next;
        }
        // A folder that can be read is handed out so (listed, synced).
        const int readable = openat(cur_.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (readable >= 0) return readable;
        return cur_.release();
    }

private:
    // Links followed on one walk at most (as the kernel's limit).
    static constexpr int kWayLinksMax = 40;

    // The walk (again) at "/", judged.
    int from_root() {
        cur_.reset(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        where_ = "/";
        struct stat st{};
        if (cur_.fd < 0 || fstat(cur_.fd, &st) != 0) return from_errno(errp_, "open", "/");
        return judge(st, where_);
    }

    // A path through a descriptor this process holds (kHeldPrefix): the
    // folder it has open is walked by its real path, and the walk must end
    // at that very folder (todo gets the check). 0, or -1 when the
    // descriptor is no folder or has no path.
    int held(std::string* full, std::vector<step>* todo) {
        const size_t end = held_prefix(*full);
        if (!end) return 0;
        const std::string link = full->substr(0, end);
        struct stat st{};
        std::vector<char> real(4096);
        const ssize_t n = readlink(link.c_str(), real.data(), real.size());
        if (stat(link.c_str(), &st) != 0 || n <= 0 || static_cast<size_t>(n) >= real.size())
            return from_errno(errp_, "open", link.c_str());
        if (!S_ISDIR(st.st_mode) || real[0] != '/') {
            errno = ENOTDIR;
            return from_errno(errp_, "open", link.c_str());
        }
        rest_ = full->substr(end);
        *full = std::string(real.data(), static_cast<size_t>(n));
        std::vector<step> after;
        push_components(&after, rest_);
        todo->insert(todo->end(), after.begin(), after.end());
        todo->push_back(step{{}, true, st.st_dev, st.st_ino});
        // Messages name the file by its real path.
        if (strncmp(subject_, link.c_str(), link.size()) == 0) {
            subject_shown_ = *full + (subject_ + link.size());
            subject_ = subject_shown_.c_str();
        }
        return 0;
    }

    int judge(const struct stat& st, const std::string& at) {
        if (st.st_uid != 0 && st.st_uid != me_) {
            std::string why = "is owned by " + uid_text(st.st_uid) + ", not by root";
            if (me_ != 0) why += " or this daemon's " + uid_text(me_);
            return refuse(at, why);
        }
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX)) {
            char mode[16];
            snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
            return refuse(at, std::string("is writable by ") + ((st.st_mode & S_IWOTH) ? "every account" : "its group") +
                                  " (mode " + mode + "), owned by " + uid_text(st.st_uid));
        }
        return 0;
    }

    // "[subject] is refused: it ..." for the folder walked itself, "... its
    // folder [at] ..." for one on its way (a link: "[at] ...").
    int refuse(const std::string& at, const std::string& why) {
        std::string text;
        if (dir_ && at == last_) text = "it " + why;
        else if (why.rfind("is a symbolic link", 0) == 0) text = "[" + at + "] on its way " + why;
        else text = "its folder [" + at + "] " + why;
        return refused(errp_, subject_, text.c_str());
    }

    static std::string join(const std::string& dir, const std::string& name) {
        return dir == "/" ? "/" + name : dir + "/" + name;
    }
    static std::string parent(const std::string& dir) {
        const size_t slash = dir.rfind('/');
        return slash == 0 || slash == std::string::npos ? "/" : dir.substr(0, slash);
    }
    // The text of a path as the walk names its folders.
    static std::string normal(const std::string& text) {
        std::vector<step> parts;
        push_components(&parts, text);
        std::string out = "/";
        for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
            if (it->name == ".") continue;
            out = it->name == ".." ? parent(out) : join(out, it->name);
        }
        return out;
    }

    const char* subject_;
    std::string subject_shown_;
    bool dir_;
    mode_t make_;
    pl_err_t* errp_;
    uid_t me_;
    bool follow_;
    os_held_fd cur_;
    std::string where_;
    std::string last_;
    std::string rest_;  // what follows a held descriptor's prefix
};

}  // namespace

const char* os_own_name(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

int os_own_check_fd(int fd, const char* path, bool dir, pl_err_t* errp) {
    struct stat st{};
    if (fstat(fd, &st) != 0) return from_errno(errp, "fstat", path);
    if (dir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
        return refused(errp, path, dir ? "it is not a folder" : "it is not a regular file");
    const uid_t me = geteuid();
    if (st.st_uid != me) {
        char owner[320];
        char mine[320];
        char why[700];
        uid_text_to(st.st_uid, owner, sizeof owner);
        uid_text_to(me, mine, sizeof mine);
        snprintf(why, sizeof why, "it is owned by %s, not by this daemon's %s", owner, mine);
        return refused(errp, path, why);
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

int os_own_dir_open(const char* path, mode_t mode, pl_err_t* errp) {
    if (!path || !*path) {
        errno = ENOENT;
        return from_errno(errp, "open", "");
    }
    return walker(path, true, mode, errp).walk(path);
}

int os_own_dir_of(const char* path, mode_t mode, pl_err_t* errp) {
    if (!path || !*path) {
        errno = ENOENT;
        return from_errno(errp, "open", "");
    }
    return walker(path, false, mode, errp).walk(folder_of(path));
}

int os_own_dir_renew(int dirfd, const char* path, pl_err_t* errp, mode_t remake) {
    struct stat st{};
    if (dirfd >= 0 && fstat(dirfd, &st) == 0 && st.st_nlink > 0) return dirfd;
    const bool removed = dirfd >= 0;
    // The old descriptor goes only after the walk: a walk that throws (its
    // texts found no memory) leaves it open, as the caller still holds it.
    const int fresh = os_own_dir_of(path, removed ? remake : 0, errp);
    if (removed) close(dirfd);
    return fresh;
}

int os_own_file_openat(int dirfd, const char* path_text, int flags, mode_t mode, pl_err_t* errp) {
    const char* name = os_own_name(path_text);
    const std::string shown = shown_path(path_text);
    const char* path = shown.c_str();
    const int access = flags & O_ACCMODE;
    const int keep = flags & O_APPEND;
    const int base = access | keep | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
    // A few rounds: the entry may vanish between a refused O_EXCL and the
    // open of the existing one.
    for (int round = 0; round < 8; ++round) {
        if (flags & O_CREAT) {
            const int fd = openat(dirfd, name, base | O_CREAT | O_EXCL, mode);
            if (fd >= 0) return checked(fd, path, false, errp);
            if (errno != EEXIST) return from_errno(errp, "create", path);
        }
        // O_NONBLOCK: a FIFO planted at the name must not stall the open.
        const int fd = openat(dirfd, name, base | O_NONBLOCK);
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

int os_own_file_open(const char* path, int flags, mode_t mode, pl_err_t* errp) {
    os_held_fd dir(os_own_dir_of(path, 0, errp));
    if (dir.fd < 0) return -1;
    return os_own_file_openat(dir.fd, path, flags, mode, errp);
}

int os_own_conf_judge(const char* path, pl_err_t* errp) {
    if (!path || !*path) {
        errno = ENOENT;
        return from_errno(errp, "open", "");
    }
    constexpr int kLinksMax = 8;
    const uid_t me = geteuid();
    std::string at = path;
    for (int hop = 0; hop <= kLinksMax; ++hop) {
        // The folders on its way as sshd judges them: a link there that
        // root (or this uid) owns is followed, as a release layout has it
        // (/opt/kxsd/current -> releases/1.0).
        const os_held_fd dir(walker(at.c_str(), false, 0, errp, true).walk(folder_of(at.c_str())));
        if (dir.fd < 0) return -1;
        const std::string shown =
            shown_path(at.c_str()) + (hop ? std::string(" (where [") + path + "] leads)" : std::string());
        const char* name = os_own_name(at.c_str());
        struct stat st{};
        if (fstatat(dir.fd, *name ? name : ".", &st, AT_SYMLINK_NOFOLLOW) != 0)
            return from_errno(errp, "stat", shown.c_str());
        char mode[16];
        snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        const bool own = st.st_uid == 0 || st.st_uid == me;
        const std::string owner = "it is owned by " + uid_text(st.st_uid) + ", not by root" +
                                  (me != 0 ? " or this program's " + uid_text(me) : std::string());
        if (S_ISLNK(st.st_mode)) {
            if (!own) return refused(errp, shown.c_str(), ("it is a symbolic link and " + owner).c_str());
            char target[4096];
            const ssize_t n = readlinkat(dir.fd, name, target, sizeof target - 1);
            if (n <= 0) return from_errno(errp, "readlink", shown.c_str());
            target[n] = '\0';
            at = target[0] == '/' ? std::string(target) : folder_of(at.c_str()) + "/" + target;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            errno = EISDIR;
            return from_errno(errp, "open", shown.c_str());
        }
        if (!S_ISREG(st.st_mode)) return refused(errp, shown.c_str(), "it is not a regular file");
        if (!own) return refused(errp, shown.c_str(), (owner + " (mode " + mode + ")").c_str());
        if (st.st_mode & (S_IWGRP | S_IWOTH)) {
            const std::string why = std::string("it is writable by ") +
                                    ((st.st_mode & S_IWOTH) ? "every account" : "its group") + " (mode " + mode +
                                    "), owned by " + uid_text(st.st_uid);
            return refused(errp, shown.c_str(), why.c_str());
        }
        return 0;
    }
    errno = ELOOP;
    return from_errno(errp, "open", path);
}

int os_own_temp_openat(int dirfd, const char* path, mode_t mode, char* tmp, size_t size) {
    static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int round = 0; round < 64; ++round) {
        unsigned char r[6];
        if (pl_rand_bytes_kernel(r, sizeof r) != 0) return -1;
        std::string name = std::string(os_own_name(path)) + ".";
        for (const unsigned char c : r) name += kChars[c % (sizeof kChars - 1)];
        if (name.size() >= size) {
            errno = ENAMETOOLONG;
            return -1;
        }
        const int fd = openat(dirfd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) {
            memcpy(tmp, name.c_str(), name.size() + 1);
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    errno = EEXIST;
    return -1;
}

int os_own_temp_end(int dirfd, const char* tmp, const char* path, bool keep) {
    if (keep && renameat(dirfd, tmp, dirfd, os_own_name(path)) == 0) return 0;
    const int eno = errno;
    unlinkat(dirfd, tmp, 0);
    errno = eno;
    return keep ? -1 : 0;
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
