/*
 * Checks translation between integer codes and names over arrays of rows, where the caller passes
 * the array and its row count on each call. The first test leaves its rows unordered, while the
 * sorted lookup and the rename come after pl_code_name_sort has put the rows in code order. A code
 * without a row yields a text that carries the number.
 */
#include "libpal/basic/pl_code_name.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

TEST(PlCodeName, LookupsBothWays) {
    // The null name at code 9 lies in the table so that the search for "z", which matches no row,
    // has it to contend with and must still return -1.
    const pl_code_name_t t[] = {{0, "a"}, {1, "b"}, {5, "c"}, {9, nullptr}, {6, "c"}};
    const size_t n = PL_COUNT_OF(t);
    struct {
        int32_t code;
        const char* want;
    } cases[] = {{1, "b"}, {0, "a"}, {5, "c"}, {7, "unkown(7)"}, {-1, "unkown(-1)"}};
    for (const auto& c : cases) EXPECT_STREQ(pl_code_name(c.code, t, n), c.want) << c.code;

    EXPECT_EQ(pl_name_code("c", t, n), 5);  // first match in table order
    EXPECT_EQ(pl_name_code("z", t, n), -1);
    EXPECT_EQ(pl_name_code(nullptr, t, n), -1);
    EXPECT_EQ(pl_name_ptr_code(t[1].name, t, n), 1);
    // Equal text at another address: the pointer lookup misses here, though t[1].name itself gave
    // 1.
    std::string copy = "b";
    EXPECT_EQ(pl_name_ptr_code(copy.c_str(), t, n), -1);
}

TEST(PlCodeName, SortedTables) {
    pl_code_name_t t[] = {{40, "d"}, {-3, "m"}, {7, "x"}, {2, "y"}, {100, "z"}};
    const size_t n = PL_COUNT_OF(t);
    pl_code_name_sort(t, n);
    for (size_t i = 1; i < n; i++) EXPECT_LT(t[i - 1].code, t[i].code);
    for (const auto& row : t) EXPECT_STREQ(pl_code_name_sorted(row.code, t, n), row.name);
    EXPECT_STREQ(pl_code_name_sorted(8, t, n), "unkown(8)");

    EXPECT_EQ(pl_code_name_set(7, t, n, "seven"), 0);
    EXPECT_STREQ(pl_code_name_sorted(7, t, n), "seven");
    EXPECT_EQ(pl_code_name_set(8, t, n, "none"), -1);
}

TEST(PlCodeName, MissTextIsPerThread) {
    const pl_code_name_t t[] = {{1, "one"}};
    // The pointer is held across another thread's miss; with one shared buffer it would read
    // "unkown(22)" after the join.
    const char* mine = pl_code_name(11, t, 1);
    std::thread([&] { EXPECT_STREQ(pl_code_name(22, t, 1), "unkown(22)"); }).join();
    EXPECT_STREQ(mine, "unkown(11)");
}

TEST(PlCodeName, PlatformTables) {
    EXPECT_STREQ(pl_code_name(2, g_os_id_names, g_os_id_count), "linux");
    EXPECT_STREQ(pl_code_name(2, g_arch_id_names, g_arch_id_count), "x64");
    EXPECT_STREQ(pl_code_name(27, g_arch_id_names, g_arch_id_count), "s390x");
    EXPECT_STREQ(pl_code_name(21, g_arch_id_names, g_arch_id_count), "unkown(21)");
}

}  // namespace
