// VMDK writing and VDI reading against qemu-img, on files in /tmp
// (page-cache speed, nothing synced), over 1 GiB of mixed data (4 KiB pieces
// of text, random bytes and zeros):
//  - raw -> streamOptimized VMDK through the vmdk2 back end (bd_read from
//    the raw file, bd_write to the image, close), at deflate levels 0 (the
//    default), 1 and 6, against `qemu-img convert -O vmdk -o
//    subformat=streamOptimized`; time and image size;
//  - sequential 1 MiB reads of a dynamic VDI (made by qemu-img) through the
//    vdi back end, written to a raw file, against `qemu-img convert -f vdi
//    -O raw`.
// The "ratio" counters are qemu-img's time over ours (above 1: faster), and
// "size ratio" our image's size over qemu-img's.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_file.h"
#include "bench_mixed.h"
#include "libblock/bd_drivers.h"
#include "libblock/c_seek.h"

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

// Copies from one device to another in 1 MiB pieces: 0 or -1.
int copy(const std::string& from, os_file_flag_t from_flags, const std::string& to, os_file_flag_t to_flags) {
    bd_dev* in = bd_open_errp(from.c_str(), from_flags, nullptr);
    bd_dev* out = bd_open_errp(to.c_str(), to_flags, nullptr);
    int rc = in && out ? 0 : -1;
    std::vector<char> buf(kChunk);
    for (int n; rc == 0 && (n = bd_read(in, buf.data(), kChunk)) > 0;)
        if (bd_write(out, buf.data(), static_cast<uint32_t>(n)) != n) rc = -1;
    if (in) bd_close(in);
    if (out && bd_close(out) != 0) rc = -1;
    return rc;
}

double timed_system(const std::string& cmd) {
    const auto t0 = std::chrono::steady_clock::now();
    return std::system(cmd.c_str()) == 0 ? seconds_since(t0) : -1;
}

void BM_qemu_img_to_vmdk(benchmark::State& state) {
    const std::string out = sibling("q.vmdk");
    for (auto _ : state) {
        remove(out.c_str());
        g_qemu_vmdk_s = timed_system("qemu-img convert -f raw -O vmdk -o subformat=streamOptimized '" + g_src + "' '" +
                                     out + "'");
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
    const std::string url = out + "?fsize=" + std::to_string(kSize) + "&pack_level=" + std::to_string(state.range(0));
    double s = 0;
    for (auto _ : state) {
        remove(out.c_str());
        const auto t0 = std::chrono::steady_clock::now();
        if (copy(g_src, RO, url, BDEV | RW | CREAT) != 0) {
            state.SkipWithError("vmdk2 write failed");
            return;
        }
        s = seconds_since(t0);
        state.SetIterationTime(s);
    }
    const double size = file_size(out);
    state.counters["MB/s"] = static_cast<double>(kSize) / s / 1e6;
    state.counters["MiB out"] = size / (1 << 20);
    if (g_qemu_vmdk_s > 0) state.counters["ratio"] = g_qemu_vmdk_s / s;
    if (g_qemu_vmdk_size > 0) state.counters["size ratio"] = size / g_qemu_vmdk_size;
    if (std::system(("qemu-img compare -q -f vmdk -F raw '" + out + "' '" + g_src + "'").c_str()) != 0)
        state.SkipWithError("the image differs from its source");
    remove(out.c_str());
}

void BM_qemu_img_vdi_to_raw(benchmark::State& state) {
    const std::string out = sibling("q.raw");
    for (auto _ : state) {
        remove(out.c_str());
        g_qemu_vdi_s = timed_system("qemu-img convert -f vdi -O raw '" + sibling("src.vdi") + "' '" + out + "'");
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
        const auto t0 = std::chrono::steady_clock::now();
        if (copy(sibling("src.vdi"), BDEV | RO, out, RW | CREAT) != 0) {
            state.SkipWithError("vdi read failed");
            return;
        }
        s = seconds_since(t0);
        state.SetIterationTime(s);
    }
    state.counters["MB/s"] = static_cast<double>(kSize) / s / 1e6;
    if (g_qemu_vdi_s > 0) state.counters["ratio"] = g_qemu_vdi_s / s;
    remove(out.c_str());
}

BENCHMARK(BM_qemu_img_to_vmdk)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_vmdk2_write)->Arg(0)->Arg(1)->Arg(6)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_qemu_img_vdi_to_raw)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_vdi_read)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    bd_drivers_init(nullptr);
    return bench_main_with_file(argc, argv, "kx_vdisk_bench", "src.raw", &g_src, make_files);
}
