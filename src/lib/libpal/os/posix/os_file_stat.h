// File status and creation: reading and changing the status of files by path
// (times, permission bits, owner, names, length), applying a file-stat record
// to a handle or a path, creating entries (empty files, device nodes, FIFOs,
// links, whole entries rebuilt from a file-stat record) and unique file names.
//
// Path operations return 0 on success and -1 with errno set on failure unless
// said otherwise; callers that keep a `pl_err_t` turn errno into a portable
// code with `os_verr_get`.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "libpal/os/os_file.h"
#include "libpal/os/posix/os_stat.h"

// ---- type words -----------------------------------------------------------------------
// A type word carries its type code in its low bits and flags above it. The
// status record and directory entries read the code from the low byte (a link
// is 2 there, with the 0x100 flag beside it); the file-stat record reads it
// from the low 9 bits (a link is 258 there, a link to a directory 257).

inline uint32_t pl_ftype_code8(uint32_t type) { return type & 0xFFu; }
inline uint32_t pl_ftype_code9(uint32_t type) { return type & 0x1FFu; }

// Flags of the type word of a file-stat record.
enum : uint32_t {
    OS_FSTAT_T_LINK = 0x100,      // symbolic link
    OS_FSTAT_T_JUNCTION = 0x200,  // junction (with OS_FSTAT_T_LINK)
    OS_FSTAT_T_ATTRIB = 0x800,    // mode holds Windows-style attribute bits
};

// The file-stat record: what an entry to create or restore looks like. It
// comes from clients (the multi-file restore), so nothing in it is trusted:
// see os_fstat_apply_t for what applying it may change.
struct os_file_stat_t {
    const char* link_target;  // target of a symbolic link (or junction); may be NULL otherwise
    uint32_t type;            // type code in the low 9 bits (1 directory) and OS_FSTAT_T_* flags
    uint32_t mode;            // permission mode, or the attribute bits with OS_FSTAT_T_ATTRIB
    uint32_t posix_mode;      // permission mode used with OS_FSTAT_T_ATTRIB
    uint32_t uid;
    uint32_t gid;
    uint64_t time_access;     // seconds
    uint64_t time_write;
    uint64_t time_create;
};

// What applying a file-stat record changes besides the times and the
// permission bits (0777). The caller asks for more; 0 is the safe choice for
// records from a client.
typedef uint32_t os_fstat_apply_t;
enum : uint32_t {
    OS_FSTAT_APPLY_OWNER = 0x1,    // set owner and group from the record
    OS_FSTAT_APPLY_SPECIAL = 0x2,  // keep set-user-ID, set-group-ID and sticky bits (07000)
};

// ---- status and changes by path ----------------------------------------------------------

int os_stat(const char* path, pl_stat_t* st);   // stat(2), links followed
int os_lstat(const char* path, pl_stat_t* st);  // lstat(2)
// Not available on this platform: log "no imp!" at err and give -1 (ENOSYS).
int pl_stat(const char* path, pl_stat_t* st);
int pl_lstat(const char* path, pl_stat_t* st);
// 1 when both paths stat and share inode and device, else 0.
int os_is_same_file(const char* a, const char* b);
// 1 when the path cannot be stat'ed or its size is 0, else 0.
int os_file_is_empty(const char* path);

// utimensat(2) relative to the current directory with the access and the
// write pair of times (both always applied; the create pair is not used).
// flags 0 follows links, AT_SYMLINK_NOFOLLOW sets the link itself.
int os_utime_imp(const char* path, const os_file_times_t* times, int flags);
int os_utime(const char* path, const os_file_times_t* times);
int os_lutime(const char* path, const os_file_times_t* times);
int os_chmod(const char* path, uint32_t mode);
// The link itself; this platform refuses to change a symbolic link's
// permission bits (EOPNOTSUPP).
int os_lchmod(const char* path, uint32_t mode);
int os_chown(const char* path, uint32_t uid, uint32_t gid);
int os_lchown(const char* path, uint32_t uid, uint32_t gid);
// umask(2): the previous mask.
uint32_t os_umask(uint32_t mask);
int os_truncate(const char* path, uint64_t len);
int os_rename(const char* from, const char* to);
// Without replace an existing destination (any kind, a dangling link too)
// fails with EEXIST; otherwise rename(2).
int os_rename2(const char* from, const char* to, int replace);
// Flushes the directory that holds path's last name, so that a rename or a
// creation there survives a crash: 0, or -1 with errno.
int os_sync_dir_of(const char* path);
// No effect on this platform; 0.
int os_set_attrib(const char* path, uint32_t attributes);
// realpath(3) into out (size bytes; 4096 hold every path); an empty text when
// it fails or does not fit. Returns out.
char* os_realpath_buf(const char* path, char* out, size_t size);
char* os_realpath(const char* path, char* out);  // out holds 4096 bytes
// The path of what the descriptor has open (its /proc/self/fd link) into
// out (size bytes): 0, or -1 for an object without a path (removed, or
// outside this process's file system tree) or a path that does not fit.
int os_fd_realpath(int fd, char* out, size_t size);

// ---- applying a file-stat record -------------------------------------------------------------
// Every step is tried and each failure logged; 0 when all succeeded, else -1.
// Owner changes come before the mode, so a set-user-ID bit the caller keeps
// survives the owner change.

// Times (access, write, create), owner when asked, mode.
int os_set_file_fstat(os_file_t* h, const os_file_stat_t* rec, os_fstat_apply_t apply);
// On the path itself, never through a link: times (access, write), owner
// when asked (a failure drops set-user-ID and set-group-ID), mode.
int os_set_file_lstat(const char* path, const os_file_stat_t* rec, os_fstat_apply_t apply);

// ---- mode texts -----------------------------------------------------------------------------
// Each writes into buf (size bytes, cut to fit) and returns it.

// "drwxr-xr-x" as in a long directory listing.
char* os_mode_str(uint32_t mode, char* buf, size_t size);
// Nine positions "arhsdcetl" for the Windows-style attribute bits, "-" for a
// clear bit; attributes 0xFFFFFFFF give "---------".
char* os_attrib_str(uint32_t attributes, char* buf, size_t size);
// os_attrib_str of the mode with OS_FSTAT_T_ATTRIB, else os_mode_str.
char* os_file_stat_mode_str(const os_file_stat_t* rec, char* buf, size_t size);

// ---- creation -------------------------------------------------------------------------------

// 0 for an existing regular file; else makes the parent directories and
// creates the file exclusively (0644).
int os_touch(const char* path);
// os_touch, or for an existing regular file sets its access, write and create
// times to now (whole seconds).
int os_touch_now(const char* path);
// Makes the parent directories, then creates or truncates the file (0644).
int os_file_create_empty(const char* path);
int os_mknod(const char* path, uint32_t mode, uint64_t dev);
int os_mkfifo(const char* path, uint32_t mode);
int os_symlink(const char* target, const char* path);
// symlink(2); on success with a record, os_set_file_lstat(path, rec, apply)
// (its result ignored). is_dir is ignored on this platform.
int os_symlink_ex(const char* target, const char* path, int is_dir, const os_file_stat_t* rec,
                  os_fstat_apply_t apply);
int os_link(const char* from, const char* to);
// Rebuilds one entry from a file-stat record: a directory (made with its
// parents), a symbolic link (replacing what is at the path) or a regular file
// (created or truncated), then applies the record. Never follows a symbolic
// link at the path itself: a link there makes a directory or file fail with
// ELOOP.
int os_create_file_or_dir(const char* path, const os_file_stat_t* rec, os_fstat_apply_t apply);
// A name list: one item is os_create_file_or_dir; path, "X", name creates the
// attribute with an empty value; kind "S" fails with errno of verr -37;
// anything else with errno of verr -2.
int os_create_file_or_dir_zz(const char* list, const os_file_stat_t* rec, os_fstat_apply_t apply);

// Opens a new file named prefix, "_" and 16 random letters and digits
// (read-write, created exclusively), trying up to 256 names; gives up at once
// when the disk is full, the file system read-only or a directory of the path
// is not one. The name goes to out (size bytes) when given. NULL on failure.
os_file_t* os_file_open_unique(const char* prefix, char* out, size_t size);
// The same with the name used exactly as made (not normalised), created with
// the permission bits mode (0777 of it, less the umask) and never through a
// symbolic link.
os_file_t* os_file_open_unique_mode(const char* prefix, uint32_t mode, char* out, size_t size);
// The process's file-creation mask, read without changing it (022 when it
// cannot be read).
uint32_t os_umask_get();
// Creates a new empty file of 15 random letters and digits and the extension
// (a "." is put before it unless it has one) in dir, the same way; the path
// goes to out when given. 0 or -1.
int os_file_create_unique(const char* dir, const char* ext, char* out, size_t size);
