// Array of fixed-size blocks handed out in order, each with a small record,
// so that a block can travel to a worker as one task. No lock: the owner's
// thread hands the blocks out, and a worker touches only what it was given.
#pragma once

#include <cstddef>
#include <cstdint>

struct mbuf2_block_t {
    uint8_t* data;   // the block, set by mbuf2_get_block
    uint32_t len;    // bytes of data in the block, set by the user
    uint32_t index;  // sequence number of the block, set by the user
    void* owner;     // the job that owns the block, set by the user
};

struct mbuf2_t {
    size_t block_size;
    size_t max_idx;          // all_size / block_size: the blocks handed out per pass
    size_t alloc_idx;        // next block to hand out
    uint8_t* buffer;         // all_size rounded up to a multiple of block_size
    mbuf2_block_t* records;  // one per block of the buffer, in the same allocation
};

mbuf2_t* mbuf2_init(size_t all_size, size_t block_size);
// The next block's record, or NULL when the pass has handed out all blocks.
mbuf2_block_t* mbuf2_get_block(mbuf2_t* h);
// Hands out from block 0 again: the previous pass's records must be unused.
void mbuf2_reset(mbuf2_t* h);
int mbuf2_exit(mbuf2_t* h);
