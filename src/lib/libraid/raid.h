// RAID sets: up to 128 member disks joined into one virtual disk. A set is
// raw (level, layout and chunk from its description) or an mdadm set (the
// parameters from the Linux md superblocks on its members, libraid/mdadm.h).
// Levels: JBOD (100), RAID 0, 1, 10, 4, 5 and 6 with the md parity layouts.
// Reads of a degraded set come from a mirror or are rebuilt from parity;
// parity writes go stripe by stripe, a whole stripe's parity from the new
// data alone, a part's by read-modify-write or from the data it leaves,
// whichever reads less (libraid/raid_pq.h computes it). Members are opened
// through a table of member-disk operations (raid_disk_ops), which raid_bd.h
// binds to the block device layer.
//
// The member transfers of a large request (all of a write's bands, or a
// read's extents with their rebuilds) are made together: each member's in
// order on one thread (the caller's or one of the process's threads of
// libraid/raid_pool.h, working for the caller's account), the members side
// by side, so a member's operations may be called from a thread other than
// the caller's, though never on one handle from two threads at once.
//
// A set of a redundant level records on its members whether writes may be
// in flight and which members failed, repairs itself after an unclean stop
// and refuses what it cannot repair (libraid/raid_state.h).
//
// Every size inside the library counts blocks of 512 bytes. A set carries no
// lock for its callers: calls on one set must not overlap.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/basic/pl_err.h"
#include "libpal/os/os_file.h"
#include "libpal/string/str_url.h"

struct stop_ctl_t;
struct bd_path_check_t;
struct conf_t;
struct raid_state;
struct raid_ctx;

inline constexpr int RAID_MAX_DISKS = 128;
inline constexpr int RAID_LEVEL_JBOD = 100;
inline constexpr uint32_t RAID_BLOCK = 512;
// The member path of an absent member (compared without regard to case).
inline constexpr const char* RAID_MISSING_PATH = "raid://slot/missing";

enum : int {
    RAID_TYPE_RAW = 0,
    RAID_TYPE_MDADM = 1,
};

// md RAID 10 layout of near-2 copies, far 1 (what mdadm makes).
inline constexpr int RAID10_LAYOUT_NEAR2 = 0x102;

// One row of the option table.
struct raid_option {
    const char* name;
    const char* desc;
    int level;
    int layout;
};
inline constexpr size_t RAID_OPTION_COUNT = 13;
extern const raid_option g_raid_options[RAID_OPTION_COUNT];

// What a member is as a local file: the file or block device that the
// descriptor of its judged open holds (never its path looked up again), and
// where its window starts in it. Two members of one file and window are one
// member, however their paths are spelled.
struct raid_member_id {
    uint64_t dev;    // st_dev of a file, st_rdev of a block device
    uint64_t ino;    // st_ino of a file, 0 for a block device
    uint64_t start;  // the member's first byte in it (a partition, a sector offset)
    bool bdev;
};

// Member-disk operations, in this order. open may honour check (a caller's
// path rules, NULL for none); the library's defaults (the operating-system
// file layer) judge the path by it before opening. get_id, after the seven
// of the description's table: the member's raid_member_id; 0, 1 for a
// member that is no local file (a disk on another server, a memory disk, an
// image served by a back end of its own), -1 with the member's error for a
// local file whose identity cannot be had. Unset: every member is known by
// its path. get_set: the set a member serves when it is itself a RAID set
// (a kxi description of one, through the block layer), whose files the set
// then reaches too (libraid/raid_state.h); NULL for any other member.
// Unset: no member is a set.
struct raid_disk_ops {
    void* (*open)(const char* path, os_file_flag_t flags, stop_ctl_t* stop, pl_err_t* errp,
                  const bd_path_check_t* check) = nullptr;
    int (*close)(void* h) = nullptr;
    int (*copy_error)(void* h, pl_err_t* errp) = nullptr;
    int (*get_info)(void* h, os_file_info_t* info) = nullptr;  // 0 or -1
    int64_t (*pwrite)(void* h, const void* buf, size_t len, uint64_t off) = nullptr;
    int64_t (*pread)(void* h, void* buf, size_t len, uint64_t off) = nullptr;
    int (*sync)(void* h) = nullptr;  // 0 or -1
    int (*get_id)(void* h, raid_member_id* id) = nullptr;
    raid_ctx* (*get_set)(void* h) = nullptr;
};

// The operating-system file layer's operations (the defaults).
extern const raid_disk_ops g_raid_os_file_ops;

// Open parameters, filled by the caller (raid_init_type_conf fills them from
// a description).
struct raid_param {
    int type = RAID_TYPE_RAW;
    os_file_flag_t flags = 0;          // member open flags
    int level = -1;
    int layout = 0;
    uint64_t chunk_size = 0;           // bytes (raw sets)
    int report = 0;                    // try every member and build report_text
    char work_dir[4096] = {};          // relative member paths count from here; "" = current directory
    char** disk_list = nullptr;        // NULL-terminated; RAID_MISSING_PATH for an absent member
    stop_ctl_t* stop = nullptr;        // carried, not used
    pl_err_t* errp = nullptr;          // receives every failure; must outlive a set opened from it
    raid_disk_ops ops;                 // open unset: the defaults
    const bd_path_check_t* check = nullptr;  // the caller's path rules for every member open
    char desc_path[4096] = {};         // the description the set comes from (a raw set keeps its state beside it)
    int force = 0;                     // open a set stopped uncleanly with a member missing (libraid/raid_state.h)
    char* report_text = nullptr;       // out: os_malloc'd, the caller frees it
    const char* desc = nullptr;        // out: description of the option row
};

// One member slot (indexed by the position in the member list).
struct raid_member {
    void* handle;
    uint64_t blocks;       // size (mdadm sets: the superblock's data size)
    uint64_t data_offset;  // blocks (mdadm sets)
    int32_t sector_size;   // bytes, 512 to 4096
    uint64_t dev_blocks;   // the member device's size
};

// One run of a request on one member.
struct raid_io {
    int member;        // member index
    uint64_t mblock;   // member block
    uint64_t sblock;   // set block of its first block
    uint32_t count;    // blocks
    size_t buf_pos;    // byte position in the caller's buffer
    int parity;        // parity member (the mirror for RAID 10); -1 when none
    int q;             // Q member; -1 when none
    int qk;            // RAID 6: the data member's power of the generator in Q
};

// A byte buffer that grows on demand for a request; at the request's end
// the set keeps only a small one (raid_kept_bytes).
struct raid_buf {
    uint8_t* p;
    size_t size;
};

// What the data of the last parity band written adds to P (and Q), kept
// while that band's stripe is written in parts: a later band of the same rows
// that brings the other data members' blocks takes its parity from it and
// its own data without reading a member. The sums lie in work[2] (P, then Q).
// The band's own parity was written with it: a write is answered only once
// every member write it needs, parity included, has returned.
struct raid_part {
    bool valid;
    uint64_t mblock;              // the band's first member block
    uint32_t count;               // its rows
    bool has[RAID_MAX_DISKS];     // data indexes written in it
    size_t off;                   // where the sums lie in work[2]
};

// An open set.
struct raid_ctx {
    int type;
    os_file_flag_t flags;
    int level;
    int layout;
    uint32_t chunk;      // blocks
    int sector_size;     // always 512
    pl_err_t* errp;      // the caller's record, else own_err
    pl_err_t own_err;
    int n;               // member count (mdadm sets: raid_disks)
    int nlist;           // entries of the member list
    char* work_dir;
    char** disk_list;
    raid_disk_ops ops;
    const bd_path_check_t* check;
    raid_member disk[RAID_MAX_DISKS];
    // Raw sets: entry i is slot i (i or -1). mdadm sets: indexed by role,
    // the slot holding it or -1. Failed marks: -1 for a missing or failed
    // member, 0 otherwise.
    int map[RAID_MAX_DISKS];
    int fail[RAID_MAX_DISKS];
    uint64_t raid_blocks;
    uint64_t mdadm_sb_size;   // the superblock's per-member size, blocks
    uint64_t member_blocks;   // per-member size the mapping uses (m)
    int meta;                 // 10, 11, 12 or 90
    raid_io* io;              // extent list
    size_t io_count;
    size_t io_alloc;
    raid_buf work[3];
    raid_buf bounce;
    raid_buf batch;   // a request's parity of its bands, or the blocks its rebuilds read
    raid_part part;
    // What the set records of itself on its members (libraid/raid_state.h).
    raid_state* state;
};

// Filled by raid_get_info.
struct raid_info {
    char type[32];
    char level[32];
    uint32_t chunk;  // blocks
    int ndisks;
    uint64_t size;   // bytes
};

// ---- options ---------------------------------------------------------------

// Sets level, layout and description from the row named name (case ignored).
// 0, or -1 with "invalid raid option: [%s]" (level -1, layout 2 then).
int raid_init_option(const char* name, raid_param* param);
// The row of a name (case ignored), NULL when none.
const raid_option* raid_find_option(const char* name);
// Option names joined by "|" (256 bytes), descriptions likewise (512).
const char* raid_option_names();
const char* raid_option_descs();
const char* raid_chunk_choices();
const char* raid_metadata_choices();
// The name of the first row whose name or description equals text (case
// ignored), else text itself.
const char* raid_canonical_name(const char* text);
// Name of the first row with level and layout, else with level, else
// "raidX" into out (32 bytes).
const char* raid_level_name(int level, int layout, char* out, size_t size);

// ---- sets ------------------------------------------------------------------

raid_ctx* raid_open(raid_param* param);
// Marks the set clean when it was written (libraid/raid_state.h), closes
// every member and frees the set. 0, or -1 when the clean mark or a
// member's close failed (the set is freed all the same; the error is in the
// parameters' error record).
int raid_close(raid_ctx* set);
// count blocks from set block `block`. 0, or -1 with the set's error record
// filled (code -2 for a range past the set size). A write returns once every
// member write it needs has returned, the parity of RAID 4, 5 and 6
// included: what it wrote is on the members, and a set read without any one
// of them gives it back.
int raid_read(raid_ctx* set, uint64_t block, void* buf, uint32_t count);
int raid_write(raid_ctx* set, uint64_t block, uint32_t count, const void* buf);
int raid_get_info(raid_ctx* set, raid_info* info);
// The bytes of work buffers the set holds between requests: what a request
// needs (its parity, the blocks its rebuilds read, its extent list) is
// allocated for it, sized by it, and given back at its end, all but a small
// kept part (at most 64 KiB a buffer, 256 KiB of extents, and the parity
// sums of a stripe written in part up to 1 MiB, which let the next request
// complete that stripe without reading it).
size_t raid_kept_bytes(const raid_ctx* set);
// Fails a member slot: its handle closed, its marks set, and in a set
// opened for writing recorded as faulty in the other members. 0 or -1.
int disk_array_fail_disk(raid_ctx* set, int slot);
// Reopens an absent member slot from its list path. 0 or -1.
int disk_array_recover_disk(raid_ctx* set, int slot);
void raid_debug_dump_ctx(const raid_ctx* set, const char* label);
// "STATS FOR DISK %d\n" for every open member on standard output.
void raid_print_stats(const raid_ctx* set);
// The set's error record.
pl_err_t* raid_get_error(raid_ctx* set);

// Opens a description through the block layer (the kxi image descriptions
// "raid_raw" and "raid_mdadm"); check carries the caller's path rules to
// every member open. NULL on failure.
raid_ctx* kxi_raid_open(const char* type, conf_t* conf, const char* path, os_file_flag_t flags, stop_ctl_t* stop,
                        pl_err_t* errp, const bd_path_check_t* check = nullptr);

// ---- device operations (byte offsets) ---------------------------------------

// "%s %s chunk=%s disks=%d"
int raid_dev_info(raid_ctx* set, char* out, size_t size);
uint64_t raid_dev_size(raid_ctx* set);  // bytes
int raid_dev_sector_size(raid_ctx* set);
int64_t raid_dev_pread(raid_ctx* set, void* buf, size_t len, uint64_t off);
int64_t raid_dev_pwrite(raid_ctx* set, const void* buf, size_t len, uint64_t off);
// Every open member synced. 0, or -1 with the first failure in the set's
// error record.
int raid_dev_sync(raid_ctx* set);

// A member list (NULL-terminated, os_malloc'd) and its texts; NULL is accepted.
void raid_free_disk_list(char** list);

// A member path as logs and messages show it: without a password and
// without the values of secret options such as an encryption key.
using raid_shown_path = url_safe_text;
