// kxz images against the reference tools, on files in /tmp (page-cache
// speed, nothing synced):
//  - writing: 1 GiB of mixed data (4 KiB pieces of text, random bytes and
//    zeros) read from a file and written as a new image of 1 MiB blocks
//    through the kxz back end (bd_read, bd_write, the finish), against
//    `lz4 --fast=17` packing the same file into a file;
//  - random 4 KiB reads at 1000 seeded 4 KiB-aligned offsets of an indexed
//    image of 256 MiB of the same data (blocks of 64 KiB and of 1 MiB,
//    index trailer), through bd_pread, against qemu-io reading the same
//    offsets from a compressed qcow2 made by `qemu-img convert -c` (its
//    start-up taken off: one run of one read is timed and subtracted).
// The "ratio" counters are the reference's time over ours (above 1: faster).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench_command.h"
#include "bench_file.h"
#include "bench_mixed.h"
#include "libblock/bd_drivers.h"
#include "libblock/bd_ioctl.h"
#include "libblock/bd_job.h"
#include "libblock/c_seek.h"

namespace {

constexpr uint64_t kWriteSize = 1ull << 30;
constexpr uint64_t kReadSize = 256ull << 20;
constexpr size_t kReads = 1000;

std::string g_src;  // 1 GiB
double g_lz4_seconds = 0;

std::string sibling(const char* name) { return g_src.substr(0, g_src.rfind('/') + 1) + name; }

bool make_files() { return write_mixed(g_src, kWriteSize) && write_mixed(sibling("src256.raw"), kReadSize); }

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Copies a raw file into a new image of block length b: 0, or -1.
int write_image(const std::string& src, const std::string& image, uint32_t b) {
    remove(image.c_str());
    bd_dev* in = bd_open_errp(src.c_str(), RO, nullptr);
    bd_dev* out = bd_open_errp(image.c_str(), BDEV | RW | CREAT, nullptr);
    int rc = in && out ? 0 : -1;
    bd_zparam z = {0, 1, 512, b};
    if (rc == 0) rc = bd_ioctl(out, BD_IOCTL_SET_ZPARAM, &z, sizeof z);
    std::vector<char> buf(b);
    for (int n; rc == 0 && (n = bd_read(in, buf.data(), b)) > 0;)
        if (bd_write(out, buf.data(), static_cast<uint32_t>(n)) != n) rc = -1;
    if (rc == 0) rc = bd_ioctl(out, BD_IOCTL_FINISH, nullptr, 0);
    if (in) bd_close(in);
    if (out && bd_close(out) != 0) rc = -1;
    return rc;
}

void BM_lz4_fast17_file(benchmark::State& state) {
    const std::string cmd = "lz4 -q -f --fast=17 '" + g_src + "' '" + sibling("src.lz4") + "'";
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        if (std::system(cmd.c_str()) != 0) {
            state.SkipWithError("lz4 failed");
            return;
        }
        g_lz4_seconds = seconds_since(t0);
        state.SetIterationTime(g_lz4_seconds);
    }
    state.counters["MB/s"] = static_cast<double>(kWriteSize) / g_lz4_seconds / 1e6;
}

void BM_kxz_write(benchmark::State& state) {
    const std::string image = sibling("w.kxz");
    double s = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        if (write_image(g_src, image, 1u << 20) != 0) {
            state.SkipWithError("kxz write failed");
            return;
        }
        s = seconds_since(t0);
        state.SetIterationTime(s);
    }
    state.counters["MB/s"] = static_cast<double>(kWriteSize) / s / 1e6;
    if (g_lz4_seconds > 0) state.counters["ratio"] = g_lz4_seconds / s;
    remove(image.c_str());
}

std::vector<uint64_t> read_offsets() {
    std::mt19937_64 rng(4096);
    std::vector<uint64_t> v(kReads);
    for (auto& o : v) o = rng() % (kReadSize / 4096) * 4096;
    return v;
}

double qemu_run(const std::string& qcow2, const std::vector<uint64_t>& offs) {
    std::string cmd = "qemu-io -f qcow2 -r";
    for (uint64_t o : offs) cmd += " -c 'read -q " + std::to_string(o) + " 4k'";
    cmd += " '" + qcow2 + "' > /dev/null";
    const auto t0 = std::chrono::steady_clock::now();
    return std::system(cmd.c_str()) == 0 ? seconds_since(t0) : -1;
}

// qemu-io's time per read from the same offsets, start-up taken off.
double qemu_latency() {
    static const double latency = [] {
        const std::string qcow2 = sibling("src256.qcow2");
        const std::string cmd = "qemu-img convert -c -f raw -O qcow2 '" + sibling("src256.raw") + "' '" + qcow2 + "'";
        if (std::system(cmd.c_str()) != 0) return -1.0;
        const std::vector<uint64_t> offs = read_offsets();
        qemu_run(qcow2, offs);  // warm the page cache
        const double all = qemu_run(qcow2, offs), one = qemu_run(qcow2, {offs.front()});
        return all < 0 || one < 0 ? -1.0 : (all - one) / static_cast<double>(offs.size() - 1);
    }();
    return latency;
}

void BM_kxz_random_4k(benchmark::State& state) {
    const uint32_t b = static_cast<uint32_t>(state.range(0));
    const std::string image = sibling(("r" + std::to_string(b) + ".kxz").c_str());
    if (write_image(sibling("src256.raw"), image, b) != 0) {
        state.SkipWithError("kxz image failed");
        return;
    }
    const std::vector<uint64_t> offs = read_offsets();
    std::vector<char> buf(4096);
    double per_read = 0;
    for (auto _ : state) {
        bd_dev* dev = bd_open_errp(image.c_str(), BDEV | RO, nullptr);
        if (!dev) {
            state.SkipWithError("open failed");
            return;
        }
        const auto t0 = std::chrono::steady_clock::now();
        for (uint64_t o : offs)
            if (bd_pread(dev, buf.data(), 4096, o) != 4096) state.SkipWithError("read failed");
        const double s = seconds_since(t0);
        bd_close(dev);
        per_read = s / static_cast<double>(offs.size());
        state.SetIterationTime(s);
    }
    state.counters["us/read"] = per_read * 1e6;
    const double q = qemu_latency();
    if (q > 0) {
        state.counters["qemu-io us/read"] = q * 1e6;
        state.counters["ratio"] = q / per_read;
    }
    remove(image.c_str());
}

BENCHMARK(BM_lz4_fast17_file)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_kxz_write)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_kxz_random_4k)->Arg(64 << 10)->Arg(1 << 20)->Iterations(3)->UseManualTime()->Unit(
    benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    bd_drivers_init(nullptr);
    return bench_main_with_file(argc, argv, "kx_kxz_bench", "src.raw", &g_src, make_files);
}
