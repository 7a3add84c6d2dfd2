// Growable byte buffer with an optional size limit, and the byte sink and
// byte source built on it (the pipe between two commands of a shell
// pipeline).
#pragma once

#include <cstddef>
#include <cstdint>

// A buffer filled only by appends keeps a NUL after its data, so its content
// can be read as text.
struct mem_buf_t {
    char* data;    // the bytes, NULL before the first allocation
    size_t len;    // bytes in use
    size_t alloc;  // capacity in bytes, a multiple of 4096 once allocated
    size_t max;    // a capacity request of max bytes or more is refused; 0: no limit
};

// Results are 0 or -1 unless said otherwise.

// All fields 0, nothing allocated.
void mem_buf_init0(mem_buf_t* b);
// All fields 0, then a capacity of size bytes (4096 when size is 0).
int mem_buf_init(mem_buf_t* b, size_t size);
// All fields 0 but max, then a capacity of size bytes.
int mem_buf_init_max(mem_buf_t* b, size_t size, size_t max);
// A new buffer (release with mem_buf_free) with a capacity of size bytes
// (4096 when 0); NULL when it cannot be allocated.
mem_buf_t* mem_buf_new(size_t size);
// Ensures a capacity of at least size bytes, rounded up to 4096. A request
// at or above the limit is refused and logged; on a memory shortage the old
// content stays.
int mem_buf_realloc(mem_buf_t* b, size_t size);
// Appends n bytes and keeps a NUL after them. Grows to twice what is needed,
// but never refuses an append that fits below the limit.
int mem_buf_append(mem_buf_t* b, const void* data, size_t n);
// Ensures a capacity of n bytes and sets len = n; the bytes are left as they
// are and no NUL is written.
int mem_buf_set_len(mem_buf_t* b, size_t n);
// len 0 (and an empty text when there is data); the capacity is kept.
void mem_buf_clear(mem_buf_t* b);
// Frees the data; data NULL, alloc and len 0, max kept.
void mem_buf_exit(mem_buf_t* b);
// mem_buf_exit and the object itself; NULL is ignored.
void mem_buf_free(mem_buf_t* b);

// ---- writer and reader --------------------------------------------------------

// A writer is a buffer without a limit, made with a capacity of 4096.
typedef mem_buf_t mem_writer_t;

struct mem_reader_t {
    uint8_t* data;  // own copy of the bytes (os_malloc)
    size_t pos;     // next byte to read
    size_t len;
};

mem_writer_t* mem_writer_new();
// 0; NULL is ignored.
int mem_writer_free(mem_writer_t* w);
// n, or -1 when the bytes cannot be stored.
int64_t mem_writer_write(mem_writer_t* w, const void* data, size_t n);
char* mem_writer_data(mem_writer_t* w);
// The data when there is some, else a constant empty text.
const char* mem_writer_cstr(const mem_writer_t* w);
// Hands the data to the caller through *out (release with os_free), or NULL
// with the data freed when the writer holds nothing; the writer is left empty
// without a buffer. 0.
int mem_writer_detach(mem_writer_t* w, char** out);
// mem_buf_clear; 0.
int mem_writer_clear(mem_writer_t* w);

// A reader over its own copy of len bytes (len 0 gives an empty reader);
// NULL when memory runs out.
mem_reader_t* mem_reader_new(const void* data, size_t len);
// Frees the copy and the reader; 0. NULL is ignored.
int mem_reader_free(mem_reader_t* r);
// Copies min(n, bytes left) bytes to buf; the count, 0 at the end.
size_t mem_reader_read(mem_reader_t* r, void* buf, size_t n);
// The reader drops its bytes and takes over w's data and length, reading from
// the start; w is left empty without a buffer. 0.
int mem_reader_take(mem_reader_t* r, mem_writer_t* w);
