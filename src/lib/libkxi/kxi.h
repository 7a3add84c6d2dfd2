// kxi images: a readable device taken as writable through a write cache
// (libkxi/fcache.h), named either by a URL with the query key "wcache"
// added to the device's path or by a description, a small INI file ending
// in ".kxi":
//   [base]        type=cache_wfile | raid_raw | raid_mdadm
//   [cache_wfile] raw_file=<device path or URL, relative to the description>
//                 cache_file=<"" the default name, "memory", or a path>
// RAID descriptions keep their keys in the sections of libraid/conf.h.
//
// URL keys of the "wcache" form: wcache (the cache file, relative paths
// taken in the caller's own directory of the client's cache directory,
// below), wcache_read (1: also cache the blocks that are only read),
// wcache_max_size (the most bytes reads may add, with the size suffixes; 0
// no limit).
//
// A write cache belongs to one user: a caller that names its user (a
// session, bd_path_check_t::user) keeps its relative "wcache" caches and
// their descriptions in its own directory of the cache directory
// (kx_conf_get_user_cache_dir; made mode 0700 when first taken, and kept
// so), the daemon's own opens in the cache directory itself. A caller
// without path rules still finds a cache that the cache directory itself
// holds under the name asked for (made before caches were their users'),
// where it lies. Descriptions keep no password (kxi_create_wcache_proj).
//
// Under a caller's path rules (a session's check) every local path the
// image reaches is judged: the description (read), raw_file (read), the
// cache file and the description written beside it (write intent), the
// members of a RAID set. The "wcache" value then names only a file inside
// the user's directory: no absolute path, no "..", no %name% references,
// and the judged file must lie under the directory; "memory" stays.
//
// Opened descriptions may name other images; an open nested deeper than
// kKxiMaxDepth images is refused.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/basic/pl_err.h"
#include "libpal/os/os_file.h"

struct stop_ctl_t;
struct bd_path_check_t;

// A type's operations.
struct kxi_ops_t {
    const char* name = nullptr;
    void* (*open)(void* args) = nullptr;
    int (*close)(void* h) = nullptr;
    int (*info)(void* h, char* out, size_t size) = nullptr;  // may be NULL
    uint64_t (*size)(void* h) = nullptr;
    int (*sector_size)(void* h) = nullptr;
    int64_t (*pread)(void* h, void* buf, size_t len, uint64_t off) = nullptr;
    int64_t (*pwrite)(void* h, const void* buf, size_t len, uint64_t off) = nullptr;
    int (*sync)(void* h) = nullptr;
};

extern const kxi_ops_t kxi_fcache_ops;  // "cache_wfile"
extern const kxi_ops_t kxi_raid_ops;    // "raid"

struct kxi_handle_t {
    const kxi_ops_t* ops;
    void* h;
};

// The library's start step (nothing to do). 0.
int kxi_init();

// path: the URL after the block layer's expansion; given: the caller's
// text; check: a caller's path rules (NULL for none). NULL with errp filled.
kxi_handle_t* kxi_open(const char* path, os_file_flag_t flags, stop_ctl_t* stop, pl_err_t* errp, const char* given,
                       const bd_path_check_t* check = nullptr);
int kxi_close(kxi_handle_t* h);
// 0 and an empty text when the type has no information operation.
int kxi_get_info(kxi_handle_t* h, char* out, size_t size);
uint64_t kxi_get_size(kxi_handle_t* h);
int kxi_get_sector_size(kxi_handle_t* h);
int64_t kxi_pread(kxi_handle_t* h, void* buf, size_t len, uint64_t off);
int64_t kxi_pwrite(kxi_handle_t* h, const void* buf, size_t len, uint64_t off);
int kxi_sync(kxi_handle_t* h);
// A write cache's underlying device as a local file (bd_file_id, through
// its device's BD_IOCTL_GET_FILE_ID): what the cache serves, whatever name
// and cache it is opened by. 0; -1 with errp filled (-37 for a RAID set or
// a device that is no local file).
int kxi_get_file_id(kxi_handle_t* h, void* id, uint32_t len, pl_err_t* errp);
// The RAID set (raid_ctx*) a description of type "raid_raw" or
// "raid_mdadm" serves, into *set: a set over it takes it as a set inside
// (libraid/raid_state.h). 0; -1 with -37 in errp for another type.
int kxi_get_raid_set(kxi_handle_t* h, void** set, pl_err_t* errp);

// "%x.cache" with the CRC-32 of the text. 0, or -1 when it does not fit.
int kxi_get_cache_name(const char* url, char* out, size_t size);
// Writes a "cache_wfile" description (mode 0600, parent directories made);
// the cache path is reduced to its name when it lies in the description's
// directory. A description keeps no secret: raw_file is the URL without
// its password and secret query values (url_del_secrets; a later open of
// the description needs them from elsewhere). Values are quoted when they
// hold a blank, "#" or ";". A value with a control character, a URL whose
// password cannot be taken out, or a value that would not read back as it
// is, is refused and nothing is written. 0, or -1 (logged).
int kxi_create_wcache_proj(const char* desc_path, const char* raw_url, const char* cache_path);
// The description's type text into out. 0, or -1 when it does not load.
int kxi_get_type(const char* desc_path, char* out, size_t size);

// Writes text as the whole file at path (mode 0600 when made), making its
// parent directories when asked. Every folder on its way is judged, and an
// existing file is taken only as the daemon's own (libpal/os/posix/
// os_own_file.h: no folder on the way that another account owns or can
// write, no link, no file of another account or one that group or others
// can write, no second name; a refusal is logged with its reason) and
// emptied only then. 0, or -1 with errno.
int kxi_write_proj_file(const char* path, const char* text, bool make_dirs);
// The description's text for raw and cache values (raw without its
// secrets), checked to read back as they are. 0, or -1 with the reason in
// errp.
int kxi_wcache_proj_text(const char* raw_url, const char* cache_value, char* out, size_t size, pl_err_t* errp);
