// File hashing jobs on a 1 GiB file in the page cache (made in /tmp and
// removed at the end):
//  - one whole-file algorithm (SHA-256, MD5) against `openssl dgst -sha256`
//    (which, like our job, uses the processor's SHA extensions where there
//    are any; sha256sum never does) / md5sum on the same file, the tool's
//    start-up (a run on an empty file) taken off, and several whole-file
//    algorithms in one pass;
//  - per-block SHA-256 and SM3 on a pool of one worker per processor against
//    a pool of one worker (one reader feeds the pool: with SHA-256 on the
//    processor's SHA extensions the reader sets the pace, with SM3 the
//    workers do).
// Jobs read the file in ranges of 64 MiB with 1 MiB blocks. Each comparison
// prints a ratio line after the table: the tool's median time over ours
// (above 1: faster), wall and CPU.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "libpal/os/os_cpu_mem.h"
#include "libpal/os/os_file.h"
#include "libpal/vfile/file_hash.h"

#include "bench_command.h"

namespace {

constexpr size_t kFileSize = size_t{1} << 30;
constexpr size_t kBlock = size_t{1} << 20;
constexpr uint32_t kBlocksPerRange = 64;
constexpr uint32_t kRange = kBlock * kBlocksPerRange;

std::string g_dir;
std::string g_file;

// The 1 GiB file, and an empty one beside it (the tools' start-up runs).
bool make_file() {
    const int empty = open((g_dir + "/empty").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (empty < 0) return false;
    close(empty);
    std::vector<char> buf(kBlock);
    unsigned x = 12345;
    const int fd = open(g_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    for (size_t done = 0; done < kFileSize; done += kBlock) {
        for (auto& c : buf) {
            x = x * 1103515245u + 12345u;
            c = static_cast<char>(x >> 16);
        }
        if (write(fd, buf.data(), kBlock) != static_cast<ssize_t>(kBlock)) {
            close(fd);
            return false;
        }
    }
    close(fd);
    return true;
}

void hash_file(benchmark::State& state, uint32_t algo, uint8_t pool_mode, uint32_t workers, size_t cache = 0,
               const char* comparison = nullptr) {
    for (auto _ : state) {
        thread_pool_t* pool = nullptr;
        if (workers) {
            thread_pool_conf_t conf = {workers, "bench_pool", nullptr};
            pool = thread_pool_init(&conf);
        }
        const double cpu0 = bench_cpu_seconds(RUSAGE_SELF);
        const auto t0 = std::chrono::steady_clock::now();
        os_file_t* f = os_file_open(g_file.c_str(), RO);
        pl_err_t err = {};
        file_hash_param_t p = {};
        p.algo = algo;
        p.handle = f;
        p.size = kFileSize;
        p.block_size = kBlock;
        p.block_count = kBlocksPerRange;
        p.pool_mode = pool_mode;
        p.pool = pool;
        p.cache_size = cache;
        file_hash_t* job = f ? file_hash_open(&p, &err) : nullptr;
        if (!job) {
            state.SkipWithError("open failed");
            os_file_close(f);
            thread_ctx_exit(pool);
            return;
        }
        for (size_t off = 0; off < kFileSize; off += kRange) {
            if (file_hash_cal(job, off, kRange) != 0) {
                state.SkipWithError(pl_err_msg(&err));
                break;
            }
        }
        uint8_t digest[64];
        benchmark::DoNotOptimize(file_hash_get_result(job, algo, digest, sizeof digest));
        file_hash_close(job);
        os_file_close(f);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(s);
        if (comparison) bench_ratio_ours(comparison, s, bench_cpu_seconds(RUSAGE_SELF) - cpu0);
        thread_ctx_exit(pool);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

void BM_Sha256(benchmark::State& s) { hash_file(s, FILE_HASH_SHA256, 0, 0, 0, "sha256_1GiB"); }
void BM_OpensslSha256(benchmark::State& s) {
    timed_command(s, "openssl dgst -sha256 " + g_file + " > /dev/null", kFileSize, "sha256_1GiB", "openssl dgst -sha256",
                  "openssl dgst -sha256 " + g_dir + "/empty > /dev/null");
}
void BM_Md5(benchmark::State& s) { hash_file(s, FILE_HASH_MD5, 0, 0, 0, "md5_1GiB"); }
void BM_Md5sum(benchmark::State& s) {
    timed_command(s, "md5sum " + g_file + " > /dev/null", kFileSize, "md5_1GiB", "md5sum",
                  "md5sum " + g_dir + "/empty > /dev/null");
}
void BM_Several(benchmark::State& s) {
    hash_file(s, FILE_HASH_CRC32C | FILE_HASH_MD5 | FILE_HASH_SHA1 | FILE_HASH_SHA256 | FILE_HASH_XXH3, 0, 0);
}
void BM_Xxh3(benchmark::State& s) { hash_file(s, FILE_HASH_XXH3, 0, 0); }
void BM_PSha256AllCores(benchmark::State& s) { hash_file(s, FILE_HASH_PSHA256, 1, 0); }
void BM_PSha256OneCore(benchmark::State& s) { hash_file(s, FILE_HASH_PSHA256, 1, 1); }
// Read-ahead no larger than a block: blocks are read straight into place.
void BM_PSha256AllCoresDirect(benchmark::State& s) { hash_file(s, FILE_HASH_PSHA256, 1, 0, kBlock); }
void BM_PXxh3AllCores(benchmark::State& s) { hash_file(s, FILE_HASH_PXXH3, 1, 0); }
// SM3 has no processor support: here the workers, not the reader, set the pace.
void BM_PSm3AllCores(benchmark::State& s) { hash_file(s, FILE_HASH_PSM3, 1, 0); }
void BM_PSm3OneCore(benchmark::State& s) { hash_file(s, FILE_HASH_PSM3, 1, 1); }

// Every figure is wall time over the whole file, three runs.
#define HASH_BENCH(fn, name) \
    BENCHMARK(fn)->Name(name)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3)

HASH_BENCH(BM_Sha256, "job_sha256_1GiB");
HASH_BENCH(BM_OpensslSha256, "openssl_dgst_sha256_1GiB");
HASH_BENCH(BM_Md5, "job_md5_1GiB");
HASH_BENCH(BM_Md5sum, "md5sum_1GiB");
HASH_BENCH(BM_Xxh3, "job_xxh3_1GiB");
HASH_BENCH(BM_Several, "job_crc32c_md5_sha1_sha256_xxh3_1GiB");
HASH_BENCH(BM_PSha256AllCores, "job_psha256_all_cores_1GiB");
HASH_BENCH(BM_PSha256AllCoresDirect, "job_psha256_all_cores_direct_read_1GiB");
HASH_BENCH(BM_PXxh3AllCores, "job_pxxh3_all_cores_1GiB");
HASH_BENCH(BM_PSha256OneCore, "job_psha256_one_core_1GiB");
HASH_BENCH(BM_PSm3AllCores, "job_psm3_all_cores_1GiB");
HASH_BENCH(BM_PSm3OneCore, "job_psm3_one_core_1GiB");

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    char tmpl[] = "/tmp/kx_file_hash_bench.XXXXXX";
    if (!mkdtemp(tmpl)) {
        perror("mkdtemp");
        return 1;
    }
    g_dir = tmpl;
    g_file = g_dir + "/data.img";
    printf("processors: %u\n", os_cpu_count());
    int rc = 0;
    if (make_file()) {
        benchmark::RunSpecifiedBenchmarks();
        bench_ratio_print();
    } else {
        perror("making the 1 GiB file");
        rc = 1;
    }
    benchmark::Shutdown();
    unlink(g_file.c_str());
    unlink((g_dir + "/empty").c_str());
    rmdir(g_dir.c_str());
    return rc;
}
