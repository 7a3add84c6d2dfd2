// The delta job.
#define LOG_TAG "rsync2"

#include "librsync2/delta.h"

#include <librsync.h>

#include <algorithm>
#include <cstring>
#include <new>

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
    std::atomic<int> state{RSYNC2_DELTA_LOADING};
    // Request side: the signature's header as it arrives, and its end.
    uint8_t hdr[RSYNC2_SIG_HEADER_LEN] = {};
    size_t hdr_len = 0;
};

namespace {

void delta_release(rsync2_delta_t* d) {
    if (d->load) rs_job_free(d->load);
    if (d->rs) rs_job_free(d->rs);
    if (d->sums) rs_free_sumset(d->sums);
    d->load = d->rs = nullptr;
    d->sums = nullptr;
    if (d->file) d->j.fn.close_func(d->file);
    d->file = nullptr;
}

void delta_destroy(void* arg) {
    auto* d = static_cast<rsync2_delta_t*>(arg);
    delta_release(d);
    qbuf_exit(d->sq);
    qbuf_exit(d->dq);
    os_free(d->in);
    os_free(d->sin);
    os_free(d->out);
    d->~rsync2_delta_t();
    os_free(d);
}

int fail(rsync2_delta_t* d, int code) {
    d->state.store(RSYNC2_DELTA_FAILED, std::memory_order_release);
    return code;
}

// State 0: the streamed signature into the set, then its hash table.
int load_signature(rsync2_delta_t* d) {
    d->load = rs_loadsig_begin(&d->sums);
    if (!d->load) return fail(d, VERR_GENERAL);
    rs_buffers_t b{};
    for (;;) {
        const int wait = rsync2_job_fill_queue(&d->j, d->sq, d->sin, &b);
        if (rsync2_job_stopped(&d->j)) return 0;
        if (wait) continue;
        const size_t before = b.avail_in;
        const rs_result r = rs_job_iter(d->load, &b);
        if (r == RS_DONE) break;
        if (r == RS_RUNNING) continue;
        // Blocked while input remains untaken, or at the end: nothing would change.
        if (r == RS_BLOCKED && (b.avail_in == 0 || b.avail_in != before) && !(b.eof_in && b.avail_in == 0)) continue;
        if (r == RS_BLOCKED) {
            log_error("rs_job_iter (load) blocked avail_in=%zu eof_in=%d\n", b.avail_in, b.eof_in);
            return fail(d, VERR_GENERAL);
        }
        log_error("rs_job_iter (load) failed: %d\n", r);
        return fail(d, VERR_GENERAL);
    }
    rs_job_free(d->load);
    d->load = nullptr;
    const rs_result r = rs_build_hash_table(d->sums);
    if (r != RS_DONE) {
        log_error("rs_build_hash_table failed: %d\n", r);
        return fail(d, VERR_GENERAL);
    }
    d->state.store(RSYNC2_DELTA_RUNNING, std::memory_order_release);
    return 0;
}

// State 1: the new file against the set, the delta into its queue.
int make_delta(rsync2_delta_t* d) {
    const size_t bs = d->j.fn.bs;
    d->rs = rs_delta_begin(d->sums);
    if (!d->rs) return fail(d, VERR_GENERAL);
    rs_buffers_t b{};
    int idle = 0;
    for (;;) {
        if (const int e = rsync2_job_fill_file(&d->j, d->file, d->in, &b)) return fail(d, e);
        if (rsync2_job_stopped(&d->j)) return 0;
        b.next_out = d->out;
        b.avail_out = bs;
        const rs_result r = rs_job_iter(d->rs, &b);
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
    rsync2_job_finish(&d->j, r);
}

}  // namespace

rsync2_delta_t* rsync2_delta_new(const rsync2_conf_t* conf) {
    void* mem = os_malloc0(sizeof(rsync2_delta_t));
    if (!mem) return nullptr;
    auto* d = new (mem) rsync2_delta_t{};
    const size_t limit = static_cast<size_t>(conf->bs) * RSYNC2_QUEUE_BLOCKS;
    d->in = static_cast<char*>(os_malloc(conf->bs));
    d->sin = static_cast<char*>(os_malloc(conf->bs));
    d->out = static_cast<char*>(os_malloc(conf->bs));
    d->sq = qbuf_init(limit);
    d->dq = qbuf_init(limit);
    if (!d->in || !d->sin || !d->out || !d->sq || !d->dq ||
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
    qbuf_reset(d->sq);
    qbuf_reset(d->dq);
    if (rsync2_job_post(&d->j) != 0) {
        delta_release(d);
        return VERR_GENERAL;
    }
    d->j.open = 1;
    return 0;
}

int64_t rsync_delta_write(rsync2_delta_t* d, const void* data, size_t len) {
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
    }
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
