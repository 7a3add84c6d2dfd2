#include "libpal/os/posix/os_system.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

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
