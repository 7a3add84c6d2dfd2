#include "libpal/vfile/pwritex.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "libpal/basic/verr.h"
#include "libpal/os/file_test_util.h"
#include "libpal/os/os_file.h"
#include "libpal/os/posix/os_verr.h"
#include "support/death_test.h"
#include "support/text_oracle.h"

namespace {

using file_test::TempDir;

constexpr uint32_t kMiB = 1u << 20;

// A write target in memory that records every write and can fail or write
// less than asked.
struct Sink {
    std::string data;
    std::vector<std::pair<int64_t, std::string>> writes;
    int fail_at = -1;               // index of the write that fails
    size_t max_per_write = SIZE_MAX;
    std::set<const void*> bufs;     // the buffers written from
};

int64_t sink_pwrite(void* h, const void* buf, size_t len, uint64_t uoff) {
    const auto off = static_cast<int64_t>(uoff);
    auto* s = static_cast<Sink*>(h);
    const int index = static_cast<int>(s->writes.size());
    s->writes.emplace_back(off, std::string(static_cast<const char*>(buf), len));
    s->bufs.insert(buf);
    if (index == s->fail_at) return -1;
    const size_t n = std::min(len, s->max_per_write);
    if (s->data.size() < static_cast<size_t>(off) + n) s->data.resize(static_cast<size_t>(off) + n, '\0');
    s->data.replace(static_cast<size_t>(off), n, static_cast<const char*>(buf), n);
    return static_cast<int64_t>(n);
}

int sink_vperror(void*, pl_err_t* errp) {
    PL_ERR_SET(errp, VERR_ACCESS_DENIED, "sink refused");
    return 0;
}

struct Ctx {
    pwritex_t px = {};
    pl_err_t err = {};
    explicit Ctx(Sink* s = nullptr) {
        px.errp = &err;
        if (s) {
            px.pwrite = sink_pwrite;
            px.vperror = sink_vperror;
        }
    }
    ~Ctx() { pwritex_free(&px); }
};

// Each fixed pattern over files, at aligned and unaligned offsets, with
// lengths around the block size, against files that Python builds; cmp
// compares the two.
TEST(Pwritex, FixedPatternsMatchPythonFixtures) {
    TempDir dir;
    const uint32_t bs = 4096;
    const std::string base = file_test::pattern(3 * bs + 500, 4);
    const std::string base_path = dir.file("base");
    ASSERT_TRUE(file_test::write_file(base_path, base));

    struct Case {
        int value;
        int64_t off;
        uint32_t len;
    };
    std::vector<Case> cases;
    for (int value : {0x00, 0x55, 0xFF})
        for (int64_t off : {int64_t{0}, int64_t{12345}, int64_t{4096}})
            for (uint32_t len : {0u, 1u, bs - 1, bs, bs + 1, 3 * bs + 1}) cases.push_back({value, off, len});

    // Python writes every expected file: the base with the range set to the
    // byte value (growing the file where the range runs past its end).
    std::string in;
    for (size_t i = 0; i < cases.size(); i++)
        in += dir.file("want" + std::to_string(i)) + " " + std::to_string(cases[i].value) + " " +
              std::to_string(cases[i].off) + " " + std::to_string(cases[i].len) + "\n";
    const std::string script =
        "import sys\n"
        "base = open('" + base_path + "', 'rb').read()\n"
        "for line in sys.stdin:\n"
        "    p, v, off, n = line.split(); v, off, n = int(v), int(off), int(n)\n"
        "    d = bytearray(base)\n"
        "    if len(d) < off + n: d.extend(b'\\0' * (off + n - len(d)))\n"
        "    d[off:off + n] = bytes([v]) * n\n"
        "    open(p, 'wb').write(d)\n";
    std::string out;
    ASSERT_TRUE(text_oracle::run_python(script, in, &out));

    for (size_t i = 0; i < cases.size(); i++) {
        const Case& c = cases[i];
        const std::string ours = dir.file("ours" + std::to_string(i));
        ASSERT_TRUE(file_test::write_file(ours, base));
        os_file_t* f = os_file_open(ours.c_str(), RW);
        ASSERT_NE(f, nullptr);
        Ctx ctx;
        ASSERT_EQ(pwritex_init(&ctx.px, f, c.value, bs), 0);
        EXPECT_EQ(pwritex_exec(&ctx.px, c.len, c.off), static_cast<int64_t>(c.len));
        os_file_close(f);
    }
    // One shell runs every cmp and names the cases that differ.
    const std::string cmd = "cd '" + dir.path() + "' && for i in $(seq 0 " + std::to_string(cases.size() - 1) +
                            "); do cmp -s ours$i want$i || echo $i; done";
    ASSERT_EQ(file_test::run(cmd, &out), 0);
    for (const std::string& line : text_oracle::split_lines(out)) {
        const Case& c = cases[std::stoul(line)];
        ADD_FAILURE() << "differs: value=" << c.value << " off=" << c.off << " len=" << c.len;
    }
}

TEST(Pwritex, RangesAreWrittenInBlocks) {
    struct Case {
        uint32_t len;
        std::vector<size_t> pieces;
    };
    const Case cases[] = {
        {5 * kMiB, {kMiB, kMiB, kMiB, kMiB, kMiB}},
        {kMiB + kMiB / 2, {kMiB, kMiB / 2}},
        {0, {0}},  // one write of 0 bytes
        {1, {1}},
    };
    for (const Case& c : cases) {
        Sink sink;
        Ctx ctx(&sink);
        ASSERT_EQ(pwritex_init(&ctx.px, &sink, 0x5A, kMiB), 0);
        EXPECT_EQ(pwritex_exec(&ctx.px, c.len, 7), static_cast<int64_t>(c.len));
        std::vector<size_t> pieces;
        int64_t next = 7;
        for (const auto& [off, bytes] : sink.writes) {
            pieces.push_back(bytes.size());
            EXPECT_EQ(off, next);
            EXPECT_EQ(bytes.find_first_not_of('\x5A'), std::string::npos);
            next += static_cast<int64_t>(bytes.size());
        }
        EXPECT_EQ(pieces, c.pieces) << c.len;
    }
}

// Whatever block size is asked for (up to 128 MiB), the context keeps one
// block of at most 1 MiB and writes the range as pieces of it, one after
// the other: the same bytes as one large block would, random bytes fresh
// in every piece. The same for the one-call writes, whose result is the
// whole size.
TEST(Pwritex, LargeBlocksAreWrittenAsPiecesOfOne) {
    struct Case {
        int value;
        uint32_t block, len;
    } const cases[] = {
        {0xA5, PWRITEX_MAX_SIZE, 5 * kMiB + 3},
        {0x00, 3 * kMiB + 17, 7 * kMiB},
        {PWRITEX_RANDOM, PWRITEX_MAX_SIZE, 3 * kMiB},
    };
    for (const Case& c : cases) {
        for (bool one_call : {false, true}) {
            SCOPED_TRACE(std::to_string(c.value) + " " + std::to_string(c.block) + (one_call ? " pwrite" : " exec"));
            Sink sink;
            Ctx ctx(&sink);
            if (one_call) {
                EXPECT_EQ(pwritex_pwrite(&ctx.px, &sink, c.value, c.len, 11), static_cast<int>(c.len));
            } else {
                ASSERT_EQ(pwritex_init(&ctx.px, &sink, c.value, c.block), 0);
                EXPECT_EQ(pwritex_exec(&ctx.px, c.len, 11), static_cast<int64_t>(c.len));
            }
            EXPECT_LE(ctx.px.size, kMiB);
            EXPECT_EQ(sink.bufs.size(), 1u);
            ASSERT_EQ(sink.data.size(), 11 + static_cast<size_t>(c.len));
            std::set<std::string> pieces;
            int64_t next = 11;
            for (const auto& [off, bytes] : sink.writes) {
                EXPECT_EQ(off, next);
                EXPECT_LE(bytes.size(), kMiB);
                next += static_cast<int64_t>(bytes.size());
                if (c.value != PWRITEX_RANDOM) {
                    EXPECT_EQ(bytes.find_first_not_of(static_cast<char>(c.value)), std::string::npos);
                } else {
                    pieces.insert(bytes);
                }
            }
            if (c.value == PWRITEX_RANDOM) {
                EXPECT_EQ(pieces.size(), sink.writes.size());
            }
        }
    }
    // A short write ends a one-call write with the bytes written.
    Sink sink;
    sink.max_per_write = kMiB / 2;
    Ctx ctx(&sink);
    EXPECT_EQ(pwritex_pwrite(&ctx.px, &sink, 0x11, 4 * kMiB, 0), static_cast<int>(kMiB / 2));
    EXPECT_EQ(sink.writes.size(), 1u);
    // A failed piece after written ones: the failure.
    Sink failing;
    failing.fail_at = 2;
    Ctx ctx2(&failing);
    EXPECT_EQ(pwritex_pwrite(&ctx2.px, &failing, 0x22, 4 * kMiB, 0), -1);
    EXPECT_EQ(failing.data, std::string(2 * kMiB, '\x22'));
}

// Random patterns differ from piece to piece; bytes outside the range stay.
TEST(Pwritex, RandomPatternIsFreshForEveryPiece) {
    TempDir dir;
    const std::string base = file_test::pattern(20000, 6);
    const std::string p = dir.file("rnd");
    ASSERT_TRUE(file_test::write_file(p, base));
    os_file_t* f = os_file_open(p.c_str(), RW);
    ASSERT_NE(f, nullptr);
    Ctx ctx;
    ASSERT_EQ(pwritex_init(&ctx.px, f, PWRITEX_RANDOM, 4096), 0);
    const int64_t off = 777;
    const uint32_t len = 3 * 4096 + 100;
    EXPECT_EQ(pwritex_exec(&ctx.px, len, off), len);
    os_file_close(f);
    const std::string got = file_test::read_file(p);
    ASSERT_EQ(got.size(), base.size());
    EXPECT_EQ(got.substr(0, off), base.substr(0, off));
    EXPECT_EQ(got.substr(off + len), base.substr(off + len));
    std::set<std::string> pieces;
    for (uint32_t i = 0; i < 3; i++) pieces.insert(got.substr(off + i * 4096, 4096));
    EXPECT_EQ(pieces.size(), 3u);
    EXPECT_NE(got.substr(off, 4096), base.substr(off, 4096));
    EXPECT_NE(got.substr(off, 4096), std::string(4096, '\0'));
}

TEST(Pwritex, ShortWritesEndTheRange) {
    Sink sink;
    sink.max_per_write = 1000;
    Ctx ctx(&sink);
    ASSERT_EQ(pwritex_init(&ctx.px, &sink, 1, 4096), 0);
    EXPECT_EQ(pwritex_exec(&ctx.px, 3 * 4096, 0), 1000);
    EXPECT_EQ(sink.writes.size(), 1u);
}

TEST(Pwritex, FailuresAreDescribed) {
    // A caller's write: its error function describes the failure, and the
    // call gives -1 rather than the bytes written before it.
    Sink sink;
    sink.fail_at = 2;
    Ctx ctx(&sink);
    ASSERT_EQ(pwritex_init(&ctx.px, &sink, 9, 100), 0);
    EXPECT_EQ(pwritex_exec(&ctx.px, 1000, 0), -1);
    EXPECT_EQ(ctx.err.eno, VERR_ACCESS_DENIED);
    EXPECT_STREQ(ctx.err.emsg, "sink refused");
    EXPECT_EQ(sink.data, std::string(200, '\x09'));

    // The OS-file write: the portable code of the system error.
    TempDir dir;
    const std::string p = dir.file("ro");
    ASSERT_TRUE(file_test::write_file(p, "data"));
    os_file_t* f = os_file_open(p.c_str(), RO);
    ASSERT_NE(f, nullptr);
    Ctx os_ctx;
    ASSERT_EQ(pwritex_init(&os_ctx.px, f, 0, 16), 0);
    EXPECT_EQ(pwritex_exec(&os_ctx.px, 10, 0), -1);
    EXPECT_EQ(os_ctx.err.eno, os_verr_get(EBADF));
    EXPECT_NE(os_ctx.err.eno, 0);
    os_file_close(f);
}

TEST(Pwritex, BadRequestsAreRefused) {
    Sink sink;
    Ctx ctx(&sink);
    struct Init {
        int value;
        uint32_t size;
    };
    for (Init i : {Init{257, 16}, Init{-1, 16}, Init{0, 0}, Init{0, PWRITEX_MAX_SIZE + 1}}) {
        ctx.err = {};
        EXPECT_EQ(pwritex_init(&ctx.px, &sink, i.value, i.size), -1) << i.value << " " << i.size;
        EXPECT_EQ(ctx.err.eno, VERR_INVALID_PARAMETER);
        EXPECT_EQ(ctx.px.buf, nullptr);
        // Without a block nothing is written.
        ctx.err = {};
        EXPECT_EQ(pwritex_exec(&ctx.px, 10, 0), -1);
        EXPECT_EQ(ctx.err.eno, VERR_INVALID_PARAMETER);
    }
    ASSERT_EQ(pwritex_init(&ctx.px, &sink, PWRITEX_RANDOM, 16), 0);
    for (int64_t off : {int64_t{-1}, INT64_MIN, INT64_MAX}) {
        ctx.err = {};
        EXPECT_EQ(pwritex_exec(&ctx.px, 10, off), -1) << off;
        EXPECT_EQ(ctx.err.eno, VERR_INVALID_PARAMETER);
    }
    EXPECT_TRUE(sink.writes.empty());
    EXPECT_EQ(pwritex_free(nullptr), 0);
}

// One block per call: the block is reused, refilled when the value changes,
// replaced (zeroed) when a longer one is asked; random bytes are fresh on
// every call; other values write the block as it stands.
TEST(Pwritex, SingleBlockWrites) {
    struct Step {
        int value;
        uint32_t size;
        char expect;  // every byte written; 0 with value 256: random
    };
    const std::vector<std::vector<Step>> scripts = {
        {{0x55, 100, 0x55}, {0x55, 500, 0x55}},                      // the second replaces the block
        {{0x11, 1000, 0x11}, {0x55, 100, 0x55}, {0x55, 500, 0x55}},  // reuses a block filled in part
        {{0x55, 100, 0x55}, {300, 100, 0x55}, {-4, 50, 0x55}},       // values out of range: block as it is
        {{300, 64, 0x00}},                                            // a new block is zeros
        {{0x00, 64, 0x00}, {0xFF, 32, '\xFF'}, {0x00, 64, 0x00}},
    };
    for (const auto& script : scripts) {
        Sink sink;
        Ctx ctx(&sink);
        for (const Step& s : script) {
            EXPECT_EQ(pwritex_pwrite(&ctx.px, &sink, s.value, s.size, 0), static_cast<int>(s.size));
            const std::string& bytes = sink.writes.back().second;
            ASSERT_EQ(bytes.size(), s.size);
            EXPECT_EQ(bytes, std::string(s.size, s.expect)) << "value=" << s.value << " size=" << s.size;
        }
    }

    Sink sink;
    Ctx ctx(&sink);
    EXPECT_EQ(pwritex_pwrite(&ctx.px, &sink, PWRITEX_RANDOM, 256, 0), 256);
    EXPECT_EQ(pwritex_pwrite(&ctx.px, &sink, PWRITEX_RANDOM, 256, 256), 256);
    EXPECT_NE(sink.writes[0].second, sink.writes[1].second);
    EXPECT_EQ(pwritex_pwrite(&ctx.px, &sink, 0x77, 0, 512), 0);  // a write of 0 bytes

    // Sizes above the largest block are refused without a write.
    EXPECT_EQ(pwritex_pwrite(&ctx.px, &sink, 1, PWRITEX_MAX_SIZE + 1, 0), VERR_INVALID_PARAMETER);
    EXPECT_EQ(ctx.err.eno, VERR_INVALID_PARAMETER);
    EXPECT_EQ(sink.writes.size(), 3u);

    // The failed write's result goes back to the caller.
    sink.fail_at = 3;
    EXPECT_EQ(pwritex_pwrite(&ctx.px, &sink, 1, 8, 0), -1);
}

TEST(Pwritex, SingleBlockWritesToAFile) {
    TempDir dir;
    const std::string p = dir.file("blk");
    ASSERT_TRUE(file_test::write_file(p, std::string(100, 'x')));
    os_file_t* f = os_file_open(p.c_str(), RW);
    ASSERT_NE(f, nullptr);
    Ctx ctx;
    EXPECT_EQ(pwritex_pwrite(&ctx.px, f, 'a', 10, 5), 10);
    EXPECT_EQ(pwritex_pwrite(&ctx.px, f, 'b', 4, 98), 4);
    os_file_close(f);
    EXPECT_EQ(file_test::read_file(p), std::string(5, 'x') + std::string(10, 'a') + std::string(83, 'x') + "bbbb");
}

class PwritexDeath : public ThreadsafeDeathTest {};

TEST_F(PwritexDeath, ACallersWriteNeedsAnErrorFunction) {
    Sink sink;
    sink.fail_at = 0;
    Ctx ctx(&sink);
    ctx.px.vperror = nullptr;
    ASSERT_EQ(pwritex_init(&ctx.px, &sink, 0, 16), 0);
    EXPECT_FATAL(pwritex_exec(&ctx.px, 16, 0), "ctx->vperror!=NULL");
}

}  // namespace
