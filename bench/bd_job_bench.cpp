// Hashing jobs of the block layer on a 256 MiB file in /tmp (page cache):
// SHA-256 and XXH3-128 of the whole range through bd_hash_open /
// bd_hash_cal (1 MiB blocks, ranges of 8 MiB) against sha256sum and
// xxhsum -H2 on the same file. The file's directory is removed at the end.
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

bool make_file() {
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

void hash_job(benchmark::State& state, uint32_t algo) {
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        bd_dev* dev = bd_open_errp(g_file.c_str(), RO, nullptr);
        bd_hash_req req = {};
        req.algo = algo;
        req.block_len = 1 << 20;
        bool ok = dev && bd_hash_open(dev, &req) == 0;
        for (uint64_t off = 0; ok && off < kFileSize; off += kRange) ok = bd_hash_cal(dev, off, kRange, nullptr, 0) == 0;
        if (!ok) state.SkipWithError("hashing failed");
        if (dev) bd_close(dev);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

void BM_JobSha256(benchmark::State& state) { hash_job(state, FILE_HASH_SHA256); }
void BM_JobXxh3(benchmark::State& state) { hash_job(state, FILE_HASH_XXH3); }
void BM_Sha256sum(benchmark::State& state) { timed_command(state, "sha256sum " + g_file + " >/dev/null", kFileSize); }
void BM_Xxhsum(benchmark::State& state) { timed_command(state, "xxhsum -H2 " + g_file + " >/dev/null", kFileSize); }

#define JOB_BENCH(fn, name) \
    BENCHMARK(fn)->Name(name)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5)
JOB_BENCH(BM_JobSha256, "bd_hash_cal_sha256_256MiB");
JOB_BENCH(BM_Sha256sum, "sha256sum_256MiB");
JOB_BENCH(BM_JobXxh3, "bd_hash_cal_xxh3_256MiB");
JOB_BENCH(BM_Xxhsum, "xxhsum_H2_256MiB");

}  // namespace

int main(int argc, char** argv) {
    bd_drivers_init(nullptr);
    return bench_main_with_file(argc, argv, "kx_job_bench", "dev.img", &g_file, make_file);
}
