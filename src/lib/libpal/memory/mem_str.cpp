/*
 * Works on memory the caller supplies or on new blocks it hands over, and keeps no state between
 * calls. Packing comes in two families: the strict one goes through mem_add_str and fails on the
 * first item that does not fit, the cutting one goes through copy_cut and stops at a full buffer.
 * The allocating variadic helpers walk their arguments twice, first to add up sizes and then to
 * fill the block. The full hex dump is built by feeding each line's returned offset into the next
 * call.
 */
#include "libpal/memory/mem_str.h"

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_err.h"
#include "libpal/string/str_buf.h"
#include "libpal/string/str_safe.h"

namespace {

// Copies through memcpy because dereferencing a misaligned or differently typed pointer would be
// undefined behaviour.
template <typename T>
T load(const void* buf, size_t off) {
    T v;
    memcpy(&v, static_cast<const uint8_t*>(buf) + off, sizeof v);
    return v;
}

template <typename T>
void store(void* buf, size_t off, T v) {
    memcpy(static_cast<uint8_t*>(buf) + off, &v, sizeof v);
}

// Copies as much of src as fits at buf + *used; when the copy reaches the end
// of the buffer the last byte becomes NUL. False once the buffer is full.
bool copy_cut(uint8_t* buf, size_t blen, size_t* used, const void* src, size_t n) {
    // Callers start *used at 0 and it grows by at most room, so this subtraction cannot wrap.
    const size_t room = blen - *used;
    if (room == 0) return false;
    const size_t c = std::min(n, room);
    if (c) memcpy(buf + *used, src, c);
    *used += c;
    // Also true for an exact fit. With blen 5, "ab" takes 3 bytes and "cdef" is cut to "cd", whose
    // 'd' then becomes the NUL: "ab", NUL, "c", NUL.
    if (c == room) {
        buf[blen - 1] = 0;
        return false;
    }
    return true;
}

}  // namespace

// ---- byte order -------------------------------------------------------------

uint16_t mem_get_u16(int order, const void* buf, size_t off) {
    const auto v = load<uint16_t>(buf, off);
    // On a little-endian host the bytes 12 34 load as 0x3412, and a nonzero order turns that into
    // 0x1234.
    return order != 0 ? __builtin_bswap16(v) : v;
}

uint32_t mem_get_u32(int order, const void* buf, size_t off) {
    const auto v = load<uint32_t>(buf, off);
    return order != 0 ? __builtin_bswap32(v) : v;
}

uint64_t mem_get_u64(int order, const void* buf, size_t off) {
    const auto v = load<uint64_t>(buf, off);
    return order != 0 ? __builtin_bswap64(v) : v;
}

void mem_set_u16(int order, void* buf, size_t off, uint16_t v) {
    // Only order 1 swaps here, while the getters swap for any nonzero order; a value stored and
    // read back with order 2 comes out reversed.
    store(buf, off, order == 1 ? __builtin_bswap16(v) : v);
}

void mem_set_u32(int order, void* buf, size_t off, uint32_t v) {
    store(buf, off, order == 1 ? __builtin_bswap32(v) : v);
}

void mem_set_u64(int order, void* buf, size_t off, uint64_t v) {
    store(buf, off, order == 1 ? __builtin_bswap64(v) : v);
}

// ---- packing ----------------------------------------------------------------

int64_t mem_add_str(void* buf, size_t blen, const void* s, size_t slen) {
    PL_CHK_ASSERT(slen <= blen, -1);
    // An empty piece may carry a NULL pointer, which must not reach memcpy even for 0 bytes.
    if (slen) memcpy(buf, s, slen);
    return static_cast<int64_t>(slen);
}

int64_t mem_add_strs(void* buf, size_t blen, ...) {
    auto* out = static_cast<uint8_t*>(buf);
    size_t used = 0;
    va_list ap;
    va_start(ap, blen);
    // The closing NULL is the only end mark; without it va_arg would read past the arguments.
    while (const char* s = va_arg(ap, const char*)) {
        const int64_t r = mem_add_str(out + used, blen - used, s, strlen(s) + 1);
        if (r < 0) {
            va_end(ap);
            return -1;
        }
        used += static_cast<size_t>(r);
    }
    va_end(ap);
    return static_cast<int64_t>(used);
}

int64_t mem_copy_strs(void* buf, size_t blen, ...) {
    auto* out = static_cast<uint8_t*>(buf);
    size_t used = 0;
    va_list ap;
    va_start(ap, blen);
    while (const char* s = va_arg(ap, const char*)) {
        if (!copy_cut(out, blen, &used, s, strlen(s) + 1)) break;
    }
    va_end(ap);
    return static_cast<int64_t>(used);
}

int64_t mem_add_bufs(void* buf, size_t blen, const mem_piece_t* pieces, size_t n) {
    auto* out = static_cast<uint8_t*>(buf);
    size_t used = 0;
    for (size_t k = 0; k < n; k++) {
        const int64_t r = mem_add_str(out + used, blen - used, pieces[k].ptr, pieces[k].len);
        if (r < 0) return -1;
        used += static_cast<size_t>(r);
    }
    return static_cast<int64_t>(used);
}

int64_t mem_copy_bufs(void* buf, size_t blen, const mem_piece_t* pieces, size_t n) {
    auto* out = static_cast<uint8_t*>(buf);
    size_t used = 0;
    for (size_t k = 0; k < n; k++) {
        if (!copy_cut(out, blen, &used, pieces[k].ptr, pieces[k].len)) break;
    }
    return static_cast<int64_t>(used);
}

// ---- dumps ------------------------------------------------------------------

size_t mem_hexdump_line(const void* data, size_t len, size_t off, char* line, size_t linesize) {
    if (off >= len) return 0;
    const auto* p = static_cast<const uint8_t*>(data) + off;
    const size_t n = std::min<size_t>(16, len - off);
    // The hex columns run from column 9 up to the "|" at column 60.
    char hex[52];
    char text[17];
    size_t h = 0;
    for (size_t k = 0; k < n; k++) {
        static constexpr char kDigits[] = "0123456789abcdef";
        hex[h++] = ' ';
        hex[h++] = kDigits[p[k] >> 4];
        hex[h++] = kDigits[p[k] & 0xf];
        // The extra blank brings a full line to 49 characters, within the 51 that fit before the
        // NUL. A line of exactly 8 bytes gets none.
        if (k == 7 && n > 8) hex[h++] = ' ';
        text[k] = (p[k] >= 32 && p[k] <= 126) ? static_cast<char>(p[k]) : '.';
    }
    while (h < sizeof hex - 1) hex[h++] = ' ';
    hex[h] = '\0';
    text[n] = '\0';
    // The offset is padded to 8 digits but not cut, so from 2^32 on it grows wider and shifts the
    // columns after it.
    str_sprintf_s(line, linesize, "%08zX %s|%s|\n", off, hex, text);
    // At least one byte was consumed here, so the result is above 0 and cannot be mistaken for the
    // end signal.
    return off + n;
}

char* mem_hexdump(const void* data, size_t len) {
    if (len == 0) return nullptr;
    str_buf_t* sb = str_buf_new();
    if (!sb) return nullptr;
    char line[256];
    // Ends because the last line returns exactly len: for 20 bytes off goes 0, 16, 20.
    for (size_t off = 0; off < len;) {
        off = mem_hexdump_line(data, len, off, line, sizeof line);
        if (str_buf_append_str(sb, line) != 0) {
            str_buf_free(sb);
            return nullptr;
        }
    }
    return str_buf_detach(sb);
}

char* mem_dump_byte_array(const void* data, size_t len, const char* name) {
    if (len == 0) return nullptr;
    const auto* p = static_cast<const uint8_t*>(data);
    str_buf_t* sb = str_buf_new();
    if (!sb) return nullptr;
    int bad = str_buf_printf(sb, "uint8_t %s[%zu] = {\n    ", name, len) < 0;
    for (size_t k = 0; k < len && !bad; k++) {
        bad = str_buf_printf(sb, "0x%02x, ", p[k]) < 0;
        if (!bad && (k + 1) % 16 == 0) bad = str_buf_append_str(sb, "\n    ") != 0;
    }
    if (bad) {
        str_buf_free(sb);
        return nullptr;
    }
    // Removes what follows the last value: ", " is 2 characters, and after a complete row the line
    // break with its 4 blanks adds 5. So 17 bytes drop 2 and 16 bytes drop 7.
    str_buf_del_tail(sb, len % 16 == 0 ? 7 : 2);
    if (str_buf_append_str(sb, "\n};\n") != 0) {
        str_buf_free(sb);
        return nullptr;
    }
    return str_buf_detach(sb);
}

// ---- packed allocations -----------------------------------------------------

void* mem_malloc_multi(size_t size0, ...) {
    size_t total = size0;
    va_list ap;
    va_start(ap, size0);
    while (va_arg(ap, void**) != nullptr) {
        // Read as size_t, so a plain int argument would be undefined behaviour; callers must pass
        // or cast to size_t.
        const size_t sz = va_arg(ap, size_t);
        // Compared this way round so that the check itself cannot overflow. This pass stores
        // nothing through the out pointers.
        if (sz > SIZE_MAX - total) {
            va_end(ap);
            return nullptr;
        }
        total += sz;
    }
    va_end(ap);

    // A request for 0 bytes may return NULL, which would look like a failure.
    auto* base = static_cast<uint8_t*>(os_calloc(std::max<size_t>(total, 1), 1));
    if (!base) return nullptr;
    // Sizes 16, 8 and 4 put block 1 at base + 16 and block 2 at base + 24. No padding is added, so
    // a block's alignment depends on the sizes before it, and only base can be freed.
    size_t at = size0;
    va_start(ap, size0);
    while (void** out = va_arg(ap, void**)) {
        *out = base + at;
        at += va_arg(ap, size_t);
    }
    va_end(ap);
    return base;
}

char* mem_strs_dup(size_t* total, ...) {
    size_t need = 0;
    va_list ap;
    va_start(ap, total);
    while (const char* s = va_arg(ap, const char*)) need += strlen(s) + 1;
    va_end(ap);

    auto* out = static_cast<char*>(os_malloc(std::max<size_t>(need, 1)));
    if (!out) return nullptr;
    size_t at = 0;
    va_start(ap, total);
    // Measures each string again, so the strings must not grow between the two passes.
    while (const char* s = va_arg(ap, const char*)) {
        const size_t n = strlen(s) + 1;
        memcpy(out + at, s, n);
        at += n;
    }
    va_end(ap);
    if (total) *total = need;
    return out;
}

// ---- byte tests -------------------------------------------------------------

int mem_is_filled(const void* buf, int byte, size_t len) {
    if (len == 0) return 1;
    const auto* p = static_cast<const uint8_t*>(buf);
    if (p[0] != static_cast<uint8_t>(byte)) return 0;
    // Compares the range with itself shifted by one: if each byte equals its neighbour and the
    // first equals the wanted value, all do. For 7 7 9 the pairs are 7-7 and 7-9, so the test
    // fails.
    return memcmp(p, p + 1, len - 1) == 0 ? 1 : 0;
}

size_t mem_replace_byte(void* buf, size_t len, char a, char b) {
    auto* p = static_cast<char*>(buf);
    size_t count = 0;
    for (size_t k = 0; k < len; k++) {
        if (p[k] == a) {
            p[k] = b;
            count++;
        }
    }
    return count;
}
