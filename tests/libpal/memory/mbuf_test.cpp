/*
 * Tests two buffers that are cut into equal blocks and used in passes. With mbuf, a writer gets a
 * block, fills it and commits its length, and a reader takes blocks in commit order and releases
 * them; a reset starts the next pass at block 0. With mbuf2, the owner hands out block records
 * that workers fill independently, again until a reset. The tests cover sizes, refused calls,
 * capacity within a pass, timed waits, and threads on both sides with a watchdog against hangs.
 */
#include "libpal/memory/mbuf.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libpal/memory/mbuf2.h"
#include "support/log_capture.h"
#include "support/watchdog.h"

namespace {

// Ends an mbuf when its Mbuf goes out of scope. unique_ptr skips the deleter for NULL, so a
// refused init does not reach mbuf_exit.
struct MbufDeleter {
    void operator()(mbuf_t* h) const { mbuf_exit(h); }
};
using Mbuf = std::unique_ptr<mbuf_t, MbufDeleter>;

struct Mbuf2Deleter {
    void operator()(mbuf2_t* h) const { mbuf2_exit(h); }
};
using Mbuf2 = std::unique_ptr<mbuf2_t, Mbuf2Deleter>;

// The value wraps modulo 256. As 31 is odd, two blocks fewer than 256 apart differ at the same
// index, so swapped blocks are noticed: block 1 starts with 31 and block 9 with 279 - 256 = 23.
uint8_t pattern(size_t block, size_t i) {
    return static_cast<uint8_t>(block * 31 + i);
}

TEST(MbufTest, InitSizesAndRefusals) {
    // A blocks value of 0 means that init must return NULL; log is NULL when no message is
    // expected.
    struct Case {
        size_t all_size, block_size, blocks;
        const char* log;
    };
    // The block count is rounded down: 10 / 4 gives 2 and leaves two bytes unused. 10 / 11 gives
    // 0, which is refused.
    const Case cases[] = {
        {10, 4, 2, nullptr},
        {12, 4, 3, nullptr},
        {10, 10, 1, nullptr},
        {10, 11, 0, "max_queue_size=0 <=0 error"},
        {2, 1, 0, "expr[all_size>2]: chk_assert failed"},
        {10, 0, 0, "expr[block_size>0]: chk_assert failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.all_size) + "/" + std::to_string(c.block_size));
        // Created before mbuf_init, so that the messages of a refused init are captured.
        LogCapture cap;
        Mbuf h(mbuf_init(c.all_size, c.block_size));
        ASSERT_EQ(h != nullptr, c.blocks != 0);
        if (c.log) {
            EXPECT_TRUE(cap.contains(c.log)) << cap.text();
        }
        if (!h) continue;
        EXPECT_EQ(h->blocks, c.blocks);
        EXPECT_EQ(mbuf_is_empty(h.get()), 1);
        EXPECT_EQ(mbuf_is_full(h.get()), 0);
    }
    LogCapture cap;
    EXPECT_EQ(mbuf_exit(nullptr), -1);
    EXPECT_TRUE(cap.contains("expr[h!=NULL]: chk_assert failed"));
}

// Blocks are filled in place at i * block_size and read back in commit
// order; the short block ends the pass with its own length.
TEST(MbufTest, PassDeliversBlocksInOrderWithTheShortLast) {
    constexpr size_t kBlock = 4096;
    Mbuf h(mbuf_init(3 * kBlock, kBlock));
    ASSERT_TRUE(h);
    const size_t lens[] = {kBlock, kBlock, 100};
    for (size_t b = 0; b < 3; b++) {
        uint8_t* blk = mbuf_alloc(h.get());
        ASSERT_EQ(blk, h->buffer + b * kBlock);
        for (size_t i = 0; i < lens[b]; i++) blk[i] = pattern(b, i);
        ASSERT_EQ(mbuf_alloc_unref(h.get(), lens[b]), 0);
    }
    EXPECT_EQ(mbuf_is_full(h.get()), 1);
    EXPECT_EQ(mbuf_is_empty(h.get()), 0);
    for (size_t b = 0; b < 3; b++) {
        size_t len = 0;
        uint8_t* blk = mbuf_read_get(h.get(), &len);
        ASSERT_EQ(blk, h->buffer + b * kBlock);
        ASSERT_EQ(len, lens[b]);
        for (size_t i = 0; i < len; i++) ASSERT_EQ(blk[i], pattern(b, i));
        EXPECT_EQ(mbuf_read_unref(h.get()), 0);
    }
    // A marker value that shows the length is left alone when there is no block to read.
    size_t untouched = 77;
    EXPECT_EQ(mbuf_read_get(h.get(), &untouched), nullptr);
    EXPECT_EQ(untouched, 77u);
    EXPECT_EQ(mbuf_is_empty(h.get()), 1);

    // A reset starts the next pass at block 0 and forgets the short block.
    mbuf_reset(h.get());
    EXPECT_EQ(h->short_block, nullptr);
    uint8_t* blk = mbuf_alloc(h.get());
    ASSERT_EQ(blk, h->buffer);
    ASSERT_EQ(mbuf_alloc_unref(h.get(), kBlock), 0);
    size_t len = 0;
    EXPECT_EQ(mbuf_read_get(h.get(), &len), h->buffer);
    // The full length again: the 100 bytes of the earlier short block must not carry over into
    // this pass.
    EXPECT_EQ(len, kBlock);
}

TEST(MbufTest, BadCommitsAndReadsAreRefused) {
    Mbuf h(mbuf_init(16, 4));
    ASSERT_TRUE(h);
    std::vector<uint8_t> buf(8);
    // All cases share this one mbuf, so a refused call that changed its state would show up in the
    // checks after the loop.
    mbuf_t* m = h.get();
    struct Case {
        const char* expr;
        // The lambdas capture nothing and so convert to this plain function pointer. The int64_t
        // result holds the -1 of each call, whatever its own return type.
        int64_t (*fn)(mbuf_t*, uint8_t*);
    };
    const Case cases[] = {
        {"size>0 && size<=ctx->block_size", [](mbuf_t* m, uint8_t*) -> int64_t { return mbuf_alloc_unref(m, 0); }},
        {"size>0 && size<=ctx->block_size", [](mbuf_t* m, uint8_t*) -> int64_t { return mbuf_alloc_unref(m, 5); }},
        {"size>0 && size<=ctx->block_size", [](mbuf_t* m, uint8_t* b) -> int64_t { return mbuf_write(m, b, 5); }},
        {"block!=NULL", [](mbuf_t* m, uint8_t*) -> int64_t { return mbuf_write(m, nullptr, 4); }},
        {"ctx->read_index<ctx->write_index", [](mbuf_t* m, uint8_t*) -> int64_t { return mbuf_read_unref(m); }},
        {"len>=ctx->block_size", [](mbuf_t* m, uint8_t* b) -> int64_t { return mbuf_read_wait(m, b, 3, 0); }},
        {"buf!=NULL", [](mbuf_t* m, uint8_t*) -> int64_t { return mbuf_read_wait(m, nullptr, 8, 0); }},
        {"h!=NULL", [](mbuf_t*, uint8_t* b) -> int64_t { return mbuf_read_wait(nullptr, b, 8, 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expr);
        LogCapture cap;
        EXPECT_EQ(c.fn(m, buf.data()), -1);
        EXPECT_TRUE(cap.contains(std::string("expr[") + c.expr + "]: chk_assert failed")) << cap.text();
    }
    // Nothing moved and nothing was signalled.
    EXPECT_EQ(m->write_index, 0u);
    EXPECT_EQ(m->read_index, 0u);
    EXPECT_EQ(m->used, 0u);
    size_t len = 0;
    // With a timeout of 0 this returns at once, and NULL shows that no refused commit left a
    // signal behind for a reader.
    EXPECT_EQ(mbuf_read_get_wait(m, &len, 0), nullptr);
}

// A pass never hands out a block past the buffer: with every block used, or
// after the pass has handed out all its blocks (also when some were
// released), the writer gets NULL / -1 until the next reset.
TEST(MbufTest, CapacityIsNeverExceeded) {
    Watchdog dog(10);
    Mbuf h(mbuf_init(8, 4));  // 2 blocks
    ASSERT_TRUE(h);
    ASSERT_EQ(mbuf_write(h.get(), "aaaa", 4), 0);
    ASSERT_EQ(mbuf_write(h.get(), "bbbb", 4), 0);
    EXPECT_EQ(mbuf_alloc(h.get()), nullptr);
    EXPECT_EQ(mbuf_is_full(h.get()), 1);
    EXPECT_EQ(mbuf_write(h.get(), "cccc", 4), -1);
    // Waiting does not help here, since nobody reads: the call gives up after its timeout and
    // returns -1.
    EXPECT_EQ(mbuf_write_wait(h.get(), "cccc", 4, 10), -1);

    char out[4];
    EXPECT_EQ(mbuf_read_wait(h.get(), out, sizeof out, 0), 4);
    EXPECT_EQ(std::string(out, 4), "aaaa");
    // Fullness follows the blocks in use, not the blocks left in the pass. One of two is in use
    // now, yet write_index is already 2, so no more can be written.
    EXPECT_EQ(mbuf_is_full(h.get()), 0);
    // One block is free again, but the pass has used up its blocks.
    {
        LogCapture cap;
        EXPECT_EQ(mbuf_alloc(h.get()), nullptr);
        EXPECT_EQ(mbuf_write(h.get(), "cccc", 4), -1);
        EXPECT_EQ(mbuf_alloc_unref(h.get(), 4), -1);
        EXPECT_TRUE(cap.contains("expr[ctx->write_index<ctx->blocks]: chk_assert failed"));
    }
    EXPECT_EQ(h->write_index, 2u);
    EXPECT_EQ(mbuf_read_wait(h.get(), out, sizeof out, 0), 4);
    EXPECT_EQ(std::string(out, 4), "bbbb");
    // An empty buffer gives 0 after the timeout, which callers must tell apart from -1 for a
    // refused call.
    EXPECT_EQ(mbuf_read_wait(h.get(), out, sizeof out, 0), 0);

    mbuf_reset(h.get());
    EXPECT_EQ(mbuf_alloc(h.get()), h->buffer);
    EXPECT_EQ(mbuf_write_wait(h.get(), "dddd", 4, 10), 0);
}

TEST(MbufTest, WaitsWakeOnTheOtherSide) {
    Watchdog dog(10);
    Mbuf h(mbuf_init(16, 4));
    ASSERT_TRUE(h);
    size_t len = 0;
    // Nobody commits: NULL after the one wait.
    EXPECT_EQ(mbuf_read_get_wait(h.get(), &len, 20), nullptr);

    std::thread writer([&] {
        // The delay makes it likely that the main thread is already waiting when the commit
        // arrives, so the wake-up itself is tested.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        mbuf_write(h.get(), "xy", 2);
    });
    uint8_t* blk = mbuf_read_get_wait(h.get(), &len, 5000);
    // Joined before the assertion, because leaving the test with a joinable std::thread would
    // terminate the process.
    writer.join();
    ASSERT_NE(blk, nullptr);
    EXPECT_EQ(len, 2u);
    // The block has been taken but not released, so the buffer does not count as empty yet.
    EXPECT_EQ(mbuf_wait_is_empty(h.get(), 0), 0);

    std::thread reader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        mbuf_read_unref(h.get());
    });
    // The long timeout is only an upper limit; the release in the reader thread should end the
    // wait early.
    EXPECT_EQ(mbuf_wait_is_empty(h.get(), 5000), 1);
    reader.join();
}

// The owner's typical pass, with a worker thread behind the buffer: blocks
// filled in place, the worker takes them in order until the short block,
// the owner drains with mbuf_wait_is_empty. Repeated over several passes.
TEST(MbufTest, WriterAndReaderThreadsOverSeveralPasses) {
    Watchdog dog(30);
    constexpr size_t kBlock = 512;
    constexpr size_t kBlocks = 64;
    Mbuf h(mbuf_init(kBlocks * kBlock, kBlock));
    ASSERT_TRUE(h);
    for (int pass = 0; pass < 20; pass++) {
        // Safe to reset because the worker of the previous pass has been joined and all its blocks
        // are released.
        mbuf_reset(h.get());
        // Stays between 1 and kBlock - 1, so the last block is always short and the worker can
        // recognise the end. Pass 0 gives 1 and pass 19 gives 248.
        const size_t last_len = 1 + static_cast<size_t>(pass) * 13 % (kBlock - 1);
        std::atomic<bool> stop{false};
        // These plain variables are written only by the worker and read by the owner after the
        // join, so they need no atomics.
        size_t got_blocks = 0;
        uint64_t got_bytes = 0;
        bool bad = false;
        std::thread worker([&] {
            while (!stop.load()) {
                size_t len = 0;
                // The short timeout brings the worker back to the stop flag even when no block
                // arrives.
                uint8_t* blk = mbuf_read_get_wait(h.get(), &len, 1);
                if (!blk) continue;
                for (size_t i = 0; i < len; i++)
                    if (blk[i] != pattern(got_blocks, i)) bad = true;
                // Advanced only after the comparison, which uses it as the number of the current
                // block.
                got_blocks++;
                got_bytes += len;
                // The release comes after the last read of the block and before the break;
                // otherwise the owner would wait forever for the buffer to become empty.
                mbuf_read_unref(h.get());
                if (len < kBlock) break;
            }
        });
        for (size_t b = 0; b < kBlocks; b++) {
            uint8_t* blk = nullptr;
            while (!(blk = mbuf_alloc(h.get()))) mbuf_wait_is_empty(h.get(), 1);
            size_t len = b + 1 == kBlocks ? last_len : kBlock;
            for (size_t i = 0; i < len; i++) blk[i] = pattern(b, i);
            ASSERT_EQ(mbuf_alloc_unref(h.get(), len), 0);
        }
        // Leaves the loop only when the worker has released the last block, so setting stop
        // afterwards cannot cut the pass short.
        while (!mbuf_wait_is_empty(h.get(), 1)) {
        }
        stop = true;
        worker.join();
        EXPECT_FALSE(bad);
        EXPECT_EQ(got_blocks, kBlocks);
        // For pass 1 this is 63 * 512 + 14 = 32270 bytes.
        EXPECT_EQ(got_bytes, (kBlocks - 1) * kBlock + last_len);
    }
}

// Copying writer against a copying reader, both waiting in short steps:
// every block arrives once and in order.
TEST(MbufTest, CopyingWriterAndReaderThreads) {
    Watchdog dog(30);
    constexpr uint32_t kCount = 4000;
    // Room for all 4000 values in a single pass, so neither side has to coordinate a reset.
    Mbuf h(mbuf_init(kCount * sizeof(uint32_t), sizeof(uint32_t)));
    ASSERT_TRUE(h);
    std::thread writer([&] {
        for (uint32_t i = 0; i < kCount;) {
            // The value moves on only after a successful write; a timeout tries the same one
            // again.
            if (mbuf_write_wait(h.get(), &i, sizeof i, 5) == 0) i++;
        }
    });
    bool bad = false;
    for (uint32_t want = 0; want < kCount;) {
        uint32_t v = 0;
        int64_t n = mbuf_read_wait(h.get(), &v, sizeof v, 5);
        if (n == 0) continue;
        // An error also counts as bad, since -1 differs from the size. want still advances then,
        // so the loop ends instead of hanging.
        if (n != sizeof v || v != want) bad = true;
        want++;
    }
    writer.join();
    EXPECT_FALSE(bad);
    EXPECT_EQ(mbuf_is_empty(h.get()), 1);
}

TEST(Mbuf2Test, BlocksPerPassAndReset) {
    Mbuf2 h(mbuf2_init(10, 4));
    ASSERT_TRUE(h);
    // 10 / 4 gives two usable blocks; the last two bytes are never handed out.
    EXPECT_EQ(h->max_idx, 2u);
    mbuf2_block_t* a = mbuf2_get_block(h.get());
    mbuf2_block_t* b = mbuf2_get_block(h.get());
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->data, h->buffer);
    EXPECT_EQ(b->data, h->buffer + 4);
    // Records sit next to each other in one array, in the order they are handed out.
    EXPECT_EQ(b, a + 1);
    // The records are the user's until the next pass.
    a->len = 4;
    a->index = 7;
    a->owner = &h;
    memset(a->data, 0xab, 4);
    memset(b->data, 0xcd, 4);
    {
        LogCapture cap;
        EXPECT_EQ(mbuf2_get_block(h.get()), nullptr);
        EXPECT_TRUE(cap.contains("expr[ctx->alloc_idx<ctx->max_idx]: chk_assert failed"));
    }
    // The third record exists: the buffer is rounded up to whole blocks.
    EXPECT_EQ(h->records[2].data, nullptr);
    mbuf2_reset(h.get());
    mbuf2_block_t* again = mbuf2_get_block(h.get());
    // After a reset the same records are handed out again, so pointers from the earlier pass now
    // refer to blocks in use by the new one.
    EXPECT_EQ(again, a);
    EXPECT_EQ(again->data, h->buffer);
}

TEST(Mbuf2Test, InitRefusals) {
    struct Case {
        size_t all_size, block_size;
        const char* log;
    };
    const Case cases[] = {
        {2, 4, "expr[all_size>2]: chk_assert failed"},
        {10, 0, "expr[block_size>0]: chk_assert failed"},
    };
    for (const Case& c : cases) {
        LogCapture cap;
        EXPECT_EQ(mbuf2_init(c.all_size, c.block_size), nullptr);
        EXPECT_TRUE(cap.contains(c.log)) << cap.text();
    }
    // A buffer smaller than one block hands out nothing.
    Mbuf2 h(mbuf2_init(3, 4));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->max_idx, 0u);
    LogCapture cap;
    EXPECT_EQ(mbuf2_get_block(h.get()), nullptr);
    EXPECT_TRUE(cap.contains("expr[ctx->alloc_idx<ctx->max_idx]: chk_assert failed"));
}

// Blocks handed out by the owner and filled by workers, one block each.
TEST(Mbuf2Test, WorkersFillTheirOwnBlocks) {
    Watchdog dog(30);
    constexpr size_t kBlock = 256;
    constexpr size_t kBlocks = 32;
    Mbuf2 h(mbuf2_init(kBlocks * kBlock, kBlock));
    ASSERT_TRUE(h);
    std::vector<std::thread> workers;
    std::vector<mbuf2_block_t*> recs;
    for (uint32_t i = 0; i < kBlocks; i++) {
        // Only this thread asks for blocks. Each worker touches just its own record and data, so
        // the workers need no lock among themselves.
        mbuf2_block_t* rec = mbuf2_get_block(h.get());
        ASSERT_NE(rec, nullptr);
        // Set before the thread starts, which guarantees that the worker sees it.
        rec->index = i;
        recs.push_back(rec);
        // Captures the pointer by value, because the loop variable is gone while the worker may
        // still be running.
        workers.emplace_back([rec] {
            memset(rec->data, static_cast<int>(rec->index), kBlock);
            rec->len = kBlock;
        });
    }
    // The joins make the workers' writes visible here; reading len or the buffer earlier would be
    // a data race.
    for (auto& t : workers) t.join();
    for (uint32_t i = 0; i < kBlocks; i++) {
        EXPECT_EQ(recs[i]->len, kBlock);
        // Checks the last byte of each block, which shows that the fill reached the end and landed
        // in the right place. Block 31 ends at offset 31 * 256 + 255 = 8191.
        EXPECT_EQ(h->buffer[i * kBlock + kBlock - 1], static_cast<uint8_t>(i));
    }
}

}  // namespace
