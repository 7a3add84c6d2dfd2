// Queue of byte records: each write queues a copy of its bytes; reads take
// one record, records with 4-byte length prefixes, concatenated data, or
// hand each record to a callback. An optional byte limit refuses writes at
// once, and an end-of-data flag tells the reader that the producer is done.
//
// Any number of writers, one reader (it alone holds a record that did not
// fit the caller's buffer, and delivers it first on the next read).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "libpal/basic/queue.h"
#include "libpal/memory/lbuf.h"

// One queued record: an lbuf block whose first word is the queue's link; the
// record's bytes follow the node.
struct qbuf_node_t {
    void* link;
    uint32_t length;
};

struct qbuf_t {
    queue_t* queue;              // intrusive, no limit, no free callback
    lbuf_t* nodes;               // owns every record node
    qbuf_node_t* held;           // taken from the queue but not delivered yet, or NULL
    size_t limit;                // bytes held at most; 0 for none
    std::atomic<int64_t> bytes;  // data bytes written and not yet delivered (held included)
    std::atomic<int> eof;        // end-of-data flag
};

// Read modes of qbuf_read_imp.
enum {
    QBUF_READ_HDR = 0,      // records, each behind its 4-byte host-order length
    QBUF_READ_ONE = 1,      // the data of one record
    QBUF_READ_FOREACH = 2,  // every queued record to a callback
    QBUF_READ_MULTI = 3,    // the data of successive records, concatenated
};

typedef void (*qbuf_read_cb_t)(const uint8_t* data, size_t len);
// Stop test of qbuf_mread_wait_cb: non-zero ends the read after this record
// (which is delivered).
typedef int (*qbuf_stop_fn)(const uint8_t* data, size_t len);

qbuf_t* qbuf_init(size_t limit);
int qbuf_exit(qbuf_t* h);
// Empties the qbuf for the next job (eof cleared, nothing held). No other
// thread may use it meanwhile. NULL (a qbuf that could not be made): nothing.
int qbuf_reset(qbuf_t* h);
int64_t qbuf_size(qbuf_t* h);
// 1 when nothing is queued and nothing is held.
int qbuf_empty(qbuf_t* h);
// Sets the flag; its previous value.
int qbuf_set_eof(qbuf_t* h);
int qbuf_is_eof(qbuf_t* h);

// Queues a copy of len bytes. Never waits: -1 at once when the record would
// take the bytes held past the limit (reaching it exactly is fine), or when
// memory runs out.
int qbuf_write_timeout(qbuf_t* h, const void* data, size_t len, int32_t ms);
int qbuf_write(qbuf_t* h, const void* data, size_t len);

// Records one writer gathers and then queues at once, in the order added:
// one hand-over and one wake-up of the reader for the lot. Their bytes count
// against the limit from the add on, so a writer that finds no room flushes
// what it gathered before it waits.
struct qbuf_batch_t {
    qbuf_node_t* head = nullptr;
    qbuf_node_t* tail = nullptr;
    int32_t count = 0;
    size_t bytes = 0;
};
// Adds a copy of len bytes to the batch; 0, or -1 at once as qbuf_write
// (no room under the limit, no memory).
int qbuf_batch_add(qbuf_t* h, qbuf_batch_t* b, const void* data, size_t len);
// Queues the gathered records (none: nothing happens); the batch is empty
// after. 0, or -1 (the records dropped).
int qbuf_batch_flush(qbuf_t* h, qbuf_batch_t* b);
// Drops the gathered records.
void qbuf_batch_drop(qbuf_t* h, qbuf_batch_t* b);

// Every read goes through here: out is the caller's buffer of blen bytes, or
// the qbuf_read_cb_t of QBUF_READ_FOREACH. The first record of a call waits
// at most ms. A record larger than the room left is never cut: it is held
// for the next read. Result: bytes delivered (prefixes included; mode 1 the
// record's length, 0 when none came; mode 2 gives 0), -1 for a bad argument.
int64_t qbuf_read_imp(qbuf_t* h, void* out, size_t blen, int mode, int32_t ms, qbuf_stop_fn stop,
                      uint8_t* stopped);

int64_t qbuf_read(qbuf_t* h, void* buf, size_t blen);
int64_t qbuf_read_wait(qbuf_t* h, void* buf, size_t blen, int32_t ms);
int64_t qbuf_mread_hdr(qbuf_t* h, void* buf, size_t blen);
int64_t qbuf_mread(qbuf_t* h, void* buf, size_t blen);
int64_t qbuf_mread_wait2(qbuf_t* h, void* buf, size_t blen, int32_t ms);
// Like qbuf_mread_wait2, and stops after the first record for which stop
// answers non-zero, setting *stopped to 1.
int64_t qbuf_mread_wait_cb(qbuf_t* h, void* buf, size_t blen, qbuf_stop_fn stop, uint8_t* stopped,
                           int32_t ms);
int64_t qbuf_read_foreach(qbuf_t* h, qbuf_read_cb_t cb);
