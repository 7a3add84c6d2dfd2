// What the three rsync jobs share.
#define LOG_TAG "rsync2"

#include "librsync2/rsync2_job.h"

#include <algorithm>
#include <string>

#include "libpal/basic/os_time.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/verr.h"
#include "libpal/memory/mem_acct.h"
#include "libpal/memory/mem_owner.h"
#include "libpal/memory/qbuf.h"
#include "liblog/liblog.h"

namespace {

// What the streamed signatures and librsync's blocks of each owner hold.
mem_owner_book* owners() {
    static auto* o = new mem_owner_book(RSYNC2_SIG_MEM_MAX);  // never destroyed: jobs may end during the exit
    return o;
}

constexpr int32_t kIdleWaitMs = 20000;
constexpr int32_t kTakeWaitMs = 500;
constexpr int32_t kTakeSliceMs = 5;
constexpr uint64_t kFeedWaitMs = 60000;
constexpr int32_t kFeedSliceMs = 10;

}  // namespace

int rsync2_job_start(rsync2_job_t* j, void* job, void (*free_job)(void*), const char* name, cmder_msg_proc_t proc,
                     const rsync2_conf_t* conf) {
    j->fn = *conf;
    j->open = 0;
    j->in_ended = 0;
    j->active.store(0);
    j->done.store(0);
    j->result.store(0);
    // A run that runs out of memory ends with -8, as a failed run.
    j->w.on_fail = [](void* arg, int code) { rsync2_job_finish(static_cast<rsync2_job_t*>(arg), code); };
    j->w.fail_arg = j;
    return rdir_worker_start(&j->w, job, free_job, name, proc, nullptr);
}

void rsync2_job_close(rsync2_job_t* j) { rdir_worker_close(&j->w); }

int rsync2_job_post(rsync2_job_t* j) {
    j->done.store(0);
    j->result.store(0);
    j->in_ended = 0;
    __atomic_store_n(&j->w.stop, 0, __ATOMIC_RELEASE);
    j->active.store(1, std::memory_order_release);
    if (rdir_worker_post(&j->w, "run", nullptr, 0) == 0) return 0;
    j->active.store(0, std::memory_order_release);
    return -1;
}

int rsync2_job_stop_wait(rsync2_job_t* j, bool finish) {
    if (!finish) __atomic_store_n(&j->w.stop, 1, __ATOMIC_RELEASE);
    if (cmder_wait_idle(j->w.cmder, kIdleWaitMs, nullptr) == 0 && !j->active.load(std::memory_order_acquire)) return 0;
    log_error("cmder_wait_idle timeout after %d ms\n", kIdleWaitMs);
    return VERR_TIMEOUT;
}

int rsync2_job_stopped(const rsync2_job_t* j) { return rdir_stopped(&j->w.stop); }

void rsync2_job_fail(rsync2_job_t* j, int code) {
    j->result.store(code, std::memory_order_release);
    __atomic_store_n(&j->w.stop, 1, __ATOMIC_RELEASE);
}

int rsync2_mem_try(size_t size) {
    if (size == 0) return 1;
    void* p = os_malloc(size);
    os_free(p);
    return p ? 1 : 0;
}

int rsync2_owner_charge(const std::string& owner, uint64_t more, uint64_t* held) {
    return mem_owner_charge(owners(), owner, more, held);
}

void rsync2_owner_give(const std::string& owner, uint64_t bytes) { mem_owner_give(owners(), owner, bytes); }

uint64_t rsync2_blocks_mem(uint32_t block_len) { return 2 * static_cast<uint64_t>(block_len); }

unsigned long long rsync2_mib_up(uint64_t n) { return mem_mib_up(n); }
unsigned long long rsync2_mib_down(uint64_t n) { return mem_mib_down(n); }

int rsync2_blocks_charge(const std::string& owner, uint32_t block_len, pl_err_t* errp) {
    uint64_t held = 0;
    const uint64_t need = rsync2_blocks_mem(block_len);
    if (rsync2_owner_charge(owner, need, &held) == 0) return 0;
    PL_ERR_SET(errp, VERR_NO_MEMORY,
               "blocks of %u bytes would hold %llu MiB in librsync; the rsync jobs of user [%s] hold at most %llu "
               "MiB together (%llu MiB held)",
               block_len, rsync2_mib_up(need), owner.c_str(), rsync2_mib_up(RSYNC2_SIG_MEM_MAX), rsync2_mib_down(held));
    return VERR_NO_MEMORY;
}

uint64_t rsync2_sig_held(const char* owner) { return mem_owner_held(owners(), owner); }

uint64_t rsync2_sig_mem(uint64_t entries, uint32_t strong_len) {
    if (entries == 0) return 0;
    // librsync's table: entries of the weak sum and the strong sum rounded
    // up to 4 bytes, 16 of them first, doubled as it fills; its index (a
    // load of at most 0.7): the power of two of slots, 2 at least, that
    // holds one more than 10/7 of the entries, of a key, a pointer and a
    // bit each.
    const uint64_t entry = 4 + ((static_cast<uint64_t>(strong_len) + 3) & ~uint64_t{3});
    constexpr uint64_t kSlotBytes = 13;
    uint64_t table = 16;
    while (table < entries) table <<= 1;
    const uint64_t want = 1 + entries * 10 / 7;
    uint64_t slots = 2;
    while (slots < want) slots <<= 1;
    return table * entry + slots * kSlotBytes;
}

void rsync2_job_finish(rsync2_job_t* j, int result) {
    if (result) j->result.store(result, std::memory_order_release);
    j->active.store(0, std::memory_order_release);
}

int rsync2_job_put(rsync2_job_t* j, qbuf_t* q, const void* data, size_t len, const char* name) {
    return rdir_qbuf_write(q, data, len, &j->w.stop, name);
}

int rsync2_job_fill_file(rsync2_job_t* j, void* file, char* buf, rs_buffers_t* b) {
    if (b->avail_in || b->eof_in) return 0;
    const int64_t n = j->fn.read_func(file, buf, j->fn.bs);
    if (n < 0) {
        pl_err_t err{};
        j->fn.vperror_func(file, &err);
        log_error("read_func len=%u failed: %d\n", j->fn.bs, err.eno);
        return err.eno ? err.eno : VERR_GENERAL;
    }
    b->next_in = buf;
    b->avail_in = static_cast<size_t>(n);
    b->eof_in = n == 0;
    return 0;
}

int rsync2_job_fill_queue(rsync2_job_t* j, qbuf_t* q, char* buf, rs_buffers_t* b) {
    if (b->avail_in || b->eof_in) return 0;
    // The end is marked without a record, which no wait would see: the wait
    // is sliced, so that an end marked meanwhile is seen within a slice.
    int eof = 0;
    int64_t n = 0;
    for (int32_t waited = 0;; waited += kTakeSliceMs) {
        eof = qbuf_is_eof(q);  // before the read: an empty read then is the end
        n = qbuf_mread_wait2(q, buf, j->fn.bs, eof ? 0 : kTakeSliceMs);
        if (n > 0 || eof || waited + kTakeSliceMs >= kTakeWaitMs || rsync2_job_stopped(j)) break;
    }
    if (n <= 0 && !eof) return 1;
    b->next_in = buf;
    b->avail_in = static_cast<size_t>(n > 0 ? n : 0);
    b->eof_in = n <= 0;
    return 0;
}

bool rsync2_job_ended(const rsync2_job_t* j) { return j->active.load(std::memory_order_acquire) == 0; }

int64_t rsync2_job_read_wait(rsync2_job_t* j, qbuf_t* q, void* buf, size_t size, int32_t ms) {
    for (int32_t waited = 0;; waited += kTakeSliceMs) {
        const bool ended = rsync2_job_ended(j);  // before the read: an empty read then is final
        const int64_t n = qbuf_mread_wait2(q, buf, size, ended ? 0 : std::min(kTakeSliceMs, ms - waited));
        if (n > 0 || ended || waited + kTakeSliceMs >= ms) return rsync2_job_read_result(j, q, n, ended);
    }
}

int64_t rsync2_job_feed(rsync2_job_t* j, qbuf_t* q, const void* data, size_t len, const char* name) {
    const auto* p = static_cast<const uint8_t*>(data);
    const uint64_t start = os_time_ms();
    for (size_t off = 0; off < len;) {
        const size_t n = std::min<size_t>(len - off, j->fn.bs);
        if (rsync2_job_ended(j)) {
            if (j->done.load(std::memory_order_acquire)) return static_cast<int64_t>(len);
            const int r = j->result.load(std::memory_order_acquire);
            log_error("qbuf_write_timeout %s len=%zu failed: %d\n", name, n, r);
            return r ? r : VERR_STOPPED;
        }
        const uint64_t refused = mem_acct_refused();
        if (qbuf_write(q, p + off, n) == 0) {
            off += n;
            continue;
        }
        // The allocator refused the piece's copy (its user's bound, a mark,
        // the limit): waiting for the job frees none of that.
        if (mem_acct_refused() != refused) return VERR_NO_MEMORY;
        if (os_time_ms() - start >= kFeedWaitMs) {
            log_error("qbuf_write_timeout %s len=%zu failed: %d\n", name, n, VERR_TIMEOUT);
            return VERR_TIMEOUT;
        }
        os_msleep(kFeedSliceMs);
    }
    return static_cast<int64_t>(len);
}

int64_t rsync2_job_input(rsync2_job_t* j, qbuf_t* q, const void* data, size_t len, const char* name) {
    if (!j->open) return VERR_INVALID_HANDLE;
    if (j->in_ended) return VERR_INVALID_PARAMETER;
    if (len) return rsync2_job_feed(j, q, data, len, name);
    j->in_ended = 1;
    qbuf_set_eof(q);
    return 0;
}

int64_t rsync2_job_read_result(const rsync2_job_t* j, qbuf_t* q, int64_t n, bool ended) {
    if (n > 0) return n;
    if (q->held) return VERR_INVALID_PARAMETER;  // the next record is larger than the buffer
    if (!ended) return VERR_TRY_AGAIN;
    if (j->done.load(std::memory_order_acquire)) return 0;
    const int r = j->result.load(std::memory_order_acquire);
    return r ? r : VERR_STOPPED;
}
