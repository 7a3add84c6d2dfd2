// Content hashes for directory listings: a hash context that a listing keeps
// for its whole run (one algorithm, one size limit, one reusable buffer), the
// hash texts of a file's content and of an extended attribute's value, the
// hash of a whole file by path, and the comparison of two hash texts.
//
// Hash texts: "crc32c" and "crc32c_s" give the CRC-32C (Castagnoli) of the
// bytes as "%08x"; "md5" the MD5 digest and "xxh3" the XXH3 128-bit digest
// (canonical byte order), each as 32 lowercase hexadecimal digits. When the
// object cannot be read the text is "E=%d" with the portable error code of
// the failure; an object above the size limit, or empty, gets no text (the
// text is left as it is). Texts are cut to the caller's text size.
//
// Files are read in chunks and hashed as they come, so the work for one file
// is bounded by the size limit and the buffer never grows past one chunk
// (attribute values, which are read whole, are at most 64 KiB).
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/hash/pl_xxh3.h"
#include "libpal/memory/mem_buf.h"

// Algorithm numbers, in the order of their names.
enum : int {
    MFILE_HASH_CRC32C = 0,    // "crc32c"
    MFILE_HASH_CRC32C_S = 1,  // "crc32c_s"
    MFILE_HASH_MD5 = 2,       // "md5"
    MFILE_HASH_XXH3 = 3,      // "xxh3"
};

// Longest hash text with its terminator.
inline constexpr size_t MFILE_HASH_TEXT_MAX = 33;

struct mfile_hash_t {
    mem_buf_t buf;         // reusable content buffer, 4096 bytes at creation
    int algo;              // MFILE_HASH_*
    int64_t max_size;      // largest content that is hashed
    pl_xxh3_128_t* xxh3;   // streaming state of "xxh3", made at the first use
};

// Names compared exactly ("crc32c", "crc32c_s", "md5", "xxh3"); any other
// name logs "invalid algo=[%s]" at err and gives NULL (also when an
// allocation fails). max_size is taken as the unsigned value it is: a limit
// of 2 GiB or more is a large limit, not a negative one.
mfile_hash_t* mfile_hash_init(const char* algo, uint32_t max_size);
// NULL is accepted.
void mfile_hash_free(mfile_hash_t* ctx);

// Hashes the first size bytes of a regular file whose size the caller knows
// (opened read-only with the name used as given). A size above the limit
// (or below 0) or an empty file: no text, 0. A file that cannot be opened or
// read: the error text, -1. Otherwise the hash text, 0.
int mfile_hash_file(mfile_hash_t* ctx, const char* path, int64_t size, char* text, size_t text_size);

// The same for the value (size bytes) of one extended attribute of the path
// itself (a symbolic link is not followed).
int mfile_hash_xattr(mfile_hash_t* ctx, const char* path, const char* name, int64_t size, char* text,
                     size_t text_size);

// Hash text of the bytes now in the context's buffer; -1 when the buffer
// claims bytes but has no data or the algorithm is unknown, else 0.
int mfile_hash_text(mfile_hash_t* ctx, char* text, size_t text_size);

// Hash text of a whole file of any size (algorithm 0, 2 or 3), read in
// 2 MiB pieces; -1 for another algorithm number, a file that cannot be
// opened or read, or a buffer that cannot be allocated.
int mfile_hash_path(const char* path, int algo, char* text, size_t text_size);

// 1 equal, 0 different, -1 not comparable (either NULL or empty, or both
// error texts "E=...").
int mfile_hash_cmp(const char* a, const char* b);
