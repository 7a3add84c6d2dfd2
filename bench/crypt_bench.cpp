// Sector cipher (AES-256-XTS, 512-byte units, one key for data and tweaks):
//  - 64 KiB transfers in the calling thread against OpenSSL's own XTS
//    ("openssl speed -evp aes-256-xts -bytes 65536", run once here and
//    reported as its bytes per second; that XTS uses two different keys).
//    Both figures divide by the thread's processor time;
//  - 2 MiB transfers split over the pool (one worker per processor).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "libcrypt/crypt_bs2.h"

namespace {

void xts(benchmark::State& state, uint32_t len) {
    cipher_bs_ctx* ctx = cipher_bs_open("aes");
    uint8_t key[32];
    for (int i = 0; i < 32; i++) key[i] = static_cast<uint8_t>(i * 13);
    if (!ctx || cipher_bs_set_key(ctx, key) < 0) {
        state.SkipWithError("cipher_bs_open failed");
        cipher_bs_close(ctx);
        return;
    }
    std::vector<uint8_t> buf(len, 0x5a);
    uint64_t off = 0;
    for (auto _ : state) {
        cipher_bs_encrypt(ctx, off, buf.data(), len);
        off += len;
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
    cipher_bs_close(ctx);
}

void BM_Xts64KiB(benchmark::State& state) { xts(state, 65536); }

void BM_XtsPool2MiB(benchmark::State& state) { xts(state, 2u << 20); }

// OpenSSL's figure: "+F:<n>:AES-256-XTS:<bytes per second>" of its
// machine-readable output.
void BM_OpensslSpeedXts64KiB(benchmark::State& state) {
    double bps = 0;
    for (auto _ : state) {
        FILE* p = popen("openssl speed -evp aes-256-xts -bytes 65536 -seconds 2 -mr 2>/dev/null", "r");
        if (!p) break;
        char line[256];
        while (fgets(line, sizeof line, p))
            if (line[0] == '+' && line[1] == 'F') bps = atof(strrchr(line, ':') + 1);
        pclose(p);
    }
    if (bps <= 0) state.SkipWithError("openssl speed gave no figure");
    state.counters["bytes_per_second"] = bps;
}

BENCHMARK(BM_Xts64KiB)->Name("cipher_bs_encrypt_64KiB_one_thread");
BENCHMARK(BM_OpensslSpeedXts64KiB)->Name("openssl_speed_aes-256-xts_64KiB")->Iterations(1)->Unit(benchmark::kSecond);
// The pool's work runs in its workers: wall time is the measure.
BENCHMARK(BM_XtsPool2MiB)->Name("cipher_bs_encrypt_2MiB_pool")->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
