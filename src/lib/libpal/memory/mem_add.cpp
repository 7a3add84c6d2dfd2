// Byte sums.
#define LOG_TAG "pal"
#include "libpal/memory/mem_add.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <vector>

#include "liblog/liblog.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_err.h"
#include "libpal/hash/hash_crc.h"
#include "libpal/string/str_hex.h"
#include "libpal/string/str_vector.h"

namespace {

// One sum of a saved text: 1 to 8 hex digits, nothing else.
bool parse_sum(const char* item, uint32_t* out) {
    const size_t n = strlen(item);
    // Eight hex digits are the most a uint32_t can hold ("ffffffff"), so a text that passes this
    // test cannot overflow the sum.
    if (n == 0 || n > 8) return false;
    const auto r = std::from_chars(item, item + n, *out, 16);
    // The end pointer must reach the end of the item: "1g" parses as 1 but stops at the g, and
    // "0x1f" stops at the x, so both are refused.
    return r.ec == std::errc() && r.ptr == item + n;
}

// Appends n bytes at out + *pos, keeping room for the NUL; false when they
// do not fit.
bool put(char* out, size_t size, size_t* pos, const char* s, size_t n) {
    // *pos stays below size, so the subtraction cannot wrap. Equality is refused because the NUL
    // needs a byte: with size 4 and *pos 0, 3 bytes fit and 4 do not.
    if (n >= size - *pos) return false;
    memcpy(out + *pos, s, n);
    *pos += n;
    out[*pos] = '\0';
    return true;
}

}  // namespace

mem_add_t* mem_add_malloc(size_t width, int r_count, const char* saved) {
    // The upper bound on width keeps 2 * width + 1, the size of the hex buffer, from overflowing.
    if (width == 0 || r_count < 0 || width > SIZE_MAX / 2 - 1) return nullptr;
    const auto slots = static_cast<size_t>(r_count);
    // Keeps slots * width, the size of the store, from wrapping to a small allocation.
    if (slots != 0 && slots > SIZE_MAX / width) return nullptr;

    auto* ctx = static_cast<mem_add_t*>(os_malloc0(sizeof(mem_add_t)));
    if (!ctx) return nullptr;
    ctx->width = width;
    ctx->sums = static_cast<uint32_t*>(os_calloc(width, sizeof(uint32_t)));
    ctx->mutex = mutex_malloc();
    bool ok = ctx->sums && ctx->mutex;
    if (ok && slots != 0) {
        // Set only when there is a store. Without slots it stays 0, so the range assertion in
        // mem_add_buf rejects every index.
        ctx->r_count = r_count;
        ctx->store = static_cast<uint8_t*>(os_malloc0(slots * width));
        ctx->hex_size = 2 * width + 1;
        ctx->hex = static_cast<char*>(os_malloc0(ctx->hex_size));
        ok = ctx->store && ctx->hex;
    }
    // The object was allocated zeroed, so members that were not reached or not obtained are NULL
    // when mem_add_free sees them.
    if (!ok) {
        mem_add_free(ctx);
        return nullptr;
    }
    // Must come after the mutex and the sums exist, since mem_add_set_ctx locks the one and writes
    // the other.
    if (saved && *saved && mem_add_set_ctx(ctx, saved) != 0) log_error("set_sum [%s] failed\n", saved);
    return ctx;
}

void mem_add_free(mem_add_t* ctx) {
    if (!ctx) return;
    mutex_free(ctx->mutex);
    os_free(ctx->store);
    os_free(ctx->hex);
    os_free(ctx->sums);
    os_free(ctx);
}

// Filling one slot twice replaces the stored bytes, yet both records stay in the sums and in both
// counts. mem_add_get_record reads slots 0 to now_r_count - 1, so callers have to fill the slots
// from 0 without gaps for its text to match what was added.
void mem_add_buf(mem_add_t* ctx, const void* buf, int r_idx) {
    PL_ASSERT(buf != NULL);
    PL_ASSERT(r_idx >= 0 && r_idx < ctx->r_count);
    const auto* rec = static_cast<const uint8_t*>(buf);
    os_mutex_guard g(ctx->mutex);
    memcpy(ctx->store + static_cast<size_t>(r_idx) * ctx->width, rec, ctx->width);
    // Each position is summed on its own and wraps modulo 2^32: records {1, 255} and {2, 1} give
    // the sums 3 and 256.
    for (size_t i = 0; i < ctx->width; i++) ctx->sums[i] += rec[i];
    ctx->now_r_count++;
    ctx->total++;
}

void mem_add_reset(mem_add_t* ctx) {
    os_mutex_guard g(ctx->mutex);
    memset(ctx->sums, 0, ctx->width * sizeof(uint32_t));
    // The store keeps its old bytes; with the count at 0 mem_add_get_record no longer reads them.
    ctx->now_r_count = 0;
}

void mem_add_clear_count(mem_add_t* ctx) {
    os_mutex_guard g(ctx->mutex);
    // The sums go on accumulating, so this starts a new batch of slots within one running sum.
    ctx->now_r_count = 0;
}

uint64_t mem_add_get_count(const mem_add_t* ctx) { return ctx->total; }

int mem_add_get_digest(mem_add_t* ctx, uint8_t* out, size_t outlen) {
    if (!out || outlen < ctx->width) return -1;
    os_mutex_guard g(ctx->mutex);
    for (size_t i = 0; i < ctx->width; i++)
        out[i] = static_cast<uint8_t>(hash_crc8(&ctx->sums[i], sizeof(uint32_t), 0));
    return 0;
}

int mem_add_get_ctx(mem_add_t* ctx, char* out, size_t size) {
    if (!out || size == 0) return -1;
    out[0] = '\0';
    os_mutex_guard g(ctx->mutex);
    size_t pos = 0;
    for (size_t i = 0; i < ctx->width; i++) {
        // The longest piece is a comma, 8 digits and the NUL, 10 bytes in all.
        char num[16];
        const int n = snprintf(num, sizeof num, i == 0 ? "%x" : ",%x", ctx->sums[i]);
        if (!put(out, size, &pos, num, static_cast<size_t>(n))) {
            log_error("buf_size=%zu too small for %zu sums\n", size, ctx->width);
            // Drops the numbers already written, so that a cut list cannot be taken for a complete
            // one.
            out[0] = '\0';
            return -1;
        }
    }
    return 0;
}

int mem_add_get_record(mem_add_t* ctx, char* out, size_t size) {
    PL_ASSERT(ctx->now_r_count <= ctx->r_count);
    if (!out || size == 0) return -1;
    out[0] = '\0';
    os_mutex_guard g(ctx->mutex);
    size_t pos = 0;
    for (int r = 0; r < ctx->now_r_count; r++) {
        const uint8_t* rec = ctx->store + static_cast<size_t>(r) * ctx->width;
        // ctx->hex is one scratch buffer shared by all calls on the object, so it is filled and
        // copied out under the mutex.
        str_bin_encode_hex(rec, static_cast<ssize_t>(ctx->width), ctx->hex, ctx->hex_size);
        // The separator goes before each record but the first. Two records of width 2 give
        // "0102|0304", 9 characters, so size must be at least 10.
        if ((r != 0 && !put(out, size, &pos, "|", 1)) || !put(out, size, &pos, ctx->hex, 2 * ctx->width)) {
            log_error("buf_size=%zu too small for %d records\n", size, ctx->now_r_count);
            out[0] = '\0';
            return -1;
        }
    }
    return 0;
}

int mem_add_set_ctx(mem_add_t* ctx, const char* text) {
    os_mutex_guard g(ctx->mutex);
    // Cleared before the text is looked at, so that a NULL or malformed text resets the count too.
    ctx->now_r_count = 0;
    if (!text) return -1;
    str_vector_t v;
    str_vector_init(&v, 0);
    int ret = -1;
    if (str_split(text, ",", &v) == 0 && v.count == ctx->width) {
        // The numbers are parsed into a temporary vector and copied only when all are valid; a bad
        // third number would otherwise leave the first two sums overwritten.
        std::vector<uint32_t> sums(ctx->width);
        bool ok = true;
        for (size_t i = 0; ok && i < ctx->width; i++) ok = parse_sum(v.items[i], &sums[i]);
        if (ok) {
            memcpy(ctx->sums, sums.data(), ctx->width * sizeof(uint32_t));
            ret = 0;
        }
    }
    str_vector_destroy(&v);
    return ret;
}
