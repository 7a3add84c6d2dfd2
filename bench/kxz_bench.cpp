// kxz images against the reference tools, on files in /tmp (page-cache
// speed; the sources' write-back is done before the first run, every file a
// run reads is read through before it and every output file is removed
// before the run that makes it):
//  - writing: 1 GiB of mixed data (4 KiB pieces of text, random bytes and
//    zeros) read from a file and written as a new image of 1 MiB blocks
//    through the kxz back end (bd_read, bd_write, the finish, the close,
//    which syncs what was written), against `lz4 --fast=17 --no-frame-crc
//    -B1024KB` packing the same file into a file, then `sync` of that file:
//    the same codec and acceleration, 1 MiB blocks packed one by one, no
//    checksum over the content (a kxz image has none), and the output on
//    the medium at the end; the two run in turns;
//  - random 4 KiB reads of an indexed image of 256 MiB of the same data
//    (blocks of 64 KiB and of 1 MiB, index trailer), through bd_pread, at
//    the 1000 offsets `qemu-img bench` reads (0, then on by 7919 × 4 KiB
//    modulo the size), against qemu-img bench reading them from a
//    compressed qcow2 of the same data with clusters of the same length,
//    made by `qemu-img convert -c` with zstd (the fastest codec qcow2 has;
//    its default, zlib, is several times slower to unpack than LZ4).
//  - the same write with a sync (block control code 5) every N MiB and at
//    the end, on a file in the same folder: what the syncs cost (the page
//    cache written back and the length made durable), with no peer;
//  - the first read of a fresh open far into an indexed image of 2 GiB
//    (the 1 GiB source twice, blocks of 64 KiB, index trailer, the default
//    interval of 128 MiB): one 4 KiB read at each of 16 offsets spread over
//    the image, each from a new open, with no peer (what locating the first
//    block costs where no record before it was read).
// Each comparison prints a ratio line after the table: the tool's median
// time over ours (above 1: faster), wall and, for the writes, CPU.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_command.h"
#include "bench_file.h"
#include "bench_mixed.h"
#include "bench_qemu.h"
#include "libblock/bd_drivers.h"
#include "libblock/bd_ioctl.h"
#include "libblock/bd_job.h"
#include "libblock/c_seek.h"
#include "liblog/liblog.h"

namespace {

constexpr uint64_t kWriteSize = 1ull << 30;
constexpr uint64_t kReadSize = 256ull << 20;
constexpr size_t kReads = 1000;
constexpr uint64_t kReadStep = 7919 * 4096;
constexpr const char* kWriteComparison = "kxz_write_1GiB_1MiB_blocks";
constexpr const char* kLz4 = "lz4 -q -f --fast=17 --no-frame-crc -B1024KB";
constexpr const char* kLz4Peer = "lz4 -q -f --fast=17 --no-frame-crc -B1024KB, then sync of its file";

std::string g_src;  // 1 GiB

std::string sibling(const std::string& name) { return g_src.substr(0, g_src.rfind('/') + 1) + name; }

bool make_files() {
    if (!write_mixed(g_src, kWriteSize) || !write_mixed(sibling("src256.raw"), kReadSize)) return false;
    sync();  // no write-back of the sources during the runs
    return true;
}

// Reads the file through, so that the timed run that follows finds it in
// the page cache (on a busy machine it does not stay there by itself).
void warm(const std::string& path) {
    if (FILE* f = fopen(path.c_str(), "rb")) {
        static std::vector<char> buf(1 << 20);
        while (fread(buf.data(), 1, buf.size(), f) == buf.size()) {
        }
        fclose(f);
    }
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Copies a raw file (`times` times over) into a new image (the file must not
// exist) of block length b, synced every sync_every bytes and before the
// finish when sync_every is not 0: 0, or -1.
int write_image(const std::string& src, const std::string& image, uint32_t b, uint64_t sync_every = 0,
                int times = 1) {
    bd_dev* in = bd_open_errp(src.c_str(), RO, nullptr);
    bd_dev* out = bd_open_errp(image.c_str(), BDEV | RW | CREAT, nullptr);
    int rc = in && out ? 0 : -1;
    bd_zparam z = {0, 1, 512, b};
    if (rc == 0) rc = bd_ioctl(out, BD_IOCTL_SET_ZPARAM, &z, sizeof z);
    std::vector<char> buf(b);
    uint64_t done = 0;
    for (int pass = 0; rc == 0 && pass < times; ++pass) {
        if (pass && bd_seek(in, 0) < 0) rc = -1;
        for (int n; rc == 0 && (n = bd_read(in, buf.data(), b)) > 0;) {
            if (bd_write(out, buf.data(), static_cast<uint32_t>(n)) != n) rc = -1;
            done += static_cast<uint64_t>(n);
            if (rc == 0 && sync_every && done % sync_every == 0) rc = bd_fsync(out);
        }
    }
    if (rc == 0 && sync_every && done % sync_every) rc = bd_fsync(out);
    if (rc == 0) rc = bd_ioctl(out, BD_IOCTL_FINISH, nullptr, 0);
    if (in) bd_close(in);
    if (out && bd_close(out) != 0) rc = -1;
    return rc;
}

// One lz4 run as the peer's side of the write comparison: its wall
// seconds, or -1.
double lz4_write(const std::string& out) {
    remove(out.c_str());
    warm(g_src);
    const command_run r = run_command(std::string(kLz4) + " '" + g_src + "' '" + out + "' && sync '" + out + "'");
    if (!r.ok) return -1;
    bench_ratio_peer(kWriteComparison, kLz4Peer, r.wall, r.cpu);
    return r.wall;
}

// Our write and lz4's in turns (ours first every other time), so that both
// meet the same machine: on a shared one, the load of the moment sways a
// run more than the difference measured. The iteration's time is ours;
// "lz4 MB/s" is the tool's rate over its runs.
void BM_kxz_write(benchmark::State& state) {
    const std::string image = sibling("w.kxz"), out = sibling("src.lz4");
    double s = 0, lz4_s = 0;
    int turn = 0;
    for (auto _ : state) {
        if (turn++ % 2 && (lz4_s += lz4_write(out)) < 0) return state.SkipWithError("lz4 failed");
        remove(image.c_str());
        warm(g_src);
        const double cpu0 = bench_cpu_seconds(RUSAGE_SELF);
        const auto t0 = std::chrono::steady_clock::now();
        if (write_image(g_src, image, 1u << 20) != 0) return state.SkipWithError("kxz write failed");
        s = seconds_since(t0);
        state.SetIterationTime(s);
        bench_ratio_ours(kWriteComparison, s, bench_cpu_seconds(RUSAGE_SELF) - cpu0);
        if (turn % 2 && (lz4_s += lz4_write(out)) < 0) return state.SkipWithError("lz4 failed");
    }
    state.counters["MB/s"] = static_cast<double>(kWriteSize) / s / 1e6;
    state.counters["lz4 MB/s"] = static_cast<double>(kWriteSize * state.iterations()) / lz4_s / 1e6;
    remove(image.c_str());
    remove(out.c_str());
}

// The write of BM_kxz_write with a sync every range(0) MiB.
void BM_kxz_write_synced(benchmark::State& state) {
    const std::string image = sibling("ws.kxz");
    const uint64_t every = static_cast<uint64_t>(state.range(0)) << 20;
    double s = 0;
    for (auto _ : state) {
        remove(image.c_str());
        sync();  // the previous run's image is not written back meanwhile
        warm(g_src);
        const auto t0 = std::chrono::steady_clock::now();
        if (write_image(g_src, image, 1u << 20, every) != 0) return state.SkipWithError("kxz write failed");
        s = seconds_since(t0);
        state.SetIterationTime(s);
    }
    state.counters["MB/s"] = static_cast<double>(kWriteSize) / s / 1e6;
    remove(image.c_str());
}

std::string read_comparison(uint32_t b) { return "kxz_read_4KiB_x1000_" + std::to_string(b >> 10) + "KiB_blocks"; }

// qemu-img bench reading the offsets from a compressed qcow2 with clusters
// of b bytes (made on the first run).
void BM_qemu_img_bench_read(benchmark::State& state) {
    const uint32_t b = static_cast<uint32_t>(state.range(0));
    const std::string qcow2 = sibling("r" + std::to_string(b) + ".qcow2");
    const std::string make = "qemu-img convert -c -f raw -O qcow2 -o cluster_size=" + std::to_string(b) +
                             ",compression_type=zstd '" + sibling("src256.raw") + "' '" + qcow2 + "'";
    if (access(qcow2.c_str(), F_OK) != 0 && !run_command(make).ok) return state.SkipWithError("qemu-img convert failed");
    const std::string peer = "qemu-img bench -d 1, qcow2 zstd clusters of " + std::to_string(b >> 10) + " KiB";
    double per_read = 0;
    for (auto _ : state) {
        warm(qcow2);
        const double s = qemu_bench_seconds(qemu_bench_command(qcow2, "qcow2", kReads, 4096, kReadStep));
        if (s <= 0) return state.SkipWithError("qemu-img bench failed");
        per_read = s / kReads;
        state.SetIterationTime(s);
        bench_ratio_peer(read_comparison(b), peer, s);
    }
    state.counters["us/read"] = per_read * 1e6;
}

void BM_kxz_random_4k(benchmark::State& state) {
    const uint32_t b = static_cast<uint32_t>(state.range(0));
    const std::string image = sibling("r" + std::to_string(b) + ".kxz");
    remove(image.c_str());
    if (write_image(sibling("src256.raw"), image, b) != 0) return state.SkipWithError("kxz image failed");
    const std::vector<uint64_t> offs = qemu_bench_offsets(kReads, kReadStep, kReadSize);
    std::vector<char> buf(4096);
    double per_read = 0;
    for (auto _ : state) {
        warm(image);
        bd_dev* dev = bd_open_errp(image.c_str(), BDEV | RO, nullptr);
        if (!dev) return state.SkipWithError("open failed");
        const auto t0 = std::chrono::steady_clock::now();
        for (uint64_t o : offs)
            if (bd_pread(dev, buf.data(), 4096, o) != 4096) state.SkipWithError("read failed");
        const double s = seconds_since(t0);
        bd_close(dev);
        per_read = s / static_cast<double>(offs.size());
        state.SetIterationTime(s);
        bench_ratio_ours(read_comparison(b), s);
    }
    state.counters["us/read"] = per_read * 1e6;
    remove(image.c_str());
}

// The first 4 KiB read of a fresh open at each of 16 offsets spread over an
// indexed image of 2 GiB in blocks of range(0) bytes (made on the first
// run, kept for the others).
void BM_kxz_first_far_read(benchmark::State& state) {
    const uint32_t b = static_cast<uint32_t>(state.range(0));
    const std::string image = sibling("far" + std::to_string(b) + ".kxz");
    if (access(image.c_str(), F_OK) != 0 && write_image(g_src, image, b, 0, 2) != 0)
        return state.SkipWithError("kxz image failed");
    constexpr int kOpens = 16;
    std::vector<char> buf(4096);
    double per_read = 0;
    for (auto _ : state) {
        warm(image);
        double s = 0;
        for (int i = 0; i < kOpens; ++i) {
            const uint64_t off = (2 * kWriteSize) / (2 * kOpens) * (2 * i + 1) / 4096 * 4096;
            bd_dev* dev = bd_open_errp(image.c_str(), BDEV | RO, nullptr);
            if (!dev) return state.SkipWithError("open failed");
            const auto t0 = std::chrono::steady_clock::now();
            const int n = bd_pread(dev, buf.data(), 4096, off);
            s += seconds_since(t0);
            bd_close(dev);
            if (n != 4096) return state.SkipWithError("read failed");
        }
        per_read = s / kOpens;
        state.SetIterationTime(s);
    }
    state.counters["us/read"] = per_read * 1e6;
}

BENCHMARK(BM_kxz_write)->Iterations(6)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_kxz_write_synced)->Arg(64)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_qemu_img_bench_read)->Arg(64 << 10)->Arg(1 << 20)->Iterations(3)->UseManualTime()->Unit(
    benchmark::kMillisecond);
BENCHMARK(BM_kxz_random_4k)->Arg(64 << 10)->Arg(1 << 20)->Iterations(3)->UseManualTime()->Unit(
    benchmark::kMillisecond);
BENCHMARK(BM_kxz_first_far_read)->Arg(64 << 10)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    log2_set_level_str(nullptr, "warn");
    bd_drivers_init(nullptr);
    return bench_main_with_file(argc, argv, "kx_kxz_bench", "src.raw", &g_src, make_files);
}
