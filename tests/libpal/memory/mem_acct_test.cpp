#include "libpal/memory/mem_acct.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "libpal/basic/thread_name.h"
#include "libpal/os/posix/os_mem_use.h"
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
        mem_acct_set_limit(0);
        mem_acct_set_kernel(0);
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
        {"aligned new[]", [](size_t n) { return static_cast<void*>(new (std::align_val_t(64)) char[n]); },
         [](void* p) { ::operator delete[](p, kMiB, std::align_val_t(64)); }, true},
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

// What it refuses counts as a refusal of the thread's (mem_acct_refused),
// as a bound's does: a caller tells a refusal from its other failures alike.
TEST_F(MemAcctTest, ATestHookRefusesWhatItChooses) {
    const uint64_t before = mem_acct_refused();
    mem_acct_set_refuser([](size_t n) { return n == 123457; });
    void* refused = malloc(123457);
    void* served = malloc(123458);
    keep(served);
    mem_acct_set_refuser(nullptr);
    free(served);
    EXPECT_EQ(refused, nullptr);
    EXPECT_NE(served, nullptr);
    EXPECT_EQ(mem_acct_refused(), before + 1);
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

// At the limit everyone is refused, the unbounded accounts and the daemon's
// own threads too, small blocks once they add up; a served scope still
// passes.
TEST_F(MemAcctTest, TheLimitStopsEveryone) {
    mem_acct_t* confined = account("acct-limit-confined", UINT64_MAX);
    mem_acct_t* free_one = account("acct-limit-free");
    struct side {
        const char* name;
        mem_acct_t* acct;
        bool large = false;
        int small = 0;
        bool charge = false;
    };
    side sides[] = {{"confined", confined}, {"unbounded", free_one}, {"nobody", nullptr}};
    for (side& s : sides) {
        const mem_acct_scope scope(s.acct);
        mem_acct_set_limit(mem_acct_figure() + 32 * kMiB);
        void* p = malloc(64 * kMiB);
        s.large = p != nullptr;
        free(p);
        s.charge = mem_acct_charge(s.acct, 64 * kMiB);
        if (s.charge) mem_acct_uncharge(s.acct, 64 * kMiB);
        void* small[64] = {};
        mem_acct_set_limit(mem_acct_figure() + 8 * 1024);
        for (void*& b : small) {
            b = malloc(16 * 1024);
            keep(b);
            s.small += b == nullptr;
        }
        mem_acct_set_limit(0);
        for (void* b : small) free(b);
    }
    mem_acct_set_limit(mem_acct_figure() + kMiB);
    void* served = nullptr;
    {
        const mem_acct_served scope;
        served = malloc(64 * kMiB);
        keep(served);
    }
    mem_acct_set_limit(0);
    free(served);
    for (const side& s : sides) {
        EXPECT_FALSE(s.large) << s.name;
        EXPECT_FALSE(s.charge) << s.name;
        EXPECT_GT(s.small, 0) << s.name;
    }
    EXPECT_NE(served, nullptr);
}

// The kernel's figure counts when it is larger than the count: the limit
// judges it, and the count's growth since adds to it.
TEST_F(MemAcctTest, TheKernelsFigureIsJudgedWhenLarger) {
    const uint64_t total = mem_acct_total();
    mem_acct_set_kernel(total / 2);
    const uint64_t low = mem_acct_figure();
    mem_acct_set_kernel(total + 256 * kMiB);
    const uint64_t high = mem_acct_figure();
    mem_acct_set_limit(total + 200 * kMiB);
    void* refused = malloc(kMiB);
    mem_acct_set_kernel(0);
    void* served = malloc(kMiB);
    keep(served);
    mem_acct_set_limit(0);
    free(refused);
    free(served);
    EXPECT_GE(low, total);
    EXPECT_LT(low, total + 16 * kMiB);
    EXPECT_GE(high, total + 255 * kMiB);
    EXPECT_EQ(refused, nullptr);
    EXPECT_NE(served, nullptr);
}

// The allocator as tuned: a block of a few MiB freed is used again by the
// next one of its size, without a fresh mapping whose every page faults in
// (a stream of requests that each take such a buffer); a block of 32 MiB
// or more is mapped of its own and given back at its free. Minor faults of
// the thread tell: a fresh block faults in each page it touches.
TEST_F(MemAcctTest, FreedBlocksOfAFewMiBAreUsedAgainAndLargerOnesGiveBack) {
    if (strcmp(mem_acct_counter(), "allocator") != 0) GTEST_SKIP() << "the sanitizer's allocator serves the blocks";
    mem_acct_tune();
    const struct {
        size_t size;
        bool used_again;
    } cases[] = {{2 * kMiB, true}, {8 * kMiB + 4096, true}, {48 * kMiB, false}};
    constexpr int kRounds = 4;
    const auto faults = [] {
        rusage u{};
        getrusage(RUSAGE_THREAD, &u);
        return static_cast<uint64_t>(u.ru_minflt);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const uint64_t pages = c.size / 4096;
        void* first = malloc(c.size);  // the arena grows to hold it once
        ASSERT_NE(first, nullptr);
        memset(first, 1, c.size);
        free(first);
        const uint64_t before = faults();
        for (int i = 0; i < kRounds; ++i) {
            void* p = malloc(c.size);
            ASSERT_NE(p, nullptr);
            memset(p, 1, c.size);
            keep(p);
            free(p);
        }
        const uint64_t taken = faults() - before;
        if (c.used_again)
            EXPECT_LT(taken, pages / 4);
        else
            EXPECT_GE(taken, kRounds * pages / 2);
    }
}

// A thread whose cache of blocks is refused (the address space at its
// limit when the thread has taken enough blocks to get one) goes on
// without it: once memory is free again its small blocks are served, and
// the process lives. In a child process, whose address-space limit the
// test sets: every size of small block and large ones are taken until
// refused, the thread takes blocks past the count that gets it its cache,
// then a block held aside is freed and the thread takes small blocks again.
TEST_F(MemAcctTest, AThreadWhoseCacheIsRefusedGoesOnWithoutIt) {
    if (strcmp(mem_acct_counter(), "allocator") != 0) GTEST_SKIP() << "the sanitizer's allocator serves the blocks";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::atomic<int> step{0};
        int served = -1;
        std::thread t([&] {
            for (int i = 0; i < 100; ++i) keep(malloc(64));
            step = 1;
            while (step != 2) std::this_thread::yield();
            for (int i = 0; i < 4096; ++i) keep(malloc(48));  // refused; the count passes the cache's
            step = 3;
            while (step != 4) std::this_thread::yield();
            served = 0;
            for (int i = 0; i < 256; ++i) served += malloc(64) != nullptr;
        });
        while (step != 1) std::this_thread::yield();
        void* aside = malloc(8 * kMiB);
        memset(aside, 1, 8 * kMiB);
        rlimit as{};
        getrlimit(RLIMIT_AS, &as);
        as.rlim_cur = os_mem_address_space();  // no room past what it holds
        if (setrlimit(RLIMIT_AS, &as) != 0) _exit(3);
        while (malloc(kMiB)) {
        }
        for (size_t size = 8; size <= 64 * 1024; size += size / 4 > 8 ? size / 4 : 8)
            while (malloc(size)) {
            }
        step = 2;
        while (step != 3) std::this_thread::yield();
        free(aside);
        step = 4;
        t.join();
        _exit(served == 256 ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "3: no limit set; 4: small blocks refused after memory came back";
}

// Freed memory goes back to the system: many threads take and free blocks
// of 1-8 MiB, every page touched, and what the allocator then keeps free
// (in every thread's arena) is given back at once by mem_acct_trim, or
// within its decay time by mem_acct_decay alone, called as a watcher
// would. The process's resident anonymous memory and its address space
// come back within kMargin of where they were before the blocks (the
// allocator's own tables grow a little; the threads' stacks were mapped
// before). Under a sanitizer, whose allocator holds freed blocks and
// shadow memory of its own, both calls only return and the count comes
// back.
TEST_F(MemAcctTest, FreedMemoryGoesBackByTrimOrDecay) {
    constexpr int kThreads = 8;
    constexpr int kBlocks = 8;  // of 1-8 MiB, held together by each thread
    constexpr uint64_t kMargin = 24 * kMiB;
    const bool plain = strcmp(mem_acct_counter(), "allocator") == 0;
    // Each thread keeps a small block taken after its large ones (as a
    // session's work leaves a record behind), which an allocator that gives
    // back only the free top of a thread's heap cannot pass.
    void* kept[kThreads] = {};
    const auto threads = [&](bool work) {
        std::vector<std::thread> all;
        for (int t = 0; t < kThreads; ++t)
            all.emplace_back([t, work, &kept] {
                void* blocks[kBlocks] = {};
                for (int i = 0; i < kBlocks; ++i) {
                    const size_t size = work ? (1 + (i + t) % 8) * kMiB + 4096 * t : 64;
                    blocks[i] = malloc(size);
                    if (blocks[i]) memset(blocks[i], 1, size);
                    keep(blocks[i]);
                }
                if (work) kept[t] = malloc(64);
                for (void* p : blocks) free(p);
            });
        for (std::thread& th : all) th.join();
    };
    // The threads' stacks and the allocator's arenas, once: not what is
    // measured.
    threads(false);
    const struct {
        const char* name;
        bool trim;
    } cases[] = {{"trim", true}, {"decay", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mem_acct_trim();
        const uint64_t anon0 = os_mem_anon(0);
        const uint64_t space0 = os_mem_address_space();
        const uint64_t blocks0 = mem_acct_blocks();
        threads(true);
        const uint64_t anon_freed = os_mem_anon(0);
        const auto back = [&] {
            return os_mem_anon(0) <= anon0 + kMargin && os_mem_address_space() <= space0 + kMargin;
        };
        const auto start = std::chrono::steady_clock::now();
        if (c.trim) {
            mem_acct_trim();
        } else {
            // The decay time is ten seconds; a loaded machine may take
            // longer to get round to it.
            const auto deadline = start + std::chrono::seconds(40);
            do {
                mem_acct_decay();
                if (!plain || back()) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            } while (std::chrono::steady_clock::now() < deadline);
        }
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        EXPECT_LE(mem_acct_blocks(), blocks0 + kMiB);
        if (plain) {  // the sanitizer's allocator keeps what it keeps
            uint64_t resident = 0, free_kept = UINT64_MAX;
            mem_acct_allocator_stats(&resident, &free_kept);
            EXPECT_GT(resident, 0u);
            EXPECT_LE(free_kept, kMargin);
            EXPECT_LE(os_mem_anon(0), anon0 + kMargin)
                << "resident before " << anon0 / kMiB << " MiB, with the blocks freed " << anon_freed / kMiB
                << " MiB, after " << took.count() << " ms " << os_mem_anon(0) / kMiB << " MiB";
            EXPECT_LE(os_mem_address_space(), space0 + kMargin) << "address space before " << space0 / kMiB
                                                                << " MiB, after " << os_mem_address_space() / kMiB
                                                                << " MiB";
        }
        for (void*& p : kept) {
            free(p);
            p = nullptr;
        }
    }
}

// Memory held outside the allocator: a charge is judged as an allocation
// of its account (bound, ceiling), counts in its held bytes and in the
// process's figure, and goes back; a held charge is never refused.
TEST_F(MemAcctTest, ChargesOutsideTheAllocatorCountAndAreJudged) {
    mem_acct_t* a = account("acct-charge");
    mem_acct_set_bound(a, mem_acct_held(a) + 8 * kMiB);
    const uint64_t held = mem_acct_held(a);
    const uint64_t total = mem_acct_total();
    EXPECT_TRUE(mem_acct_charge(a, 6 * kMiB));
    EXPECT_EQ(mem_acct_held(a), held + 6 * kMiB);
    EXPECT_EQ(mem_acct_outside(a), 6 * kMiB);
    EXPECT_GE(mem_acct_total(), total + 6 * kMiB);
    const uint64_t refused = mem_acct_refused();
    EXPECT_FALSE(mem_acct_charge(a, 4 * kMiB));
    EXPECT_EQ(mem_acct_refused(), refused + 1);
    EXPECT_EQ(mem_acct_held(a), held + 6 * kMiB);
    mem_acct_charge_held(a, 4 * kMiB);
    EXPECT_TRUE(mem_acct_over(a, 0));
    mem_acct_uncharge(a, 10 * kMiB);
    EXPECT_EQ(mem_acct_held(a), held);
    EXPECT_EQ(mem_acct_outside(a), 0u);
}

// A block moves to another account whole (a lent buffer, a reply made
// before the login), unless that account's bound refuses it; a block grown
// by another account becomes that account's.
TEST_F(MemAcctTest, BlocksMoveToTheirHolder) {
    mem_acct_t* a = account("acct-move-a");
    mem_acct_t* b = account("acct-move-b");
    const uint64_t a0 = mem_acct_held(a);
    const uint64_t b0 = mem_acct_held(b);
    void* p = malloc(4 * kMiB);
    keep(p);
    ASSERT_TRUE(mem_acct_adopt(p, a));
    EXPECT_GE(mem_acct_held(a), a0 + 4 * kMiB);
    mem_acct_set_bound(b, b0 + 2 * kMiB);
    EXPECT_FALSE(mem_acct_adopt(p, b));
    EXPECT_GE(mem_acct_held(a), a0 + 4 * kMiB);
    mem_acct_set_bound(b, 0);
    ASSERT_TRUE(mem_acct_adopt(p, b));
    EXPECT_LT(mem_acct_held(a), a0 + kMiB);
    EXPECT_GE(mem_acct_held(b), b0 + 4 * kMiB);
    {
        const mem_acct_scope scope(a);
        p = realloc(p, 6 * kMiB);
        keep(p);
    }
    ASSERT_NE(p, nullptr);
#if !defined(KX_TEST_TSAN)
    EXPECT_GE(mem_acct_held(a), a0 + 6 * kMiB);
    EXPECT_LT(mem_acct_held(b), b0 + kMiB);
#endif
    ASSERT_TRUE(mem_acct_adopt(p, nullptr));
    EXPECT_LT(mem_acct_held(a), a0 + kMiB);
    free(p);
    EXPECT_TRUE(mem_acct_adopt(nullptr, a));
}

// A thread's stack counts to the account it works for while it runs, and
// a stack the account's bound refuses starts no thread.
TEST_F(MemAcctTest, AThreadsStackCountsToItsAccount) {
    mem_acct_t* a = account("acct-stack");
    const uint64_t before = mem_acct_held(a);
    std::atomic<bool> go{false};
    std::atomic<uint64_t> seen{0};
    struct arg_t {
        std::atomic<bool>* go;
        std::atomic<uint64_t>* seen;
        mem_acct_t* a;
    } arg{&go, &seen, a};
    os_thread_t* t = nullptr;
    {
        const mem_acct_scope scope(a);
        t = os_thread_init(
            "acct_stack",
            [](void* p) {
                auto* x = static_cast<arg_t*>(p);
                x->seen->store(mem_acct_held(x->a));
                while (!x->go->load()) sched_yield();
                return 0;
            },
            &arg, 2 * kMiB);
    }
    ASSERT_NE(t, nullptr);
    while (seen.load() == 0) sched_yield();
    EXPECT_GE(seen.load(), before + 2 * kMiB);
    go.store(true);
    ASSERT_EQ(os_thread_wait(t, -1, nullptr), 0);
    os_thread_release(t);
    EXPECT_LT(mem_acct_held(a), before + kMiB);

    mem_acct_set_bound(a, mem_acct_held(a) + kMiB);
    const mem_acct_scope scope(a);
    errno = 0;
    os_thread_t* refused = os_thread_init("acct_stack2", [](void*) { return 0; }, nullptr, 2 * kMiB);
    EXPECT_EQ(refused, nullptr);
    EXPECT_EQ(errno, ENOMEM);
}

// A thread started for nobody (a connection before its login) that comes
// to work for an account moves its stack's charge there.
TEST_F(MemAcctTest, AThreadThatRebindsMovesItsStack) {
    mem_acct_t* a = account("acct-rebind");
    const uint64_t before = mem_acct_held(a);
    struct arg_t {
        mem_acct_t* a;
        uint64_t seen = 0;
        mem_acct_t* bound = nullptr;
    } arg{a};
    os_thread_t* t = os_thread_init(
        "acct_rebind",
        [](void* p) {
            auto* x = static_cast<arg_t*>(p);
            os_thread_rebind(x->a);
            x->seen = mem_acct_held(x->a);
            x->bound = mem_acct_current();
            return 0;
        },
        &arg, 2 * kMiB);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(os_thread_wait(t, -1, nullptr), 0);
    os_thread_release(t);
    EXPECT_EQ(arg.bound, a);
    EXPECT_GE(arg.seen, before + 2 * kMiB);
    EXPECT_LT(mem_acct_held(a), before + kMiB);
}

}  // namespace
