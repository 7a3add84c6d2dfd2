/*
 * Turns the lines of /proc/self/cgroup into directories under /sys/fs/cgroup, and reads the first
 * line or leading number of small files. The controller field of a line selects the mount point,
 * then add_groups climbs from the process's own group to the root, which puts nearer groups first.
 * Failures show as an empty vector or false, without logging.
 */
#include "libpal/os/posix/os_cgroup.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// Whether a line of /proc/self/cgroup names a controller ("3:pids:/x",
// "3:cpu,pids:/x").
bool names_controller(const std::string& controllers, const char* name) {
    size_t at = 0;
    for (;;) {
        const size_t comma = controllers.find(',', at);
        // Whole items are compared, so "cpu" does not match "cpuacct". For the last item comma is
        // npos, and compare clamps the huge count to the end of the string.
        if (controllers.compare(at, comma - at, name) == 0) return true;
        if (comma == std::string::npos) return false;
        at = comma + 1;
    }
}

// The groups that hold files from the group at rel under the hierarchy
// mounted at base up to its root.
void add_groups(const std::string& base, std::string rel, std::initializer_list<const char*> files,
                std::vector<std::string>* out) {
    // With rel "/a/b" this tests base/a/b, base/a and then base itself; "/" ends the loop only
    // after the root was tested.
    for (;;) {
        const std::string dir = base + (rel == "/" ? "" : rel);
        if (std::all_of(files.begin(), files.end(),
                        [&](const char* f) { return access((dir + "/" + f).c_str(), R_OK) == 0; }))
            out->push_back(dir);
        if (rel.empty() || rel == "/") return;
        const size_t cut = rel.find_last_of('/');
        rel = cut == std::string::npos || cut == 0 ? "/" : rel.substr(0, cut);
    }
}

}  // namespace

std::vector<std::string> os_cgroup_dirs(const char* controller, std::initializer_list<const char*> files) {
    std::vector<std::string> groups;
    char text[4096];
    const int fd = open("/proc/self/cgroup", O_RDONLY | O_CLOEXEC);
    const ssize_t n = fd >= 0 ? read(fd, text, sizeof text - 1) : -1;
    if (fd >= 0) close(fd);
    if (n <= 0) return groups;
    text[n] = 0;
    char* save = nullptr;
    for (char* line = strtok_r(text, "\n", &save); line; line = strtok_r(nullptr, "\n", &save)) {
        char* first = strchr(line, ':');
        char* second = first ? strchr(first + 1, ':') : nullptr;
        if (!second) continue;
        const std::string controllers(first + 1, second);
        const std::string rel = second + 1;
        // A unified hierarchy line looks like "0::/x", with no controllers. Both mount points are
        // tried, and the access test drops the one that lacks the files.
        if (controllers.empty()) {
            for (const char* base : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) add_groups(base, rel, files, &groups);
        } else if (names_controller(controllers, controller)) {
            add_groups(std::string("/sys/fs/cgroup/") + controller, rel, files, &groups);
        }
    }
    return groups;
}

bool os_read_line(const char* path, char* out, size_t size) {
    if (size == 0) return false;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const ssize_t n = read(fd, out, size - 1);
    close(fd);
    if (n <= 0) return false;
    out[n] = 0;
    out[strcspn(out, "\n")] = 0;
    return true;
}

bool os_read_count(const char* path, uint64_t* value) {
    char text[64];
    // The digit test comes first because strtoull would also take leading blanks and a sign.
    if (!os_read_line(path, text, sizeof text) || text[0] < '0' || text[0] > '9') return false;
    char* end = nullptr;
    *value = strtoull(text, &end, 10);
    // "100000 50000" gives 100000, while "12k" is refused although *value has already been
    // written.
    return *end == 0 || *end == ' ';
}
