// Tracked allocation list and item pool.
#include "libpal/memory/lbuf.h"

#include <pthread.h>

#include <cstring>
#include <new>

#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_err.h"

namespace {

// Every block starts with this header; the caller's bytes follow it, aligned
// like a plain allocation, then 4 spare bytes.
struct alignas(alignof(std::max_align_t)) lbuf_hdr_t {
    // Must stay the first member: block_of and lbuf_clear treat a node's address as the start of
    // the header, and so of the whole allocation.
    list_node_t node;
    size_t size;  // bytes asked for
};

constexpr size_t kSpare = 4;

lbuf_hdr_t* hdr_of(const void* block) {
    // Plain pointer arithmetic with no check, so the argument must be a pointer this list handed
    // out; lbuf_is_item can test a doubtful one.
    return reinterpret_cast<lbuf_hdr_t*>(const_cast<char*>(static_cast<const char*>(block)) - sizeof(lbuf_hdr_t));
}

void* block_of(list_node_t* n) {
    return reinterpret_cast<char*>(n) + sizeof(lbuf_hdr_t);
}

uint64_t self_id() { return static_cast<uint64_t>(pthread_self()); }

// Takes the mutex unless the calling thread has a batch open on the lbuf.
struct list_guard : os_mutex_guard {
    // The acquire load pairs with the release store in lbuf_lock, so a thread that sees the flag
    // also sees the owner. Only a thread itself ever stores its own id, so a match means its own
    // batch is open and the mutex is already held; locking it again would deadlock.
    explicit list_guard(lbuf_t* lb)
        : os_mutex_guard(lb->locked.load(std::memory_order_acquire) != 0 &&
                                 lb->owner.load(std::memory_order_relaxed) == self_id()
                             ? nullptr
                             : lb->mutex) {}
};

void* alloc_block(lbuf_t* lb, size_t size, bool zero) {
    // Subtracts on the constant side because adding header and spare bytes to a huge size could
    // wrap round to a small allocation.
    if (size > SIZE_MAX - sizeof(lbuf_hdr_t) - kSpare) return nullptr;
    size_t all = sizeof(lbuf_hdr_t) + size + kSpare;
    auto* h = static_cast<lbuf_hdr_t*>(zero ? os_malloc0(all) : os_malloc(all));
    if (!h) return nullptr;
    // The size is recorded before the block becomes visible to walks.
    h->size = size;
    void* block = h + 1;
    // Runs while the block is still unlinked, so no other thread can find a half-initialised
    // object through a walk. With lbuf_malloc the bytes are not zeroed at this point.
    if (lb->init) lb->init(block, lb->user);
    {
        list_guard g(lb);
        list_add_tail(&lb->head, &h->node);
        lb->count.fetch_add(1, std::memory_order_relaxed);
    }
    return block;
}

// The return leaves the function that uses the macro, so it fits only functions returning a
// pointer.
#define LBUF_CHK_ITEM_SIZE(lb)                                                      \
    do {                                                                            \
        if ((lb)->item_size == 0) {                                                 \
            pl_chk_assert_log(__FILE__, __LINE__, __func__, "B->item_size != 0");   \
            return nullptr;                                                         \
        }                                                                           \
    } while (0)

// Adapts lbuf_malloc to the allocator signature that the formatter expects, so that printed text
// becomes a tracked block like the others.
void* pool_alloc(void* ctx, size_t size) { return lbuf_malloc(static_cast<lbuf_t*>(ctx), size); }

}  // namespace

lbuf_t* lbuf_init(const lbuf_desc_t* desc) {
    void* mem = os_malloc0(sizeof(lbuf_t));
    if (!mem) return nullptr;
    // Constructs the atomics in the raw memory; each path that frees the lbuf therefore runs the
    // destructor by hand before os_free.
    auto* lb = new (mem) lbuf_t{};
    list_head_init(&lb->head);
    if (desc) {
        lb->user = desc->user;
        lb->item_size = desc->item_size;
        lb->init = desc->init;
        lb->free = desc->free;
        if (desc->name) lb->name = os_strdup(desc->name);
    }
    // Without its mutex the lbuf could not keep its list sound: refuse.
    lb->mutex = mutex_malloc();
    if (!lb->mutex) {
        os_free(lb->name);
        lb->~lbuf_t();
        os_free(lb);
        return nullptr;
    }
    return lb;
}

void lbuf_exit(lbuf_t* lb) {
    if (!lb) return;
    // Comes first because the free callbacks may still need the lbuf's user data.
    lbuf_clear(lb);
    mutex_free(lb->mutex);
    os_free(lb->name);
    lb->~lbuf_t();
    os_free(lb);
}

void lbuf_clear(lbuf_t* lb) {
    list_node_t* n = lb->head.next;
    while (n != &lb->head) {
        // Read before the block is freed, since the link lives inside the memory being released.
        list_node_t* next = n->next;
        if (lb->free) lb->free(block_of(n), lb->user);
        os_free(n);
        n = next;
    }
    list_head_init(&lb->head);
    lb->count.store(0, std::memory_order_relaxed);
}

void* lbuf_malloc(lbuf_t* lb, size_t size) { return alloc_block(lb, size, false); }

void* lbuf_malloc0(lbuf_t* lb, size_t size) { return alloc_block(lb, size, true); }

void* lbuf_slab_malloc(lbuf_t* lb) {
    LBUF_CHK_ITEM_SIZE(lb);
    return alloc_block(lb, lb->item_size, false);
}

void* lbuf_slab_malloc0(lbuf_t* lb) {
    LBUF_CHK_ITEM_SIZE(lb);
    return alloc_block(lb, lb->item_size, true);
}

char* lbuf_strdup(lbuf_t* lb, const char* s) {
    size_t n = strlen(s);
    auto* p = static_cast<char*>(lbuf_malloc(lb, n + 1));
    if (p) memcpy(p, s, n + 1);
    return p;
}

char* lbuf_strndup(lbuf_t* lb, const char* s, size_t n) {
    // The scan stops at n, so s needs no terminator within its first n bytes. For "abcdef" and n =
    // 3, k is 3 and 4 bytes are allocated, the last for the zero written below.
    size_t k = os_strnlen(s, n);
    auto* p = static_cast<char*>(lbuf_malloc(lb, k + 1));
    if (!p) return nullptr;
    memcpy(p, s, k);
    p[k] = 0;
    return p;
}

int lbuf_vasprintf(lbuf_t* lb, char** out, const char* fmt, va_list args) {
    return os_vasprintf_imp(out, fmt, args, pool_alloc, lb);
}

char* lbuf_asprintf(lbuf_t* lb, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char* out = nullptr;
    int r = lbuf_vasprintf(lb, &out, fmt, ap);
    va_end(ap);
    return r < 0 ? nullptr : out;
}

void lbuf_free(lbuf_t* lb, void* block) {
    if (!block) return;
    // The block is still linked and counted here, so a walk in another thread can meet it while
    // the callback runs.
    if (lb->free) lb->free(block, lb->user);
    lbuf_hdr_t* h = hdr_of(block);
    {
        list_guard g(lb);
        list_del(&h->node);
        lb->count.fetch_sub(1, std::memory_order_relaxed);
    }
    os_free(h);
}

void* lbuf_realloc(lbuf_t* lb, void* block, size_t size) {
    if (!block) return lbuf_malloc(lb, size);
    if (size == 0) {
        lbuf_free(lb, block);
        return nullptr;
    }
    size_t old = hdr_of(block)->size;
    // The recorded size is left alone on a shrink: a 100-byte block cut to 40 still records 100,
    // and a later request for 80 returns the same pointer again.
    if (size <= old) return block;
    void* p = lbuf_malloc(lb, size);
    if (!p) return nullptr;
    // The init callback has already run on the new block, and this copy overwrites whatever it
    // wrote in the first old bytes. The free callback then runs on the old block, so callbacks see
    // a growing block as one created and one destroyed.
    memcpy(p, block, old);
    lbuf_free(lb, block);
    return p;
}

// A snapshot without the mutex: other threads may change the count before the caller uses it.
uint64_t lbuf_count(lbuf_t* lb) { return lb->count.load(std::memory_order_relaxed); }

// Compares addresses and never reads through p, so a stale or foreign pointer may be passed. The
// cost grows with the number of live blocks.
int lbuf_is_item(lbuf_t* lb, const void* p) {
    if (!p) return 0;
    list_guard g(lb);
    for (list_node_t* n = lb->head.next; n != &lb->head; n = n->next) {
        if (block_of(n) == p) return 1;
    }
    return 0;
}

// The flag is cleared before the mutex is released: cleared afterwards, it
// could wipe out the flag of a batch that another thread has just opened.
void lbuf_lock(lbuf_t* lb) {
    mutex_lock(lb->mutex);
    // Stored before the flag is raised, so that nobody who sees the flag can miss the owner.
    // Opening a second batch on the same thread would block on the mutex above.
    lb->owner.store(self_id(), std::memory_order_relaxed);
    lb->locked.store(1, std::memory_order_release);
}

void lbuf_unlock(lbuf_t* lb) {
    lb->locked.store(0, std::memory_order_release);
    lb->owner.store(0, std::memory_order_relaxed);
    mutex_unlock(lb->mutex);
}

void lbuf_iter_init(lbuf_t* lb, lbuf_iter_t* it) {
    it->next = lb->head.next;
    it->end = &lb->head;
}

void* lbuf_iter_next(lbuf_iter_t* it) {
    if (!it) {
        pl_assert_log(__FILE__, __LINE__, __func__, "iter != NULL");
        os_assert_fatal();
    }
    // The list head serves as the end mark, so an empty list ends here on the first call. Blocks
    // appended during the walk are still reached unless the cursor already stands at the end.
    if (it->next == it->end) return nullptr;
    list_node_t* n = it->next;
    it->next = n->next;
    return block_of(n);
}
