// The "lz4" codec: LZ4 block format, compressed with acceleration 17 into a
// per-instance stream state, decompressed without a dictionary.
#include <lz4.h>

#include <climits>

#include "libpack/zcomp.h"

namespace {

constexpr int kAcceleration = 17;

int clamp_int(size_t n) { return n > INT_MAX ? INT_MAX : static_cast<int>(n); }

void* lz4_create(const void*) { return LZ4_createStream(); }

void lz4_destroy(void* state) { LZ4_freeStream(static_cast<LZ4_stream_t*>(state)); }

int lz4_compress(void* state, const void* src, size_t len, void* dst, size_t cap) {
    if (len > LZ4_MAX_INPUT_SIZE) return 0;
    return LZ4_compress_fast_extState(state, static_cast<const char*>(src), static_cast<char*>(dst),
                                      static_cast<int>(len), clamp_int(cap), kAcceleration);
}

int lz4_decompress(void*, const void* src, size_t len, void* dst, size_t cap) {
    if (len > INT_MAX) return -1;
    return LZ4_decompress_safe(static_cast<const char*>(src), static_cast<char*>(dst), static_cast<int>(len),
                               clamp_int(cap));
}

// An LZ4 block expands at most about 255 times (one token and 255-byte
// length runs per match).
uint64_t lz4_max_unpacked(size_t len) { return 255 * static_cast<uint64_t>(len) + 16; }

}  // namespace

const zcomp_codec_t g_zcomp_lz4 = {
    .name = "lz4",
    .id = ZCOMP_ID_LZ4,
    .create = lz4_create,
    .destroy = lz4_destroy,
    .compress = lz4_compress,
    .decompress = lz4_decompress,
    .max_unpacked = lz4_max_unpacked,
};
