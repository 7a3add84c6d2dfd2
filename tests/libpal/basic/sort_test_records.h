// Test helper for the sorts: keyed records of any size, input shapes, and
// the reference results of the standard library.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace sort_test {

// A record of S bytes: a small key that many records share, and a payload
// (the record's input position) that tells records of equal key apart.
// S = 1: signed high nibble key, low nibble payload; S = 2..7: int16 key;
// S >= 8: int32 key.
template <size_t S>
using Rec = std::array<unsigned char, S>;

template <size_t S>
int key_of(const void* p) {
    const auto* b = static_cast<const unsigned char*>(p);
    if constexpr (S == 1) {
        return static_cast<int8_t>(b[0]) >> 4;
    } else if constexpr (S < 8) {
        int16_t k;
        memcpy(&k, b, 2);
        return k;
    } else {
        int32_t k;
        memcpy(&k, b, 4);
        return k;
    }
}

template <size_t S>
Rec<S> make_rec(int64_t key, size_t pos) {
    Rec<S> r{};
    if constexpr (S == 1) {
        r[0] = static_cast<unsigned char>(((key & 0xf) << 4) | (pos & 0xf));
    } else {
        constexpr size_t ks = S < 8 ? 2 : 4;
        if constexpr (ks == 2) {
            int16_t k = static_cast<int16_t>(key);
            memcpy(r.data(), &k, 2);
        } else {
            int32_t k = static_cast<int32_t>(key);
            memcpy(r.data(), &k, 4);
        }
        for (size_t i = ks; i < S; ++i) r[i] = static_cast<unsigned char>(pos >> (8 * ((i - ks) % 8)));
    }
    return r;
}

// Two-argument and three-argument comparators by key; the three-argument one
// counts its calls in *ctx.
template <size_t S>
int cmp_key(const void* a, const void* b) {
    int x = key_of<S>(a), y = key_of<S>(b);
    return (x > y) - (x < y);
}

template <size_t S>
int cmp_key_r(const void* a, const void* b, void* ctx) {
    ++*static_cast<size_t*>(ctx);
    return cmp_key<S>(a, b);
}

enum Shape { RANDOM_DUPS, RANDOM_WIDE, SORTED, REVERSED, REVERSED_DUPS, EQUAL, ORGAN_PIPE, SAWTOOTH, RUNS };
constexpr Shape kShapes[] = {RANDOM_DUPS, RANDOM_WIDE, SORTED, REVERSED, REVERSED_DUPS,
                             EQUAL,       ORGAN_PIPE,  SAWTOOTH, RUNS};

inline const char* shape_name(Shape s) {
    static const char* names[] = {"random_dups", "random_wide", "sorted",   "reversed", "reversed_dups",
                                  "equal",       "organ_pipe",  "sawtooth", "runs"};
    return names[s];
}

inline std::vector<int64_t> make_keys(Shape shape, size_t n, std::mt19937_64& rng) {
    std::vector<int64_t> k(n);
    int64_t sn = static_cast<int64_t>(n);
    size_t run_left = 0;
    int64_t run_key = 0;
    for (size_t i = 0; i < n; ++i) {
        int64_t si = static_cast<int64_t>(i);
        switch (shape) {
        case RANDOM_DUPS: k[i] = static_cast<int64_t>(rng() % (n / 4 + 1)); break;
        case RANDOM_WIDE: k[i] = static_cast<int64_t>(rng()); break;
        case SORTED: k[i] = si; break;
        case REVERSED: k[i] = sn - si; break;
        case REVERSED_DUPS: k[i] = (sn - si) / 3; break;
        case EQUAL: k[i] = 7; break;
        case ORGAN_PIPE: k[i] = si < sn / 2 ? si : sn - si; break;
        case SAWTOOTH: k[i] = si % 37; break;
        case RUNS:
            // Ascending runs of random lengths: merges that gallop.
            if (run_left == 0) {
                run_left = 1 + rng() % 300;
                run_key = static_cast<int64_t>(rng() % 1000);
            }
            --run_left;
            k[i] = run_key;
            run_key += static_cast<int64_t>(rng() % 3);
            break;
        }
    }
    return k;
}

template <size_t S>
std::vector<Rec<S>> make_recs(Shape shape, size_t n, std::mt19937_64& rng) {
    auto keys = make_keys(shape, n, rng);
    std::vector<Rec<S>> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = make_rec<S>(keys[i], i);
    return v;
}

template <size_t S>
std::vector<Rec<S>> stable_reference(std::vector<Rec<S>> v) {
    std::stable_sort(v.begin(), v.end(),
                     [](const Rec<S>& a, const Rec<S>& b) { return key_of<S>(a.data()) < key_of<S>(b.data()); });
    return v;
}

template <size_t S>
std::vector<int> keys_of(const std::vector<Rec<S>>& v) {
    std::vector<int> k;
    k.reserve(v.size());
    for (const auto& r : v) k.push_back(key_of<S>(r.data()));
    return k;
}

// Same records, in any order.
template <size_t S>
bool same_multiset(std::vector<Rec<S>> a, std::vector<Rec<S>> b) {
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    return a == b;
}

}  // namespace sort_test
