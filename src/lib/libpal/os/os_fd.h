// The descriptor layer and the whole-file helpers.
//
// The descriptor layer numbers every open file handle with a small integer
// (0, 1 and 2 being the standard streams), lets a host replace the functions
// behind the numbers, and lets the shell redirect the standard streams of the
// process into its own pipes. Both of its tables lock themselves.
//
// The whole-file helpers read a file into memory (as text without a
// byte-order mark, or as bytes), write a text or buffer as a whole file, copy
// a file and check free space.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "libpal/os/os_file.h"

// ---- descriptor layer ---------------------------------------------------------

// The replaceable functions behind the descriptors. A handle is whatever
// open returned (an os_file_t with the defaults); NULL is never a handle.
struct pl_file_ops_t {
    void* (*open)(const char* name, os_file_flag_t flags);                   // os_file_open
    int (*close)(void* h);                                                    // os_file_close_status
    void* reserved;
    int64_t (*seek)(void* h, int64_t off, int whence);                        // os_file_seek
    int64_t (*read)(void* h, void* buf, size_t len);                          // os_file_read
    int64_t (*write)(void* h, const void* buf, size_t len);                   // os_file_write
    int64_t (*pread)(void* h, void* buf, size_t len, uint64_t off);           // os_file_pread
    int64_t (*pwrit)(void* h, const void* buf, size_t len, uint64_t off);     // os_file_pwrit
    os_file_t* (*get_file)(void* h);  // the file handle behind h; empty in the defaults
};

// The handles of the standard streams (descriptors 0, 1, 2).
extern void* g_pl_stdin;
extern void* g_pl_stdout;
extern void* g_pl_stderr;

// Opens "/dev/stdin" (RO), "/dev/stdout" and "/dev/stderr" (WO) with the
// current open (a failure is a hard assertion) and numbers them 0, 1, 2. A
// replacement installed before is kept. A second call does nothing. 0.
int pl_file_init();
// Closes every numbered handle through the current close and releases the
// tables. 0.
int pl_file_exit();
// Installs a copy of ops. NULL: when a replacement is installed, every
// handle opened under it is closed through its close and loses its number;
// then the defaults are installed.
void pl_file_set_ops(const pl_file_ops_t* ops);

// open(name, os_pl_oflag2pf(flags)) numbered with the lowest free number;
// -1 when the open or the numbering fails. A number below 3 also becomes the
// handle of the buffered standard stream of that number. mode is not used.
int pl_open(const char* name, pl_oflag_t flags, int mode);
// The handle of fd; NULL (errno EBADF) when fd has none.
void* pl_fd_get(int fd);
// The number of the handle, or -1.
int pl_fd_find(const void* h);
// Frees the number: -1 when fd is out of range; 0 when it held nothing or
// held the standard handle of its own number (which stays open); otherwise
// the result of close.
int pl_close(int fd);
// Bytes moved, or -1 (also for a number without handle).
int64_t pl_read(int fd, void* buf, size_t len);
int64_t pl_write(int fd, const void* buf, size_t len);
int64_t pl_pread(int fd, void* buf, size_t len, uint64_t off);
int64_t pl_pwrite(int fd, const void* buf, size_t len, uint64_t off);
int64_t pl_lseek(int fd, int64_t off, int whence);
// Moves the handle of old_fd to new_fd (both must be open): old_fd becomes
// free, and the handle new_fd held is closed unless it is the standard
// handle of that number. old_fd == new_fd changes nothing. new_fd or -1.
int pl_dup2(int old_fd, int new_fd);

// The POSIX calls of the same names: 0, or -1 with errno.
int pl_access(const char* path, int mode);
int pl_unlink(const char* path);
int pl_remove(const char* path);
int pl_rename(const char* from, const char* to);
int pl_link(const char* target, const char* path);
int pl_symlink(const char* target, const char* path);
int pl_mkdir(const char* path, uint32_t mode);
int pl_rmdir(const char* path);

// Points the standard streams at the given values and read / write
// functions (os_file_swap_io), saving what they had; a NULL function leaves
// that slot. The slots changed are those of the shared standard-stream
// tables: no other thread may use the standard streams until
// pl_file_std_restore.
void pl_file_std_redirect(os_fh_t in, os_file_read_fn in_read, os_fh_t out, os_file_writ_fn out_write,
                          os_fh_t err, os_file_writ_fn err_write);
void pl_file_std_restore();
// 1 when h is the standard handle of fd (0, 1 or 2), else 0.
int pl_file_is_std(int fd, const void* h);

// ---- whole-file helpers ----------------------------------------------------------

// The whole file as a new text (os_free) without a leading UTF-8 byte-order
// mark, cut at its first zero byte per 4096-byte chunk; NULL when the file
// cannot be opened, is empty, or memory runs out.
char* os_cat(const char* path);
// At most limit bytes (-1: all) of the file as a new buffer (os_free), with
// one zero byte appended when terminate is set. *len_out (when given) gets
// the buffer's length, the zero byte included. NULL (*len_out 0) when the
// file cannot be opened, nothing was read, or memory runs out.
void* os_cat_bin_imp(const char* path, int64_t limit, size_t* len_out, int terminate);
void* os_cat_bin(const char* path, size_t* len_out);
char* os_cat_bin_str(const char* path);
void* os_cat_bin_n(const char* path, int64_t limit, size_t* len_out);
char* os_cat_bin_n_str(const char* path, int64_t limit);
// Makes the parent directories and writes the text (without terminator) /
// the bytes as the whole file. 0, or -1 when the file cannot be opened or
// the data did not reach it (an empty text gives -1 and an empty file).
int os_file_write_str(const char* path, const char* text);
int os_file_write_bin(const char* path, const void* buf, size_t len);
// Copies src to dst; a dst ending with a separator is a directory that gets
// src's last component. Missing parent directories are made. 0, or -1 when a
// file cannot be opened, a read or write fails, or dst is src itself.
int os_file_copy(const char* src, const char* dst);
// Opens (creating, 0644) path and checks that the file system has room to
// grow it to size bytes. 0, or -1 (errno ENOSPC when the room is missing).
int os_file_save_space_check(const char* path, uint64_t size);
// Size in bytes of the message buffer of os_dir_space_check.
constexpr size_t OS_DIR_SPACE_MSG_SIZE = 4096;
// Free bytes of the volume of path's directory against size: 0 enough, 1 not
// enough (msg, OS_DIR_SPACE_MSG_SIZE bytes, says so), -1 when the volume
// cannot be queried.
int os_dir_space_check(const char* path, uint64_t size, char* msg);
// Reads three bytes; unless they are EF BB BF the stream goes back to its
// start.
void os_skip_bom(FILE* f);
// Writes EF BB BF: 1, or 0 when that fails.
int os_write_bom(FILE* f);

// Strict bounded copy of name into out (emptied, logged, when it does not
// fit). Returns out.
char* os_path_copy(const char* name, char* out, size_t size);
