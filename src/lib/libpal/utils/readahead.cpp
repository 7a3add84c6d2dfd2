// Read-ahead reader.
#include "libpal/utils/readahead.h"

#include <algorithm>
#include <cstring>

#include "libpal/basic/pl_alloc.h"
#include "libpal/os/os_file.h"

namespace {

int64_t default_read(void* handle, void* buf, size_t len, uint64_t off) {
    return os_file_pread(static_cast<os_file_t*>(handle), buf, len, off);
}

// Bytes that may be read at off when up to want are wanted: cut at the
// limit, 0 at or past it.
size_t cut_at_limit(const readahead_t* r, size_t want, uint64_t off) {
    // Without a limit the full want goes through. Otherwise the test for off at or past the limit
    // must come before the unsigned subtraction, which would wrap. With limit 1000, a want of 512
    // at offset 900 is cut to 100.
    if (!r->limit) return want;
    if (off >= r->limit) return 0;
    return static_cast<size_t>(std::min<uint64_t>(want, r->limit - off));
}

void mark_empty(readahead_t* r) {
    r->pos = 0;
    r->filled = 0;
}

}  // namespace

readahead_t* readahead_new(const readahead_conf_t* conf) {
    if (!conf) return nullptr;
    // pos and filled are not set below, so the reader starts empty only because this memory comes
    // zeroed.
    auto* r = static_cast<readahead_t*>(os_malloc0(sizeof(readahead_t)));
    if (!r) return nullptr;
    r->size = conf->size ? conf->size : READAHEAD_DEFAULT_SIZE;
    r->buf = static_cast<uint8_t*>(os_malloc(r->size));
    if (!r->buf) {
        os_free(r);
        return nullptr;
    }
    r->limit = conf->limit;
    r->handle = conf->handle;
    r->read = conf->read ? conf->read : default_read;
    return r;
}

// With a 4096-byte buffer and requests of 1000 bytes from offset 0, the first fills the buffer and
// the next three are copied from it. The fifth, at 4000, takes the last 96 bytes, refills at 4096
// and copies 904 more, leaving pos at 904.
int64_t readahead_pread(readahead_t* r, void* dst, size_t len, uint64_t off) {
    if (!r || (!dst && len)) return -1;
    if (len == 0) return 0;
    auto* out = static_cast<uint8_t*>(dst);

    // A large request bypasses the buffer; it still stops at the limit.
    if (len >= r->size) return readahead_pread_direct(r, dst, len, off);

    // Continue from the buffer when the request starts where the last ended.
    size_t done = 0;
    if (r->filled) {
        if (off == r->base + r->pos) {
            done = std::min(len, r->filled - r->pos);
            memcpy(out, r->buf + r->pos, done);
            r->pos += done;
            if (r->pos >= r->filled) mark_empty(r);
            if (done == len) return static_cast<int64_t>(len);
        } else {
            // Only an exact continuation is served from memory; a request elsewhere, even inside
            // the held range, drops the buffer and reads again.
            mark_empty(r);
        }
    }

    // Refill at the first byte still wanted.
    const uint64_t at = off + done;
    const size_t want = cut_at_limit(r, r->size, at);
    if (want == 0) return static_cast<int64_t>(done);
    const int64_t got = r->read(r->handle, r->buf, want, at);
    // A failure here hides any bytes already copied from the old buffer: the caller gets -1, not a
    // short count. The buffer is already empty at this point, so a retry reads afresh.
    if (got < 0) return -1;
    const size_t held = std::min(static_cast<size_t>(got), want);  // never trust a count beyond the buffer
    const size_t copy = std::min(len - done, held);
    memcpy(out + done, r->buf, copy);
    r->base = at;
    r->pos = copy;
    // Keeps the rule that a nonzero filled means unread bytes remain, so pos stays below filled
    // and the next continuation always has something to copy.
    r->filled = held > copy ? held : 0;
    if (!r->filled) r->pos = 0;
    return static_cast<int64_t>(done + copy);
}

int64_t readahead_pread_direct(readahead_t* r, void* dst, size_t len, uint64_t off) {
    if (!r || (!dst && len)) return -1;
    mark_empty(r);
    const size_t n = cut_at_limit(r, len, off);
    if (n == 0) return 0;
    return r->read(r->handle, dst, n, off);
}

int readahead_reset(readahead_t* r) {
    if (r) mark_empty(r);
    return 0;
}

int readahead_free(readahead_t* r) {
    if (!r) return 0;
    os_free(r->buf);
    os_free(r);
    return 0;
}

pread_cache_t* pread_cache_new(const pread_cache_conf_t* conf) {
    if (!conf) return nullptr;
    readahead_conf_t rc = {};
    rc.size = conf->size;
    rc.limit = conf->end;
    rc.handle = conf->handle;
    rc.read = conf->read;
    return readahead_new(&rc);
}

int64_t pread_cache_read(pread_cache_t* r, void* buf, size_t len, uint64_t off) {
    return readahead_pread(r, buf, len, off);
}

int pread_cache_free(pread_cache_t* r) { return readahead_free(r); }
