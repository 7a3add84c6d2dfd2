// Small system wrappers.
#pragma once

#include <cstddef>
#include <cstdint>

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
