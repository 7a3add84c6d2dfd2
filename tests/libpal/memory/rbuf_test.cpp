/*
 * Checks a ring of equal-sized slots, each holding one record behind a length prefix. A plain
 * write into a ring with no free slot overwrites the oldest record and counts it as dropped, while
 * a waiting write holds out for room and reports a timeout instead. Reads take one record, several
 * packed together with or without their prefixes, or hand them to a callback. The statistics tie
 * it together: bytes held equal what was written less what was read and dropped. Two concurrent
 * tests check order and totals, one for each kind of write.
 */
#include "libpal/memory/rbuf.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libpal/memory/mbuf.h"
#include "support/log_capture.h"
#include "support/watchdog.h"

namespace {

// unique_ptr never calls this for null, which matters because rbuf_exit rejects a null ring with a
// logged check.
struct RingDeleter {
    void operator()(rbuf_t* h) const { rbuf_exit(h); }
};
using Ring = std::unique_ptr<rbuf_t, RingDeleter>;

rbuf_stat_t stat_of(rbuf_t* h) {
    rbuf_stat_t s{};
    rbuf_get_stat(h, &s);
    return s;
}

// len must be at least the ring's block size, since a shorter buffer is refused even when the
// waiting record would fit. A refusal and an empty ring both come back as an empty string.
std::string read_one(rbuf_t* h, size_t len) {
    std::vector<char> buf(len);
    int64_t n = rbuf_read(h, buf.data(), buf.size());
    return n > 0 ? std::string(buf.data(), static_cast<size_t>(n)) : std::string();
}

TEST(RbufTest, InitSizesAndRefusals) {
    struct Case {
        size_t all_size, block_size;
        bool ok;
        size_t prefix, slot_size, slots;
        const char* log;
    };
    // A slot is the block plus its prefix, 2 bytes for blocks up to 65535 and 4 above; the slot
    // count is all_size divided by that, rounded down, and has to be at least 2. So 100 / (10 + 2)
    // gives 8 slots, 100 / (48 + 2) exactly 2, and 100 / (49 + 2) only 1, which is refused.
    const Case cases[] = {
        {100, 10, true, 2, 12, 8, nullptr},
        {300000, 70000, true, 4, 70004, 4, nullptr},
        {104, 65535, false, 0, 0, 0, "MaxQueueSize=0 <2 error"},
        {131074, 65535, true, 2, 65537, 2, nullptr},
        {100, 70000, false, 0, 0, 0, "MaxQueueSize=0 <2 error"},
        {100, 48, true, 2, 50, 2, nullptr},
        {100, 49, false, 0, 0, 0, "MaxQueueSize=1 <2 error"},
        {2, 10, false, 0, 0, 0, "expr[all_size>2]: chk_assert failed"},
        {100, 2, false, 0, 0, 0, "expr[block_size>2 && block_size<=UINT16_MAX]: chk_assert failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.all_size) + "/" + std::to_string(c.block_size));
        LogCapture cap;
        Ring h(rbuf_init(c.all_size, c.block_size));
        ASSERT_EQ(h != nullptr, c.ok);
        if (c.log) {
            EXPECT_TRUE(cap.contains(c.log)) << cap.text();
        }
        if (!h) continue;
        EXPECT_EQ(h->prefix, c.prefix);
        EXPECT_EQ(h->wide, c.prefix == 4 ? 1 : 0);
        EXPECT_EQ(h->slot_size, c.slot_size);
        EXPECT_EQ(h->slots, c.slots);
        EXPECT_EQ(rbuf_is_empty(h.get()), 1);
        EXPECT_EQ(rbuf_is_full(h.get()), 0);
    }
}

TEST(RbufTest, FullRingDropsAndCountsTheOldest) {
    Ring h(rbuf_init(100, 10));
    ASSERT_TRUE(h);
    // Eight slots take nine records, so the ninth write pushes out rec-1 and its 5 bytes, leaving
    // 45 - 5 = 40; that write itself still returns 0.
    for (int i = 1; i <= 9; i++) {
        char rec[6];
        snprintf(rec, sizeof rec, "rec-%d", i);
        ASSERT_EQ(rbuf_write(h.get(), rec, 5), 0);
        if (i == 7) {
            EXPECT_EQ(rbuf_is_full(h.get()), 1);  // one slot left
        }
    }
    rbuf_stat_t s = stat_of(h.get());
    EXPECT_EQ(s.write_count, 9u);
    EXPECT_EQ(s.write_byte, 45u);
    EXPECT_EQ(s.drop_count, 1u);
    EXPECT_EQ(s.drop_byte, 5u);
    EXPECT_EQ(rbuf_get_drop_count(h.get()), 1u);
    EXPECT_EQ(rbuf_has_drop(h.get()), 1);
    EXPECT_EQ(rbuf_get_bytes(h.get()), 40);
    EXPECT_EQ(h->records, 8u);

    for (int i = 2; i <= 9; i++) EXPECT_EQ(read_one(h.get(), 10), "rec-" + std::to_string(i));
    EXPECT_EQ(read_one(h.get(), 10), "");
    EXPECT_EQ(rbuf_get_bytes(h.get()), 0);
    EXPECT_EQ(rbuf_is_empty(h.get()), 1);
    s = stat_of(h.get());
    EXPECT_EQ(s.read_byte, 40u);
    EXPECT_EQ(s.read_count, 8u);  // the last read found nothing and did not wait

    // Clearing zeroes the counters as well as the contents, drops included, and leaves the ring
    // ready for use.
    EXPECT_EQ(rbuf_clear(h.get()), 0);
    s = stat_of(h.get());
    EXPECT_EQ(s.write_count + s.write_byte + s.read_count + s.read_byte + s.drop_count + s.drop_byte, 0u);
    EXPECT_EQ(rbuf_has_drop(h.get()), 0);
    ASSERT_EQ(rbuf_write(h.get(), "again", 5), 0);
    EXPECT_EQ(read_one(h.get(), 10), "again");
}

TEST(RbufTest, LengthPrefixIsTwoOrFourBytes) {
    struct Case {
        size_t all_size, block_size, rec_size, prefix;
    };
    // 65535 is the largest length that two bytes can hold, so one more moves the ring to four-byte
    // prefixes. The block size decides, not the record: a 3-byte record in a 70000-byte block
    // still gets four. The first two rings have exactly two slots, both filled below without a
    // drop.
    const Case cases[] = {
        {2 * (65535 + 2), 65535, 65535, 2},
        {2 * (65536 + 4), 65536, 65536, 4},
        {300000, 70000, 70000, 4},
        {300000, 70000, 3, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.block_size) + "/" + std::to_string(c.rec_size));
        Ring h(rbuf_init(c.all_size, c.block_size));
        ASSERT_TRUE(h);
        ASSERT_EQ(h->prefix, c.prefix);
        std::vector<uint8_t> rec(c.rec_size);
        for (size_t i = 0; i < rec.size(); i++) rec[i] = static_cast<uint8_t>(i * 7 + 1);
        ASSERT_EQ(rbuf_write(h.get(), rec.data(), rec.size()), 0);
        ASSERT_EQ(rbuf_write(h.get(), rec.data(), rec.size()), 0);

        // One slot is the smallest buffer rbuf_mread_hdr accepts. After the first record less than
        // a slot remains, so the second record stays for the plain read below: with 3-byte records
        // 70004 - 7 leaves 69997.
        std::vector<uint8_t> out(h->slot_size);
        ASSERT_EQ(rbuf_mread_hdr(h.get(), out.data(), out.size()), static_cast<int64_t>(c.prefix + c.rec_size));
        uint32_t len = 0;
        if (c.prefix == 2) {
            uint16_t v;
            memcpy(&v, out.data(), 2);
            len = v;
        } else {
            memcpy(&len, out.data(), 4);
        }
        EXPECT_EQ(len, c.rec_size);
        EXPECT_EQ(memcmp(out.data() + c.prefix, rec.data(), rec.size()), 0);

        // The whole record comes back through the plain read too.
        std::vector<uint8_t> one(c.block_size);
        ASSERT_EQ(rbuf_read(h.get(), one.data(), one.size()), static_cast<int64_t>(c.rec_size));
        EXPECT_EQ(memcmp(one.data(), rec.data(), rec.size()), 0);
    }
}

TEST(RbufTest, BadArgumentsFailTheirChecks) {
    Ring h(rbuf_init(100, 10));
    ASSERT_TRUE(h);
    ASSERT_EQ(rbuf_write(h.get(), "abcd", 4), 0);
    std::vector<char> buf(64);
    rbuf_t* r = h.get();
    struct Call {
        const char* expr;
        int64_t expect;
        std::function<int64_t()> fn;
    };
    // The checked expressions count whole slots: here BlockSize is 12 and bs_byte 2. A 9-byte
    // buffer fails because 9 + 2 is below 12, an 11-byte one for rbuf_mread_hdr because it must
    // hold a full slot, and an 11-byte record because 12 - 2 leaves 10.
    const Call calls[] = {
        {"len+ctx->bs_byte>=ctx->BlockSize", -1, [&] { return rbuf_read(r, buf.data(), 9); }},
        {"len+ctx->bs_byte>=ctx->BlockSize", -1, [&] { return rbuf_mread(r, buf.data(), 9); }},
        {"len>=ctx->BlockSize", -1, [&] { return rbuf_mread_hdr(r, buf.data(), 11); }},
        {"buf!=NULL", -1, [&] { return rbuf_read(r, nullptr, 64); }},
        {"h!=NULL", -1, [&] { return rbuf_read(nullptr, buf.data(), 64); }},
        {"block!=NULL", -1, [&] { return rbuf_write(r, nullptr, 4); }},
        {"size>0 && size<=ctx->BlockSize-ctx->bs_byte", -1, [&] { return rbuf_write(r, "x", 0); }},
        {"size>0 && size<=ctx->BlockSize-ctx->bs_byte", -1, [&] { return rbuf_write(r, buf.data(), 11); }},
        {"size>0 && size<=ctx->BlockSize-ctx->bs_byte", -1,
         [&] { return rbuf_write_wait(r, buf.data(), 11, 10); }},
        {"h!=NULL", -1, [&] { return rbuf_exit(nullptr); }},
        {"h!=NULL", -1, [&] { return rbuf_clear(nullptr); }},
        {"h!=NULL", 0, [&] { return static_cast<int64_t>(rbuf_get_drop_count(nullptr)); }},
    };
    for (const Call& c : calls) {
        SCOPED_TRACE(c.expr);
        LogCapture cap;
        EXPECT_EQ(c.fn(), c.expect);
        EXPECT_TRUE(cap.contains(std::string("expr[") + c.expr + "]: chk_assert failed")) << cap.text();
    }
    {
        LogCapture cap;
        // No unlock follows a null result, so the refusal must not keep the lock, or the calls
        // below would block.
        EXPECT_EQ(rbuf_alloc_lock(r, 11), nullptr);
    }
    // The ring is unchanged (and not left locked): the one record is still there.
    rbuf_stat_t s = stat_of(r);
    EXPECT_EQ(s.write_count, 1u);
    EXPECT_EQ(s.read_count, 0u);
    EXPECT_EQ(read_one(r, 10), "abcd");
}

// The hook is a plain function pointer with no context argument, so the tags go through this
// global.
std::vector<std::string>* g_tags = nullptr;
void record_tag(int, const char* tag, const char*, int) {
    g_tags->emplace_back(tag ? tag : "");
}

// The ring reports under its own module tag, the block buffers under the
// platform's.
TEST(RbufTest, ChecksLogUnderTheRingsTag) {
    std::vector<std::string> tags;
    LogCapture cap;  // restores the hooks afterwards
    g_tags = &tags;
    log2_get_ctx(nullptr)->hook_err = record_tag;
    EXPECT_EQ(rbuf_exit(nullptr), -1);
    ASSERT_FALSE(tags.empty());
    EXPECT_EQ(tags.front(), "bsv");
    tags.clear();
    EXPECT_EQ(mbuf_exit(nullptr), -1);
    ASSERT_FALSE(tags.empty());
    EXPECT_EQ(tags.front(), "pal");
    log2_get_ctx(nullptr)->hook_err = nullptr;
    g_tags = nullptr;
}

TEST(RbufTest, MultiReadTakesOnlyWholeRecordsThatSurelyFit) {
    Ring h(rbuf_init(120, 10));  // slot_size 12, 10 slots
    ASSERT_TRUE(h);
    for (int i = 0; i < 5; i++) {
        std::string rec = "r00" + std::to_string(i);
        ASSERT_EQ(rbuf_write(h.get(), rec.data(), 4), 0);
    }
    // Room left after one record is block_size - 1: a maximal record would
    // not fit, so the read stops though the next short record would.
    char buf[13];
    ASSERT_EQ(rbuf_mread(h.get(), buf, sizeof buf), 4);
    EXPECT_EQ(std::string(buf, 4), "r000");

    // With prefixes: whole slots while one fits; 30 bytes take 3 records
    // (after three, 12 bytes remain = one slot, so a fourth too).
    uint8_t hdr[30];
    int64_t n = rbuf_mread_hdr(h.get(), hdr, sizeof hdr);
    ASSERT_EQ(n, 4 * 6);
    rbuf_rec_iter_t it{hdr, static_cast<size_t>(n), 0};
    size_t len = 0;
    for (int i = 1; i <= 4; i++) {
        const uint8_t* rec = rbuf_rec_next(&it, &len);
        ASSERT_NE(rec, nullptr);
        ASSERT_EQ(len, 4u);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(rec), len), "r00" + std::to_string(i));
    }
    EXPECT_EQ(rbuf_rec_next(&it, &len), nullptr);
    // Two calls took all five records: the counter goes by call, not by record.
    EXPECT_EQ(stat_of(h.get()).read_count, 2u);

    // A cut buffer never yields a record that runs past its end.
    rbuf_rec_iter_t cut{hdr, 6 + 3, 0};
    EXPECT_NE(rbuf_rec_next(&cut, &len), nullptr);
    EXPECT_EQ(rbuf_rec_next(&cut, &len), nullptr);
    rbuf_rec_iter_t one_byte{hdr, 1, 0};
    EXPECT_EQ(rbuf_rec_next(&one_byte, &len), nullptr);
}

std::vector<std::string>* g_seen = nullptr;
void collect(const uint8_t* data, size_t len) {
    g_seen->emplace_back(reinterpret_cast<const char*>(data), len);
}

TEST(RbufTest, ForeachAndReadCountPerCall) {
    Ring h(rbuf_init(100, 10));
    ASSERT_TRUE(h);
    std::vector<std::string> seen;
    g_seen = &seen;
    // An empty ring: the call reaches the lock and counts.
    EXPECT_EQ(rbuf_read_foreach(h.get(), collect), 0);
    // Unlike a plain read that finds the ring empty, which isn't counted, this call adds to
    // read_count with nothing to hand over.
    EXPECT_EQ(stat_of(h.get()).read_count, 1u);
    EXPECT_TRUE(seen.empty());

    for (const char* r : {"a", "bb", "ccc"}) ASSERT_EQ(rbuf_write(h.get(), r, strlen(r)), 0);
    EXPECT_EQ(rbuf_read_foreach(h.get(), collect), 0);
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "bb", "ccc"}));
    rbuf_stat_t s = stat_of(h.get());
    EXPECT_EQ(s.read_count, 2u);
    EXPECT_EQ(s.read_byte, 6u);
    EXPECT_EQ(rbuf_get_bytes(h.get()), 0);
    g_seen = nullptr;
}

// A record filled in place counts like a copied one and wakes a waiting
// reader; the held-bytes figure stays exact through drops.
TEST(RbufTest, AllocLockWritesInPlace) {
    Watchdog dog(10);
    Ring h(rbuf_init(36, 10));  // 3 slots
    ASSERT_TRUE(h);
    std::string got;
    std::thread reader([&] {
        char buf[10];
        int64_t n = rbuf_read_wait(h.get(), buf, sizeof buf, 5000);
        if (n > 0) got.assign(buf, static_cast<size_t>(n));
    });
    // Gives the reader time to be waiting already, so that the unlock below has to wake it; the
    // test also passes if the reader comes later.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The slot is handed out with the ring locked, and the record is complete only at
    // rbuf_alloc_unlock, so the bytes must be filled in between and each successful call needs its
    // unlock.
    uint8_t* slot = rbuf_alloc_lock(h.get(), 3);
    ASSERT_NE(slot, nullptr);
    memcpy(slot, "xyz", 3);
    rbuf_alloc_unlock(h.get());
    reader.join();
    EXPECT_EQ(got, "xyz");
    EXPECT_EQ(rbuf_get_bytes(h.get()), 0);

    for (const char* r : {"a", "bb", "ccc", "dddd"}) {
        size_t n = strlen(r);
        slot = rbuf_alloc_lock(h.get(), n);
        ASSERT_NE(slot, nullptr);
        memcpy(slot, r, n);
        rbuf_alloc_unlock(h.get());
    }
    // 1 + 2 + 3 + 4 bytes went into three slots; losing "a" leaves 9, and reading "bb" then leaves
    // 7.
    EXPECT_EQ(rbuf_get_bytes(h.get()), 9);  // "a" was dropped
    EXPECT_EQ(read_one(h.get(), 10), "bb");
    EXPECT_EQ(rbuf_get_bytes(h.get()), 7);
}

TEST(RbufTest, ReadWaitTimesOutOrTakesALateRecord) {
    Watchdog dog(10);
    Ring h(rbuf_init(100, 10));
    ASSERT_TRUE(h);
    char buf[10];
    EXPECT_EQ(rbuf_read_wait(h.get(), buf, sizeof buf, 50), 0);
    EXPECT_EQ(stat_of(h.get()).read_count, 0u);  // found nothing, never locked

    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        rbuf_write(h.get(), "late", 4);
    });
    EXPECT_EQ(rbuf_read_wait(h.get(), buf, sizeof buf, 5000), 4);
    EXPECT_EQ(std::string(buf, 4), "late");
    writer.join();
}

TEST(RbufTest, WriteWaitNeverDrops) {
    Watchdog dog(10);
    Ring h(rbuf_init(100, 10));  // 8 slots
    ASSERT_TRUE(h);
    // Seven of the eight slots are enough for rbuf_is_full, and from there on rbuf_write_wait
    // waits, so it leaves one slot unused.
    for (int i = 0; i < 7; i++) ASSERT_EQ(rbuf_write(h.get(), "1234", 4), 0);
    ASSERT_EQ(rbuf_is_full(h.get()), 1);
    // Nothing is read meanwhile: the wait times out and nothing is dropped.
    EXPECT_EQ(rbuf_write_wait(h.get(), "wait", 4, 20), -2);
    EXPECT_EQ(rbuf_get_drop_count(h.get()), 0u);
    EXPECT_EQ(stat_of(h.get()).write_count, 7u);

    std::thread reader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        char b[10];
        rbuf_read(h.get(), b, sizeof b);
    });
    // The single read frees a slot and lets this write through; the count below is 7 + 1, the
    // timed-out attempt not included.
    EXPECT_EQ(rbuf_write_wait(h.get(), "wait", 4, 5000), 0);
    reader.join();
    EXPECT_EQ(rbuf_get_drop_count(h.get()), 0u);
    EXPECT_EQ(stat_of(h.get()).write_count, 8u);
}

// Records of the concurrency tests: producer id and sequence number.
struct Rec {
    uint32_t producer;
    uint32_t seq;
};

// Several writers that never wait race one batching reader: every record
// that was not dropped arrives once, each writer's records in order, and
// delivered + dropped = written.
TEST(RbufTest, ConcurrentWritersDropButNeverCorrupt) {
    Watchdog dog(30);
    constexpr int kProducers = 4;
    constexpr uint32_t kPerProducer = 20000;
    // 64 slots of 8 + 2 bytes. The ring is small next to the 80000 records so that writers can
    // overrun the reader.
    Ring h(rbuf_init(64 * (sizeof(Rec) + 2), sizeof(Rec)));
    ASSERT_TRUE(h);
    std::atomic<int> running{kProducers};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; p++) {
        producers.emplace_back([&, p] {
            for (uint32_t i = 0; i < kPerProducer; i++) {
                Rec r{static_cast<uint32_t>(p), i};
                rbuf_write(h.get(), &r, sizeof r);
            }
            running--;
        });
    }
    std::vector<int64_t> last(kProducers, -1);
    uint64_t delivered = 0;
    bool bad = false;
    // All records have the same 8 bytes, so the packed read needs no prefixes to be split again.
    // This room takes up to 16 of them.
    std::vector<uint8_t> buf(16 * sizeof(Rec));
    for (;;) {
        // Sampled before the read: only if the writers had already finished does an empty read
        // mean the ring is drained.
        bool done = running.load() == 0;
        int64_t n = rbuf_mread_wait(h.get(), buf.data(), buf.size(), 10);
        ASSERT_GE(n, 0);
        ASSERT_EQ(n % static_cast<int64_t>(sizeof(Rec)), 0);
        for (int64_t off = 0; off < n; off += sizeof(Rec)) {
            Rec r;
            memcpy(&r, buf.data() + off, sizeof r);
            // Dropped records leave gaps, so a sequence number must only be higher than the last
            // from that writer; a repeat or step back is an error.
            if (r.producer >= kProducers || static_cast<int64_t>(r.seq) <= last[r.producer]) bad = true;
            if (r.producer < kProducers) last[r.producer] = r.seq;
            delivered++;
        }
        if (done && n == 0) break;
    }
    for (auto& t : producers) t.join();
    EXPECT_FALSE(bad);
    rbuf_stat_t s = stat_of(h.get());
    EXPECT_EQ(s.write_count, uint64_t{kProducers} * kPerProducer);
    EXPECT_EQ(delivered + s.drop_count, s.write_count);
    EXPECT_EQ(s.read_byte, delivered * sizeof(Rec));
    EXPECT_EQ(rbuf_get_bytes(h.get()), 0);
}

// Waiting writers lose nothing: one reader gets every record exactly once.
TEST(RbufTest, ConcurrentWaitingWritersLoseNothing) {
    Watchdog dog(30);
    struct Param {
        int producers;
        uint32_t per_producer;
    };
    for (const Param prm : {Param{1, 20000}, Param{3, 5000}}) {
        SCOPED_TRACE(prm.producers);
        Ring h(rbuf_init(8 * (sizeof(Rec) + 2), sizeof(Rec)));
        ASSERT_TRUE(h);
        std::vector<std::thread> producers;
        for (int p = 0; p < prm.producers; p++) {
            producers.emplace_back([&, p] {
                // i moves on only after a successful write; a timeout sends the same record again,
                // which relies on a failed call leaving nothing in the ring.
                for (uint32_t i = 0; i < prm.per_producer;) {
                    Rec r{static_cast<uint32_t>(p), i};
                    if (rbuf_write_wait(h.get(), &r, sizeof r, 10) == 0) i++;
                }
            });
        }
        const uint64_t total = uint64_t(prm.producers) * prm.per_producer;
        std::vector<uint32_t> next(prm.producers, 0);
        bool bad = false;
        // Ends by count, since with no drops the total is known: 20000 and then 3 * 5000. A lost
        // record would keep the loop waiting.
        for (uint64_t got = 0; got < total;) {
            Rec r;
            int64_t n = rbuf_read_wait(h.get(), &r, sizeof r, 10);
            if (n == 0) continue;
            ASSERT_EQ(n, static_cast<int64_t>(sizeof r));
            // Here each number must be exactly the next one, as no gap is allowed.
            if (r.producer >= uint32_t(prm.producers) || r.seq != next[r.producer]) bad = true;
            else next[r.producer]++;
            got++;
        }
        for (auto& t : producers) t.join();
        EXPECT_FALSE(bad);
        EXPECT_EQ(rbuf_get_drop_count(h.get()), 0u);
        EXPECT_EQ(rbuf_is_empty(h.get()), 1);
    }
}

}  // namespace
