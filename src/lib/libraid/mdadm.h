// Linux md superblocks: reading versions 0.90, 1.0, 1.1 and 1.2 from the
// members of an mdadm set (mdadm_init), and writing new version-1.2
// superblocks onto a list of members (mdadm_create). Only the fields,
// offsets and checks below are used; every field is little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

struct raid_ctx;
struct raid_param;

inline constexpr uint32_t MD_SB_MAGIC = 0xa92b4efc;
inline constexpr size_t MD_SB_BYTES = 4096;
inline constexpr uint32_t MD_SB1_MAX_DEV = 1920;
inline constexpr uint16_t MD_ROLE_FAULTY = 0xfffe;
inline constexpr uint16_t MD_ROLE_SPARE = 0xffff;
// What mdadm_create writes: data from 1 MiB on, the superblock at 4 KiB, its
// bad-block log 16 sectors after it.
inline constexpr uint64_t MD_CREATE_DATA_OFFSET = 2048;  // blocks
inline constexpr uint64_t MD_CREATE_SB_OFFSET = 8;        // blocks
inline constexpr uint32_t MD_CREATE_BBLOG_OFFSET = 16;    // sectors after the superblock
inline constexpr uint16_t MD_CREATE_BBLOG_SIZE = 8;       // sectors

// One probed member's superblock.
struct mdadm_probe_info {
    int version;          // 12, 11, 10 or 90
    int level;
    int layout;
    int raid_disks;
    uint32_t chunk;       // blocks
    int role;
    uint32_t dev_number;
    uint64_t size;        // blocks
    uint64_t data_offset; // blocks
    uint64_t data_size;   // blocks
    uint64_t sb_offset;   // bytes
};

// The version-1 checksum over the first 256 + 2 * max_dev bytes (at most
// len) with the checksum field taken as 0.
uint32_t mdadm_sb1_csum(const uint8_t* sb, size_t len);
// The version-0.90 checksum over 4096 bytes with the checksum field (byte
// 152) taken as 0.
uint32_t mdadm_sb90_csum(const uint8_t* sb);
// Checks a version-1 superblock of len bytes found at byte sb_offset and
// fills the record (version 12, 11 or 10). 0 or -1.
int mdadm_parse_sb1(const uint8_t* sb, size_t len, int version, uint64_t sb_offset, mdadm_probe_info* out);
// Checks a version-0.90 superblock. 0 or -1.
int mdadm_parse_sb90(const uint8_t* sb, size_t len, uint64_t sb_offset, mdadm_probe_info* out);
// Byte locations on a member of dev_bytes; UINT64_MAX when the member is too
// small to hold one.
uint64_t mdadm_sb10_offset(uint64_t dev_bytes);
uint64_t mdadm_sb90_offset(uint64_t dev_bytes);

// Reads and applies the superblocks of a set's opened members. 0 or -1.
int mdadm_init(raid_ctx* set);
int probe_one(raid_ctx* set, int slot);
int apply_probe_info(raid_ctx* set, int slot, const mdadm_probe_info* info);

// Writes version-1.2 superblocks on every listed member. 0 or -1.
int mdadm_create(raid_param* param);
