// The streamed signature's header check, the suggested block length,
// deltas whose copies leave the basis, and the bounds of streamed
// signatures.
#include "librsync2/librsync2.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <librsync.h>

#include "libpal/basic/pl_alloc.h"
#include "support/sanitizers.h"

namespace {

std::vector<uint8_t> header(uint32_t magic, uint32_t block_len, uint32_t strong_len) {
    std::vector<uint8_t> out;
    for (uint32_t v : {magic, block_len, strong_len})
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
    return out;
}

TEST(Rsync2SigHeader, RangesAndPartialHeaders) {
    struct Case {
        std::vector<uint8_t> bytes;
        size_t len;  // bytes offered
        int want;
    };
    const uint32_t blake2 = 0x72730147, md4 = 0x72730136;
    const Case cases[] = {
        {header(blake2, 2048, 8), 12, 0},
        {header(md4, 1, 0), 12, 0},
        {header(0x72730137, 16u << 20, 32), 12, 0},
        {header(0x72730146, 700, 16), 12, 0},
        {header(blake2, 2048, 8), 0, 1},
        {header(blake2, 2048, 8), 4, 1},
        {header(blake2, 2048, 8), 11, 1},
        {header(0x72730148, 2048, 8), 4, -2},  // unknown magic, told by its 4 bytes
        {header(blake2, 0, 8), 8, -2},
        {header(blake2, (16u << 20) + 1, 8), 8, -2},
        {header(blake2, 0xffffffffu, 8), 12, -2},
        {header(blake2, 2048, 33), 12, -2},
        {header(blake2, 2048, 0xffffffffu), 12, -2},
    };
    for (const Case& c : cases) {
        rsync2_sig_header_t h{};
        EXPECT_EQ(rsync2_sig_header_parse(c.bytes.data(), c.len, &h), c.want) << c.len;
        if (c.want == 0) {
            EXPECT_EQ(header(h.magic, h.block_len, h.strong_len), c.bytes);
        }
    }
    EXPECT_EQ(rsync2_sig_header_parse(nullptr, 12, nullptr), 1);
}

TEST(Rsync2BlockLen, SquareRootWithAFloor) {
    const std::pair<uint64_t, uint32_t> cases[] = {
        {0, 700}, {490000, 700}, {1000000, 999}, {1ull << 30, 32767}, {1ull << 40, 1048574},
    };
    for (const auto& [size, want] : cases) EXPECT_EQ(rsync2_block_len(size), want) << size;
}

// Files in memory for the jobs.
struct MemFile {
    std::vector<uint8_t> bytes;
};

int64_t mem_read(void*, void*, size_t) { return 0; }
int64_t mem_pread(void* f, void* buf, size_t len, uint64_t off) {
    const auto& b = static_cast<MemFile*>(f)->bytes;
    if (off >= b.size() || len == 0) return 0;
    const size_t n = std::min<uint64_t>(len, b.size() - off);
    memcpy(buf, b.data() + off, n);
    return static_cast<int64_t>(n);
}
int64_t mem_write(void* f, const void* buf, size_t len, uint64_t off) {
    auto& b = static_cast<MemFile*>(f)->bytes;
    if (off + len > b.size()) b.resize(off + len);
    if (len) memcpy(b.data() + off, buf, len);
    return static_cast<int64_t>(len);
}
int mem_close(void*) { return 0; }
int mem_chmod(void*, uint32_t) { return 0; }
int mem_vperror(void*, pl_err_t*) { return 0; }

// A configuration over MemFile with block length bs.
rsync2_conf_t mem_conf(uint32_t bs, const char* owner = nullptr) {
    rsync2_conf_t conf;
    conf.bs = bs;
    conf.read_func = mem_read;
    conf.pread_func = mem_pread;
    conf.write_func = mem_write;
    conf.close_func = mem_close;
    conf.vperror_func = mem_vperror;
    conf.chmod_func = mem_chmod;
    conf.owner = owner;
    return conf;
}

// A delta of one copy (position and length one byte each) is applied to a
// basis of 100 bytes; a copy that reaches past the basis's end is refused
// at once (it used to keep the patch thread asking for ever) and leaves
// neither a temporary file nor a target.
TEST(Rsync2Patch, CopiesPastTheBasisEndAreRefused) {
    struct Case {
        uint8_t pos, len;
        bool ok;
    };
    const Case cases[] = {{10, 10, true}, {0, 100, true}, {95, 10, false}, {100, 1, false}, {200, 10, false}};
    char dir_t[] = "/tmp/rsync2_test_XXXXXX";
    ASSERT_NE(mkdtemp(dir_t), nullptr);
    const std::string dir = dir_t, target = dir + "/target", tmp = dir + "/target_tmp";
    rsync2_conf_t conf = mem_conf(4096);
    rsync2_t* ctx = rsync_sig_init(&conf);
    ASSERT_NE(ctx, nullptr);
    MemFile basis;
    for (int i = 0; i < 100; ++i) basis.bytes.push_back(static_cast<uint8_t>(i * 7));
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.pos) + "+" + std::to_string(c.len));
        close(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
        MemFile out;
        const uint8_t delta[] = {'r', 's', 0x02, 0x36, 0x45, c.pos, c.len, 0x00};
        ASSERT_EQ(rsync2_patch_open(ctx, &basis, &out, target.c_str(), tmp.c_str(), -1), 0);
        EXPECT_EQ(rsync2_patch_write(ctx, delta, sizeof delta), static_cast<int64_t>(sizeof delta));
        EXPECT_EQ(rsync2_patch_write(ctx, nullptr, 0), 0);
        const int r = rsync2_patch_close(ctx, nullptr, 0, 0600);
        if (c.ok) {
            EXPECT_EQ(r, 0);
            EXPECT_EQ(out.bytes, std::vector<uint8_t>(basis.bytes.begin() + c.pos, basis.bytes.begin() + c.pos + c.len));
            EXPECT_EQ(access(target.c_str(), F_OK), 0);
        } else {
            EXPECT_LT(r, 0);
            EXPECT_NE(r, -40);  // refused, not a thread that stays busy
            EXPECT_NE(access(target.c_str(), F_OK), 0);
        }
        EXPECT_NE(access(tmp.c_str(), F_OK), 0);
        unlink(target.c_str());
    }
    rsync2_free(ctx);
    rmdir(dir.c_str());
}

// What librsync 2.3 holds for a signature: its table (realloc 1572864
// bytes for 100,000 entries with strong sums of 8 bytes) and its index
// (262144 slots of a key, a pointer and a bit; 4194304 slots for 2,936,012
// entries, 8388608 for one more, as librsync 2.3.2 allocates them).
TEST(Rsync2SigMem, TableAndIndexFromAbove) {
    struct Case {
        uint64_t entries;
        uint32_t strong_len;
        uint64_t want;
    };
    const Case cases[] = {
        {0, 8, 0},
        {1, 8, 16 * 12 + 2 * 13},
        {16, 1, 16 * 8 + 32 * 13},
        {17, 5, 32 * 12 + 32 * 13},
        {100000, 8, 131072 * 12 + 262144 * 13},
        {2936012, 1, 4194304 * 8 + 4194304 * 13},
        {2936013, 1, 4194304 * 8 + 8388608 * 13},
        {4194304, 1, 4194304 * 8 + 8388608 * 13},
        {4194305, 1, 8388608 * 8 + 8388608 * 13},
        {1000, 32, 1024 * 36 + 2048 * 13},
    };
    for (const Case& c : cases) EXPECT_EQ(rsync2_sig_mem(c.entries, c.strong_len), c.want) << c.entries;
}

// Signatures streamed into delta jobs: MD4 magic, blocks of 2048 bytes,
// strong sums of strong_len bytes, weak sums counting from first.
std::vector<uint8_t> sig_entries(uint32_t first, uint32_t n, uint32_t strong_len) {
    std::vector<uint8_t> out;
    out.reserve(static_cast<size_t>(n) * (4 + strong_len));
    for (uint32_t i = first; i < first + n; ++i) {
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(i >> shift));
        out.insert(out.end(), strong_len, static_cast<uint8_t>(i * 7));
    }
    return out;
}

// A context of mem files (the new file empty) whose signatures count for
// owner (none: each on its own), with its delta job open.
struct DeltaJob {
    MemFile file;
    rsync2_t* ctx = nullptr;
    uint32_t sent = 0;  // entries taken
    explicit DeltaJob(const char* owner) {
        rsync2_conf_t conf = mem_conf(65536, owner);
        ctx = rsync_sig_init(&conf);
        if (!ctx) return;
        EXPECT_EQ(rsync2_delta_open(ctx, &file), 0);
        const std::vector<uint8_t> h = header(0x72730136, 2048, 1);
        EXPECT_EQ(rsync2_delta_write(ctx, h.data(), h.size()), static_cast<int64_t>(h.size()));
    }
    ~DeltaJob() {
        if (!ctx) return;
        rsync2_delta_close(ctx);
        rsync2_free(ctx);
    }
    // Streams entries 100,000 at a time up to most (strong sums of one
    // byte): the first refusal's code (err filled), or 0.
    int64_t stream(uint32_t most, pl_err_t* err) {
        constexpr uint32_t kStep = 100000;
        while (sent < most) {
            const std::vector<uint8_t> bytes = sig_entries(sent, std::min(kStep, most - sent), 1);
            const int64_t r = rsync2_delta_write2(ctx, bytes.data(), bytes.size(), err);
            if (r < 0) return r;
            sent += std::min(kStep, most - sent);
        }
        return 0;
    }
    // What a read answers once the run has ended.
    int64_t read_end() {
        std::vector<char> buf(65536);
        for (int i = 0; i < 2000; ++i) {
            const int64_t r = rsync2_delta_read(ctx, buf.data(), buf.size());
            if (r != -52) return r;
        }
        return -52;
    }
};

constexpr uint64_t kMiB = 1 << 20;

// One owner's signatures together hold at most 128 MiB (2,936,013 entries
// of 5 bytes would take the index to 8 million slots): the write past it
// is refused with -8 and ends the run; another job of the owner gets what
// is left until the first one's close. A context without an owner is
// bounded on its own.
TEST(Rsync2SigBound, OneOwnersSignaturesAreCountedTogether) {
    const char* owner = "rsync2_test_owner";
    {
        DeltaJob a(owner), b(owner);
        ASSERT_TRUE(a.ctx && b.ctx);
        pl_err_t err{};
        EXPECT_EQ(a.stream(2900000, &err), 0);
        // With librsync's blocks of the new files (two of 2048 bytes each).
        EXPECT_EQ(rsync2_sig_held(owner), rsync2_sig_mem(2900000, 1) + 2 * 4096);
        EXPECT_EQ(a.stream(3000000, &err), -8);
        EXPECT_EQ(a.sent, 2900000u);
        EXPECT_NE(std::string(err.emsg).find("the signatures of user [rsync2_test_owner] hold at most 128 MiB"),
                  std::string::npos) << err.emsg;
        EXPECT_EQ(rsync2_delta_write(a.ctx, "x", 1), -8);  // refused from then on
        EXPECT_EQ(a.read_end(), -8);
        // The second job of the owner: what the first leaves of 128 MiB
        // (84 MiB held: 1,468,006 entries in 42 MiB, one more in 68).
        EXPECT_EQ(b.stream(2000000, &err), -8);
        EXPECT_EQ(b.sent, 1400000u);
        EXPECT_LE(rsync2_sig_held(owner), 128 * kMiB);
        EXPECT_EQ(rsync2_delta_close(a.ctx), 0);
        EXPECT_EQ(rsync2_sig_held(owner), rsync2_sig_mem(1400000, 1) + 4096);
    }
    EXPECT_EQ(rsync2_sig_held(owner), 0u);
    DeltaJob alone(nullptr);
    ASSERT_TRUE(alone.ctx);
    pl_err_t err{};
    EXPECT_EQ(alone.stream(3000000, &err), -8);
    EXPECT_EQ(alone.sent, 2900000u);
    EXPECT_NE(std::string(err.emsg).find("at most 128 MiB"), std::string::npos) << err.emsg;
}

// What librsync gathers of a file's blocks for a signature or a delta (two
// blocks) counts with the owner's signatures: a job whose blocks would take
// the owner past 128 MiB is refused with -8 at its open (a signature) or at
// its signature's header (a delta), naming the bound; a close gives them
// back.
TEST(Rsync2SigBound, LibrsyncsBlocksCountWithTheSignatures) {
    const char* owner = "rsync2_test_blocks";
    constexpr int kBlock = 16 << 20;  // the largest: 32 MiB held
    std::vector<rsync2_t*> ctxs;
    std::vector<MemFile> files(6);
    for (int i = 0; i < 5; i++) {
        rsync2_conf_t conf = mem_conf(65536, owner);
        ctxs.push_back(rsync_sig_init(&conf));
        ASSERT_NE(ctxs.back(), nullptr);
    }
    pl_err_t err{};
    for (int i = 0; i < 3; i++) EXPECT_EQ(rsync2_sig_open2(ctxs[i], &files[i], kBlock, &err), 0) << i;
    EXPECT_EQ(rsync2_sig_held(owner), 96 * kMiB);
    // A delta's blocks take the owner to 128 MiB exactly; the next job's
    // past it.
    ASSERT_EQ(rsync2_delta_open(ctxs[3], &files[3]), 0);
    const std::vector<uint8_t> h = header(0x72730136, kBlock, 8);
    EXPECT_EQ(rsync2_delta_write2(ctxs[3], h.data(), h.size(), &err), static_cast<int64_t>(h.size()));
    EXPECT_EQ(rsync2_sig_held(owner), 128 * kMiB);
    EXPECT_EQ(rsync2_sig_open2(ctxs[4], &files[4], kBlock, &err), -8);
    EXPECT_STREQ(err.emsg, "blocks of 16777216 bytes would hold 32 MiB in librsync; the rsync jobs of user "
                           "[rsync2_test_blocks] hold at most 128 MiB together (128 MiB held)");
    EXPECT_EQ(rsync2_sig_held(owner), 128 * kMiB);
    // A delta refused at its header.
    EXPECT_EQ(rsync2_sig_close(ctxs[0]), 0);
    EXPECT_EQ(rsync2_sig_open2(ctxs[0], &files[5], kBlock / 2, &err), 0);  // 16 MiB: 112 held
    ASSERT_EQ(rsync2_delta_open(ctxs[4], &files[4]), 0);
    err = {};
    EXPECT_EQ(rsync2_delta_write2(ctxs[4], h.data(), h.size(), &err), -8);
    EXPECT_NE(std::string(err.emsg).find("(112 MiB held)"), std::string::npos) << err.emsg;
    EXPECT_EQ(rsync2_delta_close(ctxs[4]), 0);
    EXPECT_EQ(rsync2_delta_close(ctxs[3]), 0);
    EXPECT_EQ(rsync2_sig_held(owner), 80 * kMiB);
    for (rsync2_t* c : ctxs) rsync2_free(c);
    EXPECT_EQ(rsync2_sig_held(owner), 0u);
}

// librsync ends the process when its table of a signature cannot grow: the
// growth is tried first, and a run whose table cannot grow (here: no block
// above 6 MiB, the table's growth to 8 MiB at 524,289 entries) ends with
// -8, the process and the context serving on.
size_t g_refuse_above = SIZE_MAX;
void* limited_malloc(size_t size) { return size > g_refuse_above ? nullptr : std::malloc(size); }
void* plain_realloc(void* p, size_t size) { return std::realloc(p, size); }
void plain_free(void* p) { std::free(p); }
void* plain_malloc(size_t size) { return std::malloc(size); }

TEST(Rsync2SigBound, AGrowthThatCannotBeHadEndsTheRun) {
    DeltaJob job(nullptr);
    ASSERT_TRUE(job.ctx);
    g_refuse_above = 6 * kMiB;
    pl_malloc_init(limited_malloc, plain_realloc, plain_free);
    pl_err_t err{};
    const int64_t r = job.stream(1000000, &err);
    EXPECT_TRUE(r == 0 || r == -8) << r;
    const int64_t end = rsync2_delta_write(job.ctx, nullptr, 0);
    EXPECT_TRUE(end == 0 || end == -8) << end;
    EXPECT_EQ(job.read_end(), -8);
    pl_malloc_init(plain_malloc, plain_realloc, plain_free);
    // The context serves on: a small signature gives its delta.
    EXPECT_EQ(rsync2_delta_close(job.ctx), 0);
    ASSERT_EQ(rsync2_delta_open(job.ctx, &job.file), 0);
    const std::vector<uint8_t> h = header(0x72730136, 2048, 1), e = sig_entries(0, 10, 1);
    EXPECT_EQ(rsync2_delta_write(job.ctx, h.data(), h.size()), 12);
    EXPECT_EQ(rsync2_delta_write(job.ctx, e.data(), e.size()), static_cast<int64_t>(e.size()));
    EXPECT_EQ(rsync2_delta_write(job.ctx, nullptr, 0), 0);
    std::vector<char> buf(65536);
    int64_t n = -52;
    for (int i = 0; i < 2000 && n == -52; ++i) n = rsync2_delta_read(job.ctx, buf.data(), buf.size());
    EXPECT_GT(n, 0);  // the delta of the empty file: its magic and end
}

// librsync gathers a block of the file in a buffer of its own (twice the
// block), whose allocation it does not survive failing: a signature whose
// block cannot be had is refused with -8 before it starts, and the context
// serves on.
TEST(Rsync2SigBound, ABlockThatCannotBeHadIsRefused) {
    rsync2_conf_t conf = mem_conf(65536);
    rsync2_t* ctx = rsync_sig_init(&conf);
    ASSERT_NE(ctx, nullptr);
    MemFile file;  // empty: its signature is the header alone
    g_refuse_above = 6 * kMiB;
    pl_malloc_init(limited_malloc, plain_realloc, plain_free);
    EXPECT_EQ(rsync2_sig_open(ctx, &file, 16 << 20), -8);
    pl_malloc_init(plain_malloc, plain_realloc, plain_free);
    ASSERT_EQ(rsync2_sig_open(ctx, &file, 2048), 0);
    std::vector<char> buf(65536);
    std::string sig;
    // The job's thread writes the signature: polled until it ends.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        const int64_t n = rsync2_sig_read(ctx, buf.data(), buf.size());
        if (n == -52) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        ASSERT_GE(n, 0);
        if (n == 0) break;
        sig.append(buf.data(), static_cast<size_t>(n));
    }
    EXPECT_EQ(sig.size(), 12u);
    EXPECT_EQ(rsync2_sig_close(ctx), 0);
    rsync2_free(ctx);
}

// librsync itself: what it holds for a signature loaded and indexed stays
// within the estimate, and close to it, on both sides of its steps (91,750
// entries fill an index of 131072 slots to 0.7, one more takes 262144;
// 131,072 entries fill a table, one more doubles it).
TEST(Rsync2SigMem, AboveWhatLibrsyncHolds) {
    struct Case {
        uint32_t magic, strong_len;
    };
    const Case kinds[] = {{0x72730136, 1}, {0x72730137, 32}};
    for (const Case& k : kinds) {
        for (const uint32_t entries : {1000u, 91750u, 91751u, 131072u, 131073u}) {
            SCOPED_TRACE(std::to_string(entries) + " entries of " + std::to_string(k.strong_len));
            std::vector<uint8_t> all = header(k.magic, 2048, k.strong_len);
            const std::vector<uint8_t> e = sig_entries(0, entries, k.strong_len);
            all.insert(all.end(), e.begin(), e.end());
            const size_t before = allocated_now();
            rs_signature_t* sums = nullptr;
            rs_job_t* load = rs_loadsig_begin(&sums);
            ASSERT_NE(load, nullptr);
            rs_buffers_t b{};
            b.next_in = reinterpret_cast<char*>(all.data());
            b.avail_in = all.size();
            b.eof_in = 1;
            rs_result r;
            do {
                r = rs_job_iter(load, &b);
            } while (r == RS_RUNNING || (r == RS_BLOCKED && b.avail_in));
            rs_job_free(load);
            ASSERT_EQ(r, RS_DONE);
            ASSERT_EQ(rs_build_hash_table(sums), RS_DONE);
            const size_t held = allocated_now() - before;
            rs_free_sumset(sums);
            const uint64_t estimate = rsync2_sig_mem(entries, k.strong_len);
            constexpr uint64_t kSlack = 16384;  // the set's record, pages of mapped blocks
            EXPECT_LE(held, estimate + kSlack);
            EXPECT_LE(estimate, held + held / 10);
        }
    }
}

// A file read from its start by the signature job.
struct SeqFile {
    std::vector<uint8_t> bytes;
    size_t pos = 0;
};

int64_t seq_read(void* f, void* buf, size_t len) {
    auto* s = static_cast<SeqFile*>(f);
    const size_t n = std::min(len, s->bytes.size() - s->pos);
    memcpy(buf, s->bytes.data() + s->pos, n);
    s->pos += n;
    return static_cast<int64_t>(n);
}

// A context made with the largest buffer size a client may name (8 MiB)
// holds no buffer until a job opens, an open job buffers and queue
// records of at most RSYNC2_BUF_MAX, and its close gives them back; the
// signature is rdiff's all the same, read in records that fit the
// client's buffer.
TEST(Rsync2Buffers, HeldOnlyWhileAJobIsOpen) {
    constexpr size_t kMiB = 1u << 20;
    char dir_t[] = "/tmp/rsync2_buf_XXXXXX";
    ASSERT_NE(mkdtemp(dir_t), nullptr);
    const std::string dir = dir_t;
    SeqFile file;
    file.bytes.resize(3 * kMiB + 777);
    uint32_t x = 99;
    for (auto& b : file.bytes) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 16);
    {
        const int fd = open((dir + "/old").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, file.bytes.data(), file.bytes.size()), static_cast<ssize_t>(file.bytes.size()));
        close(fd);
    }
    ASSERT_EQ(std::system(("rdiff -b 2048 -S 8 signature " + dir + "/old " + dir + "/sig").c_str()), 0);
    std::string want;
    {
        const int fd = open((dir + "/sig").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        char b[65536];
        for (ssize_t n; (n = read(fd, b, sizeof b)) > 0;) want.append(b, static_cast<size_t>(n));
        close(fd);
    }
    std::string sig;
    sig.reserve(want.size() + 8 * kMiB);
    std::vector<char> buf(8 * kMiB);
    const size_t before = allocated_now();
    rsync2_conf_t conf = mem_conf(8 * kMiB);
    conf.read_func = seq_read;
    conf.strong_len = 8;
    rsync2_t* ctx = rsync_sig_init(&conf);
    ASSERT_NE(ctx, nullptr);
    EXPECT_LT(allocated_now() - before, kMiB) << "held by an idle context";
    ASSERT_EQ(rsync2_sig_open(ctx, &file, 2048), 0);
    size_t most = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        most = std::max(most, allocated_now() - before);
        const int64_t n = rsync2_sig_read(ctx, buf.data(), buf.size());
        if (n == -52) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        ASSERT_GE(n, 0);
        if (n == 0) break;
        sig.append(buf.data(), static_cast<size_t>(n));
    }
    // Two buffers and a queue of four records of 256 KiB, and librsync's job.
    EXPECT_LT(most, 2 * kMiB) << "held by an open signature job";
    EXPECT_EQ(sig, want);
    EXPECT_EQ(rsync2_sig_close(ctx), 0);
    EXPECT_LT(allocated_now() - before, kMiB) << "held after the close";
    rsync2_free(ctx);
    std::system(("rm -rf " + dir).c_str());
}

}  // namespace

