/*
 * Drives a growable byte buffer, then a writer and a reader that hand a heap block from one to the
 * other, and checks return codes together with the len, alloc, max and data fields. A refused or
 * failed growth must leave content, length and capacity as they were. Stack buffers sit in Buf, so
 * their storage is released even when an ASSERT leaves the test early. Allocation failures are
 * forced with AllocLimit scopes, and sizes refused by the cap are recognised by their text in a
 * LogCapture.
 */
#include "libpal/memory/mem_buf.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "libpal/basic/pl_alloc.h"
#include "support/alloc_hooks.h"
#include "support/log_capture.h"

namespace {

using alloc_hooks::AllocLimit;

// Owns a buffer for the length of a test.
struct Buf {
    // Zeroed, so that the destructor sees a null data pointer and no garbage if a test returns
    // before any init ran.
    mem_buf_t b{};
    ~Buf() { mem_buf_exit(&b); }
};

// Repeats every 23 bytes. 4096 is no multiple of 23, so content shifted by a page does not compare
// equal.
std::string pattern(size_t n, char seed) {
    std::string s(n, '\0');
    for (size_t k = 0; k < n; k++) s[k] = static_cast<char>(seed + k % 23);
    return s;
}

TEST(MemBuf, InitFormsAndCapacityRounding) {
    struct Case {
        const char* what;
        size_t init_size;  // through mem_buf_init
        size_t request;    // then mem_buf_realloc
        size_t alloc;      // capacity expected afterwards
    };
    const Case cases[] = {
        {"size 0 means 4096", 0, 0, 4096},
        {"rounded up to a page", 1, 0, 4096},
        {"exact page", 8192, 0, 8192},
        {"grows to a page multiple", 0, 4097, 8192},
        {"never shrinks", 16384, 100, 16384},
    };
    // Init comes first and realloc second, so a request of 0 shows that the capacity from init
    // stands, while 4097 needs a second page and gives 8192.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Buf buf;
        ASSERT_EQ(0, mem_buf_init(&buf.b, c.init_size));
        ASSERT_EQ(0, mem_buf_realloc(&buf.b, c.request));
        EXPECT_EQ(c.alloc, buf.b.alloc);
        EXPECT_EQ(0u, buf.b.len);
        EXPECT_EQ(0u, buf.b.max);
        EXPECT_NE(nullptr, buf.b.data);
    }

    mem_buf_t z;
    // Garbage in every field proves that mem_buf_init0 sets them all itself; it can't lean on
    // memory that was zero already.
    memset(&z, 0xa5, sizeof z);
    mem_buf_init0(&z);
    EXPECT_EQ(nullptr, z.data);
    EXPECT_EQ(0u, z.len + z.alloc + z.max);

    mem_buf_t* nb = mem_buf_new(0);
    ASSERT_NE(nullptr, nb);
    EXPECT_EQ(4096u, nb->alloc);
    mem_buf_free(nb);
    mem_buf_free(nullptr);
}

// The cap is compared with the requested size, before rounding: 8191 is accepted and then rounded
// up to a capacity of 8192, equal to the cap, while a request of 8192 is refused.
TEST(MemBuf, LimitRefusesRequestsAtOrAboveIt) {
    LogCapture cap;
    Buf buf;
    ASSERT_EQ(0, mem_buf_init_max(&buf.b, 0, 8192));
    // With an initial size of 0 the capped init allocates nothing, unlike mem_buf_init, which
    // turns 0 into 4096.
    EXPECT_EQ(nullptr, buf.b.data);
    EXPECT_EQ(-1, mem_buf_realloc(&buf.b, 8192));
    EXPECT_TRUE(cap.contains("size=8192 max=8192 error: alloc too big"));
    EXPECT_EQ(0u, buf.b.alloc);
    ASSERT_EQ(0, mem_buf_realloc(&buf.b, 8191));
    EXPECT_EQ(8192u, buf.b.alloc);
    // Setting the length obeys the same cap as realloc, and a refusal leaves len at its old value.
    EXPECT_EQ(-1, mem_buf_set_len(&buf.b, 8192));
    EXPECT_EQ(0u, buf.b.len);
    EXPECT_EQ(0, mem_buf_set_len(&buf.b, 8191));
    EXPECT_EQ(8191u, buf.b.len);
}

TEST(MemBuf, AppendGrowsToTwiceTheNeedAndKeepsNul) {
    Buf buf;
    mem_buf_init0(&buf.b);
    const std::string data = pattern(5000, 'a');
    ASSERT_EQ(0, mem_buf_append(&buf.b, data.data(), data.size()));
    EXPECT_EQ(5000u, buf.b.len);
    EXPECT_EQ(12288u, buf.b.alloc);  // 2 * 5001 rounded up to 4096
    // The terminator lies at data[len], outside the counted length; that is the 1 in 5001.
    EXPECT_EQ('\0', buf.b.data[5000]);
    EXPECT_EQ(data, std::string(buf.b.data, buf.b.len));

    // Many small appends: content intact, the text readable at every step.
    Buf text;
    // The 3000 pieces add up to 13890 bytes, so the text outgrows its first 4096 bytes and has to
    // survive being moved.
    ASSERT_EQ(0, mem_buf_init(&text.b, 0));
    std::string model;
    for (int k = 0; k < 3000; k++) {
        const std::string piece = std::to_string(k) + ",";
        ASSERT_EQ(0, mem_buf_append(&text.b, piece.data(), piece.size()));
        model += piece;
        ASSERT_EQ(model.size(), strlen(text.b.data));
    }
    EXPECT_EQ(model, text.b.data);
    EXPECT_EQ(0u, text.b.alloc % 4096);

    // Appending nothing still leaves a text.
    Buf empty;
    // Data is still null here, so even an append of no bytes must allocate room for the NUL.
    mem_buf_init0(&empty.b);
    ASSERT_EQ(0, mem_buf_append(&empty.b, nullptr, 0));
    EXPECT_STREQ("", empty.b.data);
}

// A capped buffer grows all the way to its cap: an append whose bytes (and
// NUL) fit below the cap succeeds even when twice its need would not.
TEST(MemBuf, CappedBufferGrowsUpToItsCap) {
    // The two vectors run in parallel: results[k] is the return value expected from appends[k].
    struct Case {
        size_t max;
        std::vector<size_t> appends;
        std::vector<int> results;
    };
    // Lengths in the first case: 3000, 6000, 9000 refused, 6000 + 2191 = 8191, then 8192 refused.
    // In the last case even an empty append needs one byte for the NUL, and a request of 1 is not
    // below a cap of 1.
    const Case cases[] = {
        // 4096 first, then 2 * 6001 >= 8192 would be refused: settles for 8191,
        // which leaves room for 8191 bytes and the NUL.
        {8192, {3000, 3000, 3000, 2191, 1}, {0, 0, -1, 0, -1}},
        // A cap that is no page multiple: the byte below the cap holds the NUL.
        {10000, {9998}, {0}},
        {10000, {9999}, {-1}},
        // A cap of one page: even the first allocation is cut to fit it.
        {4096, {4094, 1, 1}, {0, 0, -1}},
        {1, {0}, {-1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("max=" + std::to_string(c.max));
        // A new capture for each cap, so that a refusal logged by an earlier case cannot satisfy
        // this one.
        LogCapture cap;
        Buf buf;
        ASSERT_EQ(0, mem_buf_init_max(&buf.b, 0, c.max));
        std::string model;
        for (size_t k = 0; k < c.appends.size(); k++) {
            // Each append starts from another letter, which makes a lost or misplaced piece
            // visible in the comparison.
            const std::string piece = pattern(c.appends[k], static_cast<char>('A' + k));
            const int r = mem_buf_append(&buf.b, piece.data(), piece.size());
            EXPECT_EQ(c.results[k], r) << "append " << k;
            if (r == 0) {
                model += piece;
                EXPECT_EQ(0, buf.b.data[buf.b.len]);
            } else {
                EXPECT_TRUE(cap.contains("error: alloc too big"));
            }
            // Runs after refusals too, where the model did not grow, so it also proves that a
            // failed append changed nothing. Data may still be null if the very first append was
            // refused.
            ASSERT_EQ(model, std::string(buf.b.data ? buf.b.data : "", buf.b.len));
        }
        EXPECT_LT(buf.b.len, c.max);
    }
}

TEST(MemBuf, AppendFailuresKeepTheContent) {
    Buf buf;
    ASSERT_EQ(0, mem_buf_init(&buf.b, 0));
    ASSERT_EQ(0, mem_buf_append(&buf.b, "hello", 5));
    // Kept to show later that the failed calls did not even move the block.
    const char* before = buf.b.data;

    // A length from a caller that would wrap the size arithmetic.
    EXPECT_EQ(-1, mem_buf_append(&buf.b, "x", SIZE_MAX));
    // With 5 bytes held, the need is 2^63 + 5 and doubling it wraps to 10; the SIZE_MAX append
    // above already wraps to 5 when the NUL is added. Rounding SIZE_MAX up to a page, as below,
    // would wrap to 0.
    EXPECT_EQ(-1, mem_buf_append(&buf.b, "x", SIZE_MAX / 2));
    EXPECT_EQ(-1, mem_buf_realloc(&buf.b, SIZE_MAX));

    // Memory running out while growing.
    {
        AllocLimit none(0);
        const std::string big = pattern(10000, 'q');
        EXPECT_EQ(-1, mem_buf_append(&buf.b, big.data(), big.size()));
    }
    EXPECT_EQ(before, buf.b.data);
    EXPECT_EQ(5u, buf.b.len);
    EXPECT_EQ(4096u, buf.b.alloc);
    EXPECT_STREQ("hello", buf.b.data);

    {
        // No allocation may succeed in this scope, so each constructor has to report its first
        // failure as null.
        AllocLimit none(0);
        EXPECT_EQ(nullptr, mem_buf_new(0));
        EXPECT_EQ(nullptr, mem_writer_new());
        EXPECT_EQ(nullptr, mem_reader_new("abc", 3));
    }
}

TEST(MemBuf, ClearExitAndSetLen) {
    Buf buf;
    ASSERT_EQ(0, mem_buf_init_max(&buf.b, 100, 1 << 20));
    ASSERT_EQ(0, mem_buf_append(&buf.b, "abc", 3));
    mem_buf_clear(&buf.b);
    EXPECT_EQ(0u, buf.b.len);
    EXPECT_STREQ("", buf.b.data);
    EXPECT_EQ(4096u, buf.b.alloc);

    // set_len leaves the bytes alone and writes no NUL.
    memset(buf.b.data, 'z', buf.b.alloc);
    // Growth here is only rounded up to a page, without the doubling of append: 10000 gives 12288,
    // where doubling would give 20480.
    ASSERT_EQ(0, mem_buf_set_len(&buf.b, 10000));
    EXPECT_EQ(10000u, buf.b.len);
    EXPECT_EQ(12288u, buf.b.alloc);
    EXPECT_EQ('z', buf.b.data[0]);
    // The last byte of the old 4096-byte block, so together with data[0] it shows that growing
    // kept the old bytes.
    EXPECT_EQ('z', buf.b.data[4095]);

    // Exit releases the storage but keeps the cap. The destructor of Buf calls it once more, so it
    // must cope with a buffer that was already released.
    mem_buf_exit(&buf.b);
    EXPECT_EQ(nullptr, buf.b.data);
    EXPECT_EQ(0u, buf.b.len + buf.b.alloc);
    EXPECT_EQ(size_t{1} << 20, buf.b.max);
    mem_buf_clear(&buf.b);  // nothing to clear, nothing touched
}

TEST(MemWriter, WriteDetachAndCstr) {
    mem_writer_t* w = mem_writer_new();
    ASSERT_NE(nullptr, w);
    EXPECT_EQ(4096u, w->alloc);
    EXPECT_STREQ("", mem_writer_cstr(w));

    // A non-null marker, so that the null seen afterwards must have been stored by detach.
    char* out = reinterpret_cast<char*>(1);
    EXPECT_EQ(0, mem_writer_detach(w, &out));
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ(nullptr, mem_writer_data(w));
    EXPECT_STREQ("", mem_writer_cstr(w));

    // A detached writer starts again from nothing.
    EXPECT_EQ(3, mem_writer_write(w, "abc", 3));
    EXPECT_EQ(4, mem_writer_write(w, "defg", 4));
    EXPECT_STREQ("abcdefg", mem_writer_cstr(w));
    EXPECT_EQ(0, mem_writer_detach(w, &out));
    ASSERT_NE(nullptr, out);
    EXPECT_STREQ("abcdefg", out);
    // Detach passes ownership to the caller, who releases the block with os_free; the writer keeps
    // neither length nor capacity.
    os_free(out);
    EXPECT_EQ(0u, w->len + w->alloc);

    EXPECT_EQ(2, mem_writer_write(w, "hi", 2));
    EXPECT_EQ(0, mem_writer_clear(w));
    EXPECT_STREQ("", mem_writer_cstr(w));
    EXPECT_EQ(0, mem_writer_free(w));
}

TEST(MemReader, ReadsItsCopyAndTakesAWritersBytes) {
    char src[] = "0123456789";
    mem_reader_t* r = mem_reader_new(src, 10);
    ASSERT_NE(nullptr, r);
    src[0] = 'X';  // the reader has its own copy

    struct Step {
        size_t ask;
        std::string got;
    };
    // The read position goes 4, 4, 9, 10, 10: a request beyond the end yields what is left, and at
    // the end a read returns 0.
    const Step steps[] = {{4, "0123"}, {0, ""}, {5, "45678"}, {100, "9"}, {1, ""}};
    for (const auto& s : steps) {
        char buf[128] = {};
        const size_t n = mem_reader_read(r, buf, s.ask);
        EXPECT_EQ(s.got, std::string(buf, n));
    }

    mem_writer_t* w = mem_writer_new();
    ASSERT_NE(nullptr, w);
    ASSERT_EQ(6, mem_writer_write(w, "piped\n", 6));
    // Saved before the take, which nulls the writer's pointer.
    const char* moved = mem_writer_data(w);
    EXPECT_EQ(0, mem_reader_take(r, w));
    EXPECT_EQ(moved, reinterpret_cast<const char*>(r->data));  // no copy
    EXPECT_EQ(nullptr, mem_writer_data(w));
    EXPECT_EQ(0u, w->len);
    char buf[16] = {};
    // The reader had stopped at position 10, beyond these 6 bytes, so the take must also have
    // reset the position.
    EXPECT_EQ(6u, mem_reader_read(r, buf, sizeof buf));
    EXPECT_STREQ("piped\n", buf);
    EXPECT_EQ(0u, mem_reader_read(r, buf, sizeof buf));
    // Only the bytes changed hands; the emptied writer is still freed on its own.
    EXPECT_EQ(0, mem_writer_free(w));
    EXPECT_EQ(0, mem_reader_free(r));

    mem_reader_t* e = mem_reader_new(nullptr, 0);
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(0u, mem_reader_read(e, buf, sizeof buf));
    EXPECT_EQ(0, mem_reader_free(e));
}

}  // namespace
