/*
 * Grants a file to one writer at a time by its device and inode, so two paths to the same file
 * count as one. A take must pass both a process-wide table and a non-blocking flock; a drop clears
 * just the table entry.
 */
#include "libpal/os/posix/os_writer.h"

#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <utility>

#include "libpal/basic/pl_err.h"
#include "libpal/basic/verr.h"
#include "libpal/os/posix/os_verr.h"

namespace {

std::mutex g_writers_lock;

std::set<std::pair<dev_t, ino_t>>& writers() {
    static std::set<std::pair<dev_t, ino_t>> w;
    return w;
}

}  // namespace

int os_writer_take(int fd, const char* shown, os_writer_t* w, pl_err_t* errp) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        const int eno = errno;
        char text[256];
        PL_ERR_SET(errp, os_verr_get(eno), "stat [%s] failed [%s]", shown, os_errno_cstr(eno, text, sizeof text));
        return -1;
    }
    const std::pair<dev_t, ino_t> key{st.st_dev, st.st_ino};
    std::lock_guard<std::mutex> g(g_writers_lock);
    // The table is needed beside flock: a duplicated descriptor shares its lock, so flock alone
    // would grant it twice.
    if (writers().count(key) || flock(fd, LOCK_EX | LOCK_NB) != 0) {
        PL_ERR_SET(errp, VERR_SHARING_VIOLATION, "[%s] %s", shown, verr2str(VERR_SHARING_VIOLATION));
        return -1;
    }
    writers().insert(key);
    *w = {st.st_dev, st.st_ino, true};
    return 0;
}

void os_writer_drop(os_writer_t* w) {
    if (!w->held) return;
    std::lock_guard<std::mutex> g(g_writers_lock);
    writers().erase({w->dev, w->ino});
    *w = {};
}
