// Accuracy of the byte-rate limiter: data pushed through rate_limit_wait at
// a limit of 10 MB/s for about three seconds per chunk size, from chunks far
// below the rate to chunks above twice the rate. The counters report the
// achieved rate and its ratio to the limit (1.0 = exact; above 1.0 the
// limiter let too much through).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "libpal/utils/rate_limit.h"

namespace {

constexpr int kRate = 10000000;  // bytes per second
constexpr double kRunSecs = 3.0;

void BM_rate_limit(benchmark::State& state) {
    const auto chunk = static_cast<size_t>(state.range(0));
    std::vector<char> src(chunk, 'x'), dst(chunk);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        rate_limit_t rl;
        rate_limit_init(&rl, kRate);
        double secs = 0;
        uint64_t bytes = 0;
        while (secs < kRunSecs) {
            memcpy(dst.data(), src.data(), chunk);  // the "transfer"
            benchmark::DoNotOptimize(dst.data());
            bytes += chunk;
            rate_limit_wait(&rl, static_cast<int>(chunk));
            secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
        const double rate = static_cast<double>(bytes) / secs;
        state.counters["MB_per_s"] = rate / 1e6;
        state.counters["of_limit"] = rate / kRate;
        state.counters["secs"] = secs;
    }
}

BENCHMARK(BM_rate_limit)
    ->Arg(1024)
    ->Arg(64 * 1024)
    ->Arg(1024 * 1024)
    ->Arg(8000000)   // 0.8 x the rate per chunk
    ->Arg(15000000)  // 1.5 x: under twice the rate
    ->Arg(25000000)  // 2.5 x: above twice the rate
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
