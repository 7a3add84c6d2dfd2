// The server's handle layer: one handle record (vf_t) over a block device,
// an operating-system file or a directory listing. Every handle belongs to
// the session that opened it (its files or dirs list) and is closed with it.
//
// On the wire a handle is a random non-zero 32-bit value, unique within its
// session, that is only ever looked up in that session's own lists (the
// magic stays a second guard): a stale or foreign value finds nothing.
// Each handle keeps the error of its last failed operation, which handlers
// copy into their replies with vf_vperror.
//
// The layer takes no lock: a handle is used by its session's thread and by
// the jobs that thread started.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/basic/pl_err.h"
#include "libpal/os/os_file.h"

struct sd_ctx;
struct os_dir_t;
struct pl_stat_t;
struct os_file_stat_t;

inline constexpr uint32_t VF_MAGIC = 0x55AA55AA;

// Handle kinds.
enum : uint32_t {
    VF_KIND_BDEV = 1,  // bd_dev of the block device layer
    VF_KIND_FILE = 2,  // os_file_t
    VF_KIND_DIR = 3,   // os_dir_t listing
};

struct vf_t {
    uint32_t magic;  // VF_MAGIC while live, 0 once closed
    uint32_t kind;   // VF_KIND_*
    pl_err_t err;    // the last failed operation
    void* obj;       // the wrapped object
    uint32_t id;     // the handle's value on the wire
    uint8_t held;    // kind 3: the listing's current entry was read but not sent yet
    char* shown;     // the path without its secrets (what logs show), or NULL until asked for
    int guard_fd;    // a user with path rules, opened for writing: the descriptor vf_write_guard
                     // checks before each write and truncation (not owned); else -1
    int* guards;     // kind 1, the same: the files the device writes into (sd_write_gather;
    uint32_t nguards;  // O_PATH descriptors, owned, closed with the handle); NULL for none
    uint8_t read_only;  // opened without write access: a write the system refuses says so
    uint8_t mem_backed;  // its writes land in pages held in memory (a file on a tmpfs, or a device
                         // writing into one): each is judged at the daemon's marks first (sd_mem_write_room)
};

// Starts the block device layer once ("mdev_static" and, when the server
// configuration names one, "vdev_conf"); from then on opens with BDEV give
// device handles. 0.
int vf_init();
// 1 once vf_init ran.
int vf_block_mode();

// Opens; on success the handle is listed in the session (files for kinds 1
// and 2, dirs for kind 3) and returned; on failure errp is filled and
// nothing is left behind.
vf_t* vf_open(sd_ctx* ctx, const char* path, os_file_flag_t flags, pl_err_t* errp);
vf_t* vf_open2(sd_ctx* ctx, const char* path, pl_oflag_t flags, int mode, pl_err_t* errp);
// Windows-style access words; the security text is not used.
vf_t* vf_wopen(sd_ctx* ctx, const char* path, uint32_t access, uint32_t share, const char* security,
               uint32_t disposition, uint32_t flags_attrs, pl_err_t* errp);
vf_t* vf_opendir(sd_ctx* ctx, const char* path, const char* pattern, uint32_t flags, pl_err_t* errp);

// The session's file or device handle (vf_find) or directory handle
// (vf_find_dir) of a wire value (low 32 bits used); NULL when none: 0
// silently, any other value logged "invalid_handle=%zx\n".
vf_t* vf_find(sd_ctx* ctx, uint64_t value);
vf_t* vf_find_dir(sd_ctx* ctx, uint64_t value);
// 1 for NULL (silently) and for a record without the magic (logged); else 0.
int vf_is_invalid_handle(const vf_t* h);

// Release of the object and the record (not of the list entry): 0; -1 for
// an invalid handle or another kind (nothing released), or for a close that
// failed (the object and the record released all the same, the failure
// logged: "h=0x%zx close error\n", then the path, code and message).
int vf_close(vf_t* h);     // kinds 1 and 2
int vf_closedir(vf_t* h);  // kind 3
// Takes the handle out of the session's list, copies its path into
// path_buf (4096 bytes) when given, closes it. 0; -1 for a handle the
// session does not hold (-4 in the session's err) or for a close that failed
// (its code and message in the session's err: a device's driver's record,
// the system's error for a file).
int vf_close2(sd_ctx* ctx, vf_t* h, char* path_buf);
int vf_closedir2(sd_ctx* ctx, vf_t* h, char* path_buf);

// Operations of kinds 1 and 2. An invalid handle gives -1 and records
// nothing; a directory handle gives -1 with -4 in its err; an operation a
// block device does not offer gives -1 with -37; other failures record the
// device's error or the portable code of errno in the handle's err. A
// write into pages held in memory (mem_backed) that would take the daemon
// past its ceiling (a confined user) or its limit (anyone) is refused
// before it starts: -1 with -152 in err, as a full disk answers, naming the
// user and the mark (sd_mem_write_room).
int64_t vf_read(vf_t* h, void* buf, size_t len);
int64_t vf_pread(vf_t* h, void* buf, size_t len, uint64_t off);
int64_t vf_write(vf_t* h, const void* buf, size_t len);
int64_t vf_pwrite(vf_t* h, const void* buf, size_t len, uint64_t off);
// Writes and truncations of a handle that a user with path rules opened
// for writing (a file, or a device: every regular file the device writes
// into, such as the members of a set, an image and its side file, a write
// cache) first take away what the kernel takes from a writer without
// CAP_FSETID, whoever set it since the open: the file's set-user-ID bit,
// its set-group-ID bit when the group may execute it, and its
// "security.capability" attribute (sd_drop_privs). One fstat per file and
// call; the attribute is looked at only when the file's status changed
// since its data last did (ctime after mtime), as setting it changes the
// one and not the other. 0, or -1 with the failure in the handle's err.
// vf_write, vf_pwrite and vf_ftruncate call it; a caller that writes
// through the device itself (a device's pattern job) calls it first.
int vf_write_guard(vf_t* h);
// Devices take mode 0 only (-2 "Unsupported bd_seek mode=%d").
int64_t vf_seek(vf_t* h, int64_t off, int mode);
int64_t vf_size(vf_t* h);
int vf_fsync(vf_t* h);
int vf_ftruncate(vf_t* h, uint64_t len);
int vf_flock(vf_t* h, uint32_t type, uint64_t off, uint64_t len);
int vf_finfo(vf_t* h, os_file_info_t* info);
int vf_fstat(vf_t* h, pl_stat_t* st);
int vf_futime(vf_t* h, const os_file_times_t* times);
int vf_set_file_fstat(vf_t* h, const os_file_stat_t* rec, uint32_t apply);
int vf_set_read_timeout(vf_t* h, int ms);
int vf_set_write_timeout(vf_t* h, int ms);
// The file's normalised name; NULL for devices (-37) and directories.
const char* vf_get_fh_path(vf_t* h);

// The path of any kind as log lines show it (url_safe_fmt: no password, no
// secret option), "" when the handle is invalid or none is known.
const char* vf_get_path(vf_t* h);
// The failure of a system call: the portable code of errno (0 counts as
// EPERM, so a failure never reads as success) and the system's text.
void vf_record_errno(pl_err_t* errp, const char* func);
// Copies the handle's err into errp (-4 for an invalid handle); 0.
int vf_vperror(vf_t* h, pl_err_t* errp);
// The wrapped file (kind 2) or listing (kind 3), else NULL; the "2" forms
// record -4 in the session's err.
os_file_t* vf_get_os_handle(vf_t* h);
os_file_t* vf_get_os_handle2(sd_ctx* ctx, vf_t* h);
os_dir_t* vf_get_dir_handle(vf_t* h);
os_dir_t* vf_get_dir_handle2(sd_ctx* ctx, vf_t* h);
