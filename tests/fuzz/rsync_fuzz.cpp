// The rsync jobs over input they do not choose:
//  - The input as a streamed signature, as the delta job takes it: the
//    header is checked by our own parser (every prefix of the input must
//    give the answer the whole header gives, or "more bytes"), and a
//    signature whose header passes is loaded by librsync, hashed and used
//    for a delta of a small basis made of the input itself.
//  - A round trip through the job library: from the input an old and a new
//    file, the signature job over the old one, the delta job over the new
//    one against that signature, and the patch job applying that delta to
//    the old one; the patched file must equal the new one byte for byte.
//    Layout: byte 0 the block length, byte 1 the strong-sum length (bits
//    0-1: the longest, 8, 16 or 32 bytes) and the buffer size (bit 2: 4
//    KiB, else 64 KiB), bytes 2-3 the old file's length (LE16, at most
//    the rest), the old file, then the new file as an edit script: a byte
//    with bit 7 set copies (its low bits + 1) * 4 bytes of the old file
//    from the offset in the next two bytes (LE16, modulo its length), any
//    other byte is followed by (it + 1) literal bytes.
//  - A delta stream (input beginning with the delta magic) applied to a
//    fixed basis by the patch job and by librsync alone: both must accept
//    or refuse it alike and make the same bytes.
// The replay of the seeds (fuzz_replay_done) checks that signatures were
// loaded, round trips completed and rdiff's deltas applied.
#include <fcntl.h>
#include <librsync.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "libpal/basic/verr.h"
#include "librsync2/librsync2.h"

namespace {

enum Reach { SIG_LOADED, ROUND_TRIP, PATCHED, REACH_COUNT };
const char* const kReachNames[] = {"signature loaded", "round trip", "delta applied by both"};
unsigned g_reach[REACH_COUNT];

constexpr size_t kNewMax = 8192;
constexpr size_t kBasisLen = 4096;

void no_trace(rs_loglevel, const char*) {}

[[noreturn]] void fail(const char* what, long long value) {
    fprintf(stderr, "rsync_fuzz: %s (%lld)\n", what, value);
    abort();
}

// A file in memory for the jobs' file functions.
struct MemFile {
    std::vector<uint8_t> bytes;
    size_t pos = 0;
};

int64_t mem_read(void* f, void* buf, size_t len) {
    auto* m = static_cast<MemFile*>(f);
    const size_t n = std::min(len, m->bytes.size() - m->pos);
    if (n == 0) return 0;
    memcpy(buf, m->bytes.data() + m->pos, n);
    m->pos += n;
    return static_cast<int64_t>(n);
}

int64_t mem_pread(void* f, void* buf, size_t len, uint64_t off) {
    const auto* m = static_cast<const MemFile*>(f);
    if (off >= m->bytes.size() || len == 0) return 0;
    const size_t n = std::min<uint64_t>(len, m->bytes.size() - off);
    memcpy(buf, m->bytes.data() + off, n);
    return static_cast<int64_t>(n);
}

int64_t mem_write(void* f, const void* buf, size_t len, uint64_t off) {
    auto* m = static_cast<MemFile*>(f);
    if (len == 0) return 0;
    if (off + len > m->bytes.size()) m->bytes.resize(off + len);
    memcpy(m->bytes.data() + off, buf, len);
    return static_cast<int64_t>(len);
}

int mem_close(void*) { return 0; }
int mem_chmod(void*, uint32_t) { return 0; }
int mem_vperror(void*, pl_err_t* errp) {
    if (errp) errp->eno = VERR_GENERAL;
    return 0;
}

// One context per strong-sum length and buffer size, made once.
rsync2_t* context(uint32_t strong_len, uint32_t bs) {
    static rsync2_t* made[4][2];
    const int s = strong_len == 0 ? 0 : strong_len == 8 ? 1 : strong_len == 16 ? 2 : 3;
    rsync2_t*& ctx = made[s][bs == 4096 ? 0 : 1];
    if (!ctx) {
        rsync2_conf_t conf;
        conf.strong_len = strong_len;
        conf.bs = bs;
        conf.read_func = mem_read;
        conf.pread_func = mem_pread;
        conf.write_func = mem_write;
        conf.close_func = mem_close;
        conf.vperror_func = mem_vperror;
        conf.chmod_func = mem_chmod;
        ctx = rsync_sig_init(&conf);
        if (!ctx) fail("rsync_sig_init failed", bs);
    }
    return ctx;
}

// Reads a job's output stream to its end with read (a buffer of 64 KiB,
// at least bs); the failure code when it ends in one.
template <typename R>
int drain(rsync2_t* ctx, R read, std::vector<uint8_t>* out) {
    static uint8_t buf[1 << 16];
    for (;;) {
        const int64_t n = read(ctx, buf, sizeof buf);
        if (n > 0) {
            out->insert(out->end(), buf, buf + n);
        } else if (n == VERR_TRY_AGAIN) {
            sched_yield();
        } else {
            return static_cast<int>(n);
        }
    }
}

// The process's scratch directory, removed at exit.
const std::string& scratch() {
    static const std::string dir = fuzz_make_scratch("kx_rsync_fuzz");
    return dir;
}

// The patch job over basis and delta into a memory file, committed by a
// rename of a placeholder in the scratch directory. The close's result;
// out holds what the job wrote.
int patch_with_jobs(rsync2_t* ctx, MemFile* basis, const std::vector<uint8_t>& delta, MemFile* out) {
    const std::string& dir = scratch();
    static const std::string target = dir + "/target", tmp = dir + "/target_tmp";
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) fail("cannot make the placeholder", errno);
    close(fd);
    basis->pos = 0;
    int r = rsync2_patch_open(ctx, basis, out, target.c_str(), tmp.c_str(), -1);
    if (r != 0) fail("rsync2_patch_open failed", r);
    const int64_t fed = rsync2_patch_write(ctx, delta.data(), delta.size());
    const int64_t ended = rsync2_patch_write(ctx, nullptr, 0);
    r = rsync2_patch_close(ctx, nullptr, 0, 0600);
    if (r == 0 && (fed != static_cast<int64_t>(delta.size()) || ended != 0)) fail("patch fed short", fed);
    unlink(tmp.c_str());
    unlink(target.c_str());
    return r;
}

// The new file made from the edit script over old.
std::vector<uint8_t> edited(const std::vector<uint8_t>& old, const uint8_t* p, size_t n) {
    std::vector<uint8_t> out;
    for (size_t at = 0; at < n && out.size() < kNewMax;) {
        const uint8_t op = p[at++];
        if (op & 0x80) {
            if (old.empty() || at + 2 > n) break;
            size_t from = (p[at] | p[at + 1] << 8) % old.size();
            at += 2;
            for (size_t k = (static_cast<size_t>(op & 0x7f) + 1) * 4; k > 0; --k) {
                out.push_back(old[from]);
                from = (from + 1) % old.size();
            }
        } else {
            const size_t len = std::min<size_t>(op + 1, n - at);
            out.insert(out.end(), p + at, p + at + len);
            at += len;
        }
    }
    if (out.size() > kNewMax) out.resize(kNewMax);
    return out;
}

void round_trip(const uint8_t* data, size_t size) {
    if (size < 4) return;
    const int block_len = data[0] == 0xff ? static_cast<int>(RSYNC2_BLOCK_LEN_MAX) : 1 + data[0];
    constexpr uint32_t kStrong[] = {0, 8, 16, 32};
    const uint32_t strong_len = kStrong[data[1] & 3];
    const uint32_t bs = (data[1] & 4) ? 4096 : 1 << 16;
    const size_t old_len = std::min<size_t>(data[2] | data[3] << 8, size - 4);
    MemFile old, neu, out;
    old.bytes.assign(data + 4, data + 4 + old_len);
    neu.bytes = edited(old.bytes, data + 4 + old_len, size - 4 - old_len);
    rsync2_t* ctx = context(strong_len, bs);

    int r = rsync2_sig_open(ctx, &old, block_len);
    if (r != 0) fail("rsync2_sig_open failed", r);
    std::vector<uint8_t> sig, delta;
    r = drain(ctx, rsync2_sig_read, &sig);
    const int closed = rsync2_sig_close(ctx);
    if (r != 0 || closed != 0) fail("signature job failed", r ? r : closed);
    rsync2_sig_header_t h{};
    if (rsync2_sig_header_parse(sig.data(), sig.size(), &h) != 0 || h.block_len != static_cast<uint32_t>(block_len))
        fail("signature header not as asked", h.block_len);

    neu.pos = 0;
    r = rsync2_delta_open(ctx, &neu);
    if (r != 0) fail("rsync2_delta_open failed", r);
    const int64_t fed = rsync2_delta_write(ctx, sig.data(), sig.size());
    const int64_t ended = rsync2_delta_write(ctx, nullptr, 0);
    if (fed != static_cast<int64_t>(sig.size()) || ended != 0) fail("signature fed short", fed);
    r = drain(ctx, rsync2_delta_read, &delta);
    const int dclosed = rsync2_delta_close(ctx);
    if (r != 0 || dclosed != 0) fail("delta job failed", r ? r : dclosed);

    r = patch_with_jobs(ctx, &old, delta, &out);
    if (r != 0) fail("patch job failed", r);
    if (out.bytes != neu.bytes) fail("patched file differs from the new file; its length", out.bytes.size());
    ++g_reach[ROUND_TRIP];
}

// librsync's own patch of basis with delta, all in memory.
rs_result copy_from(void* arg, rs_long_t pos, size_t* len, void** buf) {
    const auto* m = static_cast<const MemFile*>(arg);
    const int64_t n = mem_pread(const_cast<MemFile*>(m), *buf, *len, static_cast<uint64_t>(pos));
    if (n == 0 && *len > 0) return RS_INPUT_ENDED;  // as rdiff's: nothing past the basis's end
    *len = static_cast<size_t>(n);
    return RS_DONE;
}

// Runs job over in (all of it, then the end) with out as room; false when
// librsync refuses it or stops making progress.
bool run(rs_job_t* job, const uint8_t* in, size_t len, std::vector<char>* out) {
    rs_buffers_t b{};
    b.next_in = const_cast<char*>(reinterpret_cast<const char*>(in));
    b.avail_in = len;
    b.eof_in = 1;
    char room[4096];
    for (int idle = 0; idle < 64;) {
        b.next_out = room;
        b.avail_out = sizeof room;
        const size_t before = b.avail_in;
        const rs_result r = rs_job_iter(job, &b);
        const size_t made = sizeof room - b.avail_out;
        if (out) out->insert(out->end(), room, room + made);
        if (r == RS_DONE) return true;
        if (r != RS_RUNNING && r != RS_BLOCKED) return false;
        idle = (made || b.avail_in != before) ? 0 : idle + 1;
    }
    return false;
}

// The delta applied to a fixed basis by librsync alone and by the patch
// job: the same verdict and, when accepted, the same bytes.
void apply_delta(const uint8_t* data, size_t size) {
    static const MemFile basis = [] {
        MemFile m;
        for (size_t i = 0; i < kBasisLen; ++i) m.bytes.push_back(static_cast<uint8_t>(i * 131 + (i >> 8)));
        return m;
    }();
    std::vector<char> direct;
    rs_job_t* job = rs_patch_begin(copy_from, const_cast<MemFile*>(&basis));
    const bool ok = job && run(job, data, size, &direct) && direct.size() <= (1u << 24);
    if (job) rs_job_free(job);
    MemFile base = basis, out;
    const int r = patch_with_jobs(context(0, 1 << 16), &base, std::vector<uint8_t>(data, data + size), &out);
    if ((r == 0) != ok) fail("the patch job and librsync disagree; the job's result", r);
    if (ok && (out.bytes.size() != direct.size() ||
               (!direct.empty() && memcmp(direct.data(), out.bytes.data(), direct.size()) != 0)))
        fail("the patch job made other bytes than librsync; their length", out.bytes.size());
    if (ok) ++g_reach[PATCHED];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_quiet_log();
    static const bool quiet = [] {
        rs_trace_to(no_trace);
        return true;
    }();
    (void)quiet;

    rsync2_sig_header_t whole{};
    const int verdict = rsync2_sig_header_parse(data, size, &whole);
    if (verdict != 0 && verdict != 1 && verdict != VERR_INVALID_PARAMETER) abort();
    if ((verdict == 1) != (size < RSYNC2_SIG_HEADER_LEN && verdict != VERR_INVALID_PARAMETER)) abort();
    // A prefix never refuses what the whole accepts, nor accepts early.
    for (size_t k = 0; k < std::min(size, size_t{RSYNC2_SIG_HEADER_LEN}); ++k) {
        const int r = rsync2_sig_header_parse(data, k, nullptr);
        if (r == 0 || (verdict == 0 && r != 1)) abort();
    }
    if (size >= 4 && memcmp(data, "rs\x02\x36", 4) == 0) {
        apply_delta(data, size);
        return 0;
    }
    round_trip(data, size);
    if (verdict != 0) return 0;
    if (whole.block_len < 1 || whole.block_len > RSYNC2_BLOCK_LEN_MAX || whole.strong_len > RSYNC2_STRONG_LEN_MAX)
        abort();

    rs_signature_t* sums = nullptr;
    rs_job_t* load = rs_loadsig_begin(&sums);
    const bool loaded = load && run(load, data, size, nullptr);
    if (load) rs_job_free(load);
    if (loaded) ++g_reach[SIG_LOADED];
    if (loaded && rs_build_hash_table(sums) == RS_DONE) {
        rs_job_t* delta = rs_delta_begin(sums);
        std::vector<char> out;
        if (delta) {
            (void)run(delta, data, size, &out);
            rs_job_free(delta);
        }
    }
    if (sums) rs_free_sumset(sums);
    return 0;
}

// After the seeds: signatures loaded, round trips and rdiff's deltas applied.
extern "C" int fuzz_replay_done() { return fuzz_report_unreached("rsync_fuzz", g_reach, kReachNames, REACH_COUNT); }
