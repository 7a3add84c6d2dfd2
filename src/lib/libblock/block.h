// Block devices: one handle type (bd_dev) for every disk, file, memory disk,
// image and remote disk, opened from a path or URL by bd_open2s through a
// registry of drivers (bd_driver), and closed by bd_close.
//
// Open: a saved-session reference ("///name/path", libkxcli/kx_conf.h) is
// expanded (under a caller's path rules its target is judged by them and
// its own query may not choose a proxy: -10), a "file://" URL of a local
// file becomes its plain path (so it is probed as the plain path is with
// BDEV, and its driver gets the same text), the client time-outs are
// added, the query parameters the layer owns are read and taken out of the
// URL (alg, key, flags, sector_size, sector_offset, vol_idx, write_timeout),
// and the driver is chosen: a plain path without BDEV goes to the file
// driver; anything else is offered to the preferred driver (kxi), the loaded
// plug-ins, then the built-in drivers from the last registered to the first.
// Under a caller's check the chosen driver and the text it is given are
// judged before it opens anything (bd_path_check_t::driver), and every local
// path it opens is judged as it is used (bd_check_local); nested opens
// (images, caches, members, partitions) pass through here again.
// The device then gets its sector size and its volume window.
//
// An open that fails gives back everything it took on the way: the
// device's record, what its driver opened, the members and children of the
// opens nested in it, the counts it took of its caller. Memory that runs
// out anywhere in it (a refused allocation, a thrown std::bad_alloc) fails
// that open alone with -8: nothing thrown leaves bd_open3s, and a driver's
// open holds what it takes (descriptors, library handles, connections,
// members) in owners that give it back on every way out.
//
// Reads, writes, positions and windows are in c_seek.h; the control codes
// and information records in bd_ioctl.h.
//
// A handle carries no lock: one thread uses it at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/basic/pl_err.h"
#include "libpal/memory/mem_charge.h"
#include "libpal/os/os_file.h"
#include "libpal/string/str_path.h"
#include "libpal/vfile/pwritex.h"

struct stop_ctl_t;
struct mem_acct_t;
struct cipher_bs_ctx;
struct file_hash_t;
struct file_bcount_t;
struct bd_dev;
struct bd_open_args;

// "BDMG" in memory order.
inline constexpr uint32_t BD_MAGIC = 0x474D4442;

// Device kinds: the pl_stat_t type codes, and 6 for a fixed-size device a
// layer driver makes.
enum : uint32_t {
    BD_KIND_FILE = 2,
    BD_KIND_CHAR = 3,
    BD_KIND_DISK = 5,
    BD_KIND_BDEV = 6,
};

// Driver ids.
enum : int {
    BD_DRV_FILE = 1,
    BD_DRV_KMEM = 2,
    BD_DRV_MEM = 3,
    BD_DRV_KXSD = 4,
    BD_DRV_NBD = 5,
    BD_DRV_CURL = 6,
    BD_DRV_KXZ = 7,
    BD_DRV_KXI = 8,
    BD_DRV_VDI = 9,
    BD_DRV_VMDK2 = 10,
    BD_DRV_SMIF = 11,
    BD_DRV_AFF4 = 12,
    BD_DRV_QEMU = 13,
    BD_DRV_PLUGIN = 14,
};

// What a driver's devices reach besides the device itself: the property a
// caller's check (bd_path_check_t) judges a driver by.
enum : uint8_t {
    BD_REACH_UNKNOWN = 0,  // not stated: taken as reaching anything
    BD_REACH_LOCAL,        // local files only, each judged through bd_check_local and used as judged
    BD_REACH_NONE,         // nothing: the device stores nothing and opens nothing (kmem)
    BD_REACH_MEMORY,       // the daemon's memory, as much as the text asks for
    BD_REACH_NETWORK,      // other hosts and services
    BD_REACH_PROCESS,      // outside code or child processes that open what they are given by name
};

// One back end. probe, open, close, read and size are required; a NULL
// write makes its devices read-only; NULL readz / writez: no compressed
// transfers. Offsets are absolute device offsets, -1 the driver's own
// position. Failures fill dev->err. reach says what its devices reach
// (bdrv_reach, when set, says it for each text instead).
struct bd_driver {
    int id = 0;
    void* opaque = nullptr;           // handed to probe and, in bd_open_args, to open
    const char* name = nullptr;
    const char* extensions = nullptr;  // descriptive only
    uint32_t open_modes = 0;           // descriptive only
    int (*bdrv_probe)(const char* path, os_file_flag_t flags, void* opaque) = nullptr;  // 0: takes it
    void* (*bdrv_open)(const char* path, bd_open_args* args) = nullptr;                 // NULL on failure
    int (*bdrv_close)(void* h) = nullptr;
    int (*bdrv_read)(bd_dev* dev, void* h, uint64_t off, void* buf, uint32_t len) = nullptr;
    int (*bdrv_readz)(bd_dev* dev, void* h, uint64_t off, void* buf, uint32_t len, void* arg) = nullptr;
    int (*bdrv_write)(bd_dev* dev, void* h, uint64_t off, const void* buf, uint32_t len) = nullptr;
    int (*bdrv_writez)(bd_dev* dev, void* h, uint64_t off, const void* buf, uint32_t len, void* arg) = nullptr;
    uint64_t (*bdrv_size)(bd_dev* dev, void* h) = nullptr;
    int (*bdrv_ioctl)(bd_dev* dev, void* h, int code, void* buf, uint32_t len) = nullptr;
    uint8_t reach = BD_REACH_UNKNOWN;
    uint8_t (*bdrv_reach)(const char* path) = nullptr;
};

// A row of the built-in driver list: the record's builder and its release
// (may be NULL).
struct bd_driver_entry {
    const bd_driver* (*init)() = nullptr;
    int (*exit)() = nullptr;
    int (*stop)(int phase) = nullptr;  // for back ends whose devices run child processes (bd_stop)
};

// A caller's judgement of what opens may reach (a session's path rules).
// check judges a local path for an open with flags: 0 allows it and writes
// the text to open in its place into use (PL_PATH_MAX bytes: a text that
// reaches exactly the judged object) with the open flags it needs added in
// *add (an exclusive create); what it holds for that text goes to *held
// and is let go by done(arg, held) once the open is over. Otherwise errp is
// filled and the open fails.
// driver judges every open before it happens, at every depth: the driver
// bd_choose_driver gave for the text, what it reaches (BD_REACH_*) and the
// text its open is given (drv NULL for a store that is not a driver, as a
// write cache in memory). 0 lets the open go on; otherwise errp is filled.
// NULL: bd_reach_local_only.
// user names the caller's user (a session's login; NULL for none): the
// write caches of the "wcache" form it makes live in that user's own
// directory of the cache directory (libkxi/kxi.h). A check whose check
// slot is NULL judges no local path (a caller without path rules that
// carries its user alone); its driver slot still judges drivers.
// tasks reserves n tasks (a child process that serves a device, with its
// own threads and those that read its output) for as long as the device
// lives: 0, or -1 with errp filled (-52, naming the limit); tasks_done
// gives them back with the device's close. NULL: nothing is counted.
// mem charges n bytes of the daemon's memory that a device keeps for the
// caller (an image's tables, as the driver loads them) for as long as the
// device lives: 0, or -1 with errp filled (-8, naming the budget);
// mem_done gives them back with the device's close. NULL: nothing is
// counted.
// owner marks the connections a driver's client makes for the caller
// (sock_connect_opt_t::own_token): 0 for none.
// files reserves n files (the descriptor of a device opened inside another
// open: a member of a RAID set, an image's underlying device, at any
// depth) before that device is opened, for as long as it lives: 0, or -1
// with errp filled (-106, naming the limit); files_done gives them back
// with the device's close. NULL: nothing is counted. The open a caller
// makes itself is the caller's to count.
// child_mem admits a child process that serves a device (an image's
// qemu-nbd, its qemu-img runs) just before it starts, for the account
// acct whose work starts it (NULL: the daemon's own), and grants the
// memory the child may hold, out of the room acct's bound leaves (its
// bound less what it holds) and the room the daemon has (below the mark
// where the new work of a confined account stops, below its limit for the
// others): the grant in *room (UINT64_MAX: no bound), with what sets it in
// words in why (size bytes), reserved for the child (counted to acct and
// to the daemon) until child_mem_done gives it back, in one piece or more.
// 0, or -1 with errp filled (-8, naming the user and the room) when the
// work of acct is stopped or the room is below floor. NULL: judged by the
// account's bound and the process's limit alone, nothing reserved
// (bd_child_room).
struct bd_path_check_t {
    int (*check)(void* arg, const char* path, os_file_flag_t flags, char* use, os_file_flag_t* add, void** held,
                 pl_err_t* errp) = nullptr;
    void (*done)(void* arg, void* held) = nullptr;
    void* arg = nullptr;
    int (*driver)(void* arg, const bd_driver* drv, uint8_t reach, const char* text, os_file_flag_t flags,
                  pl_err_t* errp) = nullptr;
    const char* user = nullptr;
    int (*tasks)(void* arg, int32_t n, pl_err_t* errp) = nullptr;
    void (*tasks_done)(void* arg, int32_t n) = nullptr;
    int (*mem)(void* arg, uint64_t n, pl_err_t* errp) = nullptr;
    void (*mem_done)(void* arg, uint64_t n) = nullptr;
    uint64_t owner = 0;
    int (*files)(void* arg, int32_t n, pl_err_t* errp) = nullptr;
    void (*files_done)(void* arg, int32_t n) = nullptr;
    int (*child_mem)(void* arg, mem_acct_t* acct, uint64_t floor, uint64_t* room, char* why, size_t size,
                     pl_err_t* errp) = nullptr;
    void (*child_mem_done)(void* arg, mem_acct_t* acct, uint64_t n) = nullptr;
};

// What a device holds of a count of its caller (tasks: bd_path_check_t::
// tasks; files: bd_path_check_t::files), given back with the record.
struct bd_count_hold {
    void (*done)(void* arg, int32_t n) = nullptr;
    void* arg = nullptr;
    int32_t n = 0;
};
// Reserves n tasks, or n files, through check (none, or a check that counts
// nothing: nothing reserved) into *hold. 0, or -1 with errp filled.
int bd_tasks_take(const bd_path_check_t* check, int32_t n, bd_count_hold* hold, pl_err_t* errp);
int bd_files_take(const bd_path_check_t* check, int32_t n, bd_count_hold* hold, pl_err_t* errp);
// Gives back what *hold holds (nothing: nothing), and empties it.
void bd_count_give(bd_count_hold* hold);

// The charge through which a device counts the memory it keeps for the
// caller of check (bd_path_check_t::mem; none, or a check that counts
// nothing: a charge that counts nothing). The driver takes from it as its
// tables grow and gives all of it back at its close (mem_charge_give_all).
mem_charge_t bd_mem_charge(const bd_path_check_t* check);
// What is reserved for a child that serves a device (bd_child_room), given
// back with bd_child_room_give.
struct bd_room_hold {
    void (*done)(void* arg, mem_acct_t* acct, uint64_t n) = nullptr;
    void* arg = nullptr;
    mem_acct_t* acct = nullptr;
    uint64_t n = 0;
};
// The admission and room of a child that serves a device, for acct,
// through check's child_mem (see there), what it reserves in *hold;
// without one, the room acct's bound leaves and the room below the
// process's limit (mem_acct.h), the smaller, nothing reserved. 0, or -1
// with errp filled (-8).
int bd_child_room(const bd_path_check_t* check, mem_acct_t* acct, uint64_t floor, uint64_t* room, char* why,
                  size_t size, bd_room_hold* hold, pl_err_t* errp);
// Gives back n bytes of what *hold holds (at most all of it).
void bd_child_room_give(bd_room_hold* hold, uint64_t n);


// 1 when the check judges local paths (a caller with path rules), else 0.
inline bool bd_check_has_rules(const bd_path_check_t* check) { return check && check->check; }
// The judgement of a caller without path rules: every driver passes. 0.
int bd_reach_any(void* arg, const bd_driver* drv, uint8_t reach, const char* text, os_file_flag_t flags,
                 pl_err_t* errp);

// The judgement of a caller confined to local paths: drivers that reach
// local files only (each judged by check) or nothing pass; any other reach
// is refused with -10 "Permission denied (blocked by rule)", a write cache
// in memory (no driver, BD_REACH_MEMORY) with -10 and
// BD_MEMORY_CACHE_REFUSED, which says why and what serves instead.
inline constexpr const char* BD_MEMORY_CACHE_REFUSED =
    "Permission denied (blocked by rule): a write cache in memory (wcache=memory) is for the main user and "
    "users without path rules; name a cache file instead (wcache=<name>, kept in your own directory of the "
    "cache directory)";
int bd_reach_local_only(void* arg, const bd_driver* drv, uint8_t reach, const char* text, os_file_flag_t flags,
                        pl_err_t* errp);
// The check's judgement of an open of text by drv that reaches reach (no
// check: allowed). 0, or -1 with errp filled.
int bd_check_reach(const bd_path_check_t* check, const bd_driver* drv, uint8_t reach, const char* text,
                   os_file_flag_t flags, pl_err_t* errp);

// Flag of a check: the driver makes, opens (never through a link) and deletes
// the file by this name, so the name itself is judged in its directory
// (with CREAT, missing directories above it are made once judged).
// A mark of the process's own, never an open's flag: bd_open3s drops it.
constexpr os_file_flag_t BD_CHECK_NAME = 0x800000;
static_assert((BD_CHECK_NAME & OS_FILE_FLAGS_PUBLIC) == 0);

// One local path of an open as the caller's check lets it be used (the path
// itself without a check); what the check holds is let go with the record.
struct bd_checked_path {
    char use[PL_PATH_MAX] = "";
    os_file_flag_t add = 0;
    const bd_path_check_t* check = nullptr;
    void* held = nullptr;
    bd_checked_path() = default;
    bd_checked_path(const bd_checked_path&) = delete;
    bd_checked_path& operator=(const bd_checked_path&) = delete;
    ~bd_checked_path();
};

// Judges path with check (none: allowed as it is) into out. 0, or -1 with
// errp filled.
int bd_check_local(const bd_path_check_t* check, const char* path, os_file_flag_t flags, bd_checked_path* out,
                   pl_err_t* errp);

// What bd_open2s hands to a driver's open.
struct bd_open_args {
    stop_ctl_t* stop;                 // may be NULL; for drivers that connect
    os_file_flag_t flags;
    int vol_idx;                      // partition asked for, 0 for none
    bd_dev* dev;                      // the device being opened
    void* opaque;                     // the driver's opaque pointer
    const char* path;                 // the text the caller passed
    const bd_path_check_t* check;     // NULL: no path rules; handed on to nested opens
    int write_timeout;                // seconds ("write_timeout", default 8)
};

// The device handle.
struct bd_dev {
    uint32_t magic;
    void* handle;              // the driver's handle
    uint64_t size;             // device size, set by the driver's open
    uint32_t kind;             // BD_KIND_* or another pl_stat_t type code
    int32_t sector_size;       // 512, 1024, 2048 or 4096 once open
    char* path;                // copy of the caller's text
    uint8_t drv_keeps_pos;     // the driver's handle keeps the position
    uint64_t position;         // volume-relative
    uint64_t vol_start;        // first byte of the window on the device
    uint64_t vol_size;         // window size; 0: up to the end of the device
    cipher_bs_ctx* cipher;     // sector cipher, owned
    file_hash_t* hash;         // hashing job, owned
    int8_t hash_local;
    file_bcount_t* bcount;     // byte-count job, owned
    int8_t bcount_local;
    pwritex_t pwx;             // pattern-write context (its block owned)
    uint8_t* pwx_copy;         // with a cipher: the block each pattern write encrypts, owned
    const bd_driver* drv;
    uint8_t readz;             // bd_preadz uses bdrv_readz
    uint8_t writez;            // bd_pwritez uses bdrv_writez
    uint32_t zpack;            // a remote disk's pack type of stored transfers: its connection's codec id
    pl_err_t err;              // last error
    int32_t vol_idx;           // partition of the window, 0 for none
    bd_count_hold files;        // an open inside another open: the file it counts for the caller
};

// ---- registry --------------------------------------------------------------------------

// Starts the layer once (later calls return 0): platform start, client
// configuration, then the drivers of the built-in list in its order. conf is
// not read. 0.
int bd_init(const char* conf);
// Stops a started layer: the release of each built-in list row, the plug-in
// records, both lists. The layer can be started again. 0.
int bd_exit();

// The process stops (the server's stop), for the back ends whose devices
// run child processes: BD_STOP_BEGIN, no new child starts from then on (an
// open that would start one is refused with -14); BD_STOP_END, once the
// sessions have ended, the children of the devices still open (a thread
// that did not end holds them) are ended and their folders removed, after
// the opens under way have gone past their start; BD_STOP_NONE, children
// may start again (a server started again in the same process, or the
// layer's start). bd_exit ends them too. 0.
enum : int { BD_STOP_NONE = 0, BD_STOP_BEGIN = 1, BD_STOP_END = 2 };
int bd_stop(int phase);
// The list bd_init registers (the layer's own drivers file, mem and kmem
// until a caller installs a longer list). 0, or -1 once the layer is started.
int bd_set_driver_list(const bd_driver_entry* list, size_t count);
// Appends a record to the built-in list (starting the layer first). 0.
int bd_register_driver(const bd_driver* drv);
// The built-in driver at index in registration order, NULL past the end.
const bd_driver* bd_get_driver(size_t index);
// Splits the text at "|" and loads each item as a disk plug-in. 0.
int bd_load_plugins(const char* list);
// Loads the plug-ins named by the list "bd_plugins_load" of a configuration
// file. 0, or -1 when the file does not load.
int bd_load_conf_plugins(const char* path);
// The driver that would open the path, NULL when none.
const bd_driver* bd_probe_driver(const char* path, os_file_flag_t flags);
// The driver an open takes for url, the text after the layer's own steps
// (saved session expanded, name normalised, the layer's query keys taken):
// the file driver for a plain path without BDEV, else bd_probe_driver. The
// open and its judgement both take it from here.
const bd_driver* bd_choose_driver(const char* url, os_file_flag_t flags);
// What drv reaches when it opens text (BD_REACH_*).
uint8_t bd_driver_reach(const bd_driver* drv, const char* text);
// The same after resolving a saved-session reference, probing with RO.
const bd_driver* bd_probe_url_driver(const char* path);
int bd_driver_id(const char* path);              // 0 when none
const char* bd_driver_name_of(const char* path);  // "unkown" when none

// ---- open and close ------------------------------------------------------------------------

bd_dev* bd_open2s(const char* path, os_file_flag_t flags, stop_ctl_t* stop, pl_err_t* errp);
// bd_open2s under a caller's path rules, which judge the driver chosen and
// every local path a driver opens (also the nested opens of images,
// caches, RAID members and partitions). BD_CHECK_NAME in flags is dropped:
// it marks checks the drivers make, never what an open asks for.
bd_dev* bd_open3s(const char* path, os_file_flag_t flags, stop_ctl_t* stop, const bd_path_check_t* check,
                  pl_err_t* errp);
// On failure the message goes into errtext (4096 bytes) when given.
bd_dev* bd_open(const char* path, os_file_flag_t flags, char* errtext);
bd_dev* bd_open_stop(const char* path, os_file_flag_t flags, stop_ctl_t* stop, char* errtext);
bd_dev* bd_open_errp(const char* path, os_file_flag_t flags, pl_err_t* errp);
// The driver's close result; -1 for an invalid handle.
int bd_close(bd_dev* dev);
// bd_close that also says why a close failed: errp gets what the driver
// recorded in the device's record during its close (a general failure
// naming the device when it recorded nothing), or -4 for an invalid handle.
int bd_close_errp(bd_dev* dev, pl_err_t* errp);

// ---- accessors -----------------------------------------------------------------------------

// 0 for a valid handle; 1 (logged) for a wrong magic. NULL is fatal.
int bd_is_invalid_handle(const bd_dev* dev);
int bd_errno(const bd_dev* dev);          // -1 for an invalid handle
const char* bd_errstr(const bd_dev* dev);  // NULL for an invalid handle
int bd_get_error(bd_dev* dev, pl_err_t* errp);
int bd_driver_id_of(const bd_dev* dev);          // -1 for an invalid handle
const char* bd_driver_name(const bd_dev* dev);   // NULL for an invalid handle
// 1 when the device holds an ISO 9660 or UDF descriptor at byte 32768.
int bd_is_iso_image(const char* path);

// ---- for the layer and its drivers ---------------------------------------------------------------------------

// The preferred driver (kxi), NULL when it is not registered.
const bd_driver* bd_preferred_driver();
// Records -37 in dev->err for a driver that is not built in yet, and gives
// NULL: the open of the stand-in back ends.
void* bd_not_built_open(const char* path, bd_open_args* args);
int bd_not_built_close(void* h);
int bd_not_built_read(bd_dev* dev, void* h, uint64_t off, void* buf, uint32_t len);
uint64_t bd_not_built_size(bd_dev* dev, void* h);
int bd_not_supported_ioctl(bd_dev* dev, void* h, int code, void* buf, uint32_t len);
// The record of a back end that is not built yet: its own probe claims its
// paths, so they never fall to the file driver, and its open fails (-37).
constexpr bd_driver bd_stand_in(int id, const char* name,
                                int (*probe)(const char* path, os_file_flag_t flags, void* opaque),
                                int (*ioctl)(bd_dev*, void*, int, void*, uint32_t) = bd_not_supported_ioctl) {
    return {.id = id, .name = name, .bdrv_probe = probe, .bdrv_open = bd_not_built_open,
            .bdrv_close = bd_not_built_close, .bdrv_read = bd_not_built_read, .bdrv_size = bd_not_built_size,
            .bdrv_ioctl = ioctl};
}
// Probes of the back ends: 0 when the text's protocol class is dev/net and
// its host is host; 0 when the class is file and its path ends with one of
// the "|"-separated patterns (ignoring case). -1 otherwise.
int bd_probe_dev_host(const char* path, const char* host);
int bd_probe_file_pattern(const char* path, const char* patterns);
// Records the portable code of errno and its text in dev->err.
int bd_fail_errno(bd_dev* dev, const char* func);
