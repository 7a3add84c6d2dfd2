// Saved digest states and hashing-job states as a client hands them back to
// continue a hash: input = selector (1 byte), then the text. A state the
// loader takes must write out as a text that loads to the same state
// (written again, the same text), and must hash on from there.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "libpal/hash/pl_md5.h"
#include "libpal/hash/pl_sha1.h"
#include "libpal/hash/pl_sha256.h"
#include "libpal/hash/pl_sha512.h"
#include "libpal/hash/pl_sm3.h"
#include "libpal/hash/pl_xxh3.h"
#include "libpal/memory/mem_add.h"
#include "libpal/vfile/file_hash.h"

namespace {

// 200 bytes are more than one block of any digest_state digest (64 bytes, or 128 for SHA-512), so
// an update with them completes a block however full the loaded state's buffer is.
const uint8_t kMore[200] = {1, 2, 3};

// The get/set pair of one digest: text out, text in, text out again.
template <typename Ctx, size_t TextSize, size_t DigestSize>
void digest_state(const char* text, void (*init)(Ctx*), int (*set)(Ctx*, const char*),
                  int (*get)(const Ctx*, char*, size_t), void (*update)(Ctx*, const void*, size_t),
                  void (*final)(Ctx*, uint8_t*)) {
    Ctx c;
    init(&c);
    // A refused text is no finding; only a state the setter took has to meet the checks below.
    if (set(&c, text) != 0) return;
    char first[TextSize], again[TextSize];
    if (get(&c, first, sizeof first) != 0) abort();
    Ctx d;
    init(&d);
    // d is loaded from the written text, not copied from c, so the comparison shows that the text
    // alone carries the state. The input itself is not compared with first, so it need not be in
    // the getter's own form.
    if (set(&d, first) != 0 || get(&d, again, sizeof again) != 0 || strcmp(first, again) != 0) abort();
    // There is no expected digest to compare with: update and final only have to run through from
    // whatever state the text gave.
    update(&c, kMore, sizeof kMore);
    uint8_t digest[DigestSize];
    final(&c, digest);
}

void xxh3_state(const char* text) {
    pl_xxh3_128_t* s = pl_xxh3_128_new();
    pl_xxh3_128_t* t = pl_xxh3_128_new();
    if (s && t && pl_xxh3_128_set_ctx(s, text) == 0) {
        static char first[PL_XXH3_128_CTX_TEXT_SIZE], again[PL_XXH3_128_CTX_TEXT_SIZE];
        if (pl_xxh3_128_get_ctx(s, first, sizeof first) != 0 || pl_xxh3_128_set_ctx(t, first) != 0 ||
            pl_xxh3_128_get_ctx(t, again, sizeof again) != 0 || strcmp(first, again) != 0)
            abort();
        pl_xxh3_128_update(s, kMore, sizeof kMore);
        uint8_t digest[PL_XXH3_128_DIGEST_SIZE];
        pl_xxh3_128_final(s, digest);
    }
    pl_xxh3_128_free(s);
    pl_xxh3_128_free(t);
}

// The first object loads the text through mem_add_set_ctx, the second through the last argument of
// mem_add_malloc, so both ways of loading must lead to the same text.
void sums_state(const char* text, size_t width) {
    mem_add_t* m = mem_add_malloc(width, 0, nullptr);
    if (!m) return;
    if (mem_add_set_ctx(m, text) == 0) {
        // Nine characters per unit of width and one for the zero byte: width 2 gives 19 bytes.
        std::string first(width * 9 + 1, '\0');
        if (mem_add_get_ctx(m, first.data(), first.size()) != 0) abort();
        mem_add_t* n = mem_add_malloc(width, 0, first.c_str());
        std::string again(width * 9 + 1, '\0');
        if (!n || mem_add_get_ctx(n, again.data(), again.size()) != 0 || strcmp(first.c_str(), again.c_str()) != 0)
            abort();
        mem_add_free(n);
    }
    mem_add_free(m);
}

int64_t source_read(void*, void* buf, size_t len, uint64_t off) {
    // Must come before the subtraction below, which is unsigned and would wrap for an offset past
    // the end.
    if (off >= 8192) return 0;
    const size_t n = len < 8192 - off ? len : 8192 - off;
    // The whole read gets one value, taken from its start offset: a read at 4096 is filled with 8.
    memset(buf, static_cast<int>(off / 512), n);
    return static_cast<int64_t>(n);
}

int source_error(void*, pl_err_t*) { return 0; }

// Both opens of job_state go through here, so the two jobs differ only in their saved text.
file_hash_t* open_job(const char* saved, pl_err_t* err) {
    file_hash_param_t p{};
    p.algo = FILE_HASH_ALL;
    p.read = source_read;
    p.vperror = source_error;
    p.size = 8192;
    p.cache_size = 8192;
    p.block_size = 4096;
    p.block_count = 1;
    p.saved = saved;
    return file_hash_open(&p, err);
}

// A hashing job opened with the saved text (every algorithm selected).
void job_state(const char* text) {
    pl_err_t err{};
    file_hash_t* job = open_job(text, &err);
    if (!job) return;
    static char first[16384], again[16384];
    // Unlike the digest getters, a failure here is no finding; the job still goes on to hash.
    if (file_hash_get_str(job, first, sizeof first) == 0) {
        file_hash_t* next = open_job(first, &err);
        if (!next || file_hash_get_str(next, again, sizeof again) != 0 || strcmp(first, again) != 0) abort();
        file_hash_close(next);
    }
    file_hash_cal(job, 0, 4096);
    file_hash_close(job);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_quiet_log();
    if (size < 1 || size > 20000) return 0;
    // The copy adds the terminating zero that the loaders need; a zero byte within the input ends
    // the text early.
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    const char* t = text.c_str();
    switch (data[0] % 8) {
    case 0:
        digest_state<pl_md5_ctx_t, PL_MD5_CTX_TEXT_SIZE, PL_MD5_DIGEST_SIZE>(t, pl_md5_init, pl_md5_set_ctx, pl_md5_get_ctx,
                                                                            pl_md5_update, pl_md5_final);
        break;
    case 1:
        digest_state<pl_sha1_ctx_t, PL_SHA1_CTX_TEXT_SIZE, PL_SHA1_DIGEST_SIZE>(
            t, pl_sha1_init, pl_sha1_set_ctx, pl_sha1_get_ctx, pl_sha1_update, pl_sha1_final);
        break;
    case 2:
        digest_state<pl_sha256_ctx_t, PL_SHA256_CTX_TEXT_SIZE, PL_SHA256_DIGEST_SIZE>(
            t, pl_sha256_init, pl_sha256_set_ctx, pl_sha256_get_ctx, pl_sha256_update, pl_sha256_final);
        break;
    case 3:
        digest_state<pl_sha512_ctx_t, PL_SHA512_CTX_TEXT_SIZE, PL_SHA512_DIGEST_SIZE>(
            t, pl_sha512_init, pl_sha512_set_ctx, pl_sha512_get_ctx, pl_sha512_update, pl_sha512_final);
        break;
    case 4:
        digest_state<pl_sm3_ctx_t, PL_SM3_CTX_TEXT_SIZE, PL_SM3_DIGEST_SIZE>(t, pl_sm3_init, pl_sm3_set_ctx, pl_sm3_get_ctx,
                                                                            pl_sm3_update, pl_sm3_final);
        break;
    case 5: xxh3_state(t); break;
    // The bits above the low three give the width: selector 14 is case 6 with 14 / 8 = 1, so width
    // 2; the largest, 254, gives 32.
    case 6: sums_state(t, 1 + data[0] / 8 % 64); break;
    default: job_state(t); break;
    }
    return 0;
}
