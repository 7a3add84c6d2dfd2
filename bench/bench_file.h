// Benchmark helper: the main of a benchmark that works on one file, made in a
// temporary directory of its own which is removed (with all it holds) at the
// end.
#pragma once

#include <benchmark/benchmark.h>

#include <ftw.h>
#include <stdlib.h>

#include <cstdio>
#include <string>

#include "bench_ratio.h"

// Makes the directory "/tmp/<prefix>.XXXXXX", sets *file to name inside it,
// calls make() and runs the registered benchmarks when it succeeds, then
// prints their comparisons (bench_ratio.h). The exit status.
inline int bench_main_with_file(int argc, char** argv, const char* prefix, const char* name, std::string* file,
                                bool (*make)()) {
    benchmark::Initialize(&argc, argv);
    std::string tmpl = std::string("/tmp/") + prefix + ".XXXXXX";
    if (!mkdtemp(tmpl.data())) {
        perror("mkdtemp");
        return 1;
    }
    *file = tmpl + "/" + name;
    int rc = 0;
    if (make()) {
        benchmark::RunSpecifiedBenchmarks();
        bench_ratio_print();
    } else {
        perror(("making " + *file).c_str());
        rc = 1;
    }
    benchmark::Shutdown();
    nftw(tmpl.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
         FTW_DEPTH | FTW_PHYS);
    return rc;
}
