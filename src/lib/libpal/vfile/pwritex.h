// Pattern writes: a range of a file or device filled block by block with one
// repeated byte value or with random bytes, without the caller sending the
// data. A context keeps one pattern block and writes it through a caller's
// positioned write (or the OS-file layer's). pwritex_init and pwritex_exec
// write a range in blocks; pwritex_pwrite writes one block per call, reusing
// the block and refilling it only when the value changes.
//
// The pattern block is always either zeros (as allocated) or pattern bytes,
// so no leftover memory ever reaches the device.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/basic/pl_err.h"

// Positioned write (the shape of os_file_pwrit): bytes written, negative on
// failure.
typedef int64_t (*pwritex_pwrite_fn)(void* handle, const void* buf, size_t len, uint64_t off);
// Copies the handle's last error into an error record (the shape of
// os_file_last_vperror); its result is not used.
typedef int (*pwritex_vperror_fn)(void* handle, pl_err_t* errp);

// Pattern value of random bytes; 0 to 255 are byte values.
inline constexpr int PWRITEX_RANDOM = 256;
// Largest pattern block (the largest frame a plain write could carry).
inline constexpr uint32_t PWRITEX_MAX_SIZE = 0x8000000;
// What a context keeps of its pattern, whatever block size it is given: a
// larger block is written as this many bytes again and again (the same
// bytes for a byte value, fresh random bytes for every piece).
inline constexpr uint32_t PWRITEX_PIECE_MAX = 0x100000;

struct pwritex_t {
    int value;                   // 0 to 255: every byte of the pattern; 256: random bytes
    void* handle;                // passed to pwrite and vperror
    uint8_t* buf;                // the pattern block (at most PWRITEX_PIECE_MAX)
    uint32_t size;               // bytes in buf: the pieces written
    pwritex_pwrite_fn pwrite;    // NULL: os_file_pwrit on handle as an os_file_t
    pwritex_vperror_fn vperror;  // required when pwrite is set
    pl_err_t* errp;              // where failures are described, or NULL
};

// Prepares the pattern of block_size bytes for handle and value (the
// earlier block is freed first): a block of at most PWRITEX_PIECE_MAX
// bytes. 0; -1 with errp -2 for a value outside 0 to 256 or a block size of
// 0 or above PWRITEX_MAX_SIZE, -8 when the block cannot be allocated (the
// context then has no block).
int pwritex_init(pwritex_t* ctx, void* handle, int value, uint32_t block_size);

// Writes the pattern over [offset, offset + length) in pieces of the block
// (random patterns are made fresh for every piece). The bytes written,
// which end early at the first write that moves fewer bytes than its
// piece; a length of 0 makes one write of 0 bytes. -1 on failure with errp
// filled: -2 without a block, for a negative offset or a range past the
// largest offset, else the write's own error (bytes written before it stay).
int64_t pwritex_exec(pwritex_t* ctx, uint32_t length, int64_t offset);

// Writes size bytes of value at offset (handed to the write as the unsigned
// value it is, so -1 stays the "current position" of handles that have one),
// reusing the block (a block smaller than size, and than PWRITEX_PIECE_MAX,
// is replaced by a zeroed one); size bytes above the block's are written in
// pieces of it, one after the other. A value of 0 to 255 fills the block
// when it differs from the value the block holds, 256 fills each piece with
// fresh random bytes on every call; any other value writes the block as it
// is. Returns the bytes written (fewer after a short write), the first
// failed write's result (the caller reports its failures; pieces before it
// stay written), or -2 for a size above PWRITEX_MAX_SIZE and -8 when a block
// cannot be allocated (both also recorded in errp; nothing is written).
int pwritex_pwrite(pwritex_t* ctx, void* handle, int value, uint32_t size, int64_t offset);

// Frees the pattern block (the context belongs to the caller). NULL is
// accepted. 0.
int pwritex_free(pwritex_t* ctx);
