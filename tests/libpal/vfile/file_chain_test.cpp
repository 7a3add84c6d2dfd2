#include "libpal/vfile/file_chain.h"

#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "libpal/basic/pl_alloc.h"

namespace {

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
    const Case cases[] = {
        {INT32_MIN, INT32_MAX, -1}, {INT32_MAX, INT32_MIN, 1}, {-1, 0, -1},     {0, -1, 1},
        {0, 0, 0},                  {INT32_MIN, INT32_MIN, 0}, {100, 200, -1}, {200, 100, 1},
        {static_cast<int32_t>(0x80000000u), 0, -1},
    };
    for (const Case& c : cases) {
        file_chain_entry_t ea = {c.a, c.a, 0, 0, nullptr};
        file_chain_entry_t eb = {c.b, c.b, 0, 0, nullptr};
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
    EXPECT_EQ(file_chain_entry_cmp_off(&pa, &pb), -1);
    EXPECT_EQ(file_chain_entry_cmp_len(&pa, &pb), 1);
}

// Two arrays holding the same ranges in the same order, sorted with the same
// comparator, keep matching entries at matching indexes (equal keys included).
TEST(FileChain, SortingTwoArraysKeepsPairsTogether) {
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

    file_chain_entries_free(nullptr);
}

}  // namespace
