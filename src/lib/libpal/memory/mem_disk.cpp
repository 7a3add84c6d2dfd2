// Splits each offset into a page index (offset / page size) and a position inside that page
// (offset % page size), then walks a request in pieces that end at a page border or at the
// request's end. The page size is fixed when the disk is made, because every later lookup depends
// on it. Writes fill the table slots that reads and the final free go through.
#define LOG_TAG "pal"
#include "libpal/memory/mem_disk.h"

#include <algorithm>
#include <cstring>

#include "libpal/basic/pl_alloc.h"
#include "liblog/liblog.h"

namespace {

constexpr uint64_t kGiB = uint64_t{1} << 30;
// The page table stays within 1 GiB of page pointers.
constexpr uint64_t kMaxPages = kGiB / sizeof(uint8_t*);

uint64_t pages_for(uint64_t size, uint64_t page_size) {
    // Rounds up without computing size + page_size - 1, which could wrap near 2^64: 65537 bytes in
    // 64 KiB pages give 1 + 1 = 2.
    return size / page_size + (size % page_size != 0 ? 1 : 0);
}

// Bytes of [off, off + len) inside the disk; the caller has checked off < size.
uint64_t clip(const mem_disk_t* d, size_t len, uint64_t off) {
    return std::min<uint64_t>(len, d->size - off);
}

}  // namespace

uint32_t mem_disk_page_size(uint64_t size) {
    uint64_t page_size = 64 * 1024;
    if (size >= (uint64_t{1} << 50)) {
        page_size = 16 * 1024 * 1024;
    } else if (size >= (uint64_t{1} << 40)) {
        page_size = 1024 * 1024;
    } else if (size >= kGiB) {
        page_size = 256 * 1024;
    }
    // With 8-byte pointers the bound is 2^27 pages. A size of 2^50 - 1 starts at 1 MiB, needing
    // 2^30 pages, and three doublings to 8 MiB bring it to exactly 2^27.
    while (pages_for(size, page_size) > kMaxPages) {
        // Tested before doubling, so the result stays within 2^30 and fits the 32-bit return type.
        if (page_size == kGiB) return 0;
        page_size *= 2;
    }
    return static_cast<uint32_t>(page_size);
}

mem_disk_t* mem_disk_alloc(uint64_t size) {
    const uint32_t page_size = mem_disk_page_size(size);
    if (page_size == 0) {
        log_debug("size=%lld page_size overflow", static_cast<long long>(size));
        return nullptr;
    }
    auto* d = static_cast<mem_disk_t*>(os_malloc0(sizeof(mem_disk_t)));
    if (!d) return nullptr;
    d->size = size;
    d->page_size = page_size;
    d->page_count = pages_for(size, page_size);
    log_debug("size=%lld disk->page_size=%d", static_cast<long long>(size), static_cast<int>(page_size));
    // At least one slot, so that an empty disk still has a table to free.
    d->pages = static_cast<uint8_t**>(os_calloc(std::max<uint64_t>(d->page_count, 1), sizeof(uint8_t*)));
    if (!d->pages) {
        os_free(d);
        return nullptr;
    }
    return d;
}

void mem_disk_free(mem_disk_t* d) {
    if (!d) return;
    for (uint64_t i = 0; i < d->page_count; i++) os_free(d->pages[i]);
    os_free(d->pages);
    os_free(d);
}

int64_t mem_disk_read(mem_disk_t* d, void* buf, size_t len, uint64_t off) {
    if (off >= d->size) return -1;
    const uint64_t total = clip(d, len, off);
    auto* out = static_cast<uint8_t*>(buf);
    for (uint64_t done = 0; done < total;) {
        const uint64_t pos = off + done;
        const uint64_t in_page = pos % d->page_size;
        // With 64 KiB pages, off 65530 and len 20 give a first piece of 6 bytes, then 14 bytes
        // from the start of the next page.
        const size_t piece = static_cast<size_t>(std::min<uint64_t>(d->page_size - in_page, total - done));
        const uint8_t* page = d->pages[pos / d->page_size];
        if (page) {
            memcpy(out + done, page + in_page, piece);
        } else {
            memset(out + done, 0, piece);
        }
        done += piece;
    }
    return static_cast<int64_t>(total);
}

int64_t mem_disk_write(mem_disk_t* d, const void* buf, size_t len, uint64_t off) {
    if (off >= d->size) return -1;
    const uint64_t total = clip(d, len, off);
    const auto* in = static_cast<const uint8_t*>(buf);
    for (uint64_t done = 0; done < total;) {
        const uint64_t pos = off + done;
        const uint64_t in_page = pos % d->page_size;
        const size_t piece = static_cast<size_t>(std::min<uint64_t>(d->page_size - in_page, total - done));
        uint8_t*& page = d->pages[pos / d->page_size];
        if (!page) {
            // Zeroed because the write may cover only part of the page, and the rest must still
            // read as zeros.
            page = static_cast<uint8_t*>(os_calloc(1, d->page_size));
            if (!page) return -1;
        }
        memcpy(page + in_page, in + done, piece);
        done += piece;
    }
    return static_cast<int64_t>(total);
}
