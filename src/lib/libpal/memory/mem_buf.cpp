// Keeps bytes in a heap block that grows in whole 4096-byte pages, and moves them between a writer
// and a reader. All growth goes through mem_buf_realloc, which alone enforces the limit and
// replaces the block; appends only choose how much to ask for. A writer is such a buffer under
// another name, and its block can be handed to a caller or a reader without copying. After that
// the writer has no block, and the next append allocates a new one.
#define LOG_TAG "pal"
#include "libpal/memory/mem_buf.h"

#include <cstdint>
#include <cstring>

#include "libpal/basic/pl_alloc.h"
#include "liblog/liblog.h"

namespace {

constexpr size_t kPage = 4096;

// A growth request cut to the largest one the limit allows, so that a capped
// buffer grows all the way to its cap instead of failing once a generous
// request would cross it.
size_t below_max(const mem_buf_t* b, size_t want) {
    // With max 10000 a request for 12000 becomes 9999, the largest that mem_buf_realloc accepts.
    // The test for 0 also keeps max - 1 from wrapping.
    return (b->max != 0 && want >= b->max) ? b->max - 1 : want;
}

}  // namespace

void mem_buf_init0(mem_buf_t* b) { *b = mem_buf_t{}; }

int mem_buf_init(mem_buf_t* b, size_t size) {
    *b = mem_buf_t{};
    return mem_buf_realloc(b, size ? size : kPage);
}

int mem_buf_init_max(mem_buf_t* b, size_t size, size_t max) {
    *b = mem_buf_t{};
    b->max = max;
    // With size 0 and a limit set nothing is allocated; data stays NULL until the first append.
    return mem_buf_realloc(b, size);
}

mem_buf_t* mem_buf_new(size_t size) {
    auto* b = static_cast<mem_buf_t*>(os_malloc0(sizeof(mem_buf_t)));
    if (!b) return nullptr;
    if (mem_buf_init(b, size) != 0) {
        os_free(b);
        return nullptr;
    }
    return b;
}

int mem_buf_realloc(mem_buf_t* b, size_t size) {
    // Tested before the present capacity, so a request at or above max fails even when the block
    // is already large enough: rounding can make the block larger than max.
    if (b->max != 0 && size >= b->max) {
        log_error("size=%zu max=%zu error: alloc too big", size, b->max);
        return -1;
    }
    if (b->alloc >= size) return 0;
    // Keeps the rounding below from overflowing.
    if (size > SIZE_MAX - (kPage - 1)) return -1;
    // Rounds up to whole pages: 4096 stays 4096, 5000 becomes 8192.
    const size_t cap = (size + kPage - 1) / kPage * kPage;
    void* p = os_realloc(b->data, cap);
    // b->data is still the old block here and must not be overwritten before this test, or that
    // block would be lost.
    if (!p) return -1;
    b->data = static_cast<char*>(p);
    b->alloc = cap;
    return 0;
}

// data must not point into b's own block, since growing may move it before the copy.
int mem_buf_append(mem_buf_t* b, const void* data, size_t n) {
    if (b->alloc == 0 && mem_buf_realloc(b, below_max(b, kPage)) != 0) return -1;
    // Bounds need to SIZE_MAX / 2, so that neither len + n + 1 nor 2 * need can overflow.
    if (b->len >= SIZE_MAX / 2 || n > SIZE_MAX / 2 - 1 - b->len) return -1;
    const size_t need = b->len + n + 1;
    if (b->alloc < need) {
        // Twice what is needed keeps repeated appends cheap; a need that is
        // itself at or above the limit is refused by mem_buf_realloc.
        const size_t want = need < b->max ? below_max(b, 2 * need) : 2 * need;
        // For a need of 5000 without a limit this asks for 10000 and gets 12288; with max 8000 it
        // asks for 7999 and gets 8192.
        if (mem_buf_realloc(b, want) != 0) return -1;
    }
    if (n) memcpy(b->data + b->len, data, n);
    b->len += n;
    b->data[b->len] = '\0';
    return 0;
}

int mem_buf_set_len(mem_buf_t* b, size_t n) {
    if (mem_buf_realloc(b, n) != 0) return -1;
    b->len = n;
    return 0;
}

void mem_buf_clear(mem_buf_t* b) {
    b->len = 0;
    if (b->data) b->data[0] = '\0';
}

void mem_buf_exit(mem_buf_t* b) {
    os_free(b->data);
    b->data = nullptr;
    b->alloc = 0;
    b->len = 0;
}

void mem_buf_free(mem_buf_t* b) {
    if (!b) return;
    mem_buf_exit(b);
    os_free(b);
}

// ---- writer and reader ------------------------------------------------------

mem_writer_t* mem_writer_new() { return mem_buf_new(kPage); }

int mem_writer_free(mem_writer_t* w) {
    mem_buf_free(w);
    return 0;
}

int64_t mem_writer_write(mem_writer_t* w, const void* data, size_t n) {
    if (mem_buf_append(w, data, n) != 0) return -1;
    return static_cast<int64_t>(n);
}

char* mem_writer_data(mem_writer_t* w) { return w->data; }

const char* mem_writer_cstr(const mem_writer_t* w) { return w->len != 0 ? w->data : ""; }

int mem_writer_detach(mem_writer_t* w, char** out) {
    if (w->len != 0) {
        *out = w->data;
    } else {
        *out = nullptr;
        // An empty writer may still own its first page, which nobody would free once the pointer
        // is cleared.
        os_free(w->data);
    }
    w->data = nullptr;
    w->len = 0;
    w->alloc = 0;
    return 0;
}

int mem_writer_clear(mem_writer_t* w) {
    mem_buf_clear(w);
    return 0;
}

mem_reader_t* mem_reader_new(const void* data, size_t len) {
    auto* r = static_cast<mem_reader_t*>(os_malloc0(sizeof(mem_reader_t)));
    if (!r) return nullptr;
    if (len != 0) {
        r->data = static_cast<uint8_t*>(os_memdup(data, len));
        if (!r->data) {
            os_free(r);
            return nullptr;
        }
    }
    r->len = len;
    return r;
}

int mem_reader_free(mem_reader_t* r) {
    if (!r) return 0;
    os_free(r->data);
    os_free(r);
    return 0;
}

size_t mem_reader_read(mem_reader_t* r, void* buf, size_t n) {
    const size_t left = r->pos < r->len ? r->len - r->pos : 0;
    const size_t m = n < left ? n : left;
    // An empty reader has NULL data, so the copy is skipped when there is nothing to give.
    if (m) memcpy(buf, r->data + r->pos, m);
    r->pos += m;
    return m;
}

int mem_reader_take(mem_reader_t* r, mem_writer_t* w) {
    os_free(r->data);
    // The block changes owner without a copy, and the writer's pointer is cleared below so that
    // only the reader frees it. The writer object itself still needs mem_writer_free.
    r->data = reinterpret_cast<uint8_t*>(w->data);
    r->len = w->len;
    r->pos = 0;
    w->data = nullptr;
    w->len = 0;
    w->alloc = 0;
    return 0;
}
