// Shared by the kxz tests: mixed sample data, the images of the tests' own
// Python writer and reader (tests/python/kxzimg.py), and small file helpers.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>

#include "support/pack_sample.h"
#include "support/text_oracle.h"

namespace kxz_sample {

// n bytes of 4 KiB pieces that pack differently: text, random bytes, zeros.
inline std::string mixed(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    const std::string text = pack_sample_text(1 << 16);
    std::string s;
    s.reserve(n + 4096);
    while (s.size() < n) {
        const size_t piece = 4096;
        switch (rng() % 3) {
        case 0:
            s += text.substr(rng() % (text.size() - piece), piece);
            break;
        case 1:
            for (size_t i = 0; i < piece; ++i) s += static_cast<char>(rng());
            break;
        default:
            s.append(piece, '\0');
        }
    }
    s.resize(n);
    return s;
}

inline std::string script() { return std::string(KX_PYTHON_DIR) + "/kxzimg.py"; }

// The Python writer's image of the file src: `opts` as its command line
// takes them ("--big", "--none", "--interval N", "--open").
inline bool py_write(const std::string& src, const std::string& image, uint32_t block_len,
                     const std::string& opts = {}) {
    return text_oracle::run_status("/usr/bin/python3 '" + script() + "' write '" + src + "' '" + image + "' " +
                                   std::to_string(block_len) + " " + opts) == 0;
}

// The Python reader's verdict on an image: "ok <sha256>" or "bad <why>".
inline std::string py_check(const std::string& image) {
    std::string out;
    text_oracle::run_status("/usr/bin/python3 '" + script() + "' check '" + image + "'", {}, &out);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// "ok " and the sha256 of the bytes, as py_check gives it for their image.
inline std::string ok_sha(const std::string& bytes) {
    std::string out;
    text_oracle::run_status("sha256sum", bytes, &out);
    return "ok " + out.substr(0, 64);
}

inline bool exists(const std::string& p) { return std::filesystem::exists(p); }

inline uint64_t file_size(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

}  // namespace kxz_sample
