/*
 * Checks an accumulator that adds byte rows column by column into 32-bit sums and also keeps the
 * rows themselves. Rows go in through mem_add_buf under an index fixed in advance by the record
 * count given to mem_add_malloc, and come out as hex sums, a hex record text or a digest. The sums
 * can be loaded from saved text, at creation or later, so the tests compare texts going in with
 * texts coming out. The last test expects misuse to stop the process instead of returning an
 * error.
 */
#include "libpal/memory/mem_add.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/death_test.h"
#include "support/log_capture.h"
#include "support/text_oracle.h"

namespace {

struct AddFree {
    void operator()(mem_add_t* a) const { mem_add_free(a); }
};
using Add = std::unique_ptr<mem_add_t, AddFree>;

// EXPECT rather than ASSERT, because a gtest ASSERT can't return from a function that gives back a
// string.
std::string ctx_text(mem_add_t* a) {
    char out[1024];
    EXPECT_EQ(mem_add_get_ctx(a, out, sizeof out), 0);
    return out;
}

TEST(MemAddTest, SumsTextAndRestore) {
    Add a(mem_add_malloc(2, 4, nullptr));
    ASSERT_TRUE(a);
    // The sums run down the columns: 1+3 gives 4 and 2+4 gives 6, while the record text keeps each
    // row apart.
    const uint8_t r0[] = {1, 2}, r1[] = {3, 4};
    mem_add_buf(a.get(), r0, 0);
    mem_add_buf(a.get(), r1, 1);
    EXPECT_EQ(ctx_text(a.get()), "4,6");
    EXPECT_EQ(mem_add_get_count(a.get()), 2u);

    char rec[64];
    EXPECT_EQ(mem_add_get_record(a.get(), rec, sizeof rec), 0);
    EXPECT_STREQ(rec, "0102|0304");
    EXPECT_EQ(mem_add_get_record(a.get(), rec, 9), -1);  // "0102|0304" needs 10 bytes
    EXPECT_STREQ(rec, "");

    Add b(mem_add_malloc(2, 0, "4,6"));
    EXPECT_EQ(ctx_text(b.get()), "4,6");

    Add c(mem_add_malloc(3, 0, nullptr));
    EXPECT_EQ(mem_add_set_ctx(c.get(), "1f,0,a"), 0);
    EXPECT_EQ(ctx_text(c.get()), "1f,0,a");
    EXPECT_EQ(mem_add_set_ctx(c.get(), "FFFFFFFF,0,1"), 0);
    EXPECT_EQ(ctx_text(c.get()), "ffffffff,0,1");

    // A reset zeroes the sums and empties the record text, but mem_add_get_count still reports the
    // two adds.
    mem_add_reset(a.get());
    EXPECT_EQ(ctx_text(a.get()), "0,0");
    EXPECT_EQ(mem_add_get_count(a.get()), 2u);
    EXPECT_EQ(mem_add_get_record(a.get(), rec, sizeof rec), 0);
    EXPECT_STREQ(rec, "");

    // "ffffffff,0,1" needs 13 bytes with its terminator; a short buffer gets an empty string, not
    // a cut one.
    char small[4];
    EXPECT_EQ(mem_add_get_ctx(c.get(), small, sizeof small), -1);
    EXPECT_STREQ(small, "");
}

TEST(MemAddTest, RefusedSavedTexts) {
    // Wrong column counts, non-hex letters, nine digits, stray commas, a sign, a 0x prefix and a
    // leading space are each refused whole.
    const char* bad[] = {"4", "4,6,7", "4,zz", "123456789,1", "", "4,", ",4", "-1,2", "0x4,6", " 4,6"};
    for (const char* text : bad) {
        // Starting at 5,7 and adding 1,1 gives 6,8, which differs from both zero and the starting
        // text, so a partial load or a fallback would show.
        Add a(mem_add_malloc(2, 2, "5,7"));
        const uint8_t r[] = {1, 1};
        mem_add_buf(a.get(), r, 0);
        EXPECT_EQ(mem_add_set_ctx(a.get(), text), -1) << text;
        EXPECT_EQ(ctx_text(a.get()), "6,8") << text;  // unchanged
        char rec[16];
        EXPECT_EQ(mem_add_get_record(a.get(), rec, sizeof rec), 0);
        EXPECT_STREQ(rec, "");  // the record count is cleared either way
    }
    // The capture must exist before the object is made, as the bad text is logged during creation.
    // Creation still succeeds, with zero sums.
    LogCapture cap;
    Add a(mem_add_malloc(2, 0, "4"));
    ASSERT_TRUE(a);
    EXPECT_TRUE(cap.contains("set_sum [4] failed"));
    EXPECT_EQ(ctx_text(a.get()), "0,0");
    EXPECT_EQ(mem_add_malloc(0, 1, nullptr), nullptr);
    EXPECT_EQ(mem_add_malloc(2, -1, nullptr), nullptr);
}

// The digest is the CRC-8/SMBUS of each 32-bit sum as it lies in memory.
TEST(MemAddTest, DigestAgainstCrcmod) {
    Add a(mem_add_malloc(4, 0, "0,ff,12345678,ffffffff"));
    uint8_t d[4];
    // The digest takes one byte per sum, so four columns don't fit in three bytes.
    EXPECT_EQ(mem_add_get_digest(a.get(), d, 3), -1);
    ASSERT_EQ(mem_add_get_digest(a.get(), d, sizeof d), 0);
    std::string out;
    ASSERT_TRUE(text_oracle::run_python(
        "import crcmod.predefined, struct\n"
        "f = crcmod.predefined.mkCrcFun('crc-8')\n"
        "print(''.join('%02x' % f(struct.pack('=I', v)) for v in (0, 0xff, 0x12345678, 0xffffffff)))\n",
        "", &out));
    EXPECT_EQ(text_oracle::to_hex(std::string(reinterpret_cast<char*>(d), 4)) + "\n", out);
}

TEST(MemAddTest, ConcurrentAdds) {
    constexpr int kThreads = 4, kPer = 500;
    Add a(mem_add_malloc(3, kThreads * kPer, nullptr));
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; t++)
        ts.emplace_back([&, t] {
            for (int i = 0; i < kPer; i++) {
                // The 255 column makes the total outgrow a byte, and the middle column differs by
                // thread, so lost adds from one thread change the sum.
                const uint8_t r[] = {1, static_cast<uint8_t>(t), 255};
                // Each thread has its own index range, for example 1000 to 1499 for t = 2, so no
                // two adds share a record.
                mem_add_buf(a.get(), r, t * kPer + i);
            }
        });
    for (auto& t : ts) t.join();
    EXPECT_EQ(ctx_text(a.get()), "7d0,bb8,7c830");  // 2000, 500*(0+1+2+3), 2000*255
    EXPECT_EQ(mem_add_get_count(a.get()), 2000u);
}

using MemAddDeathTest = ThreadsafeDeathTest;

TEST_F(MemAddDeathTest, ProgrammingErrors) {
    EXPECT_FATAL(
        [] {
            mem_add_t* a = mem_add_malloc(2, 1, nullptr);
            mem_add_buf(a, nullptr, 0);
        }(),
        "buf != NULL");
    EXPECT_FATAL(
        [] {
            mem_add_t* a = mem_add_malloc(2, 1, nullptr);
            // With one record the valid index is 0 alone, so 1 is already out of range.
            mem_add_buf(a, "ab", 1);
        }(),
        "r_idx >= 0 && r_idx < ctx->r_count");
    EXPECT_FATAL(
        [] {
            // Zero records is a valid creation, used above for sums loaded from text, but it
            // leaves no index to add under.
            mem_add_t* a = mem_add_malloc(2, 0, nullptr);
            mem_add_buf(a, "ab", 0);
        }(),
        "r_idx >= 0 && r_idx < ctx->r_count");
    EXPECT_FATAL(
        [] {
            mem_add_t* a = mem_add_malloc(2, 1, nullptr);
            mem_add_buf(a, "ab", 0);
            // Index 0 is in range both times, so the index check passes; what fails is the count,
            // two adds against one record.
            mem_add_buf(a, "ab", 0);
            char out[64];
            mem_add_get_record(a, out, sizeof out);
        }(),
        "ctx->now_r_count <= ctx->r_count");
}

}  // namespace
