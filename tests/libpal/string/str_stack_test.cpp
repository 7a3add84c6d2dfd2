#include "libpal/string/str_stack.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "libpal/basic/pl_alloc.h"

namespace {

TEST(StrStack, EmptyPopAndGrowth) {
    str_stack_t s;
    ASSERT_EQ(str_stack_init(&s, 0), 0);
    EXPECT_EQ(s.alloc, 64u);
    EXPECT_EQ(str_stack_pop(&s), nullptr);
    static const char text[] = "dir";
    for (int i = 0; i < 64; i++) ASSERT_EQ(str_stack_push(&s, text), 0);
    EXPECT_EQ(s.alloc, 64u);
    ASSERT_EQ(str_stack_push(&s, text), 0);  // the 65th
    EXPECT_EQ(s.alloc, 128u);
    EXPECT_EQ(s.count, 65u);
    EXPECT_EQ(s.items[65], nullptr);
    EXPECT_EQ(str_stack_pop(&s), text);  // borrowed: the caller's own pointer
    EXPECT_EQ(s.items[64], nullptr);
    str_stack_destroy(&s);
    EXPECT_EQ(s.items, nullptr);
}

// Push/pop sequences against std::vector, in both modes; with copies the
// popped strings belong to the caller and the leftovers to destroy (the leak
// checker of the test build sees any that are lost).
TEST(StrStack, RandomOperationsMatchVector) {
    for (pl_mode_t mode : {0u, PL_MODE_COPY_KEY}) {
        std::mt19937 rng(7 + mode);
        str_stack_t s;
        ASSERT_EQ(str_stack_init(&s, mode), 0);
        std::vector<std::string> model, texts;
        texts.reserve(1000);
        for (int step = 0; step < 1000; step++) {
            if (rng() % 3) {
                texts.push_back("/d/" + std::to_string(step));
                ASSERT_EQ(str_stack_push(&s, texts.back().c_str()), 0);
                if (mode) {
                    EXPECT_NE(s.items[s.count - 1], texts.back().c_str());
                }
                model.push_back(texts.back());
            } else {
                char* top = str_stack_pop(&s);
                if (model.empty()) {
                    ASSERT_EQ(top, nullptr);
                    continue;
                }
                ASSERT_NE(top, nullptr);
                EXPECT_EQ(top, model.back());
                model.pop_back();
                if (mode) os_free(top);
            }
            ASSERT_EQ(s.count, model.size());
        }
        str_stack_destroy(&s);
    }
}

}  // namespace
