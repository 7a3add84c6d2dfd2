// Ring of fixed-size record slots.
#define LOG_TAG "bsv"
#include "libpal/memory/rbuf.h"

#include <cstring>
#include <new>

#include "liblog/liblog.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/memory/buf_events.h"
#include "libpal/os/posix/os_panic.h"

namespace {

// The ring's checked assertion, logged under its own module tag.
void rbuf_chk_log(const char* file, int line, const char* func, const char* expr) {
    log2_printf(nullptr, LOG_ERR, LOG_TAG, file, line, func, "expr[%s]: chk_assert failed\n", expr);
    const char* stack = os_get_stack_str();
    if (stack) log_error("[%s]\n", stack);
}

// A macro, so that the return leaves the checking function and the log names its line. text is
// logged in place of cond, and the two may be worded differently; the do/while keeps it one
// statement after a bare if.
#define RBUF_CHK(cond, text, ret)                                   \
    do {                                                            \
        if (!(cond)) {                                              \
            rbuf_chk_log(__FILE__, __LINE__, __func__, (text));     \
            return ret;                                             \
        }                                                           \
    } while (0)

struct ring_lock : os_mutex_guard {
    explicit ring_lock(rbuf_t* h) : os_mutex_guard(h->mutex) {}
};

// Indices grow without wrapping until rbuf_clear; only here are they folded onto the ring. With 4
// slots, index 6 lands in slot 2.
uint8_t* slot_at(rbuf_t* h, uint64_t index) {
    return h->buffer + static_cast<size_t>(index % h->slots) * h->slot_size;
}

// Slots may start at odd offsets, so the length is copied out instead of read through a cast
// pointer.
size_t get_prefix(const rbuf_t* h, const uint8_t* slot) {
    if (h->wide) {
        uint32_t v;
        memcpy(&v, slot, sizeof v);
        return v;
    }
    uint16_t v;
    memcpy(&v, slot, sizeof v);
    return v;
}

void put_prefix(const rbuf_t* h, uint8_t* slot, size_t size) {
    if (h->wide) {
        uint32_t v = static_cast<uint32_t>(size);
        memcpy(slot, &v, sizeof v);
    } else {
        // Loses nothing: size_ok has capped size at the block size, which is at most UINT16_MAX in
        // a narrow ring.
        uint16_t v = static_cast<uint16_t>(size);
        memcpy(slot, &v, sizeof v);
    }
}

bool size_ok(const rbuf_t* h, size_t size) {
    // An empty record would leave bytes unchanged, and rbuf_read_imp takes bytes == 0 for an empty
    // ring.
    return size > 0 && size <= h->slot_size - h->prefix;
}

// Reserves the next slot; the caller holds the lock and has checked size.
uint8_t* reserve_locked(rbuf_t* h, size_t size) {
    // With every slot taken the oldest record gives way, and records stays the same. With 4 slots,
    // read index 2 and write index 6 both mean slot 2, so the old length must be fetched before
    // put_prefix overwrites it.
    if (h->records >= h->slots) {
        size_t old = get_prefix(h, slot_at(h, h->read_index));
        h->read_index++;
        h->drop_count++;
        h->drop_byte += old;
        // Keeps bytes equal to the data of the records still unread.
        h->bytes.fetch_sub(static_cast<int64_t>(old));
    } else {
        h->records++;
    }
    uint8_t* slot = slot_at(h, h->write_index);
    put_prefix(h, slot, size);
    h->write_byte += size;
    h->write_count++;
    h->write_index++;
    // Counted at once: readers look at bytes before they take the lock, and
    // the lock keeps them out until the slot is filled.
    h->bytes.fetch_add(static_cast<int64_t>(size));
    return slot + h->prefix;
}

bool full_locked(const rbuf_t* h) {
    // Counts as full with one slot still free. With 4 slots a waiting writer stops at 3 records,
    // while rbuf_write also fills the fourth before it drops any.
    return h->records + 1 >= h->slots;
}

}  // namespace

rbuf_t* rbuf_init(size_t all_size, size_t block_size) {
    RBUF_CHK(all_size > 2, "all_size>2", nullptr);
    RBUF_CHK(block_size > 2, "block_size>2 && block_size<=UINT16_MAX", nullptr);
    // A wide ring keeps 4-byte lengths: a larger record could not be told.
    RBUF_CHK(block_size <= UINT32_MAX, "block_size<=UINT32_MAX", nullptr);

    auto* buffer = static_cast<uint8_t*>(os_malloc(all_size));
    auto* h = static_cast<rbuf_t*>(os_malloc_align0(sizeof(rbuf_t), alignof(rbuf_t)));
    if (!buffer || !h) {
        os_free(buffer);
        os_free_align(h);
        return nullptr;
    }
    new (h) rbuf_t();
    h->all_size = all_size;
    h->buffer = buffer;
    // A block size of 65535 still gets 2-byte lengths; 65536 gets 4-byte ones.
    h->wide = block_size > UINT16_MAX ? 1 : 0;
    h->prefix = h->wide ? 4 : 2;
    h->slot_size = block_size + h->prefix;
    // The remainder stays unused: all_size 1024 and block_size 100 give slots of 102 bytes, 10 of
    // them, with 4 bytes left over.
    h->slots = all_size / h->slot_size;
    // A ring of one slot would always look full to full_locked, so rbuf_write_wait could never
    // write.
    if (h->slots < 2) {
        log_error("MaxQueueSize=%d <2 error\n", static_cast<int>(h->slots));
        os_free(buffer);
        os_free_align(h);
        return nullptr;
    }
    if (buf_events_new(&h->mutex, &h->written, &h->read) != 0) {
        os_free(buffer);
        os_free_align(h);
        return nullptr;
    }
    return h;
}

// The mutex and events go first, as their handles live in h. No thread may still be using the ring
// or waiting on it.
int rbuf_exit(rbuf_t* h) {
    RBUF_CHK(h != nullptr, "h!=NULL", -1);
    buf_events_free(h->mutex, h->written, h->read);
    os_free(h->buffer);
    os_free_align(h);
    return 0;
}

// Works without taking the mutex, so the caller must keep other threads off the ring meanwhile.
// The statistics start again from 0 too.
int rbuf_clear(rbuf_t* h) {
    RBUF_CHK(h != nullptr, "h!=NULL", -1);
    h->records = 0;
    h->read_index = h->write_index = 0;
    h->write_byte = h->write_count = 0;
    h->read_byte = h->read_count = 0;
    h->drop_byte = h->drop_count = 0;
    h->bytes.store(0);
    pcond_reset(h->written);
    pcond_reset(h->read);
    return 0;
}

// A non-null result comes with the mutex held: fill size bytes, then call rbuf_alloc_unlock. On
// NULL the lock was not taken and must not be released. The record is already counted, so it
// cannot be withdrawn.
uint8_t* rbuf_alloc_lock(rbuf_t* h, size_t size) {
    RBUF_CHK(size_ok(h, size), "size>0 && size<=ctx->BlockSize-ctx->bs_byte", nullptr);
    mutex_lock(h->mutex);
    return reserve_locked(h, size);
}

// Every reservation ends here, so this is where readers are woken.
void rbuf_alloc_unlock(rbuf_t* h) {
    // Unlocking before the signal lets a woken reader take the mutex at once.
    mutex_unlock(h->mutex);
    pcond_signal(h->written);
}

// Never waits for a free slot: a full ring loses its oldest record instead. The size check is left
// to rbuf_alloc_lock.
int rbuf_write(rbuf_t* h, const void* data, size_t size) {
    RBUF_CHK(data != nullptr, "block!=NULL", -1);
    uint8_t* slot = rbuf_alloc_lock(h, size);
    if (!slot) return -1;
    memcpy(slot, data, size);
    rbuf_alloc_unlock(h);
    return 0;
}

// The fullness test and the reservation happen under one lock, so that a
// waiting writer never overwrites a record, also when several of them race.
int rbuf_write_wait(rbuf_t* h, const void* data, size_t size, int32_t ms) {
    RBUF_CHK(data != nullptr, "block!=NULL", -1);
    RBUF_CHK(size_ok(h, size), "size>0 && size<=ctx->BlockSize-ctx->bs_byte", -1);
    for (int waits = 0;; waits++) {
        {
            ring_lock g(h);
            if (!full_locked(h)) {
                memcpy(reserve_locked(h, size), data, size);
                break;
            }
        }
        // Three tries with two waits between them, so the call can take about twice ms. A ring
        // still full at the third try gives -1; a failed wait passes on its own code.
        if (waits == 2) return -1;
        // The guard's scope has ended by now; waiting with the mutex held would keep out the
        // reader that has to free a slot.
        int ret = pcond_wait(h->read, ms);
        if (ret != 0) return ret;
    }
    pcond_signal(h->written);
    return 0;
}

int rbuf_is_full(rbuf_t* h) {
    ring_lock g(h);
    return full_locked(h) ? 1 : 0;
}

int rbuf_is_empty(rbuf_t* h) {
    ring_lock g(h);
    return h->read_index >= h->write_index ? 1 : 0;
}

int64_t rbuf_get_bytes(rbuf_t* h) {
    // Read without the lock: a momentary figure of unread data bytes, length prefixes not
    // included.
    return h->bytes.load();
}

int rbuf_has_drop(rbuf_t* h) {
    ring_lock g(h);
    return h->drop_count != 0 ? 1 : 0;
}

int rbuf_get_stat(rbuf_t* h, rbuf_stat_t* out) {
    // One lock over all six copies, so the figures belong to the same moment.
    ring_lock g(h);
    out->write_byte = h->write_byte;
    out->read_byte = h->read_byte;
    out->drop_byte = h->drop_byte;
    out->write_count = h->write_count;
    out->read_count = h->read_count;
    out->drop_count = h->drop_count;
    return 0;
}

uint64_t rbuf_get_drop_count(rbuf_t* h) {
    RBUF_CHK(h != nullptr, "h!=NULL", 0);
    ring_lock g(h);
    return h->drop_count;
}

int64_t rbuf_read_imp(rbuf_t* h, void* out, size_t len, int mode, int32_t ms) {
    RBUF_CHK(h != nullptr, "h!=NULL", -1);
    RBUF_CHK(out != nullptr, "buf!=NULL", -1);
    // The buffer must take the largest possible record, so a read that finds data always delivers
    // at least one. RBUF_READ_FOREACH copies nothing and its len is not checked.
    if (mode == RBUF_READ_HDR) RBUF_CHK(len >= h->slot_size, "len>=ctx->BlockSize", -1);
    if (mode == RBUF_READ_ONE || mode == RBUF_READ_MULTI)
        RBUF_CHK(len >= h->slot_size - h->prefix, "len+ctx->bs_byte>=ctx->BlockSize", -1);

    if (mode != RBUF_READ_FOREACH) {
        // Two looks at most: an event may still be set by a write that an
        // earlier read already took.
        for (int waits = 0; h->bytes.load() == 0; waits++) {
            if (waits == 2 || pcond_wait(h->written, ms) != 0) return 0;
        }
    }

    auto* dst = static_cast<uint8_t*>(out);
    // In RBUF_READ_FOREACH out is the callback itself, and dst is then left unused.
    auto cb = reinterpret_cast<rbuf_read_cb_t>(out);
    size_t room = len;
    size_t total = 0;
    {
        ring_lock g(h);
        // Counts read calls that got past the wait, not records.
        h->read_count++;
        while (h->read_index < h->write_index) {
            // Room is tested against the largest record, not the next one. With slots of 102 bytes
            // and a 150-byte buffer, a 60-byte record takes 62 and leaves 88, so the loop ends
            // even if the next record is tiny.
            if (mode == RBUF_READ_HDR && room < h->slot_size) break;
            if ((mode == RBUF_READ_ONE || mode == RBUF_READ_MULTI) && room < h->slot_size - h->prefix) break;
            const uint8_t* slot = slot_at(h, h->read_index);
            h->read_index++;
            size_t length = get_prefix(h, slot);
            h->read_byte += length;
            size_t n = length;
            if (mode == RBUF_READ_HDR) {
                n = h->prefix + length;
                memcpy(dst + total, slot, n);
            } else if (mode == RBUF_READ_FOREACH) {
                // Runs under the mutex: the slot cannot be overwritten while the callback looks at
                // it, but writers are held up until it returns. The pointer is good only during
                // the call.
                cb(slot + h->prefix, length);
            } else {
                memcpy(dst + total, slot + h->prefix, n);
            }
            h->records--;
            h->bytes.fetch_sub(static_cast<int64_t>(length));
            total += n;
            room -= mode == RBUF_READ_FOREACH ? 0 : n;
            if (mode == RBUF_READ_ONE) break;
        }
    }
    // One signal for the whole call, sent after the lock is released, for writers waiting in
    // rbuf_write_wait.
    pcond_signal(h->read);
    return mode == RBUF_READ_FOREACH ? 0 : static_cast<int64_t>(total);
}

int64_t rbuf_read(rbuf_t* h, void* buf, size_t len) {
    return rbuf_read_imp(h, buf, len, RBUF_READ_ONE, 0);
}

int64_t rbuf_read_wait(rbuf_t* h, void* buf, size_t len, int32_t ms) {
    return rbuf_read_imp(h, buf, len, RBUF_READ_ONE, ms);
}

int64_t rbuf_read_foreach(rbuf_t* h, rbuf_read_cb_t cb) {
    return rbuf_read_imp(h, reinterpret_cast<void*>(cb), 0, RBUF_READ_FOREACH, 0);
}

int64_t rbuf_mread_hdr(rbuf_t* h, void* buf, size_t len) {
    return rbuf_read_imp(h, buf, len, RBUF_READ_HDR, 0);
}

int64_t rbuf_mread(rbuf_t* h, void* buf, size_t len) {
    return rbuf_read_imp(h, buf, len, RBUF_READ_MULTI, 0);
}

int64_t rbuf_mread_wait(rbuf_t* h, void* buf, size_t len, int32_t ms) {
    return rbuf_read_imp(h, buf, len, RBUF_READ_MULTI, ms);
}

// Walks a buffer of records with 2-byte lengths, as rbuf_mread_hdr delivers from a narrow ring;
// the 4-byte lengths of a wide one do not fit it. The end and a cut-off record both give NULL,
// with off and *len untouched.
const uint8_t* rbuf_rec_next(rbuf_rec_iter_t* it, size_t* len) {
    // off is compared first so that the subtraction cannot wrap below zero.
    if (it->off >= it->len || it->len - it->off < 2) return nullptr;
    uint16_t n;
    memcpy(&n, it->data + it->off, sizeof n);
    if (it->len - it->off - 2 < n) return nullptr;
    const uint8_t* rec = it->data + it->off + 2;
    // With 9 bytes holding records of 3 and 2, off goes from 0 to 5 to 9, and the next call gives
    // NULL.
    it->off += static_cast<size_t>(n) + 2;
    *len = n;
    return rec;
}
