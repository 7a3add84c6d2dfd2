// Blocking first-in first-out queue of pointers with an optional item limit:
// any number of producers, one consumer, time-limited waits on both sides.
//
// Waits use auto-reset events and wait once: a wait that ends (signal or
// time-out) is followed by one new look at the queue, not by another wait.
// An event keeps at most one pending signal, so a waiting call may come back
// empty-handed early; callers loop around pops and pushes.
#pragma once

#include <atomic>
#include <cstdint>

#include "libpal/basic/os_lock.h"

// Releases an item that queue_del or queue_clear drops.
typedef void (*queue_free_fn)(void* user, void* item);

struct queue_opt_t {
    void* user;          // argument of free
    int32_t max;         // item limit; 0 for none
    uint8_t intrusive;   // items link through their own first pointer-sized word
    queue_free_fn free;  // NULL, or called for dropped items (not in intrusive queues)
};

// A list element is the node of a non-intrusive queue, or the item itself in
// an intrusive one; either way its first pointer-sized word is the link to
// the next element (in an intrusive item only that word belongs to the
// queue).
struct queue_node_t {
    void* next;
    void* item;
};

struct queue_t {
    queue_free_fn free;
    void* prod_head;  // producers append here
    void* prod_tail;
    void* cons_head;  // the consumer takes from here; older than the producer list
    int32_t max;
    std::atomic<int32_t> count;  // items held; read without the lock
    os_mutex_t* mutex;           // guards the producer list and the hand-over
    os_mutex_t* cons_mutex;      // guards the consumer list against queue_del and queue_clear
    pcond_t* not_empty;          // signalled by every push
    pcond_t* not_full;           // signalled by every pop
    uint8_t intrusive;
    void* user;
};

// NULL opt means no limit, not intrusive, no free callback.
queue_t* queue_create(const queue_opt_t* opt);
// 0, -2 when the wait for room timed out, -1 when still full after the wait
// or when a node cannot be allocated. ms -1 waits without limit.
int queue_push_wait(queue_t* hq, void* item, int32_t ms);
int queue_push(queue_t* hq, void* item);
// Appends n items already linked from first to last (through their link
// words) in one hand-over with one wake-up. Intrusive queues without an item
// limit only: 0, or -1 for any other queue.
int queue_push_chain(queue_t* hq, void* first, void* last, int32_t n);
// The oldest item, or NULL.
void* queue_pop_wait(queue_t* hq, int32_t ms);
void* queue_pop(queue_t* hq);
int32_t queue_size(queue_t* hq);
int queue_isfull(queue_t* hq);
int queue_empty(queue_t* hq);
// Removes one queued node that carries item (the first one of the newer
// items, else the first of the older ones; non-intrusive queues only) and
// releases the item through free; 0, or -1 when none does. Wakes nobody.
int queue_del(queue_t* hq, void* item);
// Drops every queued item (released through free in non-intrusive queues).
int queue_clear(queue_t* hq);
// queue_clear, then frees the queue.
int queue_close(queue_t* hq);
