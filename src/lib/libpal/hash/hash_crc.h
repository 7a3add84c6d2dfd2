// Cyclic redundancy checks. Every CRC continues from a value the caller hands
// in (0 to begin) and hands back the new value; none keeps state between
// calls, so all may run on any thread at once.
//
//   hash_crc8    CRC-8/SMBUS     poly 0x07, MSB first, no final XOR
//   hash_crc16   CRC-16/UMTS     poly 0x8005, MSB first, register held
//                                byte-swapped (in and out)
//   hash_crc32   CRC-32/ISO-HDLC (zlib, Ethernet), reflected, inverted
//   hash_crc32c  CRC-32C (Castagnoli, iSCSI), reflected, inverted
//   hash_crc64   CRC-64/REDIS    poly 0xAD93D23594C935A9, reflected, raw
//                                register in and out
#pragma once

#include <cstddef>
#include <cstdint>

// CRC-8 of len bytes continued from crc (only its low 8 bits are used);
// 0-255. A NULL data pointer is refused with a logged chk_assert and gives 0.
int hash_crc8(const void* data, size_t len, int crc);

// Byte-swapped CRC-16 register after len bytes, continued from crc (its low
// 16 bits, byte-swapped as returned by an earlier call); 0-65535.
uint32_t hash_crc16(const void* data, size_t len, uint32_t crc);

// CRC-32 continued from a previous result (0 to begin):
// hash_crc32(B, n, hash_crc32(A, m, 0)) == CRC-32 of A followed by B.
uint32_t hash_crc32(const void* data, size_t len, uint32_t crc);

// CRC-32C continued from a previous result; always the table code
// hash_crc32c_sw.
uint32_t hash_crc32c(const void* data, size_t len, uint32_t crc);
uint32_t hash_crc32c_sw(const void* data, size_t len, uint32_t crc);

// Raw CRC-64 register after len bytes, continued from crc.
uint64_t hash_crc64(const void* data, size_t len, uint64_t crc);

// CRC-32 of the bytes from 0 printed "%x" into one static 9-byte buffer
// shared by all callers; the next call overwrites it. Not for concurrent use.
const char* hash_crc32_str(const void* data, size_t len);

// CRC-32 of a whole file, read to its end in blocks of 2 MiB. *crc_out is set
// to 0 first and continued after every block. Returns 0; -1 when the file
// cannot be opened (*crc_out 0), the buffer cannot be allocated, or a read
// fails (*crc_out then covers the blocks read before the failure).
int hash_crc32_file(const char* path, uint32_t* crc_out);

// Prints the CRC-32C self-test to standard output.
void hash_crc32c_test();
