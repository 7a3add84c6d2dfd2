#define LOG_TAG "kxz"
#include "libkxz/kxz.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "libkxz/kxz_fmt.h"
#include "libkxz/kxz_index.h"
#include "liblog/liblog.h"
#include "libpack/zcomp.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_scope.h"
#include "libpal/basic/verr.h"
#include "libpal/memory/random.h"
#include "libpal/os/posix/os_verr.h"
#include "libpal/os/posix/os_writer.h"

namespace {

constexpr uint64_t kAll = UINT64_MAX;  // offset -1
// Largest image (in blocks) whose record offsets a reader remembers once
// walked: 8 MiB of offsets.
constexpr uint64_t kBlockMapMax = 1u << 20;
// What a reader knows of an index slot's entry.
enum : uint8_t {
    kSlotUnknown = 0,   // a claim, not yet judged
    kSlotBelieved = 1,  // it names the record of its offset
    kSlotBad = 2,       // it names another record: its interval cannot be read
};
constexpr const char* kTrailerDamaged = "the index trailer is damaged";
constexpr const char* kTrailerDamagedForWriter = "the side file cannot be set up: the index trailer is damaged";

// A work buffer that grows on demand up to its full size, charged to the
// caller.
struct kxz_buf {
    uint8_t* p = nullptr;
    size_t cap = 0;
};

}  // namespace

struct kxz_handle {
    os_file_t* file = nullptr;
    os_file_flag_t oflag = 0;
    pl_err_t* errp = nullptr;
    char woff_name[OS_FILE_NAME_MAX] = {};
    kxz_head head = {};
    uint64_t fsize = 0;    // file size as far as this handle knows
    uint64_t woff = 0;     // file offset of the next record
    uint64_t pos = 0;      // logical position
    uint64_t cur_off = 0;  // block cursor: logical offset of the next block
    uint64_t cur_foff = KXZ_DATA_START;  //   and the file offset of its record
    // The cursor's record offset is proven: whole records and bad-block words
    // lead there from a record known to be where it is. Past a damaged
    // record it is not, and a read there walks instead (and fails).
    bool cur_sound = true;
    bool writable = false;
    bool finished = false;
    bool is_new = false;
    bool head_pending = false;
    bool index_tried = false;
    bool index_on = false;
    bool cut_noted = false;  // damage found: the repair cuts at logical cut_off, file offset cut_foff
    uint64_t cut_off = 0;
    uint64_t cut_foff = 0;
    bool len_changed = false;
    bool unsynced = false;  // records, a length or a trailer written since the last sync
    bool pack_ready = false;
    bool no_side_file = false;
    char damage[256] = {};  // why a writer takes no block until the repair (empty: it takes them)
    zcomp_ctx_t pack = {};
    kxz_buf block;   // decoded block (cache)
    kxz_buf zbuf;    // packed block
    bool cache_valid = false;
    uint64_t cache_off = 0;
    uint64_t cache_len = 0;
    // The index slots; their states say what is known of each slot's entry
    // (kSlot*): a claim of the trailer or side file until it is believed
    // (its interval's chain of records links it to the next entry, or a
    // walk reached it at its offset) or found to name another record
    // (reads of its interval fail).
    kxz_off_cache idx;
    // The record offset of every block a chain reached (0: not yet), for
    // the first bmap_count blocks; held up to the highest reached.
    uint64_t* bmap = nullptr;
    uint64_t bmap_count = 0;
    uint64_t bmap_cap = 0;
    bool bmap_on = false;  // the length was within kBlockMapMax blocks at the open
    mem_charge_t mem;  // what the index, the block map and the buffers hold, charged to the caller
    kxz_woff_cache wc;
    os_writer_t writer;  // a writable handle's claim as the image's one writer
};

namespace {

// ---- failures ----------------------------------------------------------------------------------

int fail_at(pl_err_t* errp, int line, const char* func, int eno, const char* msg) {
    pl_err_set(errp, __FILE__, line, func, eno, "%s", msg ? msg : verr2str(eno));
    return -1;
}

#define KXZ_FAIL(h, eno) fail_at((h)->errp, __LINE__, __func__, (eno), nullptr)
#define KXZ_FAIL_MSG(h, eno, msg) fail_at((h)->errp, __LINE__, __func__, (eno), (msg))

// A transfer of n bytes that gave got: the system's error when it failed,
// -250 when it came up short. A full disk is told as such ("Disk is full.").
int io_fail_at(pl_err_t* errp, int line, const char* func, int64_t got) {
    if (got >= 0) return fail_at(errp, line, func, VERR_DEV_IO_ERROR, nullptr);
    const int eno = errno;
    const int code = eno ? os_verr_get(eno) : VERR_DEV_IO_ERROR;
    char text[256];
    pl_err_set(errp, __FILE__, line, func, code, "%s",
               eno && code != VERR_DISK_FULL ? os_errno_cstr(eno, text, sizeof text) : verr2str(code));
    return -1;
}

#define KXZ_IO_FAIL(h, got) io_fail_at((h)->errp, __LINE__, __func__, (got))

// ---- file access ---------------------------------------------------------------------------------

// Up to n bytes at off: the count (short at the end of the file), or -1.
int64_t read_at(kxz_handle* h, uint64_t off, void* buf, size_t n) {
    size_t done = 0;
    while (done < n) {
        if (off + done > static_cast<uint64_t>(INT64_MAX)) break;
        const int64_t got = os_file_pread(h->file, static_cast<uint8_t*>(buf) + done, n - done, off + done);
        if (got < 0) return -1;
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    return static_cast<int64_t>(done);
}

// All pieces one after the other at off: 0, or -1 (recorded). What a short
// vectored write left goes on piece by piece, so that a failure brings the
// system's reason (a full disk).
int write_at(kxz_handle* h, uint64_t off, const os_iovec_t* list, int count) {
    uint64_t done = 0;
    if (count > 1 && h->file->ops->pwritv) {
        const int64_t n = os_file_pwritv(h->file, list, count, off);
        if (n < 0) return KXZ_IO_FAIL(h, n);
        done = static_cast<uint64_t>(n);
    }
    for (int i = 0; i < count; ++i) {
        const uint64_t skip = std::min<uint64_t>(done, list[i].iov_len);
        done -= skip;
        const size_t left = list[i].iov_len - static_cast<size_t>(skip);
        if (left && os_file_pwrit_full(h->file, static_cast<const uint8_t*>(list[i].iov_base) + skip, left,
                                       off + skip) < 0)
            return KXZ_IO_FAIL(h, -1);
        off += list[i].iov_len;
    }
    return 0;
}

int write_u64_at(kxz_handle* h, uint64_t off, uint64_t v) {
    uint8_t b[8];
    kxz_put64(h->head.endian, b, v);
    os_iovec_t io = {b, sizeof b};
    return write_at(h, off, &io, 1);
}

int cut_at(kxz_handle* h, uint64_t len) {
    if (!os_file_ftruncate(h->file, len)) {
        log2_at(LOG_ERR | LOG_ERRNO, "truncate error: ");
        return KXZ_IO_FAIL(h, -1);
    }
    h->fsize = len;
    return 0;
}

// ---- buffers and the codec ---------------------------------------------------------------------

void free_buf(kxz_handle* h, kxz_buf* b) {
    os_free(b->p);
    mem_charge_give(&h->mem, b->cap);
    *b = {};
}

// The buffer holds at least need bytes (need <= full; doubled up to full
// when it grows), charged to the caller before it is made: 0, or -1 (-8,
// for want of memory or past the caller's budget, which is named). Its
// bytes are not kept when it grows.
int grow(kxz_handle* h, kxz_buf* b, uint64_t need, uint64_t full) {
    if (b->cap >= need) return 0;
    const uint64_t want = std::max(need, std::min(full, uint64_t{b->cap} * 2));
    if (want > SIZE_MAX) return KXZ_FAIL(h, VERR_NO_MEMORY);
    free_buf(h, b);
    if (mem_charge_take(&h->mem, want, h->errp) < 0) return -1;
    auto* p = static_cast<uint8_t*>(os_malloc(static_cast<size_t>(want)));
    if (!p) {
        mem_charge_give(&h->mem, want);
        return KXZ_FAIL(h, VERR_NO_MEMORY);
    }
    b->p = p;
    b->cap = static_cast<size_t>(want);
    return 0;
}

uint64_t block_len(const kxz_handle* h) { return h->head.block_len; }

int pack_init(kxz_handle* h) {
    if (h->pack_ready) return 0;
    h->pack = {};
    h->pack.id = h->head.pack_type;
    if (zcomp_open_ex(&h->pack) < 0) {
        log_debug("zcomp_open_ex pack_type=%d failed\n", static_cast<int>(h->head.pack_type));
        return KXZ_FAIL(h, VERR_INVALID_PARAMETER);
    }
    h->pack_ready = true;
    h->cache_valid = false;
    return 0;
}

void pack_close(kxz_handle* h) {
    if (h->pack_ready) zcomp_close_ex(&h->pack);
    h->pack_ready = false;
    h->cache_valid = false;
}

// ---- header ------------------------------------------------------------------------------------

bool settable(const kxz_handle* h) { return h->is_new && h->head_pending; }

int write_head(kxz_handle* h) {
    uint8_t b[KXZ_HEAD_SIZE];
    kxz_head_encode(&h->head, b);
    os_iovec_t io = {b, sizeof b};
    if (write_at(h, 0, &io, 1) < 0) {
        os_file_ftruncate(h->file, 0);
        return -1;
    }
    h->head_pending = false;
    h->woff = KXZ_DATA_START;
    h->fsize = std::max(h->fsize, KXZ_DATA_START);
    return 0;
}

// Writes the logical length into the header (len kAll: the one held). 1, or
// 0 (recorded).
int kxz_update_len(kxz_handle* h, uint64_t len) {
    if (len != kAll) h->head.file_len = len;
    if (h->head_pending) return 1;  // nothing on disk yet
    if (write_u64_at(h, KXZ_HEAD_FILE_LEN_AT, h->head.file_len) < 0) {
        log_debug("os_file_pwrit 8 error\n");
        return 0;
    }
    h->len_changed = false;
    h->unsynced = true;
    return 1;
}

// The records, their index entries and a trailer on the medium: 0, or -1
// (recorded).
int flush_records(kxz_handle* h) {
    if (!os_file_fsync(h->file) || (h->wc.file && !os_file_fsync(h->wc.file))) return KXZ_IO_FAIL(h, -1);
    return 0;
}

// ---- trailer -------------------------------------------------------------------------------------

// The entries of the trailer at off_cache into a new buffer (trailer_free):
// 0; -2 when the trailer is malformed; -1 when it cannot be read or held
// (recorded).
int trailer_load(kxz_handle* h, uint8_t** out, size_t* bytes) {
    *out = nullptr;
    *bytes = 0;
    const uint64_t at = h->head.off_cache;
    if (at == 0 || at + 8 >= h->fsize) return -2;
    uint8_t w0[4], w1[4];
    int64_t n = read_at(h, at, w0, 4);
    if (n != 4) return KXZ_IO_FAIL(h, n);
    n = read_at(h, h->fsize - 4, w1, 4);
    if (n != 4) return KXZ_IO_FAIL(h, n);
    const uint32_t t0 = kxz_get32(h->head.endian, w0), t1 = kxz_get32(h->head.endian, w1);
    if (t0 != t1) {
        log_debug("off_cache tlen=%x != tlen1=%x\n", t0, t1);
        return -2;
    }
    if (!(t0 & KXZ_END_MARK)) {
        log_debug("off cache len data error\n");
        return -2;
    }
    const uint32_t t = t0 & ~KXZ_END_MARK;
    if (t < KXZ_TRAILER_MIN || t > KXZ_TRAILER_MAX) {
        log_debug("tlen=%u off cache len data error2\n", t);
        return -2;
    }
    if (h->fsize - at - 8 != t || t % 8 != 0) {
        log_debug("len=%llu tlen=%u off cache len data error3\n", static_cast<unsigned long long>(h->fsize - at - 8),
                  t);
        return -2;
    }
    // Held while it is read: charged to the caller, who gives it back.
    if (mem_charge_take(&h->mem, t, h->errp) < 0) return -1;
    auto* buf = static_cast<uint8_t*>(os_malloc(t));
    if (!buf) {
        mem_charge_give(&h->mem, t);
        return KXZ_FAIL(h, VERR_NO_MEMORY);
    }
    n = read_at(h, at + 4, buf, t);
    if (n != t) {
        os_free(buf);
        mem_charge_give(&h->mem, t);
        return KXZ_IO_FAIL(h, n);
    }
    *out = buf;
    *bytes = t;
    return 0;
}

// The buffer of trailer_load let go.
void trailer_free(kxz_handle* h, uint8_t* e, size_t bytes) {
    os_free(e);
    mem_charge_give(&h->mem, bytes);
}

// The trailer's entries compared with, or loaded into, the slots.
int kxz_off_cache_file(kxz_handle* h, int mode) {
    uint8_t* e = nullptr;
    size_t t = 0;
    int rc = trailer_load(h, &e, &t);
    if (rc == 0) rc = off_cache_set_buf(&h->idx, mode, h->head.endian, e, t, h->errp);
    trailer_free(h, e, t);
    return rc;
}

// Writes the entries as the trailer (at the end of the file when there is
// none yet) and points the header at it. 0 or -1.
int kxz_off_cache_write(kxz_handle* h, uint8_t* entries, size_t bytes) {
    if (bytes < KXZ_TRAILER_MIN || bytes > KXZ_TRAILER_MAX) return KXZ_FAIL(h, VERR_INVALID_PARAMETER);
    if (h->head.off_cache == 0) {
        const int64_t size = os_file_size(h->file);
        if (size < 0) return KXZ_IO_FAIL(h, -1);
        h->head.off_cache = static_cast<uint64_t>(size);
    }
    const uint64_t at = h->head.off_cache;
    uint8_t w[4];
    kxz_put32(h->head.endian, w, static_cast<uint32_t>(bytes) | KXZ_END_MARK);
    const os_iovec_t io[] = {{w, 4}, {entries, bytes}, {w, 4}};
    h->unsynced = true;
    if (write_at(h, at, io, 3) < 0) return -1;
    // A shorter trailer than the one it replaces must still end the file.
    const uint64_t end = at + 8 + bytes;
    const int64_t size = os_file_size(h->file);
    if (size > static_cast<int64_t>(end) && cut_at(h, end) < 0) return -1;
    h->fsize = end;
    return write_u64_at(h, KXZ_HEAD_OFF_CACHE_AT, at);
}

// A length of more blocks than the file can hold records of: -1 (-147,
// naming it).
int blocks_past_file(kxz_handle* h, uint64_t len, uint64_t blocks) {
    char why[256];
    snprintf(why, sizeof why, "file_len=%llu: %llu blocks of %u bytes cannot fit in a file of %llu bytes",
             static_cast<unsigned long long>(len), static_cast<unsigned long long>(blocks), h->head.block_len,
             static_cast<unsigned long long>(h->fsize));
    log_error("%s\n", why);
    return KXZ_FAIL_MSG(h, VERR_INVALID_FILE_HEAD, why);
}

// ---- locating and reading blocks -------------------------------------------------------------

// The index slot of logical x (x below the length).
uint64_t slot_of(const kxz_handle* h, uint64_t x) { return x / h->idx.step; }
uint8_t slot_state(const kxz_handle* h, uint64_t m) { return off_cache_state(&h->idx, m); }

// Remembers the record offset of block k (one of the first bmap_count):
// the map grows to hold it (doubled, charged); where it cannot, the block
// is walked to instead.
void bmap_set(kxz_handle* h, uint64_t k, uint64_t foff) {
    if (k >= h->bmap_count) return;
    if (k >= h->bmap_cap) {
        if (!foff) return;
        const uint64_t want = std::min(h->bmap_count, std::max({k + 1, h->bmap_cap * 2, uint64_t{64}}));
        if (mem_charge_take(&h->mem, (want - h->bmap_cap) * 8, nullptr) < 0) return;
        auto* m = static_cast<uint64_t*>(os_realloc_clear(h->bmap, h->bmap_cap * 8, want * 8));
        if (!m) {
            mem_charge_give(&h->mem, (want - h->bmap_cap) * 8);
            return;
        }
        h->bmap = m;
        h->bmap_cap = want;
    }
    h->bmap[k] = foff;
}

// Remembers where a chain of records from a believed record found the
// record of logical off. At an index slot's offset the slot's entry is
// judged by it: the same offset believes it; another makes the slot damaged
// (the offset found replaces it, so that later walks may start there).
void note_block(kxz_handle* h, uint64_t off, uint64_t foff) {
    bmap_set(h, off / block_len(h), foff);
    if (!h->index_on || off == 0 || off % h->idx.step != 0) return;
    const uint64_t m = slot_of(h, off);
    if (m >= h->idx.count || slot_state(h, m) == kSlotBad) return;
    if (m < h->idx.filled && off_cache_at(&h->idx, m) != foff) {
        log_error("index entry %llu names file offset %llu, the record of logical offset %llu is at %llu\n",
                  static_cast<unsigned long long>(m - 1), static_cast<unsigned long long>(off_cache_at(&h->idx, m)),
                  static_cast<unsigned long long>(off), static_cast<unsigned long long>(foff));
        // A filled slot is held: slots are filled from the first on.
        h->idx.state[m] = kSlotBad;
        h->idx.foff[m] = foff;
        return;
    }
    off_cache_add(&h->idx, off, foff);
    off_cache_set_state(&h->idx, m, kSlotBelieved);
}

// The nearest record at or below block-aligned x that a chain reached: the
// highest slot whose record is known (believed, or found by a walk), then
// the blocks reached above it.
void walk_start(const kxz_handle* h, uint64_t x, uint64_t* off, uint64_t* foff) {
    *off = 0;
    *foff = KXZ_DATA_START;
    if (!h->index_on) return;
    // Slots past those held are not known.
    for (uint64_t m = std::min(slot_of(h, x), h->idx.cap ? h->idx.cap - 1 : 0); m > 0; --m) {
        if (slot_state(h, m) != kSlotUnknown && m < h->idx.filled && off_cache_at(&h->idx, m)) {
            *off = m * h->idx.step;
            *foff = off_cache_at(&h->idx, m);
            break;
        }
    }
    const uint64_t b = block_len(h), first = *off / b;
    // Blocks past those held are not known.
    const uint64_t top = x / b < h->bmap_count ? std::min(x / b, h->bmap_cap ? h->bmap_cap - 1 : 0) : 0;
    for (uint64_t k = top; k > first; --k) {
        if (h->bmap[k]) {
            *off = k * b;
            *foff = h->bmap[k];
            return;
        }
    }
}

// A chain of records being followed: the file offset of the next one and,
// when a read took it already, its length word; the length word of the
// record (or bad-block word) last stepped over.
struct chain {
    uint64_t f = KXZ_DATA_START;
    uint32_t zlen = 0;
    bool known = false;
    uint32_t last = 0;
};

// How a step of a chain ended.
enum class step_rc { ok, io, end_mark, too_long, past_eof, not_repeated };

// Steps over the record at c->f when it is whole (its length word comes
// again where it ends, inside the file; a stored length of 0 is a bad-block
// word of four bytes). One read takes the repeated length and the next
// record's word. *got holds the count of a failed read (step_rc::io).
step_rc chain_step(kxz_handle* h, chain* c, int64_t* got) {
    uint8_t w[8];
    if (!c->known) {
        *got = read_at(h, c->f, w, 4);
        if (*got != 4) return step_rc::io;
        c->zlen = kxz_get32(h->head.endian, w);
    }
    c->known = false;
    c->last = c->zlen;
    if (c->zlen & KXZ_END_MARK) return step_rc::end_mark;
    if (c->zlen > 2 * block_len(h)) return step_rc::too_long;
    if (c->zlen == 0) {
        c->f += 4;
        return step_rc::ok;
    }
    const uint64_t size = kxz_record_size(c->zlen);
    *got = read_at(h, c->f + size - 4, w, 8);
    if (*got < 0) return step_rc::io;
    if (*got < 4) return step_rc::past_eof;
    if (kxz_get32(h->head.endian, w) != c->zlen) return step_rc::not_repeated;
    c->f += size;
    if (*got == 8) {
        c->zlen = kxz_get32(h->head.endian, w + 4);
        c->known = true;
    }
    return step_rc::ok;
}

// Whether slot m's entry checks out: the chain of whole records from the
// record it names runs over the slot's whole interval and ends where the
// next entry's record begins, or, for the last interval, where the records
// end (the trailer, or the end of the file). Then the entry is believed
// and the record of every block of the interval is remembered. An entry
// that does not (or has no neighbour to link to) is judged by a walk.
bool link_holds(kxz_handle* h, uint64_t m) {
    const uint64_t step = h->idx.step, b = block_len(h), len = h->head.file_len;
    const uint64_t from = m * step, to = std::min(from + step, len);
    if (m >= h->idx.filled || !off_cache_at(&h->idx, m) || from >= len) return false;
    uint64_t anchor = h->head.off_cache ? h->head.off_cache : h->fsize;
    if (to < len) {
        if (m + 1 >= h->idx.filled || !off_cache_at(&h->idx, m + 1)) return false;
        anchor = off_cache_at(&h->idx, m + 1);
    }
    chain c;
    c.f = off_cache_at(&h->idx, m);
    int64_t got = 0;
    uint64_t k = from / b;
    bool whole = true;
    for (uint64_t off = from; off < to && whole; off += b, ++k) {
        bmap_set(h, k, c.f);
        whole = chain_step(h, &c, &got) == step_rc::ok;
    }
    if (!whole || c.f != anchor) {
        // What this chain reached is not known to be where it is.
        for (uint64_t i = from / b; i < k && i < h->bmap_cap; ++i) h->bmap[i] = 0;
        return false;
    }
    off_cache_set_state(&h->idx, m, kSlotBelieved);
    return true;
}

// Where the records go wrong, at logical off and file offset foff: the
// image is damaged from there on, and the repair (kxz_off_cache_fix_del)
// cuts it there. The first such place is kept.
void note_cut(kxz_handle* h, uint64_t off, uint64_t foff) {
    if (h->cut_noted && h->cut_off <= off) return;
    h->cut_noted = true;
    h->cut_off = off;
    h->cut_foff = foff;
}

// The records end (what) where the record of logical off should begin, at
// file offset foff. Records end only at the logical length, so this is
// damage below it, never the end of the data: the blocks from there on
// cannot be read. -1 (-250).
int records_cut(kxz_handle* h, uint64_t off, uint64_t foff, const char* what) {
    char why[256];
    snprintf(why, sizeof why,
             "the image is damaged: %s at file offset %llu ends its records at logical offset %llu of %llu", what,
             static_cast<unsigned long long>(foff), static_cast<unsigned long long>(off),
             static_cast<unsigned long long>(h->head.file_len));
    log_error("%s\n", why);
    return KXZ_FAIL_MSG(h, VERR_DEV_IO_ERROR, why);
}

// An end mark (a length word with bit 31 set) below the logical length: noted
// for the repair, and damage.
int end_mark_at(kxz_handle* h, uint64_t off, uint64_t foff) {
    note_cut(h, off, foff);
    return records_cut(h, off, foff, "an end mark");
}

// The record of logical off at file offset foff (stored length zlen) is not
// whole (what it does): the chain of records breaks there, and no block from
// there on can be placed. -1 (-250).
int record_broken(kxz_handle* h, uint64_t off, uint64_t foff, uint32_t zlen, const char* what) {
    char why[256];
    snprintf(why, sizeof why,
             "the image is damaged: the record of logical offset %llu at file offset %llu (stored length %u) %s",
             static_cast<unsigned long long>(off), static_cast<unsigned long long>(foff), zlen, what);
    log_error("%s\n", why);
    return KXZ_FAIL_MSG(h, VERR_DEV_IO_ERROR, why);
}

// The interval of slot m, whose index entry named another record: -1 (-250).
int slot_damaged(kxz_handle* h, uint64_t m) {
    char why[256];
    snprintf(why, sizeof why,
             "the image is damaged: its index entry for logical offset %llu does not name the record there "
             "(logical offsets %llu to %llu cannot be read)",
             static_cast<unsigned long long>(m * h->idx.step), static_cast<unsigned long long>(m * h->idx.step),
             static_cast<unsigned long long>(std::min((m + 1) * h->idx.step, h->head.file_len)));
    return KXZ_FAIL_MSG(h, VERR_DEV_IO_ERROR, why);
}

// Walks the records from the nearest record a chain reached at or below
// block-aligned x to the record of x, into *foff; the cursor then stands
// there. A walk goes on only over whole records and bad-block words
// (chain_step); anything else stops it (-250, or -148 for a length above
// 2 x B). 0 or -1.
int walk_to(kxz_handle* h, uint64_t x, uint64_t* foff) {
    uint64_t off = 0;
    chain c;
    if (x != 0) walk_start(h, x, &off, &c.f);
    if (off > x) {
        log_debug("op.boff=%llu > offset=%llu error\n", static_cast<unsigned long long>(off),
                  static_cast<unsigned long long>(x));
        return KXZ_FAIL(h, VERR_INVALID_FILE_DATA);
    }
    for (uint64_t steps = (x - off) / block_len(h); steps; --steps) {
        const uint64_t f = c.f;
        int64_t got = 0;
        switch (chain_step(h, &c, &got)) {
        case step_rc::ok:
            break;
        case step_rc::io:
            return KXZ_IO_FAIL(h, got);
        case step_rc::end_mark:
            return end_mark_at(h, off, f);
        case step_rc::too_long:
            log_error("zlen=0x%x data baby error!\n", c.zlen);
            return KXZ_FAIL(h, VERR_INVALID_FILE_DATA);
        case step_rc::past_eof:
            return record_broken(h, off, f, c.zlen, "runs past the end of the file");
        case step_rc::not_repeated:
            return record_broken(h, off, f, c.zlen, "does not end in its length");
        }
        off += block_len(h);
        note_block(h, off, c.f);
    }
    h->cur_off = x;
    h->cur_foff = c.f;
    h->cur_sound = true;
    *foff = c.f;
    return 0;
}

// Slot m's entry believed or found damaged, by its link to the next entry
// (link_holds), else by a walk from the nearest record a chain reached
// below it. 0, or -1 when the walk met damage.
int judge_slot(kxz_handle* h, uint64_t m) {
    if (m == 0 || slot_state(h, m) != kSlotUnknown || link_holds(h, m)) return 0;
    uint64_t f = 0;
    return walk_to(h, m * h->idx.step, &f);
}

// The file offset of the record of block-aligned x into *foff; the cursor
// then stands there. A block is placed only by a chain of whole records and
// bad-block words from a record known to be where it is: the first record,
// a believed index entry, or the cursor where such a chain left it. The
// entry of x's slot is judged first (judge_slot); a slot whose entry names
// another record fails (-250). 0 or -1.
int kxz_get_block_offset(kxz_handle* h, uint64_t x, uint64_t* foff) {
    const uint64_t m = h->index_on ? slot_of(h, x) : 0;
    if (x != 0 && x == h->cur_off && h->cur_sound) {
        note_block(h, x, h->cur_foff);
        // A slot past those filled holds no claim to judge first.
        if (!h->index_on || m >= h->idx.filled || slot_state(h, m) == kSlotBelieved) {
            *foff = h->cur_foff;
            return 0;
        }
    }
    if (h->index_on && judge_slot(h, m) < 0) return -1;
    if (h->index_on && slot_state(h, m) == kSlotBad) return slot_damaged(h, m);
    return walk_to(h, x, foff);
}

struct record {
    uint64_t foff;  // file offset of its length word
    uint32_t zlen;  // L
    uint64_t elen;  // logical bytes it holds
};

// A bad record: the cursor moves on by its logical bytes and past its
// length word. After a bad-block word (stored length 0: sound) the next
// record begins there; after a damaged record nothing is known of what
// lies there, and the cursor is not taken again.
void skip_bad(kxz_handle* h, const record& r, uint64_t x, bool sound) {
    h->cur_off = x + r.elen;
    h->cur_foff = r.foff + 4;
    h->cur_sound = sound;
}

// Finds block x and reads its length word: 1 with *r filled; 0 at or past
// the logical length; -1 (the records ending below it among the causes).
int record_at(kxz_handle* h, uint64_t x, record* r) {
    if (x >= h->head.file_len) return 0;
    const uint64_t b = block_len(h);
    if (x % b != 0) return KXZ_FAIL(h, VERR_INVALID_PARAMETER);
    if (kxz_get_block_offset(h, x, &r->foff) < 0) return -1;
    r->elen = std::min(b, h->head.file_len - x);
    uint8_t w[4];
    const int64_t n = read_at(h, r->foff, w, 4);
    if (n == 0) return records_cut(h, x, r->foff, "the end of the file");
    if (n != 4) return KXZ_IO_FAIL(h, n);
    const uint32_t word = kxz_get32(h->head.endian, w);
    if (word & KXZ_END_MARK) return end_mark_at(h, x, r->foff);
    r->zlen = word;
    if (word == 0) {
        log_debug("zlen==0 bad block\n");
        skip_bad(h, *r, x, true);
        return KXZ_FAIL(h, VERR_DEV_IO_ERROR);
    }
    if (word > 2 * b) {
        log_error("offset=%llu foffset=%llu zlen=0x%x baby_error\n", static_cast<unsigned long long>(x),
                  static_cast<unsigned long long>(r->foff), word);
        return KXZ_FAIL(h, VERR_INVALID_FILE_DATA);
    }
    return 1;
}

// The packed bytes of r into dst (room bytes; with room for the rest of the
// record, the fill and the repeated length land after them): 0, or -1. The
// cursor moves past the record, or past its length word when the data falls
// short or the repeated length, where the file holds it, is another (the
// record is damaged). A record whose repeated length the file cuts off is
// read, but the cursor past it is not taken again.
int record_data(kxz_handle* h, const record& r, uint64_t x, uint8_t* dst, size_t room) {
    const uint64_t size = kxz_record_size(r.zlen), rest = size - 4;
    uint8_t word[4];
    const uint8_t* again = word;
    int64_t n = 0, t = 0;  // data bytes read, bytes of the repeated length read
    if (room >= rest) {
        n = read_at(h, r.foff + 4, dst, static_cast<size_t>(rest));
        t = n < 0 ? -1 : std::max<int64_t>(0, n - static_cast<int64_t>(rest - 4));
        again = dst + rest - 4;
        n = std::min<int64_t>(n, r.zlen);
    } else {
        n = read_at(h, r.foff + 4, dst, r.zlen);
        if (n == static_cast<int64_t>(r.zlen)) t = read_at(h, r.foff + size - 4, word, 4);
    }
    if (n != static_cast<int64_t>(r.zlen) || t < 0) {
        skip_bad(h, r, x, false);
        return KXZ_IO_FAIL(h, t < 0 ? t : n);
    }
    if (t == 4 && kxz_get32(h->head.endian, again) != r.zlen) {
        skip_bad(h, r, x, false);
        return record_broken(h, x, r.foff, r.zlen, "does not end in its length");
    }
    h->cur_off = x + r.elen;
    h->cur_foff = r.foff + size;
    h->cur_sound = t == 4;
    return 0;
}

// The packed buffer made ready for r, with room for the rest of the record:
// it grows only for a record that the file holds, and by no more than the
// file holds from there (never to what the header's block length allows
// alone: a sparse file makes that free).
int zbuf_for(kxz_handle* h, const record& r, uint64_t x) {
    const uint64_t rest = kxz_record_size(r.zlen) - 4;
    if (h->zbuf.cap >= rest) return 0;
    const int64_t size = os_file_size(h->file);
    if (size >= 0) h->fsize = static_cast<uint64_t>(size);
    if (size < 0 || r.foff + 4 + r.zlen > h->fsize) {
        skip_bad(h, r, x, false);
        return KXZ_FAIL(h, VERR_DEV_IO_ERROR);
    }
    const uint64_t most = std::min(kxz_record_size(static_cast<uint32_t>(2 * block_len(h))) - 4, h->fsize - r.foff - 4);
    return grow(h, &h->zbuf, rest, std::max(rest, most));
}

// Decodes block x into dst (capacity cap), or into the block buffer (the
// cache) when dst is NULL. The block's logical length, 0 at the end, or -1;
// a block that does not decode to exactly its logical length is damaged.
int64_t kxz_pread_block(kxz_handle* h, uint64_t x, uint8_t* dst, uint64_t cap) {
    if (pack_init(h) < 0) return -1;
    if (!dst && h->cache_valid && h->cache_off == x) return static_cast<int64_t>(h->cache_len);
    record r;
    const int found = record_at(h, x, &r);
    if (found <= 0) return found;
    if (zbuf_for(h, r, x) < 0 || record_data(h, r, x, h->zbuf.p, h->zbuf.cap) < 0) return -1;
    if (r.elen > h->pack.inst->codec->max_unpacked(r.zlen))
        return KXZ_FAIL_MSG(h, VERR_DEV_IO_ERROR, "the block cannot hold its logical length");
    if (!dst) {
        h->cache_valid = false;
        if (grow(h, &h->block, r.elen, block_len(h)) < 0) return -1;
        dst = h->block.p;
        cap = r.elen;
    }
    const int n = zcomp_unpack_ex(&h->pack, h->zbuf.p, r.zlen, dst, static_cast<size_t>(std::min(cap, r.elen)));
    if (n < 0 || static_cast<uint64_t>(n) != r.elen) return KXZ_FAIL(h, VERR_DEV_IO_ERROR);
    if (dst == h->block.p) {
        h->cache_valid = true;
        h->cache_off = x;
        h->cache_len = r.elen;
    }
    return n;
}

// Bytes of block x from `from` into out, at most n: the count, 0 at the
// end, or -1.
int64_t copy_part(kxz_handle* h, uint64_t x, uint64_t from, uint8_t* out, uint64_t n) {
    const int64_t got = kxz_pread_block(h, x, nullptr, 0);
    if (got <= 0) return got;
    if (static_cast<uint64_t>(got) <= from) return 0;
    const uint64_t cnt = std::min(n, static_cast<uint64_t>(got) - from);
    memcpy(out, h->block.p + from, static_cast<size_t>(cnt));
    return static_cast<int64_t>(cnt);
}

// ---- index -----------------------------------------------------------------------------------------

void free_map(kxz_handle* h) {
    os_free(h->bmap);
    mem_charge_give(&h->mem, h->bmap_cap * 8);
    h->bmap = nullptr;
    h->bmap_count = 0;
    h->bmap_cap = 0;
}

// The slots of a read-only open; -1 with the code recorded. The slots and
// the block map are held as entries are read and records reached (and
// charged then), not as far as the header's length would take them: a
// length that a sparse file makes room for costs nothing until it is read.
int index_build(kxz_handle* h) {
    const uint64_t step = kxz_index_step(h->head.block_len, h->head.off_blksize);
    if (step == 0) return 0;  // I below B: no index, reads walk
    const uint64_t len = h->head.file_len, b = h->head.block_len;
    const uint64_t blocks = len / b + (len % b != 0);
    const uint64_t room = h->fsize > KXZ_DATA_START ? (h->fsize - KXZ_DATA_START) / KXZ_RECORD_MIN : 0;
    if (blocks > room) return blocks_past_file(h, len, blocks);
    if (off_cache_init(&h->idx, len / step + 1, step, &h->mem, h->errp) < 0) {
        if (h->errp && h->errp->eno == 0) KXZ_FAIL(h, VERR_NO_MEMORY);
        return -1;
    }
    h->idx.state[0] = kSlotBelieved;
    h->bmap_on = blocks <= kBlockMapMax;
    h->bmap_count = h->bmap_on ? blocks : 0;
    if (h->head.off_cache) {
        const int rc = kxz_off_cache_file(h, KXZ_OFF_LOAD);
        if (rc < 0) {
            log_debug("kxz_off_cache_init_form_file failed\n");
            off_cache_free(&h->idx);
            free_map(h);
            // -2: the trailer's words or entries do not hold; -1: the
            // reason (the file's, memory, or the caller's budget) is
            // recorded already.
            if (rc == -2) return KXZ_FAIL_MSG(h, VERR_INVALID_FILE_DATA, kTrailerDamaged);
            return -1;
        }
        return 0;
    }
    if (h->no_side_file) return 0;
    log_debug("load woff_name %s\n", h->woff_name);
    uint8_t* e = nullptr;
    size_t bytes = 0;
    if (write_cache_info_get(h->woff_name, h->head.guid, static_cast<size_t>((h->idx.count - 1) * 8), &e, &bytes,
                             &h->mem, nullptr) == 0 && bytes) {
        // Entries the slots cannot hold are done without: reads walk.
        const int rc = off_cache_set_buf(&h->idx, KXZ_OFF_LOAD, h->head.endian, e, bytes, nullptr);
        log_debug("off_cache_set_buf woff_wlen=%zu ret=%d\n", bytes, rc);
    }
    os_free(e);
    mem_charge_give(&h->mem, bytes);
    return 0;
}

// ---- opening -----------------------------------------------------------------------------------------

void free_handle(kxz_handle* h) {
    write_cache_info_close(&h->wc);
    os_writer_drop(&h->writer);
    off_cache_free(&h->idx);
    free_map(h);
    pack_close(h);
    free_buf(h, &h->block);
    free_buf(h, &h->zbuf);
    if (h->file) os_file_close(h->file);
    h->~kxz_handle();
    os_free(h);
}

// Header fields of an existing image: 0, or -1 (recorded).
int read_head(kxz_handle* h) {
    uint8_t b[KXZ_HEAD_SIZE];
    const int64_t n = read_at(h, 0, b, sizeof b);
    if (n < 0) return KXZ_IO_FAIL(h, n);
    const int rc = kxz_head_decode(b, static_cast<size_t>(n), &h->head);
    if (rc < 0) return KXZ_FAIL(h, rc);
    char why[128];
    if (h->head.block_len < 1 || h->head.block_len > KXZ_BLOCK_LEN_MAX) {
        log_error("block_len=%u error\n", h->head.block_len);
        snprintf(why, sizeof why, "block_len=%u: outside 1 to %u", h->head.block_len, KXZ_BLOCK_LEN_MAX);
        return KXZ_FAIL_MSG(h, VERR_INVALID_FILE_HEAD, why);
    }
    if (static_cast<int64_t>(h->head.file_len) < 0) {
        // Refused before anything is set up: a writer would otherwise move
        // the trailer and empty the side file of an image it cannot serve.
        log_error("file_len=%lld < 0 error\n", static_cast<long long>(h->head.file_len));
        snprintf(why, sizeof why, "file_len=%llu: past the largest offset",
                 static_cast<unsigned long long>(h->head.file_len));
        return KXZ_FAIL_MSG(h, VERR_INVALID_FILE_HEAD, why);
    }
    if (static_cast<int64_t>(h->head.off_cache) < 0) {
        log_error("off_cache=%lld < 0 error\n", static_cast<long long>(h->head.off_cache));
        KXZ_FAIL(h, VERR_INVALID_FILE_HEAD);
        h->head.off_cache = 0;
    }
    const uint64_t at = h->head.off_cache;
    if (at != 0 && (at < KXZ_DATA_START || at + 8 >= h->fsize)) {
        log_error("off_cache=%llu error\n", static_cast<unsigned long long>(at));
        h->head.off_cache = 0;
    } else if (at != 0 && (h->fsize - at - 8) % 8 != 0) {
        log_error("off_cache=%llu error2\n", static_cast<unsigned long long>(at));
        h->head.off_cache = 0;
    }
    h->finished = h->head.file_len % h->head.block_len != 0;
    h->woff = h->fsize;
    return 0;
}

// ---- the tail of an image opened for writing --------------------------------------------------------

// The cut of an image's file at `at`, where its records are to end: the
// header first loses its trailer pointer, then the file what follows. 0 or
// -1.
int cut_records(kxz_handle* h, uint64_t at) {
    if (at < KXZ_DATA_START) return KXZ_FAIL(h, VERR_INVALID_FILE_HEAD);
    if (write_u64_at(h, KXZ_HEAD_OFF_CACHE_AT, 0) < 0 || cut_at(h, at) < 0) return -1;
    h->head.off_cache = 0;
    h->woff = at;
    return 0;
}

// What a walk of the whole records (both length words equal, inside the
// file) from the first up to the logical length found: where they end, or,
// when they stop below the length, the logical and file offsets where they
// stop (end 0); and the file offset of the record of every index slot it
// reached below the length, the entries a sound index holds.
struct records_walk {
    uint64_t end = 0;
    uint64_t stop_off = 0, stop_foff = 0;
    std::vector<uint64_t> entries;
};

// One read per record: its repeated length word and the next one's length.
void walk_records(kxz_handle* h, records_walk* t) {
    const uint64_t b = block_len(h), step = kxz_index_step(h->head.block_len, h->head.off_blksize);
    uint64_t off = 0;
    chain c;
    for (; off < h->head.file_len; off += b) {
        if (step && off && off % step == 0) t->entries.push_back(c.f);
        const uint64_t f = c.f;
        int64_t got = 0;
        if (chain_step(h, &c, &got) != step_rc::ok || c.last == 0) {
            c.f = f;  // a bad-block word stops a writer's walk too
            break;
        }
    }
    if (off >= h->head.file_len) {
        t->end = c.f;
        return;
    }
    t->stop_off = off;
    t->stop_foff = c.f;
}

// The index entries the image holds for a writer to check: the trailer's,
// else (when the side file is kept) the side file's. 0 or -1 (recorded).
int claimed_entries(kxz_handle* h, int afresh, std::vector<uint64_t>* out) {
    uint8_t* e = nullptr;
    size_t bytes = 0;
    if (h->head.off_cache) {
        const int rc = trailer_load(h, &e, &bytes);
        if (rc == -2) return KXZ_FAIL_MSG(h, VERR_INVALID_FILE_HEAD, kTrailerDamagedForWriter);
        if (rc < 0) return -1;
    } else if (!afresh) {
        const int rc = write_cache_info_get(h->woff_name, h->head.guid, KXZ_TRAILER_MAX, &e, &bytes);
        if (rc == -1) return KXZ_FAIL_MSG(h, VERR_INVALID_FILE_HEAD, "the side file cannot be set up");
    }
    // The entries' block goes however the copy ends.
    pl_scope_exit give_back([&] {
        if (h->head.off_cache)
            trailer_free(h, e, bytes);
        else
            os_free(e);
    });
    for (size_t i = 0; i + 8 <= bytes; i += 8) out->push_back(kxz_get64(h->head.endian, e + i));
    return 0;
}

// The side file made to hold exactly the entries (rewritten unless it holds
// them already), on the medium, and open for the entries of later blocks. 0
// or -1 (recorded).
int side_file_holds(kxz_handle* h, const std::vector<uint64_t>& entries, bool holds) {
    if (write_cache_info_init(&h->wc, h->woff_name, h->head.guid, h->head.endian, h->head.off_blksize,
                              h->head.block_len, holds ? 0 : 1) < 0)
        return KXZ_FAIL_MSG(h, VERR_INVALID_FILE_HEAD, "the side file cannot be set up");
    if (holds) return 0;
    std::vector<uint8_t> raw(entries.size() * 8);
    for (size_t i = 0; i < entries.size(); ++i) kxz_put64(h->head.endian, raw.data() + 8 * i, entries[i]);
    if ((!raw.empty() && os_file_pwrit_full(h->wc.file, raw.data(), raw.size(), KXZ_GUID_SIZE) < 0) ||
        !os_file_fsync(h->wc.file)) {
        char text[256], why[320];
        snprintf(why, sizeof why, "the side file cannot be set up: %s", os_errno_cstr(errno, text, sizeof text));
        write_cache_info_close(&h->wc);
        return KXZ_FAIL_MSG(h, VERR_INVALID_FILE_HEAD, why);
    }
    h->wc.count = entries.size();
    return 0;
}

// A writer's open (and the first append after a finish or a repair) walks
// the records of the logical length and judges the index against them:
// appends go right where those records end, so they must reach the length
// whole, and every entry of the trailer or kept side file below the length
// must name the record that the walk found at its offset. Then the side
// file holds exactly those entries, and whatever followed the records (a
// trailer, records a writer killed before a sync or close appended past
// the length) is cut. An image that fails (a bad length word, repeated
// length or end mark below the length, an entry naming another record) is
// left as it is and takes no block until the repair
// (kxz_off_cache_fix_del) cuts it where the damage begins: a block
// appended anyway would not be where readers look for it. 0 or -1.
int settle_tail(kxz_handle* h, int afresh) {
    std::vector<uint64_t> claims;
    if (claimed_entries(h, afresh, &claims) < 0) return -1;
    records_walk t;
    walk_records(h, &t);
    const uint64_t step = kxz_index_step(h->head.block_len, h->head.off_blksize);
    const size_t checked = std::min(claims.size(), t.entries.size());
    for (size_t i = 0; i < checked; ++i) {
        if (claims[i] == t.entries[i]) continue;
        snprintf(h->damage, sizeof h->damage,
                 "the image is damaged: its index entry for logical offset %llu names file offset %llu, not the "
                 "record there at %llu",
                 static_cast<unsigned long long>((i + 1) * step), static_cast<unsigned long long>(claims[i]),
                 static_cast<unsigned long long>(t.entries[i]));
        note_cut(h, (i + 1) * step, t.entries[i]);
        break;
    }
    if (!t.end && !h->damage[0])
        snprintf(h->damage, sizeof h->damage, "the image is damaged: its records do not reach its length");
    if (!t.end) note_cut(h, t.stop_off, t.stop_foff);
    if (h->damage[0]) {
        log_warn("file_len=%llu: %s, no block is appended\n", static_cast<unsigned long long>(h->head.file_len),
                 h->damage);
        return 0;
    }
    const bool holds = !h->head.off_cache && !afresh && claims == t.entries;
    if (side_file_holds(h, t.entries, holds) < 0) return -1;
    if (t.end < h->fsize || h->head.off_cache) {
        log_warn("file_len=%llu: %llu bytes after the last record at %llu cut\n",
                 static_cast<unsigned long long>(h->head.file_len),
                 static_cast<unsigned long long>(h->fsize - t.end), static_cast<unsigned long long>(t.end));
        if (cut_records(h, t.end) < 0) return -1;
    }
    h->woff = t.end;
    return 0;
}

// Takes the image as its one writer before anything of it is read or
// changed: a second writable open, in this process or another, is refused
// (-114) and leaves the image and its side file as they are. 0 or -1.
int take_writer(kxz_handle* h, const char* path) {
    if (os_writer_take(os_file_fd(h->file), path, &h->writer, h->errp) == 0) return 0;
    if (h->errp && h->errp->eno == VERR_SHARING_VIOLATION) log_warn("[%s] is open for writing elsewhere\n", path);
    return -1;
}

kxz_handle* open_fail(kxz_handle* h) {
    free_handle(h);
    return nullptr;
}

void log_open(const kxz_handle* h) {
    const kxz_head& d = h->head;
    log_debug("endian=%d major_ver=%u minor_ver=%u\n", d.endian, d.major_ver, d.minor_ver);
    log_debug("pack_type=%u block_len=%u  read_only=%u\n", d.pack_type, d.block_len, h->writable ? 0u : 1u);
    log_debug("file_len=%llu sector_size=%u\n", static_cast<unsigned long long>(d.file_len), d.sector_size);
    log_debug("off_cache=%llu off_cache_size=%u off_blksize=%u\n", static_cast<unsigned long long>(d.off_cache),
              d.off_cache ? static_cast<unsigned>(h->fsize - d.off_cache - 8) : 0u, d.off_blksize);
}

// ---- following a writer ------------------------------------------------------------------------------

// The trailer pointer of a header read at file size `size`, as an open
// takes it: 0 when it does not point at a trailer that ends the file.
uint64_t trailer_of(uint64_t at, uint64_t size) {
    if (static_cast<int64_t>(at) < 0 || (at != 0 && (at < KXZ_DATA_START || at + 8 >= size))) return 0;
    return at != 0 && (size - at - 8) % 8 != 0 ? 0 : at;
}

// The slots and the block map made to cover the logical length len (held
// as they are reached, as at the open). 0.
int grow_index(kxz_handle* h, uint64_t len) {
    const uint64_t b = block_len(h), blocks = len / b + (len % b != 0);
    if (h->bmap_on && blocks <= kBlockMapMax && blocks > h->bmap_count) h->bmap_count = blocks;
    if (!h->index_on) return 0;
    const uint64_t count = len / h->idx.step + 1;
    if (count > h->idx.count) off_cache_set_count(&h->idx, count);
    return 0;
}

// The index entries a writer made since the handle looked (the trailer's
// when the header names one, else the side file's) go into the slots not
// filled yet, as claims judged like every entry (also where a walk went
// past the slot's offset before). Entries that cannot be read are done
// without: the blocks are walked to.
void take_new_entries(kxz_handle* h) {
    if (!h->index_on || h->idx.filled >= h->idx.count) return;
    pl_err_t* const errp = h->errp;
    h->errp = nullptr;  // a trailer a writer is rewriting is no failure of the read
    uint8_t* e = nullptr;
    size_t bytes = 0;
    if (h->head.off_cache) {
        if (trailer_load(h, &e, &bytes) != 0) bytes = 0;
    } else if (!h->no_side_file) {
        if (write_cache_info_get(h->woff_name, h->head.guid, KXZ_TRAILER_MAX, &e, &bytes, &h->mem, nullptr) != 0)
            bytes = 0;
    }
    h->errp = errp;
    uint64_t n = std::min<uint64_t>(bytes / 8 + 1, h->idx.count);
    // Entries the slots cannot hold are done without: those blocks are walked to.
    if (n > h->idx.cap && off_cache_room(&h->idx, n, nullptr) < 0) n = std::min(n, h->idx.cap);
    for (uint64_t m = h->idx.filled; m < n; ++m) {
        h->idx.foff[m] = kxz_get64(h->head.endian, e + 8 * (m - 1));
        h->idx.state[m] = kSlotUnknown;
    }
    h->idx.filled = std::max(h->idx.filled, n);
    os_free(e);
    mem_charge_give(&h->mem, bytes);
}

// A reader's first look at an image that was empty when it was opened: the
// header a writer has written since, taken as an open takes it. 1 when it
// is there, 0 while it is not (nothing is known yet), -1.
int take_first_head(kxz_handle* h) {
    const kxz_head empty = h->head;
    pl_err_t* const errp = h->errp;
    h->errp = nullptr;
    const int rc = read_head(h);
    h->errp = errp;
    if (rc < 0) {  // not written whole yet
        h->head = empty;
        return 0;
    }
    h->is_new = false;
    h->head_pending = false;
    pack_close(h);  // the codec is the header's
    if (kxz_off_cache_enable(h) < 0) return -1;
    return 1;
}

// A read-only handle follows the image's writer (of this process or
// another): the header's length, trailer pointer and the index entries of
// blocks appended and synced since it looked. An image whose header now
// names other block parameters, another guid or a shorter length has been
// made again: the handle keeps what it knew. 1 when the length grew, 0
// when not, -1 (recorded).
int follow_writer(kxz_handle* h) {
    const int64_t size = os_file_size(h->file);
    if (size < 0) return KXZ_IO_FAIL(h, -1);
    if (static_cast<uint64_t>(size) < KXZ_HEAD_SIZE) return 0;
    const uint64_t was = h->head.file_len;
    h->fsize = static_cast<uint64_t>(size);
    if (h->head_pending) {
        const int rc = take_first_head(h);
        return rc <= 0 ? rc : h->head.file_len > was;
    }
    uint8_t b[KXZ_HEAD_SIZE];
    const int64_t n = read_at(h, 0, b, sizeof b);
    if (n < 0) return KXZ_IO_FAIL(h, n);
    kxz_head d;
    if (kxz_head_decode(b, static_cast<size_t>(n), &d) != 0) return 0;
    const kxz_head& o = h->head;
    if (d.endian != o.endian || d.pack_type != o.pack_type || d.block_len != o.block_len ||
        d.off_blksize != o.off_blksize || memcmp(d.guid, o.guid, KXZ_GUID_SIZE) != 0 ||
        static_cast<int64_t>(d.file_len) < 0 || d.file_len <= was)
        return 0;
    const uint64_t blocks = d.file_len / d.block_len + (d.file_len % d.block_len != 0);
    if (blocks > (h->fsize - KXZ_DATA_START) / KXZ_RECORD_MIN) return blocks_past_file(h, d.file_len, blocks);
    if (grow_index(h, d.file_len) < 0) return -1;
    h->head.file_len = d.file_len;
    h->head.off_cache = trailer_of(d.off_cache, h->fsize);
    h->finished = d.file_len % d.block_len != 0;
    take_new_entries(h);
    return 1;
}

}  // namespace

// ---- open and close ----------------------------------------------------------------------------------

namespace {
// The steps of an open once its handle holds the image's file.
kxz_handle* open_steps(kxz_handle* h, const char* path, int afresh, bool emptied);
}  // namespace

kxz_handle* kxz_open(const char* path, os_file_flag_t flags, pl_err_t* errp) { return kxz_open2(path, flags, errp, 0); }

kxz_handle* kxz_open2(const char* path, os_file_flag_t flags, pl_err_t* errp, uint32_t opts) {
    char side[OS_FILE_NAME_MAX];
    if (snprintf(side, sizeof side, "%s_off", path) >= static_cast<int>(sizeof side)) {
        fail_at(errp, __LINE__, __func__, VERR_FILENAME_TOO_LONG, nullptr);
        return nullptr;
    }
    return kxz_open3(path, side, flags, errp, opts);
}

kxz_handle* kxz_open3(const char* path, const char* side, os_file_flag_t flags, pl_err_t* errp, uint32_t opts) {
    return kxz_open4(path, side, flags, errp, opts, nullptr);
}

kxz_handle* kxz_open4(const char* path, const char* side, os_file_flag_t flags, pl_err_t* errp, uint32_t opts,
                      const mem_charge_t* mem) {
    const bool writable = (flags & (WO | RW)) != 0;
    const int afresh = writable && !(flags & APPEND) ? 1 : 0;
    // A writer empties the image (TRUNC) only once it holds it alone.
    const bool emptied = writable && (flags & TRUNC);
    if (writable) flags = (flags & ~(WO | APPEND | TRUNC)) | RW;
    os_file_t* f = os_file_open2s(path, flags, errp);
    if (!f) return nullptr;
    void* raw = os_malloc(sizeof(kxz_handle));
    if (!raw) {
        os_file_close(f);
        fail_at(errp, __LINE__, __func__, VERR_NO_MEMORY, nullptr);
        return nullptr;
    }
    auto* h = new (raw) kxz_handle;
    if (mem) h->mem = {.take = mem->take, .give = mem->give, .arg = mem->arg};
    h->file = f;
    h->oflag = flags;
    h->errp = errp;
    h->writable = writable;
    h->no_side_file = (opts & KXZ_OPEN_NO_SIDE_FILE) != 0;
    // From here the handle holds the file: memory that runs out in a step
    // of the open closes both and answers -8.
    try {
        os_file_name_prepare(side, 0, h->woff_name);
        return open_steps(h, path, afresh, emptied);
    } catch (const std::bad_alloc&) {
        fail_at(errp, __LINE__, __func__, VERR_NO_MEMORY, nullptr);
        return open_fail(h);
    }
}

namespace {

kxz_handle* open_steps(kxz_handle* h, const char* path, int afresh, bool emptied) {
    os_file_t* const f = h->file;
    const bool writable = h->writable;
    if (writable && take_writer(h, path) < 0) return open_fail(h);
    if (emptied && !os_file_ftruncate(f, 0)) {
        KXZ_IO_FAIL(h, -1);
        return open_fail(h);
    }
    const int64_t size = os_file_size(f);
    if (size < 0) {
        KXZ_IO_FAIL(h, -1);
        return open_fail(h);
    }
    h->fsize = static_cast<uint64_t>(size);
    if (h->fsize > 0 && h->fsize < KXZ_HEAD_SIZE) {
        KXZ_FAIL(h, VERR_INVALID_FILE_HEAD);
        return open_fail(h);
    }
    if (h->fsize == 0) {
        kxz_head_default(&h->head);
        guid_get_buf(h->head.guid, KXZ_GUID_SIZE);
        h->is_new = true;
        h->head_pending = true;
        log_open(h);
        return h;
    }
    if (read_head(h) < 0) return open_fail(h);
    if (!writable) {
        if (kxz_off_cache_enable(h) < 0) return open_fail(h);
    } else if (!h->finished) {
        if (settle_tail(h, afresh) < 0) return open_fail(h);
    }
    log_open(h);
    return h;
}

}  // namespace

int kxz_close(kxz_handle* h) {
    if (!h) return 0;
    log_debug("h=0x%p oflag=%x\n", static_cast<void*>(h), h->oflag);
    int rc = 0;
    if (h->writable && (h->len_changed || h->unsynced) && !kxz_sync(h)) rc = -1;
    free_handle(h);
    return rc;
}

int kxz_refresh(kxz_handle* h) { return h->writable ? 0 : follow_writer(h); }

// ---- reading -------------------------------------------------------------------------------------------

int64_t kxz_pread(kxz_handle* h, uint64_t off, void* buf, size_t len) {
    const uint64_t x = off == kAll ? h->pos : off;
    // A read that reaches the known end looks for what a writer synced since.
    if (len && (x >= h->head.file_len || len > h->head.file_len - x) && kxz_refresh(h) < 0) return -1;
    if (pack_init(h) < 0) return -1;
    const uint64_t flen = h->head.file_len;
    if (x >= flen) return 0;
    const uint64_t n = std::min<uint64_t>(len, flen - x);
    if (n == 0) return 0;
    auto* out = static_cast<uint8_t*>(buf);
    const uint64_t b = block_len(h);
    uint64_t done = 0;
    if (x % b == 0 && (n == b || (x + n == flen && n < b))) {
        const int64_t got = kxz_pread_block(h, x, out, n);
        if (got < 0) return -1;
        done = static_cast<uint64_t>(got);
    } else {
        const uint64_t head = x % b, first = x - head, end = x + n, tail = end % b, last = end - tail;
        uint64_t next = first;
        bool more = true;
        if (head) {
            const int64_t got = copy_part(h, first, head, out, n);
            if (got < 0) return -1;
            done = static_cast<uint64_t>(got);
            more = got > 0 && done < n;
            next = first + b;
        }
        for (; more && next < last; next += b) {
            const int64_t got = kxz_pread_block(h, next, out + done, b);
            if (got < 0) return -1;
            done += static_cast<uint64_t>(got);
            more = got > 0;
        }
        if (more && tail && done < n) {
            const int64_t got = copy_part(h, last, 0, out + done, tail);
            if (got < 0) return -1;
            done += static_cast<uint64_t>(got);
        }
    }
    h->pos = x + done;
    return static_cast<int64_t>(done);
}

int64_t kxz_preadz(kxz_handle* h, uint64_t off, void* buf, size_t len, uint32_t* zlen) {
    if (len == 0) return 0;
    const uint64_t x = off == kAll ? h->cur_off : off;
    if (x >= h->head.file_len && kxz_refresh(h) < 0) return -1;
    record r;
    const int found = record_at(h, x, &r);
    if (found <= 0) return found;
    if (r.zlen > len) return KXZ_FAIL_MSG(h, VERR_INVALID_PARAMETER, "the stored block is larger than the buffer");
    if (record_data(h, r, x, static_cast<uint8_t*>(buf), len) < 0) return -1;
    if (zlen) *zlen = r.zlen;
    return static_cast<int64_t>(r.elen);
}

// ---- writing -------------------------------------------------------------------------------------------

namespace {

// A writer that found damage takes no block and writes no trailer: -1
// (-250), saying what it does not do.
int refuse_damaged(kxz_handle* h, const char* what = "no block is appended") {
    char why[320];
    snprintf(why, sizeof why, "%s, so %s", h->damage, what);
    return KXZ_FAIL_MSG(h, VERR_DEV_IO_ERROR, why);
}

// The side-file writer, set up before a block is appended: a new image's
// starts afresh; otherwise (after a finish) the records are walked and the
// index judged again. 0 or -1.
int prepare_append(kxz_handle* h) {
    if (!h->head_pending) return settle_tail(h, 0);
    return write_cache_info_init(&h->wc, h->woff_name, h->head.guid, h->head.endian, h->head.off_blksize,
                                 h->head.block_len, 1);
}

// What every block write checks before anything is made or written.
int write_checks(kxz_handle* h, uint64_t off, size_t len) {
    if (!h->writable || h->finished) return KXZ_FAIL(h, VERR_WRITE_PROTECT);
    if (h->damage[0]) return refuse_damaged(h);
    if (block_len(h) == 0) return KXZ_FAIL_MSG(h, VERR_INVALID_PARAMETER, "the block length is not set");
    if (off != kAll && off != h->head.file_len)
        return KXZ_FAIL_MSG(h, VERR_INVALID_PARAMETER, "Only supports tail write data");
    if (len > block_len(h) || h->head.file_len > UINT64_MAX - len) return KXZ_FAIL(h, VERR_INVALID_PARAMETER);
    return 0;
}

}  // namespace

namespace {

// Appends one record of zlen stored bytes holding len logical bytes, given
// as pieces that together are the whole record (length word, data, fill,
// length again), at the tail. len or -1.
int64_t append_record(kxz_handle* h, size_t len, uint32_t zlen, const os_iovec_t* io, int count) {
    if (!h->wc.file && prepare_append(h) < 0) return KXZ_FAIL(h, VERR_WRITE_PROTECT);
    if (h->damage[0]) return refuse_damaged(h);
    if (h->head_pending && write_head(h) < 0) return -1;
    const uint64_t w = h->woff;
    if (write_at(h, w, io, count) < 0) {
        os_file_ftruncate(h->file, w);
        return -1;
    }
    const uint64_t old = h->head.file_len;
    // The record's index entry (when it takes one) is part of the append: a
    // side file that cannot take it (a full disk) fails the append.
    if (write_cache_info_set(&h->wc, old, w) < 0) {
        KXZ_IO_FAIL(h, -1);
        os_file_ftruncate(h->file, w);
        return -1;
    }
    h->head.file_len = old + len;
    h->len_changed = true;
    h->unsynced = true;
    if (len != block_len(h)) {
        // The length that finishes the image goes to the header at once,
        // after the records it counts are on the medium.
        h->finished = true;
        if (flush_records(h) < 0 || !kxz_update_len(h, kAll)) {
            os_file_ftruncate(h->file, w);
            h->head.file_len = old;
            h->finished = false;
            return -1;
        }
    }
    h->woff = w + kxz_record_size(zlen);
    h->fsize = std::max(h->fsize, h->woff);
    h->pos = old + len;
    return static_cast<int64_t>(len);
}

// The zero fill after zlen stored bytes.
size_t fill_of(uint32_t zlen) { return static_cast<size_t>(kxz_record_size(zlen) - 8 - zlen); }

}  // namespace

int64_t kxz_pwritez(kxz_handle* h, uint64_t off, const void* zbuf, size_t len, uint32_t zlen) {
    if (zlen == 0) return kxz_pwrite(h, off, zbuf, len);
    if (write_checks(h, off, len) < 0) return -1;
    if (zlen > 2 * block_len(h))
        return KXZ_FAIL_MSG(h, VERR_INVALID_PARAMETER, "the stored block is longer than twice the block length");
    if (len == 0) return 0;
    uint8_t word[4];
    uint8_t tail[8] = {};
    kxz_put32(h->head.endian, word, zlen);
    const size_t fill = fill_of(zlen);
    kxz_put32(h->head.endian, tail + fill, zlen);
    const os_iovec_t io[] = {{word, 4}, {const_cast<void*>(zbuf), zlen}, {tail, fill + 4}};
    return append_record(h, len, zlen, io, 3);
}

// The block is packed into the packed buffer between room for the length
// word and for the fill and the word again, so that the whole record goes
// to the file in one write.
int64_t kxz_pwrite(kxz_handle* h, uint64_t off, const void* buf, size_t len) {
    if (len == 0) return 0;
    if (write_checks(h, off, len) < 0 || pack_init(h) < 0) return -1;
    const uint64_t cap = 2 * uint64_t{len};
    if (grow(h, &h->zbuf, kxz_record_size(static_cast<uint32_t>(cap)), kxz_record_size(2 * block_len(h))) < 0)
        return -1;
    uint8_t* rec = h->zbuf.p;
    const int z = zcomp_pack_ex(&h->pack, buf, len, rec + 4, static_cast<size_t>(cap));
    if (z <= 0) return KXZ_FAIL_MSG(h, VERR_GENERAL, "the block cannot be packed");
    const auto zlen = static_cast<uint32_t>(z);
    const size_t fill = fill_of(zlen);
    kxz_put32(h->head.endian, rec, zlen);
    memset(rec + 4 + zlen, 0, fill);
    kxz_put32(h->head.endian, rec + 4 + zlen + fill, zlen);
    const os_iovec_t io = {rec, static_cast<size_t>(kxz_record_size(zlen))};
    return append_record(h, len, zlen, &io, 1);
}

// ---- small operations ------------------------------------------------------------------------------

uint64_t kxz_size(const kxz_handle* h) { return h->head.file_len; }

uint64_t kxz_tell(const kxz_handle* h) { return h->pos; }

int kxz_set_offset(kxz_handle* h, uint64_t off) {
    if (h->writable && off > h->head.file_len)
        return KXZ_FAIL_MSG(h, VERR_INVALID_PARAMETER, "Offset cannot be greater than file length");
    h->pos = off;
    return 0;
}

int kxz_truncate(kxz_handle* h, uint64_t len) {
    if (len != 0) {
        KXZ_FAIL(h, VERR_NOT_IMPLEMENTED);
        return 0;
    }
    if (!h->writable) {
        KXZ_FAIL(h, VERR_WRITE_PROTECT);
        return 0;
    }
    if (!os_file_ftruncate(h->file, 0)) {
        KXZ_IO_FAIL(h, -1);
        return 0;
    }
    write_cache_info_close(&h->wc);
    os_unlink(h->woff_name);
    off_cache_free(&h->idx);
    free_map(h);
    pack_close(h);
    kxz_head fresh;
    kxz_head_default(&fresh);
    fresh.pack_type = h->head.pack_type;
    fresh.block_len = h->head.block_len;
    fresh.sector_size = h->head.sector_size;
    memcpy(fresh.guid, h->head.guid, KXZ_GUID_SIZE);
    h->head = fresh;
    h->fsize = 0;
    h->woff = 0;
    h->pos = 0;
    h->cur_off = 0;
    h->cur_foff = KXZ_DATA_START;
    h->finished = false;
    h->is_new = true;
    h->head_pending = true;
    h->index_tried = false;
    h->index_on = false;
    h->cur_sound = true;
    h->cut_noted = false;
    h->damage[0] = 0;
    h->len_changed = false;
    h->unsynced = true;  // the emptying lands with the next sync or the close
    return 1;
}

// The records and their index entries land first, then the length that
// makes them part of the image: a length on disk never counts a record that
// is not there, and a writer killed after the sync leaves every record it
// counts readable. A finished image is synced as any other (its length went
// to the header when its last block was appended, after its records).
int kxz_sync(kxz_handle* h) {
    if (flush_records(h) < 0) return 0;
    if (h->len_changed) {
        if (!kxz_update_len(h, kAll)) return 0;
        if (!os_file_fsync(h->file)) {
            KXZ_IO_FAIL(h, -1);
            return 0;
        }
    }
    h->unsynced = false;
    return 1;
}

int kxz_woff_cache_write_to_file(kxz_handle* h) {
    log_verb("==>\n");
    if (!h->writable) return KXZ_FAIL(h, VERR_WRITE_PROTECT);
    if (h->damage[0]) return refuse_damaged(h, "it is not finished");
    write_cache_info_close(&h->wc);
    uint8_t* e = nullptr;
    size_t bytes = 0;
    const int rc = write_cache_info_get(h->woff_name, h->head.guid, KXZ_TRAILER_MAX, &e, &bytes);
    if (rc == -2) return 0;  // no side file: nothing left to finish
    if (rc < 0) return KXZ_FAIL_MSG(h, VERR_INVALID_FILE_DATA, "the side file cannot be read");
    const int wrote = bytes ? kxz_off_cache_write(h, e, bytes) : 0;
    os_free(e);
    if (wrote < 0) return -1;
    if (os_unlink(h->woff_name) != 0) log2_at(LOG_ERR | LOG_ERRNO, "unlink [%s] error: ", h->woff_name);
    return 0;
}

uint32_t kxz_get_pack_type(const kxz_handle* h) { return h->head.pack_type; }

int kxz_set_pack_type(kxz_handle* h, uint32_t type) {
    if (!settable(h)) return KXZ_FAIL_MSG(h, VERR_INVALID_PARAMETER, "the block parameters are fixed");
    h->head.pack_type = type;
    pack_close(h);  // the next block is packed with the new codec
    return 0;
}

uint32_t kxz_get_block_len(const kxz_handle* h) { return h->head.block_len; }

int kxz_set_block_len(kxz_handle* h, uint32_t len) {
    if (!settable(h)) return KXZ_FAIL_MSG(h, VERR_INVALID_PARAMETER, "the block parameters are fixed");
    if (len >= KXZ_SET_BLOCK_LEN_END) {
        log_error("len=%u error: max=%u\n", len, KXZ_SET_BLOCK_LEN_END);
        return KXZ_FAIL(h, VERR_INVALID_PARAMETER);
    }
    h->head.block_len = len;
    return 0;
}

uint32_t kxz_get_sector_size(const kxz_handle* h) { return h->head.sector_size; }

int kxz_set_sector_size(kxz_handle* h, uint32_t size) {
    if (!settable(h)) return KXZ_FAIL_MSG(h, VERR_INVALID_PARAMETER, "the block parameters are fixed");
    h->head.sector_size = size;
    return 0;
}

int kxz_is_new(const kxz_handle* h) { return settable(h) ? 1 : 0; }

int kxz_get_kind(const kxz_handle* h) { return h->finished ? KXZ_KIND_FIXED : KXZ_KIND_EXTENSIBLE; }

// ---- index operations ------------------------------------------------------------------------------

int kxz_off_cache_enable(kxz_handle* h) {
    if (h->index_tried) return 0;
    h->index_tried = true;
    if (index_build(h) < 0) return -1;
    h->index_on = h->idx.foff != nullptr;
    return 0;
}

int kxz_off_cache_fix_del(kxz_handle* h) {
    // Cut where damage was found (an end mark a read met, or where a
    // writer's open found the records or the index going wrong): the blocks
    // from there on are gone, so the length ends there too, written first
    // (a crash before the cut then leaves records past the length, which a
    // writer's open cuts).
    const bool at_cut = h->cut_noted && h->cut_foff >= KXZ_DATA_START;
    if (at_cut) h->head.off_cache = h->cut_foff;
    h->cut_noted = false;
    if (h->head.off_cache == 0) return 0;
    if (at_cut && h->cut_off < h->head.file_len) {
        h->head.file_len = h->cut_off;
        if (write_u64_at(h, KXZ_HEAD_FILE_LEN_AT, h->head.file_len) < 0) return -1;
    }
    if (cut_records(h, h->head.off_cache) < 0) return -1;
    if (!at_cut) return 0;
    // A writer walks what is left and takes blocks again when it holds.
    h->damage[0] = 0;
    write_cache_info_close(&h->wc);
    return h->writable && !h->finished ? settle_tail(h, 0) : 0;
}

int kxz_has_off_cache(const kxz_handle* h) { return h->head.off_cache != 0 ? 1 : 0; }

int kxz_off_cache_verify(kxz_handle* h) {
    return h->head.off_cache ? kxz_off_cache_file(h, KXZ_OFF_VERIFY) : 0;
}

int kxz_off_cache_save(kxz_handle* h) {
    if (h->idx.count < 2) return 0;
    if (!h->writable) return KXZ_FAIL(h, VERR_WRITE_PROTECT);
    const uint64_t bytes = (h->idx.count - 1) * 8;
    if (bytes > KXZ_TRAILER_MAX) return KXZ_FAIL(h, VERR_INVALID_PARAMETER);
    auto* e = static_cast<uint8_t*>(os_malloc(static_cast<size_t>(bytes)));
    if (!e) return KXZ_FAIL(h, VERR_NO_MEMORY);
    off_cache_set_buf(&h->idx, KXZ_OFF_STORE, h->head.endian, e, static_cast<size_t>(bytes), nullptr);
    const int rc = kxz_off_cache_write(h, e, static_cast<size_t>(bytes));
    os_free(e);
    return rc;
}

int64_t kxz_off_cache_test(kxz_handle* h) {
    log_debug("count=%llu\n", static_cast<unsigned long long>(h->idx.filled));
    int64_t last = 0;
    for (uint64_t i = 0; i < h->idx.filled; ++i) {
        if (i && h->idx.foff[i] == 0) continue;
        log_debug("off=%llu foff=%llu\n", static_cast<unsigned long long>(i * h->idx.step),
                  static_cast<unsigned long long>(h->idx.foff[i]));
        last = kxz_pread_block(h, i * h->idx.step, nullptr, 0);
        if (last < 0 && h->errp) log_debug("read errno=%d error:%s\n", h->errp->eno, pl_err_msg(h->errp));
    }
    return last;
}
