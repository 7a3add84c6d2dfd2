// The "none" codec: a plain copy in both directions.
#include <climits>
#include <cstring>

#include "libpack/zcomp.h"

namespace {

int g_none_state;  // the fixed non-NULL state of every instance

void* none_create(const void*) { return &g_none_state; }

void none_destroy(void*) {}

int none_copy(void*, const void* src, size_t len, void* dst, size_t cap) {
    if (len > cap || len > INT_MAX) return -1;
    if (len) memcpy(dst, src, len);
    return static_cast<int>(len);
}

uint64_t none_max_unpacked(size_t len) { return len; }

}  // namespace

const zcomp_codec_t g_zcomp_none = {
    .name = "none",
    .id = ZCOMP_ID_NONE,
    .create = none_create,
    .destroy = none_destroy,
    .compress = none_copy,
    .decompress = none_copy,
    .max_unpacked = none_max_unpacked,
};
