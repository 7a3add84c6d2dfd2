#include "libpal/hash/pl_digest_hw.h"

#include <atomic>

namespace {

// -1 until first asked.
std::atomic<int> g_hw_bits{-1};

int detect() {
    int bits = 0;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("sha") && __builtin_cpu_supports("ssse3") &&
        __builtin_cpu_supports("sse4.1"))
        bits |= PL_DIGEST_HW_SHA;
    if (__builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2")) bits |= PL_DIGEST_HW_BMI2;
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
