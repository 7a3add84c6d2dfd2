// Benchmark helper: a file of mixed data, the sample the image benchmarks
// write and read (4 KiB pieces of text, random bytes and zeros in a seeded
// order).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "support/pack_sample.h"

// Streams n bytes of mixed 4 KiB pieces into the file.
inline bool write_mixed(const std::string& path, uint64_t n) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    const std::string text = pack_sample_text(1 << 16);
    std::mt19937 rng(46);
    std::vector<char> piece(4096);
    bool ok = true;
    for (uint64_t done = 0; ok && done < n; done += piece.size()) {
        switch (rng() % 3) {
        case 0: {
            const size_t at = rng() % (text.size() - piece.size());
            std::copy(text.begin() + static_cast<long>(at), text.begin() + static_cast<long>(at + piece.size()),
                      piece.begin());
            break;
        }
        case 1:
            for (char& c : piece) c = static_cast<char>(rng());
            break;
        default:
            std::fill(piece.begin(), piece.end(), '\0');
        }
        ok = fwrite(piece.data(), 1, piece.size(), f) == piece.size();
    }
    return fclose(f) == 0 && ok;
}

