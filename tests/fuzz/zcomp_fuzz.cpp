// Packed write data as the server unpacks it: input = codec id (1 byte),
// expected unpacked length (3 bytes, big-endian), then the packed bytes.
// The session's pack context is kept from input to input, as a session
// keeps it; what unpacks to exactly the expected length must pack and
// unpack again to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "libpack/zcomp.h"

namespace {

zcomp_ctx_t* session_ctx(uint32_t id) {
    static zcomp_ctx_t ctx[2];
    zcomp_ctx_t* c = &ctx[id];
    if (!c->inst) {
        c->id = id;
        if (zcomp_open_ex(c) != 0) abort();
    }
    return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_quiet_log();
    if (size < 4) return 0;
    const uint32_t id = data[0] & 1;
    const size_t expected = (size_t{data[1]} << 16) | (size_t{data[2]} << 8) | data[3];
    const uint8_t* packed = data + 4;
    const size_t len = size - 4;
    zcomp_ctx_t* ctx = session_ctx(id);

    void* out = nullptr;
    if (zcomp_unpack2_ex(ctx, packed, len, &out, expected) == 0) {
        const std::vector<uint8_t> plain(static_cast<uint8_t*>(out), static_cast<uint8_t*>(out) + expected);
        std::vector<uint8_t> again(zcomp_bound(expected));
        const int n = zcomp_pack_ex(ctx, plain.data(), plain.size(), again.data(), again.size());
        if (expected > 0 && n <= 0) abort();
        void* back = nullptr;
        if (expected > 0 && (zcomp_unpack2_ex(ctx, again.data(), static_cast<size_t>(n), &back, expected) != 0 ||
                             memcmp(back, plain.data(), expected) != 0))
            abort();
    }
    // Into a small caller buffer: never more than its capacity.
    uint8_t small[64];
    const int n = zcomp_unpack_ex(ctx, packed, len, small, sizeof small);
    if (n > static_cast<int>(sizeof small)) abort();
    return 0;
}
