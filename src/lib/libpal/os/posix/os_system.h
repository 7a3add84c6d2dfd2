// Small system wrappers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Byte-range locks on a descriptor, from the start of the file at start for
// len bytes (0: to the end of the file and beyond), through the large-file
// record locks. os_fd_lock: low four bits of flags 1 take a shared (read)
// lock, other values an exclusive (write) lock; flag 0x10 fails at once when
// another process holds the range, without it the call waits. os_fd_unlock
// releases the range (flags not read). An interrupted call is repeated.
// 0, or -1 with errno kept.
int os_fd_lock(int fd, unsigned flags, uint64_t start, uint64_t len);
int os_fd_unlock(int fd, unsigned flags, uint64_t start, uint64_t len);

// The process's current directory into buf (getcwd(3)); buf, or NULL with
// errno (buf then left empty). A missing buffer is refused (EINVAL) rather
// than allocated.
char* os_getcwd(char* buf, size_t size);

// access(2): 0, or -1 with errno.
int os_access(const char* path, int mode);
// chdir(2): 0, or -1 with errno.
int os_chdir(const char* path);
// fopen(3) with the descriptor close-on-exec; NULL with errno.
FILE* os_fopen(const char* path, const char* mode);
// os_fopen; share is not used on this platform.
FILE* os_fsopen(const char* path, const char* mode, int share);

// Seconds since the epoch at which the system booted (wall clock minus the
// uptime); 0 when the uptime cannot be read.
int64_t os_get_boot_time();
// The host name cut to size - 1 bytes; "none" when it is empty or "(none)".
// Returns buf.
char* os_get_host_name(char* buf, size_t size);

// Raises one resource limit (RLIMIT_*): soft and hard to unlimited, or, when
// that is refused, the soft limit to the hard limit. 0, or -1 after logging
// "getrlimit [%d] error:" / "setrlimit [%d] error:" with the error text.
int os_ulimit(int resource);
// Start-up limits of the process: os_ulimit for the open files, the file
// size and the file locks, in this order, then the file-mode creation mask
// 022. 0 whatever the single results.
int os_env_limits_init();
