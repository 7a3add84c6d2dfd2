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

// The value of a "key value" line of a memory.stat text (0 when missing;
// *found says whether it is there).
uint64_t stat_value(const char* text, const char* key, bool* found = nullptr) {
    const size_t len = strlen(key);
    for (const char* line = text; line && *line;) {
        if (strncmp(line, key, len) == 0 && line[len] == ' ') {
            if (found) *found = true;
            return strtoull(line + len + 1, nullptr, 10);
        }
        line = strchr(line, '\n');
        if (line) ++line;
    }
    if (found) *found = false;
    return 0;
}

// A group's limit from its limit file's text: 0 for none ("max", v1's
// number near 2^63, or no number).
uint64_t limit_of(const char* text) {
    if (text[0] < '0' || text[0] > '9') return 0;
    const uint64_t limit = strtoull(text, nullptr, 10);
    return limit >= kNoLimit ? 0 : limit;
}

// A group's limit now in *limit (0: none); false when its limit file cannot
// be read.
bool group_limit(const os_mem_bound_t& b, uint64_t* limit) {
    char path[sizeof b.dir + 32];
    snprintf(path, sizeof path, "%s/%s", b.dir, b.v2 ? "memory.max" : "memory.limit_in_bytes");
    char text[64];
    if (!os_read_line(path, text, sizeof text)) return false;
    *limit = limit_of(text);
    return true;
}

// Opens a group's usage file and memory.stat (as the bound's): false,
// none kept, when one cannot be opened.
bool open_group(os_mem_bound_t* b) {
    char path[sizeof b->dir + 32];
    snprintf(path, sizeof path, "%s/%s", b->dir, b->v2 ? "memory.current" : "memory.usage_in_bytes");
    const int usage = open(path, O_RDONLY | O_CLOEXEC);
    snprintf(path, sizeof path, "%s/memory.stat", b->dir);
    const int stat = usage >= 0 ? open(path, O_RDONLY | O_CLOEXEC) : -1;
    if (stat < 0) {
        if (usage >= 0) close(usage);
        return false;
    }
    b->usage_fd = usage;
    b->stat_fd = stat;
    return true;
}

void close_group(os_mem_bound_t* b) {
    if (b->usage_fd >= 0) close(b->usage_fd);
    if (b->stat_fd >= 0) close(b->stat_fd);
    b->usage_fd = b->stat_fd = -1;
}

// The address-space limit now (0: none).
uint64_t address_space_limit() {
    struct rlimit as{};
    return getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY ? as.rlim_cur : 0;
}

os_mem_bound_t* add(os_mem_bounds_t* out, int kind, uint64_t limit, const std::string& what) {
    if (out->count >= OS_MEM_BOUNDS_MAX) return nullptr;
    os_mem_bound_t& b = out->bound[out->count++];
    b = os_mem_bound_t{};
    b.kind = kind;
    b.limit = limit;
    snprintf(b.what, sizeof b.what, "%s", what.c_str());
    b.usage_fd = b.stat_fd = -1;
    return &b;
}

// Every memory group that holds the process, with a limit (its usage and
// memory.stat kept open) or without one (a limit set later is read by
// os_mem_bounds_reread).
void add_groups(os_mem_bounds_t* out) {
    struct form {
        const char* limit;
        const char* usage;
        bool v2;
    };
    for (const form& f : {form{"memory.max", "memory.current", true}, form{"memory.limit_in_bytes", "memory.usage_in_bytes", false}})
        for (const std::string& dir : os_cgroup_dirs("memory", {f.limit, f.usage, "memory.stat"})) {
            if (dir.size() >= sizeof os_mem_bound_t{}.dir) continue;
            const std::string what = std::string("the memory control group's ") + f.limit + " (" + dir + ")";
            os_mem_bound_t* b = add(out, OS_MEM_GROUP, 0, what);
            if (!b) return;
            snprintf(b->dir, sizeof b->dir, "%s", dir.c_str());
            b->v2 = f.v2 ? 1 : 0;
            // A group whose limit or usage cannot be read cannot be judged.
            if (!group_limit(*b, &b->limit) || (b->limit && !open_group(b))) out->count--;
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
        add(out, OS_MEM_ADDRESS_SPACE, address_space_limit(), "the address-space limit");
        char text[256];
        unsigned long long kib = 0;
        if (os_read_line("/proc/meminfo", text, sizeof text) && sscanf(text, "MemTotal: %llu kB", &kib) == 1 && kib)
            add(out, OS_MEM_MACHINE, kib * 1024, "the machine's memory");
    } catch (const std::bad_alloc&) {
        // What was found stands.
    }
    return 0;
}

void os_mem_bounds_close(os_mem_bounds_t* b) {
    for (int i = 0; i < b->count; ++i) close_group(&b->bound[i]);
    b->count = 0;
}

bool os_mem_bounds_reread(os_mem_bounds_t* b) {
    bool changed = false;
    for (int i = 0; i < b->count; ++i) {
        os_mem_bound_t& bound = b->bound[i];
        uint64_t limit = bound.limit;
        if (bound.kind == OS_MEM_GROUP && bound.dir[0]) {
            // A limit file that cannot be read now leaves the limit as it was.
            if (!group_limit(bound, &limit)) continue;
            // Its usage is read while it has a limit (a group whose files
            // cannot be opened is left out of the figure meanwhile).
            if (limit && bound.usage_fd < 0) open_group(&bound);
            if (!limit) close_group(&bound);
        } else if (bound.kind == OS_MEM_ADDRESS_SPACE) {
            limit = address_space_limit();
        }
        changed |= limit != bound.limit;
        bound.limit = limit;
    }
    return changed;
}

uint64_t os_mem_bounds_tightest(const os_mem_bounds_t* b, char* source, size_t size, int* index) {
    int best = -1;
    for (int i = 0; i < b->count; ++i)
        if (b->bound[i].limit && (best < 0 || b->bound[i].limit < b->bound[best].limit)) best = i;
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
        *used = os_mem_stat_held(stat, strtoull(usage, nullptr, 10), b->v2);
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

uint64_t os_mem_stat_held(const char* stat, uint64_t usage, int v2) {
    if (!v2) {
        bool found = false;
        const uint64_t rss = stat_value(stat, "total_rss", &found);
        if (found) return rss + stat_value(stat, "total_shmem") + stat_value(stat, "total_swap");
    }
    const uint64_t reclaimable =
        v2 ? stat_value(stat, "active_file") + stat_value(stat, "inactive_file") + stat_value(stat, "slab_reclaimable")
           : stat_value(stat, "total_active_file") + stat_value(stat, "total_inactive_file");
    return usage > reclaimable ? usage - reclaimable : 0;
}

uint64_t os_mem_figure(const os_mem_bounds_t* b, uint64_t limit, uint64_t children) {
    uint64_t figure = os_mem_anon(0) + children;
    for (int i = 0; i < b->count; ++i) {
        if (!b->bound[i].limit) continue;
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
