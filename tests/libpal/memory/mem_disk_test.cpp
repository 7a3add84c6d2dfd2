/*
 * Tests a disk held in memory as a table of page pointers, where a page is allocated by the first
 * write that touches it and a missing page reads as zeros. Reads and writes return the number of
 * bytes handled, cut at the end of the disk, or -1 when the offset is at or beyond the end or a
 * page cannot be allocated. The tests look straight into the page table to see which pages exist.
 * Fixed cases cover geometry and limits, and a random run compares the disk with a plain byte
 * vector.
 */
#include "libpal/memory/mem_disk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "libpal/basic/pl_alloc.h"
#include "support/alloc_hooks.h"
#include "support/log_capture.h"

namespace {

using alloc_hooks::AllocLimit;

constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = 1024 * KiB;
constexpr uint64_t GiB = 1024 * MiB;

struct DiskDeleter {
    void operator()(mem_disk_t* d) const { mem_disk_free(d); }
};
using disk_ptr = std::unique_ptr<mem_disk_t, DiskDeleter>;

// Walks the whole table and adds 1 for each non-null entry, so it tells how many pages writes have
// brought into being.
size_t pages_present(const mem_disk_t* d) {
    size_t n = 0;
    for (uint64_t i = 0; i < d->page_count; i++) n += d->pages[i] != nullptr;
    return n;
}

TEST(MemDisk, PageSizeGrowsWithTheDisk) {
    struct Case {
        uint64_t size;
        uint32_t page_size;  // 0: too large
    };
    // 2^57 bytes in pages of 2^30 are exactly 2^27 pages. One byte more would need another page,
    // and the result becomes 0.
    const Case cases[] = {
        {0, 64 * KiB},
        {1, 64 * KiB},
        {MiB, 64 * KiB},
        {GiB - 1, 64 * KiB},
        {GiB, 256 * KiB},
        {uint64_t{1} << 40, MiB},
        {uint64_t{1} << 50, 16 * MiB},
        // 16 MiB pages would need more than 2^27 page pointers (1 GiB).
        {uint64_t{1} << 52, 32 * MiB},
        {uint64_t{1} << 57, static_cast<uint32_t>(GiB)},
        {(uint64_t{1} << 57) + 1, 0},
        {uint64_t{1} << 58, 0},
        {UINT64_MAX, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.page_size, mem_disk_page_size(c.size)) << "size=" << c.size;
    }
}

TEST(MemDisk, AllocRecordsGeometryAndAllocatesNoPage) {
    LogCapture cap;
    disk_ptr d(mem_disk_alloc(GiB));
    ASSERT_TRUE(d);
    EXPECT_EQ(GiB, d->size);
    EXPECT_EQ(256 * KiB, d->page_size);
    // 2^30 / 2^18 = 4096.
    EXPECT_EQ(4096u, d->page_count);
    EXPECT_EQ(0u, pages_present(d.get()));
    EXPECT_TRUE(cap.contains("size=1073741824 disk->page_size=262144"));

    disk_ptr odd(mem_disk_alloc(3 * 64 * KiB + 1));
    ASSERT_TRUE(odd);
    // One byte beyond three full pages still needs a page of its own, so the count is rounded up.
    EXPECT_EQ(4u, odd->page_count);

    EXPECT_EQ(nullptr, mem_disk_alloc(uint64_t{1} << 58));
    EXPECT_TRUE(cap.contains("size=288230376151711744 page_size overflow"));

    {
        // The first allocation succeeds and the second fails, which takes the path where a record
        // exists without its table.
        AllocLimit one(1);  // the disk record, not its page table
        EXPECT_EQ(nullptr, mem_disk_alloc(MiB));
    }
    mem_disk_free(nullptr);
}

TEST(MemDisk, OneMegabyteDiskWalkthrough) {
    disk_ptr d(mem_disk_alloc(MiB));
    ASSERT_TRUE(d);
    ASSERT_EQ(64 * KiB, d->page_size);
    ASSERT_EQ(16u, d->page_count);

    // Filled with a non-zero value, so the zeros found later must have been stored by the read.
    std::vector<uint8_t> buf(200, 0xee);
    EXPECT_EQ(100, mem_disk_read(d.get(), buf.data(), 100, 0));
    EXPECT_EQ(std::vector<uint8_t>(100, 0), std::vector<uint8_t>(buf.begin(), buf.begin() + 100));
    // Reading a hole must not allocate.
    EXPECT_EQ(0u, pages_present(d.get()));

    const uint8_t ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    // Bytes 65530 to 65535 fill the last 6 places of page 0 and the other 4 go to the start of
    // page 1.
    EXPECT_EQ(10, mem_disk_write(d.get(), ten, 10, 65530));
    EXPECT_NE(nullptr, d->pages[0]);
    EXPECT_NE(nullptr, d->pages[1]);
    EXPECT_EQ(2u, pages_present(d.get()));
    // Starts 5 bytes before the written range and ends 5 bytes after it, so the rest of both new
    // pages must read as zero.
    EXPECT_EQ(20, mem_disk_read(d.get(), buf.data(), 20, 65525));
    const std::vector<uint8_t> want = {0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0, 0, 0, 0, 0};
    EXPECT_EQ(want, std::vector<uint8_t>(buf.begin(), buf.begin() + 20));

    // The end of the disk: ranges are cut at it, accesses at or past it fail.
    EXPECT_EQ(6, mem_disk_read(d.get(), buf.data(), 100, 1048570));
    EXPECT_EQ(-1, mem_disk_read(d.get(), buf.data(), 100, 1048576));
    EXPECT_EQ(6, mem_disk_write(d.get(), buf.data(), 100, 1048570));
    EXPECT_EQ(-1, mem_disk_write(d.get(), buf.data(), 1, 1048576));
    // An empty read inside the disk gives 0, distinct from the -1 for an offset at the end.
    EXPECT_EQ(0, mem_disk_read(d.get(), buf.data(), 0, 0));
}

// Offsets and lengths come from clients: nothing they send may reach memory
// outside the disk or wrap the range arithmetic.
TEST(MemDisk, HostileOffsetsAndLengthsStayInside) {
    disk_ptr d(mem_disk_alloc(MiB));
    ASSERT_TRUE(d);
    // The lengths below are far larger than these 16 bytes. That works because accepted offsets
    // lie at most 16 bytes before the end, so the cut range still fits in the buffer.
    uint8_t buf[16];
    memset(buf, 0x5a, sizeof buf);
    struct Case {
        size_t len;
        uint64_t off;
        int64_t result;
    };
    // In the first case off + len wraps to MiB - 11, which would pass for a valid end; the length
    // has to be cut to the 10 bytes left after off.
    const Case cases[] = {
        {SIZE_MAX, MiB - 10, 10},       // off + len wraps around
        {SIZE_MAX, MiB - 1, 1},
        {size_t{1} << 63, MiB - 16, 16},
        {1, UINT64_MAX, -1},
        {SIZE_MAX, UINT64_MAX - 5, -1},
        {1, uint64_t{1} << 40, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("off=" + std::to_string(c.off) + " len=" + std::to_string(c.len));
        EXPECT_EQ(c.result, mem_disk_write(d.get(), buf, c.len, c.off));
        EXPECT_EQ(c.result, mem_disk_read(d.get(), buf, c.len, c.off));
    }
    // Accepted writes all fall in the last page, and the refused ones must not have allocated
    // another.
    EXPECT_EQ(1u, pages_present(d.get()));
}

TEST(MemDisk, FailedPageAllocationKeepsWhatWasWritten) {
    disk_ptr d(mem_disk_alloc(MiB));
    ASSERT_TRUE(d);
    std::vector<uint8_t> data(3 * 64 * KiB, 0x77);
    {
        // The write begins 5 bytes into page 1 and would reach page 4. Page 1 gets the single
        // allocation and 65531 bytes, then page 2 fails, and the result is -1 without a partial
        // count.
        AllocLimit one(1);
        EXPECT_EQ(-1, mem_disk_write(d.get(), data.data(), data.size(), 64 * KiB + 5));
    }
    EXPECT_NE(nullptr, d->pages[1]);
    EXPECT_EQ(nullptr, d->pages[2]);
    std::vector<uint8_t> back(64 * KiB);
    ASSERT_EQ(int64_t(back.size()), mem_disk_read(d.get(), back.data(), back.size(), 64 * KiB));
    // The 5 bytes before the written range show that a new page starts out zeroed.
    EXPECT_EQ(std::vector<uint8_t>(5, 0), std::vector<uint8_t>(back.begin(), back.begin() + 5));
    EXPECT_EQ(std::vector<uint8_t>(back.size() - 5, 0x77), std::vector<uint8_t>(back.begin() + 5, back.end()));
}

// The disk against a plain byte vector: random reads and writes that cross
// page boundaries and the end of the disk.
TEST(MemDisk, MatchesAByteVectorModel) {
    const uint64_t page = 64 * KiB;
    // A short last page, an exact number of pages, and a disk of a single byte.
    const uint64_t sizes[] = {5 * page + 1234, 8 * page, 1};
    // A fixed seed makes each run repeat the same steps.
    std::mt19937_64 rng(20240611);
    for (const uint64_t size : sizes) {
        SCOPED_TRACE("size=" + std::to_string(size));
        disk_ptr d(mem_disk_alloc(size));
        ASSERT_TRUE(d);
        std::vector<uint8_t> model(size, 0);
        // Tracks which pages should exist, by index, for the check of the page table at the end.
        std::vector<bool> touched(d->page_count, false);
        std::vector<uint8_t> buf;
        for (int step = 0; step < 300; step++) {
            // Offsets near page edges and the end are the interesting ones.
            uint64_t off;
            switch (rng() % 3) {
                case 0: off = rng() % (size + 100); break;
                // Lands from 32 bytes before a page edge to 31 after it. At edge 0 the subtraction
                // can wrap to a huge value, which the check after the switch replaces with an
                // offset inside the disk.
                case 1: off = (rng() % (d->page_count + 1)) * page + rng() % 64 - 32; break;
                default: off = size - rng() % 64; break;
            }
            if (off > size + 100) off = rng() % size;  // wrapped below 0
            const size_t len = static_cast<size_t>(rng() % (2 * page + 50));
            buf.resize(len);
            // The offset is judged before the length, so an offset at the end gives -1 even when
            // len is 0.
            const int64_t expect = off >= size ? -1 : static_cast<int64_t>(std::min<uint64_t>(len, size - off));
            if (rng() % 2) {
                // The fill value is odd and thus never zero, so a dropped write can't pass for an
                // untouched hole. Random bytes at every 97th place then expose data that was
                // shifted.
                std::fill(buf.begin(), buf.end(), static_cast<uint8_t>(rng() | 1));
                for (size_t k = 0; k < len; k += 97) buf[k] = static_cast<uint8_t>(rng());
                ASSERT_EQ(expect, mem_disk_write(d.get(), buf.data(), len, off)) << "write off=" << off;
                if (expect > 0) {
                    std::copy(buf.begin(), buf.begin() + expect, model.begin() + static_cast<int64_t>(off));
                    // Both ends are inclusive: 10 bytes at 65530 end at 65539 and mark pages 0 and
                    // 1. An empty write is kept out by the condition above, as it touches no page.
                    for (uint64_t p = off / page; p <= (off + expect - 1) / page; p++) touched[p] = true;
                }
            } else {
                ASSERT_EQ(expect, mem_disk_read(d.get(), buf.data(), len, off)) << "read off=" << off;
                if (expect > 0) {
                    ASSERT_TRUE(std::equal(buf.begin(), buf.begin() + expect, model.begin() + static_cast<int64_t>(off)))
                        << "read off=" << off << " len=" << len;
                }
            }
        }
        std::vector<uint8_t> all(size);
        // A final read of the whole disk catches stray changes that no random read happened to
        // cover.
        ASSERT_EQ(int64_t(size), mem_disk_read(d.get(), all.data(), size, 0));
        EXPECT_EQ(model, all);
        for (uint64_t i = 0; i < d->page_count; i++) {
            EXPECT_EQ(touched[i], d->pages[i] != nullptr) << "page " << i;
        }
    }
}

}  // namespace
