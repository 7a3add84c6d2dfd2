/*
 * Computes checksums of memory, extended attributes and files as lower-case hex text, and compares
 * such texts. A context holds the algorithm, a size limit, a reusable buffer and an xxh3 state, so
 * one context can serve many files in turn but not two threads at once. The functions feed a
 * short-lived Hasher piece by piece and let it write the text at the end. Failures to open or read
 * in the context-based functions leave an "E=" text in place of the hash, which the comparison
 * recognises. Input that is skipped returns 0 and leaves the text untouched, so the caller should
 * set it beforehand.
 */
#include "libpal/vfile/mfile_hash.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include "libpal/basic/pl_alloc.h"
#include "libpal/hash/hash_crc.h"
#include "libpal/hash/pl_md5.h"
#include "libpal/os/os_file.h"
#include "libpal/os/posix/os_verr.h"
#include "libpal/os/posix/os_xattr.h"
#include "libpal/string/str_safe.h"

#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#define LOG_TAG "pal"
#include "liblog/liblog.h"

namespace {

constexpr size_t kFirstBuffer = 4096;
// Files are read and hashed in pieces of this size.
constexpr size_t kChunk = 64 * 1024;
// No attribute value is larger (the kernel's limit).
constexpr size_t kXattrMax = 64 * 1024;
// Piece size of mfile_hash_path.
constexpr size_t kPathChunk = 0x200000;

// Open flags of a listed file: read-only, sequential, name used unchanged.
// Paths come from directory listings: opened byte for byte (a name may hold
// a backslash), read-only, never waiting on a FIFO.
constexpr pl_oflag_t kFileFlags = PL_O_RDONLY | PL_O_NONBLOCK | PL_O_LARGEFILE;

// The index of a name is stored as the context's algorithm, so the order must match the
// MFILE_HASH_ constants, and the loop in mfile_hash_init must cover the same number of names.
constexpr const char* kNames[] = {"crc32c", "crc32c_s", "md5", "xxh3"};

// Two digits per byte, high half first: 0xAF gives "af". The local array limits n to 16 bytes.
void write_hex(const uint8_t* d, size_t n, char* text, size_t text_size) {
    static const char digits[] = "0123456789abcdef";
    char hex[2 * 16 + 1];
    for (size_t i = 0; i < n; ++i) {
        hex[2 * i] = digits[d[i] >> 4];
        hex[2 * i + 1] = digits[d[i] & 0xF];
    }
    hex[2 * n] = '\0';
    str_safecopy_trunc(text, text_size, hex);
}

// The "E=" prefix is what mfile_hash_cmp looks for; change both together.
void write_error(int eno, char* text, size_t text_size) {
    str_sprintf_s2(text, text_size, "E=%d", os_verr_get(eno));
}

// One running hash of one algorithm; the xxh3 state is borrowed.
class Hasher {
public:
    Hasher(int algo, XXH3_state_t* xxh3) : algo_(algo), xxh3_(xxh3) {
        if (algo_ == MFILE_HASH_MD5) pl_md5_init(&md5_);
        // The borrowed state may still hold the previous file's data, so it is reset for each new
        // hash.
        if (algo_ == MFILE_HASH_XXH3) XXH3_128bits_reset(xxh3_);
    }
    void update(const void* data, size_t n) {
        switch (algo_) {
        // The running CRC goes back in as the start value, so hashing in pieces gives the same
        // result as hashing in one go.
        case MFILE_HASH_CRC32C: crc_ = hash_crc32c(data, n, crc_); break;
        case MFILE_HASH_CRC32C_S: crc_ = hash_crc32c_sw(data, n, crc_); break;
        case MFILE_HASH_MD5: pl_md5_update(&md5_, data, n); break;
        case MFILE_HASH_XXH3: XXH3_128bits_update(xxh3_, data, n); break;
        default: break;
        }
    }
    void finish(char* text, size_t text_size) {
        uint8_t d[16];
        switch (algo_) {
        case MFILE_HASH_CRC32C:
        case MFILE_HASH_CRC32C_S: str_sprintf_s2(text, text_size, "%08x", crc_); break;
        case MFILE_HASH_MD5:
            pl_md5_final(&md5_, d);
            write_hex(d, PL_MD5_DIGEST_SIZE, text, text_size);
            break;
        case MFILE_HASH_XXH3: {
            XXH128_canonical_t c;
            // The canonical form has a fixed byte order, so the text is the same on little-endian
            // and big-endian machines.
            XXH128_canonicalFromHash(&c, XXH3_128bits_digest(xxh3_));
            write_hex(c.digest, sizeof c.digest, text, text_size);
            break;
        }
        default: break;
        }
    }

private:
    int algo_;
    uint32_t crc_ = 0;
    pl_md5_ctx_t md5_{};
    XXH3_state_t* xxh3_;
};

bool algo_known(int algo) { return algo >= MFILE_HASH_CRC32C && algo <= MFILE_HASH_XXH3; }

// The context's xxh3 state, made at the first use; NULL when that fails.
XXH3_state_t* xxh3_state(mfile_hash_t* ctx) {
    if (ctx->algo != MFILE_HASH_XXH3) return nullptr;
    if (!ctx->xxh3) ctx->xxh3 = pl_xxh3_128_new();
    return ctx->xxh3;
}

struct FileCloser {
    void operator()(os_file_t* f) const { os_file_close(f); }
};

}  // namespace

mfile_hash_t* mfile_hash_init(const char* algo, uint32_t max_size) {
    int found = -1;
    for (int i = 0; algo && i < 4; ++i)
        if (strcmp(algo, kNames[i]) == 0) {
            found = i;
            break;
        }
    if (found < 0) {
        log_error("invalid algo=[%s]", algo ? algo : "(null)");
        return nullptr;
    }
    // The zeroed block leaves the xxh3 pointer null, which xxh3_state takes as "not made yet".
    auto* ctx = static_cast<mfile_hash_t*>(os_malloc0(sizeof(mfile_hash_t)));
    if (!ctx) return nullptr;
    if (mem_buf_init(&ctx->buf, kFirstBuffer) != 0) {
        os_free(ctx);
        return nullptr;
    }
    ctx->algo = found;
    ctx->max_size = max_size;
    return ctx;
}

void mfile_hash_free(mfile_hash_t* ctx) {
    if (!ctx) return;
    mem_buf_exit(&ctx->buf);
    pl_xxh3_128_free(ctx->xxh3);
    os_free(ctx);
}

// Hashes what the context's buffer holds, up to buf.len. An empty buffer is valid and gives the
// algorithm's hash of no bytes.
int mfile_hash_text(mfile_hash_t* ctx, char* text, size_t text_size) {
    if (!ctx || !text) return -1;
    if (ctx->buf.len != 0 && !ctx->buf.data) return -1;
    if (!algo_known(ctx->algo)) return -1;
    XXH3_state_t* x = xxh3_state(ctx);
    if (ctx->algo == MFILE_HASH_XXH3 && !x) return -1;
    Hasher h(ctx->algo, x);
    if (ctx->buf.len) h.update(ctx->buf.data, ctx->buf.len);
    h.finish(text, text_size);
    return 0;
}

// Hashes at most size bytes, so data appended since the size was taken is ignored. A size of 0, a
// negative one or one above the limit returns 0 without writing text.
int mfile_hash_file(mfile_hash_t* ctx, const char* path, int64_t size, char* text, size_t text_size) {
    if (!ctx || !path || !text) return -1;
    if (size < 0 || size > ctx->max_size) return 0;
    if (!algo_known(ctx->algo)) return -1;

    std::unique_ptr<os_file_t, FileCloser> f(os_file_open_posix(path, kFileFlags, OS_FILE_MODE_EXACT));
    if (!f) {
        write_error(errno, text, text_size);
        return -1;
    }
    // A file of 1000 bytes gets a piece of 1000; one of 200000 is read in pieces of 65536, the
    // last holding 3392 if no read is short.
    const size_t chunk = static_cast<uint64_t>(size) < kChunk ? static_cast<size_t>(size) : kChunk;
    if (chunk == 0) return 0;
    if (mem_buf_realloc(&ctx->buf, chunk) != 0) return -1;
    XXH3_state_t* x = xxh3_state(ctx);
    if (ctx->algo == MFILE_HASH_XXH3 && !x) return -1;

    Hasher h(ctx->algo, x);
    uint64_t left = static_cast<uint64_t>(size);
    uint64_t total = 0;
    while (left > 0) {
        const size_t want = left < chunk ? static_cast<size_t>(left) : chunk;
        const int64_t n = os_file_read(f.get(), ctx->buf.data, want);
        if (n < 0) {
            write_error(errno, text, text_size);
            return -1;
        }
        if (n == 0) break;  // the file shrank since its size was taken
        h.update(ctx->buf.data, static_cast<size_t>(n));
        left -= static_cast<uint64_t>(n);
        total += static_cast<uint64_t>(n);
    }
    // The buffer served only as scratch space; a length of 0 keeps a later mfile_hash_text from
    // hashing leftovers.
    ctx->buf.len = 0;
    if (total == 0) return 0;
    h.finish(text, text_size);
    return 0;
}

int mfile_hash_xattr(mfile_hash_t* ctx, const char* path, const char* name, int64_t size, char* text,
                     size_t text_size) {
    if (!ctx || !path || !name || !text) return -1;
    if (size < 0 || size > ctx->max_size) return 0;
    const size_t want = static_cast<uint64_t>(size) < kXattrMax ? static_cast<size_t>(size) : kXattrMax;
    if (mem_buf_realloc(&ctx->buf, want ? want : 1) != 0) return -1;
    const int64_t n = os_lgetxattr(path, name, ctx->buf.data, want);
    if (n < 0) {
        ctx->buf.len = 0;
        write_error(errno, text, text_size);
        return -1;
    }
    if (n == 0) {
        ctx->buf.len = 0;
        return 0;
    }
    // The length hands the value over to mfile_hash_text, which hashes the buffer; it is set back
    // to 0 afterwards.
    ctx->buf.len = static_cast<size_t>(n);
    const int r = mfile_hash_text(ctx, text, text_size);
    ctx->buf.len = 0;
    return r;
}

// Needs no context and has no size limit: reads to the end of the file, so an empty file gets a
// hash here. The algorithm crc32c_s is not accepted. Failures return -1 and leave text untouched.
int mfile_hash_path(const char* path, int algo, char* text, size_t text_size) {
    if (!path || !text) return -1;
    if (algo != MFILE_HASH_CRC32C && algo != MFILE_HASH_MD5 && algo != MFILE_HASH_XXH3) return -1;
    std::unique_ptr<os_file_t, FileCloser> f(os_file_open_posix(path, kFileFlags, OS_FILE_MODE_EXACT));
    if (!f) return -1;
    std::unique_ptr<char, decltype(&os_free)> buf(static_cast<char*>(os_malloc(kPathChunk)), &os_free);
    if (!buf) return -1;
    std::unique_ptr<pl_xxh3_128_t, decltype(&pl_xxh3_128_free)> x(nullptr, &pl_xxh3_128_free);
    if (algo == MFILE_HASH_XXH3) {
        x.reset(pl_xxh3_128_new());
        if (!x) return -1;
    }
    Hasher h(algo, x.get());
    for (;;) {
        const int64_t n = os_file_read(f.get(), buf.get(), kPathChunk);
        if (n < 0) return -1;
        if (n == 0) break;
        h.update(buf.get(), static_cast<size_t>(n));
    }
    h.finish(text, text_size);
    return 0;
}

// Returns 1 for equal, 0 for different and -1 when no comparison is possible: a missing or empty
// text, or two errors. "E=2" against "E=2" gives -1, but an error against a hash gives 0.
int mfile_hash_cmp(const char* a, const char* b) {
    if (!a || !b || !*a || !*b) return -1;
    if (strncmp(a, "E=", 2) == 0 && strncmp(b, "E=", 2) == 0) return -1;
    return strcmp(a, b) == 0 ? 1 : 0;
}
