#include "libpal/memory/mem_acct.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>

#include "libpal/basic/thread_name.h"
#include "libpal/os/posix/os_thread.h"
#include "support/sanitizers.h"

namespace {

// Keeps the compiler from dropping an allocation it sees unused.
void keep(void* p) { asm volatile("" : : "g"(p) : "memory"); }

constexpr size_t kMiB = 1u << 20;

// Accounts live as long as the process: each test names its own.
mem_acct_t* account(const char* name, uint64_t bound = 0) {
    mem_acct_t* a = mem_acct_of(name);
    mem_acct_set_bound(a, bound);
    return a;
}

class MemAcctTest : public ::testing::Test {
protected:
    void TearDown() override {
        mem_acct_bind(nullptr);
        mem_acct_set_ceiling(0);
        mem_acct_set_refuser(nullptr);
    }
};

TEST_F(MemAcctTest, AccountsAreKeptByName) {
    mem_acct_t* a = mem_acct_of("acct-name");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(mem_acct_of("acct-name"), a);
    EXPECT_NE(mem_acct_of("acct-name2"), a);
    EXPECT_STREQ(mem_acct_name(a), "acct-name");
    EXPECT_EQ(mem_acct_of(""), nullptr);
    EXPECT_EQ(mem_acct_of(nullptr), nullptr);
    EXPECT_EQ(mem_acct_of(std::string(MEM_ACCT_NAME_MAX, 'x').c_str()), nullptr);
    EXPECT_EQ(mem_acct_held(nullptr), 0u);
    EXPECT_FALSE(mem_acct_over(nullptr, UINT64_MAX));
}

// Every function of the malloc family counts the block to the account of
// the thread that asks for it, and its free gives the bytes back.
TEST_F(MemAcctTest, EveryAllocationFunctionCountsToTheBoundAccount) {
    struct way {
        const char* name;
        void* (*get)(size_t);
        void (*put)(void*);
        bool aligned = false;  // ThreadSanitizer's allocator reports no aligned block to its hooks
    };
    const way ways[] = {
        {"malloc", [](size_t n) { return malloc(n); }, free},
        {"calloc", [](size_t n) { return calloc(n / 16, 16); }, free},
        {"realloc", [](size_t n) { return realloc(nullptr, n); }, free},
        {"aligned_alloc", [](size_t n) { return aligned_alloc(64, n); }, free, true},
        {"posix_memalign",
         [](size_t n) {
             void* p = nullptr;
             return posix_memalign(&p, 4096, n) == 0 ? p : nullptr;
         },
         free, true},
        {"memalign", [](size_t n) { return memalign(256, n); }, free, true},
        {"valloc", [](size_t n) { return valloc(n); }, free, true},
        {"new[]", [](size_t n) { return static_cast<void*>(new char[n]); },
         [](void* p) { delete[] static_cast<char*>(p); }},
    };
    mem_acct_t* a = account("acct-ways");
    for (const way& w : ways) {
        const uint64_t before = mem_acct_held(a);
        uint64_t during = 0;
        size_t usable = 0;
        void* p = nullptr;
        {
            const mem_acct_scope scope(a);
            p = w.get(kMiB);
            keep(p);
            during = mem_acct_held(a);
            if (p) usable = malloc_usable_size(p);
            memset(p, 1, kMiB);
        }
        w.put(p);
        EXPECT_NE(p, nullptr) << w.name;
#if defined(KX_TEST_TSAN)
        if (w.aligned) continue;
#endif
        EXPECT_GE(during, before + kMiB) << w.name;
        EXPECT_LT(during, before + kMiB + 64 * 1024) << w.name;
        EXPECT_GE(usable, kMiB) << w.name;
        EXPECT_EQ(mem_acct_held(a), before) << w.name;
    }
}

// A block goes back to its owner whichever thread frees it; a thread that
// os_thread_init starts works for its creator's account.
TEST_F(MemAcctTest, BlocksGoBackToTheirOwnerAndThreadsInheritTheAccount) {
    mem_acct_t* a = account("acct-threads");
    void* p = nullptr;
    {
        const mem_acct_scope scope(a);
        p = malloc(4 * kMiB);
        keep(p);
    }
    EXPECT_GE(mem_acct_held(a), 4 * kMiB);
    std::thread([p] { free(p); }).join();
    EXPECT_LT(mem_acct_held(a), kMiB);

    struct job {
        void* block = nullptr;
        mem_acct_t* seen = nullptr;
    } j;
    os_thread_t* t = nullptr;
    {
        const mem_acct_scope scope(a);
        t = os_thread_init(
            "acct_child",
            [](void* arg) {
                auto* jb = static_cast<job*>(arg);
                jb->seen = mem_acct_current();
                jb->block = malloc(3 * kMiB);
                keep(jb->block);
                return 0;
            },
            &j, 0);
    }
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(os_thread_wait(t, -1, nullptr), 0);
    os_thread_release(t);
    EXPECT_EQ(j.seen, a);
    EXPECT_GE(mem_acct_held(a), 3 * kMiB);
    free(j.block);
    EXPECT_LT(mem_acct_held(a), kMiB);
}

// An account with a bound refuses what would pass it, as memory that runs
// out: NULL with ENOMEM (a grown block stays as it was), std::bad_alloc
// from new where the C++ allocations pass through malloc; it is served
// again once it gave back.
TEST_F(MemAcctTest, ABoundRefusesWhatWouldPassIt) {
    mem_acct_t* a = account("acct-bound");
    mem_acct_set_bound(a, mem_acct_held(a) + 8 * kMiB);
    const uint64_t refused = mem_acct_refused();
    const mem_acct_scope scope(a);
    errno = 0;
    void* big = malloc(16 * kMiB);
    const int big_errno = errno;
    void* small = malloc(4 * kMiB);
    keep(small);
    void* grown = small ? realloc(small, 12 * kMiB) : nullptr;
    void* other = calloc(1, 6 * kMiB);
    bool threw = false;
    try {
        char* c = new char[16 * kMiB];
        keep(c);
        delete[] c;
    } catch (const std::bad_alloc&) {
        threw = true;
    }
    const uint64_t refusals = mem_acct_refused() - refused;
    free(small);
    void* again = malloc(6 * kMiB);
    keep(again);
    free(again);
    EXPECT_EQ(big, nullptr);
    EXPECT_EQ(big_errno, ENOMEM);
    EXPECT_NE(small, nullptr);
    EXPECT_EQ(grown, nullptr);
    EXPECT_EQ(other, nullptr);
    EXPECT_NE(again, nullptr);
    EXPECT_EQ(threw, true);  // this program's operator new goes through malloc
    EXPECT_EQ(refusals, 4u);
}

// The ceiling holds the accounts with a bound only: the unbound (the
// administrator's work, the daemon's own threads) are served past it.
TEST_F(MemAcctTest, TheCeilingStopsBoundedAccountsOnly) {
    mem_acct_t* confined = account("acct-ceiling", UINT64_MAX);
    mem_acct_t* free_one = account("acct-free");
    mem_acct_set_ceiling(mem_acct_total() + 32 * kMiB);
    void* refused = nullptr;
    void* served = nullptr;
    {
        const mem_acct_scope scope(confined);
        refused = malloc(64 * kMiB);
    }
    {
        const mem_acct_scope scope(free_one);
        served = malloc(64 * kMiB);
        keep(served);
    }
    void* own = malloc(64 * kMiB);
    keep(own);
    free(served);
    free(own);
    EXPECT_EQ(refused, nullptr);
    EXPECT_NE(served, nullptr);
    EXPECT_NE(own, nullptr);
}

TEST_F(MemAcctTest, ATestHookRefusesWhatItChooses) {
    mem_acct_set_refuser([](size_t n) { return n == 123457; });
    void* refused = malloc(123457);
    void* served = malloc(123458);
    keep(served);
    mem_acct_set_refuser(nullptr);
    free(served);
    EXPECT_EQ(refused, nullptr);
    EXPECT_NE(served, nullptr);
}

// A test's hook is asked inside malloc on every thread, those in their start
// in the C library and a sanitizer's runtime included (under
// ThreadSanitizer, where that checker has no state for the thread yet); a
// hook that asks os_thread_name_registered first, unchecked, refuses from
// the body of a thread os_thread_init starts on, and nowhere before.
std::atomic<bool> g_hook_refusing{false};
constexpr size_t kHookSize = 123461;

bool hook_draws(size_t n) { return n == kHookSize && g_hook_refusing.load(std::memory_order_relaxed); }

KX_TEST_NO_TSAN bool hook_in_named_threads(size_t n) { return os_thread_name_registered() && hook_draws(n); }

TEST_F(MemAcctTest, ATestHookIsAskedWhileThreadsStart) {
    g_hook_refusing = true;
    mem_acct_set_refuser(hook_in_named_threads);
    const auto probe = [](void* arg) {
        void* p = malloc(kHookSize);
        keep(p);
        *static_cast<bool*>(arg) = p != nullptr;
        free(p);
        return 0;
    };
    bool named_served = true;
    bool plain_served = false;
    for (int i = 0; i < 8; ++i) {  // each start allocates inside the hook's reach
        os_thread_t* t = os_thread_init("hook_probe", probe, &named_served, 0);
        ASSERT_NE(t, nullptr);
        ASSERT_EQ(os_thread_wait(t, -1, nullptr), 0);
        os_thread_release(t);
        EXPECT_FALSE(named_served);
    }
    std::thread([&] { probe(&plain_served); }).join();
    mem_acct_set_refuser(nullptr);
    g_hook_refusing = false;
    EXPECT_TRUE(plain_served);
}

// Calls into a library that ends the process when its malloc gives NULL
// are served: neither the bound, the ceiling nor the test's hook refuses
// inside the scope, what it allocates still counts, and the refusals come
// back once it ends.
TEST_F(MemAcctTest, AServedScopeIsNeverRefusedAndStillCounts) {
    mem_acct_t* a = account("acct-served");
    mem_acct_set_bound(a, mem_acct_held(a) + 8 * kMiB);
    mem_acct_set_ceiling(mem_acct_total() + 4 * kMiB);
    mem_acct_set_refuser([](size_t n) { return n == 123457; });
    const mem_acct_scope scope(a);
    void* served = nullptr;
    void* hooked = nullptr;
    uint64_t held_inside = 0;
    {
        const mem_acct_served outer;
        const mem_acct_served inner;  // scopes nest
        served = malloc(16 * kMiB);
        keep(served);
        hooked = malloc(123457);
        keep(hooked);
        held_inside = mem_acct_held(a);
    }
    void* refused = malloc(1 * kMiB);
    void* refused_hook = malloc(123457);
    mem_acct_set_refuser(nullptr);
    free(served);
    free(hooked);
    EXPECT_NE(served, nullptr);
    EXPECT_NE(hooked, nullptr);
    EXPECT_GE(held_inside, 16 * kMiB);
    EXPECT_EQ(refused, nullptr);
    EXPECT_EQ(refused_hook, nullptr);
}

}  // namespace
