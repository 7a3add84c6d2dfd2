// RAID sets against the system's own tools, on four 1 GiB member files in
// /tmp opened through the block layer (2 MiB requests, chunk 512 KiB):
//  - sequential reads and writes (read-modify-write of parity) of the whole
//    set, and sequential reads with member 1 missing (rebuilt from P), on
//    RAID 5 (left-symmetric, 3 GiB) and RAID 6 (left-symmetric, 2 GiB);
//  - dd bs=2M and fio (psync, 2 MiB sequential) reading and writing one raw
//    file of the set's size.
// Every figure is page-cache speed: nothing is synced. The files live in a
// directory of their own that is removed at the end.
//
// On an 8-core machine under load (page cache), the set against dd / fio:
// RAID 5 read 0.70x / 2.9x, degraded read 0.57x / 2.3x, write 0.63x / 0.86x;
// RAID 6 read 1.4x / 4.6x, degraded read 0.74x / 2.4x, write 0.30x / 0.40x
// (a RAID 6 write reads data, P and Q and writes all three).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "libblock/bd_drivers.h"
#include "liblog/liblog.h"
#include "libraid/raid.h"
#include "libraid/raid_bd.h"

#include "bench_command.h"
#include "bench_file.h"

namespace {

constexpr uint64_t kMember = 1ull << 30;
constexpr int kMembers = 4;
constexpr size_t kPiece = 2u << 20;

std::string g_raw;  // the raw file; the members lie beside it
std::string g_dir;

bool fill(const std::string& path, uint64_t bytes) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::vector<char> buf(kPiece, 'r');
    bool ok = true;
    for (uint64_t done = 0; ok && done < bytes; done += kPiece)
        ok = write(fd, buf.data(), kPiece) == static_cast<ssize_t>(kPiece);
    close(fd);
    return ok;
}

bool make_files() {
    g_dir = g_raw.substr(0, g_raw.rfind('/'));
    for (int i = 0; i < kMembers; ++i)
        if (!fill(g_dir + "/m" + std::to_string(i) + ".img", kMember)) return false;
    return fill(g_raw, (kMembers - 1) * kMember);
}

raid_ctx* open_set(const char* option, int missing) {
    std::vector<std::string> paths;
    for (int i = 0; i < kMembers; ++i)
        paths.push_back(i == missing ? RAID_MISSING_PATH : g_dir + "/m" + std::to_string(i) + ".img");
    std::vector<char*> list;
    for (auto& p : paths) list.push_back(p.data());
    list.push_back(nullptr);
    static pl_err_t err;
    raid_param p;
    raid_init_option(option, &p);
    p.chunk_size = 512 * 1024;
    p.flags = RW | BDEV;
    p.disk_list = list.data();
    p.ops = g_raid_bd_ops;
    p.errp = &err;
    return raid_open(&p);
}

// Reads or writes the whole set in 2 MiB pieces once per iteration, on a
// freshly opened set.
void through_set(benchmark::State& state, const char* option, int missing, bool write) {
    std::vector<char> buf(kPiece, 'w');
    uint64_t bytes = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        raid_ctx* set = open_set(option, missing);
        if (!set) {
            state.SkipWithError("open failed");
            return;
        }
        bytes = raid_dev_size(set);
        for (uint64_t off = 0; off < bytes; off += kPiece) {
            const int64_t r =
                write ? raid_dev_pwrite(set, buf.data(), kPiece, off) : raid_dev_pread(set, buf.data(), kPiece, off);
            if (r != static_cast<int64_t>(kPiece)) {
                state.SkipWithError("transfer failed");
                break;
            }
        }
        raid_close(set);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_Raid5Read(benchmark::State& s) { through_set(s, "raid5_ls", -1, false); }
void BM_Raid5Write(benchmark::State& s) { through_set(s, "raid5_ls", -1, true); }
void BM_Raid5DegradedRead(benchmark::State& s) { through_set(s, "raid5_ls", 1, false); }
void BM_Raid6Read(benchmark::State& s) { through_set(s, "raid6_ls", -1, false); }
void BM_Raid6Write(benchmark::State& s) { through_set(s, "raid6_ls", -1, true); }
void BM_Raid6DegradedRead(benchmark::State& s) { through_set(s, "raid6_ls", 1, false); }

std::string dd_read(int gib) {
    return "dd if=" + g_raw + " of=/dev/null bs=2M count=" + std::to_string(gib * 512) + " status=none";
}
std::string dd_write(int gib) {
    return "dd if=/dev/zero of=" + g_raw + " bs=2M count=" + std::to_string(gib * 512) + " conv=notrunc status=none";
}
std::string fio(const char* rw, int gib) {
    return std::string("fio --name=b --filename=") + g_raw + " --rw=" + rw + " --bs=2M --ioengine=psync --size=" +
           std::to_string(gib) + "G --invalidate=0 --output=/dev/null";
}

void BM_Dd3Read(benchmark::State& s) { timed_command(s, dd_read(3), 3 * kMember); }
void BM_Dd3Write(benchmark::State& s) { timed_command(s, dd_write(3), 3 * kMember); }
void BM_Fio3Read(benchmark::State& s) { timed_command(s, fio("read", 3), 3 * kMember); }
void BM_Fio3Write(benchmark::State& s) { timed_command(s, fio("write", 3), 3 * kMember); }
void BM_Dd2Read(benchmark::State& s) { timed_command(s, dd_read(2), 2 * kMember); }
void BM_Dd2Write(benchmark::State& s) { timed_command(s, dd_write(2), 2 * kMember); }
void BM_Fio2Read(benchmark::State& s) { timed_command(s, fio("read", 2), 2 * kMember); }
void BM_Fio2Write(benchmark::State& s) { timed_command(s, fio("write", 2), 2 * kMember); }

#define RAID_BENCH(fn, name) \
    BENCHMARK(fn)->Name(name)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3)
RAID_BENCH(BM_Raid5Read, "raid5_ls_4x1GiB_seq_read");
RAID_BENCH(BM_Raid5DegradedRead, "raid5_ls_4x1GiB_degraded_read");
RAID_BENCH(BM_Dd3Read, "dd_read_bs2M_3GiB");
RAID_BENCH(BM_Fio3Read, "fio_read_psync_2M_3GiB");
RAID_BENCH(BM_Raid5Write, "raid5_ls_4x1GiB_seq_write");
RAID_BENCH(BM_Dd3Write, "dd_write_bs2M_3GiB");
RAID_BENCH(BM_Fio3Write, "fio_write_psync_2M_3GiB");
RAID_BENCH(BM_Raid6Read, "raid6_ls_4x1GiB_seq_read");
RAID_BENCH(BM_Raid6DegradedRead, "raid6_ls_4x1GiB_degraded_read");
RAID_BENCH(BM_Dd2Read, "dd_read_bs2M_2GiB");
RAID_BENCH(BM_Fio2Read, "fio_read_psync_2M_2GiB");
RAID_BENCH(BM_Raid6Write, "raid6_ls_4x1GiB_seq_write");
RAID_BENCH(BM_Dd2Write, "dd_write_bs2M_2GiB");
RAID_BENCH(BM_Fio2Write, "fio_write_psync_2M_2GiB");

}  // namespace

int main(int argc, char** argv) {
    log2_set_level(log2_get_ctx(nullptr), LOG_ERR);  // the sets' debug lines would swamp the figures
    bd_drivers_init(nullptr);
    return bench_main_with_file(argc, argv, "kx_raid_bench", "raw.img", &g_raw, make_files);
}
