// Ring of fixed-size slots, each holding one record of up to block_size
// bytes behind a length prefix. Writers never block: a write into a full ring
// drops the oldest record and counts the loss. Readers take one record, a
// batch of records (with or without their prefixes), or hand each record to
// a callback, optionally waiting for data.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "libpal/basic/os_lock.h"

struct rbuf_t {
    size_t all_size;        // bytes of the slot buffer
    size_t slot_size;       // block_size + prefix: the bytes one slot occupies
    size_t records;         // records held now
    size_t slots;           // all_size / slot_size, at least 2
    uint8_t* buffer;        // slot i starts at i * slot_size
    uint64_t read_index;    // records taken since creation or clear
    uint64_t write_index;   // records stored since creation or clear
    uint64_t write_byte;    // data bytes stored
    uint64_t write_count;   // records stored
    uint64_t read_byte;     // data bytes delivered
    uint64_t read_count;    // read calls that reached the ring
    uint64_t drop_byte;     // data bytes overwritten before anyone read them
    uint64_t drop_count;    // records overwritten before anyone read them
    std::atomic<int64_t> bytes;  // data bytes held now; read without the lock
    os_mutex_t* mutex;      // guards everything above but bytes
    pcond_t* written;       // signalled after every write
    pcond_t* read;          // signalled after every read call that reached the ring
    int wide;               // 1 when block_size > 65535
    size_t prefix;          // length-prefix size: 2, or 4 when wide
};

// Counters of a ring, in this order.
struct rbuf_stat_t {
    uint64_t write_byte;
    uint64_t read_byte;
    uint64_t drop_byte;
    uint64_t write_count;
    uint64_t read_count;
    uint64_t drop_count;
};

// Cursor over a buffer of records with 2-byte prefixes (the output of
// rbuf_mread_hdr on a ring that is not wide).
struct rbuf_rec_iter_t {
    const uint8_t* data;
    size_t len;  // bytes in the buffer
    size_t off;  // current offset
};

// Receives each record of rbuf_read_foreach, under the ring's lock: it must
// not call into the same ring.
typedef void (*rbuf_read_cb_t)(const uint8_t* data, size_t len);

// Read modes of rbuf_read_imp.
enum {
    RBUF_READ_HDR = 0,      // records with their prefixes, while a maximal slot fits
    RBUF_READ_ONE = 1,      // the data of one record
    RBUF_READ_FOREACH = 2,  // each record to a callback
    RBUF_READ_MULTI = 3,    // the data of successive records, concatenated
};

rbuf_t* rbuf_init(size_t all_size, size_t block_size);
int rbuf_exit(rbuf_t* h);
// Back to the initial state, counters included. Takes no lock: no other
// thread may use the ring meanwhile.
int rbuf_clear(rbuf_t* h);

// Locks the ring and reserves the next slot for a record of size bytes
// (dropping the oldest record when the ring is full); returns the slot's data
// with the ring still locked, or NULL (not locked) for a bad size. The caller
// fills the slot and calls rbuf_alloc_unlock promptly.
uint8_t* rbuf_alloc_lock(rbuf_t* h, size_t size);
void rbuf_alloc_unlock(rbuf_t* h);

// Stores one record; never waits. 0, or -1 for a bad argument.
int rbuf_write(rbuf_t* h, const void* data, size_t size);
// Waits (at most twice, ms each) while the ring is full instead of dropping:
// 0 stored, -2 a wait timed out, -1 still full or a failure.
int rbuf_write_wait(rbuf_t* h, const void* data, size_t size, int32_t ms);

int rbuf_is_full(rbuf_t* h);
int rbuf_is_empty(rbuf_t* h);
int64_t rbuf_get_bytes(rbuf_t* h);
int rbuf_has_drop(rbuf_t* h);
int rbuf_get_stat(rbuf_t* h, rbuf_stat_t* out);
uint64_t rbuf_get_drop_count(rbuf_t* h);

// Every read goes through here; out is the caller's buffer, or the
// rbuf_read_cb_t for RBUF_READ_FOREACH. Buffers must hold a maximal record
// (mode 0: a whole slot). Result: bytes delivered (mode 1: the record's
// length), 0 when nothing came, -1 for a bad argument; mode 2 gives 0.
int64_t rbuf_read_imp(rbuf_t* h, void* out, size_t len, int mode, int32_t ms);

int64_t rbuf_read(rbuf_t* h, void* buf, size_t len);
int64_t rbuf_read_wait(rbuf_t* h, void* buf, size_t len, int32_t ms);
int64_t rbuf_read_foreach(rbuf_t* h, rbuf_read_cb_t cb);
int64_t rbuf_mread_hdr(rbuf_t* h, void* buf, size_t len);
int64_t rbuf_mread(rbuf_t* h, void* buf, size_t len);
int64_t rbuf_mread_wait(rbuf_t* h, void* buf, size_t len, int32_t ms);

// Next record of the cursor and its length, or NULL at the end (also when
// the rest of the buffer does not hold a whole record).
const uint8_t* rbuf_rec_next(rbuf_rec_iter_t* it, size_t* len);
