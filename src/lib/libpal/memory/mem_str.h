// Small byte helpers: integers in either byte order, packing strings and
// pieces into a buffer, hex dumps, an array declaration of bytes, packed
// allocations and two byte tests.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- byte order -------------------------------------------------------------
// buf + off need no alignment.
// Get: order != 0 reads the bytes reversed relative to host order.
uint16_t mem_get_u16(int order, const void* buf, size_t off);
uint32_t mem_get_u32(int order, const void* buf, size_t off);
uint64_t mem_get_u64(int order, const void* buf, size_t off);
// Set: order == 1 stores the bytes reversed; any other order in host order.
void mem_set_u16(int order, void* buf, size_t off, uint16_t v);
void mem_set_u32(int order, void* buf, size_t off, uint32_t v);
void mem_set_u64(int order, void* buf, size_t off, uint64_t v);

// ---- packing ----------------------------------------------------------------

// One piece of bytes for mem_add_bufs and mem_copy_bufs.
struct mem_piece_t {
    const void* ptr;
    size_t len;
};

// Copies slen bytes of s into buf (blen bytes); slen, or -1 (checked
// assertion "slen <= blen") when they do not fit.
int64_t mem_add_str(void* buf, size_t blen, const void* s, size_t slen);
// The strings (ended by NULL) one after the other, each with its NUL; the
// total bytes, or -1 when one does not fit (the ones before stay written).
int64_t mem_add_strs(void* buf, size_t blen, ...);
// As mem_add_strs, but never failing: a string that reaches the end of the
// buffer is cut, the buffer's last byte becomes NUL and the strings after it
// are left out. The total bytes written.
int64_t mem_copy_strs(void* buf, size_t blen, ...);
// n pieces one after the other; the total bytes, or -1 when one does not fit.
int64_t mem_add_bufs(void* buf, size_t blen, const mem_piece_t* pieces, size_t n);
// As mem_copy_strs for pieces.
int64_t mem_copy_bufs(void* buf, size_t blen, const mem_piece_t* pieces, size_t n);

// ---- dumps ------------------------------------------------------------------

// One hex dump line of up to 16 bytes from off into line (linesize bytes; a
// full line needs 80): "%08X " offset, " %02x" per byte with one more blank
// after the eighth when more follow, blanks up to column 60, then "|", the
// bytes 32..126 as themselves and others as ".", "|\n". Returns the next
// offset, or 0 when off >= len.
size_t mem_hexdump_line(const void* data, size_t len, size_t off, char* line, size_t linesize);
// Every line of the dump as a new text (release with os_free); NULL when len
// is 0 or memory runs out.
char* mem_hexdump(const void* data, size_t len);
// The bytes as a C array declaration named name (release with os_free);
// NULL when len is 0 or memory runs out.
char* mem_dump_byte_array(const void* data, size_t len, const char* name);

// ---- packed allocations -----------------------------------------------------

// One zeroed allocation of size0 + size1 + ...: returns block 0 and stores in
// each out_k (a void**) the address of block k, which follows blocks 0..k-1.
// Arguments: size0, out1, size1, out2, size2, ..., NULL (sizes are size_t).
// NULL when the allocation fails or the sizes overflow (outs left unset).
void* mem_malloc_multi(size_t size0, ...);
// One allocation (release with os_free) of the strings (ended by NULL) with
// their NULs back to back; *total (may be NULL) receives the bytes used.
// NULL when memory runs out.
char* mem_strs_dup(size_t* total, ...);

// ---- byte tests -------------------------------------------------------------

// 1 when each of the len bytes equals byte (as an unsigned byte), else 0;
// an empty range gives 1.
int mem_is_filled(const void* buf, int byte, size_t len);
// Every byte equal to a becomes b; the number replaced.
size_t mem_replace_byte(void* buf, size_t len, char a, char b);
