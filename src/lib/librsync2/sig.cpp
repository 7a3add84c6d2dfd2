// The signature job.
#define LOG_TAG "rsync2"

#include "librsync2/sig.h"

#include <librsync.h>

#include <new>
#include <string>

#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/verr.h"
#include "libpal/memory/qbuf.h"
#include "librsync2/rsync2_job.h"
#include "liblog/liblog.h"

// Computes the signature of one file at a time on a worker thread, handing it to the reader
// through a bounded queue. Opening puts the file, buffers, librsync state and memory charge into
// the record and then posts the run; until that run has finished they are the worker's, and the
// request side touches just the queue and the state words. Closing waits for the thread to be idle
// before it releases them. The record itself lives until its owner and the run have both let go of
// it.
struct rsync2_sig_t {
    rsync2_job_t j;
    char* in = nullptr;
    char* out = nullptr;
    qbuf_t* q = nullptr;
    rs_job_t* rs = nullptr;
    void* file = nullptr;
    std::string owner;    // whose rsync jobs librsync's blocks count with; empty: none
    uint64_t charged = 0;  // librsync's blocks of the run (rsync2_blocks_mem)
};

namespace {

// The run's librsync state, file and buffers (its thread is idle).
void sig_release(rsync2_sig_t* s) {
    // Each field goes back to null or 0 once released, so a second call finds nothing to give
    // back: sig_destroy relies on this after a close.
    if (s->rs) rs_job_free(s->rs);
    s->rs = nullptr;
    if (s->file) s->j.fn.close_func(s->file);
    s->file = nullptr;
    os_free(s->in);
    os_free(s->out);
    s->in = s->out = nullptr;
    qbuf_reset(s->q);
    if (s->charged) rsync2_owner_give(s->owner, s->charged);
    s->charged = 0;
}

void sig_destroy(void* arg) {
    auto* s = static_cast<rsync2_sig_t*>(arg);
    sig_release(s);
    qbuf_exit(s->q);
    // The record was built by placement new in os_malloc0 memory, so its destructor runs by hand,
    // to end the owner string, before os_free.
    s->~rsync2_sig_t();
    os_free(s);
}

// One run: read the file, let librsync make the signature, queue it.
int sig_run(rsync2_sig_t* s) {
    const size_t bs = s->j.fn.bs;
    rs_buffers_t b{};
    for (;;) {
        if (const int e = rsync2_job_fill_file(&s->j, s->file, s->in, &b)) return e;
        if (rsync2_job_stopped(&s->j)) return 0;
        // The output buffer starts afresh each round, while unused input stays in b. With bs 4096
        // and avail_out 4000 after the call, made is 96, so no record is longer than bs.
        b.next_out = s->out;
        b.avail_out = bs;
        const rs_result r = rs_served([&] { return rs_job_iter(s->rs, &b); });
        const size_t made = bs - b.avail_out;
        if (made && rsync2_job_put(&s->j, s->q, s->out, made, "sig") != 0) {
            // A put also fails when the stop word ends its wait; that is a stop, not an error, and
            // returns 0 with done left unset.
            if (rsync2_job_stopped(&s->j)) return 0;
            log_error("qbuf_write len=%zu error\n", made);
            return VERR_GENERAL;
        }
        if (r == RS_DONE) {
            // RS_DONE may come with output, which was queued above: the last bytes go in before
            // done and the end mark are set.
            s->j.done.store(1, std::memory_order_release);
            qbuf_set_eof(s->q);
            return 0;
        }
        if (r != RS_BLOCKED && r != RS_RUNNING) {
            log_error("rs_job_iter (sig) avail_out=%zu eof_in=%d failed: %d\n", b.avail_out, b.eof_in, r);
            return VERR_GENERAL;
        }
    }
}

void cmd_sig_file_func(const char*, void* /*data*/, cmder_state_t* state) {
    auto* s = static_cast<rsync2_sig_t*>(state->ctx);
    // Finishing comes last, as it clears active, after which the request side may free what the
    // run used.
    rsync2_job_finish(&s->j, sig_run(s));
}

}  // namespace

rsync2_sig_t* rsync2_sig_new(const rsync2_conf_t* conf) {
    void* mem = os_malloc0(sizeof(rsync2_sig_t));
    if (!mem) return nullptr;
    auto* s = new (mem) rsync2_sig_t{};
    try {
        if (conf->owner) s->owner = conf->owner;
    } catch (const std::bad_alloc&) {
        sig_destroy(s);
        return nullptr;
    }
    s->q = qbuf_init(static_cast<size_t>(conf->bs) * RSYNC2_QUEUE_BLOCKS);
    // Until the start succeeds nobody else holds the record, so a failure destroys it here.
    if (!s->q ||
        rsync2_job_start(&s->j, s, sig_destroy, "sig_cmder", cmd_sig_file_func, conf) != 0) {
        sig_destroy(s);
        return nullptr;
    }
    return s;
}

void rsync2_sig_free(rsync2_sig_t* sig) {
    if (sig) rsync2_job_close(&sig->j);
}

int rsync_sig_open(rsync2_sig_t* s, void* file, int block_len, pl_err_t* errp) {
    if (s->j.open) {
        // The file is taken over on refusal too. It is closed directly, since sig_release would
        // tear down the run that is already open.
        s->j.fn.close_func(file);
        return VERR_INVALID_PARAMETER;
    }
    if (block_len <= 0 || static_cast<uint32_t>(block_len) > RSYNC2_BLOCK_LEN_MAX) {
        log_error("invalid block_len=%d\n", block_len);
        s->j.fn.close_func(file);
        return VERR_INVALID_PARAMETER;
    }
    // librsync gathers a block of the file in a buffer of its own (twice the
    // block) whose allocation it does not survive failing.
    if (!rsync2_mem_try(4 * static_cast<size_t>(block_len))) {
        log_error("no memory for the signature of blocks of %d bytes\n", block_len);
        s->j.fn.close_func(file);
        return VERR_NO_MEMORY;
    }
    // What librsync gathers of the file's blocks counts with the owner's
    // signatures.
    if (!s->owner.empty()) {
        if (const int r = rsync2_blocks_charge(s->owner, static_cast<uint32_t>(block_len), errp)) {
            s->j.fn.close_func(file);
            return r;
        }
        // Set only after the charge succeeded, so that sig_release never gives back bytes that
        // were refused.
        s->charged = rsync2_blocks_mem(static_cast<uint32_t>(block_len));
    }
    qbuf_reset(s->q);
    // From here the record owns the file, and later failures clean up through sig_release.
    s->file = file;
    s->in = static_cast<char*>(os_malloc(s->j.fn.bs));
    s->out = static_cast<char*>(os_malloc(s->j.fn.bs));
    if (!s->in || !s->out) {
        log_error("no memory for the buffers of %u bytes\n", s->j.fn.bs);
        sig_release(s);
        return VERR_NO_MEMORY;
    }
    s->rs = rs_served([&] {
        return rs_sig_begin(static_cast<size_t>(block_len), s->j.fn.strong_len, static_cast<rs_magic_number>(0));
    });
    if (!s->rs || rsync2_job_post(&s->j) != 0) {
        if (!s->rs) log_error("rs_sig_begin block_len=%d strong_len=%u failed\n", block_len, s->j.fn.strong_len);
        sig_release(s);
        return VERR_GENERAL;
    }
    // Set last: after a failed open, read and close answer VERR_INVALID_HANDLE.
    s->j.open = 1;
    return 0;
}

int64_t rsync_sig_read(rsync2_sig_t* s, void* buf, size_t size) {
    if (!s->j.open) return VERR_INVALID_HANDLE;
    // Sampled before the read. Sampled after it, a run that queued its last record and ended in
    // between would look finished with bytes still in the queue.
    const bool ended = rsync2_job_ended(&s->j);
    return rsync2_job_read_result(&s->j, s->q, qbuf_read(s->q, buf, size), ended);
}

int rsync_sig_close(rsync2_sig_t* s) {
    if (!s->j.open) return VERR_INVALID_HANDLE;
    const int r = rsync2_job_stop_wait(&s->j);
    // The thread may still use the buffers, so nothing is released and open stays 1; the close can
    // be called again.
    if (r != 0) return r;
    sig_release(s);
    s->j.open = 0;
    return 0;
}
