/*
 * Checks a buffered positional reader by the bytes it returns and by the reads it asks of its
 * source. A Source writes random bytes to a temporary file and serves them through pread, logging
 * the offset and length of each call, so a test can tell a buffer hit (no call) from a refill or a
 * bypass. The reader keeps using the Source pointer from its configuration, so the Source is
 * declared before the Reader and outlives it. The later tests make the source or the allocator
 * fail, then read through the pread_cache functions.
 */
#include "libpal/utils/readahead.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "libpal/basic/pl_alloc.h"
#include "libpal/os/os_file.h"
#include "support/alloc_hooks.h"
#include "support/text_oracle.h"

namespace {

using text_oracle::TempDir;

// A file of random bytes and a descriptor on it; the reader's source reads it
// with pread and records every call.
struct Source {
    TempDir dir;
    std::string path;
    std::string data;
    int fd = -1;
    std::vector<std::pair<uint64_t, size_t>> calls;  // (offset, length) of every read
    // While set, read() returns -5 without touching the file; the call is still logged.
    bool fail = false;

    // The fixed seed gives the same bytes on each run, so a failing offset can be reproduced.
    explicit Source(size_t size, uint32_t seed = 1) {
        std::mt19937 rng(seed);
        data.resize(size);
        for (char& c : data) c = static_cast<char>(rng());
        path = (dir.path() / "src").string();
        text_oracle::write_file(path, data);
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    }
    ~Source() {
        if (fd >= 0) close(fd);
    }
    // Static, so that it fits the configuration's function pointer; the Source comes back through
    // the handle. Near the end of the file pread returns fewer bytes than asked, which the reader
    // has to cope with.
    static int64_t read(void* h, void* buf, size_t len, uint64_t off) {
        auto* s = static_cast<Source*>(h);
        s->calls.emplace_back(off, len);
        if (s->fail) return -5;
        return pread(s->fd, buf, len, static_cast<off_t>(off));
    }
};

struct ReaderDeleter {
    void operator()(readahead_t* r) const { readahead_free(r); }
};
using Reader = std::unique_ptr<readahead_t, ReaderDeleter>;

// A size of 0 selects READAHEAD_DEFAULT_SIZE and a limit of 0 means no limit. The result is null
// if the reader could not be made, so callers assert on it first.
Reader make_reader(Source* s, size_t size, uint64_t limit) {
    readahead_conf_t conf = {};
    conf.size = size;
    conf.limit = limit;
    conf.handle = s;
    conf.read = Source::read;
    return Reader(readahead_new(&conf));
}

// What plain pread gives for the request, cut at the limit.
std::string expected(const Source& s, uint64_t limit, uint64_t off, size_t len) {
    uint64_t end = std::min<uint64_t>(off + len, s.data.size());
    if (limit) end = std::min(end, limit);
    // Must come before the subtraction below: with an offset past the end, end - off would wrap
    // around to a huge unsigned length.
    if (off >= end) return "";
    return s.data.substr(static_cast<size_t>(off), static_cast<size_t>(end - off));
}

}  // namespace

// Differential check against plain pread: random request sequences, mostly
// sequential with jumps, requests of every size class (empty, within the
// buffer, as large as the buffer, across the end of the file and the limit).
TEST(ReadaheadTest, MatchesPlainPreadOnRandomRequests) {
    struct Case {
        size_t buffer;
        uint64_t limit;
    } cases[] = {{64, 0}, {4096, 0}, {4096, 50000}, {1000, 12345}, {0, 0}, {0, 70001}};
    Source src(100000, 7);
    ASSERT_GE(src.fd, 0);
    std::mt19937_64 rng(42);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "buffer " << c.buffer << " limit " << c.limit);
        Reader r = make_reader(&src, c.buffer, c.limit);
        ASSERT_TRUE(r);
        const size_t bsize = c.buffer ? c.buffer : READAHEAD_DEFAULT_SIZE;
        uint64_t off = 0;
        std::vector<char> out;
        for (int i = 0; i < 3000; i++) {
            size_t len;
            // Half of the draws (3, 4 and 5) reach the default branch, so ordinary small requests
            // dominate. With the 64 byte buffer that branch gives lengths of 1 to 64, and 64
            // already fills the whole buffer.
            switch (rng() % 6) {
            case 0: len = 0; break;
            case 1: len = bsize + rng() % 100; break;  // bypasses the buffer
            case 2: len = bsize - 1; break;
            default: len = 1 + rng() % std::min<size_t>(bsize, 3000); break;
            }
            if (rng() % 5 == 0) off = rng() % 110000;  // a jump, sometimes past the end
            // One byte more than requested: the extra 0x5a at out[len] is a guard that shows a
            // write beyond the request.
            out.assign(len + 1, '\x5a');
            const int64_t got = readahead_pread(r.get(), out.data(), len, off);
            const std::string want = expected(src, c.limit, off, len);
            ASSERT_EQ(got, static_cast<int64_t>(want.size())) << "request " << i << " at " << off << " len " << len;
            ASSERT_EQ(std::string(out.data(), want.size()), want) << "request " << i;
            ASSERT_EQ(out[len], '\x5a');  // nothing written past the request
            // Advancing by the returned count makes the next request continue where this one
            // stopped. At the end of the data the count is 0, so the offset stays put until a jump
            // moves it.
            off += static_cast<uint64_t>(got);
        }
        // Reading never goes past the limit.
        for (const auto& call : src.calls)
            if (c.limit) {
                // The length asked for is checked, not the bytes received: with limit 50000, a
                // refill at 49000 may ask for at most 1000 bytes.
                EXPECT_LE(call.first + call.second, c.limit);
            }
        // The next case has its own limit, so calls logged under this one must not be checked
        // against it.
        src.calls.clear();
    }
}

TEST(ReadaheadTest, SequentialRequestsCostOneRead) {
    Source src(1 << 20);
    Reader r = make_reader(&src, 0, 0);
    ASSERT_TRUE(r);
    std::vector<char> buf(4096);
    for (uint64_t off = 0; off < src.data.size(); off += buf.size()) {
        ASSERT_EQ(readahead_pread(r.get(), buf.data(), buf.size(), off), 4096);
        ASSERT_EQ(memcmp(buf.data(), src.data.data() + off, buf.size()), 0);
    }
    // The file holds 1048576 bytes, so 256 requests of 4096 were answered by a single refill. The
    // count is taken before the request at the end of the file below, which may read again.
    ASSERT_EQ(src.calls.size(), 1u);
    EXPECT_EQ(src.calls[0], std::make_pair(uint64_t{0}, READAHEAD_DEFAULT_SIZE));
    EXPECT_EQ(readahead_pread(r.get(), buf.data(), buf.size(), src.data.size()), 0);  // end of the file
}

TEST(ReadaheadTest, EdgeRequests) {
    Source src(30000);
    // The reads are compared exactly: an empty list means the step was answered from the buffer or
    // stopped by the limit.
    struct Step {
        uint64_t off;
        size_t len;
        int64_t result;
        std::vector<std::pair<uint64_t, size_t>> reads;  // reads this step makes
    };
    struct Case {
        const char* name;
        size_t buffer;
        uint64_t limit;
        std::vector<Step> steps;
    } cases[] = {
        {"limit cuts the refill", 0, 10000, {{8192, 4096, 1808, {{8192, 1808}}}}},
        {"at and past the limit nothing is read", 4096, 10000,
         {{10000, 100, 0, {}}, {12000, 100, 0, {}}, {10000, 8192, 0, {}}}},
        {"a large request bypasses the buffer and stops at the limit", 4096, 10000,
         {{0, 10, 10, {{0, 4096}}}, {4096, 8192, 5904, {{4096, 5904}}}, {10, 10, 10, {{10, 4096}}}}},
        {"a large request empties the buffer", 4096, 0,
         {{0, 10, 10, {{0, 4096}}}, {20000, 4096, 4096, {{20000, 4096}}}, {10, 10, 10, {{10, 4096}}}}},
        {"the same offset twice refills", 4096, 0, {{100, 10, 10, {{100, 4096}}}, {100, 10, 10, {{100, 4096}}}}},
        {"continuing across the buffer's end refills once", 4096, 0,
         {{0, 4000, 4000, {{0, 4096}}}, {4000, 200, 200, {{4096, 4096}}}, {4200, 100, 100, {}}}},
        {"the end of the file", 4096, 0, {{29000, 2000, 1000, {{29000, 4096}}}, {30000, 10, 0, {{30000, 4096}}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One reader serves all steps of a case, so what an earlier step left in the buffer
        // decides whether a later one reads. For instance 4000+200 crosses the buffer's end at
        // 4096 and refills there, after which 4200+100 needs no read.
        Reader r = make_reader(&src, c.buffer, c.limit);
        ASSERT_TRUE(r);
        std::vector<char> buf(16384);
        for (const Step& s : c.steps) {
            src.calls.clear();
            EXPECT_EQ(readahead_pread(r.get(), buf.data(), s.len, s.off), s.result) << s.off;
            EXPECT_EQ(src.calls, s.reads) << s.off;
            // The offset is clamped to the data size because substr throws beyond it; steps at or
            // past the end then compare two empty strings.
            EXPECT_EQ(std::string(buf.data(), static_cast<size_t>(std::max<int64_t>(s.result, 0))),
                      src.data.substr(static_cast<size_t>(std::min<uint64_t>(s.off, src.data.size())),
                                      static_cast<size_t>(std::max<int64_t>(s.result, 0))));
        }
    }
}

TEST(ReadaheadTest, ReadFailures) {
    Source src(10000);
    Reader r = make_reader(&src, 4096, 0);
    ASSERT_TRUE(r);
    char buf[8192];
    src.fail = true;
    // A request smaller than the buffer goes through a refill, and a failed refill is reported as
    // -1 whatever the source returned. The next request is as large as the buffer and so skips it.
    EXPECT_EQ(readahead_pread(r.get(), buf, 100, 0), -1);
    EXPECT_EQ(readahead_pread(r.get(), buf, 4096, 0), -5);  // a bypass hands the result on
    src.fail = false;
    // The earlier failures leave the reader usable. This refill loads 4096 bytes, so the next 100
    // bytes at offset 100 would be at hand without the reset that follows.
    EXPECT_EQ(readahead_pread(r.get(), buf, 100, 0), 100);
    EXPECT_EQ(readahead_reset(r.get()), 0);
    src.calls.clear();
    EXPECT_EQ(readahead_pread(r.get(), buf, 100, 100), 100);  // refilled after the reset
    EXPECT_EQ(src.calls.size(), 1u);
    EXPECT_EQ(readahead_pread(r.get(), nullptr, 10, 0), -1);
    EXPECT_EQ(readahead_pread(nullptr, buf, 10, 0), -1);
    EXPECT_EQ(readahead_free(nullptr), 0);
    EXPECT_EQ(readahead_new(nullptr), nullptr);
}


TEST(ReadaheadTest, NoReaderWithoutItsBuffer) {
    Source src(100);
    readahead_conf_t conf = {};
    conf.handle = &src;
    conf.read = Source::read;
    pread_cache_conf_t pconf = {0, 0, &src, Source::read};
    alloc_hooks::AllocHooks hooks(alloc_hooks::Reallocs::let_through);
    // Two allocations are made per reader, so k fails the first and then the second. In both cases
    // the constructor has to return null. The failure is armed again for the second constructor.
    for (int k = 1; k <= 2; k++) {
        hooks.fail_nth(k);  // the reader or its buffer fails
        EXPECT_EQ(readahead_new(&conf), nullptr) << k;
        hooks.fail_nth(k);
        EXPECT_EQ(pread_cache_new(&pconf), nullptr) << k;
    }
}

// The names of the file hashing job: the end offset acts as the limit, and
// without a read function the reader reads an os_file_t.
TEST(ReadaheadTest, PreadCacheOverAFileHandle) {
    Source src(50000);
    os_file_t* f = os_file_open(src.path.c_str(), RO);
    ASSERT_NE(f, nullptr);
    pread_cache_conf_t conf = {8192, 20000, f, nullptr};
    pread_cache_t* r = pread_cache_new(&conf);
    ASSERT_NE(r, nullptr);
    std::vector<char> buf(8192);
    uint64_t off = 0;
    std::string got;
    // With 3000 bytes per call, six full reads reach 18000, the seventh gives the remaining 2000
    // and the eighth returns 0. The file goes on to 50000, so it is the end offset that stops the
    // loop.
    for (;;) {
        const int64_t n = pread_cache_read(r, buf.data(), 3000, off);
        ASSERT_GE(n, 0);
        if (n == 0) break;
        got.append(buf.data(), static_cast<size_t>(n));
        off += static_cast<uint64_t>(n);
    }
    EXPECT_EQ(got, src.data.substr(0, 20000));
    // The reader goes first, while the file handle it was given is still open; the handle is
    // closed separately by the test.
    EXPECT_EQ(pread_cache_free(r), 0);
    os_file_close(f);
}
