// Hashing jobs of the block layer on a 256 MiB file in /tmp (page cache):
// SHA-256 and XXH3-128 of the whole range through bd_hash_open /
// bd_hash_cal (1 MiB blocks, ranges of 8 MiB) against `openssl dgst
// -sha256` (which, like the job, uses the processor's SHA extensions where
// there are any; sha256sum never does) and xxhsum -H2 on the same file, the
// tools' start-up (a run on an empty file) taken off. The file's directory
// is removed at the end. Each comparison prints a ratio line after the
// table: the tool's median time over ours (above 1: faster), wall and CPU.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "libblock/bd_drivers.h"
#include "libblock/bd_job.h"
#include "libpal/vfile/file_hash.h"

#include "bench_command.h"
#include "bench_file.h"

namespace {

constexpr uint64_t kFileSize = 256u << 20;
constexpr uint32_t kRange = 8u << 20;

std::string g_file;

std::string empty_file() { return g_file.substr(0, g_file.rfind('/') + 1) + "empty"; }

// The file, and an empty one beside it (the tools' start-up runs).
bool make_file() {
    const int empty = open(empty_file().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (empty < 0) return false;
    close(empty);
    const int fd = open(g_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::vector<char> buf(1 << 20);
    unsigned x = 7;
    bool ok = true;
    for (uint64_t done = 0; ok && done < kFileSize; done += buf.size()) {
        for (auto& c : buf) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 16);
        ok = write(fd, buf.data(), buf.size()) == static_cast<ssize_t>(buf.size());
    }
    close(fd);
    return ok;
}

void hash_job(benchmark::State& state, uint32_t algo, const char* comparison) {
    for (auto _ : state) {
        const double cpu0 = bench_cpu_seconds(RUSAGE_SELF);
        const auto t0 = std::chrono::steady_clock::now();
        bd_dev* dev = bd_open_errp(g_file.c_str(), RO, nullptr);
        bd_hash_req req = {};
        req.algo = algo;
        req.block_len = 1 << 20;
        bool ok = dev && bd_hash_open(dev, &req) == 0;
        for (uint64_t off = 0; ok && off < kFileSize; off += kRange) ok = bd_hash_cal(dev, off, kRange, nullptr, 0) == 0;
        if (!ok) state.SkipWithError("hashing failed");
        if (dev) bd_close(dev);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(s);
        bench_ratio_ours(comparison, s, bench_cpu_seconds(RUSAGE_SELF) - cpu0);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

// The tool on the file, its start-up (a run on the empty file) taken off.
void tool(benchmark::State& state, const std::string& tool, const char* comparison) {
    timed_command(state, tool + " " + g_file + " >/dev/null 2>&1", kFileSize, comparison, tool.c_str(),
                  tool + " " + empty_file() + " >/dev/null 2>&1");
}

void BM_JobSha256(benchmark::State& state) { hash_job(state, FILE_HASH_SHA256, "sha256_256MiB"); }
void BM_JobXxh3(benchmark::State& state) { hash_job(state, FILE_HASH_XXH3, "xxh3_128_256MiB"); }
void BM_OpensslSha256(benchmark::State& state) { tool(state, "openssl dgst -sha256", "sha256_256MiB"); }
void BM_Xxhsum(benchmark::State& state) { tool(state, "xxhsum -H2", "xxh3_128_256MiB"); }

#define JOB_BENCH(fn, name) \
    BENCHMARK(fn)->Name(name)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5)
JOB_BENCH(BM_JobSha256, "bd_hash_cal_sha256_256MiB");
JOB_BENCH(BM_OpensslSha256, "openssl_dgst_sha256_256MiB");
JOB_BENCH(BM_JobXxh3, "bd_hash_cal_xxh3_256MiB");
JOB_BENCH(BM_Xxhsum, "xxhsum_H2_256MiB");

}  // namespace

int main(int argc, char** argv) {
    bd_drivers_init(nullptr);
    return bench_main_with_file(argc, argv, "kx_job_bench", "dev.img", &g_file, make_file);
}
