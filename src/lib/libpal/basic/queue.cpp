// Blocking FIFO of pointers.
#include "libpal/basic/queue.h"

#include <cstring>
#include <new>

#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_err.h"

#define QUEUE_ASSERT(cond, text)                                   \
    do {                                                           \
        if (!(cond)) {                                             \
            pl_assert_log(__FILE__, __LINE__, __func__, (text));   \
            os_assert_fatal();                                     \
        }                                                          \
    } while (0)

namespace {

// The link word is read and written as bytes: in an intrusive queue it lies
// in the caller's own record, whatever its declared type.
void* next_of(const void* el) {
    void* n;
    memcpy(&n, el, sizeof n);
    return n;
}

void set_next(void* el, void* n) { memcpy(el, &n, sizeof n); }

void* item_of(const queue_t* hq, void* el) {
    return hq->intrusive ? el : static_cast<queue_node_t*>(el)->item;
}

using queue_lock = os_mutex_guard;

// Unlinks the first element of the list at head whose item is item; tail (or
// NULL) is kept pointing at the last element. Returns the element or NULL.
void* unlink_item(const queue_t* hq, void** head, void** tail, const void* item) {
    void* prev = nullptr;
    for (void* el = *head; el; prev = el, el = next_of(el)) {
        if (item_of(hq, el) != item) continue;
        void* next = next_of(el);
        if (prev) {
            set_next(prev, next);
        } else {
            *head = next;
        }
        if (tail && *tail == el) *tail = prev;
        return el;
    }
    return nullptr;
}

// Links the elements first .. last (already linked, last ending the chain)
// behind the producer list.
void append_chain(queue_t* hq, void* first, void* last) {
    queue_lock g(hq->mutex);
    if (hq->prod_head) {
        set_next(hq->prod_tail, first);
    } else {
        hq->prod_head = first;
    }
    hq->prod_tail = last;
}

void queue_destroy(queue_t* hq) {
    mutex_free(hq->mutex);
    mutex_free(hq->cons_mutex);
    if (hq->not_empty) pcond_free(hq->not_empty);
    if (hq->not_full) pcond_free(hq->not_full);
    hq->~queue_t();
    os_free(hq);
}

}  // namespace

queue_t* queue_create(const queue_opt_t* opt) {
    void* mem = os_malloc0(sizeof(queue_t));
    if (!mem) return nullptr;
    auto* hq = new (mem) queue_t{};
    if (opt) {
        hq->user = opt->user;
        hq->max = opt->max;
        hq->intrusive = opt->intrusive ? 1 : 0;
        hq->free = opt->free;
    }
    hq->mutex = mutex_malloc();
    hq->cons_mutex = mutex_malloc();
    hq->not_empty = pcond_new();
    hq->not_full = pcond_new();
    if (!hq->mutex || !hq->cons_mutex || !hq->not_empty || !hq->not_full) {
        queue_destroy(hq);
        return nullptr;
    }
    return hq;
}

int queue_push_wait(queue_t* hq, void* item, int32_t ms) {
    QUEUE_ASSERT(hq != nullptr, "hq!=NULL");
    QUEUE_ASSERT(item != nullptr, "node!=NULL");
    if (hq->max != 0 && hq->count.load(std::memory_order_acquire) >= hq->max) {
        int r = pcond_wait(hq->not_full, ms);
        if (r != 0) return r;
        if (hq->count.load(std::memory_order_acquire) >= hq->max) return -1;
    }
    void* el = item;
    if (hq->intrusive) {
        set_next(el, nullptr);
    } else {
        auto* node = static_cast<queue_node_t*>(os_malloc0(sizeof(queue_node_t)));
        if (!node) return -1;
        node->item = item;
        el = node;
    }
    append_chain(hq, el, el);
    hq->count.fetch_add(1, std::memory_order_acq_rel);
    pcond_signal(hq->not_empty);
    return 0;
}

int queue_push(queue_t* hq, void* item) { return queue_push_wait(hq, item, 0); }

int queue_push_chain(queue_t* hq, void* first, void* last, int32_t n) {
    QUEUE_ASSERT(hq != nullptr, "hq!=NULL");
    if (!hq->intrusive || hq->max != 0 || !first || !last || n <= 0) return -1;
    set_next(last, nullptr);
    append_chain(hq, first, last);
    hq->count.fetch_add(n, std::memory_order_acq_rel);
    pcond_signal(hq->not_empty);
    return 0;
}

// The consumer unlinks under the consumer mutex, so that queue_del and
// queue_clear never race with it over the consumer list. Producers never
// take that mutex: the consumer meets them only at the hand-over, when its
// list has run dry and it takes the whole producer list at once. Lock order:
// consumer mutex, then producer mutex.
void* queue_pop_wait(queue_t* hq, int32_t ms) {
    QUEUE_ASSERT(hq != nullptr, "hq!=NULL");
    if (hq->count.load(std::memory_order_acquire) <= 0) {
        if (pcond_wait(hq->not_empty, ms) != 0) return nullptr;
        if (hq->count.load(std::memory_order_acquire) <= 0) return nullptr;
    }
    void* el;
    {
        queue_lock c(hq->cons_mutex);
        if (!hq->cons_head) {
            queue_lock g(hq->mutex);
            hq->cons_head = hq->prod_head;
            hq->prod_head = nullptr;
            hq->prod_tail = nullptr;
        }
        el = hq->cons_head;
        if (el) hq->cons_head = next_of(el);
    }
    if (!el) return nullptr;
    void* item = item_of(hq, el);
    if (!hq->intrusive) os_free(el);
    hq->count.fetch_sub(1, std::memory_order_acq_rel);
    // Nobody waits for room in a queue without limit.
    if (hq->max != 0) pcond_signal(hq->not_full);
    return item;
}

void* queue_pop(queue_t* hq) { return queue_pop_wait(hq, 0); }

int32_t queue_size(queue_t* hq) {
    QUEUE_ASSERT(hq != nullptr, "hq!=NULL");
    return hq->count.load(std::memory_order_acquire);
}

int queue_isfull(queue_t* hq) {
    QUEUE_ASSERT(hq != nullptr, "hq!=NULL");
    return hq->max != 0 && hq->count.load(std::memory_order_acquire) >= hq->max ? 1 : 0;
}

int queue_empty(queue_t* hq) {
    QUEUE_ASSERT(hq != nullptr, "hq!=NULL");
    return hq->count.load(std::memory_order_acquire) <= 0 ? 1 : 0;
}

int queue_del(queue_t* hq, void* item) {
    QUEUE_ASSERT(hq != nullptr, "hq!=NULL");
    QUEUE_ASSERT(!hq->intrusive, "ctx->not_alloc_node == FALSE");
    void* el;
    {
        // Both lists at once, so that no hand-over moves the item between
        // the two searches.
        queue_lock c(hq->cons_mutex);
        queue_lock g(hq->mutex);
        el = unlink_item(hq, &hq->prod_head, &hq->prod_tail, item);
        if (!el) el = unlink_item(hq, &hq->cons_head, nullptr, item);
    }
    if (!el) return -1;
    if (hq->free) hq->free(hq->user, item);
    os_free(el);
    hq->count.fetch_sub(1, std::memory_order_acq_rel);
    return 0;
}

// The lists are taken whole under the mutex and released after it. count
// drops by the number of items taken (the same as zeroing it when nobody
// pushes meanwhile, and still right when somebody does).
int queue_clear(queue_t* hq) {
    QUEUE_ASSERT(hq != nullptr, "hq!=NULL");
    void* lists[2];
    {
        queue_lock c(hq->cons_mutex);
        queue_lock g(hq->mutex);
        lists[0] = hq->cons_head;
        lists[1] = hq->prod_head;
        hq->cons_head = hq->prod_head = hq->prod_tail = nullptr;
    }
    int32_t taken = 0;
    for (void* el : lists) {
        while (el) {
            void* next = next_of(el);
            if (!hq->intrusive) {
                if (hq->free) hq->free(hq->user, static_cast<queue_node_t*>(el)->item);
                os_free(el);
            }
            taken++;
            el = next;
        }
    }
    hq->count.fetch_sub(taken, std::memory_order_acq_rel);
    pcond_reset(hq->not_empty);
    pcond_reset(hq->not_full);
    return 0;
}

int queue_close(queue_t* hq) {
    QUEUE_ASSERT(hq != nullptr, "hq!=NULL");
    queue_clear(hq);
    queue_destroy(hq);
    return 0;
}
