// Paged memory disk: a fixed-size byte space whose pages exist only once
// written; ranges never written read as zeros. The storage of the memory
// block driver. No lock: the owner serialises accesses.
#pragma once

#include <cstddef>
#include <cstdint>

struct mem_disk_t {
    uint8_t** pages;      // page_count page pointers, NULL for a page never written
    uint64_t page_count;  // ceil(size / page_size)
    uint64_t size;        // disk size in bytes; never changes
    uint32_t page_size;   // power of two from 64 KiB to 1 GiB
};

// Page size chosen for a disk of size bytes: 64 KiB below 1 GiB, 256 KiB from
// 2^30, 1 MiB from 2^40, 16 MiB from 2^50, doubled while the page table would
// exceed 1 GiB of pointers. 0 when even 1 GiB pages need a larger table.
uint32_t mem_disk_page_size(uint64_t size);

// A disk of size bytes with its (empty) page table; no page is allocated.
// NULL when the size needs too large a table or memory runs out.
mem_disk_t* mem_disk_alloc(uint64_t size);
// Frees every page, the page table and the disk; NULL is ignored.
void mem_disk_free(mem_disk_t* d);

// Both: off at or past the end gives -1; a range reaching past the end is cut
// at it. The result is the number of bytes moved.
// Read: pages never written deliver zeros.
int64_t mem_disk_read(mem_disk_t* d, void* buf, size_t len, uint64_t off);
// Write: a page written for the first time is allocated zeroed; -1 when that
// allocation fails (pages already written by this call keep their new data).
int64_t mem_disk_write(mem_disk_t* d, const void* buf, size_t len, uint64_t off);
