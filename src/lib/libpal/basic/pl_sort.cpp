// Sorts, searches and compares arrays of fixed-size elements known only by address, count and
// size, and manages NULL-terminated lists of strings. Public sort and search functions wrap the
// caller's comparator in Cmp2 or Cmp3 and hand it to templates, so one algorithm serves
// comparators with and without a context. The two quicksorts are also instantiated by element
// size, with fixed-width moves for 4 and 8 bytes. Comparators come in families that differ in how
// many pointers lie between argument and value, and the selectors choose one from a value type or
// a mode word. String lists own their strings, and their end is the first NULL slot.
#define LOG_TAG "pal"

#include "libpal/basic/pl_sort.h"

#include <strings.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstring>

#include "liblog/liblog.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_err.h"
#include "libpal/basic/timsort.h"

namespace {

// ---- Value helpers ----

template <class T>
T load(const void* p) {
    // Copying through memcpy lets an element sit at any address, aligned or not.
    T v;
    memcpy(&v, p, sizeof v);
    return v;
}

template <class T>
int three_way(T a, T b) {
    // A subtraction could overflow, for example INT_MIN minus 1; the two tests give exactly -1, 0
    // or 1 for any integers.
    return (a > b) - (a < b);
}

// A value carried in a pointer-sized argument.
template <class T>
T as_value(const void* p) {
    // The conversion keeps the low bits of the pointer: as int32_t, a pointer with all bits set
    // reads back as -1.
    return static_cast<T>(reinterpret_cast<uintptr_t>(p));
}

template <class T>
const void* as_arg(T v) {
    // A signed v is sign-extended to pointer width, so as_value of a narrower signed type gets the
    // same number back.
    return reinterpret_cast<const void*>(static_cast<uintptr_t>(v));
}

const char* deref_str(const void* elem) { return load<const char*>(elem); }

// The text of the record an element points to (its first word).
const char* deref2_str(const void* elem) { return load<const char*>(load<const void*>(elem)); }

// ---- Element moves ----

void swap_bytes(char* a, char* b, size_t n) {
    while (n >= 8) {
        // Both words are loaded before either is stored. A 13-byte element takes one round here
        // and five in the byte loop.
        uint64_t x = load<uint64_t>(a), y = load<uint64_t>(b);
        memcpy(a, &y, 8);
        memcpy(b, &x, 8);
        a += 8;
        b += 8;
        n -= 8;
    }
    while (n--) {
        char t = *a;
        *a++ = *b;
        *b++ = t;
    }
}

// Exchanges two elements; W is the element size when fixed, 0 when it is
// only known at run time.
template <size_t W>
inline void sort_swap(char* a, char* b, size_t size) {
    // For these two sizes the copies have a constant length, so the compiler can turn them into
    // plain register moves.
    if constexpr (W == 4 || W == 8) {
        unsigned char x[W], y[W];
        memcpy(x, a, W);
        memcpy(y, b, W);
        memcpy(a, y, W);
        memcpy(b, x, W);
    } else {
        swap_bytes(a, b, size);
    }
}

// Exchanges two adjacent blocks of len1 and len2 bytes starting at p by
// swapping the first min(len1, len2) bytes with the last ones of the span.
void sort_vecswap(char* p, size_t len1, size_t len2) {
    // The two swapped ranges cannot overlap, since n is at most half the span. With len1 = 8 and
    // len2 = 20, bytes 0 to 7 trade places with bytes 20 to 27, which puts the second block first.
    // The order inside the longer block changes, which is fine for blocks that are still to be
    // sorted or are all equal.
    size_t n = std::min(len1, len2);
    if (n) swap_bytes(p, p + len1 + len2 - n, n);
}

// Moves the element at src down to dst (dst < src), shifting the elements in
// between up by one place.
template <size_t W>
void rotate_in(char* dst, char* src, size_t size) {
    // The span is the distance in bytes. With 4-byte elements and src two places above dst it is
    // 8: bytes 0 to 7 move to 4 to 11, over the source, which is why that element is saved first.
    size_t span = static_cast<size_t>(src - dst);
    if constexpr (W != 0) {
        unsigned char t[W];
        memcpy(t, src, W);
        memmove(dst + W, dst, span);
        memcpy(dst, t, W);
    } else if (size <= 256) {
        unsigned char t[256];
        memcpy(t, src, size);
        memmove(dst + size, dst, span);
        memcpy(dst, t, size);
    } else {
        // Large elements: one byte column at a time, no scratch element.
        for (size_t k = 0; k < size; ++k) {
            // Byte k of the moving element is held in c while byte k of every element from src
            // down to dst + size takes the value one element below it.
            char c = src[k];
            char* p = src + k;
            while (p > dst + k) {
                *p = *(p - size);
                p -= size;
            }
            *p = c;
        }
    }
}

// ---- Comparator call forms: one indirect call per comparison ----

struct Cmp2 {
    // The pointer is called unchecked for each comparison, so it must not be NULL once there are
    // two elements to compare.
    pl_cmp_fn fn;
    int operator()(const void* a, const void* b) const { return fn(a, b); }
};

// Has the same call operator as Cmp2 and passes ctx as the third argument, so the templates do not
// see the difference.
struct Cmp3 {
    pl_cmp_r_fn fn;
    void* ctx;
    int operator()(const void* a, const void* b) const { return fn(a, b, ctx); }
};

// ---- Algorithm 1: three-way partitioning quicksort ----

// Heapsort of a block: the fallback that keeps the quicksort within
// n log n comparisons on inputs built against its pivot choice.
template <size_t W, class C>
void heapsort_imp(char* base, size_t n, size_t size, const C& cmp) {
    auto at = [&](size_t i) { return base + i * size; };
    // Restores the max-heap below root within [0, end): the greater child moves up until the
    // sinking element is no smaller than both children.
    auto sift_down = [&](size_t root, size_t end) {
        for (;;) {
            size_t child = 2 * root + 1;
            if (child >= end) return;
            if (child + 1 < end && cmp(at(child), at(child + 1)) < 0) ++child;
            if (cmp(at(root), at(child)) >= 0) return;
            sort_swap<W>(at(root), at(child), size);
            root = child;
        }
    };
    // Elements from n/2 on have no children and are heaps already. For n = 10 the first root
    // handled is 4, whose only child is 9.
    for (size_t i = n / 2; i-- > 0;) sift_down(i, n);
    for (size_t end = n; end-- > 1;) {
        // The root is the greatest of the remaining elements; it goes to the last open place, and
        // the heap shrinks by one.
        sort_swap<W>(at(0), at(end), size);
        sift_down(0, end);
    }
}

template <size_t W, class C>
void quicksort_imp(char* base, size_t n, size_t size, const C& cmp, unsigned depth) {
    for (;;) {
        // The depth counter is lowered only for blocks of ten or more, so small blocks never use
        // up a round.
        if (n >= 10 && depth-- == 0) {
            heapsort_imp<W>(base, n, size, cmp);
            return;
        }
        if (n < 10) {
            // Short blocks are finished by insertion through neighbour swaps. Blocks of 0 or 1
            // element, which partitioning can leave, pass straight through.
            for (size_t i = 1; i < n; ++i) {
                for (char* p = base + i * size; p > base && cmp(p - size, p) > 0; p -= size)
                    sort_swap<W>(p - size, p, size);
            }
            return;
        }

        // Median of the elements at 1, n/2 and n-2, moved to the end.
        char* e1 = base + size;
        // With at least ten elements the three samples and the last place are distinct: for n = 10
        // they are 1, 5, 8 and 9.
        char* em = base + (n / 2) * size;
        char* en = base + (n - 2) * size;
        char* last = base + (n - 1) * size;
        char* larger = em;
        char* smaller = e1;
        if (cmp(e1, em) > 0) {
            larger = e1;
            smaller = em;
        }
        char* med;
        // larger and smaller are the ordered first two samples, so two more comparisons at most
        // settle the median. For samples 7, 3, 5 larger is 7 and smaller is 3; neither test holds,
        // and the 5 at en is chosen.
        if (cmp(larger, en) <= 0)
            med = larger;
        else if (cmp(smaller, en) > 0)
            med = smaller;
        else
            med = en;
        if (med != last) sort_swap<W>(med, last, size);

        // Partition [0, n-1) against the pivot at n-1. Equal elements gather
        // in [0, a) and [d, n); [a, b) is less, [b, d) greater at the end.
        size_t a = 0, b = 0, d = n - 1;
        size_t c = n - 1;  // one past the right cursor
        for (;;) {
            int r;
            while (b < c && (r = cmp(base + b * size, last)) <= 0) {
                if (r == 0) {
                    // An equal element trades places with the first smaller one at a, which keeps
                    // [0, a) equal and [a, b) smaller.
                    if (a != b) sort_swap<W>(base + a * size, base + b * size, size);
                    ++a;
                }
                ++b;
            }
            while (b < c && (r = cmp(base + (c - 1) * size, last)) >= 0) {
                if (r == 0) {
                    // d is lowered first so that it names the last greater element, or the equal
                    // element itself when no greater one has been passed yet.
                    --d;
                    if (d != c - 1) sort_swap<W>(base + (c - 1) * size, base + d * size, size);
                }
                --c;
            }
            if (b >= c) break;
            // Both scans have stopped: the element at b is greater than the pivot and the one at
            // c-1 is smaller, so one swap puts both on their proper sides.
            sort_swap<W>(base + b * size, base + (c - 1) * size, size);
            ++b;
            --c;
        }

        // Equal blocks into the middle.
        size_t less = b - a;
        size_t greater = d - b;
        // Both swaps turn the order equal, less, greater, equal into less, equal, greater. With n
        // = 12, a = 2, b = 6 and d = 10, the smaller elements end up at 0 to 3, the equal ones at
        // 4 to 7 and the greater ones at 8 to 11.
        if (a && less) sort_vecswap(base, a * size, less * size);
        if (greater && n - d) sort_vecswap(base + b * size, greater * size, (n - d) * size);

        // Recurse into the smaller block, continue with the larger one: the
        // depth stays within log2(n).
        char* gbase = base + (n - greater) * size;
        // Equal elements belong to neither block, so an input of all equal elements ends after one
        // round with both sizes 0. The remaining depth is passed by value, so each block gets its
        // own allowance.
        if (less <= greater) {
            quicksort_imp<W>(base, less, size, cmp, depth);
            base = gbase;
            n = greater;
        } else {
            quicksort_imp<W>(gbase, greater, size, cmp, depth);
            n = less;
        }
    }
}

template <class C>
void quicksort_dispatch(void* base, size_t n, size_t size, const C& cmp) {
    // Nothing to order with fewer than two elements or with elements of no bytes. The round limit
    // below is 20 for n = 1000, whose bit width is 10.
    if (n < 2 || size == 0) return;
    char* p = static_cast<char*>(base);
    // Partition rounds allowed before a block falls back to heapsort.
    unsigned depth = 2 * static_cast<unsigned>(std::bit_width(n));
    // The template argument affects only how elements are moved; addresses are still computed from
    // size.
    switch (size) {
    case 4: quicksort_imp<4>(p, n, size, cmp, depth); break;
    case 8: quicksort_imp<8>(p, n, size, cmp, depth); break;
    default: quicksort_imp<0>(p, n, size, cmp, depth); break;
    }
}

// ---- Algorithm 2: non-recursive quicksort with an explicit stack ----

constexpr size_t QS2_THRESH = 4;

template <size_t W, class C>
void quicksort2_imp(char* base, size_t n, size_t size, const C& cmp) {
    // Distances between the first and last element of a part are compared with this, so parts of
    // up to five elements are left for the insertion pass.
    const size_t max_thresh = QS2_THRESH * size;

    if (n > QS2_THRESH) {
        char* lo = base;
        char* hi = base + size * (n - 1);
        // The larger part is pushed and the smaller one sorted first, so the
        // depth never exceeds the bits of a size.
        struct {
            char* lo;
            char* hi;
        } stack[CHAR_BIT * sizeof(size_t)];
        // The bottom entry is a sentinel. Popping it brings top back to stack and ends the loop,
        // and its NULL bounds are never sorted.
        auto* top = stack;
        top->lo = nullptr;
        top->hi = nullptr;
        ++top;

        while (top > stack) {
            // Dividing by size first keeps mid on an element boundary: ten 4-byte elements give 36
            // / 4 / 2 = 4, the fifth element.
            char* mid = lo + size * (static_cast<size_t>(hi - lo) / size / 2);
            // Orders the elements at lo, mid and hi among themselves, so mid holds their median as
            // pivot and the two end elements are already on the right sides.
            if (cmp(mid, lo) < 0) sort_swap<W>(mid, lo, size);
            if (cmp(hi, mid) < 0) {
                sort_swap<W>(mid, hi, size);
                if (cmp(mid, lo) < 0) sort_swap<W>(mid, lo, size);
            }

            // The scans stop at the range ends as well: with a consistent
            // order the elements at lo and hi stop them anyway, and a
            // comparator that is not one cannot walk them out of the range.
            char* left = lo + size;
            char* right = hi - size;
            do {
                while (left < hi && cmp(left, mid) < 0) left += size;
                while (right > lo && cmp(mid, right) < 0) right -= size;
                if (left < right) {
                    sort_swap<W>(left, right, size);
                    // The pivot is compared in place, not from a copy, so mid has to follow it
                    // when the swap moves it.
                    if (mid == left)
                        mid = right;
                    else if (mid == right)
                        mid = left;
                    // Swapped elements are settled, so both cursors step past them; otherwise the
                    // next scan could stop on them again.
                    left += size;
                    right -= size;
                } else if (left == right) {
                    // The cursors met on an element that stays where it is, normally one equal to
                    // the pivot. Stepping past it leaves it out of both parts.
                    left += size;
                    right -= size;
                    break;
                }
            } while (left <= right);

            if (static_cast<size_t>(right - lo) <= max_thresh) {
                if (static_cast<size_t>(hi - left) <= max_thresh) {
                    // Both parts are short enough for the insertion pass, so the next saved range
                    // is taken.
                    --top;
                    lo = top->lo;
                    hi = top->hi;
                } else {
                    lo = left;
                }
            } else if (static_cast<size_t>(hi - left) <= max_thresh) {
                hi = right;
            } else if ((right - lo) > (hi - left)) {
                // The left part is the longer one: it is saved and work goes on with the right
                // part.
                top->lo = lo;
                top->hi = right;
                ++top;
                lo = left;
            } else {
                top->lo = left;
                top->hi = hi;
                ++top;
                hi = right;
            }
        }
    }

    // Final insertion pass: the smallest of the first five elements goes to
    // the front, then every element from the third on is inserted.
    size_t first = 0;
    size_t scan = std::min(n, QS2_THRESH + 1);
    // The partitioning leaves the smallest element within the first unsorted part, which has at
    // most five elements, so looking at five places is enough. For n below five the scan covers
    // the whole array.
    for (size_t i = 1; i < scan; ++i)
        if (cmp(base + i * size, base + first * size) < 0) first = i;
    if (first != 0) sort_swap<W>(base + first * size, base, size);

    // The element at 1 needs no step of its own, as the one at 0 is the smallest.
    for (size_t i = 2; i < n; ++i) {
        char* run = base + i * size;
        // The search goes down only past strictly greater elements, and rotate_in then moves the
        // element once instead of swapping it along.
        size_t j = i;
        while (j > 0 && cmp(run, base + (j - 1) * size) < 0) --j;
        if (j != i) rotate_in<W>(base + j * size, run, size);
    }
}

template <class C>
void quicksort2_dispatch(void* base, size_t n, size_t size, const C& cmp) {
    // The size is a divisor in the partition step, so a zero size has to be turned away here.
    if (n < 2 || size == 0) return;
    char* p = static_cast<char*>(base);
    switch (size) {
    case 4: quicksort2_imp<4>(p, n, size, cmp); break;
    case 8: quicksort2_imp<8>(p, n, size, cmp); break;
    default: quicksort2_imp<0>(p, n, size, cmp); break;
    }
}

// ---- Searches ----

template <class C>
ssize_t bsearch_imp(const void* key, const void* base, size_t n, size_t size, const C& cmp) {
    // The array must be in ascending order under cmp. Of several equal elements the one hit first
    // by halving is returned, not necessarily the lowest index.
    const char* lo = static_cast<const char*>(base);
    while (n > 0) {
        const char* mid = lo + (n / 2) * size;
        int r = cmp(key, mid);
        if (r == 0) return (mid - static_cast<const char*>(base)) / static_cast<ssize_t>(size);
        if (r < 0) {
            // The middle element is excluded on both sides: with n = 10 it is number 5, leaving
            // five elements below it or four above.
            n /= 2;
        } else {
            lo = mid + size;
            n -= n / 2 + 1;
        }
    }
    return -1;
}

template <class C>
ssize_t find_imp(const void* key, const void* base, size_t n, size_t size, const C& cmp) {
    const char* p = static_cast<const char*>(base);
    // Needs no order in the array and returns the lowest matching index, at the cost of up to n
    // comparisons.
    for (size_t i = 0; i < n; ++i)
        if (cmp(key, p + i * size) == 0) return static_cast<ssize_t>(i);
    return -1;
}

template <class C>
size_t count_imp(const void* key, const void* base, size_t n, size_t size, const C& cmp) {
    const char* p = static_cast<const char*>(base);
    size_t count = 0;
    // Visits every element, so matches need not be neighbours.
    for (size_t i = 0; i < n; ++i)
        if (cmp(key, p + i * size) == 0) ++count;
    return count;
}

// ---- Comparator tables ----

struct cmp_row_t {
    int32_t val_type;
    pl_cmp_fn fn;
};

const cmp_row_t g_cmp_asc[] = {
    {VALUE_TYPE_STRING, cmp_str}, {VALUE_TYPE_PSTRING, cmp_pstr}, {VALUE_TYPE_CHAR, cmp_char},
    {VALUE_TYPE_PCHAR, cmp_pchar}, {VALUE_TYPE_INT, cmp_int},     {VALUE_TYPE_PINT, cmp_pint},
    {VALUE_TYPE_U64, cmp_u64},    {VALUE_TYPE_PU64, cmp_pu64},   {VALUE_TYPE_UPTR, cmp_uptr},
    {VALUE_TYPE_PUPTR, cmp_puptr},
};

const cmp_row_t g_cmp_desc[] = {
    {VALUE_TYPE_STRING, cmp_str_desc}, {VALUE_TYPE_PSTRING, cmp_pstr_desc},
    {VALUE_TYPE_CHAR, cmp_char_desc},  {VALUE_TYPE_PCHAR, cmp_pchar_desc},
    {VALUE_TYPE_INT, cmp_int_desc},    {VALUE_TYPE_PINT, cmp_pint_desc},
    {VALUE_TYPE_U64, cmp_u64_desc},    {VALUE_TYPE_PU64, cmp_pu64_desc},
    {VALUE_TYPE_UPTR, cmp_uptr_desc},  {VALUE_TYPE_PUPTR, cmp_puptr_desc},
};

// Holds just the value types whose elements are stored in place: the key is passed as a value, the
// element by address.
const cmp_row_t g_cmp_find[] = {
    {VALUE_TYPE_PSTRING, cmp2_str}, {VALUE_TYPE_PCHAR, cmp2_char}, {VALUE_TYPE_PINT, cmp2_int},
    {VALUE_TYPE_PU64, cmp2_u64},    {VALUE_TYPE_PUPTR, cmp2_uptr},
};

template <size_t N>
pl_cmp_fn table_get(const cmp_row_t (&table)[N], int32_t val_type) {
    // The array length is deduced from the argument, so a row added to a table is searched without
    // any other change.
    for (const auto& row : table)
        if (row.val_type == val_type) return row.fn;
    log_error("val_type=%d not support\n", val_type);
    pl_dump_stack();
    return nullptr;
}

}  // namespace

// ---- Comparators ----

int cmp_sign(int v) { return (v > 0) - (v < 0); }

int cmp_str(const void* a, const void* b) {
    return strcmp(static_cast<const char*>(a), static_cast<const char*>(b));
}
// strcmp promises only a sign, so the result is reduced to -1, 0 or 1 before negation; negating
// INT_MIN would overflow.
int cmp_str_desc(const void* a, const void* b) { return -cmp_sign(cmp_str(a, b)); }
// Here the arguments are addresses of elements that hold a char pointer, as in an array of strings
// being sorted; cmp_str takes the texts themselves.
int cmp_pstr(const void* a, const void* b) { return strcmp(deref_str(a), deref_str(b)); }
int cmp_pstr_desc(const void* a, const void* b) { return -cmp_sign(cmp_pstr(a, b)); }
int cmp_stri(const void* a, const void* b) {
    return strcasecmp(static_cast<const char*>(a), static_cast<const char*>(b));
}
int cmp_stri_desc(const void* a, const void* b) { return -cmp_sign(cmp_stri(a, b)); }
int cmp_pstri(const void* a, const void* b) { return strcasecmp(deref_str(a), deref_str(b)); }
int cmp_pstri_desc(const void* a, const void* b) { return -cmp_sign(cmp_pstri(a, b)); }
// One more step of indirection: each element points to a record whose first word is the text
// pointer.
int cmp_ppstr(const void* a, const void* b) { return strcmp(deref2_str(a), deref2_str(b)); }
int cmp_ppstr_desc(const void* a, const void* b) { return -cmp_sign(cmp_ppstr(a, b)); }
int cmp_ppstri(const void* a, const void* b) { return strcasecmp(deref2_str(a), deref2_str(b)); }
int cmp_ppstri_desc(const void* a, const void* b) { return -cmp_sign(cmp_ppstri(a, b)); }

// The argument is the value itself, of which the low 32 bits are compared as a signed number.
int cmp_char(const void* a, const void* b) { return three_way(as_value<int32_t>(a), as_value<int32_t>(b)); }
// three_way gives only -1, 0 or 1, so plain negation is enough for the numeric comparators.
int cmp_char_desc(const void* a, const void* b) { return -cmp_char(a, b); }
// The byte is read as signed, so 0x80 counts as -128 and sorts before 0.
int cmp_pchar(const void* a, const void* b) { return three_way(load<int8_t>(a), load<int8_t>(b)); }
int cmp_pchar_desc(const void* a, const void* b) { return -cmp_pchar(a, b); }
int cmp_int(const void* a, const void* b) { return three_way(as_value<int32_t>(a), as_value<int32_t>(b)); }
int cmp_int_desc(const void* a, const void* b) { return -cmp_int(a, b); }
int cmp_pint(const void* a, const void* b) { return three_way(load<int32_t>(a), load<int32_t>(b)); }
int cmp_pint_desc(const void* a, const void* b) { return -cmp_pint(a, b); }
int cmp_u64(const void* a, const void* b) { return three_way(as_value<uint64_t>(a), as_value<uint64_t>(b)); }
int cmp_u64_desc(const void* a, const void* b) { return -cmp_u64(a, b); }
int cmp_pu64(const void* a, const void* b) { return three_way(load<uint64_t>(a), load<uint64_t>(b)); }
int cmp_pu64_desc(const void* a, const void* b) { return -cmp_pu64(a, b); }
int cmp_i64(const void* a, const void* b) { return three_way(as_value<int64_t>(a), as_value<int64_t>(b)); }
int cmp_i64_desc(const void* a, const void* b) { return -cmp_i64(a, b); }
int cmp_pi64(const void* a, const void* b) { return three_way(load<int64_t>(a), load<int64_t>(b)); }
int cmp_pi64_desc(const void* a, const void* b) { return -cmp_pi64(a, b); }
// Compares addresses as unsigned numbers, without reading what they point to.
int cmp_uptr(const void* a, const void* b) {
    return three_way(as_value<uintptr_t>(a), as_value<uintptr_t>(b));
}
int cmp_uptr_desc(const void* a, const void* b) { return -cmp_uptr(a, b); }
int cmp_puptr(const void* a, const void* b) { return three_way(load<uintptr_t>(a), load<uintptr_t>(b)); }
int cmp_puptr_desc(const void* a, const void* b) { return -cmp_puptr(a, b); }

int cmp_double(double a, double b) {
    // A pair with a NaN in it fails both tests and gives -1.
    if (a == b) return 0;
    if (a > b) return 1;
    return -1;
}

// ---- Find comparators ----

int cmp2_str(const void* key, const void* elem) {
    // The key is the text and the element a slot holding a text pointer. The arguments have
    // different forms, so this suits searches but not sorting.
    return strcmp(static_cast<const char*>(key), deref_str(elem));
}
int cmp2_pstr(const void* key, const void* elem) {
    return strcmp(static_cast<const char*>(key), deref2_str(elem));
}
int cmp2_char(const void* key, const void* elem) {
    // The key is cut to a signed byte just as the element is: a key of 0xE9 becomes -23 and equals
    // a stored byte 0xE9, where an uncut 233 would not.
    return cmp_char(as_arg<intptr_t>(as_value<int8_t>(key)), as_arg<intptr_t>(load<int8_t>(elem)));
}
int cmp2_int(const void* key, const void* elem) {
    // The stored int is widened into a pointer argument, and cmp_int takes the low 32 bits back
    // out, so negative values survive.
    return cmp_int(key, as_arg<intptr_t>(load<int32_t>(elem)));
}
int cmp2_u64(const void* key, const void* elem) { return cmp_u64(key, as_arg(load<uint64_t>(elem))); }
int cmp2_i64(const void* key, const void* elem) {
    return cmp_i64(key, as_arg<intptr_t>(load<int64_t>(elem)));
}
int cmp2_uptr(const void* key, const void* elem) { return cmp_uptr(key, as_arg(load<uintptr_t>(elem))); }

// ---- Selectors ----

pl_cmp_fn cmp_val_get_proc(int32_t val_type, int desc) {
    // An unlisted type gives nullptr after a log line and a stack dump, so callers have to check
    // the result before sorting with it.
    return desc ? table_get(g_cmp_desc, val_type) : table_get(g_cmp_asc, val_type);
}

pl_cmp_fn cmp2_val_get_find_proc(int32_t val_type) { return table_get(g_cmp_find, val_type); }

pl_cmp_fn cmp_str_get_proc(pl_mode_t mode) { return (mode & PL_MODE_NOCASE) ? cmp_stri : cmp_str; }

pl_cmp_fn cmp_mode_get_proc(pl_mode_t mode, pl_cmp_fn fn, int desc) {
    // A caller's own function wins over every mode bit, and desc is not applied to it: it has to
    // bring its own direction.
    if (fn) return fn;
    bool nocase = mode & PL_MODE_NOCASE;
    // Tested before the text modes, so PL_MODE_CMP_PTR together with PL_MODE_NOCASE or
    // PL_MODE_KEY_PTR still compares pointer values.
    if (mode & PL_MODE_CMP_PTR) return desc ? cmp_puptr_desc : cmp_puptr;
    if (mode & PL_MODE_KEY_PTR) {
        if (nocase) return desc ? cmp_ppstri_desc : cmp_ppstri;
        return desc ? cmp_ppstr_desc : cmp_ppstr;
    }
    if (nocase) return desc ? cmp_pstri_desc : cmp_pstri;
    return desc ? cmp_pstr_desc : cmp_pstr;
}

pl_cmp_fn cmp_key_get_proc(pl_mode_t mode, pl_cmp_fn fn) {
    if (fn) return fn;
    // These functions receive keys directly, not addresses of elements. Copied or string keys
    // compare by content, others by pointer value, so two equal texts at different addresses are
    // then different keys.
    return (mode & (PL_MODE_COPY_KEY | PL_MODE_STR_KEY)) ? cmp_str : cmp_uptr;
}

// ---- Sorting ----

void pl_quicksort_r(void* base, size_t n, size_t size, pl_cmp_r_fn cmp_r, void* ctx) {
    quicksort_dispatch(base, n, size, Cmp3{cmp_r, ctx});
}

void pl_quicksort2_r(void* base, size_t n, size_t size, pl_cmp_r_fn cmp_r, void* ctx) {
    quicksort2_dispatch(base, n, size, Cmp3{cmp_r, ctx});
}

int pl_qsort_r(int32_t type, void* base, size_t n, size_t size, pl_cmp_r_fn cmp_r, void* ctx) {
    switch (type) {
    // Leaves the array as it is and counts as success.
    case PL_SORT_NONE: return 0;
    case PL_SORT_QUICK: pl_quicksort_r(base, n, size, cmp_r, ctx); return 0;
    case PL_SORT_QUICK_STACK: pl_quicksort2_r(base, n, size, cmp_r, ctx); return 0;
    // Unlike the quicksort cases, which report 0 in any event, this one passes on the algorithm's
    // own result.
    case PL_SORT_TIM: return pl_timsort_r(base, n, size, cmp_r, ctx);
    default:
        log2_printf(nullptr, LOG_CRIT, LOG_TAG, __FILE__, __LINE__, __func__, "type=%d invalid type", type);
        return -1;
    }
}

int pl_qsort(void* base, size_t n, size_t size, pl_cmp_fn cmp) {
    quicksort_dispatch(base, n, size, Cmp2{cmp});
    return 0;
}

int pl_qsort_ctx(void* base, size_t n, size_t size, pl_cmp_r_fn cmp_r, void* ctx) {
    quicksort_dispatch(base, n, size, Cmp3{cmp_r, ctx});
    return 0;
}

int pl_is_sorted(const void* base, size_t n, size_t size, pl_cmp_fn cmp) {
    const char* p = static_cast<const char*>(base);
    // Equal neighbours set neither flag. So 1, 1, 2 gives 2, 3, 2, 2 gives 3, and 5, 5 or an array
    // of fewer than two elements gives 1.
    bool rise = false, fall = false;
    for (size_t i = 1; i < n; ++i) {
        int r = cmp(p + (i - 1) * size, p + i * size);
        if (r < 0)
            rise = true;
        else if (r > 0)
            fall = true;
        // Once both directions have been seen the answer cannot change, so the scan ends early.
        if (rise && fall) return 0;
    }
    if (rise) return 2;
    if (fall) return 3;
    return 1;
}

size_t pl_unique(void* base, size_t n, size_t size, pl_cmp_fn cmp) {
    if (n < 2) return n;
    char* p = static_cast<char*>(base);
    // w is the last element kept. Only neighbours are compared, so equal elements must be
    // adjacent, as after a sort.
    size_t w = 0;
    for (size_t r = 1; r < n; ++r) {
        if (cmp(p + w * size, p + r * size) != 0) {
            ++w;
            // Swapping instead of copying keeps the duplicates in the array behind the kept ones:
            // 1, 1, 2, 2, 3 becomes 1, 2, 3, 2, 1 with result 3, so a caller can still release
            // what they own.
            if (w != r) swap_bytes(p + w * size, p + r * size, size);
        }
    }
    return w + 1;
}

int pl_is_unique(const void* base, size_t n, size_t size, pl_cmp_fn cmp) {
    if (n < 2) return 1;
    const char* p = static_cast<const char*>(base);
    size_t bytes;
    char* copy = nullptr;
    // The product is checked before allocating; on overflow copy stays NULL and the pairwise
    // comparison below takes over, needing no memory but up to n(n-1)/2 comparisons.
    if (!__builtin_mul_overflow(n, size, &bytes)) copy = static_cast<char*>(os_malloc(bytes));
    if (!copy) {
        // No room for a sorted copy: compare every pair instead.
        for (size_t i = 0; i < n; ++i)
            for (size_t j = i + 1; j < n; ++j)
                if (cmp(p + i * size, p + j * size) == 0) return 0;
        return 1;
    }
    memcpy(copy, p, bytes);
    // Sorting brings equal elements together so that checking neighbours suffices. It works on the
    // copy because the caller's array must keep its order.
    pl_qsort(copy, n, size, cmp);
    int unique = 1;
    for (size_t i = 1; i < n; ++i) {
        if (cmp(copy + (i - 1) * size, copy + i * size) == 0) {
            unique = 0;
            break;
        }
    }
    os_free(copy);
    return unique;
}

// ---- Searching ----

ssize_t pl_bsearch_r(const void* key, const void* base, size_t n, size_t size, pl_cmp_r_fn cmp_r,
                     void* ctx) {
    // The result is an index or -1, not a pointer. The comparator gets the key first and the
    // element's address second.
    return bsearch_imp(key, base, n, size, Cmp3{cmp_r, ctx});
}

ssize_t pl_bsearch(const void* key, const void* base, size_t n, size_t size, pl_cmp_fn cmp2) {
    return bsearch_imp(key, base, n, size, Cmp2{cmp2});
}

ssize_t pl_find_r(const void* key, const void* base, size_t n, size_t size, pl_cmp_r_fn cmp_r,
                  void* ctx) {
    return find_imp(key, base, n, size, Cmp3{cmp_r, ctx});
}

ssize_t pl_find(const void* key, const void* base, size_t n, size_t size, pl_cmp_fn cmp2) {
    return find_imp(key, base, n, size, Cmp2{cmp2});
}

size_t pl_count_r(const void* key, const void* base, size_t n, size_t size, pl_cmp_r_fn cmp_r,
                  void* ctx) {
    return count_imp(key, base, n, size, Cmp3{cmp_r, ctx});
}

size_t pl_count(const void* key, const void* base, size_t n, size_t size, pl_cmp_fn cmp2) {
    return count_imp(key, base, n, size, Cmp2{cmp2});
}

// ---- NULL-terminated string lists ----

char** str_list_new(size_t count, size_t item_size) {
    // One slot more than count is allocated for the terminator, and count + 1 would wrap to 0 for
    // this value.
    if (count == SIZE_MAX) return nullptr;
    // Zeroed slots make the list terminated from the start. With item_size 0 it stays empty, and
    // the caller fills the slots in order.
    char** list = static_cast<char**>(os_calloc(count + 1, sizeof(char*)));
    if (!list) return nullptr;
    if (item_size) {
        for (size_t i = 0; i < count; ++i) {
            list[i] = static_cast<char*>(os_malloc0(item_size));
            if (!list[i]) {
                // The failed slot is NULL, so str_list_free stops there and releases just the
                // buffers made so far.
                str_list_free(list);
                return nullptr;
            }
        }
    }
    return list;
}

void str_list_free(char** list) {
    if (!list) return;
    // Stops at the first NULL, so strings stored behind a gap would not be reached; a list has to
    // be filled without gaps.
    for (char** p = list; *p; ++p) {
        os_free(*p);
        *p = nullptr;
    }
    os_free(list);
}

int str_list_count(char* const* list) {
    if (!list) return -1;
    int n = 0;
    while (list[n]) ++n;
    return n;
}

char** str_list_dup(char* const* list) {
    // The check comes before the count because str_list_count gives -1 for a NULL list, which as
    // size_t would be SIZE_MAX.
    PL_CHK_ASSERT(list != NULL, nullptr);
    int n = str_list_count(list);
    char** copy = str_list_new(static_cast<size_t>(n), 0);
    if (!copy) return nullptr;
    for (int i = 0; i < n; ++i) {
        copy[i] = os_strdup(list[i]);
        if (!copy[i]) {
            // The slots are filled in order and the rest are still NULL, so the partial copy can
            // be released like any list.
            str_list_free(copy);
            return nullptr;
        }
    }
    return copy;
}

char** str_list_make(const char* first, ...) {
    // The arguments have to end with a NULL pointer, the only mark of their end; a NULL first
    // argument gives no list at all.
    if (!first) return nullptr;
    va_list ap;
    va_start(ap, first);
    size_t n = 1;
    while (va_arg(ap, const char*)) ++n;
    va_end(ap);

    char** list = str_list_new(n, 0);
    if (!list) return nullptr;
    // Counting has used up the argument list, so it is started again for copying. The first string
    // is a named parameter and is taken separately.
    va_start(ap, first);
    const char* s = first;
    for (size_t i = 0; i < n; ++i) {
        list[i] = os_strdup(s);
        if (!list[i]) {
            va_end(ap);
            str_list_free(list);
            return nullptr;
        }
        // After the last copy this reads the closing NULL and nothing beyond it: for "a", "b",
        // NULL, n is 2 and two reads are made.
        s = va_arg(ap, const char*);
    }
    va_end(ap);
    return list;
}

int str_list_find_n(char* const* list, int n, const char* s) {
    PL_CHK_ASSERT(list != NULL, -1);
    // Ends at n entries or at the NULL slot, whichever comes first; str_list_find passes INT_MAX
    // so that the NULL slot decides.
    for (int i = 0; i < n && list[i]; ++i)
        if (strcmp(list[i], s) == 0) return i;
    return -1;
}

int str_list_find(char* const* list, const char* s) { return str_list_find_n(list, INT_MAX, s); }

const char* str_list_match_path(char* const* list, int n, const char* path, int* score) {
    // An entry has to score at least 2 to win, and a result of 1 in score goes with a nullptr
    // return.
    int best = 1;
    const char* winner = nullptr;
    size_t path_len = strlen(path);
    for (int i = 0; i < n && list[i]; ++i) {
        const char* e = list[i];
        if (strlen(e) > path_len) continue;
        int s = 0;
        size_t j = 0;
        // Each slash in the common beginning counts one, and an entry ending where a path
        // component ends gets one more. For the path /usr/lib/x, the entry /usr scores 2 and
        // /usr/lib scores 3.
        for (; e[j] && e[j] == path[j]; ++j)
            if (e[j] == '/') ++s;
        if (e[j] == '\0' && (path[j] == '\0' || path[j] == '/')) ++s;
        // The strict comparison lets the earlier entry win a tie, so the order of the list
        // matters.
        if (s > best) {
            best = s;
            winner = e;
        }
    }
    if (score) *score = best;
    return winner;
}
