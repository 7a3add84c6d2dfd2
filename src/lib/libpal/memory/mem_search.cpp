// Byte pattern searches.
#include "libpal/memory/mem_search.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "libpal/basic/pl_alloc.h"
#include "libpal/string/str_hex.h"

namespace {

// Plain arithmetic instead of tolower keeps the result independent of the locale; bytes above 127
// pass unchanged.
inline uint8_t ascii_lower(uint8_t c) { return (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c + 32) : c; }

inline void* at(const uint8_t* p) { return const_cast<uint8_t*>(p); }

// Releases the decoded pattern of mem_search_pattern.
struct pattern_bytes {
    // The decoders fill these two buffers, and the destructor releases them on each return path,
    // after the search has finished reading them.
    uint8_t* bytes = nullptr;
    char* mask = nullptr;
    ~pattern_bytes() {
        os_free(bytes);
        os_free(mask);
    }
};

}  // namespace

void* mem_search_quick(const void* buf, size_t len, const void* pat, size_t m) {
    if (!buf || !pat || m == 0 || len < m) return nullptr;
    const auto* b = static_cast<const uint8_t*>(buf);
    const auto* p = static_cast<const uint8_t*>(pat);

    // Shift by the byte right after the window: m - n for its last
    // occurrence n in the pattern, m + 1 when it does not occur.
    std::array<size_t, 256> shift;
    // A byte absent from the pattern rules out every window that covers it, so the window may jump
    // just past it.
    shift.fill(m + 1);
    // Ascending n lets the last occurrence win: for "abca" the entry of 'a' is first 4, then 1,
    // while 'b' gets 3 and 'c' gets 2. Keeping the larger shift could skip a match.
    for (size_t n = 0; n < m; n++) shift[p[n]] = m - n;

    size_t pos = 0;
    for (;;) {
        if (b[pos] == p[0] && memcmp(b + pos, p, m) == 0) return at(b + pos);
        if (pos + m >= len) break;  // no byte after the window
        pos += shift[b[pos + m]];
        // A shift can be as large as m + 1 and carry the window past its last start; len - m
        // cannot wrap, as len >= m was checked.
        if (pos > len - m) break;
    }
    return nullptr;
}

void* mem_search_mask(const void* data, size_t len, const void* pat, size_t m, const char* mask) {
    if (!data || !pat || m == 0 || len < m) return nullptr;
    const auto* d = static_cast<const uint8_t*>(data);
    const auto* p = static_cast<const uint8_t*>(pat);

    // Anchor on the first byte that must be equal; a pattern of wildcards
    // only matches at once.
    size_t anchor = 0;
    if (mask) {
        while (anchor < m && mask[anchor] == '?') anchor++;
        if (anchor == m) return at(d);
    }
    const size_t last = len - m;  // last window start
    size_t pos = 0;
    while (pos <= last) {
        // Scans the anchor position of each window start left, pos to last. With len 10, m 4 and
        // anchor 1, last is 6 and the first scan covers d[1] to d[7], so a hit always has a full
        // window inside the data.
        const void* hit = memchr(d + pos + anchor, p[anchor], last - pos + 1);
        if (!hit) return nullptr;
        // Steps back from the anchor byte to the start of its window; for a hit at d[5] with
        // anchor 1 that is 4.
        pos = static_cast<size_t>(static_cast<const uint8_t*>(hit) - d) - anchor;
        size_t k = 0;
        if (mask) {
            while (k < m && (mask[k] == '?' || d[pos + k] == p[k])) k++;
        } else if (memcmp(d + pos, p, m) == 0) {
            k = m;
        }
        if (k == m) return at(d + pos);
        pos++;
    }
    return nullptr;
}

void* mem_search_naive(const void* data, size_t len, const void* pat, size_t m) {
    return mem_search_mask(data, len, pat, m, nullptr);
}

void* mem_search_pattern(const void* data, size_t len, const char* text) {
    if (!data || !text) return nullptr;
    pattern_bytes pb;
    size_t count = 0;
    if (!strchr(text, '?')) {
        pb.bytes = str_hex_decode_alloc(text, &count);
        if (!pb.bytes) return nullptr;
        return mem_search_quick(data, len, pb.bytes, count);
    }
    // The search needs at least one pattern byte, so a result below 1 ends it here.
    if (str_hex_pattern_alloc(text, &pb.bytes, &count, &pb.mask) < 1) return nullptr;
    return mem_search_mask(data, len, pb.bytes, count, pb.mask);
}

void* mem_search_str(const void* buf, size_t len, const char* s) {
    if (!s) return nullptr;
    return mem_search_quick(buf, len, s, strlen(s));
}

void* mem_mem(const void* hay, size_t hay_len, const void* needle, size_t n) {
    // Answered before the NULL checks, so an empty needle gives hay back even when hay is NULL.
    if (n == 0) return const_cast<void*>(hay);
    if (!hay || !needle || hay_len < n) return nullptr;
    return memmem(hay, hay_len, needle, n);
}

void* mem_search_nocase(const void* data, size_t len, const char* s) {
    if (!data || !s || !*s) return nullptr;
    const size_t m = strlen(s);
    if (len < m) return nullptr;
    const auto* d = static_cast<const uint8_t*>(data);
    const auto* p = reinterpret_cast<const uint8_t*>(s);
    const uint8_t first = ascii_lower(p[0]);
    for (size_t pos = 0; pos + m <= len; pos++) {
        if (ascii_lower(d[pos]) != first) continue;
        // Byte 0 has already matched through first, so the comparison starts at 1.
        size_t k = 1;
        while (k < m && ascii_lower(d[pos + k]) == ascii_lower(p[k])) k++;
        if (k == m) return at(d + pos);
    }
    return nullptr;
}
