// A streamed signature as the delta job takes it: the header is checked by
// our own parser (every prefix of the input must give the answer the whole
// header gives, or "more bytes"), and a signature whose header passes is
// loaded by librsync, hashed and used for a delta of a small basis made of
// the input itself, as the job does with the file it reads.
#include <librsync.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "libpal/basic/verr.h"
#include "librsync2/librsync2.h"

namespace {

void no_trace(rs_loglevel, const char*) {}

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
    if (verdict != 0) return 0;
    if (whole.block_len < 1 || whole.block_len > RSYNC2_BLOCK_LEN_MAX || whole.strong_len > RSYNC2_STRONG_LEN_MAX)
        abort();

    rs_signature_t* sums = nullptr;
    rs_job_t* load = rs_loadsig_begin(&sums);
    const bool loaded = load && run(load, data, size, nullptr);
    if (load) rs_job_free(load);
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
