// Writing new md version-1.2 superblocks onto a list of members.
#define LOG_TAG "raid"
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "libblock/block.h"
#include "liblog/liblog.h"
#include "libpal/basic/os_time.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/verr.h"
#include "libpal/hash/digest_endian.h"
#include "libpal/memory/random.h"
#include "libpal/os/posix/os_system.h"
#include "libpal/string/str_path.h"
#include "libraid/mdadm.h"
#include "libraid/raid.h"
#include "libraid/raid_map.h"

namespace {

using digest_endian::store_le;

// The superblock (blocks 8 to 15) and the log (blocks 24 to 31) both end well before the data at
// block 2048, so this bound is about the data area: a member of 2056 blocks is refused, one of
// 2057 leaves 9 blocks of data.
constexpr uint64_t kMinBlocks = MD_CREATE_DATA_OFFSET + 9;  // 2057
constexpr size_t kRoles = RAID_MAX_DISKS;                   // max_dev written

// One entry of the disk list. The handle stays null until the member is open; once set it belongs
// to the run and mdadm_create closes it.
struct member {
    void* h = nullptr;
    uint64_t bytes = 0;
    int sector = 0;
    std::string model;
    std::string status;
};

// What the steps of one creation share. The steps fill it in order: the member count, then level,
// layout and chunk, then the opened members, then the data size that every superblock carries.
// errp is never null here, as mdadm_create supplies a record when the caller has none.
struct create_run {
    raid_param* p = nullptr;
    pl_err_t* errp = nullptr;
    int n = 0;
    int md_level = 0;
    int layout = 0;
    uint32_t chunk = 0;
    std::vector<member> m;
    uint64_t data_size = 0;
};

// Returns -1 so that a check can record its message and leave in one statement; the attribute has
// the compiler check the arguments against the format.
int fail(create_run* r, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int fail(create_run* r, const char* fmt, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    PL_ERR_SET(r->errp, VERR_GENERAL, "%s", text);
    return -1;
}

// Turns the requested level, layout and chunk into the values stored on disk. The library's JBOD
// level becomes -1, md's number for a linear set, and is turned back for the geometry check at the
// end.
int check_level(create_run* r) {
    raid_param* p = r->p;
    const int level = p->level == RAID_LEVEL_JBOD ? -1 : p->level;
    switch (level) {
    case -1:
    case 0:
    case 1:
    case 4:
    case 5:
    case 6:
    case 10: break;
    default: return fail(r, "mdadm_create unsupported level=%d", p->level);
    }
    if (level == 10 && r->n % 2) return fail(r, "RAID10 requires even disks");
    if ((level == 4 || level == 5) && r->n < 3) return fail(r, "RAID%d requires at least 3 disks", level);
    if (level == 6 && r->n < 4) return fail(r, "RAID6 requires at least 4 disks");
    r->md_level = level;
    // Only levels 5 and 6 take the caller's layout; the others ignore it, so a leftover value
    // there does no harm.
    r->layout = level == 5 || level == 6 ? p->layout : level == 10 ? RAID10_LAYOUT_NEAR2 : 0;
    const uint64_t chunk = p->chunk_size / RAID_BLOCK;
    if (chunk > UINT32_MAX) return fail(r, "invalid chunk size %" PRIu64, p->chunk_size);
    // The chunk is rounded down to whole blocks: 65536 bytes give 128, while anything under one
    // block, 0 included, gives the default of 64 blocks (32 KiB).
    r->chunk = chunk ? static_cast<uint32_t>(chunk) : 64;
    // Superblocks only of a set that opens: its layout and chunk judged as at open.
    return raid_geom_check({level == -1 ? RAID_LEVEL_JBOD : level, r->layout, r->n, r->chunk, nullptr}, r->errp);
}

// Opens member i and reads its size, sector size and model. 0 or -1.
int open_member(create_run* r, int i) {
    raid_param* p = r->p;
    const char* entry = p->disk_list[i];
    char path[4096];
    if (path_is_relative(entry)) {
        path_join(path, sizeof path, p->work_dir, entry);
    } else {
        snprintf(path, sizeof path, "%s", entry);
    }
    if (!path[0]) return fail(r, "[%s] path too long", raid_shown_path(entry).text);
    member& m = r->m[static_cast<size_t>(i)];
    m.h = p->ops.open(path, p->flags, nullptr, r->errp, p->check);
    if (!m.h) {
        log_debug("open [%s] error: %s\n", raid_shown_path(path).text, pl_err_msg(r->errp));
        return -1;
    }
    os_file_info_t info = {};
    if (p->ops.get_info(m.h, &info) != 0) {
        p->ops.close(m.h);
        // Cleared because mdadm_create closes each handle still set at the end; left in place,
        // this one would be closed twice.
        m.h = nullptr;
        return fail(r, "[%s] get_finfo failed", raid_shown_path(entry).text);
    }
    info.model[sizeof info.model - 1] = '\0';
    m.bytes = info.size;
    m.sector = static_cast<int>(info.sector_size);
    m.model = info.model;
    return 0;
}

// Without a report the first failure ends the run. With one, the remaining members are still tried
// so that each gets its status, and the failure is returned after the last.
int open_members(create_run* r) {
    bool any_failed = false;
    for (int i = 0; i < r->n; ++i) {
        if (open_member(r, i) == 0) {
            r->m[static_cast<size_t>(i)].status = "OK!";
            continue;
        }
        if (!r->p->report) return -1;
        // The text is copied now, since the next member that fails records its error in the same
        // place.
        r->m[static_cast<size_t>(i)].status = pl_err_msg(r->errp);
        any_failed = true;
    }
    return any_failed ? -1 : 0;
}

// Checks the open members against each other and derives the data size from the smallest: members
// of 10000 and 12000 blocks give 10000 - 2048 = 7952 for both.
int check_members(create_run* r) {
    uint64_t data = UINT64_MAX;
    int prev = 0;
    for (int i = 0; i < r->n; ++i) {
        const member& m = r->m[static_cast<size_t>(i)];
        // Reached only when a report is wanted, as a failed open has otherwise ended the run
        // already.
        if (!m.h) continue;
        if (m.bytes == 0 || m.bytes > INT64_MAX) return fail(r, "invalid disk size idx=%d size=%lld", i,
                                                               static_cast<long long>(m.bytes));
        if (m.sector <= 0 || m.sector % 512) return fail(r, "invalid sector size idx=%d ssize=%d", i, m.sector);
        if (prev && m.sector != prev) return fail(r, "sector size mismatch idx=%d ssize=%d != %d", i, m.sector, prev);
        prev = m.sector;
        // The 4096-byte writes and the 1 MiB data start must fall on whole sectors: 512, 1024,
        // 2048 and 4096 pass, while 1536 gets through the test above and is refused here.
        if (4096 % m.sector || (1 << 20) % m.sector)
            return fail(r, "unaligned metadata layout idx=%d ssize=%d", i, m.sector);
        const uint64_t blocks = m.bytes / RAID_BLOCK;
        if (blocks < kMinBlocks) return fail(r, "disk too small for metadata1.2 idx=%d", i);
        if (blocks - MD_CREATE_DATA_OFFSET < data) data = blocks - MD_CREATE_DATA_OFFSET;
    }
    r->data_size = data == UINT64_MAX ? 0 : data;
    return 0;
}

// Writes one tab-separated row per member: bytes, sector size, model, status. A member that did
// not open shows zeros and its error. The previous report text is freed first.
void build_report(create_run* r) {
    std::string text;
    for (const member& m : r->m) {
        char row[4096 + 256];
        snprintf(row, sizeof row, "%lld\t%d\t%s\t%s\n", static_cast<long long>(m.bytes), m.sector, m.model.c_str(),
                 m.status.c_str());
        text += row;
    }
    os_free(r->p->report_text);
    r->p->report_text = os_strdup(text.c_str());
}

// Identity common to all members, made once per set: readers group members by the uuid, so it must
// be the same on each.
struct set_ids {
    uint8_t uuid[16];
    char name[32];
    uint64_t ctime;
};

// Fills sb with member i's superblock. Clearing it first matters, as the caller's buffer still
// holds the log's 0xff bytes and the fields not set below, such as the feature map, must read 0.
void build_sb(const create_run* r, const set_ids& ids, int i, uint8_t* sb) {
    memset(sb, 0, MD_SB_BYTES);
    store_le<uint32_t>(sb + MD_SB1_MAGIC, MD_SB_MAGIC);
    store_le<uint32_t>(sb + MD_SB1_MAJOR, 1);
    memcpy(sb + MD_SB1_SET_UUID, ids.uuid, 16);
    memcpy(sb + MD_SB1_SET_NAME, ids.name, 32);
    store_le<uint64_t>(sb + MD_SB1_CTIME, ids.ctime);
    store_le<uint32_t>(sb + MD_SB1_LEVEL, static_cast<uint32_t>(r->md_level));
    store_le<uint32_t>(sb + MD_SB1_LAYOUT, static_cast<uint32_t>(r->layout));
    store_le<uint64_t>(sb + MD_SB1_SIZE, r->data_size);
    store_le<uint32_t>(sb + MD_SB1_CHUNK, r->chunk);
    store_le<uint32_t>(sb + MD_SB1_RAID_DISKS, static_cast<uint32_t>(r->n));
    store_le<uint64_t>(sb + MD_SB1_DATA_OFFSET, MD_CREATE_DATA_OFFSET);
    store_le<uint64_t>(sb + MD_SB1_DATA_SIZE, r->data_size);
    store_le<uint64_t>(sb + MD_SB1_SUPER_OFFSET, MD_CREATE_SB_OFFSET);
    store_le<uint32_t>(sb + MD_SB1_DEV_NUMBER, static_cast<uint32_t>(i));
    memory_random_seed(sb + MD_SB1_DEVICE_UUID, 16);
    store_le<uint16_t>(sb + MD_SB1_BBLOG_SIZE, MD_CREATE_BBLOG_SIZE);
    store_le<uint32_t>(sb + MD_SB1_BBLOG_OFFSET, MD_CREATE_BBLOG_OFFSET);
    store_le<uint64_t>(sb + MD_SB1_UTIME, ids.ctime);
    store_le<uint64_t>(sb + MD_SB1_EVENTS, 1);
    store_le<uint64_t>(sb + MD_SB1_RESYNC_OFFSET, MD_RESYNC_NONE);
    // Set before the checksum is taken, because the length summed depends on it.
    store_le<uint32_t>(sb + MD_SB1_MAX_DEV_AT, kRoles);
    // The table is indexed by device number, which equals the role here: three disks give 0, 1, 2
    // and then spare for the rest.
    for (size_t j = 0; j < kRoles; ++j)
        store_le<uint16_t>(sb + MD_SB1_DEV_ROLES + 2 * j, j < static_cast<size_t>(r->n) ? static_cast<uint16_t>(j) : MD_ROLE_SPARE);
    // Must stay last: a field changed after this no longer matches the sum.
    store_le<uint32_t>(sb + MD_SB1_CSUM, mdadm_sb1_csum(sb, MD_SB_BYTES));
}

// Writes one 4096-byte buffer in full or fails. A negative result takes the handle's own error; a
// short write has none, so one is made from the counts.
int write_at(create_run* r, void* h, const uint8_t* buf, uint64_t off) {
    const int64_t ret = r->p->ops.pwrite(h, buf, MD_SB_BYTES, off);
    if (ret == static_cast<int64_t>(MD_SB_BYTES)) return 0;
    if (ret < 0) r->p->ops.copy_error(h, r->errp);
    else PL_ERR_SET(r->errp, VERR_GENERAL, "partial write: expected %d bytes, got %d bytes",
                    static_cast<int>(MD_SB_BYTES), static_cast<int>(ret));
    log_error("ret=%d err=%s\n", static_cast<int>(ret), pl_err_msg(r->errp));
    return -1;
}

// The bad-block log (all entries unused) and the superblock of member i.
int write_member(create_run* r, const set_ids& ids, int i) {
    void* h = r->m[static_cast<size_t>(i)].h;
    std::vector<uint8_t> buf(MD_SB_BYTES, 0xff);
    const uint64_t sb_off = MD_CREATE_SB_OFFSET * RAID_BLOCK;
    // The log lands at byte 4096 + 16 * 512 = 12288, matching the offset stored in the superblock.
    // It goes first, so a failed log write leaves the member without a new superblock.
    if (write_at(r, h, buf.data(), sb_off + uint64_t{MD_CREATE_BBLOG_OFFSET} * RAID_BLOCK) != 0) return -1;
    build_sb(r, ids, i, buf.data());
    if (write_at(r, h, buf.data(), sb_off) != 0) return -1;
    if (r->p->ops.sync(h) != 0) {
        r->p->ops.copy_error(h, r->errp);
        return -1;
    }
    return 0;
}

// Writes the members in list order and stops at the first failure; those already written keep
// their new superblocks.
int write_all(create_run* r) {
    set_ids ids = {};
    if (guid_get_buf(ids.uuid, sizeof ids.uuid) != 0) {
        PL_ERR_SET(r->errp, VERR_GENERAL, "no random set uuid");
        return -1;
    }
    // The name takes 13 characters; the zeroed rest of the field goes to disk with it.
    snprintf(ids.name, sizeof ids.name, "raid:%08x", pl_rand_u32());
    ids.ctime = static_cast<uint64_t>(os_time_sec());
    for (int i = 0; i < r->n; ++i)
        if (write_member(r, ids, i) != 0) return -1;
    log_debug("mdadm_create level=%d layout=%d chunk=%u disks=%d data_size=%" PRIu64 " name=%s\n", r->md_level,
              r->layout, r->chunk, r->n, r->data_size, ids.name);
    return 0;
}

int run_create(create_run* r) {
    raid_param* p = r->p;
    while (p->disk_list[r->n] && r->n <= RAID_MAX_DISKS) ++r->n;
    if (r->n <= 0) return fail(r, "Disk count cannot be empty");
    // The count stops one past the limit, so an overlong list is refused here without being read
    // to its end.
    if (r->n > RAID_MAX_DISKS) return fail(r, "Supports up to %d disks", RAID_MAX_DISKS);
    if (check_level(r) != 0) return -1;
    r->m.resize(static_cast<size_t>(r->n));
    const int opened = open_members(r);
    if (opened != 0 && !p->report) return -1;
    const int checked = check_members(r);
    // Built even when opening or checking failed, so the caller sees each member's state. Asking
    // for a report does not prevent the writing: it goes ahead if all checks pass.
    if (p->report) build_report(r);
    if (opened != 0 || checked != 0) return -1;
    if (r->data_size == 0) return fail(r, "invalid mdadm data size");
    return write_all(r);
}

}  // namespace

// Fills defaults into the caller's param (file operations, work directory, flags), where they
// remain after the call, then runs the creation and closes the members whatever the result.
int mdadm_create(raid_param* param) {
    if (!param) return -1;
    if (!param->disk_list) {
        PL_ERR_SET(param->errp, VERR_GENERAL, "invalid mdadm_create param");
        return -1;
    }
    if (!param->ops.open) param->ops = g_raid_os_file_ops;
    if (!param->work_dir[0] && !os_getcwd(param->work_dir, sizeof param->work_dir)) param->work_dir[0] = '\0';
    if (!param->flags) param->flags = RW | BDEV;
    pl_err_t own = {};
    create_run r;
    r.p = param;
    r.errp = param->errp ? param->errp : &own;
    const int res = run_create(&r);
    // The list is empty if the run failed before opening, and holds null handles for members that
    // did not open.
    for (const member& m : r.m)
        if (m.h) param->ops.close(m.h);
    return res;
}
