// The platform's sorts against the standard library: pl_qsort (three-way
// quicksort), the explicit-stack quicksort and TimSort against std::sort and
// std::stable_sort, on integers and on short strings, for random, sorted,
// reversed and adversarial inputs.
//
// Names: <data>/<input>/<algorithm>. Compare each algorithm of ours with its
// standard counterpart on the same data and input: pl_qsort and qsort_stack
// with std_sort, timsort with std_stable_sort.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "libpal/basic/pl_sort.h"
#include "support/sort_adversary.h"
#include "libpal/basic/timsort.h"

namespace {

enum class Input { Random, Sorted, Reversed, FewUnique, OrganPipe, Killer };

const char* input_name(Input in) {
    switch (in) {
    case Input::Random: return "random";
    case Input::Sorted: return "sorted";
    case Input::Reversed: return "reversed";
    case Input::FewUnique: return "few_unique";
    case Input::OrganPipe: return "organ_pipe";
    case Input::Killer: return "m3_killer";
    }
    return "?";
}

// ---- Inputs ----

std::vector<int32_t> make_ints(Input in, size_t n) {
    // The whole Killer array comes from SortAdversary, so the switch below never meets that value
    // and its empty case only completes the enum.
    if (in == Input::Killer) return SortAdversary(n).val;
    // A fixed seed gives each algorithm, and each run of the program, the same data.
    std::mt19937 rng(42);
    std::vector<int32_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        int32_t si = static_cast<int32_t>(i), sn = static_cast<int32_t>(n);
        switch (in) {
        case Input::Random: v[i] = static_cast<int32_t>(rng()); break;
        case Input::Sorted: v[i] = si; break;
        case Input::Reversed: v[i] = sn - si; break;
        case Input::FewUnique: v[i] = static_cast<int32_t>(rng() % 16); break;
        // Rises to the middle and falls again: n = 8 gives 0 1 2 3 4 3 2 1.
        case Input::OrganPipe: v[i] = si < sn / 2 ? si : sn - si; break;
        case Input::Killer: break;
        }
    }
    return v;
}

// ptrs points into the strings of store, so the two must stay together. Moving a Strings hands
// over the vector's buffer and keeps the pointers valid; a copy would still point into the
// original.
struct Strings {
    std::vector<std::string> store;
    std::vector<const char*> ptrs;
};

// Short strings (4 to 12 characters); the ordered inputs are the random
// ones sorted, reversed, or drawn from 16 values.
const Strings& make_strings(Input in, size_t n) {
    // Filled on first use, so later algorithms on the same input skip the generation. A new entry
    // can move the earlier ones, so a returned reference holds only until the next miss.
    static std::vector<std::pair<std::pair<int, size_t>, Strings>> cache;
    for (auto& c : cache)
        if (c.first == std::make_pair(static_cast<int>(in), n)) return c.second;
    std::mt19937 rng(7);
    Strings s;
    s.store.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        size_t len = 4 + rng() % 9;
        std::string t;
        for (size_t k = 0; k < len; ++k) t += static_cast<char>('a' + rng() % 26);
        // Replaces the random string, leaving 16 possible values from key0 to key15.
        if (in == Input::FewUnique) t = "key" + std::to_string(rng() % 16);
        s.store.push_back(std::move(t));
    }
    if (in == Input::Sorted || in == Input::Reversed) std::sort(s.store.begin(), s.store.end());
    if (in == Input::Reversed) std::reverse(s.store.begin(), s.store.end());
    // Taken only once the order is final: sorting or growing store afterwards could change what
    // the pointers lead to.
    for (auto& t : s.store) s.ptrs.push_back(t.c_str());
    cache.emplace_back(std::make_pair(static_cast<int>(in), n), std::move(s));
    return cache.back().second;
}

// ---- Sorts ----

int cmp_pint_r(const void* a, const void* b, void*) { return cmp_pint(a, b); }
// Adapters for the sorts whose comparator takes a third context argument, which goes unused and is
// passed as nullptr below.
int cmp_pstr_r(const void* a, const void* b, void*) { return cmp_pstr(a, b); }

// One signature per data type lets run treat the algorithms alike. The std::function costs one
// indirect call per sort, not per comparison.
struct Algo {
    const char* name;
    std::function<void(int32_t*, size_t)> ints;
    std::function<void(const char**, size_t)> strs;
};

const Algo kAlgos[] = {
    {"pl_qsort", [](int32_t* v, size_t n) { pl_qsort(v, n, sizeof *v, cmp_pint); },
     [](const char** v, size_t n) { pl_qsort(v, n, sizeof *v, cmp_pstr); }},
    {"qsort_stack", [](int32_t* v, size_t n) { pl_qsort_r(PL_SORT_QUICK_STACK, v, n, sizeof *v, cmp_pint_r, nullptr); },
     [](const char** v, size_t n) { pl_qsort_r(PL_SORT_QUICK_STACK, v, n, sizeof *v, cmp_pstr_r, nullptr); }},
    {"std_sort", [](int32_t* v, size_t n) { std::sort(v, v + n); },
     [](const char** v, size_t n) {
         // The elements are pointers, so the default order would compare addresses instead of
         // text.
         std::sort(v, v + n, [](const char* a, const char* b) { return strcmp(a, b) < 0; });
     }},
    {"timsort", [](int32_t* v, size_t n) { pl_timsort_r(v, n, sizeof *v, cmp_pint_r, nullptr); },
     [](const char** v, size_t n) { pl_timsort_r(v, n, sizeof *v, cmp_pstr_r, nullptr); }},
    {"std_stable_sort", [](int32_t* v, size_t n) { std::stable_sort(v, v + n); },
     [](const char** v, size_t n) {
         std::stable_sort(v, v + n, [](const char* a, const char* b) { return strcmp(a, b) < 0; });
     }},
};

template <class T, class Sort>
void run(benchmark::State& state, const std::vector<T>& input, const Sort& sort) {
    std::vector<T> work(input.size());
    for (auto _ : state) {
        state.PauseTiming();
        // The sort works in place; without a fresh copy the second iteration would get sorted
        // input. The copy is kept out of the timing.
        std::copy(input.begin(), input.end(), work.begin());
        state.ResumeTiming();
        sort(work.data(), work.size());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}

void register_all() {
    const size_t kInts = 1000000;
    const size_t kKillerInts = 20000;  // quadratic for pl_qsort: kept small
    const size_t kStrs = 300000;
    for (Input in : {Input::Random, Input::Sorted, Input::Reversed, Input::FewUnique, Input::OrganPipe,
                     Input::Killer}) {
        size_t n = in == Input::Killer ? kKillerInts : kInts;
        for (const Algo& a : kAlgos) {
            std::string name = std::string("ints") + std::to_string(n) + "/" + input_name(in) + "/" + a.name;
            // Runs after register_all has returned, so in and n are captured by value; a may be a
            // reference because kAlgos is static.
            benchmark::RegisterBenchmark(name.c_str(), [in, n, &a](benchmark::State& st) {
                // The integer registrations share this one cache, because they come from the same
                // lambda expression. The input alone is enough as key, since it decides n.
                static std::vector<std::pair<int, std::vector<int32_t>>> cache;
                const std::vector<int32_t>* input = nullptr;
                for (auto& c : cache)
                    if (c.first == static_cast<int>(in)) input = &c.second;
                if (!input) {
                    cache.emplace_back(static_cast<int>(in), make_ints(in, n));
                    input = &cache.back().second;
                }
                run(st, *input, a.ints);
            })->Unit(benchmark::kMillisecond);
        }
    }
    // make_strings has no branch for the other two inputs and would return plain random strings.
    for (Input in : {Input::Random, Input::Sorted, Input::Reversed, Input::FewUnique}) {
        for (const Algo& a : kAlgos) {
            std::string name = std::string("strs") + std::to_string(kStrs) + "/" + input_name(in) + "/" + a.name;
            benchmark::RegisterBenchmark(name.c_str(), [in, &a, kStrs](benchmark::State& st) {
                run(st, make_strings(in, kStrs).ptrs, a.strs);
            })->Unit(benchmark::kMillisecond);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Initialize takes out the flags it knows, so what remains here is an error.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    register_all();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
