// Difference collector.
#include "libpal/memory/mem_diff.h"

#include <cstring>

#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_err.h"

namespace {

// The limit test after a record was appended: -3, or -4 when the limit is
// reached and the collector stops there.
int after_record(mem_diff_t* ctx) {
    // count already includes the record just appended. With limit 2 the first record passes here
    // and the second sets full; a limit of 0 or less still keeps one record.
    if (static_cast<int64_t>(ctx->count) < ctx->limit) {
        ctx->status = MDIFF_RECORDED;
        return MDIFF_RECORDED;
    }
    ctx->full = 1;
    ctx->status = (ctx->flag & MDIFF_STOP) ? MDIFF_STOPPED : MDIFF_RECORDED;
    return ctx->status;
}

// Common path of both add calls. In block mode a differing range becomes one record holding only
// its offset; otherwise each differing byte gets its own. Comparing {1, 2, 3} with the old {1, 9,
// 3} at offset 100 records offset 101, new 2, old 9, and moves end to 103.
int add_range(mem_diff_t* ctx, uint64_t off, const void* new_data, size_t len, const void* old_data,
              size_t old_len, bool whole_test) {
    // Refused before anything is counted. NULL pointers are accepted only for an empty range.
    if (len != old_len || (len != 0 && (!new_data || !old_data))) {
        ctx->status = MDIFF_ERR_LENGTH;
        return MDIFF_ERR_LENGTH;
    }
    const auto* nb = static_cast<const uint8_t*>(new_data);
    const auto* ob = static_cast<const uint8_t*>(old_data);
    if (ctx->flag & MDIFF_BS_MODE) {
        if (len == 0 || memcmp(nb, ob, len) == 0) {
            ctx->end = off + len;
            return 0;
        }
        return mem_diff_add_bs(ctx, off, len);
    }
    // Settles an equal range with one comparison. The status is left alone, so it still tells of
    // earlier differences.
    if (whole_test && (len == 0 || memcmp(nb, ob, len) == 0)) {
        ctx->end = off + len;
        return 0;
    }
    for (size_t i = 0; i < len; i++) {
        if (nb[i] == ob[i]) continue;
        ctx->count++;
        // Once full, differences are still counted but no longer recorded.
        if (ctx->full) continue;
        auto* rec = static_cast<mem_diff_rec_t*>(lbuf_slab_malloc0(ctx->records));
        if (!rec) {
            ctx->status = MDIFF_ERR_ALLOC;
            return MDIFF_ERR_ALLOC;
        }
        rec->off = off + i;
        rec->new_byte = nb[i];
        rec->old_byte = ob[i];
        // Leaves in the middle of the range: the remaining bytes are not compared or counted, and
        // end keeps its earlier value.
        if (after_record(ctx) == MDIFF_STOPPED) return MDIFF_STOPPED;
    }
    ctx->end = off + len;
    // The result is 0 even when bytes were recorded here; the status tells of them. Block mode
    // returns the record's code instead.
    return 0;
}

}  // namespace

mem_diff_t* mem_diff_init(uint32_t flags, int32_t limit) {
    auto* ctx = static_cast<mem_diff_t*>(os_malloc0(sizeof(mem_diff_t)));
    if (!ctx) return nullptr;
    ctx->flag = flags;
    ctx->limit = limit;
    lbuf_desc_t desc = {};
    desc.name = "mem_diff";
    // The mode fixes the record type for the collector's whole life, so whoever walks the records
    // must read them as the type matching the flag.
    desc.item_size = (flags & MDIFF_BS_MODE) ? sizeof(mem_diff_bs_rec_t) : sizeof(mem_diff_rec_t);
    ctx->records = lbuf_init(&desc);
    if (!ctx->records) {
        os_free(ctx);
        return nullptr;
    }
    return ctx;
}

void mem_diff_exit(mem_diff_t* ctx) {
    if (!ctx) return;
    lbuf_exit(ctx->records);
    os_free(ctx);
}

// Does no comparison itself: the caller has already found that the range differs. The count and
// end advance even when the collector is full.
int mem_diff_add_bs(mem_diff_t* ctx, uint64_t off, size_t len) {
    PL_ASSERT(ctx->flag & MDIFF_BS_MODE);
    ctx->count++;
    ctx->end = off + len;
    if (ctx->full) return 0;
    auto* rec = static_cast<mem_diff_bs_rec_t*>(lbuf_slab_malloc0(ctx->records));
    if (!rec) {
        ctx->status = MDIFF_ERR_ALLOC;
        return MDIFF_ERR_ALLOC;
    }
    rec->off = off;
    return after_record(ctx);
}

int mem_diff_add(mem_diff_t* ctx, uint64_t off, const void* new_data, size_t len, const void* old_data,
                 size_t old_len) {
    return add_range(ctx, off, new_data, len, old_data, old_len, true);
}

int mem_diff_add_bytes(mem_diff_t* ctx, uint64_t off, const void* new_data, size_t len,
                       const void* old_data, size_t old_len) {
    // Skips the whole-range comparison and goes straight to the byte loop, with the same records
    // as a result. In block mode the argument has no effect.
    return add_range(ctx, off, new_data, len, old_data, old_len, false);
}

void mem_diff_set_status(mem_diff_t* ctx, int v) { ctx->status = v; }
int mem_diff_get_status(const mem_diff_t* ctx) { return ctx->status; }
lbuf_t* mem_diff_records(mem_diff_t* ctx) { return ctx->records; }
// Counts the kept records, which can be fewer than mem_diff_count: 5 differing bytes with limit 2
// and no MDIFF_STOP give 2 here and 5 there.
uint64_t mem_diff_record_count(mem_diff_t* ctx) { return lbuf_count(ctx->records); }
uint64_t mem_diff_count(const mem_diff_t* ctx) { return ctx->count; }
uint64_t mem_diff_end(const mem_diff_t* ctx) { return ctx->end; }
