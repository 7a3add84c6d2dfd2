// Reading a whole file for a checksum or a digest: the file forms of the CRCs
// and digests open the path through the file-handle layer and hand every
// block read to their own update step.
#pragma once

#include <cstddef>

// Size of the read buffer and of the largest block handed on.
constexpr size_t HASH_FILE_BLOCK_SIZE = 0x200000;

// Called with the bytes of one read (len > 0).
typedef void (*hash_file_block_fn)(void* arg, const void* data, size_t len);

// Opens path with RO | POPEN | SEQUENTIAL and reads it to its end in reads of
// at most HASH_FILE_BLOCK_SIZE bytes, calling fn(arg, ...) after every read
// that returned data. A read returning fewer bytes than asked is not the end
// (pipes and FIFOs deliver what they have): only a read returning 0 is. A
// descriptor with no data yet is waited on. Returns 0 at the end of the
// file; -1 when the file cannot be opened, the buffer cannot be allocated
// or a read fails (the blocks before the failure have reached fn), with
// errno telling why. The file and the buffer are always released.
int hash_file_read_blocks(const char* path, hash_file_block_fn fn, void* arg);
