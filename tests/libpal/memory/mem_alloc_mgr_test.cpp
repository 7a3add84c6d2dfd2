/*
 * Checks two allocation managers that share one struct type and track their live blocks in an
 * lbuf. The slab form hands out items of one size fixed at creation, while the pool form takes a
 * size per call and can copy strings. The tests follow lbuf_count through alloc, free and reset,
 * since that count shows whether a block is still held. Whatever is live at the end is released by
 * the manager's exit function, called from the smart pointers.
 */
#include "libpal/memory/mem_alloc_mgr.h"

#include <gtest/gtest.h>

#include "support/death_test.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "liblog/liblog.h"
#include "support/watchdog.h"

namespace {

// Both kinds have the same pointer type, so the compiler can't catch a slab passed to the pool's
// exit; separate deleters tie each manager to its own.
struct SlabDeleter {
    void operator()(mem_alloc_mgr_t* m) const { mem_slab_mgr_exit(m); }
};
struct PoolDeleter {
    void operator()(mem_alloc_mgr_t* m) const { mem_pool_mgr_exit(m); }
};
using Slab = std::unique_ptr<mem_alloc_mgr_t, SlabDeleter>;
using Pool = std::unique_ptr<mem_alloc_mgr_t, PoolDeleter>;

TEST(MemAllocMgrTest, SlabHandsOutItemsOfItsSize) {
    int dummy = 0;
    Slab m(mem_slab_mgr_init(0, &dummy, 48));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->kind, 0);
    EXPECT_EQ(m->item_size, 48u);
    EXPECT_EQ(m->lbuf->item_size, 48u);

    auto* a = static_cast<unsigned char*>(mem_slab_mgr_alloc(m.get()));
    ASSERT_NE(a, nullptr);
    memset(a, 0xab, 48);
    mem_slab_mgr_free(m.get(), a);
    EXPECT_EQ(lbuf_count(m->lbuf), 0u);

    // Every alloc is a fresh block; the 0 form zeroes the whole item.
    for (int i = 0; i < 4; i++) {
        auto* z = static_cast<unsigned char*>(mem_slab_mgr_alloc0(m.get()));
        ASSERT_NE(z, nullptr);
        for (size_t k = 0; k < 48; k++) ASSERT_EQ(z[k], 0);
        // Dirtying the item makes the zero check of the next round meaningful if the same memory
        // comes back.
        memset(z, 0xcd, 48);
        if (i % 2) mem_slab_mgr_free(m.get(), z);
    }
    // Rounds 1 and 3 freed their item, rounds 0 and 2 did not, so two remain.
    EXPECT_EQ(lbuf_count(m->lbuf), 2u);

    // A reset drops the live items without ending the manager: the next alloc works and counts
    // from one again.
    mem_slab_mgr_reset(m.get());
    EXPECT_EQ(lbuf_count(m->lbuf), 0u);
    EXPECT_NE(mem_slab_mgr_alloc(m.get()), nullptr);
    EXPECT_EQ(lbuf_count(m->lbuf), 1u);
}

TEST(MemAllocMgrTest, PoolHandsOutBlocksAndCopies) {
    Pool m(mem_pool_mgr_init(0, nullptr));
    ASSERT_TRUE(m);
    // A pool has no fixed item size; the size comes with each call.
    EXPECT_EQ(m->item_size, 0u);

    struct Case {
        const char* text;
    };
    const Case cases[] = {{""}, {"k"}, {"a somewhat longer value text"}};
    std::vector<char*> copies;
    for (const Case& c : cases) {
        char* s = mem_pool_mgr_strdup(m.get(), c.text);
        ASSERT_NE(s, nullptr);
        EXPECT_STREQ(s, c.text);
        EXPECT_NE(s, c.text);
        copies.push_back(s);
    }
    void* blk = mem_pool_mgr_alloc(m.get(), 1000);
    ASSERT_NE(blk, nullptr);
    memset(blk, 1, 1000);
    // Three copies and the 1000-byte block make four live items.
    EXPECT_EQ(lbuf_count(m->lbuf), 4u);

    // Freeing the middle copy must not disturb its neighbour, so the test asks about both
    // addresses.
    mem_pool_mgr_free(m.get(), copies[1]);
    EXPECT_EQ(lbuf_count(m->lbuf), 3u);
    EXPECT_EQ(lbuf_is_item(m->lbuf, copies[1]), 0);
    EXPECT_EQ(lbuf_is_item(m->lbuf, copies[2]), 1);

    // From here the pointers in copies and blk are dangling and must not be used.
    mem_pool_mgr_reset(m.get());
    EXPECT_EQ(lbuf_count(m->lbuf), 0u);
    EXPECT_STREQ(mem_pool_mgr_strdup(m.get(), "again"), "again");
    // Exit releases what is still live (the leak checker watches).
}

TEST(MemAllocMgrTest, PoolWithoutFreeFunctionIgnoresFree) {
    Pool m(mem_pool_mgr_init(0, nullptr));
    ASSERT_TRUE(m);
    void* p = mem_pool_mgr_alloc(m.get(), 16);
    // Cleared after the alloc, so one block is live when the free call comes. That call then does
    // nothing and the count stays at 1; the block waits for the manager's exit.
    m->free = nullptr;
    mem_pool_mgr_free(m.get(), p);
    EXPECT_EQ(lbuf_count(m->lbuf), 1u);
}

// A manager has no lock of its own: concurrent use goes through its lbuf's
// mutex.
TEST(MemAllocMgrTest, ConcurrentUseOfOneManager) {
    Watchdog wd(60);
    Pool m(mem_pool_mgr_init(0, nullptr));
    ASSERT_TRUE(m);
    constexpr int kThreads = 4;
    constexpr int kRounds = 3000;
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; t++) {
        ts.emplace_back([&, t] {
            std::vector<void*> keep;
            for (int i = 0; i < kRounds; i++) {
                char text[32];
                // The text is unique to thread and round, so a block handed to two threads at once
                // could show up as a wrong string.
                snprintf(text, sizeof(text), "t%d-%d", t, i);
                char* s = mem_pool_mgr_strdup(m.get(), text);
                ASSERT_NE(s, nullptr);
                ASSERT_STREQ(s, text);
                // Odd rounds free their copy and even rounds leave it live, mixing both operations
                // across threads. Each thread leaves 1500 of 3000, so four threads leave 6000.
                if (i % 2) {
                    mem_pool_mgr_free(m.get(), s);
                } else {
                    // The vector holds bare pointers and frees nothing; these copies belong to the
                    // pool.
                    keep.push_back(s);
                }
            }
        });
    }
    for (auto& th : ts) th.join();
    EXPECT_EQ(lbuf_count(m->lbuf), uint64_t{kThreads} * kRounds / 2);
}

using MemAllocMgrDeathTest = ThreadsafeDeathTest;

TEST_F(MemAllocMgrDeathTest, UnknownKindStopsTheProcess) {
    // The tests above create managers with kind 0; here 1 and -1 try a value on either side. The
    // brackets are escaped because the expected message is matched as a regular expression.
    EXPECT_FATAL((void)mem_slab_mgr_init(1, nullptr, 8), "expr\\[0\\]: assert failed");
    EXPECT_FATAL((void)mem_pool_mgr_init(-1, nullptr), "expr\\[0\\]: assert failed");
}

}  // namespace
