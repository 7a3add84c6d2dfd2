// Throughput of the 32-bit CRCs on a 64 MiB buffer of random bytes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "libpal/hash/hash_crc.h"

namespace {

// Each CRC runs over one shared buffer, built on first use from a fixed seed, so both rates come
// from identical input. The size must stay a multiple of 8, because the filler stores eight bytes
// per step and checks the end only between steps.
constexpr size_t kBufSize = 64u << 20;

const std::vector<uint8_t>& buffer() {
    static const std::vector<uint8_t> buf = [] {
        std::vector<uint8_t> v(kBufSize);
        std::mt19937_64 rng(1);
        for (size_t i = 0; i < v.size(); i += 8) {
            const uint64_t r = rng();
            for (size_t b = 0; b < 8; ++b) v[i + b] = static_cast<uint8_t>(r >> (8 * b));
        }
        return v;
    }();
    return buf;
}

template <uint32_t (*Crc)(const void*, size_t, uint32_t)>
void BM_Crc(benchmark::State& state) {
    // Fetched before the loop so that filling the buffer is not timed.
    const auto& buf = buffer();
    for (auto _ : state) benchmark::DoNotOptimize(Crc(buf.data(), buf.size(), 0));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buf.size()));
    // Decimal gigabytes: ten iterations count as 0.671, which kIsRate then divides by the measured
    // time.
    state.counters["GB/s"] = benchmark::Counter(static_cast<double>(state.iterations() * buf.size()) / 1e9,
                                                benchmark::Counter::kIsRate);
}

BENCHMARK_TEMPLATE(BM_Crc, hash_crc32c)->Name("crc32c_64MiB")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Crc, hash_crc32)->Name("crc32_64MiB")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
