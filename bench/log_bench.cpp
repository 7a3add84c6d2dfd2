// Cost of a log call that the level filters out, and of one that is written.
#define LOG_TAG "bench"

#include <benchmark/benchmark.h>

#include <cstdio>

#include "liblog/liblog.h"

namespace {

void BM_LogFiltered(benchmark::State& state) {
    log2_ctx_t* ctx = log2_get_ctx(nullptr);
    ctx->level = LOG_INFO;
    int i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(log_verb("filtered %d", i++));
}
BENCHMARK(BM_LogFiltered)->Threads(1)->Threads(2);

// An enabled call with the default prefix, written to a file through the
// console output (standard error pointed at a temporary file).
void BM_LogToFile(benchmark::State& state) {
    log2_ctx_t* ctx = log2_get_ctx(nullptr);
    ctx->level = LOG_INFO;
    FILE* saved = stderr;
    FILE* f = tmpfile();
    stderr = f;
    int i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(log_info("enabled message number %d", i++));
    stderr = saved;
    fclose(f);
}
BENCHMARK(BM_LogToFile);

}  // namespace

BENCHMARK_MAIN();
