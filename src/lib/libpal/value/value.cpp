// Typed values: conversions between the numeric types, text for the int
// types of settable variables, and negation.
#define LOG_TAG "pal"
#include "liblog/liblog.h"

#include "libpal/value/value.h"

#include <cmath>
#include <limits>

#include "libpal/basic/pl_err.h"
#include "libpal/string/str_safe.h"
#include "libpal/value/str_num.h"

namespace {

constexpr double kTwo63 = 9223372036854775808.0;  // 2^63
constexpr double kTwo64 = 18446744073709551616.0; // 2^64

// Double to integer, truncated towards zero. Values outside the target
// range saturate and NaN gives 0, where a plain cast would be undefined.
int64_t double_to_i64(double d) {
    if (std::isnan(d)) return 0;
    // The largest int64_t has no exact double, so the test is against 2^63 itself, the first value
    // that no longer fits.
    if (d >= kTwo63) return std::numeric_limits<int64_t>::max();
    if (d <= -kTwo63) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
}

uint64_t double_to_u64(double d) {
    if (std::isnan(d)) return 0;
    if (d >= kTwo64) return std::numeric_limits<uint64_t>::max();
    // The detour through int64_t is needed because casting a double of -1 or below straight to an
    // unsigned type is undefined. Anything under -2^63 ends up as 0x8000000000000000.
    if (d < 0) return static_cast<uint64_t>(double_to_i64(d));  // -1.5 gives all ones, as -1 does
    return static_cast<uint64_t>(d);
}

}  // namespace

// Text that is no number stores 0 and still returns 0, because str_atoi reports errors only in the
// log; -1 means an unsupported type or a NULL pint.
int value2_set_str(value2_t* v, const char* text) {
    switch (v->type) {
    case VALUE_TYPE_INT:
        v->i32 = str_atoi(text);
        return 0;
    case VALUE_TYPE_PINT:
        PL_CHK_ASSERT(v->pint != NULL, -1);
        *v->pint = str_atoi(text);
        return 0;
    default:
        log_error("unsupport type=%d\n", v->type);
        return -1;
    }
}

int value2_get_str(const value2_t* v, char* buf, size_t size) {
    int n;
    switch (v->type) {
    case VALUE_TYPE_INT:
        n = v->i32;
        break;
    case VALUE_TYPE_PINT:
        PL_CHK_ASSERT(v->pint != NULL, -1);
        n = *v->pint;
        break;
    default:
        log_error("unsupport type=%d\n", v->type);
        return -1;
    }
    const int r = str_sprintf_s(buf, size, "%d", n);
    // A length of size or more counts as a failure too: -12 needs a size of 4, terminator
    // included.
    return r >= 0 && static_cast<size_t>(r) < size ? 0 : -1;
}

uint64_t value2_get_u64(const value2_t* v) {
    switch (v->type) {
    case VALUE_TYPE_I32:
        // -1 comes out with all 64 bits set, as it does for VALUE_TYPE_I64, so value2_get_i64 gets
        // -1 back with a plain cast.
        return static_cast<uint64_t>(static_cast<int64_t>(v->i32));
    case VALUE_TYPE_U32:
        return v->u32;
    case VALUE_TYPE_I64:
    case VALUE_TYPE_U64:
        return v->u64;
    case VALUE_TYPE_DOUBLE:
        return double_to_u64(v->d);
    default:
        log_error("unsupport type=%d\n", v->type);
        pl_dump_stack();
        return ~uint64_t{0};
    }
}

int64_t value2_get_i64(const value2_t* v) {
    // Doubles must not go through value2_get_u64: 1e19 fits uint64_t and would come back negative,
    // whereas double_to_i64 saturates it at the maximum.
    if (v->type == VALUE_TYPE_DOUBLE) return double_to_i64(v->d);
    return static_cast<int64_t>(value2_get_u64(v));
}

double value2_get_double(const value2_t* v) {
    switch (v->type) {
    case VALUE_TYPE_I32:
        return v->i32;
    case VALUE_TYPE_U32:
        return v->u32;
    case VALUE_TYPE_I64:
        return static_cast<double>(v->i64);
    case VALUE_TYPE_U64:
        return static_cast<double>(v->u64);
    case VALUE_TYPE_DOUBLE:
        return v->d;
    default:
        log_error("unsupport type=%d\n", v->type);
        pl_dump_stack();
        return 0.0;
    }
}

// -2 reports that a signed or double value was already negative, yet it is negated all the same: 5
// becomes -5 with 0, -5 becomes 5 with -2. Unsigned types wrap and return 0, so a VALUE_TYPE_U32
// of 1 becomes 0xffffffff.
int value2_minus(value2_t* v) {
    int r = 0;
    switch (v->type) {
    case VALUE_TYPE_I32:
        r = v->i32 < 0 ? -2 : 0;
        v->u32 = 0u - v->u32;  // wraps for the minimum instead of overflowing
        return r;
    case VALUE_TYPE_I64:
        r = v->i64 < 0 ? -2 : 0;
        v->u64 = 0u - v->u64;
        return r;
    case VALUE_TYPE_DOUBLE:
        r = v->d < 0 ? -2 : 0;
        v->d = -v->d;
        return r;
    case VALUE_TYPE_U32:
        v->u32 = 0u - v->u32;
        return 0;
    case VALUE_TYPE_U64:
        v->u64 = 0u - v->u64;
        return 0;
    default:
        log_error("unsupport type=%d\n", v->type);
        pl_dump_stack();
        return -1;
    }
}
