// Read-ahead reader: turns many small positioned reads of a file or device
// into few large ones. Each request is served from one buffer that was filled
// by a single large read at the position where the previous request ended;
// reading never goes past the limit offset when one is set. The reader calls
// a positioned-read function of its user (os_file_pread on an os_file_t by
// default), so it works over any handle. One thread uses a reader at a time.
#pragma once

#include <cstddef>
#include <cstdint>

// Positioned read: bytes read (0 at the end of the source), or negative on
// failure.
typedef int64_t (*readahead_read_fn)(void* handle, void* buf, size_t len, uint64_t off);

// Default buffer size (a size of 0 in a request).
inline constexpr size_t READAHEAD_DEFAULT_SIZE = 0x200000;

// The request of readahead_new.
struct readahead_conf_t {
    size_t size;             // buffer size; 0: READAHEAD_DEFAULT_SIZE
    uint32_t reserved;       // not used by the reader
    uint64_t limit;          // offset at which reading stops; 0: none
    void* handle;            // handed to read
    readahead_read_fn read;  // NULL: os_file_pread with handle as the os_file_t
};

struct readahead_t {
    size_t size;             // buffer size
    uint8_t* buf;
    size_t pos;              // bytes of the buffer already handed out
    size_t filled;           // bytes held in the buffer; 0: empty
    uint64_t limit;          // 0: none
    uint64_t base;           // offset of the buffer's first byte
    void* handle;
    readahead_read_fn read;
};

// A new reader with its buffer, or NULL when the reader or its buffer cannot
// be allocated (or conf is NULL).
readahead_t* readahead_new(const readahead_conf_t* conf);

// Reads len bytes at off: the bytes delivered (fewer than len only at the
// limit or at the end of the source; 0 at or past the limit, without a
// read), or -1 when the read function failed. A request of at least the
// buffer size goes straight to the read function (cut at the limit) and
// empties the buffer; its result is returned as the function gave it.
int64_t readahead_pread(readahead_t* r, void* dst, size_t len, uint64_t off);

// Reads len bytes at off straight into dst whatever their size, as a
// request of at least the buffer size is read: the buffer is emptied, the
// read stops at the limit (0 at or past it, without a read), and the read
// function's result is returned as it gave it.
int64_t readahead_pread_direct(readahead_t* r, void* dst, size_t len, uint64_t off);

// Marks the buffer empty; 0.
int readahead_reset(readahead_t* r);

// Frees the buffer and the reader; 0. NULL is allowed.
int readahead_free(readahead_t* r);

// ---- the same reader under the names the file hashing job uses ----

typedef readahead_t pread_cache_t;

// The request of pread_cache_new.
struct pread_cache_conf_t {
    size_t size;             // buffer size; 0: READAHEAD_DEFAULT_SIZE
    uint64_t end;            // end offset of the source; 0: unknown
    void* handle;
    readahead_read_fn read;  // NULL: os_file_pread with handle as the os_file_t
};

pread_cache_t* pread_cache_new(const pread_cache_conf_t* conf);
int64_t pread_cache_read(pread_cache_t* r, void* buf, size_t len, uint64_t off);
int pread_cache_free(pread_cache_t* r);
