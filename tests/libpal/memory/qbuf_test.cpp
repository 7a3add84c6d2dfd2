/*
 * Checks a first-in, first-out queue of byte records whose held bytes can be capped. Records go in
 * through plain writes or through a batch that is flushed in one step, and come out one at a time,
 * packed together, or handed to a callback. Several tests lean on one rule: a record too big for
 * the caller's buffer is held, still counted, and given out first by the next read that has room.
 * The last test runs concurrent writers against one reader, with the end-of-data flag telling the
 * reader when to stop.
 */
#include "libpal/memory/qbuf.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/watchdog.h"

namespace {

// Lets a unique_ptr release the queue on every way out of a test, including the early return of a
// failed ASSERT. A null result from qbuf_init is not passed on, as unique_ptr skips its deleter
// for null.
struct QbufDeleter {
    void operator()(qbuf_t* h) const { qbuf_exit(h); }
};
using Qbuf = std::unique_ptr<qbuf_t, QbufDeleter>;

int write_str(qbuf_t* h, const std::string& s) { return qbuf_write(h, s.data(), s.size()); }

// Gives an empty string for a record of length zero, for a queue with nothing to read and for a
// failure alike, so it can't tell these apart. The extra byte keeps the vector non-empty even for
// blen 0.
std::string read_one(qbuf_t* h, size_t blen) {
    std::vector<char> buf(blen + 1);
    int64_t n = qbuf_read(h, buf.data(), blen);
    return n > 0 ? std::string(buf.data(), static_cast<size_t>(n)) : std::string();
}

TEST(QbufTest, ByteLimitRefusesAtOnce) {
    Qbuf h(qbuf_init(10));
    ASSERT_TRUE(h);
    struct Case {
        size_t len;
        int want;
        int64_t size_after;
    };
    // With a limit of 10: 6 fits, 5 more would make 11 and is refused with the size left at 6, 4
    // more makes exactly 10 and is taken, then a single byte is refused while a record of length
    // zero still fits.
    const Case cases[] = {{6, 0, 6}, {5, -1, 6}, {4, 0, 10}, {1, -1, 10}, {0, 0, 10}};
    const char data[16] = "0123456789abcde";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.len);
        EXPECT_EQ(qbuf_write(h.get(), data, c.len), c.want);
        EXPECT_EQ(qbuf_size(h.get()), c.size_after);
    }
    EXPECT_EQ(read_one(h.get(), 16), "012345");
    EXPECT_EQ(qbuf_size(h.get()), 4);
    // Reading the 6-byte record brought the total from 10 down to 4, so six new bytes reach the
    // limit exactly and are taken.
    EXPECT_EQ(write_str(h.get(), "xyzuvw"), 0);
}

// A batch counts against the limit from the add on, reaches the reader
// only once flushed (after the records queued before it), and gives its
// bytes back when dropped.
TEST(QbufTest, BatchQueuesItsRecordsAtOnce) {
    Qbuf h(qbuf_init(10));
    ASSERT_TRUE(h);
    ASSERT_EQ(write_str(h.get(), "q"), 0);
    qbuf_batch_t b;
    EXPECT_EQ(qbuf_batch_add(h.get(), &b, "abc", 3), 0);
    EXPECT_EQ(qbuf_batch_add(h.get(), &b, "defg", 4), 0);
    EXPECT_EQ(qbuf_batch_add(h.get(), &b, "xyz", 3), -1);  // 1 + 7 + 3 > 10
    EXPECT_EQ(qbuf_batch_add(h.get(), &b, nullptr, 1), -1);
    EXPECT_EQ(qbuf_size(h.get()), 8);
    EXPECT_EQ(read_one(h.get(), 16), "q");
    EXPECT_EQ(read_one(h.get(), 16), "");  // gathered, not queued
    EXPECT_EQ(qbuf_batch_flush(h.get(), &b), 0);
    EXPECT_EQ(b.count, 0);
    EXPECT_EQ(qbuf_batch_flush(h.get(), &b), 0);  // nothing gathered
    EXPECT_EQ(read_one(h.get(), 16), "abc");
    EXPECT_EQ(read_one(h.get(), 16), "defg");
    EXPECT_EQ(qbuf_batch_add(h.get(), &b, "0123456789", 10), 0);
    qbuf_batch_drop(h.get(), &b);
    EXPECT_EQ(qbuf_size(h.get()), 0);
    EXPECT_EQ(qbuf_empty(h.get()), 1);
}

TEST(QbufTest, WriteRefusesMissingData) {
    Qbuf h(qbuf_init(0));
    EXPECT_EQ(qbuf_write(h.get(), nullptr, 3), -1);
    EXPECT_EQ(qbuf_size(h.get()), 0);
    EXPECT_EQ(qbuf_empty(h.get()), 1);
}

TEST(QbufTest, RecordTooBigForTheBufferIsHeldNotCut) {
    Qbuf h(qbuf_init(0));
    ASSERT_EQ(write_str(h.get(), "abcdef"), 0);
    ASSERT_EQ(write_str(h.get(), "gh"), 0);
    {
        LogCapture cap;
        char small[4];
        // Zero is also what an empty queue returns; the log line and the unchanged size are what
        // show that a record is waiting.
        EXPECT_EQ(qbuf_read(h.get(), small, sizeof(small)), 0);
        EXPECT_TRUE(cap.contains("len=4 blen=6 len must >= blen")) << cap.text();
    }
    EXPECT_EQ(qbuf_size(h.get()), 8);
    EXPECT_EQ(qbuf_empty(h.get()), 0);
    EXPECT_EQ(read_one(h.get(), 8), "abcdef");
    EXPECT_EQ(read_one(h.get(), 8), "gh");
    EXPECT_EQ(qbuf_size(h.get()), 0);
    EXPECT_EQ(qbuf_empty(h.get()), 1);
}

TEST(QbufTest, MreadHdrPacksRecordsWithLengths) {
    Qbuf h(qbuf_init(0));
    ASSERT_EQ(write_str(h.get(), "ab"), 0);
    ASSERT_EQ(write_str(h.get(), "cde"), 0);
    uint8_t buf[20];
    // Each record is preceded by a 4-byte length in host byte order: 4 + 2 + 4 + 3 = 13 bytes, so
    // the second length starts at offset 6. It is copied out with memcpy because that place need
    // not be aligned for a uint32_t.
    ASSERT_EQ(qbuf_mread_hdr(h.get(), buf, sizeof(buf)), 13);
    uint32_t l1, l2;
    memcpy(&l1, buf, 4);
    memcpy(&l2, buf + 6, 4);
    EXPECT_EQ(l1, 2u);
    EXPECT_EQ(memcmp(buf + 4, "ab", 2), 0);
    EXPECT_EQ(l2, 3u);
    EXPECT_EQ(memcmp(buf + 10, "cde", 3), 0);
    EXPECT_EQ(qbuf_size(h.get()), 0);
}

TEST(QbufTest, MultiReadsStopWhereTheNextRecordDoesNotFit) {
    struct Case {
        int mode;
        size_t blen;
        int64_t first;   // bytes of the first read
        int64_t second;  // bytes of the read after it (large buffer)
    };
    // Records "aaa", "bb", "cccc".
    const Case cases[] = {
        {QBUF_READ_MULTI, 5, 5, 4},    // aaa bb | cccc
        {QBUF_READ_MULTI, 9, 9, 0},    // everything
        {QBUF_READ_MULTI, 2, 0, 9},    // nothing fits: the first record is held
        {QBUF_READ_HDR, 13, 13, 8},    // 7 + 6 | 8
        {QBUF_READ_HDR, 6, 0, 21},     // nothing fits
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + "/" + std::to_string(c.blen));
        Qbuf h(qbuf_init(0));
        for (const char* s : {"aaa", "bb", "cccc"}) ASSERT_EQ(write_str(h.get(), s), 0);
        LogCapture cap;
        std::vector<uint8_t> buf(64);
        EXPECT_EQ(qbuf_read_imp(h.get(), buf.data(), c.blen, c.mode, 0, nullptr, nullptr), c.first);
        // The log line belongs only to a read that delivers nothing; a read that stops after some
        // records must stay quiet, though it too leaves a record for later.
        EXPECT_EQ(cap.contains("len must >= blen"), c.first == 0) << cap.text();
        EXPECT_EQ(qbuf_read_imp(h.get(), buf.data(), buf.size(), c.mode, 0, nullptr, nullptr), c.second);
        EXPECT_EQ(qbuf_size(h.get()), 0);
        if (c.mode == QBUF_READ_MULTI && c.second == 9) {
            EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), 9), "aaabbcccc");
        }
    }
}

int stop_on_b(const uint8_t* data, size_t len) { return len > 0 && data[0] == 'b'; }

TEST(QbufTest, StopTestEndsTheReadAfterItsRecord) {
    Qbuf h(qbuf_init(0));
    for (const char* s : {"a1", "b2", "c3"}) ASSERT_EQ(write_str(h.get(), s), 0);
    char buf[32];
    uint8_t stopped = 0;
    // The record that fires the test is itself delivered, so a1 and b2 make 4 bytes and c3 stays
    // queued although the buffer has room for it.
    ASSERT_EQ(qbuf_mread_wait_cb(h.get(), buf, sizeof(buf), stop_on_b, &stopped, 0), 4);
    EXPECT_EQ(std::string(buf, 4), "a1b2");
    EXPECT_EQ(stopped, 1);
    EXPECT_EQ(qbuf_size(h.get()), 2);
    EXPECT_EQ(read_one(h.get(), 8), "c3");

    // No record fires it: the flag stays as it was.
    stopped = 0;
    ASSERT_EQ(write_str(h.get(), "xx"), 0);
    EXPECT_EQ(qbuf_mread_wait_cb(h.get(), buf, sizeof(buf), stop_on_b, &stopped, 0), 2);
    EXPECT_EQ(stopped, 0);
}

// The callback takes no context argument, so the vector it fills is reached through this global,
// which must be set before qbuf_read_foreach runs.
std::vector<std::string>* g_seen;
void collect(const uint8_t* data, size_t len) { g_seen->emplace_back(reinterpret_cast<const char*>(data), len); }

TEST(QbufTest, ForeachHandsOverEveryRecordHeldOneFirst) {
    Qbuf h(qbuf_init(0));
    for (const char* s : {"long record", "x", ""}) ASSERT_EQ(write_str(h.get(), s), 0);
    char small[2];
    {
        LogCapture cap;
        EXPECT_EQ(qbuf_read(h.get(), small, sizeof(small)), 0);  // holds "long record"
    }
    std::vector<std::string> seen;
    g_seen = &seen;
    EXPECT_EQ(qbuf_read_foreach(h.get(), collect), 0);
    EXPECT_EQ(seen, (std::vector<std::string>{"long record", "x", ""}));
    EXPECT_EQ(qbuf_size(h.get()), 0);
    EXPECT_EQ(qbuf_empty(h.get()), 1);
}

TEST(QbufTest, ResetForgetsHeldAndQueuedRecords) {
    Qbuf h(qbuf_init(0));
    ASSERT_EQ(write_str(h.get(), "0123456789"), 0);
    ASSERT_EQ(write_str(h.get(), "queued"), 0);
    EXPECT_EQ(qbuf_set_eof(h.get()), 0);
    {
        LogCapture cap;
        char small[4];
        EXPECT_EQ(qbuf_read(h.get(), small, sizeof(small)), 0);
    }
    // At this point one record is held, one is queued and the end flag is set; the reset has to
    // clear all three, and the queue must stay usable for the next write.
    ASSERT_EQ(qbuf_reset(h.get()), 0);
    EXPECT_EQ(qbuf_is_eof(h.get()), 0);
    EXPECT_EQ(qbuf_size(h.get()), 0);
    EXPECT_EQ(lbuf_count(h->nodes), 0u);
    ASSERT_EQ(write_str(h.get(), "new"), 0);
    EXPECT_EQ(read_one(h.get(), 64), "new");
    EXPECT_EQ(read_one(h.get(), 64), "");
    // A job whose queue could not be made is released as one whose was.
    EXPECT_EQ(qbuf_reset(nullptr), 0);
}

TEST(QbufTest, EofFlag) {
    Qbuf h(qbuf_init(0));
    EXPECT_EQ(qbuf_is_eof(h.get()), 0);
    EXPECT_EQ(qbuf_set_eof(h.get()), 0);
    // The return value matches the flag's previous state, so only the first caller sees 0.
    EXPECT_EQ(qbuf_set_eof(h.get()), 1);
    EXPECT_EQ(qbuf_is_eof(h.get()), 1);
}

TEST(QbufTest, ReadWaitsForAWriter) {
    Watchdog wd(20);
    Qbuf h(qbuf_init(0));
    char buf[16];
    EXPECT_EQ(qbuf_read_wait(h.get(), buf, sizeof(buf), 30), 0);
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(write_str(h.get(), "late"), 0);
    });
    int64_t n = qbuf_read_wait(h.get(), buf, sizeof(buf), 5000);
    writer.join();
    ASSERT_EQ(n, 4);
    EXPECT_EQ(std::string(buf, 4), "late");
}

TEST(QbufTest, NullQbufFailsItsCheck) {
    LogCapture cap;
    char buf[4];
    EXPECT_EQ(qbuf_read(nullptr, buf, sizeof(buf)), -1);
    EXPECT_EQ(qbuf_write(nullptr, buf, 1), -1);
    EXPECT_TRUE(cap.contains("expr[h!=NULL]: chk_assert failed")) << cap.text();
}

// Several writers against a byte limit (they retry when refused), one reader
// that batches records until the producers' end-of-data: every record
// arrives once, intact, and each writer's records in order.
TEST(QbufTest, ManyWritersOneReader) {
    Watchdog wd(60);
    constexpr int kWriters = 4;
    constexpr int kRecords = 3000;
    Qbuf h(qbuf_init(4096));
    std::atomic<int> writing{kWriters};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; w++) {
        writers.emplace_back([&, w] {
            for (int i = 0; i < kRecords; i++) {
                // writer, sequence, then a filler whose length varies.
                uint8_t rec[64];
                // Lengths run from 8 to 57, so rec and, with the 4-byte prefix, the reader's
                // 1024-byte buffer have room for them.
                size_t len = 8 + static_cast<size_t>(i % 50);
                memcpy(rec, &w, 4);
                memcpy(rec + 4, &i, 4);
                memset(rec + 8, static_cast<int>(i & 0xff), len - 8);
                while (qbuf_write(h.get(), rec, len) != 0) std::this_thread::yield();
                EXPECT_LE(qbuf_size(h.get()), 4096);
            }
            // Writers lower the counter only after their last write, so the one that brings it to
            // 0 knows every record is queued before it sets the flag.
            if (--writing == 0) qbuf_set_eof(h.get());
        });
    }
    std::vector<int> next(kWriters, 0);
    std::vector<uint8_t> buf(1024);
    int got = 0;
    for (;;) {
        // Read before the queue, not after: when the flag was already set and the read then finds
        // nothing, no writer can add more. Tested the other way round, a record written between
        // the two steps would be left behind.
        int eof = qbuf_is_eof(h.get());
        int64_t n = qbuf_mread_hdr(h.get(), buf.data(), buf.size());
        if (n == 0) {
            if (eof) break;
            // Waits briefly for a record instead of spinning; on a timeout n stays 0 and the
            // parsing loop is skipped.
            n = qbuf_read_imp(h.get(), buf.data(), buf.size(), QBUF_READ_HDR, 5, nullptr, nullptr);
        }
        size_t off = 0;
        while (off < static_cast<size_t>(n)) {
            uint32_t len;
            memcpy(&len, &buf[off], 4);
            const uint8_t* rec = &buf[off + 4];
            int w, i;
            memcpy(&w, rec, 4);
            memcpy(&i, rec + 4, 4);
            ASSERT_TRUE(w >= 0 && w < kWriters);
            ASSERT_EQ(i, next[static_cast<size_t>(w)]);
            ASSERT_EQ(len, 8u + static_cast<uint32_t>(i % 50));
            for (size_t k = 8; k < len; k++) ASSERT_EQ(rec[k], static_cast<uint8_t>(i & 0xff));
            next[static_cast<size_t>(w)]++;
            got++;
            off += 4 + len;
        }
    }
    for (auto& t : writers) t.join();
    EXPECT_EQ(got, kWriters * kRecords);
    EXPECT_EQ(qbuf_size(h.get()), 0);
    EXPECT_EQ(lbuf_count(h->nodes), 0u);
}

}  // namespace
