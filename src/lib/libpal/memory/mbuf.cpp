// Queue of fixed-size blocks filled and consumed in place.
#define LOG_TAG "pal"
#include "libpal/memory/mbuf.h"

#include <cstring>

#include "liblog/liblog.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_err.h"
#include "libpal/memory/buf_events.h"

namespace {

struct buf_lock : os_mutex_guard {
    explicit buf_lock(mbuf_t* h) : os_mutex_guard(h->mutex) {}
};

uint8_t* block_at(const mbuf_t* h, size_t index) {
    return h->buffer + index * h->block_size;
}

// The pass never addresses a block past the buffer: once it has handed out
// `blocks` blocks it gives no more until the next reset.
bool can_alloc_locked(const mbuf_t* h) {
    // Both tests matter, as a release lowers used but never write_index. With 4 blocks, all
    // written and 2 released, used is 2 yet write_index is 4, so nothing more is given until
    // mbuf_reset.
    return h->used + 1 <= h->blocks && h->write_index < h->blocks;
}

bool full_locked(const mbuf_t* h) {
    return h->used + 1 > h->blocks;
}

bool waiting_locked(const mbuf_t* h) {
    // The indexes only grow within a pass, so their difference is the number of committed blocks
    // not yet released.
    return h->read_index < h->write_index;
}

}  // namespace

mbuf_t* mbuf_init(size_t all_size, size_t block_size) {
    PL_CHK_TEXT(all_size > 2, "all_size>2", nullptr);
    PL_CHK_TEXT(block_size > 0, "block_size>0", nullptr);

    auto* buffer = static_cast<uint8_t*>(os_malloc(all_size));
    auto* h = static_cast<mbuf_t*>(os_malloc0(sizeof(mbuf_t)));
    if (!buffer || !h) {
        os_free(buffer);
        os_free(h);
        return nullptr;
    }
    h->all_size = all_size;
    h->block_size = block_size;
    h->buffer = buffer;
    // The division rounds down: 10 bytes in blocks of 4 give 2 blocks and leave the last 2 bytes
    // unused. A buffer smaller than one block gives 0 and is refused below.
    h->blocks = all_size / block_size;
    if (h->blocks == 0) {
        log_error("max_queue_size=%d <=0 error\n", static_cast<int>(h->blocks));
        os_free(buffer);
        os_free(h);
        return nullptr;
    }
    if (buf_events_new(&h->mutex, &h->written, &h->read) != 0) {
        os_free(buffer);
        os_free(h);
        return nullptr;
    }
    return h;
}

int mbuf_exit(mbuf_t* h) {
    PL_CHK_TEXT(h != nullptr, "h!=NULL", -1);
    buf_events_free(h->mutex, h->written, h->read);
    os_free(h->buffer);
    os_free(h);
    return 0;
}

// Under the mutex: a reader thread that is still there (waiting for the
// next pass) may be looking at the indexes.
void mbuf_reset(mbuf_t* h) {
    buf_lock g(h);
    h->read_index = h->write_index = 0;
    h->used = 0;
    h->short_block = nullptr;
    h->short_len = 0;
    // Drops signals left from the old pass, which would otherwise end the first wait of the new
    // one early.
    pcond_reset(h->written);
    pcond_reset(h->read);
}

uint8_t* mbuf_alloc(mbuf_t* h) {
    buf_lock g(h);
    // The pointer stays valid for the writer after the lock is dropped because only a commit moves
    // write_index. Calling again without a commit gives the same block, hence the single writer.
    return can_alloc_locked(h) ? block_at(h, h->write_index) : nullptr;
}

int mbuf_alloc_unref(mbuf_t* h, size_t size) {
    PL_CHK_TEXT(size > 0 && size <= h->block_size, "size>0 && size<=ctx->block_size", -1);
    {
        buf_lock g(h);
        PL_CHK_TEXT(can_alloc_locked(h), "ctx->write_index<ctx->blocks", -1);
        // Only a short block is remembered, and only one: a second short commit in the same pass
        // would replace it, and the first would then be read as full length.
        if (size < h->block_size) {
            h->short_block = block_at(h, h->write_index);
            h->short_len = size;
        }
        h->used++;
        h->write_index++;
    }
    // Signalled after the mutex is released, so the woken reader does not run straight into a held
    // lock.
    pcond_signal(h->written);
    return 0;
}

int mbuf_write(mbuf_t* h, const void* data, size_t size) {
    PL_CHK_TEXT(data != nullptr, "block!=NULL", -1);
    PL_CHK_TEXT(size > 0 && size <= h->block_size, "size>0 && size<=ctx->block_size", -1);
    uint8_t* block = mbuf_alloc(h);
    if (!block) return -1;
    // Copied without the lock: the reader cannot reach this block until the commit below advances
    // write_index.
    memcpy(block, data, size);
    return mbuf_alloc_unref(h, size);
}

int mbuf_write_wait(mbuf_t* h, const void* data, size_t size, int32_t ms) {
    // Checks for room up to three times with two waits between, so the longest delay is about
    // twice ms. Room alone is not enough: if the pass has handed out its last block, mbuf_write
    // still returns -1.
    for (int waits = 0; mbuf_is_full(h); waits++) {
        if (waits == 2) return -1;
        pcond_wait(h->read, ms);
    }
    return mbuf_write(h, data, size);
}

int mbuf_is_full(mbuf_t* h) {
    buf_lock g(h);
    return full_locked(h) ? 1 : 0;
}

int mbuf_is_empty(mbuf_t* h) {
    buf_lock g(h);
    return waiting_locked(h) ? 0 : 1;
}

int mbuf_wait_is_empty(mbuf_t* h, int32_t ms) {
    pcond_wait(h->read, ms);
    return mbuf_is_empty(h);
}

uint8_t* mbuf_read_get(mbuf_t* h, size_t* len) {
    buf_lock g(h);
    if (!waiting_locked(h)) return nullptr;
    // The block is only looked at, not taken: until mbuf_read_unref advances read_index, further
    // calls return the same one.
    uint8_t* block = block_at(h, h->read_index);
    *len = block == h->short_block ? h->short_len : h->block_size;
    return block;
}

int mbuf_read_unref(mbuf_t* h) {
    {
        buf_lock g(h);
        PL_CHK_TEXT(waiting_locked(h), "ctx->read_index<ctx->write_index", -1);
        h->used--;
        h->read_index++;
    }
    pcond_signal(h->read);
    return 0;
}

uint8_t* mbuf_read_get_wait(mbuf_t* h, size_t* len, int32_t ms) {
    bool none;
    {
        buf_lock g(h);
        none = !waiting_locked(h);
    }
    if (none) pcond_wait(h->written, ms);
    // Looks again whatever ended the wait, so a timeout or a leftover signal simply yields NULL if
    // no block is there.
    return mbuf_read_get(h, len);
}

int64_t mbuf_read_wait(mbuf_t* h, void* buf, size_t blen, int32_t ms) {
    PL_CHK_TEXT(h != nullptr, "h!=NULL", -1);
    PL_CHK_TEXT(buf != nullptr, "buf!=NULL", -1);
    // Demands room for a full block up front, because the actual length is known only once a block
    // has been fetched.
    PL_CHK_TEXT(blen >= h->block_size, "len>=ctx->block_size", -1);
    size_t len = 0;
    uint8_t* block = mbuf_read_get_wait(h, &len, ms);
    if (!block) return 0;
    // Must precede the release, after which the block no longer counts as in use and a reset could
    // let the writer refill it.
    memcpy(buf, block, len);
    mbuf_read_unref(h);
    return static_cast<int64_t>(len);
}
