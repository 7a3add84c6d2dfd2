// The control groups that hold this process, and the small files of the
// system they are read through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

// The process's control groups of a controller (its own first, then those
// above it) whose directories hold every one of files: in the unified
// hierarchy (cgroup v2, /sys/fs/cgroup or /sys/fs/cgroup/unified) and in the
// controller's own (v1, /sys/fs/cgroup/<controller>). Empty when none is
// found or /proc/self/cgroup cannot be read. Throws std::bad_alloc.
std::vector<std::string> os_cgroup_dirs(const char* controller, std::initializer_list<const char*> files);

// The first line of a small file of the system (at most size - 1 bytes),
// without its newline; false when it cannot be read.
bool os_read_line(const char* path, char* out, size_t size);
// The number a small file of the system begins with (decimal); false when
// it cannot be read or begins otherwise ("max": no number).
bool os_read_count(const char* path, uint64_t* value);
