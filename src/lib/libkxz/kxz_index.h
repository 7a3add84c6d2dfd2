// The offset index of a kxz image: the in-memory slots a reader looks up
// (kxz_off_cache) and the side file "<image>_off" that a writer grows, one
// record offset for every S logical bytes written (kxz_woff_cache).
//
// Slot i stands for logical offset i x S and holds the file offset of that
// record, 0 while it is not known; slot 0 (logical 0) is always at file
// offset 64. Index entry k belongs to slot k + 1.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/basic/pl_err.h"
#include "libpal/memory/mem_charge.h"
#include "libpal/os/os_file.h"

// The slots are held as far as they are known (the entries read, the
// records reached), not as far as the header's length would take them:
// foff and state cover slots 0 .. cap - 1, and a slot past them is 0 and
// unknown. What they hold is charged through mem (may be NULL) as they grow.
struct kxz_off_cache {
    uint64_t* foff = nullptr;  // record offsets of slots 0 .. cap - 1 (os_malloc)
    uint8_t* state = nullptr;  // the reader's judgement of each of them (its own codes)
    uint64_t cap = 0;          // slots held
    uint64_t count = 0;        // N
    uint64_t filled = 0;       // slots 0 .. filled - 1 are taken
    uint64_t step = 0;         // S
    mem_charge_t* mem = nullptr;
};

// Modes of off_cache_set_buf.
enum : int {
    KXZ_OFF_LOAD = 1,     // entries into the slots
    KXZ_OFF_VERIFY = 2,   // entries compared with the slots
    KXZ_OFF_STORE = 3,    // slots into the entries
};

// N slots, slot 0 filled; the first few held, the rest as they are
// needed. 0, or -1 when memory runs out (or N is 0; errp, may be NULL,
// filled: -8).
int off_cache_init(kxz_off_cache* c, uint64_t count, uint64_t step, mem_charge_t* mem, pl_err_t* errp);
// Gives what the slots hold back (to mem too).
void off_cache_free(kxz_off_cache* c);
// Slots 0 .. n - 1 held (n at most N). 0, or -1 when memory or the charge
// refuses (errp, may be NULL, filled: -8, or the charge's refusal).
int off_cache_room(kxz_off_cache* c, uint64_t n, pl_err_t* errp);
// The slot count made n: slots past it are dropped from what a lookup
// sees (none is let go).
void off_cache_set_count(kxz_off_cache* c, uint64_t n);
// Fills the first free slot when off is its logical offset; other pairs
// are ignored (so is one whose slot cannot be held: it is walked to).
void off_cache_add(kxz_off_cache* c, uint64_t off, uint64_t foff);
// The record offset of slot m (0 past the slots held).
inline uint64_t off_cache_at(const kxz_off_cache* c, uint64_t m) { return m < c->cap ? c->foff[m] : 0; }
// The state of slot m (0 past the slots held).
inline uint8_t off_cache_state(const kxz_off_cache* c, uint64_t m) { return m < c->cap ? c->state[m] : 0; }
// Sets the state of slot m, holding it first (ignored when it cannot be
// held: the slot stays unknown).
void off_cache_set_state(kxz_off_cache* c, uint64_t m, uint8_t v);
// The highest known slot at or below x: its logical and record offsets
// (record offset 0 for slot 0).
void off_cache_get(const kxz_off_cache* c, uint64_t x, uint64_t* off, uint64_t* foff);
// Entries of `bytes` bytes (in the image's order) and the slots, by mode; the
// filled count becomes bytes / 8 + 1. 0; -2 when they do not fit the slots or
// (verify) differ; -1 when the slots to load them into cannot be held (errp,
// may be NULL, filled); 0 without slots.
int off_cache_set_buf(kxz_off_cache* c, int mode, int endian, uint8_t* entries, size_t bytes, pl_err_t* errp);

// The side-file writer.
struct kxz_woff_cache {
    os_file_t* file = nullptr;
    uint64_t count = 0;  // entries held
    int endian = 0;
    uint64_t step = 0;   // S; 0 adds no entries
};

// Opens the side file (created and emptied when afresh, else kept when its
// guid is the image's), writing the guid into an empty one. 0 or -1 (logged;
// nothing stays open).
int write_cache_info_init(kxz_woff_cache* w, const char* name, const uint8_t* guid, int endian, uint32_t off_blksize,
                          uint32_t block_len, int afresh);
// Offers the record at logical off, file offset foff: written as the next
// entry when off is (count + 1) x S. 0; -1 without a side file, or with
// errno when the entry cannot be written (logged; not counted).
int write_cache_info_set(kxz_woff_cache* w, uint64_t off, uint64_t foff);
void write_cache_info_close(kxz_woff_cache* w);
// The entries of the side file with that guid into a new buffer (os_free),
// at most max_bytes of them: 0 with *out NULL for a file of the guid alone;
// -2 when there is no such file; -1 when it is malformed, of another image or
// too long, or when mem (may be NULL) refuses the buffer (errp, may be
// NULL, filled). The buffer is charged to mem: the caller gives *bytes back
// once it is freed.
int write_cache_info_get(const char* name, const uint8_t* guid, size_t max_bytes, uint8_t** out, size_t* bytes,
                         mem_charge_t* mem = nullptr, pl_err_t* errp = nullptr);
