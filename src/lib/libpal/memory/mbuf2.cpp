// Array of fixed-size blocks handed out in order with one record each.
#define LOG_TAG "pal"
#include "libpal/memory/mbuf2.h"

#include <cstdint>

#include "liblog/liblog.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_err.h"

mbuf2_t* mbuf2_init(size_t all_size, size_t block_size) {
    PL_CHK_TEXT(all_size > 2, "all_size>2", nullptr);
    PL_CHK_TEXT(block_size > 0, "block_size>0", nullptr);

    // Rounds up without adding first, which could overflow: 10 bytes in blocks of 4 need 3 blocks,
    // so 12 bytes are allocated, while max_idx below is 2.
    size_t nblocks = all_size / block_size + (all_size % block_size != 0 ? 1 : 0);
    // Both limits are tested by division, so neither the buffer size nor the size of handle plus
    // records can wrap in the allocations below.
    if (nblocks > SIZE_MAX / block_size ||
        nblocks > (SIZE_MAX - sizeof(mbuf2_t)) / sizeof(mbuf2_block_t)) {
        log_error("all_size=%zu block_size=%zu too large\n", all_size, block_size);
        return nullptr;
    }
    auto* buffer = static_cast<uint8_t*>(os_malloc(nblocks * block_size));
    if (!buffer) return nullptr;
    auto* h = static_cast<mbuf2_t*>(os_malloc0(sizeof(mbuf2_t) + nblocks * sizeof(mbuf2_block_t)));
    if (!h) {
        os_free(buffer);
        return nullptr;
    }
    h->block_size = block_size;
    h->max_idx = all_size / block_size;
    h->alloc_idx = 0;
    h->buffer = buffer;
    // The records start right behind the handle, so freeing the handle frees them too.
    h->records = reinterpret_cast<mbuf2_block_t*>(h + 1);
    return h;
}

mbuf2_block_t* mbuf2_get_block(mbuf2_t* h) {
    PL_CHK_TEXT(h->alloc_idx < h->max_idx, "ctx->alloc_idx<ctx->max_idx", nullptr);
    // Only data is set here; the other fields keep their values from the previous pass until the
    // user overwrites them.
    mbuf2_block_t* rec = &h->records[h->alloc_idx];
    rec->data = h->buffer + h->alloc_idx * h->block_size;
    h->alloc_idx++;
    return rec;
}

void mbuf2_reset(mbuf2_t* h) {
    h->alloc_idx = 0;
}

int mbuf2_exit(mbuf2_t* h) {
    if (!h) return 0;
    os_free(h->buffer);
    os_free(h);
    return 0;
}
