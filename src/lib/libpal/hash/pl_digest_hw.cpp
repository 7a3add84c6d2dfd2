/*
 * Finds which digest extensions the processor has and keeps the process-wide choice of those in
 * use. Detection runs once, behind a function-local static; the choice lives in one atomic that is
 * filled on the first read. The setter masks its request with the detected bits, so a path the
 * processor lacks is not chosen.
 */
#include "libpal/hash/pl_digest_hw.h"

#include <atomic>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace {

// -1 until first asked.
std::atomic<int> g_hw_bits{-1};

// CPUID leaf 1 (ECX) and leaf 7 (EBX): the same bits with g++ and clang,
// whose __builtin_cpu_supports differ in the feature names they know.
int detect() {
    int bits = 0;
#if defined(__x86_64__) || defined(__i386__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    const bool leaf1 = __get_cpuid(1, &a, &b, &c, &d) != 0;
    const unsigned ecx1 = leaf1 ? c : 0;
    const unsigned ebx7 = __get_cpuid_count(7, 0, &a, &b, &c, &d) != 0 ? b : 0;
    const bool ssse3 = ecx1 & (1u << 9), sse41 = ecx1 & (1u << 19);
    const bool sha = ebx7 & (1u << 29), bmi = ebx7 & (1u << 3), bmi2 = ebx7 & (1u << 8);
    if (sha && ssse3 && sse41) bits |= PL_DIGEST_HW_SHA;
    if (bmi && bmi2) bits |= PL_DIGEST_HW_BMI2;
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
    // The mask also keeps the -1 mark out of the atomic: bits = -1 selects everything available.
    g_hw_bits.store(bits & available(), std::memory_order_relaxed);
    return prev;
}

int digest_hw_bits() {
    int v = g_hw_bits.load(std::memory_order_relaxed);
    if (v < 0) {
        v = available();
        int expected = -1;
        // If another thread stored a choice since the load, the exchange fails and that choice is
        // returned instead of being overwritten by the default.
        if (!g_hw_bits.compare_exchange_strong(expected, v, std::memory_order_relaxed))
            v = expected;
    }
    return v;
}
