// Device jobs over ranges of a bd_dev: hashing (the platform's file hash
// job), byte-value counting (the histogram job), pattern writes, and the
// choice of compressed (stored-form) transfer between two devices.
//
// Hashing and counting run locally through bd_pread with window-relative
// offsets, or, on a device of the kxsd driver whose job was opened without
// the local flag, on the remote server through the driver's control codes.
// A job belongs to its handle (released by bd_close).
#pragma once

#include <cstdint>

#include "libblock/block.h"

// The request of bd_hash_open (8204 bytes).
struct bd_hash_req {
    uint32_t algo;       // FILE_HASH_* bits
    uint32_t block_len;
    uint8_t parallel;    // hash blocks on the job's worker pool
    uint8_t local;       // hash locally even on a kxsd device
    char text[8194];     // the remote form's text, passed through
};
static_assert(sizeof(bd_hash_req) == 8204);

// The request of bd_count_open (4108 bytes).
struct bd_count_req {
    uint32_t word;       // for the remote form, passed through
    uint32_t block_len;  // 0: 2 MiB
    uint8_t parallel;
    uint8_t local;
    char text[4098];     // saved counters to continue from, or empty
};
static_assert(sizeof(bd_count_req) == 4108);

// Block parameters of kxz images (codes 14 and 15).
struct bd_zparam {
    uint32_t settable;    // the image can still take new parameters
    uint32_t block_len;
    uint32_t sector_size;
    uint32_t block_len2;  // second block length
};

// The record of bd_pair_zcopy.
struct bd_zcopy_pair {
    uint32_t on;           // out: blocks travel in stored form
    uint32_t sector_size;  // in: for a new kxz destination
    uint32_t block_len2;   // in and out
};

// Records of the job codes.
struct bd_job_cal_rec {  // 22, 26
    uint64_t offset;     // absolute
    uint32_t len;
    char* out;
    uint32_t size;
};
struct bd_hash_get_rec {  // 23, 24 (algo 0)
    uint32_t algo;
    void* out;
    uint32_t size;
};
struct bd_pwritex_rec {  // 20
    uint32_t word;       // passed to remote devices
    uint64_t offset;     // window-relative
    uint32_t len;
};
struct bd_pwritex_init_rec {  // 27
    uint32_t value;      // 0-255 a byte, 256 random bytes
    uint32_t block_len;
};

// 0 or -1 (reason in the handle's error record).
int bd_hash_open(bd_dev* dev, const bd_hash_req* req);
// Hashes [off, off + len) and writes the state lines into out.
int bd_hash_cal(bd_dev* dev, uint64_t off, uint32_t len, char* out, uint32_t size);
int bd_hash_get(bd_dev* dev, uint32_t algo, void* buf, uint32_t size);
// The per-block digest lists into out (then reset); out NULL: nothing.
int bd_hash_close(bd_dev* dev, char* out, uint32_t size);
int bd_count_open(bd_dev* dev, const bd_count_req* req);
// Counts [off, off + len) and writes the 256 counters into out.
int bd_count_cal(bd_dev* dev, uint64_t off, uint32_t len, char* out, uint32_t size);

// Ends the device's local hash, count or pattern-write job and gives back
// what it holds, the device staying open (a job on a kxsd device's server
// is that server's); a later job is opened again. 0.
int bd_hash_free(bd_dev* dev);
int bd_count_free(bd_dev* dev);
int bd_pwritex_free(bd_dev* dev);

// Code 27: the pattern block (at most PWRITEX_PIECE_MAX bytes of it are
// kept, a larger block written as pieces of it). Code 20: the pattern over
// [off, off + len); the bytes written or -1.
int bd_pwritex_init(bd_dev* dev, uint32_t value, uint32_t block_len);
int bd_pwritex(bd_dev* dev, uint32_t word, uint32_t len, uint64_t off);
// Codes 27 and 20 on devices whose driver is not kxsd (from bd_ioctl).
int bd_pwritex_ioctl(bd_dev* dev, int code, void* buf, uint32_t len);

// Whether blocks may travel in stored form from src to dst: sets the
// source's read-compressed and the destination's write-compressed flags
// (never on without the drivers' readz / writez slots, nor for a device
// with a cipher). The pack types compared are a kxz image's (code 13) and a
// remote disk's connection codec (bd_dev.zpack; its code 13 answers a block
// size). 0, or -1 when a block length or parameter call fails.
int bd_pair_zcopy(bd_dev* src, bd_dev* dst, bd_zcopy_pair* pair);
int bd_zcopy_clear(bd_dev* src, bd_dev* dst);
int bd_get_zparam(bd_dev* dev, bd_zparam* out);
