// Queue of byte records.
#define LOG_TAG "pal"
#include "libpal/memory/qbuf.h"

#include <cstring>
#include <new>

#include "liblog/liblog.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_err.h"

namespace {

// A record is one allocation, the node header with its payload directly behind it.
uint8_t* node_data(qbuf_node_t* n) { return reinterpret_cast<uint8_t*>(n + 1); }

constexpr size_t kPrefix = sizeof(uint32_t);

// Counts len bytes in before the record is queued, so that writers racing
// each other cannot take the qbuf past its limit together.
bool reserve(qbuf_t* h, size_t len) {
    int64_t want = static_cast<int64_t>(len);
    // A limit of 0 means unbounded, but the bytes are still counted for qbuf_size.
    if (h->limit == 0) {
        h->bytes.fetch_add(want, std::memory_order_acq_rel);
        return true;
    }
    int64_t cur = h->bytes.load(std::memory_order_acquire);
    // A failed exchange reloads cur, so the limit is tested again against the newest count. With
    // limit 100 and 90 counted, 10 bytes pass and 11 are refused.
    do {
        if (static_cast<uint64_t>(cur) + len > h->limit) return false;
    } while (!h->bytes.compare_exchange_weak(cur, cur + want, std::memory_order_acq_rel));
    return true;
}

}  // namespace

qbuf_t* qbuf_init(size_t limit) {
    void* mem = os_malloc0(sizeof(qbuf_t));
    if (!mem) return nullptr;
    // Constructed in place because the memory comes from the allocator and not from new; teardown
    // must therefore call the destructor itself before os_free.
    auto* h = new (mem) qbuf_t{};
    h->limit = limit;
    queue_opt_t opt = {};
    opt.intrusive = 1;
    h->queue = queue_create(&opt);
    lbuf_desc_t desc = {};
    h->nodes = lbuf_init(&desc);
    if (!h->queue || !h->nodes) {
        if (h->queue) queue_close(h->queue);
        lbuf_exit(h->nodes);
        h->~qbuf_t();
        os_free(h);
        return nullptr;
    }
    return h;
}

int qbuf_exit(qbuf_t* h) {
    if (!h) return 0;
    // The queue goes first, since the records it refers to live in the nodes list.
    queue_close(h->queue);
    lbuf_exit(h->nodes);
    h->~qbuf_t();
    os_free(h);
    return 0;
}

int qbuf_reset(qbuf_t* h) {
    if (!h) return 0;
    h->eof.store(0);
    h->bytes.store(0);
    queue_clear(h->queue);
    // The held record belongs to the nodes list too, so the pointer is dropped before that list is
    // cleared.
    h->held = nullptr;
    lbuf_clear(h->nodes);
    return 0;
}

int64_t qbuf_size(qbuf_t* h) { return h->bytes.load(std::memory_order_acquire); }

// A record put back by a read sits outside the queue, yet is still unread.
int qbuf_empty(qbuf_t* h) { return !h->held && queue_empty(h->queue) ? 1 : 0; }

// Returns the earlier value, so only the first call since the start or a reset gets 0.
int qbuf_set_eof(qbuf_t* h) { return h->eof.exchange(1); }

int qbuf_is_eof(qbuf_t* h) { return h->eof.load(); }

int qbuf_write_timeout(qbuf_t* h, const void* data, size_t len, int32_t ms) {
    PL_CHK_TEXT(h != nullptr, "h!=NULL", -1);
    // The 4-byte length prefix of the records bounds a record.
    if ((len > 0 && !data) || len > UINT32_MAX - sizeof(qbuf_node_t)) return -1;
    // From here on each failure must give the reserved bytes back, or the space would stay lost to
    // later writers.
    if (!reserve(h, len)) return -1;
    auto* n = static_cast<qbuf_node_t*>(lbuf_malloc(h->nodes, sizeof(qbuf_node_t) + len));
    if (!n) {
        h->bytes.fetch_sub(static_cast<int64_t>(len));
        return -1;
    }
    n->length = static_cast<uint32_t>(len);
    if (len) memcpy(node_data(n), data, len);
    // After a successful push a reader may already have freed the node, so it is not touched
    // again.
    int r = queue_push_wait(h->queue, n, ms);
    if (r != 0) {
        lbuf_free(h->nodes, n);
        h->bytes.fetch_sub(static_cast<int64_t>(len));
        return r;
    }
    return 0;
}

int qbuf_write(qbuf_t* h, const void* data, size_t len) { return qbuf_write_timeout(h, data, len, 0); }

// Builds a private chain that readers cannot see until the flush. Its bytes count towards the
// limit and qbuf_size at once, so an abandoned batch must go through qbuf_batch_drop. The batch
// must start zeroed.
int qbuf_batch_add(qbuf_t* h, qbuf_batch_t* b, const void* data, size_t len) {
    PL_CHK_TEXT(h != nullptr && b != nullptr, "h!=NULL", -1);
    if ((len > 0 && !data) || len > UINT32_MAX - sizeof(qbuf_node_t) || b->count == INT32_MAX) return -1;
    if (!reserve(h, len)) return -1;
    auto* n = static_cast<qbuf_node_t*>(lbuf_malloc(h->nodes, sizeof(qbuf_node_t) + len));
    if (!n) {
        h->bytes.fetch_sub(static_cast<int64_t>(len));
        return -1;
    }
    n->link = nullptr;
    n->length = static_cast<uint32_t>(len);
    if (len) memcpy(node_data(n), data, len);
    if (b->tail) {
        b->tail->link = n;
    } else {
        b->head = n;
    }
    b->tail = n;
    ++b->count;
    b->bytes += len;
    return 0;
}

int qbuf_batch_flush(qbuf_t* h, qbuf_batch_t* b) {
    PL_CHK_TEXT(h != nullptr && b != nullptr, "h!=NULL", -1);
    if (!b->head) return 0;
    // Queues the whole chain in one call. On failure the records are dropped and their bytes
    // returned, so the batch ends up empty either way.
    if (queue_push_chain(h->queue, b->head, b->tail, b->count) != 0) {
        qbuf_batch_drop(h, b);
        return -1;
    }
    *b = qbuf_batch_t{};
    return 0;
}

void qbuf_batch_drop(qbuf_t* h, qbuf_batch_t* b) {
    if (!h || !b) return;
    for (qbuf_node_t* n = b->head; n;) {
        // The link and the length must be read before the node is freed.
        auto* next = static_cast<qbuf_node_t*>(n->link);
        h->bytes.fetch_sub(static_cast<int64_t>(n->length));
        lbuf_free(h->nodes, n);
        n = next;
    }
    *b = qbuf_batch_t{};
}

// Shared engine of the read calls: takes records in order, delivers them as the mode asks, and
// releases each after delivery. Taking the held record and popping the queue are separate steps,
// so order is kept only with one reader at a time.
int64_t qbuf_read_imp(qbuf_t* h, void* out, size_t blen, int mode, int32_t ms, qbuf_stop_fn stop,
                      uint8_t* stopped) {
    PL_CHK_TEXT(h != nullptr, "h!=NULL", -1);
    PL_CHK_TEXT(mode >= QBUF_READ_HDR && mode <= QBUF_READ_MULTI, "mode>=0 && mode<=3", -1);
    PL_CHK_TEXT(out != nullptr, "buf!=NULL", -1);
    auto* cur = static_cast<uint8_t*>(out);
    int64_t total = 0;
    size_t room = blen;
    bool first = true;
    bool stop_hit = false;
    for (;;) {
        qbuf_node_t* n = h->held;
        if (n) {
            h->held = nullptr;
        } else {
            // Only the first record is waited for; once something has been delivered, the read
            // takes just what is already queued.
            n = static_cast<qbuf_node_t*>(queue_pop_wait(h->queue, first ? ms : 0));
        }
        if (!n) return mode == QBUF_READ_FOREACH ? 0 : total;
        size_t len = n->length;
        const uint8_t* data = node_data(n);
        size_t used = len;
        switch (mode) {
            case QBUF_READ_HDR:
                used = len + kPrefix;
                if (used > room) {
                    // Held instead of pushed back, which would put it behind newer records. With
                    // blen 20 in header mode, a 10-byte record uses 14, and the next one of 8
                    // needs 12 of the 6 left, so the read returns 14 and the next read starts with
                    // it.
                    h->held = n;
                    // Logged only when the very first record does not fit; later it just means the
                    // buffer is full.
                    if (first) log_error("len=%zu blen=%zu len must >= blen", room, used);
                    return total;
                }
                memcpy(cur, &n->length, kPrefix);
                if (len) memcpy(cur + kPrefix, data, len);
                break;
            case QBUF_READ_ONE:
            case QBUF_READ_MULTI:
                if (used > room) {
                    h->held = n;
                    if (first) log_error("len=%zu blen=%zu len must >= blen", room, used);
                    return total;
                }
                if (len) memcpy(cur, data, len);
                // Asked after the copy, so the record that stops the read is still consumed and
                // included in the total.
                if (stop && stop(data, len) != 0) stop_hit = true;
                break;
            default:
                // In this mode out carries the callback itself, and blen is not used. The
                // callback's data is freed right after it returns.
                reinterpret_cast<qbuf_read_cb_t>(out)(data, len);
                break;
        }
        // Gives back the payload alone, as reserve counted it; the 4-byte prefix of header mode
        // was never charged.
        h->bytes.fetch_sub(static_cast<int64_t>(len), std::memory_order_acq_rel);
        lbuf_free(h->nodes, n);
        if (mode == QBUF_READ_FOREACH) continue;
        total += static_cast<int64_t>(used);
        if (mode == QBUF_READ_ONE) return total;
        room -= used;
        cur += used;
        first = false;
        if (mode == QBUF_READ_MULTI && stop_hit) {
            // Written only on a stop, so the caller must clear it beforehand.
            if (stopped) *stopped = 1;
            return total;
        }
    }
}

int64_t qbuf_read(qbuf_t* h, void* buf, size_t blen) {
    return qbuf_read_imp(h, buf, blen, QBUF_READ_ONE, 0, nullptr, nullptr);
}

int64_t qbuf_read_wait(qbuf_t* h, void* buf, size_t blen, int32_t ms) {
    return qbuf_read_imp(h, buf, blen, QBUF_READ_ONE, ms, nullptr, nullptr);
}

int64_t qbuf_mread_hdr(qbuf_t* h, void* buf, size_t blen) {
    return qbuf_read_imp(h, buf, blen, QBUF_READ_HDR, 0, nullptr, nullptr);
}

int64_t qbuf_mread(qbuf_t* h, void* buf, size_t blen) {
    return qbuf_read_imp(h, buf, blen, QBUF_READ_MULTI, 0, nullptr, nullptr);
}

int64_t qbuf_mread_wait2(qbuf_t* h, void* buf, size_t blen, int32_t ms) {
    return qbuf_read_imp(h, buf, blen, QBUF_READ_MULTI, ms, nullptr, nullptr);
}

int64_t qbuf_mread_wait_cb(qbuf_t* h, void* buf, size_t blen, qbuf_stop_fn stop, uint8_t* stopped,
                           int32_t ms) {
    return qbuf_read_imp(h, buf, blen, QBUF_READ_MULTI, ms, stop, stopped);
}

int64_t qbuf_read_foreach(qbuf_t* h, qbuf_read_cb_t cb) {
    return qbuf_read_imp(h, reinterpret_cast<void*>(cb), 0, QBUF_READ_FOREACH, 0, nullptr, nullptr);
}
