// File handles: one handle type for every file-like object (local files and
// disks, the standard streams, the null, zero and random devices, one
// extended attribute of a file, virtual devices registered by name), each
// handle pairing an operation table with the value its opening slot returned.
// The layer chooses the table from the name, prepares the name, keeps the
// sparse-write bookkeeping and dispatches every call to the table.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "libpal/basic/pl_err.h"

struct pl_stat_t;

// ---- open flags ----------------------------------------------------------------

// Open flags of os_file_open; their names (g_os_file_flag_names) and native
// mappings live with the local files (os_file_posix.h).
typedef uint32_t os_file_flag_t;

constexpr os_file_flag_t RO = 0x1;
constexpr os_file_flag_t WO = 0x2;
constexpr os_file_flag_t RW = 0x4;
constexpr os_file_flag_t CREAT = 0x8;
constexpr os_file_flag_t APPEND = 0x10;
constexpr os_file_flag_t TRUNC = 0x20;
constexpr os_file_flag_t DIRECT = 0x40;
constexpr os_file_flag_t POPEN = 0x80;
constexpr os_file_flag_t SHREAD = 0x100;
constexpr os_file_flag_t SHWRIT = 0x200;
constexpr os_file_flag_t SHDEL = 0x400;
constexpr os_file_flag_t SYNC = 0x800;
constexpr os_file_flag_t SEQUENTIAL = 0x1000;
constexpr os_file_flag_t RANDOM_RW = 0x2000;
constexpr os_file_flag_t FORCE_SYNC = 0x4000;
constexpr os_file_flag_t BDEV = 0x8000;
constexpr os_file_flag_t BAK_VSS = 0x10000;
constexpr os_file_flag_t SPARSE_W = 0x20000;
constexpr os_file_flag_t FORCE_OPEN = 0x40000;
constexpr os_file_flag_t NAME_ZZ_END = 0x80000;  // the name is a name list (path, kind, attribute name)
constexpr os_file_flag_t ARGS = 0x100000;
constexpr os_file_flag_t NAME_NO_FMT = 0x200000;  // the name is used without normalisation

// The flags a caller outside the process may set (RO .. NAME_NO_FMT, the
// open request's word). Every bit above them is a mark of the process's
// own, set only by its code (OS_FILE_FLAG_EXCL here, the block layer's
// check marks, any later one): a flag word read from a request, a peer or
// a file is refused or masked to these before it is used.
constexpr os_file_flag_t OS_FILE_FLAGS_PUBLIC = 0x3FFFFF;

// Create exclusively; the one flag without a name in the flag-name table.
// A mark of the process's own (above OS_FILE_FLAGS_PUBLIC).
constexpr os_file_flag_t OS_FILE_FLAG_EXCL = 0x400000;
static_assert((OS_FILE_FLAG_EXCL & OS_FILE_FLAGS_PUBLIC) == 0);

// Portable POSIX-style open flags carried by the RPC protocol.
typedef uint32_t pl_oflag_t;

constexpr pl_oflag_t PL_O_RDONLY = 0x0;
constexpr pl_oflag_t PL_O_WRONLY = 0x1;
constexpr pl_oflag_t PL_O_RDWR = 0x2;
constexpr pl_oflag_t PL_O_ACCMODE = 0x3;
constexpr pl_oflag_t PL_O_CREAT = 0x4;
constexpr pl_oflag_t PL_O_APPEND = 0x8;
constexpr pl_oflag_t PL_O_TRUNC = 0x10;
constexpr pl_oflag_t PL_O_DIRECT = 0x20;
constexpr pl_oflag_t PL_O_EXCL = 0x40;
constexpr pl_oflag_t PL_O_NOFOLLOW = 0x80;
constexpr pl_oflag_t PL_O_NONBLOCK = 0x100;
constexpr pl_oflag_t PL_O_SYNC = 0x200;
constexpr pl_oflag_t PL_O_DIRECTORY = 0x800;
constexpr pl_oflag_t PL_O_CLOEXEC = 0x1000;
constexpr pl_oflag_t PL_O_LARGEFILE = 0x80000;

// Bit of the mode argument of os_file_open_posix: use the name as given.
constexpr int OS_FILE_MODE_NO_FMT = 0x200000;
// Bit of the mode argument of os_file_open_posix: the name is a path of this
// system taken byte for byte (no scheme, no separator conversion), so that a
// name holding a backslash opens as it is.
constexpr int OS_FILE_MODE_EXACT = 0x400000;

// Windows-style open: access mask bits, creation dispositions and the
// delete-on-close bit of the flags word.
constexpr uint32_t OS_NT_GENERIC_READ = 0x80000000u;
constexpr uint32_t OS_NT_GENERIC_WRITE = 0x40000000u;
constexpr uint32_t OS_NT_GENERIC_EXECUTE = 0x20000000u;
constexpr uint32_t OS_NT_GENERIC_ALL = 0x10000000u;
constexpr uint32_t OS_NT_DELETE = 0x10000u;
constexpr uint32_t OS_NT_WRITE_DAC = 0x40000u;
constexpr uint32_t OS_NT_WRITE_OWNER = 0x80000u;
constexpr uint32_t OS_NT_FLAG_DELETE_ON_CLOSE = 0x4000000u;
constexpr uint32_t OS_NT_CREATE_NEW = 1;
constexpr uint32_t OS_NT_CREATE_ALWAYS = 2;
constexpr uint32_t OS_NT_OPEN_EXISTING = 3;
constexpr uint32_t OS_NT_OPEN_ALWAYS = 4;
constexpr uint32_t OS_NT_TRUNCATE_EXISTING = 5;

// ---- control codes and their records --------------------------------------------

enum : int {
    OS_FILE_GET_INFO = 0,           // os_file_info_t (160)
    OS_FILE_GET_ERR_TYPE = 1,       // u32 out: os_err_class of the last failure
    OS_FILE_GET_STAT = 2,           // pl_stat_t (128)
    OS_FILE_GET_SPARSE_RANGES = 3,  // no table carries it out
    OS_FILE_IS_SPARSE = 4,          // no record: non-zero when the file can hold holes
    OS_FILE_PUNCH_HOLE = 5,         // os_file_range_t
    OS_FILE_SET_TIMES = 6,          // os_file_times_t (48)
    OS_FILE_LOCK = 7,               // os_file_lock_t (24)
    OS_FILE_SET_READ_TIMEOUT = 8,   // u32 milliseconds (4)
    OS_FILE_SET_WRITE_TIMEOUT = 9,  // u32 milliseconds (4)
    OS_FILE_SET_NAME = 10,          // os_file_name_rec_t
    OS_FILE_CHMOD = 12,             // the mode itself in place of the record pointer
    OS_FILE_CHOWN = 13,             // os_file_owner_t (8)
};

// Type codes of os_file_info_t (those of pl_stat_t).
constexpr uint32_t OS_FILE_TYPE_DIR = 1;
constexpr uint32_t OS_FILE_TYPE_REG = 2;
constexpr uint32_t OS_FILE_TYPE_CHR = 3;  // character device, FIFO or socket
constexpr uint32_t OS_FILE_TYPE_BLK = 5;
constexpr uint32_t OS_FILE_TYPE_LNK = 258;

struct os_file_info_t {
    uint32_t type;         // type code
    uint32_t reserved;
    uint64_t size;         // device size of a block device, else the file size
    uint64_t offset;       // current position
    uint32_t sector_size;
    char model[128];       // NUL-terminated; device model text
    uint8_t reserved2[4];
};
static_assert(sizeof(os_file_info_t) == 160, "os_file_info_t is a 160-byte record");

// Access, write and create times; a pair whose seconds are 0 is left as it is.
struct os_file_times_t {
    int64_t access_sec;
    int64_t access_nsec;
    int64_t write_sec;
    int64_t write_nsec;
    int64_t create_sec;
    int64_t create_nsec;
};
static_assert(sizeof(os_file_times_t) == 48, "os_file_times_t is a 48-byte record");

// Lock modes: low four bits 1 shared, 3 unlock, others exclusive; 0x10 do not wait.
constexpr uint32_t OS_FILE_LOCK_SHARED = 1;
constexpr uint32_t OS_FILE_LOCK_EXCLUSIVE = 2;
constexpr uint32_t OS_FILE_LOCK_UNLOCK = 3;
constexpr uint32_t OS_FILE_LOCK_NOWAIT = 0x10;

struct os_file_lock_t {
    uint32_t mode;
    uint32_t reserved;
    uint64_t offset;
    uint64_t length;  // 0: to the end of the file and beyond
};
static_assert(sizeof(os_file_lock_t) == 24, "os_file_lock_t is a 24-byte record");

struct os_file_range_t {
    uint32_t mode;  // not used by the local table
    uint32_t reserved;
    uint64_t offset;
    uint64_t length;
};

struct os_file_name_rec_t {
    const char* name;
    uint32_t flag;  // passed through to the table
};

struct os_file_owner_t {
    uint32_t uid;
    uint32_t gid;
};

// ---- operation tables ---------------------------------------------------------------

// One piece of a vector read or write (the system's iovec).
typedef struct iovec os_iovec_t;

// Handle value of a table: 0 (NULL) never stands for an open handle. Local
// files and the standard streams use the descriptor plus one.
typedef void* os_fh_t;

typedef int64_t (*os_file_read_fn)(os_fh_t h, void* buf, size_t len);
typedef int64_t (*os_file_writ_fn)(os_fh_t h, const void* buf, size_t len);
typedef int64_t (*os_file_pwrit_fn)(os_fh_t h, const void* buf, size_t len, uint64_t off);

// 20 slots; every slot but name may be empty (the operation is not available),
// and a table lists only the slots it fills.
struct os_file_ops_t {
    const char* name = nullptr;
    os_fh_t (*init)(const char* name, os_file_flag_t flags) = nullptr;
    os_fh_t (*create)(const char* name, uint32_t access, uint32_t share, uint32_t disposition,
                      uint32_t attributes) = nullptr;
    os_fh_t (*open)(const char* name, int oflags, int mode) = nullptr;
    os_fh_t (*open_attr)(const char* path, const char* kind, const char* attr, os_file_flag_t flags) = nullptr;
    int (*exit)(os_fh_t h) = nullptr;                                             // 1 closed, 0 failed
    int64_t (*read)(os_fh_t h, void* buf, size_t len) = nullptr;                  // bytes, -1
    int64_t (*writ)(os_fh_t h, const void* buf, size_t len) = nullptr;            // bytes, -1
    int64_t (*pread)(os_fh_t h, void* buf, size_t len, uint64_t off) = nullptr;   // bytes, -1
    int64_t (*pwrit)(os_fh_t h, const void* buf, size_t len, uint64_t off) = nullptr;
    int64_t (*readv)(os_fh_t h, const os_iovec_t* list, int count) = nullptr;
    int64_t (*writv)(os_fh_t h, const os_iovec_t* list, int count) = nullptr;
    int64_t (*preadv)(os_fh_t h, const os_iovec_t* list, int count, uint64_t off) = nullptr;
    int64_t (*pwritv)(os_fh_t h, const os_iovec_t* list, int count, uint64_t off) = nullptr;
    int (*sync)(os_fh_t h) = nullptr;                                             // 1 done, 0 failed
    int (*truncate)(os_fh_t h, uint64_t len) = nullptr;                           // 1 done, 0 failed
    int64_t (*seek)(os_fh_t h, int64_t off, int whence) = nullptr;                // new offset, -1
    int64_t (*offset)(os_fh_t h) = nullptr;                                       // offset, -1
    int64_t (*size)(os_fh_t h) = nullptr;                                         // bytes, -1
    int (*ioctl)(os_fh_t h, int code, void* rec, size_t size) = nullptr;          // non-zero done, 0 failed
};

// The file handle. Created zeroed by the open functions, released only by
// os_file_close; used by one thread at a time.
struct os_file_t {
    os_fh_t handle;            // the value the table's opening slot returned
    const os_file_ops_t* ops;  // table chosen at open
    char* name;                // prepared name; an attribute handle's whole name list
    uint64_t sparse_end;       // sparse mode: the end of the file as this handle left it
    uint8_t delete_on_close;   // remove the file (or the attribute) after closing
    uint8_t sparse_mode;       // positional writes go through the sparse writer
    int origin_dir;            // the directory that holds the opened name (own descriptor), or -1
    char* origin_base;         // that name in origin_dir
};

// A registered name matcher: match returns a table for names it serves.
struct os_vdev_match_t {
    const char* name;
    const os_file_ops_t* (*match)(const char* name);
    void* reserved[2];
};

// Saved state of os_file_swap_io.
struct os_file_io_save_t {
    os_fh_t handle;
    os_file_read_fn read;
    os_file_writ_fn writ;
};

// Size of the buffers of prepared names.
constexpr size_t OS_FILE_NAME_MAX = 4096;

// ---- opening and registration -----------------------------------------------------

// The main open; NULL with errno telling why.
os_file_t* os_file_open(const char* name, os_file_flag_t flags);
// os_file_open; on failure errp gets the portable code of errno and its text.
os_file_t* os_file_open2s(const char* name, os_file_flag_t flags, pl_err_t* errp);
// Windows-style open (name always normalised; no name lists, no sparse mode).
os_file_t* os_file_create(const char* name, uint32_t access, uint32_t share, uint32_t disposition,
                          uint32_t attributes);
// POSIX-style open; the name is normalised unless mode has OS_FILE_MODE_NO_FMT,
// and used byte for byte with OS_FILE_MODE_EXACT.
os_file_t* os_file_open_posix(const char* name, pl_oflag_t flags, int mode);

// Copies the matcher into the first empty of four slots; -1 when all are taken.
// Matchers are registered at start-up, before any concurrent open.
int os_file_register_vdev(const os_vdev_match_t* m);
// Registers the table of extended-attribute handles (kind "X" of name lists)
// and returns the one registered before. Until one is registered such names
// fail as not supported.
const os_file_ops_t* os_file_register_xattr_ops(const os_file_ops_t* ops);
// 1 for a handle of an extended attribute (its name is the whole name
// list), else 0.
int os_file_is_attr(const os_file_t* ctx);
// Table for a prepared name: matchers, then the "/dev/" names, else "file".
const os_file_ops_t* os_file_get_ops(const char* name);
// Prepares a name into out (OS_FILE_NAME_MAX bytes): "\\.\PhysicalMemory"
// gives "/dev/pmem"; otherwise a bounded copy (too long: empty), normalised
// unless no_fmt, with the "file:" scheme stripped. Returns out.
char* os_file_name_prepare(const char* name, int no_fmt, char* out);
// Strips a leading "file:\\" (and a following "\?\"), with "/" and "\" alike,
// into out; the result has "/" separators only. Returns out.
char* path_strip_file_scheme(const char* name, char* out, size_t size);
// Kind of a name list: 0 one item, 1 "S", 2 "A", 3 "X", -1 anything else.
int os_file_name_kind(const char* list);
// The items of a name list (NAME_ZZ_END) as os_file_open takes them: the
// path, then the kind and the attribute's name when the list has them. The
// list ends at its first empty item, so "path\0\0..." is the path alone.
// The item count (1 to OS_FILE_NAME_ITEMS), or 0 for an empty list, or -1
// (logged) for one of more items; size, when given, receives the length in
// bytes up to and with the empty item's NUL.
constexpr int OS_FILE_NAME_ITEMS = 3;
int os_file_name_items(const char* list, const char* items[OS_FILE_NAME_ITEMS], size_t* size);

// ---- dispatch ------------------------------------------------------------------------
// An empty slot is a failed check ("ctx->ops-><slot>") and gives the failure value.

int64_t os_file_read(os_file_t* ctx, void* buf, size_t len);
int64_t os_file_write(os_file_t* ctx, const void* buf, size_t len);
int64_t os_file_pread(os_file_t* ctx, void* buf, size_t len, uint64_t off);
// Sparse mode: through the sparse writer; offset -1 is refused.
int64_t os_file_pwrit(os_file_t* ctx, const void* buf, size_t len, uint64_t off);
// All len bytes at off, going on after a short write, so that a failure
// brings the system's reason (a full disk gives ENOSPC, not a short count):
// len, or -1 with errno (EIO for a write that made no progress).
int64_t os_file_pwrit_full(os_file_t* ctx, const void* buf, size_t len, uint64_t off);
int64_t os_file_readv(os_file_t* ctx, const os_iovec_t* list, int count);
int64_t os_file_writv(os_file_t* ctx, const os_iovec_t* list, int count);
int64_t os_file_preadv(os_file_t* ctx, const os_iovec_t* list, int count, uint64_t off);
int64_t os_file_pwritv(os_file_t* ctx, const os_iovec_t* list, int count, uint64_t off);
int os_file_fsync(os_file_t* ctx);
int os_file_ftruncate(os_file_t* ctx, uint64_t len);
int64_t os_file_seek(os_file_t* ctx, int64_t off, int whence);
int64_t os_file_offset(os_file_t* ctx);
int64_t os_file_size(os_file_t* ctx);
// NULL ctx gives 0. OS_FILE_GET_INFO of a local device node also gets the
// device's model text.
int os_file_ioctl(os_file_t* ctx, int code, void* rec, size_t size);
// Sparse mode: extends the file to the end this handle wrote and syncs; then
// closes, removes a delete-on-close file and releases the handle. An empty
// exit slot gives 0 and keeps the handle.
int os_file_close(os_file_t* ctx);

// ---- control wrappers -----------------------------------------------------------------

int os_file_get_info(os_file_t* ctx, os_file_info_t* info);
int os_file_get_info_status(os_file_t* ctx, os_file_info_t* info);  // 0 or -1
int os_file_sector_size(os_file_t* ctx);                            // -1 on failure
int os_file_get_stat(os_file_t* ctx, pl_stat_t* st);                // 128-byte record
int os_file_get_sparse_ranges(os_file_t* ctx, void* rec);
int os_file_is_sparse(os_file_t* ctx);
int os_file_punch_hole(os_file_t* ctx, uint32_t mode, uint64_t off, uint64_t len);
int os_file_set_times(os_file_t* ctx, const os_file_times_t* times);
int os_file_lock(os_file_t* ctx, uint32_t mode, uint64_t off, uint64_t len);
int os_file_set_read_timeout(os_file_t* ctx, int ms);
int os_file_set_write_timeout(os_file_t* ctx, int ms);
// Clamps ms to 2000..600000 (logged) and sends it as a u32 with code 8
// (read) or 9 (write).
int os_file_read_write_timeout(os_file_t* ctx, int is_read, int ms);
int os_file_set_name(os_file_t* ctx, const char* name, uint32_t flag);
int os_file_chmod(os_file_t* ctx, uint32_t mode);
int os_file_chown(os_file_t* ctx, uint32_t uid, uint32_t gid);

// ---- other operations -------------------------------------------------------------------

int os_file_fsync_status(os_file_t* ctx);  // 0 or -1
int os_file_close_status(os_file_t* ctx);  // 0 or -1
int os_file_fd(os_file_t* ctx);            // handle value minus one
os_fh_t os_file_handle(os_file_t* ctx);    // NULL ctx gives NULL
// Delete-on-close: at the close the name is removed only while it still
// names the object the handle has open (device and inode); otherwise it
// is logged and kept. An attribute handle removes its attribute. 1.
int os_file_set_delete_on_close(os_file_t* ctx, int flag);
// Names the handle after what it was opened as: name replaces the recorded
// name (shown in logs and traces); dir_fd (or -1) is the directory that
// holds base, duplicated into the handle, through which delete-on-close
// removes it. For handles opened through a text that reaches the object
// by a held descriptor. 0, or -1 with errno (the handle unchanged).
int os_file_set_origin(os_file_t* ctx, const char* name, int dir_fd, const char* base);
// Puts a new handle value and, when given, new read and write functions into
// the handle and its table (the table must be writable: the built-in tables
// are); the old ones go to save when given. 1.
int os_file_swap_io(os_file_t* ctx, os_fh_t handle, os_file_read_fn read, os_file_writ_fn writ,
                    os_file_io_save_t* save);
int os_file_last_verr(os_file_t* ctx);
int os_file_last_vperror(os_file_t* ctx, pl_err_t* errp);
// Error class: 0 none, 1 I/O error, 2 device gone, 3 other. Kind 1 takes
// Windows-style codes, any other kind errno values.
int os_err_class(int kind, int code);

// ---- removal by path ------------------------------------------------------------------

int os_unlink(const char* path);   // unlink(2): 0 or -1
int os_remove(const char* path);   // a file or an empty directory: 0 or -1
int os_remove2(const char* path);  // os_remove
