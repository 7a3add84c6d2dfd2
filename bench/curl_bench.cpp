// A file behind an http URL read from start to end through the curl back
// end (bd_pread in pieces of 64 KiB, 1 MiB and 4 MiB, each one ranged
// request on the device's kept connection) against the curl tool, both
// from one lighttpd on loopback serving a 256 MiB file from /tmp:
//  - curl with the same ranged requests, one after the other on its kept
//    connection (a config file of one URL, range and output per piece; its
//    start-up, a run of one 1-byte range, taken off): the like of ours;
//  - `curl -o` of the whole file in one request (a figure alone).
// curl writes to /dev/null and the back end into memory, so all figures
// are transfer speed. Each ranged pair prints a ratio line after the
// table: curl's median time over ours (above 1: faster), wall and CPU
// (lighttpd serves both and counts for neither). Run on a quiet machine.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench_command.h"
#include "bench_file.h"
#include "libblock/bd_drivers.h"
#include "libblock/c_seek.h"
#include "liblog/liblog.h"
#include "libblock/peers/peer_util.h"
#include "support/peer_process.h"

namespace {

constexpr size_t kFileSize = 256u << 20;

std::string g_file;
std::string g_url;
std::unique_ptr<PeerProcess> g_lighttpd;

std::string dir_of(const std::string& f) { return f.substr(0, f.rfind('/') + 1); }

// The file (pseudo-random bytes) and lighttpd serving its directory.
bool make() {
    FILE* f = fopen(g_file.c_str(), "wb");
    if (!f) return false;
    std::vector<uint64_t> block((1u << 20) / 8);
    uint64_t x = 0x9e3779b97f4a7c15ull;
    for (size_t off = 0; off < kFileSize; off += 1u << 20) {
        for (uint64_t& w : block) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            w = x;
        }
        fwrite(block.data(), 1, 1u << 20, f);
    }
    if (fclose(f) != 0) return false;
    const int port = free_port();
    const std::string conf = dir_of(g_file) + "lighttpd.conf";
    f = fopen(conf.c_str(), "w");
    if (!f) return false;
    fprintf(f,
            "server.document-root = \"%s\"\nserver.port = %d\nserver.bind = \"127.0.0.1\"\n"
            "server.errorlog = \"%serror.log\"\nserver.max-keep-alive-requests = 100000\n",
            dir_of(g_file).c_str(), port, dir_of(g_file).c_str());
    fclose(f);
    g_lighttpd = std::make_unique<PeerProcess>(std::vector<std::string>{"/usr/sbin/lighttpd", "-D", "-f", conf});
    g_url = "http://127.0.0.1:" + std::to_string(port) + "/" + g_file.substr(g_file.rfind('/') + 1);
    bd_drivers_init(nullptr);
    return g_lighttpd->started() && wait_port(port, 10000);
}

std::string comparison(size_t piece) { return "http_read_256MiB_" + std::to_string(piece >> 10) + "KiB_ranges"; }

void BM_CurlBackEnd(benchmark::State& state) {
    const size_t piece = static_cast<size_t>(state.range(0));
    std::vector<char> buf(piece);
    for (auto _ : state) {
        const double cpu0 = bench_cpu_seconds(RUSAGE_SELF);
        const auto t0 = std::chrono::steady_clock::now();
        pl_err_t err{};
        bd_dev* dev = bd_open2s(g_url.c_str(), RO | BDEV, nullptr, &err);
        if (!dev) {
            state.SkipWithError(err.emsg);
            return;
        }
        bool ok = bd_size(dev) == kFileSize;
        for (uint64_t off = 0; ok && off < kFileSize; off += piece)
            ok = bd_pread(dev, buf.data(), static_cast<uint32_t>(piece), off) == static_cast<int>(piece);
        bd_close(dev);
        if (!ok) {
            state.SkipWithError("read failed");
            return;
        }
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(s);
        bench_ratio_ours(comparison(piece), s, bench_cpu_seconds(RUSAGE_SELF) - cpu0);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

// curl reading the file in the same ranged requests on one connection.
void BM_CurlToolRanges(benchmark::State& state) {
    const size_t piece = static_cast<size_t>(state.range(0));
    const std::string conf = dir_of(g_file) + "ranges_" + std::to_string(piece) + ".conf";
    FILE* f = fopen(conf.c_str(), "w");
    if (!f) return state.SkipWithError("no curl config");
    for (size_t off = 0; off < kFileSize; off += piece)
        fprintf(f, "url = \"%s\"\nrange = %zu-%zu\noutput = \"/dev/null\"\n", g_url.c_str(), off, off + piece - 1);
    if (fclose(f) != 0) return state.SkipWithError("no curl config");
    timed_command(state, "curl -sf -K '" + conf + "'", kFileSize, comparison(piece).c_str(),
                  "curl -K (one ranged request per piece, one connection)",
                  "curl -sf -o /dev/null -r 0-0 '" + g_url + "'");
}

void BM_CurlTool(benchmark::State& state) { timed_command(state, "curl -sf -o /dev/null '" + g_url + "'", kFileSize); }

}  // namespace

BENCHMARK(BM_CurlBackEnd)->Arg(64 << 10)->Arg(1 << 20)->Arg(4 << 20)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_CurlToolRanges)->Arg(64 << 10)->Arg(1 << 20)->Arg(4 << 20)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_CurlTool)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

int main(int argc, char** argv) {
    log2_set_level_str(nullptr, "warn");
    const int rc = bench_main_with_file(argc, argv, "curl_bench", "data.bin", &g_file, make);
    g_lighttpd.reset();
    bd_exit();
    return rc;
}
