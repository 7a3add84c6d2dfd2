// Write caches against qcow2 overlays, on files in /tmp (page-cache speed,
// nothing synced): 2000 seeded random 4 KiB writes at 4 KiB-aligned offsets
// of a 1 GiB raw image of random bytes, once into blocks not yet written
// (first touch: a kxi cache copies the 1 MiB block from the image, a qcow2
// overlay its 64 KiB cluster) and once more at the same offsets (rewrite),
//  - through a "wcache" URL over the image (bd_pwrite), and
//  - by qemu-io on an overlay made by `qemu-img create -f qcow2 -b raw.img
//    -F raw`, with its writeback cache (no flush per write, like ours), one
//    process for all writes (its start-up, timed as a run of one write, is
//    taken off).
// The "ratio" counters are qemu-io's time over ours (above 1: faster).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench_file.h"
#include "libblock/bd_drivers.h"
#include "libblock/c_seek.h"

namespace {

constexpr uint64_t kImageSize = 1ull << 30;
constexpr size_t kWrites = 2000;

std::string g_raw;
double g_qemu[2] = {-1, -1};  // first touch, rewrite: seconds per write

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

std::vector<uint64_t> offsets() {
    std::mt19937_64 rng(4096);
    std::vector<uint64_t> v(kWrites);
    for (auto& o : v) o = rng() % (kImageSize / 4096) * 4096;
    return v;
}

double qemu_run(const std::string& overlay, const std::vector<uint64_t>& offs) {
    std::string cmd = "qemu-io -f qcow2 -t writeback";
    for (uint64_t o : offs) cmd += " -c 'write -q -P 0x5a " + std::to_string(o) + " 4k'";
    cmd += " '" + overlay + "' > /dev/null";
    const auto t0 = std::chrono::steady_clock::now();
    return std::system(cmd.c_str()) == 0 ? seconds_since(t0) : -1;
}

// qemu-io's time per write on a fresh overlay, then on the same overlay
// again, start-up taken off.
void qemu_figures() {
    const std::string overlay = sibling("ov.qcow2"), one = sibling("one.qcow2");
    const std::string make = "qemu-img create -q -f qcow2 -b '" + g_raw + "' -F raw ";
    const std::vector<uint64_t> offs = offsets();
    if (std::system((make + "'" + overlay + "'").c_str()) != 0 || std::system((make + "'" + one + "'").c_str()) != 0)
        return;
    const double start = qemu_run(one, {offs.front()});
    const double first = qemu_run(overlay, offs), again = qemu_run(overlay, offs);
    if (start < 0 || first < 0 || again < 0) return;
    g_qemu[0] = (first - start) / static_cast<double>(offs.size() - 1);
    g_qemu[1] = (again - start) / static_cast<double>(offs.size() - 1);
    remove(overlay.c_str());
    remove(one.c_str());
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
    }
    state.counters["us/write"] = per_write * 1e6;
    const double q = g_qemu[rewrite ? 1 : 0];
    if (q > 0) {
        state.counters["qemu-io us/write"] = q * 1e6;
        state.counters["ratio"] = q / per_write;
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
    bd_drivers_init(nullptr);
    return bench_main_with_file(argc, argv, "kx_kxi_bench", "raw.img", &g_raw, make_files);
}
