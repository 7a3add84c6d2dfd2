// Sample data for the pack codecs: text-like bytes (a fixed mix of words)
// that LZ4 packs to a little under half, the same in tests and benchmarks.
#pragma once

#include <cstddef>
#include <random>
#include <string>

inline std::string pack_sample_text(size_t n) {
    static const char* const words[] = {"block ", "device ", "read ", "write ", "0000 ", "kxsd ", "\n", "sector "};
    std::mt19937 rng(7);
    std::string s;
    while (s.size() < n) s += words[rng() % 8];
    s.resize(n);
    return s;
}
