// File handles against the system's own tools on 1 GiB files in /tmp:
//  - sequential 1 MiB positional reads and writes (os_file_pread/os_file_pwrit)
//    against dd bs=1M on the same file;
//  - a copy of a mostly-zero image through the sparse writer (1 MiB reads,
//    sparse-mode positional writes) against cp --sparse=always.
// The files live in a directory of their own that is removed at the end.
// Every figure is page-cache speed: nothing is synced.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "libpal/os/os_file.h"

#include "bench_command.h"

namespace {

// Times loops over file handles and shell commands doing the same job, all on files in one
// temporary directory. main creates the directory and sets g_dir, make_files fills seq.img and
// dense.img, the benchmarks run, and remove_dir deletes everything. The sequential benchmarks
// share seq.img and rely on it keeping its full size, while dense.img is only read once made. The
// handle loops take their own wall time, which includes open and close.
constexpr size_t kPiece = 1u << 20;
constexpr size_t kFileSize = 1u << 30;
constexpr size_t kPieces = kFileSize / kPiece;

// Empty until main has made the directory; path_of must not be used before then, as it would give
// a path in the root directory.
std::string g_dir;

std::string path_of(const char* name) { return g_dir + "/" + name; }

std::vector<char> data_piece(unsigned seed) {
    std::vector<char> buf(kPiece);
    unsigned x = seed;
    for (auto& c : buf) {
        // A linear congruential step with unsigned wrap-around. The byte is taken from bit 16
        // upwards because the low bits of such a generator repeat quickly, and "| 1" keeps each
        // byte non-zero, so no stretch of a data piece can pass for a hole.
        x = x * 1103515245u + 12345u;
        c = static_cast<char>((x >> 16) | 1);
    }
    return buf;
}

// A dense 1 GiB image: one 1 MiB piece of data in every 64, zeros elsewhere.
bool is_data_piece(size_t i) { return i % 64 == 3; }

bool make_files() {
    const std::vector<char> data = data_piece(7);
    const std::vector<char> zeros(kPiece, 0);
    for (const char* name : {"seq.img", "dense.img"}) {
        const int fd = open(path_of(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        for (size_t i = 0; i < kPieces; ++i) {
            const bool dense = strcmp(name, "dense.img") == 0;
            // seq.img gets data in all its pieces. dense.img gets it in pieces 3, 67, 131 and so
            // on up to 963, which is 16 MiB of the 1024; its zeros are written out rather than
            // skipped, so finding them is left to the copier.
            const char* p = (!dense || is_data_piece(i)) ? data.data() : zeros.data();
            if (write(fd, p, kPiece) != static_cast<ssize_t>(kPiece)) {
                close(fd);
                return false;
            }
        }
        close(fd);
    }
    return true;
}

void remove_dir() {
    if (g_dir.empty()) return;
    // FTW_DEPTH visits the contents before the directory, which remove can delete only once it is
    // empty; FTW_PHYS keeps the walk from following symbolic links. A non-zero result from remove
    // ends the walk.
    nftw(g_dir.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
         FTW_DEPTH | FTW_PHYS);
}

void BM_PwritSeq(benchmark::State& state) {
    const std::vector<char> buf = data_piece(11);
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        os_file_t* f = os_file_open(path_of("seq.img").c_str(), WO);
        if (!f) {
            state.SkipWithError("open failed");
            return;
        }
        for (size_t i = 0; i < kPieces; ++i) {
            // A short write counts as a failure. The break leaves only the inner loop, so the
            // handle is still closed and the iteration still gets a time.
            if (os_file_pwrit(f, buf.data(), kPiece, i * kPiece) != static_cast<int64_t>(kPiece)) {
                state.SkipWithError("write failed");
                break;
            }
        }
        os_file_close(f);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

void BM_DdWrite(benchmark::State& state) {
    // conv=notrunc makes dd overwrite the existing file instead of cutting it to zero length
    // first. The count of 1024 is kPieces written by hand and must change with kFileSize.
    timed_command(state, "dd if=/dev/zero of=" + path_of("seq.img") + " bs=1M count=1024 conv=notrunc status=none", kFileSize);
}

void BM_PreadSeq(benchmark::State& state) {
    std::vector<char> buf(kPiece);
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        os_file_t* f = os_file_open(path_of("seq.img").c_str(), RO);
        if (!f) {
            state.SkipWithError("open failed");
            return;
        }
        for (size_t i = 0; i < kPieces; ++i) {
            if (os_file_pread(f, buf.data(), kPiece, i * kPiece) != static_cast<int64_t>(kPiece)) {
                state.SkipWithError("read failed");
                break;
            }
        }
        // Makes the buffer count as used, so the reads can't be treated as having no effect.
        benchmark::DoNotOptimize(buf.data());
        os_file_close(f);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

void BM_DdRead(benchmark::State& state) {
    // No count is given: dd stops at the end of the file, so the rate is right only while seq.img
    // is exactly kFileSize long.
    timed_command(state, "dd if=" + path_of("seq.img") + " of=/dev/null bs=1M status=none", kFileSize);
}

// Copies dense.img into a new sparse file: 1 MiB reads, sparse-mode writes.
void BM_SparseCopy(benchmark::State& state) {
    std::vector<char> buf(kPiece);
    const std::string out = path_of("sparse_ours.img");
    for (auto _ : state) {
        // Removes the previous copy before the clock starts, so freeing its blocks is not charged
        // to this iteration.
        unlink(out.c_str());
        const auto t0 = std::chrono::steady_clock::now();
        os_file_t* in = os_file_open(path_of("dense.img").c_str(), RO);
        os_file_t* f = os_file_open(out.c_str(), WO | CREAT | TRUNC | SPARSE_W);
        // The mode is checked as well as the handles, so that a plain dense copy is not timed
        // under this name.
        if (!in || !f || !f->sparse_mode) {
            state.SkipWithError("open failed");
            return;
        }
        for (size_t i = 0; i < kPieces; ++i) {
            const int64_t n = os_file_pread(in, buf.data(), kPiece, i * kPiece);
            // The second test runs only once n is known to be kPiece, so both the read and the
            // write must be complete.
            if (n != static_cast<int64_t>(kPiece) || os_file_pwrit(f, buf.data(), kPiece, i * kPiece) != n) {
                state.SkipWithError("copy failed");
                break;
            }
        }
        os_file_close(in);
        os_file_close(f);  // extends over the trailing hole and syncs
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    struct stat st;
    // st_blocks counts 512-byte units whatever the file system's block size. If just the 16 data
    // pieces are allocated, that is 32768 units, and 32768 * 512 / 1 MiB gives 16; a fully dense
    // copy would give about 1024.
    if (stat(out.c_str(), &st) == 0) state.counters["alloc_MiB"] = static_cast<double>(st.st_blocks) * 512 / kPiece;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

void BM_CpSparse(benchmark::State& state) {
    const std::string out = path_of("sparse_cp.img");
    // cp does not sync; the sync makes it pay what the sparse close pays.
    timed_command(state, "rm -f " + out + " && cp --sparse=always " + path_of("dense.img") + " " + out +
                             " && sync " + out, kFileSize);
    struct stat st;
    // The same measure as for our copy, so the two can be compared for space as well as time.
    if (stat(out.c_str(), &st) == 0) state.counters["alloc_MiB"] = static_cast<double>(st.st_blocks) * 512 / kPiece;
}

// With UseManualTime the reported time is what the iterations pass to SetIterationTime. The fixed
// count stops the library from choosing its own number of 1 GiB passes.
BENCHMARK(BM_PwritSeq)->Name("pwrit_1MiB_seq_1GiB")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_DdWrite)->Name("dd_write_bs1M_1GiB")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_PreadSeq)->Name("pread_1MiB_seq_1GiB")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_DdRead)->Name("dd_read_bs1M_1GiB")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_SparseCopy)->Name("sparse_copy_1GiB")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_CpSparse)->Name("cp_sparse_always_1GiB")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Must be a writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/kx_file_bench.XXXXXX";
    if (!mkdtemp(tmpl)) {
        perror("mkdtemp");
        return 1;
    }
    g_dir = tmpl;
    int rc = 0;
    if (make_files()) {
        benchmark::RunSpecifiedBenchmarks();
    } else {
        perror("making the 1 GiB files");
        rc = 1;
    }
    benchmark::Shutdown();
    // Reached whether or not make_files succeeded, so files left half written by a full disk are
    // deleted too.
    remove_dir();
    return rc;
}
