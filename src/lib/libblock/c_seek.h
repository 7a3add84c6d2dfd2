// Block I/O: the volume window that maps a caller's offsets onto the device,
// the current position and its seeks, reads and writes, and the
// sector-aligned read-modify-write path of fixed-sector devices (kinds 5 and
// 6).
//
// Offsets a caller gives are relative to the window start; drivers receive
// absolute device offsets. -1 (all bits set) stands for the current
// position. On kinds 5 and 6, on encrypted devices and on partition windows
// the layer resolves -1 to the handle's position itself (the driver's
// position follows a read or write); elsewhere a driver that keeps its
// position receives -1. A partition window ends at the partition end:
// transfers stop there and an offset past it fails.
#pragma once

#include <cstdint>

#include "libblock/block.h"

uint64_t bd_to_abs_offset(const bd_dev* dev, uint64_t off);
// The offset minus the window start, 0 below the window.
uint64_t bd_to_rel_offset(const bd_dev* dev, uint64_t abs);

// Count, or -1. Reads may be short (0 at the end of a file); the aligned
// path gives the whole length or -1. Lengths above INT32_MAX fail (-2).
int bd_pread(bd_dev* dev, void* buf, uint32_t len, uint64_t off);
// Count or -1; -12 recorded for a read-only device. With a cipher the buffer
// holds the ciphertext afterwards.
int bd_pwrite(bd_dev* dev, void* buf, uint32_t len, uint64_t off);
// At the current position, which a positive result advances.
int bd_read(bd_dev* dev, void* buf, uint32_t len);
int bd_write(bd_dev* dev, void* buf, uint32_t len);
// Transfers in the stored (compressed) form of the driver, once
// bd_pair_zcopy has turned it on for the handle (else plain bd_pread /
// bd_pwrite); arg is the driver's. A handle turned on without the driver's
// slot is a programming error that stops the process.
int bd_preadz(bd_dev* dev, void* buf, uint32_t len, void* arg, uint64_t off);
int bd_pwritez(bd_dev* dev, void* buf, uint32_t len, void* arg, uint64_t off);
int bd_readz(bd_dev* dev, void* buf, uint32_t len, void* arg);
int bd_writez(bd_dev* dev, void* buf, uint32_t len, void* arg);
// Any byte range through whole-sector reads: len, or -1 (also when a sector
// read gives fewer bytes than the range needs: -110).
int bd_pread_buf(bd_dev* dev, void* buf, uint32_t len, uint64_t off);

// Position: 0 or -1 (-2 recorded for -1).
int bd_set_offset(bd_dev* dev, uint64_t off);
int bd_seek(bd_dev* dev, uint64_t off);
// whence 0 window start, 1 current position, 2 window end; the new position,
// or -1 (-2 recorded for a bad whence or a target outside the window).
uint64_t bd_seek2(bd_dev* dev, uint64_t off, int whence);
uint64_t bd_tell(bd_dev* dev);
// The window size when set, else the driver's size; -1 for an invalid handle.
uint64_t bd_size(bd_dev* dev);

// Alignment of encrypted transfers: 0, or -1 with -2 recorded.
int bd_crypt_check(bd_dev* dev, uint32_t len, uint64_t abs);

int bd_is_valid_sector_size(int value);
int bd_sector_size_by_index(int index);  // 1..4 -> 512..4096, else 0
const char* bd_sector_size_list();       // "512 1024 2048 4096"
// The window size clipped to the device (0 when start is not below it).
uint64_t bd_clip_volume(uint64_t dev_size, uint64_t start, uint64_t size);
