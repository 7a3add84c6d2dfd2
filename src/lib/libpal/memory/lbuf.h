// Tracked allocation list: every block handed out is linked into a list of
// live blocks under the lbuf's mutex, so that a module can count, test, walk
// and finally free all of its objects at once. With an item size it also
// serves as a slab of fixed-size items.
//
// A batch (lbuf_lock .. lbuf_unlock) belongs to the thread that opened it:
// that thread may walk and free (and allocate) without taking the mutex
// again, while every other thread keeps taking the mutex and so waits for
// the batch to end.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "libpal/basic/os_lock.h"
#include "libpal/basic/pl_list.h"

// Called for every new block before it is linked, and for every block before
// it is released; both run outside the lbuf's mutex.
typedef void (*lbuf_cb_t)(void* block, void* user);

struct lbuf_desc_t {
    const char* name;  // NULL, or a text the lbuf copies
    lbuf_cb_t init;    // NULL, or called for every new block
    lbuf_cb_t free;    // NULL, or called for every block before release
    void* user;        // handed to both callbacks
    size_t item_size;  // bytes per item of the slab operations; 0 for none
};

struct lbuf_t {
    list_head_t head;  // live blocks, oldest first
    char* name;        // own copy of the descriptor's name, or NULL
    void* user;
    size_t item_size;
    lbuf_cb_t init;
    lbuf_cb_t free;
    std::atomic<uint64_t> count;  // live blocks; changed under the mutex (or by the batch owner)
    os_mutex_t* mutex;            // not recursive
    std::atomic<int> locked;      // 1 while a batch is open
    std::atomic<uint64_t> owner;  // the batch's thread (pthread_self), 0 when none
};

// Cursor of a walk: the next block's header and the end of the list.
struct lbuf_iter_t {
    list_node_t* next;
    list_head_t* end;
};

lbuf_t* lbuf_init(const lbuf_desc_t* desc);
// lbuf_clear, then frees the mutex, the name and the lbuf; NULL is ignored.
void lbuf_exit(lbuf_t* lb);
// Frees every block (free callback first, oldest first). Takes no lock: no
// other thread may use the lbuf meanwhile.
void lbuf_clear(lbuf_t* lb);

void* lbuf_malloc(lbuf_t* lb, size_t size);
void* lbuf_malloc0(lbuf_t* lb, size_t size);
// A block of item_size bytes; NULL (after a logged check) without item size.
void* lbuf_slab_malloc(lbuf_t* lb);
void* lbuf_slab_malloc0(lbuf_t* lb);
char* lbuf_strdup(lbuf_t* lb, const char* s);
char* lbuf_strndup(lbuf_t* lb, const char* s, size_t n);
char* lbuf_asprintf(lbuf_t* lb, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Stores the text through out; the printed length, or -1.
int lbuf_vasprintf(lbuf_t* lb, char** out, const char* fmt, va_list args) __attribute__((format(printf, 3, 0)));

// NULL is ignored.
void lbuf_free(lbuf_t* lb, void* block);
// NULL block: a new block. Larger: a new block with the old content (the old
// block is freed; on failure NULL and the old block stays). Not larger: the
// same block. Size 0: frees the block, NULL.
void* lbuf_realloc(lbuf_t* lb, void* block, size_t size);

uint64_t lbuf_count(lbuf_t* lb);
// 1 when p is a live block of lb, else 0.
int lbuf_is_item(lbuf_t* lb, const void* p);

// Opens / closes a batch on the calling thread.
void lbuf_lock(lbuf_t* lb);
void lbuf_unlock(lbuf_t* lb);

// A walk takes no lock (run it inside a batch when other threads use the
// lbuf). lbuf_iter_next steps past a block before handing it out, so the
// caller may free the block it just received.
void lbuf_iter_init(lbuf_t* lb, lbuf_iter_t* it);
void* lbuf_iter_next(lbuf_iter_t* it);
