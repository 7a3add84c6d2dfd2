// rsync jobs over 1 GiB against rdiff (the same librsync) with the same
// block and strong-sum lengths, in the same run: the signature of the
// basis, the delta of an edited copy against rdiff's signature, and the
// patch of the basis from rdiff's delta. Job buffers (bs) of 1 MiB; every
// output goes to a file as rdiff's does.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench_command.h"
#include "bench_file.h"
#include "libpal/os/os_file.h"
#include "libpal/os/posix/os_file_stat.h"
#include "librsync2/librsync2.h"

namespace {

constexpr uint64_t kSize = 1ull << 30;
constexpr uint32_t kBs = 1u << 20;
constexpr int kBlockLen = 4096;
constexpr int kStrongLen = 8;
const std::string kArgs = " -b " + std::to_string(kBlockLen) + " -S " + std::to_string(kStrongLen) + " ";

std::string g_basis;
std::string dir_of(const std::string& f) { return f.substr(0, f.rfind('/') + 1); }
std::string at(const char* name) { return dir_of(g_basis) + name; }

// The basis (pseudo-random) and its edited copy (a changed block every 64
// MiB, a few bytes inserted in the middle), then rdiff's signature and delta.
bool make() {
    std::vector<uint64_t> block(kBs / 8);
    uint64_t x = 0x9e3779b97f4a7c15ull;
    FILE* b = fopen(g_basis.c_str(), "wb");
    FILE* n = fopen(at("new").c_str(), "wb");
    if (!b || !n) return false;
    for (uint64_t off = 0; off < kSize; off += kBs) {
        for (uint64_t& w : block) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            w = x;
        }
        fwrite(block.data(), 1, kBs, b);
        if (off % (64u << 20) == 0) block[100] ^= 1;
        if (off == kSize / 2) fwrite("inserted", 1, 8, n);
        fwrite(block.data(), 1, kBs, n);
    }
    fclose(b);
    fclose(n);
    return std::system(("rdiff" + kArgs + "-f signature " + g_basis + " " + at("ref.sig")).c_str()) == 0 &&
           std::system(("rdiff -f delta " + at("ref.sig") + " " + at("new") + " " + at("ref.delta")).c_str()) == 0;
}

rsync2_t* context() {
    rsync2_conf_t conf{};
    conf.strong_len = kStrongLen;
    conf.bs = kBs;
    return rsync_sig_init(&conf);
}

os_file_t* open_read(const std::string& path) { return os_file_open(path.c_str(), RO | POPEN | SEQUENTIAL); }

// Reads a stream to its end into a file; false on a failure.
bool drain(rsync2_t* r, int64_t (*read)(rsync2_t*, void*, size_t), const std::string& out) {
    std::vector<char> buf(kBs);
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    bool ok = fd >= 0;
    for (int64_t n; ok && (n = read(r, buf.data(), buf.size())) != 0;) {
        if (n == -52) {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            continue;
        }
        ok = n > 0 && write(fd, buf.data(), static_cast<size_t>(n)) == n;
    }
    if (fd >= 0) close(fd);
    return ok;
}

bool feed(rsync2_t* r, int64_t (*write_fn)(rsync2_t*, const void*, size_t), const std::string& in) {
    std::vector<char> buf(kBs);
    FILE* f = fopen(in.c_str(), "rb");
    bool ok = f != nullptr;
    for (size_t n; ok && (n = fread(buf.data(), 1, buf.size(), f)) > 0;) ok = write_fn(r, buf.data(), n) >= 0;
    if (f) fclose(f);
    return ok && write_fn(r, nullptr, 0) == 0;
}

void run(benchmark::State& state, bool (*job)(rsync2_t*)) {
    rsync2_t* r = context();
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        if (!r || !job(r)) {
            state.SkipWithError("job failed");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    rsync2_free(r);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

bool signature(rsync2_t* r) {
    return rsync2_sig_open(r, open_read(g_basis), kBlockLen) == 0 && drain(r, rsync2_sig_read, at("our.sig")) &&
           rsync2_sig_close(r) == 0;
}

bool delta(rsync2_t* r) {
    return rsync2_delta_open(r, open_read(at("new"))) == 0 && feed(r, rsync2_delta_write, at("ref.sig")) &&
           drain(r, rsync2_delta_read, at("our.delta")) && rsync2_delta_close(r) == 0;
}

// The patched file replaces a second name of the basis, so every iteration
// starts from the same basis.
bool patch(rsync2_t* r) {
    const std::string target = at("target");
    unlink(target.c_str());
    if (link(g_basis.c_str(), target.c_str()) != 0) return false;
    char tmp_path[4096];
    os_file_t* tmp = os_file_open_unique_mode(target.c_str(), 0600, tmp_path, sizeof tmp_path);
    return tmp && rsync2_patch_open(r, open_read(target), tmp, target.c_str(), tmp_path, -1) == 0 &&
           feed(r, rsync2_patch_write, at("ref.delta")) && rsync2_patch_close(r, nullptr, 0, 0644) == 0;
}

void BM_Signature(benchmark::State& s) { run(s, signature); }
void BM_RdiffSignature(benchmark::State& s) {
    timed_command(s, "rdiff" + kArgs + "-f signature " + g_basis + " " + at("rdiff.sig"), kSize);
}
void BM_Delta(benchmark::State& s) { run(s, delta); }
void BM_RdiffDelta(benchmark::State& s) {
    timed_command(s, "rdiff -f delta " + at("ref.sig") + " " + at("new") + " " + at("rdiff.delta"), kSize);
}
void BM_Patch(benchmark::State& s) { run(s, patch); }
void BM_RdiffPatch(benchmark::State& s) {
    timed_command(s, "rdiff -f patch " + g_basis + " " + at("ref.delta") + " " + at("rdiff.out"), kSize);
}

}  // namespace

BENCHMARK(BM_Signature)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);
BENCHMARK(BM_RdiffSignature)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);
BENCHMARK(BM_Delta)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);
BENCHMARK(BM_RdiffDelta)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);
BENCHMARK(BM_Patch)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);
BENCHMARK(BM_RdiffPatch)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);

int main(int argc, char** argv) { return bench_main_with_file(argc, argv, "rsync_bench", "basis", &g_basis, make); }
