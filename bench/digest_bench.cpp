// Digest throughput on one core: a 256 MiB buffer hashed four times (1 GiB)
// per run through the streaming calls, as a file hashing job feeds them.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "libpal/hash/pl_digest_hw.h"
#include "libpal/hash/pl_md5.h"
#include "libpal/hash/pl_sha1.h"
#include "libpal/hash/pl_sha256.h"
#include "libpal/hash/pl_sha512.h"
#include "libpal/hash/pl_sm3.h"
#include "libpal/hash/pl_xxh3.h"

namespace {

// Measures each digest by feeding one context the same shared buffer once per iteration, with init
// before the timed loop and final after it. Because the iteration count is fixed at kPasses, a run
// hashes a single 1 GiB message rather than four separate ones. The hardware setting is changed
// around each bm_digest run and put back afterwards, so the benchmarks don't affect one another.
constexpr size_t kBufSize = size_t{256} << 20;
constexpr int kPasses = 4;

const std::vector<uint8_t>& buffer() {
    static const std::vector<uint8_t> buf = [] {
        std::vector<uint8_t> b(kBufSize);
        uint64_t x = 0x9e3779b97f4a7c15;
        // A xorshift step; the seed must not be zero, since zero would map to itself for ever.
        for (auto& c : b) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            c = static_cast<uint8_t>(x);
        }
        return b;
    }();
    return buf;
}

template <typename Ctx, size_t N, void (*Init)(Ctx*), void (*Update)(Ctx*, const void*, size_t),
          void (*Final)(Ctx*, uint8_t*)>
void bm_digest(benchmark::State& state) {
    const auto& buf = buffer();
    // Argument: the PL_DIGEST_HW_ bits to use (0: portable code only).
    const int bits = static_cast<int>(state.range(0));
    // Set before Init, and the old value kept, because the setting lives outside the context and
    // would outlast this run.
    const int prev = pl_digest_hw_set(bits);
    // Needs each requested bit: if only BMI2 is available, a kSha run is skipped. There is no
    // return here, because the timed loop then runs zero times and control still reaches the
    // restore at the end.
    if ((pl_digest_hw_available() & bits) != bits) state.SkipWithError("extensions not available");
    Ctx ctx;
    uint8_t digest[N];
    Init(&ctx);
    for (auto _ : state) Update(&ctx, buf.data(), buf.size());
    Final(&ctx, digest);
    benchmark::DoNotOptimize(digest);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buf.size()));
    pl_digest_hw_set(prev);
}

void bm_xxh3(benchmark::State& state) {
    const auto& buf = buffer();
    pl_xxh3_128_t* s = pl_xxh3_128_new();
    uint8_t digest[PL_XXH3_128_DIGEST_SIZE];
    for (auto _ : state) pl_xxh3_128_update(s, buf.data(), buf.size());
    pl_xxh3_128_final(s, digest);
    benchmark::DoNotOptimize(digest);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buf.size()));
    pl_xxh3_128_free(s);
}

// The family is passed in both cases because the preprocessor can't change case: md5 and MD5 give
// pl_md5_init and PL_MD5_DIGEST_SIZE. It ends without a semicolon so that callers can chain Arg
// and the rest.
#define DIGEST_BENCH(name, fam, FAM)                                                          \
    BENCHMARK_TEMPLATE(bm_digest, pl_##fam##_ctx_t, PL_##FAM##_DIGEST_SIZE, pl_##fam##_init,  \
                       pl_##fam##_update, pl_##fam##_final)                                   \
        ->Name(name)

// Paths: 0 the portable code, its BMI2 build, and the SHA extensions.
constexpr int kBmi2 = PL_DIGEST_HW_BMI2;
constexpr int kSha = PL_DIGEST_HW_SHA | PL_DIGEST_HW_BMI2;

DIGEST_BENCH("md5", md5, MD5)->Arg(0)->Iterations(kPasses)->Unit(benchmark::kMillisecond);
// Each Arg registers a separate run whose value reaches bm_digest as range(0).
DIGEST_BENCH("sha1", sha1, SHA1)->Arg(0)->Arg(kBmi2)->Arg(kSha)->Iterations(kPasses)->Unit(benchmark::kMillisecond);
DIGEST_BENCH("sha256", sha256, SHA256)
    ->Arg(0)->Arg(kBmi2)->Arg(kSha)->Iterations(kPasses)->Unit(benchmark::kMillisecond);
DIGEST_BENCH("sha512", sha512, SHA512)->Arg(0)->Arg(kBmi2)->Iterations(kPasses)->Unit(benchmark::kMillisecond);
DIGEST_BENCH("sm3", sm3, SM3)->Arg(0)->Arg(kBmi2)->Iterations(kPasses)->Unit(benchmark::kMillisecond);
BENCHMARK(bm_xxh3)->Name("xxh3_128")->Iterations(kPasses)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
