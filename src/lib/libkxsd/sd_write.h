// The write commands: "write" (13) at the handle's position, which it
// advances, "pwrite" (30) at an explicit offset, both with the bytes packed
// with the session's codec in "data" and their unpacked count in "len", and
// "pwritx" (50), which writes a block of one byte value (mode 0-255) or of
// random bytes (mode 256) that the server makes.
//
// Replies: "errno", "errno_str", "len" (the count written, -1 when the
// write failed or the request was invalid, 0 when the write right refused
// it). A "len" outside 0..SRV_XFER_MAX or a pwritx mode outside 0..256
// answers -2. The bytes received pass the user's download limit after the
// reply; pwritx is not limited.
#pragma once

#include "libpack/blobmsg.h"

struct sd_ctx;

extern const blobmsg_policy_t g_srv_write_policy[4];   // "fd", "flags", "len", "data"
extern const blobmsg_policy_t g_srv_pwrite_policy[5];  // "fd", "flags", "len", "offset", "data"
extern const blobmsg_policy_t g_srv_pwritx_policy[4];  // "fd", "mode", "len", "offset"

// 0 or the send result after a reply; without one the parse result or the
// unpack result (negative: "data" that does not unpack to exactly "len"
// bytes, or a session without a codec).
int srv_write_cmd(sd_ctx* ctx);
int srv_pwrite_cmd(sd_ctx* ctx);
int srv_pwrite(sd_ctx* ctx, const blobmsg_policy_t* policy, int count, int with_offset);
int srv_pwritex(sd_ctx* ctx);
