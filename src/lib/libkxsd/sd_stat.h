// The status commands: "stat" (6), "stat2" (7) and "lstat2" (28) of a
// path, "fstat" (21) and "fstat2" (26) of a file handle, "finfo" (19) of a
// file or device handle, "statfs" (5) of the volume that holds a path,
// "lsetxattr" (9) on a path itself, and "lsblk" (3), the report of the
// machine's block devices.
//
// The status reply: "errno", "errno_str" (the message of the code,
// "Success." on success), "type", "attrib_mode", "uid", "gid", "len",
// "time_access", "time_write", "time_create"; the long form ("stat2",
// "lstat2", "fstat2") adds the three nanosecond fields, "st_nlink",
// "st_dev", "st_rdev", "st_ino", "st_blksize" and "st_blocks". After a
// failure every value is 0.
#pragma once

#include "libpack/blobmsg.h"

struct sd_ctx;
struct pl_stat_t;

extern const blobmsg_policy_t g_srv_path_policy[1];       // "path" (stat family, statfs)
extern const blobmsg_policy_t g_srv_fd_policy[1];         // "fd" int64 (fstat, fstat2, finfo)
extern const blobmsg_policy_t g_srv_lsetxattr_policy[5];  // "path", "name", "flags", "len", "data"

// Handlers: 0 or the send result after a reply; the parse result
// (negative) without one ("lsetxattr" also -1 when its data does not
// unpack to "len" bytes).
int srv_stat_cmd(sd_ctx* ctx);
int srv_stat2_cmd(sd_ctx* ctx);
int srv_lstat2_cmd(sd_ctx* ctx);
int srv_fstat_cmd(sd_ctx* ctx);
int srv_fstat2_cmd(sd_ctx* ctx);
int srv_finfo(sd_ctx* ctx);
int srv_statfs(sd_ctx* ctx);
int srv_lsetxattr(sd_ctx* ctx);
int srv_lsblk(sd_ctx* ctx);

// stat, stat2, lstat2: lstat without following the last link.
int srv_stat3(sd_ctx* ctx, int no_follow, int long_form);
int srv_fstat(sd_ctx* ctx, int long_form);
// Builds and sends the status reply; the send result.
int srv_stat_reply(sd_ctx* ctx, int code, const pl_stat_t* st, int long_form);
