// Difference collector: compares a new and an old version of the same data,
// range by range, and records where they differ, block by block or byte by
// byte, up to a limit. Once the limit is reached the collector only counts.
// One thread feeds a collector; its records list locks itself.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/memory/lbuf.h"

// Collector flags.
constexpr uint32_t MDIFF_STOP = 0x1;     // an add stops (-4) when the limit is reached
constexpr uint32_t MDIFF_BS_MODE = 0x4;  // one record per differing block

// Results and status values of the adds.
constexpr int MDIFF_ERR_ALLOC = -1;   // a record could not be allocated
constexpr int MDIFF_ERR_LENGTH = -2;  // the two buffers differ in length
constexpr int MDIFF_RECORDED = -3;    // differences were recorded
constexpr int MDIFF_STOPPED = -4;     // stopped at the limit

// Record of block mode.
struct mem_diff_bs_rec_t {
    uint64_t off;
};

// Record of byte mode.
struct mem_diff_rec_t {
    uint64_t off;
    uint8_t new_byte;
    uint8_t old_byte;
};

struct mem_diff_t {
    uint32_t flag;     // MDIFF_STOP, MDIFF_BS_MODE
    int64_t limit;     // records kept at most (at least one is always kept)
    uint8_t full;      // the limit has been reached: later differences are only counted
    uint64_t count;    // differences seen, also those beyond the limit
    int status;        // the last result of an add
    uint64_t end;      // offset just past the last range compared
    lbuf_t* records;   // mem_diff_bs_rec_t or mem_diff_rec_t items
};

// A zeroed collector; NULL when it or its records list cannot be made.
mem_diff_t* mem_diff_init(uint32_t flags, int32_t limit);
// Frees the records and the collector; NULL is ignored.
void mem_diff_exit(mem_diff_t* ctx);

// Records one differing block [off, off + len). Block mode only: on a byte
// mode collector it is a fatal programming error. 0 when the collector was
// already full (nothing recorded), -1 when the record cannot be allocated,
// -3 recorded, -4 recorded and the limit reached with MDIFF_STOP (else -3).
int mem_diff_add_bs(mem_diff_t* ctx, uint64_t off, size_t len);

// Compares len bytes of new_data with old_data, first testing the whole
// buffers for equality. -2 when the lengths differ (or a buffer is missing);
// block mode: 0 for equal buffers, else mem_diff_add_bs. Byte mode: one
// record per differing byte; 0 when the range was compared to its end
// (end = off + len), -1 on an allocation failure, -4 when the limit stopped
// the comparison (end unchanged).
int mem_diff_add(mem_diff_t* ctx, uint64_t off, const void* new_data, size_t len, const void* old_data,
                 size_t old_len);
// The same without the whole-buffer test.
int mem_diff_add_bytes(mem_diff_t* ctx, uint64_t off, const void* new_data, size_t len,
                       const void* old_data, size_t old_len);

void mem_diff_set_status(mem_diff_t* ctx, int v);
int mem_diff_get_status(const mem_diff_t* ctx);
// The records, walked with lbuf_iter_init / lbuf_iter_next.
lbuf_t* mem_diff_records(mem_diff_t* ctx);
uint64_t mem_diff_record_count(mem_diff_t* ctx);
uint64_t mem_diff_count(const mem_diff_t* ctx);
uint64_t mem_diff_end(const mem_diff_t* ctx);
