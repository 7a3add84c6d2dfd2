// The delta job.
#define LOG_TAG "rsync2"

#include "librsync2/delta.h"

#include <librsync.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/verr.h"
#include "libpal/memory/qbuf.h"
#include "librsync2/rsync2_job.h"
#include "liblog/liblog.h"

namespace {

// Blocked iterations without output at the end of the file that are
// tolerated; one more fails the run.
constexpr int kBlockedAtEof = 17;

}  // namespace

struct rsync2_delta_t {
    rsync2_job_t j;
    char* in = nullptr;    // new-file input
    char* sin = nullptr;   // signature input
    char* out = nullptr;   // delta output
    qbuf_t* sq = nullptr;  // signature queue (in)
    qbuf_t* dq = nullptr;  // delta queue (out)
    rs_job_t* load = nullptr;
    rs_job_t* rs = nullptr;
    rs_signature_t* sums = nullptr;
    void* file = nullptr;
    uint32_t block_len = 0;  // of the loaded signature (the job's thread)
    std::atomic<int> state{RSYNC2_DELTA_LOADING};
    // Request side: the signature's header as it arrives, the bytes taken
    // in and what they were charged (rsync2_sig_mem), or a refusal.
    uint8_t hdr[RSYNC2_SIG_HEADER_LEN] = {};
    size_t hdr_len = 0;
    uint64_t sig_bytes = 0;
    uint64_t charged = 0;
    uint64_t blocks_charged = 0;  // librsync's blocks of the new file (rsync2_blocks_mem)
    bool refused = false;
    std::string owner;  // whose signatures this one is counted with; empty: its own alone
};

namespace {

// librsync's jobs and the signature set.
void release_sums(rsync2_delta_t* d) {
    if (d->load) rs_job_free(d->load);
    if (d->rs) rs_job_free(d->rs);
    if (d->sums) rs_free_sumset(d->sums);
    d->load = d->rs = nullptr;
    d->sums = nullptr;
}

// The run's librsync state, file, buffers and charge (its thread is idle).
void delta_release(rsync2_delta_t* d) {
    release_sums(d);
    if (d->file) d->j.fn.close_func(d->file);
    d->file = nullptr;
    if (!d->owner.empty() && d->charged + d->blocks_charged)
        rsync2_owner_give(d->owner, d->charged + d->blocks_charged);
    d->charged = d->blocks_charged = 0;
    os_free(d->in);
    os_free(d->sin);
    os_free(d->out);
    d->in = d->sin = d->out = nullptr;
    qbuf_reset(d->sq);
    qbuf_reset(d->dq);
}

void delta_destroy(void* arg) {
    auto* d = static_cast<rsync2_delta_t*>(arg);
    delta_release(d);
    qbuf_exit(d->sq);
    qbuf_exit(d->dq);
    d->~rsync2_delta_t();
    os_free(d);
}

int fail(rsync2_delta_t* d, int code) {
    d->state.store(RSYNC2_DELTA_FAILED, std::memory_order_release);
    return code;
}

// The pace of a signature's load: librsync adds each entry to a table it
// grows by doubling (room for 16 first) and ends the process when the
// growth fails, so the byte that completes the entry that makes it grow is
// offered only once an allocation of the new size has been had.
struct sig_pace {
    uint8_t hdr[RSYNC2_SIG_HEADER_LEN] = {};
    size_t hdr_len = 0;
    uint64_t taken = 0;  // bytes librsync took
    uint64_t room = 0;   // entries its table has room for
};

// How many of avail bytes librsync may be offered now; 0 when the growth
// they need cannot be had.
size_t pace_offer(sig_pace* p, size_t avail) {
    if (p->hdr_len < RSYNC2_SIG_HEADER_LEN) return std::min(avail, RSYNC2_SIG_HEADER_LEN - p->hdr_len);
    rsync2_sig_header_t h{};
    rsync2_sig_header_parse(p->hdr, sizeof p->hdr, &h);
    const uint64_t entry = 4 + h.strong_len;
    const uint64_t size = 4 + ((static_cast<uint64_t>(h.strong_len) + 3) & ~uint64_t{3});
    // Up to the last byte of the entry that finds the table full.
    uint64_t last = RSYNC2_SIG_HEADER_LEN + (p->room + 1) * entry - 1;
    if (p->taken >= last) {
        const uint64_t grown = p->room ? 2 * p->room : 16;
        if (grown * size > SIZE_MAX / 2 || !rsync2_mem_try(static_cast<size_t>(grown * size))) {
            log_error("no memory for a signature of %llu entries\n", static_cast<unsigned long long>(grown));
            return 0;
        }
        p->room = grown;
        last = RSYNC2_SIG_HEADER_LEN + (p->room + 1) * entry - 1;
    }
    return static_cast<size_t>(std::min<uint64_t>(avail, last - p->taken));
}

void pace_took(sig_pace* p, const char* data, size_t n) {
    const size_t h = std::min(n, RSYNC2_SIG_HEADER_LEN - p->hdr_len);
    memcpy(p->hdr + p->hdr_len, data, h);
    p->hdr_len += h;
    p->taken += n;
}

// State 0: the streamed signature into the set, then its hash table.
int load_signature(rsync2_delta_t* d) {
    d->load = rs_served([&] { return rs_loadsig_begin(&d->sums); });
    if (!d->load) return fail(d, VERR_GENERAL);
    rs_buffers_t b{};
    sig_pace pace;
    for (;;) {
        const int wait = rsync2_job_fill_queue(&d->j, d->sq, d->sin, &b);
        if (rsync2_job_stopped(&d->j)) return 0;
        if (wait) continue;
        rs_buffers_t in = b;
        in.avail_in = b.avail_in ? pace_offer(&pace, b.avail_in) : 0;
        if (b.avail_in && !in.avail_in) return fail(d, VERR_NO_MEMORY);
        in.eof_in = b.eof_in && in.avail_in == b.avail_in;
        const rs_result r = rs_served([&] { return rs_job_iter(d->load, &in); });
        const size_t took = static_cast<size_t>(in.next_in - b.next_in);
        pace_took(&pace, b.next_in, took);
        b.next_in = in.next_in;
        b.avail_in -= took;
        if (r == RS_DONE) break;
        if (r == RS_RUNNING) continue;
        // Blocked with input taken, or all it was offered: more is to come.
        if (r == RS_BLOCKED && (took || in.avail_in == 0) && !(in.eof_in && in.avail_in == 0)) continue;
        if (r == RS_BLOCKED) {
            log_error("rs_job_iter (load) blocked avail_in=%zu eof_in=%d\n", b.avail_in, b.eof_in);
            return fail(d, VERR_GENERAL);
        }
        log_error("rs_job_iter (load) failed: %d\n", r);
        return fail(d, VERR_GENERAL);
    }
    rs_job_free(d->load);
    d->load = nullptr;
    rsync2_sig_header_t h{};
    rsync2_sig_header_parse(pace.hdr, pace.hdr_len, &h);
    d->block_len = h.block_len;
    const rs_result r = rs_served([&] { return rs_build_hash_table(d->sums); });
    if (r != RS_DONE) {
        log_error("rs_build_hash_table failed: %d\n", r);
        return fail(d, r == RS_MEM_ERROR ? VERR_NO_MEMORY : VERR_GENERAL);
    }
    d->state.store(RSYNC2_DELTA_RUNNING, std::memory_order_release);
    return 0;
}

// State 1: the new file against the set, the delta into its queue.
int make_delta(rsync2_delta_t* d) {
    const size_t bs = d->j.fn.bs;
    // librsync reads the new file ahead by up to two blocks, in a buffer of
    // its own whose allocation it does not survive failing.
    if (!rsync2_mem_try(4 * static_cast<size_t>(d->block_len))) {
        log_error("no memory for the delta of blocks of %u bytes\n", d->block_len);
        return fail(d, VERR_NO_MEMORY);
    }
    d->rs = rs_served([&] { return rs_delta_begin(d->sums); });
    if (!d->rs) return fail(d, VERR_GENERAL);
    rs_buffers_t b{};
    int idle = 0;
    for (;;) {
        if (const int e = rsync2_job_fill_file(&d->j, d->file, d->in, &b)) return fail(d, e);
        if (rsync2_job_stopped(&d->j)) return 0;
        b.next_out = d->out;
        b.avail_out = bs;
        const rs_result r = rs_served([&] { return rs_job_iter(d->rs, &b); });
        const size_t made = bs - b.avail_out;
        if (made && rsync2_job_put(&d->j, d->dq, d->out, made, "delta") != 0) {
            if (rsync2_job_stopped(&d->j)) return 0;
            log_error("qbuf_write_timeout len=%zu failed\n", made);
            return fail(d, VERR_GENERAL);
        }
        if (r == RS_DONE) {
            d->state.store(RSYNC2_DELTA_DONE, std::memory_order_release);
            d->j.done.store(1, std::memory_order_release);
            qbuf_set_eof(d->dq);
            return 0;
        }
        if (r == RS_RUNNING || (r == RS_BLOCKED && (b.avail_in || !b.eof_in))) continue;
        if (r != RS_BLOCKED) {
            log_error("rs_job_iter (delta) failed: %d\n", r);
            return fail(d, VERR_GENERAL);
        }
        idle = made ? 0 : idle + 1;
        if (idle >= kBlockedAtEof) {
            log_error("rs_job_iter (delta) blocked at EOF\n");
            return fail(d, VERR_GENERAL);
        }
    }
}

void cmd_delta_func(const char*, void*, cmder_state_t* state) {
    auto* d = static_cast<rsync2_delta_t*>(state->ctx);
    int r = load_signature(d);
    if (r == 0 && d->state.load() == RSYNC2_DELTA_RUNNING && !rsync2_job_stopped(&d->j)) r = make_delta(d);
    // A run that ends without its delta (stopped, refused, failed) lets go
    // of the signature at once; the close gives its charge back.
    if (!d->j.done.load(std::memory_order_acquire)) release_sums(d);
    rsync2_job_finish(&d->j, r);
}

// Request side: the signature's entries so far charged (len more bytes
// taken in) before they are queued. 0, or -8 with the run ended.
int charge(rsync2_delta_t* d, size_t len, pl_err_t* errp) {
    d->sig_bytes += len;
    if (d->hdr_len < RSYNC2_SIG_HEADER_LEN) return 0;
    rsync2_sig_header_t h{};
    rsync2_sig_header_parse(d->hdr, sizeof d->hdr, &h);
    const uint64_t entries = (d->sig_bytes - RSYNC2_SIG_HEADER_LEN) / (4 + h.strong_len);
    const uint64_t need = rsync2_sig_mem(entries, h.strong_len);
    if (need <= d->charged) return 0;
    uint64_t held = 0;
    const int r = d->owner.empty() ? (need > RSYNC2_SIG_MEM_MAX ? VERR_NO_MEMORY : 0)
                                   : rsync2_owner_charge(d->owner, need - d->charged, &held);
    if (r == 0) {
        d->charged = need;
        return 0;
    }
    d->refused = true;
    rsync2_job_fail(&d->j, VERR_NO_MEMORY);
    if (d->owner.empty())
        PL_ERR_SET(errp, VERR_NO_MEMORY, "signature too large: %llu entries would hold %llu MiB, at most %llu MiB",
                   static_cast<unsigned long long>(entries), rsync2_mib_up(need), rsync2_mib_up(RSYNC2_SIG_MEM_MAX));
    else
        PL_ERR_SET(errp, VERR_NO_MEMORY,
                   "signature too large: %llu entries would hold %llu MiB; the signatures of user [%s] hold at most "
                   "%llu MiB together (%llu MiB held)",
                   static_cast<unsigned long long>(entries), rsync2_mib_up(need), d->owner.c_str(),
                   rsync2_mib_up(RSYNC2_SIG_MEM_MAX), rsync2_mib_down(held));
    return VERR_NO_MEMORY;
}

// Request side, once the signature's header is in: librsync's blocks of the
// new file charged with the owner's signatures. 0, or -8 with the run ended.
int charge_blocks(rsync2_delta_t* d, pl_err_t* errp) {
    rsync2_sig_header_t h{};
    rsync2_sig_header_parse(d->hdr, sizeof d->hdr, &h);
    if (d->owner.empty() || d->blocks_charged) return 0;
    if (const int r = rsync2_blocks_charge(d->owner, h.block_len, errp)) {
        d->refused = true;
        rsync2_job_fail(&d->j, r);
        return r;
    }
    d->blocks_charged = rsync2_blocks_mem(h.block_len);
    return 0;
}

}  // namespace

rsync2_delta_t* rsync2_delta_new(const rsync2_conf_t* conf) {
    void* mem = os_malloc0(sizeof(rsync2_delta_t));
    if (!mem) return nullptr;
    auto* d = new (mem) rsync2_delta_t{};
    const size_t limit = static_cast<size_t>(conf->bs) * RSYNC2_QUEUE_BLOCKS;
    d->sq = qbuf_init(limit);
    d->dq = qbuf_init(limit);
    try {
        if (conf->owner) d->owner = conf->owner;
    } catch (const std::bad_alloc&) {
        delta_destroy(d);
        return nullptr;
    }
    if (!d->sq || !d->dq ||
        rsync2_job_start(&d->j, d, delta_destroy, "delta_cmder", cmd_delta_func, conf) != 0) {
        delta_destroy(d);
        return nullptr;
    }
    return d;
}

void rsync2_delta_free(rsync2_delta_t* delta) {
    if (delta) rsync2_job_close(&delta->j);
}

int rsync_delta_open(rsync2_delta_t* d, void* file) {
    if (d->j.open) {
        d->j.fn.close_func(file);
        return VERR_INVALID_PARAMETER;
    }
    d->file = file;
    d->state.store(RSYNC2_DELTA_LOADING);
    d->hdr_len = 0;
    d->sig_bytes = 0;
    d->blocks_charged = 0;
    d->refused = false;
    d->block_len = 0;
    qbuf_reset(d->sq);
    qbuf_reset(d->dq);
    d->in = static_cast<char*>(os_malloc(d->j.fn.bs));
    d->sin = static_cast<char*>(os_malloc(d->j.fn.bs));
    d->out = static_cast<char*>(os_malloc(d->j.fn.bs));
    if (!d->in || !d->sin || !d->out) {
        log_error("no memory for the buffers of %u bytes\n", d->j.fn.bs);
        delta_release(d);
        return VERR_NO_MEMORY;
    }
    if (rsync2_job_post(&d->j) != 0) {
        delta_release(d);
        return VERR_GENERAL;
    }
    d->j.open = 1;
    return 0;
}

int64_t rsync_delta_write(rsync2_delta_t* d, const void* data, size_t len, pl_err_t* errp) {
    if (d->j.open && d->refused) {
        PL_ERR_SET(errp, VERR_NO_MEMORY, "signature too large: refused, the delta has ended");
        return VERR_NO_MEMORY;
    }
    // The header is checked before librsync sees the bytes that complete it.
    if (d->j.open && !d->j.in_ended && d->hdr_len < RSYNC2_SIG_HEADER_LEN) {
        const size_t take = std::min(len, RSYNC2_SIG_HEADER_LEN - d->hdr_len);
        uint8_t hdr[RSYNC2_SIG_HEADER_LEN];
        memcpy(hdr, d->hdr, d->hdr_len);
        memcpy(hdr + d->hdr_len, data, take);
        if (rsync2_sig_header_parse(hdr, d->hdr_len + take, nullptr) < 0) {
            log_error("signature header out of range\n");
            return VERR_INVALID_PARAMETER;
        }
        memcpy(d->hdr, hdr, d->hdr_len + take);
        d->hdr_len += take;
        if (d->hdr_len == RSYNC2_SIG_HEADER_LEN)
            if (const int r = charge_blocks(d, errp)) return r;
    }
    if (d->j.open && !d->j.in_ended && len)
        if (const int r = charge(d, len, errp)) return r;
    return rsync2_job_input(&d->j, d->sq, data, len, "delta");
}

int64_t rsync_delta_read(rsync2_delta_t* d, void* buf, size_t size) {
    if (!d->j.open) return VERR_INVALID_HANDLE;
    return rsync2_job_read_wait(&d->j, d->dq, buf, size, 100);
}

int rsync_delta_close(rsync2_delta_t* d) {
    if (!d->j.open) return VERR_INVALID_HANDLE;
    const int r = rsync2_job_stop_wait(&d->j);
    if (r != 0) return r;
    delta_release(d);
    d->j.open = 0;
    return 0;
}
