#define LOG_TAG "pal"
#include "libpal/os/posix/os_system.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "liblog/liblog.h"
#include "libpal/basic/os_time.h"
#include "libpal/string/str_safe.h"

namespace {

int fd_range_lock(int fd, short type, int cmd, uint64_t start, uint64_t len) {
    struct flock fl = {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(start);
    fl.l_len = static_cast<off_t>(len);
    int r;
    do {
        r = fcntl(fd, cmd, &fl);
    } while (r == -1 && errno == EINTR);
    return r == -1 ? -1 : 0;
}

}  // namespace

int os_fd_lock(int fd, unsigned flags, uint64_t start, uint64_t len) {
    const short type = (flags & 0xf) == 1 ? F_RDLCK : F_WRLCK;
    const int cmd = (flags & 0x10) ? F_SETLK : F_SETLKW;
    return fd_range_lock(fd, type, cmd, start, len);
}

int os_fd_unlock(int fd, unsigned /*flags*/, uint64_t start, uint64_t len) {
    return fd_range_lock(fd, F_UNLCK, F_SETLKW, start, len);
}

char* os_getcwd(char* buf, size_t size) {
    if (!buf || size == 0) {
        errno = EINVAL;
        return nullptr;
    }
    char* r = getcwd(buf, size);
    if (!r) buf[0] = '\0';
    return r;
}

int os_access(const char* path, int mode) { return access(path, mode); }

int os_chdir(const char* path) { return chdir(path); }

FILE* os_fopen(const char* path, const char* mode) {
    if (!path || !mode) {
        errno = EINVAL;
        return nullptr;
    }
    // The mode with "e" (close-on-exec) added.
    char m[16];
    const size_t n = strlen(mode);
    if (n + 2 > sizeof m) {
        errno = EINVAL;
        return nullptr;
    }
    memcpy(m, mode, n + 1);
    if (!strchr(m, 'e')) {
        m[n] = 'e';
        m[n + 1] = '\0';
    }
    return fopen(path, m);
}

FILE* os_fsopen(const char* path, const char* mode, int /*share*/) { return os_fopen(path, mode); }

int64_t os_get_boot_time() {
    struct sysinfo si = {};
    if (sysinfo(&si) != 0) return 0;
    return os_time_sec() - static_cast<int64_t>(si.uptime);
}

char* os_get_host_name(char* buf, size_t size) {
    if (!buf || size == 0) return buf;
    struct utsname u;
    if (uname(&u) != 0) u.nodename[0] = '\0';
    str_safecopy_trunc(buf, size, u.nodename);
    if (buf[0] == '\0' || strcmp(buf, "(none)") == 0) str_safecopy_trunc(buf, size, "none");
    return buf;
}

int os_ulimit(int resource) {
    const auto res = static_cast<__rlimit_resource_t>(resource);
    struct rlimit rl = {};
    if (getrlimit(res, &rl) != 0) {
        log2_at(LOG_ERR | LOG_ERRNO, "getrlimit [%d] error:", resource);
        return -1;
    }
    const struct rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
    if (setrlimit(res, &unlimited) == 0) return 0;
    log_verb("rlim.rlim_max=%lld\n", static_cast<long long>(rl.rlim_max));
    rl.rlim_cur = rl.rlim_max;
    if (setrlimit(res, &rl) != 0) {
        log2_at(LOG_ERR | LOG_ERRNO, "setrlimit [%d] error:", resource);
        return -1;
    }
    return 0;
}

int os_env_limits_init() {
    os_ulimit(RLIMIT_NOFILE);
    os_ulimit(RLIMIT_FSIZE);
    os_ulimit(RLIMIT_LOCKS);
    umask(022);
    return 0;
}
