// The directory commands: "opendir" (41) and "opendir2" (45) open a
// listing, narrowed by "|"-separated name patterns and, for "opendir2", by
// the listing flags; "readdir" (42) and "readdir2" (44) send its next
// entries as text rows, as many as fit the client's "len"; "closedir" (43)
// releases it.
//
// Rows: fields separated by TAB, each row ended by a newline; a row of only
// the newline ends the listing. "readdir" rows have 10 fields (type word,
// mode, uid, gid, access, modification and status-change seconds, size,
// name, link target), "readdir2" rows 19 (the same eight numbers, the three
// nanosecond fields, links, device, device of a device file, inode, block
// size, 512-byte blocks, name, link target). Names and targets travel as
// they are.
//
// A row that does not fit what is left of "len" is held for the next batch
// (and counts as not yet read for telldir and seekdir); when even the first
// row of a batch does not fit, the reply is -2 with no rows and the row
// still waits.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpack/blobmsg.h"

struct sd_ctx;
struct os_dirent_t;
struct vf_t;

extern const blobmsg_policy_t g_srv_opendir_policy[2];   // "path", "pattern"
extern const blobmsg_policy_t g_srv_opendir2_policy[3];  // "path", "pattern", "flag" int32
extern const blobmsg_policy_t g_srv_readdir_policy[2];   // "fd" int64, "len" int32
extern const blobmsg_policy_t g_srv_closedir_policy[1];  // "fd" int64

// Handlers: 0 or the send result after a reply; without a reply the parse
// result (negative; "closedir": 2), 5 when a buffer could not be had, 7
// when packing failed.
int srv_opendir(sd_ctx* ctx);
int srv_opendir2(sd_ctx* ctx);
int srv_readdir_cmd(sd_ctx* ctx);
int srv_readdir2_cmd(sd_ctx* ctx);
int srv_readdir3(sd_ctx* ctx, int long_rows);
int srv_closedir(sd_ctx* ctx);

// Appends the row of an entry (short or long) to the text in buf (size
// bytes, NUL-terminated). The new text length, or -1 when the row does not
// fit (the text is left as it was).
int srv_file_row(const os_dirent_t* ent, int long_rows, char* buf, size_t size);

// Entry index of a listing handle (a held row not counted). -1 for a value
// that is not a live listing.
int64_t srv_dir_tell(vf_t* h);
// Moves a listing handle to an entry index. 0, or -1 with errno.
int srv_dir_seek(vf_t* h, uint64_t index);
