// The open commands "open" (10, the system's open-flag word; the only one
// that opens block devices and images, with BDEV), "open2" (25, POSIX-style
// flags and a mode) and "wopen" (24, Windows-style access and disposition
// words), and "close" (11).
//
// Every open checks its path against the user's rights and rules first and
// opens the text that passed: for a user with path rules the real path
// that was judged. Such a user opens block devices only by local paths (no
// URL scheme but "dev", no "///" session reference) and every path the
// block layer opens for it, nested ones included, passes the same rules.
// Names of in-memory objects ("mem:/...") are refused for every user.
//
// Replies: "errno", "errno_str", "fd" (the handle's value, 0 on failure);
// "close" answers "errno" and "Success." or -4 "Invalid handle.".
#pragma once

#include "libpack/blobmsg.h"

struct sd_ctx;

extern const blobmsg_policy_t g_srv_open_policy[2];   // "path", "mode" int64
extern const blobmsg_policy_t g_srv_open2_policy[3];  // "path", "flag", "mode"
extern const blobmsg_policy_t g_srv_wopen_policy[7];  // "path", "desire_access", "share_mode",
                                                      // "sec_attrib", "creat_disp", "flag_attrib", "temp_handle"
extern const blobmsg_policy_t g_srv_close_policy[1];  // "fd"

// 0 or the send result when answered; the open commands give the parse
// result (negative) and "close" 2 when the body did not parse (no reply).
int srv_open(sd_ctx* ctx);
int srv_open2(sd_ctx* ctx);
int srv_wopen(sd_ctx* ctx);
int srv_close(sd_ctx* ctx);
// "close" (dir 0) and "closedir" (dir 1): the handle of "fd" in the
// session's files or dirs list.
int srv_close_handle(sd_ctx* ctx, int dir);
