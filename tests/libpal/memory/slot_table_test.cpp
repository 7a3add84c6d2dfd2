/*
 * Drives a slot table, an array of pointers addressed by index, through its C functions and also
 * reads its capacity, used and slots fields directly. The wrapper sets up and tears down the table
 * in all tests but the one on exit, which does so by hand. Stored pointers are addresses inside
 * plain int arrays, so only their identity matters. Together the tests pin index stability:
 * emptying a slot leaves a gap that a later add fills, and used marks how far slots have been
 * handed out, not how many are full.
 */
#include "libpal/memory/slot_table.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "support/watchdog.h"

namespace {

// Sets locked before init, because init is where a locked table gets its mutex. Copying is deleted
// since two copies would both run exit on the same storage.
struct Table {
    slot_table_t t = {};
    explicit Table(int locked = 0) {
        t.locked = locked;
        init_ok = slot_table_init(&t) == 0;
    }
    ~Table() { slot_table_exit(&t); }
    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;
    bool init_ok = false;
};

int vals[64];

TEST(SlotTableTest, GrowthKeepsIndexesAndReusesEmptiedSlots) {
    Table tb;
    ASSERT_TRUE(tb.init_ok);
    slot_table_t* t = &tb.t;
    EXPECT_EQ(t->capacity, 16u);
    EXPECT_EQ(t->used, 0u);
    for (uint32_t i = 0; i < 16; i++) {
        uint32_t idx = 99;
        ASSERT_EQ(slot_table_add2(t, &vals[i], &idx), 0);
        EXPECT_EQ(idx, i);
    }
    uint32_t idx = 0;
    // The first 16 adds fill the initial capacity, so this one doubles it to 32 and still lands at
    // the next index, 16.
    ASSERT_EQ(slot_table_add2(t, &vals[16], &idx), 0);
    EXPECT_EQ(idx, 16u);
    EXPECT_EQ(t->capacity, 32u);
    ASSERT_EQ(slot_table_add2(t, &vals[17], &idx), 0);
    EXPECT_EQ(idx, 17u);
    EXPECT_EQ(t->used, 18u);

    void* out = nullptr;
    ASSERT_EQ(slot_table_take(t, 3, &out), 0);
    EXPECT_EQ(out, &vals[3]);
    EXPECT_EQ(slot_table_get(t, 3), nullptr);
    // Slot 3 is the gap just made, so it is filled before index 18 and used stays 18.
    ASSERT_EQ(slot_table_add2(t, &vals[40], &idx), 0);
    EXPECT_EQ(idx, 3u);
    EXPECT_EQ(t->used, 18u);

    // Emptying slots never lowers used.
    ASSERT_EQ(slot_table_remove_at(t, 17), 0);
    EXPECT_EQ(t->used, 18u);
    ASSERT_EQ(slot_table_add(t, &vals[41]), 0);
    EXPECT_EQ(slot_table_get(t, 17), &vals[41]);
}

TEST(SlotTableTest, AccessAtAndBeyondUsed) {
    Table tb;
    slot_table_t* t = &tb.t;
    ASSERT_EQ(slot_table_add_list(t, &vals[0], &vals[1], &vals[2], nullptr), 0);
    EXPECT_EQ(t->used, 3u);

    struct Case {
        uint32_t i;
        void* want;
    };
    const Case cases[] = {{0, &vals[0]}, {2, &vals[2]}, {3, nullptr}, {15, nullptr}, {1000, nullptr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.i);
        EXPECT_EQ(slot_table_get(t, c.i), c.want);
        bool inside = c.i < t->used;
        // The bound is used, not capacity: index 3 lies within the 16 slots but is refused. Rows
        // inside write back their own pointer.
        EXPECT_EQ(slot_table_set(t, c.i, c.want ? c.want : &vals[9]), inside ? 0 : -1);
        EXPECT_EQ(slot_table_take(t, c.i, nullptr), inside ? 0 : -1);
    }
    EXPECT_EQ(slot_table_get(t, 0), nullptr);
}

TEST(SlotTableTest, FindAndRemoveTakeTheLowestMatch) {
    Table tb;
    slot_table_t* t = &tb.t;
    ASSERT_EQ(slot_table_add_list(t, &vals[0], &vals[1], &vals[0], nullptr), 0);
    EXPECT_EQ(slot_table_find(t, &vals[0]), 0);
    EXPECT_EQ(slot_table_find(t, &vals[5]), -1);
    // Removal empties slot 0 without shifting, so the second copy is still found at 2.
    EXPECT_EQ(slot_table_remove(t, &vals[0]), 0);
    EXPECT_EQ(slot_table_find(t, &vals[0]), 2);
    EXPECT_EQ(slot_table_remove(t, &vals[5]), -1);
    EXPECT_EQ(slot_table_get(t, 1), &vals[1]);
}

TEST(SlotTableTest, Reserve) {
    Table tb;
    slot_table_t* t = &tb.t;
    ASSERT_EQ(slot_table_add(t, &vals[0]), 0);
    // A reserve at or below the current capacity fails; 21 is then taken exactly, without
    // rounding.
    EXPECT_EQ(slot_table_reserve(t, 16), -1);
    EXPECT_EQ(slot_table_reserve(t, 10), -1);
    EXPECT_EQ(t->capacity, 16u);
    EXPECT_EQ(slot_table_reserve(t, 21), 0);
    EXPECT_EQ(t->capacity, 21u);
    for (uint32_t i = 1; i < 21; i++) EXPECT_EQ(t->slots[i], nullptr);
    EXPECT_EQ(slot_table_get(t, 0), &vals[0]);
    EXPECT_EQ(t->used, 1u);
    // The next growth doubles the reserved capacity.
    for (int i = 1; i < 22; i++) ASSERT_EQ(slot_table_add(t, &vals[i]), 0);
    EXPECT_EQ(t->capacity, 42u);
}

TEST(SlotTableTest, AfterExitTheTableRefusesAdds) {
    slot_table_t t = {};
    ASSERT_EQ(slot_table_init(&t), 0);
    slot_table_exit(&t);
    EXPECT_EQ(t.used, 0u);
    EXPECT_EQ(slot_table_add(&t, &vals[0]), -1);
    slot_table_exit(&t);
}

TEST(SlotTableTest, LockedTableServesManyThreads) {
    Watchdog wd(60);
    Table tb(1);
    ASSERT_TRUE(tb.init_ok);
    ASSERT_NE(tb.t.mutex, nullptr);
    constexpr int kThreads = 4;
    constexpr int kRounds = 2000;
    std::vector<std::thread> ts;
    std::vector<int> marks(kThreads * 8);
    for (int w = 0; w < kThreads; w++) {
        ts.emplace_back([&, w] {
            for (int i = 0; i < kRounds; i++) {
                void* p = &marks[static_cast<size_t>(w * 8 + i % 8)];
                uint32_t idx = 0;
                ASSERT_EQ(slot_table_add2(&tb.t, p, &idx), 0);
                ASSERT_EQ(slot_table_get(&tb.t, idx), p);
                void* out = nullptr;
                ASSERT_EQ(slot_table_take(&tb.t, idx, &out), 0);
                ASSERT_EQ(out, p);
            }
        });
    }
    for (auto& th : ts) th.join();
    for (uint32_t i = 0; i < tb.t.used; i++) EXPECT_EQ(slot_table_get(&tb.t, i), nullptr);
    // Each thread holds at most one slot at a time and gaps are reused, so four threads never push
    // used past 4.
    EXPECT_LE(tb.t.used, uint32_t{kThreads});
}

}  // namespace
