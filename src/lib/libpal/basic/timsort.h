// TimSort: the stable, adaptive merge sort behind algorithm 3 of pl_qsort_r.
// It finds the runs already present in the data, extends short ones with
// binary insertion sort, keeps a stack of pending runs under a balance rule
// and merges neighbouring runs with galloping. Elements of 4, 8 and 16 bytes
// have forms of their own; every other size goes through the generic form.
#pragma once

#include <cstddef>

#include "libpal/basic/pl_sort.h"

constexpr size_t TIMSORT_MIN_MERGE = 32;    // shorter arrays are sorted without merging
constexpr size_t TIMSORT_MIN_GALLOP = 7;    // initial gallop threshold
constexpr size_t TIMSORT_INITIAL_TMP = 256; // elements of the first temporary buffer
constexpr size_t TIMSORT_MAX_STACK = 85;    // pending runs

// State of one sort; lives on the sorting call's stack.
struct timsort_t {
    char* array;          // element base
    size_t length;        // element count
    size_t width;         // element size in bytes
    pl_cmp_r_fn compare;
    void* ctx;
    size_t min_gallop;
    char* tmp;            // temporary buffer (os_malloc)
    size_t tmp_length;    // its capacity in elements
    size_t stack_size;    // pending runs
    size_t stack_capacity;
    struct {
        char* base;
        size_t length;
    } runs[TIMSORT_MAX_STACK];
};

// Sorts n elements of size bytes in place with cmp_r(a, b, ctx). Returns 0,
// or -1 when the temporary buffer cannot be allocated or the comparator is
// found not to be a consistent order (errno EINVAL); the elements are then a
// permutation of the input in no defined order.
int pl_timsort_r(void* base, size_t n, size_t size, pl_cmp_r_fn cmp_r, void* ctx);

// Minimum run length for an array of n elements (between 16 and 32 for n of
// 32 and more; n itself below that).
size_t min_run_length(size_t n);
