// RAID sets against the system's own tools, on four 1 GiB member files in
// /tmp opened through the block layer (2 MiB requests, chunk 512 KiB):
//  - sequential reads and writes of the whole set, and sequential reads with
//    member 1 missing (rebuilt from P), on RAID 5 (left-symmetric, 3 GiB of
//    data, 4 GiB on the members) and RAID 6 (left-symmetric, 2 GiB of data,
//    4 GiB on the members);
//  - RAID 5 writes in requests of whole stripes (3 MiB: two stripes of three
//    data chunks), which read nothing; RAID 6's 2 MiB requests are two whole
//    stripes already;
//  - RAID 1 reads of the whole set (1 GiB, the four members mirrored) opened
//    read-only: raw in 2 MiB and in 4 KiB requests (the cost of each
//    request's own work shows in the small ones), and an mdadm set (md 1.2
//    superblocks) in 2 MiB requests;
//  - beside each, dd bs=2M and fio (psync, 2 MiB sequential) on one raw file:
//    reads of as many bytes as the set holds; writes of as many bytes as the
//    set writes on its members (4 GiB), and dd of as many as the set holds.
// Each iteration runs the set and its references in turn, so that they meet
// the same load: every run follows an untimed run of the same (its files'
// pages in the page cache again, whatever else the machine did meanwhile),
// and every run starts with the bench's files written back (fdatasync,
// untimed), so that none inherits another's dirty pages. Every figure is
// page-cache speed. Start-up is not counted: the set is timed from the end of
// its open to its last transfer, dd and fio by the times they report for
// their transfers. The files live in a directory
// of their own that is removed at the end.
//
//  - the same writes on mdadm sets (md 1.2 superblocks written on the same
//    members before each run), which mark themselves active before their
//    first write and clean at close; the active mark alone (a 512-byte write
//    on a freshly opened clean set, less the same write on a set already
//    active) against the 1 GiB write of the same set; and the repair of an
//    active mdadm set (the superblocks marked active, the set opened for
//    writing and closed) against dd reading every member side by side.
//  - opens per second: a raw RAID 1 set opened read-only, a raw RAID 5 and
//    an mdadm RAID 5 set opened for writing (each member's identity and its
//    claim taken), and the mdadm set opened as a device from a kxi
//    description, 200 opens and closes of each in a row.
// Each row is a set's figure; its counters give every reference's median
// time ("<tool>_ms") and the ratio of that time to the set's ("vs_<tool>",
// above 1: the set is faster). The lines printed at the end give the load
// average, then repeat the ratios, medians of three iterations, of the wall
// times and of the CPU seconds (user and system: the set's own process, the
// reference's shell and tool).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "libblock/bd_drivers.h"
#include "libblock/block.h"
#include "liblog/liblog.h"
#include "libpal/hash/digest_endian.h"
#include "libraid/mdadm.h"
#include "libraid/raid.h"
#include "libraid/raid_bd.h"
#include "libraid/raid_state.h"

#include "bench_file.h"

namespace {

constexpr uint64_t kMember = 1ull << 30;
constexpr int kMembers = 4;
constexpr size_t kPiece = 2u << 20;
constexpr int kRuns = 3;

std::string g_raw;  // the raw file (4 GiB); the members lie beside it
std::string g_dir;
std::string g_load_before;

// One printed line: a comparison's label and the medians it divides (wall
// and CPU seconds).
struct ratio_line {
    std::string text;
    double ref, ours, ref_cpu, our_cpu;
};
std::vector<ratio_line> g_lines;
std::vector<std::string> g_notes;  // printed as they stand at the end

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

// One run of a set or a tool: the seconds of its transfer, or -1.
using runner = std::function<double()>;

// The parameters of a set over the members (member `missing` absent),
// handed to fn: a raw set of option, else an mdadm set (option names the
// level of the superblocks that mdadm_create writes).
template <typename Fn>
auto with_param(const char* option, int missing, int type, Fn fn, os_file_flag_t flags = RW | BDEV) {
    std::vector<std::string> paths;
    for (int i = 0; i < kMembers; ++i) paths.push_back(i == missing ? RAID_MISSING_PATH : member(i));
    std::vector<char*> list;
    for (auto& p : paths) list.push_back(p.data());
    list.push_back(nullptr);
    static pl_err_t err;
    raid_param p;
    p.type = type;
    if (option) raid_init_option(option, &p);
    p.chunk_size = 512 * 1024;
    p.flags = flags;
    p.disk_list = list.data();
    p.ops = g_raid_bd_ops;
    p.errp = &err;
    return fn(&p);
}

raid_ctx* open_set(const char* option, int missing) { return with_param(option, missing, RAID_TYPE_RAW, raid_open); }

raid_ctx* open_md(os_file_flag_t flags = RW | BDEV) { return with_param(nullptr, -1, RAID_TYPE_MDADM, raid_open, flags); }

// md 1.2 superblocks of option written on the members (data from 1 MiB
// on), every one marked active when asked (as a writer killed in the middle
// of its writes leaves them).
bool make_md(const char* option, bool active) {
    if (with_param(option, -1, RAID_TYPE_RAW, mdadm_create) != 0) return false;
    for (int i = 0; active && i < kMembers; ++i) {
        const int fd = open(member(i).c_str(), O_RDWR | O_CLOEXEC);
        uint8_t sb[MD_SB_BYTES];
        bool ok = fd >= 0 && pread(fd, sb, sizeof sb, 4096) == static_cast<ssize_t>(sizeof sb);
        digest_endian::store_le<uint64_t>(sb + MD_SB1_RESYNC_OFFSET, 0);
        digest_endian::store_le<uint32_t>(sb + MD_SB1_CSUM, mdadm_sb1_csum(sb, sizeof sb));
        ok = ok && pwrite(fd, sb, sizeof sb, 4096) == static_cast<ssize_t>(sizeof sb);
        if (fd >= 0) close(fd);
        if (!ok) return false;
    }
    return true;
}


// The whole set read or written in pieces of `piece` bytes on a freshly
// opened set (an mdadm set made first when md names its option).
runner through_set(const char* option, int missing, bool write, size_t piece = kPiece, const char* md = nullptr) {
    return [=] {
        std::vector<char> buf(piece, 'w');
        if (md && !make_md(md, false)) return -1.0;
        raid_ctx* set = md ? open_md() : open_set(option, missing);
        if (!set) return -1.0;
        const auto t0 = std::chrono::steady_clock::now();
        const uint64_t bytes = raid_dev_size(set);
        bool ok = true;
        for (uint64_t off = 0; ok && off < bytes; off += piece) {
            const auto len = static_cast<size_t>(std::min<uint64_t>(piece, bytes - off));  // an md set's last piece
            ok = (write ? raid_dev_pwrite(set, buf.data(), len, off) : raid_dev_pread(set, buf.data(), len, off)) ==
                 static_cast<int64_t>(len);
        }
        const double t = since(t0);
        raid_close(set);
        return ok ? t : -1.0;
    };
}

// The whole set read in pieces of `piece` bytes through a read-only open
// (an mdadm set of md's option made first when md is given, else a raw
// set of option).
runner read_only(const char* option, size_t piece, const char* md = nullptr) {
    return [=] {
        std::vector<char> buf(piece);
        if (md && !make_md(md, false)) return -1.0;
        raid_ctx* set = md ? open_md(RO | BDEV) : with_param(option, -1, RAID_TYPE_RAW, raid_open, RO | BDEV);
        if (!set) return -1.0;
        const auto t0 = std::chrono::steady_clock::now();
        const uint64_t bytes = raid_dev_size(set);
        bool ok = true;
        for (uint64_t off = 0; ok && off < bytes; off += piece) {
            const auto len = static_cast<size_t>(std::min<uint64_t>(piece, bytes - off));
            ok = raid_dev_pread(set, buf.data(), len, off) == static_cast<int64_t>(len);
        }
        const double t = since(t0);
        raid_close(set);
        return ok ? t : -1.0;
    };
}

// dd moving `gib` GiB in blocks of bs (2M unless given): the time it reports for its copy
// (taken after its files are open).
runner dd(bool write, int gib, const char* bs = "2M", int per_gib = 512) {
    const std::string head = write ? "dd if=/dev/zero of=" + g_raw + " conv=notrunc" : "dd if=" + g_raw + " of=/dev/null";
    const std::string cmd = "LC_ALL=C " + head + " bs=" + bs + " count=" + std::to_string(gib * per_gib) + " 2>&1 >/dev/null";
    return [=] {
        FILE* p = popen(cmd.c_str(), "r");
        if (!p) return -1.0;
        // The last line: "<n> bytes (...) copied, <s> s, <rate>".
        char line[256];
        double secs = -1;
        while (fgets(line, sizeof line, p)) {
            const char* at = strstr(line, "copied, ");
            if (at && sscanf(at, "copied, %lf s", &secs) != 1) secs = -1;
        }
        if (pclose(p) != 0) secs = -1;
        return secs > 0 ? secs : -1.0;
    };
}

// fio moving `gib` GiB (psync, 2 MiB sequential): the runtime it reports for
// its transfer.
runner fio(bool write, int gib) {
    const char* rw = write ? "write" : "read";
    const std::string cmd = "fio --name=b --filename=" + g_raw + " --rw=" + rw + " --bs=2M --ioengine=psync --size=" +
                            std::to_string(gib) + "G --invalidate=0 --output-format=json | jq -r '.jobs[0]." + rw +
                            ".runtime'";
    return [=] {
        FILE* p = popen(cmd.c_str(), "r");
        double ms = -1;
        if (p) {
            if (fscanf(p, "%lf", &ms) != 1) ms = -1;
            if (pclose(p) != 0) ms = -1;
        }
        return ms > 0 ? ms / 1000 : -1;
    };
}

// The repair of an active mdadm set: from its open to the end of its close
// (which waits for the repair, then marks it clean).
runner repair_set(const char* md) {
    return [=] {
        if (!make_md(md, true)) return -1.0;
        const auto t0 = std::chrono::steady_clock::now();
        raid_ctx* set = open_md();
        if (!set) return -1.0;
        const bool ok = raid_close(set) == 0;
        const double t = since(t0);
        return ok ? t : -1.0;
    };
}

// dd reading every member side by side (bs=2M): the wall time of the
// slowest, as the shell waits for all.
runner dd_members() {
    std::string cmd = "LC_ALL=C sh -c '";
    for (int i = 0; i < kMembers; ++i) cmd += "dd if=" + member(i) + " of=/dev/null bs=2M 2>/dev/null & ";
    cmd += "wait'";
    return [=] {
        const auto t0 = std::chrono::steady_clock::now();
        const int rc = system(cmd.c_str());
        const double t = since(t0);
        return rc == 0 ? t : -1.0;
    };
}

struct reference {
    const char* name;   // counter names: <name>_ms, vs_<name>
    const char* label;  // printed: "<figure> vs <label>"
    runner run;
};

// A set's figure and its references, run in turn every iteration (each run
// after the files are written back and an untimed run of the same).
void compare(benchmark::State& state, const char* figure, const runner& ours, const std::vector<reference>& refs,
             uint64_t bytes) {
    std::vector<std::vector<bench_sample>> ref_runs(refs.size());
    std::vector<bench_sample> our_runs;
    // The timed run's seconds and CPU seconds: this process's for the set,
    // its waited-for children's (the shell and the tool) for a reference.
    auto timed = [](const runner& r, int who) {
        settle();
        if (r() < 0) return bench_sample{-1, -1};
        settle();
        const double cpu0 = bench_cpu_seconds(who);
        const double t = r();
        return bench_sample{t, bench_cpu_seconds(who) - cpu0};
    };
    for (auto _ : state) {
        for (size_t i = 0; i < refs.size(); ++i) ref_runs[i].push_back(timed(refs[i].run, RUSAGE_CHILDREN));
        const bench_sample t = timed(ours, RUSAGE_SELF);
        bool failed = t.wall < 0;
        for (const auto& v : ref_runs) failed = failed || v.back().wall < 0;
        if (failed) {
            state.SkipWithError("a run failed");
            return;
        }
        our_runs.push_back(t);
        state.SetIterationTime(t.wall);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    const double m = bench_median(our_runs, &bench_sample::wall);
    for (size_t i = 0; i < refs.size(); ++i) {
        const double r = bench_median(ref_runs[i], &bench_sample::wall);
        state.counters[std::string(refs[i].name) + "_ms"] = r * 1000;
        state.counters[std::string("vs_") + refs[i].name] = r / m;
        g_lines.push_back({figure + std::string(" vs ") + refs[i].label, r, m,
                           bench_median(ref_runs[i], &bench_sample::cpu), bench_median(our_runs, &bench_sample::cpu)});
    }
}

constexpr uint64_t kGiB = 1ull << 30;
// Two RAID 5 stripes: three data chunks of 512 KiB each, 3 MiB.
constexpr size_t kRaid5TwoStripes = 2 * 3 * 512 * 1024;

void BM_Raid5Read(benchmark::State& s) {
    compare(s, "raid5 read", through_set("raid5_ls", -1, false), {{"dd", "dd", dd(false, 3)}, {"fio", "fio", fio(false, 3)}},
            3 * kGiB);
}
void BM_Raid5DegradedRead(benchmark::State& s) {
    compare(s, "raid5 degraded read", through_set("raid5_ls", 1, false),
            {{"dd", "dd", dd(false, 3)}, {"fio", "fio", fio(false, 3)}}, 3 * kGiB);
}
void BM_Raid5Write(benchmark::State& s) {
    compare(s, "raid5 write", through_set("raid5_ls", -1, true),
            {{"dd", "dd (member bytes, 4 GiB)", dd(true, 4)},
             {"fio", "fio (member bytes, 4 GiB)", fio(true, 4)},
             {"dd_set", "dd (set bytes, 3 GiB)", dd(true, 3)}},
            3 * kGiB);
}
void BM_Raid5StripeWrite(benchmark::State& s) {
    compare(s, "raid5 write, whole stripes", through_set("raid5_ls", -1, true, kRaid5TwoStripes),
            {{"dd", "dd (member bytes, 4 GiB)", dd(true, 4)},
             {"fio", "fio (member bytes, 4 GiB)", fio(true, 4)},
             {"dd_set", "dd (set bytes, 3 GiB)", dd(true, 3)}},
            3 * kGiB);
}
void BM_Raid6Read(benchmark::State& s) {
    compare(s, "raid6 read", through_set("raid6_ls", -1, false), {{"dd", "dd", dd(false, 2)}, {"fio", "fio", fio(false, 2)}},
            2 * kGiB);
}
void BM_Raid6DegradedRead(benchmark::State& s) {
    compare(s, "raid6 degraded read", through_set("raid6_ls", 1, false),
            {{"dd", "dd", dd(false, 2)}, {"fio", "fio", fio(false, 2)}}, 2 * kGiB);
}
void BM_Raid6Write(benchmark::State& s) {
    compare(s, "raid6 write", through_set("raid6_ls", -1, true),
            {{"dd", "dd (member bytes, 4 GiB)", dd(true, 4)},
             {"fio", "fio (member bytes, 4 GiB)", fio(true, 4)},
             {"dd_set", "dd (set bytes, 2 GiB)", dd(true, 2)}},
            2 * kGiB);
}

void BM_Raid1Read(benchmark::State& s) {
    compare(s, "raid1 read", read_only("raid1", kPiece), {{"dd", "dd", dd(false, 1)}, {"fio", "fio", fio(false, 1)}},
            kGiB);
}
void BM_Raid1SmallRead(benchmark::State& s) {
    compare(s, "raid1 read, 4 KiB requests", read_only("raid1", 4096),
            {{"dd", "dd bs=4K", dd(false, 1, "4K", 262144)}}, kGiB);
}
void BM_Raid1MdRead(benchmark::State& s) {
    compare(s, "raid1 md read", read_only(nullptr, kPiece, "raid1"), {{"dd", "dd", dd(false, 1)}}, kGiB);
}

void BM_Raid5MdWrite(benchmark::State& s) {
    compare(s, "raid5 md write", through_set(nullptr, -1, true, kPiece, "raid5_ls"),
            {{"dd", "dd (member bytes, 4 GiB)", dd(true, 4)}}, 3 * kGiB);
}
void BM_Raid5MdStripeWrite(benchmark::State& s) {
    compare(s, "raid5 md write, whole stripes", through_set(nullptr, -1, true, kRaid5TwoStripes, "raid5_ls"),
            {{"dd", "dd (member bytes, 4 GiB)", dd(true, 4)}}, 3 * kGiB);
}
void BM_Raid6MdWrite(benchmark::State& s) {
    compare(s, "raid6 md write", through_set(nullptr, -1, true, kPiece, "raid6_ls"),
            {{"dd", "dd (member bytes, 4 GiB)", dd(true, 4)}}, 2 * kGiB);
}
void BM_Raid5Repair(benchmark::State& s) {
    compare(s, "raid5 md repair", repair_set("raid5_ls"), {{"dd_members", "dd reading every member side by side",
                                                            dd_members()}}, 3 * kGiB);
}

// The active mark: a 512-byte write on a freshly opened clean mdadm set
// (the mark, then the write) less the same write on the set once active;
// medians of kRuns, printed against the time of a 1 GiB write of the set.
void BM_Raid5ActiveMark(benchmark::State& state) {
    std::vector<bench_sample> marks, gib;
    std::vector<char> buf(kPiece, 'm');
    for (auto _ : state) {
        if (!make_md("raid5_ls", false)) {
            state.SkipWithError("mdadm_create failed");
            return;
        }
        settle();
        raid_ctx* set = open_md();
        if (!set) {
            state.SkipWithError("open failed");
            return;
        }
        auto t0 = std::chrono::steady_clock::now();
        bool ok = raid_dev_pwrite(set, buf.data(), 512, 0) == 512;
        const double first = since(t0);
        t0 = std::chrono::steady_clock::now();
        ok = ok && raid_dev_pwrite(set, buf.data(), 512, 0) == 512;
        const double second = since(t0);
        t0 = std::chrono::steady_clock::now();
        for (uint64_t off = 0; ok && off < kGiB; off += kPiece)
            ok = raid_dev_pwrite(set, buf.data(), kPiece, off) == static_cast<int64_t>(kPiece);
        const double g = since(t0);
        ok = raid_close(set) == 0 && ok;
        if (!ok) {
            state.SkipWithError("a write failed");
            return;
        }
        marks.push_back({first - second, 0});
        gib.push_back({g, 0});
        state.SetIterationTime(first - second);
    }
    const double m = bench_median(marks, &bench_sample::wall), g = bench_median(gib, &bench_sample::wall);
    state.counters["mark_ms"] = m * 1000;
    state.counters["gib_write_ms"] = g * 1000;
    char text[160];
    snprintf(text, sizeof text, "active mark of a raid5 md set: %.2f ms, %.3f%% of a 1 GiB write (%.3f s)", m * 1000,
             100 * m / g, g);
    g_notes.push_back(text);
}

// Opens of a set: kOpens opens and closes in a row of one set over the
// members through the block layer (each member opened, its identity and
// claim taken, an mdadm set's superblocks read), and as many opens of the
// same set as a device (a kxi description opened by bd_open, as the
// server's open request does); opens per second.
constexpr int kOpens = 200;

double opens_per_second(const std::function<bool()>& one) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kOpens; ++i)
        if (!one()) return -1;
    return kOpens / since(t0);
}

void BM_RaidOpens(benchmark::State& state) {
    const std::string desc = g_dir + "/set.kxi";
    {
        FILE* f = fopen(desc.c_str(), "w");
        if (!f) return state.SkipWithError("no description");
        fprintf(f, "[base]\ntype=raid_mdadm\n[raid_dlist]\n");
        for (int i = 0; i < kMembers; ++i) fprintf(f, "%d=%s\n", i, member(i).c_str());
        fclose(f);
    }
    if (!make_md("raid5_ls", false)) return state.SkipWithError("mdadm_create failed");
    auto set_open = [](const char* option, int type, os_file_flag_t flags) {
        return [=] {
            raid_ctx* set = with_param(option, -1, type, raid_open, flags);
            return set && raid_close(set) == 0;
        };
    };
    struct row {
        const char* name;
        std::function<bool()> one;
        std::vector<bench_sample> runs;
    };
    std::vector<row> rows = {
        {"raid1_open_ro", set_open("raid1", RAID_TYPE_RAW, RO | BDEV), {}},
        {"raid5_open_rw", set_open("raid5_ls", RAID_TYPE_RAW, RW | BDEV), {}},
        {"raid5_md_open_rw", set_open(nullptr, RAID_TYPE_MDADM, RW | BDEV), {}},
        {"raid5_md_device_open_ro", [&] {
             bd_dev* dev = bd_open_errp(desc.c_str(), RO | BDEV, nullptr);
             return dev && bd_close(dev) == 0;
         }, {}},
    };
    for (auto _ : state) {
        double total = 0;
        for (row& r : rows) {
            const double rate = opens_per_second(r.one);
            if (rate < 0) return state.SkipWithError(r.name);
            r.runs.push_back({rate, 0});
            total += kOpens / rate;
        }
        state.SetIterationTime(total);
    }
    for (const row& r : rows) {
        const double m = bench_median(r.runs, &bench_sample::wall);
        state.counters[std::string(r.name) + "_per_s"] = m;
        char text[128];
        snprintf(text, sizeof text, "%s: %.0f opens/s", r.name, m);
        g_notes.push_back(text);
    }
}

#define RAID_BENCH(fn, name) \
    BENCHMARK(fn)->Name(name)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kRuns)
RAID_BENCH(BM_Raid5Read, "raid5_ls_4x1GiB_seq_read");
RAID_BENCH(BM_Raid5DegradedRead, "raid5_ls_4x1GiB_degraded_read");
RAID_BENCH(BM_Raid5Write, "raid5_ls_4x1GiB_seq_write");
RAID_BENCH(BM_Raid5StripeWrite, "raid5_ls_4x1GiB_seq_write_whole_stripes");
RAID_BENCH(BM_Raid6Read, "raid6_ls_4x1GiB_seq_read");
RAID_BENCH(BM_Raid6DegradedRead, "raid6_ls_4x1GiB_degraded_read");
RAID_BENCH(BM_Raid6Write, "raid6_ls_4x1GiB_seq_write");
RAID_BENCH(BM_Raid1Read, "raid1_4x1GiB_seq_read");
RAID_BENCH(BM_Raid1SmallRead, "raid1_4x1GiB_4k_read");
RAID_BENCH(BM_Raid1MdRead, "raid1_md_4x1GiB_seq_read");
RAID_BENCH(BM_Raid5MdWrite, "raid5_ls_md_4x1GiB_seq_write");
RAID_BENCH(BM_Raid5MdStripeWrite, "raid5_ls_md_4x1GiB_seq_write_whole_stripes");
RAID_BENCH(BM_Raid6MdWrite, "raid6_ls_md_4x1GiB_seq_write");
RAID_BENCH(BM_Raid5ActiveMark, "raid5_ls_md_active_mark");
RAID_BENCH(BM_Raid5Repair, "raid5_ls_md_4x1GiB_repair");
RAID_BENCH(BM_RaidOpens, "raid_4x1GiB_opens");

}  // namespace

int main(int argc, char** argv) {
    log2_set_level(log2_get_ctx(nullptr), LOG_ERR);  // the sets' debug lines would swamp the figures
    bd_drivers_init(nullptr);
    g_load_before = loadavg();
    const int rc = bench_main_with_file(argc, argv, "kx_raid_bench", "raw.img", &g_raw, make_files);
    if (rc != 0) return rc;
    printf("load average before: %s, after: %s\n", g_load_before.c_str(), loadavg().c_str());
    for (const ratio_line& l : g_lines)
        printf("ratio %s: %.2f\u00d7 wall, %.2f\u00d7 cpu (ours %.3f s, cpu %.3f s; %s %.3f s, cpu %.3f s)\n", l.text.c_str(),
               l.ref / l.ours, l.ref_cpu / l.our_cpu, l.ours, l.our_cpu, l.text.substr(l.text.find(" vs ") + 4).c_str(),
               l.ref, l.ref_cpu);
    for (const std::string& n : g_notes) printf("%s\n", n.c_str());
    return 0;
}
