#include "libpal/hash/pl_digest_hw.h"

#include <atomic>

#if defined(PL_DIGEST_X86)
#include <cpuid.h>
#endif

namespace {

// -1 until first asked.
std::atomic<int> g_hw_bits{-1};

// The extensions read from CPUID itself (leaf 1 for SSSE3 and SSE4.1, leaf 7
// for SHA, BMI1 and BMI2), which both g++ and clang understand.
int detect() {
    int bits = 0;
#if defined(PL_DIGEST_X86)
    unsigned a = 0, b = 0, c1 = 0, d = 0, b7 = 0, c = 0;
    if (!__get_cpuid(1, &a, &b, &c1, &d)) return 0;
    if (!__get_cpuid_count(7, 0, &a, &b7, &c, &d)) return 0;
    if ((b7 & bit_SHA) && (c1 & bit_SSSE3) && (c1 & bit_SSE4_1)) bits |= PL_DIGEST_HW_SHA;
    if ((b7 & bit_BMI) && (b7 & bit_BMI2)) bits |= PL_DIGEST_HW_BMI2;
#endif
    return bits;
}

int available() {
    static const int bits = detect();
    return bits;
}

}  // namespace

int pl_digest_hw_available() { return available(); }

int pl_digest_hw_get() { return digest_hw_bits(); }

int pl_digest_hw_set(int bits) {
    const int prev = digest_hw_bits();
    g_hw_bits.store(bits & available(), std::memory_order_relaxed);
    return prev;
}

int digest_hw_bits() {
    int v = g_hw_bits.load(std::memory_order_relaxed);
    if (v < 0) {
        v = available();
        int expected = -1;
        if (!g_hw_bits.compare_exchange_strong(expected, v, std::memory_order_relaxed))
            v = expected;
    }
    return v;
}
