// Benchmark helper: runs a shell command (the reference tool a figure is
// compared with), with its wall time, the CPU time of its processes and,
// when asked, what it printed.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_ratio.h"

struct command_run {
    bool ok = false;
    double wall = 0;    // seconds, start to end of the whole command
    double cpu = 0;     // user and system seconds of its processes
    std::string out;    // its standard output, when captured
};

// Runs cmd through the shell; with capture, its standard output is kept
// (append 2>&1 to keep its errors too).
inline command_run run_command(const std::string& cmd, bool capture = false) {
    command_run r;
    const double cpu0 = bench_cpu_seconds(RUSAGE_CHILDREN);
    const auto t0 = std::chrono::steady_clock::now();
    if (capture) {
        FILE* p = popen(cmd.c_str(), "r");
        if (p) {
            char buf[4096];
            for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
            r.ok = pclose(p) == 0;
        }
    } else {
        r.ok = std::system(cmd.c_str()) == 0;
    }
    r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.cpu = bench_cpu_seconds(RUSAGE_CHILDREN) - cpu0;
    return r;
}

// The least wall and CPU seconds of five runs of cmd: given no work (an
// empty input), its start-up and exit alone, to be taken off a tool's
// whole run. The least, not the median: on a loaded machine the runs of
// a few milliseconds are the ones the load stretches most.
inline command_run startup_run(const std::string& cmd) {
    command_run m;
    m.ok = true;
    for (int i = 0; i < 5; ++i) {
        const command_run r = run_command(cmd);
        m.ok = m.ok && r.ok;
        m.wall = i ? std::min(m.wall, r.wall) : r.wall;
        m.cpu = i ? std::min(m.cpu, r.cpu) : r.cpu;
    }
    return m;
}

// Times cmd as the iteration's time. With a comparison name, every run is
// also recorded as the peer's side of that comparison (peer: the tool as
// the ratio line names it). With startup_cmd (the tool given no work),
// startup_run of that is taken off every run: the time left is the tool's
// work.
inline void timed_command(benchmark::State& state, const std::string& cmd, uint64_t bytes_per_iteration,
                          const char* comparison = nullptr, const char* peer = nullptr,
                          const std::string& startup_cmd = "") {
    command_run startup;
    if (!startup_cmd.empty() && !(startup = startup_run(startup_cmd)).ok) {
        state.SkipWithError(("failed: " + startup_cmd).c_str());
        return;
    }
    for (auto _ : state) {
        const command_run r = run_command(cmd);
        if (!r.ok) {
            state.SkipWithError(("failed: " + cmd).c_str());
            return;
        }
        state.SetIterationTime(r.wall - startup.wall);
        if (comparison) bench_ratio_peer(comparison, peer ? peer : cmd, r.wall - startup.wall, r.cpu - startup.cpu);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes_per_iteration));
    if (!startup_cmd.empty()) state.counters["startup_ms"] = startup.wall * 1e3;
}
