/*
 * Tests the os_ allocation and formatting functions, the hooks beneath them and the safe_ variants
 * that end the process instead of returning null. The first tests run on the hooks in place and
 * check contents, alignment and refusals. The later ones install test_malloc, test_realloc and
 * test_free, which count calls or fail on demand through two globals. Those run in child
 * processes, since a replaced hook would stay in force for the tests that follow.
 */
#include "libpal/basic/pl_alloc.h"

#include <gtest/gtest.h>

#include "support/death_test.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "liblog/liblog.h"
#include "support/log_capture.h"

namespace {

// Deleter that hands the block back through os_free, so that it returns to the allocator it came
// from rather than to delete.
struct Owned {
    void operator()(void* p) const { os_free(p); }
};
using owned_str = std::unique_ptr<char, Owned>;

TEST(PlAlloc, StrdupFamily) {
    EXPECT_EQ(os_strdup(nullptr), nullptr);

    owned_str empty(os_strdup_empty());
    ASSERT_NE(empty, nullptr);
    EXPECT_STREQ(empty.get(), "");

    // n is an upper limit, not a length to read: the copy also ends at the first zero byte, so n =
    // 100 stops after "abcdef" and n = 5 on "ab\0cd" yields "ab".
    struct {
        const char* text;
        size_t n;
        const char* want;
    } cases[] = {
        {"abcdef", 3, "abc"},
        {"abcdef", 100, "abcdef"},
        {"abcdef", 0, ""},
        {"ab\0cd", 5, "ab"},
    };
    for (const auto& c : cases) {
        owned_str got(os_strndup(c.text, c.n));
        ASSERT_NE(got, nullptr);
        EXPECT_STREQ(got.get(), c.want) << c.text << " n=" << c.n;
    }
}

TEST(PlAlloc, ReallocClearZeroesOnlyTheGrowth) {
    char* p = static_cast<char*>(os_malloc(10));
    ASSERT_NE(p, nullptr);
    memset(p, 'x', 10);
    // The old size is passed in because the function cannot learn it from the pointer; bytes 10 to
    // 19 are the growth to be zeroed.
    p = static_cast<char*>(os_realloc_clear(p, 10, 20));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 10; i++) EXPECT_EQ(p[i], 'x');
    for (int i = 10; i < 20; i++) EXPECT_EQ(p[i], 0);
    // Shrinking zeroes nothing.
    p = static_cast<char*>(os_realloc_clear(p, 20, 5));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 5; i++) EXPECT_EQ(p[i], 'x');
    os_free(p);
}

TEST(PlAlloc, Realloc0LogsOnEveryCall) {
    LogCapture cap;
    // A null pointer makes this a first allocation, and it logs like the resize after it, which
    // gives the two lines expected below.
    void* p = os_realloc0(nullptr, 8);
    p = os_realloc0(p, 16);
    os_free(p);
    auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("_realloc not support extend mem clear 0"), std::string::npos);
}

TEST(PlAlloc, CallocRefusesAnOverflowingProduct) {
    LogCapture cap;
    EXPECT_EQ(os_calloc(SIZE_MAX / 2, 3), nullptr);
    void* p = os_calloc(4, 8);
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 32; i++) EXPECT_EQ(static_cast<char*>(p)[i], 0);
    os_free(p);
}

TEST(PlAlloc, AlignedBlocks) {
    for (size_t align : {1u, 2u, 4u, 8u, 16u, 64u, 4096u}) {
        char* p = static_cast<char*>(os_malloc_align0(24, align));
        ASSERT_NE(p, nullptr) << align;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % align, 0u) << align;
        for (int i = 0; i < 24; i++) EXPECT_EQ(p[i], 0);
        memset(p, 0xab, 24);  // all 24 bytes are usable (ASan checks)
        // Aligned blocks have their own free function and must not go to os_free.
        os_free_align(p);
    }
    os_free_align(nullptr);
    EXPECT_EQ(os_malloc_align(8, 3), nullptr);  // not a power of two
}

TEST(PlAlloc, Asprintf) {
    char* out = nullptr;
    EXPECT_EQ(os_asprintf(&out, "%d-%s", 7, "x"), 3);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out, "7-x");
    os_free(out);
}

TEST(PlAlloc, VasprintfWithAPoolAllocator) {
    struct Pool {
        char block[64];
        size_t asked = 0;
    } pool;
    // Hands out the one fixed block, or null if the text would not fit, and records the size asked
    // for.
    auto alloc = [](void* ctx, size_t size) -> void* {
        auto* p = static_cast<Pool*>(ctx);
        p->asked = size;
        return size <= sizeof p->block ? p->block : nullptr;
    };
    auto call = [&](const char* fmt, ...) {
        va_list ap;
        va_start(ap, fmt);
        // A start value that is neither null nor a real block shows that the function itself
        // stores null when it fails.
        char* out = reinterpret_cast<char*>(1);
        int r = os_vasprintf_imp(&out, fmt, ap, alloc, &pool);
        va_end(ap);
        return std::make_pair(r, out);
    };
    auto [r, out] = call("%s=%d", "key", 42);
    EXPECT_EQ(r, 6);
    EXPECT_EQ(out, pool.block);
    // The allocator is asked for the 6 characters of "key=42" plus the terminator, while the
    // return value leaves the terminator out.
    EXPECT_EQ(pool.asked, 7u);
    EXPECT_STREQ(pool.block, "key=42");

    // The allocator refuses: -1 and no text.
    auto [r2, out2] = call("%0100d", 1);
    // 100 digits and a terminator need 101 bytes, more than the 64 in the pool, so the allocator
    // returns null.
    EXPECT_EQ(r2, -1);
    EXPECT_EQ(out2, nullptr);
}

// Hooks that count and can be told to fail.
int g_mallocs = 0;
bool g_fail = false;
// Counts the call even when it is told to fail.
void* test_malloc(size_t n) {
    g_mallocs++;
    return g_fail ? nullptr : malloc(n);
}
void* test_realloc(void* p, size_t n) { return g_fail ? nullptr : realloc(p, n); }
void test_free(void* p) { free(p); }

using PlAllocDeath = ThreadsafeDeathTest;

TEST_F(PlAllocDeath, HooksAreUsedByEveryAllocation) {
    // Replacing the hooks is process-wide: do it in a child.
    EXPECT_EXIT(
        {
            pl_malloc_init(test_malloc, test_realloc, test_free);
            g_mallocs = 0;
            os_free(os_strdup("abc"));
            os_free(os_malloc0(3));
            exit(g_mallocs == 2 ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(PlAllocDeath, NullHookIsAHardAssertion) {
    // One missing hook, here the realloc one, is enough to stop the process.
    EXPECT_DEATH(pl_malloc_init(test_malloc, nullptr, test_free), "expr\\[r!=NULL\\]: assert failed");
}

TEST_F(PlAllocDeath, SafeMallocEndsTheProcess) {
    EXPECT_EXIT(
        {
            pl_malloc_init(test_malloc, test_realloc, test_free);
            g_fail = true;
            safe_malloc(100);
        },
        ::testing::ExitedWithCode(1), "Failed to malloc 100 bytes of memory: .*\\. Bailing out");
}

TEST_F(PlAllocDeath, SafeFunctionsEndTheProcessWhenTheLoggerIsClosed) {
    // With the logger closed the message must still reach stderr, which is where the death test
    // looks for it.
    EXPECT_EXIT(
        {
            log2_exit(nullptr);
            safe_strdup(nullptr);
        },
        ::testing::ExitedWithCode(1), "safe_strdup called with NULL which would have crashed strdup. Bailing out");
}

}  // namespace
