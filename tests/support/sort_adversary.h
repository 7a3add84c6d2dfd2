// McIlroy's adversary: builds, while a quicksort runs, an input on which its
// pivot choice does as badly as it can ("A Killer Adversary for Quicksort").
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "libpal/basic/pl_sort.h"

struct SortAdversary {
    std::vector<int32_t> val;
    int32_t gas = 0;
    int32_t nsolid = 0;
    int32_t candidate = 0;
    uint64_t comparisons = 0;

    static SortAdversary*& current() {
        static SortAdversary* cur = nullptr;
        return cur;
    }

    static int cmp(const void* pa, const void* pb) {
        SortAdversary& a = *current();
        a.comparisons++;
        int32_t x, y;
        memcpy(&x, pa, 4);
        memcpy(&y, pb, 4);
        if (a.val[x] == a.gas && a.val[y] == a.gas) {
            if (x == a.candidate)
                a.val[x] = a.nsolid++;
            else
                a.val[y] = a.nsolid++;
        }
        if (a.val[x] == a.gas)
            a.candidate = x;
        else if (a.val[y] == a.gas)
            a.candidate = y;
        return (a.val[x] > a.val[y]) - (a.val[x] < a.val[y]);
    }

    // Runs pl_qsort against the adversary on n elements; val then holds the
    // input that drives it worst.
    explicit SortAdversary(size_t n) : val(n, static_cast<int32_t>(n)), gas(static_cast<int32_t>(n)) {
        std::vector<int32_t> idx(n);
        for (size_t i = 0; i < n; ++i) idx[i] = static_cast<int32_t>(i);
        current() = this;
        pl_qsort(idx.data(), n, sizeof(int32_t), cmp);
        current() = nullptr;
    }
};
