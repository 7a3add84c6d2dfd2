/*
 * Checks the file chain from its smallest parts up to whole jobs: the stop check and entry
 * comparators, then packed read and write lists, then jobs that gather ranges and transfer them.
 * Transfers run against a file held in a string, whose callbacks count their calls and can be told
 * to fail or move less than asked, so error paths need no real file. The lists come from a Python
 * script, which gives their byte layout a source independent of the C code. In the job tests the
 * ranges are added first, a zero-length one last, and then the runs start.
 */
#include "libpal/vfile/file_chain.h"

#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "libpal/basic/pl_alloc.h"

namespace {

// The entry starts zeroed, so buf stays null unless with_buf is set. Entry and buffer are separate
// allocations that pass to the array they are pushed into. With with_buf, len must not be
// negative, since the cast to size_t would make it a huge size.
file_chain_entry_t* new_entry(int32_t off, int32_t len, bool with_buf = false) {
    auto* e = static_cast<file_chain_entry_t*>(os_malloc0(sizeof(file_chain_entry_t)));
    e->off = off;
    e->len = len;
    if (with_buf) e->buf = static_cast<uint8_t*>(os_malloc(static_cast<size_t>(len)));
    return e;
}

// What the progress callback saw and does.
struct Probe {
    int calls = 0;
    file_chain_t* job = nullptr;
    file_chain_fctx_t* fctx = nullptr;
    int answer = 0;
    int set_stop_to = 0;  // written into job->stop before answering, when non-zero
};
// Global because the progress callback receives just the job and its context, with no pointer for
// the test's own data.
Probe g_probe;

int probe_progress(file_chain_t* job, file_chain_fctx_t* fctx) {
    g_probe.calls++;
    g_probe.job = job;
    g_probe.fctx = fctx;
    if (g_probe.set_stop_to) job->stop = g_probe.set_stop_to;
    return g_probe.answer;
}

TEST(FileChain, CheckStopStoresTheAnswerOfProgress) {
    struct Case {
        bool with_progress;
        int stop_before;
        int answer;
        int set_stop_to;
        int expect;
    };
    const Case cases[] = {
        {false, 0, 0, 0, 0},
        {false, 7, 0, 0, 7},            // no callback: stop unchanged, also when non-zero
        {true, 0, 1, 0, 1},
        {true, 5, 0, 0, 0},             // a 0 answer clears an earlier stop
        {true, 0, -3, 0, -3},           // a negative answer is kept as it is
        {true, 0, INT_MIN, 0, INT_MIN},
        {true, 0, 0, 9, 0},             // the store follows the call
    };
    for (const Case& c : cases) {
        // Starts every case with a call count of 0. It has to come before the two assignments
        // below, which it would otherwise wipe out.
        g_probe = Probe{};
        g_probe.answer = c.answer;
        g_probe.set_stop_to = c.set_stop_to;
        file_chain_t job = {};
        file_chain_fctx_t fctx = {};
        job.fctx = &fctx;
        job.stop = c.stop_before;
        if (c.with_progress) job.progress = probe_progress;
        EXPECT_EQ(file_chain_check_stop(&job, &fctx), c.expect) << c.answer;
        EXPECT_EQ(job.stop, c.expect);
        EXPECT_EQ(g_probe.calls, c.with_progress ? 1 : 0);
        if (c.with_progress) {
            EXPECT_EQ(g_probe.job, &job);
            EXPECT_EQ(g_probe.fctx, &fctx);
        }
    }
}

TEST(FileChain, ComparatorsGiveMinusOneZeroOneWithoutSubtracting) {
    struct Case {
        int32_t a;
        int32_t b;
        int expect;
    };
    // The extreme pairs catch a comparator that subtracts: INT32_MIN - INT32_MAX overflows and
    // would typically wrap to 1, a positive answer where -1 is expected.
    const Case cases[] = {
        {INT32_MIN, INT32_MAX, -1}, {INT32_MAX, INT32_MIN, 1}, {-1, 0, -1},     {0, -1, 1},
        {0, 0, 0},                  {INT32_MIN, INT32_MIN, 0}, {100, 200, -1}, {200, 100, 1},
        {static_cast<int32_t>(0x80000000u), 0, -1},
    };
    for (const Case& c : cases) {
        // Offset and length get the same value, so one expected result serves both comparators.
        file_chain_entry_t ea = {c.a, c.a, 0, 0, nullptr};
        file_chain_entry_t eb = {c.b, c.b, 0, 0, nullptr};
        // The comparators take pointers to array slots, as a sort passes them, so each entry needs
        // a pointer variable whose address can be handed over.
        file_chain_entry_t* slot_a = &ea;
        file_chain_entry_t* slot_b = &eb;
        EXPECT_EQ(file_chain_entry_cmp_len(&slot_a, &slot_b), c.expect) << c.a << " " << c.b;
        EXPECT_EQ(file_chain_entry_cmp_off(&slot_a, &slot_b), c.expect) << c.a << " " << c.b;
    }
    // Each comparator reads only its own field.
    file_chain_entry_t ea = {1, 9, 0, 0, nullptr};
    file_chain_entry_t eb = {2, 3, 0, 0, nullptr};
    file_chain_entry_t* pa = &ea;
    file_chain_entry_t* pb = &eb;
    // By offset 1 < 2 gives -1, by length 9 > 3 gives 1; a comparator reading the other field
    // would flip its sign.
    EXPECT_EQ(file_chain_entry_cmp_off(&pa, &pb), -1);
    EXPECT_EQ(file_chain_entry_cmp_len(&pa, &pb), 1);
}

// Two arrays holding the same ranges in the same order, sorted with the same
// comparator, keep matching entries at matching indexes (equal keys included).
TEST(FileChain, SortingTwoArraysKeepsPairsTogether) {
    // The offsets all differ while the lengths repeat (10 three times, 150 and 512 twice). Sorting
    // by length therefore has ties, and the offsets show whether tied entries landed at the same
    // index in both arrays.
    const int32_t offs[] = {300, -4096, 0, 4096, 100, 7, -1, 2048};
    const int32_t lens[] = {10, 512, 150, 10, 150, 512, 1, 10};
    for (pl_cmp_fn cmp : {file_chain_entry_cmp_len, file_chain_entry_cmp_off}) {
        pl_ptr_array_t* a = pl_ptr_array_new(0);
        pl_ptr_array_t* b = pl_ptr_array_new(0);
        ASSERT_TRUE(a && b);
        for (size_t i = 0; i < std::size(offs); i++) {
            pl_ptr_array_push(a, new_entry(offs[i], lens[i]));
            pl_ptr_array_push(b, new_entry(offs[i], lens[i]));
        }
        pl_ptr_array_sort_by(a, cmp);
        pl_ptr_array_sort_by(b, cmp);
        for (uint32_t i = 0; i < a->count; i++) {
            const auto* ea = static_cast<file_chain_entry_t*>(a->data[i]);
            const auto* eb = static_cast<file_chain_entry_t*>(b->data[i]);
            EXPECT_EQ(ea->off, eb->off) << i;
            EXPECT_EQ(ea->len, eb->len) << i;
            if (i > 0) {
                const auto* prev = static_cast<file_chain_entry_t*>(a->data[i - 1]);
                // Less-or-equal, because neighbours with the same length are valid when sorting by
                // length.
                EXPECT_LE(cmp == file_chain_entry_cmp_len ? prev->len : prev->off,
                          cmp == file_chain_entry_cmp_len ? ea->len : ea->off);
            }
        }
        file_chain_entries_free(a);
        file_chain_entries_free(b);
    }
}

// Everything is released (the sanitizer's leak check sees what is not).
TEST(FileChain, EntriesFreeReleasesEntriesAndBuffers) {
    pl_ptr_array_t* empty = pl_ptr_array_new(0);
    ASSERT_NE(empty, nullptr);
    file_chain_entries_free(empty);

    pl_ptr_array_t* a = pl_ptr_array_new(2);  // grows past its first capacity
    ASSERT_NE(a, nullptr);
    pl_ptr_array_push(a, new_entry(0, 100, true));
    pl_ptr_array_push(a, new_entry(100, 50));  // buffer allocation failed: NULL buf
    pl_ptr_array_push(a, nullptr);             // a slot a caller left empty
    pl_ptr_array_push(a, new_entry(300, 4096, true));
    file_chain_entries_free(a);

    // A null array must be accepted; the check is that the call returns.
    file_chain_entries_free(nullptr);
}

}  // namespace

// ---- list transfers ----------------------------------------------------------------------

#include <map>
#include <string>

#include "libpal/memory/mem_diff.h"
#include "support/text_oracle.h"

namespace {

// A file in memory behind the list transfers; one call can be answered short.
struct MemFile {
    std::string data;
    // Reads and writes share this counter, and its value before the increment is the number of the
    // current call. So 0 in short_call or fail_call picks the first call, and -1 matches none.
    int calls = 0;
    int short_call = -1;  // this call moves 100 bytes less (at least 0)
    int fail_call = -1;   // this call fails
};

int64_t mem_pread(void* h, void* buf, size_t len, uint64_t off) {
    auto* f = static_cast<MemFile*>(h);
    const int call = f->calls++;
    // The call has been counted by now, so a failed call still uses up its number.
    if (call == f->fail_call) return -1;
    // Must come before the subtraction below, which would wrap around for an offset past the end.
    // The 0 returned stands for end of file.
    if (off >= f->data.size()) return 0;
    size_t n = std::min(len, f->data.size() - off);
    // A short read delivers exactly 100 bytes if more were available and nothing otherwise: a
    // request for 512 gets 100, one for 80 gets 0.
    if (call == f->short_call) n = n > 100 ? 100 : 0;
    memcpy(buf, f->data.data() + off, n);
    return static_cast<int64_t>(n);
}

int64_t mem_pwrite(void* h, const void* buf, size_t len, uint64_t off) {
    auto* f = static_cast<MemFile*>(h);
    const int call = f->calls++;
    if (call == f->fail_call) return -1;
    // A short write stores one byte at most, whatever the length.
    size_t n = call == f->short_call ? std::min<size_t>(len, 1) : len;
    // Writing past the end grows the file, and a gap before off is filled with zero bytes.
    if (f->data.size() < off + n) f->data.resize(off + n);
    memcpy(f->data.data() + off, buf, n);
    return static_cast<int64_t>(n);
}

int mem_error(void*, pl_err_t* errp) {
    // The code -5 differs from the -1 that the list functions set for their own refusals, so a
    // test can tell who reported the error.
    PL_ERR_SET(errp, -5, "memory file failed");
    return 0;
}

const file_chain_ops_t kMemOps = {mem_pread, mem_pwrite, mem_error};

std::string file_bytes(size_t n) {
    std::string s(n, '\0');
    // i * 13 alone repeats every 256 bytes; adding i / 256 shifts each 256-byte block, so byte 0
    // is 0 and byte 256 is 1. Data read from a wrong block of these files of at most 16384 bytes
    // is noticed.
    for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(i * 13 + i / 256);
    return s;
}

// The lists, built by Python's struct module from their description.
std::map<std::string, std::string> oracle_lists() {
    // A list is an 8-byte little-endian base, then per entry a signed 32-bit offset relative to
    // that base and an unsigned 32-bit length. Write lists put the entry's data right after its
    // header, without padding: w35 takes 8 + (8 + 3) + (8 + 5) = 32 bytes.
    const char* script = R"PY(
import struct
def rd(base, entries, tail=b""):
    return struct.pack("<Q", base) + b"".join(struct.pack("<iI", o, n) for o, n in entries) + tail
def wr(base, entries, cut=0):
    b = struct.pack("<Q", base) + b"".join(struct.pack("<iI", o, len(d)) + d for o, d in entries)
    return b[:len(b) - cut]
lists = {
    "base_only": rd(8192, []),
    "one_back": rd(8192, [(-4096, 512)]),
    "trailing": rd(0, [(0, 16)], b"\0\0\0\0"),
    "two": rd(0, [(0, 512), (1024, 512)]),
    "huge_len": rd(0, [(0, 0x80000000)]),
    "below_zero": rd(100, [(-101, 1)]),
    "short": b"\1\2\3",
    "w35": wr(1000, [(0, b"abc"), (-500, b"defgh")]),
    "w_cut": wr(0, [(0, b"abc"), (10, b"defgh")], cut=1),
    "w_huge": struct.pack("<QiI", 0, 0, 0xffffffff),
}
for k, v in lists.items():
    print(k, v.hex())
)PY";
    std::string out;
    // A non-fatal check, since ASSERT cannot be used in a function that returns a value. The
    // callers find a failed run by the number of lists.
    EXPECT_TRUE(text_oracle::run_python(script, "", &out));
    std::map<std::string, std::string> m;
    for (const std::string& line : text_oracle::split_lines(out)) {
        const size_t sp = line.find(' ');
        m[line.substr(0, sp)] = text_oracle::from_hex(line.substr(sp + 1));
    }
    return m;
}

TEST(FileChainList, ReadListsAgainstTheirExamples) {
    const auto lists = oracle_lists();
    ASSERT_EQ(lists.size(), 10u);
    struct Case {
        const char* list;
        size_t out_size;
        int short_call;
        int expect;
        const char* msg;
    };
    // Each entry is answered with a 4-byte length and then its data, so 512 bytes give 516, and a
    // first read cut to 100 bytes gives 104. An output of 515 is one byte too small for the first
    // entry of "two". For "below_zero" the position would be 100 - 101 = -1.
    const Case cases[] = {
        {"base_only", 64, -1, 0, ""},
        {"one_back", 1024, -1, 516, ""},
        {"trailing", 64, -1, -1, "invalid param lbs=4 <8"},
        {"two", 2048, 0, 104, ""},
        {"two", 515, -1, -1, "Data may be incorrect"},
        {"huge_len", 64, -1, -1, "Data may be incorrect"},
        {"below_zero", 64, -1, -1, "invalid offset"},
        {"short", 64, -1, -1, "invalid param lbs=3 <8"},
    };
    for (const Case& c : cases) {
        MemFile f{file_bytes(16384)};
        f.short_call = c.short_call;
        const std::string& list = lists.at(c.list);
        std::string out(c.out_size, '\x55');
        pl_err_t err = {};
        EXPECT_EQ(file_chain_cpread_buf(&f, &kMemOps, list.data(), list.size(), out.data(), out.size(), &err),
                  c.expect)
            << c.list;
        EXPECT_STREQ(err.emsg, c.msg) << c.list;
        EXPECT_EQ(err.eno, c.expect == -1 ? -1 : 0) << c.list;
        if (strcmp(c.list, "one_back") == 0) {
            // The length 512 is 0x200, stored low byte first. The explicit size 4 is needed
            // because the literal starts with a zero byte.
            EXPECT_EQ(out.substr(0, 4), std::string("\0\2\0\0", 4));
            // Base 8192 with offset -4096 gives position 4096.
            EXPECT_EQ(out.substr(4, 512), f.data.substr(4096, 512));
        }
        if (strcmp(c.list, "two") == 0 && c.expect > 0) {
            EXPECT_EQ(f.calls, 1);  // the second entry is not read
            EXPECT_EQ(out.substr(0, 4), std::string("\x64\0\0\0", 4));
        }
        if (strcmp(c.list, "trailing") == 0) {
            EXPECT_EQ(f.calls, 1);  // served before the cut
        }
        if (strcmp(c.list, "two") == 0 && c.expect < 0) {
            // The missing room is noticed before the file is read.
            EXPECT_EQ(f.calls, 0);
        }
    }
    // Without operations the list is only measured.
    const std::string& two = lists.at("two");
    std::string out(2048, '\0');
    // Two entries of 4 + 512 bytes make 1032, and the null error pointer is accepted too.
    EXPECT_EQ(file_chain_cpread_buf(nullptr, nullptr, two.data(), two.size(), out.data(), out.size(), nullptr), 1032);
    // A failed read leaves the error to the handle's operation.
    MemFile f{file_bytes(4096)};
    f.fail_call = 0;
    pl_err_t err = {};
    EXPECT_EQ(file_chain_cpread_buf(&f, &kMemOps, two.data(), two.size(), out.data(), out.size(), &err), -1);
    EXPECT_EQ(err.eno, -5);
}

TEST(FileChainList, WriteListsAgainstTheirExamples) {
    const auto lists = oracle_lists();
    const std::string& w35 = lists.at("w35");
    ASSERT_EQ(w35.size(), 32u);
    MemFile f{std::string(2000, '.')};
    uint8_t res[8];
    pl_err_t err = {};
    // Each entry answers with a 4-byte count of the bytes written, so two entries fill 8 bytes.
    // Base 1000 with offset -500 puts the second text at 500.
    EXPECT_EQ(file_chain_cpwrite_buf(&f, &kMemOps, w35.data(), w35.size(), res, sizeof res, &err), 8);
    EXPECT_EQ(f.data.substr(1000, 3), "abc");
    EXPECT_EQ(f.data.substr(500, 5), "defgh");
    EXPECT_EQ(res[0], 3);
    EXPECT_EQ(res[4], 5);
    // Seven bytes cannot hold two results of 4 bytes.
    EXPECT_EQ(file_chain_cpwrite_buf(&f, &kMemOps, w35.data(), w35.size(), res, 7, &err), -1);
    EXPECT_STREQ(err.emsg, "Data may be incorrect");
    // A short write ends the call with the results so far.
    f.calls = 0;
    // Call 0 is the next write because the counter was just reset. It stores 1 of 3 bytes, so the
    // answer is a single result holding 1.
    f.short_call = 0;
    EXPECT_EQ(file_chain_cpwrite_buf(&f, &kMemOps, w35.data(), w35.size(), res, sizeof res, &err), 4);
    EXPECT_EQ(res[0], 1);
    // Data running past the list, and lengths no list can hold, are refused
    // before anything past them is written.
    const std::string& cut = lists.at("w_cut");
    // A new file also clears short_call from the step above.
    f = MemFile{std::string(100, '.')};
    EXPECT_EQ(file_chain_cpwrite_buf(&f, &kMemOps, cut.data(), cut.size(), res, sizeof res, &err), -1);
    // The cut leaves 4 data bytes behind a header that announces 5.
    EXPECT_STREQ(err.emsg, "invalid param lbs=4 <8");
    EXPECT_EQ(f.data.substr(10, 5), ".....");
    const std::string& huge = lists.at("w_huge");
    EXPECT_EQ(file_chain_cpwrite_buf(&f, &kMemOps, huge.data(), huge.size(), res, sizeof res, &err), -1);
    // The one call is the first entry of the cut list; the huge length led to no write at all.
    EXPECT_EQ(f.calls, 1);
}

// ---- the chain job ----------------------------------------------------------------------

int list_read(void* h, const void* list, size_t len, void* out, size_t size) {
    // The job's callback has no error argument, so a failure shows in the return value alone.
    return file_chain_cpread_buf(h, &kMemOps, list, len, out, size, nullptr);
}

int list_write(void* h, const void* list, size_t len, void* res, size_t size) {
    return file_chain_cpwrite_buf(h, &kMemOps, list, len, res, size, nullptr);
}

// Owns a chain job for the length of a test. The callbacks and sizes are set before the two init
// calls, and the destructor frees in the reverse order.
struct Job {
    explicit Job(bool two, uint32_t block) {
        job.two_files = two;
        job.block_size = block;
        job.pread = mem_pread;
        job.pwrite = mem_pwrite;
        job.cpread = list_read;
        job.cpwrite = list_write;
        EXPECT_EQ(file_chain_buf_init(&job), 0);
        EXPECT_EQ(file_chain_list_init(&job), 0);
    }
    ~Job() {
        file_chain_list_free(&job);
        file_chain_buf_free(&job);
    }
    // Looks at the first side of the job; i must be below entries->count.
    file_chain_entry_t* at(int i) const { return static_cast<file_chain_entry_t*>(job.fctx->entries->data[i]); }
    // Zeroed before the constructor body runs, so on_error and the batch flags stay unset until a
    // test sets them.
    file_chain_t job = {};
};

TEST(FileChainJob, AddingMergesAndSortsByLength) {
    Job j(true, 4096);
    // The first two ranges touch at 100 and become one of 150 bytes. The range of 10 then sorts
    // ahead of it, and the zero-length one leaves no entry.
    for (auto [off, len] : {std::pair{0, 100u}, {100, 50u}, {300, 10u}, {0, 0u}})
        EXPECT_EQ(file_chain_add(&j.job, off, len), 0);
    ASSERT_EQ(j.job.fctx->entries->count, 2u);
    // With two_files set, the compare side holds the same ranges.
    ASSERT_EQ(j.job.fctx2->entries->count, 2u);
    EXPECT_EQ(j.at(0)->off, 300);
    EXPECT_EQ(j.at(0)->len, 10);
    EXPECT_EQ(j.at(1)->off, 0);
    EXPECT_EQ(j.at(1)->len, 150);
}

// Range by range and batched runs read the same bytes; a write run puts
// them into another file, which the compare side then finds equal.
TEST(FileChainJob, RunsReadWriteAndCompare) {
    for (bool batch : {false, true}) {
        Job j(true, 1024);
        j.job.batch_read = batch;
        j.job.batch_write = batch;
        // No two ranges touch, so five entries remain. They cover a negative offset (1000 - 100 =
        // 900), a range longer than the 1024-byte block, and one of 1020 bytes, which with a
        // 4-byte length is exactly 1024.
        const std::pair<int32_t, uint32_t> ranges[] = {{-100, 40}, {0, 10}, {500, 3000}, {4000, 1020}, {6000, 7}};
        for (auto [off, len] : ranges) file_chain_add(&j.job, off, len);
        file_chain_add(&j.job, 0, 0);
        MemFile src{file_bytes(16384)};
        uint64_t bytes = 0;
        EXPECT_EQ(file_chain_pread(&src, &j.job, 1000, &bytes), 0);
        EXPECT_EQ(bytes, 40u + 10 + 3000 + 1020 + 7);
        for (uint32_t i = 0; i < j.job.fctx->entries->count; i++) {
            const file_chain_entry_t* e = j.at(static_cast<int>(i));
            // The left side uses the length read and the right side the length asked for, so a
            // short read fails the comparison as well.
            EXPECT_EQ(std::string(reinterpret_cast<char*>(e->buf), static_cast<size_t>(e->rlen)),
                      src.data.substr(static_cast<size_t>(1000 + e->off), static_cast<size_t>(e->len)));
        }
        MemFile dst{std::string(16384, '\0')};
        EXPECT_EQ(file_chain_pwrite(&dst, &j.job, 1000, &bytes), 0);
        EXPECT_EQ(bytes, 4077u);
        EXPECT_EQ(dst.data.substr(1500, 3000), src.data.substr(1500, 3000));
        // Fills the second side from the written file, at the same base as the write; another base
        // would compare different bytes.
        EXPECT_EQ(file_chain_pread2(&dst, &j.job, 1000, &bytes), 0);
        mem_diff_t* diff = mem_diff_init(0, 0);
        ASSERT_NE(diff, nullptr);
        EXPECT_EQ(file_chain_diff(&j.job, diff), 0);
        EXPECT_EQ(mem_diff_record_count(diff), 0u);
        mem_diff_exit(diff);
    }
}

// A failed transfer tells on_error what failed and the run returns the
// job's error code.
TEST(FileChainJob, FailuresReachOnError) {
    Job j(false, 1024);
    file_chain_add(&j.job, 0, 2000);
    file_chain_add(&j.job, 0, 0);
    // Static so that the lambda below can use it without a capture; a lambda with captures would
    // not convert to the plain function pointer that on_error needs.
    static const char* seen;
    j.job.on_error = [](file_chain_t* job, file_chain_fctx_t* f) {
        seen = f->fail_op;
        job->error = -7;
    };
    MemFile src{file_bytes(4096)};
    // The 2000 bytes are read in blocks of 1024, so call 1 is the second block. The first one has
    // arrived by then, which is why bytes ends at 1024.
    src.fail_call = 1;
    uint64_t bytes = 0;
    EXPECT_EQ(file_chain_pread(&src, &j.job, 0, &bytes), -7);
    EXPECT_STREQ(seen, "pread");
    EXPECT_EQ(bytes, 1024u);
    // A peer's list answer that claims more than an entry holds is refused.
    Job b(false, 1024);
    b.job.batch_read = true;
    b.job.cpread = [](void*, const void*, size_t, void* out, size_t) {
        const uint8_t answer[8] = {0xff, 0x00, 0x00, 0x00};  // 255 bytes for a 10-byte entry
        memcpy(out, answer, sizeof answer);
        // 4 + 255, so the return value agrees with the claimed length and the entry's own size of
        // 10 is what exposes the answer. Just 8 bytes are really filled in.
        return 259;
    };
    file_chain_add(&b.job, 0, 10);
    file_chain_add(&b.job, 0, 0);
    // No on_error is set here, so the run gives the plain -1.
    EXPECT_EQ(file_chain_pread(&src, &b.job, 0, &bytes), -1);
}

}  // namespace
