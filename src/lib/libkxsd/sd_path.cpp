// Paths resolved once to descriptors and judged where they are used.
#define LOG_TAG "sdsrv"

#include "libkxsd/sd_path.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "libkxsd/sd_check.h"
#include "libkxsd/sd_ctx.h"
#include "libpal/basic/verr.h"
#include "libpal/env/os_env_sys.h"
#include "libpal/os/posix/os_file_stat.h"
#include "libpal/os/posix/os_verr.h"
#include "libpal/string/str_safe.h"
#include "liblog/liblog.h"

namespace {

constexpr const char* kBlockedByRule = "Permission denied (blocked by rule)";
constexpr const char* kCapabilities = "security.capability";

void close_fd(int* fd) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

// The system's error (errno) into errp.
int record_errno(pl_err_t* errp, int eno) {
    int code = os_verr_get(eno);
    if (code == 0) code = VERR_GENERAL;
    char text[256];
    PL_ERR_SET(errp, code, "%s", os_errno_cstr(eno, text, sizeof text));
    return 0;
}

int refuse(pl_err_t* errp) {
    PL_ERR_SET(errp, VERR_PERMISSION_DENIED, "%s", kBlockedByRule);
    return 0;
}

// A path that did not resolve: judged in the form the resolver leaves, so
// that a refusal wins; else the resolution's error.
int unresolved(sd_ctx* ctx, const char* path, int flags, int eno, sd_path* out, pl_err_t* errp) {
    if (sd_path_real(path, (flags & SD_CHECK_LINK) ? 1 : 0, out->real, sizeof out->real) != 0 ||
        !check_rule_real(ctx, out->real, errp))
        return refuse(errp);
    return record_errno(errp, eno);
}

bool dot_name(const char* name) { return strcmp(name, ".") == 0 || strcmp(name, "..") == 0; }

// A link target with a ".." component, as the system splits it (at "/").
bool climbs(const char* target) {
    for (const char* p = target; *p;) {
        const size_t n = strcspn(p, "/");
        if (n == 2 && p[0] == '.' && p[1] == '.') return true;
        p += n;
        p += strspn(p, "/");
    }
    return false;
}

// Splits path into its directory text (in dir) and its last name; a path of
// slashes alone is the root itself (".").
bool split(const char* path, std::string* dir, char* name, size_t size) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    if (p == "/") {
        *dir = "/";
        return str_safecopy(name, size, ".") == 0;
    }
    const size_t cut = p.rfind('/');
    if (cut == std::string::npos) {
        *dir = ".";
        return str_safecopy(name, size, p.c_str()) == 0;
    }
    *dir = cut == 0 ? "/" : p.substr(0, cut);
    return str_safecopy(name, size, p.c_str() + cut + 1) == 0;
}

std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        if (j > i) out.push_back(path.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

// The directory of a path whose last directories may be missing: the
// deepest one that exists is opened and the rest kept in *missing. -1 with
// errno when none opens (or a missing part is "." or "..").
int open_existing_dir(const std::string& dir, std::vector<std::string>* missing) {
    std::vector<std::string> parts = components(dir);
    const bool absolute = !dir.empty() && dir[0] == '/';
    for (size_t keep = parts.size() + 1; keep-- > 0;) {
        std::string prefix = absolute ? "/" : "";
        for (size_t i = 0; i < keep; ++i) prefix.append(parts[i]).append(i + 1 < keep ? "/" : "");
        if (prefix.empty()) prefix = ".";
        const int fd = sd_open_path(AT_FDCWD, prefix.c_str(), O_DIRECTORY);
        if (fd < 0 && errno != ENOENT) return -1;
        if (fd < 0) continue;
        missing->assign(parts.begin() + static_cast<long>(keep), parts.end());
        for (const std::string& m : *missing) {
            if (dot_name(m.c_str())) {
                close(fd);
                errno = ENOENT;
                return -1;
            }
        }
        return fd;
    }
    errno = ENOENT;
    return -1;
}

// Makes the missing directories below dir, each inside the one made
// before and never through a link. The deepest one, or -1 with errno.
int make_missing(int dir, const std::vector<std::string>& missing) {
    int cur = dir;
    for (const std::string& m : missing) {
        if (mkdirat(cur, m.c_str(), 0755) != 0 && errno != EEXIST) break;
        const int next = openat(cur, m.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (cur != dir) close(cur);
        cur = next;
        if (cur < 0) return -1;
    }
    return cur == dir ? fcntl(dir, F_DUPFD_CLOEXEC, 0) : cur;
}

// The object form: the judged object reached through its descriptor.
int judge_object(sd_ctx* ctx, sd_path* out, pl_err_t* errp) {
    if (sd_fd_real(out->obj, out->real, sizeof out->real) != 0 || !check_rule_real(ctx, out->real, errp))
        return refuse(errp);
    sd_fd_text(out->obj, dot_name(out->name) ? "." : nullptr, out->use);
    return 1;
}

// The name form: a name in a judged directory.
int judge_name(sd_ctx* ctx, sd_path* out, pl_err_t* errp) {
    char dir[PL_PATH_MAX];
    if (sd_fd_real(out->dir, dir, sizeof dir) != 0) return refuse(errp);
    const int n = snprintf(out->real, sizeof out->real, "%s%s%s", dir, strcmp(dir, "/") == 0 ? "" : "/", out->name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof out->real) {
        PL_ERR_SET(errp, VERR_FILENAME_TOO_LONG, "%s", verr2str(VERR_FILENAME_TOO_LONG));
        return 0;
    }
    if (!check_rule_real(ctx, out->real, errp)) return refuse(errp);
    sd_fd_text(out->dir, out->name, out->use);
    return 1;
}

// What is to be written into: an existing regular file first gets the
// mode sd_write_mode leaves and loses its file capabilities (the kernel's
// rule for every writer), through what was judged (the object, or the
// name in its judged directory, which is not followed), never by name.
// Nothing there (yet) is no error here: the operation finds out.
int before_write(sd_path* out, pl_err_t* errp) {
    if (out->created) return 1;
    int fd = out->obj;
    int own = -1;
    if (fd < 0 && out->dir >= 0) fd = own = openat(out->dir, out->name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    const int ok = fd >= 0 && fstat(fd, &st) == 0 ? sd_drop_privs(fd, st, out->real, errp) : 1;
    if (own >= 0) close(own);
    return ok;
}

}  // namespace

void sd_path::reset() {
    close_fd(&dir);
    close_fd(&obj);
    created = false;
    name[0] = use[0] = real[0] = '\0';
}

void sd_path::release() {
    dir = obj = -1;
}

int sd_open_path(int at, const char* path, int flags) {
    open_how how{};
    how.flags = static_cast<uint64_t>(O_PATH | O_CLOEXEC | flags);
    how.resolve = RESOLVE_NO_MAGICLINKS;
    for (;;) {
        const long fd = syscall(SYS_openat2, at, path, &how, sizeof how);
        if (fd >= 0) return static_cast<int>(fd);
        if (errno != EAGAIN && errno != EINTR) return -1;  // EAGAIN: a rename raced the lookup
    }
}

int sd_drop_privs(int fd, const struct stat& st, const char* shown, pl_err_t* errp) {
    if (!S_ISREG(st.st_mode)) return 1;
    // A descriptor opened for the path alone changes nothing itself: its
    // /proc/self/fd link leads to the very object.
    char text[PL_PATH_MAX];
    sd_fd_text(fd, nullptr, text);
    uint32_t mode = st.st_mode;
    if (sd_setid_drop(&mode)) {
        if (chmod(text, mode & 07777) != 0) {
            const int eno = errno;
            log2_at(LOG_ERR | LOG_ERRNO, "[%s] chmod 0%o error: ", shown, mode & 07777);
            return record_errno(errp, eno);
        }
        log_info("[%s] mode 0%o -> 0%o before a write\n", shown, st.st_mode & 07777, mode & 07777);
    }
    if (removexattr(text, kCapabilities) == 0) {
        log_info("[%s] %s removed before a write\n", shown, kCapabilities);
    } else if (errno != ENODATA && errno != EOPNOTSUPP) {
        const int eno = errno;
        log2_at(LOG_ERR | LOG_ERRNO, "[%s] remove %s error: ", shown, kCapabilities);
        return record_errno(errp, eno);
    }
    return 1;
}

int sd_fd_real(int fd, char* out, size_t size) { return os_fd_realpath(fd, out, size); }

void sd_fd_text(int fd, const char* name, char* out) {
    snprintf(out, PL_PATH_MAX, name ? "/proc/self/fd/%d/%s" : "/proc/self/fd/%d", fd, name ? name : "");
}

int sd_link_target_allowed(sd_ctx* ctx, const sd_path& link, const char* target, int flags, pl_err_t* errp) {
    if (!sd_has_rules(ctx)) return 1;
    if (target[0] != '/' && climbs(target)) return refuse(errp);
    char judged[PL_PATH_MAX];
    const char* cut = strrchr(link.real, '/');
    const int dir_len = !cut || cut == link.real ? 1 : static_cast<int>(cut - link.real);
    const int n = target[0] == '/' ? snprintf(judged, sizeof judged, "%s", target)
                                   : snprintf(judged, sizeof judged, "%.*s/%s", dir_len, link.real, target);
    if (n < 0 || static_cast<size_t>(n) >= sizeof judged) {
        PL_ERR_SET(errp, VERR_INVALID_NAME, "%s", verr2str(VERR_INVALID_NAME));
        return 0;
    }
    return sd_path_judge(ctx, judged, (flags & (SD_CHECK_PATH | SD_CHECK_WRITE)) | SD_CHECK_NORMAL, errp);
}

int sd_placed_link_allowed(sd_ctx* ctx, const char* at, const sd_path& to, int flags, pl_err_t* errp) {
    if (!sd_has_rules(ctx)) return 1;
    char target[PL_PATH_MAX];
    if (os_readlink(at, target, sizeof target) < 0) {
        if (errno == EINVAL || errno == ENOENT) return 1;  // no link there
        return record_errno(errp, errno);
    }
    return sd_link_target_allowed(ctx, to, target, flags, errp);
}

int sd_path_judge(sd_ctx* ctx, char* path, int flags, pl_err_t* errp) {
    sd_path resolved;
    if (sd_path_resolve(ctx, path, flags & ~SD_CHECK_CONTENT, &resolved, errp)) return 1;
    if (errp->eno == VERR_PERMISSION_DENIED || errp->eno == VERR_WRITE_PROTECT) return 0;
    pl_err_clear(errp);  // what does not exist (yet) was judged as a text
    return 1;
}

namespace {

// sd_path_resolve but for SD_CHECK_CONTENT.
int resolve(sd_ctx* ctx, char* path, int flags, sd_path* out, pl_err_t* errp) {
    out->reset();
    pl_err_clear(errp);
    if (!(flags & SD_CHECK_NORMAL)) path_normalize(path);
    if ((flags & SD_CHECK_WRITE) && !check_write_allowed_2(ctx, errp)) return 0;
    if (!sd_has_rules(ctx)) {
        if (str_safecopy(out->use, sizeof out->use, path) == 0) return 1;
        PL_ERR_SET(errp, VERR_INVALID_NAME, "%s", verr2str(VERR_INVALID_NAME));
        return 0;
    }
    std::string dir;
    if (!path[0] || !split(path, &dir, out->name, sizeof out->name)) {
        PL_ERR_SET(errp, VERR_INVALID_NAME, "%s", verr2str(VERR_INVALID_NAME));
        return 0;
    }
    out->dir = sd_open_path(AT_FDCWD, dir.c_str(), O_DIRECTORY);
    if (out->dir < 0 && errno == ENOENT && (flags & SD_CHECK_PARENTS)) {
        // Judged as a whole before anything is made.
        std::vector<std::string> missing;
        const int top = open_existing_dir(dir, &missing);
        if (top < 0) return unresolved(ctx, path, flags, errno, out, errp);
        std::string rest;
        for (const std::string& m : missing) rest.append("/").append(m);
        rest.append("/").append(out->name);
        char base[PL_PATH_MAX];
        const bool ok = sd_fd_real(top, base, sizeof base) == 0 &&
                        snprintf(out->real, sizeof out->real, "%s%s", strcmp(base, "/") == 0 ? "" : base,
                                 rest.c_str()) < static_cast<int>(sizeof out->real) &&
                        check_rule_real(ctx, out->real, errp);
        if (!ok) {
            close(top);
            return refuse(errp);
        }
        out->dir = make_missing(top, missing);
        const int eno = errno;
        close(top);
        if (out->dir < 0) return record_errno(errp, eno);
    }
    if (out->dir < 0) return unresolved(ctx, path, flags, errno, out, errp);
    const bool dots = dot_name(out->name);
    if ((flags & SD_CHECK_LINK) && !dots) return judge_name(ctx, out, errp);
    out->obj = sd_open_path(out->dir, out->name, 0);
    if (out->obj >= 0) return judge_object(ctx, out, errp);
    if (errno == ENOENT && (flags & SD_CHECK_CREATE) && !dots) {
        // Nothing is made through a link that leads nowhere (yet).
        struct stat st;
        if (fstatat(out->dir, out->name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            return unresolved(ctx, path, flags, ELOOP, out, errp);
        out->created = true;
        return judge_name(ctx, out, errp);
    }
    return unresolved(ctx, path, flags, errno, out, errp);
}

}  // namespace

int sd_path_resolve(sd_ctx* ctx, char* path, int flags, sd_path* out, pl_err_t* errp) {
    if (!resolve(ctx, path, flags, out, errp)) return 0;
    if (!(flags & SD_CHECK_CONTENT) || !sd_has_rules(ctx) || before_write(out, errp)) return 1;
    out->reset();
    return 0;
}
