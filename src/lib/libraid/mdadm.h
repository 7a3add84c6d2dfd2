// Linux md superblocks: reading versions 0.90, 1.0, 1.1 and 1.2 from the
// members of an mdadm set (mdadm_init), and writing new version-1.2
// superblocks onto a list of members (mdadm_create); libraid/raid_state.h
// updates the state fields of an open set's superblocks. Only the fields,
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

// Byte offsets of the version-1 superblock's fields (every reader and
// writer of the library goes by these).
inline constexpr size_t MD_SB1_MAGIC = 0;
inline constexpr size_t MD_SB1_MAJOR = 4;
inline constexpr size_t MD_SB1_FEATURE_MAP = 8;
inline constexpr size_t MD_SB1_SET_UUID = 16;
inline constexpr size_t MD_SB1_SET_NAME = 32;
inline constexpr size_t MD_SB1_CTIME = 64;
inline constexpr size_t MD_SB1_LEVEL = 72;
inline constexpr size_t MD_SB1_LAYOUT = 76;
inline constexpr size_t MD_SB1_SIZE = 80;
inline constexpr size_t MD_SB1_CHUNK = 88;
inline constexpr size_t MD_SB1_RAID_DISKS = 92;
inline constexpr size_t MD_SB1_DATA_OFFSET = 128;
inline constexpr size_t MD_SB1_DATA_SIZE = 136;
inline constexpr size_t MD_SB1_SUPER_OFFSET = 144;
inline constexpr size_t MD_SB1_RECOVERY_OFFSET = 152;  // with MD_FEATURE_RECOVERY_OFFSET: blocks rebuilt so far
inline constexpr size_t MD_SB1_DEV_NUMBER = 160;
inline constexpr size_t MD_SB1_DEVICE_UUID = 168;
inline constexpr size_t MD_SB1_BBLOG_SIZE = 186;
inline constexpr size_t MD_SB1_BBLOG_OFFSET = 188;
inline constexpr size_t MD_SB1_UTIME = 192;
inline constexpr size_t MD_SB1_EVENTS = 200;
inline constexpr size_t MD_SB1_RESYNC_OFFSET = 208;  // all ones: clean; else the set needs a resync from there
inline constexpr size_t MD_SB1_CSUM = 216;
inline constexpr size_t MD_SB1_MAX_DEV_AT = 220;
inline constexpr size_t MD_SB1_SECTOR_SIZE = 224;
inline constexpr size_t MD_SB1_DEV_ROLES = 256;
inline constexpr uint64_t MD_RESYNC_NONE = UINT64_MAX;

// Byte offsets of the version-0.90 superblock's fields: the generic part,
// the device descriptors (disks[], 128 bytes each) and the member's own
// descriptor, and the fields of a descriptor.
inline constexpr size_t MD_SB90_MAGIC = 0;
inline constexpr size_t MD_SB90_MINOR = 8;
inline constexpr size_t MD_SB90_UUID0 = 20;
inline constexpr size_t MD_SB90_LEVEL = 28;
inline constexpr size_t MD_SB90_SIZE = 32;
inline constexpr size_t MD_SB90_RAID_DISKS = 40;
inline constexpr size_t MD_SB90_UUID1 = 52;  // words 1 to 3 of the uuid
inline constexpr size_t MD_SB90_UTIME = 128;
inline constexpr size_t MD_SB90_STATE = 132;  // bit 0: clean
inline constexpr size_t MD_SB90_ACTIVE = 136;
inline constexpr size_t MD_SB90_WORKING = 140;
inline constexpr size_t MD_SB90_FAILED = 144;
inline constexpr size_t MD_SB90_CSUM = 152;
inline constexpr size_t MD_SB90_EVENTS_LO = 156;
inline constexpr size_t MD_SB90_EVENTS_HI = 160;
inline constexpr size_t MD_SB90_RECOVERY_CP = 172;
inline constexpr size_t MD_SB90_LAYOUT = 256;
inline constexpr size_t MD_SB90_CHUNK = 260;
inline constexpr size_t MD_SB90_DISKS = 512;
inline constexpr size_t MD_SB90_DISK_BYTES = 128;
inline constexpr size_t MD_SB90_DISK_COUNT = 27;
inline constexpr size_t MD_SB90_THIS_DISK = 3968;
inline constexpr size_t MD_SB90_D_NUMBER = 0;
inline constexpr size_t MD_SB90_D_RAID_DISK = 12;
inline constexpr size_t MD_SB90_D_STATE = 16;  // bit 0: faulty, 1: active, 2: in sync
inline constexpr uint32_t MD_SB90_CLEAN = 1;
inline constexpr uint32_t MD_SB90_D_FAULTY = 1;
inline constexpr uint32_t MD_SB90_D_ACTIVE = 2;
inline constexpr uint32_t MD_SB90_D_SYNC = 4;
inline constexpr uint32_t MD_SB90_D_REMOVED = 8;

// The bits of a version-1 superblock's feature map. Those the library
// takes: a write-intent bitmap (the data lies as without one; a set written
// here advances its events past the bitmap's, which md then takes as out
// of date and resyncs in full), a member being rebuilt (left out: its data
// is whole only up to its recovery offset) and md's RAID 0 layout (the
// mapping serves the first zone, where md's layouts agree). Any other bit
// (a reshape, a journal, a partial parity log, bad blocks, a replacement,
// clusters, or one md may add) changes where data lies or whether it may
// be trusted: such a member is refused.
inline constexpr uint32_t MD_FEATURE_BITMAP_OFFSET = 1;
inline constexpr uint32_t MD_FEATURE_RECOVERY_OFFSET = 2;
inline constexpr uint32_t MD_FEATURE_RECOVERY_BITMAP = 128;
inline constexpr uint32_t MD_FEATURE_RAID0_LAYOUT = 4096;
inline constexpr uint32_t MD_FEATURES_REBUILDING = MD_FEATURE_RECOVERY_OFFSET | MD_FEATURE_RECOVERY_BITMAP;
inline constexpr uint32_t MD_FEATURES_TAKEN = MD_FEATURE_BITMAP_OFFSET | MD_FEATURES_REBUILDING | MD_FEATURE_RAID0_LAYOUT;
// The names of md's feature bits, for messages ("unknown" for a bit md
// has not named); out of at least 24 bytes.
const char* mdadm_feature_name(uint32_t bit, char* out, size_t size);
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
    uint64_t events;      // the superblock's update count
    bool clean;           // the set was stopped cleanly (no resync needed)
    uint8_t uuid[16];     // the array's uuid: the members of one set carry the same
    uint32_t features;    // version 1: the feature map (0 for 0.90)
    uint64_t recovery;    // version 1 with MD_FEATURE_RECOVERY_OFFSET: blocks rebuilt so far
};

// The version-1 checksum over the first 256 + 2 * max_dev bytes (at most
// len) with the checksum field taken as 0.
uint32_t mdadm_sb1_csum(const uint8_t* sb, size_t len);
// The version-0.90 checksum over 4096 bytes with the checksum field (byte
// 152) taken as 0.
uint32_t mdadm_sb90_csum(const uint8_t* sb);
// Checks a version-1 superblock of len bytes found at byte sb_offset and
// fills the record (version 12, 11 or 10). 0, or -1 with *why (when why is
// given) naming the check it failed.
int mdadm_parse_sb1(const uint8_t* sb, size_t len, int version, uint64_t sb_offset, mdadm_probe_info* out,
                    const char** why = nullptr);
// Checks a version-0.90 superblock. 0 or -1, as mdadm_parse_sb1.
int mdadm_parse_sb90(const uint8_t* sb, size_t len, uint64_t sb_offset, mdadm_probe_info* out,
                     const char** why = nullptr);
// Byte locations on a member of dev_bytes; UINT64_MAX when the member is too
// small to hold one.
uint64_t mdadm_sb10_offset(uint64_t dev_bytes);
uint64_t mdadm_sb90_offset(uint64_t dev_bytes);

// The bytes of a superblock that a member's update writes: a version-1
// superblock's own size (256 + 2 * max_dev) on whole member sectors, the
// whole 4096 bytes of a version-0.90 one.
size_t mdadm_sb_write_bytes(const mdadm_probe_info* info, const uint8_t* sb, int sector_size);

// Reads the superblocks of a set's opened members and applies those of the
// members of this set, as md assembles: the set is the array uuid that most
// members carry (the first listed member's on a tie), and a member of
// another set is left out (libraid/raid_state.h judges the rest of the
// members: faulty, stale, two of one role). 0 or -1.
int mdadm_init(raid_ctx* set);
// The superblock of one member into info and sb (MD_SB_BYTES): 0, or -1
// with the error recorded (a failed read names the member).
int probe_one(raid_ctx* set, int slot, mdadm_probe_info* info, uint8_t* sb);
int apply_probe_info(raid_ctx* set, int slot, const mdadm_probe_info* info);
// An array uuid as mdadm shows it ("%08x:%08x:%08x:%08x"), into out (36 bytes).
const char* mdadm_uuid_text(const uint8_t* uuid, char* out, size_t size);

// Writes version-1.2 superblocks on every listed member. 0 or -1.
int mdadm_create(raid_param* param);
