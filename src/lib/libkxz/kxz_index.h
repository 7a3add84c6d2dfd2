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

#include "libpal/os/os_file.h"

struct kxz_off_cache {
    uint64_t* foff = nullptr;  // N record offsets (os_malloc)
    uint64_t count = 0;        // N
    uint64_t filled = 0;       // slots 0 .. filled - 1 are taken
    uint64_t step = 0;         // S
};

// Modes of off_cache_set_buf.
enum : int {
    KXZ_OFF_LOAD = 1,     // entries into the slots
    KXZ_OFF_VERIFY = 2,   // entries compared with the slots
    KXZ_OFF_STORE = 3,    // slots into the entries
};

// N slots, slot 0 filled. 0, or -1 when memory runs out (or N is 0).
int off_cache_init(kxz_off_cache* c, uint64_t count, uint64_t step);
void off_cache_free(kxz_off_cache* c);
// Fills the first free slot when off is its logical offset; other pairs
// are ignored.
void off_cache_add(kxz_off_cache* c, uint64_t off, uint64_t foff);
// The highest known slot at or below x: its logical and record offsets
// (record offset 0 for slot 0).
void off_cache_get(const kxz_off_cache* c, uint64_t x, uint64_t* off, uint64_t* foff);
// Entries of `bytes` bytes (in the image's order) and the slots, by mode; the
// filled count becomes bytes / 8 + 1. 0; -2 when they do not fit the slots or
// (verify) differ; 0 without slots.
int off_cache_set_buf(kxz_off_cache* c, int mode, int endian, uint8_t* entries, size_t bytes);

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
// too long.
int write_cache_info_get(const char* name, const uint8_t* guid, size_t max_bytes, uint8_t** out, size_t* bytes);
