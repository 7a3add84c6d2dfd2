// Byte-value histogram of a 256 MiB file in the page cache:
//  - file_bcount on its worker pool and on its counting thread, default
//    2 MiB blocks and 64 KiB blocks, one range over the whole file;
//  - the counting kernel alone on the same bytes in memory (one core);
//  - Python's collections.Counter over the file's bytes, the peer.
// The file lives in a directory of its own that is removed at the end.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "libpal/os/os_file.h"
#include "libpal/vfile/file_bcount.h"

#include "bench_command.h"
#include "bench_file.h"

namespace {

constexpr size_t kFileSize = size_t{256} << 20;

std::string g_file;

std::vector<uint8_t> make_data() {
    std::vector<uint8_t> b(kFileSize);
    uint64_t x = 0x9e3779b97f4a7c15;
    for (auto& c : b) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // Half the bytes small values, as in text or sparse data.
        c = static_cast<uint8_t>((x >> 60) < 8 ? (x & 0x1F) : x);
    }
    return b;
}

const std::vector<uint8_t>& data() {
    static const std::vector<uint8_t> d = make_data();
    return d;
}

bool make_file() {
    const int fd = open(g_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const auto& d = data();
    bool ok = write(fd, d.data(), d.size()) == static_cast<ssize_t>(d.size());
    close(fd);
    // Read it once so that every run finds it in the page cache.
    std::vector<char> buf(1 << 20);
    const int rfd = open(g_file.c_str(), O_RDONLY | O_CLOEXEC);
    if (rfd < 0) return false;
    while (read(rfd, buf.data(), buf.size()) > 0) {
    }
    close(rfd);
    return ok;
}

void BM_Bcount(benchmark::State& state) {
    const bool pool = state.range(0) != 0;
    const auto block = static_cast<int32_t>(state.range(1));
    for (auto _ : state) {
        os_file_t* f = os_file_open(g_file.c_str(), RO);
        pl_err_t err = {};
        file_bcount_conf_t conf = {};
        conf.handle = f;
        conf.block_size = block;
        conf.use_pool = pool ? 1 : 0;
        file_bcount_t* ctx = f ? file_bcount_open(&conf, &err) : nullptr;
        if (!ctx || file_bcount_cal_thread_pool(ctx, 0, static_cast<uint32_t>(kFileSize)) != 0) {
            state.SkipWithError("count failed");
            file_bcount_close(ctx);
            os_file_close(f);
            return;
        }
        benchmark::DoNotOptimize(ctx->count[0]);
        file_bcount_close(ctx);
        os_file_close(f);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

void BM_Kernel(benchmark::State& state) {
    const auto& d = data();
    for (auto _ : state) {
        uint64_t counts[256] = {};
        file_bcount_block(counts, d.data(), d.size());
        benchmark::DoNotOptimize(counts);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

void BM_PythonCounter(benchmark::State& state) {
    const std::string cmd = "/usr/bin/python3 -c \"import collections, sys; "
                            "c = collections.Counter(open(sys.argv[1], 'rb').read()); "
                            "print(','.join('%x' % c[v] for v in range(256)))\" '" +
                            g_file + "' > /dev/null";
    timed_command(state, cmd, kFileSize);
}

BENCHMARK(BM_Bcount)
    ->Name("bcount_256MiB")
    ->ArgNames({"pool", "block"})
    ->Args({1, 0})
    ->Args({1, 65536})
    ->Args({0, 0})
    ->Args({0, 65536})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);
BENCHMARK(BM_Kernel)->Name("bcount_kernel_256MiB")->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PythonCounter)
    ->Name("python_counter_256MiB")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    return bench_main_with_file(argc, argv, "kx_bcount_bench", "data.bin", &g_file, make_file);
}
