/*
 * Checks a counter of byte values over ranges of a source, against Python, against od with sort
 * and uniq, and against a plain loop. A test opens a context on an OS file or on a source in
 * memory, runs one or more ranges, and compares the counters as a text of 256 hex numbers. Most
 * range tests run both with and without the thread pool, since the results must agree. The error
 * record handed over at opening also receives failures of later ranges, so it has to outlive the
 * context. The remaining tests cover the table and statistics built from the counters, the
 * whole-file call and the counting kernel.
 */
#include "libpal/vfile/file_bcount.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/verr.h"
#include "libpal/os/file_test_util.h"
#include "libpal/os/os_file.h"
#include "libpal/os/posix/os_verr.h"
#include "support/death_test.h"
#include "support/log_capture.h"
#include "support/text_oracle.h"

namespace {

using file_test::TempDir;

constexpr size_t kMiB = 1u << 20;

// Skewed bytes: small values are much more frequent than others, so that the
// counters differ widely.
std::string skewed(size_t len, unsigned seed) {
    // The same length and seed give the same bytes, so a failure can be repeated. Unsigned
    // arithmetic wraps by definition, which the generator relies on.
    std::string s(len, '\0');
    uint32_t x = seed * 2654435761u + 7;
    for (size_t i = 0; i < len; ++i) {
        x = x * 1103515245u + 12345u;
        const uint32_t r = x >> 8;
        // The top four of the 24 bits choose the kind: 0 to 5, six cases in sixteen, give a value
        // from 0 to 7, and the rest give any byte. A small value therefore turns up roughly twenty
        // times as often as another one.
        s[i] = static_cast<char>((r & 0xF00000) < 0x600000 ? (r & 0x7) : (r & 0xFF));
    }
    return s;
}

std::string counts_text(const uint64_t* counts) {
    std::string t;
    char num[32];
    // The comma goes in front of each number except the first, so 256 numbers have 255 commas.
    // Lower-case hex without leading zeros matches what Python's %x prints.
    for (int v = 0; v < 256; v++) {
        snprintf(num, sizeof num, v ? ",%llx" : "%llx", static_cast<unsigned long long>(counts[v]));
        t += num;
    }
    return t;
}

// Our own plain count, for the sources that live in memory.
std::string plain_text(const std::string& data) {
    uint64_t c[256] = {};
    // Reading the bytes as unsigned char keeps values from 0x80 up from becoming negative indexes.
    for (unsigned char b : data) c[b]++;
    return counts_text(c);
}

struct Query {
    std::string path;
    int64_t off;
    int64_t len;
};

// Python's collections.Counter over data[off:off+len] of each query, as
// counter texts.
std::vector<std::string> python_counts(const std::vector<Query>& queries) {
    // One interpreter serves all queries and keeps each file's contents after the first read. The
    // line is split at white space, so a path must not contain any.
    static const char* script =
        "import sys, collections\n"
        "cache = {}\n"
        "for line in sys.stdin:\n"
        "    p, off, ln = line.split()\n"
        "    if p not in cache: cache[p] = open(p, 'rb').read()\n"
        "    c = collections.Counter(cache[p][int(off):int(off) + int(ln)])\n"
        "    print(','.join('%x' % c[v] for v in range(256)))\n";
    std::string in;
    for (const Query& q : queries) in += q.path + " " + std::to_string(q.off) + " " + std::to_string(q.len) + "\n";
    std::string out;
    EXPECT_TRUE(text_oracle::run_python(script, in, &out));
    return text_oracle::split_lines(out);
}

struct CtxClose {
    // Lets a test that stops at a failed ASSERT still close its context.
    void operator()(file_bcount_t* c) const { file_bcount_close(c); }
};
using Ctx = std::unique_ptr<file_bcount_t, CtxClose>;

// Without a read function, the handle is taken as an open OS file; with one, it is passed to that
// function as it stands. The context closes neither kind of handle for the tests, which do so
// themselves.
Ctx open_ctx(void* handle, int32_t block_size, bool pool, pl_err_t* err, file_bcount_pread_fn fn = nullptr,
             file_bcount_vperror_fn vp = nullptr, const char* counters = nullptr) {
    file_bcount_conf_t conf = {};
    conf.handle = handle;
    conf.pread = fn;
    conf.vperror = vp;
    conf.block_size = block_size;
    conf.use_pool = pool ? 1 : 0;
    conf.counters = counters;
    return Ctx(file_bcount_open(&conf, err));
}

std::string text_of(file_bcount_t* ctx) {
    char text[FILE_BCOUNT_TEXT_SIZE];
    EXPECT_EQ(file_bcount_get_str(ctx, text, sizeof text), 0);
    return text;
}

// A source in memory that records its reads and can fail or give short reads.
struct MemSource {
    // The list of calls has no lock, so this source suits a context that issues its reads one at a
    // time, also in pool mode.
    std::string data;
    std::vector<std::pair<int64_t, size_t>> calls;
    size_t max_per_read = SIZE_MAX;
    int fail_at = -1;  // index of the read that fails
};

int64_t mem_pread(void* h, void* buf, size_t len, uint64_t uoff) {
    const auto off = static_cast<int64_t>(uoff);
    auto* s = static_cast<MemSource*>(h);
    const int index = static_cast<int>(s->calls.size());
    s->calls.emplace_back(off, len);
    // The call is recorded before it fails, so the failed read appears in the list too. The
    // default of -1 matches no index.
    if (index == s->fail_at) return -1;
    // Returning 0 at or beyond the end signals the end of the data, and it also keeps the
    // subtraction below from wrapping around.
    if (off >= static_cast<int64_t>(s->data.size())) return 0;
    const size_t n = std::min({len, s->data.size() - static_cast<size_t>(off), s->max_per_read});
    memcpy(buf, s->data.data() + off, n);
    return static_cast<int64_t>(n);
}

// Ignores its handle, so it also works for tests whose handle is a different type from MemSource.
int mem_vperror(void*, pl_err_t* errp) {
    PL_ERR_SET(errp, VERR_ACCESS_DENIED, "source refused");
    return 0;
}

class FileBcount : public ::testing::Test {
protected:
    std::string make(const std::string& name, const std::string& data) {
        const std::string p = dir_.file(name);
        EXPECT_TRUE(file_test::write_file(p, data));
        return p;
    }
    TempDir dir_;
};

// Files of several sizes, whole and in part, in both modes and with block
// sizes from tiny to the default, against Python's Counter.
TEST_F(FileBcount, AgreesWithPythonCounter) {
    // The sizes sit next to block edges: 4095 is one short of 4096, and 65537 is one more than
    // 65536.
    const size_t sizes[] = {1, 4095, 65537, kMiB + 3};
    std::vector<Query> queries;
    for (size_t size : sizes) {
        const std::string p = make("f" + std::to_string(size), skewed(size, static_cast<unsigned>(size)));
        queries.push_back({p, 0, static_cast<int64_t>(size)});
        // The partial range starts a third of the way in: for 4095 bytes it is offset 1365 and
        // length 2047. A one-byte file is left out, as half of it would be an empty range.
        if (size > 1) queries.push_back({p, static_cast<int64_t>(size / 3), static_cast<int64_t>(size / 2)});
    }
    const std::vector<std::string> want = python_counts(queries);
    ASSERT_EQ(want.size(), queries.size());

    for (size_t i = 0; i < queries.size(); i++) {
        const Query& q = queries[i];
        std::vector<int32_t> block_sizes = {0, 65536};
        // Blocks of 7 bytes are kept to short ranges to limit the number of reads. The 4095-byte
        // range is exactly 585 blocks, while 2047 bytes leave a last block of 3, so both kinds of
        // ending occur.
        if (q.len <= 4095) block_sizes.push_back(7);
        if (q.len >= 4096) block_sizes.push_back(4096);
        for (bool pool : {true, false}) {
            for (int32_t bs : block_sizes) {
                os_file_t* f = os_file_open(q.path.c_str(), RO);
                ASSERT_NE(f, nullptr);
                pl_err_t err = {};
                Ctx ctx = open_ctx(f, bs, pool, &err);
                ASSERT_TRUE(ctx);
                EXPECT_EQ(file_bcount_cal_thread_pool(ctx.get(), q.off, static_cast<uint32_t>(q.len)), 0)
                    << pl_err_msg(&err);
                EXPECT_EQ(text_of(ctx.get()), want[i]) << q.path << " off=" << q.off << " pool=" << pool
                                                       << " bs=" << bs;
                // The context reads through the file, so it is closed before the file is.
                ctx.reset();
                os_file_close(f);
            }
        }
    }
}

TEST_F(FileBcount, AgreesWithOdSortUniq) {
    const std::string data = skewed(70001, 3);
    const std::string p = make("od", data);
    std::string out;
    // The -v option keeps od from folding repeated lines into a star, which would lose counts.
    // Each line that comes out of uniq is a count followed by a byte value, the order in which the
    // loop below reads them.
    ASSERT_EQ(file_test::run("od -An -v -tu1 -w1 '" + p + "' | sort -n | uniq -c", &out), 0);
    uint64_t want[256] = {};
    std::istringstream lines(out);
    unsigned long long n;
    unsigned v;
    while (lines >> n >> v) want[v] = n;

    os_file_t* f = os_file_open(p.c_str(), RO);
    ASSERT_NE(f, nullptr);
    pl_err_t err = {};
    Ctx ctx = open_ctx(f, 4096, true, &err);
    ASSERT_TRUE(ctx);
    ASSERT_EQ(file_bcount_cal_thread_pool(ctx.get(), 0, static_cast<uint32_t>(data.size())), 0);
    EXPECT_EQ(text_of(ctx.get()), counts_text(want));
    ctx.reset();
    os_file_close(f);
}

TEST_F(FileBcount, DefaultBlocksOfAFiveMiBRange) {
    for (bool pool : {true, false}) {
        MemSource src;
        src.data = skewed(5 * kMiB, 11);
        pl_err_t err = {};
        Ctx ctx = open_ctx(&src, 0, pool, &err, mem_pread, mem_vperror);
        ASSERT_TRUE(ctx);
        EXPECT_EQ(ctx->block_size, 0x200000u);
        ASSERT_EQ(file_bcount_cal_thread_pool(ctx.get(), 0, 5 * kMiB), 0);
        // A block size of 0 selects 2 MiB, so 5 MiB takes two full reads and one of the remaining
        // 1 MiB. The exact list also shows that there is no extra read to look for the end.
        const std::vector<std::pair<int64_t, size_t>> want = {{0, 2 * kMiB}, {2 * kMiB, 2 * kMiB}, {4 * kMiB, kMiB}};
        EXPECT_EQ(src.calls, want) << "pool=" << pool;
        EXPECT_EQ(text_of(ctx.get()), plain_text(src.data));
    }
}

// The largest block size asked for (16 MiB, and more): the context reads
// pieces of at most 2 MiB into at most 8 MiB of buffers, whatever the
// range, and counts every byte once.
TEST_F(FileBcount, LargeBlocksKeepABoundedRing) {
    struct Spans {
        MemSource src;
        size_t largest = 0;
        // Addresses of the buffers that reads were given, with touching or overlapping pieces
        // merged, so covered() gives the amount of distinct buffer space in use however often a
        // buffer comes back.
        std::map<uintptr_t, uintptr_t> spans;  // start -> end, disjoint
        size_t covered() const {
            size_t n = 0;
            for (const auto& [b, e] : spans) n += e - b;
            return n;
        }
    };
    const auto read = [](void* h, void* buf, size_t len, uint64_t off) -> int64_t {
        auto* s = static_cast<Spans*>(h);
        s->largest = std::max(s->largest, len);
        uintptr_t b = reinterpret_cast<uintptr_t>(buf), e = b + len;
        // Finds the first piece that starts after the new one, then steps back if the piece before
        // reaches it. The loop absorbs each piece that starts no later than the growing end: with
        // [0,10) stored, a read into [10,20) leaves the single piece [0,20).
        auto it = s->spans.upper_bound(b);
        if (it != s->spans.begin() && std::prev(it)->second >= b) --it;
        while (it != s->spans.end() && it->first <= e) {
            b = std::min(b, it->first);
            e = std::max(e, it->second);
            it = s->spans.erase(it);
        }
        s->spans[b] = e;
        // The handle is the recorder, so the source inside it has to be passed on explicitly. The
        // span above uses the length asked for, since the whole buffer counts even when fewer
        // bytes arrive.
        return mem_pread(&s->src, buf, len, off);
    };
    // Five times the 8 MiB limit, so the buffers have to be reused, and 5 bytes more so that the
    // range ends on a short block.
    const std::string data = skewed(40 * kMiB + 5, 17);
    for (int32_t bs : {static_cast<int32_t>(FILE_BCOUNT_MAX_BLOCK), 0x1000000, 0x7fffffff}) {
        for (bool pool : {true, false}) {
            Spans w;
            w.src.data = data;
            pl_err_t err = {};
            Ctx ctx = open_ctx(&w, bs, pool, &err, read, mem_vperror);
            ASSERT_TRUE(ctx);
            ASSERT_EQ(file_bcount_cal_thread_pool(ctx.get(), 0, static_cast<uint32_t>(data.size())), 0)
                << pl_err_msg(&err);
            EXPECT_EQ(text_of(ctx.get()), plain_text(data)) << "pool=" << pool << " bs=" << bs;
            EXPECT_LE(w.largest, 2 * kMiB) << "pool=" << pool << " bs=" << bs;
            EXPECT_LE(w.covered(), 8 * kMiB) << "pool=" << pool << " bs=" << bs;
        }
    }
}

// A source that hands out fewer bytes than asked is read on until the block
// is full; every byte is counted once.
TEST_F(FileBcount, ShortReadsAreContinued) {
    for (bool pool : {true, false}) {
        MemSource src;
        src.data = skewed(20000, 5);
        src.max_per_read = 1000;
        pl_err_t err = {};
        Ctx ctx = open_ctx(&src, 4096, pool, &err, mem_pread, mem_vperror);
        ASSERT_TRUE(ctx);
        ASSERT_EQ(file_bcount_cal_thread_pool(ctx.get(), 0, 20000), 0);
        EXPECT_EQ(text_of(ctx.get()), plain_text(src.data));
        // A block of 4096 takes four reads of 1000 and one of 96. The range is four such blocks
        // plus 3616 bytes, read as three times 1000 and 616: 4 * 5 + 4 = 24.
        EXPECT_EQ(src.calls.size(), 24u);  // five reads per full block, four for the last
    }
}

TEST_F(FileBcount, CountersTextIsTakenOnlyWithExactly256Numbers) {
    std::string t255, t256;
    for (int v = 0; v < 256; v++) {
        // The numbers are hex, so the first entry is 255. The others are single digits, which read
        // the same in decimal and hex.
        const std::string num = v == 0 ? "ff" : std::to_string(v % 10);
        if (v < 255) t255 += (v ? "," : "") + num;
        t256 += (v ? "," : "") + num;
    }
    MemSource src;
    src.data = "AAB";
    for (bool pool : {true, false}) {
        pl_err_t err = {};
        // A text with 255 numbers does not make opening fail; the context just starts from zero.
        Ctx fresh = open_ctx(&src, 0, pool, &err, mem_pread, mem_vperror, t255.c_str());
        ASSERT_TRUE(fresh);
        EXPECT_EQ(text_of(fresh.get()), plain_text(""));

        Ctx cont = open_ctx(&src, 0, pool, &err, mem_pread, mem_vperror, t256.c_str());
        ASSERT_TRUE(cont);
        ASSERT_EQ(file_bcount_cal_thread_pool(cont.get(), 0, 3), 0);
        EXPECT_EQ(cont->count[0], 0xffu);
        // New bytes are added to the starting value: 'A' is 65, starts at 5 and occurs twice,
        // giving 7. Byte 1 does not occur in the data and keeps its 1.
        EXPECT_EQ(cont->count[uint8_t{'A'}], static_cast<uint64_t>('A' % 10) + 2);
        EXPECT_EQ(cont->count[uint8_t{'B'}], static_cast<uint64_t>('B' % 10) + 1);
        EXPECT_EQ(cont->count[1], 1u);
    }
}

// A range that runs past the end fails with -110 once the bytes before the
// end are counted, whether the file ends inside a block or on its edge.
TEST_F(FileBcount, RangePastTheEndFailsAfterCountingWhatIsThere) {
    struct Case {
        size_t file_size;
        int64_t off;
        uint32_t len;
    };
    const Case cases[] = {
        {10000, 0, 20000},   // ends inside the third block
        {8192, 0, 20000},    // ends on a block edge: the next read gives 0
        {8192, 8192, 10},    // starts at the end
        {8192, 4000, 4193},  // one byte too far
    };
    for (const Case& c : cases) {
        const std::string data = skewed(c.file_size, 9);
        const std::string p = make("end", data);
        for (bool pool : {true, false}) {
            os_file_t* f = os_file_open(p.c_str(), RO);
            ASSERT_NE(f, nullptr);
            pl_err_t err = {};
            Ctx ctx = open_ctx(f, 4096, pool, &err);
            ASSERT_TRUE(ctx);
            EXPECT_EQ(file_bcount_cal_thread_pool(ctx.get(), c.off, c.len), -1);
            EXPECT_EQ(err.eno, VERR_EOF);
            EXPECT_STREQ(pl_err_msg(&err), "Reached the end of the file.");
            const size_t from = static_cast<size_t>(c.off);
            // The context remains readable after the failure. When the range starts at the end,
            // substr gets a position equal to the size, which is allowed and gives an empty
            // string.
            EXPECT_EQ(text_of(ctx.get()), plain_text(data.substr(from))) << c.file_size << " " << c.off;
            ctx.reset();
            os_file_close(f);
        }
    }
}

TEST_F(FileBcount, ReadFailuresAreRecorded) {
    // A caller's source: its error function describes the failure; the blocks
    // read before it are counted.
    for (bool pool : {true, false}) {
        MemSource src;
        src.data = skewed(5 * 4096, 2);
        // Index 2 is the third read. Each block here takes one read, so exactly two blocks come
        // before the failure.
        src.fail_at = 2;
        pl_err_t err = {};
        Ctx ctx = open_ctx(&src, 4096, pool, &err, mem_pread, mem_vperror);
        ASSERT_TRUE(ctx);
        EXPECT_EQ(file_bcount_cal_thread_pool(ctx.get(), 0, 5 * 4096), -1);
        EXPECT_EQ(err.eno, VERR_ACCESS_DENIED);
        EXPECT_STREQ(err.emsg, "source refused");
        EXPECT_EQ(text_of(ctx.get()), plain_text(src.data.substr(0, 2 * 4096)));
    }
    // The OS-file read: the portable code of the system error.
    const std::string p = make("wo", skewed(10000, 1));
    for (bool pool : {true, false}) {
        // A file opened for writing alone refuses reads with EBADF, which gives a real system
        // error without special permissions or devices.
        os_file_t* f = os_file_open(p.c_str(), WO);
        ASSERT_NE(f, nullptr);
        pl_err_t err = {};
        Ctx ctx = open_ctx(f, 4096, pool, &err);
        ASSERT_TRUE(ctx);
        EXPECT_EQ(file_bcount_cal_thread_pool(ctx.get(), 0, 10000), -1);
        EXPECT_EQ(err.eno, os_verr_get(EBADF));
        EXPECT_NE(err.eno, 0);
        ctx.reset();
        os_file_close(f);
    }
}

TEST_F(FileBcount, BadArgumentsAreRefused) {
    pl_err_t err = {};
    EXPECT_EQ(file_bcount_open(nullptr, &err), nullptr);
    EXPECT_EQ(err.eno, VERR_INVALID_PARAMETER);
    MemSource src;
    src.data = "abc";
    // Clearing the record first ensures that the code checked next comes from this call and not
    // from the one before.
    err = {};
    EXPECT_FALSE(open_ctx(&src, -1, false, &err, mem_pread, mem_vperror));
    EXPECT_EQ(err.eno, VERR_INVALID_PARAMETER);
    err = {};
    EXPECT_FALSE(open_ctx(nullptr, 0, false, &err));  // the OS-file read without a file
    EXPECT_EQ(err.eno, VERR_INVALID_PARAMETER);

    // A block size above the largest is cut to it.
    Ctx big = open_ctx(&src, 0x7fffffff, false, &err, mem_pread, mem_vperror);
    ASSERT_TRUE(big);
    EXPECT_EQ(big->block_size, FILE_BCOUNT_MAX_BLOCK);

    for (bool pool : {true, false}) {
        Ctx ctx = open_ctx(&src, 0, pool, &err, mem_pread, mem_vperror);
        ASSERT_TRUE(ctx);
        struct Range {
            int64_t off;
            uint32_t len;
        };
        // A negative start is refused, and so is a range whose end does not fit in 64 signed bits:
        // INT64_MAX - 1 plus 2 is one too many.
        for (Range r : {Range{-1, 3}, Range{INT64_MIN, 1}, Range{INT64_MAX, 1}, Range{INT64_MAX - 1, 2}}) {
            err = {};
            EXPECT_EQ(file_bcount_cal_thread_pool(ctx.get(), r.off, r.len), -1) << r.off;
            EXPECT_EQ(err.eno, VERR_INVALID_PARAMETER);
        }
        // An empty range succeeds without a read. The call list is still empty after the refused
        // ranges as well, so they were turned down before the source was touched.
        EXPECT_EQ(file_bcount_cal_thread_pool(ctx.get(), 0, 0), 0);
        EXPECT_TRUE(src.calls.empty());
        EXPECT_EQ(text_of(ctx.get()), plain_text(""));
    }
}

// The blocks are a ring sized by the first range: later, longer ranges wrap
// around it; a range ending on a short block ends the counting thread, which
// the next range starts again. The counters add up over all ranges.
TEST_F(FileBcount, LaterRangesReuseTheRing) {
    MemSource src;
    src.data = skewed(kMiB + 3, 4);
    const struct {
        // The first range is one block, which fixes the ring at a single block. The second then
        // needs 256 full blocks and one of 3 bytes through that same slot; 8192 ends on a full
        // block, while 5000 ends on a short one.
        int64_t off;
        uint32_t len;
    } ranges[] = {{0, 4096}, {0, static_cast<uint32_t>(kMiB + 3)}, {5000, 5000}, {0, 8192}, {100, 300000}};
    for (bool pool : {true, false}) {
        pl_err_t err = {};
        Ctx ctx = open_ctx(&src, 4096, pool, &err, mem_pread, mem_vperror);
        ASSERT_TRUE(ctx);
        // Kept outside the loop over the ranges, because the context is expected to add up its
        // counters and not to start afresh for each range.
        uint64_t want[256] = {};
        for (const auto& r : ranges) {
            ASSERT_EQ(file_bcount_cal_thread_pool(ctx.get(), r.off, r.len), 0) << pl_err_msg(&err);
            for (size_t i = 0; i < r.len; i++) want[static_cast<unsigned char>(src.data[r.off + i])]++;
            EXPECT_EQ(ctx->ring_blocks, 1u);
            EXPECT_EQ(text_of(ctx.get()), counts_text(want)) << "pool=" << pool << " off=" << r.off;
        }
    }
}

// Closing right after a range (its counting task may still be ending) and
// closing after a failed range leave nothing behind.
TEST_F(FileBcount, CloseEndsTheCountingSide) {
    MemSource src;
    src.data = skewed(3 * 4096, 8);
    for (bool pool : {true, false}) {
        pl_err_t err = {};
        Ctx ctx = open_ctx(&src, 4096, pool, &err, mem_pread, mem_vperror);
        ASSERT_TRUE(ctx);
        ASSERT_EQ(file_bcount_cal_thread_pool(ctx.get(), 0, 8192), 0);  // ends on a full block
        // The source has 12288 bytes and this range would end at 14096, so it fails at the end of
        // the data and the context is closed in that state.
        EXPECT_EQ(file_bcount_cal_thread_pool(ctx.get(), 4096, 10000), -1);
        // release() gives up ownership, so the result of closing can be checked and the smart
        // pointer does not close the context a second time.
        EXPECT_EQ(file_bcount_close(ctx.release()), 0);
    }
    EXPECT_EQ(file_bcount_close(nullptr), 0);
}

TEST_F(FileBcount, CounterTextOfAFreshContext) {
    MemSource src;
    pl_err_t err = {};
    Ctx ctx = open_ctx(&src, 0, false, &err, mem_pread, mem_vperror);
    ASSERT_TRUE(ctx);
    const std::string t = text_of(ctx.get());
    // 256 digits and 255 commas make 511 characters. With the terminator the text needs 512 bytes,
    // which is why the 511-byte buffer below fails and the 512-byte one succeeds.
    EXPECT_EQ(t.size(), 511u);
    std::string want = "0";
    for (int i = 1; i < 256; i++) want += ",0";
    EXPECT_EQ(t, want);

    char small[511];
    // The old content shows that the failed call itself empties the buffer.
    strcpy(small, "x");
    EXPECT_EQ(file_bcount_get_str(ctx.get(), small, sizeof small), -1);
    EXPECT_STREQ(small, "");
    char exact[512];
    EXPECT_EQ(file_bcount_get_str(ctx.get(), exact, sizeof exact), 0);

    for (int v = 0; v < 256; v++) ctx->count[v] = UINT64_MAX;
    char full[FILE_BCOUNT_TEXT_SIZE];
    EXPECT_EQ(file_bcount_get_str(ctx.get(), full, sizeof full), 0);
    // The longest possible text: 256 numbers of 16 hex digits and 255 commas, 4096 + 255 = 4351
    // characters.
    EXPECT_EQ(strlen(full), 4351u);
}

// Takes over the table and frees it once it is copied. The check on the last character makes sure
// that the final line is complete.
std::vector<std::string> table_lines(char* table) {
    EXPECT_NE(table, nullptr);
    std::vector<std::string> lines;
    if (!table) return lines;
    std::string t = table;
    os_free(table);
    EXPECT_EQ(t.back(), '\n');
    return text_oracle::split_lines(t);
}

TEST(FileBcountText, TableLines) {
    uint64_t counts[257] = {};
    counts[0x41] = 3;
    counts[0x09] = 97;
    counts[0xFF] = 200;
    // The slot after the 256 counters holds the total, here 3 + 97 + 200. The shares follow from
    // it: 97 of 300 is 32.33%.
    counts[256] = 300;
    std::vector<std::string> lines = table_lines(file_bcount_table_str(counts));
    ASSERT_EQ(lines.size(), 257u);
    EXPECT_EQ(lines[0], "Hex\tDec\tChr\tNo\t%");
    EXPECT_EQ(lines[1 + 0x41], "41\t65\tA\t3\t1.00%");
    EXPECT_EQ(lines[1 + 0x09], "09\t9\t.\t97\t32.33%");
    EXPECT_EQ(lines[1 + 0x20], "20\t32\t \t0\t0.00%");
    EXPECT_EQ(lines[1 + 0x7E], "7E\t126\t~\t0\t0.00%");
    EXPECT_EQ(lines[1 + 0x7F], "7F\t127\t.\t0\t0.00%");
    EXPECT_EQ(lines[1 + 0xFF], "FF\t255\t.\t200\t66.67%");

    // No bytes at all: every share is 0.00%.
    uint64_t zero[257] = {};
    lines = table_lines(file_bcount_table_str(zero));
    ASSERT_EQ(lines.size(), 257u);
    EXPECT_EQ(lines[1], "00\t0\t.\t0\t0.00%");
    EXPECT_EQ(file_bcount_table_str(nullptr), nullptr);
}

TEST(FileBcountText, TextTableAndStat) {
    std::string t255, t256;
    for (int v = 0; v < 256; v++) {
        const char* num = v == 0 ? "32" : (v == 1 || v == 0xFF) ? "19" : "0";  // 50, 25, 25 in hex
        if (v < 255) t255 += std::string(v ? "," : "") + num;
        t256 += std::string(v ? "," : "") + num;
    }
    EXPECT_EQ(file_bcount_text_table(t255.c_str()), nullptr);
    EXPECT_EQ(file_bcount_text_table(nullptr), nullptr);
    std::vector<std::string> lines = table_lines(file_bcount_text_table(t256.c_str()));
    ASSERT_EQ(lines.size(), 257u);
    EXPECT_EQ(lines[1], "00\t0\t.\t50\t50.00%");
    EXPECT_EQ(lines[2], "01\t1\t.\t25\t25.00%");

    uint64_t counts[257];
    file_bcount_stat_t stat;
    EXPECT_EQ(file_bcount_text_stat(t255.c_str(), counts, &stat), -1);
    ASSERT_EQ(file_bcount_text_stat(t256.c_str(), counts, &stat), 0);
    EXPECT_EQ(counts[0], 50u);
    EXPECT_EQ(counts[256], 100u);
    EXPECT_DOUBLE_EQ(stat.percent[0], 50.0);
    EXPECT_DOUBLE_EQ(stat.percent[0xFF], 25.0);
    EXPECT_DOUBLE_EQ(stat.min, 0.0);
    EXPECT_DOUBLE_EQ(stat.max, 50.0);
    // The largest share among byte values other than 0. Byte 0 has 50% here and sets the overall
    // maximum, but it is left out of this one.
    EXPECT_DOUBLE_EQ(stat.max_nonzero, 25.0);

    // All zero: a total of 0 gives 0 everywhere, never NaN.
    std::string zeros = "0";
    for (int v = 1; v < 256; v++) zeros += ",0";
    ASSERT_EQ(file_bcount_text_stat(zeros.c_str(), counts, &stat), 0);
    EXPECT_EQ(counts[256], 0u);
    EXPECT_FALSE(std::isnan(stat.max));
    EXPECT_DOUBLE_EQ(stat.max, 0.0);
}

TEST_F(FileBcount, WholeFileByPath) {
    const std::string data = skewed(300001, 12);
    const std::string p = make("whole", data);
    const std::vector<std::string> want = python_counts({{p, 0, static_cast<int64_t>(data.size())}});
    ASSERT_EQ(want.size(), 1u);
    // The default, a small size that leaves a short last block (300001 is 73 * 4096 + 993), and a
    // size equal to the file, so that one block holds it all.
    for (int32_t bs : {0, 4096, 300001}) {
        uint64_t counts[257];
        file_bcount_stat_t stat;
        ASSERT_EQ(file_bcount_file(p.c_str(), bs, counts, &stat), 0);
        EXPECT_EQ(counts_text(counts), want[0]) << bs;
        EXPECT_EQ(counts[256], data.size());
        EXPECT_NEAR(stat.percent[3], 100.0 * static_cast<double>(counts[3]) / 300001.0, 1e-9);
    }
    const std::string empty = make("empty", "");
    uint64_t counts[257];
    // An empty file is a success with a total of 0, unlike a missing one. The statistics may be
    // NULL when the caller wants the counters alone.
    ASSERT_EQ(file_bcount_file(empty.c_str(), 0, counts, nullptr), 0);
    EXPECT_EQ(counts[256], 0u);
    EXPECT_EQ(file_bcount_file(dir_.file("missing").c_str(), 0, counts, nullptr), -1);
}

// The 32-byte kernel against a byte-by-byte count, for lengths around its
// step and at every alignment.
TEST(FileBcountText, BlockKernel) {
    // The 64 spare bytes leave room for the furthest case, start 31 with length 4096, which ends
    // at 4127 of 4160.
    const std::string data = skewed(4096 + 64, 21);
    for (size_t start : {0, 1, 3, 31}) {
        for (size_t len : {0, 1, 31, 32, 33, 255, 256, 257, 4095, 4096}) {
            uint64_t got[256] = {};
            file_bcount_block(got, reinterpret_cast<const uint8_t*>(data.data()) + start, len);
            EXPECT_EQ(counts_text(got), plain_text(data.substr(start, len))) << start << " " << len;
        }
    }
}

class FileBcountDeath : public ThreadsafeDeathTest {};

TEST_F(FileBcountDeath, ACallersReadNeedsAnErrorFunction) {
    MemSource src;
    src.data = "abc";
    // The very first read fails, which makes the context look for the error function. Opening
    // succeeds without one, so the assertion fires in the counting call and not before.
    src.fail_at = 0;
    pl_err_t err = {};
    Ctx ctx = open_ctx(&src, 0, false, &err, mem_pread, nullptr);
    ASSERT_TRUE(ctx);
    EXPECT_FATAL(file_bcount_cal_thread_pool(ctx.get(), 0, 3), "ctx->vperror!=NULL");
}

}  // namespace
