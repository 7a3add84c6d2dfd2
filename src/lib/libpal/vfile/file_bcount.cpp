// Byte-value histogram of file and device ranges.
#define LOG_TAG "pal"
#include "libpal/vfile/file_bcount.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "liblog/liblog.h"
#include "libpal/basic/os_time.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/verr.h"
#include "libpal/os/os_file.h"
#include "libpal/os/posix/os_verr.h"
#include "libpal/string/str_buf.h"
#include "libpal/string/str_vector.h"
#include "libpal/value/str_num.h"

// Records a portable code with its own message at the calling place.
#define BCOUNT_FAIL(errp, code) PL_ERR_SET((errp), (code), "%s", verr2str(code))

namespace {

uint32_t load_busy(uint32_t* flag) { return std::atomic_ref<uint32_t>(*flag).load(std::memory_order_acquire); }
void store_busy(uint32_t* flag, uint32_t v) { std::atomic_ref<uint32_t>(*flag).store(v, std::memory_order_release); }

// Blocks of the ring for a first range of length bytes: enough for the range,
// within FILE_BCOUNT_RING_BYTES, and more than 2 bytes in all (the block
// buffers refuse less).
uint32_t ring_blocks_for(uint32_t block_size, uint32_t length) {
    const uint64_t need = (static_cast<uint64_t>(length) + block_size - 1) / block_size;
    const uint64_t cap = std::max<uint64_t>(1, FILE_BCOUNT_RING_BYTES / block_size);
    uint64_t k = std::max<uint64_t>(1, std::min(need, cap));
    while (k * block_size <= 2) k++;
    return static_cast<uint32_t>(k);
}

// Splits a counter text; true when it holds exactly 256 items, which are
// then parsed into out.
bool parse_counters(const char* text, uint64_t out[256]) {
    if (!text) return false;
    str_vector_t v;
    str_vector_init(&v, 0);
    const bool ok = str_split(text, ",", &v) == 0 && v.count == 256;
    if (ok)
        for (uint32_t i = 0; i < 256; i++) out[i] = str_ato64x(v.items[i]);
    str_vector_destroy(&v);
    return ok;
}

void fill_stat(const uint64_t counts[257], file_bcount_stat_t* stat) {
    if (!stat) return;
    const uint64_t total = counts[256];
    for (int v = 0; v < 256; v++)
        stat->percent[v] = total ? static_cast<double>(counts[v]) / static_cast<double>(total) * 100.0 : 0.0;
    stat->min = stat->max = stat->percent[0];
    stat->max_nonzero = stat->percent[1];
    for (int v = 1; v < 256; v++) {
        const double p = stat->percent[v];
        if (p < stat->min) stat->min = p;
        if (p > stat->max) stat->max = p;
        if (v > 1 && p > stat->max_nonzero) stat->max_nonzero = p;
    }
}

// Frees everything the context holds, then the context.
void ctx_free(file_bcount_t* ctx) {
    if (ctx->store) mbuf2_exit(ctx->store);
    if (ctx->queue) mbuf_exit(ctx->queue);
    os_free(ctx->busy);
    os_free(ctx->single);
    if (ctx->freed) pcond_free(ctx->freed);
    mutex_free(ctx->lock);
    ctx->~file_bcount_t();
    os_free(ctx);
}

// Drops one holder; the last one frees the context. Every task queued on
// the pool is such a holder, so none counts into freed memory, and a close
// need not wait for them.
void ctx_release(file_bcount_t* ctx) {
    if (ctx->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) ctx_free(ctx);
}

void record_read_error(file_bcount_t* ctx) {
    if (!ctx->pread) {
        const int eno = errno;
        PL_ERR_SET(ctx->errp, os_verr_get(eno), "%s", os_last_errno_cstr());
        return;
    }
    PL_ASSERT(ctx->vperror!=NULL);
    if (ctx->errp) ctx->vperror(ctx->handle, ctx->errp);
}

// Fills piece bytes at off as far as the source has them (a read that gives
// fewer bytes is continued, 0 is the end). 0 with *got (at least one byte),
// or -1 recorded; the end before any byte is VERR_EOF.
int read_piece(file_bcount_t* ctx, uint8_t* buf, size_t piece, int64_t off, size_t* got) {
    size_t n = 0;
    while (n < piece) {
        const int64_t at = off + static_cast<int64_t>(n);
        const int64_t r = ctx->pread ? ctx->pread(ctx->handle, buf + n, piece - n, static_cast<uint64_t>(at))
                                     : os_file_pread(static_cast<os_file_t*>(ctx->handle), buf + n, piece - n,
                                                     static_cast<uint64_t>(at));
        if (r < 0) {
            record_read_error(ctx);
            return -1;
        }
        if (r == 0) break;
        if (static_cast<uint64_t>(r) > piece - n) {
            log_error("pread len=%zu ret=%lld\n", piece - n, static_cast<long long>(r));
            PL_ERR_SET(ctx->errp, VERR_GENERAL, "pread len=%zu ret=%lld", piece - n, static_cast<long long>(r));
            return -1;
        }
        n += static_cast<size_t>(r);
    }
    if (n == 0) {
        BCOUNT_FAIL(ctx->errp, VERR_EOF);
        return -1;
    }
    *got = n;
    return 0;
}

// ---- pool mode ------------------------------------------------------------

// Waits until the task of a ring block has freed it.
int wait_block_free(file_bcount_t* ctx, uint32_t slot) {
    const uint64_t start = os_time_ms();
    while (load_busy(&ctx->busy[slot])) {
        if (os_time_ms() - start >= static_cast<uint64_t>(FILE_BCOUNT_WAIT_MS)) return -1;
        pcond_wait(ctx->freed, 1);
    }
    return 0;
}

int cal_pool(file_bcount_t* ctx, int64_t offset, uint32_t length) {
    const uint32_t bs = ctx->block_size;
    if (!ctx->store) {
        const uint32_t k = ring_blocks_for(bs, length);
        ctx->store = mbuf2_init(static_cast<size_t>(k) * bs, bs);
        ctx->busy = static_cast<uint32_t*>(os_calloc(k, sizeof(uint32_t)));
        if (!ctx->store || !ctx->busy) {
            mbuf2_exit(ctx->store);
            os_free(ctx->busy);
            ctx->store = nullptr;
            ctx->busy = nullptr;
            BCOUNT_FAIL(ctx->errp, VERR_NO_MEMORY);
            return -1;
        }
        ctx->ring_blocks = k;
    }
    mbuf2_reset(ctx->store);

    bool failed = false;
    int64_t pos = offset;
    uint32_t left = length;
    for (uint64_t n = 0; left > 0; n++) {
        const auto slot = static_cast<uint32_t>(n % ctx->ring_blocks);
        if (slot == 0 && n > 0) mbuf2_reset(ctx->store);
        if (wait_block_free(ctx, slot) != 0) {
            log_error("alloc_wait_wctx failed\n");
            BCOUNT_FAIL(ctx->errp, VERR_TIMEOUT);
            failed = true;
            break;
        }
        mbuf2_block_t* rec = mbuf2_get_block(ctx->store);
        if (!rec) {
            log_error("alloc_wait_wctx failed\n");
            PL_ERR_SET(ctx->errp, VERR_GENERAL, "alloc_wait_wctx failed");
            failed = true;
            break;
        }
        const size_t piece = std::min<uint32_t>(bs, left);
        size_t got = 0;
        if (read_piece(ctx, rec->data, piece, pos, &got) != 0) {
            failed = true;
            break;
        }
        rec->len = static_cast<uint32_t>(got);
        rec->index = static_cast<uint32_t>(n);
        rec->owner = ctx;
        store_busy(&ctx->busy[slot], 1);
        ctx->refs.fetch_add(1, std::memory_order_acq_rel);
        // A task that cannot be queued is counted here.
        if (thead_ctx_create(ctx->pool, file_bcount_task, rec) != 0) file_bcount_task(rec);
        pos += static_cast<int64_t>(got);
        left -= static_cast<uint32_t>(got);
        if (got < piece) {
            BCOUNT_FAIL(ctx->errp, VERR_EOF);
            failed = true;
            break;
        }
    }

    // Its own blocks alone: the pool may be busy with other jobs' work.
    for (uint32_t slot = 0; slot < ctx->ring_blocks; slot++) {
        if (wait_block_free(ctx, slot) != 0) {
            log_error("thread_pool_wait_idle timeout !!!");
            BCOUNT_FAIL(ctx->errp, VERR_TIMEOUT);
            return -1;
        }
    }
    return failed ? -1 : 0;
}

// ---- counting-thread mode ----------------------------------------------------

void lane_task(void* arg);

// The counting lane: counts the committed blocks in order, one at a time,
// until the queue is empty (and no block has come within
// THREAD_POOL_LINGER_MS while no other task waits for a worker) or the
// context is closed. A commit queues it again unless it is queued or
// running (lane_queued, under the lock, which also orders the last look at
// the queue against a commit). After a ring's worth of blocks it takes
// turns with the tasks that wait for a worker meanwhile, if any, handing the
// rest on to a new task behind them, so that other jobs are not held up.
// in_place: on the reader's own thread (the pool did not take it), which
// neither waits for blocks nor hands on.
void lane_run(file_bcount_t* ctx, bool in_place) {
    for (uint32_t budget = ctx->ring_blocks;; --budget) {
        if (budget == 0) {
            if (!in_place && thread_pool_take_turn(ctx->pool, lane_task, ctx)) return;  // it holds the reference now
            budget = ctx->ring_blocks;
        }
        size_t len = 0;
        const bool stop = ctx->stop.load(std::memory_order_acquire);
        uint8_t* block = stop ? nullptr : mbuf_read_get(ctx->queue, &len);
        if (!block && !stop && !in_place && thread_pool_waiting(ctx->pool) == 0)
            block = mbuf_read_get_wait(ctx->queue, &len, THREAD_POOL_LINGER_MS);
        if (!block) {
            mutex_lock(ctx->lock);
            if (!ctx->stop.load(std::memory_order_acquire)) block = mbuf_read_get(ctx->queue, &len);
            if (!block) ctx->lane_queued = 0;
            mutex_unlock(ctx->lock);
            if (!block) break;
        }
        file_bcount_block(ctx->count, block, len);
        mbuf_read_unref(ctx->queue);
    }
    ctx_release(ctx);  // ctx must not be used after this
}

// Pool task: the counting lane (lane_run).
void lane_task(void* arg) { lane_run(static_cast<file_bcount_t*>(arg), false); }

// After a commit: the lane is queued unless it is; a lane the pool does not
// take (the caller is one of its workers) counts here.
void lane_wake(file_bcount_t* ctx) {
    mutex_lock(ctx->lock);
    const bool start = !ctx->lane_queued;
    if (start) {
        ctx->lane_queued = 1;
        ctx->refs.fetch_add(1, std::memory_order_acq_rel);
    }
    mutex_unlock(ctx->lock);
    if (start && thead_ctx_create(ctx->pool, lane_task, ctx) != 0) lane_run(ctx, true);
}

// Waits until the counting lane has released every committed block.
int wait_drained(file_bcount_t* ctx) {
    const uint64_t start = os_time_ms();
    for (;;) {
        if (ctx->stop.load(std::memory_order_acquire)) {
            BCOUNT_FAIL(ctx->errp, VERR_STOPPED);
            return -1;
        }
        if (mbuf_is_empty(ctx->queue)) return 0;
        if (os_time_ms() - start >= static_cast<uint64_t>(FILE_BCOUNT_WAIT_MS)) {
            log_error("mbuf_wait_is_empty timeout !!!\n");
            BCOUNT_FAIL(ctx->errp, VERR_TIMEOUT);
            return -1;
        }
        mbuf_wait_is_empty(ctx->queue, 1);
    }
}

// Without a queue: one block, counted on the caller's thread.
int cal_single(file_bcount_t* ctx, int64_t offset, uint32_t length) {
    int64_t pos = offset;
    uint32_t left = length;
    while (left > 0) {
        const size_t piece = std::min(ctx->block_size, left);
        size_t got = 0;
        if (read_piece(ctx, ctx->single, piece, pos, &got) != 0) return -1;
        if (got > 0) file_bcount_block(ctx->count, ctx->single, got);
        if (got < piece) {
            BCOUNT_FAIL(ctx->errp, VERR_EOF);
            return -1;
        }
        pos += static_cast<int64_t>(got);
        left -= static_cast<uint32_t>(got);
    }
    return 0;
}

int cal_thread(file_bcount_t* ctx, int64_t offset, uint32_t length) {
    const uint32_t bs = ctx->block_size;
    if (!ctx->queue && !ctx->single) {
        const uint32_t k = ring_blocks_for(bs, length);
        const size_t all = static_cast<size_t>(k) * bs;
        ctx->queue = mbuf_init(all, bs);
        if (!ctx->queue) {
            log_error("mbuf_init(bs=%d) failed\n", static_cast<int>(std::min<size_t>(all, INT32_MAX)));
            ctx->single = static_cast<uint8_t*>(os_malloc0(bs));
            if (!ctx->single) {
                BCOUNT_FAIL(ctx->errp, VERR_NO_MEMORY);
                return -1;
            }
        }
        ctx->ring_blocks = k;
    }
    if (!ctx->queue) return cal_single(ctx, offset, length);

    if (wait_drained(ctx) != 0) return -1;
    mbuf_reset(ctx->queue);

    bool failed = false;
    int64_t pos = offset;
    uint32_t left = length;
    while (left > 0) {
        uint8_t* block = mbuf_alloc(ctx->queue);
        if (!block) {
            // The pass has handed out every block: once they are counted the
            // queue starts over.
            if (wait_drained(ctx) != 0) return -1;
            mbuf_reset(ctx->queue);
            block = mbuf_alloc(ctx->queue);
            if (!block) {
                PL_ERR_SET(ctx->errp, VERR_GENERAL, "mbuf_alloc failed");
                failed = true;
                break;
            }
        }
        const size_t piece = std::min(bs, left);
        size_t got = 0;
        if (read_piece(ctx, block, piece, pos, &got) != 0) {
            failed = true;
            break;
        }
        mbuf_alloc_unref(ctx->queue, got);
        lane_wake(ctx);
        pos += static_cast<int64_t>(got);
        left -= static_cast<uint32_t>(got);
        if (got < piece) {
            BCOUNT_FAIL(ctx->errp, VERR_EOF);
            failed = true;
            break;
        }
    }
    if (wait_drained(ctx) != 0) return -1;
    return failed ? -1 : 0;
}

}  // namespace

void file_bcount_block(uint64_t counts[256], const uint8_t* bytes, size_t length) {
    if (length < 256) {
        for (size_t i = 0; i < length; i++) counts[bytes[i]]++;
        return;
    }
    while (length > 0) {
        // Four tables take turns so that equal bytes in a row do not wait on
        // each other; 32-bit counters cannot overflow within a chunk.
        const size_t chunk = std::min<size_t>(length, size_t{1} << 30);
        uint32_t t[4][256] = {};
        size_t i = 0;
        for (; i + 32 <= chunk; i += 32) {
            uint64_t w[4];
            memcpy(w, bytes + i, sizeof w);
            for (uint64_t x : w) {
                t[0][x & 0xFF]++;
                t[1][(x >> 8) & 0xFF]++;
                t[2][(x >> 16) & 0xFF]++;
                t[3][(x >> 24) & 0xFF]++;
                t[0][(x >> 32) & 0xFF]++;
                t[1][(x >> 40) & 0xFF]++;
                t[2][(x >> 48) & 0xFF]++;
                t[3][x >> 56]++;
            }
        }
        for (; i < chunk; i++) t[0][bytes[i]]++;
        for (int v = 0; v < 256; v++)
            counts[v] += static_cast<uint64_t>(t[0][v]) + t[1][v] + t[2][v] + t[3][v];
        bytes += chunk;
        length -= chunk;
    }
}

void file_bcount_task(void* block) {
    auto* rec = static_cast<mbuf2_block_t*>(block);
    auto* ctx = static_cast<file_bcount_t*>(rec->owner);
    if (!ctx->stop.load(std::memory_order_acquire)) {
        uint64_t local[256] = {};
        file_bcount_block(local, rec->data, rec->len);
        mutex_lock(ctx->lock);
        for (int v = 0; v < 256; v++) ctx->count[v] += local[v];
        mutex_unlock(ctx->lock);
    }
    const auto slot = static_cast<size_t>(rec - ctx->store->records);
    store_busy(&ctx->busy[slot], 0);
    pcond_signal(ctx->freed);
    ctx_release(ctx);  // ctx must not be used after this
}

file_bcount_t* file_bcount_open(const file_bcount_conf_t* conf, pl_err_t* errp) {
    if (!conf || conf->block_size < 0 || (!conf->pread && !conf->handle)) {
        BCOUNT_FAIL(errp, VERR_INVALID_PARAMETER);
        return nullptr;
    }
    void* block = os_malloc0(sizeof(file_bcount_t));
    if (!block) {
        BCOUNT_FAIL(errp, VERR_NO_MEMORY);
        return nullptr;
    }
    auto* ctx = new (block) file_bcount_t();
    ctx->refs.store(1, std::memory_order_relaxed);
    ctx->handle = conf->handle;
    ctx->pread = conf->pread;
    ctx->vperror = conf->vperror;
    ctx->errp = errp;
    ctx->use_pool = conf->use_pool ? 1 : 0;
    uint32_t bs = conf->block_size == 0 ? FILE_BCOUNT_DEFAULT_BLOCK : static_cast<uint32_t>(conf->block_size);
    if (bs > FILE_BCOUNT_MAX_BLOCK) {
        log_debug("block_size=%u cut to %u\n", bs, FILE_BCOUNT_MAX_BLOCK);
        bs = FILE_BCOUNT_MAX_BLOCK;
    }
    ctx->block_size = bs;

    ctx->pool = thread_pool_shared(THREAD_POOL_HASH);
    if (!ctx->pool) {
        log_error("thread_pool_init failed\n");
        PL_ERR_SET(errp, VERR_GENERAL, "thread_pool_init failed");
        ctx_free(ctx);
        return nullptr;
    }
    ctx->lock = mutex_malloc();
    if (ctx->use_pool) ctx->freed = pcond_new();
    if (!ctx->lock || (ctx->use_pool && !ctx->freed)) {
        BCOUNT_FAIL(errp, VERR_NO_MEMORY);
        ctx_free(ctx);
        return nullptr;
    }
    parse_counters(conf->counters, ctx->count);
    return ctx;
}

int file_bcount_cal_thread_pool(file_bcount_t* ctx, int64_t offset, uint32_t length) {
    PL_CHK_ASSERT(ctx!=NULL, -1);
    if (offset < 0 || offset > INT64_MAX - static_cast<int64_t>(length)) {
        log_error("offset=%lld len=%u\n", static_cast<long long>(offset), length);
        BCOUNT_FAIL(ctx->errp, VERR_INVALID_PARAMETER);
        return -1;
    }
    if (length == 0) return 0;
    return ctx->use_pool ? cal_pool(ctx, offset, length) : cal_thread(ctx, offset, length);
}

int file_bcount_get_str(file_bcount_t* ctx, char* text, size_t size) {
    PL_CHK_ASSERT(ctx!=NULL, -1);
    if (!text || size == 0) return -1;
    char out[FILE_BCOUNT_TEXT_SIZE];
    size_t n = 0;
    for (int v = 0; v < 256; v++)
        n += static_cast<size_t>(snprintf(out + n, sizeof out - n, v ? ",%llx" : "%llx",
                                          static_cast<unsigned long long>(ctx->count[v])));
    if (n >= size) {
        text[0] = '\0';
        return -1;
    }
    memcpy(text, out, n + 1);
    return 0;
}

int file_bcount_close(file_bcount_t* ctx) {
    if (!ctx) return 0;
    // Its tasks still queued or running hold the context: they stop at the
    // flag and the last of them frees it. Nothing here waits for the pool.
    ctx->stop.store(1, std::memory_order_release);
    ctx_release(ctx);
    return 0;
}

char* file_bcount_table_str(const uint64_t counts[257]) {
    if (!counts) return nullptr;
    str_buf_t* b = str_buf_new();
    if (!b) return nullptr;
    const uint64_t total = counts[256];
    bool ok = str_buf_printf(b, "Hex\tDec\tChr\tNo\t%%\n") >= 0;
    for (int v = 0; ok && v < 256; v++) {
        const double pct = total ? static_cast<double>(counts[v]) / static_cast<double>(total) * 100.0 : 0.0;
        const int chr = v >= 0x20 && v <= 0x7E ? v : '.';
        ok = str_buf_printf(b, "%02X\t%d\t%c\t%llu\t%0.2f%%\n", v, v, chr,
                            static_cast<unsigned long long>(counts[v]), pct) >= 0;
    }
    if (!ok) {
        str_buf_free(b);
        return nullptr;
    }
    return str_buf_detach(b);
}

char* file_bcount_text_table(const char* text) {
    uint64_t counts[257] = {};
    if (!parse_counters(text, counts)) return nullptr;
    for (int v = 0; v < 256; v++) counts[256] += counts[v];
    return file_bcount_table_str(counts);
}

int file_bcount_text_stat(const char* text, uint64_t counts[257], file_bcount_stat_t* stat) {
    if (!counts) return -1;
    uint64_t c[257] = {};
    if (!parse_counters(text, c)) return -1;
    for (int v = 0; v < 256; v++) c[256] += c[v];
    memcpy(counts, c, sizeof c);
    fill_stat(counts, stat);
    return 0;
}

int file_bcount_file(const char* path, int32_t block_size, uint64_t counts[257], file_bcount_stat_t* stat) {
    if (!path || !counts) return -1;
    os_file_t* f = os_file_open(path, RO);
    if (!f) return -1;
    pl_err_t err = {};
    file_bcount_conf_t conf = {};
    conf.handle = f;
    conf.block_size = block_size;
    file_bcount_t* ctx = file_bcount_open(&conf, &err);
    const int64_t size = os_file_size(f);
    int rc = ctx && size >= 0 ? 0 : -1;
    for (int64_t off = 0; rc == 0 && off < size; off += ctx->block_size) {
        const auto len = static_cast<uint32_t>(std::min<int64_t>(ctx->block_size, size - off));
        rc = file_bcount_cal_thread_pool(ctx, off, len);
    }
    if (rc == 0) {
        memcpy(counts, ctx->count, sizeof ctx->count);
        counts[256] = static_cast<uint64_t>(size);
        fill_stat(counts, stat);
    } else {
        log_error("[%s] eno=%d %s\n", path, err.eno, pl_err_msg(&err));
    }
    file_bcount_close(ctx);
    os_file_close(f);
    return rc;
}
