// Byte sums: position-wise running sums over fixed-width records (one
// unsigned 32-bit sum per byte position, so that an add is one pass without
// carries), an optional store of the records by slot, a compact digest of
// the sums and a text form of the sums that can be saved and restored.
//
// mem_add_buf takes the object's mutex, so that several workers may add at
// once; the sums are commutative, so the order of the adds does not matter.
// The other calls are made once the workers are done.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/basic/os_lock.h"

struct mem_add_t {
    size_t width;        // bytes per record
    int r_count;         // record slots of the store, 0 for none
    uint32_t* sums;      // width sums
    uint8_t* store;      // r_count * width bytes, only with slots
    char* hex;           // one record as text, only with slots
    size_t hex_size;     // 2 * width + 1
    int now_r_count;     // records added since the last clear
    uint64_t total;      // records added since creation
    os_mutex_t* mutex;   // guards the adds
};

// A new object with zeroed sums (and a zeroed store of r_count slots when
// r_count is not 0). A non-empty saved text is restored with
// mem_add_set_ctx; when that fails it is logged ("set_sum [%s] failed") and
// the object is returned with zero sums. NULL when width is 0, r_count is
// negative, or memory runs out.
mem_add_t* mem_add_malloc(size_t width, int r_count, const char* saved);
// NULL is ignored.
void mem_add_free(mem_add_t* ctx);

// Adds one record of width bytes and keeps it in slot r_idx. A NULL record
// or a slot outside 0 to r_count - 1 is a fatal programming error.
void mem_add_buf(mem_add_t* ctx, const void* buf, int r_idx);

// Sums 0 and the record count 0 (the total stays).
void mem_add_reset(mem_add_t* ctx);
// Record count 0.
void mem_add_clear_count(mem_add_t* ctx);
// Records added since creation.
uint64_t mem_add_get_count(const mem_add_t* ctx);

// out[i] = CRC-8 (from 0) of the 4 bytes of sums[i] in host order, for every
// i < width. 0, or -1 when outlen < width.
int mem_add_get_digest(mem_add_t* ctx, uint8_t* out, size_t outlen);

// The sums as lowercase hex numbers separated by "," (31, 0, 10 give
// "1f,0,a"). 0, or -1 with out emptied when the text does not fit.
int mem_add_get_ctx(mem_add_t* ctx, char* out, size_t size);

// The records stored since the last clear, slot 0 up, each as 2 * width
// lowercase hex digits, separated by "|". 0, or -1 with out emptied when the
// text does not fit. More records than slots since the last clear is a fatal
// programming error.
int mem_add_get_record(mem_add_t* ctx, char* out, size_t size);

// Restores the sums from a text of exactly width hex numbers (1 to 8 digits
// each) separated by ","; 0, or -1 with the sums unchanged. The record count
// becomes 0 either way.
int mem_add_set_ctx(mem_add_t* ctx, const char* text);
