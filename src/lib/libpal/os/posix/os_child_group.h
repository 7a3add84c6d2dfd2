// A memory control group of one child's own, made under the process's own
// memory group, as a service manager gives each unit one: its limit bounds
// what the child may hold, its usage is what the child holds (read by
// os_child_mem.h), and when the limit is reached the kernel ends the child
// in it, never a process outside it.
//
// Groups are made where the host lets the process make them: under cgroup
// v1, in its memory group's directory when it may write there; under
// cgroup v2, in its own group when that group hands the memory controller
// down to its sub-groups (its cgroup.subtree_control has "memory") and it
// may write there. The process itself never moves between groups: the
// child enters its group itself before it executes (os_exec_opt_t's
// group_fd), and the group is removed once the child was reaped.
//
// A group is named after the run of the process that made it
// ("kxsd-child-<pid>-<start>-<boot>-<n>", os_pid_identity), so that a
// later start removes those that an ended run left (os_child_group_sweep),
// never one of a run that goes on.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/string/str_path.h"

struct os_child_group_t {
    char dir[PL_PATH_MAX];  // its directory; "" for none
    int procs_fd;           // its "cgroup.procs", open for writing (-1: none)
    uint8_t v2;             // a group of the unified hierarchy
};

// An empty record (no group).
void os_child_group_init(os_child_group_t* g);

// Where the children's groups are made: 1 with the directory in dir (size
// bytes) and whether it is of cgroup v2 in *v2, or 0 when the host lets
// this process make none (no memory group of its own it may write, or one
// of v2 that does not hand the memory controller down). Found once.
int os_child_group_base(char* dir, size_t size, int* v2);
// For tests: groups are made in dir (of v2 when v2 is set); "" makes none,
// as on a host that lets the process make none; NULL finds the place from
// the system again.
void os_child_group_set_base(const char* dir, int v2);

// Makes a group for one child with a limit of limit bytes (UINT64_MAX: no
// limit of its own, only those above it), its swap kept to none where the
// host counts swap apart: 0 with *g filled, -1 with errno and *g empty
// when none can be made here (see os_child_group_base).
int os_child_group_make(uint64_t limit, os_child_group_t* g);
// Lowers the group's limit to limit bytes (its swap kept to it too, where
// the host counts swap apart): 0, or -1 with errno when the kernel refuses
// it (v1 refuses a limit below what the group holds and cannot reclaim),
// the limit then as it was. No group: -1 (ENOENT).
int os_child_group_lower(const os_child_group_t* g, uint64_t limit);
// The children the kernel ended in the group because its limit was
// reached (the "oom_kill" of memory.oom_control, v1, or memory.events,
// v2); 0 when it cannot be read or there is no group.
uint64_t os_child_group_oom_kills(const os_child_group_t* g);
// Removes the group, once the child in it was reaped (one still busy is
// removed by a later call of this function or of os_child_group_sweep),
// and closes its descriptor; *g is empty afterwards. No group: nothing.
void os_child_group_remove(os_child_group_t* g);
// Removes the groups that ended runs of a process left where this process
// makes its children's groups, and those that could not be removed
// before. The number removed.
int os_child_group_sweep();
// Removes every group of this run that no process is in any more, whoever
// made it (the stop, once it ended the children: an owner that did not
// get to remove its own group finds it gone). The number removed.
int os_child_group_sweep_own();
