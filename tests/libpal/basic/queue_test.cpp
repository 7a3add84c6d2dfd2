/*
 * Exercises a FIFO queue of pointers through its C API, first on one thread and then with
 * producers, a consumer and a canceller running together. Each test builds a queue with its own
 * limit, free callback and link mode, pushes small numbers dressed as pointers or records that
 * carry their own link, and checks order, size and return codes. Deleted and cleared items go to a
 * recording callback, so a test can tell what the queue released from what a pop handed out. The
 * threaded tests run under a watchdog and settle their totals only after the threads have been
 * joined.
 */
#include "libpal/basic/queue.h"

#include <gtest/gtest.h>

#include "support/death_test.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "liblog/liblog.h"
#include "support/watchdog.h"

namespace {

struct QueueDeleter {
    void operator()(queue_t* q) const { queue_close(q); }
};
using Queue = std::unique_ptr<queue_t, QueueDeleter>;

// With the defaults the queue has no limit, no free callback and its own link nodes. A test that
// passes a callback must declare the user object before the queue, because closing the queue may
// still call back into it.
Queue make_queue(int32_t max = 0, queue_free_fn fn = nullptr, void* user = nullptr, uint8_t intrusive = 0) {
    queue_opt_t opt = {};
    opt.user = user;
    opt.max = max;
    opt.intrusive = intrusive;
    opt.free = fn;
    return Queue(queue_create(&opt));
}

// Items are small integers disguised as pointers (never NULL).
void* item(uintptr_t i) { return reinterpret_cast<void*>(i + 1); }
// A null pointer wraps round to the largest uintptr_t, so an unexpected empty pop fails the
// comparison with a small number instead of passing as item 0.
uintptr_t value(void* p) { return reinterpret_cast<uintptr_t>(p) - 1; }

// Free callback that records what it was handed.
struct Freed {
    std::mutex mu;
    std::vector<void*> items;
    // Static, so that it fits a plain C function pointer; the Freed object comes back through
    // user. The lock is needed because deletes can call this from a thread other than the test's.
    static void fn(void* user, void* it) {
        auto* f = static_cast<Freed*>(user);
        std::lock_guard<std::mutex> g(f->mu);
        f->items.push_back(it);
    }
};

int64_t elapsed_ms(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

TEST(QueueTest, ItemsLeaveInPushOrderAcrossHandOvers) {
    Queue q = make_queue();
    ASSERT_TRUE(q);
    EXPECT_EQ(queue_empty(q.get()), 1);
    EXPECT_EQ(queue_pop(q.get()), nullptr);

    // Pushes and pops interleave, so items wait in both lists.
    struct Step {
        int pushes;
        int pops;
    };
    // Sizes after each step are 2, 2, 6, 4 and 0, so the last step drains the queue exactly.
    const Step steps[] = {{3, 1}, {2, 2}, {4, 0}, {1, 3}, {0, 4}};
    uintptr_t next_in = 0, next_out = 0;
    for (const Step& s : steps) {
        for (int i = 0; i < s.pushes; i++) ASSERT_EQ(queue_push(q.get(), item(next_in++)), 0);
        for (int i = 0; i < s.pops; i++) {
            void* p = queue_pop(q.get());
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(value(p), next_out++);
        }
        EXPECT_EQ(queue_size(q.get()), static_cast<int32_t>(next_in - next_out));
    }
    EXPECT_EQ(queue_empty(q.get()), 1);
}

TEST(QueueTest, FullQueueWaitsOnceForRoom) {
    Queue q = make_queue(2);
    ASSERT_EQ(queue_push(q.get(), item(0)), 0);
    ASSERT_EQ(queue_push(q.get(), item(1)), 0);
    EXPECT_EQ(queue_isfull(q.get()), 1);

    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(queue_push_wait(q.get(), item(2), 50), -2);
    // Five milliseconds of slack, since elapsed_ms drops fractions and the two clocks need not
    // agree exactly.
    EXPECT_GE(elapsed_ms(t0), 45);
    // The timed-out push must not have queued its item: the same item is pushed again below and
    // has to come out once.
    EXPECT_EQ(queue_size(q.get()), 2);

    EXPECT_EQ(value(queue_pop(q.get())), 0u);
    EXPECT_EQ(queue_isfull(q.get()), 0);
    EXPECT_EQ(queue_push_wait(q.get(), item(2), 50), 0);
    EXPECT_EQ(value(queue_pop(q.get())), 1u);
    EXPECT_EQ(value(queue_pop(q.get())), 2u);
}

TEST(QueueTest, PushOntoFullQueueGetsRoomFromAPop) {
    Watchdog wd(20);
    Queue q = make_queue(1);
    ASSERT_EQ(queue_push(q.get(), item(0)), 0);
    std::thread consumer([&] {
        // Gives the main thread time to block in its push. If it is slower than that, it finds
        // room at once and the test still passes.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(value(queue_pop(q.get())), 0u);
    });
    EXPECT_EQ(queue_push_wait(q.get(), item(1), -1), 0);
    consumer.join();
    EXPECT_EQ(value(queue_pop(q.get())), 1u);
}

TEST(QueueTest, PopWaitsOnceForAnItem) {
    Watchdog wd(20);
    Queue q = make_queue();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(queue_pop_wait(q.get(), 100), nullptr);
    EXPECT_GE(elapsed_ms(t0), 95);

    std::thread producer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(queue_push(q.get(), item(7)), 0);
    });
    void* p = queue_pop_wait(q.get(), 5000);
    // Joined before the assertion, because a failed ASSERT returns from the test and destroying a
    // joinable std::thread terminates the process.
    producer.join();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(value(p), 7u);
}

TEST(QueueTest, DelRemovesOneItemFromEitherList) {
    Freed freed;
    Queue q = make_queue(0, Freed::fn, &freed);

    // The producer list's tail goes: the next push links behind the new tail.
    for (uintptr_t i = 0; i < 3; i++) ASSERT_EQ(queue_push(q.get(), item(i)), 0);
    // Leaves 0, 1 as the list; the next push makes it 0, 1, 3. A stale tail pointer would lose
    // item 3.
    ASSERT_EQ(queue_del(q.get(), item(2)), 0);
    ASSERT_EQ(queue_push(q.get(), item(3)), 0);
    EXPECT_EQ(queue_size(q.get()), 3);

    // A pop hands the producer list over; delete from the consumer list.
    EXPECT_EQ(value(queue_pop(q.get())), 0u);
    ASSERT_EQ(queue_del(q.get(), item(3)), 0);
    ASSERT_EQ(queue_push(q.get(), item(4)), 0);

    // Not queued: -1, count unchanged, no free.
    EXPECT_EQ(queue_del(q.get(), item(99)), -1);
    EXPECT_EQ(queue_size(q.get()), 2);

    EXPECT_EQ(value(queue_pop(q.get())), 1u);
    EXPECT_EQ(value(queue_pop(q.get())), 4u);
    EXPECT_EQ(queue_pop(q.get()), nullptr);
    // Popped items belong to the caller, so only the two deleted ones reach the callback, in the
    // order of deletion.
    EXPECT_EQ(freed.items, (std::vector<void*>{item(2), item(3)}));
}

TEST(QueueTest, DelTakesTheOldestOfEqualItems) {
    Queue q = make_queue();
    for (uintptr_t i : {1, 2, 1, 3}) ASSERT_EQ(queue_push(q.get(), item(i)), 0);
    ASSERT_EQ(queue_del(q.get(), item(1)), 0);
    std::vector<uintptr_t> out;
    while (void* p = queue_pop(q.get())) out.push_back(value(p));
    EXPECT_EQ(out, (std::vector<uintptr_t>{2, 1, 3}));
}

TEST(QueueTest, ClearReleasesEveryItemOnce) {
    Freed freed;
    Queue q = make_queue(4, Freed::fn, &freed);
    for (uintptr_t i = 0; i < 4; i++) ASSERT_EQ(queue_push(q.get(), item(i)), 0);
    EXPECT_EQ(value(queue_pop(q.get())), 0u);  // the rest now sit in the consumer list
    // Item 4 starts a new producer list while 1, 2 and 3 wait in the other, so the clear has to
    // empty both, older list first.
    ASSERT_EQ(queue_push(q.get(), item(4)), 0);
    EXPECT_EQ(queue_clear(q.get()), 0);
    EXPECT_EQ(queue_size(q.get()), 0);
    EXPECT_EQ(queue_empty(q.get()), 1);
    EXPECT_EQ(freed.items, (std::vector<void*>{item(1), item(2), item(3), item(4)}));
    // Usable afterwards; close releases what is left.
    ASSERT_EQ(queue_push(q.get(), item(5)), 0);
    ASSERT_EQ(queue_push(q.get(), item(6)), 0);
    EXPECT_EQ(value(queue_pop(q.get())), 5u);
    q.reset();
    // Four releases from the clear plus item 6 from the close; item 5 was popped and is not
    // released.
    EXPECT_EQ(freed.items.size(), 5u);
    EXPECT_EQ(freed.items.back(), item(6));
}

// The link must stay the first member, as the queue writes its pointer at the start of the item.
struct Record {
    void* link;  // the queue's
    int id;
};

TEST(QueueTest, IntrusiveQueueLinksThroughTheItems) {
    Freed freed;
    Queue q = make_queue(0, Freed::fn, &freed, 1);
    Record recs[5];
    for (int i = 0; i < 5; i++) {
        recs[i].link = &recs[0];  // garbage the push must overwrite
        recs[i].id = i;
        ASSERT_EQ(queue_push(q.get(), &recs[i]), 0);
    }
    // The newest item ends the list, so its link must be null and not the garbage set before the
    // push.
    EXPECT_EQ(recs[4].link, nullptr);
    for (int i = 0; i < 3; i++) {
        auto* r = static_cast<Record*>(queue_pop(q.get()));
        ASSERT_EQ(r, &recs[i]);
        EXPECT_EQ(r->id, i);
    }
    // Clear leaves intrusive items alone.
    EXPECT_EQ(queue_clear(q.get()), 0);
    EXPECT_EQ(queue_size(q.get()), 0);
    EXPECT_TRUE(freed.items.empty());
    EXPECT_EQ(recs[3].id, 3);
}

TEST(QueueTest, CreateWithoutOptionsIsAPlainFifo) {
    Queue q(queue_create(nullptr));
    ASSERT_TRUE(q);
    for (uintptr_t i = 0; i < 100; i++) ASSERT_EQ(queue_push(q.get(), item(i)), 0);
    EXPECT_EQ(queue_isfull(q.get()), 0);
    for (uintptr_t i = 0; i < 100; i++) ASSERT_EQ(value(queue_pop(q.get())), i);
}

// Several producers, one consumer, a small limit: every item arrives once and
// each producer's items arrive in its order.
TEST(QueueTest, ManyProducersOneConsumer) {
    Watchdog wd(60);
    for (uint8_t intrusive : {0, 1}) {
        SCOPED_TRACE(int{intrusive});
        constexpr int kProducers = 4;
        constexpr int kItems = 5000;
        Queue q = make_queue(16, nullptr, nullptr, intrusive);
        // One slot for each item, sized up front, so addresses stay fixed while queued and no two
        // producers write the same record.
        std::vector<Record> recs(static_cast<size_t>(kProducers * kItems));
        std::vector<std::thread> producers;
        for (int p = 0; p < kProducers; p++) {
            producers.emplace_back([&, p] {
                for (int i = 0; i < kItems; i++) {
                    Record* r = &recs[static_cast<size_t>(p * kItems + i)];
                    r->id = p * kItems + i;
                    // A wait may end early (one pending signal per event): retry.
                    while (queue_push_wait(q.get(), intrusive ? static_cast<void*>(r) : item(r->id), 10) != 0) {
                    }
                }
            });
        }
        std::vector<int> last(kProducers, -1);
        int got = 0;
        while (got < kProducers * kItems) {
            void* p = queue_pop_wait(q.get(), 10);
            if (!p) continue;
            int id = intrusive ? static_cast<Record*>(p)->id : static_cast<int>(value(p));
            // Id 12345 gives 12345 / 5000 = 2, so it came from producer 2 as its item 2345.
            int who = id / kItems;
            // Strictly rising ids rule out both reordering and duplicates; with 20000 arrivals in
            // total, none can be missing either.
            ASSERT_GT(id, last[static_cast<size_t>(who)]);
            last[static_cast<size_t>(who)] = id;
            got++;
        }
        for (auto& t : producers) t.join();
        EXPECT_EQ(queue_pop(q.get()), nullptr);
        EXPECT_EQ(queue_size(q.get()), 0);
        for (int p = 0; p < kProducers; p++) EXPECT_EQ(last[static_cast<size_t>(p)], (p + 1) * kItems - 1);
    }
}

// A canceller deletes items while the consumer pops: each item is either
// popped or deleted (and released), never both, never lost.
TEST(QueueTest, DelRacesTheConsumerSafely) {
    Watchdog wd(60);
    constexpr int kProducers = 3;
    constexpr int kItems = 4000;
    constexpr int kTotal = kProducers * kItems;
    Freed freed;
    Queue q = make_queue(0, Freed::fn, &freed);
    std::atomic<int> deleted{0};
    std::atomic<bool> stop{false};

    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; p++) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kItems; i++) {
                ASSERT_EQ(queue_push(q.get(), item(static_cast<uintptr_t>(p * kItems + i))), 0);
            }
        });
    }
    std::thread canceller([&] {
        uintptr_t next = 0;
        while (!stop.load()) {
            if (queue_del(q.get(), item(next)) == 0) deleted++;
            // 7 shares no factor with 12000, so the walk visits every item before repeating: 0, 7,
            // ... 11998, then 5.
            next = (next + 7) % kTotal;
        }
    });
    std::set<uintptr_t> popped;
    // The last items may be deleted rather than popped, so the short wait below lets the loop look
    // at the deleted count again.
    while (static_cast<int>(popped.size()) + deleted.load() < kTotal) {
        void* p = queue_pop_wait(q.get(), 5);
        if (p) {
            EXPECT_TRUE(popped.insert(value(p)).second);
        }
    }
    stop = true;
    canceller.join();
    for (auto& t : producers) t.join();
    EXPECT_EQ(queue_pop(q.get()), nullptr);
    EXPECT_EQ(queue_size(q.get()), 0);

    EXPECT_EQ(static_cast<int>(popped.size()) + deleted.load(), kTotal);
    // Read without the lock, which is fine once the canceller has been joined. Equal sizes of set
    // and vector mean no item was released twice.
    std::set<void*> released(freed.items.begin(), freed.items.end());
    EXPECT_EQ(released.size(), freed.items.size());
    EXPECT_EQ(static_cast<int>(freed.items.size()), deleted.load());
    for (void* r : released) EXPECT_EQ(popped.count(value(r)), 0u);
}

using QueueDeathTest = ThreadsafeDeathTest;

TEST_F(QueueDeathTest, ProgrammingErrorsStopTheProcess) {
    EXPECT_FATAL((void)queue_pop(nullptr), "expr\\[hq!=NULL\\]: assert failed");
    EXPECT_FATAL((void)queue_push(nullptr, item(0)), "expr\\[hq!=NULL\\]: assert failed");
    Queue q = make_queue();
    EXPECT_FATAL((void)queue_push(q.get(), nullptr), "expr\\[node!=NULL\\]: assert failed");
    Record r = {};  // outlives qi, whose close still walks it
    Queue qi = make_queue(0, nullptr, nullptr, 1);
    // The record really is queued, so the refusal below comes from the intrusive mode and not from
    // a missing item.
    ASSERT_EQ(queue_push(qi.get(), &r), 0);
    EXPECT_FATAL((void)queue_del(qi.get(), &r),
                 "expr\\[ctx->not_alloc_node == FALSE\\]: assert failed");
}

}  // namespace
