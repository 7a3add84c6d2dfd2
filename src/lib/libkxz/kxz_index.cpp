// Keeps the offsets of records that start at multiples of the step S, as slots in memory and as
// entries in the side file. Slot m stands for logical offset m * S; slot 0 has no entry, so entry
// k on disk belongs to slot k + 1. Both forms grow in sequence: off_cache_add and
// write_cache_info_set take just the next multiple of S and pass over other offsets. Each needs
// its init call first. write_cache_info_get reads the side file's entries into a buffer, in the
// form off_cache_set_buf loads into slots.
#define LOG_TAG "kxz"
#include "libkxz/kxz_index.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "libkxz/kxz_fmt.h"
#include "liblog/liblog.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/verr.h"

namespace {

// Bytes of one record offset, in memory and in the side file alike.
constexpr uint64_t kEntry = 8;
constexpr uint64_t kSlotBytes = kEntry + 1;  // a slot's record offset and state
constexpr uint64_t kFirstSlots = 64;        // held at the start

}  // namespace

// ---- in-memory slots ---------------------------------------------------------------------------

int off_cache_init(kxz_off_cache* c, uint64_t count, uint64_t step, mem_charge_t* mem, pl_err_t* errp) {
    // Gives back the arrays and charge of an earlier use, so c must be zeroed or hold a valid
    // index on entry.
    off_cache_free(c);
    if (count == 0) return -1;
    c->count = count;
    c->step = step;
    c->mem = mem;
    if (off_cache_room(c, std::min<uint64_t>(count, kFirstSlots), errp) < 0) {
        off_cache_free(c);
        return -1;
    }
    // Slot 0 counts as filled though its offset is 0: the first block needs no entry, and the next
    // slot to add is 1.
    c->filled = 1;
    return 0;
}

void off_cache_free(kxz_off_cache* c) {
    os_free(c->foff);
    os_free(c->state);
    // off_cache_room charges only the growth each time, so cap * kSlotBytes is the whole sum
    // taken. It has to be given back before the reset loses cap and mem.
    mem_charge_t* mem = c->mem;
    if (mem) mem_charge_give(mem, c->cap * kSlotBytes);
    *c = {};
}

// Makes at least n slots available, or count if that is less. With count 1000 and cap 64, asking
// for 65 grows to 128; with count 100 it grows to 100. Success therefore does not promise that
// slot n - 1 exists when n is above count.
int off_cache_room(kxz_off_cache* c, uint64_t n, pl_err_t* errp) {
    n = std::min(n, c->count);
    if (n <= c->cap) return 0;
    // Doubled as they grow (within N): a walk that fills them one by one
    // reallocates now and then.
    const uint64_t want = std::min(c->count, std::max(n, c->cap * 2));
    if (want > SIZE_MAX / kEntry) {
        PL_ERR_SET(errp, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return -1;
    }
    // Charged before allocating, so a refusal leaves the arrays as they were.
    if (mem_charge_take(c->mem, (want - c->cap) * kSlotBytes, errp) < 0) return -1;
    auto* f = static_cast<uint64_t*>(os_realloc_clear(c->foff, c->cap * kEntry, want * kEntry));
    // Stored at once, since the old pointer is gone after a successful realloc. If the state array
    // then fails, foff is merely longer than cap says, and cap stays the bound for both.
    if (f) c->foff = f;
    auto* st = f ? static_cast<uint8_t*>(os_realloc_clear(c->state, c->cap, want)) : nullptr;
    if (st) c->state = st;
    if (!f || !st) {
        mem_charge_give(c->mem, (want - c->cap) * kSlotBytes);
        PL_ERR_SET(errp, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return -1;
    }
    c->cap = want;
    return 0;
}

// Moves only the bound; the slots held, filled and the charge stay as they are.
void off_cache_set_count(kxz_off_cache* c, uint64_t n) { c->count = n; }

void off_cache_set_state(kxz_off_cache* c, uint64_t m, uint8_t v) {
    if (m >= c->cap && off_cache_room(c, m + 1, nullptr) < 0) return;
    // Tested again because off_cache_room succeeds without reaching m when m is at or past count;
    // such a state is dropped.
    if (m < c->cap) c->state[m] = v;
}

void off_cache_add(kxz_off_cache* c, uint64_t off, uint64_t foff) {
    if (!c->foff || off == 0 || c->filled >= c->count || c->step == 0) return;
    // With step 1000 and filled 3, only offset 3000 is taken; 3500 and 4000 are ignored. A gap is
    // thus never stored, and an offset missed here stops the index growing until it is offered
    // again.
    if (off / c->step != c->filled || off % c->step != 0) return;
    if (c->filled >= c->cap && off_cache_room(c, c->filled + 1, nullptr) < 0) return;
    c->foff[c->filled++] = foff;
}

// Finds the nearest known slot at or below x; both results 0 mean there is none and a walk starts
// at the first record. With step 1000 and x 3500 the search begins at slot 3; if that holds 0 and
// slot 2 is known, *off is 2000.
void off_cache_get(const kxz_off_cache* c, uint64_t x, uint64_t* off, uint64_t* foff) {
    *off = 0;
    *foff = 0;
    if (!c->foff || x == 0 || c->step == 0) return;
    uint64_t i = x / c->step;
    if (i == 0) return;
    if (i > c->filled) i = c->filled;
    if (i > c->count - 1) i = c->count - 1;
    if (i > c->cap - 1) i = c->cap - 1;  // the slots past those held are not known
    while (i > 0 && c->foff[i] == 0) --i;
    *off = i * c->step;
    *foff = c->foff[i];
}

int off_cache_set_buf(kxz_off_cache* c, int mode, int endian, uint8_t* entries, size_t bytes, pl_err_t* errp) {
    // Without slots this succeeds and leaves entries untouched, in each mode.
    if (!c->foff) return 0;
    const uint64_t n = bytes / kEntry;
    // Slot 0 is not among the entries, so n of them need n + 1 slots.
    if (n + 1 > c->count) {
        log_debug("last_idx=%llu max_idx=%llu\n", static_cast<unsigned long long>(n),
                  static_cast<unsigned long long>(c->count));
        return -2;
    }
    if (mode == KXZ_OFF_LOAD && off_cache_room(c, n + 1, errp) < 0) return -1;
    for (uint64_t k = 0; k < n; ++k) {
        uint8_t* e = entries + k * kEntry;
        const uint64_t slot = off_cache_at(c, k + 1);
        if (mode == KXZ_OFF_LOAD) {
            c->foff[k + 1] = kxz_get64(endian, e);
        } else if (mode == KXZ_OFF_VERIFY) {
            const uint64_t v = kxz_get64(endian, e);
            if (v != slot) {
                log_debug("foff=%llx != eoff=%llx error\n", static_cast<unsigned long long>(slot),
                          static_cast<unsigned long long>(v));
                // A mismatch returns before filled is changed.
                return -2;
            }
        } else {
            kxz_put64(endian, e, slot);
        }
    }
    // Filled slots are held: past those held they were all 0 (stored and
    // verified as such).
    c->filled = std::min(n + 1, c->cap);
    return 0;
}

// ---- side file ---------------------------------------------------------------------------------

int write_cache_info_init(kxz_woff_cache* w, const char* name, const uint8_t* guid, int endian, uint32_t off_blksize,
                          uint32_t block_len, int afresh) {
    // Runs first, so after a failed init w has no file and write_cache_info_set gives -1.
    write_cache_info_close(w);
    // The side file is the image's own: a link in its place is never followed.
    os_file_t* f = afresh ? nullptr : os_file_open_posix(name, PL_O_RDWR | PL_O_NOFOLLOW, 0);
    // Opening with PL_O_TRUNC makes the size 0, so the guid is written below and count starts at
    // 0.
    if (!f) f = os_file_open_posix(name, PL_O_RDWR | PL_O_CREAT | PL_O_TRUNC | PL_O_NOFOLLOW, 0644);
    if (!f) {
        log2_at(LOG_DBG | LOG_ERRNO, "name=%s error: ", name);
        return -1;
    }
    const int64_t size = os_file_size(f);
    uint64_t count = 0;
    if (size == 0) {
        if (os_file_pwrit(f, guid, KXZ_GUID_SIZE, 0) != static_cast<int64_t>(KXZ_GUID_SIZE)) {
            log2_at(LOG_ERR | LOG_ERRNO, "error: ");
            os_file_close(f);
            return -1;
        }
    } else {
        uint8_t head[KXZ_GUID_SIZE];
        // The guid is itself two entries long, so a whole number of entries keeps the size a
        // multiple of 8. A file of 40 bytes holds the guid and 3 entries.
        if (size < static_cast<int64_t>(KXZ_GUID_SIZE) || size % kEntry != 0) {
            log_error("cache_file len=%lld error\n", static_cast<long long>(size));
            os_file_close(f);
            return -1;
        }
        if (os_file_pread(f, head, sizeof head, 0) != static_cast<int64_t>(sizeof head) ||
            memcmp(head, guid, sizeof head) != 0) {
            log_error("guid unequal error\n");
            os_file_close(f);
            return -1;
        }
        count = (static_cast<uint64_t>(size) - KXZ_GUID_SIZE) / kEntry;
    }
    w->file = f;
    w->count = count;
    w->endian = endian;
    w->step = kxz_index_step(block_len, off_blksize);
    log_verb("ctx->last_idx=%llu\n", static_cast<unsigned long long>(count));
    return 0;
}

int write_cache_info_set(kxz_woff_cache* w, uint64_t off, uint64_t foff) {
    if (!w->file) return -1;
    // Offsets that are not the next multiple of the step succeed without a write. With step 1000
    // and count 2, only 3000 is written, at byte 16 + 2 * 8 = 32.
    if (w->step == 0 || off == 0 || off / w->step != w->count + 1 || off % w->step != 0) return 0;
    uint8_t e[kEntry];
    kxz_put64(w->endian, e, foff);
    if (os_file_pwrit_full(w->file, e, sizeof e, KXZ_GUID_SIZE + w->count * kEntry) < 0) {
        // Kept across the logging so that the caller sees the write's own error.
        const int saved = errno;
        log2_at(LOG_ERR | LOG_ERRNO, "error: ");
        errno = saved;
        return -1;
    }
    // Counted only after the full write, so a failed entry can be tried again at the same place.
    ++w->count;
    return 0;
}

void write_cache_info_close(kxz_woff_cache* w) {
    if (w->file) os_file_close(w->file);
    w->file = nullptr;
    w->count = 0;
}

// Returns -2 when there is no side file, -1 when it cannot be used, and 0 otherwise, with *out
// NULL if it holds no entries. A buffer handed out belongs to the caller, along with its charge of
// *bytes on mem.
int write_cache_info_get(const char* name, const uint8_t* guid, size_t max_bytes, uint8_t** out, size_t* bytes,
                         mem_charge_t* mem, pl_err_t* errp) {
    *out = nullptr;
    *bytes = 0;
    os_file_t* f = os_file_open_posix(name, PL_O_RDONLY | PL_O_NOFOLLOW, 0);
    if (!f) {
        // An image without a side file is the usual case, not an error.
        if (errno == ENOENT) return -2;
        log2_at(LOG_DBG | LOG_ERRNO, "name=%s error: ", name);
        return -1;
    }
    struct closer {
        os_file_t* f;
        ~closer() { os_file_close(f); }
    } guard{f};
    const int64_t size = os_file_size(f);
    if (size == static_cast<int64_t>(KXZ_GUID_SIZE)) log_debug("no off_cache data\n");
    if (size < static_cast<int64_t>(KXZ_GUID_SIZE) || size % kEntry != 0) {
        log_debug("cache_file len=%lld error\n", static_cast<long long>(size));
        return -1;
    }
    uint8_t head[KXZ_GUID_SIZE];
    if (os_file_pread(f, head, sizeof head, 0) != static_cast<int64_t>(sizeof head) ||
        memcmp(head, guid, sizeof head) != 0)
        return -1;
    const uint64_t n = static_cast<uint64_t>(size) - KXZ_GUID_SIZE;
    // Checked before the charge and the allocation, so the file's size alone cannot decide how
    // much memory is asked for.
    if (n > max_bytes) {
        log_debug("cache_file len=%lld error\n", static_cast<long long>(size));
        return -1;
    }
    if (n == 0) return 0;
    if (mem_charge_take(mem, n, errp) < 0) return -1;
    auto* buf = static_cast<uint8_t*>(os_malloc(static_cast<size_t>(n)));
    if (!buf || os_file_pread(f, buf, static_cast<size_t>(n), KXZ_GUID_SIZE) != static_cast<int64_t>(n)) {
        os_free(buf);
        mem_charge_give(mem, n);
        return -1;
    }
    *out = buf;
    *bytes = static_cast<size_t>(n);
    return 0;
}
