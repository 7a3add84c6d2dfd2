// RAID sets against the system's own tools, on four 1 GiB member files in
// /tmp opened through the block layer (2 MiB requests, chunk 512 KiB):
//  - sequential reads and writes of the whole set, and sequential reads with
//    member 1 missing (rebuilt from P), on RAID 5 (left-symmetric, 3 GiB of
//    data, 4 GiB on the members) and RAID 6 (left-symmetric, 2 GiB of data,
//    4 GiB on the members);
//  - dd bs=2M and fio (psync, 2 MiB sequential) reading and writing one raw
//    file: reads of as many bytes as the set holds, writes of as many bytes
//    as the set writes on its members (4 GiB) and of as many as it holds.
// Every figure is page-cache speed; each figure's runs follow one untimed
// run of the same (the files' pages in the page cache), and each run starts
// with the bench's files written back (fdatasync, untimed), so that no run
// inherits another's dirty pages. The tools' start-up is not counted: dd's is measured by the
// same command with count=0 (median of five) and taken off each run, fio's
// own runtime of its transfer is used. The files live in a directory of their
// own that is removed at the end.
//
// The "ratio" counters and the lines printed at the end are the reference's
// time over the set's for the same bytes (above 1: the set is faster), from
// the medians of three runs; the load average is printed beside them.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "libblock/bd_drivers.h"
#include "liblog/liblog.h"
#include "libraid/raid.h"
#include "libraid/raid_bd.h"

#include "bench_file.h"

namespace {

constexpr uint64_t kMember = 1ull << 30;
constexpr int kMembers = 4;
constexpr size_t kPiece = 2u << 20;
constexpr int kRuns = 3;

std::string g_raw;  // the raw file (4 GiB); the members lie beside it
std::string g_dir;
std::map<std::string, std::vector<double>> g_secs;  // seconds of every run, by figure
std::string g_load_before;

std::string member(int i) { return g_dir + "/m" + std::to_string(i) + ".img"; }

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
        if (!fill(member(i), kMember)) return false;
    return fill(g_raw, kMembers * kMember);
}

// The bench's files written back, so that a run starts without dirty pages.
void settle() {
    std::vector<std::string> all = {g_raw};
    for (int i = 0; i < kMembers; ++i) all.push_back(member(i));
    for (const std::string& f : all) {
        const int fd = open(f.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        fdatasync(fd);
        close(fd);
    }
}

double since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::string loadavg() {
    char b[128] = {};
    FILE* f = fopen("/proc/loadavg", "r");
    if (f) {
        if (!fgets(b, sizeof b, f)) b[0] = 0;
        fclose(f);
    }
    std::string s(b);
    return s.substr(0, s.find(' ', s.find(' ', s.find(' ') + 1) + 1));  // the 1, 5 and 15 minute figures
}

// Records a run and reports it as the iteration's time.
void record(benchmark::State& state, const std::string& key, double secs) {
    g_secs[key].push_back(secs);
    state.SetIterationTime(secs);
}

raid_ctx* open_set(const char* option, int missing) {
    std::vector<std::string> paths;
    for (int i = 0; i < kMembers; ++i) paths.push_back(i == missing ? RAID_MISSING_PATH : member(i));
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

// Reads or writes the whole set in 2 MiB pieces once per run, on a freshly
// opened set; `ref` names the figure its "ratio" counter compares with.
void through_set(benchmark::State& state, const std::string& key, const char* option, int missing, bool write,
                 const std::string& ref) {
    std::vector<char> buf(kPiece, 'w');
    uint64_t bytes = 0;
    // One pass: its seconds, or -1.
    auto pass = [&]() -> double {
        settle();
        const auto t0 = std::chrono::steady_clock::now();
        raid_ctx* set = open_set(option, missing);
        if (!set) return -1;
        bytes = raid_dev_size(set);
        bool ok = true;
        for (uint64_t off = 0; ok && off < bytes; off += kPiece)
            ok = (write ? raid_dev_pwrite(set, buf.data(), kPiece, off) : raid_dev_pread(set, buf.data(), kPiece, off)) ==
                 static_cast<int64_t>(kPiece);
        raid_close(set);
        return ok ? since(t0) : -1;
    };
    if (pass() < 0) {  // untimed: the members' pages in the page cache as for every timed pass
        state.SkipWithError("open or transfer failed");
        return;
    }
    for (auto _ : state) {
        const double t = pass();
        if (t < 0) {
            state.SkipWithError("open or transfer failed");
            return;
        }
        record(state, key, t);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    const double r = median(g_secs[ref]), ours = median(g_secs[key]);
    if (r > 0 && ours > 0) state.counters["ratio"] = r / ours;
}

// One run of a shell command: its wall time, or -1 when it fails.
double run(const std::string& cmd) {
    const auto t0 = std::chrono::steady_clock::now();
    return std::system(cmd.c_str()) == 0 ? since(t0) : -1;
}

// dd moving `gib` GiB in 2 MiB blocks; its start-up (the same command with
// count=0) is measured first and taken off every run.
void dd_bench(benchmark::State& state, const std::string& key, bool write, int gib) {
    const std::string head = write ? "dd if=/dev/zero of=" + g_raw + " conv=notrunc" : "dd if=" + g_raw + " of=/dev/null";
    const std::string cmd = head + " bs=2M status=none count=";
    std::vector<double> starts;
    for (int i = 0; i < 5; ++i) starts.push_back(run(cmd + "0"));
    const double start = median(starts);
    if (start < 0 || run(cmd + std::to_string(gib * 512)) < 0) {  // untimed, as for the sets
        state.SkipWithError("dd failed");
        return;
    }
    for (auto _ : state) {
        settle();
        const double t = run(cmd + std::to_string(gib * 512));
        if (t < 0) {
            state.SkipWithError("dd failed");
            return;
        }
        record(state, key, t - start);
    }
    state.counters["startup_ms"] = start * 1000;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * uint64_t(gib) * (1ull << 30)));
}

// fio moving `gib` GiB (psync, 2 MiB sequential): the runtime fio reports
// for its transfer.
void fio_bench(benchmark::State& state, const std::string& key, bool write, int gib) {
    const char* rw = write ? "write" : "read";
    const std::string cmd = "fio --name=b --filename=" + g_raw + " --rw=" + rw + " --bs=2M --ioengine=psync --size=" +
                            std::to_string(gib) + "G --invalidate=0 --output-format=json | jq -r '.jobs[0]." + rw +
                            ".runtime'";
    // One run: fio's milliseconds, or -1.
    auto once = [&] {
        settle();
        FILE* p = popen(cmd.c_str(), "r");
        double ms = -1;
        if (p) {
            if (fscanf(p, "%lf", &ms) != 1) ms = -1;
            if (pclose(p) != 0) ms = -1;
        }
        return ms;
    };
    if (once() <= 0) {  // untimed, as for the sets
        state.SkipWithError("fio failed");
        return;
    }
    for (auto _ : state) {
        const double ms = once();
        if (ms <= 0) {
            state.SkipWithError("fio failed");
            return;
        }
        record(state, key, ms / 1000);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * uint64_t(gib) * (1ull << 30)));
}

void BM_Dd3Read(benchmark::State& s) { dd_bench(s, "dd_read_3G", false, 3); }
void BM_Fio3Read(benchmark::State& s) { fio_bench(s, "fio_read_3G", false, 3); }
void BM_Dd2Read(benchmark::State& s) { dd_bench(s, "dd_read_2G", false, 2); }
void BM_Fio2Read(benchmark::State& s) { fio_bench(s, "fio_read_2G", false, 2); }
void BM_Dd4Write(benchmark::State& s) { dd_bench(s, "dd_write_4G", true, 4); }
void BM_Fio4Write(benchmark::State& s) { fio_bench(s, "fio_write_4G", true, 4); }
void BM_Dd3Write(benchmark::State& s) { dd_bench(s, "dd_write_3G", true, 3); }
void BM_Dd2Write(benchmark::State& s) { dd_bench(s, "dd_write_2G", true, 2); }
void BM_Raid5Read(benchmark::State& s) { through_set(s, "raid5_read", "raid5_ls", -1, false, "dd_read_3G"); }
void BM_Raid5DegradedRead(benchmark::State& s) {
    through_set(s, "raid5_degraded_read", "raid5_ls", 1, false, "dd_read_3G");
}
void BM_Raid5Write(benchmark::State& s) { through_set(s, "raid5_write", "raid5_ls", -1, true, "dd_write_4G"); }
void BM_Raid6Read(benchmark::State& s) { through_set(s, "raid6_read", "raid6_ls", -1, false, "dd_read_2G"); }
void BM_Raid6DegradedRead(benchmark::State& s) {
    through_set(s, "raid6_degraded_read", "raid6_ls", 1, false, "dd_read_2G");
}
void BM_Raid6Write(benchmark::State& s) { through_set(s, "raid6_write", "raid6_ls", -1, true, "dd_write_4G"); }

#define RAID_BENCH(fn, name) \
    BENCHMARK(fn)->Name(name)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kRuns)
// The references first: the sets' ratio counters compare with them.
RAID_BENCH(BM_Dd3Read, "dd_read_bs2M_3GiB");
RAID_BENCH(BM_Fio3Read, "fio_read_psync_2M_3GiB");
RAID_BENCH(BM_Dd2Read, "dd_read_bs2M_2GiB");
RAID_BENCH(BM_Fio2Read, "fio_read_psync_2M_2GiB");
RAID_BENCH(BM_Dd4Write, "dd_write_bs2M_4GiB");
RAID_BENCH(BM_Fio4Write, "fio_write_psync_2M_4GiB");
RAID_BENCH(BM_Dd3Write, "dd_write_bs2M_3GiB");
RAID_BENCH(BM_Dd2Write, "dd_write_bs2M_2GiB");
RAID_BENCH(BM_Raid5Read, "raid5_ls_4x1GiB_seq_read");
RAID_BENCH(BM_Raid5DegradedRead, "raid5_ls_4x1GiB_degraded_read");
RAID_BENCH(BM_Raid5Write, "raid5_ls_4x1GiB_seq_write");
RAID_BENCH(BM_Raid6Read, "raid6_ls_4x1GiB_seq_read");
RAID_BENCH(BM_Raid6DegradedRead, "raid6_ls_4x1GiB_degraded_read");
RAID_BENCH(BM_Raid6Write, "raid6_ls_4x1GiB_seq_write");

// One line per comparison: the reference's median time over the set's.
void print_ratios() {
    struct line {
        const char* text;
        const char* ours;
        const char* ref;
    };
    const line lines[] = {
        {"raid5 read vs dd", "raid5_read", "dd_read_3G"},
        {"raid5 read vs fio", "raid5_read", "fio_read_3G"},
        {"raid5 degraded read vs dd", "raid5_degraded_read", "dd_read_3G"},
        {"raid5 degraded read vs fio", "raid5_degraded_read", "fio_read_3G"},
        {"raid5 write vs dd (member bytes, 4 GiB)", "raid5_write", "dd_write_4G"},
        {"raid5 write vs fio (member bytes, 4 GiB)", "raid5_write", "fio_write_4G"},
        {"raid5 write vs dd (set bytes, 3 GiB)", "raid5_write", "dd_write_3G"},
        {"raid6 read vs dd", "raid6_read", "dd_read_2G"},
        {"raid6 read vs fio", "raid6_read", "fio_read_2G"},
        {"raid6 degraded read vs dd", "raid6_degraded_read", "dd_read_2G"},
        {"raid6 degraded read vs fio", "raid6_degraded_read", "fio_read_2G"},
        {"raid6 write vs dd (member bytes, 4 GiB)", "raid6_write", "dd_write_4G"},
        {"raid6 write vs fio (member bytes, 4 GiB)", "raid6_write", "fio_write_4G"},
        {"raid6 write vs dd (set bytes, 2 GiB)", "raid6_write", "dd_write_2G"},
    };
    printf("load average before: %s, after: %s\n", g_load_before.c_str(), loadavg().c_str());
    for (const line& l : lines) {
        const double ours = median(g_secs[l.ours]), ref = median(g_secs[l.ref]);
        if (ours > 0 && ref > 0) printf("%s: %.2fx\n", l.text, ref / ours);
    }
}

}  // namespace

int main(int argc, char** argv) {
    log2_set_level(log2_get_ctx(nullptr), LOG_ERR);  // the sets' debug lines would swamp the figures
    bd_drivers_init(nullptr);
    g_load_before = loadavg();
    const int rc = bench_main_with_file(argc, argv, "kx_raid_bench", "raw.img", &g_raw, make_files);
    if (rc == 0) print_ratios();
    return rc;
}
