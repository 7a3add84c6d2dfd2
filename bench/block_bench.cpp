// Block devices against the system's own tools on one 256 MiB file in /tmp:
//  - sequential 2 MiB reads and writes through the layer (bd_read, bd_write)
//    against dd bs=2M;
//  - random 4 KiB reads and writes (16384 of them, 4 KiB aligned) through the
//    layer (bd_pread, bd_pwrite) against fio with the psync engine.
// The file lives in a directory of its own that is removed at the end.
// Every figure is page-cache speed: nothing is synced.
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
constexpr size_t kRandOps = 16384;

std::string g_file;

bool make_file() {
    const int fd = open(g_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::vector<char> buf(kSeq, 'k');
    bool ok = true;
    for (size_t i = 0; ok && i < kFileSize / kSeq; ++i) ok = write(fd, buf.data(), kSeq) == static_cast<ssize_t>(kSeq);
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

// Runs body(dev, buf) once per iteration on a freshly opened device.
template <typename Body>
void through_layer(benchmark::State& state, size_t piece, uint64_t bytes, Body body) {
    std::vector<char> buf(piece, 'b');
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        bd_dev* dev = bd_open_errp(g_file.c_str(), RW, nullptr);
        if (!dev) {
            state.SkipWithError("open failed");
            return;
        }
        if (!body(dev, buf.data())) state.SkipWithError("transfer failed");
        bd_close(dev);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_LayerSeqRead(benchmark::State& state) {
    through_layer(state, kSeq, kFileSize, [](bd_dev* dev, char* buf) {
        for (size_t i = 0; i < kFileSize / kSeq; ++i)
            if (bd_read(dev, buf, kSeq) != static_cast<int>(kSeq)) return false;
        return true;
    });
}

void BM_LayerSeqWrite(benchmark::State& state) {
    through_layer(state, kSeq, kFileSize, [](bd_dev* dev, char* buf) {
        for (size_t i = 0; i < kFileSize / kSeq; ++i)
            if (bd_write(dev, buf, kSeq) != static_cast<int>(kSeq)) return false;
        return true;
    });
}

void BM_LayerRandRead(benchmark::State& state) {
    static const std::vector<uint64_t> offs = random_offsets();
    through_layer(state, kRand, kRandOps * kRand, [](bd_dev* dev, char* buf) {
        for (uint64_t o : offs)
            if (bd_pread(dev, buf, kRand, o) != static_cast<int>(kRand)) return false;
        return true;
    });
}

void BM_LayerRandWrite(benchmark::State& state) {
    static const std::vector<uint64_t> offs = random_offsets();
    through_layer(state, kRand, kRandOps * kRand, [](bd_dev* dev, char* buf) {
        for (uint64_t o : offs)
            if (bd_pwrite(dev, buf, kRand, o) != static_cast<int>(kRand)) return false;
        return true;
    });
}

void BM_DdSeqRead(benchmark::State& state) {
    timed_command(state, "dd if=" + g_file + " of=/dev/null bs=2M status=none", kFileSize);
}

void BM_DdSeqWrite(benchmark::State& state) {
    timed_command(state, "dd if=/dev/zero of=" + g_file + " bs=2M count=128 conv=notrunc status=none", kFileSize);
}

std::string fio(const char* rw) {
    return std::string("fio --name=b --filename=") + g_file + " --rw=" + rw +
           " --bs=4k --ioengine=psync --size=256M --io_size=64M --randrepeat=1 --norandommap --invalidate=0"
           " --output=/dev/null";
}

void BM_FioRandRead(benchmark::State& state) { timed_command(state, fio("randread"), kRandOps * kRand); }

void BM_FioRandWrite(benchmark::State& state) { timed_command(state, fio("randwrite"), kRandOps * kRand); }

#define BLOCK_BENCH(fn, name) \
    BENCHMARK(fn)->Name(name)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5)
BLOCK_BENCH(BM_LayerSeqRead, "bd_read_2MiB_seq_256MiB");
BLOCK_BENCH(BM_DdSeqRead, "dd_read_bs2M_256MiB");
BLOCK_BENCH(BM_LayerSeqWrite, "bd_write_2MiB_seq_256MiB");
BLOCK_BENCH(BM_DdSeqWrite, "dd_write_bs2M_256MiB");
BLOCK_BENCH(BM_LayerRandRead, "bd_pread_4KiB_rand_64MiB");
BLOCK_BENCH(BM_FioRandRead, "fio_randread_psync_4k_64MiB");
BLOCK_BENCH(BM_LayerRandWrite, "bd_pwrite_4KiB_rand_64MiB");
BLOCK_BENCH(BM_FioRandWrite, "fio_randwrite_psync_4k_64MiB");

}  // namespace

int main(int argc, char** argv) {
    bd_drivers_init(nullptr);
    return bench_main_with_file(argc, argv, "kx_block_bench", "dev.img", &g_file, make_file);
}
