// Test helpers about threads: the threads of this process that the kernel
// lists, and the form of the names the platform makes up for threads.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

// Entries of a directory, "." and ".." left out (also the descriptors of
// /proc/self/fd).
inline int dir_entry_count(const char* dir) {
    int n = 0;
    if (DIR* d = opendir(dir)) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') n++;
        closedir(d);
    }
    return n;
}

// Threads of this process that the kernel still lists.
inline int task_count() { return dir_entry_count("/proc/self/task"); }

// The ids of the threads of this process that the kernel lists now.
inline std::set<uint32_t> task_ids() {
    std::set<uint32_t> ids;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ids.insert(static_cast<uint32_t>(strtoul(e->d_name, nullptr, 10)));
        closedir(d);
    }
    return ids;
}

// The threads listed now that were not listed in before: those started
// since, whatever other threads (of earlier cases, whose ends the kernel
// may still be tidying) leave the list meanwhile.
inline size_t tasks_since(const std::set<uint32_t>& before) {
    size_t n = 0;
    for (const uint32_t id : task_ids()) n += before.count(id) ? 0 : 1;
    return n;
}

inline bool task_alive(uint32_t tid) {
    return access(("/proc/self/task/" + std::to_string(tid)).c_str(), F_OK) == 0;
}

// "<name>_xxxx_<id>": the name, four lowercase hexadecimal digits, the id.
inline bool has_name_form(const std::string& s, const std::string& name, const std::string& id) {
    const size_t n = name.size();
    if (s.size() != n + 6 + id.size() || s.compare(0, n, name) != 0 || s[n] != '_' || s[n + 5] != '_') return false;
    for (size_t i = n + 1; i < n + 5; i++)
        if (!strchr("0123456789abcdef", s[i]) || !s[i]) return false;
    return s.compare(n + 6, id.size(), id) == 0;
}
