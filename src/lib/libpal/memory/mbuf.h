// Queue of fixed-size blocks filled and consumed in place, from one writer
// thread to one reader thread. A buffer is sized for a whole pass: block i of
// a pass always lies at i * block_size, a pass hands out at most `blocks`
// blocks, and mbuf_reset starts the next pass.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/basic/os_lock.h"

struct mbuf_t {
    size_t all_size;       // bytes of the block buffer
    size_t block_size;     // bytes per block
    size_t used;           // blocks committed and not yet released
    size_t blocks;         // all_size / block_size
    uint8_t* buffer;       // block i starts at i * block_size
    uint8_t* short_block;  // last block committed with fewer than block_size bytes, or NULL
    size_t short_len;      // that block's length
    size_t read_index;     // next block to read (counted from the last reset)
    size_t write_index;    // next block to fill (counted from the last reset)
    os_mutex_t* mutex;     // guards used, the indexes and the short-block fields
    pcond_t* written;      // signalled by every commit
    pcond_t* read;         // signalled by every release
};

mbuf_t* mbuf_init(size_t all_size, size_t block_size);
int mbuf_exit(mbuf_t* h);
// Starts a new pass, under the mutex. The reader thread may still be there
// (waiting for blocks), but no block of the old pass may be in use.
void mbuf_reset(mbuf_t* h);

// Writer side. mbuf_alloc gives the next block to fill, or NULL when every
// block is in use or the pass has handed out all its blocks; nothing is
// reserved until mbuf_alloc_unref commits the block with its length (a block
// shorter than block_size marks the last one of the pass). The commit gives
// 0, or -1 when it is refused (bad size, pass used up).
uint8_t* mbuf_alloc(mbuf_t* h);
int mbuf_alloc_unref(mbuf_t* h, size_t size);
int mbuf_write(mbuf_t* h, const void* data, size_t size);
// Waits at most twice for room (ms each); -1 when still full.
int mbuf_write_wait(mbuf_t* h, const void* data, size_t size, int32_t ms);

int mbuf_is_full(mbuf_t* h);
// 1 when every committed block has been released.
int mbuf_is_empty(mbuf_t* h);
// Waits for a release for at most ms, then tells mbuf_is_empty.
int mbuf_wait_is_empty(mbuf_t* h, int32_t ms);

// Reader side. mbuf_read_get gives the next committed block and its length,
// or NULL (len untouched); mbuf_read_unref releases it (0, or -1 when no
// block was waiting to be released).
uint8_t* mbuf_read_get(mbuf_t* h, size_t* len);
int mbuf_read_unref(mbuf_t* h);
// Waits once, at most ms, for a commit when none is waiting.
uint8_t* mbuf_read_get_wait(mbuf_t* h, size_t* len, int32_t ms);
// Copying read: the block's length, 0 when none came, -1 for a bad argument
// (buf must hold block_size bytes).
int64_t mbuf_read_wait(mbuf_t* h, void* buf, size_t blen, int32_t ms);
