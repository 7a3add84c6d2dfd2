// Benchmark helper: runs a shell command (the reference tool a figure is
// compared with) and reports its wall time as the iteration's time.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

inline void timed_command(benchmark::State& state, const std::string& cmd, uint64_t bytes_per_iteration) {
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        if (std::system(cmd.c_str()) != 0) {
            state.SkipWithError(("failed: " + cmd).c_str());
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes_per_iteration));
}
