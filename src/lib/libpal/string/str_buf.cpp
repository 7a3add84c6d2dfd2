/*
 * Builds text in a heap block that grows on demand, and keeps the latest lines of text in a fixed
 * block supplied by the caller. Additions to the growable text go through str_buf_append, which
 * has str_buf_grow make room, copies the bytes and writes the NUL anew; formatted text is first
 * built in a temporary string. A buffer begins with str_buf_new and ends with one of the free or
 * detach functions, after which the struct must not be used. Failures come back as a negative
 * number or nullptr.
 */
#include "libpal/string/str_buf.h"

#include <cstring>

#include "libpal/basic/pl_alloc.h"
#include "libpal/string/str_text.h"

namespace {

constexpr uint32_t kFirstAlloc = 4096;

// Grows b so that need bytes fit: four times larger below 64 KiB, twice
// larger from there; the added bytes are zeroed.
int str_buf_grow(str_buf_t* b, uint64_t need) {
    if (need <= b->alloc) return 0;
    uint64_t size = b->alloc ? b->alloc : kFirstAlloc;
    while (size < need) size = size < 65536 ? size * 4 : size * 2;
    // Starting from 4096, the largest size that passes is 2^31 bytes; the next doubling, 2^32, no
    // longer fits the 32-bit alloc.
    if (size > UINT32_MAX) return -1;
    char* p = static_cast<char*>(os_realloc_clear(b->data, b->alloc, static_cast<size_t>(size)));
    if (!p) return -1;
    b->data = p;
    b->alloc = static_cast<uint32_t>(size);
    return 0;
}

}  // namespace

str_buf_t* str_buf_new() {
    str_buf_t* b = static_cast<str_buf_t*>(os_malloc0(sizeof(str_buf_t)));
    if (!b) return nullptr;
    b->data = static_cast<char*>(os_malloc0(kFirstAlloc));
    if (!b->data) {
        os_free(b);
        return nullptr;
    }
    b->alloc = kFirstAlloc;
    return b;
}

void str_buf_free(str_buf_t* b) {
    if (!b) return;
    os_free(b->data);
    os_free(b);
}

void str_buf_free_wipe(str_buf_t* b) {
    if (!b) return;
    if (b->data) {
        // volatile keeps the wipe from being dropped as a dead store
        volatile char* p = b->data;
        for (uint32_t i = 0; i < b->len; i++) p[i] = 0;
    }
    str_buf_free(b);
}

// Hands the data block to the caller, who must free it; only the struct is released here. With no
// text the block is released too and nullptr returned.
char* str_buf_detach(str_buf_t* b) {
    char* text = b->data;
    uint32_t len = b->len;
    os_free(b);
    if (len == 0) {
        os_free(text);
        return nullptr;
    }
    return text;
}

char* str_buf_detach_cstr(str_buf_t* b) {
    char* text = str_buf_detach(b);
    return text ? text : os_strdup_empty();
}

void str_buf_clear(str_buf_t* b) {
    b->len = 0;
    if (b->alloc >= 2) {
        b->data[0] = 0;
        b->data[1] = 0;
    }
}

const char* str_buf_cstr(const str_buf_t* b) { return b->len ? b->data : nullptr; }

int str_buf_append(str_buf_t* b, const void* p, size_t n) {
    if (n == 0) return 0;
    uint64_t need = uint64_t{b->len} + n + 1;
    // Growth asks for one byte more than text and NUL. With len 4090 and alloc 4096, 5 more bytes
    // need exactly 4096 and fit; 6 need 4097, and the block becomes 16384.
    if (need > b->alloc && str_buf_grow(b, need + 1) != 0) return -1;
    memcpy(b->data + b->len, p, n);
    b->len += static_cast<uint32_t>(n);
    b->data[b->len] = 0;
    return 0;
}

int str_buf_append_str(str_buf_t* b, const char* s) { return str_buf_append(b, s, strlen(s)); }

int str_buf_append_chr(str_buf_t* b, char c) { return str_buf_append(b, &c, 1); }

int str_buf_append_chr_once(str_buf_t* b, char c) {
    // Avoids doubled separators: adding '/' to "a/" changes nothing, while an empty buffer does
    // get the character.
    if (b->len && b->data[b->len - 1] == c) return 0;
    return str_buf_append_chr(b, c);
}

int str_buf_vprintf(str_buf_t* b, const char* fmt, va_list ap) {
    char* text = nullptr;
    int r = os_vasprintf(&text, fmt, ap);
    if (r < 0) return r;
    if (str_buf_append(b, text, static_cast<size_t>(r)) != 0) r = -1;
    os_free(text);
    return r;
}

int str_buf_printf(str_buf_t* b, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int r = str_buf_vprintf(b, fmt, ap);
    va_end(ap);
    return r;
}

void str_buf_del_last(str_buf_t* b) { str_buf_del_tail(b, 1); }

void str_buf_del_tail(str_buf_t* b, size_t n) {
    // Clamped to the text: deleting 9 bytes from a text of 5 empties it.
    uint32_t k = n < b->len ? static_cast<uint32_t>(n) : b->len;
    memset(b->data + b->len - k, 0, k);
    b->len -= k;
}

int str_buf_relace(str_buf_t* b, const char* from, const char* to) {
    char* text = str_relace(b->data, from, to);
    if (!text) return -1;
    size_t n = strlen(text);
    uint64_t need = uint64_t{n} + 1;
    if ((need > b->alloc && str_buf_grow(b, need + 1) != 0) || n > UINT32_MAX) {
        os_free(text);
        return -1;
    }
    memcpy(b->data, text, n + 1);
    // Keep everything behind the text zero when it got shorter.
    if (n < b->len) memset(b->data + n, 0, b->len - n);
    b->len = static_cast<uint32_t>(n);
    os_free(text);
    return 0;
}

void str_line_ring_init(str_line_ring_t* r, char* buffer, uint32_t size) {
    r->buffer = buffer;
    r->size = size;
    r->used = 0;
    if (size) buffer[0] = 0;
}

void str_line_ring_add(str_line_ring_t* r, const char* text) {
    size_t n = strlen(text);
    if (r->size == 0) return;
    // With size 16 and 12 bytes held as three 4-byte lines, adding 5 bytes would need 18. Two
    // lines (8 bytes) go, 4 stay, and 9 are held afterwards. Dropping at least n bytes is enough
    // because used + 1 never exceeds size beforehand.
    if (r->used + n + 1 > r->size) {
        // Drop whole lines from the front until at least n bytes are free.
        size_t marked = 0;
        while (marked < n) {
            const char* lf = static_cast<const char*>(memchr(r->buffer + marked, '\n', r->used - marked));
            if (!lf) return;  // not enough whole lines: leave the ring as it is
            marked = static_cast<size_t>(lf - r->buffer) + 1;
        }
        memmove(r->buffer, r->buffer + marked, r->used - marked);
        r->used -= static_cast<uint32_t>(marked);
    }
    memcpy(r->buffer + r->used, text, n + 1);
    r->used += static_cast<uint32_t>(n);
}
