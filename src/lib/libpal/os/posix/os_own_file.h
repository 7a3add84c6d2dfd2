// Files and folders the daemon makes or writes for itself (its log files,
// the login log, pcap logs, state files, write-cache folders and their
// marks, the known-servers file and its lock), which may lie in a folder
// that other accounts can write (/tmp, a shared folder, a ${VAR} there).
//
// Every such open goes through here: no symbolic link is followed at the
// last component, a new entry is made with O_EXCL, and an existing one is
// taken only when it is of the expected kind, owned by this process's
// effective uid, not writable by group or others and (files) not a second
// name of another file (a hard link planted by another account). Anything
// else is refused with a message naming the path and its owner. The checks
// are made on the opened descriptor, so a name swapped meanwhile cannot
// slip through.
#pragma once

#include <sys/types.h>

struct pl_err_t;

// Opens the file path with flags (O_RDONLY, O_WRONLY or O_RDWR, and any of
// O_CREAT, O_TRUNC, O_APPEND; O_NOFOLLOW and O_CLOEXEC are always added).
// With O_CREAT a missing file is made with mode; O_TRUNC empties it only
// after it passed the checks. A FIFO or device at the name is refused
// without blocking. The descriptor, or -1 with errp filled (VERR_ACCESS_DENIED
// for an entry refused as another's; the system's reason otherwise) and
// errno set.
int os_own_file_open(const char* path, int flags, mode_t mode, pl_err_t* errp);

// Opens the folder path (O_RDONLY | O_DIRECTORY), made with mode when
// missing (its parents are not made). An existing folder must be this
// uid's and not writable by group or others. The descriptor, or -1 with
// errp filled and errno set.
int os_own_dir_open(const char* path, mode_t mode, pl_err_t* errp);

// Opens the folder path as os_own_dir_open does, made with its missing
// parents (each with mode; an existing part of the path is taken as it is,
// links included). Each folder it makes is made through the descriptor of
// its parent and opened without following a link, so a name swapped for a
// link meanwhile is refused, never walked; each must pass the checks
// above. *made (may be NULL) tells whether any was made. The descriptor,
// or -1 with errp filled and errno set.
int os_own_dir_make(const char* path, mode_t mode, bool* made, pl_err_t* errp);

// The checks above on an open descriptor: 0 when it is a regular file
// (dir false) or a folder (dir true) owned by this uid, not writable by
// group or others and, for a file, with one name. -1 with errp filled
// (VERR_ACCESS_DENIED, naming path and owner) otherwise.
int os_own_check_fd(int fd, const char* path, bool dir, pl_err_t* errp);

// Takes flock(op) (LOCK_SH or LOCK_EX) on fd, waiting at most timeout_ms
// for another holder. 0; -2 with errp filled (VERR_TIMEOUT, naming path)
// when the wait ran out; -1 with errp filled on any other failure.
int os_own_lock(int fd, int op, int timeout_ms, const char* path, pl_err_t* errp);
