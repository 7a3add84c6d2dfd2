// Block devices against the system's own tools on one 256 MiB file in /tmp,
// each side timed over its transfers alone (no process start, no open or
// close), as the tools time themselves:
//  - sequential 2 MiB reads of the whole file through the layer (bd_read)
//    against dd bs=2M to /dev/null (the time dd reports);
//  - sequential 2 MiB writes, 1 GiB in four passes over the file, through
//    the layer (bd_pwrite) against fio --rw=write with the psync engine
//    (fio writes from its own buffer as we do; dd would first read every
//    piece from /dev/zero);
//  - random 4 KiB reads and writes (131072 of them, 512 MiB, 4 KiB aligned)
//    through the layer (bd_pread, bd_pwrite) against fio with the psync
//    engine (the runtime fio reports).
// The file lives in a directory of its own that is removed at the end.
// Every figure is page-cache speed: nothing is synced. Each comparison
// prints a ratio line after the table: the tool's median time over ours
// (above 1: faster).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "libblock/bd_drivers.h"
#include "libblock/c_seek.h"

#include "bench_command.h"
#include "bench_file.h"

namespace {

constexpr size_t kSeq = 2u << 20;
constexpr size_t kRand = 4096;
constexpr size_t kFileSize = 256u << 20;
constexpr size_t kSeqWrite = 1u << 30;
constexpr size_t kRandOps = 131072;

std::string g_file;

bool make_file() {
    const int fd = open(g_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::vector<char> buf(kSeq, 'k');
    bool ok = true;
    for (size_t i = 0; ok && i < kFileSize / kSeq; ++i) ok = write(fd, buf.data(), kSeq) == static_cast<ssize_t>(kSeq);
    ok = fsync(fd) == 0 && ok;
    close(fd);
    return ok;
}

std::vector<uint64_t> random_offsets() {
    std::mt19937_64 rng(42);
    std::uniform_int_distribution<uint64_t> pick(0, kFileSize / kRand - 1);
    std::vector<uint64_t> v(kRandOps);
    for (auto& o : v) o = pick(rng) * kRand;
    return v;
}

// Runs body(dev, buf) once per iteration on a freshly opened device, timing
// the body alone; each run is our side of the comparison.
template <typename Body>
void through_layer(benchmark::State& state, const char* comparison, size_t piece, uint64_t bytes, Body body) {
    std::vector<char> buf(piece, 'b');
    for (auto _ : state) {
        bd_dev* dev = bd_open_errp(g_file.c_str(), RW, nullptr);
        if (!dev) return state.SkipWithError("open failed");
        const double cpu0 = bench_cpu_seconds(RUSAGE_SELF);
        const auto t0 = std::chrono::steady_clock::now();
        const bool ok = body(dev, buf.data());
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double cpu = bench_cpu_seconds(RUSAGE_SELF) - cpu0;
        bd_close(dev);
        if (!ok) return state.SkipWithError("transfer failed");
        state.SetIterationTime(s);
        bench_ratio_ours(comparison, s, cpu);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

constexpr const char* kSeqRead = "seq_read_2MiB_256MiB";
constexpr const char* kSeqWriteName = "seq_write_2MiB_1GiB";
constexpr const char* kRandRead = "rand_read_4KiB_512MiB";
constexpr const char* kRandWrite = "rand_write_4KiB_512MiB";

void BM_LayerSeqRead(benchmark::State& state) {
    through_layer(state, kSeqRead, kSeq, kFileSize, [](bd_dev* dev, char* buf) {
        for (size_t i = 0; i < kFileSize / kSeq; ++i)
            if (bd_read(dev, buf, kSeq) != static_cast<int>(kSeq)) return false;
        return true;
    });
}

void BM_LayerSeqWrite(benchmark::State& state) {
    through_layer(state, kSeqWriteName, kSeq, kSeqWrite, [](bd_dev* dev, char* buf) {
        for (size_t off = 0; off < kSeqWrite; off += kSeq)
            if (bd_pwrite(dev, buf, kSeq, off % kFileSize) != static_cast<int>(kSeq)) return false;
        return true;
    });
}

void BM_LayerRandRead(benchmark::State& state) {
    static const std::vector<uint64_t> offs = random_offsets();
    through_layer(state, kRandRead, kRand, kRandOps * kRand, [](bd_dev* dev, char* buf) {
        for (uint64_t o : offs)
            if (bd_pread(dev, buf, kRand, o) != static_cast<int>(kRand)) return false;
        return true;
    });
}

void BM_LayerRandWrite(benchmark::State& state) {
    static const std::vector<uint64_t> offs = random_offsets();
    through_layer(state, kRandWrite, kRand, kRandOps * kRand, [](bd_dev* dev, char* buf) {
        for (uint64_t o : offs)
            if (bd_pwrite(dev, buf, kRand, o) != static_cast<int>(kRand)) return false;
        return true;
    });
}

// Runs the tool once per iteration; parse() takes the seconds of its own
// transfer from what it printed (below 0: not found).
template <typename Parse>
void tool_transfer(benchmark::State& state, const char* comparison, const char* peer, const std::string& cmd,
                   uint64_t bytes, Parse parse) {
    for (auto _ : state) {
        const command_run r = run_command(cmd, true);
        const double s = r.ok ? parse(r.out) : -1;
        if (s <= 0) return state.SkipWithError(("no transfer time from: " + cmd).c_str());
        state.SetIterationTime(s);
        bench_ratio_peer(comparison, peer, s);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// dd's last line: "<n> bytes (...) copied, <seconds> s, <rate>".
double dd_seconds(const std::string& out) {
    const size_t at = out.rfind("copied, ");
    double s = -1;
    return at != std::string::npos && sscanf(out.c_str() + at, "copied, %lf s", &s) == 1 ? s : -1;
}

// fio's JSON: the "runtime" (ms) of the job's read or write figures.
double fio_seconds(const std::string& out, const char* dir) {
    const size_t sec = out.find("\"" + std::string(dir) + "\" : {");
    const size_t at = sec == std::string::npos ? sec : out.find("\"runtime\" : ", sec);
    double ms = -1;
    return at != std::string::npos && sscanf(out.c_str() + at, "\"runtime\" : %lf", &ms) == 1 && ms > 0 ? ms / 1e3 : -1;
}

std::string fio(const char* rw, const char* bs, const char* io_size) {
    return std::string("fio --name=b --filename=") + g_file + " --rw=" + rw + " --bs=" + bs +
           " --ioengine=psync --size=256M --io_size=" + io_size +
           " --randrepeat=1 --norandommap --invalidate=0 --output-format=json 2>/dev/null";
}

void BM_DdSeqRead(benchmark::State& state) {
    tool_transfer(state, kSeqRead, "dd bs=2M (its reported time)",
                  "dd if=" + g_file + " of=/dev/null bs=2M 2>&1", kFileSize, dd_seconds);
}

void BM_FioSeqWrite(benchmark::State& state) {
    tool_transfer(state, kSeqWriteName, "fio --rw=write --bs=2M psync (its runtime)", fio("write", "2M", "1G"),
                  kSeqWrite, [](const std::string& out) { return fio_seconds(out, "write"); });
}

void BM_FioRandRead(benchmark::State& state) {
    tool_transfer(state, kRandRead, "fio --rw=randread --bs=4k psync (its runtime)", fio("randread", "4k", "512M"),
                  kRandOps * kRand, [](const std::string& out) { return fio_seconds(out, "read"); });
}

void BM_FioRandWrite(benchmark::State& state) {
    tool_transfer(state, kRandWrite, "fio --rw=randwrite --bs=4k psync (its runtime)", fio("randwrite", "4k", "512M"),
                  kRandOps * kRand, [](const std::string& out) { return fio_seconds(out, "write"); });
}

#define BLOCK_BENCH(fn, name) \
    BENCHMARK(fn)->Name(name)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5)
BLOCK_BENCH(BM_LayerSeqRead, "bd_read_2MiB_seq_256MiB");
BLOCK_BENCH(BM_DdSeqRead, "dd_read_bs2M_256MiB");
BLOCK_BENCH(BM_LayerSeqWrite, "bd_pwrite_2MiB_seq_1GiB");
BLOCK_BENCH(BM_FioSeqWrite, "fio_write_psync_2M_1GiB");
BLOCK_BENCH(BM_LayerRandRead, "bd_pread_4KiB_rand_512MiB");
BLOCK_BENCH(BM_FioRandRead, "fio_randread_psync_4k_512MiB");
BLOCK_BENCH(BM_LayerRandWrite, "bd_pwrite_4KiB_rand_512MiB");
BLOCK_BENCH(BM_FioRandWrite, "fio_randwrite_psync_4k_512MiB");

}  // namespace

int main(int argc, char** argv) {
    bd_drivers_init(nullptr);
    return bench_main_with_file(argc, argv, "kx_block_bench", "dev.img", &g_file, make_file);
}
