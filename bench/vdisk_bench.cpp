// VMDK writing and VDI reading against qemu-img, on files in /tmp
// (page-cache speed, nothing synced), over 1 GiB of mixed data (4 KiB pieces
// of text, random bytes and zeros):
//  - raw -> streamOptimized VMDK through the vmdk2 back end (bd_read from
//    the raw file, bd_write to the image, close), at deflate levels 0 (the
//    default: stored), 1 and 6; level 6 against `qemu-img convert -O vmdk
//    -o subformat=streamOptimized`, which packs its grains with zlib's
//    default level, 6 (time and image size); levels 0 and 1 have no peer;
//  - the same at level 0 with a sync every 64 MiB and every 8 MiB (no peer:
//    what a sync costs);
//  - sequential 1 MiB reads of a dynamic VDI (made by qemu-img) through the
//    vdi back end, written to a raw file, against `qemu-img convert -f vdi
//    -O raw`.
// qemu-img runs with -S 0: like ours, it then writes every block it reads
// (by default it looks for zeros and punches holes for them in a raw
// output). Each comparison prints a ratio line after the table: qemu-img's
// median time over ours (above 1: faster), wall and CPU; the "size ratio"
// counter is our level-6 image's size over qemu-img's.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_command.h"
#include "bench_file.h"
#include "bench_mixed.h"
#include "libblock/bd_drivers.h"
#include "libblock/bd_ioctl.h"
#include "libblock/c_seek.h"
#include "liblog/liblog.h"

namespace {

constexpr uint64_t kSize = 1ull << 30;
constexpr uint32_t kChunk = 1u << 20;

std::string g_src;
double g_qemu_vmdk_s = 0, g_qemu_vdi_s = 0;
double g_qemu_vmdk_size = 0;

std::string sibling(const std::string& name) { return g_src.substr(0, g_src.rfind('/') + 1) + name; }

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double file_size(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<double>(st.st_size) : -1;
}

bool make_files() {
    return write_mixed(g_src, kSize) &&
           std::system(("qemu-img convert -f raw -O vdi '" + g_src + "' '" + sibling("src.vdi") + "'").c_str()) == 0;
}

// Copies from one device to another in 1 MiB pieces, syncing the output
// after every sync_every bytes (0: never): 0 or -1.
int copy(const std::string& from, os_file_flag_t from_flags, const std::string& to, os_file_flag_t to_flags,
         uint64_t sync_every = 0) {
    bd_dev* in = bd_open_errp(from.c_str(), from_flags, nullptr);
    bd_dev* out = bd_open_errp(to.c_str(), to_flags, nullptr);
    int rc = in && out ? 0 : -1;
    std::vector<char> buf(kChunk);
    uint64_t done = 0;
    for (int n; rc == 0 && (n = bd_read(in, buf.data(), kChunk)) > 0;) {
        if (bd_write(out, buf.data(), static_cast<uint32_t>(n)) != n) rc = -1;
        done += static_cast<uint64_t>(n);
        if (rc == 0 && sync_every && done % sync_every == 0 && bd_fsync(out) != 0) rc = -1;
    }
    if (in) bd_close(in);
    if (out && bd_close(out) != 0) rc = -1;
    return rc;
}

constexpr int kQemuLevel = 6;  // zlib's default, which qemu-img's VMDK writer uses
constexpr const char* kVmdkComparison = "vmdk_stream_write_1GiB_deflate6";
constexpr const char* kVdiComparison = "vdi_read_1GiB";

// Runs a qemu-img command as the peer's side of a comparison: its wall
// seconds, or -1.
double qemu_img(const std::string& args, const char* comparison) {
    const command_run r = run_command("qemu-img " + args);
    if (!r.ok) return -1;
    bench_ratio_peer(comparison, "qemu-img " + args.substr(0, args.find(" '")), r.wall, r.cpu);
    return r.wall;
}

void BM_qemu_img_to_vmdk(benchmark::State& state) {
    const std::string out = sibling("q.vmdk");
    for (auto _ : state) {
        remove(out.c_str());
        g_qemu_vmdk_s =
            qemu_img("convert -S 0 -f raw -O vmdk -o subformat=streamOptimized '" + g_src + "' '" + out + "'",
                     kVmdkComparison);
        if (g_qemu_vmdk_s < 0) {
            state.SkipWithError("qemu-img failed");
            return;
        }
        state.SetIterationTime(g_qemu_vmdk_s);
    }
    g_qemu_vmdk_size = file_size(out);
    state.counters["MB/s"] = static_cast<double>(kSize) / g_qemu_vmdk_s / 1e6;
    state.counters["MiB out"] = g_qemu_vmdk_size / (1 << 20);
    remove(out.c_str());
}

void BM_vmdk2_write(benchmark::State& state) {
    const std::string out = sibling("w.vmdk");
    const int level = static_cast<int>(state.range(0));
    const std::string url = out + "?fsize=" + std::to_string(kSize) + "&pack_level=" + std::to_string(level);
    double s = 0;
    for (auto _ : state) {
        remove(out.c_str());
        const double cpu0 = bench_cpu_seconds(RUSAGE_SELF);
        const auto t0 = std::chrono::steady_clock::now();
        if (copy(g_src, RO, url, BDEV | RW | CREAT) != 0) {
            state.SkipWithError("vmdk2 write failed");
            return;
        }
        s = seconds_since(t0);
        state.SetIterationTime(s);
        if (level == kQemuLevel) bench_ratio_ours(kVmdkComparison, s, bench_cpu_seconds(RUSAGE_SELF) - cpu0);
    }
    const double size = file_size(out);
    state.counters["MB/s"] = static_cast<double>(kSize) / s / 1e6;
    state.counters["MiB out"] = size / (1 << 20);
    if (level == kQemuLevel && g_qemu_vmdk_size > 0) state.counters["size ratio"] = size / g_qemu_vmdk_size;
    if (std::system(("qemu-img compare -q -f vmdk -F raw '" + out + "' '" + g_src + "'").c_str()) != 0)
        state.SkipWithError("the image differs from its source");
    remove(out.c_str());
}

// The same at level 0 with a sync after every range(0) MiB: what the syncs
// cost (each writes the changed table sectors and the header and flushes
// the file to the medium, the grains written since included).
void BM_vmdk2_write_synced(benchmark::State& state) {
    const std::string out = sibling("s.vmdk");
    const uint64_t every = static_cast<uint64_t>(state.range(0)) << 20;
    const std::string url = out + "?fsize=" + std::to_string(kSize);
    double s = 0;
    for (auto _ : state) {
        remove(out.c_str());
        const auto t0 = std::chrono::steady_clock::now();
        if (copy(g_src, RO, url, BDEV | RW | CREAT, every) != 0) {
            state.SkipWithError("vmdk2 write failed");
            return;
        }
        s = seconds_since(t0);
        state.SetIterationTime(s);
    }
    state.counters["MB/s"] = static_cast<double>(kSize) / s / 1e6;
    state.counters["syncs"] = static_cast<double>(kSize / every);
    if (std::system(("qemu-img compare -q -f vmdk -F raw '" + out + "' '" + g_src + "'").c_str()) != 0)
        state.SkipWithError("the image differs from its source");
    remove(out.c_str());
}

void BM_qemu_img_vdi_to_raw(benchmark::State& state) {
    const std::string out = sibling("q.raw");
    for (auto _ : state) {
        remove(out.c_str());
        g_qemu_vdi_s = qemu_img("convert -S 0 -f vdi -O raw '" + sibling("src.vdi") + "' '" + out + "'", kVdiComparison);
        if (g_qemu_vdi_s < 0) {
            state.SkipWithError("qemu-img failed");
            return;
        }
        state.SetIterationTime(g_qemu_vdi_s);
    }
    state.counters["MB/s"] = static_cast<double>(kSize) / g_qemu_vdi_s / 1e6;
    remove(out.c_str());
}

void BM_vdi_read(benchmark::State& state) {
    const std::string out = sibling("v.raw");
    double s = 0;
    for (auto _ : state) {
        remove(out.c_str());
        const double cpu0 = bench_cpu_seconds(RUSAGE_SELF);
        const auto t0 = std::chrono::steady_clock::now();
        if (copy(sibling("src.vdi"), BDEV | RO, out, RW | CREAT) != 0) {
            state.SkipWithError("vdi read failed");
            return;
        }
        s = seconds_since(t0);
        state.SetIterationTime(s);
        bench_ratio_ours(kVdiComparison, s, bench_cpu_seconds(RUSAGE_SELF) - cpu0);
    }
    state.counters["MB/s"] = static_cast<double>(kSize) / s / 1e6;
    remove(out.c_str());
}

BENCHMARK(BM_qemu_img_to_vmdk)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_vmdk2_write)->Arg(0)->Arg(1)->Arg(6)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_vmdk2_write_synced)->Arg(64)->Arg(8)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_qemu_img_vdi_to_raw)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_vdi_read)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    log2_set_level_str(nullptr, "warn");
    bd_drivers_init(nullptr);
    return bench_main_with_file(argc, argv, "kx_vdisk_bench", "src.raw", &g_src, make_files);
}
