// The nbd back end against nbdcopy: 1 GiB read sequentially from one nbdkit
// `file` export on 127.0.0.1 (a file of its own in /tmp, page-cache speed).
//  - through the block layer (bd_pread in 256 KiB and 2 MiB pieces, one
//    request in flight as the back end reads);
//  - nbdcopy -C 1 to null: with its default 64 requests in flight (a figure
//    alone), and with -R 1 (one request in flight, the figure the back end
//    is measured by) in requests of the same two sizes, --no-extents (the
//    back end asks for no block status either).
// Each one-in-flight pair prints a ratio line after the table: nbdcopy's
// median time over ours (above 1: faster), wall and CPU (ours: this
// process; nbdcopy's: its process; nbdkit serves both and counts for
// neither). Each side is timed over its transfer alone: ours from the open
// device's first read to its last, nbdcopy's with the fastest of five runs
// copying a 4 KiB export (its start, connection, handshake and end) taken
// off.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "libblock/bd_drivers.h"
#include "libblock/c_seek.h"
#include "liblog/liblog.h"
#include "libnbd/nbd_test_util.h"

#include "bench_command.h"
#include "bench_file.h"

namespace {

constexpr uint64_t kSize = 1ull << 30;

std::unique_ptr<nbd_test::Nbdkit> g_kit, g_tiny;
std::string g_file;

// The export's file, then its server and the server of a 4 KiB export.
bool make_export() {
    const int fd = open(g_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::vector<char> buf(4u << 20, 'k');
    bool ok = true;
    for (uint64_t i = 0; ok && i < kSize / buf.size(); ++i)
        ok = write(fd, buf.data(), buf.size()) == static_cast<ssize_t>(buf.size());
    close(fd);
    if (!ok) return false;
    g_kit = std::make_unique<nbd_test::Nbdkit>(std::vector<std::string>{"file", "file=" + g_file});
    g_tiny = std::make_unique<nbd_test::Nbdkit>(std::vector<std::string>{"memory", "4096"});
    return g_kit->ready() && g_tiny->ready();
}

std::string comparison(int64_t piece) {
    return "nbd_read_1GiB_" + std::to_string(piece >> 10) + "KiB_one_in_flight";
}

void BM_NbdBackendSeqRead(benchmark::State& state) {
    const uint32_t piece = static_cast<uint32_t>(state.range(0));
    std::vector<char> buf(piece);
    for (auto _ : state) {
        bd_dev* dev = bd_open_errp(g_kit->url().c_str(), RO, nullptr);
        if (!dev) {
            state.SkipWithError("open failed");
            return;
        }
        const double cpu0 = bench_cpu_seconds(RUSAGE_SELF);
        const auto t0 = std::chrono::steady_clock::now();
        for (uint64_t off = 0; off < kSize; off += piece) {
            if (bd_pread(dev, buf.data(), piece, off) != static_cast<int>(piece)) {
                state.SkipWithError("read failed");
                break;
            }
        }
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double cpu = bench_cpu_seconds(RUSAGE_SELF) - cpu0;
        bd_close(dev);
        state.SetIterationTime(s);
        bench_ratio_ours(comparison(piece), s, cpu);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_NbdBackendSeqRead)->Arg(256 << 10)->Arg(2 << 20)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_NbdcopyDefault(benchmark::State& state) {
    timed_command(state, "nbdcopy -C 1 " + g_kit->url() + " null:", kSize);
}
BENCHMARK(BM_NbdcopyDefault)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_NbdcopyOneInFlight(benchmark::State& state) {
    const std::string args = "-C 1 -R 1 --no-extents --request-size=" + std::to_string(state.range(0));
    timed_command(state, "nbdcopy " + args + " " + g_kit->url() + " null:", kSize, comparison(state.range(0)).c_str(),
                  ("nbdcopy " + args).c_str(), "nbdcopy " + args + " " + g_tiny->url() + " null:");
}
BENCHMARK(BM_NbdcopyOneInFlight)->Arg(256 << 10)->Arg(2 << 20)->UseManualTime()->Iterations(3)->Unit(
    benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    log2_set_level_str(nullptr, "warn");
    bd_drivers_init(nullptr);
    const int rc = bench_main_with_file(argc, argv, "kx_nbd_bench", "export.img", &g_file, make_export);
    g_kit.reset();
    g_tiny.reset();
    return rc;
}
