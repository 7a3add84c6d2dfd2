#define LOG_TAG "pal"
#include "libpal/os/posix/os_child_group.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "liblog/liblog.h"
#include "libpal/os/posix/os_pid.h"
#include "libpal/string/str_safe.h"

namespace {

constexpr const char* kPrefix = "kxsd-child-";

// Where the groups are made, found once (or set by a test).
struct base_t {
    std::mutex mu;
    bool known = false;
    char dir[PL_PATH_MAX] = "";
    int v2 = 0;
    std::vector<std::string> busy;  // groups whose removal is to be tried again
};
base_t& base() {
    static auto* b = new base_t;  // kept to the process's end: a child may be reaped while it ends
    return *b;
}
std::atomic<uint64_t> g_made{0};

// The path dir/name into out (size bytes): false when it does not fit.
bool path_in(char* out, size_t size, const char* dir, const char* name) {
    const int n = snprintf(out, size, "%s/%s", dir, name);
    return n > 0 && static_cast<size_t>(n) < size;
}

// Writes text into the file name of the folder dir: true when all of it
// was taken.
bool write_in(const char* dir, const char* name, const char* text) {
    char path[PL_PATH_MAX];
    if (!path_in(path, sizeof path, dir, name)) return false;
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const size_t len = strlen(text);
    const bool ok = write(fd, text, len) == static_cast<ssize_t>(len);
    const int e = errno;
    close(fd);
    errno = e;
    return ok;
}

// The text of the small file name of the folder dir (NUL-ended), false
// when it cannot be read.
bool read_in(const char* dir, const char* name, char* out, size_t size) {
    char path[PL_PATH_MAX];
    if (!path_in(path, sizeof path, dir, name)) return false;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const ssize_t n = read(fd, out, size - 1);
    close(fd);
    if (n < 0) return false;
    out[n] = 0;
    return true;
}

// Whether the blank-separated words of text hold word.
bool has_word(const char* text, const char* word) {
    const size_t len = strlen(word);
    for (const char* at = text; (at = strstr(at, word)) != nullptr; at += len) {
        const bool starts = at == text || at[-1] == ' ' || at[-1] == '\n';
        const bool ends = at[len] == 0 || at[len] == ' ' || at[len] == '\n';
        if (starts && ends) return true;
    }
    return false;
}

// The process's own memory group where it may make groups (see the header).
void find_base(base_t& b) {
    b.dir[0] = 0;
    b.v2 = 0;
    char text[4096];
    if (!read_in("/proc/self", "cgroup", text, sizeof text)) return;
    std::string v1_rel, v2_rel;
    bool v1 = false, unified = false;
    try {
        for (char* save = nullptr, *line = strtok_r(text, "\n", &save); line; line = strtok_r(nullptr, "\n", &save)) {
            char* first = strchr(line, ':');
            char* second = first ? strchr(first + 1, ':') : nullptr;
            if (!second) continue;
            *second = 0;
            const char* rel = strcmp(second + 1, "/") == 0 ? "" : second + 1;
            if (first + 1 == second) {
                unified = true;
                v2_rel = rel;
            } else {
                const std::string list = std::string(",") + (first + 1) + ",";
                if (list.find(",memory,") != std::string::npos) {
                    v1 = true;
                    v1_rel = rel;
                }
            }
        }
        // A controller is in one hierarchy only: with v1's memory group, v2
        // has none.
        if (v1) {
            const std::string dir = "/sys/fs/cgroup/memory" + v1_rel;
            if (access((dir + "/memory.limit_in_bytes").c_str(), R_OK) == 0 && access(dir.c_str(), W_OK) == 0)
                str_safecopy_trunc(b.dir, sizeof b.dir, dir.c_str());
            return;
        }
        if (!unified) return;
        for (const char* mount : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
            const std::string dir = mount + v2_rel;
            char control[512];
            if (!read_in(dir.c_str(), "cgroup.subtree_control", control, sizeof control)) continue;
            if (has_word(control, "memory") && access(dir.c_str(), W_OK) == 0) {
                str_safecopy_trunc(b.dir, sizeof b.dir, dir.c_str());
                b.v2 = 1;
            }
            return;
        }
    } catch (const std::bad_alloc&) {
        b.dir[0] = 0;  // none found: the children are bounded otherwise
    }
}

// Tries the removals left before (b.mu held).
int retry_busy(base_t& b) {
    int removed = 0;
    for (size_t i = 0; i < b.busy.size();) {
        const bool gone = rmdir(b.busy[i].c_str()) == 0;
        if (gone || errno == ENOENT) {
            removed += gone ? 1 : 0;
            b.busy.erase(b.busy.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            ++i;
        }
    }
    return removed;
}

// The run a group's name names ("<pid>-<start>-<boot>" between the prefix
// and "-<n>") and its process id; false for any other name.
bool run_of(const char* name, char* run, size_t size, pid_t* pid) {
    const size_t prefix = strlen(kPrefix);
    if (strncmp(name, kPrefix, prefix) != 0) return false;
    const char* start = name + prefix;
    const char* last = strrchr(start, '-');
    if (!last || last == start) return false;
    const size_t len = static_cast<size_t>(last - start);
    if (len + 1 > size) return false;
    memcpy(run, start, len);
    run[len] = 0;
    int dashes = 0;
    for (const char* c = run; *c; ++c) dashes += *c == '-';
    char* end = nullptr;
    const long id = strtol(run, &end, 10);
    if (dashes != 2 || end == run || *end != '-' || id <= 0) return false;
    *pid = static_cast<pid_t>(id);
    return true;
}

}  // namespace

void os_child_group_init(os_child_group_t* g) {
    g->dir[0] = 0;
    g->procs_fd = -1;
    g->v2 = 0;
}

int os_child_group_base(char* dir, size_t size, int* v2) {
    base_t& b = base();
    std::lock_guard<std::mutex> l(b.mu);
    if (!b.known) {
        find_base(b);
        b.known = true;
    }
    if (dir && size) str_safecopy_trunc(dir, size, b.dir);
    if (v2) *v2 = b.v2;
    return b.dir[0] ? 1 : 0;
}

void os_child_group_set_base(const char* dir, int v2) {
    base_t& b = base();
    std::lock_guard<std::mutex> l(b.mu);
    b.known = dir != nullptr;
    str_safecopy_trunc(b.dir, sizeof b.dir, dir ? dir : "");
    b.v2 = v2 ? 1 : 0;
}

int os_child_group_make(uint64_t limit, os_child_group_t* g) {
    os_child_group_init(g);
    char where[PL_PATH_MAX];
    int v2 = 0;
    if (!os_child_group_base(where, sizeof where, &v2)) {
        errno = ENOENT;
        return -1;
    }
    char run[64];
    if (os_pid_identity(getpid(), run, sizeof run) != 0) return -1;
    {
        base_t& b = base();
        std::lock_guard<std::mutex> l(b.mu);
        retry_busy(b);
    }
    char dir[PL_PATH_MAX];
    const int len = snprintf(dir, sizeof dir, "%s/%s%s-%" PRIu64, where, kPrefix, run, g_made.fetch_add(1) + 1);
    if (len <= 0 || static_cast<size_t>(len) >= sizeof dir) {
        errno = ENAMETOOLONG;
        return -1;
    }
    if (mkdir(dir, 0755) != 0) return -1;
    char bytes[32];
    snprintf(bytes, sizeof bytes, "%" PRIu64, limit);
    bool ok = true;
    if (limit != UINT64_MAX) {
        ok = write_in(dir, v2 ? "memory.max" : "memory.limit_in_bytes", bytes);
        // Memory swapped out is not what the limit and the count see: the
        // child keeps its memory in RAM where the host counts swap apart.
        if (ok && v2) (void)write_in(dir, "memory.swap.max", "0");
        if (ok && !v2) (void)write_in(dir, "memory.memsw.limit_in_bytes", bytes);
    }
    char procs[PL_PATH_MAX];
    const int fd = ok && path_in(procs, sizeof procs, dir, "cgroup.procs") ? open(procs, O_WRONLY | O_CLOEXEC) : -1;
    if (fd < 0) {
        const int e = errno;
        rmdir(dir);
        errno = e ? e : EIO;
        return -1;
    }
    str_safecopy_trunc(g->dir, sizeof g->dir, dir);
    g->procs_fd = fd;
    g->v2 = static_cast<uint8_t>(v2);
    return 0;
}

int os_child_group_lower(const os_child_group_t* g, uint64_t limit) {
    if (!g || !g->dir[0]) {
        errno = ENOENT;
        return -1;
    }
    char bytes[32];
    snprintf(bytes, sizeof bytes, "%" PRIu64, limit);
    if (!write_in(g->dir, g->v2 ? "memory.max" : "memory.limit_in_bytes", bytes)) return -1;
    // v1's memory and swap limit may not stay below the memory limit: it
    // follows it down.
    if (!g->v2) (void)write_in(g->dir, "memory.memsw.limit_in_bytes", bytes);
    return 0;
}

uint64_t os_child_group_oom_kills(const os_child_group_t* g) {
    if (!g || !g->dir[0]) return 0;
    char text[1024];
    if (!read_in(g->dir, g->v2 ? "memory.events" : "memory.oom_control", text, sizeof text)) return 0;
    for (const char* line = text; line && *line;) {
        if (strncmp(line, "oom_kill ", 9) == 0) return strtoull(line + 9, nullptr, 10);
        line = strchr(line, '\n');
        if (line) ++line;
    }
    return 0;
}

void os_child_group_remove(os_child_group_t* g) {
    if (!g) return;
    if (g->procs_fd >= 0) close(g->procs_fd);
    if (g->dir[0] && rmdir(g->dir) != 0 && errno != ENOENT) {
        log2_at(LOG_VERB | LOG_ERRNO, "rmdir [%s], removed later: ", g->dir);
        base_t& b = base();
        std::lock_guard<std::mutex> l(b.mu);
        try {
            b.busy.emplace_back(g->dir);
        } catch (const std::bad_alloc&) {
            // The next start's sweep removes it.
        }
    }
    os_child_group_init(g);
}

namespace {

// Removes the groups of the base folder whose run is another's that no
// longer runs (own false), or this run's (own true) that no process is in.
int sweep(bool own) {
    char where[PL_PATH_MAX];
    if (!os_child_group_base(where, sizeof where, nullptr)) return 0;
    int removed = 0;
    {
        base_t& b = base();
        std::lock_guard<std::mutex> l(b.mu);
        removed += retry_busy(b);
    }
    char self[64];
    if (own && os_pid_identity(getpid(), self, sizeof self) != 0) return removed;
    DIR* d = opendir(where);
    if (!d) return removed;
    while (const dirent* e = readdir(d)) {
        char run[64], now[64], path[PL_PATH_MAX];
        pid_t pid = 0;
        if (!run_of(e->d_name, run, sizeof run, &pid)) continue;
        if (own) {
            if (strcmp(run, self) != 0) continue;
        } else if (os_pid_identity(pid, now, sizeof now) == 0) {
            if (strcmp(now, run) == 0) continue;  // that run goes on
        } else if (errno != ESRCH) {
            continue;  // it cannot be told: kept
        }
        if (!path_in(path, sizeof path, where, e->d_name)) continue;
        // A group that a process is still in stays (EBUSY).
        if (rmdir(path) == 0) {
            if (own)
                log_verb("removed the memory group [%s], whose child has ended\n", path);
            else
                log_info("removed the memory group [%s], left by a process that no longer runs\n", path);
            removed++;
        }
    }
    closedir(d);
    return removed;
}

}  // namespace

int os_child_group_sweep() { return sweep(false); }

int os_child_group_sweep_own() { return sweep(true); }
