// Reads and writes of an open set: requests cut into extents, member
// transfers with their sector alignment, degraded reads, parity writes by
// stripe, and the byte-offset device operations.
#define LOG_TAG "raid"
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <new>
#include <thread>

#include "liblog/liblog.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/verr.h"
#include "libpal/utils/str_size.h"
#include "libraid/raid.h"
#include "libraid/raid_io.h"
#include "libraid/raid_map.h"
#include "libraid/raid_pool.h"
#include "libraid/raid_pq.h"
#include "libraid/raid_state.h"

namespace {

// Largest request of one raid_read / raid_write (its bytes fit an int).
constexpr uint32_t kMaxCount = (INT32_MAX / RAID_BLOCK) & ~7u;
// The byte operations go in pieces of 16 MiB, which bounds the extent list
// (RAID 10 of this system's own layout has one extent per block).
constexpr uint32_t kPieceCount = 32768;

uint8_t* grow(raid_ctx* set, raid_buf* b, size_t size) {
    if (b->size >= size) return b->p;
    size_t want = b->size ? b->size : 4096;
    while (want < size) want *= 2;
    auto* p = static_cast<uint8_t*>(os_realloc(b->p, want));
    if (!p) {
        PL_ERR_SET(set->errp, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return nullptr;
    }
    b->p = p;
    b->size = want;
    return p;
}

// A request's work buffers are the request's: at its end the set keeps of
// each at most this much (a stream of small requests reuses them), and the
// parity sums of a band written in part (raid_part) only when they take no
// more than kKeepSums: an open set that is not being read or written holds
// no large buffer, whatever its chunk.
constexpr size_t kKeepScratch = size_t{64} << 10;
constexpr size_t kKeepSums = (size_t{1} << 20) + 64;
// The extent list of a request of 2 MiB on RAID 10 (an extent a block).
constexpr size_t kKeepExtents = size_t{256} << 10;

void drop_buf(raid_buf* b) {
    os_free(b->p);
    *b = {};
}

void trim_buf(raid_buf* b, size_t keep) {
    if (b->size > keep) drop_buf(b);
}

raid_geom geom_of(const raid_ctx* set, uint64_t* sizes) {
    if (set->level == RAID_LEVEL_JBOD)
        for (int i = 0; i < set->n; ++i) sizes[i] = set->disk[set->map[i]].blocks;
    return {set->level, set->layout, set->n, set->chunk, sizes};
}

bool push_extent(raid_ctx* set, const raid_io& io) {
    if (set->io_count == set->io_alloc) {
        const size_t want = set->io_alloc ? set->io_alloc * 2 : 16;
        auto* p = static_cast<raid_io*>(os_realloc(set->io, want * sizeof(raid_io)));
        if (!p) {
            PL_ERR_SET(set->errp, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
            return false;
        }
        set->io = p;
        set->io_alloc = want;
    }
    set->io[set->io_count++] = io;
    return true;
}

// Cuts [block, block + count) into runs on one member each.
int build_extents(raid_ctx* set, uint64_t block, uint32_t count) {
    uint64_t sizes[RAID_MAX_DISKS];
    const raid_geom g = geom_of(set, sizes);
    set->io_count = 0;
    for (uint64_t b = block, end = block + count; b < end;) {
        raid_loc loc;
        if (raid_map_block(g, b, &loc) != 0) {
            PL_ERR_SET(set->errp, VERR_INVALID_PARAMETER, "lba=%" PRIu64 " out of raid", b);
            return -1;
        }
        const auto take = static_cast<uint32_t>(std::min(loc.run, end - b));
        raid_io* last = set->io_count ? &set->io[set->io_count - 1] : nullptr;
        if (last && last->member == loc.member && last->parity == loc.parity && last->q == loc.q &&
            last->qk == loc.qk && last->mblock + last->count == loc.mblock) {
            last->count += take;
        } else if (!push_extent(set, {loc.member, loc.mblock, b, take, static_cast<size_t>(b - block) * RAID_BLOCK,
                                      loc.parity, loc.q, loc.qk})) {
            return -1;
        }
        b += take;
    }
    return 0;
}

bool fails_member(int code) { return code == -258 || code == -103 || code == -102; }

// One member transfer in progress, for its failure line.
struct xfer {
    const char* op;
    int idx;
    int slot = -1;
    uint64_t block;
    uint32_t count;
    bool write = false;  // a write transfer (its sector reads included)
    uint64_t lba = 0;
    int sector = 0, ratio = 0;
    uint32_t head = 0, middle = 0, tail = 0;
    uint64_t offset = 0;
};

// A member whose device is gone is failed; so is one that missed a write,
// whatever its stage failed (the sector read of a head or tail included):
// its blocks are stale, and a mirror or a rebuild must never serve them.
int xfer_fail(raid_ctx* set, const xfer& x, const char* stage) {
    const int code = set->errp->eno;
    if (x.slot >= 0 && (fails_member(code) || x.write)) {
        pl_err_t keep;
        pl_err_copy(&keep, set->errp);
        disk_array_fail_disk(set, x.slot);
        pl_err_copy(set->errp, &keep);
    }
    log_error("%s error stage=%s level=%d type=%d idx=%d didx=%d block=%" PRIu64 " count=%u lba=%" PRIu64
              " sector=%d ratio=%d head=%u middle=%u tail=%u offset=%" PRIu64 " eno=%d err=[%s]\n",
              x.op, stage, set->level, set->type, x.idx, x.slot, x.block, x.count, x.lba, x.sector, x.ratio, x.head,
              x.middle, x.tail, x.offset, set->errp->eno, pl_err_msg(set->errp));
    raid_debug_dump_ctx(set, x.op);
    return -1;
}

// The slot a member index names: the index itself, or in an mdadm set the
// slot holding that role (-1 when none does).
int mapped_slot(const raid_ctx* set, int idx) {
    if (set->type != RAID_TYPE_MDADM) return idx;
    if (idx < 0 || idx >= RAID_MAX_DISKS || set->map[idx] < 0 || set->map[idx] >= RAID_MAX_DISKS) return -1;
    return set->map[idx];
}

bool open_slot(const raid_ctx* set, int slot) {
    return slot >= 0 && slot < set->nlist && slot < RAID_MAX_DISKS && set->disk[slot].handle;
}

// The slot of a member index when it is open, else -1 (resolve_slot's
// checks without their error).
int valid_slot(const raid_ctx* set, int idx) {
    const int slot = mapped_slot(set, idx);
    return open_slot(set, slot) ? slot : -1;
}

// The slot of a member index, with the map stage's and validation's errors.
int resolve_slot(raid_ctx* set, xfer* x) {
    const int slot = mapped_slot(set, x->idx);
    if (set->type == RAID_TYPE_MDADM && slot < 0) {
        PL_ERR_SET(set->errp, VERR_GENERAL, "idx=%d missing mdadm member", x->idx);
        return xfer_fail(set, *x, "map");
    }
    if (!open_slot(set, slot)) {
        PL_ERR_SET(set->errp, VERR_GENERAL, "idx=%d invalid disk", slot);
        return xfer_fail(set, *x, "validate");
    }
    x->slot = slot;
    return 0;
}

// Splits a member run at its member sectors: head and tail are the blocks
// that share a sector with blocks outside the run.
void plan(raid_ctx* set, xfer* x) {
    const raid_member& m = set->disk[x->slot];
    x->lba = x->block + m.data_offset;
    x->sector = m.sector_size;
    x->ratio = m.sector_size / static_cast<int>(RAID_BLOCK);
    const auto ratio = static_cast<uint64_t>(x->ratio);
    const auto first = static_cast<uint32_t>(x->lba % ratio);
    x->head = first ? std::min<uint32_t>(static_cast<uint32_t>(ratio) - first, x->count) : 0;
    x->tail = x->head < x->count ? static_cast<uint32_t>((x->lba + x->count) % ratio) : 0;
    x->middle = x->count - x->head - x->tail;
}

int member_io(raid_ctx* set, xfer* x, bool write, void* buf, size_t bytes, uint64_t off, const char* stage) {
    x->offset = off;
    void* h = set->disk[x->slot].handle;
    const int64_t r = write ? set->ops.pwrite(h, buf, bytes, off) : set->ops.pread(h, buf, bytes, off);
    if (r == static_cast<int64_t>(bytes)) return 0;
    if (r >= 0)
        PL_ERR_SET(set->errp, VERR_GENERAL, "partial %s: expected %d bytes, got %d bytes", write ? "write" : "read",
                   static_cast<int>(bytes), static_cast<int>(r));
    else
        set->ops.copy_error(h, set->errp);
    return xfer_fail(set, *x, stage);
}

// The member sector holding lba into the bounce buffer.
uint8_t* read_sector(raid_ctx* set, xfer* x, uint64_t lba, const char* stage) {
    uint8_t* b = grow(set, &set->bounce, static_cast<size_t>(x->sector));
    if (!b) {
        xfer_fail(set, *x, stage);
        return nullptr;
    }
    const uint64_t sec = lba / static_cast<uint64_t>(x->ratio);
    return member_io(set, x, false, b, static_cast<size_t>(x->sector), sec * static_cast<uint64_t>(x->sector), stage)
               ? nullptr
               : b;
}

uint64_t sector_off(const xfer& x, uint64_t lba) {
    return lba / static_cast<uint64_t>(x.ratio) * static_cast<uint64_t>(x.sector);
}

int disk_array_read(raid_ctx* set, int idx, uint64_t block, void* buf, uint32_t count) {
    xfer x{.op = "disk_array_read", .idx = idx, .block = block, .count = count};
    if (resolve_slot(set, &x) != 0) return -1;
    plan(set, &x);
    auto* out = static_cast<uint8_t*>(buf);
    const auto ratio = static_cast<uint64_t>(x.ratio);
    if (x.head) {
        const uint8_t* s = read_sector(set, &x, x.lba, "head");
        if (!s) return -1;
        memcpy(out, s + (x.lba % ratio) * RAID_BLOCK, size_t{x.head} * RAID_BLOCK);
    }
    const uint64_t mid = x.lba + x.head;
    if (x.middle && member_io(set, &x, false, out + size_t{x.head} * RAID_BLOCK, size_t{x.middle} * RAID_BLOCK,
                              sector_off(x, mid), "middle"))
        return -1;
    if (x.tail) {
        const uint8_t* s = read_sector(set, &x, mid + x.middle, "tail");
        if (!s) return -1;
        memcpy(out + size_t{x.head + x.middle} * RAID_BLOCK, s, size_t{x.tail} * RAID_BLOCK);
    }
    return 0;
}

// Puts blocks into the member sector holding lba and writes it back.
int patch_sector(raid_ctx* set, xfer* x, uint64_t lba, const uint8_t* src, uint32_t blocks, const char* rstage,
                 const char* wstage) {
    uint8_t* s = read_sector(set, x, lba, rstage);
    if (!s) return -1;
    memcpy(s + (lba % static_cast<uint64_t>(x->ratio)) * RAID_BLOCK, src, size_t{blocks} * RAID_BLOCK);
    return member_io(set, x, true, s, static_cast<size_t>(x->sector), sector_off(*x, lba), wstage);
}

int disk_array_write(raid_ctx* set, int idx, uint64_t block, const void* buf, uint32_t count) {
    xfer x{.op = "disk_array_write", .idx = idx, .block = block, .count = count, .write = true};
    if (resolve_slot(set, &x) != 0) return -1;
    plan(set, &x);
    const auto* in = static_cast<const uint8_t*>(buf);
    if (x.head && patch_sector(set, &x, x.lba, in, x.head, "head-read", "head-write")) return -1;
    const uint64_t mid = x.lba + x.head;
    if (x.middle && member_io(set, &x, true, const_cast<uint8_t*>(in + size_t{x.head} * RAID_BLOCK),
                              size_t{x.middle} * RAID_BLOCK, sector_off(x, mid), "middle"))
        return -1;
    if (x.tail && patch_sector(set, &x, mid + x.middle, in + size_t{x.head + x.middle} * RAID_BLOCK, x.tail,
                               "tail-read", "tail-write"))
        return -1;
    return 0;
}

bool failed(const raid_ctx* set, int idx) { return idx < 0 || idx >= RAID_MAX_DISKS || set->fail[idx] != 0; }

// ---- transfers side by side ----------------------------------------------------------

// Batches of fewer bytes go one transfer after another: handing them to the
// pool would cost more than it saves.
constexpr size_t kSideBySideMin = size_t{256} << 10;
// Threads that work one run at most (the caller's included).
constexpr int kMaxLanes = RAID_POOL_LANES_MAX;

// The process's threads for the set's work side by side (NULL: the set's
// work goes one piece after another).
raid_pool* pool_of(const raid_ctx* set) { return set->n > 1 ? raid_pool_shared() : nullptr; }

// The threads a run of the set's is cut for: no more than its members.
int lanes_of(const raid_ctx* set) {
    const raid_pool* pool = pool_of(set);
    return pool ? std::min(set->n, raid_pool_lanes(pool)) : 1;
}

// A batch in flight: the ops, their transfers (slot and sector plan), the
// order that puts each member's ops together, and what each transfer gave.
struct batch {
    batch(raid_ctx* s, const member_op* o, int count, const batch_beside* with)
        : set(s), ops(o), n(count), beside(with) {}
    raid_ctx* set;
    const member_op* ops;
    int n;
    const batch_beside* beside;
    xfer x[RAID_MAX_DISKS];
    int order[RAID_MAX_DISKS];
    int group_at[RAID_MAX_DISKS + 1];  // group g: order[group_at[g] .. group_at[g + 1])
    int groups = 0;
    int64_t got[RAID_MAX_DISKS];
    static constexpr int64_t kNotRun = INT64_MIN;

    // The transfers of one member in their order; the first that fails
    // stops them (a read's failure decides the batch's result, or an earlier
    // one does; a write's fails its member), and the member's transfers
    // left are given up.
    static void run_group(void* arg, int g) {
        auto* b = static_cast<batch*>(arg);
        if (g >= b->groups) {
            b->beside->item(b->beside->arg, g - b->groups);
            return;
        }
        bool stopped = false;
        for (int k = b->group_at[g]; k < b->group_at[g + 1]; ++k) {
            const int i = b->order[k];
            const member_op& op = b->ops[i];
            bool ok = false;
            if (!stopped) {
                const xfer& x = b->x[i];
                void* h = b->set->disk[x.slot].handle;
                const size_t bytes = size_t{op.count} * RAID_BLOCK;
                const uint64_t off = sector_off(x, x.lba);
                b->got[i] = op.write ? b->set->ops.pwrite(h, op.buf, bytes, off) : b->set->ops.pread(h, op.buf, bytes, off);
                ok = b->got[i] == static_cast<int64_t>(bytes);
                stopped = !ok;
            }
            if (b->beside && b->beside->ended) b->beside->ended(b->beside->arg, i, ok);
        }
    }
};

// The first of several failures, kept while later steps go on: the result
// puts it back into the set's error record.
struct first_failure {
    explicit first_failure(raid_ctx* s) : set(s) {}
    raid_ctx* set;
    int failures = 0;
    pl_err_t first{};
    void note() {
        if (failures++ == 0) pl_err_copy(&first, set->errp);
    }
    int result() {
        if (!failures) return 0;
        pl_err_copy(set->errp, &first);
        return -1;
    }
};

// A write to a member that a failed transfer of the same request has failed
// is skipped: the request already fails with that transfer's error. (A
// parity set refuses writes while a member is missing, so a write request
// meets no member failed before it.)
int skip_failed(raid_ctx* set, const member_op& op) {
    PL_ERR_SET(set->errp, VERR_GENERAL, "idx=%d failed, write of block %" PRIu64 " count=%u skipped", op.idx,
               op.block, op.count);
    return -1;
}

int run_ops_in_turn(raid_ctx* set, const member_op* ops, int n, bool all, const batch_beside* beside) {
    first_failure ff(set);
    for (int i = 0; i < n; ++i) {
        const member_op& op = ops[i];
        const int r = op.write && failed(set, op.idx) ? skip_failed(set, op)
                      : op.write                      ? disk_array_write(set, op.idx, op.block, op.buf, op.count)
                                                      : disk_array_read(set, op.idx, op.block, op.buf, op.count);
        if (beside && beside->ended) beside->ended(beside->arg, i, r == 0);
        if (r == 0) continue;
        if (!all) return -1;
        ff.note();
    }
    if (ff.failures) return ff.result();
    for (int i = 0; beside && i < beside->items; ++i) beside->item(beside->arg, i);
    return 0;
}

// The member transfers of ops. Reads (all false) end at the first failure,
// in list order; with all, every transfer is made but those of a member that
// has failed (skip_failed), and every failure fails its member as it would
// alone, the first one being the error. When the batch is large and its
// transfers lie on whole member sectors, each member's transfers go in list
// order on one of the set's threads, the members side by side, each member's
// ending at its first failure; their failures are then judged in list order
// once all have returned, as if they had gone one after another.
// Longer lists go in batches of RAID_MAX_DISKS. With beside (at most
// RAID_MAX_DISKS transfers), its items are made too: in the same run, or
// after the transfers when they go one after another and all succeed.
int run_ops(raid_ctx* set, const member_op* ops, int n, bool all, const batch_beside* beside = nullptr) {
    if (n > RAID_MAX_DISKS) {
        first_failure ff(set);
        for (int at = 0; at < n; at += RAID_MAX_DISKS) {
            if (run_ops(set, ops + at, std::min(n - at, RAID_MAX_DISKS), all) == 0) continue;
            if (!all) return -1;
            ff.note();
        }
        return ff.result();
    }
    size_t total = 0;
    for (int i = 0; i < n; ++i) total += size_t{ops[i].count} * RAID_BLOCK;
    raid_pool* const pool = n < 2 || total < kSideBySideMin ? nullptr : pool_of(set);
    if (!pool) return run_ops_in_turn(set, ops, n, all, beside);
    batch b(set, ops, n, beside);
    for (int i = 0; i < n; ++i) {
        const member_op& op = ops[i];
        xfer& x = b.x[i];
        x = {.op = op.write ? "disk_array_write" : "disk_array_read", .idx = op.idx, .block = op.block,
             .count = op.count, .write = op.write};
        x.slot = valid_slot(set, op.idx);
        if (x.slot < 0) return run_ops_in_turn(set, ops, n, all, beside);
        plan(set, &x);
        if (x.head || x.tail) return run_ops_in_turn(set, ops, n, all, beside);
        b.order[i] = i;
        b.got[i] = batch::kNotRun;
    }
    auto late = [&](int i) { return beside && beside->early && !beside->early[i]; };
    std::stable_sort(b.order, b.order + n, [&](int l, int r) {
        return b.x[l].slot != b.x[r].slot ? b.x[l].slot < b.x[r].slot : late(l) < late(r);
    });
    for (int k = 0; k < n; ++k)
        if (k == 0 || b.x[b.order[k]].slot != b.x[b.order[k - 1]].slot) b.group_at[b.groups++] = k;
    b.group_at[b.groups] = n;
    if (b.groups < 2) return run_ops_in_turn(set, ops, n, all, beside);
    raid_pool_run(pool, b.groups + (beside ? beside->items : 0), batch::run_group, &b, lanes_of(set));
    first_failure ff(set);
    for (int i = 0; i < n; ++i) {
        const member_op& op = ops[i];
        const auto bytes = static_cast<int64_t>(size_t{op.count} * RAID_BLOCK);
        if (b.got[i] == bytes || b.got[i] == batch::kNotRun) continue;
        xfer& x = b.x[i];
        x.offset = sector_off(x, x.lba);
        if (b.got[i] >= 0)
            PL_ERR_SET(set->errp, VERR_GENERAL, "partial %s: expected %d bytes, got %d bytes",
                       op.write ? "write" : "read", static_cast<int>(bytes), static_cast<int>(b.got[i]));
        else
            set->ops.copy_error(set->disk[x.slot].handle, set->errp);
        xfer_fail(set, x, "middle");
        if (!all) return -1;
        ff.note();
    }
    return ff.result();
}

// ---- reads -------------------------------------------------------------------------------

// The current members in the order the member judge prefers them, each
// tried in turn.
int read_raid1(raid_ctx* set, uint64_t block, uint8_t* buf, uint32_t count) {
    int order[RAID_MAX_DISKS];
    for (int i = 0; i < set->n; ++i) order[i] = i;
    const int members = raid_state_mirror_order(set, order, set->n);
    for (int k = 0; k < members; ++k) {
        if (disk_array_read(set, order[k], block, buf, count) == 0) return 0;
        log_error("raid1 read fallback lba=%" PRIu64 " size=%u disk=%d err=%s\n", block, count, order[k],
                  pl_err_msg(set->errp));
    }
    if (!members) PL_ERR_SET(set->errp, VERR_GENERAL, "raid1 no disk left to read");
    return -1;
}

// An extent from the member of its pair the member judge prefers, else
// from the other; a failed member's extents come from its mirror at once.
int read_raid10(raid_ctx* set, const raid_io& io, uint8_t* buf) {
    int pair[2] = {io.member, io.parity};
    const int members = raid_state_mirror_order(set, pair, 2);
    if (members < 2) return disk_array_read(set, members ? pair[0] : io.parity, io.mblock, buf, io.count);
    if (disk_array_read(set, pair[0], io.mblock, buf, io.count) == 0) return 0;
    log_error("read fallback lba=%" PRIu64 " disk=%d mirror=%d block=%" PRIu64 " count=%u err=%s\n", io.sblock,
              pair[0], pair[1], io.mblock, io.count, pl_err_msg(set->errp));
    return disk_array_read(set, pair[1], io.mblock, buf, io.count);
}

// ---- parity stripes ------------------------------------------------------------------

// Parity work goes through ISA-L, whose vector paths want every vector at one
// offset within 32 bytes: the work areas lie at the caller's buffer's offset.
constexpr uintptr_t kVecAlign = 32;
// Work memory of one band of rows (bounded for sets of many members and
// large chunks); bands are cut at multiples of 8 blocks (4096 bytes).
constexpr size_t kWorkBudget = 32u << 20;

}  // namespace

int data_disks(const raid_ctx* set) { return set->n - (set->level == 6 ? 2 : 1); }

void map_stripe(const raid_ctx* set, uint64_t s, stripe_map* sm) {
    uint64_t sizes[RAID_MAX_DISKS];
    const raid_geom g = geom_of(set, sizes);
    sm->dd = data_disks(set);
    sm->first = s * set->chunk * static_cast<uint64_t>(sm->dd);
    sm->row0 = s * set->chunk;
    for (int d = 0; d < sm->dd; ++d) {
        raid_loc loc{};
        raid_map_block(g, sm->first + uint64_t{set->chunk} * static_cast<uint64_t>(d), &loc);
        sm->member[d] = loc.member;
        sm->slot_of[d] = set->level == 6 ? loc.qk : d;
        sm->p = loc.parity;
        sm->q = loc.q;
    }
}

namespace {

// The most rows one band takes for a work area of `slots` vectors.
uint32_t band_rows(int slots) {
    const size_t rows = kWorkBudget / (static_cast<size_t>(slots) * RAID_BLOCK);
    return static_cast<uint32_t>(std::max<size_t>(8, rows & ~size_t{7}));
}

// The end of the band of rows that starts at row `at` of a stripe's chunks
// (before row `to`): the next row where the request's range [lo, hi) of
// stripe data blocks begins or ends inside a chunk (in a band every data
// index then lies wholly in the request or wholly out of it), and at most
// max_rows on, at a member block that is a multiple of 8.
uint32_t band_end(uint64_t row0, uint32_t at, uint32_t to, uint64_t lo, uint64_t hi, uint32_t c, uint32_t max_rows) {
    uint32_t end = to;
    for (const uint64_t e : {lo % c, hi % c})
        if (e > at && e < end) end = static_cast<uint32_t>(e);
    const uint64_t limit = (row0 + at + max_rows) & ~uint64_t{7};
    if (limit - row0 < end) end = static_cast<uint32_t>(limit - row0);
    return end;
}

// A work area of `slots` vectors of `bytes` each at the offset within 32
// bytes of `like`.
uint8_t* work_area(raid_ctx* set, raid_buf* b, int slots, size_t bytes, const void* like) {
    uint8_t* raw = grow(set, b, static_cast<size_t>(slots) * bytes + kVecAlign);
    if (!raw) return nullptr;
    const uintptr_t want = reinterpret_cast<uintptr_t>(like) - reinterpret_cast<uintptr_t>(raw);
    return raw + (want & (kVecAlign - 1));
}

// One parity computation of raid_pq.h over vectors of `bytes`, worked in
// slices side by side on the set's threads when it is large (each slice is
// the same computation over a range of every vector). gen: P and Q of the
// data in neu (power order); part: what neu adds; update: from p and q (old
// NULL: zeros); xor_into: the w vectors of neu XORed into p_out.
struct pq_work {
    enum { gen, part, update, xor_into } kind;
    const uint8_t* p;
    const uint8_t* q;
    int w;
    const uint8_t* const* old;
    const uint8_t* const* neu;
    const int* power;
    uint8_t* p_out;
    uint8_t* q_out;

    void slice(size_t at, size_t len) const {
        const uint8_t* o[RAID_MAX_DISKS];
        const uint8_t* n[RAID_MAX_DISKS];
        for (int i = 0; i < w; ++i) {
            n[i] = neu[i] + at;
            if (old) o[i] = old[i] + at;
        }
        uint8_t* po = p_out + at;
        uint8_t* qo = q_out ? q_out + at : nullptr;
        if (kind == xor_into)
            raid_xor_into(po, n, w, len);
        else if (kind == gen)
            raid_pq_gen(n, w, po, qo, len);
        else if (kind == part)
            raid_pq_part(n, power, w, po, qo, len);
        else
            raid_pq_update(p + at, q ? q + at : nullptr, w, old ? o : nullptr, n, power, po, qo, len);
    }
};

// Slices of parity work: no smaller than this, cut at multiples of 4 KiB.
constexpr size_t kSliceMin = size_t{128} << 10;

// The length of each slice of `bytes` worked by up to `lanes` threads (the
// last may be shorter); bytes itself when it is not worth cutting.
size_t slice_step(size_t bytes, int lanes) {
    const size_t parts = std::max<size_t>(1, std::min<size_t>(static_cast<size_t>(lanes), bytes / kSliceMin));
    return parts < 2 ? bytes : (bytes / parts + 4095) & ~size_t{4095};
}

void compute(raid_ctx* set, const pq_work& work, size_t bytes) {
    raid_pool* const pool = bytes >= 2 * kSliceMin ? pool_of(set) : nullptr;
    const size_t step = pool ? slice_step(bytes, lanes_of(set)) : bytes;
    if (step >= bytes) {
        work.slice(0, bytes);
        return;
    }
    struct sliced {
        const pq_work* work;
        size_t bytes, step;
    } job{&work, bytes, step};
    raid_pool_run(
        pool, static_cast<int>((bytes + step - 1) / step),
        [](void* arg, int i) {
            const auto* j = static_cast<const sliced*>(arg);
            const size_t at = j->step * static_cast<size_t>(i);
            if (at < j->bytes) j->work->slice(at, std::min(j->step, j->bytes - at));
        },
        &job, lanes_of(set));
}

// Whether the band of rows [mblock, mblock + count) that writes the data
// indexes of neu completes the band written last (the other indexes of the
// same rows): its parity is then what the last band's data adds and its own.
bool completes_part(const raid_ctx* set, const stripe_map& sm, uint64_t mblock, uint32_t count,
                    const uint8_t* const* neu) {
    const raid_part& part = set->part;
    if (!part.valid || part.mblock != mblock || part.count != count) return false;
    for (int d = 0; d < sm.dd; ++d)
        if (part.has[d] == (neu[d] != nullptr)) return false;
    return true;
}

// Keeps what the data of a band the request fills only in part adds to the
// parity (see raid_part). false when the memory cannot be had: that only
// loses the shortcut.
bool keep_part(raid_ctx* set, const stripe_map& sm, uint64_t mblock, uint32_t count, const uint8_t* const* neu,
               int np, const void* like) {
    const size_t bytes = size_t{count} * RAID_BLOCK;
    pl_err_t keep;
    pl_err_copy(&keep, set->errp);
    // Sized as they need (not grown by doubling): they may be kept past the
    // request (trim_request_buffers).
    const size_t need = static_cast<size_t>(np) * bytes + kVecAlign;
    raid_buf& b = set->work[2];
    if (b.size < need) {
        drop_buf(&b);
        if ((b.p = static_cast<uint8_t*>(os_malloc(need)))) b.size = need;
    }
    uint8_t* sums = b.p ? work_area(set, &b, np, bytes, like) : nullptr;
    if (!sums) {
        pl_err_copy(set->errp, &keep);
        return false;
    }
    const uint8_t* vec[RAID_MAX_DISKS];
    int power[RAID_MAX_DISKS];
    int w = 0;
    raid_part& part = set->part;
    for (int d = 0; d < sm.dd; ++d) {
        part.has[d] = neu[d] != nullptr;
        if (!neu[d]) continue;
        vec[w] = neu[d];
        power[w++] = sm.slot_of[d];
    }
    compute(set, {pq_work::part, nullptr, nullptr, w, nullptr, vec, power, sums, np == 2 ? sums + bytes : nullptr}, bytes);
    part.mblock = mblock;
    part.count = count;
    part.off = static_cast<size_t>(sums - set->work[2].p);
    part.valid = true;
    return true;
}

// Room in set->batch for `slots` vectors of `bytes` at the offset within 32
// bytes of like, after the `used` bytes that collected transfers still
// need (write_batch, read_batch). NULL when it cannot be had beside them
// (the caller makes its transfers, which frees them) or, with nothing used,
// when the memory cannot be had.
uint8_t* batch_room(raid_ctx* set, size_t* used, int slots, size_t bytes, const void* like) {
    const size_t need = static_cast<size_t>(slots) * bytes + kVecAlign;
    if (*used + need > set->batch.size) {
        if (*used || !grow(set, &set->batch, need)) return nullptr;
    }
    uint8_t* raw = set->batch.p + *used;
    const uintptr_t want = reinterpret_cast<uintptr_t>(like) - reinterpret_cast<uintptr_t>(raw);
    uint8_t* at = raw + (want & (kVecAlign - 1));
    *used = static_cast<size_t>(at - set->batch.p) + static_cast<size_t>(slots) * bytes;
    return at;
}

// set->batch made large enough for `vectors` vectors of the rows that a
// request of count blocks reaches (up to kBatchCap), so that its transfers
// are made together. A band's vectors cover rows of the stripe that hold
// blocks of the request (the rows a write's parity covers; the rows of the
// missing member's blocks a read rebuilds), so the rows of all its bands
// are at most count, however large the chunk. Memory that cannot be had
// only cuts the request's transfers into more runs. The buffer is the
// request's: trim_request_buffers gives it back at the request's end.
constexpr size_t kBatchCap = size_t{64} << 20;

void batch_reserve(raid_ctx* set, uint32_t count, int vectors) {
    const uint64_t chunk = set->chunk;
    const uint64_t stripes = count / (chunk * static_cast<uint64_t>(data_disks(set))) + 2;
    const uint64_t rows = std::min<uint64_t>(stripes * chunk, count);
    const uint64_t want = std::min<uint64_t>(
        rows * RAID_BLOCK * static_cast<uint64_t>(vectors) + stripes * 8 * kVecAlign, kBatchCap);
    if (set->batch.size >= want) return;
    pl_err_t keep;
    pl_err_copy(&keep, set->errp);
    if (!grow(set, &set->batch, static_cast<size_t>(want))) pl_err_copy(set->errp, &keep);
}

// The member writes of a write request, collected band by band and made
// together (run_ops, every write made, the first failure the error) when
// the request has been planned, or sooner when the list or the room for
// the bands' parity runs out. Each member's writes then go in one run, side
// by side with the other members'. The bands of one request lie on
// different member blocks, so no band reads what another leaves to write.
struct write_batch {
    static constexpr int kOps = 2 * RAID_MAX_DISKS;
    explicit write_batch(raid_ctx* s) : set(s), ff(s) {}
    raid_ctx* set;
    member_op ops[kOps];
    int n = 0;
    size_t used = 0;  // bytes of set->batch holding the parity of collected bands
    first_failure ff;

    // Room for a band of `writes` writes whose parity takes `slots` vectors
    // of `bytes` (batch_room): the collected writes are made first when
    // the list or the room cannot take the band beside them (failures are
    // kept for result).
    uint8_t* room(int writes, int slots, size_t bytes, const void* like) {
        fit(writes);
        uint8_t* at = batch_room(set, &used, slots, bytes, like);
        if (at || !used) return at;
        make();
        return batch_room(set, &used, slots, bytes, like);
    }
    // Room in the list for `writes` more.
    void fit(int writes) {
        if (n + writes > kOps) make();
    }
    void put(int member, uint64_t mblock, uint32_t count, const uint8_t* src) {
        ops[n++] = {member, mblock, count, const_cast<uint8_t*>(src), true};
    }
    // Makes the collected writes.
    void make() {
        if (run_ops(set, ops, n, true) != 0) ff.note();
        n = 0;
        used = 0;
    }
    // Makes what is left: 0, or -1 with the first failure.
    int result() {
        make();
        return ff.result();
    }
};

// One band of a stripe: rows [mblock, mblock + count) of its members. neu[d]
// holds data index d's new blocks, NULL for one the request leaves. The new
// parity comes from the data alone when the request fills the band, or from
// the kept sums of the band written last and the new data when it completes
// that band; else from whichever needs fewer member reads: the data the
// request leaves (reconstruct-write), or the old data it replaces with the
// old parity (read-modify-write). The new data is written, then P, then Q,
// all in the request's batch: the request is answered only once its parity
// is on the members. A failed read ends the band before anything is written.
int write_band(raid_ctx* set, const stripe_map& sm, uint64_t mblock, uint32_t count, const uint8_t* const* neu,
               int w, const void* like, write_batch& out) {
    const size_t bytes = size_t{count} * RAID_BLOCK;
    const int np = sm.q >= 0 ? 2 : 1;
    const bool fold = completes_part(set, sm, mblock, count, neu);
    set->part.valid = false;
    const bool rmw = !fold && w < sm.dd && w + np < sm.dd - w;
    uint8_t* p = out.room(sm.dd + np, np, bytes, like);
    if (!p) return -1;
    uint8_t* q = np == 2 ? p + bytes : nullptr;
    const int reads = fold ? 0 : rmw ? w + np : sm.dd - w;
    uint8_t* area = reads ? work_area(set, &set->work[0], reads, bytes, like) : nullptr;
    if (reads && !area) return -1;
    size_t used = 0;
    auto take = [&] { return area + bytes * used++; };
    if (fold) {
        const uint8_t* now[RAID_MAX_DISKS];
        int power[RAID_MAX_DISKS];
        int i = 0;
        for (int d = 0; d < sm.dd; ++d) {
            if (!neu[d]) continue;
            now[i] = neu[d];
            power[i++] = sm.slot_of[d];
        }
        const uint8_t* sums = set->work[2].p + set->part.off;
        compute(set, {pq_work::update, sums, q ? sums + bytes : nullptr, w, nullptr, now, power, p, q}, bytes);
    } else if (rmw) {
        const uint8_t* old[RAID_MAX_DISKS];
        const uint8_t* now[RAID_MAX_DISKS];
        int power[RAID_MAX_DISKS];
        member_op reads[RAID_MAX_DISKS];
        int i = 0;
        for (int d = 0; d < sm.dd; ++d) {
            if (!neu[d]) continue;
            uint8_t* o = take();
            reads[i] = {sm.member[d], mblock, count, o, false};
            old[i] = o;
            now[i] = neu[d];
            power[i++] = sm.slot_of[d];
        }
        uint8_t* p_old = take();
        uint8_t* q_old = q ? take() : nullptr;
        int nr = i;
        reads[nr++] = {sm.p, mblock, count, p_old, false};
        if (q) reads[nr++] = {sm.q, mblock, count, q_old, false};
        if (run_ops(set, reads, nr, false) != 0) return -1;
        compute(set, {pq_work::update, p_old, q_old, w, old, now, power, p, q}, bytes);
    } else {
        const uint8_t* data[RAID_MAX_DISKS];
        member_op reads[RAID_MAX_DISKS];
        int nr = 0;
        for (int d = 0; d < sm.dd; ++d) {
            const uint8_t* src = neu[d];
            if (!src) {
                uint8_t* o = take();
                reads[nr++] = {sm.member[d], mblock, count, o, false};
                src = o;
            }
            data[sm.slot_of[d]] = src;
        }
        if (run_ops(set, reads, nr, false) != 0) return -1;
        compute(set, {pq_work::gen, nullptr, nullptr, sm.dd, nullptr, data, nullptr, p, q}, bytes);
    }
    // Every member of the band gets its new blocks even when one of them
    // fails (that member is failed): the band then holds the new data with
    // its parity, and the failed member's blocks are rebuilt from the others.
    // The first failure is the request's error; the sums kept of a band
    // whose writes fail are dropped by write_stripes.
    for (int d = 0; d < sm.dd; ++d)
        if (neu[d]) out.put(sm.member[d], mblock, count, neu[d]);
    out.put(sm.p, mblock, count, p);
    if (q) out.put(sm.q, mblock, count, q);
    if (!fold && w < sm.dd) keep_part(set, sm, mblock, count, neu, np, like);
    return 0;
}

// The member reads of a read request, collected with the rebuilds of its
// missing member's blocks and made together (run_ops: the first failure, in
// the order collected, ends the request) when the request has been planned,
// or sooner when a list or the room for the blocks a rebuild reads runs
// out. A rebuild (fix) XORs its sources into its place once they are read.
struct read_batch {
    static constexpr int kOps = RAID_MAX_DISKS;
    static constexpr int kFixes = 32;
    static constexpr int kSrcs = 4 * RAID_MAX_DISKS;
    struct fix {
        uint8_t* dst;
        size_t bytes;
        int first, ns;  // its sources: srcs[first .. first + ns)
    };
    explicit read_batch(raid_ctx* s) : set(s) {}
    raid_ctx* set;
    member_op ops[kOps];
    int n = 0;
    fix fixes[kFixes];
    int nf = 0;
    const uint8_t* srcs[kSrcs];
    int nsrc = 0;
    size_t used = 0;  // bytes of set->batch holding blocks the fixes read

    // The fixes made in the run of the reads: each cut into slices, each
    // slice made once every read its sources (and P, read into its place)
    // come from has ended, none failed. The reads that fixes wait for go
    // first on their members.
    struct rebuilds {
        struct slice {
            int fix;
            size_t at, len;
        };
        const read_batch* rb;
        std::atomic<int> waits[kFixes];
        std::atomic<bool> bad[kFixes];
        int dep_fix[kFixes + kSrcs];  // the fix that waits for read dep_op[k]
        int dep_op[kFixes + kSrcs];
        int ndeps = 0;
        bool early[kOps] = {};
        slice slices[kFixes * kMaxLanes];
        int nslices = 0;

        // The read whose buffer holds p, else -1 (read by an earlier run).
        int op_holding(const uint8_t* p) const {
            for (int i = 0; i < rb->n; ++i) {
                const member_op& op = rb->ops[i];
                if (p >= op.buf && p < op.buf + size_t{op.count} * RAID_BLOCK) return i;
            }
            return -1;
        }
        void wait_for(int f, const uint8_t* p) {
            const int i = op_holding(p);
            if (i < 0) return;
            early[i] = true;
            dep_fix[ndeps] = f;
            dep_op[ndeps++] = i;
            waits[f].fetch_add(1, std::memory_order_relaxed);
        }
        rebuilds(const read_batch* b, int lanes) : rb(b) {
            for (int f = 0; f < rb->nf; ++f) {
                const fix& fx = rb->fixes[f];
                waits[f].store(0, std::memory_order_relaxed);
                bad[f].store(false, std::memory_order_relaxed);
                wait_for(f, fx.dst);
                for (int k = 0; k < fx.ns; ++k) wait_for(f, rb->srcs[fx.first + k]);
                const size_t step = slice_step(fx.bytes, lanes);
                for (size_t at = 0; at < fx.bytes; at += step) slices[nslices++] = {f, at, std::min(step, fx.bytes - at)};
            }
        }
        static void ended(void* arg, int op, bool ok) {
            auto* r = static_cast<rebuilds*>(arg);
            for (int k = 0; k < r->ndeps; ++k) {
                if (r->dep_op[k] != op) continue;
                if (!ok) r->bad[r->dep_fix[k]].store(true, std::memory_order_relaxed);
                r->waits[r->dep_fix[k]].fetch_sub(1, std::memory_order_release);
            }
        }
        static void item(void* arg, int i) {
            auto* r = static_cast<rebuilds*>(arg);
            const slice& sl = r->slices[i];
            while (r->waits[sl.fix].load(std::memory_order_acquire) > 0) std::this_thread::yield();
            if (r->bad[sl.fix].load(std::memory_order_relaxed)) return;
            const fix& fx = r->rb->fixes[sl.fix];
            const pq_work xor_work{pq_work::xor_into, nullptr, nullptr,  fx.ns,   nullptr,
                                   r->rb->srcs + fx.first, nullptr, fx.dst, nullptr};
            xor_work.slice(sl.at, sl.len);
        }
    };

    int make() {
        rebuilds* plan = nullptr;
        int r;
        if (!nf) {
            r = run_ops(set, ops, n, false);
        } else if (!(plan = new (std::nothrow) rebuilds(this, lanes_of(set)))) {
            PL_ERR_SET(set->errp, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
            r = -1;
        } else {
            const batch_beside with{plan->nslices, rebuilds::item, rebuilds::ended, plan, plan->early};
            r = run_ops(set, ops, n, false, &with);
        }
        delete plan;
        n = nf = nsrc = 0;
        used = 0;
        return r;
    }
    // Room for the lists of `reads` transfers and a fix of `ns` sources:
    // what is collected is made first when they are full. 0 or -1.
    int lists(int reads, int ns) {
        if (n + reads <= kOps && nf < kFixes && nsrc + ns <= kSrcs) return 0;
        return make();
    }
    // Room for blocks a fix reads (batch_room); what is collected is made
    // first when it cannot be had beside them. NULL on failure.
    uint8_t* room(int slots, size_t bytes, const void* like) {
        uint8_t* at = batch_room(set, &used, slots, bytes, like);
        if (at || !used) return at;
        if (make() != 0) return nullptr;
        return batch_room(set, &used, slots, bytes, like);
    }
    int put(const member_op& op) {
        if (n == kOps && make() != 0) return -1;
        ops[n++] = op;
        return 0;
    }
};

// The bands of a write on a parity set, stripe by stripe; their writes are
// collected in out.
int plan_stripes(raid_ctx* set, uint64_t block, uint32_t count, const uint8_t* buf, write_batch& out) {
    const uint32_t c = set->chunk;
    const int dd = data_disks(set);
    const uint64_t width = uint64_t{c} * static_cast<uint64_t>(dd);
    const uint32_t max_rows = band_rows(dd + 4);
    stripe_map sm;
    for (uint64_t b = block, end = block + count; b < end;) {
        const uint64_t s = b / width;
        map_stripe(set, s, &sm);
        const uint64_t lo = b - sm.first, hi = std::min(end - sm.first, width);
        for (uint32_t a = 0; a < c;) {
            const uint32_t e = band_end(sm.row0, a, c, lo, hi, c, max_rows);
            const uint8_t* neu[RAID_MAX_DISKS];
            int w = 0;
            for (int d = 0; d < dd; ++d) {
                const uint64_t at = uint64_t{c} * static_cast<uint64_t>(d) + a;
                neu[d] = at >= lo && at < hi ? buf + (sm.first + at - block) * RAID_BLOCK : nullptr;
                w += neu[d] ? 1 : 0;
            }
            if (w && write_band(set, sm, sm.row0 + a, e - a, neu, w, buf, out) != 0) return -1;
            a = e;
        }
        b = sm.first + hi;
    }
    return 0;
}

// After a write request whose member writes failed: no sums are kept (a
// band whose writes failed must not lend its parity). -1.
int after_failed_writes(raid_ctx* set) {
    set->part.valid = false;
    return -1;
}

// A write on a parity set, stripe by stripe and band by band, its member
// writes made together (write_batch). A band that fails before its writes
// (a read, memory) ends the request once the writes collected before it are
// made; the first failure in the order of the bands is the error.
int write_stripes(raid_ctx* set, uint64_t block, uint32_t count, const uint8_t* buf) {
    batch_reserve(set, count, set->level == 6 ? 2 : 1);
    write_batch out(set);
    if (plan_stripes(set, block, count, buf, out) != 0) {
        first_failure ff(set);
        ff.note();
        if (out.result() != 0) return after_failed_writes(set);
        return ff.result();
    }
    return out.result() == 0 ? 0 : after_failed_writes(set);
}

// The blocks of a missing data member, rebuilt by XOR from the other data
// members and P (Q is not read): P is read straight into their place in the
// caller's buffer and the others are XORed into it there. The others' blocks
// that the request reads are taken from the caller's buffer (read there by
// the same batch); the rest is read into the batch's room. The reads and the
// XOR are collected in rb. buf holds the request [block, end).
int rebuild(raid_ctx* set, const raid_io& io, uint8_t* buf, uint64_t block, uint64_t end, read_batch& rb) {
    if (set->level == 6)
        log_debug("raid6 reconstruct lba=%" PRIu64 " disk=%d p=%d q=%d block=%" PRIu64 " count=%u\n", io.sblock,
                  io.member, io.parity, io.q, io.mblock, io.count);
    else
        log_debug("raid%d reconstruct lba=%" PRIu64 " disk=%d parity=%d block=%" PRIu64 " count=%u\n", set->level,
                  io.sblock, io.member, io.parity, io.mblock, io.count);
    const uint32_t c = set->chunk;
    const uint64_t width = uint64_t{c} * static_cast<uint64_t>(data_disks(set));
    stripe_map sm;
    map_stripe(set, io.sblock / width, &sm);
    const uint64_t lo = std::max(block, sm.first) - sm.first, hi = std::min(end - sm.first, width);
    const int x = static_cast<int>((io.sblock - sm.first) / c);
    const auto from = static_cast<uint32_t>(io.mblock - sm.row0);
    const uint32_t to = from + io.count;
    const uint32_t max_rows = band_rows(sm.dd);
    for (uint32_t a = from; a < to;) {
        const uint32_t e = band_end(sm.row0, a, to, lo, hi, c, max_rows);
        const size_t bytes = size_t{e - a} * RAID_BLOCK;
        auto at_of = [&](int d) { return uint64_t{c} * static_cast<uint64_t>(d) + a; };
        auto in_buf = [&](int d) { return at_of(d) >= lo && at_of(d) < hi && !failed(set, sm.member[d]); };
        int reads = 0;
        for (int d = 0; d < sm.dd; ++d) reads += d != x && !in_buf(d) ? 1 : 0;
        if (rb.lists(reads + 1, sm.dd - 1) != 0) return -1;
        uint8_t* area = reads ? rb.room(reads, bytes, buf) : nullptr;
        if (reads && !area) return -1;
        uint8_t* dst = buf + (sm.first + at_of(x) - block) * RAID_BLOCK;
        rb.ops[rb.n++] = {sm.p, sm.row0 + a, e - a, dst, false};
        read_batch::fix& f = rb.fixes[rb.nf++];
        f = {dst, bytes, rb.nsrc, 0};
        int used = 0;
        for (int d = 0; d < sm.dd; ++d) {
            if (d == x) continue;
            if (in_buf(d)) {
                rb.srcs[rb.nsrc++] = buf + (sm.first + at_of(d) - block) * RAID_BLOCK;
            } else {
                uint8_t* o = area + bytes * static_cast<size_t>(used++);
                rb.ops[rb.n++] = {sm.member[d], sm.row0 + a, e - a, o, false};
                rb.srcs[rb.nsrc++] = o;
            }
            ++f.ns;
        }
        a = e;
    }
    return 0;
}

}  // namespace

int count_failed(const raid_ctx* set) {
    int missing = 0;
    for (int i = 0; i < set->n; ++i) missing += set->fail[i] ? 1 : 0;
    return missing;
}

namespace {

bool parity_level(const raid_ctx* set) { return set->level == 4 || set->level == 5 || set->level == 6; }

// An extent of a parity set whose member is missing or failed: rebuilt once
// every other extent of the request is read.
bool rebuilt(const raid_ctx* set, const raid_io& io) {
    return parity_level(set) && io.member >= 0 && failed(set, io.member);
}

// The extents of a request that are read from their members (run_ops, in
// batches), rebuilt ones left out. RAID 10 goes extent by extent, each
// falling back to its mirror.
int read_extents(raid_ctx* set, uint8_t* buf, uint64_t block, uint32_t count) {
    if (set->level == 10) {
        for (size_t i = 0; i < set->io_count; ++i)
            if (read_raid10(set, set->io[i], buf + set->io[i].buf_pos) != 0) return -1;
        return 0;
    }
    if (parity_level(set) && count_failed(set)) batch_reserve(set, count, data_disks(set));
    read_batch rb(set);
    for (size_t i = 0; i < set->io_count; ++i) {
        const raid_io& io = set->io[i];
        if (!rebuilt(set, io) && rb.put({io.member, io.mblock, io.count, buf + io.buf_pos, false}) != 0) return -1;
    }
    for (size_t i = 0; i < set->io_count; ++i)
        if (rebuilt(set, set->io[i]) && rebuild(set, set->io[i], buf, block, block + count, rb) != 0) return -1;
    return rb.make();
}

// ---- writes ------------------------------------------------------------------------------

// Both copies are written; the extent fails only when neither is.
int write_raid10(raid_ctx* set, const raid_io& io, const uint8_t* buf) {
    int written = 0, tried = 0;
    for (int idx : {io.member, io.parity}) {
        if (failed(set, idx)) continue;
        ++tried;
        written += disk_array_write(set, idx, io.mblock, buf, io.count) == 0 ? 1 : 0;
    }
    if (written) return 0;
    if (!tried) PL_ERR_SET(set->errp, VERR_GENERAL, "raid10 mirror pair of disk %d lost", io.member);
    return -1;
}

int write_raid1(raid_ctx* set, uint64_t block, const uint8_t* buf, uint32_t count) {
    int written = 0, tried = 0;
    for (int i = 0; i < set->n; ++i) {
        if (failed(set, i)) continue;
        ++tried;
        written += disk_array_write(set, i, block, buf, count) == 0 ? 1 : 0;
    }
    if (written) return 0;
    if (!tried) PL_ERR_SET(set->errp, VERR_GENERAL, "raid1 no disk left to write");
    return -1;
}

int write_extent(raid_ctx* set, const raid_io& io, const uint8_t* buf) {
    if (set->level == 10) return write_raid10(set, io, buf);
    return disk_array_write(set, io.member, io.mblock, buf, io.count);
}

// The request lies inside the set: nothing moves otherwise.
int check_range(raid_ctx* set, uint64_t block, uint32_t count) {
    if (count <= kMaxCount && block <= set->raid_blocks && count <= set->raid_blocks - block) return 0;
    PL_ERR_SET(set->errp, VERR_INVALID_PARAMETER, "lba=%" PRIu64 " count=%u beyond raid_blocks=%" PRIu64, block,
               count, set->raid_blocks);
    return -1;
}

int request_failed(raid_ctx* set, const char* label, uint64_t block, uint32_t count) {
    log_error("failed level=%d lba=%" PRIu64 " size=%u err=%s\n", set->level, block, count, pl_err_msg(set->errp));
    raid_debug_dump_ctx(set, label);
    return -1;
}

// A byte range in pieces of whole blocks, the partial first and last block
// through a bounce block (read-modify-write for writes).
template <typename Whole, typename Part>
int64_t by_blocks(size_t len, uint64_t off, Whole whole, Part part) {
    uint64_t block = off / RAID_BLOCK;
    size_t done = 0;
    const auto pos = static_cast<size_t>(off % RAID_BLOCK);
    if (pos && len) {
        const size_t n = std::min(RAID_BLOCK - pos, len);
        if (part(block++, pos, n, done) != 0) return -1;
        done += n;
    }
    while (len - done >= RAID_BLOCK) {
        const auto count = static_cast<uint32_t>(std::min<size_t>((len - done) / RAID_BLOCK, kPieceCount));
        if (whole(block, count, done) != 0) return -1;
        block += count;
        done += size_t{count} * RAID_BLOCK;
    }
    if (len > done && part(block, 0, len - done, done) != 0) return -1;
    return static_cast<int64_t>(len);
}

// What a request took of the set's work buffers given back at its end,
// on every way out (see kKeepScratch).
void trim_request_buffers(raid_ctx* set) {
    trim_buf(&set->batch, kKeepScratch);
    trim_buf(&set->work[0], kKeepScratch);
    trim_buf(&set->work[1], kKeepScratch);
    trim_buf(&set->bounce, kKeepScratch);
    if (set->work[2].size > (set->part.valid ? kKeepSums : kKeepScratch)) {
        drop_buf(&set->work[2]);
        set->part.valid = false;
    }
    if (set->io_alloc * sizeof(raid_io) > kKeepExtents) {
        os_free(set->io);
        set->io = nullptr;
        set->io_alloc = set->io_count = 0;
    }
}

class request_buffers {
public:
    explicit request_buffers(raid_ctx* set) : set_(set) {}
    ~request_buffers() { trim_request_buffers(set_); }
    request_buffers(const request_buffers&) = delete;
    request_buffers& operator=(const request_buffers&) = delete;

private:
    raid_ctx* set_;
};

}  // namespace

size_t raid_kept_bytes(const raid_ctx* set) {
    size_t n = set->batch.size + set->bounce.size + set->io_alloc * sizeof(raid_io);
    for (const raid_buf& b : set->work) n += b.size;
    return n;
}

int raid_member_transfers(raid_ctx* set, const member_op* ops, int n, bool all, const batch_beside* beside) {
    return run_ops(set, ops, n, all, beside);
}

raid_pool* raid_set_pool(raid_ctx* set) { return pool_of(set); }

int raid_set_lanes(const raid_ctx* set) { return lanes_of(set); }

int raid_read(raid_ctx* set, uint64_t block, void* buf, uint32_t count) {
    if (check_range(set, block, count) != 0) return -1;
    if (!count) return 0;
    const raid_state_hold hold(set, false);
    if (!hold.ok()) return -1;
    const request_buffers given_back(set);
    auto* out = static_cast<uint8_t*>(buf);
    int r = 0;
    if (set->level == 1) {
        r = read_raid1(set, block, out, count);
    } else if (build_extents(set, block, count) != 0) {
        r = -1;
    } else {
        r = read_extents(set, out, block, count);
    }
    return r ? request_failed(set, "raid_read_err", block, count) : 0;
}

int raid_write(raid_ctx* set, uint64_t block, uint32_t count, const void* buf) {
    if (check_range(set, block, count) != 0) return -1;
    if (!(set->flags & (WO | RW))) {
        PL_ERR_SET(set->errp, VERR_WRITE_PROTECT, "raid opened read-only");
        return -1;
    }
    const raid_state_hold hold(set, true);
    if (!hold.ok()) return -1;
    const int missing = count_failed(set);
    if (missing && parity_level(set)) {
        log_debug("raid%d degraded write rejected, missing disks=%d\n", set->level, missing);
        PL_ERR_SET(set->errp, VERR_GENERAL, "raid%d degraded write not supported, missing disks=%d", set->level,
                   missing);
        return -1;
    }
    if (!count) return 0;
    const auto* in = static_cast<const uint8_t*>(buf);
    int r = 0;
    const raid_members_lock others_wait(set);
    const request_buffers given_back(set);
    if (set->level == 1) {
        r = write_raid1(set, block, in, count);
    } else if (parity_level(set)) {
        r = write_stripes(set, block, count, in);
    } else if (build_extents(set, block, count) != 0) {
        r = -1;
    } else {
        for (size_t i = 0; r == 0 && i < set->io_count; ++i) r = write_extent(set, set->io[i], in + set->io[i].buf_pos);
    }
    return r ? request_failed(set, "raid_write_err", block, count) : 0;
}

// ---- device operations ---------------------------------------------------------------------

int raid_dev_info(raid_ctx* set, char* out, size_t size) {
    raid_info info;
    raid_get_info(set, &info);
    snprintf(out, size, "%s %s chunk=%s disks=%d", info.type, info.level,
             str_human_size(uint64_t{set->chunk} * RAID_BLOCK, 0), set->n);
    return 0;
}

uint64_t raid_dev_size(raid_ctx* set) { return set->raid_blocks * RAID_BLOCK; }

int raid_dev_sector_size(raid_ctx* set) { return set->sector_size; }

int64_t raid_dev_pread(raid_ctx* set, void* buf, size_t len, uint64_t off) {
    auto* out = static_cast<uint8_t*>(buf);
    uint8_t tmp[RAID_BLOCK];
    return by_blocks(
        len, off, [&](uint64_t b, uint32_t n, size_t at) { return raid_read(set, b, out + at, n); },
        [&](uint64_t b, size_t pos, size_t n, size_t at) {
            if (raid_read(set, b, tmp, 1) != 0) return -1;
            memcpy(out + at, tmp + pos, n);
            return 0;
        });
}

int64_t raid_dev_pwrite(raid_ctx* set, const void* buf, size_t len, uint64_t off) {
    const auto* in = static_cast<const uint8_t*>(buf);
    uint8_t tmp[RAID_BLOCK];
    return by_blocks(
        len, off, [&](uint64_t b, uint32_t n, size_t at) { return raid_write(set, b, n, in + at); },
        [&](uint64_t b, size_t pos, size_t n, size_t at) {
            if (raid_read(set, b, tmp, 1) != 0) return -1;
            memcpy(tmp + pos, in + at, n);
            return raid_write(set, b, 1, tmp);
        });
}

int raid_dev_sync(raid_ctx* set) {
    const raid_state_hold hold(set, false);
    int r = 0;
    for (int i = 0; i < set->nlist && i < RAID_MAX_DISKS; ++i) {
        void* h = set->disk[i].handle;
        if (!h || set->ops.sync(h) == 0) continue;
        if (r == 0) set->ops.copy_error(h, set->errp);
        r = -1;
    }
    return r;
}
