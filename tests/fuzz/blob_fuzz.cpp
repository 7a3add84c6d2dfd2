// Blob bodies as the server takes them from a frame: the root attribute
// bounded by the bytes received, the fields picked by a policy of every
// message type and read by their getters, nested arrays and tables checked,
// the positional and the plain parses of the same bytes; and the fields found
// rebuilt into a new body, which must parse to the same values.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "fuzz/fuzz_support.h"
#include "libpack/blob.h"
#include "libpack/blobmsg.h"

namespace {

constexpr blobmsg_policy_t kPolicy[] = {
    {"path", BLOBMSG_TYPE_STRING}, {"flags", BLOBMSG_TYPE_INT32}, {"off", BLOBMSG_TYPE_INT64},
    {"mode", BLOBMSG_TYPE_INT16},  {"lock", BLOBMSG_TYPE_INT8},   {"data", BLOBMSG_TYPE_BINARY},
    {"list", BLOBMSG_TYPE_ARRAY},  {"opts", BLOBMSG_TYPE_TABLE},  {"any", BLOBMSG_TYPE_UNSPEC},
};
constexpr int kCount = static_cast<int>(std::size(kPolicy));

// Reads a field the way a handler does; the sum keeps the reads.
uint64_t use_field(const blob_attr_t* a) {
    switch (blobmsg_type(a)) {
    case BLOBMSG_TYPE_INT32: return blobmsg_get_u32(a);
    case BLOBMSG_TYPE_INT64: return blobmsg_get_u64(a);
    case BLOBMSG_TYPE_STRING: return strlen(blobmsg_get_string(a));
    case BLOBMSG_TYPE_ARRAY:
    case BLOBMSG_TYPE_TABLE: {
        uint64_t ok = 0;
        for (int t = BLOBMSG_TYPE_UNSPEC; t <= BLOBMSG_TYPE_LAST; ++t) ok += blobmsg_check_array(a, t);
        return ok;
    }
    default: {
        const auto* p = static_cast<const uint8_t*>(blobmsg_data(a));
        uint64_t sum = 0;
        for (int32_t i = 0; i < blobmsg_data_len(a); ++i) sum += p[i];
        return sum;
    }
    }
}

bool scalar(int type) { return type >= BLOBMSG_TYPE_BINARY && type <= BLOBMSG_TYPE_INT8; }

// The scalar fields found, written into a new body and parsed again.
void round_trip(blob_attr_t* const* tb) {
    blob_buf_t b{};
    if (blob_buf_init(&b, BLOBMSG_TYPE_TABLE) != 0) return;
    for (int i = 0; i < kCount; ++i)
        if (tb[i] && scalar(blobmsg_type(tb[i])) &&
            blobmsg_add_field(&b, blobmsg_type(tb[i]), blobmsg_name(tb[i]), blobmsg_data(tb[i]),
                              static_cast<size_t>(blobmsg_data_len(tb[i]))) != 0)
            abort();
    const auto* root = static_cast<const blob_attr_t*>(b.buf);
    blob_attr_t* again[kCount];
    if (blobmsg_parse_imp(kPolicy, kCount, again, blob_data(root), blob_raw_len(root) - 4) != 0) abort();
    for (int i = 0; i < kCount; ++i) {
        if (!tb[i] || !scalar(blobmsg_type(tb[i]))) continue;
        if (!again[i] || blobmsg_data_len(again[i]) != blobmsg_data_len(tb[i]) ||
            memcmp(blobmsg_data(again[i]), blobmsg_data(tb[i]), static_cast<size_t>(blobmsg_data_len(tb[i]))) != 0)
            abort();
    }
    blob_buf_free(&b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_quiet_log();
    if (size < 4) return 0;
    const auto* root = reinterpret_cast<const blob_attr_t*>(data);
    const uint32_t raw = blob_raw_len(root);
    if (raw < 4 || raw > size) return 0;
    const void* body = blob_data(root);
    const size_t len = raw - 4;

    volatile uint64_t sink = 0;
    blob_attr_t* tb[kCount];
    sink = sink + static_cast<uint64_t>(blobmsg_parse(kPolicy, kCount, tb, body, len));
    if (blobmsg_parse_imp(kPolicy, kCount, tb, body, len) == 0) {
        for (int i = 0; i < kCount; ++i)
            if (tb[i]) sink = sink + use_field(tb[i]);
        round_trip(tb);
    }
    if (blobmsg_parse_array(kPolicy, kCount, tb, body, len) == 0)
        for (int i = 0; i < kCount; ++i)
            if (tb[i]) sink = sink + static_cast<uint64_t>(blobmsg_data_len(tb[i]));

    blob_attr_t* plain[BLOB_ATTR_LAST];
    static const blob_attr_info_t kInfo[BLOB_ATTR_LAST] = {
        {}, {BLOB_ATTR_NESTED}, {BLOB_ATTR_BINARY, 1, 64}, {BLOB_ATTR_STRING}, {BLOB_ATTR_INT8},
        {BLOB_ATTR_INT16},     {BLOB_ATTR_INT32},          {BLOB_ATTR_INT64},
    };
    sink = sink + static_cast<uint64_t>(blob_parse(root, plain, kInfo, BLOB_ATTR_LAST));
    sink = sink + static_cast<uint64_t>(blob_parse(root, plain, nullptr, BLOB_ATTR_LAST));
    return 0;
}
