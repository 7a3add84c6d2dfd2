/*
 * Exercises an allocator that keeps its blocks linked in an lbuf, so that they can be counted,
 * walked, cleared together and freed with their owner. Most tests make an lbuf through a smart
 * pointer, allocate from it and compare the count, the walk order and the callback totals. Tracker
 * plugs into the init and free callbacks and keeps its own record of live blocks. The later tests
 * open a batch with lbuf_lock, in which the owning thread walks and frees while other threads wait
 * until lbuf_unlock.
 */
#include "libpal/memory/lbuf.h"

#include <gtest/gtest.h>

#include "support/death_test.h"

#include <atomic>
#include <cstdarg>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/watchdog.h"

namespace {

// Lets unique_ptr end an lbuf with lbuf_exit. A null pointer never reaches the deleter, so a
// failed init needs no special case.
struct LbufDeleter {
    void operator()(lbuf_t* lb) const { lbuf_exit(lb); }
};
using Lbuf = std::unique_ptr<lbuf_t, LbufDeleter>;

// The zeroed descriptor means no name, no callbacks and no user pointer. With the default
// item_size of 0, the slab calls are refused.
Lbuf make_lbuf(size_t item_size = 0) {
    lbuf_desc_t d = {};
    d.item_size = item_size;
    return Lbuf(lbuf_init(&d));
}

// Returns the blocks in link order, which the tests compare with the order of allocation. It opens
// no batch, so callers use it when no other thread is changing the lbuf.
std::vector<void*> walk(lbuf_t* lb) {
    std::vector<void*> out;
    lbuf_iter_t it;
    lbuf_iter_init(lb, &it);
    while (void* p = lbuf_iter_next(&it)) out.push_back(p);
    return out;
}

// Records the callbacks. The init callback checks that the block is not yet
// linked and the free callback that it still is; both call lbuf_is_item,
// which takes the mutex, so a callback run under the mutex would hang (and
// the watchdog would end the test).
struct Tracker {
    // Not owned. make_tracked sets it after lbuf_init, and on_init needs it, so nothing may be
    // allocated before that.
    lbuf_t* lb = nullptr;
    // Guards the set and the counters, because several threads can run callbacks at once.
    std::mutex mu;
    std::multiset<void*> live;
    int inits = 0;
    int frees = 0;
    // Counts broken rules instead of failing inside a callback; tests expect 0 at the end.
    int bad = 0;

    static void on_init(void* block, void* user) {
        auto* t = static_cast<Tracker*>(user);
        // Asked before t->mu is taken. A batch owner can run on_free, which wants t->mu, while it
        // holds the lbuf mutex; waiting here for that mutex with t->mu held could deadlock the two
        // threads.
        int linked = lbuf_is_item(t->lb, block);
        std::lock_guard<std::mutex> g(t->mu);
        if (linked || t->live.count(block)) t->bad++;
        t->live.insert(block);
        t->inits++;
    }
    static void on_free(void* block, void* user) {
        auto* t = static_cast<Tracker*>(user);
        std::lock_guard<std::mutex> g(t->mu);
        auto it = t->live.find(block);
        // A block missing from the set was either freed twice or never passed to on_init.
        if (it == t->live.end()) {
            t->bad++;
        } else {
            t->live.erase(it);
        }
        t->frees++;
    }
};

// Free callback for lbuf_clear / lbuf_exit: those hold no lock either, but
// the test does not call back into the lbuf from here.
Lbuf make_tracked(Tracker* t, const char* name) {
    lbuf_desc_t d = {};
    d.name = name;
    d.init = Tracker::on_init;
    d.free = Tracker::on_free;
    d.user = t;
    d.item_size = 24;
    Lbuf lb(lbuf_init(&d));
    t->lb = lb.get();
    return lb;
}

TEST(LbufTest, InitCopiesTheDescriptor) {
    // A writable array, so that changing it after lbuf_init shows whether the lbuf holds its own
    // copy of the text.
    char name[] = "sessions";
    lbuf_desc_t d = {};
    d.name = name;
    d.item_size = 40;
    int user = 0;
    d.user = &user;
    Lbuf lb(lbuf_init(&d));
    ASSERT_TRUE(lb);
    name[0] = 'X';
    EXPECT_STREQ(lb->name, "sessions");
    EXPECT_EQ(lb->item_size, 40u);
    EXPECT_EQ(lb->user, &user);
    EXPECT_EQ(lbuf_count(lb.get()), 0u);
    EXPECT_EQ(lb->locked.load(), 0);

    Lbuf anon = make_lbuf();
    ASSERT_TRUE(anon);
    EXPECT_EQ(anon->name, nullptr);
}

TEST(LbufTest, EveryBlockGetsOneInitAndOneFree) {
    Watchdog wd(20);
    Tracker t;
    Lbuf lb = make_tracked(&t, "tracked");
    ASSERT_TRUE(lb);

    void* a = lbuf_malloc(lb.get(), 10);
    void* b = lbuf_malloc0(lb.get(), 10);
    void* c = lbuf_slab_malloc(lb.get());
    void* d = lbuf_slab_malloc0(lb.get());
    char* s = lbuf_strdup(lb.get(), "text");
    ASSERT_TRUE(a && b && c && d && s);
    EXPECT_EQ(lbuf_count(lb.get()), 5u);
    // The walk must give the blocks in the order they were allocated, whichever call made them.
    EXPECT_EQ(walk(lb.get()), (std::vector<void*>{a, b, c, d, s}));
    EXPECT_EQ(t.inits, 5);

    // Growing moves the block: the new one had init, the old one gets free.
    void* a2 = lbuf_realloc(lb.get(), a, 100);
    ASSERT_NE(a2, nullptr);
    EXPECT_EQ(t.inits, 6);
    EXPECT_EQ(t.frees, 1);
    EXPECT_EQ(lbuf_is_item(lb.get(), a2), 1);

    lbuf_free(lb.get(), b);
    EXPECT_EQ(t.frees, 2);
    EXPECT_EQ(lbuf_count(lb.get()), 4u);

    lbuf_clear(lb.get());
    EXPECT_EQ(lbuf_count(lb.get()), 0u);
    EXPECT_TRUE(walk(lb.get()).empty());
    // Six inits are matched here: one free from the realloc, one from lbuf_free and four from the
    // clear.
    EXPECT_EQ(t.frees, t.inits);

    // Still usable after a clear; lbuf_exit frees what is left.
    ASSERT_NE(lbuf_malloc(lb.get(), 3), nullptr);
    ASSERT_NE(lbuf_malloc(lb.get(), 3), nullptr);
    // Runs lbuf_exit now, while the Tracker is still alive, so the last two frees can be checked:
    // eight inits and eight frees.
    lb.reset();
    EXPECT_EQ(t.frees, t.inits);
    EXPECT_TRUE(t.live.empty());
    EXPECT_EQ(t.bad, 0);
}

TEST(LbufTest, BlocksAreAlignedAndZeroedWhenAsked) {
    Lbuf lb = make_lbuf(64);
    // Size 0 must also give a real, aligned block and not NULL.
    for (size_t size : {size_t{0}, size_t{1}, size_t{7}, size_t{33}, size_t{4096}}) {
        auto* p = static_cast<unsigned char*>(lbuf_malloc0(lb.get(), size));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignof(std::max_align_t), 0u);
        for (size_t i = 0; i < size; i++) ASSERT_EQ(p[i], 0) << size;
    }
    auto* item = static_cast<unsigned char*>(lbuf_slab_malloc0(lb.get()));
    ASSERT_NE(item, nullptr);
    for (size_t i = 0; i < 64; i++) ASSERT_EQ(item[i], 0);
}

TEST(LbufTest, Realloc) {
    Lbuf lb = make_lbuf();
    // NULL behaves like lbuf_malloc.
    auto* p = static_cast<char*>(lbuf_realloc(lb.get(), nullptr, 8));
    ASSERT_NE(p, nullptr);
    memcpy(p, "abcdefg", 8);
    EXPECT_EQ(lbuf_count(lb.get()), 1u);

    struct Case {
        size_t size;
        bool same;
    };
    // A block keeps its capacity when it shrinks, so going 8, 3, 8 stays in place. Growing to 64
    // moves it, and 10 then fits in the 64 bytes already there.
    const Case cases[] = {{8, true}, {3, true}, {8, true}, {64, false}, {10, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        char* q = static_cast<char*>(lbuf_realloc(lb.get(), p, c.size));
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(q == p, c.same);
        // The text survives whole even at size 3, because shrinking in place leaves the bytes
        // beyond the new size untouched.
        EXPECT_STREQ(q, "abcdefg");
        EXPECT_EQ(lbuf_count(lb.get()), 1u);
        EXPECT_EQ(lbuf_is_item(lb.get(), q), 1);
        if (!c.same) {
            // The old pointer is only looked up as an address; its memory must not be read after
            // the move.
            EXPECT_EQ(lbuf_is_item(lb.get(), p), 0);
        }
        p = q;
    }
    // Size 0 frees the block, so the NULL here is not an allocation failure and p must not be used
    // again.
    EXPECT_EQ(lbuf_realloc(lb.get(), p, 0), nullptr);
    EXPECT_EQ(lbuf_count(lb.get()), 0u);
}

TEST(LbufTest, TextCopies) {
    Lbuf lb = make_lbuf();
    struct Case {
        const char* text;
        size_t n;
        const char* want;
    };
    // The limit caps the copy, but the end of the source stops it earlier: 100 still gives the six
    // characters of the text.
    const Case cases[] = {{"abcdef", 3, "abc"}, {"abcdef", 100, "abcdef"}, {"abcdef", 0, ""}, {"", 5, ""}};
    for (const Case& c : cases) {
        char* s = lbuf_strndup(lb.get(), c.text, c.n);
        ASSERT_NE(s, nullptr);
        EXPECT_STREQ(s, c.want);
    }
    EXPECT_STREQ(lbuf_strdup(lb.get(), "whole"), "whole");
    EXPECT_STREQ(lbuf_asprintf(lb.get(), "%s=%d", "n", 42), "n=42");
    // Four copies from the table, one from lbuf_strdup and one from lbuf_asprintf.
    EXPECT_EQ(lbuf_count(lb.get()), 6u);
}

// Turns variable arguments into the va_list that lbuf_vasprintf takes. The attribute lets the
// compiler check the arguments against the format, which is parameter 3, with its values starting
// at 4.
int vprint(lbuf_t* lb, char** out, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int vprint(lbuf_t* lb, char** out, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int r = lbuf_vasprintf(lb, out, fmt, ap);
    va_end(ap);
    return r;
}

TEST(LbufTest, VasprintfStoresTheTextInABlock) {
    Lbuf lb = make_lbuf();
    char* out = nullptr;
    // The result is the text length without the terminator: "beef-z" has 6 characters.
    EXPECT_EQ(vprint(lb.get(), &out, "%04x-%s", 0xbeef, "z"), 6);
    EXPECT_STREQ(out, "beef-z");
    EXPECT_EQ(lbuf_is_item(lb.get(), out), 1);
}

TEST(LbufTest, SlabWithoutItemSizeFailsItsCheck) {
    Lbuf lb = make_lbuf();
    LogCapture cap;
    EXPECT_EQ(lbuf_slab_malloc(lb.get()), nullptr);
    EXPECT_EQ(lbuf_slab_malloc0(lb.get()), nullptr);
    // This failed check logs and lets the call return NULL; it does not end the process.
    EXPECT_TRUE(cap.contains("expr[B->item_size != 0]: chk_assert failed")) << cap.text();
    EXPECT_EQ(lbuf_count(lb.get()), 0u);
}

TEST(LbufTest, IsItemAndNullFree) {
    Lbuf lb = make_lbuf();
    Lbuf other = make_lbuf();
    void* a = lbuf_malloc(lb.get(), 4);
    void* b = lbuf_malloc(other.get(), 4);
    EXPECT_EQ(lbuf_is_item(lb.get(), a), 1);
    EXPECT_EQ(lbuf_is_item(lb.get(), b), 0);
    // Only the start address of a block counts as an item, not an address inside it.
    EXPECT_EQ(lbuf_is_item(lb.get(), static_cast<char*>(a) + 1), 0);
    EXPECT_EQ(lbuf_is_item(lb.get(), nullptr), 0);
    lbuf_free(lb.get(), nullptr);
    EXPECT_EQ(lbuf_count(lb.get()), 1u);
}

TEST(LbufTest, BatchWalkFreesEveryBlockOnce) {
    Watchdog wd(20);
    Tracker t;
    Lbuf lb = make_tracked(&t, nullptr);
    std::vector<void*> made;
    for (int i = 0; i < 50; i++) made.push_back(lbuf_slab_malloc(lb.get()));

    std::vector<void*> seen;
    lbuf_lock(lb.get());
    EXPECT_EQ(lb->locked.load(), 1);
    lbuf_iter_t it;
    lbuf_iter_init(lb.get(), &it);
    while (void* p = lbuf_iter_next(&it)) {
        seen.push_back(p);
        // Frees the block the cursor has just returned, so the next step must not depend on that
        // block.
        lbuf_free(lb.get(), p);
    }
    lbuf_unlock(lb.get());
    EXPECT_EQ(lb->locked.load(), 0);

    // Equal lists show that freeing during the walk neither skipped nor repeated a block.
    EXPECT_EQ(seen, made);
    EXPECT_EQ(lbuf_count(lb.get()), 0u);
    EXPECT_EQ(t.frees, 50);
    EXPECT_EQ(t.bad, 0);
}

// The batch belongs to the thread that opened it: another thread's free
// still takes the mutex and so waits for the batch to end.
TEST(LbufTest, OtherThreadsWaitForAnOpenBatch) {
    Watchdog wd(20);
    Lbuf lb = make_lbuf();
    void* keep = lbuf_malloc(lb.get(), 8);
    void* victim = lbuf_malloc(lb.get(), 8);

    lbuf_lock(lb.get());
    std::atomic<bool> done{false};
    std::thread other([&] {
        lbuf_free(lb.get(), victim);
        done = true;
    });
    // The batch's own thread allocates, frees and tests without the mutex.
    void* extra = lbuf_malloc(lb.get(), 8);
    EXPECT_EQ(lbuf_is_item(lb.get(), extra), 1);
    lbuf_free(lb.get(), extra);
    // Gives the other thread time to reach lbuf_free. If it starts late, done is still false, so a
    // slow machine cannot fail the check.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(done.load());
    EXPECT_EQ(lbuf_is_item(lb.get(), victim), 1);
    // Must come before the join, because the other thread cannot finish while the batch is open.
    lbuf_unlock(lb.get());
    other.join();
    EXPECT_TRUE(done.load());
    EXPECT_EQ(walk(lb.get()), std::vector<void*>{keep});
}

// Several threads allocate and free while a sweeper opens batches and frees
// every block that carries its mark.
TEST(LbufTest, ConcurrentAllocFreeAndBatchSweeps) {
    Watchdog wd(60);
    Tracker t;
    Lbuf lb = make_tracked(&t, "conc");
    constexpr int kThreads = 4;
    constexpr int kRounds = 2000;
    std::atomic<int> running{kThreads};
    std::atomic<long> swept{0};

    std::vector<std::thread> workers;
    for (int w = 0; w < kThreads; w++) {
        workers.emplace_back([&] {
            std::vector<void*> mine;
            for (int i = 0; i < kRounds; i++) {
                // Zeroed memory matters here: the sweeper may see the block as soon as it is
                // linked, and a stray 1 in it would look like a mark.
                auto* p = static_cast<int*>(lbuf_slab_malloc0(lb.get()));
                ASSERT_NE(p, nullptr);
                if (i % 3 == 0) {
                    // The release store pairs with the acquire load in sweep. After it, the block
                    // belongs to the sweeper and may vanish at once.
                    __atomic_store_n(p, 1, __ATOMIC_RELEASE);  // left for the sweeper
                } else {
                    mine.push_back(p);
                }
                // Holds up to eight blocks and frees the oldest, so that frees also hit blocks in
                // the middle of the list during sweeps.
                if (mine.size() > 8) {
                    lbuf_free(lb.get(), mine.front());
                    mine.erase(mine.begin());
                }
            }
            for (void* p : mine) lbuf_free(lb.get(), p);
            running--;
        });
    }
    // A block's mark is written before its owner frees or leaves it, and
    // marked blocks are never touched by their owner again.
    auto sweep = [&] {
        // The whole walk is one batch, so no worker can free a block between its return from the
        // cursor and the read of its mark.
        lbuf_lock(lb.get());
        lbuf_iter_t it;
        lbuf_iter_init(lb.get(), &it);
        while (auto* p = static_cast<int*>(lbuf_iter_next(&it))) {
            if (__atomic_load_n(p, __ATOMIC_ACQUIRE) == 1) {
                lbuf_free(lb.get(), p);
                swept++;
            }
        }
        lbuf_unlock(lb.get());
    };
    while (running.load() > 0) sweep();
    for (auto& th : workers) th.join();
    // Catches blocks marked after the last sweep in the loop had already passed or ended.
    sweep();

    EXPECT_EQ(lbuf_count(lb.get()), 0u);
    // Each worker marks rounds 0, 3, 6 up to 1998, which is 2002 / 3 = 667 blocks, so four workers
    // leave 2668.
    EXPECT_EQ(swept.load(), long{kThreads} * ((kRounds + 2) / 3));
    EXPECT_EQ(t.inits, t.frees);
    EXPECT_EQ(t.bad, 0);
}

using LbufDeathTest = ThreadsafeDeathTest;

TEST_F(LbufDeathTest, WalkWithoutCursorStopsTheProcess) {
    // A NULL cursor ends the process, unlike the checks above that log and return. The brackets
    // are escaped because the expected text is a pattern.
    EXPECT_FATAL((void)lbuf_iter_next(nullptr), "expr\\[iter != NULL\\]: assert failed");
}

}  // namespace
