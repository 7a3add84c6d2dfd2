// The block device report (vdev_add) against the lsblk command's listing of
// the same machine (lsblk -b), both as wall time per report, with two
// virtual test devices loaded. No goal: the figures show what a report
// costs beside the reference tool.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "liblsblk/lsblk.h"
#include "libpal/basic/pl_alloc.h"
#include "support/vdev_scope.h"

#include "bench_command.h"

namespace {

void BM_Report(benchmark::State& state) {
    VdevScope devs(R"({"dev": [{"name": "/kxvdev/zero", "type": "zero", "size": "1G"},
        {"name": "/kxvdev/bad", "type": "bad_zero", "size": "1G", "bad_sector_ranges": ["8-8"]}]})");
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        char* text = vdev_add();
        if (!text) {
            state.SkipWithError("empty report");
            return;
        }
        os_free(text);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
}

void BM_LsblkCommand(benchmark::State& state) { timed_command(state, "lsblk -b > /dev/null", 0); }

BENCHMARK(BM_Report)->Name("vdev_add_report")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(50);
BENCHMARK(BM_LsblkCommand)->Name("lsblk_b")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(50);

}  // namespace

BENCHMARK_MAIN();
