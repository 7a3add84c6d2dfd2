#include "libpal/os/posix/os_mem_use.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "libpal/os/posix/os_cgroup.h"

namespace {

// A v1 group without a limit says so with a number near 2^63.
constexpr uint64_t kNoLimit = 1ull << 62;

uint64_t page_size() {
    static const uint64_t size = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    return size;
}

// The text of a file kept open, read from its start (NUL-ended).
bool read_at_start(int fd, char* out, size_t size) {
    if (fd < 0 || size == 0) return false;
    const ssize_t n = pread(fd, out, size - 1, 0);
    if (n <= 0) return false;
    out[n] = 0;
    return true;
}

// The value of a "key value" line of a memory.stat text (0 when missing).
uint64_t stat_value(const char* text, const char* key) {
    const size_t len = strlen(key);
    for (const char* line = text; line && *line;) {
        if (strncmp(line, key, len) == 0 && line[len] == ' ') return strtoull(line + len + 1, nullptr, 10);
        line = strchr(line, '\n');
        if (line) ++line;
    }
    return 0;
}

void add(os_mem_bounds_t* out, int kind, uint64_t limit, const std::string& what, int usage_fd, int stat_fd,
         bool v2) {
    if (out->count >= OS_MEM_BOUNDS_MAX) {
        if (usage_fd >= 0) close(usage_fd);
        if (stat_fd >= 0) close(stat_fd);
        return;
    }
    os_mem_bound_t& b = out->bound[out->count++];
    b.kind = kind;
    b.limit = limit;
    snprintf(b.what, sizeof b.what, "%s", what.c_str());
    b.usage_fd = usage_fd;
    b.stat_fd = stat_fd;
    b.v2 = v2 ? 1 : 0;
}

void add_groups(os_mem_bounds_t* out) {
    struct form {
        const char* limit;
        const char* usage;
        bool v2;
    };
    for (const form& f : {form{"memory.max", "memory.current", true}, form{"memory.limit_in_bytes", "memory.usage_in_bytes", false}})
        for (const std::string& dir : os_cgroup_dirs("memory", {f.limit, f.usage, "memory.stat"})) {
            uint64_t limit = 0;
            if (!os_read_count((dir + "/" + f.limit).c_str(), &limit) || limit == 0 || limit >= kNoLimit) continue;
            const int usage = open((dir + "/" + f.usage).c_str(), O_RDONLY | O_CLOEXEC);
            const int stat = open((dir + "/memory.stat").c_str(), O_RDONLY | O_CLOEXEC);
            if (usage < 0 || stat < 0) {
                if (usage >= 0) close(usage);
                if (stat >= 0) close(stat);
                continue;
            }
            add(out, OS_MEM_GROUP, limit, std::string("the memory control group's ") + f.limit + " (" + dir + ")", usage,
                stat, f.v2);
        }
}

uint64_t statm_field(pid_t pid, int field) {
    char path[64];
    if (pid)
        snprintf(path, sizeof path, "/proc/%d/statm", static_cast<int>(pid));
    else
        snprintf(path, sizeof path, "/proc/self/statm");
    char text[256];
    if (!os_read_line(path, text, sizeof text)) return 0;
    unsigned long long v[3] = {};
    if (sscanf(text, "%llu %llu %llu", &v[0], &v[1], &v[2]) != 3) return 0;
    if (field == 0) return v[0] * page_size();
    return (v[1] > v[2] ? v[1] - v[2] : 0) * page_size();
}

}  // namespace

int os_mem_bounds_find(os_mem_bounds_t* out) {
    out->count = 0;
    try {
        add_groups(out);
        struct rlimit as{};
        if (getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY)
            add(out, OS_MEM_ADDRESS_SPACE, as.rlim_cur, "the address-space limit", -1, -1, false);
        char text[256];
        unsigned long long kib = 0;
        if (os_read_line("/proc/meminfo", text, sizeof text) && sscanf(text, "MemTotal: %llu kB", &kib) == 1 && kib)
            add(out, OS_MEM_MACHINE, kib * 1024, "the machine's memory", -1, -1, false);
    } catch (const std::bad_alloc&) {
        // What was found stands.
    }
    return 0;
}

void os_mem_bounds_close(os_mem_bounds_t* b) {
    for (int i = 0; i < b->count; ++i) {
        if (b->bound[i].usage_fd >= 0) close(b->bound[i].usage_fd);
        if (b->bound[i].stat_fd >= 0) close(b->bound[i].stat_fd);
        b->bound[i].usage_fd = b->bound[i].stat_fd = -1;
    }
    b->count = 0;
}

uint64_t os_mem_bounds_tightest(const os_mem_bounds_t* b, char* source, size_t size, int* index) {
    int best = -1;
    for (int i = 0; i < b->count; ++i)
        if (best < 0 || b->bound[i].limit < b->bound[best].limit) best = i;
    if (index) *index = best;
    if (source && size) snprintf(source, size, "%s", best >= 0 ? b->bound[best].what : "");
    return best >= 0 ? b->bound[best].limit : 0;
}

bool os_mem_bound_used(const os_mem_bound_t* b, uint64_t children, uint64_t* used) {
    switch (b->kind) {
    case OS_MEM_GROUP: {
        char usage[64];
        char stat[8192];
        if (!read_at_start(b->usage_fd, usage, sizeof usage) || !read_at_start(b->stat_fd, stat, sizeof stat))
            return false;
        const uint64_t now = strtoull(usage, nullptr, 10);
        const uint64_t file = b->v2 ? stat_value(stat, "active_file") + stat_value(stat, "inactive_file")
                                    : stat_value(stat, "total_active_file") + stat_value(stat, "total_inactive_file");
        *used = now > file ? now - file : 0;
        return true;
    }
    case OS_MEM_ADDRESS_SPACE:
        *used = os_mem_address_space();
        return *used != 0;
    default:
        *used = os_mem_anon(0) + children;
        return true;
    }
}

uint64_t os_mem_figure(const os_mem_bounds_t* b, uint64_t limit, uint64_t children) {
    uint64_t figure = os_mem_anon(0) + children;
    for (int i = 0; i < b->count; ++i) {
        uint64_t used = 0;
        if (!os_mem_bound_used(&b->bound[i], children, &used)) continue;
        // The limit less the room this bound leaves.
        const uint64_t room = b->bound[i].limit > used ? b->bound[i].limit - used : 0;
        if (limit > room && limit - room > figure) figure = limit - room;
    }
    return figure;
}

uint64_t os_mem_anon(pid_t pid) { return statm_field(pid, 1); }

uint64_t os_mem_address_space() { return statm_field(0, 0); }
