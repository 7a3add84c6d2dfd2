// Pattern writes over file and device ranges.
#define LOG_TAG "pal"
#include "libpal/vfile/pwritex.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "liblog/liblog.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/verr.h"
#include "libpal/memory/random.h"
#include "libpal/os/os_file.h"
#include "libpal/os/posix/os_verr.h"

// Writes a repeated byte or random bytes over a range from one small block held in the context.
// One path prepares the block with pwritex_init and lets pwritex_exec walk the range using the
// stored handle and value; the other, pwritex_pwrite, takes both on each call and makes or refills
// the block itself. Both send their pieces through write_block, which picks the caller's write
// function or the OS-file layer. The context's value must describe what the block holds, because
// pwritex_pwrite skips the fill when the values match.
#define PWRITEX_FAIL(errp, code) PL_ERR_SET((errp), (code), "%s", verr2str(code))

namespace {

// Random pieces of pwritex_exec come from the C library's additive generator.
constexpr int kExecGenerator = 1;

bool is_byte_value(int value) { return value >= 0 && value < PWRITEX_RANDOM; }

int64_t write_block(const pwritex_t* ctx, void* handle, const uint8_t* buf, size_t len, int64_t off) {
    // The cast keeps the bit pattern, so an offset of -1 reaches the write as the largest unsigned
    // 64-bit value.
    const auto at = static_cast<uint64_t>(off);
    if (ctx->pwrite) return ctx->pwrite(handle, buf, len, at);
    return os_file_pwrit(static_cast<os_file_t*>(handle), buf, len, at);
}

}  // namespace

int pwritex_init(pwritex_t* ctx, void* handle, int value, uint32_t block_size) {
    PL_CHK_ASSERT(ctx!=NULL, -1);
    // The old block is freed before the parameters are checked, so buf must be null or an
    // allocated block on entry. After a failure the context has no block and pwritex_exec refuses
    // to run.
    os_free(ctx->buf);
    ctx->buf = nullptr;
    ctx->size = 0;
    if (value < 0 || value > PWRITEX_RANDOM || block_size == 0 || block_size > PWRITEX_MAX_SIZE) {
        log_error("value=%d block_size=%u\n", value, block_size);
        PWRITEX_FAIL(ctx->errp, VERR_INVALID_PARAMETER);
        return -1;
    }
    // A larger block is written as pieces of this one: the same bytes.
    const uint32_t size = std::min(block_size, PWRITEX_PIECE_MAX);
    ctx->buf = static_cast<uint8_t*>(os_malloc0(size));
    if (!ctx->buf) {
        PWRITEX_FAIL(ctx->errp, VERR_NO_MEMORY);
        return -1;
    }
    ctx->handle = handle;
    ctx->value = value;
    ctx->size = size;
    if (is_byte_value(value)) memset(ctx->buf, value, size);
    return 0;
}

int64_t pwritex_exec(pwritex_t* ctx, uint32_t length, int64_t offset) {
    PL_CHK_ASSERT(ctx!=NULL, -1);
    // Subtracting the length from INT64_MAX tests the end of the range without overflowing, and
    // pos can then advance safely below.
    if (!ctx->buf || ctx->size == 0 || offset < 0 || offset > INT64_MAX - static_cast<int64_t>(length)) {
        log_error("buf=%p size=%u offset=%lld len=%u\n", static_cast<void*>(ctx->buf), ctx->size,
                  static_cast<long long>(offset), length);
        PWRITEX_FAIL(ctx->errp, VERR_INVALID_PARAMETER);
        return -1;
    }
    uint64_t total = 0;
    int64_t pos = offset;
    uint32_t left = length;
    // The test comes last so that a length of 0 still makes one write. With a block of 0x100000, a
    // length of 0x250000 goes out as 0x100000, 0x100000 and 0x50000.
    do {
        const uint32_t piece = std::min(left, ctx->size);
        if (ctx->value == PWRITEX_RANDOM) memory_random_imp(kExecGenerator, ctx->buf, piece);
        const int64_t r = write_block(ctx, ctx->handle, ctx->buf, piece, pos);
        if (r < 0) {
            if (ctx->pwrite) {
                PL_ASSERT(ctx->vperror!=NULL);
                if (ctx->errp) ctx->vperror(ctx->handle, ctx->errp);
            } else {
                // errno is copied first, before a later call can change it.
                const int eno = errno;
                PL_ERR_SET(ctx->errp, os_verr_get(eno), "%s", os_last_errno_cstr());
            }
            return -1;
        }
        // A count above the piece would make left wrap below zero on the last piece and keep the
        // loop running.
        if (static_cast<uint64_t>(r) > piece) {
            log_error("pwrite len=%u ret=%lld\n", piece, static_cast<long long>(r));
            PL_ERR_SET(ctx->errp, VERR_GENERAL, "pwrite len=%u ret=%lld", piece, static_cast<long long>(r));
            return -1;
        }
        total += static_cast<uint64_t>(r);
        if (static_cast<uint64_t>(r) < piece) break;
        pos += r;
        left -= static_cast<uint32_t>(r);
    } while (left > 0);
    return static_cast<int64_t>(total);
}

int pwritex_pwrite(pwritex_t* ctx, void* handle, int value, uint32_t size, int64_t offset) {
    PL_CHK_ASSERT(ctx!=NULL, -1);
    if (size > PWRITEX_MAX_SIZE) {
        log_error("size=%u > %u\n", size, PWRITEX_MAX_SIZE);
        PWRITEX_FAIL(ctx->errp, VERR_INVALID_PARAMETER);
        return VERR_INVALID_PARAMETER;
    }
    // The block holds one piece at most: a larger size is written as
    // pieces of it.
    const uint32_t want = std::min(std::max<uint32_t>(size, 1), PWRITEX_PIECE_MAX);
    if (!ctx->buf || ctx->size < want) {
        auto* block = static_cast<uint8_t*>(os_malloc0(want));
        if (!block) {
            PWRITEX_FAIL(ctx->errp, VERR_NO_MEMORY);
            return VERR_NO_MEMORY;
        }
        // The old block is released only once the new one exists, so a failed allocation leaves
        // the context as it was.
        os_free(ctx->buf);
        ctx->buf = block;
        ctx->size = want;
        // The new block is zeroed, which is the pattern of value 0: a call for 0 skips the fill,
        // another byte value triggers it.
        ctx->value = 0;
    }
    if (is_byte_value(value) && value != ctx->value) {
        // The whole block, not only this call's bytes: a later, longer call
        // with the same value reuses it unfilled.
        memset(ctx->buf, value, ctx->size);
    }
    uint32_t total = 0;
    int64_t r = 0;
    do {
        const uint32_t piece = std::min(size - total, ctx->size);
        if (value == PWRITEX_RANDOM) memory_random(ctx->buf, piece);
        // The current position (-1) moves on by itself.
        r = write_block(ctx, handle, ctx->buf, piece, offset < 0 ? offset : offset + total);
        if (r < 0) break;
        total += static_cast<uint32_t>(std::min<int64_t>(r, piece));
        if (r < piece) break;
    } while (total < size);
    // Recorded even after a failed write, since the block has already been refilled. After random
    // bytes this stores 256, so the next byte value fills the block again.
    ctx->value = value;
    return r < 0 ? static_cast<int>(r) : static_cast<int>(total);
}

int pwritex_free(pwritex_t* ctx) {
    if (!ctx) return 0;
    os_free(ctx->buf);
    ctx->buf = nullptr;
    ctx->size = 0;
    return 0;
}
