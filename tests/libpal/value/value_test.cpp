/*
 * Checks the tagged value type through small builders that set a type tag and one member. The
 * tests feed such values to the 64-bit and double getters, to in-place negation and to the text
 * setter and getter, and compare the returned code with the value left behind. Types that an
 * operation does not handle must give a fixed fallback result and a log line, which a log capture
 * picks up.
 */
#include "libpal/value/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "support/log_capture.h"

namespace {

// Value-initialising first means the bits beside the member that a builder sets start out as zero.
value2_t make(int32_t type) {
    value2_t v{};
    v.type = type;
    return v;
}

value2_t make_i32(int32_t x) {
    value2_t v = make(VALUE_TYPE_I32);
    v.i32 = x;
    return v;
}

value2_t make_u32(uint32_t x) {
    value2_t v = make(VALUE_TYPE_U32);
    v.u32 = x;
    return v;
}

value2_t make_64(int32_t type, uint64_t x) {
    value2_t v = make(type);
    v.u64 = x;
    return v;
}

value2_t make_d(double x) {
    value2_t v = make(VALUE_TYPE_DOUBLE);
    v.d = x;
    return v;
}

TEST(Value2, Conversions) {
    // Each row lists one value and its three readings. Signed 32-bit values are sign-extended and
    // unsigned ones zero-extended. Doubles are truncated towards zero, so -3.9 reads as -3, and
    // its unsigned reading is the bit pattern of -3. Out-of-range doubles stop at the limits: 1e30
    // gives UINT64_MAX or INT64_MAX.
    struct Case {
        value2_t v;
        uint64_t u64;
        int64_t i64;
        double d;
    } cases[] = {
        {make_i32(-5), static_cast<uint64_t>(-5), -5, -5.0},
        {make_u32(0xffffffffu), 0xffffffffu, 0xffffffffLL, 4294967295.0},
        {make_64(VALUE_TYPE_I64, static_cast<uint64_t>(-7)), static_cast<uint64_t>(-7), -7, -7.0},
        {make_64(VALUE_TYPE_U64, UINT64_MAX), UINT64_MAX, -1, 18446744073709551615.0},
        {make_d(3.9), 3, 3, 3.9},
        {make_d(-3.9), static_cast<uint64_t>(-3), -3, -3.9},
        {make_d(1e30), UINT64_MAX, INT64_MAX, 1e30},
        {make_d(-1e30), static_cast<uint64_t>(INT64_MIN), INT64_MIN, -1e30},
        {make_d(NAN), 0, 0, NAN},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(value2_get_u64(&c.v), c.u64) << c.v.type;
        EXPECT_EQ(value2_get_i64(&c.v), c.i64) << c.v.type;
        // NaN compares unequal even to itself, so it needs its own check.
        if (std::isnan(c.d))
            EXPECT_TRUE(std::isnan(value2_get_double(&c.v)));
        else
            EXPECT_EQ(value2_get_double(&c.v), c.d) << c.v.type;
    }
}

TEST(Value2, UnsupportedTypes) {
    LogCapture cap;
    const value2_t v = make(VALUE_TYPE_INT);
    EXPECT_EQ(value2_get_u64(&v), UINT64_MAX);
    EXPECT_TRUE(cap.contains("unsupport type=22"));
    EXPECT_EQ(value2_get_i64(&v), -1);
    EXPECT_EQ(value2_get_double(&v), 0.0);
    value2_t s = make(VALUE_TYPE_STRING);
    EXPECT_EQ(value2_minus(&s), -1);
    char buf[16];
    EXPECT_EQ(value2_set_str(&s, "1"), -1);
    EXPECT_EQ(value2_get_str(&s, buf, sizeof buf), -1);
    EXPECT_TRUE(cap.contains("unsupport type=28"));
}

TEST(Value2, Minus) {
    // The return code tells the old sign: -2 if the value was negative, otherwise 0. INT32_MIN and
    // INT64_MIN have no positive counterpart and keep their bits, still with -2.
    struct Case {
        value2_t v;
        int ret;
        uint64_t bits;  // the value afterwards (32-bit types compare their low word)
    } cases[] = {
        {make_i32(5), 0, static_cast<uint32_t>(-5)},
        {make_i32(-5), -2, 5},
        {make_i32(0), 0, 0},
        {make_i32(INT32_MIN), -2, static_cast<uint32_t>(INT32_MIN)},
        {make_u32(1), 0, 0xffffffffu},
        {make_64(VALUE_TYPE_U64, 1), 0, UINT64_MAX},
        {make_64(VALUE_TYPE_I64, 9), 0, static_cast<uint64_t>(-9)},
        {make_64(VALUE_TYPE_I64, static_cast<uint64_t>(INT64_MIN)), -2, static_cast<uint64_t>(INT64_MIN)},
    };
    for (auto& c : cases) {
        const int32_t type = c.v.type;
        EXPECT_EQ(value2_minus(&c.v), c.ret) << type;
        EXPECT_EQ(c.v.type, type);
        if (type == VALUE_TYPE_I32 || type == VALUE_TYPE_U32)
            EXPECT_EQ(c.v.u32, static_cast<uint32_t>(c.bits)) << type;
        else
            EXPECT_EQ(c.v.u64, c.bits) << type;
    }
    value2_t d = make_d(2.5);
    EXPECT_EQ(value2_minus(&d), 0);
    EXPECT_EQ(d.d, -2.5);
    EXPECT_EQ(value2_minus(&d), -2);
    EXPECT_EQ(d.d, 2.5);
}

TEST(Value2, IntTextStorage) {
    LogCapture cap;
    value2_t v = make(VALUE_TYPE_INT);
    EXPECT_EQ(value2_set_str(&v, " -42 "), 0);
    EXPECT_EQ(v.i32, -42);
    char buf[16];
    EXPECT_EQ(value2_get_str(&v, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "-42");
    EXPECT_EQ(value2_set_str(&v, "4x"), 0);  // the parser's refusal gives 0
    EXPECT_EQ(v.i32, 0);
    EXPECT_TRUE(cap.contains("illegal char [4x]"));

    int target = 7;
    value2_t p = make(VALUE_TYPE_PINT);
    p.pint = &target;
    EXPECT_EQ(value2_set_str(&p, "2147483647"), 0);
    EXPECT_EQ(target, 2147483647);
    EXPECT_EQ(value2_get_str(&p, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "2147483647");
    // Ten digits and the terminator do not fit in 4 bytes: the call fails and leaves an empty
    // string, not a cut number.
    char small[4];
    EXPECT_EQ(value2_get_str(&p, small, sizeof small), -1);
    EXPECT_STREQ(small, "");
}

}  // namespace
