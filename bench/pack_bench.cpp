// LZ4 packing of 2 MiB blocks against the lz4 command's own benchmark mode
// (same data, one 2 MiB block, acceleration 17), and blob build and parse
// against memcpy.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "libpack/blobmsg.h"
#include "libpack/zcomp.h"
#include "support/pack_sample.h"

namespace {

constexpr size_t kBlock = 2u << 20;

// Built on the first call and shared from then on, so every benchmark here works on the same
// bytes.
const std::string& block() {
    static const std::string data = pack_sample_text(kBlock);
    return data;
}

// Call it after the timing loop, when iterations() is the final count. The library divides the
// total by the measured time, and MB means 10^6 bytes: 1000 blocks of 2 MiB in one second show as
// 2097 MB/s.
void set_rate(benchmark::State& state, size_t bytes_per_iteration) {
    state.counters["MB/s"] = benchmark::Counter(static_cast<double>(state.iterations() * bytes_per_iteration) / 1e6,
                                                benchmark::Counter::kIsRate);
}

// An open codec together with one packed copy of block(), made before any timing: the unpack
// benchmark reads that copy, and the pack benchmark takes its ratio from the copy's size.
struct Lz4 {
    zcomp_ctx_t z{};
    std::string packed;
    Lz4() {
        snprintf(z.name, sizeof z.name, "lz4");
        zcomp_open_ex(&z);
        // Sized for the worst case first, so that the pack call has room, then cut to the length
        // that call returns.
        packed.resize(zcomp_bound(kBlock));
        packed.resize(static_cast<size_t>(zcomp_pack_ex(&z, block().data(), kBlock, packed.data(), packed.size())));
    }
    ~Lz4() { zcomp_close_ex(&z); }
};

// Besides the mean rate, the fastest single call as the lz4 command reports
// it (its benchmark mode keeps the fastest run), so the two compare alike.
void BM_lz4_pack(benchmark::State& state) {
    Lz4 lz;
    // A separate output, so that the timed calls leave lz.packed as the constructor made it.
    std::string out(zcomp_bound(kBlock), '\0');
    // Longer than any real call, so the first measurement replaces it.
    double fastest = 1e9;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(zcomp_pack_ex(&lz.z, block().data(), kBlock, out.data(), out.size()));
        fastest = std::min(fastest, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    set_rate(state, kBlock);
    state.counters["fastest MB/s"] = static_cast<double>(kBlock) / fastest / 1e6;
    state.counters["ratio"] = static_cast<double>(kBlock) / static_cast<double>(lz.packed.size());
}

void BM_lz4_unpack(benchmark::State& state) {
    Lz4 lz;
    void* out = nullptr;
    for (auto _ : state) benchmark::DoNotOptimize(zcomp_unpack2_ex(&lz.z, lz.packed.data(), lz.packed.size(), &out, kBlock));
    // The rate counts unpacked bytes, not packed ones, which is also how the pack side counts.
    set_rate(state, kBlock);
}

// The lz4 command's benchmark mode on the same block; its own figures
// (compression and decompression MB/s) become the counters.
void BM_lz4_cli_reference(benchmark::State& state) {
    const std::string path = (std::filesystem::temp_directory_path() / ("kx_pack_bench_" + std::to_string(getpid()))).string();
    std::ofstream(path, std::ios::binary).write(block().data(), static_cast<std::streamsize>(kBlock));
    // The block size equals the file size, so the tool handles the file as a single block.
    // Standard error is joined in so that the figures are caught on whichever stream they are
    // printed.
    const std::string cmd = "lz4 -b1 --fast=17 -B" + std::to_string(kBlock) + " -i1 '" + path + "' 2>&1";
    double pack = 0, unpack = 0;
    for (auto _ : state) {
        FILE* p = popen(cmd.c_str(), "r");
        std::string text;
        char buf[4096];
        // Reads to the end of the output before pclose, which waits for the command to exit; a
        // command blocked on a full pipe would never get there.
        for (size_t n; p && (n = fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
        if (!p || pclose(p) != 0) {
            state.SkipWithError(("failed: " + cmd).c_str());
            break;
        }
        // The last progress line: "... (ratio), <pack> MB/s ,<unpack> MB/s".
        const size_t end = text.rfind("MB/s ,");
        // Steps back from the last "MB/s ," to the comma before the pack figure. For "(2.100),
        // 800.0 MB/s ,4000.0 MB/s" the scan starts at the comma after the bracket and yields 800
        // and 4000. A failed first search passes npos on, so one test below covers both.
        const size_t start = end == std::string::npos ? end : text.rfind(',', end);
        if (start == std::string::npos || sscanf(text.c_str() + start, ",%lf MB/s ,%lf", &pack, &unpack) != 2) {
            state.SkipWithError("no figures in the lz4 output");
            break;
        }
    }
    // The failure branches leave the loop with break rather than return, so the temporary file is
    // removed on those paths too.
    std::filesystem::remove(path);
    state.counters["pack MB/s"] = pack;
    state.counters["unpack MB/s"] = unpack;
}

// A read reply: a 2 MiB reserved binary, filled and shrunk.
void BM_blob_build_2MiB(benchmark::State& state) {
    blob_buf_t b{};
    const std::string& data = block();
    for (auto _ : state) {
        blob_buf_init(&b, BLOBMSG_TYPE_TABLE);
        blobmsg_add_field(&b, BLOBMSG_TYPE_INT32, "errno", "\0\0\0\0", 4);
        void* dst = nullptr;
        // Reserves the worst-case packed size although only kBlock bytes are filled; the data is
        // written straight into the message through dst, and the later call cuts the field to the
        // length used.
        blob_attr_t* a = blobmsg_alloc_binary_buffer(&b, "data", zcomp_bound(kBlock), &dst);
        memcpy(dst, data.data(), kBlock);
        blobmsg_add_binary_buffer(&b, a, kBlock);
        benchmark::DoNotOptimize(b.buf);
    }
    blob_buf_free(&b);
    set_rate(state, kBlock);
}

void BM_memcpy_2MiB(benchmark::State& state) {
    std::vector<char> dst(kBlock);
    for (auto _ : state) {
        memcpy(dst.data(), block().data(), kBlock);
        // Together with the clobber below, this makes the compiler treat the copied bytes as used;
        // otherwise it could drop the copy.
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    set_rate(state, kBlock);
}

// A request of 10 fields parsed against its policy.
struct TenFields {
    // The policy entries point into the strings of names, so an object must not be copied or
    // moved, and names must not change once the policy is filled.
    blob_buf_t b{};
    blobmsg_policy_t policy[10];
    std::vector<std::string> names;
    TenFields() {
        blob_buf_init(&b, BLOBMSG_TYPE_TABLE);
        // All names are added before the next loop takes their c_str(): a growing vector moves its
        // strings, and a short string keeps its characters inside itself, so pointers taken
        // earlier would dangle.
        for (int i = 0; i < 10; ++i) names.push_back("field_" + std::to_string(i));
        for (int i = 0; i < 10; ++i) {
            // Even fields are strings and odd ones 64-bit integers, five of each.
            const int type = i % 2 ? BLOBMSG_TYPE_INT64 : BLOBMSG_TYPE_STRING;
            policy[i] = {names[static_cast<size_t>(i)].c_str(), type};
            // The string's length of 16 is its 15 characters and the closing zero; the integer is
            // given as 8 raw bytes.
            if (type == BLOBMSG_TYPE_STRING)
                blobmsg_add_field(&b, type, policy[i].name, "/some/path/name", 16);
            else
                blobmsg_add_field(&b, type, policy[i].name, "\0\0\0\0\0\0\1\0", 8);
        }
    }
    ~TenFields() { blob_buf_free(&b); }
    const void* data() const { return blob_data(static_cast<blob_attr_t*>(b.buf)); }
    size_t len() const { return static_cast<size_t>(blob_len(static_cast<blob_attr_t*>(b.buf))); }
};

void BM_blob_parse_10_fields(benchmark::State& state) {
    TenFields f;
    blob_attr_t* tb[10];
    for (auto _ : state) benchmark::DoNotOptimize(blobmsg_parse(f.policy, 10, tb, f.data(), f.len()));
    set_rate(state, f.len());
}

// Copies the very bytes that the parse benchmark reads, so the two rates can be set side by side.
void BM_memcpy_10_fields(benchmark::State& state) {
    TenFields f;
    std::vector<char> dst(f.len());
    for (auto _ : state) {
        memcpy(dst.data(), f.data(), f.len());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    set_rate(state, f.len());
}

BENCHMARK(BM_lz4_pack)->Unit(benchmark::kMicrosecond);
// One iteration is enough, as the command repeats the work itself; its figures are in the
// counters, while the time shown for this row is that of running the whole command.
BENCHMARK(BM_lz4_cli_reference)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_lz4_unpack)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_blob_build_2MiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_memcpy_2MiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_blob_parse_10_fields);
BENCHMARK(BM_memcpy_10_fields);

}  // namespace

BENCHMARK_MAIN();
