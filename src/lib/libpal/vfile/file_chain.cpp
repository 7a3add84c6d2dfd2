// Collects pieces of a file, each an offset relative to a base plus a length, reads them into
// buffers of their own, and then writes them elsewhere or compares them with the same pieces of a
// second file. The calls go in order: file_chain_buf_init, file_chain_list_init, file_chain_add
// per piece and once more with length 0, the reads, then the write or the diff, and last
// file_chain_list_free before file_chain_buf_free. A run moves entries one by one through pread
// and pwrite, or packs them into lists for cpread and cpwrite; file_chain_cpread_buf and
// file_chain_cpwrite_buf carry out lists of that format. A read leaves in rlen what it got, and
// that is what a write sends.
#define LOG_TAG "pal"
#include "libpal/vfile/file_chain.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "liblog/liblog.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/memory/mem_diff.h"
#include "libpal/utils/rate_limit.h"

namespace {

// The arrays hold entry pointers and the sort passes the address of each slot, hence one more
// dereference than the argument suggests.
const file_chain_entry_t* entry_in_slot(const void* slot) {
    return *static_cast<const file_chain_entry_t* const*>(slot);
}

// Compares rather than subtracts: -2147483648 minus 1 does not fit an int32_t and would spoil the
// order.
int cmp_i32(int32_t a, int32_t b) { return a == b ? 0 : (a > b ? 1 : -1); }

}  // namespace

// With a progress callback its latest answer replaces job->stop, so an earlier stop can be
// withdrawn. Without one, job->stop keeps whatever was last stored there.
int file_chain_check_stop(file_chain_t* job, file_chain_fctx_t* fctx) {
    if (job->progress) job->stop = job->progress(job, fctx);
    return job->stop;
}

int file_chain_entry_cmp_len(const void* a, const void* b) {
    return cmp_i32(entry_in_slot(a)->len, entry_in_slot(b)->len);
}

int file_chain_entry_cmp_off(const void* a, const void* b) {
    return cmp_i32(entry_in_slot(a)->off, entry_in_slot(b)->off);
}

// The array owns its entries and each entry owns its buffer, so nothing may keep a pointer to
// either after this call. Empty slots are skipped.
void file_chain_entries_free(pl_ptr_array_t* entries) {
    if (!entries) return;
    for (uint32_t i = 0; i < entries->count; i++) {
        auto* e = static_cast<file_chain_entry_t*>(entries->data[i]);
        if (!e) continue;
        os_free(e->buf);
        os_free(e);
    }
    pl_ptr_array_free(entries);
}

// ---- lists ----------------------------------------------------------------------------

namespace {

// Built byte by byte, so p needs no alignment and the host's byte order does not matter: bytes 10
// 02 00 00 give 0x210. The casts before the shifts keep a top byte of 0x80 or more out of the sign
// bit of an int.
uint32_t get_le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

uint64_t get_le64(const uint8_t* p) { return get_le32(p) | static_cast<uint64_t>(get_le32(p + 4)) << 32; }

void put_le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void put_le64(uint8_t* p, uint64_t v) {
    put_le32(p, static_cast<uint32_t>(v));
    put_le32(p + 4, static_cast<uint32_t>(v >> 32));
}

int list_fail(pl_err_t* errp, const char* what, long long value) {
    log_error("%s=%lld error: Data may be incorrect\n", what, value);
    PL_ERR_SET(errp, -1, "Data may be incorrect");
    return -1;
}

int short_list(pl_err_t* errp, size_t left) {
    log_error("lbs=%d <8\n", static_cast<int>(left));
    PL_ERR_SET(errp, -1, "invalid param lbs=%d <8", static_cast<int>(left));
    return -1;
}

// base + rel as a file offset: 0 .. INT64_MAX, else -1.
int64_t entry_offset(uint64_t base, int32_t rel) {
    // A negative rel is widened before it is negated, because -INT32_MIN does not fit 32 bits.
    // Wrapping is tested apart from the range: base 16 with rel -32 would wrap to a huge value and
    // gives -1, while base 0x1000 with rel -0x10 gives 0xff0.
    const uint64_t off = rel >= 0 ? base + static_cast<uint64_t>(rel) : base - static_cast<uint64_t>(-static_cast<int64_t>(rel));
    const bool wrapped = rel >= 0 ? off < base : base < static_cast<uint64_t>(-static_cast<int64_t>(rel));
    return wrapped || off > static_cast<uint64_t>(INT64_MAX) ? -1 : static_cast<int64_t>(off);
}

// Reads the next entry header at list + pos; 0, or -1 after recording why.
int entry_header(const uint8_t* list, size_t list_len, size_t pos, int64_t* off, uint32_t* len,
                 pl_err_t* errp) {
    // Callers pass pos < list_len, so the subtraction cannot wrap; a tail shorter than a header is
    // an error, not the end of the list.
    if (list_len - pos < FILE_CHAIN_ENTRY_LEN) return short_list(errp, list_len - pos);
    *len = get_le32(list + pos + 4);
    // Keeps every accepted length within int32_t, which the signed results and log casts rely on.
    if (*len > static_cast<uint32_t>(INT32_MAX)) return list_fail(errp, "len", *len);
    *off = entry_offset(get_le64(list), static_cast<int32_t>(get_le32(list + pos)));
    if (*off < 0) {
        log_error("off=%d error: invalid offset\n", static_cast<int32_t>(get_le32(list + pos)));
        PL_ERR_SET(errp, -1, "invalid offset");
        return -1;
    }
    return 0;
}

// The handle's own error reaches errp only when ops has an error function and the caller gave a
// record; otherwise the log line is the only trace.
int transfer_failed(void* handle, const file_chain_ops_t* ops, const char* op, int64_t off, uint32_t len,
                    pl_err_t* errp) {
    log_error("%s offset=%lld len=%d failed\n", op, static_cast<long long>(off), static_cast<int>(len));
    if (ops->error && errp) ops->error(handle, errp);
    return -1;
}

}  // namespace

// Runs a read list: for each header it stores a 4-byte result followed by the bytes read, without
// padding. Returns the bytes of output used. Headers are checked as the walk reaches them, so a
// bad one gives -1 after earlier entries have already been read. With ops NULL nothing is read,
// and each entry reports its full length.
int file_chain_cpread_buf(void* handle, const file_chain_ops_t* ops, const void* list_v, size_t list_len,
                          void* out_v, size_t out_size, pl_err_t* errp) {
    const auto* list = static_cast<const uint8_t*>(list_v);
    auto* out = static_cast<uint8_t*>(out_v);
    if (list_len < FILE_CHAIN_BASE_LEN) return short_list(errp, list_len);
    // The return value is an int, so the usable output is cut to what an int can hold.
    out_size = out_size > static_cast<size_t>(INT_MAX) ? static_cast<size_t>(INT_MAX) : out_size;
    size_t used = 0;
    for (size_t pos = FILE_CHAIN_BASE_LEN; pos < list_len; pos += FILE_CHAIN_ENTRY_LEN) {
        int64_t off;
        uint32_t len;
        if (entry_header(list, list_len, pos, &off, &len, errp) < 0) return -1;
        // Tested with the full requested length before the read, so the source can never write
        // past out. The sum is 64 bits wide and cannot wrap.
        if (static_cast<uint64_t>(used) + 4 + len > out_size) return list_fail(errp, "len", len);
        int64_t n = len;
        if (ops) {
            n = ops->pread(handle, out + used + 4, len, static_cast<uint64_t>(off));
            if (n < 0) return transfer_failed(handle, ops, "pread", off, len, errp);
            if (n > len) n = len;
        }
        put_le32(out + used, static_cast<uint32_t>(n));
        used += 4 + static_cast<size_t>(n);
        // A short read ends the list, and later entries get no result at all. Entries of 10 and 20
        // bytes where the second yields 5 return 4 + 10 + 4 + 5 = 23.
        if (n < len) break;
    }
    return static_cast<int>(used);
}

// Runs a write list, in which each header is followed directly by its data, and stores one 4-byte
// result per entry. Returns the bytes of results. Entries before a malformed one have already been
// written when -1 comes back.
int file_chain_cpwrite_buf(void* handle, const file_chain_ops_t* ops, const void* list_v, size_t list_len,
                           void* res_v, size_t res_size, pl_err_t* errp) {
    const auto* list = static_cast<const uint8_t*>(list_v);
    auto* res = static_cast<uint8_t*>(res_v);
    if (list_len < FILE_CHAIN_BASE_LEN) return short_list(errp, list_len);
    res_size = res_size > static_cast<size_t>(INT_MAX) ? static_cast<size_t>(INT_MAX) : res_size;
    size_t count = 0;
    for (size_t pos = FILE_CHAIN_BASE_LEN; pos < list_len;) {
        int64_t off;
        uint32_t len;
        if (entry_header(list, list_len, pos, &off, &len, errp) < 0) return -1;
        // Room for the result is checked before the write, so no entry is written whose outcome
        // could not be reported.
        if ((count + 1) * 4 > res_size) return list_fail(errp, "olen", static_cast<long long>(res_size));
        pos += FILE_CHAIN_ENTRY_LEN;
        if (len > list_len - pos) return short_list(errp, list_len - pos);
        int64_t n = len;
        if (ops) {
            n = ops->pwrite(handle, list + pos, len, static_cast<uint64_t>(off));
            if (n < 0) return transfer_failed(handle, ops, "pwrite", off, len, errp);
            if (n > len) n = len;
        }
        put_le32(res + 4 * count++, static_cast<uint32_t>(n));
        // A short write ends the list; its result is the last one, and the caller tells from the
        // count how far the list got.
        if (n < len) break;
        pos += len;
    }
    return static_cast<int>(4 * count);
}

// ---- the chain job ----------------------------------------------------------------------

namespace {

file_chain_entry_t* entry_at(const file_chain_fctx_t* f, uint32_t i) {
    return static_cast<file_chain_entry_t*>(f->entries->data[i]);
}

// Passes the address of each context pointer, so fn can create or clear the context itself. The
// second side is still visited after the first fails, which lets the free functions reach both. It
// is visited only while two_files is set, so that flag must not change between init and free.
template <typename Fn>
int each_fctx(file_chain_t* job, Fn fn) {
    int rc = 0;
    for (file_chain_fctx_t** f : {&job->fctx, &job->fctx2}) {
        if (f == &job->fctx2 && !job->two_files) break;
        if (fn(f) < 0) rc = -1;
    }
    return rc;
}

// Turns the held piece into one entry per side, each with its own zeroed buffer of the full
// length. Both contexts and their arrays must exist by now.
int flush_pending(file_chain_t* job) {
    if (job->pending_len == 0) return 0;
    const int32_t off = job->pending_off;
    const auto len = static_cast<int32_t>(job->pending_len);
    // Cleared before allocating, so a failed piece is not tried again by the next flush.
    job->pending_len = 0;
    return each_fctx(job, [&](file_chain_fctx_t** f) {
        auto* e = static_cast<file_chain_entry_t*>(os_malloc0(sizeof(file_chain_entry_t)));
        if (!e) return -1;
        e->off = off;
        e->len = len;
        e->buf = static_cast<uint8_t*>(os_malloc0(static_cast<size_t>(len)));
        // The array takes ownership only when the push succeeds; until then the entry is freed
        // here.
        if (!e->buf || pl_ptr_array_push((*f)->entries, e) < 0) {
            os_free(e->buf);
            os_free(e);
            return -1;
        }
        return 0;
    });
}

// The failure of a run: recorded for on_error, which is told.
int run_failed(file_chain_t* job, file_chain_fctx_t* f, const char* op, int read, uint64_t off) {
    // Filled in before the callback, which receives only job and f and has to find the details
    // there.
    f->fail_op = op;
    f->fail_read = read;
    f->fail_off = off;
    if (job->on_error) job->on_error(job, f);
    return -1;
}

// One entry piece by piece. 0 done, 1 stop asked, -1 failed.
int move_entry(file_chain_t* job, file_chain_fctx_t* f, file_chain_entry_t* e, bool read) {
    rate_limit_t rl;
    rate_limit_init(&rl, job->rate);
    // A write sends only the bytes the read obtained, so the zeroed rest of a short entry never
    // reaches the target.
    const int32_t want = read ? e->len : e->rlen;
    int32_t done = 0;
    while (done < want) {
        // With a block size of 4096 an entry of 10000 bytes moves as 4096, 4096 and 1808.
        const auto piece = static_cast<int32_t>(std::min<int64_t>(job->block_size, want - done));
        // A negative entry offset becomes a large unsigned number, and the addition wraps back to
        // the right place: base 1000 with offset -100 gives 900. Widening first also keeps offset
        // plus done from overflowing 32 bits.
        const uint64_t off = f->base + static_cast<uint64_t>(static_cast<int64_t>(e->off) + done);
        int64_t n = piece;
        if (!job->no_transfer)
            n = read ? job->pread(f->handle, e->buf + done, static_cast<size_t>(piece), off)
                     : job->pwrite(f->handle, e->buf + done, static_cast<size_t>(piece), off);
        if (n < 0) {
            log_error("%s offset=%lld len=%d failed\n", read ? "pread" : "pwrite", static_cast<long long>(off), piece);
            return run_failed(job, f, read ? "pread" : "pwrite", read, read ? f->base : off + static_cast<uint64_t>(piece));
        }
        // A callback that reports more than was asked cannot push done past the end of the buffer.
        n = std::min<int64_t>(n, piece);
        done += static_cast<int32_t>(n);
        f->bytes += static_cast<uint64_t>(n);
        (read ? f->read_blocks : f->write_blocks)++;
        (read ? f->read_bytes : f->write_bytes) += static_cast<uint64_t>(n);
        (read ? e->rlen : e->wlen) = done;
        // A short transfer ends the entry without being a failure, which also covers a result of 0
        // at the end of the source. The count shows up in rlen or wlen.
        if (n < piece) break;
        if (done < want) {
            rate_limit_wait(&rl, static_cast<int>(n));
            if (file_chain_check_stop(job, f)) return 1;
        }
    }
    return 0;
}

// batch_first ties list positions to the array: result number k belongs to entry batch_first + k,
// so a list may only hold neighbouring entries.
void list_start(file_chain_fctx_t* f, uint32_t first) {
    put_le64(f->list_buf, f->base);
    f->batch_len = FILE_CHAIN_BASE_LEN;
    f->batch_out = 0;
    f->batch_first = first;
    f->batch_count = 0;
}

// For results that do not match the list sent. Unlike run_failed it does not call on_error.
int walk_fail(const char* what, long long value, const char* text) {
    log_error("%s=%lld error: %s\n", what, value, text);
    return -1;
}

// Sends the pending list of a run: the output bytes, or -1 after on_error.
int send_list(file_chain_t* job, file_chain_fctx_t* f, bool read) {
    const uint32_t block = job->block_size;
    int n;
    // Without transfer the list still goes through the local list functions with no ops, so its
    // format and sizes are checked and full lengths come back.
    if (job->no_transfer)
        n = read ? file_chain_cpread_buf(nullptr, nullptr, f->list_buf, f->batch_len, f->data_buf, block, nullptr)
                 : file_chain_cpwrite_buf(nullptr, nullptr, f->list_buf, f->batch_len, f->data_buf, block, nullptr);
    else
        n = read ? job->cpread(f->handle, f->list_buf, f->batch_len, f->data_buf, block)
                 : job->cpwrite(f->handle, f->list_buf, f->batch_len, f->data_buf, block);
    // data_buf has block_size bytes, so a larger answer is refused before anyone parses it.
    if (n >= 0 && static_cast<uint32_t>(n) <= block) return n;
    log_error("%s offset=%lld clen=%d len=%d failed\n", read ? "cpread" : "cpwrite", static_cast<long long>(f->base),
              static_cast<int>(f->batch_len), static_cast<int>(block));
    return run_failed(job, f, read ? "cpread" : "cpwrite", read, f->base);
}

// Sends the pending list of a read run and copies the results into the
// entries. 0 or -1.
int send_read_list(file_chain_t* job, file_chain_fctx_t* f) {
    if (f->batch_count == 0) return 0;
    const int n = send_list(job, f, true);
    if (n < 0) return -1;
    uint32_t pos = 0;
    for (uint32_t idx = 0; pos < static_cast<uint32_t>(n); idx++) {
        const uint32_t left = static_cast<uint32_t>(n) - pos;
        // Makes left - 4 below safe from wrapping.
        if (left < 4) return walk_fail("blen", left, "Not Enough Data");
        if (idx >= f->batch_count) return walk_fail("idx", idx, "Too much Data");
        file_chain_entry_t* e = entry_at(f, f->batch_first + idx);
        const auto r = static_cast<int32_t>(get_le32(f->data_buf + pos));
        // The length comes from the answer, so it must fit both the bytes that remain and the
        // entry's buffer before it is copied. Entries the answer does not reach keep their old
        // rlen, 0 when fresh.
        if (r < 0 || static_cast<uint32_t>(r) > left - 4 || r > e->len)
            return walk_fail("len", r, "Data may be incorrect or incomplete");
        // In a run without transfer data_buf holds only lengths and no file data, so there is
        // nothing to copy.
        if (!job->no_transfer) memcpy(e->buf, f->data_buf + pos + 4, static_cast<size_t>(r));
        e->rlen = r;
        f->bytes += static_cast<uint64_t>(r);
        f->read_bytes += static_cast<uint64_t>(r);
        pos += 4 + static_cast<uint32_t>(r);
    }
    f->read_blocks++;
    // Reached only on success. After a failure run returns without sending again, and the next run
    // resets the count.
    f->batch_count = 0;
    return 0;
}

// Sends the pending list of a write run and stores the results. 0 or -1.
int send_write_list(file_chain_t* job, file_chain_fctx_t* f) {
    if (f->batch_count == 0) return 0;
    const int n = send_list(job, f, false);
    if (n < 0) return -1;
    if (n % 4) return walk_fail("blen", n % 4, "Not Enough Data");
    // Fewer results than entries are accepted, since a short write ends the list early; more would
    // index past the entries of this list.
    if (static_cast<uint32_t>(n) / 4 > f->batch_count) return walk_fail("idx", n / 4, "Too much Data");
    for (uint32_t idx = 0; idx < static_cast<uint32_t>(n) / 4; idx++) {
        file_chain_entry_t* e = entry_at(f, f->batch_first + idx);
        const auto r = static_cast<int32_t>(get_le32(f->data_buf + 4 * idx));
        e->wlen = r < 0 ? 0 : std::min(r, e->rlen);
        f->bytes += static_cast<uint64_t>(e->wlen);
        f->write_bytes += static_cast<uint64_t>(e->wlen);
    }
    f->write_blocks++;
    f->batch_count = 0;
    return 0;
}

// Adds an entry to the pending list when it fits a list at all; sends the
// list first when the entry would overflow it. 1 added, 0 too large for a
// list, -1 failed.
int batch_add(file_chain_t* job, file_chain_fctx_t* f, uint32_t idx, bool read) {
    const file_chain_entry_t* e = entry_at(f, idx);
    const uint64_t block = job->block_size;
    // A write list carries the data itself, a read list only headers while its answer carries the
    // data. Hence data is 0 for reads and out is 0 for writes.
    const uint64_t data = read ? 0 : static_cast<uint64_t>(e->rlen);
    const uint64_t out = read ? 4 + static_cast<uint64_t>(e->len) : 0;
    // For a read with a block of 4096, a length of 4091 needs 4095 bytes of answer and is packed,
    // while 4092 needs 4096 and is left to move_entry.
    if (read ? out >= block : FILE_CHAIN_BASE_LEN + FILE_CHAIN_ENTRY_LEN + data > block) return 0;
    // The list must fit list_buf and its answer data_buf, both block_size long. With a block of
    // 4096, reads of 2000 bytes take 2004 each: two make 4008, and a third would make 6012, so the
    // two are sent first.
    if (f->batch_count &&
        (f->batch_len + FILE_CHAIN_ENTRY_LEN + data > block || f->batch_out + out > block)) {
        if ((read ? send_read_list(job, f) : send_write_list(job, f)) < 0) return -1;
    }
    // Also true right after the send above, which emptied the list.
    if (f->batch_count == 0) list_start(f, idx);
    uint8_t* p = f->list_buf + f->batch_len;
    put_le32(p, static_cast<uint32_t>(e->off));
    put_le32(p + 4, static_cast<uint32_t>(read ? e->len : e->rlen));
    if (!read) memcpy(p + FILE_CHAIN_ENTRY_LEN, e->buf, static_cast<size_t>(data));
    f->batch_len += FILE_CHAIN_ENTRY_LEN + static_cast<uint32_t>(data);
    f->batch_out += static_cast<uint32_t>(out);
    f->batch_count++;
    return 1;
}

// Common to reads and writes. The handle and base are set anew for each run, so entries read from
// one place can be written to another. A stop is not a failure and returns 0; a failure returns
// job->error when that is set, else -1. The byte count is reported in both cases.
int run(void* handle, file_chain_t* job, file_chain_fctx_t* f, int64_t base, uint64_t* bytes, bool read) {
    // Only a read starts afresh, so a write still sees the stop and error left by the read. A
    // piece still held by file_chain_add is dropped here, which is why the adds must be closed
    // with a length of 0 first.
    if (read) {
        job->stop = 0;
        job->error = 0;
        job->pending_len = 0;
    }
    f->handle = handle;
    f->base = static_cast<uint64_t>(base);
    f->bytes = 0;
    f->batch_count = 0;
    const bool batch = read ? job->batch_read : job->batch_write;
    int rc = 0;
    for (uint32_t i = 0; f->entries && i < f->entries->count; i++) {
        int step = batch ? batch_add(job, f, i, read) : 0;
        // An entry too large for a list travels alone, but the pending list goes first. That keeps
        // the entries in order and the entries of a list next to each other.
        if (step == 0 && batch) step = read ? send_read_list(job, f) : send_write_list(job, f);
        if (step == 0) step = move_entry(job, f, entry_at(f, i), read);
        else if (step == 1) step = 0;  // added to the pending list
        if (step < 0) {
            rc = -1;
            break;
        }
        if (step == 1 || file_chain_check_stop(job, f)) break;
    }
    // Sends what is still packed, after a stop as well; after a failure nothing more is sent.
    if (rc == 0 && batch) rc = read ? send_read_list(job, f) : send_write_list(job, f);
    if (bytes) *bytes = f->bytes;
    return rc < 0 ? (job->error ? job->error : -1) : 0;
}

}  // namespace

// Creates only what is absent, so it can be repeated after a partial failure. Buffers already
// there keep their size, so block_size must be settled before the first call.
int file_chain_buf_init(file_chain_t* job) {
    return each_fctx(job, [&](file_chain_fctx_t** f) {
        if (!*f) *f = static_cast<file_chain_fctx_t*>(os_malloc0(sizeof(file_chain_fctx_t)));
        if (!*f) return -1;
        if (!(*f)->list_buf) (*f)->list_buf = static_cast<uint8_t*>(os_malloc0(job->block_size));
        if (!(*f)->data_buf) (*f)->data_buf = static_cast<uint8_t*>(os_malloc0(job->block_size));
        return (*f)->list_buf && (*f)->data_buf ? 0 : -1;
    });
}

// Needs the contexts made by file_chain_buf_init and fails for a side that has none.
int file_chain_list_init(file_chain_t* job) {
    return each_fctx(job, [](file_chain_fctx_t** f) {
        if (!*f) return -1;
        if (!(*f)->entries) (*f)->entries = pl_ptr_array_new(8);
        return (*f)->entries ? 0 : -1;
    });
}

// Holds one piece back and extends it while the next one starts exactly where it ends: (100, 50)
// then (150, 10) become one entry of 60 bytes at 100. A length of 0 flushes the held piece and
// sorts both sides by length, shortest first.
int file_chain_add(file_chain_t* job, int32_t off, uint32_t len) {
    if (len == 0) {
        const int rc = flush_pending(job);
        each_fctx(job, [](file_chain_fctx_t** f) {
            if (*f && (*f)->entries) pl_ptr_array_sort_by((*f)->entries, file_chain_entry_cmp_len);
            return 0;
        });
        return rc;
    }
    if (len > static_cast<uint32_t>(INT32_MAX)) return -1;
    // Compared in 64 bits: a piece of 256 bytes at 2147483392 ends at 2147483648, which no int32_t
    // offset can equal, so nothing is joined there.
    if (job->pending_len && static_cast<int64_t>(off) == static_cast<int64_t>(job->pending_off) + job->pending_len) {
        if (static_cast<uint64_t>(job->pending_len) + len > static_cast<uint64_t>(INT32_MAX)) return -1;
        job->pending_len += len;
        return 0;
    }
    const int rc = flush_pending(job);
    // The new piece is held even when flushing the previous one failed; rc then reports the loss
    // of the earlier one.
    job->pending_off = off;
    job->pending_len = len;
    return rc;
}

// Clears the pointers so that file_chain_list_init can start a new list with the same contexts and
// buffers.
void file_chain_list_free(file_chain_t* job) {
    each_fctx(job, [](file_chain_fctx_t** f) {
        if (*f) {
            file_chain_entries_free((*f)->entries);
            (*f)->entries = nullptr;
        }
        return 0;
    });
}

// Frees the contexts themselves, so the entries must be gone by then: afterwards
// file_chain_list_free finds no context to reach them through.
void file_chain_buf_free(file_chain_t* job) {
    each_fctx(job, [](file_chain_fctx_t** f) {
        if (*f) {
            os_free((*f)->list_buf);
            os_free((*f)->data_buf);
            os_free(*f);
            *f = nullptr;
        }
        return 0;
    });
}

int file_chain_pread(void* handle, file_chain_t* job, int64_t base, uint64_t* bytes) {
    return run(handle, job, job->fctx, base, bytes, true);
}

// Reads the second side, whose context exists only when two_files was set at init. It resets stop
// and error like any read, so check those of the first read before this call.
int file_chain_pread2(void* handle, file_chain_t* job, int64_t base, uint64_t* bytes) {
    file_chain_fctx_t* fctx = job->fctx2;
    PL_ASSERT(fctx!=NULL);
    return run(handle, job, fctx, base, bytes, true);
}

int file_chain_pwrite(void* handle, file_chain_t* job, int64_t base, uint64_t* bytes) {
    return run(handle, job, job->fctx, base, bytes, false);
}

// Pairs the two sides by position, so both are first sorted by offset; the order by length is gone
// afterwards. Reported offsets use the first side's base. Only -1 and -4 from mem_diff_add_bytes
// end the walk and are passed on.
int file_chain_diff(file_chain_t* job, mem_diff_t* diff) {
    file_chain_fctx_t* a = job->fctx;
    file_chain_fctx_t* b = job->fctx2;
    if (!a || !b || !a->entries || !b->entries) return -1;
    pl_ptr_array_sort_by(a->entries, file_chain_entry_cmp_off);
    pl_ptr_array_sort_by(b->entries, file_chain_entry_cmp_off);
    for (uint32_t i = 0; i < a->entries->count && i < b->entries->count; i++) {
        const file_chain_entry_t* ea = entry_at(a, i);
        const file_chain_entry_t* eb = entry_at(b, i);
        const int rc = mem_diff_add_bytes(diff, a->base + static_cast<uint64_t>(static_cast<int64_t>(ea->off)), ea->buf,
                                          static_cast<size_t>(ea->len), eb->buf, static_cast<size_t>(eb->rlen));
        if (rc == -1 || rc == -4) return rc;
    }
    return 0;
}

// Side 1 is the second context, any other value the first; a missing context or list prints just
// the frame lines.
void file_chain_buf_dump(file_chain_t* job, int side) {
    const file_chain_fctx_t* f = side == 1 ? job->fctx2 : job->fctx;
    log_debug("[%d]===========================\n", side);
    for (uint32_t i = 0; f && f->entries && i < f->entries->count; i++) {
        const file_chain_entry_t* e = entry_at(f, i);
        log_debug("off=%d len=%d rlen=%d wlen=%d\n", e->off, e->len, e->rlen, e->wlen);
    }
    log_debug("===========================\n");
}
