// Cost of a log call that the level filters out, and of one that is written.
#define LOG_TAG "bench"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "liblog/liblog.h"
#include "liblog/logsum.h"

namespace {

void BM_LogFiltered(benchmark::State& state) {
    log2_ctx_t* ctx = log2_get_ctx(nullptr);
    ctx->level = LOG_INFO;
    int i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(log_verb("filtered %d", i++));
}
BENCHMARK(BM_LogFiltered)->Threads(1)->Threads(2);

// Standard error, and so the console output, pointed at a temporary file
// while it lives.
struct console_to_file {
    FILE* saved = stderr;
    FILE* f = tmpfile();
    console_to_file() {
        log2_get_ctx(nullptr)->level = LOG_INFO;
        stderr = f;
    }
    ~console_to_file() {
        stderr = saved;
        fclose(f);
    }
};

// A client's user name: a plain one (the usual case) or one whose control
// bytes are escaped.
const char* client_user(const benchmark::State& state) {
    return state.range(0) ? "bob\n\x1b]0;title\x07\x1b[2J" : "bob the builder";
}

// An enabled call with the default prefix, written to a file through the
// console output.
void BM_LogToFile(benchmark::State& state) {
    const console_to_file console;
    int i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(log_info("enabled message number %d", i++));
}
BENCHMARK(BM_LogToFile);

// The same with a client's text in the message.
void BM_LogClientText(benchmark::State& state) {
    const console_to_file console;
    const char* user = client_user(state);
    for (auto _ : state)
        benchmark::DoNotOptimize(log_info("ip=[%s] user=[%s] err: wrong pwd\n", "192.0.2.1", user));
}
BENCHMARK(BM_LogClientText)->Arg(0)->Arg(1);

// The logger's own work on such a line (prefix, formatting, escaping,
// binary record, ring) without an output that writes: what escaping adds.
void BM_LogLineOnly(benchmark::State& state) {
    log2_ctx_t* ctx = log2_get_ctx(nullptr);
    ctx->level = LOG_INFO;
    ctx->console_on = 0;
    const char* user = client_user(state);
    for (auto _ : state)
        benchmark::DoNotOptimize(log_info("ip=[%s] user=[%s] err: wrong pwd\n", "192.0.2.1", user));
    ctx->console_on = 1;
}
BENCHMARK(BM_LogLineOnly)->Arg(0)->Arg(1);

// Lines into a log file of a private logger whose cap is 64 KiB: every few
// hundred lines the file keeps its newest half and is opened again, as the
// daemon's own, so the opens of the log file take their share.
void BM_LogToLogFile(benchmark::State& state) {
    char dir[] = "/tmp/kx_logbench_XXXXXX";
    if (!mkdtemp(dir)) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    const std::string path = std::string(dir) + "/bench.log";
    log2_ctx_t* ctx = log2_ctx_new();
    ctx->console_on = 0;
    ctx->level = LOG_INFO;
    log2_ioctl(ctx, LOG2_IOCTL_FILE, path.c_str());
    log2_ioctl(ctx, LOG2_IOCTL_FILE_ON, 1);
    log2_ioctl(ctx, LOG2_IOCTL_FILE_SIZE, 65536);
    int i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(log2_printf(ctx, LOG_INFO, "bench", __FILE__, __LINE__, __func__,
                                             "a line of the log file, number %d\n", i++));
    log2_exit(ctx);
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LogToLogFile);

// A refusal of a flood through the summer of its key (logsum.h): counted
// after the first, as a flood's lines are; what each refusal adds.
void BM_LogSumTake(benchmark::State& state) {
    log_sum_t* sum = log_sum_new([](void*, const log_sum_line_t*) {}, nullptr);
    for (auto _ : state) benchmark::DoNotOptimize(log_sum_take(sum, "user=[bob]", "192.0.2.7"));
    log_sum_free(sum);
}
BENCHMARK(BM_LogSumTake);

}  // namespace

BENCHMARK_MAIN();
