// Operation tables of real files: the "file" table over POSIX descriptors
// (local files, disks, other device nodes), the three standard streams and
// the "null", "zero" and "random" devices; the size and sector probes, the
// sparse writer and hole test, and the open flags with their names and
// their mappings to native, portable POSIX-style and Windows-style flags.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/basic/pl_code_name.h"
#include "libpal/os/os_file.h"

// ---- tables -------------------------------------------------------------------------
// Writable because os_file_swap_io redirects the read and write slots of the
// standard streams.

extern os_file_ops_t g_os_local_file_ops;   // "file"
extern os_file_ops_t g_os_stdin_file_ops;   // "stdin"
extern os_file_ops_t g_os_stdout_file_ops;  // "stdout"
extern os_file_ops_t g_os_stderr_file_ops;  // "stderr"
extern os_file_ops_t g_os_null_file_ops;    // "null"
extern os_file_ops_t g_os_zero_file_ops;    // "zero"
extern os_file_ops_t g_os_random_file_ops;  // "random"

// The built-in tables in the order in which names are looked up: "file",
// "stdin", "stdout", "stderr", "null", "zero", "random"; NULL-terminated.
extern os_file_ops_t* const g_os_builtin_file_ops[];

// ---- the "file" table ---------------------------------------------------------------
// Handle values are the descriptor plus one. Descriptors are close-on-exec.

// open(2) with the native flags of os_pf2oflag; permission 0644 with CREAT.
os_fh_t os_local_file_init(const char* name, os_file_flag_t flags);
// Disposition 1 on an existing path: errno EEXIST, 0; else init with
// os_nt_flag2pf(access, disposition).
os_fh_t os_local_file_create(const char* name, uint32_t access, uint32_t share, uint32_t disposition,
                             uint32_t attributes);
// open(2) with the native flags as given (plus close-on-exec).
os_fh_t os_local_file_open(const char* name, int oflags, int mode);
int os_local_file_exit(os_fh_t h);
int64_t os_local_file_read(os_fh_t h, void* buf, size_t len);
int64_t os_local_file_writ(os_fh_t h, const void* buf, size_t len);
int64_t os_local_file_pread(os_fh_t h, void* buf, size_t len, uint64_t off);
int64_t os_local_file_pwrit(os_fh_t h, const void* buf, size_t len, uint64_t off);
int64_t os_local_file_readv(os_fh_t h, const os_iovec_t* list, int count);
int64_t os_local_file_writv(os_fh_t h, const os_iovec_t* list, int count);
// Emulated through the descriptor's position: seek there, readv/writev, seek back.
int64_t os_local_file_preadv(os_fh_t h, const os_iovec_t* list, int count, uint64_t off);
int64_t os_local_file_pwritv(os_fh_t h, const os_iovec_t* list, int count, uint64_t off);
int os_local_file_sync(os_fh_t h);
int os_local_file_truncate(os_fh_t h, uint64_t len);
int64_t os_local_file_seek(os_fh_t h, int64_t off, int whence);
int64_t os_local_file_offset(os_fh_t h);
// End offset; else the status size (block devices: their byte size); a
// regular file or device reporting 0 is probed with os_file_probe_size.
int64_t os_local_file_size(os_fh_t h);
int os_local_file_ioctl(os_fh_t h, int code, void* rec, size_t size);

// Smallest of 512, 1024, 2048, 4096 bytes that reads completely at offset 0
// (the read unit of a direct-I/O device); 0 when none does. Keeps the position.
int os_local_file_sector_probe(os_fh_t h);
// How far 4096-byte reads succeed on fd: a multiple of 4096; 0 for a device
// that never ends (the doubling is capped before any offset could overflow).
// Keeps the position.
int64_t os_file_probe_size(int fd);

// Native open flags of an os_file_flag_t (always large-file, non-blocking
// and close-on-exec).
int os_pf2oflag(os_file_flag_t flags);

// ---- flags --------------------------------------------------------------------------

// The flag-name table: 22 rows, bit and name, in bit order.
extern const pl_code_name_t g_os_file_flag_names[];
extern const size_t g_os_file_flag_name_count;

// Flag words of a text cut in place at ",", "." and "-": "rw", "readonly",
// "direct", "sync", "sparse", "vss", "bdev" (any case); other words are
// logged and skipped.
os_file_flag_t os_sflag2pf(char* text);
// Names of the set bits joined by "|" into buf (emptied first). Returns buf.
char* os_pf2sflag(os_file_flag_t flags, char* buf, size_t size);
os_file_flag_t os_pl_oflag2pf(pl_oflag_t flags);
int os_pl_oflag2oflag(pl_oflag_t flags);
pl_oflag_t os_oflag2pl_oflag(int oflags);
os_file_flag_t os_nt_flag2pf(uint32_t access, uint32_t disposition);
int os_nt_access_is_write(uint32_t access, uint32_t disposition, uint32_t flags);
// 1 unless the low six bits (RO .. TRUNC) are exactly RO.
int os_pf_is_write(os_file_flag_t flags);

// ---- sparse files -------------------------------------------------------------------

// Writes buf at off in 64 KiB chunks counted from the buffer's start: runs of
// all-zero chunks become holes (os_file_punch_hole on ctx; where the file
// cannot punch holes the zeros are written), other runs go through pwrit.
// Returns the bytes written plus the bytes left as holes, counted from the
// start of the buffer up to a short write; -1 on failure.
int64_t os_file_sparse_pwrit(os_file_t* ctx, os_file_pwrit_fn pwrit, os_fh_t h, const void* buf,
                             size_t len, uint64_t off);
// 1 when files beside path keep holes (or path already holds some), 0 when
// not, -1 when the probe failed. The probe file has an unguessable name and
// is created exclusively; it is always removed.
int os_sparse_probe(const char* path);
int os_is_sparse_supported(const char* path);
