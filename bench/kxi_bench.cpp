// Write caches against qcow2 overlays, on files in /tmp (page-cache speed,
// nothing synced): 2000 random 4 KiB writes at the offsets `qemu-img bench`
// writes (0, then on by 7919 × 4 KiB modulo the size) of a 1 GiB raw image
// of random bytes, once into blocks not yet written (first touch: a kxi
// cache copies the 1 MiB block from the image, a qcow2 overlay its cluster)
// and once more at the same offsets (rewrite),
//  - through a "wcache" URL over the image (bd_pwrite), and
//  - by qemu-img bench -w on an overlay made by `qemu-img create -f qcow2 -b
//    raw.img -F raw -o cluster_size=...`, with its writeback cache (no
//    flush per write, like ours), one process, one write in flight; the
//    time it reports covers its writes alone. With clusters of 1 MiB, as
//    long as the cache's blocks, a first touch copies as much on both
//    sides: the like of ours; with qcow2's default 64 KiB clusters it
//    copies a sixteenth of that (a figure of the tool as it is mostly used).
// Each comparison prints a ratio line after the table: qemu-img's median
// time over ours (above 1: faster).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench_file.h"
#include "bench_qemu.h"
#include "libblock/bd_drivers.h"
#include "libblock/c_seek.h"
#include "liblog/liblog.h"

namespace {

constexpr uint64_t kImageSize = 1ull << 30;
constexpr size_t kWrites = 2000;
constexpr uint64_t kStep = 7919 * 4096;

std::string g_raw;
double g_qemu[2] = {-1, -1};  // first touch, rewrite: seconds per write (last run, 1 MiB clusters)

std::string sibling(const char* name) { return g_raw.substr(0, g_raw.rfind('/') + 1) + name; }

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

bool make_raw() {
    FILE* f = fopen(g_raw.c_str(), "wb");
    if (!f) return false;
    std::mt19937_64 rng(48);
    std::vector<uint64_t> piece(1 << 17);
    bool ok = true;
    for (uint64_t done = 0; ok && done < kImageSize; done += piece.size() * 8) {
        for (auto& w : piece) w = rng();
        ok = fwrite(piece.data(), 8, piece.size(), f) == piece.size();
    }
    return fclose(f) == 0 && ok;
}

std::vector<uint64_t> offsets() { return qemu_bench_offsets(kWrites, kStep, kImageSize); }

// The overlays' cluster lengths: the cache's block length first.
constexpr uint32_t kClusters[] = {1u << 20, 64u << 10};

std::string comparison(bool rewrite, uint32_t cluster) {
    return std::string(rewrite ? "kxi_write_4KiB_x2000_rewrite" : "kxi_write_4KiB_x2000_first_touch") + "_vs_" +
           std::to_string(cluster >> 10) + "KiB_clusters";
}

// qemu-img bench on a fresh overlay, then on the same overlay again, for
// each cluster length.
void qemu_figures() {
    const std::string overlay = sibling("ov.qcow2");
    const std::string cmd = qemu_bench_command(overlay, "qcow2", kWrites, 4096, kStep, "-w --pattern=0x5a");
    for (uint32_t cluster : kClusters) {
        const std::string make = "qemu-img create -q -f qcow2 -b '" + g_raw + "' -F raw -o cluster_size=" +
                                 std::to_string(cluster) + " '" + overlay + "'";
        const std::string peer =
            "qemu-img bench -w -d 1, qcow2 overlay of " + std::to_string(cluster >> 10) + " KiB clusters";
        for (int run = 0; run < 3; ++run) {
            remove(overlay.c_str());
            if (!run_command(make).ok) return;
            const double first = qemu_bench_seconds(cmd), again = qemu_bench_seconds(cmd);
            if (first <= 0 || again <= 0) return;
            bench_ratio_peer(comparison(false, cluster), peer, first);
            bench_ratio_peer(comparison(true, cluster), peer, again);
            if (cluster != kClusters[0]) continue;
            g_qemu[0] = first / kWrites;
            g_qemu[1] = again / kWrites;
        }
    }
    remove(overlay.c_str());
}

void BM_kxi_random_4k_writes(benchmark::State& state) {
    const bool rewrite = state.range(0) != 0;
    const std::string cache = sibling("w.cache");
    const std::string url = g_raw + "?wcache=" + cache;
    const std::vector<uint64_t> offs = offsets();
    std::vector<char> buf(4096, 0x5a);
    double per_write = 0;
    for (auto _ : state) {
        remove(cache.c_str());
        bd_dev* dev = bd_open_errp(url.c_str(), BDEV | RW, nullptr);
        if (!dev) {
            state.SkipWithError("open failed");
            return;
        }
        auto pass = [&] {
            for (uint64_t o : offs)
                if (bd_pwrite(dev, buf.data(), 4096, o) != 4096) state.SkipWithError("write failed");
        };
        const auto t0 = std::chrono::steady_clock::now();
        pass();
        double s = seconds_since(t0);
        if (rewrite) {
            const auto t1 = std::chrono::steady_clock::now();
            pass();
            s = seconds_since(t1);
        }
        bd_close(dev);
        per_write = s / static_cast<double>(offs.size());
        state.SetIterationTime(s);
        for (uint32_t cluster : kClusters) bench_ratio_ours(comparison(rewrite, cluster), s);
    }
    state.counters["us/write"] = per_write * 1e6;
    const double q = g_qemu[rewrite ? 1 : 0];
    if (q > 0) {
        state.counters["qemu-img us/write"] = q * 1e6;
    }
    remove(cache.c_str());
    remove(sibling("w.kxi").c_str());
}

BENCHMARK(BM_kxi_random_4k_writes)->ArgName("rewrite")->Arg(0)->Arg(1)->Iterations(3)->UseManualTime()->Unit(
    benchmark::kMillisecond);

bool make_files() {
    if (!make_raw()) return false;
    qemu_figures();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    log2_set_level_str(nullptr, "warn");
    bd_drivers_init(nullptr);
    return bench_main_with_file(argc, argv, "kx_kxi_bench", "raw.img", &g_raw, make_files);
}
