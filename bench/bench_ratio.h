// Benchmark helper: comparisons of our figure with a reference tool's on the
// same work. Each side records every run (wall seconds and, where known,
// CPU seconds); after the table, bench_ratio_print gives one line per
// comparison with the ratio of the medians, the reference's time over ours
// (above 1: we are faster), e.g.
//   ratio kxz_write_1GiB vs lz4 --fast=17 --no-frame-crc -B1024KB: 1.07x wall, 1.05x cpu
//       (ours 0.812 s, cpu 0.790 s; peer 0.870 s, cpu 0.830 s; medians of 3 and 3 runs)
// CPU seconds are those of the processes doing the work (ours: this process
// unless the comparison says otherwise; the peer's: its child processes).
#pragma once

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

struct bench_sample {
    double wall = 0;
    double cpu = -1;  // below 0: not known
};

struct bench_comparison {
    std::string name;  // what both do
    std::string peer;  // the reference tool, as run
    std::vector<bench_sample> ours, theirs;
};

inline std::vector<bench_comparison>& bench_comparisons() {
    static std::vector<bench_comparison> all;
    return all;
}

inline bench_comparison& bench_comparison_of(const std::string& name) {
    auto& all = bench_comparisons();
    for (auto& c : all)
        if (c.name == name) return c;
    all.push_back({name, "", {}, {}});
    return all.back();
}

// One run of ours; cpu below 0 when not known.
inline void bench_ratio_ours(const std::string& name, double wall, double cpu = -1) {
    bench_comparison_of(name).ours.push_back({wall, cpu});
}

// One run of the reference tool peer on the same work.
inline void bench_ratio_peer(const std::string& name, const std::string& peer, double wall, double cpu = -1) {
    bench_comparison& c = bench_comparison_of(name);
    c.peer = peer;
    c.theirs.push_back({wall, cpu});
}

// User and system seconds of this process (RUSAGE_SELF) or of its waited-for
// children (RUSAGE_CHILDREN).
inline double bench_cpu_seconds(int who) {
    rusage u{};
    getrusage(who, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The median of the field of the samples; below 0 when one is not known.
inline double bench_median(const std::vector<bench_sample>& v, double bench_sample::*field) {
    std::vector<double> x;
    for (const auto& s : v) x.push_back(s.*field);
    if (x.empty() || *std::min_element(x.begin(), x.end()) < 0) return -1;
    std::sort(x.begin(), x.end());
    const size_t m = x.size() / 2;
    return x.size() % 2 ? x[m] : (x[m - 1] + x[m]) / 2;
}

inline std::string bench_seconds_text(double s) {
    char b[32];
    if (s >= 1)
        snprintf(b, sizeof b, "%.3f s", s);
    else if (s >= 1e-3)
        snprintf(b, sizeof b, "%.2f ms", s * 1e3);
    else
        snprintf(b, sizeof b, "%.2f us", s * 1e6);
    return b;
}

// The lines, in the order the comparisons were first met; a comparison of
// which one side did not run says so.
inline void bench_ratio_print(FILE* out = stdout) {
    for (const auto& c : bench_comparisons()) {
        const std::string head = "ratio " + c.name + " vs " + (c.peer.empty() ? "(peer)" : c.peer) + ": ";
        if (c.ours.empty() || c.theirs.empty()) {
            fprintf(out, "%sno figure (%s did not run)\n", head.c_str(), c.ours.empty() ? "ours" : "the peer");
            continue;
        }
        const double ow = bench_median(c.ours, &bench_sample::wall), pw = bench_median(c.theirs, &bench_sample::wall);
        const double oc = bench_median(c.ours, &bench_sample::cpu), pc = bench_median(c.theirs, &bench_sample::cpu);
        std::string line = head;
        char b[64];
        snprintf(b, sizeof b, "%.2fx wall", ow > 0 ? pw / ow : 0.0);
        line += b;
        if (oc > 0 && pc > 0) {
            snprintf(b, sizeof b, ", %.2fx cpu", pc / oc);
            line += b;
        }
        line += " (ours " + bench_seconds_text(ow) + (oc >= 0 ? ", cpu " + bench_seconds_text(oc) : "") + "; peer " +
                bench_seconds_text(pw) + (pc >= 0 ? ", cpu " + bench_seconds_text(pc) : "") + "; medians of " +
                std::to_string(c.ours.size()) + " and " + std::to_string(c.theirs.size()) + " runs)";
        fprintf(out, "%s\n", line.c_str());
    }
    fflush(out);
}

// The main of a benchmark with comparisons: runs the registered benchmarks,
// then prints the ratio lines.
inline int bench_main_with_ratios(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    bench_ratio_print();
    benchmark::Shutdown();
    return 0;
}
