// The receiving side of listing records: records parsed back into stat
// items (str_2_stat), kept in a store whose texts live in one pool, with the
// drop rules of a Windows receiver and the grouping of hard links through a
// table of (device, inode, file id).
//
// Item names are kept in escaped form as name lists: "name\0\0" for an
// entry, "name\0X\0attribute\0\0" for an extended attribute (each "\0"
// the two characters backslash and zero), ready for the lists of the
// multi-file jobs.
#pragma once

#include <cstddef>
#include <cstdint>

struct mem_alloc_mgr_t;
struct pl_array_t;
struct str_map_t;

enum : uint16_t {
    MSTAT_F_HARDLINK = 0x100,  // a hard link to an earlier item (link: its path)
    MSTAT_F_XATTR = 0x200,     // an extended attribute of the entry before it
};

struct mstat_item_t {
    uint16_t flags;
    const char* name;  // escaped name list
    const char* link;  // link target, NULL when none
    const char* hash;  // content hash, NULL when none
    uint32_t type;
    uint32_t mode;
    uint32_t attrib;
    uint32_t uid;
    uint32_t gid;
    uint64_t size;
    uint64_t nlink;
    uint64_t inode;
    uint64_t file_id;
    uint64_t dev;
    uint64_t atime;
    uint64_t mtime;
    uint64_t ctime;
};

struct mstat_t {
    int refs;
    uint32_t item_size;
    uint32_t count;
    uint32_t hardlinks;
    mem_alloc_mgr_t* pool;  // names, link targets, hashes
    pl_array_t* items;      // mstat_item_t
    uint64_t fails;         // items that could not be kept
};

// item_size must be sizeof(mstat_item_t); flags are not used. NULL on
// failure.
mstat_t* mstat_new(uint32_t item_size, uint32_t flags);
void mstat_ref_add(mstat_t* m);
// Frees the store when its reference count is below 1, else takes one away.
void mstat_free(mstat_t* m);
// Keeps a copy of the item, its texts in the pool (empty link targets and
// hashes as none); the stored item, or NULL (counted as a failure).
mstat_item_t* mstat_cp_alloc(mstat_t* m, const mstat_item_t* item);
void mstat_clear(mstat_t* m);
// The items and their count.
mstat_item_t* mstat_get_item(mstat_t* m, uint32_t* count);
uint64_t mstat_get_fail_count(const mstat_t* m);
uint32_t mstat_get_hardlink_count(const mstat_t* m);
// Moves the hard-link items out into a new map from name to link target
// (copies; str_map_free releases it); NULL without memory.
str_map_t* mstat_split_hardlinks(mstat_t* m);

// Hard-link table: 311 buckets of (device, inode, file id, kind, path).
struct hlink_table_t;
hlink_table_t* hlink_table_new();
void hlink_table_free(hlink_table_t* t);
// The path stored for the identity, NULL when none.
const char* hlink_table_find(const hlink_table_t* t, uint64_t dev, uint64_t inode, uint64_t file_id);
// 0, or -1 without memory.
int hlink_table_add(hlink_table_t* t, uint64_t dev, uint64_t inode, uint64_t file_id, uint8_t kind, const char* path);

struct str_2_stat_opt_t {
    uint8_t windows;      // drop what a Windows receiver cannot make
    uint8_t hardlink;     // group hard links through the table
    uint64_t dir_drops;   // counted drops
    uint64_t file_drops;
    const char* base;     // the directory the records' names are in (hard-link paths)
    hlink_table_t* table;
};

// Parses the records of text (one a line, empty lines skipped) into the
// store: each entry's attribute items, then the entry. -1 at the first line
// with fewer than 16 fields (logged; the items before it stay), else 0.
int str_2_stat(const char* text, str_2_stat_opt_t* opt, mstat_t* store);
