// Extended attributes: the attribute system calls (always on the path itself,
// never through a symbolic link), the "xattr" operation table that opens one
// attribute as a small file (name list path, "X", attribute name with
// NAME_ZZ_END), and the removal entry points for paths and name lists.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/os/os_file.h"

struct mem_buf_t;

// Attribute set flags (portable values, equal to the system's).
enum : int {
    PL_XATTR_SET_ANY = 0,      // create or replace
    PL_XATTR_SET_CREATE = 1,   // fail when it exists
    PL_XATTR_SET_REPLACE = 2,  // fail when it does not exist
};

// Results and errno as the system calls.
// Value size, or -1; a NULL value asks for the size.
int64_t os_lgetxattr(const char* path, const char* name, void* value, size_t size);
int os_lsetxattr(const char* path, const char* name, const void* value, size_t size, int flags);
int os_lremovexattr(const char* path, const char* name);
// The names as NUL-terminated texts one after another: the list size, or -1;
// a NULL list asks for the size.
int64_t os_llistxattr(const char* path, char* list, size_t size);
// 0, 1 and 2 map to themselves; any other value is logged and gives 0.
int pl_setxattr_flag_2_os(int flags);
int os_setxattr_flag_2_pl(int flags);

// ---- the "xattr" table ---------------------------------------------------------------------

// Handle value of the table.
//
// Opened with RO, value holds the attribute as read at open and reads walk
// it. Opened without RO, value gathers what this handle wrote: a write at
// position 0 starts the value anew, a write at its end adds to it, and after
// every write the whole gathered value is stored, so a value written in
// several chunks keeps all of them. Writes elsewhere are refused.
struct os_xattr_file_t {
    int fd;            // the entry itself (O_PATH, its last link not followed)
    char path[32];     // "/proc/self/fd/N": every call reaches the entry through fd
    char* name;
    uint32_t pos;
    mem_buf_t* value;  // NULL until there is a value
    uint32_t flags;    // the open flags
};

extern os_file_ops_t g_os_xattr_file_ops;  // "xattr"

// Registers g_os_xattr_file_ops as the table of attribute handles
// (os_file_register_xattr_ops); called once at start-up. Returns the table
// registered before.
const os_file_ops_t* os_xattr_register();

// open_attr slot: kind is not examined. With RO loads the value (a missing
// attribute fails); without RO makes sure the path exists: an entry of any
// kind (a directory too) is kept, a missing one is made an empty file
// (never through a link). The entry is held open from then on, so the
// handle keeps working on it whatever is renamed or swapped in at the path.
// NULL with errno on failure.
os_fh_t os_xattr_file_init(const char* path, const char* kind, const char* name, os_file_flag_t flags);
int os_xattr_file_exit(os_fh_t h);  // 1
// Removes the handle's attribute name from its entry (delete-on-close).
int os_xattr_file_remove(os_fh_t h, const char* name);
int64_t os_xattr_file_read(os_fh_t h, void* buf, size_t len);
int64_t os_xattr_file_pread(os_fh_t h, void* buf, size_t len, uint64_t off);
// The bytes taken (0 for length 0), or -1 with errno: EBADF on a handle
// opened with RO, E2BIG past the system's value limit (64 KiB), the errno of
// lsetxattr when storing fails (the gathered value is then as before).
int64_t os_xattr_file_writ(os_fh_t h, const void* buf, size_t len);
// Offset 0 starts the value anew, the end of the value adds to it; any other
// offset logs "Must be written from scratch and completed in one go." and
// gives -1 (EINVAL).
int64_t os_xattr_file_pwrit(os_fh_t h, const void* buf, size_t len, uint64_t off);
int64_t os_xattr_file_offset(os_fh_t h);
// The value's length (what was read at open, or what was written so far).
int64_t os_xattr_file_size(os_fh_t h);
// OS_FILE_GET_INFO: type 2, size, position, sector size 512; OS_FILE_GET_ERR_TYPE:
// os_err_class(2, errno) as a u32. Both 1; other codes 0.
int os_xattr_file_ioctl(os_fh_t h, int code, void* rec, size_t size);

// ---- removal ------------------------------------------------------------------------------

// os_remove; when that fails, os_rmdir2 gives the result.
int os_remove_any(const char* path);
// A name list: one item removes the path (os_remove); path, "X", name removes
// the attribute; kinds "S", "A" and others fail with errno of verr -37; no
// item or more than three with errno of verr -2.
int os_remove_zz(const char* list);
// plain: os_remove of the name; otherwise os_remove_zz.
int os_remove_name(const char* name, int plain);
// Splits the name list (none or more than three items: errno of verr -2,
// -1); os_remove_name with plain only when the list has one item.
int os_remove_list_item(const char* name, int plain);
