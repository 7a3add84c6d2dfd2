// Replays inputs through a fuzz target without libFuzzer: every argument is
// a file or a directory whose regular files are read in name order; each
// input is handed to LLVMFuzzerTestOneInput in a buffer of exactly its size,
// so the sanitizers see a read past its end. A target that defines
// fuzz_replay_done is asked after the last input whether its inputs reached
// what they are meant to reach (non-zero: they did not). Exit status 0 when
// every input was replayed (and the target is content), 1 when an argument
// or a file could not be read or the target is not content.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" __attribute__((weak)) int fuzz_replay_done();

namespace {

bool replay_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        fprintf(stderr, "fuzz_replay: cannot read %s\n", path.c_str());
        return false;
    }
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size()]);
    std::copy(bytes.begin(), bytes.end(), exact.get());
    LLVMFuzzerTestOneInput(exact.get(), bytes.size());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
    namespace fs = std::filesystem;
    bool ok = true;
    size_t count = 0;
    for (int i = 1; i < argc; ++i) {
        std::error_code ec;
        std::vector<fs::path> files;
        if (fs::is_directory(argv[i], ec)) {
            for (const auto& e : fs::directory_iterator(argv[i], ec))
                if (e.is_regular_file()) files.push_back(e.path());
            std::sort(files.begin(), files.end());
        } else {
            files.emplace_back(argv[i]);
        }
        if (ec || files.empty()) {
            fprintf(stderr, "fuzz_replay: nothing to replay in %s\n", argv[i]);
            ok = false;
        }
        for (const auto& f : files) {
            ok = replay_file(f) && ok;
            ++count;
        }
    }
    printf("fuzz_replay: %zu inputs\n", count);
    if (fuzz_replay_done && fuzz_replay_done() != 0) {
        fprintf(stderr, "fuzz_replay: the inputs no longer reach what the target checks\n");
        ok = false;
    }
    return ok ? 0 : 1;
}
