// Options, opening and checking a set, its information and its dump.
#define LOG_TAG "raid"
#include "libraid/raid.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "libblock/block.h"
#include "liblog/liblog.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_scope.h"
#include "libpal/basic/verr.h"
#include "libpal/os/posix/os_file_posix.h"
#include "libpal/os/posix/os_system.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_url.h"
#include "libpal/utils/str_size.h"
#include "libraid/mdadm.h"
#include "libraid/raid_map.h"
#include "libraid/raid_state.h"

const raid_option g_raid_options[RAID_OPTION_COUNT] = {
    {"jbod", "jbod", RAID_LEVEL_JBOD, 0},
    {"raid0", "raid0", 0, 0},
    {"raid1", "raid1", 1, 0},
    {"raid10", "raid10", 10, 0},
    {"raid4", "raid4", 4, 0},
    {"raid5_ls", "raid5_left-symmetric (default)", 5, 2},
    {"raid5_la", "raid5_left-asymmetric", 5, 0},
    {"raid5_ra", "raid5_right-asymmetric", 5, 1},
    {"raid5_rs", "raid5_right-symmetric", 5, 3},
    {"raid6_ls", "raid6_left-symmetric (default)", 6, 2},
    {"raid6_la", "raid6_left-asymmetric", 6, 0},
    {"raid6_ra", "raid6_right-asymmetric", 6, 1},
    {"raid6_rs", "raid6_right-symmetric", 6, 3},
};

namespace {

// ---- the operating-system file layer as member operations ------------------------

void* os_open(const char* path, os_file_flag_t flags, stop_ctl_t*, pl_err_t* errp, const bd_path_check_t* check) {
    bd_checked_path checked;
    if (bd_check_local(check, path, flags, &checked, errp) != 0) return nullptr;
    os_file_t* f = os_file_open2s(checked.use, flags | checked.add, errp);
    if (f && strcmp(checked.use, path) != 0) os_file_set_origin(f, path, -1, nullptr);
    return f;
}
int os_close(void* h) { return os_file_close_status(static_cast<os_file_t*>(h)); }
int os_copy_error(void* h, pl_err_t* errp) { return os_file_last_vperror(static_cast<os_file_t*>(h), errp); }
int os_info(void* h, os_file_info_t* info) { return os_file_get_info_status(static_cast<os_file_t*>(h), info); }
int64_t os_pwrite(void* h, const void* buf, size_t len, uint64_t off) {
    return os_file_pwrit(static_cast<os_file_t*>(h), buf, len, off);
}
int64_t os_pread(void* h, void* buf, size_t len, uint64_t off) {
    return os_file_pread(static_cast<os_file_t*>(h), buf, len, off);
}
int os_sync(void* h) { return os_file_fsync_status(static_cast<os_file_t*>(h)); }
// A local file by its own descriptor; a handle of another table (a
// standard stream, a virtual device) is no local file.
int os_get_id(void* h, raid_member_id* id) {
    auto* f = static_cast<os_file_t*>(h);
    if (f->ops != &g_os_local_file_ops) return 1;
    struct stat st;
    if (fstat(os_file_fd(f), &st) != 0) return -1;
    const bool bdev = S_ISBLK(st.st_mode);
    *id = {bdev ? static_cast<uint64_t>(st.st_rdev) : static_cast<uint64_t>(st.st_dev),
           bdev ? 0 : static_cast<uint64_t>(st.st_ino), 0, bdev};
    return 0;
}

// ---- options ---------------------------------------------------------------------------

std::string join_options(const char* raid_option::*field, bool name_for_empty) {
    std::string out;
    for (const raid_option& o : g_raid_options) {
        if (!out.empty()) out += '|';
        const char* text = o.*field;
        out += text && *text ? text : (name_for_empty ? o.name : "");
    }
    return out;
}

// ---- opening ---------------------------------------------------------------------------

struct open_state {
    raid_ctx* set;
    raid_param* param;
    std::string report;
    bool failed = false;
};

bool is_placeholder(const char* path) { return strcasecmp(path, RAID_MISSING_PATH) == 0; }

// The path of a list entry: relative ones count from the work directory.
bool member_path(const raid_ctx* set, const char* entry, char* out, size_t size) {
    if (!path_is_relative(entry)) return snprintf(out, size, "%s", entry) < static_cast<int>(size);
    path_join(out, size, set->work_dir, entry);
    return out[0] != '\0';
}

// (This and the helpers below marked so are kept out of line: their
// buffers stay off the stack of the opens that nest, a set's members being
// sets themselves.)
__attribute__((noinline)) void report_row(open_state* st, uint64_t bytes, int sector, const char* model,
                                          const char* status) {
    char row[4096 + 256];
    snprintf(row, sizeof row, "%" PRIu64 "\t%d\t%s\t%s\n", bytes, sector, model, status);
    st->report += row;
}

bool sector_size_valid(int32_t s) { return s >= 512 && s <= 4096 && s % 512 == 0; }


// The path of list entry i; false when it does not fit.
__attribute__((noinline)) bool entry_path(raid_ctx* set, int i, char* path, size_t size) {
    if (member_path(set, set->disk_list[i], path, size)) return true;
    PL_ERR_SET(set->errp, VERR_FILENAME_TOO_LONG, "[%s] path too long", raid_shown_path(set->disk_list[i]).text);
    return false;
}

// A member that did not open: its path and index put before the member's
// error.
__attribute__((noinline)) void open_failed(raid_ctx* set, int i, const char* path) {
    log_debug("open [%s] error: %s\n", raid_shown_path(path).text, pl_err_msg(set->errp));
    pl_err_t e;
    pl_err_copy(&e, set->errp);
    PL_ERR_SET(set->errp, e.eno, "[%s] idx=%d open failed: %s", raid_shown_path(set->disk_list[i]).text, i,
               pl_err_msg(&e));
}

// The member of entry i at path opened into *h; false when it does not
// open.
bool open_path(raid_ctx* set, int i, const char* path, void** h) {
    *h = set->ops.open(path, set->flags, nullptr, set->errp, set->check);
    if (*h) return true;
    open_failed(set, i, path);
    return false;
}

// The file information of an opened member (of entry i), whose sector size
// the transfers must be able to work with; the member is closed otherwise.
bool member_info(raid_ctx* set, int i, void* h, os_file_info_t* info) {
    const char* entry = set->disk_list[i];
    *info = {};
    if (set->ops.get_info(h, info) != 0) {
        PL_ERR_SET(set->errp, VERR_GENERAL, "[%s] get_finfo failed", raid_shown_path(entry).text);
        set->ops.close(h);
        return false;
    }
    const auto ss = static_cast<int32_t>(info->sector_size);
    if (!sector_size_valid(ss)) {
        PL_ERR_SET(set->errp, VERR_GENERAL, "[%s] idx=%d invalid sector_size=%d", raid_shown_path(entry).text, i, ss);
        set->ops.close(h);
        return false;
    }
    info->model[sizeof info->model - 1] = '\0';
    return true;
}

// Two entries of a raw set naming one local file (and window) would be two
// members whose blocks land on each other: the second is refused, whatever
// spelling of its path names it (the files are compared as their opened
// descriptors hold them; the message shows the path without the values of
// secret options such as a key). A member that is no local file is left
// alone (a memory disk URL, say, opens a new disk each time).
bool named_before(open_state* st, int i, const char* path) {
    if (st->set->type != RAID_TYPE_RAW) return false;
    for (int j = 0; j < i; ++j) {
        if (!raid_state_same_member(st->set, j, i)) continue;
        char shown[PL_URL_MAX];
        PL_ERR_SET(st->set->errp, VERR_INVALID_PARAMETER, "[%s] idx=%d names the same disk as idx=%d",
                   url_safe_fmt(path, shown), i, j);
        return true;
    }
    return false;
}

// The member of entry i just opened at path (its handle h) taken into
// slot i; false when it is refused (it is closed, and never read or
// written).
__attribute__((noinline)) bool take_member(open_state* st, int i, void* h, const char* path) {
    raid_ctx* set = st->set;
    os_file_info_t info;
    if (!member_info(set, i, h, &info)) return false;
    // Closed on every way out until its slot holds it, memory running out
    // included.
    pl_scope_exit close_member([set, h] { set->ops.close(h); });
    if (raid_state_member(set, i, h, path) != 0 || named_before(st, i, path) || raid_state_reach(set, i, h, path) != 0)
        return false;
    const auto ss = static_cast<int32_t>(info.sector_size);
    raid_member& m = set->disk[i];
    m = {h, info.size / RAID_BLOCK, 0, ss, info.size / RAID_BLOCK};
    close_member.dismiss();
    set->map[i] = i;
    log_debug("disk[%d] open ok path=[%s] size=%" PRIu64 " sector=%d\n", i, raid_shown_path(path).text, m.blocks, ss);
    if (st->param->report) report_row(st, info.size, ss, info.model, "OK");
    return true;
}

// Opens list entry i into slot i; false when the member failed.
bool open_member(open_state* st, int i) {
    char path[4096];
    void* h = nullptr;
    return entry_path(st->set, i, path, sizeof path) && open_path(st->set, i, path, &h) && take_member(st, i, h, path);
}

// An absent member's entry.
__attribute__((noinline)) void placeholder(open_state* st, int i) {
    raid_ctx* set = st->set;
    set->fail[i] = -1;
    log_debug("disk[%d] placeholder=[%s]\n", i, raid_shown_path(set->disk_list[i]).text);
    if (st->param->report) st->report += "\t\tMISSING\t\n";
}

void close_members(raid_ctx* set) {
    for (raid_member& m : set->disk) {
        if (m.handle) set->ops.close(m.handle);
        m.handle = nullptr;
    }
}

int open_members(open_state* st) {
    raid_ctx* set = st->set;
    log_debug("type=%d disks=%d work_dir=[%s]\n", set->type, set->n, set->work_dir);
    for (int i = 0; i < set->nlist; ++i) {
        if (is_placeholder(set->disk_list[i])) {
            placeholder(st, i);
            continue;
        }
        if (open_member(st, i)) continue;
        if (!st->param->report) return -1;
        st->failed = true;
        report_row(st, 0, 0, "", pl_err_msg(set->errp));
    }
    if (st->param->report) {
        os_free(st->param->report_text);
        st->param->report_text = os_strdup(st->report.c_str());
    }
    return st->failed ? -1 : 0;
}

int max_missing(int level, int n) {
    switch (level) {
    case 1: return n - 1;
    case 4:
    case 5:
    case 6: return 1;
    case 10: return n / 2;
    default: return 0;
    }
}

// The member slot of a member index, -1 when none is open.
int slot_of(const raid_ctx* set, int idx) {
    if (idx < 0 || idx >= RAID_MAX_DISKS) return -1;
    const int slot = set->map[idx];
    return slot >= 0 && slot < RAID_MAX_DISKS && set->disk[slot].handle ? slot : -1;
}

// A refusal for members missing, naming those left out at open and why.
int refuse_missing(raid_ctx* set, const std::string& text) {
    const char* out = raid_state_left_out_text(set);
    PL_ERR_SET(set->errp, VERR_GENERAL, "%s%s%s%s", text.c_str(), *out ? " (" : "", out, *out ? ")" : "");
    return -1;
}

int check_missing(raid_ctx* set) {
    int missing = 0;
    for (int i = 0; i < set->n; ++i) {
        if (slot_of(set, i) >= 0) continue;
        set->fail[i] = -1;
        ++missing;
    }
    const int limit = max_missing(set->level, set->n);
    log_debug("raid[%d] missing disks=%d, max_missing=%d\n", set->level, missing, limit);
    char text[128];
    if (missing > limit) {
        snprintf(text, sizeof text, "missing disks=%d exceeds limit=%d for raid%d", missing, limit, set->level);
        return refuse_missing(set, text);
    }
    if (set->level != 10) return 0;
    for (int k = 0; 2 * k + 1 < set->n; ++k) {
        if (set->fail[2 * k] && set->fail[2 * k + 1]) {
            snprintf(text, sizeof text, "raid10 degraded invalid, mirror pair %d lost %d disks", k, 2);
            return refuse_missing(set, text);
        }
    }
    return 0;
}

int check_sector_sizes(raid_ctx* set) {
    if (set->level == RAID_LEVEL_JBOD) return 0;
    int base_idx = -1, base = 0;
    for (int i = 0; i < set->n; ++i) {
        const int slot = slot_of(set, i);
        if (slot < 0) continue;
        const int ss = set->disk[slot].sector_size;
        if (base_idx < 0) {
            base_idx = i;
            base = ss;
        } else if (ss != base) {
            PL_ERR_SET(set->errp, VERR_GENERAL, "[%s] idx=%d sector_size mismatch: %d != %d", raid_shown_path(set->disk_list[slot]).text, i,
                       base, ss);
            return -1;
        }
    }
    log_debug("raid[%d] sector_size=%d baseline_idx=%d\n", set->level, base, base_idx);
    return 0;
}

// The geometry, judged once for every later path (libraid/raid_map.h).
int check_geometry(raid_ctx* set) {
    return raid_geom_check({set->level, set->layout, set->n, set->chunk, nullptr}, set->errp);
}

// m: the per-member size the mapping uses.
uint64_t member_size(const raid_ctx* set) {
    uint64_t m = UINT64_MAX;
    if (set->type == RAID_TYPE_MDADM && set->level != 0) {
        m = set->mdadm_sb_size;
    } else {
        for (int i = 0; i < set->n; ++i) {
            const int slot = slot_of(set, i);
            if (slot >= 0 && set->disk[slot].blocks < m) m = set->disk[slot].blocks;
        }
        if (m == UINT64_MAX) m = 0;
    }
    return raid_geom_chunked({set->level, set->layout, set->n, set->chunk, nullptr}) ? m - m % set->chunk : m;
}

// Every member holds its data area: data offset plus the blocks the mapping
// reaches (m, or a JBOD member's own range) lie on the member.
int check_data_areas(raid_ctx* set, uint64_t m) {
    for (int i = 0; i < set->n; ++i) {
        const int slot = slot_of(set, i);
        if (slot < 0) continue;
        const raid_member& d = set->disk[slot];
        const uint64_t used = set->level == RAID_LEVEL_JBOD ? d.blocks : m;
        if (used > d.blocks || d.data_offset > d.dev_blocks || used > d.dev_blocks - d.data_offset) {
            PL_ERR_SET(set->errp, VERR_GENERAL, "[%s] idx=%d data area off=%" PRIu64 " size=%" PRIu64
                       " exceeds disk blocks=%" PRIu64, raid_shown_path(set->disk_list[slot]).text, i, d.data_offset, used, d.dev_blocks);
            return -1;
        }
    }
    return 0;
}

// An mdadm set whose superblock fields leave no data on its members (a
// chunk larger than what a member holds, a size of 0) would open as an
// empty disk: refused, naming the field.
int check_md_fields(raid_ctx* set, uint64_t m) {
    if (set->type != RAID_TYPE_MDADM || m) return 0;
    uint64_t data = UINT64_MAX;
    for (int i = 0; i < set->n; ++i) {
        const int slot = slot_of(set, i);
        if (slot >= 0) data = std::min(data, set->disk[slot].blocks);
    }
    const bool sized = set->level != 0 && set->level != RAID_LEVEL_JBOD;
    const uint64_t size = sized ? set->mdadm_sb_size : data == UINT64_MAX ? 0 : data;
    if (size == 0)
        PL_ERR_SET(set->errp, VERR_GENERAL, "invalid mdadm superblock: %s=0 leaves no data on the members",
                   sized ? "size" : "data_size");
    else
        PL_ERR_SET(set->errp, VERR_GENERAL,
                   "invalid mdadm superblock: chunksize=%u blocks exceeds the members' %s of %" PRIu64 " blocks",
                   set->chunk, sized ? "size" : "data_size", size);
    return -1;
}

int compute_size(raid_ctx* set) {
    const uint64_t m = member_size(set);
    if (check_md_fields(set, m) != 0) return -1;
    const auto n = static_cast<uint64_t>(set->n);
    uint64_t total = 0;
    switch (set->level) {
    case 0: total = m * n; break;
    case 1: total = m; break;
    case 4:
    case 5: total = m * (n - 1); break;
    case 6: total = m * (n - 2); break;
    case 10: total = m * (n / 2); break;
    case RAID_LEVEL_JBOD:
        for (int i = 0; i < set->n; ++i) total += set->disk[set->map[i]].blocks;
        break;
    default: PL_ERR_SET(set->errp, VERR_GENERAL, "unknown raid level=%d", set->level); return -1;
    }
    if (check_data_areas(set, m) != 0) return -1;
    if (total > UINT64_MAX / RAID_BLOCK) {
        PL_ERR_SET(set->errp, VERR_GENERAL, "raid_blocks=%" PRIu64 " too large", total);
        return -1;
    }
    set->member_blocks = m;
    set->raid_blocks = total;
    log_debug("raid[%d] min_blocks=%" PRIu64 " raid_blocks=%" PRIu64 " sector=%d\n", set->level, m, total,
              set->sector_size);
    log_debug("done level=%d raid_blocks=%" PRIu64 " sector=%d\n", set->level, total, set->sector_size);
    return 0;
}

int open_and_check(open_state* st) {
    raid_ctx* set = st->set;
    if (set->n <= 0) {
        PL_ERR_SET(set->errp, VERR_GENERAL, "at least one disk is required");
        return -1;
    }
    if (set->n > RAID_MAX_DISKS) {
        PL_ERR_SET(set->errp, VERR_GENERAL, "max number of disks %d", RAID_MAX_DISKS);
        return -1;
    }
    set->sector_size = RAID_BLOCK;
    for (int i = 0; i < RAID_MAX_DISKS; ++i) set->map[i] = -1;
    if (open_members(st) != 0) return -1;
    {
        // What the members say of the set, read while no set of this
        // process marks them.
        const raid_members_lock marks(set);
        if (set->type == RAID_TYPE_MDADM) {
            log_debug("mdadm_init begin\n");
            if (mdadm_init(set) != 0) return -1;
        }
        if (raid_state_load(set) != 0) return -1;
    }
    if (check_geometry(set) != 0 || check_missing(set) != 0 || check_sector_sizes(set) != 0) return -1;
    return compute_size(set);
}

int count_list(char** list) {
    int n = 0;
    while (list[n] && n <= RAID_MAX_DISKS) ++n;
    return n;
}

char** copy_list(char** list, int n) {
    auto** out = static_cast<char**>(os_calloc(static_cast<size_t>(n) + 1, sizeof(char*)));
    if (!out) return nullptr;
    for (int i = 0; i < n; ++i) {
        if (!(out[i] = os_strdup(list[i]))) {
            raid_free_disk_list(out);
            return nullptr;
        }
    }
    return out;
}

void free_set(raid_ctx* set) {
    raid_state_free(set);
    close_members(set);
    raid_free_disk_list(set->disk_list);
    os_free(set->work_dir);
    for (raid_buf& b : set->work) os_free(b.p);
    os_free(set->bounce.p);
    os_free(set->batch.p);
    os_free(set->io);
    os_free(set);
}

// Reopens the member of a slot with the checks of the open: its information
// and sector size, and a size and sector size the set's mapping can use. A
// raw member takes its new size (a JBOD member keeps its range); an mdadm
// member keeps the data area of its superblock.
int reopen_member(raid_ctx* set, int slot) {
    char path[4096];
    void* h = nullptr;
    os_file_info_t info;
    if (!entry_path(set, slot, path, sizeof path) || !open_path(set, slot, path, &h) || !member_info(set, slot, h, &info))
        return -1;
    // A set inside this one is taken with what it reaches at the set's
    // open only.
    if (set->ops.get_set && set->ops.get_set(h)) {
        PL_ERR_SET(set->errp, VERR_NOT_SUPPORTED, "[%s] idx=%d is a set inside this one: it is not reopened",
                   raid_shown_path(set->disk_list[slot]).text, slot);
        set->ops.close(h);
        return -1;
    }
    raid_member& m = set->disk[slot];
    const raid_member old = m;
    const int old_map = set->map[slot];
    m.handle = h;
    m.sector_size = static_cast<int32_t>(info.sector_size);
    m.dev_blocks = info.size / RAID_BLOCK;
    if (set->type == RAID_TYPE_RAW) {
        if (set->level != RAID_LEVEL_JBOD) m.blocks = m.dev_blocks;
        set->map[slot] = slot;
    }
    if (check_sector_sizes(set) == 0 && check_data_areas(set, set->member_blocks) == 0) return 0;
    set->ops.close(h);
    m = old;
    set->map[slot] = old_map;
    return -1;
}

// The set's state made and its members opened and checked. Memory that
// runs out on the way fails the open (-8) as any other failure does, so
// that what it took (members, their claims between daemons) goes with the
// set: no exception leaves raid_open.
bool members_opened(open_state* st) {
    try {
        return raid_state_new(st->set, st->param) == 0 && open_and_check(st) == 0;
    } catch (const std::bad_alloc&) {
        PL_ERR_SET(st->set->errp, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return false;
    }
}

const char* meta_text(int meta) {
    switch (meta) {
    case 90: return "0.90";
    case 10: return "1.0";
    case 11: return "1.1";
    case 12: return "1.2";
    default: return "X";
    }
}

}  // namespace

const raid_disk_ops g_raid_os_file_ops = {.open = os_open, .close = os_close, .copy_error = os_copy_error,
                                          .get_info = os_info, .pwrite = os_pwrite, .pread = os_pread,
                                          .sync = os_sync, .get_id = os_get_id};

// ---- options ---------------------------------------------------------------------------

const raid_option* raid_find_option(const char* name) {
    if (!name) return nullptr;
    for (const raid_option& o : g_raid_options)
        if (strcasecmp(o.name, name) == 0) return &o;
    return nullptr;
}

int raid_init_option(const char* name, raid_param* param) {
    param->level = -1;
    param->layout = 2;
    const raid_option* o = raid_find_option(name);
    if (!o) {
        PL_ERR_SET(param->errp, VERR_GENERAL, "invalid raid option: [%s]", name ? name : "");
        return -1;
    }
    param->level = o->level;
    param->layout = o->layout;
    param->desc = o->desc;
    return 0;
}

const char* raid_option_names() {
    static char buf[256];
    snprintf(buf, sizeof buf, "%s", join_options(&raid_option::name, false).c_str());
    return buf;
}

const char* raid_option_descs() {
    static char buf[512];
    snprintf(buf, sizeof buf, "%s", join_options(&raid_option::desc, true).c_str());
    return buf;
}

const char* raid_chunk_choices() { return "512|1K|2K|4K|8K|16K|32K|64K|128K|256K|512K|1M|2M|4M"; }

const char* raid_metadata_choices() { return "1.2"; }

const char* raid_canonical_name(const char* text) {
    if (!text) return text;
    for (const raid_option& o : g_raid_options)
        if (strcasecmp(o.name, text) == 0 || strcasecmp(o.desc, text) == 0) return o.name;
    return text;
}

const char* raid_level_name(int level, int layout, char* out, size_t size) {
    for (const raid_option& o : g_raid_options)
        if (o.level == level && o.layout == layout) return snprintf(out, size, "%s", o.name), out;
    for (const raid_option& o : g_raid_options)
        if (o.level == level) return snprintf(out, size, "%s", o.name), out;
    snprintf(out, size, "raidX");
    return out;
}

// ---- sets ------------------------------------------------------------------------------

namespace {
// The open of a set once its record is made.
raid_ctx* open_set(raid_ctx* set, raid_param* param);
}  // namespace

raid_ctx* raid_open(raid_param* param) {
    auto* set = static_cast<raid_ctx*>(os_malloc0(sizeof(raid_ctx)));
    if (!set) {
        PL_ERR_SET(param->errp, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return nullptr;
    }
    // Memory that runs out anywhere in the open frees the set with what it
    // opened (its members closed) and answers -8.
    try {
        return open_set(set, param);
    } catch (const std::bad_alloc&) {
        PL_ERR_SET(set->errp ? set->errp : param->errp, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        if (set->errp == &set->own_err) pl_err_copy(param->errp, &set->own_err);
        free_set(set);
        return nullptr;
    }
}

namespace {

raid_ctx* open_set(raid_ctx* set, raid_param* param) {
    set->type = param->type;
    set->flags = param->flags & ~TRUNC;
    set->errp = param->errp ? param->errp : &set->own_err;
    set->check = param->check;
    if (set->type == RAID_TYPE_RAW) {
        set->level = param->level;
        set->layout = param->layout;
        const uint64_t chunk = param->chunk_size / RAID_BLOCK;
        set->chunk = param->chunk_size < RAID_BLOCK ? 64 : chunk > UINT32_MAX ? 0 : static_cast<uint32_t>(chunk);
    }
    if (!param->disk_list || !param->disk_list[0]) {
        PL_ERR_SET(set->errp, VERR_GENERAL, "no disk list");
        os_free(set);
        return nullptr;
    }
    set->n = set->nlist = count_list(param->disk_list);
    if (set->n > RAID_MAX_DISKS) {
        PL_ERR_SET(set->errp, VERR_GENERAL, "max number of disks %d", RAID_MAX_DISKS);
        os_free(set);
        return nullptr;
    }
    log_debug("type=%d level=%d layout=%d chunk=%u disks=%d flag=0x%x work_dir=[%s]\n", set->type, set->level,
              set->layout, set->chunk, set->n, set->flags, param->work_dir);
    if (!param->ops.open) param->ops = g_raid_os_file_ops;
    set->ops = param->ops;
    if (!param->work_dir[0] && !os_getcwd(param->work_dir, sizeof param->work_dir)) param->work_dir[0] = '\0';
    set->work_dir = os_strdup(param->work_dir);
    set->disk_list = copy_list(param->disk_list, set->nlist);
    if (!set->work_dir || !set->disk_list) {
        PL_ERR_SET(set->errp, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        free_set(set);
        return nullptr;
    }
    open_state st{set, param, {}};
    if (!members_opened(&st)) {
        log_debug("failed type=%d level=%d err=[%s]\n", set->type, set->level, pl_err_msg(set->errp));
        free_set(set);
        return nullptr;
    }
    const uint64_t bytes = set->raid_blocks * RAID_BLOCK;
    log_debug("type=%d level=%d sector=%d disks=%d blocks=%" PRIu64 " size=%" PRIu64 " (%s)\n", set->type, set->level,
              set->sector_size, set->n, set->raid_blocks, bytes, str_human_size(bytes, 0));
    raid_info info;
    raid_get_info(set, &info);
    log_debug("type2=[%s] level2=[%s] chunk2=[%s]\n", info.type, info.level,
              str_human_size(uint64_t{set->chunk} * RAID_BLOCK, 0));
    // Dumped before the set's own threads start: from then on a repair may
    // fail members beside the caller.
    raid_debug_dump_ctx(set, "raid_open_ok");
    if (raid_state_start(set) != 0) {
        log_debug("failed type=%d level=%d err=[%s]\n", set->type, set->level, pl_err_msg(set->errp));
        free_set(set);
        return nullptr;
    }
    return set;
}

}  // namespace

int raid_close(raid_ctx* set) {
    if (!set) return 0;
    log_debug("type=%d level=%d disks=%d raid_blocks=%" PRIu64 "\n", set->type, set->level, set->n,
              set->raid_blocks);
    // A member whose close fails may not have kept what it took (an image
    // that writes its tables at the close): the set's close says so, as it
    // says when its clean mark could not be written.
    int r = raid_state_stop(set);
    for (int i = 0; i < set->nlist && i < RAID_MAX_DISKS; ++i) {
        void* h = set->disk[i].handle;
        set->disk[i].handle = nullptr;
        if (!h || set->ops.close(h) >= 0 || r != 0) continue;
        PL_ERR_SET(set->errp, VERR_GENERAL, "idx=%d path=[%s] close failed", i, raid_shown_path(set->disk_list[i]).text);
        log_error("%s\n", pl_err_msg(set->errp));
        r = -1;
    }
    free_set(set);
    return r;
}

int raid_get_info(raid_ctx* set, raid_info* info) {
    *info = {};
    if (set->type == RAID_TYPE_RAW)
        snprintf(info->type, sizeof info->type, "raw");
    else
        snprintf(info->type, sizeof info->type, "mdadm_%s", meta_text(set->meta));
    raid_level_name(set->level, set->layout, info->level, sizeof info->level);
    info->chunk = set->chunk;
    info->ndisks = set->n;
    info->size = set->raid_blocks * RAID_BLOCK;
    return 0;
}

pl_err_t* raid_get_error(raid_ctx* set) { return set->errp; }

int disk_array_fail_disk(raid_ctx* set, int slot) {
    if (slot < 0 || slot >= set->nlist || slot >= RAID_MAX_DISKS || !set->disk[slot].handle) {
        PL_ERR_SET(set->errp, VERR_GENERAL, "idx=%d invalid disk", slot);
        return -1;
    }
    raid_state_close_member(set, slot);
    if (set->type == RAID_TYPE_RAW) {
        set->fail[slot] = -1;
    } else {
        for (int role = 0; role < RAID_MAX_DISKS; ++role)
            if (set->map[role] == slot) set->fail[role] = -1;
    }
    log_debug("idx=%d path=[%s]\n", slot, raid_shown_path(set->disk_list[slot]).text);
    raid_state_member_failed(set, slot);
    raid_debug_dump_ctx(set, "fail_disk");
    return 0;
}

int disk_array_recover_disk(raid_ctx* set, int slot) {
    if (slot < 0 || slot >= set->nlist || slot >= RAID_MAX_DISKS) {
        PL_ERR_SET(set->errp, VERR_GENERAL, "idx=%d invalid disk", slot);
        return -1;
    }
    if (!set->disk[slot].handle && reopen_member(set, slot) != 0) return -1;
    if (set->type == RAID_TYPE_RAW) {
        set->fail[slot] = 0;
        set->map[slot] = slot;
    } else {
        for (int role = 0; role < RAID_MAX_DISKS; ++role)
            if (set->map[role] == slot) set->fail[role] = 0;
    }
    log_debug("idx=%d path=[%s]\n", slot, raid_shown_path(set->disk_list[slot]).text);
    raid_debug_dump_ctx(set, "recover_disk");
    return 0;
}

void raid_debug_dump_ctx(const raid_ctx* set, const char* label) {
    int missing = 0;
    for (int i = 0; i < set->n && i < RAID_MAX_DISKS; ++i) missing += set->fail[i] ? 1 : 0;
    log_debug("raid dump[%s] type=%d level=%d layout=%d chunk=%u ndisks=%d raid_blocks=%" PRIu64
              " sector=%d missing=%d mdadm_sb=%" PRIu64 " meta=%d\n",
              label, set->type, set->level, set->layout, set->chunk, set->n, set->raid_blocks, set->sector_size,
              missing, set->mdadm_sb_size, set->meta);
    for (int i = 0; i < set->nlist && i < RAID_MAX_DISKS; ++i) {
        const raid_member& m = set->disk[i];
        log_debug("raid dump[%s] idx=%d path=[%s] map=%d _fail=%d sector=%d blocks=%" PRIu64 " off=%" PRIu64
                  " disk=%p\n",
                  label, i, raid_shown_path(set->disk_list[i]).text, set->map[i], set->fail[i], m.sector_size, m.blocks, m.data_offset,
                  m.handle);
    }
}

void raid_print_stats(const raid_ctx* set) {
    for (int i = 0; i < set->nlist && i < RAID_MAX_DISKS; ++i)
        if (set->disk[i].handle) printf("STATS FOR DISK %d\n", i);
}

void raid_free_disk_list(char** list) {
    if (!list) return;
    for (char** p = list; *p; ++p) os_free(*p);
    os_free(list);
}
