// The limits the system sets on this process's memory, and what the kernel
// counts against each: the figure it ends the process on.
//
// A bound is one of:
// - a memory control group that holds the process (its own or one above
//   it) with a limit (cgroup v2 memory.max, v1 memory.limit_in_bytes): the
//   kernel counts the group's memory that it cannot reclaim by itself
//   (os_mem_stat_held): every process of the group and of the groups below
//   it, their anonymous and shared (tmpfs) pages, and in v2 the kernel's own
//   memory for them, but neither the file pages nor the caches of the
//   kernel's objects (dentries, inodes) that it reclaims when it needs the
//   room;
// - the address-space limit (RLIMIT_AS): the process's address space;
// - the machine's memory (MemTotal): the resident anonymous memory of the
//   process and of its children, which the machine's out-of-memory killer
//   weighs.
// Whatever limit the process keeps below (its own setting, at most the
// tightest bound), the kernel's figure against it is the larger of what
// the process and its children hold resident and, for each bound, the
// limit less the room that bound leaves: so that the figure reaches the
// limit when any bound would be reached.
//
// A group's limit and the address-space limit may change while the process
// runs (a service manager's or a container's update, prlimit): the groups
// without a limit and the address-space limit are kept as bounds of limit 0
// (none now, with no file kept open), and os_mem_bounds_reread reads every
// limit again.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

enum : int {
    OS_MEM_GROUP = 0,
    OS_MEM_ADDRESS_SPACE = 1,
    OS_MEM_MACHINE = 2,
};

inline constexpr int OS_MEM_BOUNDS_MAX = 16;

struct os_mem_bound_t {
    int kind;            // OS_MEM_*
    uint64_t limit;      // bytes (0: none now)
    char what[256];      // its words: "the memory control group's memory.max (/sys/fs/cgroup/x)"
    int usage_fd;        // a group's usage file, kept open (-1: none)
    int stat_fd;         // a group's memory.stat, kept open (-1: none)
    uint8_t v2;          // a group of the unified hierarchy
    char dir[256];       // a group's directory, whose limit file is read again ("": none)
};

struct os_mem_bounds_t {
    os_mem_bound_t bound[OS_MEM_BOUNDS_MAX];
    int count;
};

// Finds the bounds of this process (the groups read from /proc/self/cgroup)
// and keeps their files open for os_mem_figure. 0 (none found is no
// failure: count 0). Throws nothing.
int os_mem_bounds_find(os_mem_bounds_t* out);
// Closes the files kept (a found set may be found again after).
void os_mem_bounds_close(os_mem_bounds_t* b);
// Reads the limit of every bound found again (a group's limit file, the
// address-space limit): true when one changed. A group's usage and
// memory.stat are kept open while it has a limit. Allocates nothing.
bool os_mem_bounds_reread(os_mem_bounds_t* b);
// The tightest bound's limit (0: none), its words in source (size bytes,
// may be NULL), and which (-1: none) in *index (may be NULL). Bounds of
// limit 0 are none.
uint64_t os_mem_bounds_tightest(const os_mem_bounds_t* b, char* source, size_t size, int* index = nullptr);
// What the kernel counts against bound i now (a group's unreclaimable
// usage, the address space, or own + children's resident anonymous
// memory); false when it cannot be read.
bool os_mem_bound_used(const os_mem_bound_t* b, uint64_t children, uint64_t* used);
// Of a memory group's usage (its usage file's number) and its memory.stat
// text, what the kernel cannot reclaim by itself: in the unified hierarchy
// (v2 set) the usage less the file pages (active_file, inactive_file; a
// tmpfs's pages are not among them) and the kernel's reclaimable caches
// (slab_reclaimable: dentries, inodes); in v1, whose memory.stat names no
// cache of the kernel's, the anonymous and shared pages of the group and
// the groups below it (total_rss, total_shmem, total_swap), or, for a text
// without them, the usage less the file pages.
uint64_t os_mem_stat_held(const char* stat, uint64_t usage, int v2);
// The kernel's figure of the process against limit (see above): children
// is the resident memory of its children (os_mem_anon of each, or their
// groups' usage). Bounds that cannot be read, or of limit 0, are left out.
uint64_t os_mem_figure(const os_mem_bounds_t* b, uint64_t limit, uint64_t children);

// The resident anonymous bytes of a process (pid 0: this one): resident
// less file-backed and shared pages (/proc/<pid>/statm); 0 when it cannot
// be read.
uint64_t os_mem_anon(pid_t pid);
// The address space of this process (/proc/self/statm's size); 0 when it
// cannot be read.
uint64_t os_mem_address_space();
