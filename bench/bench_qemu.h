// Benchmark helper: `qemu-img bench`, one process sending many requests of
// one size, one in flight, at offsets 0, step, 2 × step, ... taken modulo
// the image's size (qemu-img 7.2 moves each request on by the step and wraps
// at the image's end). Its own "Run completed in" time covers the requests
// alone, not its start-up; our side reads or writes the same offsets.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_command.h"

// The offsets qemu-img bench uses for count requests with this step.
inline std::vector<uint64_t> qemu_bench_offsets(size_t count, uint64_t step, uint64_t image_size) {
    std::vector<uint64_t> v(count);
    uint64_t off = 0;
    for (auto& o : v) {
        o = off;
        off = (off + step) % image_size;
    }
    return v;
}

// The command line: count requests of len bytes, one in flight, through the
// host's page cache (-t writeback); opts adds -w, --pattern and the like.
inline std::string qemu_bench_command(const std::string& image, const char* format, size_t count, uint32_t len,
                                      uint64_t step, const std::string& opts = "") {
    return "qemu-img bench -f " + std::string(format) + " -t writeback -d 1 -c " + std::to_string(count) + " -s " +
           std::to_string(len) + " -S " + std::to_string(step) + (opts.empty() ? "" : " " + opts) + " '" + image +
           "' 2>&1";
}

// Runs it; the seconds it reports for its requests, or -1.
inline double qemu_bench_seconds(const std::string& cmd) {
    const command_run r = run_command(cmd, true);
    const size_t at = r.out.find("Run completed in ");
    double s = -1;
    if (!r.ok || at == std::string::npos || sscanf(r.out.c_str() + at, "Run completed in %lf", &s) != 1) return -1;
    return s;
}
