#define LOG_TAG "pal"

#include "libpal/basic/timsort.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "liblog/liblog.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_err.h"

namespace {

// The sort for one element size: W is the size when it is
// fixed (4, 8 or 16 bytes: single elements move as fixed-size blocks), 0 for
// the generic form whose size is only known at run time.
template <size_t W>
class timsort_width {
public:
    explicit timsort_width(timsort_t* s) : s_(s) {}

    int sort();

private:
    timsort_t* s_;

    size_t w() const {
        if constexpr (W != 0)
            return W;
        else
            return s_->width;
    }
    char* at(char* base, ptrdiff_t i) const { return base + i * static_cast<ptrdiff_t>(w()); }
    int cmp(const void* a, const void* b) const { return s_->compare(a, b, s_->ctx); }

    void copy1(char* dst, const char* src) const { memcpy(dst, src, w()); }
    void copy_n(char* dst, const char* src, size_t n) const { memcpy(dst, src, n * w()); }
    void move_n(char* dst, const char* src, size_t n) const { memmove(dst, src, n * w()); }

    void swap1(char* a, char* b) const;
    void rotate_in(char* dst, char* src) const;
    void reverse(char* a, size_t n) const;

    size_t count_run(char* a, size_t n) const;
    void binary_sort(char* a, size_t hi, size_t start) const;
    size_t gallop_left(const char* key, char* a, size_t len, size_t hint) const;
    size_t gallop_right(const char* key, char* a, size_t len, size_t hint) const;
    int ensure_capacity(size_t need);
    int merge_lo(char* base1, size_t len1, char* base2, size_t len2);
    int merge_hi(char* base1, size_t len1, char* base2, size_t len2);
    int merge_at(size_t i);
    int merge_collapse();
    int merge_force_collapse();
};

template <size_t W>
void timsort_width<W>::swap1(char* a, char* b) const {
    if constexpr (W != 0) {
        unsigned char t[W];
        memcpy(t, a, W);
        memcpy(a, b, W);
        memcpy(b, t, W);
    } else {
        size_t n = w();
        while (n >= 8) {
            uint64_t x, y;
            memcpy(&x, a, 8);
            memcpy(&y, b, 8);
            memcpy(a, &y, 8);
            memcpy(b, &x, 8);
            a += 8;
            b += 8;
            n -= 8;
        }
        while (n--) std::swap(*a++, *b++);
    }
}

// Moves the element at src down to dst (dst < src), shifting the elements in
// between up by one place.
template <size_t W>
void timsort_width<W>::rotate_in(char* dst, char* src) const {
    size_t span = static_cast<size_t>(src - dst);
    size_t size = w();
    if (size <= 256) {
        unsigned char t[W != 0 ? W : 256];
        memcpy(t, src, size);
        memmove(dst + size, dst, span);
        memcpy(dst, t, size);
        return;
    }
    // Large elements: one byte column at a time, no scratch element.
    for (size_t k = 0; k < size; ++k) {
        char c = src[k];
        char* p = src + k;
        while (p > dst + k) {
            *p = *(p - size);
            p -= size;
        }
        *p = c;
    }
}

template <size_t W>
void timsort_width<W>::reverse(char* a, size_t n) const {
    if (n < 2) return;
    char* lo = a;
    char* hi = at(a, static_cast<ptrdiff_t>(n - 1));
    while (lo < hi) {
        swap1(lo, hi);
        lo += w();
        hi -= w();
    }
}

// Length of the run at the start of a (n >= 2); a strictly descending run is
// reversed in place, so equal elements never change order.
template <size_t W>
size_t timsort_width<W>::count_run(char* a, size_t n) const {
    size_t i = 2;
    if (cmp(at(a, 1), at(a, 0)) < 0) {
        while (i < n && cmp(at(a, i), at(a, i - 1)) < 0) ++i;
        reverse(a, i);
    } else {
        while (i < n && cmp(at(a, i), at(a, i - 1)) >= 0) ++i;
    }
    return i;
}

// Sorts a[0, hi) whose first start elements are already sorted; each further
// element goes after every element not greater than it.
template <size_t W>
void timsort_width<W>::binary_sort(char* a, size_t hi, size_t start) const {
    if (start == 0) start = 1;
    for (; start < hi; ++start) {
        char* pivot = at(a, start);
        size_t left = 0, right = start;
        while (left < right) {
            size_t mid = left + (right - left) / 2;
            if (cmp(pivot, at(a, mid)) < 0)
                right = mid;
            else
                left = mid + 1;
        }
        if (left != start) rotate_in(at(a, left), pivot);
    }
}

// Leftmost position in a[0, len) at which key could be inserted, searching
// outwards from hint.
template <size_t W>
size_t timsort_width<W>::gallop_left(const char* key, char* a, size_t len, size_t hint) const {
    ptrdiff_t last_ofs = 0, ofs = 1;
    const ptrdiff_t h = static_cast<ptrdiff_t>(hint);
    if (cmp(key, at(a, h)) > 0) {
        // a[h + last_ofs] < key <= a[h + ofs]
        const ptrdiff_t max_ofs = static_cast<ptrdiff_t>(len) - h;
        while (ofs < max_ofs && cmp(key, at(a, h + ofs)) > 0) {
            last_ofs = ofs;
            ofs = (ofs << 1) + 1;
        }
        if (ofs > max_ofs) ofs = max_ofs;
        last_ofs += h;
        ofs += h;
    } else {
        // a[h - ofs] < key <= a[h - last_ofs]
        const ptrdiff_t max_ofs = h + 1;
        while (ofs < max_ofs && cmp(key, at(a, h - ofs)) <= 0) {
            last_ofs = ofs;
            ofs = (ofs << 1) + 1;
        }
        if (ofs > max_ofs) ofs = max_ofs;
        ptrdiff_t t = last_ofs;
        last_ofs = h - ofs;
        ofs = h - t;
    }
    ++last_ofs;
    while (last_ofs < ofs) {
        ptrdiff_t m = last_ofs + ((ofs - last_ofs) >> 1);
        if (cmp(key, at(a, m)) > 0)
            last_ofs = m + 1;
        else
            ofs = m;
    }
    return static_cast<size_t>(ofs);
}

// Rightmost position in a[0, len) at which key could be inserted.
template <size_t W>
size_t timsort_width<W>::gallop_right(const char* key, char* a, size_t len, size_t hint) const {
    ptrdiff_t last_ofs = 0, ofs = 1;
    const ptrdiff_t h = static_cast<ptrdiff_t>(hint);
    if (cmp(key, at(a, h)) < 0) {
        // a[h - ofs] <= key < a[h - last_ofs]
        const ptrdiff_t max_ofs = h + 1;
        while (ofs < max_ofs && cmp(key, at(a, h - ofs)) < 0) {
            last_ofs = ofs;
            ofs = (ofs << 1) + 1;
        }
        if (ofs > max_ofs) ofs = max_ofs;
        ptrdiff_t t = last_ofs;
        last_ofs = h - ofs;
        ofs = h - t;
    } else {
        // a[h + last_ofs] <= key < a[h + ofs]
        const ptrdiff_t max_ofs = static_cast<ptrdiff_t>(len) - h;
        while (ofs < max_ofs && cmp(key, at(a, h + ofs)) >= 0) {
            last_ofs = ofs;
            ofs = (ofs << 1) + 1;
        }
        if (ofs > max_ofs) ofs = max_ofs;
        last_ofs += h;
        ofs += h;
    }
    ++last_ofs;
    while (last_ofs < ofs) {
        ptrdiff_t m = last_ofs + ((ofs - last_ofs) >> 1);
        if (cmp(key, at(a, m)) < 0)
            ofs = m;
        else
            last_ofs = m + 1;
    }
    return static_cast<size_t>(ofs);
}

// Makes the buffer hold at least need elements; the old contents are not
// kept.
template <size_t W>
int timsort_width<W>::ensure_capacity(size_t need) {
    if (s_->tmp_length >= need) return 0;
    size_t cap = need;
    for (unsigned shift = 1; shift < sizeof(size_t) * 8; shift <<= 1) cap |= cap >> shift;
    ++cap;  // smallest power of two above need
    if (cap == 0)
        cap = need;
    else
        cap = std::min(cap, s_->length / 2);
    os_free(s_->tmp);
    s_->tmp = static_cast<char*>(os_malloc(cap * w()));
    if (!s_->tmp) {
        s_->tmp_length = 0;
        return -1;
    }
    s_->tmp_length = cap;
    return 0;
}

// Merges the adjacent runs base1[0, len1) and base2[0, len2) forwards, with
// run 1 in the buffer. The first element of run 2 goes first and the last of
// run 1 last (merge_at made sure of both). Between dest and cursor2 there is
// always exactly room for what is left of run 1, so nothing is ever lost.
template <size_t W>
int timsort_width<W>::merge_lo(char* base1, size_t len1, char* base2, size_t len2) {
    if (ensure_capacity(len1) < 0) return -1;
    const size_t sz = w();
    copy_n(s_->tmp, base1, len1);
    char* c1 = s_->tmp;
    char* c2 = base2;
    char* dest = base1;

    copy1(dest, c2);
    dest += sz;
    c2 += sz;
    if (--len2 == 0) {
        copy_n(dest, c1, len1);
        return 0;
    }
    if (len1 == 1) {
        move_n(dest, c2, len2);
        copy1(dest + len2 * sz, c1);
        return 0;
    }

    size_t min_gallop = s_->min_gallop;
    for (;;) {
        size_t count1 = 0, count2 = 0;  // consecutive wins of each run

        // One element at a time until one run keeps winning.
        do {
            if (cmp(c2, c1) < 0) {
                copy1(dest, c2);
                dest += sz;
                c2 += sz;
                ++count2;
                count1 = 0;
                if (--len2 == 0) goto done;
            } else {
                copy1(dest, c1);
                dest += sz;
                c1 += sz;
                ++count1;
                count2 = 0;
                if (--len1 == 1) goto done;
            }
        } while ((count1 | count2) < min_gallop);

        // Galloping while it pays.
        do {
            count1 = gallop_right(c2, c1, len1, 0);
            if (count1 != 0) {
                copy_n(dest, c1, count1);
                dest += count1 * sz;
                c1 += count1 * sz;
                len1 -= count1;
                if (len1 <= 1) goto done;
            }
            copy1(dest, c2);
            dest += sz;
            c2 += sz;
            if (--len2 == 0) goto done;

            count2 = gallop_left(c1, c2, len2, 0);
            if (count2 != 0) {
                move_n(dest, c2, count2);
                dest += count2 * sz;
                c2 += count2 * sz;
                len2 -= count2;
                if (len2 == 0) goto done;
            }
            copy1(dest, c1);
            dest += sz;
            c1 += sz;
            if (--len1 == 1) goto done;
            if (min_gallop > 0) --min_gallop;
        } while (count1 >= TIMSORT_MIN_GALLOP || count2 >= TIMSORT_MIN_GALLOP);
        min_gallop += 2;
    }

done:
    s_->min_gallop = std::max<size_t>(min_gallop, 1);
    if (len1 == 1) {
        move_n(dest, c2, len2);
        copy1(dest + len2 * sz, c1);
        return 0;
    }
    if (len1 == 0) {
        // Run 1 ran out although its last element had to go last: the
        // comparator is not a consistent order.
        errno = EINVAL;
        return -1;
    }
    copy_n(dest, c1, len1);
    return 0;
}

// Merges the adjacent runs backwards, with run 2 in the buffer. Positions are
// indexes from base1 (array) and from the buffer start.
template <size_t W>
int timsort_width<W>::merge_hi(char* base1, size_t len1, char* base2, size_t len2) {
    if (ensure_capacity(len2) < 0) return -1;
    char* tmp = s_->tmp;
    copy_n(tmp, base2, len2);
    auto A = [&](ptrdiff_t i) { return at(base1, i); };
    auto T = [&](ptrdiff_t i) { return at(tmp, i); };
    ptrdiff_t c1 = static_cast<ptrdiff_t>(len1) - 1;
    ptrdiff_t c2 = static_cast<ptrdiff_t>(len2) - 1;
    ptrdiff_t dest = static_cast<ptrdiff_t>(len1 + len2) - 1;

    copy1(A(dest--), A(c1--));
    if (--len1 == 0) {
        copy_n(A(dest - static_cast<ptrdiff_t>(len2 - 1)), tmp, len2);
        return 0;
    }
    if (len2 == 1) {
        dest -= static_cast<ptrdiff_t>(len1);
        c1 -= static_cast<ptrdiff_t>(len1);
        move_n(A(dest + 1), A(c1 + 1), len1);
        copy1(A(dest), T(c2));
        return 0;
    }

    size_t min_gallop = s_->min_gallop;
    for (;;) {
        size_t count1 = 0, count2 = 0;

        do {
            if (cmp(T(c2), A(c1)) < 0) {
                copy1(A(dest--), A(c1--));
                ++count1;
                count2 = 0;
                if (--len1 == 0) goto done;
            } else {
                copy1(A(dest--), T(c2--));
                ++count2;
                count1 = 0;
                if (--len2 == 1) goto done;
            }
        } while ((count1 | count2) < min_gallop);

        do {
            count1 = len1 - gallop_right(T(c2), base1, len1, len1 - 1);
            if (count1 != 0) {
                dest -= static_cast<ptrdiff_t>(count1);
                c1 -= static_cast<ptrdiff_t>(count1);
                len1 -= count1;
                move_n(A(dest + 1), A(c1 + 1), count1);
                if (len1 == 0) goto done;
            }
            copy1(A(dest--), T(c2--));
            if (--len2 == 1) goto done;

            count2 = len2 - gallop_left(A(c1), tmp, len2, len2 - 1);
            if (count2 != 0) {
                dest -= static_cast<ptrdiff_t>(count2);
                c2 -= static_cast<ptrdiff_t>(count2);
                len2 -= count2;
                copy_n(A(dest + 1), T(c2 + 1), count2);
                if (len2 <= 1) goto done;
            }
            copy1(A(dest--), A(c1--));
            if (--len1 == 0) goto done;
            if (min_gallop > 0) --min_gallop;
        } while (count1 >= TIMSORT_MIN_GALLOP || count2 >= TIMSORT_MIN_GALLOP);
        min_gallop += 2;
    }

done:
    s_->min_gallop = std::max<size_t>(min_gallop, 1);
    if (len2 == 1) {
        dest -= static_cast<ptrdiff_t>(len1);
        c1 -= static_cast<ptrdiff_t>(len1);
        move_n(A(dest + 1), A(c1 + 1), len1);
        copy1(A(dest), T(c2));
        return 0;
    }
    if (len2 == 0) {
        errno = EINVAL;
        return -1;
    }
    copy_n(A(dest - static_cast<ptrdiff_t>(len2 - 1)), tmp, len2);
    return 0;
}

// Merges runs i and i+1 of the stack.
template <size_t W>
int timsort_width<W>::merge_at(size_t i) {
    char* base1 = s_->runs[i].base;
    size_t len1 = s_->runs[i].length;
    char* base2 = s_->runs[i + 1].base;
    size_t len2 = s_->runs[i + 1].length;

    s_->runs[i].length = len1 + len2;
    if (i + 3 == s_->stack_size) s_->runs[i + 1] = s_->runs[i + 2];
    --s_->stack_size;

    // Elements of run 1 already in place before run 2's first one.
    size_t k = gallop_right(base2, base1, len1, 0);
    base1 = at(base1, static_cast<ptrdiff_t>(k));
    len1 -= k;
    if (len1 == 0) return 0;

    // Elements of run 2 already in place after run 1's last one.
    len2 = gallop_left(at(base1, static_cast<ptrdiff_t>(len1 - 1)), base2, len2, len2 - 1);
    if (len2 == 0) return 0;

    return len1 <= len2 ? merge_lo(base1, len1, base2, len2) : merge_hi(base1, len1, base2, len2);
}

// Keeps the run lengths balanced: from the bottom, every run longer than the
// two above it together, and every run longer than the one above it.
template <size_t W>
int timsort_width<W>::merge_collapse() {
    auto* L = s_->runs;
    while (s_->stack_size > 1) {
        size_t k = s_->stack_size - 2;
        if ((k >= 1 && L[k - 1].length <= L[k].length + L[k + 1].length) ||
            (k >= 2 && L[k - 2].length <= L[k - 1].length + L[k].length)) {
            if (L[k - 1].length < L[k + 1].length) --k;
        } else if (L[k].length > L[k + 1].length) {
            break;
        }
        if (merge_at(k) < 0) return -1;
    }
    return 0;
}

template <size_t W>
int timsort_width<W>::merge_force_collapse() {
    auto* L = s_->runs;
    while (s_->stack_size > 1) {
        size_t k = s_->stack_size - 2;
        if (k > 0 && L[k - 1].length < L[k + 1].length) --k;
        if (merge_at(k) < 0) return -1;
    }
    return 0;
}

template <size_t W>
int timsort_width<W>::sort() {
    char* a = s_->array;
    size_t n = s_->length;
    if (n < 2) return 0;

    if (n < TIMSORT_MIN_MERGE) {
        binary_sort(a, n, count_run(a, n));
        return 0;
    }

    // timsort_init
    s_->min_gallop = TIMSORT_MIN_GALLOP;
    s_->tmp_length = n < 2 * TIMSORT_INITIAL_TMP ? n / 2 : TIMSORT_INITIAL_TMP;
    s_->tmp = static_cast<char*>(os_malloc(s_->tmp_length * w()));
    s_->stack_size = 0;
    s_->stack_capacity = TIMSORT_MAX_STACK;
    if (!s_->tmp) return -1;

    int rc = 0;
    const size_t min_run = min_run_length(n);
    char* cur = a;
    size_t remaining = n;
    while (remaining) {
        size_t run = remaining == 1 ? 1 : count_run(cur, remaining);
        if (run < min_run) {
            size_t force = std::min(min_run, remaining);
            binary_sort(cur, force, run);
            run = force;
        }
        // The collapse rule keeps the stack within log(n) entries.
        PL_ASSERT(s_->stack_size < s_->stack_capacity);
        s_->runs[s_->stack_size].base = cur;
        s_->runs[s_->stack_size].length = run;
        ++s_->stack_size;
        if (merge_collapse() < 0) {
            rc = -1;
            break;
        }
        cur = at(cur, static_cast<ptrdiff_t>(run));
        remaining -= run;
    }
    if (rc == 0) rc = merge_force_collapse();

    os_free(s_->tmp);
    s_->tmp = nullptr;
    s_->tmp_length = 0;
    return rc;
}

template <size_t W>
int run_sort(timsort_t* s) {
    return timsort_width<W>(s).sort();
}

}  // namespace

size_t min_run_length(size_t n) {
    size_t r = 0;
    while (n >= TIMSORT_MIN_MERGE) {
        r |= n & 1;
        n >>= 1;
    }
    return n + r;
}

int pl_timsort_r(void* base, size_t n, size_t size, pl_cmp_r_fn cmp_r, void* ctx) {
    if (n < 2 || size == 0) return 0;
    timsort_t s;
    s.array = static_cast<char*>(base);
    s.length = n;
    s.width = size;
    s.compare = cmp_r;
    s.ctx = ctx;
    s.min_gallop = TIMSORT_MIN_GALLOP;
    s.tmp = nullptr;
    s.tmp_length = 0;
    s.stack_size = 0;
    s.stack_capacity = TIMSORT_MAX_STACK;
    switch (size) {
    case 4: return run_sort<4>(&s);
    case 8: return run_sort<8>(&s);
    case 16: return run_sort<16>(&s);
    default: return run_sort<0>(&s);
    }
}
