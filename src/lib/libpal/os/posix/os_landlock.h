// Landlock rule sets: what a child process may still open once it runs.
//
// A rule set handles every file-system access the kernel's Landlock knows;
// each rule grants some of them beneath a directory, or on one file (named,
// or an open descriptor of it). A child started with the set (os_exec_opt_t
// landlock_fd) restricts itself before it executes, so neither it nor
// anything it starts can open, run, create or change anything the rules do
// not grant, whatever names it is given or finds; descriptors it inherits
// stay usable. Reaching a granted file by another name (a /proc or /dev/fd
// link) is judged on the file itself.
#pragma once

#include <cstdint>

// Groups of rights a rule grants.
enum : uint32_t {
    OS_LANDLOCK_READ = 0x1,   // read files, list directories
    OS_LANDLOCK_EXEC = 0x2,   // run files
    OS_LANDLOCK_WRITE = 0x4,  // write and truncate files
    OS_LANDLOCK_SOCKET = 0x8, // make local sockets beneath a directory and remove its entries
};

// The kernel's Landlock ABI version, 0 when Landlock is not there (or
// refused).
int os_landlock_abi();
// A new rule set (a close-on-exec descriptor), or -1 with errno.
int os_landlock_ruleset_new();
// Grants rights beneath path (a directory), or on path (a file). A path
// that does not exist is skipped (0). 0, or -1 with errno.
int os_landlock_allow_path(int ruleset, const char* path, uint32_t rights);
// Grants rights on the file open at fd. 0, or -1 with errno.
int os_landlock_allow_fd(int ruleset, int fd, uint32_t rights);
// For a child, after its fork: no new privileges, then the rule set is in
// force. Only system calls. 0, or -1 with errno.
int os_landlock_restrict_self(int ruleset);
