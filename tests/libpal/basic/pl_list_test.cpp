/*
 * Checks a doubly linked ring whose links sit inside the records, so that the list calls take a
 * byte offset to get from a link back to its record. The tests build lists through a fixture that
 * owns the records, change the links, and then compare the values read in both directions with the
 * expected order. Damaged links are made by hand to see that list_check notices them, and a long
 * random run compares the list with a std::deque.
 */
#include "libpal/basic/pl_list.h"

#include <gtest/gtest.h>

#include "support/death_test.h"

#include <cstddef>
#include <cstdio>
#include <deque>
#include <memory>
#include <random>
#include <vector>

#include "liblog/liblog.h"

namespace {

// The node is deliberately not the first member: with an offset of zero, a call that forgot to
// apply it would still pass.
struct rec_t {
    int value;
    list_node_t node;
};

constexpr size_t kOff = offsetof(rec_t, node);

rec_t* rec_of(void* p) { return static_cast<rec_t*>(p); }

// Values of the list front to back, checking on the way that walking back
// gives the same nodes.
std::vector<int> values(list_head_t* h) {
    std::vector<int> fwd, back;
    // The walk ends when the next link is the head itself, for which list_entry_or_null gives
    // null.
    for (rec_t* r = rec_of(list_top(h, kOff)); r; r = rec_of(list_entry_or_null(h, r->node.next, kOff)))
        fwd.push_back(r->value);
    for (rec_t* r = rec_of(list_tail(h, kOff)); r; r = rec_of(list_entry_or_null(h, r->node.prev, kOff)))
        back.insert(back.begin(), r->value);
    // A wrong prev link can leave the forward order correct, so both walks must agree before the
    // result is used.
    EXPECT_EQ(fwd, back);
    return fwd;
}

// Owns the records while the list merely links them. Neighbouring nodes hold the address of head,
// so a fixture must not be copied or moved once it is filled.
struct ListFixture {
    list_head_t head;
    std::vector<std::unique_ptr<rec_t>> recs;

    ListFixture() { list_head_init(&head); }
    rec_t* make(int v) {
        // Each record has its own allocation, so its node keeps its address when the vector grows.
        // The links stay null until a list call sets them.
        recs.push_back(std::make_unique<rec_t>(rec_t{v, {nullptr, nullptr}}));
        return recs.back().get();
    }
    void fill(std::initializer_list<int> vs) {
        for (int v : vs) list_add_tail(&head, &make(v)->node);
    }
};

TEST(PlList, EmptyHead) {
    ListFixture f;
    EXPECT_EQ(list_empty(&f.head), 1);
    EXPECT_EQ(list_top(&f.head, kOff), nullptr);
    EXPECT_EQ(list_tail(&f.head, kOff), nullptr);
    EXPECT_EQ(list_pop(&f.head, kOff), nullptr);
    EXPECT_EQ(list_check(&f.head, nullptr), &f.head);
}

TEST(PlList, LinkingOperations) {
    ListFixture f;
    f.fill({2, 4});
    // This is the record with value 2; it stops being the first one on the next line.
    rec_t* first = rec_of(list_top(&f.head, kOff));
    list_add(&f.head, &f.make(1)->node);                     // new first
    list_add_after(&f.head, &first->node, &f.make(3)->node);  // behind 2
    list_add_before(&f.head, &f.head, &f.make(5)->node);      // before the head: new last
    EXPECT_EQ(values(&f.head), (std::vector<int>{1, 2, 3, 4, 5}));

    rec_t* nine = f.make(9);
    // The old node is out of the ring from here on, so the next removal goes through the new one.
    list_replace(&first->node, &nine->node);
    EXPECT_EQ(values(&f.head), (std::vector<int>{1, 9, 3, 4, 5}));

    list_del(&nine->node);
    EXPECT_EQ(values(&f.head), (std::vector<int>{1, 3, 4, 5}));
    rec_t* last = rec_of(list_tail(&f.head, kOff));
    // Unlike a plain removal, this one is checked to leave the node linked to itself, as a ring of
    // one.
    list_del_init(&last->node);
    EXPECT_EQ(last->node.next, &last->node);
    EXPECT_EQ(last->node.prev, &last->node);
    rec_t* popped = rec_of(list_pop(&f.head, kOff));
    ASSERT_NE(popped, nullptr);
    EXPECT_EQ(popped->value, 1);
    // After 5 and 1 have gone, the list is {3, 4}; this takes out 3 and leaves {4}.
    list_del_from(&f.head, list_node_of(list_top(&f.head, kOff), kOff));
    EXPECT_EQ(values(&f.head), (std::vector<int>{4}));
    EXPECT_EQ(list_check(&f.head, "test"), &f.head);
}

TEST(PlList, MovingWholeLists) {
    struct {
        bool append;
        std::initializer_list<int> to, from;
        std::vector<int> want;
    } cases[] = {
        {true, {1, 2, 3}, {4, 5, 6}, {1, 2, 3, 4, 5, 6}},
        {false, {4, 5, 6}, {1, 2, 3}, {1, 2, 3, 4, 5, 6}},
        {true, {}, {1, 2}, {1, 2}},
        {false, {}, {1, 2}, {1, 2}},
        {true, {1, 2}, {}, {1, 2}},
        {false, {1, 2}, {}, {1, 2}},
    };
    for (const auto& c : cases) {
        ListFixture to, from;
        to.fill(c.to);
        from.fill(c.from);
        if (c.append)
            list_append_list(&to.head, &from.head);
        else
            list_prepend_list(&to.head, &from.head);
        // The moved records still belong to from.recs, which is fine because both fixtures live
        // until the end of the iteration.
        EXPECT_EQ(values(&to.head), c.want);
        EXPECT_EQ(list_empty(&from.head), 1);
        EXPECT_EQ(list_check(&to.head, nullptr), &to.head);
        EXPECT_EQ(list_check(&from.head, nullptr), &from.head);
    }
}

TEST(PlList, CheckFindsABrokenPrevLink) {
    ListFixture f;
    f.fill({1, 2, 3});
    rec_t* second = rec_of(list_entry_or_null(&f.head, f.head.next->next, kOff));
    list_node_t* saved = second->node.prev;
    second->node.prev = &f.head;  // should be the first node
    EXPECT_EQ(list_check(&f.head, nullptr), nullptr);
    // Checking from another node walks the whole ring too.
    EXPECT_EQ(list_check_node(&second->node, nullptr), nullptr);
    second->node.prev = saved;
    EXPECT_EQ(list_check(&f.head, nullptr), &f.head);

    // A broken head link is found when the walk comes back.
    list_node_t* tail = f.head.prev;
    // The head's prev should be node 3 and now names node 1. The prev links of the three nodes
    // stay right, so only the step from the last node back to the head can show the damage.
    f.head.prev = f.head.next;
    EXPECT_EQ(list_check(&f.head, nullptr), nullptr);
    f.head.prev = tail;
}

TEST(PlListDeathTest, DamageWithLocationStops) {
    ListFixture f;
    f.fill({1, 2, 3});
    list_node_t* second = f.head.next->next;
    second->prev = &f.head;
    // The same kind of damage gave nullptr when the text was null; with a text the check stops the
    // program and puts that text in its message.
    EXPECT_FATAL(list_check(&f.head, "walk"),
                 "corrupt.*walk: prev corrupt in node 0x[0-9a-f]+ \\(2\\) of 0x[0-9a-f]+");
    second->prev = f.head.next;
}

TEST(PlListDeathTest, DelFromEmptyListStops) {
    ListFixture f;
    rec_t* r = f.make(1);
    list_head_init(&r->node);
    EXPECT_FATAL(list_del_from(&f.head, &r->node), "expr\\[!list_empty\\(h\\)\\]: assert failed");
}

// Random operation sequences against std::deque.
TEST(PlList, RandomOperationsMatchDeque) {
    // Fixed seeds make a failing sequence repeatable; the seed is printed on a mismatch.
    for (unsigned seed = 1; seed <= 20; seed++) {
        std::mt19937 rng(seed);
        ListFixture f;
        std::deque<int> model;
        // Every new record takes the next unused number, so no two values are equal and a swapped
        // pair cannot go unnoticed.
        int next = 0;
        for (int step = 0; step < 300; step++) {
            // The six draws change the length by +1, +1, -1, -1, +1 and +2, about half a record
            // per step, so 300 steps end near 150 records while early steps still meet the empty
            // list.
            switch (rng() % 6) {
                case 0:
                    // The number advances only in the model's line, so that the list and the model
                    // receive the same value.
                    list_add(&f.head, &f.make(next)->node);
                    model.push_front(next++);
                    break;
                case 1:
                    list_add_tail(&f.head, &f.make(next)->node);
                    model.push_back(next++);
                    break;
                case 2: {
                    rec_t* r = rec_of(list_pop(&f.head, kOff));
                    if (model.empty()) {
                        ASSERT_EQ(r, nullptr);
                    } else {
                        ASSERT_NE(r, nullptr);
                        ASSERT_EQ(r->value, model.front());
                        model.pop_front();
                    }
                    break;
                }
                case 3: {  // unlink a node in the middle
                    // Leaving early on an empty list also avoids a remainder by zero in the next
                    // line.
                    if (model.empty()) break;
                    size_t k = rng() % model.size();
                    list_node_t* n = f.head.next;
                    for (size_t i = 0; i < k; i++) n = n->next;
                    // Only the links are undone; the record stays in f.recs until the seed's run
                    // ends.
                    list_del_init(n);
                    model.erase(model.begin() + static_cast<long>(k));
                    break;
                }
                case 4: {  // insert before a node in the middle
                    if (model.empty()) break;
                    size_t k = rng() % model.size();
                    list_node_t* n = f.head.next;
                    for (size_t i = 0; i < k; i++) n = n->next;
                    // With {7, 8, 9} and k = 1 the new record goes between 7 and 8, which matches
                    // inserting at index 1 of the deque. The end is never chosen, since k stays
                    // below the size.
                    list_add_before(&f.head, n, &f.make(next)->node);
                    model.insert(model.begin() + static_cast<long>(k), next++);
                    break;
                }
                default: {
                    ListFixture other;
                    other.fill({next, next + 1});
                    list_append_list(&f.head, &other.head);
                    model.push_back(next++);
                    model.push_back(next++);
                    // Ownership has to follow the links: other is destroyed at the end of this
                    // case, and its records would be freed while still in f's ring. Moving the
                    // pointers leaves the records at their addresses, so the links stay valid.
                    for (auto& r : other.recs) f.recs.push_back(std::move(r));
                    break;
                }
            }
            // Comparing after each step ties a mismatch to the operation that caused it, and
            // values also tests the backward links.
            ASSERT_EQ(values(&f.head), std::vector<int>(model.begin(), model.end())) << "seed " << seed;
            ASSERT_EQ(list_empty(&f.head), model.empty() ? 1 : 0);
        }
        ASSERT_EQ(list_check(&f.head, nullptr), &f.head);
    }
}

}  // namespace
