/*
 * Checks a collector that compares new bytes with old ones and lists the differences, one record
 * per byte or, under MDIFF_BS_MODE, one per block. Successive adds share one record list, a total
 * count, an end offset and a status. The limit bounds the records but not the count, unless
 * MDIFF_STOP ends the comparison once the limit is reached. Two helpers walk the record list into
 * vectors so that it can be compared with expected offsets.
 */
#include "libpal/memory/mem_diff.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/death_test.h"

namespace {

struct DiffFree {
    void operator()(mem_diff_t* d) const { mem_diff_exit(d); }
};
using Diff = std::unique_ptr<mem_diff_t, DiffFree>;

// Valid only for a collector made without MDIFF_BS_MODE, since the cast relies on the record type
// that byte mode stores. The records are copied, so the result does not depend on the collector's
// lifetime.
std::vector<mem_diff_rec_t> byte_records(mem_diff_t* d) {
    std::vector<mem_diff_rec_t> out;
    lbuf_iter_t it;
    lbuf_iter_init(mem_diff_records(d), &it);
    while (void* p = lbuf_iter_next(&it)) out.push_back(*static_cast<mem_diff_rec_t*>(p));
    return out;
}

// The block mode counterpart, which reads the list as block records and keeps just their offsets.
std::vector<uint64_t> block_offsets(mem_diff_t* d) {
    std::vector<uint64_t> out;
    lbuf_iter_t it;
    lbuf_iter_init(mem_diff_records(d), &it);
    while (void* p = lbuf_iter_next(&it)) out.push_back(static_cast<mem_diff_bs_rec_t*>(p)->off);
    return out;
}

// "abcd" and "xbyz" differ at indexes 0, 2 and 3, so from base 100 the offsets are 100, 102 and
// 103, and a full comparison ends at 104. Stopping at a limit of 2 leaves the count at 2 and the
// end at 0.
TEST(MemDiffTest, ByteModeLimit) {
    struct Case {
        uint32_t flags;
        int32_t limit;
        int result;
        std::vector<uint64_t> offsets;
        uint64_t count, end;
        int status;
    } cases[] = {
        {MDIFF_STOP, 2, MDIFF_STOPPED, {100, 102}, 2, 0, MDIFF_STOPPED},  // stops, end unchanged
        {0, 2, 0, {100, 102}, 3, 104, MDIFF_RECORDED},
        {0, 10, 0, {100, 102, 103}, 3, 104, MDIFF_RECORDED},
        {0, 0, 0, {100}, 3, 104, MDIFF_RECORDED},  // a limit of 0 keeps one record
        {MDIFF_STOP, -5, MDIFF_STOPPED, {100}, 1, 0, MDIFF_STOPPED},
    };
    for (const auto& c : cases) {
        Diff d(mem_diff_init(c.flags, c.limit));
        ASSERT_TRUE(d);
        EXPECT_EQ(mem_diff_add(d.get(), 100, "abcd", 4, "xbyz", 4), c.result);
        const auto recs = byte_records(d.get());
        ASSERT_EQ(recs.size(), c.offsets.size());
        for (size_t i = 0; i < recs.size(); i++) {
            EXPECT_EQ(recs[i].off, c.offsets[i]);
            // Subtracting the base of 100 turns the recorded offset back into an index. The new
            // buffer is passed first and the old one second.
            EXPECT_EQ(recs[i].new_byte, static_cast<uint8_t>("abcd"[recs[i].off - 100]));
            EXPECT_EQ(recs[i].old_byte, static_cast<uint8_t>("xbyz"[recs[i].off - 100]));
        }
        EXPECT_EQ(mem_diff_record_count(d.get()), c.offsets.size());
        EXPECT_EQ(mem_diff_count(d.get()), c.count);
        EXPECT_EQ(mem_diff_end(d.get()), c.end);
        EXPECT_EQ(mem_diff_get_status(d.get()), c.status);
    }
}

TEST(MemDiffTest, EqualAndMismatchedBuffers) {
    Diff d(mem_diff_init(0, 10));
    EXPECT_EQ(mem_diff_add(d.get(), 0, "abc", 3, "abcd", 4), MDIFF_ERR_LENGTH);
    EXPECT_EQ(mem_diff_get_status(d.get()), MDIFF_ERR_LENGTH);
    EXPECT_EQ(mem_diff_record_count(d.get()), 0u);
    // A null buffer with a non-zero length is answered like a length mismatch.
    EXPECT_EQ(mem_diff_add(d.get(), 0, nullptr, 3, "abc", 3), MDIFF_ERR_LENGTH);

    // An arbitrary status, set to show that comparing equal buffers leaves it alone while the end
    // still moves on to 60 + 4 = 64.
    mem_diff_set_status(d.get(), 7);
    EXPECT_EQ(mem_diff_add(d.get(), 50, "same", 4, "same", 4), 0);
    EXPECT_EQ(mem_diff_add_bytes(d.get(), 60, "same", 4, "same", 4), 0);
    EXPECT_EQ(mem_diff_end(d.get()), 64u);
    EXPECT_EQ(mem_diff_get_status(d.get()), 7);
    EXPECT_EQ(mem_diff_count(d.get()), 0u);

    // Records accumulate over adds; a full collector only counts.
    Diff s(mem_diff_init(0, 2));
    EXPECT_EQ(mem_diff_add_bytes(s.get(), 0, "ab", 2, "xb", 2), 0);
    // The first add finds one difference and this one two, at 10 and 11. With a limit of 2 the one
    // at 11 is counted but not recorded.
    EXPECT_EQ(mem_diff_add_bytes(s.get(), 10, "ab", 2, "xy", 2), 0);
    EXPECT_EQ(mem_diff_count(s.get()), 3u);
    EXPECT_EQ(mem_diff_record_count(s.get()), 2u);
    EXPECT_EQ(mem_diff_end(s.get()), 12u);
}

TEST(MemDiffTest, BlockMode) {
    Diff d(mem_diff_init(MDIFF_BS_MODE | MDIFF_STOP, 2));
    EXPECT_EQ(mem_diff_add(d.get(), 0, "aaaa", 4, "aaaa", 4), 0);
    EXPECT_EQ(mem_diff_add(d.get(), 4, "abaa", 4, "aaaa", 4), MDIFF_RECORDED);
    EXPECT_EQ(mem_diff_add_bytes(d.get(), 8, "aaaa", 4, "aaab", 4), MDIFF_STOPPED);
    // Adds a block without comparing any bytes, which raises the count to 3 and moves the end to
    // 12 + 4 = 16.
    EXPECT_EQ(mem_diff_add_bs(d.get(), 12, 4), 0);  // full: counted only
    EXPECT_EQ(block_offsets(d.get()), (std::vector<uint64_t>{4, 8}));
    EXPECT_EQ(mem_diff_count(d.get()), 3u);
    EXPECT_EQ(mem_diff_end(d.get()), 16u);
    EXPECT_EQ(mem_diff_get_status(d.get()), MDIFF_STOPPED);
}

using MemDiffDeathTest = ThreadsafeDeathTest;

TEST_F(MemDiffDeathTest, BlockAddOnByteCollector) {
    EXPECT_FATAL(
        [] {
            // The collector is not released because the next call is expected to end the process.
            mem_diff_t* d = mem_diff_init(0, 1);
            mem_diff_add_bs(d, 0, 1);
        }(),
        "ctx->flag & MDIFF_BS_MODE");
}

}  // namespace
